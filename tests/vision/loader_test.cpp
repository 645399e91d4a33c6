// The tower's weights: both sources load the same tower; the loader's and the
// mmproj conversion's refusals; the number conversions; the thread split of
// the conversion and its error path; the vit_ shape keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "vision/mmproj.h"
#include "vision/vit_math.h"
#include "vision_fixture.h"
#include "weights/container.h"
#include "weights/gguf.h"

using namespace tolvex;
using namespace tolvex::vtest;

namespace {

// The runtime error text of f(), or "" when it succeeds.
std::string error_of(const std::function<void()>& f) {
  // Only exceptions derived from std::exception are turned into text; anything else still leaves
  // the helper and fails the test.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The tiny tower as an mmproj GGUF with one fault at a time.
struct GgufFault {
  std::string projector = "qwen3vl_merger";
  bool block_count_float = false;
  int32_t embedding_length = -1;      // -1: the right one
  bool transpose_pos = false;
  std::string type_of;                // this tensor stored as Q6_K
  // Drops the last output row from the second patch frame, in both its shape and its data.
  bool short_patch_frame = false;
};

// Starts from the faultless defaults, so a case spells out just the one field it changes.
GgufFault fault(const std::function<void(GgufFault&)>& set) {
  GgufFault f;
  set(f);
  return f;
}

// Uses the same tensor values (seed 7) as write_zrw, so the two writers differ in file format and
// in the requested fault, not in the weights.
std::string write_gguf(const std::string& name, const GgufFault& f) {
  const ModelHparams hp = tiny_hp();
  const VitDims d = vit_dims(hp);
  const auto ts = tools::mini_tower_tensors(hp, 7);
  tools::GgufWriter g;
  g.add_str("general.architecture", "clip");
  g.add_str("clip.projector_type", f.projector);
  // Some cases store the count as a float, 2.0 for two layers, to check that the reader accepts
  // it.
  if (f.block_count_float) g.add_f32("clip.vision.block_count", float(d.layers));
  else g.add_u32("clip.vision.block_count", uint32_t(d.layers));
  g.add_u32("clip.vision.embedding_length", uint32_t(f.embedding_length >= 0 ? f.embedding_length : d.hidden));
  g.add_u32("clip.vision.feed_forward_length", uint32_t(d.ffn));
  g.add_u32("clip.vision.projection_dim", uint32_t(d.out));
  const uint64_t H = uint64_t(d.hidden);
  // The container keeps both time frames of the patch weight in one row of 1536 = 3 channels x 2
  // frames x 256 pixels, while the GGUF has one tensor per frame with 768 values a row. For o = 1,
  // c = 2, t = 1, i = 0 the value moves from 1536 + 5 x 256 = 2816 to (3 + 2) x 256 = 1280.
  for (int t = 0; t < 2; ++t) {
    std::vector<float> frame(H * 768);
    for (uint64_t o = 0; o < H; ++o)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
          frame[(o * 3 + uint64_t(c)) * 256 + uint64_t(i)] = ts[0].values[o * 1536 + uint64_t((c * 2 + t) * 256 + i)];
    std::vector<uint64_t> ne{16, 16, 3, H};
    // Shape and data shrink together, so the tensor itself is consistent and the refusal has to
    // come from comparing it with the expected shape.
    if (t == 1 && f.short_patch_frame) {
      ne = {16, 16, 3, H - 1};
      frame.resize((H - 1) * 768);
    }
    g.add_tensor(t == 0 ? "v.patch_embd.weight" : "v.patch_embd.weight.1", 0, ne,
                 tools::gguf_encode(0, frame.data(), frame.size()));
  }
  const auto map = gguf_map::name_map(d);
  // ts[0] is the patch weight written above, so entry i of the name map pairs with ts[i + 1]. The
  // name map and mini_tower_tensors must keep the same order or values land under the wrong names.
  for (size_t i = 0; i < map.size(); ++i) {
    const auto& v = ts[i + 1].values;
    // GGUF lists the fastest-varying dimension first, hence columns before rows; cols of 0 marks a
    // vector.
    std::vector<uint64_t> ne = map[i].cols > 0 ? std::vector<uint64_t>{uint64_t(map[i].cols), uint64_t(map[i].rows)}
                                               : std::vector<uint64_t>{uint64_t(map[i].rows)};
    // Only the dimensions swap; the element count still matches, so a size check alone would not
    // notice.
    if (f.transpose_pos && map[i].gguf == "v.position_embd.weight") std::swap(ne[0], ne[1]);
    if (map[i].gguf == f.type_of) {
      // Random blocks are enough here because the type is refused before the values matter.
      const uint64_t n = v.size();
      g.add_tensor(map[i].gguf, gguf::kTypeQ6_K, ne, tools::gguf_random_data(gguf::kTypeQ6_K, n, 3));
    } else {
      g.add_tensor(map[i].gguf, 0, ne, tools::gguf_encode(0, v.data(), v.size()));
    }
  }
  const std::string path = out_dir() + "/" + name;
  g.write(path);
  return path;
}

// The tiny tower as a container, each tensor passed through `edit` first
// (which may drop it by clearing its name).
std::string write_zrw(const std::string& name, const std::function<void(tools::TowerTensor&, uint32_t&)>& edit,
                      bool extra = false) {
  tools::ZrwWriter w;
  // The tensor is taken by value, so an edit changes this copy and may freely resize or rename it.
  for (tools::TowerTensor t : tools::mini_tower_tensors(tiny_hp(), 7)) {
    uint32_t dtype = 0;
    edit(t, dtype);
    if (t.name.empty()) continue;
    if (dtype == 0) w.add_bf16(t.name, t.dims, t.values);
    else if (dtype == 1) w.add_f32(t.name, t.dims, t.values);
    else  // fp8: one byte per element and its f32 scale, a well-formed tensor of another dtype
      w.add(t.name, dtype, t.dims, tools::Bytes(t.values.size() + 4, 0x11));
  }
  // A tensor that is not part of the tower, used to show what the reported count includes.
  if (extra) w.add_bf16("lm_head.weight", {2, 4}, std::vector<float>(8, 0.5f));
  const std::string path = out_dir() + "/" + name;
  w.write(path);
  return path;
}

// Every weight of the tower, fp16 matrices and f32 vectors, read back.
std::vector<uint16_t> weights_fp16(const VisionTower& t) {
  // Concatenates the patch, position, qkv, fc2 and merger matrices in a fixed order, so two towers
  // of equal dims can be compared with one vector comparison. The tower's pointers are read
  // directly by the host.
  const VitDims& d = t.dims;
  std::vector<uint16_t> out;
  auto take = [&](const uint16_t* p, size_t n) { out.insert(out.end(), p, p + n); };
  take(t.patch_w, size_t(d.hidden) * 1536);
  take(t.pos_w, size_t(d.pos_rows()) * d.hidden);
  for (const VitBlock& b : t.blocks) {
    take(b.qkv_w, size_t(d.qkv()) * d.hidden);
    take(b.fc2_w, size_t(d.hidden) * d.ffn);
  }
  take(t.merger_fc1_w, size_t(d.merge_in()) * d.merge_in());
  take(t.merger_fc2_w, size_t(d.out) * d.merge_in());
  return out;
}

}  // namespace

TEST(VisionLoad, ContainerAndMmprojGiveTheSameTower) {
  const ModelHparams hp = tiny_hp();
  auto a = make_tower(hp), b = make_tower(hp);
  ::testing::internal::CaptureStderr();
  a->load(tiny_files().zrw.c_str());
  b->load(tiny_files().gguf.c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vision: tower loaded from " + tiny_files().zrw + " (33 tensors)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vision: tower loaded from " + tiny_files().gguf + " (33 tensors)\n"), std::string::npos) << err;
  EXPECT_EQ(weights_fp16(*a), weights_fp16(*b));
  // Vectors are kept in f32 and are not part of weights_fp16, so the last norm bias of block 1 is
  // compared here byte for byte: 64 floats of 4 bytes.
  EXPECT_EQ(0, std::memcmp(a->blocks[1].norm2_b, b->blocks[1].norm2_b, 64 * 4));
  // A container's count is every tensor of the file.
  const std::string extra = write_zrw("extra.zrw", [](tools::TowerTensor&, uint32_t&) {}, true);
  ::testing::internal::CaptureStderr();
  make_tower(hp)->load(extra.c_str());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(34 tensors)"), std::string::npos);
}

TEST(VisionLoad, RefusalsName) {
  const ModelHparams hp = tiny_hp();
  Quiet q;
  struct Case {
    const char* what;
    std::string path;
    std::string want;  // prefix of the error; "" = loads
  };
  // The files are written while this array is initialised, before the first load runs.
  const Case cases[] = {
      {"projector type", write_gguf("proj.gguf", fault([](GgufFault& f) { f.projector = "mlp"; })),
       "gguf_map: mmproj: expected a clip / qwen3vl_merger GGUF"},
      {"block_count as 2.0 is accepted", write_gguf("float.gguf", fault([](GgufFault& f) { f.block_count_float = true; })), ""},
      {"dims", write_gguf("dims.gguf", fault([](GgufFault& f) { f.embedding_length = 1152; })), "gguf_map: mmproj: unexpected vision dims"},
      {"transposed position table", write_gguf("tpos.gguf", fault([](GgufFault& f) { f.transpose_pos = true; })),
       "gguf_map: visual.pos_embed.weight <- v.position_embd.weight: shape"},
      {"short patch frame", write_gguf("patch.gguf", fault([](GgufFault& f) { f.short_patch_frame = true; })), "gguf_map: v.patch_embd: shape"},
      {"unsupported type on a worker", write_gguf("q6k.gguf", fault([](GgufFault& f) { f.type_of = "mm.0.weight"; })),
       "gguf: dequant_row: unsupported type Q6_K"},
      {"f32 matrix", write_zrw("f32.zrw", [](tools::TowerTensor& t, uint32_t& dt) {
         // The file is valid and f32 is a known dtype, but a matrix stored that way is refused by
         // name.
         if (t.name == "visual.blocks.1.attn.proj.weight") dt = 1;
       }), "vit dtype visual.blocks.1.attn.proj.weight"},
      {"1-byte vector", write_zrw("byte.zrw", [](tools::TowerTensor& t, uint32_t& dt) {
         // Code 10 takes the raw branch of write_zrw: one byte per element plus four for the
         // scale.
         if (t.name == "visual.blocks.0.norm1.bias") dt = 10;
       }), "vit dtype visual.blocks.0.norm1.bias"},
      {"short vector", write_zrw("short.zrw", [](tools::TowerTensor& t, uint32_t&) {
         if (t.name == "visual.merger.linear_fc2.bias") {
           // The value and the dimension go together, so the container stays well formed and the
           // shape check is what refuses it.
           t.values.resize(t.values.size() - 1);
           t.dims = {t.values.size()};
         }
       }), "vit shape visual.merger.linear_fc2.bias"},
      {"transposed table in a container", write_zrw("tpos.zrw", [](tools::TowerTensor& t, uint32_t&) {
         if (t.name == "visual.pos_embed.weight") std::swap(t.dims[0], t.dims[1]);
       }), "vit shape visual.pos_embed.weight"},
  };
  for (const Case& c : cases) {
    // A new tower per case, so weights from an earlier load, complete or not, cannot affect the
    // next.
    auto t = make_tower(hp);
    const std::string got = error_of([&] { t->load(c.path.c_str()); });
    // Needs its own branch: an empty prefix would match any error text.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
    }
  }
}

TEST(VisionLoad, MissingLastBiasAfterEarlierUploads) {
  // Clearing the name makes write_zrw skip the tensor, so the file is intact but lacks this bias.
  const std::string path = write_zrw("missing.zrw", [](tools::TowerTensor& t, uint32_t&) {
    if (t.name == "visual.blocks.1.norm2.bias") t.name.clear();
  });
  auto t = make_tower(tiny_hp());
  Quiet q;
  EXPECT_EQ(error_of([&] { t->load(path.c_str()); }), "tensor not found: visual.blocks.1.norm2.bias");
  // Shows the load order: block 1's norm weight is uploaded before the missing bias is looked up,
  // and the merger norm comes after it. The tower is then destroyed in this half-loaded state.
  EXPECT_NE(t->blocks[1].norm2_w, nullptr);  // everything before it is on the device
  EXPECT_EQ(t->merger_norm_w, nullptr);
}

TEST(VisionLoad, FileKindFromTheSuffix) {
  const std::string dir = out_dir();
  namespace fs = std::filesystem;
  // The names lie about the contents on purpose: a container under .GGUF and a GGUF under .GGUF.
  // The first loads and the second fails, so the suffix match is case-sensitive and the contents
  // are not consulted.
  fs::copy_file(tiny_files().zrw, dir + "/upper.GGUF", fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_files().gguf, dir + "/a.gguf", fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_files().gguf, dir + "/g.GGUF", fs::copy_options::overwrite_existing);
  Quiet q;
  const ModelHparams hp = tiny_hp();
  EXPECT_EQ(error_of([&] { make_tower(hp)->load((dir + "/upper.GGUF").c_str()); }), "");  // a container
  EXPECT_EQ(error_of([&] { make_tower(hp)->load((dir + "/a.gguf").c_str()); }), "");
  EXPECT_NE(error_of([&] { make_tower(hp)->load((dir + "/g.GGUF").c_str()); }), "");  // read as a container
  // Exactly ".gguf" is opened as a container (and is not there).
  const std::string cwd = fs::current_path().string();
  // The path must be the bare name, without a directory, so the test moves into the directory
  // instead. The working directory belongs to the whole process and is restored before the checks.
  fs::current_path(dir);
  const std::string e = error_of([&] { make_tower(hp)->load(".gguf"); });
  fs::current_path(cwd);
  EXPECT_NE(e, "");
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(e.rfind("open .gguf", 0), 0u) << e;  // the container reader's error
}

TEST(VisionNumbers, RoundingRules) {
  // bf16 conversion of the mmproj values: ties to even, NaN canonical.
  EXPECT_EQ(gguf_map::bf16_round(1.00390625f), 0x3F80);  // half-way between 1.0 and 1.0078125
  // 1 + 3/256 lies midway between 0x3F81 and 0x3F82. The even one is above, whereas in the line
  // before it was below, so neither truncation nor always rounding up passes both.
  EXPECT_EQ(gguf_map::bf16_round(1.01171875f), 0x3F82);  // half-way between 1.0078125 and 1.015625
  EXPECT_EQ(gguf_map::bf16_round(std::nanf("")), 0x7FC0);
  // The sign of a NaN is dropped as well: both signs give the same bits.
  EXPECT_EQ(gguf_map::bf16_round(-std::nanf("")), 0x7FC0);
  // The largest finite bf16 is about 3.3895e38 and the next step would be 2^128, about 3.4028e38.
  // 3.4e38 is past their midpoint, so it rounds to infinity although it is a finite f32.
  EXPECT_EQ(gguf_map::bf16_round(3.4e38f), 0x7F80);  // overflow to infinity
  // fp16 of the weights: overflow to infinity, NaN kept, subnormals, ties to even.
  EXPECT_EQ(vit_fp16(65536.0f), 0x7C00);
  EXPECT_EQ(vit_fp16(-65536.0f), 0xFC00);
  // The largest finite fp16, which must not be caught by the overflow rule.
  EXPECT_EQ(vit_fp16(65504.0f), 0x7BFF);
  EXPECT_TRUE(std::isnan(vit_fp16_to_f32(vit_fp16(bf16_to_f32(0x7FC1)))));
  EXPECT_EQ(vit_fp16(0x1p-24f), 0x0001);            // smallest subnormal
  EXPECT_EQ(vit_fp16(0x1p-25f), 0x0000);            // half of it: ties to even (zero)
  EXPECT_EQ(vit_fp16(0x3p-25f), 0x0002);            // 1.5 ulps: to even
  EXPECT_EQ(vit_fp16(1.0f + 0x1p-11f), 0x3C00);     // tie at 1: even
  // Midway between 0x3C01 and 0x3C02, so the even neighbour is above, the opposite direction to
  // the tie in the line before.
  EXPECT_EQ(vit_fp16(1.0f + 0x3p-11f), 0x3C02);
  // The output's bf16 rounding has no NaN case.
  EXPECT_EQ(vit_bf16_bits(1.00390625f), 0x3F80);
  EXPECT_EQ(vit_bf16_bits(1.01171875f), 0x3F82);
}

TEST(VisionMmproj, ThreadSplit) {
  struct Case {
    int64_t n;
    unsigned procs;
    bool inline_run;
    size_t threads;
    int64_t first_end;
  };
  // The expected counts follow the smallest of processors, 16 and n / 64. For n = 1000 with 12
  // processors that is min(12, 16, 15) = 12 threads and a first range of 1000 / 12 = 83 rows; for
  // 191 it is 2 threads and 95 rows.
  const Case cases[] = {
      {1000, 12, false, 12, 83},   // 12 threads
      {100, 12, true, 1, 100},     // under 2 x 64 rows: inline
      {4608, 64, false, 16, 288},  // capped at 16: 0-287, 288-575, ...
      {4608, 1, true, 1, 4608},    // one processor
      {4608, 0, false, 4, 1152},   // unknown count: 4
      {128, 8, false, 2, 64},      // exactly 2 x 64
      {191, 8, false, 2, 95},
  };
  for (const Case& c : cases) {
    const gguf_map::Split s = gguf_map::parallel_split(c.n, 64, c.procs);
    EXPECT_EQ(s.inline_run, c.inline_run) << c.n << " " << c.procs;
    ASSERT_EQ(s.ranges.size(), c.threads) << c.n << " " << c.procs;
    EXPECT_EQ(s.ranges.front().second, c.first_end) << c.n;
    // Walking the ranges with next proves they start at 0, join without gap or overlap and end at
    // n.
    int64_t next = 0;
    for (auto [b, e] : s.ranges) {
      EXPECT_EQ(b, next);
      EXPECT_GE(e - b, c.inline_run ? 0 : 64);
      next = e;
    }
    EXPECT_EQ(next, c.n);
  }
  // A worker's error reaches the caller; the other workers finish.
  std::vector<int> done(4096, 0);
  const std::string e = error_of([&] {
    gguf_map::parallel_for(4096, [&](int64_t b, int64_t end) {
      // The worker marks its whole range before it may throw, so a zero left in done would mean
      // that some range was not run to its end.
      for (int64_t i = b; i < end; ++i) done[size_t(i)] = 1;
      // Exactly one range contains row 2000, however many threads the machine gives, so a single
      // worker throws.
      if (b <= 2000 && 2000 < end) throw std::runtime_error("gguf: dequant_row: unsupported type Q6_K");
    }, 64);
  });
  EXPECT_EQ(e, "gguf: dequant_row: unsupported type Q6_K");
  for (int v : done) EXPECT_EQ(v, 1);
  // Three values cannot fill 2 x 2, so the call must throw before storing. The temporary store
  // lives until the end of this call.
  EXPECT_EQ(error_of([] { gguf_map::put_bf16(*std::make_unique<WeightStore>(), "x", {1, 2, 3}, {2, 2}); }),
            "gguf_map: x: bf16 shape mismatch");
}

TEST(VisionShape, VitKeys) {
  const ModelHparams p = production_hparams();
  const VitDims d = vit_dims(p);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<int32_t>{d.layers, d.hidden, d.heads, d.head_dim, d.ffn, d.pos_side, d.out}),
            (std::vector<int32_t>{27, 1152, 16, 72, 4304, 48, 2560}));
  // Writing the hyperparameters as text and parsing them back must reproduce the same vision dims.
  std::string text = tools::hparams_to_text(tiny_hp());
  ModelHparams hp = hparams_from_text(text, "t");
  EXPECT_EQ(vit_dims(hp), vit_dims(tiny_hp()));
  EXPECT_EQ(vit_dims(hp).head_dim, 16);
  const std::string bad = text + "";
  // Returns the text with one "key = value" line replaced up to its newline. The key has to be
  // present: a failed find would make replace throw out_of_range.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string t = text;
    const size_t at = t.find(key + " = ");
    t.replace(at, t.find('\n', at) - at, key + " = " + value);
    return t;
  };
  EXPECT_NE(error_of([&] { hparams_from_text(with("vit_heads", "3"), "t"); }).find("vit_hidden must be a multiple"),
            std::string::npos);
  // 32 heads pass the divisibility check that 3 heads fail, so this case reaches the later rule on
  // the size of a head.
  EXPECT_NE(error_of([&] { hparams_from_text(with("vit_heads", "32"), "t"); }).find("multiple of 4"), std::string::npos);
  EXPECT_NE(error_of([&] { hparams_from_text(with("vit_pos_side", "0"), "t"); }), "");
}

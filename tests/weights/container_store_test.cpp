/*
 * Exercises WeightStore, which maps container files and keeps one directory of tensors by name.
 * Most tests write small files with ZrwWriter, open one as the base, lay others over it with
 * check_overlay and then look tensors up. An overlay that breaks a merge rule is turned down with
 * a returned reason, while a damaged file throws; in both cases the store must stay as it was. The
 * remaining tests cover GGUF paths, the saved base head, the dense 8-bit flag and tensors whose
 * bytes the store itself owns.
 */
#include "weights/container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "weights/async_file.h"
#include "zrw_writer.h"
#include "weights_test_util.h"

using namespace tolvex;
using namespace tolvex::tools;
namespace fs = std::filesystem;

using tolvex::testutil::TempDir;
using tolvex::testutil::error_of;

namespace {

// The default of 8 bytes is what four bf16 elements take, the shape used for x and y below.
Bytes tagged(uint8_t tag, size_t n = 8) { return Bytes(n, tag); }

// A one-tensor-per-name file whose bytes carry a tag, so a lookup shows which
// entry won.
void write_tags(const std::string& path, const std::vector<std::pair<std::string, uint8_t>>& items,
                uint32_t dtype = kDtypeBf16) {
  ZrwWriter w;
  // Four elements, in as many bytes as the format takes for them.
  const uint64_t dims[4] = {4, 0, 0, 0};
  // The size has to be exact, since opening a file refuses a tensor whose bytes do not match its
  // dims. The 8 serves a dtype for which no size can be computed.
  const size_t n = size_t(tensor_bytes_expected(dtype, 1, dims).value_or(8));
  for (const auto& [name, tag] : items) w.add(name, dtype, {4}, tagged(tag, n));
  w.write(path);
}

// One byte is enough, as the whole tensor is filled with its tag. A missing name throws instead of
// returning a value.
uint8_t tag_of(const WeightStore& s, const std::string& name) { return s.tensor(name).data[0]; }

}  // namespace

TEST(ContainerStore, ReadsEntriesAtOddOffsets) {
  TempDir t;
  // No alignment and gaps of 3 bytes push the data to odd addresses, so a reader that counts on
  // aligned tensors is caught.
  ZrwWriter w(/*align=*/1, /*gap=*/3);
  w.add("a", kDtypeF32, {2, 3}, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
  // An entry without data is valid for this dtype, because no size is demanded of it.
  w.add("b", kDtypeNone, {3}, Bytes{});
  // Two rows of 32 columns take 64 bytes plus 2 for each group of 32, which makes 68.
  w.add("c", kDtypeQ8g32, {1, 1, 2, 32}, Bytes(68, 0x5A));
  w.write(t / "m.zrw");
  WeightStore s(t / "m.zrw");
  ASSERT_EQ(s.tensors.size(), 3u);
  ASSERT_EQ(s.files.size(), 1u);
  const TensorInfo& a = s.tensor("a");
  EXPECT_EQ(a.dtype, kDtypeF32);
  EXPECT_EQ(a.ndim, 2u);
  EXPECT_EQ(a.dims[0], 2u);
  EXPECT_EQ(a.dims[1], 3u);
  EXPECT_EQ(a.nbytes, 24u);
  EXPECT_EQ(a.data[23], 24);
  EXPECT_NE((a.data - s.files[0].base) % 2, 0) << "packed data lands at odd offsets";
  EXPECT_EQ(s.tensor("b").nbytes, 0u);
  EXPECT_EQ(tensor_count(s.tensor("c")), 64u);
  EXPECT_EQ(s.files[0].path, t / "m.zrw");
  EXPECT_TRUE(s.files[0].handle.valid());
  EXPECT_EQ(error_of([&] { s.tensor("missing.weight"); }), "tensor not found: missing.weight");
}

TEST(ContainerStore, NameOfExactly96BytesHasNoTerminator) {
  TempDir t;
  // The name fills its field to the last byte. A reader that looks for a closing zero would run on
  // into the fields behind it, and the lookup by the exact name would fail.
  const std::string name(96, 'n');
  ZrwWriter w;
  w.add(name, kDtypeBf16, {1}, Bytes(2));
  // The ordinary case beside it: a shorter name must come out without the padding that follows it.
  w.add("short", kDtypeBf16, {1}, Bytes(2));
  w.write(t / "n.zrw");
  WeightStore s(t / "n.zrw");
  EXPECT_EQ(s.tensors.count(name), 1u);
  EXPECT_EQ(s.tensors.count("short"), 1u);
}

TEST(ContainerStore, OverlayMergeRules) {
  // The dtype applies to all items of one overlay, and merged says whether check_overlay is
  // expected to accept the file.
  struct Step { std::vector<std::pair<std::string, uint8_t>> items; uint32_t dtype; bool merged; };
  struct Case {
    const char* what;
    std::vector<Step> overlays;
    std::vector<std::pair<std::string, int>> expect;  // tag, or -1 when absent
    size_t files;
  };
  // The base always holds x=1, x=2 (duplicate), y=3 as bf16 and v=4 as the v2 dtype under test.
  for (uint32_t v2 : {kDtypeHt, kDtypeI4r, kDtypeQ6g64}) {
    // The table is built anew for each v2 dtype because its last case uses that dtype in the
    // overlay. In the refused overlay with z, v and x, the names z and x would be harmless alone;
    // that they stay out shows the check runs before anything is merged.
    const Case cases[] = {
        {"base duplicate keeps the first", {}, {{"x", 1}, {"y", 3}, {"v", 4}}, 1},
        {"overlay duplicate keeps the last", {{{{"x", 5}, {"x", 6}}, kDtypeBf16, true}}, {{"x", 6}, {"y", 3}}, 2},
        {"later overlay wins",
         {{{{"y", 7}}, kDtypeBf16, true}, {{{"y", 8}, {"z", 9}}, kDtypeBf16, true}},
         {{"y", 8}, {"z", 9}, {"x", 1}},
         3},
        {"new names merge over a v2 base", {{{{"z", 9}}, kDtypeBf16, true}}, {{"z", 9}, {"v", 4}}, 2},
        {"naming a v2 tensor refuses the whole overlay",
         {{{{"z", 9}, {"v", 10}, {"x", 11}}, kDtypeBf16, false}},
         {{"z", -1}, {"v", 4}, {"x", 1}},
         1},
        {"refused even when the new entry is v2 too", {{{{"v", 12}}, v2, false}}, {{"v", 4}}, 1},
    };
    for (const auto& c : cases) {
      TempDir t;
      ZrwWriter w;
      w.add("x", kDtypeBf16, {4}, tagged(1));
      // The second x must lose here, because the first entry of a base file wins. Within an
      // overlay it is the other way round: each later entry replaces the one before.
      w.add("x", kDtypeBf16, {4}, tagged(2));
      w.add("y", kDtypeBf16, {4}, tagged(3));
      const uint64_t four[4] = {4, 0, 0, 0};
      // v needs the size its own format gives for four elements, or the base would be refused on
      // opening and no merge rule would be reached.
      w.add("v", v2, {4}, tagged(4, size_t(*tensor_bytes_expected(v2, 1, four))));
      w.write(t / "base.zrw");
      WeightStore s(t / "base.zrw");
      int i = 0;
      for (const auto& o : c.overlays) {
        const std::string p = t / ("o" + std::to_string(i++) + ".zrw");
        write_tags(p, o.items, o.dtype);
        // A null result means the overlay was merged; otherwise the text is the reason and the
        // file is left out.
        const char* why = check_overlay(s, p);
        if (o.merged) {
          EXPECT_EQ(why, nullptr) << c.what;
        } else {
          ASSERT_NE(why, nullptr) << c.what;
          EXPECT_STREQ(why, "would replace zrw v2 tensors (v1 overlay on a v2 base)") << c.what;
        }
      }
      for (const auto& [name, tag] : c.expect) {
        if (tag < 0) {
          EXPECT_EQ(s.tensors.count(name), 0u) << c.what;
        } else {
          EXPECT_EQ(tag_of(s, name), tag) << c.what << " " << name;
        }
      }
      // The count is the base plus the merged overlays, so a refused file must not stay in the
      // list.
      EXPECT_EQ(s.files.size(), c.files) << c.what;
    }
  }
}

TEST(ContainerStore, AlreadyMappedThroughAnyPathToTheSameFile) {
  TempDir t;
  write_tags(t / "base.zrw", {{"x", 1}});
  fs::create_symlink(t / "base.zrw", t / "link.zrw");
  // A hard link has a name of its own that resolves to nothing else. Comparing resolved paths
  // would miss it, so the files themselves have to be compared.
  fs::create_hard_link(t / "base.zrw", t / "hard.zrw");
  WeightStore s(t / "base.zrw");
  for (const std::string& p : {t / "base.zrw", t / "link.zrw", t / "hard.zrw"}) {
    const char* why = check_overlay(s, p);
    ASSERT_NE(why, nullptr) << p;
    // Mapping the base a second time would change nothing useful, so it is turned down under each
    // of its names.
    EXPECT_STREQ(why, "already mapped");
  }
  EXPECT_EQ(s.files.size(), 1u);
  EXPECT_TRUE(same_file(t / "base.zrw", t / "./link.zrw"));
  // Neither file exists, so there is nothing to compare but the path texts, and these differ.
  EXPECT_FALSE(same_file(t / "missing-a", t / "missing-b"));
  EXPECT_TRUE(same_file("no/such/file", "no/such/file"));  // byte equality fallback
}

TEST(ContainerStore, HeaderAndDirectoryRefusals) {
  TempDir t;
  ZrwWriter w;
  w.add("a.weight", kDtypeBf16, {2, 4}, Bytes(16, 1));
  const Bytes good = w.build();
  // The cases below patch fields at fixed places. In the header the tensor count is at 8 and the
  // directory offset at 16. In an entry ndim is at 100, the dims start at 104 with 8 bytes each,
  // the data offset is at 136 and the byte count at 144.
  const size_t e0 = sizeof(WeightFileHeader);  // first directory entry
  // The bytes are taken by value, so each case damages a copy and good stays whole. memcpy writes
  // the field wherever it falls in the buffer, aligned or not.
  auto patch64 = [](Bytes b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); return b; };
  auto patch32 = [](Bytes b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); return b; };
  Bytes longer = good;
  longer.push_back(0);
  Bytes bad_magic = good;
  bad_magic[3] = '2';
  // Two cases aim at sums that wrap in 64 bits. A data offset of 2^64 - 5 plus 16 bytes comes to
  // 11, which a plain comparison of the end with the file size would accept. The directory offset
  // of 2^64 - 9 wraps in the same way once the size of an entry is added.
  struct Case { const char* what; Bytes bytes; std::string error; } cases[] = {
      {"magic", bad_magic, "bad magic"},
      {"tiny", Bytes{'Z', 'R'}, "bad magic"},
      {"one byte more than the header says", longer, "size mismatch"},
      {"header cut short", Bytes{'Z', 'R', 'W', '1', 0, 0, 0, 0}, "truncated header"},
      {"count past the end", patch32(good, 8, 2), "directory outside the file"},
      {"directory offset past the end", patch64(good, 16, ~uint64_t(0) - 8), "directory outside the file"},
      {"ndim 0", patch32(good, e0 + 100, 0), "tensor a.weight has ndim 0 (must be 1 to 4)"},
      {"ndim 5", patch32(good, e0 + 100, 5), "tensor a.weight has ndim 5 (must be 1 to 4)"},
      {"zero last dimension", patch64(good, e0 + 112, 0), "tensor a.weight has a zero last dimension"},
      {"data past the end", patch64(good, e0 + 144, 1u << 20), "tensor a.weight data outside the file"},
      {"offset wraps", patch64(patch64(good, e0 + 136, ~uint64_t(0) - 4), e0 + 144, 16),
       "tensor a.weight data outside the file"},
  };
  // Every damaged file is tried twice, first as the base and then as an overlay on a good store.
  for (const auto& c : cases) {
    const std::string p = t / "bad.zrw";
    write_file(p, c.bytes);
    const std::string err = error_of([&] { WeightStore s(p); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
    // As an overlay the error propagates and the store keeps only its good files.
    write_file(t / "base.zrw", good);
    // The good base is written and opened anew for each case, so a store changed by one bad
    // overlay cannot hide the next failure.
    WeightStore s(t / "base.zrw");
    EXPECT_NE(error_of([&] { check_overlay(s, p); }).find(c.error), std::string::npos) << c.what;
    EXPECT_EQ(s.files.size(), 1u) << c.what;
    EXPECT_EQ(s.tensors.size(), 1u) << c.what;
  }
  EXPECT_EQ(error_of([&] { WeightStore s(t / "none.zrw"); }),
            "open " + (t / "none.zrw") + ": No such file or directory");
  write_file(t / "empty.zrw", Bytes{});
  // A mapping of length zero is not possible, so an empty file fails at that step, before its
  // magic is looked at.
  EXPECT_EQ(error_of([&] { WeightStore s(t / "empty.zrw"); }), "mmap");
}

TEST(ContainerStore, WeightsOpenGgufRuleAndTableFile) {
  TempDir t;
  // No such file was written. A path that ends in .gguf yields an empty store without being opened
  // as a container.
  auto g = weights_open(t / "a.gguf");
  EXPECT_TRUE(g->tensors.empty());
  EXPECT_TRUE(g->files.empty());
  EXPECT_TRUE(weights_open("x.gguf")->files.empty());  // 6 characters
  // The suffix alone, with nothing before it, does not count as a GGUF path. It is opened like any
  // container and fails; rfind with position 0 checks that the message starts with this text.
  EXPECT_NE(error_of([] { weights_open(".gguf"); }).rfind("open .gguf: ", 0), std::string::npos);

  write_tags(t / "base.zrw", {{"x", 1}});
  auto s = weights_open(t / "base.zrw");
  EXPECT_EQ(s->files.size(), 1u);
  EXPECT_TRUE(s->table_file.is_open());
  EXPECT_EQ(s->table_file.path, t / "base.zrw");
  EXPECT_FALSE(g->table_file.is_open());  // each store has its own
  // A failed open must also drop the file that was open before, or later reads would still go to
  // the old one.
  EXPECT_FALSE(s->table_file.open(t / "missing.zrw"));
  EXPECT_FALSE(s->table_file.is_open());
  // release() gives up the pointer, so that delete_weight_store is the one place that frees the
  // store.
  delete_weight_store(s.release());
}

TEST(ContainerStore, BaseLmHeadIsTheBaseFilesTensor) {
  TempDir t;
  ZrwWriter b;
  // Three rows of 32 columns in q4cp: a fixed 64 bytes, 16 per row at half a byte a column, and 16
  // more per row, 160 in all.
  b.add("lm_head.weight", kDtypeQ4cp, {3, 32}, Bytes(64 + 48 + 3 * 16));
  b.write(t / "base.zrw");
  ZrwWriter o;
  o.add("lm_head.weight", kDtypeBf16, {3, 32}, Bytes(192));
  o.write(t / "over.zrw");
  WeightStore s(t / "base.zrw");
  // This has to come before the overlay. Afterwards the name leads to the overlay's bf16 tensor
  // and the base's entry can no longer be found by it.
  capture_base_lm_head(s);
  ASSERT_EQ(check_overlay(s, t / "over.zrw"), nullptr);
  EXPECT_TRUE(s.base_lm_head_captured);
  EXPECT_EQ(s.base_lm_head.dtype, kDtypeQ4cp);
  EXPECT_EQ(s.base_lm_head.nbytes, 64u + 48 + 48);
  EXPECT_EQ(s.tensor("lm_head.weight").dtype, kDtypeBf16);

  WeightStore empty;
  // A store without a head is no error; the flag simply stays false.
  capture_base_lm_head(empty);
  EXPECT_FALSE(empty.base_lm_head_captured);
}

TEST(ContainerStore, DenseQ8g32FlagAndGgufRefusal) {
  TempDir t;
  ZrwWriter w;
  // 32 columns take 32 bytes plus 2 for their one group. The name marks it as an expert, which
  // does not count as a dense weight.
  w.add("layers.0.mlp.experts.down_proj.weight", kDtypeQ8g32, {32}, Bytes(34));
  w.add("a.weight", kDtypeBf16, {4}, Bytes(8));
  w.write(t / "experts.zrw");
  ZrwWriter d;
  d.add("lm_head.weight", kDtypeQ8g32, {32}, Bytes(34));
  d.write(t / "dense.zrw");
  WeightStore experts(t / "experts.zrw");
  testing::internal::CaptureStderr();
  check_dense_q8g32(experts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The walk found no dense 8-bit weight, so nothing was printed and the flag reads 0.
  EXPECT_EQ(experts.dense_q8g32, 0);

  WeightStore dense(t / "dense.zrw");
  testing::internal::CaptureStderr();
  check_dense_q8g32(dense);
  check_dense_q8g32(dense);  // already set: no second walk, no second line
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dense: 8-bit (q8g32) weights present, few-row bf16 gemv on\n");
  EXPECT_EQ(dense.dense_q8g32, 1);

  // An empty value and 0 leave the option off, while 1 and yes turn it on. Once on, it is refused
  // with either message: a GGUF name gives the first, an empty or absent one the second.
  struct Case { const char* dense; const char* gguf; std::string error; } cases[] = {
      {"0", "model.gguf", "(no error)"},
      {"", "model.gguf", "(no error)"},
      {"1", "model.gguf", "TOLVEX_GGUF_DENSE: a GGUF base file is not supported"},
      {"1", "", "TOLVEX_GGUF_DENSE needs TOLVEX_GGUF=<first shard>"},
      {"yes", nullptr, "TOLVEX_GGUF_DENSE needs TOLVEX_GGUF=<first shard>"},
  };
  // One store serves all the cases. The refusals come after calls that passed, so an earlier pass
  // must not let a later call skip the check.
  WeightStore none;
  for (const auto& c : cases) {
    os::MapEnv env{{"TOLVEX_GGUF_DENSE", c.dense}};
    if (c.gguf) env.set("TOLVEX_GGUF", c.gguf);
    none.gguf = read_gguf_load_options(env);
    EXPECT_EQ(error_of([&] { check_dense_q8g32(none); }), c.error) << c.dense;
  }
}

TEST(ContainerStore, OwnedTensorsReplaceByName) {
  WeightStore s;
  TensorInfo a;
  a.name = "visual.a";
  a.ndim = 2;
  a.dims[0] = 2;
  a.dims[1] = 3;
  const TensorInfo& e = s.add_owned(a, std::vector<uint16_t>(6, 0x3F80));
  // The byte count comes from the values handed over, 6 x 2 bytes; the caller did not set it in a.
  EXPECT_EQ(e.nbytes, 12u);
  EXPECT_EQ(s.tensors.size(), 1u);
  const uint8_t* first = s.tensor("visual.a").data;
  TensorInfo b = a;
  b.name = "visual.b";
  // b keeps the dims 2 x 3 copied from a but brings four values, and its size is then 8 bytes: it
  // follows the values, not the dims. Of the hundred additions under one name the last stays, so
  // the low byte read below is 99.
  for (int i = 0; i < 100; ++i) s.add_owned(b, std::vector<uint16_t>(4, uint16_t(i)));
  EXPECT_EQ(s.tensors.size(), 2u);
  EXPECT_EQ(s.tensor("visual.a").data, first) << "earlier buffers never move";
  EXPECT_EQ(s.tensor("visual.b").data[0], 99);
  EXPECT_EQ(s.tensor("visual.b").nbytes, 8u);
}

TEST(ContainerStore, WriterV2TensorsCarryTheirSideVectors) {
  TempDir t;
  ZrwWriter w;
  // su has one value per column and sv one per row, here 256 and 128.
  const std::vector<float> su = random_floats(256, 1), sv = random_floats(128, 2);
  w.add_v2("layers.0.linear_attn.out_proj.weight", kDtypeHt, {128, 256}, random_ht(128, 256, 3), su, sv);
  // For experts the side vectors follow the last two dims and are shared: both experts use the
  // same 128 and 128 values, although there are 256 rows in all.
  w.add_v2("layers.0.mlp.experts.down_proj.weight", kDtypeI4r, {2, 128, 128}, random_i4r(256, 128, 4),
           random_floats(128, 5), sv);
  w.add_v2("short", kDtypeHt, {128, 128}, random_ht(128, 128, 6), random_floats(128, 7), sv);
  w.write(t / "v2.zrw");
  WeightStore s(t / "v2.zrw");
  // Each of the three calls writes the weight and its two side vectors.
  EXPECT_EQ(s.tensors.size(), 9u);
  const TensorInfo& ht = s.tensor("layers.0.linear_attn.out_proj.weight");
  // Half a byte per element: 128 x 256 / 2 = 16384.
  EXPECT_EQ(ht.nbytes, 128u * 256 / 2);
  // The ending .weight is replaced by .suh or .svh. The float values are stored as f16.
  const TensorInfo& suh = s.tensor("layers.0.linear_attn.out_proj.suh");
  EXPECT_EQ(suh.dtype, kDtypeF16);
  EXPECT_EQ(tensor_count(suh), 256u);
  EXPECT_EQ(s.tensor("layers.0.mlp.experts.down_proj.svh").dims[0], 128u);
  // Each of the 256 rows takes 64 bytes for 128 columns plus 2 more, one per 64 columns.
  EXPECT_EQ(s.tensor("layers.0.mlp.experts.down_proj.weight").nbytes, 256u * 64 + 256 * 2);
  EXPECT_EQ(s.tensors.count("short.suh"), 1u);  // short names are used whole
  // A v2 base refuses an overlay that replaces the weight, not one that adds names.
  ZrwWriter o;
  o.add("layers.0.linear_attn.out_proj.weight", kDtypeBf16, {128, 256}, Bytes(128 * 256 * 2));
  o.write(t / "o.zrw");
  EXPECT_STREQ(check_overlay(s, t / "o.zrw"), "would replace zrw v2 tensors (v1 overlay on a v2 base)");
}

// Every tensor's bytes must be exactly what its dims and dtype say: a head
// whose directory claims more rows than its data holds would be read past
// its end, an unknown dtype code would reach kernels that cannot take it.
// The refusal names the tensor and the file.
TEST(ContainerStore, TensorBytesMatchDimsAndDtype) {
  TempDir t;
  struct Case {
    const char* what;
    uint32_t dtype;
    std::vector<uint64_t> dims;
    size_t bytes;
    std::string error;  // empty: accepted
  };
  // A q8g32 row of 1024 takes 1024 + 32 x 2 = 1088 bytes, so 1024 rows give the 1114112 bytes
  // present and 1028 rows would need 1118464. A q6g64 row of 640 takes 10 x 52 = 520 bytes,
  // rounded up to 528. Dims of 2^40 x 2^40 would wrap to 0 in 64 bits, so the overflow must be
  // noticed before sizes are compared.
  const Case cases[] = {
      {"bf16", kDtypeBf16, {4, 8}, 64, ""},
      {"f32", kDtypeF32, {3}, 12, ""},
      {"f16", kDtypeF16, {5}, 10, ""},
      {"q8g32 of 1 MiB", kDtypeQ8g32, {1024, 1024}, 1024 * 1024 + 2 * 32 * 1024, ""},
      {"q8g32 head claiming 1028 rows", kDtypeQ8g32, {1028, 1024}, 1024 * 1024 + 2 * 32 * 1024,
       "holds 1114112 bytes, but q8g32 dims [1028, 1024] need 1118464"},
      {"q8g32 head claiming 65536 rows", kDtypeQ8g32, {65536, 1024}, 1024 * 1024 + 2 * 32 * 1024,
       "holds 1114112 bytes, but q8g32 dims [65536, 1024] need 71303168"},
      {"one byte short", kDtypeBf16, {4, 8}, 63, "holds 63 bytes, but bf16 dims [4, 8] need 64"},
      {"one byte over", kDtypeBf16, {4, 8}, 65, "holds 65 bytes, but bf16 dims [4, 8] need 64"},
      {"bf16 bytes labelled f32", kDtypeF32, {4, 8}, 64, "holds 64 bytes, but f32 dims [4, 8] need 128"},
      {"q4cp", kDtypeQ4cp, {2, 64}, 64 + 64 + 2 * 16, ""},
      {"q8g64", kDtypeQ8g64, {2, 128}, 2 * (128 + 8), ""},
      {"fp8 with its scale", kDtypeFp8, {2, 4}, 12, ""},
      {"iq4nl", kDtypeIq4nl, {2, 64}, 2 * 2 * 18, ""},
      {"ht", kDtypeHt, {128, 128}, 8192, ""},
      {"i4r", kDtypeI4r, {2, 128, 128}, 256 * 64 + 256 * 2, ""},
      {"q6g64", kDtypeQ6g64, {2, 640}, 2 * 528, ""},
      {"no format: any size", kDtypeNone, {3}, 24, ""},
      {"dims past 64 bits", kDtypeBf16, {uint64_t(1) << 40, uint64_t(1) << 40}, 8,
       "holds 8 bytes, but bf16 dims [1099511627776, 1099511627776] need more than 2^64"},
      {"unknown dtype", 3, {4}, 8, "tensor x.weight has unknown dtype 3"},
      {"dtype past the table", 99, {4}, 8, "tensor x.weight has unknown dtype 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrwWriter w;
    w.add("x.weight", c.dtype, c.dims, Bytes(c.bytes, 0));
    const std::string p = t / "x.zrw";
    w.write(p);
    // The store lives inside the lambda and is gone before the next case writes to the same path.
    const std::string err = error_of([&] { WeightStore s(p); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "(no error)");
      continue;
    }
    // The message has to begin with the file and the tensor; the reason may stand anywhere after
    // that.
    EXPECT_EQ(err.rfind("zrw: " + p + ": tensor x.weight ", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

// The short header texts stay as they are; what a user is shown names the
// file and, for a size mismatch, both sizes.
TEST(ContainerStore, HeaderErrorsNameTheFile) {
  TempDir t;
  ZrwWriter w;
  w.add("a.weight", kDtypeBf16, {2, 4}, Bytes(16, 1));
  Bytes good = w.build();
  Bytes longer = good;
  longer.push_back(0);
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    std::string what, shown;
  };
  // The sizes in the expected text are taken from the built file, so they follow any change to the
  // writer's layout.
  const std::string size = std::to_string(good.size());
  const Case cases[] = {
      {"magic.zrw", bad_magic, "bad magic",
       "bad magic (not a .zrw weight container: it does not begin with \"ZRW1\")"},
      {"longer.zrw", longer, "size mismatch",
       "size mismatch (the header says " + size + " bytes, the file has " + std::to_string(good.size() + 1) + ")"},
      {"empty.zrw", Bytes{}, "mmap", "mmap (the file is empty, not a weight container)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = t / c.name;
    write_file(p, c.bytes);
    // The exception itself is needed here, not just its text: what() keeps the short form, and
    // load_error_text gets the path and the sizes from the same object.
    try {
      WeightStore s(p);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
      EXPECT_EQ(load_error_text(e), p + ": " + c.shown);
    }
  }
  // An exception of another kind carries no file, so its text passes through unchanged.
  EXPECT_EQ(load_error_text(std::runtime_error("plain")), "plain");
}

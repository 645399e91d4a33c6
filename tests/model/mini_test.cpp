// The miniature-model writer: every tensor the engine reads, in the asked
// formats, loadable by the store, deterministic, with sane weight scales.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mini_model.h"
#include "core/hparams.h"
#include "weights/container.h"
#include "weights/formats.h"

using namespace tolvex;
using namespace tolvex::tools;

namespace {

// Returns a path prefix to which the writer adds its file endings. The directory stays between
// runs, so tests use different names to keep their files apart.
std::string tmp_prefix(const std::string& name) {
  auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "mini_test";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Counts either the side vectors or the other tensors under a prefix, never both; an empty prefix
// matches every name.
int count_prefix(const WeightStore& s, const std::string& prefix, bool side) {
  int n = 0;
  for (auto& [name, t] : s.tensors) {
    const bool is_side = name.size() > 4 && (name.ends_with(".suh") || name.ends_with(".svh"));
    if (name.rfind(prefix, 0) == 0 && is_side == side) ++n;
  }
  return n;
}

}  // namespace

TEST(Mini, FormatMixesLoadCompletely) {
  struct Case {
    const char* name;
    DenseFormat dense;
    bool v2;
    ExpertFormat experts;
    TableFormat table;
    bool overlay, mtp;
  };
  const Case cases[] = {
      {"bf16", DenseFormat::Bf16, false, ExpertFormat::Q4cp, TableFormat::Fp8, false, true},
      {"q8", DenseFormat::Q8g32, false, ExpertFormat::I4r, TableFormat::Iq4nl, true, false},
      {"v2", DenseFormat::Bf16, true, ExpertFormat::I4r, TableFormat::Fp8, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniOptions opt;
    opt.hp = mini_default_hparams();
    opt.dense = c.dense;
    opt.v2 = c.v2;
    opt.experts = c.experts;
    opt.table = c.table;
    opt.table_overlay = c.overlay;
    opt.mtp = c.mtp;
    MiniFiles f = write_mini_model(tmp_prefix(c.name), opt);
    WeightStore store(f.base);
    if (c.overlay) {
      // With an overlay the n-gram table is left out of the base file, so the store is complete
      // only once the second file is added.
      EXPECT_EQ(store.tensors.count("layers.1.ple.ngram_embedding.weight"), 0u);
      ASSERT_TRUE(store.add_file(f.overlay, true));
    }
    const int L = opt.hp.n_layers;
    int main_count = 0;
    for (auto& [name, t] : store.tensors)
      if (!name.starts_with("mtp.") && !name.ends_with(".suh") && !name.ends_with(".svh")) ++main_count;
    // The count covers the main model only, without the mtp head and side vectors: four layers
    // would give 24 * 4 + 15 = 111.
    EXPECT_EQ(main_count, 24 * L + 15);
    EXPECT_EQ(count_prefix(store, "mtp.", false), c.mtp ? 31 : 0);
    // Every v2 tensor carries both side vectors of the right lengths.
    int v2 = 0;
    for (auto& [name, t] : store.tensors) {
      if (t.dtype != kDtypeHt && t.dtype != kDtypeI4r) continue;
      ++v2;
      const std::string base = v2_base_name(name);
      const TensorInfo& su = store.tensor(base + ".suh");
      const TensorInfo& sv = store.tensor(base + ".svh");
      // The suh vector has one value per column, the last dimension, and svh has one per row, the
      // dimension before it.
      EXPECT_EQ(tensor_count(su), t.dims[t.ndim - 1]) << name;
      EXPECT_EQ(tensor_count(sv), t.dims[t.ndim - 2]) << name;
      v2_grid_check(t);
    }
    // Together with the lookups above, this shows that there are no side vectors left over without
    // a tensor.
    EXPECT_EQ(v2 * 2, count_prefix(store, "", true));
    const TensorInfo& table = store.tensor("layers.1.ple.ngram_embedding.weight");
    EXPECT_EQ(table.dtype, c.table == TableFormat::Iq4nl ? uint32_t(kDtypeIq4nl) : uint32_t(kDtypeFp8));
    EXPECT_EQ(store.tensor("lm_head.weight").dims[0], uint64_t(opt.hp.vocab));
    const uint32_t gu = store.tensor("layers.0.mlp.experts.gate_up_proj.weight").dtype;
    EXPECT_EQ(gu, c.experts == ExpertFormat::I4r ? uint32_t(kDtypeI4r) : uint32_t(kDtypeQ4cp));
    if (c.mtp) {
      // The mtp experts stay q4cp even in the v2 mix, whose main experts are i4r.
      EXPECT_EQ(store.tensor("mtp.layers.0.mlp.experts.down_proj.weight").dtype, uint32_t(kDtypeQ4cp));
    }
    const uint32_t qkv = store.tensor("layers.0.linear_attn.in_proj_qkv.weight").dtype;
    // The v2 setting takes precedence over the dense format here; a plain bf16 tensor has dtype 0.
    EXPECT_EQ(qkv, c.v2 ? uint32_t(kDtypeHt) : c.dense == DenseFormat::Q8g32 ? uint32_t(kDtypeQ8g32) : 0u);
    if (c.v2) {
      EXPECT_EQ(store.tensor("layers.0.linear_attn.in_proj_a.weight").dtype, uint32_t(kDtypeQ6g64));
    }
    // The shape file selects the same shape.
    std::ifstream in(f.shape);
    std::stringstream text;
    text << in.rdbuf();
    ModelHparams back = hparams_from_text(text.str(), f.shape);
    EXPECT_EQ(back.hidden, opt.hp.hidden);
    EXPECT_EQ(back.n_experts, opt.hp.n_experts);
    EXPECT_EQ(back.vocab, opt.hp.vocab);
    // Comparing the written text covers every field the shape file carries, not just the three
    // above.
    EXPECT_EQ(hparams_to_text(back), hparams_to_text(opt.hp));
  }
}

TEST(Mini, PleParametersKeepTheHashValid) {
  MiniOptions opt;
  opt.hp = mini_default_hparams();
  ZrwWriter base, overlay;
  build_mini_model(opt, base, overlay);
  PleParams p = mini_ple_params(opt);
  int64_t max_end = 0;
  for (int j = 0; j < 16; ++j) {
    EXPECT_GE(p.mod[j], 1);
    // Each head uses rows from off up to off + mod, so the furthest end has to stay within the
    // table.
    max_end = std::max(max_end, p.off[j] + p.mod[j]);
  }
  EXPECT_LE(max_end, p.rows);
  for (int64_t m : p.mult) {
    EXPECT_GE(m, 0);
    // Multiplying in 128 bits makes an oversized multiplier fail this check instead of overflowing
    // first.
    EXPECT_LT(__int128(m) * 248044, __int128(1) << 62);
  }
  for (auto& e : base.entries()) {
    if (e.name == "layers.1.ple.ngram_embedding.weight") {
      EXPECT_EQ(e.dims[0], uint64_t(p.rows));
      // One byte per table element, with four more bytes at the end.
      EXPECT_EQ(e.bytes.size(), uint64_t(p.rows) * opt.hp.ple_width() + 4);
    }
    if (e.name == "layers.1.ple.ple_embedding.ngram_heads_offsets") {
      ASSERT_EQ(e.bytes.size(), 128u);
      // The sixteen 64-bit offsets are stored as raw bytes, 128 in all, and must match the ones
      // the parameters give.
      EXPECT_EQ(std::memcmp(e.bytes.data(), p.off, 128), 0);
      EXPECT_EQ(e.dtype, uint32_t(kDtypeNone));
    }
  }
}

TEST(Mini, DeterministicFromTheSeed) {
  MiniOptions opt;
  opt.hp = mini_default_hparams();
  opt.hp.n_layers = 4;
  opt.v2 = true;
  ZrwWriter a, b, c, o;
  // Only the base images are compared; the overlay writer is there because the call requires one.
  build_mini_model(opt, a, o);
  build_mini_model(opt, b, o);
  opt.seed = 2;
  build_mini_model(opt, c, o);
  // Equal seeds must give the same bytes throughout, not merely equal shapes.
  EXPECT_EQ(a.build(), b.build());
  EXPECT_NE(a.build(), c.build());
}

// Projections have unit gain: each decoded row has a squared norm near 1, so
// a unit-variance input gives unit-variance outputs.
TEST(Mini, ProjectionRowsHaveUnitGain) {
  for (DenseFormat fmt : {DenseFormat::Bf16, DenseFormat::Q8g32}) {
    MiniOptions opt;
    opt.hp = mini_default_hparams();
    opt.dense = fmt;
    opt.mtp = false;
    // Both formats write to the same prefix; each store goes out of scope before the next pass
    // replaces the files.
    MiniFiles f = write_mini_model(tmp_prefix("gain"), opt);
    WeightStore store(f.base);
    for (const char* name : {"layers.0.linear_attn.in_proj_qkv.weight", "layers.3.self_attn.o_proj.weight",
                             "lm_head.weight", "layers.2.mlp.shared_expert.down_proj.weight"}) {
      const TensorInfo& t = store.tensor(name);
      // The last dimension is the row length, so n / cols is the number of rows.
      const uint64_t cols = t.dims[t.ndim - 1], n = tensor_count(t);
      std::vector<float> w(n);
      dequant_f32(t, w.data());
      double sum = 0;
      for (float x : w) sum += double(x) * x;
      // This is the mean squared norm over all rows: with 512 columns, values of variance 1/512
      // give 1. Random weights and quantising move it slightly, hence the tolerance.
      EXPECT_NEAR(sum / double(n / cols), 1.0, 0.1) << name;
    }
  }
}

namespace {

// Runs a command line, returning its exit status and what it printed.
int run(const std::string& cmd, std::string& out) {
  // Callers reuse one string, so old output must not satisfy a later search.
  out.clear();
  // Standard error is joined to the pipe, because messages are searched for without regard to the
  // stream they came from.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called only after the output has been read to its end, so the child cannot block on a full
  // pipe while this waits for it.
  const int st = pclose(p);
  // A process ended by a signal has no exit status; -1 matches none of the values expected below,
  // so a crash does not pass for a load error.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// The two tools as a user runs them: write a miniature model, then build the
// model object on it.
TEST(Mini, ToolsRunAsTheDemoRunsThem) {
  const std::string bin = TOLVEX_BINARY_DIR;
  const std::string prefix = tmp_prefix("tool");
  std::string out;
  ASSERT_EQ(run(bin + "/tvx-mkmini --out " + prefix + " --table-overlay --table iq4nl --seed 9", out), 0) << out;
  EXPECT_NE(out.find("overlay: " + prefix + "-ngram.zrw"), std::string::npos) << out;
  // The variable is set for this one command, and its shape file comes from the run above. The
  // base file is named before the overlay.
  ASSERT_EQ(run("TOLVEX_MODEL_SHAPE=" + prefix + ".shape TOLVEX_ARENA_SLACK_GB=0.1 " + bin +
                    "/tvx-geometry --maxctx 512 " + prefix + ".zrw " + prefix + "-ngram.zrw",
                out),
            0)
      << out;
  for (const char* line : {"shape: 4 layers, hidden 512 x 4 streams, 16 experts (top 10), vocabulary 1024",
                           "kv: 2 layer slots, unpaged, 512 token rows per slot", "ple table: iq4nl",
                           "mtp head: enabled", "tolvex: state allocated (maxctx=512)"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Bad command lines end with status 2 and say why.
  EXPECT_EQ(run(bin + "/tvx-mkmini --out " + prefix + " --experts q5", out), 2);
  EXPECT_NE(out.find("--experts takes q4cp or i4r"), std::string::npos) << out;
  EXPECT_EQ(run(bin + "/tvx-mkmini", out), 2);
  // Status 2 rather than 1 shows that the bad option is refused, not the absent x.zrw.
  EXPECT_EQ(run(bin + "/tvx-geometry --maxctx 0 x.zrw", out), 2);
  // A missing file is a load error (status 1), not a crash.
  EXPECT_EQ(run(bin + "/tvx-geometry " + prefix + "-absent.zrw", out), 1) << out;
  // Without the shape file the weights do not fit the production shape: said
  // before any memory is reserved.
  EXPECT_EQ(run("env -u TOLVEX_MODEL_SHAPE " + bin + "/tvx-geometry " + prefix + ".zrw " + prefix + "-ngram.zrw", out),
            1)
      << out;
  EXPECT_NE(out.find("tvx-geometry: the weights do not match the model shape: "), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVEX_MODEL_SHAPE is not set"), std::string::npos) << out;
  EXPECT_EQ(out.find("devarena:"), std::string::npos) << out;
}

// A miniature with a tower carries its placeholders inside its vocabulary,
// at the production distance from its end, and its shape file says so; ids
// already inside stay, and a tiny vocabulary takes its last two ids.
TEST(Mini, PlaceholdersFollowTheVocabulary) {
  // The production image id is 248320 - 248056 = 264 before the end of the vocabulary, so 1024 ids
  // give 760, with the video id next. With 200 ids that distance would go below zero, so 198 and
  // 199 are used.
  struct Case {
    int32_t vocab, image, video, want_image, want_video;
  } cases[] = {
      {1024, 248056, 248057, 760, 761},
      {248320, 248056, 248057, 248056, 248057},
      {1024, 100, 101, 100, 101},
      {200, 248056, 248057, 198, 199},
  };
  for (const Case& c : cases) {
    tolvex::ModelHparams hp = tolvex::tools::mini_default_hparams();
    hp.vocab = c.vocab;
    hp.image_token = c.image;
    hp.video_token = c.video;
    tolvex::tools::mini_placeholders_in_vocab(hp);
    EXPECT_EQ(hp.image_token, c.want_image) << c.vocab;
    EXPECT_EQ(hp.video_token, c.want_video) << c.vocab;
    // The moved ids must also survive being written as text and read back, as that is how the
    // tools pass them on.
    const tolvex::ModelHparams back = tolvex::hparams_from_text(tolvex::tools::hparams_to_text(hp), "test");
    EXPECT_EQ(back.image_token, c.want_image);
    EXPECT_EQ(back.video_token, c.want_video);
    EXPECT_EQ(back.pad_token, tolvex::production_hparams().pad_token);
  }
  const std::string prefix = tmp_prefix("vision-ids");
  std::string out;
  // No vocabulary size is given, so the tool's own default must lead to the same ids as the 1024
  // case.
  ASSERT_EQ(run(std::string(TOLVEX_BINARY_DIR) + "/tvx-mkmini --out " + prefix + " --vision", out), 0) << out;
  const tolvex::ModelHparams shape = tolvex::hparams_from_file(prefix + ".shape");
  EXPECT_EQ(shape.image_token, 760);
  EXPECT_EQ(shape.video_token, 761);
}

// Image staging and injection on a miniature model: the refusals, the row
// map, cached images, the row buffer's growth, and end to end: a prompt whose
// image rows come from the tower gives the same logits as the same rows
// supplied through TOLVEX_VISION_EMBEDS_NPY, and loading a tower leaves the
// language model's results and arena as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "model/img_inject.h"
#include "model/rope.h"
#include "vision/stage.h"
#include "vision/vision_tower.h"
#include "vision_fixture.h"
#include "weights/arena.h"
#include "weights/npy.h"
#include "weights/scalar.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

constexpr int32_t kImage = 1000, kVideo = 1001;  // placeholders inside the miniature vocabulary

tools::MiniOptions options() {
  tools::MiniOptions opt = mini_options();
  opt.hp.image_token = kImage;
  opt.hp.video_token = kVideo;
  opt.seed = 91;
  return opt;
}

MiniModel& model_files() {
  // One file per process: the tests of this program run as parallel processes.
  static MiniModel mm = [] {
    // The process id in the name keeps parallel test processes off each other's files. The static
    // is built on first use and shared by the tests of this process, which make their own GpuModel
    // on its store.
    MiniModel m = open_mini("vision-stage-" + std::to_string(::getpid()), options());
    remove_at_exit(m.files);
    return m;
  }();
  return mm;
}

// Ids stay in 0..899, below both placeholders, so ordinary text cannot form an image or video run
// by accident.
std::vector<int32_t> text(int n, uint32_t seed) {
  std::vector<int32_t> ids;
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    ids.push_back(int32_t((s >> 8) % 900u));
  }
  return ids;
}

// text(a) + n placeholders of `tok` + text(b).
std::vector<int32_t> prompt_with(int a, int n, int b, int32_t tok = kImage) {
  // The run starts at position a, which is the position the refusal messages are expected to name.
  // The fixed seeds 1 and 2 make equal arguments give equal prompts.
  std::vector<int32_t> p = text(a, 1);
  p.insert(p.end(), size_t(n), tok);
  const auto t = text(b, 2);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

struct Staged {
  bool ok;
  std::string err;
};

// Runs stage_vision with stderr captured, since its refusals are reported as a false result plus a
// line there. first_new is the first prompt position not yet cached; runs before it need no rows.
// The default env is a temporary that lives until the call returns.
Staged stage(GpuModel& m, const std::vector<int32_t>& prompt, const std::vector<MropeTriple>& grids,
             const std::vector<std::vector<float>>& patches, int first_new, const os::EnvSource& env = os::MapEnv{}) {
  ::testing::internal::CaptureStderr();
  const bool ok = stage_vision(m, prompt, grids, patches, first_new, env);
  return {ok, ::testing::internal::GetCapturedStderr()};
}

std::vector<float> patches_for(int h, int w, uint64_t seed) { return tools::mini_patches(int64_t(h) * w, seed); }

// Reads the first rows of the staged buffer as raw bf16 bits. The wait comes first because staging
// may still have work queued on the model's stream.
std::vector<uint16_t> staged_rows(GpuModel& m, int64_t rows) {
  std::vector<uint16_t> out(size_t(rows) * size_t(m.hp.hidden));
  hipStreamSynchronize(m.stream);
  hipMemcpy(out.data(), m.seq.d_img_emb, out.size() * 2, hipMemcpyDeviceToHost);
  return out;
}

}  // namespace

TEST(VisionStage, RefusalsAndTheRowMap) {
  MiniModel& mm = model_files();
  const tools::MiniOptions opt = options();
  GpuModel m(mm.store.get(), 64, opt.hp, os::MapEnv{});
  {
    vtest::Quiet q;
    // The tower has to be loaded before the cases below, because some of them, such as the
    // unconsumed grid, have a valid first image.
    load_vision(m, vtest::tiny_files().zrw);
  }
  const auto p44 = patches_for(4, 4, 3);
  // 4 x 4 patches of 1536 floats each, the number quoted in the mismatch messages.
  ASSERT_EQ(p44.size(), 24576u);
  struct Case {
    const char* what;
    std::vector<int32_t> prompt;
    std::vector<MropeTriple> grids;
    std::vector<std::vector<float>> patches;
    std::string line;
  };
  const Case cases[] = {
      {"odd h", prompt_with(3, 3, 2), {{1, 3, 4}}, {patches_for(3, 4, 1)}, "vision: bad grid t=1 h=3 w=4 at prompt pos 3\n"},
      {"t = 2", prompt_with(3, 4, 2), {{2, 4, 4}}, {p44}, "vision: bad grid t=2 h=4 w=4 at prompt pos 3\n"},
      {"h = 0", prompt_with(3, 4, 2), {{1, 0, 4}}, {p44}, "vision: bad grid t=1 h=0 w=4 at prompt pos 3\n"},
      {"negative", prompt_with(3, 4, 2), {{1, -4, -4}}, {p44}, "vision: bad grid t=1 h=-4 w=-4 at prompt pos 3\n"},
      {"short run", prompt_with(3, 3, 2), {{1, 4, 4}}, {p44},
       "vision: patches/grid mismatch at prompt pos 3 (patches=24576 floats, grid P=16, run=3 tokens)\n"},
      {"short patches", prompt_with(3, 4, 2), {{1, 4, 4}}, {std::vector<float>(100)},
       "vision: patches/grid mismatch at prompt pos 3 (patches=100 floats, grid P=16, run=4 tokens)\n"},
      // h x w x 1536 beyond 32 bits must not wrap to a match.
      {"huge grid", prompt_with(3, 4, 2), {{1, 65536, 65536}}, {p44},
       "vision: patches/grid mismatch at prompt pos 3 (patches=24576 floats, grid P=4294967296, run=4 tokens)\n"},
      {"video run", prompt_with(3, 4, 2, kVideo), {{1, 4, 4}}, {p44}, "vision: unsupported run at prompt pos 3\n"},
      {"run without grid", prompt_with(3, 4, 2), {}, {}, "vision: unsupported run at prompt pos 3\n"},
      {"unconsumed", prompt_with(3, 4, 2), {{1, 4, 4}, {1, 4, 4}}, {p44, p44},
       "vision: 1 grids/patches for unconsumed runs\n"},
  };
  // The refusals share one model, and the good prompt after them must still stage correctly, so a
  // refused call may not leave entries that a later one would pick up.
  for (const Case& c : cases) {
    const Staged s = stage(m, c.prompt, c.grids, c.patches, 0);
    EXPECT_FALSE(s.ok) << c.what;
    // Searched for rather than compared whole, because other lines, such as the report of an image
    // that did run, may come before the refusal.
    EXPECT_NE(s.err.find(c.line), std::string::npos) << c.what << ": " << s.err;
  }
  // The example: 4 placeholders at 5..8, grid {1, 4, 4}: rows 0..3 for positions 5..8.
  const Staged s = stage(m, prompt_with(5, 4, 3), {{1, 4, 4}}, {p44}, 0);
  ASSERT_TRUE(s.ok) << s.err;
  EXPECT_NE(s.err.find("vision: image 1 grid=(1,4,4) P=16 M=4 forward "), std::string::npos) << s.err;
  EXPECT_EQ(m.seq.img_inj, (std::vector<ImgEntry>{{0, 5}, {1, 6}, {2, 7}, {3, 8}}));
  EXPECT_EQ(m.seq.img_tokens, 4);
  // Four rows are needed, but the buffer starts at its minimum of 4096 rows.
  EXPECT_EQ(m.seq.img_rows_cap, 4096);
  EXPECT_EQ(m.seq.img_key, vision_patch_hash({p44}));
  EXPECT_NE(m.seq.img_key, 0u);
  // The tower's own output buffer is the reference: the staged rows must be a bit-exact copy of
  // it.
  std::vector<uint16_t> tower_rows(size_t(4) * m.hp.hidden);
  hipMemcpy(tower_rows.data(), m.vision->d_vout, tower_rows.size() * 2, hipMemcpyDeviceToHost);
  EXPECT_EQ(staged_rows(m, 4), tower_rows);

  // Two images, the first one already cached: its forward is skipped and the
  // second one's rows start at 0.
  std::vector<int32_t> two = prompt_with(2, 4, 2);
  // The first prompt is 2 + 4 + 2 = 8 tokens with its run at 2..5, so appending a run without
  // leading text puts the second one at 8.
  const std::vector<int32_t> more = prompt_with(0, 4, 1);
  two.insert(two.end(), more.begin(), more.end());  // second run at 8..11
  const auto p44b = patches_for(4, 4, 4);
  // With first_new = 7 the run at 2..5 is already in the cache and the run at 8..11 is new.
  const Staged c = stage(m, two, {{1, 4, 4}, {1, 4, 4}}, {p44, p44b}, 7);
  ASSERT_TRUE(c.ok) << c.err;
  EXPECT_NE(c.err.find("vision: image 1 grid=(1,4,4) cached, forward skipped\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("vision: image 2 grid=(1,4,4) P=16 M=4"), std::string::npos) << c.err;
  // Rows are numbered among the staged images, not among the images of the prompt, so the skipped
  // one leaves no gap.
  EXPECT_EQ(m.seq.img_inj, (std::vector<ImgEntry>{{0, 8}, {1, 9}, {2, 10}, {3, 11}}));
  // The key covers both images, the cached one included, so it identifies the images of the whole
  // prompt.
  EXPECT_EQ(m.seq.img_key, vision_patch_hash({p44, p44b}));

  // The npy source: the wrong shape is refused.
  const std::string npy = vtest::out_dir() + "/wrong.npy";
  // Three rows for a prompt with four placeholders; the width is right, so the row count alone
  // causes the refusal.
  const std::vector<float> z(size_t(3) * m.hp.hidden, 0.0f);
  npy_write_f32(npy, z.data(), 3, uint64_t(m.hp.hidden));
  const Staged w = stage(m, prompt_with(5, 4, 3), {{1, 4, 4}}, {p44}, 0, os::MapEnv{{"TOLVEX_VISION_EMBEDS_NPY", npy}});
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.err.find("vision: embeds npy shape mismatch (want (4,512))\n"), std::string::npos) << w.err;
}

TEST(VisionStage, RowBufferGrowsAndKeepsItsRows) {
  MiniModel& mm = model_files();
  GpuModel m(mm.store.get(), 64, options().hp, os::MapEnv{});
  const int64_t H = m.hp.hidden;
  // The arguments are the rows to keep and the total needed. Ten rows still allocate the minimum.
  stage_rows_reserve(m, 0, 10);
  EXPECT_EQ(m.seq.img_rows_cap, 4096);
  std::vector<uint16_t> rows(size_t(4096 * H));
  // A multiplicative pattern that varies along rows and columns, so rows shifted or lost during
  // growth would show.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint16_t(i * 2654435761u >> 7);
  hipMemcpy(m.seq.d_img_emb, rows.data(), rows.size() * 2, hipMemcpyHostToDevice);
  const uint16_t* before = m.seq.d_img_emb;
  // 4000 is a total, not an addition to the 4096 kept rows, so the buffer and its address must
  // stay as they are.
  stage_rows_reserve(m, 4096, 4000);  // fits: nothing changes
  EXPECT_EQ(m.seq.d_img_emb, before);
  stage_rows_reserve(m, 4096, 5000);
  // Growth goes to exactly the requested 5000 rows, with no rounding up or doubling.
  EXPECT_EQ(m.seq.img_rows_cap, 5000);
  EXPECT_EQ(staged_rows(m, 4096), rows);
}

TEST(VisionStage, ChunkEntries) {
  const std::vector<ImgEntry> inj{{0, 5}, {1, 6}, {2, 7}, {3, 8}};
  std::vector<ImgEntry> out;
  img_chunk_entries(inj, 0, 5, out);
  EXPECT_TRUE(out.empty());  // no placeholder in the chunk: no kernel
  // A chunk is a start and a length, so this one covers positions 0..6 and takes 5 and 6. The
  // output vector is reused and must be replaced, not appended to.
  img_chunk_entries(inj, 0, 7, out);
  EXPECT_EQ(out, (std::vector<ImgEntry>{{0, 5}, {1, 6}}));
  img_chunk_entries(inj, 7, 4, out);
  // Positions come back relative to the chunk start, 7 - 7 = 0 and 8 - 7 = 1, while the row
  // numbers stay absolute.
  EXPECT_EQ(out, (std::vector<ImgEntry>{{2, 0}, {3, 1}}));
}

TEST(VisionStage, InjectedPromptEndToEnd) {
  MiniModel& mm = model_files();
  const tools::MiniOptions opt = options();
  const std::vector<int32_t> prompt = prompt_with(5, 4, 3);
  const std::vector<MropeTriple> grids{{1, 4, 4}};
  const auto p44 = patches_for(4, 4, 8);
  // One run on a fresh model. Order matters: the rope positions and the staged rows must be in
  // place before prefill reads them, and the logits are read after it. Positions are built from
  // the grids even without images.
  auto run = [&](GpuModel& m, bool with_images, const os::EnvSource& env) {
    RopeDev rd = m.rope_dev();
    EXPECT_TRUE(build_mrope_positions(m.rope, rd, prompt, grids));
    if (with_images) {
      EXPECT_TRUE(stage(m, prompt, grids, {p44}, 0, env).ok);
    }
    vtest::Quiet q;
    const int32_t next = m.prefill(prompt, 0, true, true);
    std::vector<float> logits;
    m.read_logits(logits);
    return std::make_pair(next, logits);
  };
  // Rows from the tower.
  GpuModel a(mm.store.get(), 64, opt.hp, os::MapEnv{});
  {
    vtest::Quiet q;
    load_vision(a, vtest::tiny_files().zrw);
  }
  const auto la = run(a, true, os::MapEnv{});
  // Read after the prefill, so these are the rows that model a was given.
  const std::vector<uint16_t> rows = staged_rows(a, 4);
  // The same rows from an npy file, on a model without a tower.
  std::vector<float> f(rows.size());
  // bf16 to f32 is exact, so rounding the file's values back to bf16 restores the same bits and
  // the logits can be compared for equality.
  for (size_t i = 0; i < rows.size(); ++i) f[i] = bf16_to_f32(rows[i]);
  const std::string npy = vtest::out_dir() + "/embeds.npy";
  npy_write_f32(npy, f.data(), 4, uint64_t(opt.hp.hidden));
  GpuModel b(mm.store.get(), 64, opt.hp, os::MapEnv{});
  // The patches are still passed, but the rows come from the file, so no tower is needed.
  const auto lb = run(b, true, os::MapEnv{{"TOLVEX_VISION_EMBEDS_NPY", npy}});
  EXPECT_EQ(la.first, lb.first);
  // Exact equality, not a tolerance: identical rows must give identical logits. Comparing inside
  // EXPECT_TRUE avoids printing whole vectors on failure.
  EXPECT_TRUE(la.second == lb.second);
  // Without the images the placeholders' own embeddings give other logits.
  GpuModel c(mm.store.get(), 64, opt.hp, os::MapEnv{});
  const auto lc = run(c, false, os::MapEnv{});
  // Guards the equality above: if injection did nothing, a and b would also agree. Prompt and rope
  // positions are the same here, so the difference comes from the injected rows.
  EXPECT_FALSE(lc.second == la.second);
}

TEST(VisionStage, LoadingATowerLeavesTheModelAlone) {
  MiniModel& mm = model_files();
  const tools::MiniOptions opt = options();
  const std::vector<int32_t> prompt = text(12, 5);
  GpuModel m(mm.store.get(), 64, opt.hp, os::MapEnv{});
  vtest::Quiet q;
  const int32_t before = m.prefill(prompt, 0, true, true);
  std::vector<float> want, got;
  m.read_logits(want);
  // Taken after the first prefill, so whatever that run used is already counted and a later change
  // can only come from the tower.
  const uint64_t arena_used = dev_arena().used;
  load_vision(m, vtest::tiny_files().gguf);
  EXPECT_EQ(dev_arena().used, arena_used);
  ASSERT_NE(m.vision, nullptr);
  // Clears the state of the first prefill, so the second starts from the beginning like the first
  // and the two can be compared exactly.
  m.reset_state();
  EXPECT_EQ(m.prefill(prompt, 0, true, true), before);
  m.read_logits(got);
  EXPECT_TRUE(got == want);
}

// Verify graphs on miniature models: a replayed verify equals the eager one
// (prefill of the rows without a head, then the head's greedy ids) bit for
// bit in ids and in all of the sequence state, across widths, bases,
// stream and KV formats, paging and the segment cap; the first eligible
// call stays eager, the second captures; the eligibility rules as a table;
// a failed capture turns only its own width off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/buffer_plan.h"
#include "model/gpu_model.h"
#include "speculative/rounds.h"
#include "speculative/vgraph.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

ModelHparams shape_with_layers(int layers) {
  ModelHparams hp = use_mini_shape();
  hp.n_layers = layers;
  return hp;
}

// Everything a verify leaves behind: ids, host position and history, the
// recurrent state and streams, the whole KV cache and indexer keys.
struct After {
  std::vector<int32_t> ids;
  int32_t pos = 0, ringpos = 0;
  std::vector<int64_t> history;
  std::vector<uint8_t> live, kv, logits;
};

std::vector<uint8_t> kv_bytes(GpuModel& m) {
  std::vector<uint8_t> out;
  for (const char* name : {"d_kc", "d_vc", "d_kcb", "d_vcb", "d_vcbt", "d_ik", "d_ikh", "d_ikg", "d_ikgh"}) {
    const BufSpec* b = plan_find(m.plan, std::string("&") + name);
    if (!b) b = plan_find(m.plan, name);
    if (!b || !b->slot) continue;
    void* p = *b->slot(m);
    if (!p) continue;
    const auto bytes = bytes_of(p, int64_t(b->bytes));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

After snapshot(GpuModel& m, const std::vector<int32_t>& ids) {
  After a;
  a.ids = ids;
  a.pos = m.seq.pos;
  a.ringpos = m.seq.ringpos;
  a.history = m.seq.history;
  a.live = live_state(m);
  a.kv = kv_bytes(m);
  a.logits = bytes_of(m.dec.d_logits_b, int64_t(ids.size()) * m.vocab() * 4);
  return a;
}

void expect_same(const After& want, const After& got) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.pos, want.pos);
  EXPECT_EQ(got.ringpos, want.ringpos);
  EXPECT_EQ(got.history, want.history);
  EXPECT_TRUE(got.live == want.live) << "recurrent state, streams or position words differ";
  EXPECT_TRUE(got.kv == want.kv) << "KV cache or indexer keys differ";
  EXPECT_TRUE(got.logits == want.logits) << "the rows' logits differ";
}

// The sequence brought to `base` with a deterministic prompt.
void at_base(GpuModel& m, int32_t base, uint32_t seed) {
  m.reset_state();
  m.prefill(prompt(base, m.vocab(), seed), 0, false, true);
}

// The eager verify the drivers fall back to.
void eager_verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids) {
  m.prefill(tokens, base, false, true);
  head_argmax(m, int(tokens.size()), ids);
}

// Verify of `tokens` at `base` on a freshly prefilled sequence, through the
// graphs when they run (`ran`), else eagerly.
After verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, uint32_t seed, bool graphs,
             bool* ran = nullptr) {
  at_base(m, base, seed);
  std::vector<int32_t> ids(tokens.size(), -7);
  bool used = false;
  {
    SeqFlagGuard snap(m.seq.row_snapshots);
    used = graphs && vgraph_verify(m, tokens, base, ids.data());
    if (!used) eager_verify(m, tokens, base, ids.data());
  }
  if (ran) *ran = used;
  return snapshot(m, ids);
}

struct Call {
  int P;
  int32_t base;
  uint32_t seed;
};

// The same calls on a model that verifies eagerly and on one that uses the
// graphs, compared after each; returns which calls ran through graphs.
std::vector<bool> compare_calls(GpuModel& eager, GpuModel& graphs, const std::vector<Call>& calls) {
  std::vector<bool> ran;
  for (const Call& c : calls) {
    SCOPED_TRACE("P=" + std::to_string(c.P) + " base=" + std::to_string(c.base));
    const std::vector<int32_t> tokens = prompt(c.P, eager.vocab(), c.seed * 7 + 1);
    const After want = verify(eager, tokens, c.base, c.seed, false);
    bool r = false;
    const After got = verify(graphs, tokens, c.base, c.seed, true, &r);
    expect_same(want, got);
    ran.push_back(r);
  }
  return ran;
}

std::string captured_text(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(VGraph, PlanFollowsTheShape) {
  const ModelHparams prod = production_hparams();
  const std::vector<VGraphSegment> full = vgraph_plan(prod, 999);
  ASSERT_EQ(full.size(), 13u);
  EXPECT_EQ(full[0], (VGraphSegment{0, 3, false}));
  for (int k = 1; k < 12; ++k) EXPECT_EQ(full[size_t(k)], (VGraphSegment{4 * k - 1, 4 * k + 3, false})) << k;
  EXPECT_EQ(full[12], (VGraphSegment{47, 48, true}));
  struct Case {
    int layers, cap;
    std::vector<VGraphSegment> want;
  };
  const std::vector<Case> cases = {
      {4, 999, {{0, 3, false}, {3, 4, true}}},
      {8, 999, {{0, 3, false}, {3, 7, false}, {7, 8, true}}},
      {8, 2, {{0, 3, false}, {3, 7, false}}},
      {8, 1, {{0, 3, false}}},
      {8, 0, {{0, 3, false}}},    // segment 0 always
      {8, -5, {{0, 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("layers=" + std::to_string(c.layers) + " cap=" + std::to_string(c.cap));
    ModelHparams hp = prod;
    hp.n_layers = c.layers;
    EXPECT_EQ(vgraph_plan(hp, c.cap), c.want);
  }
  // More sparse-attention layers than a set holds: the rest stay eager.
  ModelHparams big = prod;
  big.n_layers = 80;
  const std::vector<VGraphSegment> capped = vgraph_plan(big, 999);
  ASSERT_EQ(capped.size(), size_t(kVerifySegments));
  EXPECT_FALSE(capped.back().tail);
}

// The replay equals the eager verify: first call per width eager, second
// captured and replayed, later ones replayed at other bases with other
// tokens, in every stream and cache format.
TEST(VGraph, ReplayEqualsEagerVerify) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  struct Variant {
    const char* what;
    int layers;
    os::MapEnv env;
    int32_t maxctx;
    std::vector<Call> calls;
    std::vector<bool> ran;
  };
  const std::vector<Call> widths = {
      {2, thr, 1},      {2, thr + 1, 2},  {2, thr + 6, 3},  {5, thr + 3, 4},
      {5, thr, 5},      {5, thr + 9, 6},  {16, thr + 2, 7}, {16, thr, 8},
      {16, thr + 13, 9}, {9, thr + 4, 10}, {9, thr + 5, 11},
  };
  const std::vector<bool> widths_ran = {false, true, true, false, true, true, false, true, true, false, true};
  const std::vector<Variant> variants = {
      {"4 layers", 4, os::MapEnv{}, 96, widths, widths_ran},
      {"8 layers", 8, os::MapEnv{}, 96, widths, widths_ran},
      {"8 layers, bf16 streams", 8, os::MapEnv{{"TOLVEX_GR_BF16", "1"}}, 96, widths, widths_ran},
      {"8 layers, fused writes", 8, os::MapEnv{{"TOLVEX_GR_SCATTER_NORM", "1"}}, 96, widths, widths_ran},
      {"8 layers, bf16 cache", 8, os::MapEnv{{"TOLVEX_QSA_KV_BF16", "1"}}, 96, widths, widths_ran},
      {"4 layers, paged bf16 cache",
       4,
       os::MapEnv{{"TOLVEX_QSA_KV_BF16", "1"},
                  {"TOLVEX_QSA_WMMA", "1"},
                  {"TOLVEX_QSA_WMMA_BTV", "1"},
                  {"TOLVEX_KV_PAGED", "1"},
                  {"TOLVEX_KV_POOL_TOKENS", "2048"}},
       320,
       {{4, thr, 1}, {4, 250, 2}, {4, 255, 3}, {16, 248, 4}, {16, 250, 5}},
       {false, true, true, false, true}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    tools::MiniOptions opt = mini_options();
    opt.hp = shape_with_layers(v.layers);
    opt.seed = 301;
    MiniModel mm = open_mini(std::string("vgraph-") + std::to_string(v.layers), opt);
    Quiet q;
    GpuModel eager(mm.store.get(), v.maxctx, opt.hp, v.env);
    GpuModel graphs(mm.store.get(), v.maxctx, opt.hp, v.env);
    const std::vector<bool> ran = compare_calls(eager, graphs, v.calls);
    EXPECT_EQ(ran, v.ran);
    for (int P : {2, 5, 9, 16}) {
      const VGraphSet& set = graphs.seq.vgraphs[size_t(P - 2)];
      const bool used = std::find_if(v.calls.begin(), v.calls.end(), [&](const Call& c) { return c.P == P; }) !=
                        v.calls.end();
      EXPECT_EQ(set.segments, used ? int(vgraph_plan(opt.hp, 999).size()) : 0) << P;
    }
  }
}

// With the PLE block off, and with the streams' workers running the stream
// operations on their own threads.
TEST(VGraph, ReplayEqualsEagerWithoutPleAndAsynchronous) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(8);
  opt.seed = 302;
  MiniModel mm = open_mini("vgraph-async", opt);
  Quiet q;
  const bool was_async = platform::stream_async();
  for (bool async : {false, true}) {
    for (bool ple : {true, false}) {
      if (!async && ple) continue;  // covered above
      SCOPED_TRACE(std::string(async ? "async" : "inline") + (ple ? ", PLE" : ", no PLE"));
      platform::set_stream_async_for_tests(async);
      {
        GpuModel eager(mm.store.get(), 96, opt.hp, os::MapEnv{});
        GpuModel graphs(mm.store.get(), 96, opt.hp, os::MapEnv{});
        eager.ple_on = graphs.ple_on = ple;
        const std::vector<bool> ran =
            compare_calls(eager, graphs, {{3, thr, 1}, {3, thr + 2, 2}, {3, thr + 7, 3}, {3, thr + 1, 4}});
        EXPECT_EQ(ran, (std::vector<bool>{false, true, true, true}));
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      }
    }
  }
  platform::set_stream_async_for_tests(was_async);
}

// TOLVEX_VGRAPH_SEGS=1: segment 0 only; every later layer and the tail run
// eagerly in each replay, with the same results.
TEST(VGraph, OneSegmentLeavesTheRestEager) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(8);
  opt.seed = 303;
  MiniModel mm = open_mini("vgraph-segs", opt);
  for (const char* env_gr : {"", "TOLVEX_GR_BF16"}) {
    SCOPED_TRACE(env_gr);
    os::MapEnv env{{"TOLVEX_VGRAPH_SEGS", "1"}};
    os::MapEnv plain;
    if (*env_gr) {
      env.set(env_gr, "1");
      plain.set(env_gr, "1");
    }
    std::vector<bool> ran;
    GpuModel eager(mm.store.get(), 96, opt.hp, plain);
    GpuModel graphs(mm.store.get(), 96, opt.hp, env);
    const std::string text = captured_text(
        [&] { ran = compare_calls(eager, graphs, {{6, thr, 1}, {6, thr + 3, 2}, {6, thr + 1, 3}}); });
    EXPECT_EQ(ran, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(graphs.seq.vgraphs[4].segments, 1);
    EXPECT_EQ(count_of(text, "verify graphs captured (P=6, 1 segments)\n"), 1) << text;
  }
}

// A capture that fails (a synchronising call while a segment is recorded)
// turns its width off for good and leaves the other widths captured; the
// eager verify that follows is unharmed. TOLVEX_VGRAPH_NOLAUNCH drops the
// graphs right after a good capture.
TEST(VGraph, FailedCaptureTurnsOnlyItsWidthOff) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(8);
  opt.seed = 304;
  MiniModel mm = open_mini("vgraph-fail", opt);
  for (int failing_segment : {0, 1, 2}) {
    SCOPED_TRACE(failing_segment);
    GpuModel eager(mm.store.get(), 96, opt.hp, os::MapEnv{});
    GpuModel graphs(mm.store.get(), 96, opt.hp, os::MapEnv{});
    int hook_calls = 0;
    graphs.hooks.vgraph_capture_hook = [&](GpuModel& m, int P, int segment) {
      ++hook_calls;
      if (P == 5 && segment == failing_segment) (void)hipStreamSynchronize(m.stream);
    };
    std::vector<bool> ran;
    const std::string text = captured_text([&] {
      ran = compare_calls(eager, graphs,
                          {{5, thr, 1}, {3, thr, 2}, {5, thr + 1, 3}, {3, thr + 2, 4}, {5, thr + 2, 5}, {3, thr + 3, 6}});
    });
    EXPECT_EQ(ran, (std::vector<bool>{false, false, false, true, false, true}));
    EXPECT_EQ(graphs.seq.vgraphs[3].segments, -1);
    EXPECT_EQ(graphs.seq.vgraphs[1].segments, 3);
    EXPECT_EQ(count_of(text, "verify graphs: capture failed for P=5, staying eager\n"), 1) << text;
    EXPECT_EQ(count_of(text, "verify graphs captured (P=3, 3 segments)\n"), 1) << text;
    EXPECT_EQ(count_of(text, "P=5, 3 segments"), 0) << text;
    EXPECT_EQ(hook_calls, failing_segment + 1 + 3);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
  {
    SCOPED_TRACE("NOLAUNCH");
    GpuModel eager(mm.store.get(), 96, opt.hp, os::MapEnv{});
    GpuModel graphs(mm.store.get(), 96, opt.hp, os::MapEnv{{"TOLVEX_VGRAPH_NOLAUNCH", "1"}});
    std::vector<bool> ran;
    const std::string text =
        captured_text([&] { ran = compare_calls(eager, graphs, {{4, thr, 1}, {4, thr + 1, 2}, {4, thr + 2, 3}}); });
    EXPECT_EQ(ran, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(graphs.seq.vgraphs[2].segments, -1);
    EXPECT_EQ(count_of(text, "verify graphs captured (P=4, 3 segments)\n"), 1) << text;
  }
}

TEST(VGraph, EligibilityRules) {
  const ModelHparams& hp = use_mini_shape();
  const int32_t thr = hp.sparse_threshold();
  EXPECT_EQ(thr, 4 * hp.index_topk + 3);
  tools::MiniOptions opt = mini_options();
  opt.seed = 305;
  MiniModel mm = open_mini("vgraph-elig", opt);
  Quiet q;
  constexpr int32_t kCtx = 96;
  using R = VGraphRefusal;

  // Rules on the model's state, each set and undone on one model.
  GpuModel m(mm.store.get(), kCtx, hp, os::MapEnv{});
  Workspace twin = m.make_workspace(8);
  struct Case {
    const char* what;
    int P;
    int32_t base;
    std::function<void(GpuModel&, bool)> set;  // (model, on)
    R want;
  };
  auto none = [](GpuModel&, bool) {};
  const std::vector<Case> cases = {
      {"smallest", 2, thr, none, R::kNone},
      {"widest", 16, thr, none, R::kNone},
      {"P = 1", 1, thr, none, R::kWidth},
      {"P = 17", 17, thr, none, R::kWidth},
      {"P = 0", 0, thr, none, R::kWidth},
      {"base one below the threshold", 16, thr - 1, none, R::kBase},
      {"base 0", 4, 0, none, R::kBase},
      {"last rows of the context", 16, kCtx - 16, none, R::kNone},
      {"one past the context", 16, kCtx - 15, none, R::kContext},
      {"M-RoPE positions", 4, thr, [](GpuModel& g, bool on) { g.seq.mrope.mrope_active = on; }, R::kPositions},
      {"armed cut", 4, thr, [](GpuModel& g, bool on) { g.seq.cut_pos = on ? 40 : -1; }, R::kPositions},
      {"n-gram verify", 4, thr, [](GpuModel& g, bool on) { g.seq.ngram_verify = on; }, R::kRunMode},
      {"prompt progress", 4, thr, [](GpuModel& g, bool on) { g.seq.prog_total = on ? 100 : 0; }, R::kRunMode},
      {"several slots", 4, thr, [](GpuModel& g, bool on) { g.n_slots = on ? 2 : 1; }, R::kRunMode},
      {"workspace twin bound", 4, thr, [&](GpuModel& g, bool) { g.swap_workspace(twin); }, R::kRunMode},
      {"pending injection partials", 4, thr,
       [](GpuModel& g, bool on) {
         g.hc_rows.pending = on ? 0 : -1;
         g.hc_rows.pending_owner = on ? "layers.3.mlp" : "";
       },
       R::kPendingWrite},
      {"write already applied", 4, thr, [](GpuModel& g, bool on) { g.hc_rows.fused_write_done = on ? "x" : ""; },
       R::kPendingWrite},
      {"lending, P above its row limit", 5, thr,
       [](GpuModel& g, bool on) {
         g.conc_armed = on;
         g.conc_rmax = on ? 4 : 32;
         g.hooks.waiting_hook = on ? std::function<bool(GpuModel&)>([](GpuModel&) { return true; }) : nullptr;
       },
       R::kLending},
      {"lending, P at its row limit", 4, thr,
       [](GpuModel& g, bool on) {
         g.conc_armed = on;
         g.conc_rmax = on ? 4 : 32;
         g.hooks.waiting_hook = on ? std::function<bool(GpuModel&)>([](GpuModel&) { return true; }) : nullptr;
       },
       R::kNone},
      {"lending armed, no waiting hook", 5, thr,
       [](GpuModel& g, bool on) {
         g.conc_armed = on;
         g.conc_rmax = on ? 4 : 32;
       },
       R::kNone},
      {"PLE off, width and base rules still apply", 1, thr, [](GpuModel& g, bool on) { g.ple_on = !on; }, R::kWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(m, true);
    EXPECT_EQ(vgraph_refusal(m, c.P, c.base), c.want);
    EXPECT_EQ(vgraph_eligible(m, c.P, c.base), c.want == R::kNone);
    c.set(m, false);
    EXPECT_EQ(vgraph_refusal(m, 4, thr), R::kNone) << "not undone";
  }
  // Ineligible calls neither count nor capture.
  std::vector<int32_t> ids(16);
  at_base(m, thr - 1, 9);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(vgraph_verify(m, prompt(4, m.vocab(), 5), thr - 1, ids.data()));
  EXPECT_EQ(m.seq.vgraphs[2].calls, 0);
  EXPECT_EQ(m.seq.vgraphs[2].segments, 0);
  EXPECT_EQ(m.seq.pos, thr - 1) << "a refused call runs nothing";

  // Rules on the switches, each on its own model.
  struct SwitchCase {
    const char* name;
    const char* value;
    bool ple;
    R want;
  };
  const std::vector<SwitchCase> switch_cases = {
      {"TOLVEX_VGRAPH", "0", true, R::kSwitchedOff},
      {"TOLVEX_VGRAPH", "00", true, R::kNone},
      {"TOLVEX_VGRAPH", "", true, R::kNone},
      {"TOLVEX_VBASE", "0", true, R::kSwitchedOff},
      {"TOLVEX_DEBUG", "1", true, R::kDiagnostics},
      {"TOLVEX_VGRAPH_DBG", "1", true, R::kNone},  // with TOLVEX_DEBUG below
      {"TOLVEX_PERF", "1", true, R::kDiagnostics},
      {"TOLVEX_QSA_DENSE", "1", true, R::kRoutes},
      {"TOLVEX_QSA_LOOP", "1", true, R::kRoutes},
      {"TOLVEX_PLE_LOOP", "1", true, R::kRoutes},
      {"TOLVEX_PLE_LOOP", "1", false, R::kNone},
      {"TOLVEX_VCT_CHECK", "1", true, R::kAttnChecks},
      {"TOLVEX_ATTN_HASH", "1", true, R::kAttnChecks},
      {"TOLVEX_VCT_TAILZERO", "1", true, R::kAttnChecks},
  };
  for (const SwitchCase& c : switch_cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value + (c.ple ? "" : ", PLE off"));
    os::MapEnv env{{c.name, c.value}};
    if (std::string(c.name) == "TOLVEX_VGRAPH_DBG") env.set("TOLVEX_DEBUG", "1");
    GpuModel s(mm.store.get(), kCtx, hp, env);
    s.ple_on = c.ple;
    EXPECT_EQ(vgraph_refusal(s, 4, thr), c.want);
  }
}

// TOLVEX_VGRAPH_NOGDN with _NOPLE, and with _NOEMB too: segment 0 keeps what
// precedes the parts moved out, which the replay runs eagerly after it; the
// results are those of the eager verify, with fused stream writes as well.
TEST(VGraph, PartsLeftOutOfSegmentZeroRunEagerly) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(8);
  opt.seed = 306;
  MiniModel mm = open_mini("vgraph-leftout", opt);
  Quiet q;
  for (bool bf16 : {false, true}) {
    for (bool emb : {false, true}) {
      SCOPED_TRACE(std::string(bf16 ? "bf16 streams" : "f32 streams") + (emb ? ", embedding out" : ""));
      os::MapEnv plain;
      if (bf16) plain.set("TOLVEX_GR_BF16", "1");
      os::MapEnv env = plain;
      env.set("TOLVEX_VGRAPH_NOGDN", "1");
      env.set("TOLVEX_VGRAPH_NOPLE", "1");
      if (emb) env.set("TOLVEX_VGRAPH_NOEMB", "1");
      GpuModel eager(mm.store.get(), 96, opt.hp, plain);
      GpuModel graphs(mm.store.get(), 96, opt.hp, env);
      const std::vector<bool> ran =
          compare_calls(eager, graphs, {{4, thr, 1}, {4, thr + 2, 2}, {4, thr + 5, 3}, {7, thr, 4}, {7, thr + 1, 5}});
      EXPECT_EQ(ran, (std::vector<bool>{false, true, true, false, true}));
    }
  }
}

// The layers decide from the per-row snapshot flag whether to write the
// snapshots, so segments recorded under one value are not replayed under the
// other: such a call declines and runs nothing.
TEST(VGraph, ReplayNeedsTheSnapshotFlagItWasRecordedWith) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.seed = 307;
  MiniModel mm = open_mini("vgraph-snapflag", opt);
  Quiet q;
  GpuModel eager(mm.store.get(), 96, opt.hp, os::MapEnv{});
  GpuModel graphs(mm.store.get(), 96, opt.hp, os::MapEnv{});
  ASSERT_EQ(compare_calls(eager, graphs, {{3, thr, 1}, {3, thr + 1, 2}}), (std::vector<bool>{false, true}));
  at_base(graphs, thr + 4, 3);
  std::vector<int32_t> ids(3, -1);
  ASSERT_FALSE(graphs.seq.row_snapshots);
  EXPECT_FALSE(vgraph_verify(graphs, prompt(3, graphs.vocab(), 4), thr + 4, ids.data()));
  EXPECT_EQ(graphs.seq.pos, thr + 4);
  EXPECT_EQ(ids, (std::vector<int32_t>(3, -1)));
  EXPECT_EQ(graphs.seq.vgraphs[1].segments, 2) << "the graphs stay for calls with the flag set";
  SeqFlagGuard snap(graphs.seq.row_snapshots);
  EXPECT_TRUE(vgraph_verify(graphs, prompt(3, graphs.vocab(), 4), thr + 4, ids.data()));
  EXPECT_EQ(graphs.seq.pos, thr + 7);
}

// TOLVEX_VGDUMP: the replay's "[vgr]" line and its hash lines (indexer rows,
// the streams after each launched segment and after each eager layer); the
// results are unchanged.
TEST(VGraph, DumpLinesOfAReplay) {
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(12);
  opt.seed = 308;
  MiniModel mm = open_mini("vgraph-dump", opt);
  GpuModel eager(mm.store.get(), 96, opt.hp, os::MapEnv{});
  GpuModel graphs(mm.store.get(), 96, opt.hp, os::MapEnv{{"TOLVEX_VGDUMP", "1"}, {"TOLVEX_VGRAPH_SEGS", "2"}});
  std::vector<bool> ran;
  const std::vector<int32_t> toks = prompt(3, eager.vocab(), 5 * 7 + 1);
  const std::string text =
      captured_text([&] { ran = compare_calls(eager, graphs, {{3, thr, 1}, {3, thr + 2, 2}, {3, thr + 1, 5}}); });
  EXPECT_EQ(ran, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(count_of(text, "verify graphs captured (P=3, 2 segments)\n"), 1) << text;
  char vgr[96];
  std::snprintf(vgr, sizeof vgr, "[vgr] P=3 base=%d tok=%d,%d,%d,-1\n", thr + 1, toks[0], toks[1], toks[2]);
  EXPECT_EQ(count_of(text, vgr), 1) << text;
  for (const char* tag : {"[irH0] P=2 bufhash=", "[irH1] P=2 bufhash=", "[irH2] P=2 bufhash=", "[vgs] P=3 bufhash=",
                          "[vgS1] P=3 bufhash=", "[rL7] P=3 bufhash=", "[rL11] P=3 bufhash="})
    EXPECT_EQ(count_of(text, tag), 2) << tag << "\n" << text;
  EXPECT_EQ(count_of(text, "[vgS2]"), 0);
  EXPECT_EQ(count_of(text, "[rL6]"), 0) << "layers 3..6 are segment 1";
}

// Any other set of the three switches would run a part moved out of segment
// 0 after a later part left in it (the embedding after layer 0, the PLE block
// after layers 1 and 2): it is refused with a line and the three are
// cleared, so the verify graphs keep the whole forward and its ids.
TEST(VGraph, OutOfOrderSplitsAreRefused) {
  struct Case {
    bool emb, gdn, ple, accepted;
  };
  const Case cases[] = {{false, false, false, true}, {false, true, true, true},  {true, true, true, true},
                        {true, false, false, false}, {false, false, true, false}, {false, true, false, false},
                        {true, false, true, false},  {true, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.emb) + std::to_string(c.gdn) + std::to_string(c.ple));
    RunSwitches rs;
    rs.vgraph_noemb = c.emb;
    rs.vgraph_nogdn = c.gdn;
    rs.vgraph_nople = c.ple;
    const std::string line = apply_vgraph_split_rule(rs);
    EXPECT_EQ(line.empty(), c.accepted) << line;
    EXPECT_EQ(rs.vgraph_noemb, c.accepted && c.emb);
    EXPECT_EQ(rs.vgraph_nogdn, c.accepted && c.gdn);
    EXPECT_EQ(rs.vgraph_nople, c.accepted && c.ple);
  }
  // TOLVEX_VGRAPH_NOEMB alone: the line at construction, and the graphs'
  // results are those of the eager verify.
  const int32_t thr = use_mini_shape().sparse_threshold();
  tools::MiniOptions opt = mini_options();
  opt.hp = shape_with_layers(8);
  opt.seed = 309;
  MiniModel mm = open_mini("vgraph-refused", opt);
  std::unique_ptr<GpuModel> eager, graphs;
  const std::string text = captured_text([&] {
    eager = std::make_unique<GpuModel>(mm.store.get(), 96, opt.hp, os::MapEnv{});
    graphs = std::make_unique<GpuModel>(mm.store.get(), 96, opt.hp, os::MapEnv{{"TOLVEX_VGRAPH_NOEMB", "1"}});
  });
  EXPECT_NE(text.find("[vgraph] TOLVEX_VGRAPH_NOEMB / _NOGDN / _NOPLE ignored"), std::string::npos) << text;
  EXPECT_EQ(compare_calls(*eager, *graphs, {{4, thr, 1}, {4, thr + 2, 2}, {4, thr + 5, 3}}),
            (std::vector<bool>{false, true, true}));
}

// Several sequences on one model through the sequence bind, and the batched
// workspace exchanged with a smaller twin: each sequence's logits and
// recurrent state are bit for bit those of the same sequence run alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// What one sequence produces: the logits after each piece of work, then the
// state at the end.
struct Trace {
  std::vector<std::vector<float>> logits;
  std::vector<int32_t> ids;
  std::vector<uint8_t> state;
};

// A sequence's work in steps: prefill chunks, then decode steps feeding back
// the chosen token.
struct Work {
  std::vector<int32_t> prompt;
  std::vector<int> chunks;  // chunk lengths summing to the prompt's
  int decode = 0;
  int32_t base = 0, next = 0;
  size_t chunk = 0;
  int decoded = 0;
  bool done() const { return chunk == chunks.size() && decoded == decode; }
  // Runs one piece (a chunk or a step) on the live sequence.
  void step(GpuModel& m, Trace& t) {
    std::vector<float> row;
    if (chunk < chunks.size()) {
      std::vector<int32_t> ids(prompt.begin() + base, prompt.begin() + base + chunks[chunk]);
      next = m.prefill_chunk(ids, base, true, true);
      base += chunks[chunk++];
    } else {
      next = m.decode_step(next);
      ++decoded;
    }
    m.read_logits(row);
    t.logits.push_back(row);
    t.ids.push_back(next);
  }
};

ModelHparams shape() { return use_mini_shape(); }

// Paging lets sequences share the KV arrays through their own page tables.
os::MapEnv paged_env() { return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}}; }

Trace alone(WeightStore* store, Work w, bool graphs) {
  GpuModel m(store, 512, shape(), paged_env());
  if (graphs) m.capture_decode_graphs();
  Trace t;
  while (!w.done()) w.step(m, t);
  t.state = live_state(m);
  return t;
}

}  // namespace

// Prefill chunks and decode steps of two sequences alternate through the
// bind (and a third sequence waits bound out the whole time): each sequence's
// logits, chosen ids and final state are bit for bit those it has alone.
// The prompts cross the sparse-attention threshold (35) and the first KV page
// (256); with graphs on, each sequence gets decode graphs of its own.
TEST(SeqBind, InterleavedSequencesMatchEachRunAlone) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 83;
  MiniModel mm = open_mini("seq-bind", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  Work a{prompt(270, V, 5), {100, 30, 140}, 12};
  Work b{prompt(44, V, 6), {9, 27, 8}, 15};
  for (bool graphs : {false, true}) {
    SCOPED_TRACE(graphs ? "graphs" : "eager");
    const Trace ta = alone(mm.store.get(), a, graphs);
    const Trace tb = alone(mm.store.get(), b, graphs);

    GpuModel m(mm.store.get(), 512, shape(), paged_env());
    if (graphs) m.capture_decode_graphs();
    SeqState other = m.new_sequence();  // b, bound out while a runs
    SeqState idle = m.new_sequence();   // never bound: must not disturb the others
    Work wa = a, wb = b;
    Trace ga, gb;
    bool a_live = true;
    while (!wa.done() || !wb.done()) {
      if (a_live && !wa.done()) wa.step(m, ga);
      if (!a_live && !wb.done()) wb.step(m, gb);
      m.bind_seq(other);
      a_live = !a_live;
    }
    if (!a_live) m.bind_seq(other);  // a back in
    ga.state = live_state(m);
    m.bind_seq(other);
    gb.state = live_state(m);

    ASSERT_EQ(ga.logits.size(), ta.logits.size());
    for (size_t i = 0; i < ta.logits.size(); ++i) EXPECT_TRUE(ga.logits[i] == ta.logits[i]) << "a, piece " << i;
    EXPECT_EQ(ga.ids, ta.ids);
    EXPECT_TRUE(ga.state == ta.state) << "a's state";
    ASSERT_EQ(gb.logits.size(), tb.logits.size());
    for (size_t i = 0; i < tb.logits.size(); ++i) EXPECT_TRUE(gb.logits[i] == tb.logits[i]) << "b, piece " << i;
    EXPECT_EQ(gb.ids, tb.ids);
    EXPECT_TRUE(gb.state == tb.state) << "b's state";
    EXPECT_EQ(idle.pos, 0);
    EXPECT_EQ(idle.page_table.mapped, 0);
  }
}

// A new sequence has buffers of its own, zeroed, and its own n-gram table.
TEST(SeqBind, NewSequenceOwnsZeroedBuffers) {
  tools::MiniOptions opt = mini_options();
  MiniModel mm = open_mini("seq-new", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 256, shape(), paged_env());
  m.prefill(prompt(20, int32_t(opt.hp.vocab), 3), 0, false, true);
  SeqState s = m.new_sequence();
  EXPECT_NE(s.d_R, m.seq.d_R);
  EXPECT_NE(s.d_S, m.seq.d_S);
  EXPECT_NE(s.d_ptab, m.seq.d_ptab);
  EXPECT_EQ(s.drafter.table.size(), size_t(kNgramTableEntries));
  const auto S = bytes_of(s.d_S, m.ckpt_s_bytes);
  EXPECT_TRUE(std::all_of(S.begin(), S.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(s.page_table.mapped, 0);
  EXPECT_EQ(m.seq.pos, 20);  // the live sequence is untouched
}

// A twin workspace of fewer rows runs the same chunks to the same bits as the
// model's own; a chunk larger than the bound workspace is refused.
TEST(SeqBind, WorkspaceTwinGivesTheSameResults) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 84;
  MiniModel mm = open_mini("ws-twin", opt);
  Quiet q;
  const auto ids = prompt(50, int32_t(opt.hp.vocab), 9);
  auto run = [&](GpuModel& m) {
    Trace t;
    Work w{ids, {20, 9, 21}, 3};
    while (!w.done()) w.step(m, t);
    t.state = live_state(m);
    return t;
  };
  GpuModel plain(mm.store.get(), 256, shape(), os::MapEnv{});
  const Trace want = run(plain);

  GpuModel m(mm.store.get(), 256, shape(), os::MapEnv{});
  Workspace twin = m.make_workspace(24);
  EXPECT_EQ(twin.cap, 24);
  EXPECT_NE(twin.d_Rb, m.ws.d_Rb);
  EXPECT_EQ(twin.d_gdn_ws, m.ws.d_gdn_ws);  // the routes' scratch is shared
  m.swap_workspace(twin);
  EXPECT_EQ(m.ws.cap, 24);
  EXPECT_EQ(m.d_xb, m.ws.d_xb);
  const Trace got = run(m);
  for (size_t i = 0; i < want.logits.size(); ++i) EXPECT_TRUE(got.logits[i] == want.logits[i]) << "piece " << i;
  EXPECT_TRUE(got.state == want.state);
  EXPECT_THROW(m.prefill_chunk(prompt(25, int32_t(opt.hp.vocab), 1), m.seq.pos, false, true), std::runtime_error);
  m.swap_workspace(twin);  // the model's own back
  EXPECT_EQ(m.ws.cap, m.maxbatch_cap);
  EXPECT_THROW(m.make_workspace(0), std::runtime_error);
  EXPECT_THROW(m.make_workspace(m.maxbatch_cap + 1), std::runtime_error);
}

// Graphs captured after eager steps continue at the sequence's position: the
// eager steps leave the device word one behind, the capture brings it level.
TEST(SeqBind, GraphsCapturedAfterEagerStepsContinueInPlace) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 85;
  MiniModel mm = open_mini("graphs-after-eager", opt);
  Quiet q;
  const auto ids = prompt(12, int32_t(opt.hp.vocab), 4);
  GpuModel eager(mm.store.get(), 256, shape(), os::MapEnv{});
  GpuModel mixed(mm.store.get(), 256, shape(), os::MapEnv{});
  std::vector<float> want, got;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 5) mixed.capture_decode_graphs();
    EXPECT_EQ(mixed.decode_step(ids[i]), eager.decode_step(ids[i])) << i;
    eager.read_logits(want);
    mixed.read_logits(got);
    EXPECT_TRUE(got == want) << "step " << i;
  }
}

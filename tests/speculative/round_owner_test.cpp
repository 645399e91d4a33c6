// The round buffers have an owner: while one sequence's round holds them, a
// sequence bound in its place (as a borrower would be) that touches them
// fails loudly; the chain drivers' gate belongs to one request; and two
// sequences whose speculative runs take turns between rounds each commit the
// ids and reach the state of their run alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "model/round_state.h"
#include "server/inpass.h"
#include "speculative/chain_round.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_spec.h"
#include "speculative/mtp_round.h"
#include "speculative/rounds.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

os::MapEnv paged_env() { return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "4096"}}; }

// The message names both sequences.
template <class F>
void expect_misuse(F&& f, const char* what) {
  try {
    f();
    ADD_FAILURE() << what << ": no check fired";
  } catch (const RoundStateMisuse& e) {
    EXPECT_NE(std::string(e.what()).find("touched by sequence"), std::string::npos) << e.what();
  }
}

}  // namespace

// A lender's round holds the buffers; the borrower bound in its place may
// touch none of them (backup block, head group copy, per-row snapshots in a
// verify pass and in a rollback, the sampling buffers' upload through its own
// round's claim), nor the in-pass checkpoint backup the lender armed. Once
// the round is over, the borrower's own round may use them.
TEST(RoundState, BorrowerTouchingTheLendersRoundStateFails) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 64;
  MiniModel mm = open_mini("round-owner", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), paged_env());
  ASSERT_TRUE(m.mtp.on);
  const std::vector<int32_t> pa = testing_mini::prompt(20, V, 1), pb = testing_mini::prompt(12, V, 2);
  SeqState other = m.new_sequence();
  m.bind_seq(other);
  const int32_t last_b = start(m, pb);
  m.bind_seq(other);
  const int32_t last_a = start(m, pa);
  int32_t draft[8], ver[kSnapshotRows];
  {
    RoundScope lender(m, 4);
    backup_ring_iraw(m);
    draft_mtp(m, last_a, 3, draft);
    m.bind_seq(other);  // the borrower
    const size_t H0 = m.seq.history.size();
    const int32_t base = m.seq.pos;
    expect_misuse([&] { backup_ring_iraw(m); }, "ring backup");
    expect_misuse([&] { snapshot_state(m); }, "whole-state backup");
    expect_misuse([&] { restore_state(m); }, "whole-state restore");
    expect_misuse([&] { keep_head_group(m); }, "head group copy");
    expect_misuse([&] { rollback_rows(m, base, 0, 1, H0); }, "rollback");
    expect_misuse([&] { mtp_repair(m, base, 0, 1, draft); }, "head repair");
    expect_misuse([&] { RoundScope own(m, 2); }, "its own round");
    expect_misuse([&] { verify_rows(m, {last_b, last_b}, base, ver); }, "verify pass");
    m.bind_seq(other);  // the lender again
    const std::vector<int32_t> tokens{last_a, draft[0], draft[1], draft[2]};
    verify_rows(m, tokens, m.seq.pos, ver);
  }
  // The cut backup belongs to the sequence that armed it.
  ASSERT_TRUE(inpass_arm(m, m.seq.pos + 2));
  m.bind_seq(other);
  m.seq.cut_pos = m.seq.pos + 1;
  expect_misuse([&] { m.prefill({1, 2, 3}, m.seq.pos, false, true); }, "cut backup");
  m.seq.cut_pos = -1;
  m.bind_seq(other);
  inpass_disarm(m);
  // Free again: the borrower's own round runs.
  m.bind_seq(other);
  start(m, pb);
  RoundScope own(m, 2);
  backup_ring_iraw(m);
  EXPECT_EQ(m.round_owner, m.seq.id);
}

// The gate and acceptance averages of the chain drivers belong to the
// request the sequence serves: kept across the request's runs, afresh for
// the next request, and each sequence has its own.
TEST(RoundState, ChainGateBelongsToOneRequest) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 65;
  MiniModel mm = open_mini("round-gate", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  m.seq.req_serial = 7;
  ChainGate& g = chain_gate(m);
  EXPECT_EQ(g.ngram_chunk, m.sw.run.ngram_chunk);
  for (int i = 0; i < 4; ++i) ema_update(g, 0.0);
  EXPECT_EQ(g.ngram_pause, 32);
  EXPECT_EQ(chain_gate(m).ngram_pause, 32) << "the same request keeps its gate";
  SeqState other = m.new_sequence();
  m.bind_seq(other);
  m.seq.req_serial = 7;  // another sequence: a gate of its own
  EXPECT_EQ(chain_gate(m).ngram_pause, 0);
  m.bind_seq(other);
  m.seq.req_serial = 8;
  const ChainGate& next = chain_gate(m);
  EXPECT_EQ(next.ngram_pause, 0) << "a new request starts afresh";
  EXPECT_EQ(next.ngram_rounds, 0);
  EXPECT_DOUBLE_EQ(next.ngram_ema, 1.0);
}

// Two sequences on one model, each running a speculative driver on its own
// thread, hand the device to each other at every round boundary (the
// server's turn hook): each commits the ids of its run alone and ends in the
// same state, the chain driver's n-gram rounds and the head's rounds alike.
TEST(RoundState, InterleavedSpeculativeRunsMatchEachRunAlone) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  MiniModel mm = open_mini("round-interleave", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), paged_env());
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  // The statistics words are compared: the drivers draft whatever the rounds
  // cost, so that no choice depends on the timing of a run.
  m.sw.run.spec_costs = false;
  struct Run {
    std::vector<int32_t> prompt;
    bool chain;
    int gamma;
    std::vector<int32_t> ids;
    std::vector<uint8_t> state;
    std::vector<int32_t> stats;  // rounds, tokens, rollbacks, proposed
  };
  // Both chain runs draft with the n-gram drafter: a gate shared between
  // them would change how each drafts (its rounds and proposals).
  Run runs[3] = {{repeating_ids(30, 7, V, 3), true, 4, {}, {}, {}},
                 {repeating_ids(34, 5, V, 8), true, 3, {}, {}, {}},
                 {testing_mini::prompt(26, V, 9), false, 5, {}, {}, {}}};
  const int n_gen = 20;
  const auto drive = [&](Run& r) {
    const int32_t last = start(m, r.prompt);
    r.ids = r.chain ? gen_chain(m, last, n_gen, r.gamma) : gen_spec(m, last, n_gen, r.gamma);
    r.state = live_state(m);
    r.stats.assign(m.seq.spec_stats, m.seq.spec_stats + 4);
  };
  Run alone[3] = {runs[0], runs[1], runs[2]};
  for (Run& r : alone) drive(r);

  // The turn: whose thread runs, and who has finished. A sequence's record
  // waits in its spare while another is live; the live one's spare holds an
  // empty record.
  std::mutex mu;
  std::condition_variable cv;
  int holder = 0;
  bool done[3] = {false, false, false};
  int switches = 0;
  SeqState spare[3] = {SeqState{}, m.new_sequence(), m.new_sequence()};
  thread_local int me = -1;
  const auto pass_to_other = [&](bool finished) {
    std::unique_lock<std::mutex> lk(mu);
    done[me] = finished;
    int next = -1;
    for (int k = 1; k <= 3 && next < 0; ++k)
      if (!done[(me + k) % 3]) next = (me + k) % 3;
    if (next < 0 || next == me) return;  // nobody else runs: keep the device
    m.bind_seq(spare[me]);    // mine out
    m.bind_seq(spare[next]);  // the next one's in (its spare gets the empty one)
    holder = next;
    ++switches;
    cv.notify_all();
    if (!finished) cv.wait(lk, [&] { return holder == me; });
  };
  m.hooks.round_hook = [&](GpuModel&) { pass_to_other(false); };
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      me = i;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return holder == i; });
      }
      drive(runs[i]);
      pass_to_other(true);
    });
  for (std::thread& t : ts) t.join();
  m.hooks.round_hook = nullptr;
  EXPECT_GT(switches, 4) << "the runs did not take turns";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].ids, alone[i].ids);
    EXPECT_TRUE(runs[i].state == alone[i].state) << "final state";
    EXPECT_EQ(runs[i].stats, alone[i].stats) << "rounds, tokens, rollbacks, proposed";
  }
}

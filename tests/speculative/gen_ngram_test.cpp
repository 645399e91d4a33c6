// The n-gram driver on miniature models: its ids are those of greedy
// decoding whether the drafter continues the sequence or not, across the
// sparse-attention threshold and a KV page, with PLE on and off; a refusal
// leaves history and position holding exactly the committed tokens; and the
// whole-state backup and restore leave the state of a rejected verification
// equal, bit for bit, to feeding the pending token alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "speculative/drafter.h"
#include "speculative/gen_ngram.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

os::MapEnv paged_env() { return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}}; }

// The batched pass and the one-token pass round differently, so on a near
// tie their greedy choices may part. The drivers verify with the batched
// pass; a comparison with greedy decoding is meaningful where the batched
// pass, run over the reference ids, picks the same ids. Returns the first
// position (index into ref) where it does not, or -1.
int batched_disagrees(GpuModel& m, const std::vector<int32_t>& prompt, const std::vector<int32_t>& ref) {
  m.reset_state();
  m.prefill(prompt, 0, false, true);
  int32_t base = int32_t(prompt.size());
  std::vector<int32_t> ids(16);
  for (size_t i = 0; i + 1 < ref.size(); i += 16) {
    const size_t k = std::min<size_t>(16, ref.size() - 1 - i);
    std::vector<int32_t> rows(ref.begin() + long(i), ref.begin() + long(i + k));
    m.prefill(rows, base, false, true);
    head_argmax(m, int(k), ids.data());
    for (size_t r = 0; r < k; ++r)
      if (ids[r] != ref[i + r + 1]) return int(i + r + 1);
    base += int32_t(k);
  }
  return -1;
}

// Plants drafter entries along the sequence S (prompt, then the greedy ids):
// the window ending before position p maps to S[p] for p in [from, to), and
// to a wrong id for each p in `wrong`. The drafter's minimum length is 1 so
// short planted chains are proposed: drafts then run correct for a while and
// go wrong where planted, so verification accepts, rejects and rolls back.
void plant(NgramDrafter& d, const std::vector<int32_t>& S, int from, int to, const std::vector<int>& wrong,
           int32_t vocab) {
  d.min_len = 1;
  const int n = d.match_len;
  std::vector<int64_t> s64(S.begin(), S.end());
  for (int p = std::max(from, n); p < to && p < int(S.size()); ++p)
    d.table[size_t(ngram_entry(ngram_key(s64.data() + p - n, n)))] = S[size_t(p)];
  for (int p : wrong)
    if (p >= n && p < int(S.size()))
      d.table[size_t(ngram_entry(ngram_key(s64.data() + p - n, n)))] = (S[size_t(p)] + 1) % vocab;
}

std::vector<int32_t> joined(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> s = a;
  s.insert(s.end(), b.begin(), b.end());
  return s;
}

}  // namespace

TEST(GenNgram, IdsEqualGreedyDecoding) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 91;
  MiniModel mm = open_mini("gen-ngram", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  struct Case {
    const char* what;
    std::vector<int32_t> prompt;
    int n_gen;
    int cap;
    bool ple;
    bool plant = true;
  };
  const std::vector<Case> cases = {
      {"continued", repeating_ids(60, 7, V, 3), 40, 64, true},
      {"not continued", testing_mini::prompt(30, V, 4), 24, 64, true, false},
      {"cap 1", repeating_ids(50, 5, V, 5), 20, 0, true},
      {"across a KV page", repeating_ids(245, 9, V, 16), 30, 64, true},
      {"PLE off", repeating_ids(60, 7, V, 7), 30, 64, false},
  };
  for (bool graphs : {false, true}) {
    GpuModel m(mm.store.get(), 512, use_mini_shape(), paged_env());
    // The planted drafts are verified whatever the rounds cost (the counts of
    // verification rounds are checked below).
    m.sw.run.spec_costs = false;
    // With graphs the fallback steps run the captured decode graphs (they
    // are captured with PLE on, as the front end captures them after its
    // choice: the PLE-off case runs eagerly only).
    if (graphs) m.capture_decode_graphs();
    for (const Case& c : cases) {
      if (graphs && !c.ple) continue;
      SCOPED_TRACE(std::string(c.what) + (graphs ? ", graphs" : ", eager"));
      m.ple_on = c.ple;
      const std::vector<int32_t> ref = greedy(m, c.prompt, c.n_gen);
      ASSERT_EQ(batched_disagrees(m, c.prompt, ref), -1) << "a near tie: choose another prompt";

      m.reset_state();
      ngram_clear(m.seq.drafter);
      const int32_t last = m.prefill(c.prompt, 0, true, true);
      EXPECT_EQ(m.seq.history, std::vector<int64_t>(c.prompt.begin(), c.prompt.end()));
      ASSERT_EQ(last, ref[0]);
      if (c.plant) {
        // Right for 10, wrong at once later, right again for a long stretch.
        const int n = int(c.prompt.size());
        plant(m.seq.drafter, joined(c.prompt, ref), n + 1, n + 11, {n + 11, n + 15}, V);
        plant(m.seq.drafter, joined(c.prompt, ref), n + 17, n + c.n_gen, {}, V);
      }
      const std::vector<int32_t> out = gen_ngram(m, last, c.n_gen, c.cap);
      ASSERT_EQ(out.size(), size_t(c.n_gen));
      EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.end()));
      EXPECT_EQ(m.seq.history.size(), size_t(m.seq.pos));
      if (c.plant) {
        EXPECT_GT(m.seq.spec_stats[0], 2) << "verification rounds";
        EXPECT_GT(m.seq.spec_stats[2], 0) << "rollbacks";
      }
    }
  }
}

TEST(GenNgram, RefusalLeavesCommittedTokens) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 92;
  MiniModel mm = open_mini("gen-ngram-refuse", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = repeating_ids(48, 6, V, 21);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  const std::vector<int32_t> ref = greedy(m, prompt, 20);
  ASSERT_EQ(batched_disagrees(m, prompt, ref), -1) << "a near tie: choose another prompt";
  for (int keep : {0, 1, 3, 9, 17}) {
    SCOPED_TRACE(keep);
    m.reset_state();
    ngram_clear(m.seq.drafter);
    const int32_t last = m.prefill(prompt, 0, true, true);
    const int n = int(prompt.size());
    plant(m.seq.drafter, joined(prompt, ref), n + 1, n + 20, {n + 12}, V);
    int offered = 0;
    const std::vector<int32_t> out = gen_ngram(m, last, 20, 64, [&](int32_t) { return offered++ < keep; });
    ASSERT_EQ(out.size(), size_t(keep));
    EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.begin() + 1 + keep));
    std::vector<int64_t> want(prompt.begin(), prompt.end());
    want.push_back(last);
    want.insert(want.end(), out.begin(), out.end());
    EXPECT_EQ(m.seq.history, want);
    EXPECT_EQ(m.seq.pos, int32_t(want.size()));
    // The sequence goes on as greedy decoding from there, with the refused
    // token as the next one fed.
    const int32_t next = m.decode_step(ref[size_t(keep) + 1]);
    EXPECT_EQ(next, ref[size_t(keep) + 2]);
  }
}

TEST(GenNgram, EdgeCounts) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 93;
  MiniModel mm = open_mini("gen-ngram-edge", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = repeating_ids(40, 5, V, 12);
  GpuModel m(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  // n_gen 0: nothing runs.
  m.reset_state();
  int32_t last = m.prefill(prompt, 0, true, true);
  EXPECT_TRUE(gen_ngram(m, last, 0, 64).empty());
  EXPECT_EQ(m.seq.pos, 40);
  // The context bounds the run: drafts never pass maxctx, and the result
  // stops when the sequence is full.
  const std::vector<int32_t> ref = greedy(m, prompt, 64 - 40);
  m.reset_state();
  ngram_clear(m.seq.drafter);
  last = m.prefill(prompt, 0, true, true);
  plant(m.seq.drafter, joined(prompt, ref), 41, 70, {}, V);
  const std::vector<int32_t> out = gen_ngram(m, last, 100, 64);
  EXPECT_EQ(m.seq.pos, 64);
  EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.end()));
}

// A conversation's next turn goes on from what its last greedy run learnt of
// the drafter: on text where its drafts fail, the first turn's rounds turn
// the drafter off, and the next turn (its history begins with the first
// turn's) starts with it off instead of paying again for the rounds that
// find it out. A history that does not begin with the first turn's (another
// conversation, the same prompt asked again) starts afresh. The ids are
// greedy decoding's either way; the verdicts follow the test's cost table.
TEST(GenNgram, AConversationsNextTurnKeepsTheDraftersVerdict) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 95;
  MiniModel mm = open_mini("gen-ngram-carry", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const int n_gen = 24;
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  const std::vector<int32_t> p1 = testing_mini::prompt(30, V, 41);
  const std::vector<int32_t> ref1 = greedy(m, p1, n_gen);
  const std::vector<int32_t> p2 = joined(joined(p1, ref1), testing_mini::prompt(12, V, 42));
  const std::vector<int32_t> ref2 = greedy(m, p2, n_gen);
  // Every draft along either turn's reply is wrong.
  auto plant_wrong = [&](NgramDrafter& d) {
    for (const auto* t : {&p1, &p2}) {
      const std::vector<int32_t>& prompt = *t;
      const std::vector<int32_t> s = joined(prompt, t == &p1 ? ref1 : ref2);
      std::vector<int> wrong;
      for (int p = int(prompt.size()) + 1; p < int(s.size()); ++p) wrong.push_back(p);
      plant(d, s, 0, 0, wrong, V);
    }
  };
  // The conversation: turn 1, then turn 2 continuing the same sequence,
  // with what turn 1 left and with it dropped (as before the carry): turn
  // 2's n-gram rounds.
  auto conversation = [&](bool carry) {
    int32_t last = start(m, p1);
    decide_from_fixed_costs(m);
    plant_wrong(m.seq.drafter);
    EXPECT_EQ(greedy_carry_for(m), nullptr);
    std::vector<int32_t> out = gen_ngram(m, last, n_gen, 64);
    EXPECT_EQ(out, std::vector<int32_t>(ref1.begin() + 1, ref1.end()));
    EXPECT_GE(m.seq.spec_stats[0], 2) << "the first turn judges the drafter on its own rounds";
    const size_t h = m.seq.history.size();
    EXPECT_LE(h, p2.size());
    EXPECT_EQ(m.seq.history, std::vector<int64_t>(p2.begin(), p2.begin() + long(std::min(h, p2.size()))));
    if (::testing::Test::HasFailure()) return -1;
    last = m.prefill(std::vector<int32_t>(p2.begin() + long(h), p2.end()), int32_t(h), true, true);
    EXPECT_EQ(last, ref2[0]);
    const GreedyCarry* kept = greedy_carry_for(m);
    EXPECT_NE(kept, nullptr);
    if (kept) {
      EXPECT_TRUE(kept->ngram.kept);
      EXPECT_FALSE(kept->ngram.sw.drafting) << "the first turn turned the drafter off";
    }
    if (!carry) m.spec.greedy_carries.reset();
    out = gen_ngram(m, last, n_gen, 64);
    EXPECT_EQ(out, std::vector<int32_t>(ref2.begin() + 1, ref2.end()));
    return m.seq.spec_stats[0];
  };
  const int dropped = conversation(false);
  const int carried = conversation(true);
  EXPECT_LT(carried, dropped) << "the next turn starts with the drafter off";
  EXPECT_LE(carried, 1) << "at most the probe the carried interval brings due";

  // Neighbours that are not the conversation's continuation find nothing.
  m.reset_state();
  m.prefill(p1, 0, true, true);
  EXPECT_EQ(greedy_carry_for(m), nullptr) << "the first turn's prompt asked again";
  m.reset_state();
  m.prefill(testing_mini::prompt(80, V, 43), 0, true, true);
  EXPECT_EQ(greedy_carry_for(m), nullptr) << "another conversation";
}

// Backup, a verification whose draft is rejected at once, restore and the
// replay of the pending token alone: the recurrent state, ring and indexer
// rows equal those of feeding the pending token alone; with dense attention
// there are no indexer rows to keep.
TEST(StateSnapshot, RestoreAndReplayEqualsPendingTokenAlone) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 94;
  MiniModel mm = open_mini("state-snap", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = testing_mini::prompt(42, V, 13);
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    const os::MapEnv env = dense ? os::MapEnv{{"TOLVEX_QSA_DENSE", "1"}} : os::MapEnv{};
    GpuModel a(mm.store.get(), 128, use_mini_shape(), env);
    GpuModel b(mm.store.get(), 128, use_mini_shape(), env);
    if (dense) {
      EXPECT_EQ(a.ckpt_iraw_bytes, 0);
    }
    const int32_t last = a.prefill(prompt, 0, true, true);
    ASSERT_EQ(b.prefill(prompt, 0, true, true), last);

    const int32_t base = a.seq.pos;
    snapshot_state(a);
    {
      SeqFlagGuard g(a.seq.ngram_verify);
      a.prefill({last, 1, 2, 3, 4}, base, false, true);
    }
    restore_state(a);
    a.seq.history.resize(size_t(base));
    set_position(a, base);
    {
      SeqFlagGuard g(a.seq.ngram_verify);
      a.prefill({last}, base, false, true);
    }
    {
      SeqFlagGuard g(b.seq.ngram_verify);
      b.prefill({last}, base, false, true);
    }
    EXPECT_FALSE(a.seq.ngram_verify);
    EXPECT_EQ(live_state(a), live_state(b));
    EXPECT_EQ(a.seq.history, b.seq.history);
    EXPECT_EQ(a.seq.pos, b.seq.pos);
  }
}

// Rounds drafted by the MTP head on miniature models: the rollback leaves
// exactly the state of a fresh sequence that ran only the committed rows
// (for every accepted count, and for a refused bonus), and the MTP and chain
// drivers commit the ids of greedy decoding, across the sparse-attention
// threshold and a KV page, for fixed and adaptive draft lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "speculative/drafter.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"
#include "speculative/round_costs.h"
#include "speculative/mtp_round.h"
#include "speculative/round.h"
#include "speculative/rounds.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

// Whether the verify pass over the reference ids picks the same ids (a near
// tie between the batched and the one-token pass makes a comparison with
// greedy decoding meaningless); -1 when it does everywhere.
int batched_disagrees(GpuModel& m, const std::vector<int32_t>& prompt, const std::vector<int32_t>& ref,
                      int rows = kSnapshotRows) {
  m.reset_state();
  m.prefill(prompt, 0, false, true);
  int32_t base = int32_t(prompt.size());
  int32_t ids[kSnapshotRows];
  for (size_t i = 0; i + 1 < ref.size(); i += size_t(rows)) {
    const size_t k = std::min<size_t>(size_t(rows), ref.size() - 1 - i);
    const std::vector<int32_t> chunk(ref.begin() + long(i), ref.begin() + long(i + k));
    verify_rows(m, chunk, base, ids);
    for (size_t r = 0; r < k; ++r)
      if (ids[r] != ref[i + r + 1]) return int(i + r + 1);
    base += int32_t(k);
  }
  return -1;
}

// Everything a round may touch and a later round reads: the recurrent state,
// positions, history, the head's position, open group and its KV rows below
// its position.
struct SeqImage {
  std::vector<uint8_t> live, miraw, head_kv, head_keys;
  std::vector<int64_t> history;
  int32_t pos = 0, mpos = 0, dev_mpos = 0;
  bool operator==(const SeqImage&) const = default;
};

SeqImage image(GpuModel& m) {
  EXPECT_EQ(hipStreamSynchronize(m.stream), hipSuccess);
  SeqImage s;
  s.live = live_state(m);
  s.miraw = bytes_of(m.seq.d_miraw, 4 * int64_t(m.hp.index_dim) * 4);
  const int64_t W = m.kv_layout.kv_width;
  const bool f32 = m.kv.d_kc != nullptr;
  const int64_t row = f32 ? 4 * W : 2 * W;
  const void* k = f32 ? static_cast<const void*>(m.mtp.mtp_kc) : static_cast<const void*>(m.mtp.mtp_kcb);
  const void* v = f32 ? static_cast<const void*>(m.mtp.mtp_vc) : static_cast<const void*>(m.mtp.mtp_vcb);
  s.head_kv = bytes_of(k, row * m.seq.mpos);
  const auto vb = bytes_of(v, row * m.seq.mpos);
  s.head_kv.insert(s.head_kv.end(), vb.begin(), vb.end());
  s.head_keys = bytes_of(m.mtp.mtp_ik, int64_t(m.seq.mpos / 4) * m.hp.index_dim * 4);
  s.history = m.seq.history;
  s.pos = m.seq.pos;
  s.mpos = m.seq.mpos;
  EXPECT_EQ(hipMemcpy(&s.dev_mpos, m.seq.d_mpos, 4, hipMemcpyDeviceToHost), hipSuccess);
  return s;
}

// Passes of rows and rows2 rows take the same product routes: both within the
// multi-row product range (a one-row pass uses the one-row products, and a
// nine-row pass the bf16 matrix route, each rounding its own way).
bool same_routes(int rows, int rows2) { return rows >= 2 && rows2 >= 2 && rows <= 8 && rows2 <= 8; }

// Largest difference of two f32 images, leaving out `tail` bytes (words).
double max_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t tail) {
  EXPECT_EQ(a.size(), b.size());
  double mx = 0;
  for (size_t j = 0; j + 4 <= std::min(a.size(), b.size()) - tail; j += 4) {
    float x, y;
    std::memcpy(&x, &a[j], 4);
    std::memcpy(&y, &b[j], 4);
    mx = std::max(mx, double(std::abs(x - y)));
  }
  return mx;
}

os::MapEnv paged_env() { return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "4096"}}; }

}  // namespace

// One round of g drafts at a time, rolled back to each committed count c:
// the state equals that of a fresh sequence that ran the prompt, the head's
// first draft step, a verify of only the c + 1 committed rows and the head's
// ingest of them: bit for bit where both passes take the same product routes
// (2 to 8 rows), within the bf16 routes' rounding otherwise. c = g with the
// rollback forced is a refused bonus (the state after the whole verify).
TEST(SpecRound, RollbackEqualsFreshRunOfCommittedRows) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 61;
  MiniModel mm = open_mini("spec-rollback", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  struct Case {
    const char* what;
    int n;  // prompt length: the round's base
    int g;
    bool ple;
  };
  const std::vector<Case> cases = {
      {"base 4k+1", 21, 8, true}, {"base 4k+3", 23, 5, true}, {"base 4k", 24, 3, true}, {"PLE off", 22, 6, false}};
  for (const Case& cs : cases) {
    m.ple_on = cs.ple;
    const std::vector<int32_t> prompt = testing_mini::prompt(cs.n, V, uint32_t(cs.n));
    for (int c = 0; c <= cs.g; ++c) {
      SCOPED_TRACE(std::string(cs.what) + " c=" + std::to_string(c));
      // The round, rolled back to c.
      int32_t last = start(m, prompt);
      const int32_t base = m.seq.pos;
      const size_t H0 = m.seq.history.size();
      backup_ring_iraw(m);
      int32_t draft[8], ver[kSnapshotRows];
      draft_mtp(m, last, cs.g, draft);
      std::vector<int32_t> tokens{last};
      tokens.insert(tokens.end(), draft, draft + cs.g);
      verify_rows(m, tokens, base, ver);
      rollback_rows(m, base, c, cs.g, H0);
      mtp_repair(m, base, c, cs.g, draft);
      const SeqImage got = image(m);

      // The fresh run of the committed rows.
      last = start(m, prompt);
      m.mtp_step(m.seq.d_R, last, nullptr, false);
      const std::vector<int32_t> committed(tokens.begin(), tokens.begin() + c + 1);
      verify_rows(m, committed, base, ver);
      if (c > 0) m.mtp_ingest(hc_rows_to_f32(m, c), draft, c, base);
      const SeqImage want = image(m);

      EXPECT_EQ(got.pos, base + c + 1);
      EXPECT_EQ(got.mpos, base + c);
      EXPECT_EQ(got.history, want.history);
      if (same_routes(c + 1, cs.g + 1)) {
        EXPECT_TRUE(got.live == want.live) << "recurrent state, ring, open groups, streams or positions";
        EXPECT_TRUE(got.miraw == want.miraw) << "head's open group";
        EXPECT_TRUE(got.head_kv == want.head_kv) << "head's KV rows";
        EXPECT_TRUE(got.head_keys == want.head_keys) << "head's group keys";
      } else {
        EXPECT_LE(max_diff(got.live, want.live, 8), 2e-2);
        EXPECT_EQ(std::vector<uint8_t>(got.live.end() - 8, got.live.end()),
                  std::vector<uint8_t>(want.live.end() - 8, want.live.end()))
            << "position words";
        EXPECT_LE(max_diff(got.miraw, want.miraw, 0), 2e-2);
      }
    }
  }
}

// The MTP and chain drivers commit the ids of greedy decoding, with prompts
// the n-gram drafter continues and ones it does not, fixed and adaptive
// draft lengths, across the sparse threshold and a KV page.
TEST(SpecDrivers, IdsEqualGreedyDecoding) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  MiniModel mm = open_mini("spec-drivers", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const int threshold = use_mini_shape().sparse_threshold();
  struct Case {
    const char* what;
    std::vector<int32_t> prompt;
    int n_gen;
  };
  const std::vector<Case> cases = {
      {"continued", repeating_ids(40, 7, V, 3), 30},
      {"not continued", testing_mini::prompt(30, V, 11), 24},
      {"across the sparse threshold", testing_mini::prompt(threshold - 6, V, 5), 20},
      {"across a KV page", repeating_ids(250, 9, V, 16), 16},
  };
  GpuModel m(mm.store.get(), 512, use_mini_shape(), paged_env());
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  for (const Case& c : cases) {
    const std::vector<int32_t> ref = greedy(m, c.prompt, c.n_gen);
    if (batched_disagrees(m, c.prompt, ref) != -1) {
      ADD_FAILURE() << c.what << ": a near tie, choose another prompt";
      continue;
    }
    const std::vector<int32_t> want(ref.begin() + 1, ref.end());
    for (int gamma : {0, 1, 3, 8}) {
      for (bool chain : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + " gamma=" + std::to_string(gamma) + (chain ? " chain" : " mtp"));
        const int32_t last = start(m, c.prompt);
        ASSERT_EQ(last, ref[0]);
        std::vector<int32_t> out =
            chain ? gen_chain(m, last, c.n_gen, gamma) : gen_spec(m, last, c.n_gen, gamma);
        ASSERT_GE(out.size(), size_t(c.n_gen));
        out.resize(size_t(c.n_gen));
        EXPECT_EQ(out, want);
        EXPECT_EQ(m.seq.history.size(), size_t(m.seq.pos));
        EXPECT_EQ(m.seq.mpos, m.seq.pos - 1);
      }
    }
  }
}

// Whatever the rejected rows were, the rolled-back state is the same, bit for
// bit, for every committed count of a full-length draft: nothing of a
// rejected row survives the rollback.
TEST(SpecRound, RejectedRowsLeaveNoTrace) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 63;
  MiniModel mm = open_mini("spec-suffix", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  const std::vector<int32_t> prompt = testing_mini::prompt(26, V, 8);
  const int g = 8;
  for (int c = 0; c < g; ++c) {
    SCOPED_TRACE(c);
    std::vector<SeqImage> images;
    for (int32_t shift : {1, 2}) {
      const int32_t last = start(m, prompt);
      const int32_t base = m.seq.pos;
      const size_t H0 = m.seq.history.size();
      backup_ring_iraw(m);
      int32_t draft[8], ver[kSnapshotRows];
      draft_mtp(m, last, g, draft);
      // Rows after c differ between the two runs.
      for (int i = c; i < g; ++i) draft[i] = (draft[i] + shift * (i + 1)) % V;
      std::vector<int32_t> tokens{last};
      tokens.insert(tokens.end(), draft, draft + g);
      verify_rows(m, tokens, base, ver);
      rollback_rows(m, base, c, g, H0);
      mtp_repair(m, base, c, g, draft);
      images.push_back(image(m));
    }
    EXPECT_TRUE(images[0] == images[1]);
  }
}

// A prompt plus its tokens exactly at the context: every round stays inside
// it (the last rounds verify fewer drafts, the very last the pending token
// alone), the ids are greedy decoding's and no row reaches maxctx.
TEST(SpecDrivers, PromptAndTokensExactlyAtTheContext) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 64;
  MiniModel mm = open_mini("spec-context", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const int maxctx = 64;
  GpuModel m(mm.store.get(), maxctx, use_mini_shape(), os::MapEnv{});
  m.spec.quiet = true;
  const std::vector<int32_t> prompt = repeating_ids(40, 6, V, 13);
  const int n_gen = maxctx - int(prompt.size());
  const std::vector<int32_t> ref = greedy(m, prompt, n_gen);
  ASSERT_EQ(batched_disagrees(m, prompt, ref), -1) << "a near tie: choose another prompt";
  for (int gamma : {0, 8}) {
    SCOPED_TRACE(gamma);
    const int32_t last = start(m, prompt);
    std::vector<int32_t> out = gen_spec(m, last, n_gen, gamma);
    ASSERT_EQ(out.size(), size_t(n_gen));
    EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.end()));
    EXPECT_EQ(m.seq.pos, maxctx);  // rows 0 .. maxctx - 1; the last token is not run
  }
}

// Past the sparse threshold the verify passes run through the verify graphs
// (captured at the second eligible round of a width, replayed after); with
// bf16 streams the rows the head ingests are widened first. Both drivers
// still commit greedy decoding's ids.
TEST(SpecDrivers, VerifyGraphsAndBf16Streams) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 65;
  MiniModel mm = open_mini("spec-graphs", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const int threshold = use_mini_shape().sparse_threshold();
  const std::vector<int32_t> prompt = repeating_ids(threshold + 4, 11, V, 43);
  for (bool bf16 : {false, true}) {
    os::MapEnv env;
    if (bf16) env = os::MapEnv{{"TOLVEX_GR_BF16", "1"}};
    GpuModel m(mm.store.get(), 512, use_mini_shape(), env);
    ASSERT_EQ(m.sw.gr_bf16, bf16);
    m.spec.quiet = true;
    const int n_gen = 40;
    const std::vector<int32_t> ref = greedy(m, prompt, n_gen);
    // The rounds verify two rows at a time.
    if (batched_disagrees(m, prompt, ref, 2) != -1) {
      ADD_FAILURE() << "a near tie, choose another prompt";
      continue;
    }
    for (bool chain : {false, true}) {
      SCOPED_TRACE(std::string(bf16 ? "bf16 streams" : "f32 streams") + (chain ? " chain" : " mtp"));
      const int32_t last = start(m, prompt);
      std::vector<int32_t> out = chain ? gen_chain(m, last, n_gen, 1) : gen_spec(m, last, n_gen, 1);
      ASSERT_GE(out.size(), size_t(n_gen));
      out.resize(size_t(n_gen));
      EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.end()));
      // Width 2 (one draft and the pending token) was captured and replayed.
      EXPECT_GT(m.seq.vgraphs[0].segments, 0);
    }
  }
}

// A verify pass that throws (here: rows past the context) clears the per-row
// snapshot flag and leaves the sequence reset, not half advanced.
TEST(SpecRound, FailedVerifyResetsTheSequence) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 66;
  MiniModel mm = open_mini("spec-throw", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 32, use_mini_shape(), os::MapEnv{});
  const int32_t last = start(m, testing_mini::prompt(30, int32_t(opt.hp.vocab), 3));
  int32_t ids[kSnapshotRows];
  EXPECT_THROW(verify_rows(m, {last, 1, 2, 3}, m.seq.pos, ids), std::runtime_error);
  EXPECT_FALSE(m.seq.row_snapshots);
  EXPECT_EQ(m.seq.pos, 0);
  EXPECT_TRUE(m.seq.history.empty());
}

namespace {

struct DriverRun {
  const char* name;
  std::vector<int32_t> (*run)(GpuModel& m, int32_t last, int n_gen);
};

Sampler uniform_sampler() {
  Sampler s;
  s.temp = 1.0f;
  s.top_k = 0;
  s.top_p = 1.0f;
  s.rng = 11;
  return s;
}

// The drivers at a draft length of g (the n-gram driver's cap is 64).
template <int g>
std::vector<DriverRun> drivers() {
  return {
      {"spec", [](GpuModel& m, int32_t last, int n) { return gen_spec(m, last, n, g); }},
      {"chain", [](GpuModel& m, int32_t last, int n) { return gen_chain(m, last, n, g); }},
      {"ngram", [](GpuModel& m, int32_t last, int n) { return gen_ngram(m, last, n, 64); }},
      {"spec-sample", [](GpuModel& m, int32_t last, int n) {
         Sampler s = uniform_sampler();
         return gen_spec_sample(m, last, n, g, s);
       }},
      {"chain-sample", [](GpuModel& m, int32_t last, int n) {
         Sampler s = uniform_sampler();
         return gen_chain_sample(m, last, n, g, s, true);
       }},
  };
}

// The counts of the run just ended: a token is a drafting round's (one of
// its own, or an accepted draft) or a plain step's, and no more drafts are
// accepted than were proposed. (A chain round whose last chunk's token is the
// draft's last token commits no token of its own beyond its accepted drafts.)
void expect_counts_add_up(const GpuModel& m, size_t produced, bool chain) {
  const int32_t* st = m.seq.spec_stats;
  const int rounds = st[0], proposed = st[3], accepted = st[4], plain = st[5];
  EXPECT_EQ(size_t(st[1]), produced);
  EXPECT_EQ(size_t(m.seq.run_stats.round_tokens() + plain), produced) << "the rounds' tokens and the plain steps'";
  if (chain) {
    EXPECT_LE(produced, size_t(rounds + accepted + plain));
    EXPECT_GE(produced, size_t(accepted + plain));
  } else {
    EXPECT_EQ(size_t(rounds + accepted + plain), produced) << "rounds " << rounds << " accepted " << accepted
                                                           << " plain " << plain;
  }
  EXPECT_GE(accepted, 0);
  EXPECT_LE(accepted, proposed);
  const DraftCounts& live = m.seq.run_stats;
  EXPECT_EQ(live.rounds, rounds);
  EXPECT_EQ(live.accepted, accepted);
  EXPECT_EQ(live.plain, plain);
}

}  // namespace

// What the drivers count, on a head that guesses nothing (the miniature's
// random head) with the switch stepping aside: the plain steps it takes are
// counted as such and never as accepted drafts, and the tokens add up.
TEST(SpecDrivers, PlainStepsAreNoAcceptedDrafts) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  MiniModel mm = open_mini("spec-counts", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  const std::vector<int32_t> prompt = testing_mini::prompt(30, V, 11);
  std::vector<DriverRun> runs = drivers<4>();
  runs.push_back({"spec adaptive", [](GpuModel& m, int32_t last, int n) { return gen_spec(m, last, n, 0); }});
  for (const DriverRun& d : runs) {
    SCOPED_TRACE(d.name);
    const int32_t last = start(m, prompt);
    const std::vector<int32_t> out = d.run(m, last, 40);
    expect_counts_add_up(m, out.size(), std::string(d.name).rfind("chain", 0) == 0);
    if (std::string(d.name) == "spec" || std::string(d.name) == "spec adaptive") {
      // Greedy head drivers time two plain steps first (the run's first
      // step, untimed, is a third).
      EXPECT_GE(m.seq.spec_stats[5], 2) << "plain steps";
    }
  }
}

// A head that agrees with the model (lm_head all zeros: both choose id 0, or
// sample from the same uniform distribution): every draft is accepted, and
// the switch keeps drafting on in every driver once its first probe has seen
// the head agree, on a fresh model and on one that kept what earlier runs
// learnt. The drivers decide from the fixed costs of an AVX2 CPU, the dearer
// of the measured tables (a round of 8 drafts costs 7.7 plain steps), so the
// verdicts follow the tokens, never the machine's load; the round pays only
// because the run's acceptance is learnt from its first round
// (HeadAcceptance). That the run is faster than plain decoding on this
// machine is measured by tvx-bench-spec (TOLVEX_BENCH_SPEC_AGREE=1), not
// asserted here.
TEST(SpecDrivers, AgreeingHeadKeepsDraftingOn) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  opt.agreeing_head = true;
  MiniModel mm = open_mini("spec-agree-fixed", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  const FixedRoundCosts table = round_costs_table(RoundCostTable::avx2);
  ASSERT_TRUE(table.known);
  const std::vector<int32_t> prompt = testing_mini::prompt(40, V, 21);
  constexpr int kTokens = 64;
  for (int pass = 0; pass < 2; ++pass) {  // a fresh model, then one that kept what it learnt
    for (const DriverRun& d : drivers<8>()) {
      SCOPED_TRACE(std::string(d.name) + (pass ? " (second pass)" : ""));
      const std::shared_ptr<MachineCosts> kept = pass ? m.spec.machine_costs : nullptr;
      const int32_t last = start(m, prompt);
      m.spec.machine_costs = kept;
      decide_from_fixed_costs(m, table);
      const std::vector<int32_t> out = d.run(m, last, kTokens);
      expect_counts_add_up(m, out.size(), std::string(d.name).rfind("chain", 0) == 0);
      const int32_t* st = m.seq.spec_stats;
      EXPECT_GT(st[3], 0) << "nothing drafted";
      EXPECT_EQ(st[4], st[3]) << "every draft is accepted";
      // At the acceptance a run starts from (0.8 a depth) 8 drafts do not
      // pay at these costs: a fresh run turns drafting off before its first
      // round and starts with 8 plain steps, and its first probe (after a
      // glance, a plain step too, in the greedy drivers) turns drafting on
      // for good; a run that starts from a record with drafting on drafts at
      // once. In the chain driver the n-gram drafter continues the ids (all
      // one id) once they repeat, and may take the round the glance earned.
      // (The n-gram driver has no head: it steps plainly until the history
      // holds a match.)
      const std::string name = d.name;
      if (name == "spec-sample" || name == "chain-sample") {
        EXPECT_LE(st[5], 8) << "plain steps: the first probe did not turn drafting on";
      } else if (name != "ngram") {
        EXPECT_LE(st[5], 9) << "plain steps: the first probe did not turn drafting on, or it was turned off";
      }
      if (m.spec.machine_costs && m.spec.machine_costs->head_kept) {
        const DraftSwitch& w = m.spec.machine_costs->head_switch;
        EXPECT_TRUE(w.drafting || w.glanced) << "drafting off after a probe the head agreed with";
        EXPECT_LE(w.offs, 1) << "turned off after the run's first round";
      }
    }
  }
}


// A probe glances first: the head drafts one token for the pending one and a
// plain step gives the model's. The glance leaves the state a plain step
// followed by the head leaves (the head's row of the pending token is the
// one the plain step keeps for it), so the runs after it go on as they would.
TEST(SpecRound, GlanceLeavesThePlainStepsState) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 61;
  MiniModel mm = open_mini("spec-glance", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  for (int n : {21, 22, 23, 24}) {  // every slot of the head's open group
    SCOPED_TRACE("prompt of " + std::to_string(n));
    const std::vector<int32_t> prompt = testing_mini::prompt(n, V, uint32_t(n));
    std::vector<int32_t> out_a, out_b;
    RoundIo a{start(m, prompt), out_a};
    plain_step(m, nullptr, true, a);
    plain_step(m, nullptr, true, a);
    m.mtp_catch_up();
    const SeqImage plain = image(m);
    RoundIo b{start(m, prompt), out_b};
    DriverCosts costs;
    const int agreed = glance_step(m, costs, nullptr, b);
    plain_step(m, nullptr, true, b);
    m.mtp_catch_up();
    const SeqImage glanced = image(m);
    EXPECT_EQ(out_a, out_b);
    EXPECT_GE(agreed, 0);
    EXPECT_EQ(costs.plain.n, 1) << "the glance's plain step is timed";
    EXPECT_TRUE(plain.live == glanced.live) << "the sequence's state";
    EXPECT_EQ(plain.history, glanced.history);
    EXPECT_EQ(plain.pos, glanced.pos);
    EXPECT_EQ(plain.mpos, glanced.mpos);
    EXPECT_EQ(plain.dev_mpos, glanced.dev_mpos);
    EXPECT_LE(max_diff(plain.head_kv, glanced.head_kv, 0), 1e-5) << "the head's rows";
    EXPECT_LE(max_diff(plain.head_keys, glanced.head_keys, 0), 1e-5) << "the head's index keys";
    EXPECT_LE(max_diff(plain.miraw, glanced.miraw, 0), 1e-5) << "the head's open group";
  }
}

// With the head's drafting off from earlier runs, the greedy drivers' probes
// glance: a head that guesses nothing (the miniature's) drafts no round at
// all, its ids are greedy decoding's, and the probes still come at their
// growing intervals; a head that agrees (lm_head all zeros) drafts the
// probe's round after the glance, and every draft is accepted. The drivers
// decide from fixed costs (the record's), so no load changes a verdict.
TEST(SpecDrivers, ProbesGlanceBeforeTheyDraft) {
  struct Driver {
    const char* name;
    std::vector<int32_t> (*run)(GpuModel& m, int32_t last, int n_gen);
  };
  const Driver runs[] = {
      {"spec", [](GpuModel& m, int32_t last, int n) { return gen_spec(m, last, n, 4); }},
      {"spec adaptive", [](GpuModel& m, int32_t last, int n) { return gen_spec(m, last, n, 0); }},
      {"chain", [](GpuModel& m, int32_t last, int n) { return gen_chain(m, last, n, 4); }},
  };
  constexpr int kTokens = 48;
  for (bool agreeing : {false, true}) {
    tools::MiniOptions opt = mini_options();
    opt.seed = 62;
    opt.agreeing_head = agreeing;
    MiniModel mm = open_mini(agreeing ? "spec-glance-agree" : "spec-glance-random", opt);
    Quiet q;
    const int32_t V = int32_t(opt.hp.vocab);
    GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
    ASSERT_TRUE(m.mtp.on);
    m.spec.quiet = true;
    const std::vector<int32_t> prompt = testing_mini::prompt(30, V, 11);
    std::vector<int32_t> ref;
    int32_t t = start(m, prompt);
    for (int i = 0; i < kTokens; ++i) ref.push_back(t = m.decode_step(t));
    for (const Driver& d : runs) {
      // The agreeing head's ids are all one id, which the chain's n-gram
      // drafter continues instead of the head.
      if (agreeing && std::string(d.name) == "chain") continue;
      SCOPED_TRACE(std::string(d.name) + (agreeing ? ", agreeing head" : ", random head"));
      const int32_t last = start(m, prompt);
      m.spec.machine_costs = head_off_record();
      decide_from_fixed_costs(m);
      const std::vector<int32_t> out = d.run(m, last, kTokens);
      expect_counts_add_up(m, out.size(), std::string(d.name) == "chain");
      const int32_t* st = m.seq.spec_stats;
      const DraftSwitch& s = m.spec.machine_costs->head_switch;
      if (!agreeing) {
        EXPECT_EQ(out, ref);
        EXPECT_EQ(st[3], 0) << "drafts verified";
        EXPECT_EQ(st[5], kTokens) << "plain steps";
        EXPECT_FALSE(s.drafting);
        EXPECT_EQ(s.probes, 2) << "probes at once and 16 plain steps later (the next 32 later)";
      } else {
        EXPECT_GT(st[3], 0) << "the glance agreed, but no round followed";
        EXPECT_EQ(st[4], st[3]) << "every draft is accepted";
        EXPECT_GE(s.probes, 1);
      }
    }
  }
}

// A run's first step, right after its prompt's prefill, is not timed,
// whichever it is. A model whose output head is all zeros chooses id 0
// everywhere, so after a prompt ending in zeros the first step of the chain
// and n-gram drivers is an n-gram round, which in a run of two tokens commits
// both: it is the run's only round, and the costs the run keeps hold no
// n-gram round's time. Its ids are greedy decoding's.
TEST(SpecDrivers, FirstNgramRoundIsNotTimed) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  opt.agreeing_head = true;
  MiniModel mm = open_mini("spec-first-step", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  std::vector<int32_t> prompt = testing_mini::prompt(10, V, 3);
  prompt.insert(prompt.end(), 20, 0);
  const std::vector<int32_t> ref = greedy(m, prompt, 2);
  ASSERT_EQ(ref, std::vector<int32_t>(3, 0));
  const struct {
    const char* name;
    std::vector<int32_t> (*run)(GpuModel& m, int32_t last, int n_gen);
  } runs[] = {
      {"chain", [](GpuModel& m, int32_t last, int n) { return gen_chain(m, last, n, 4); }},
      {"ngram", [](GpuModel& m, int32_t last, int n) { return gen_ngram(m, last, n, 64); }},
  };
  for (const auto& d : runs) {
    SCOPED_TRACE(d.name);
    const int32_t last = start(m, prompt);
    m.spec.machine_costs = head_off_record();
    const std::vector<int32_t> out = d.run(m, last, 2);
    EXPECT_EQ(out, std::vector<int32_t>(ref.begin() + 1, ref.end()));
    EXPECT_EQ(m.seq.spec_stats[0], 1) << "the first step is an n-gram round";
    EXPECT_EQ(m.seq.spec_stats[5], 0) << "plain steps";
    for (int k = 0; k <= kCostMaxDrafts; ++k)
      EXPECT_EQ(m.spec.machine_costs->ngram.by_drafts[k].n, 0) << "an n-gram round of " << k << " drafts timed";
  }
}

namespace {

// A driver run whose every token is offered to `ok` first.
struct OfferedRun {
  const char* name;
  bool greedy;
  std::vector<int32_t> (*run)(GpuModel& m, int32_t last, int n_gen, const TokenCallback& ok);
};

std::vector<OfferedRun> offered_drivers() {
  return {
      {"spec", true, [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) { return gen_spec(m, last, n, 4, ok); }},
      {"chain", true,
       [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) { return gen_chain(m, last, n, 4, ok); }},
      {"ngram", true,
       [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) { return gen_ngram(m, last, n, 64, ok); }},
      {"spec-sample", false,
       [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) {
         Sampler s = uniform_sampler();
         return gen_spec_sample(m, last, n, 4, s, [&](int32_t t, float) { return ok(t); });
       }},
      {"chain-sample", false,
       [](GpuModel& m, int32_t last, int n, const TokenCallback& ok) {
         Sampler s = uniform_sampler();
         return gen_chain_sample(m, last, n, 4, s, true, [&](int32_t t, float) { return ok(t); });
       }},
  };
}

}  // namespace

// What a run counts against the ids it returns, on a head that agrees with
// the model (every draft it proposes is accepted) with every round drafting
// (TOLVEX_SPEC_COSTS=0): whole runs, in which the chain driver's n-gram
// rounds verify their drafts in chunks and a round whose verified token is
// its draft's last commits only its drafts; runs cut inside a round by the
// token limit and by a stop id (the caller refusing a token). For every
// driver the rounds' committed tokens and the plain steps' are the ids
// returned (the commit/round, the server's mean len and its D line's tokens
// are the rounds' committed tokens), and a draft the verifier accepted is
// counted accepted whether or not the cut let it be committed.
TEST(SpecDrivers, CountsAddUpToTheIdsReturned) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  opt.agreeing_head = true;
  MiniModel mm = open_mini("spec-counted", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  m.sw.run.spec_costs = false;
  // The model's greedy ids are all 0: so is the prompt, so that the n-gram
  // drafter drafts them from the start.
  const std::vector<int32_t> prompt(30, 0);
  struct Case {
    const char* what;
    int n;
    int limit;      // tokens the caller takes (-1: all)
    int stop_at;    // the id at this index of the whole run is a stop id (-1: none)
  };
  const Case cases[] = {
      {"62 tokens", 62, -1, -1}, {"45 tokens", 45, -1, -1}, {"28 tokens", 28, -1, -1},
      {"64 tokens", 64, -1, -1}, {"cut by the limit at 7", 40, 7, -1}, {"cut by the limit at 23", 40, 23, -1},
      {"cut by a stop id", 40, -1, 10},  {"cut by a stop id at once", 40, -1, 0},
  };
  for (const OfferedRun& d : offered_drivers())
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ", " + c.what);
      std::vector<int32_t> whole;
      if (c.stop_at >= 0) {
        whole = d.run(m, start(m, prompt), c.n, [](int32_t) { return true; });
        ASSERT_GT(whole.size(), size_t(c.stop_at));
      }
      const int32_t stop_id = c.stop_at >= 0 ? whole[size_t(c.stop_at)] : -1;
      int taken = 0;
      const TokenCallback ok = [&](int32_t t) {
        if (t == stop_id || taken == c.limit) return false;
        ++taken;
        return true;
      };
      const std::vector<int32_t> out = d.run(m, start(m, prompt), c.n, ok);
      const DraftCounts& live = m.seq.run_stats;
      const int32_t* st = m.seq.spec_stats;
      EXPECT_EQ(size_t(st[1]), out.size());
      EXPECT_EQ(size_t(live.round_tokens() + live.plain), out.size())
          << "rounds " << live.rounds << " committed " << live.committed << " accepted " << live.accepted
          << " plain " << live.plain;
      if (c.limit >= 0) {
        EXPECT_EQ(out.size(), size_t(c.limit));
      }
      if (c.stop_at >= 0) {
        const size_t first = size_t(std::find(whole.begin(), whole.end(), stop_id) - whole.begin());
        EXPECT_EQ(out.size(), first) << "the ids before the stop id";
      }
      EXPECT_GT(live.rounds, 0);
      EXPECT_LE(live.accepted, live.proposed);
      // The greedy drivers' drafts, the head's and the n-gram drafter's of a
      // history the model repeats, are the model's own tokens; sampled, the
      // head's drafts are drawn from the model's distribution, the n-gram
      // drafter's are not. (The chain driver verifies a long n-gram draft in
      // chunks: a cut leaves the chunks after it proposed but not verified.)
      const bool cut = c.limit >= 0 || c.stop_at >= 0;
      const std::string name = d.name;
      if ((d.greedy && !(cut && name == "chain")) || name == "spec-sample") {
        EXPECT_EQ(live.accepted, live.proposed) << "drafts the verifier accepted";
      }
    }
}

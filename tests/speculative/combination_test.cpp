// Every speculative driver against greedy decoding, across the prefill
// piece sizes and the draft lengths: the greedy MTP driver, the chain driver,
// the n-gram driver and both sampling drivers with top_k 1 (every
// distribution one-hot on the greedy token) commit exactly the ids of greedy
// decoding with the same piece size. A piece smaller than a round's verify
// (chunk 4 with 4 or more drafts, chunk 8 with 8) is where a round that split
// its verify over several pieces went wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "speculative/round_costs.h"
#include "model/gpu_model.h"
#include "speculative/chain_round.h"
#include "speculative/drafter.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"
#include "speculative/mtp_round.h"
#include "speculative/rounds.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

enum class Driver { Spec, Chain, Ngram, SpecSample, ChainSample };

const char* name(Driver d) {
  switch (d) {
    case Driver::Spec: return "spec";
    case Driver::Chain: return "chain";
    case Driver::Ngram: return "ngram";
    case Driver::SpecSample: return "spec-sample";
    default: return "chain-sample";
  }
}

// The prompt through the prefill (in the model's pieces) with the head
// following it, so that the head is level whatever the piece size.
int32_t start_following(GpuModel& m, const std::vector<int32_t>& prompt) {
  m.reset_state();
  ngram_clear(m.seq.drafter);
  m.seq.mtp_follow = true;
  const int32_t last = m.prefill(prompt, 0, true, true);
  m.seq.mtp_follow = false;
  return last;
}

std::vector<int32_t> run(GpuModel& m, Driver d, int32_t last, int n_gen, int gamma) {
  Sampler s;
  s.temp = 0.8f;
  s.top_k = 1;
  s.rng = 17;
  switch (d) {
    case Driver::Spec: return gen_spec(m, last, n_gen, gamma);
    case Driver::Chain: return gen_chain(m, last, n_gen, gamma);
    case Driver::Ngram: return gen_ngram(m, last, n_gen, gamma);  // gamma as the draft cap
    case Driver::SpecSample: return gen_spec_sample(m, last, n_gen, gamma, s);
    default: return gen_chain_sample(m, last, n_gen, gamma, s, true);
  }
}

}  // namespace

// Gammas 1, 4, 5 and 8 sit on both sides of the piece sizes 4 and 8
// (a verify of gamma + 1 rows); the default piece holds every verify.
TEST(SpecCombinations, EveryDriverPieceAndGammaEqualsGreedy) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 62;
  MiniModel mm = open_mini("spec-combinations", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = repeating_ids(26, 7, V, 3);
  const int n_gen = 12;
  for (const char* chunk : {"4", "8", ""}) {
    os::MapEnv env{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "4096"}};
    if (*chunk) env.set("TOLVEX_PREFILL_CHUNK", chunk);
    GpuModel m(mm.store.get(), 256, use_mini_shape(), env);
    ASSERT_TRUE(m.mtp.on);
    m.spec.quiet = true;
    const std::vector<int32_t> ref = greedy(m, prompt, n_gen);
    const std::vector<int32_t> want(ref.begin() + 1, ref.end());
    for (Driver d : {Driver::Spec, Driver::Chain, Driver::Ngram, Driver::SpecSample, Driver::ChainSample}) {
      for (int gamma : {1, 4, 5, 8}) {
        SCOPED_TRACE(std::string(name(d)) + " chunk=" + (*chunk ? chunk : "default") +
                     " gamma=" + std::to_string(gamma));
        const int32_t last = start_following(m, prompt);
        ASSERT_EQ(last, ref[0]);
        std::vector<int32_t> out = run(m, d, last, n_gen, gamma);
        ASSERT_GE(out.size(), size_t(n_gen));
        out.resize(size_t(n_gen));
        EXPECT_EQ(out, want);
        EXPECT_EQ(m.seq.history.size(), size_t(m.seq.pos));
      }
    }
  }
}

// What a round costs is the machine's, not the request's: a greedy driver run
// leaves its measured costs with the model and the next run starts from them
// (no plain steps to learn the yardstick again); with the measured costs
// switched off nothing is kept.
TEST(SpecCombinations, MeasuredCostsOutliveTheRun) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 63;
  MiniModel mm = open_mini("spec-costs-kept", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = repeating_ids(20, 5, V, 4);
  for (bool on : {true, false}) {
    GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
    m.spec.quiet = true;
    m.sw.run.spec_costs = on;
    for (Driver d : {Driver::Spec, Driver::Chain, Driver::Ngram}) {
      SCOPED_TRACE(std::string(name(d)) + (on ? " costs on" : " costs off"));
      m.spec.machine_costs.reset();
      run(m, d, start_following(m, prompt), 10, 3);
      if (!on) {
        EXPECT_EQ(m.spec.machine_costs, nullptr);
        continue;
      }
      ASSERT_NE(m.spec.machine_costs, nullptr);
      DriverCosts next;
      load_machine_costs(m, next);
      EXPECT_GE(next.plain.n + next.head.by_drafts[3].n + next.ngram.by_drafts[3].n, 1) << "nothing was kept";
      if (d == Driver::Spec) {
        // The yardstick is kept: the next run times no plain steps to learn
        // it again. (It may still time one to refresh it, when this run
        // ended after 8 or more drafting rounds; how many rounds drafted
        // depends on this machine's timing.)
        EXPECT_GE(next.plain.n, 2);
        EXPECT_EQ(next.needs_plain(), next.since_plain >= kPlainRefreshRounds);
      }
    }
  }
}

// Whether the head's drafts pay is the machine's and the model's too: a run
// that found they do not leaves the head's switch off with the model, and the
// next run starts with plain steps and goes on probing at the interval
// reached (8, 16, 32, ... plain steps between probes across the runs) instead
// of paying a drafting round first and probing from 8 again. Greedy ids stay
// equal to greedy decoding's.
TEST(SpecCombinations, HeadSwitchOutlivesTheRun) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 64;
  MiniModel mm = open_mini("spec-switch-kept", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = testing_mini::prompt(24, V, 5);
  const int n_gen = 24;
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  m.spec.quiet = true;
  std::vector<int32_t> want;
  {
    int32_t t = start_following(m, prompt);
    for (int i = 0; i < n_gen; ++i) want.push_back(t = m.decode_step(t));
  }
  for (Driver d : {Driver::Spec, Driver::Chain}) {
    SCOPED_TRACE(name(d));
    // Rounds far dearer than plain steps, as if timed by earlier runs; the
    // runs' own timing moves the means only an eighth a sample.
    auto k = std::make_shared<MachineCosts>();
    for (int i = 0; i < 8; ++i) k->plain.add(1.0);
    for (int g = 1; g <= 8; ++g)
      for (int i = 0; i < 8; ++i) k->head.add(g, 1000.0);
    m.spec.machine_costs = k;
    int interval = 8;
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE(r);
      std::vector<int32_t> out = run(m, d, start_following(m, prompt), n_gen, 0);
      out.resize(size_t(n_gen));
      EXPECT_EQ(out, want);
      ASSERT_NE(m.spec.machine_costs, nullptr);
      const MachineCosts& kept = *m.spec.machine_costs;
      ASSERT_TRUE(kept.head_kept);
      EXPECT_FALSE(kept.head_switch.drafting);
      // One probe a run at most; drafting is off from the start (turned off
      // before the first round of the first run, never on afterwards).
      EXPECT_LE(kept.head_switch.probes, 1);
      EXPECT_EQ(kept.head_switch.offs, r == 0 ? 1 : 0);
      if (d == Driver::Spec) {
        EXPECT_LE(m.seq.spec_stats[0], 1) << "drafting rounds";
      }
      // The plain steps kept their rows for the head; the run's end caught
      // it up, level with the sequence.
      EXPECT_EQ(m.seq.mpend_n, 0);
      EXPECT_EQ(m.seq.mpos, m.seq.pos - 1);
      EXPECT_GT(kept.head_switch.probe_every, interval) << "the probing interval grows across the runs";
      interval = kept.head_switch.probe_every;
    }
  }
}

// A verify pass gives each row the logits of the one-token step that runs
// the same token, within 1e-5 (the order of single roundings; up to the rows
// the multi-row products take): a verified token is then the plain
// decoding's token unless two logits tie that closely. (The gated delta
// net's output product once read a bf16 copy of its rows here, and its rows
// came from the chunked scan: the pass's logits differed from the step's by
// a few 1e-3 from its first row on. Past 24 rows the dense products rounded
// their activations to bf16, 1e-4 off.)
TEST(SpecCombinations, VerifyRowsAreTheStepsNearlyBitForBit) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 65;
  MiniModel mm = open_mini("verify-rows-steps", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> prompt = testing_mini::prompt(21, V, 7);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  // The head's verify passes (per-row snapshots) and the n-gram drivers'
  // (up to 65 rows: past the multi-row products' own reach, where a prompt's
  // pass would round its activations to bf16).
  const struct {
    bool ngram;
    int rows;
  } cases[] = {{false, 1}, {false, 5}, {false, 8}, {true, 8}, {true, 17}, {true, 25}, {true, 40}};
  for (const auto& c : cases) {
    const int rows = c.rows;
    SCOPED_TRACE(testing::Message() << (c.ngram ? "n-gram pass of " : "head's pass of ") << rows << " rows");
    m.reset_state();
    std::vector<int32_t> toks{m.prefill(prompt, 0, true, true)};
    std::vector<std::vector<float>> want(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      toks.push_back(m.decode_step(toks.back()));
      m.read_logits(want[size_t(i)]);
    }
    m.reset_state();
    m.prefill(prompt, 0, true, true);
    const int32_t base = m.seq.pos;
    const std::vector<float> got =
        round_pass_logits(m, std::vector<int32_t>(toks.begin(), toks.begin() + rows), base, c.ngram);
    for (int i = 0; i < rows; ++i) {
      double md = 0;
      for (int32_t v = 0; v < m.vocab(); ++v)
        md = std::max(md, std::fabs(double(got[size_t(i) * size_t(m.vocab()) + size_t(v)]) - want[size_t(i)][size_t(v)]));
      EXPECT_LE(md, 1e-5) << "row " << i;
    }
  }
}

// The sampling drivers on miniature models: with top_k 1 every distribution
// is one-hot on the greedy token, so they commit exactly the greedy drivers'
// tokens; a seed fixes the output, through the device top-k path and the
// dense path alike; drafts the target agrees with in distribution are all
// kept (g + 1 tokens a round); a refused token ends the run with the state at
// the committed tokens; and the first token follows the model's own sampling
// distribution (chi-square over many seeds), drafted by the head or by the
// n-gram drafter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "speculative/drafter.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"
#include "speculative/sample_round.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

namespace {

Sampler sampler(float temp, int top_k, float top_p, uint64_t seed) {
  Sampler s;
  s.temp = temp;
  s.top_k = top_k;
  s.top_p = top_p;
  s.rng = seed;
  return s;
}

enum class Driver { Spec, Chain, ChainSerial };
const char* name(Driver d) { return d == Driver::Spec ? "spec" : d == Driver::Chain ? "chain" : "chain serial"; }

std::vector<int32_t> run(GpuModel& m, Driver d, int32_t last, int n_gen, int gamma, Sampler& s,
                         const SampleCallback& cb = {}) {
  if (d == Driver::Spec) return gen_spec_sample(m, last, n_gen, gamma, s, cb);
  return gen_chain_sample(m, last, n_gen, gamma, s, d == Driver::Chain, cb);
}

os::MapEnv small_env() { return os::MapEnv{}; }

// The sampling distribution of the row after the prompt and `last`, from a
// plain decode step.
std::vector<float> first_row(GpuModel& m, const std::vector<int32_t>& prompt, int32_t last, const Sampler& s) {
  m.reset_state();
  m.prefill(prompt, 0, false, true);
  m.decode_step(last);
  std::vector<float> row;
  m.read_logits(row);
  Sampler c;
  c.copy(s);
  c.probs(row);
  return row;
}

// The started sequence's state, kept on the host so that many runs can
// begin from it without a prefill each: everything a round reads before it
// writes it (rows past the position are written before they are read).
struct Started {
  std::vector<uint8_t> live, miraw;
  std::vector<int64_t> history;
  int32_t pos = 0, mpos = 0;
};

Started keep(GpuModel& m) {
  Started s;
  s.live = live_state(m);
  s.miraw = bytes_of(m.seq.d_miraw, 4 * int64_t(m.hp.index_dim) * 4);
  s.history = m.seq.history;
  s.pos = m.seq.pos;
  s.mpos = m.seq.mpos;
  return s;
}

void put(GpuModel& m, const Started& s) {
  size_t at = 0;
  auto back = [&](void* d, int64_t n) {
    if (!d || n <= 0) return;
    ASSERT_EQ(hipMemcpy(d, s.live.data() + at, size_t(n), hipMemcpyHostToDevice), hipSuccess);
    at += size_t(n);
  };
  back(m.seq.d_R, int64_t(m.hp.hc_row()) * 4);
  back(m.seq.d_S, m.ckpt_s_bytes);
  back(m.seq.d_convst, m.ckpt_conv_bytes);
  back(m.seq.d_ring, m.ckpt_ring_bytes);
  back(m.seq.d_iraw, m.ckpt_iraw_bytes);
  back(m.seq.d_pos, 4);
  back(m.seq.d_ringpos, 4);
  ASSERT_EQ(hipMemcpy(m.seq.d_miraw, s.miraw.data(), s.miraw.size(), hipMemcpyHostToDevice), hipSuccess);
  m.seq.history = s.history;
  m.seq.pos = s.pos;
  m.seq.ringpos = s.pos % 9;
  m.seq.mpos = s.mpos;
  ASSERT_EQ(hipMemcpy(m.seq.d_mpos, &m.seq.mpos, 4, hipMemcpyHostToDevice), hipSuccess);
  ngram_clear(m.seq.drafter);
  const bool quiet = m.spec.quiet;
  m.spec = SpecEngineState{};
  m.spec.quiet = quiet;
}

// Pearson's statistic of observed counts against probabilities p over n
// draws, categories with an expected count below 5 pooled; dof out.
double chi_square(const std::map<int32_t, int>& seen, const std::vector<float>& p, int n, int& dof) {
  double stat = 0, pooled_e = 0, pooled_o = 0;
  int cats = 0;
  for (size_t t = 0; t < p.size(); ++t) {
    const double e = double(p[t]) * n;
    const auto it = seen.find(int32_t(t));
    const double o = it == seen.end() ? 0.0 : it->second;
    if (e < 5.0) {
      pooled_e += e;
      pooled_o += o;
      continue;
    }
    stat += (o - e) * (o - e) / e;
    ++cats;
  }
  if (pooled_e > 0 || pooled_o > 0) {
    stat += (pooled_o - pooled_e) * (pooled_o - pooled_e) / std::max(pooled_e, 1e-9);
    ++cats;
  }
  dof = cats - 1;
  return stat;
}

// Upper 0.1 % points of the chi-square distribution by degrees of freedom.
double chi_square_limit(int dof) {
  static const double q[] = {0, 10.83, 13.82, 16.27, 18.47, 20.52, 22.46, 24.32, 26.12, 27.88, 29.59,
                             31.26, 32.91, 34.53, 36.12, 37.70, 39.25, 40.79, 42.31, 43.82, 45.31};
  return dof >= 1 && dof <= 20 ? q[dof] : 1e9;
}

}  // namespace

// top_k 1 makes every distribution one-hot on the greedy token: the sampled
// acceptance keeps exactly the drafts the greedy rule keeps, so the sampling
// drivers commit the greedy drivers' tokens, through the device path and the
// dense path.
TEST(SampleDrivers, TopKOneGivesTheGreedyDriversTokens) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 71;
  MiniModel mm = open_mini("sample-greedy", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), small_env());
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  struct Case {
    const char* what;
    std::vector<int32_t> prompt;
    int n_gen;
  };
  const std::vector<Case> cases = {
      {"continued", repeating_ids(40, 7, V, 3), 24},
      {"not continued", testing_mini::prompt(30, V, 11), 20},
  };
  for (const Case& c : cases) {
    for (int gamma : {0, 3}) {
      for (bool chain : {false, true}) {
        const int32_t last = start(m, c.prompt);
        const std::vector<int32_t> want = chain ? gen_chain(m, last, c.n_gen, gamma) : gen_spec(m, last, c.n_gen, gamma);
        for (bool device : {true, false}) {
          SCOPED_TRACE(std::string(c.what) + " gamma=" + std::to_string(gamma) + (chain ? " chain" : " mtp") +
                       (device ? " device" : " dense"));
          m.sw.run.sms_gpu = device;
          Sampler s = sampler(0.8f, 1, 0.95f, 5);
          const int32_t l2 = start(m, c.prompt);
          ASSERT_EQ(l2, last);
          const std::vector<int32_t> got = run(m, chain ? Driver::Chain : Driver::Spec, l2, c.n_gen, gamma, s);
          EXPECT_EQ(got, want);
          EXPECT_EQ(m.seq.history.size(), size_t(m.seq.pos));
          EXPECT_EQ(m.seq.mpos, m.seq.pos - 1);
        }
        m.sw.run.sms_gpu = true;
      }
    }
  }
}

// The same seed and settings give the same tokens, run after run, and the
// device top-k path and the dense path give the same tokens (penalties 0);
// another seed gives other tokens. The request's counts hold the committed
// tokens.
TEST(SampleDrivers, SeedFixesTheOutputOnBothPaths) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 72;
  MiniModel mm = open_mini("sample-seed", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), small_env());
  m.spec.quiet = true;
  // Every round drafts: the stream's one step a round is checked.
  m.sw.run.spec_costs = false;
  const std::vector<int32_t> cont = repeating_ids(36, 6, V, 9), plain = testing_mini::prompt(28, V, 21);
  for (Driver d : {Driver::Spec, Driver::Chain, Driver::ChainSerial}) {
    for (const std::vector<int32_t>* p : {&plain, &cont}) {
      SCOPED_TRACE(std::string(name(d)) + (p == &cont ? " continued" : " plain"));
      std::vector<std::vector<int32_t>> outs;
      for (int rep = 0; rep < 3; ++rep) {
        m.sw.run.sms_gpu = rep != 1;  // the second run on the dense path
        Sampler s = sampler(1.2f, 12, 0.9f, 1234);
        const int32_t last = start(m, *p);
        outs.push_back(run(m, d, last, 16, 3, s));
        if (d == Driver::Spec) {
          // One step of the request's stream a round, whatever was drawn.
          EXPECT_EQ(s.rng, 1234u + uint64_t(m.seq.spec_stats[0]) * kSplitmixIncrement);
        }
        std::map<int32_t, int> want;
        for (int32_t t : outs.back()) ++want[t];
        const std::map<int32_t, int> counts(s.counts.begin(), s.counts.end());
        EXPECT_EQ(counts, want);
      }
      m.sw.run.sms_gpu = true;
      EXPECT_GE(outs[0].size(), 16u);
      EXPECT_EQ(outs[0], outs[1]) << "device vs dense";
      EXPECT_EQ(outs[0], outs[2]) << "run vs run";
      Sampler other = sampler(1.2f, 12, 0.9f, 99);
      const int32_t last = start(m, *p);
      EXPECT_NE(run(m, d, last, 16, 3, other), outs[0]);
    }
  }
}

// Sampled runs step aside from drafting by fixed round costs in plain steps
// and their own acceptance, never by timing: with costs as dear as this CPU's
// and a head that guesses nothing, a run takes plain steps (few drafting
// rounds for its tokens), and a seed gives the same tokens whatever round
// costs the model measured and kept from its greedy runs. A table not
// measured for the CPU drafts in every round, as with the measured costs
// switched off.
TEST(SampleDrivers, FixedCostsStepAsideAndKeepTheSeedsTokens) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 76;
  MiniModel mm = open_mini("sample-fixed-costs", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), small_env());
  m.spec.quiet = true;
  FixedRoundCosts dear;
  dear.known = true;
  for (int k = 1; k <= 8; ++k) dear.head[k] = 2.2f + 0.55f * float(k);
  dear.ngram_base = 1.6f;
  dear.ngram_per_draft = 0.1f;
  // What greedy runs may have left with the model: rounds timed as cheap, or
  // as dear, with the head's switch on or off.
  auto kept = [](double plain_ms, double round_ms, bool drafting) {
    auto k = std::make_shared<MachineCosts>();
    for (int i = 0; i < 8; ++i) k->plain.add(plain_ms);
    for (int d = 1; d <= 8; ++d)
      for (int i = 0; i < 8; ++i) k->head.add(d, round_ms);
    k->head_kept = true;
    k->head_switch.drafting = drafting;
    k->head_switch.plain_left = 3;
    return k;
  };
  const std::shared_ptr<MachineCosts> records[] = {nullptr, kept(10, 5, true), kept(1, 50, false)};
  const std::vector<int32_t> cont = repeating_ids(36, 6, V, 9), fresh = testing_mini::prompt(28, V, 21);
  const int n_gen = 40;
  for (Driver d : {Driver::Spec, Driver::Chain}) {
    for (const std::vector<int32_t>* p : {&fresh, &cont}) {
      SCOPED_TRACE(std::string(name(d)) + (p == &cont ? " continued" : " not continued"));
      auto sampled_run = [&](const FixedRoundCosts& f, const std::shared_ptr<MachineCosts>& k, bool costs_on) {
        Sampler s = sampler(1.2f, 12, 0.9f, 1234);
        const int32_t last = start(m, *p);
        m.spec.fixed_costs = std::make_shared<FixedRoundCosts>(f);
        m.spec.machine_costs = k;
        m.sw.run.spec_costs = costs_on;
        std::vector<int32_t> out = run(m, d, last, n_gen, 0, s);
        m.sw.run.spec_costs = true;
        return std::make_pair(out, m.seq.spec_stats[0]);
      };
      const auto first = sampled_run(dear, records[0], true);
      ASSERT_GE(first.first.size(), size_t(n_gen));
      for (const std::shared_ptr<MachineCosts>& k : records) {
        const auto again = sampled_run(dear, k, true);
        EXPECT_EQ(again.first, first.first);
        EXPECT_EQ(again.second, first.second) << "drafting rounds";
      }
      if (p == &fresh) {
        EXPECT_LE(first.second, n_gen / 8) << "drafting rounds: the run never stepped aside";
      }
      // Not measured for this CPU: every round drafts, as with the switch off.
      const auto unknown = sampled_run(FixedRoundCosts{}, records[1], true);
      const auto off = sampled_run(dear, records[2], false);
      EXPECT_EQ(unknown.first, off.first);
      EXPECT_EQ(unknown.second, off.second);
      if (p == &fresh) {
        EXPECT_GT(off.second, n_gen / 8) << "drafting rounds with the switch off";
      }
    }
  }
}

// A temperature so high that every weight is 1 makes draft and target both
// uniform: every draft is kept, each round commits its g drafts and a bonus,
// and no round rolls back. Runs of no tokens, and serial rounds.
TEST(SampleDrivers, FullAcceptanceCommitsGPlusOne) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 73;
  MiniModel mm = open_mini("sample-full", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), small_env());
  m.spec.quiet = true;
  m.sw.run.spec_costs = false;  // every round drafts
  const std::vector<int32_t> prompt = testing_mini::prompt(24, V, 4);
  for (int g : {1, 3, 8}) {
    SCOPED_TRACE(g);
    Sampler s = sampler(1e30f, 0, 1.0f, 7);
    const int32_t last = start(m, prompt);
    const int rounds = 3;
    const std::vector<int32_t> out = gen_spec_sample(m, last, rounds * (g + 1), g, s);
    EXPECT_EQ(out.size(), size_t(rounds * (g + 1)));
    EXPECT_EQ(m.seq.spec_stats[0], rounds);
    EXPECT_EQ(m.seq.spec_stats[2], 0) << "rollbacks";
    EXPECT_EQ(m.seq.pos, int32_t(prompt.size() + out.size()));
    EXPECT_EQ(m.seq.mpos, m.seq.pos - 1);
  }
  // n_gen 0: no round runs and nothing is committed.
  for (Driver d : {Driver::Spec, Driver::Chain, Driver::ChainSerial}) {
    Sampler s = sampler(1.0f, 8, 1.0f, 7);
    const int32_t last = start(m, prompt);
    EXPECT_TRUE(run(m, d, last, 0, 3, s).empty()) << name(d);
    EXPECT_EQ(m.seq.spec_stats[0], 0) << name(d);
    EXPECT_EQ(m.seq.pos, int32_t(prompt.size())) << name(d);
    EXPECT_EQ(s.rng, 7u) << name(d);
  }
  // Without the head and without an n-gram continuation every round is one
  // sampled decode step: no speculative round is counted and the head stays
  // where it was.
  Sampler s = sampler(1.0f, 8, 1.0f, 7);
  const int32_t last = start(m, prompt);
  const int32_t mpos = m.seq.mpos;
  const std::vector<int32_t> out = gen_chain_sample(m, last, 10, 3, s, false);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(m.seq.spec_stats[0], 0);
  EXPECT_EQ(m.seq.spec_stats[1], 10);
  EXPECT_EQ(m.seq.spec_stats[5], 10) << "plain steps";
  EXPECT_EQ(m.seq.spec_stats[4], 0) << "accepted drafts";
  EXPECT_EQ(m.seq.mpos, mpos);
  EXPECT_EQ(m.seq.pos, int32_t(prompt.size()) + 10);
}

// A callback that refuses the k-th offered token: the result holds the k
// tokens before it, the run stops, and the sequence holds exactly the
// committed tokens (the next decode step gives the logits of a fresh
// sequence that ran them, and those of the same tokens run as plain steps
// within single roundings); the request's counts hold only committed tokens.
TEST(SampleDrivers, RefusedTokenStopsAtTheCommittedTokens) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 74;
  MiniModel mm = open_mini("sample-refuse", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), small_env());
  m.spec.quiet = true;
  // The switch and the head's catch-ups decide from a table the test sets,
  // not the CPU class's: the same rounds draft, and the same tokens come, on
  // every class.
  m.spec.fixed_costs = std::make_shared<FixedRoundCosts>(round_costs_table(RoundCostTable::avx512));
  m.sw.run.spec_costs_fixed = true;
  const std::vector<int32_t> cont = repeating_ids(36, 5, V, 2), plain = testing_mini::prompt(26, V, 6);
  // With the switch (which may take plain steps) and drafting in every round,
  // so that the refused token also falls inside the drafting rounds; at
  // k = 12 the head's and the chain driver's runs with the switch have taken plain steps,
  // their first probe round (8 plain steps in) and plain steps after it.
  for (bool every_round : {false, true}) {
    m.sw.run.spec_costs = !every_round;
    for (Driver d : {Driver::Spec, Driver::Chain, Driver::ChainSerial}) {
      for (const std::vector<int32_t>* p : {&plain, &cont}) {
        for (int k : {0, 1, 2, 4, 7, 12}) {
          SCOPED_TRACE(std::string(name(d)) + (p == &cont ? " continued" : " plain") + " k=" + std::to_string(k) +
                       (every_round ? " every round" : ""));
          Sampler s = sampler(0.9f, 8, 1.0f, 31);
          const int32_t last = start(m, *p);
          int offered = 0;
          std::vector<float> lps;
          const auto cb = [&](int32_t, float lp) {
            lps.push_back(lp);
            return offered++ < k;
          };
          const std::vector<int32_t> out = run(m, d, last, 20, 4, s, cb);
          ASSERT_EQ(out.size(), size_t(k));
          EXPECT_EQ(offered, k + 1);
          for (float lp : lps) EXPECT_TRUE(lp <= 0.0f && std::isfinite(lp)) << lp;
          std::map<int32_t, int> want;
          for (int32_t t : out) ++want[t];
          const std::map<int32_t, int> counts(s.counts.begin(), s.counts.end());
          EXPECT_EQ(counts, want);
          // After a refusal nothing is pending: the prompt, the pending token
          // and every committed token have run.
          std::vector<int32_t> ran = *p;
          ran.push_back(last);
          ran.insert(ran.end(), out.begin(), out.end());
          ASSERT_EQ(m.seq.pos, int32_t(ran.size()));
          EXPECT_EQ(m.seq.history, std::vector<int64_t>(ran.begin(), ran.end()));
          if (d != Driver::ChainSerial) {
            EXPECT_EQ(m.seq.mpos, m.seq.pos - 1);
          }
          const int32_t probe = 1;
          std::vector<float> got, want_row;
          m.decode_step(probe);
          m.read_logits(got);
          m.reset_state();
          m.prefill(ran, 0, false, true);
          m.decode_step(probe);
          m.read_logits(want_row);
          double mx = 0;
          for (size_t i = 0; i < got.size(); ++i) mx = std::max(mx, double(std::abs(got[i] - want_row[i])));
          // (The prefill's products round in their own order, which the CPU
          // class sets: up to 3e-2 of a logit on these sequences.)
          EXPECT_LE(mx, 3e-2);
          // Against the same tokens run as plain steps, the rounds (their
          // rollbacks included) leave the state of single roundings: the
          // difference above is the prefill's own rounding.
          std::vector<float> steps_row;
          int32_t t = start(m, *p);
          for (int32_t o : out) {
            m.decode_step(t);
            t = o;
          }
          m.decode_step(t);
          m.decode_step(probe);
          m.read_logits(steps_row);
          double ms = 0;
          for (size_t i = 0; i < got.size(); ++i) ms = std::max(ms, double(std::abs(got[i] - steps_row[i])));
          EXPECT_LE(ms, 1e-5);
        }
      }
    }
  }
}

// The first committed token follows the model's sampling distribution at
// the row after the prompt, whether it is a draft the head made and the rule
// kept, a residual draw after a rejection, or a draw checked against an
// n-gram draft: chi-square over many seeds at the 0.1 % level, on the device
// path and the dense path.
TEST(SampleDrivers, FirstTokenFollowsTheTargetDistribution) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 75;
  MiniModel mm = open_mini("sample-dist", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 128, use_mini_shape(), small_env());
  m.spec.quiet = true;
  m.sw.run.spec_costs = false;  // the first token comes from a drafting round
  const std::vector<int32_t> cont = repeating_ids(30, 5, V, 8), plain = testing_mini::prompt(20, V, 13);
  struct Case {
    const char* what;
    Driver d;
    const std::vector<int32_t>* prompt;
    bool device;
  };
  const Case cases[] = {
      {"spec device", Driver::Spec, &plain, true},
      {"spec dense", Driver::Spec, &plain, false},
      {"chain n-gram round", Driver::Chain, &cont, true},
  };
  const int N = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.sw.run.sms_gpu = c.device;
    // A flat temperature spreads the mass so the head's q and the target's p
    // differ and rejections happen.
    const Sampler base = sampler(3.0f, 6, 1.0f, 0);
    const int32_t last = start(m, *c.prompt);
    const Started from = keep(m);
    const std::vector<float> p = first_row(m, *c.prompt, last, base);
    // Runs from the kept state are runs from a fresh start.
    {
      Sampler s1 = base, s2 = base;
      start(m, *c.prompt);
      const std::vector<int32_t> a = run(m, c.d, last, 6, 2, s1);
      put(m, from);
      EXPECT_EQ(run(m, c.d, last, 6, 2, s2), a);
    }
    std::map<int32_t, int> seen;
    int rejected_first = 0;
    for (int i = 0; i < N; ++i) {
      Sampler s = base;
      s.rng = uint64_t(1000 + i);
      put(m, from);
      const std::vector<int32_t> out = run(m, c.d, last, c.d == Driver::Spec ? 1 : 4, 2, s);
      ASSERT_FALSE(out.empty());
      ++seen[out[0]];
      rejected_first += m.seq.spec_stats[2] > 0;
    }
    int dof = 0;
    const double stat = chi_square(seen, p, N, dof);
    EXPECT_GE(dof, 2);
    EXPECT_LT(stat, chi_square_limit(dof)) << "dof " << dof;
    if (c.d == Driver::Spec) {
      EXPECT_GT(rejected_first, 0) << "the residual draw was never exercised";
    }
  }
  m.sw.run.sms_gpu = true;
}

// With a truncated draft head the device path ranks only the ids the head's
// step refreshed: stale logits past them (left by whatever wrote the row
// last) never become drafts, and top_k 1 drafts the head's greedy ids.
TEST(SampleDrivers, TruncatedDraftRowRanksOnlyRefreshedIds) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 76;
  MiniModel mm = open_mini("sample-draft-vocab", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const int32_t kept = V / 4;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{{"TOLVEX_DRAFT_VOCAB", std::to_string(kept).c_str()}});
  ASSERT_TRUE(m.mtp.on);
  ASSERT_EQ(draft_row_columns(m), kept);
  const std::vector<int32_t> prompt = testing_mini::prompt(22, V, 17);
  const std::vector<float> stale(size_t(V - kept), 100.0f);
  const int g = 4;
  for (int top_k : {1, 6}) {
    SCOPED_TRACE(top_k);
    int32_t last = start(m, prompt);
    int32_t greedy[8];
    draft_mtp(m, last, g, greedy);
    for (int i = 0; i < g; ++i) EXPECT_LT(greedy[i], kept);
    last = start(m, prompt);
    ASSERT_EQ(hipMemcpy(m.dec.d_logits + kept, stale.data(), stale.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    Sampler s = sampler(1.0f, top_k, 1.0f, 3);
    SmsScope sms(m);
    ASSERT_TRUE(sms.ready(s));
    SampleRoundBufs bufs;
    std::vector<int32_t> out;
    bool stop = false;
    sampled_mtp_round(m, sms, true, s, last, g, {}, out, stop, bufs);
    for (int i = 0; i < g; ++i) {
      EXPECT_LT(bufs.draft[i], kept) << i;
      EXPECT_TRUE(bufs.q_sparse[i]) << i;
      if (top_k == 1) {
        EXPECT_EQ(bufs.draft[i], greedy[i]) << i;
      }
    }
  }
}

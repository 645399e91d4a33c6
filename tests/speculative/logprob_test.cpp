// The log-probability a sampled token is reported with (the value of a `T`
// line) against its definition: log p[token] - log (sum of p over the
// support), p the sampling distribution of the row the token was drawn from
// (bias added, presence and frequency penalties subtracted, temperature,
// top-k, top-p, min-p). The reference is computed here from the row's logits,
// independently of the sampler, with penalties and bias on, for every path
// that reports a value: the dense draw (also the first token after a prompt,
// and the plain and serial sampled steps), the device top-k draw, and the
// rounds of the sampling drivers (accepted drafts, residual draws after a
// rejection, the bonus token after a full acceptance), on the dense and the
// device path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "spec_fixture.h"
#include "speculative/sample_round.h"
#include "speculative/sampler.h"
#include "logprob_reference.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;
using tolvex::testing_logprob::reference_logprob;

namespace {

// The settings of the report that found a gap: a low temperature, top-p and
// min-p cuts, both penalties and a bias.
Sampler settings(int top_k) {
  Sampler s;
  s.temp = 0.5f;
  s.top_k = top_k;
  s.top_p = 0.8f;
  s.min_p = 0.05f;
  s.presence = 0.3f;
  s.frequency = 0.1f;
  s.rng = 7;
  return s;
}

std::vector<int32_t> iota_ids(size_t n) {
  std::vector<int32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = int32_t(i);
  return ids;
}

}  // namespace

// The draws themselves, on rows of known logits: the dense draw (the path of
// the first token after a prompt and of every plain sampled step) and the
// draw from device top-k candidates.
TEST(Logprob, DrawsMatchTheDefinition) {
  const int V = 600;
  for (int top_k : {0, 12}) {
    SCOPED_TRACE("top_k " + std::to_string(top_k));
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      std::vector<float> row(V);
      uint64_t r = seed * 0x9E3779B97F4A7C15ull;
      for (float& v : row) v = float(splitmix_uniform(r) * 6.0 - 3.0);
      Sampler s = settings(top_k);
      s.rng = seed;
      s.bias = {{int32_t(seed % V), 2.0f}, {int32_t((seed * 7) % V), -1.0f}};
      s.counts = {{int(seed % V), 2}, {int((seed * 3) % V), 1}, {int((seed * 11) % V), 4}};
      const auto counts = s.counts;
      std::vector<float> p = row;
      s.probs(p);
      float lp = 0;
      const int32_t t = s.draw(p, &lp, false);
      EXPECT_NEAR(lp, reference_logprob(iota_ids(V), row, s, counts, false, t), 1e-4) << seed;

      if (top_k == 0) continue;
      // The device path: the top-k candidates of the corrected row.
      std::vector<float> corr = row;
      for (const LogitBias& b : s.bias) corr[size_t(b.token)] += b.value;
      for (const auto& [tok, c] : counts) corr[size_t(tok)] -= float(c) * s.frequency + s.presence;
      std::vector<int32_t> order = iota_ids(V);
      std::sort(order.begin(), order.end(),
                [&](int32_t a, int32_t b) { return sample_ranks_before(corr[size_t(a)], a, corr[size_t(b)], b); });
      order.resize(size_t(top_k));
      std::vector<float> vals;
      for (int32_t id : order) vals.push_back(corr[size_t(id)]);
      SparseDist d;
      Sampler sp = settings(top_k);
      sp.rng = seed;
      sparse_probs(sp, order.data(), vals.data(), top_k, d);
      const int32_t u = sample_sparse(sp, d, &lp, false);
      EXPECT_NEAR(lp, reference_logprob(order, vals, sp, {}, true, u), 1e-4) << seed;
    }
  }
}

// The rounds of the sampling drivers on a miniature model with its draft
// head: every offered token's value against the definition over the verify
// row it came from (row i after the pending token and drafts 0 .. i - 1, the
// penalties counting the request's tokens and those drafts), on the dense
// path (the rows' whole logits) and on the device top-k path (the rows'
// corrected candidates). Accepted drafts, residual draws and bonus tokens
// all occur over the rounds.
TEST(Logprob, SampledRoundsMatchTheDefinition) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 81;
  MiniModel mm = open_mini("logprob-rounds", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  m.spec.quiet = true;
  const std::vector<int32_t> prompt = testing_mini::prompt(24, V, 5);
  struct Case {
    const char* name;
    bool device;
    int top_k;
  };
  const Case cases[] = {{"dense, no top-k", false, 0}, {"dense, top-k", false, 16}, {"device top-k", true, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.sw.run.sms_gpu = c.device;
    int32_t last = start(m, prompt);
    Sampler req = settings(c.top_k);
    req.counts = {{int(prompt[3]), 2}, {int(prompt[7]), 1}};
    req.bias = {{prompt[5], 2.0f}, {int32_t(prompt[9] + 1) % V, 2.0f}};
    SmsScope sms(m);
    SampleRoundBufs bufs;
    std::vector<int32_t> out;
    int accepted = 0, rejected = 0, bonus = 0, sparse_rows = 0, dense_rows = 0;
    for (int round = 0; round < 8; ++round) {
      const auto counts = req.counts;
      const bool ready = sms.ready(req);
      std::vector<std::pair<int32_t, float>> offered;
      const SampleCallback cb = [&](int32_t t, float lp) {
        offered.push_back({t, lp});
        return true;
      };
      bufs.rows.clear();
      bool stop = false;
      const int g = 3;
      const SampleRound r = sampled_mtp_round(m, sms, ready, req, last, g, cb, out, stop, bufs);
      ASSERT_EQ(int(offered.size()), r.acc + 1);
      const bool dense = !bufs.rows.empty();
      auto row_counts = counts;
      for (int i = 0; i <= r.acc; ++i) {
        const auto [t, lp] = offered[size_t(i)];
        double want = 0;
        if (dense) {
          const std::vector<float> row(bufs.rows.begin() + int64_t(i) * V, bufs.rows.begin() + int64_t(i + 1) * V);
          want = reference_logprob(iota_ids(size_t(V)), row, req, row_counts, false, t);
          ++dense_rows;
        } else {
          // The device corrected the rows (bias, penalties, the drafts
          // before the row) and kept their top k: the definition over the
          // raw row and over the candidates must agree.
          std::vector<float> raw(size_t(V), 0.0f);
          ASSERT_EQ(hipMemcpy(raw.data(), sms.st.last_rows + int64_t(i) * V, size_t(V) * 4, hipMemcpyDeviceToHost),
                    hipSuccess);
          EXPECT_NEAR(lp, reference_logprob(iota_ids(size_t(V)), raw, req, row_counts, false, t), 1e-4)
              << "round " << round << " row " << i << " token " << t << " (whole row)";
          const int k = sms.st.last_k;
          const std::vector<int32_t> ids(sms.st.topk_ids.begin() + int64_t(i) * k,
                                         sms.st.topk_ids.begin() + int64_t(i + 1) * k);
          const std::vector<float> vals(sms.st.topk_vals.begin() + int64_t(i) * k,
                                        sms.st.topk_vals.begin() + int64_t(i + 1) * k);
          want = reference_logprob(ids, vals, req, {}, true, t);
          ++sparse_rows;
        }
        EXPECT_NEAR(lp, want, 1e-4) << "round " << round << " row " << i << " token " << t;
        ++row_counts[t];
      }
      accepted += r.acc;
      rejected += r.acc < g;
      bonus += r.acc == g;
      last = r.next;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(dense_rows > 0, !c.device);
    EXPECT_EQ(sparse_rows > 0, c.device);
    (void)bonus;
  }
  m.sw.run.sms_gpu = true;
}

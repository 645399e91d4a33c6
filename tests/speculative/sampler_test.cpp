// The host sampler: its random stream, the settings' edge cases, the ranking
// of the top-k survivors, NaN logits, non-positive temperatures, empty
// supports and explicit row lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "speculative/sampler.h"

using namespace tolvex;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets the five sampling settings only; bias, penalties and counts keep the defaults of Sampler,
// so a test that needs them assigns them afterwards.
Sampler make(float temp, int top_k, float top_p, float min_p, uint64_t seed = 1) {
  Sampler s;
  s.temp = temp;
  s.top_k = top_k;
  s.top_p = top_p;
  s.min_p = min_p;
  s.rng = seed;
  return s;
}

// Plain reference of a distribution without cuts: softmax of logits / temp
// in double over the ids given.
std::vector<double> softmax_over(const std::vector<float>& logits, const std::vector<int>& ids, double temp) {
  // Lies below every finite float, so one finite logit among the ids is enough to replace it.
  double m = -1e300;
  for (int id : ids) m = std::max(m, double(logits[id]));
  std::vector<double> p(logits.size(), 0.0);
  double s = 0.0;
  // With the maximum subtracted, the largest weight is exp(0) = 1. No weight can overflow and s is
  // at least 1, so the division below is sound. Ids not listed keep probability 0.
  for (int id : ids) s += p[id] = std::exp((logits[id] - m) / temp);
  for (double& v : p) v /= s;
  return p;
}

}  // namespace

TEST(Splitmix, KnownVectors) {
  uint64_t s = 0;
  EXPECT_EQ(splitmix_next(s), 0xe220a8397b1dcdafull);
  EXPECT_EQ(splitmix_next(s), 0x6e789e6aa1b965f4ull);
  // The state moves by plain addition and the mixing never feeds back into it. The later tests
  // rely on this when they count draws as multiples of kSplitmixIncrement.
  EXPECT_EQ(s, 2 * kSplitmixIncrement);
  uint64_t one = 1;
  EXPECT_EQ(splitmix_next(one), 0x910a2dec89025cc1ull);
  // The uniform is the top 53 bits of the same output.
  uint64_t z = 0;
  // Dropping 11 bits leaves 53, which a double holds exactly, so the comparison can be exact and
  // the uniform stays below 1.
  EXPECT_EQ(splitmix_uniform(z), double(0xe220a8397b1dcdafull >> 11) * 0x1.0p-53);
}

// Settings that must not cut: the support is every id with a weight.
TEST(Sampler, SettingsThatDoNotCut) {
  const std::vector<float> logits = {0.5f, -1.0f, 2.0f, 0.0f, -kInf, 1.25f};
  const int V = int(logits.size());
  struct Case {
    const char* what;
    int top_k;
    float top_p, min_p;
  } cases[] = {
      {"top_k 0", 0, 1.0f, 0.0f},     {"top_k -1", -1, 1.0f, 0.0f},   {"top_k V", V, 1.0f, 0.0f},
      {"top_k V+7", V + 7, 1.0f, 0.0f}, {"top_p 0", 0, 0.0f, 0.0f},   {"top_p 1", 0, 1.0f, 0.0f},
      {"min_p 1.5", 0, 1.0f, 1.5f},   {"min_p 0", 0, 1.0f, 0.0f},     {"top_p NaN", 0, kNaN, 0.0f},
  };
  // Id 4 is -inf and has weight 0, so it is absent even though no setting cuts.
  const std::vector<int> finite = {0, 1, 2, 3, 5};
  const std::vector<double> want = softmax_over(logits, finite, 0.8);
  for (const Case& c : cases) {
    Sampler s = make(0.8f, c.top_k, c.top_p, c.min_p);
    std::vector<float> row = logits;
    s.probs(row);
    // The comparison includes order: without a cut the support is in ascending id order. A top_k
    // of V or more must therefore not leave the ranked order, which would be 2, 5, 0, 3, 1 here.
    EXPECT_EQ(s.support, finite) << c.what;
    for (int i = 0; i < V; ++i) EXPECT_NEAR(row[i], want[i], 1e-6) << c.what << " id " << i;
  }
}

TEST(Sampler, TopKKeepsRankOrderWithTiesBySmallerId) {
  // Corrected logit descending, the smaller id first among equals; the draw
  // walks that order.
  const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 3.0f, 2.0f, -0.0f, 0.0f, 2.0f};
  struct Case {
    int k;
    // The 2.0 logits sit at ids 2, 4 and 7, so k 4 cuts inside the tie and drops 7. For k 7 the
    // last place goes to id 5, because -0.0 and 0.0 compare equal and the smaller id wins.
    std::vector<int> support;
  } cases[] = {{1, {1}}, {2, {1, 3}}, {4, {1, 3, 2, 4}}, {6, {1, 3, 2, 4, 7, 0}}, {7, {1, 3, 2, 4, 7, 0, 5}}};
  for (const Case& c : cases) {
    Sampler s = make(1.0f, c.k, 1.0f, 0.0f);
    std::vector<float> row = logits;
    s.probs(row);
    EXPECT_EQ(s.support, c.support) << "k " << c.k;
    double sum = 0;
    for (int id : s.support) sum += row[id];
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // Ids that were cut must hold exactly 0, not just a small value, because callers read the row
    // by id.
    for (int i = 0; i < int(row.size()); ++i) {
      if (std::find(c.support.begin(), c.support.end(), i) == c.support.end()) {
        EXPECT_EQ(row[i], 0.0f);
      }
    }
  }
  // A bias and penalties change the ranking as they change the logits.
  Sampler s = make(1.0f, 2, 1.0f, 0.0f);
  s.bias = {{0, 5.0f}, {99, 7.0f}, {-3, 1.0f}};  // ids outside the row are ignored
  s.presence = 1.0f;
  s.counts[1] = 1;
  std::vector<float> row = logits;
  s.probs(row);
  // Id 0 rises to 1 + 5 = 6, id 1 falls to 3 - 1 = 2 and id 3 stays at 3, so id 1 loses the place
  // it held without corrections.
  EXPECT_EQ(s.support, (std::vector<int>{0, 3}));
}

TEST(Sampler, PenaltiesOncePerTokenAndPerOccurrence) {
  struct Case {
    float presence, frequency;
    int count;
    // Presence counts once however often the token occurred, frequency once per occurrence: 0.5 +
    // 0.25 * 2 = 1.0 in the third case.
    double shift;  // subtracted from token 1's logit
  } cases[] = {{0.5f, 0.0f, 3, 0.5}, {0.0f, 0.25f, 3, 0.75}, {0.5f, 0.25f, 2, 1.0}, {0.0f, 0.0f, 5, 0.0}};
  for (const Case& c : cases) {
    Sampler s = make(1.0f, 0, 1.0f, 0.0f);
    s.presence = c.presence;
    s.frequency = c.frequency;
    s.counts[1] = c.count;
    s.counts[-4] = 2;   // ignored
    s.counts[100] = 2;  // ignored
    std::vector<float> row = {0.0f, 0.0f, 0.0f};
    s.probs(row);
    // At temperature 1 the normalizer cancels in the ratio, so its log is the difference of the
    // two corrected logits. Both start at 0, which leaves just the shift.
    EXPECT_NEAR(std::log(double(row[1]) / row[0]), -c.shift, 1e-6);
    EXPECT_EQ(row[0], row[2]);
  }
}

TEST(Sampler, TopPAndMinPCuts) {
  // Probabilities 0.5, 0.3, 0.2 (weights 1, 0.6, 0.4).
  const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  // top_p keeps ids until their sum reaches it: 0.7 needs 0.5 + 0.3, while 0.81 is not reached by
  // 0.8 and takes the third id. min_p compares with the largest weight: 0.5 keeps 0.6 and drops
  // 0.4. In the last case top_p alone would keep all three ids and min_p reduces them to one.
  struct Case {
    float top_p, min_p;
    std::vector<int> support;
  } cases[] = {
      {0.7f, 0.0f, {0, 1}}, {0.5f, 0.0f, {0}},   {0.81f, 0.0f, {0, 1, 2}}, {0.0f, 0.5f, {0, 1}},
      {0.0f, 0.61f, {0}},   {0.0f, 0.35f, {0, 1, 2}}, {0.9f, 0.7f, {0}},
  };
  for (const Case& c : cases) {
    Sampler s = make(1.0f, 0, c.top_p, c.min_p);
    std::vector<float> row = logits;
    s.probs(row);
    EXPECT_EQ(s.support, c.support) << c.top_p << " " << c.min_p;
    double kept = 0;
    // The survivors are renormalized: with ids 0 and 1 kept, 0.5 / 0.8 = 0.625 and 0.3 / 0.8 =
    // 0.375.
    for (int id : c.support) kept += std::exp(double(logits[id]));
    for (int id : c.support) EXPECT_NEAR(row[id], std::exp(double(logits[id])) / kept, 1e-6);
  }
}

// NaN logits never enter the support nor disturb the top-k ranking.
TEST(Sampler, NaNLogitsCountAsZeroWeight) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.f, 2.f);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> logits(300);
    for (float& v : logits) v = nd(rng);
    // The stride runs from 1 to 7. At stride 1 every logit is NaN, so ids stays empty and the
    // expected support is empty too.
    for (int i = 0; i < 300; i += 1 + trial % 7) logits[i] = kNaN;
    std::vector<int> ids;
    for (int i = 0; i < 300; ++i)
      if (!std::isnan(logits[i])) ids.push_back(i);
    // NaN ids are already gone, since comparisons with NaN would break the ordering std::sort
    // algorithms require. The ids start ascending, so a stable sort leaves the smaller one first
    // among equals.
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    const int k = 1 + trial % 20;
    ids.resize(std::min<size_t>(ids.size(), k));
    Sampler s = make(1.0f, k, 1.0f, 0.0f);
    std::vector<float> row = logits;
    s.probs(row);
    EXPECT_EQ(s.support, ids);
    for (float v : row) EXPECT_FALSE(std::isnan(v));
  }
}

// A temperature that is not above 0 samples greedily; one stream step per draw.
TEST(Sampler, NonPositiveTemperatureIsGreedy) {
  const std::vector<float> logits = {0.5f, kNaN, 4.0f, -1.0f, 4.0f, 3.9f};
  // NaN belongs here because it also fails a test for being above 0.
  for (float temp : {0.0f, -0.0f, -1.0f, kNaN}) {
    for (int top_k : {0, 3}) {
      Sampler s = make(temp, top_k, 0.9f, 0.1f, 42);
      std::vector<float> row = logits;
      s.probs(row);
      // Ids 2 and 4 share the largest logit 4.0; the smaller one wins, and the NaN at id 1 does
      // not take part.
      EXPECT_EQ(s.support, std::vector<int>{2});
      EXPECT_EQ(row, (std::vector<float>{0, 0, 1, 0, 0, 0}));
      // Starts at a value other than the expected 0, so the check below proves that draw wrote it.
      float lp = 1;
      const uint64_t before = s.rng;
      EXPECT_EQ(s.draw(row, &lp, true), 2);
      EXPECT_EQ(lp, 0.0f);
      // Greedy draws need no randomness but still advance the stream, so its position depends only
      // on the number of draws.
      EXPECT_EQ(s.rng, before + kSplitmixIncrement);
      EXPECT_EQ(s.counts[2], 1);
    }
  }
}

// Rows where no weight is positive: the draw returns the fallback (the
// smallest id among the largest logits, 0 without numbers), log-probability
// 0, one stream step, counted.
TEST(Sampler, EmptySupportDraw) {
  struct Case {
    const char* what;
    std::vector<float> logits;
    float temp;
    int top_k;
    // Infinite logits at ids 1 and 3 tie for the largest, hence fallback 1 in both +inf cases.
    int fallback;
  } cases[] = {
      {"all -inf", {-kInf, -kInf, -kInf}, 1.0f, 0, 0},
      {"all NaN", {kNaN, kNaN, kNaN}, 1.0f, 2, 0},
      {"+inf logits", {1.0f, kInf, 3.0f, kInf}, 1.0f, 0, 1},
      {"+inf top-k", {1.0f, kInf, 3.0f, kInf}, 0.7f, 2, 1},
      {"greedy all -inf", {-kInf, -kInf}, 0.0f, 0, 0},
  };
  for (const Case& c : cases) {
    Sampler s = make(c.temp, c.top_k, 1.0f, 0.0f, 9);
    std::vector<float> row = c.logits;
    s.probs(row);
    EXPECT_TRUE(s.support.empty()) << c.what;
    for (float v : row) EXPECT_EQ(v, 0.0f) << c.what;
    float lp = 1;
    // The row is all zeros by now, so the fallback can only come from what probs left in the
    // sampler. A draw must follow probs on the same Sampler.
    EXPECT_EQ(s.draw(row, &lp, true), c.fallback) << c.what;
    EXPECT_EQ(lp, 0.0f);
    EXPECT_EQ(s.rng, 9 + kSplitmixIncrement);
    EXPECT_EQ(s.counts[c.fallback], 1);
  }
}

// Only the first n entries are ranked; the rest carry no probability.
TEST(Sampler, ExplicitRowLength) {
  std::vector<float> logits = {0.0f, 1.0f, 2.0f, 3.0f, 50.0f, 60.0f};
  for (int top_k : {0, 2}) {
    Sampler s = make(1.0f, top_k, 1.0f, 0.0f);
    // Id 5 lies inside the vector but beyond the four ranked entries, so its bias must have no
    // effect. Id 3 rises to 3.5 and keeps first place.
    s.bias = {{5, 1.0f}, {3, 0.5f}};
    std::vector<float> row = logits;
    s.probs(row, 4);
    EXPECT_EQ(s.support, top_k ? (std::vector<int>{3, 2}) : (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(row[4], 0.0f);
    EXPECT_EQ(row[5], 0.0f);
    for (int i = 0; i < 10; ++i) EXPECT_LT(s.draw(row, nullptr, false), 4);
  }
}

TEST(Sampler, DrawFollowsTheDistributionAndReportsLogProbability) {
  const std::vector<float> logits = {0.0f, 1.0f, 2.0f, -1.0f};
  Sampler s = make(1.0f, 0, 1.0f, 0.0f, 5);
  // Computed once and reused for all draws: counting changes s.counts but not this row, so the
  // hits can be compared with one fixed distribution.
  std::vector<float> p = logits;
  s.probs(p);
  std::vector<int> hits(4, 0);
  const int N = 40000;
  for (int i = 0; i < N; ++i) {
    float lp = 0;
    const int t = s.draw(p, &lp, true);
    ++hits[t];
    EXPECT_NEAR(lp, std::log(p[t]), 1e-6);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.counts[i], hits[i]);
    // Four standard deviations of a binomial share; at p = 0.5 that is 4 * 0.0025 = 0.01. The
    // fixed seed makes the outcome repeatable.
    EXPECT_NEAR(double(hits[i]) / N, p[i], 4 * std::sqrt(p[i] * (1 - p[i]) / N)) << i;
  }
}

// Same seed, settings and logits: the same tokens; a copy continues the
// stream independently.
TEST(Sampler, ReproducibleAndCopiesAreIndependent) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.f, 1.5f);
  std::vector<std::vector<float>> rows(30, std::vector<float>(500));
  for (auto& r : rows)
    for (float& v : r) v = nd(rng);
  // Takes the sampler by value, so each run starts from the same seed and empty counts. Within a
  // run the counts grow, and the penalties make later rows depend on earlier draws.
  auto run = [&](Sampler s) {
    std::vector<int> out;
    for (const auto& r : rows) {
      std::vector<float> p = r;
      s.probs(p);
      out.push_back(s.draw(p, nullptr, true));
    }
    return out;
  };
  Sampler a = make(0.9f, 40, 0.9f, 0.02f, 1234);
  a.presence = 0.3f;
  a.frequency = 0.1f;
  a.bias = {{7, 2.0f}};
  EXPECT_EQ(run(a), run(a));
  Sampler b;
  b.copy(a);
  std::vector<float> p = rows[0];
  b.probs(p);
  b.draw(p, nullptr, true);
  // The draw through b must leave both the stream and the counts of a untouched.
  EXPECT_EQ(a.rng, 1234u);
  EXPECT_TRUE(a.counts.empty());
  EXPECT_EQ(b.counts.size(), 1u);
}

// The sparse path over a row's top candidates gives the dense path's
// probabilities bit for bit and the same draws.
TEST(Sampler, SparseMatchesDenseOverTheSameCandidates) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.f, 2.f);
  struct Case {
    float temp, top_p, min_p;
    int k;
  } cases[] = {{1.0f, 1.0f, 0.0f, 10}, {0.7f, 0.9f, 0.0f, 20}, {1.3f, 0.5f, 0.05f, 64},
               {0.0f, 1.0f, 0.0f, 5},  {1.0f, 1.0f, 0.3f, 1},  {0.01f, 0.95f, 0.0f, 30}};
  for (const Case& c : cases) {
    std::vector<float> logits(1000);
    for (float& v : logits) v = std::round(nd(rng) * 4) / 4;  // ties
    Sampler dense = make(c.temp, c.k, c.top_p, c.min_p, 77);
    // Copied before any draw, so both samplers start at the same stream position and must stay in
    // step.
    Sampler sparse = dense;
    std::vector<int> ids(1000);
    for (int i = 0; i < 1000; ++i) ids[i] = i;
    // The same ranking as the dense top-k, value descending and then id. Rounding to quarters
    // makes ties common, so the id rule decides places at the cut.
    std::sort(ids.begin(), ids.end(), [&](int a, int b) { return logits[a] != logits[b] ? logits[a] > logits[b] : a < b; });
    ids.resize(c.k);
    std::vector<float> vals;
    for (int id : ids) vals.push_back(logits[id]);
    for (int step = 0; step < 20; ++step) {
      // probs overwrites its row, so each step needs a fresh copy of the logits.
      std::vector<float> p = logits;
      dense.probs(p);
      SparseDist d;
      sparse_probs(sparse, ids.data(), vals.data(), c.k, d);
      // Order matters as well as membership, because a draw walks the support in this order and
      // another order could turn the same uniform into a different token.
      ASSERT_EQ(d.ids, dense.support);
      for (size_t j = 0; j < d.ids.size(); ++j) EXPECT_EQ(d.p[j], p[d.ids[j]]);
      float la = 0, lb = 0;
      EXPECT_EQ(dense.draw(p, &la, true), sample_sparse(sparse, d, &lb, true));
      EXPECT_EQ(la, lb);
    }
    EXPECT_EQ(dense.counts, sparse.counts);
  }
}

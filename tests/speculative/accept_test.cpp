// Sampled acceptance and the residual draw: drafting from q, accepting with
// min(1, p/q) and drawing the first rejection from max(0, p - q) must give
// exactly p. The pure functions are probed as black boxes over the uniform
// number's whole 53-bit grid: every pick is a step function of u, so its
// exact measure follows from locating the steps by bisection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "speculative/accept.h"

using namespace tolvex;

namespace {

constexpr uint64_t kGrid = uint64_t(1) << 53;
constexpr double kUnit = 0x1.0p-53;

// Measure of each value of f over u = j 2^-53, j in [lo, hi], for an f that
// is constant between its steps and never returns to an earlier value.
template <class F>
void measure(const F& f, uint64_t lo, uint64_t hi, std::map<int, double>& m) {
  const int a = f(lo * kUnit), b = f(hi * kUnit);
  if (a == b) {
    m[a] += double(hi - lo + 1) * kUnit;
    return;
  }
  if (hi == lo + 1) {
    m[a] += kUnit;
    m[b] += kUnit;
    return;
  }
  const uint64_t mid = lo + (hi - lo) / 2;
  measure(f, lo, mid, m);
  measure(f, mid + 1, hi, m);
}
template <class F>
std::map<int, double> measure(const F& f) {
  std::map<int, double> m;
  measure(f, 0, kGrid - 1, m);
  return m;
}

SparseDist to_sparse(const std::vector<float>& p, int fallback) {
  // Candidates in descending probability (the order a row's candidates have),
  // zero entries left out.
  SparseDist d;
  std::vector<int> ids;
  for (int i = 0; i < int(p.size()); ++i)
    if (p[i] > 0) ids.push_back(i);
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return p[a] > p[b]; });
  for (int id : ids) {
    d.ids.push_back(id);
    d.p.push_back(p[id]);
  }
  d.fallback = fallback;
  return d;
}

struct Pair {
  const char* what;
  std::vector<float> p, q;
};

std::vector<Pair> pairs() {
  std::vector<Pair> v = {
      {"crossed", {0.5f, 0.25f, 0.125f, 0.125f, 0, 0}, {0.125f, 0.125f, 0.25f, 0.5f, 0, 0}},
      {"q misses half of p", {0.25f, 0.25f, 0.25f, 0.25f}, {0.5f, 0.5f, 0, 0}},
      {"p misses half of q", {0.5f, 0.5f, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"disjoint", {0, 0, 0.75f, 0.25f}, {0.5f, 0.5f, 0, 0}},
      {"equal", {0.375f, 0.125f, 0.5f}, {0.375f, 0.125f, 0.5f}},
      {"one-hot draft", {0.125f, 0.25f, 0.125f, 0.5f}, {0, 0, 1, 0}},
  };
  // Two non-dyadic distributions from softmax rows.
  std::mt19937 rng(21);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (int t = 0; t < 2; ++t) {
    Pair x{"softmax", std::vector<float>(9), std::vector<float>(9)};
    for (auto* d : {&x.p, &x.q}) {
      double s = 0;
      for (float& v : *d) s += v = std::exp(nd(rng));
      for (float& v : *d) v = float(v / s);
    }
    v.push_back(x);
  }
  return v;
}

// The output marginal of one speculative step: Q(t) drafts t, accepted with
// A(t), else the residual R.
std::vector<double> output_marginal(const Pair& c, bool sparse) {
  const int n = int(c.p.size());
  const SparseDist sp = to_sparse(c.p, 0), sq = to_sparse(c.q, 0);
  std::vector<int> ids;
  std::vector<float> w;
  // The draft draw: the walk over q's entries in order.
  const auto Q = measure([&](double u) {
    const int j = walk_position(int(sq.ids.size()), [&](int i) { return sq.p[i]; }, u * 1.0);
    return sq.ids[j];
  });
  const auto R = measure([&](double u) {
    return sparse ? residual_pick_sparse(sp, sq, u, ids, w) : residual_pick_dense(c.p.data(), c.q.data(), n, u, 0, ids, w);
  });
  std::vector<double> out(n, 0.0);
  for (const auto& [t, qt] : Q) {
    const auto A = measure([&](double u) { return accept_draft(c.p[t], c.q[t], u) ? 1 : 0; });
    const double acc = A.count(1) ? A.at(1) : 0.0;
    out[t] += qt * acc;
    for (const auto& [x, rx] : R) out[x] += qt * (1.0 - acc) * rx;
  }
  return out;
}

}  // namespace

TEST(Accept, OutputFollowsTargetExactly) {
  for (const Pair& c : pairs()) {
    double sq = 0;
    for (float v : c.q) sq += v;
    // Dyadic pairs are exact up to the grid; softmax pairs up to the f32
    // rounding of their entries.
    const double tol = std::string(c.what) == "softmax" ? 1e-6 : 1e-12;
    for (bool sparse : {false, true}) {
      const std::vector<double> out = output_marginal(c, sparse);
      for (size_t x = 0; x < c.p.size(); ++x)
        EXPECT_NEAR(out[x], c.p[x] / sq, tol) << c.what << (sparse ? " sparse" : " dense") << " id " << x;
    }
  }
}

TEST(Accept, AcceptanceRule) {
  struct Case {
    float p, q;
    double u;
    bool accept;
  } cases[] = {
      {0.2f, 0.4f, 0.49, true},  {0.2f, 0.4f, 0.5, false}, {0.5f, 0.25f, 0.999999, true},
      {0.3f, 0.0f, 0.0, false},  {0.0f, 0.3f, 0.0, false}, {std::nanf(""), 0.3f, 0.0, false},
      {0.3f, std::nanf(""), 0.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(accept_draft(c.p, c.q, c.u), c.accept) << c.p << "/" << c.q << " u " << c.u;
}

// Residual lists are walked in increasing id order, so the dense and sparse
// forms pick the same token for every u.
TEST(Accept, DenseAndSparseResidualPickAlike) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::vector<int> ids;
  std::vector<float> w;
  for (const Pair& c : pairs()) {
    const SparseDist sp = to_sparse(c.p, 0), sq = to_sparse(c.q, 0);
    for (int i = 0; i < 2000; ++i) {
      const double u = U(rng);
      EXPECT_EQ(residual_pick_dense(c.p.data(), c.q.data(), int64_t(c.p.size()), u, 0, ids, w),
                residual_pick_sparse(sp, sq, u, ids, w))
          << c.what;
    }
  }
}

// The draws on a sampler: one stream step, the target's log-probability, no
// count; p equal to q falls back to p; no positive target entry gives the
// target's fallback and minus infinity.
TEST(Accept, ResidualDrawsOnASampler) {
  const std::vector<float> p = {0.0f, 0.5f, 0.0f, 0.5f}, q = {0.0f, 0.5f, 0.0f, 0.5f};
  const std::vector<float> none = {0.0f, 0.0f, 0.0f, 0.0f}, qq = {0.0f, 1.0f, 0.0f, 0.0f};
  for (uint64_t seed : {1ull, 2ull, 3ull, 4ull}) {
    Sampler s;
    s.rng = seed;
    s.fallback = 2;
    float lp = 0;
    const int t = sample_residual_dense(s, p, q, &lp);
    EXPECT_TRUE(t == 1 || t == 3);
    EXPECT_FLOAT_EQ(lp, std::log(0.5f));
    EXPECT_EQ(s.rng, seed + kSplitmixIncrement);
    EXPECT_TRUE(s.counts.empty());
    EXPECT_EQ(sample_residual_dense(s, none, qq, &lp), 2);
    EXPECT_EQ(lp, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.rng, seed + 2 * kSplitmixIncrement);

    SparseDist sp = to_sparse(p, 0), sq = to_sparse(q, 0), empty;
    empty.fallback = 3;
    Sampler a;
    a.rng = seed;
    EXPECT_EQ(sample_residual_sparse(a, sp, sq, &lp), t);
    EXPECT_EQ(sample_residual_sparse(a, empty, sq, &lp), 3);
    EXPECT_EQ(lp, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(a.rng, seed + 2 * kSplitmixIncrement);
  }
}

// The chance a draft is accepted, before it is drawn: the measure of the u
// that accept_draft keeps, over the draft's distribution. Both rows go
// through the sampler's settings (temperature, top-k, top-p); the head's row
// counts its first draft_cols ids only.
TEST(Accept, AcceptanceChanceIsTheMeasureOfKeptDrafts) {
  std::mt19937 rng(41);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  struct Case {
    const char* what;
    float temp;
    int top_k;
    float top_p;
    int64_t draft_cols;
    bool same;  // the head's logits are the model's
  } cases[] = {
      {"plain", 0.7f, 0, 1.0f, 24, false}, {"top-k and top-p", 0.9f, 6, 0.9f, 24, false},
      {"truncated draft vocabulary", 1.0f, 0, 1.0f, 10, false}, {"equal rows", 0.7f, 0, 1.0f, 24, true},
      {"greedy, other argmax", 0.0f, 0, 1.0f, 24, false},
  };
  for (const Case& c : cases) {
    std::vector<float> model(24), head(24);
    for (float& v : model) v = nd(rng);
    for (float& v : head) v = nd(rng);
    if (c.same) head = model;
    if (c.temp == 0.0f) {
      model[3] = 50.0f;
      head[5] = 50.0f;
    }
    Sampler s;
    s.temp = c.temp;
    s.top_k = c.top_k;
    s.top_p = c.top_p;
    s.counts[1] = 2;  // no penalty set: counts change nothing
    std::vector<float> p = model, q = head;
    const double chance = acceptance_chance(s, p, q, c.draft_cols);
    // The reference: each draft x drawn with q(x) and kept for u < min(1, p/q).
    Sampler t = s;
    std::vector<float> pr = model, qr = head;
    t.probs(pr);
    t.probs(qr, c.draft_cols);
    double want = 0;
    for (size_t x = 0; x < qr.size(); ++x) {
      if (!(qr[x] > 0)) continue;
      const std::map<int, double> m = measure([&](double u) { return accept_draft(pr[x], qr[x], u) ? 1 : 0; });
      want += double(qr[x]) * (m.count(1) ? m.at(1) : 0.0);
    }
    EXPECT_NEAR(chance, want, 1e-6) << c.what;
    if (c.same) {
      EXPECT_NEAR(chance, 1.0, 1e-6) << c.what;
    }
    if (c.temp == 0.0f) {
      EXPECT_EQ(chance, 0.0) << c.what;
    }
    for (size_t x = size_t(c.draft_cols); x < q.size(); ++x) EXPECT_EQ(q[x], 0.0f) << c.what << " id " << x;
  }
}

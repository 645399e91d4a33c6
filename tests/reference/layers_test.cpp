// Hand-computed cases of the reference's pieces where a convention is easy to
// get wrong: the attended key set at group boundaries, the selection order
// with ties and NaN, router ties, the PLE hash around position 0, the rotary
// tables, and the i4r rotation against the logical weight it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "ref_model.h"

namespace tolvex {
namespace {

using ref::Vec;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<int64_t> range(int64_t a, int64_t b) {  // [a, b]
  std::vector<int64_t> v;
  for (int64_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}
std::vector<int64_t> cat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeySet, GroupBoundaries) {
  struct Case {
    int64_t p;
    std::vector<int32_t> list;
    std::vector<int64_t> expect;
  };
  const Case cases[] = {
      // Own open group only, plus listed complete groups (any list order).
      {12, {0, -1}, cat(range(0, 3), {12})},
      {14, {2, 0}, cat(cat(range(0, 3), range(8, 11)), range(12, 14))},
      // Group 3 (positions 12..15) is not complete at 14: listed, it is skipped.
      {14, {3, -1}, range(12, 14)},
      // At 15 the own group has just completed: listed or not, it is attended once.
      {15, {3, 0}, cat(range(0, 3), range(12, 15))},
      {15, {0, 1}, cat(range(0, 7), range(12, 15))},
      // Entries below 0 or past the complete groups are skipped.
      {16, {-1, 4, 9}, {16}},
      {16, {3, 3}, range(12, 16)},
  };
  for (const Case& c : cases) EXPECT_EQ(ref::key_set(c.p, &c.list), c.expect) << "p = " << c.p;
  EXPECT_EQ(ref::key_set(0, nullptr), range(0, 0));
  EXPECT_EQ(ref::key_set(6, nullptr), range(0, 6));
}

TEST(IndexerSelect, OrderTiesNanAndPadding) {
  // Groups 2 and 3 tie at 3 (smaller id first); NaN ranks below -inf.
  const Vec s = {1.0, kNaN, 3.0, 3.0, 0.5, -INFINITY, 100.0};
  // n_complete = 6: group 6's score is not a candidate.
  EXPECT_EQ(ref::indexer_select(s, 6, 3), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(ref::indexer_select(s, 6, 2), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(ref::indexer_select(s, 6, 5), (std::vector<int32_t>{0, 2, 3, 4, 5}));
  // Up to topk complete groups: all of them, ascending, padded with -1.
  EXPECT_EQ(ref::indexer_select(s, 2, 4), (std::vector<int32_t>{0, 1, -1, -1}));
  EXPECT_EQ(ref::indexer_select(s, 4, 4), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ref::indexer_select(s, 0, 2), (std::vector<int32_t>{-1, -1}));
  // All NaN: ids ascending.
  EXPECT_EQ(ref::indexer_select(Vec{kNaN, kNaN, kNaN}, 3, 2), (std::vector<int32_t>{0, 1}));
}

TEST(IndexerScores, ReluPerHeadThenSum) {
  // Two heads of two values; key (1, 2).
  const Vec q = {1.0, 1.0, -3.0, 0.5};  // head 0 . K = 3, head 1 . K = -2 -> 0
  EXPECT_EQ(ref::indexer_scores(q, {Vec{1.0, 2.0}}, 2, 2), Vec{3.0});
}

TEST(Router, TiesToSmallerIdNanLast) {
  const ref::Route r = ref::route(Vec{1.0, 2.0, 2.0, kNaN, 0.5}, 3);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{1, 2, 0}));
  const double e = std::exp(-1.0), sum = 2.0 + e;
  EXPECT_DOUBLE_EQ(r.weights[0], 1.0 / sum);
  EXPECT_DOUBLE_EQ(r.weights[1], 1.0 / sum);
  EXPECT_DOUBLE_EQ(r.weights[2], e / sum);
  EXPECT_EQ(ref::route(Vec{kNaN, 0.0, 0.0, -1.0}, 3).ids, (std::vector<int32_t>{1, 2, 3}));
  // The weights equal a softmax over all experts renormalised over the chosen.
  const Vec l = {0.3, -1.2, 2.5, 0.9, 0.0};
  const ref::Route r2 = ref::route(l, 2);
  EXPECT_EQ(r2.ids, (std::vector<int32_t>{2, 3}));
  EXPECT_NEAR(r2.weights[0], std::exp(2.5) / (std::exp(2.5) + std::exp(0.9)), 1e-15);
}

TEST(PleHash, WorkedExampleAndPadBeforePositionZero) {
  ref::PleHash h;
  h.mult[0] = 3, h.mult[1] = 5, h.mult[2] = 7;
  for (int j = 0; j < 16; ++j) h.mod[j] = 7, h.off[j] = j < 8 ? 0 : 100;
  // t0 = 4, t1 = 2, t2 = 1: head 0 gives 12 ^ 10 = 6; head 8 gives 6 ^ 7 = 1, row 101.
  auto rows = ref::ple_rows(h, {1, 2, 4}, 2, 9, 16);
  EXPECT_EQ(rows[0], 6);
  EXPECT_EQ(rows[8], 101);
  // Index 1: only t2 is the pad (9): heads 0..7 as before, 8..15 (6 ^ 63) = 57 rem 7 = 1.
  rows = ref::ple_rows(h, {2, 4}, 1, 9, 16);
  EXPECT_EQ(rows[0], 6);
  EXPECT_EQ(rows[8], 101);
  // Index 0: t1 = t2 = pad. With the model's pad 248044: 12 ^ 1240220 = 1240208,
  // rem 7 = 4; heads 8..15: 1240208 ^ 1736308 rem 7 = 2.
  rows = ref::ple_rows(h, {4}, 0, 248044, 16);
  EXPECT_EQ(rows[0], 4);
  EXPECT_EQ(rows[7], 4);
  EXPECT_EQ(rows[8], 102);
  EXPECT_EQ(rows[15], 102);
  // Wrapping products and a remainder with the sign of v: 2^62 * 2 wraps to
  // -2^63, and -2^63 rem 7 = -1 (2^63 = 8^21 leaves 1 mod 7).
  ref::PleHash w;
  w.mult[0] = int64_t(1) << 62;
  for (int j = 0; j < 16; ++j) w.mod[j] = 7, w.off[j] = 50;
  EXPECT_EQ(ref::ple_rows(w, {2}, 0, 0, 1)[0], 49);
}

TEST(PleGate, SignedRootOfTheScaledAgreement) {
  const double k[4] = {1, 0, 0, 0}, q[4] = {0, 1, 0, 0};
  EXPECT_DOUBLE_EQ(ref::ple_gate(k, q, 4), ref::sigmoid(0.001));  // x = 0
  const double q2[4] = {-8, 0, 0, 0};                              // x = -8 / 2 = -4
  EXPECT_DOUBLE_EQ(ref::ple_gate(k, q2, 4), ref::sigmoid(-2.0));
}

TEST(Norms, ZeroCentredWeightsAndGroups) {
  // Groups {3, 4} and {0, 0}: r = 1/sqrt(12.5) and 1/sqrt(eps).
  const Vec out = ref::rmsnorm_zc({3, 4, 0, 0}, {0.0, 1.0}, 2, 1e-30);
  EXPECT_DOUBLE_EQ(out[0], 3 / std::sqrt(12.5));
  EXPECT_DOUBLE_EQ(out[1], 8 / std::sqrt(12.5));
  EXPECT_EQ(out[2], 0.0);
  // A whole-row weight: value k uses w[k].
  const Vec row = ref::rmsnorm_zc({1, 1, 1, 1}, {0, 1, 2, 3}, 2, 0.0);
  EXPECT_EQ(row, (Vec{1, 2, 3, 4}));
}

TEST(Gdn, ConvolutionTapsAndState) {
  // One channel, taps {1e-3, 1e-2, 1e-1, 1}: the last tap takes the new input.
  Vec state(3, 0.0), w = {1e-3, 1e-2, 1e-1, 1.0};
  std::vector<double> pre;
  for (double x : {1.0, 2.0, 3.0, 4.0}) {
    const double u = ref::gdn_conv_step(Vec{x}, w, 4, state)[0];
    pre.push_back(u);
  }
  EXPECT_DOUBLE_EQ(pre[0], ref::silu(1.0));
  EXPECT_DOUBLE_EQ(pre[1], ref::silu(0.1 * 1 + 2.0));
  EXPECT_DOUBLE_EQ(pre[3], ref::silu(1e-3 * 1 + 1e-2 * 2 + 1e-1 * 3 + 4.0));
  EXPECT_EQ(state, (Vec{2, 3, 4}));  // oldest first
}

TEST(Gdn, DeltaRuleOnTwoSteps) {
  // dk = 2, dv = 1. Step 1 from zero: S = beta k v = (0.5 * 2, 0) = (1, 0); o = q . S.
  Vec S(2, 0.0);
  double o;
  const double k1[2] = {1, 0}, v1[1] = {2}, q1[2] = {3, 1};
  ref::gdn_delta_head(S.data(), q1, k1, v1, 0.0, 0.5, 2, 1, &o);
  EXPECT_EQ(S, (Vec{1, 0}));
  EXPECT_EQ(o, 3.0);
  // Step 2: decay by 1/2 -> (0.5, 0); error along k = (0, 1): 1 * (4 - 0) -> S = (0.5, 4).
  const double k2[2] = {0, 1}, v2[1] = {4}, q2[2] = {2, 1};
  ref::gdn_delta_head(S.data(), q2, k2, v2, std::log(0.5), 1.0, 2, 1, &o);
  EXPECT_DOUBLE_EQ(S[0], 0.5);
  EXPECT_DOUBLE_EQ(S[1], 4.0);
  EXPECT_DOUBLE_EQ(o, 5.0);
}

TEST(Gdn, GatesAndNorms) {
  Vec g, beta;
  ref::gdn_gates({0.0, 30.0}, {0.0, 2.0}, {0.0, std::log(2.0)}, {0.0, -5.0}, g, beta);
  EXPECT_DOUBLE_EQ(g[0], -std::log(2.0));  // -1 * softplus(0)
  EXPECT_DOUBLE_EQ(g[1], -2.0 * 25.0);     // softplus(25) taken as 25
  EXPECT_DOUBLE_EQ(beta[1], ref::sigmoid(2.0));
  Vec x = {3, 4};
  ref::l2norm_heads(x.data(), 1, 2, 0.5, 0.0);
  EXPECT_DOUBLE_EQ(x[0], 0.3);
  EXPECT_DOUBLE_EQ(x[1], 0.4);
  // Gated norm with the weight as stored: rms of (3, 4) is sqrt(12.5).
  Vec o = {3, 4};
  const double z[2] = {1, -1};
  ref::gdn_gated_norm(o.data(), z, {2.0, 1.0}, 1, 2, 0.0);
  EXPECT_DOUBLE_EQ(o[0], 3 / std::sqrt(12.5) * 2 * ref::silu(1.0));
  EXPECT_DOUBLE_EQ(o[1], 4 / std::sqrt(12.5) * ref::silu(-1.0));
}

TEST(Rope, YarnTableAndScale) {
  RopeScaling s;
  EXPECT_EQ(ref::rope_mscale(s), 1.0);
  const ref::Rope plain = ref::rope_table(1e7, 64, s);
  s.factor = 4.0;
  const ref::Rope yarn = ref::rope_table(1e7, 64, s);
  // Defaults: low 14, high 22; pairs up to 14 keep g, from 22 on take g / 4.
  for (int i = 0; i < 32; ++i) {
    const double g = std::pow(1e7, -2.0 * i / 64);
    EXPECT_DOUBLE_EQ(plain.inv_freq[size_t(i)], g);
    const double r = std::clamp((i - 14) / 8.0, 0.0, 1.0);
    EXPECT_NEAR(yarn.inv_freq[size_t(i)], (1 - r) * g + r * g / 4, 1e-15 * g) << i;
  }
  EXPECT_DOUBLE_EQ(yarn.inv_freq[14], std::pow(1e7, -28.0 / 64));
  EXPECT_DOUBLE_EQ(yarn.mscale, 0.1 * std::log(4.0) + 1.0);
  s.attention_factor = 0.8;
  EXPECT_EQ(ref::rope_mscale(s), 0.8);
  s.attention_factor = 0.0;
  s.factor = 0.5;
  EXPECT_EQ(ref::rope_mscale(s), 1.0);
  EXPECT_EQ(ref::rope_table(1e7, 64, s).inv_freq, plain.inv_freq);
}

TEST(Rope, PairsAreHalvesOfTheRotatedDims) {
  ref::Rope r;
  r.inv_freq = {1.0, 0.0};
  r.mscale = 2.0;
  // Rotated dims 0..3: pairs (0, 2) and (1, 3); dim 4 untouched.
  Vec x = {1, 5, 0, 7, 9};
  ref::rotate(x.data(), 4, std::numbers::pi / 2, r);
  EXPECT_NEAR(x[0], 0.0, 1e-15);
  EXPECT_NEAR(x[2], 2.0, 1e-15);  // (1, 0) turned a quarter, times m
  EXPECT_EQ(x[1], 10.0);          // angle 0: only the scale
  EXPECT_EQ(x[3], 14.0);
  EXPECT_EQ(x[4], 9.0);
}

TEST(Attention, SoftmaxOverTheKeySetOnly) {
  // One query head of dim 4 over one KV head; keys at 0, 1, 2.
  const std::vector<Vec> K = {{0, 0, 0, 0}, {2, 0, 0, 0}, {100, 0, 0, 0}};
  const std::vector<Vec> V = {{1, 1, 1, 1}, {3, 3, 3, 3}, {-7, -7, -7, -7}};
  const Vec q = {1, 0, 0, 0};
  // Scores 0 and 2 / sqrt(4) = 1 over positions {0, 1}; position 2 is not in the set.
  const Vec o = ref::attend(q, K, V, {0, 1}, 1, 1, 4);
  const double w1 = std::exp(1.0) / (1 + std::exp(1.0));
  EXPECT_NEAR(o[0], (1 - w1) * 1 + w1 * 3, 1e-14);
  // Query heads 0, 1 read KV head 0 and heads 2, 3 KV head 1.
  const std::vector<Vec> K2 = {{0, 0, 0, 0}};
  const std::vector<Vec> V2 = {{1, 2, 3, 4}};
  EXPECT_EQ(ref::attend(Vec(8, 0.0), K2, V2, {0}, 4, 2, 2), (Vec{1, 2, 1, 2, 3, 4, 3, 4}));
}

TEST(IndexerKey, MeanOfNormalisedSlicesRotatedAtTheirPositions) {
  ref::Rope r;
  r.inv_freq = {1.0};
  // Dim 4, two rotated dims (pair (0, 1)); slices are one-hot in dim 0 so the
  // norm multiplies them by 2 (rms 1/2); slice j turns by angle 4g + j.
  Vec raw(16, 0.0);
  for (int j = 0; j < 4; ++j) raw[size_t(4 * j)] = 1.0;
  const Vec key = ref::indexer_group_key(raw, 1, Vec(4, 0.0), 4, 2, r, 0.0);
  double c = 0, s = 0;
  for (int j = 0; j < 4; ++j) c += 0.25 * 2 * std::cos(4.0 + j), s += 0.25 * 2 * std::sin(4.0 + j);
  EXPECT_NEAR(key[0], c, 1e-14);
  EXPECT_NEAR(key[1], s, 1e-14);
  EXPECT_EQ(key[2], 0.0);
}

TEST(I4r, RotatedExpertEqualsItsLogicalWeight) {
  // W = D_sv B W' B D_su with B the normalised Sylvester Hadamard matrix per
  // 128 values: build W explicitly and compare with the rotated-activation form.
  const int H = 256, F = 128, E = 2;
  auto val = [](uint64_t i) { return double(int64_t((i * 2654435761u) % 17) - 8) / 16.0; };
  ref::ExpertWeights w;
  w.i4r = true;
  w.gate_up.rows = E * 2 * F, w.gate_up.cols = H;
  w.down.rows = int64_t(E) * H, w.down.cols = F;
  for (int64_t i = 0; i < w.gate_up.rows * H; ++i) w.gate_up.w.push_back(float(val(uint64_t(i))));
  for (int64_t i = 0; i < w.down.rows * F; ++i) w.down.w.push_back(float(val(uint64_t(i) + 7)));
  for (int i = 0; i < H; ++i) w.gu_su.push_back(0.5 + 0.01 * i), w.dn_sv.push_back(1.0 - 0.002 * i);
  for (int i = 0; i < 2 * F; ++i) w.gu_sv.push_back(0.8 + 0.001 * i);
  for (int i = 0; i < F; ++i) w.dn_su.push_back(1.2 - 0.003 * i);
  Vec x(H);
  for (int i = 0; i < H; ++i) x[size_t(i)] = std::sin(0.1 * i);

  auto B = [](int a, int b) {  // same 128-block: (-1)^popcount / sqrt(128), else 0
    if (a / 128 != b / 128) return 0.0;
    return (std::popcount(unsigned((a % 128) & (b % 128))) % 2 ? -1.0 : 1.0) / std::sqrt(128.0);
  };
  // Logical product of rows [r0, r0 + n) of a stored matrix with n outputs per expert.
  auto logical = [&](const ref::Mat& m, int64_t r0, int n, const Vec& su, const Vec& sv, const Vec& in) {
    const int c = int(m.cols);
    std::vector<double> Wl(size_t(n) * c, 0.0), tmp(size_t(n) * c, 0.0);
    for (int i = 0; i < n; ++i)  // tmp = W' B D_su
      for (int b = 0; b < c; ++b) {
        double s = 0;
        for (int a = 0; a < c; ++a) s += double(m.row(r0 + i)[a]) * B(a, b);
        tmp[size_t(i) * c + b] = s * su[size_t(b)];
      }
    for (int i = 0; i < n; ++i)  // Wl = D_sv B tmp
      for (int b = 0; b < c; ++b) {
        double s = 0;
        for (int a = 0; a < n; ++a) s += B(i, a) * tmp[size_t(a) * c + b];
        Wl[size_t(i) * c + b] = sv[size_t(i)] * s;
      }
    Vec y(size_t(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < c; ++b) y[size_t(i)] += Wl[size_t(i) * c + b] * in[size_t(b)];
    return y;
  };
  const int e = 1;
  const Vec gu = logical(w.gate_up, int64_t(e) * 2 * F, 2 * F, w.gu_su, w.gu_sv, x);
  Vec h(F);
  for (int j = 0; j < F; ++j) h[size_t(j)] = ref::silu(gu[size_t(j)]) * gu[size_t(F + j)];
  const Vec expect = logical(w.down, int64_t(e) * H, H, w.dn_su, w.dn_sv, h);
  const Vec got = ref::expert_forward(w, e, F, x);
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expect[i], 1e-11 * (1 + std::fabs(expect[i]))) << i;
}

TEST(Hadamard, SelfInverseAndNormalised) {
  Vec x(256);
  for (size_t i = 0; i < x.size(); ++i) x[i] = double(i % 13) - 6.0;
  Vec y = x;
  ref::hadamard128(y.data(), 256);
  ref::hadamard128(y.data(), 256);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-12);
  Vec e0(128, 0.0);
  e0[0] = 1.0;
  ref::hadamard128(e0.data(), 128);
  for (double v : e0) EXPECT_DOUBLE_EQ(v, 1.0 / std::sqrt(128.0));
}

TEST(Argmax, SmallestIdOnTiesNanSkipped) {
  EXPECT_EQ(ref::argmax(Vec{1, 3, kNaN, 3, 2}), 1);
  EXPECT_EQ(ref::argmax(Vec{kNaN, -1}), 1);
}

}  // namespace
}  // namespace tolvex

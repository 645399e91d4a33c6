// The per-pair expert kernels on their own: gate_up rows against the plain
// product of the whole tensor (bit for bit: one row dot), SwiGLU, the two down
// kernels against the reference and against each other, and the shared
// expert's two small kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "moe_fixtures.h"

using namespace moetest;
using tolvex::kTopkSlots;

namespace {

// Pointers of a q4cp tensor.
struct Q4 {
  const uint8_t* codes;
  const uint8_t* scales;
  const float* cb;
  explicit Q4(const WeightView& v)
      : codes(v.data + 64), scales(v.data + 64 + v.rows * v.cols / 2), cb(reinterpret_cast<const float*>(v.data)) {}
};

// Distinct random expert ids for P rows of k slots (rows of kTopkSlots).
std::vector<int> random_ids(int P, int k, int E, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> ids(size_t(P) * kTopkSlots, -1);
  for (int r = 0; r < P; ++r) {
    std::vector<int> all(E);
    for (int e = 0; e < E; ++e) all[e] = e;
    std::shuffle(all.begin(), all.end(), rng);
    for (int s = 0; s < k; ++s) ids[r * kTopkSlots + s] = all[s];
  }
  return ids;
}

}  // namespace

// Each pair's gate_up rows are those of a plain `gemv` of the whole expert
// tensor, bit for bit, for one shared input row (x row stride 0) and for
// several rows, with and without a pair order.
TEST(ExpertKernels, GateUpRowsEqualThePlainProduct) {
  const int H = 512, E = 16, F = 128, k = 10, P = 3;
  const Weight gu = q4cp_weight(uint64_t(E) * 2 * F, H, 21, 0.1f);
  const Q4 q(gu.view);
  const auto xv = tolvex::tools::random_floats(size_t(P) * H, 22, 1.0f);
  DevBuf<float> x(xv.size()), full(size_t(P) * E * 2 * F), out(size_t(P) * k * 2 * F);
  DevBuf<int> ids(size_t(P) * kTopkSlots), order(size_t(P) * k);
  std::copy(xv.begin(), xv.end(), x.p);
  const auto idv = random_ids(P, k, E, 23);
  std::copy(idv.begin(), idv.end(), ids.p);
  for (int p = 0; p < P; ++p) gu.view.gemv(tolvex::ProductCtx{}, x.p + p * H, full.p + size_t(p) * E * 2 * F);
  // Pairs grouped by expert, as a route sort would order them.
  std::vector<int> ord(P * k);
  for (int i = 0; i < P * k; ++i) ord[i] = i;
  std::stable_sort(ord.begin(), ord.end(), [&](int a, int b) {
    return idv[(a / k) * kTopkSlots + a % k] < idv[(b / k) * kTopkSlots + b % k];
  });
  std::copy(ord.begin(), ord.end(), order.p);
  struct Run {
    const char* name;
    int pairs;
    uint64_t ldx;
    bool ordered;
  };
  for (const Run& run : {Run{"one_row", k, 0, false}, Run{"three_rows", P * k, uint64_t(H), false},
                         Run{"three_rows_ordered", P * k, uint64_t(H), true}}) {
    SCOPED_TRACE(run.name);
    out.fill(std::nanf(""));
    tolvex::k_q4cp_gemv_gg_launch<0>(dim3(unsigned((run.pairs * F + 15) / 16)), dim3(512), 0, nullptr, q.codes,
                                     q.scales, q.cb, x.p, out.p, ids.p, 2 * F, H, gu.view.aux, run.pairs, run.ldx,
                                     kTopkSlots, k, run.ordered ? order.p : nullptr);
    device_sync();
    for (int i = 0; i < run.pairs; ++i) {
      const int r = i / k, e = idv[r * kTopkSlots + i % k];
      const float* want = full.p + size_t(run.ldx ? r : 0) * E * 2 * F + size_t(e) * 2 * F;
      ASSERT_EQ(std::memcmp(out.p + size_t(i) * 2 * F, want, sizeof(float) * 2 * F), 0) << "pair " << i;
    }
  }
}

// A grid that reaches fewer pairs leaves the other outputs alone.
TEST(ExpertKernels, GateUpGridReach) {
  const int H = 256, E = 4, F = 64, k = 4;
  const Weight gu = q4cp_weight(uint64_t(E) * 2 * F, H, 31, 0.1f);
  const Q4 q(gu.view);
  DevBuf<float> x(H), out(size_t(k) * 2 * F);
  DevBuf<int> ids(kTopkSlots);
  x.fill(0.5f);
  out.fill(-9.0f);
  for (int s = 0; s < k; ++s) ids.p[s] = 3 - s;
  // 4 blocks of 32 rows: the first 128 outputs, pair 0 of 128 rows exactly.
  tolvex::k_q4cp_gemv_gg_launch<0>(dim3(4), dim3(512), 0, nullptr, q.codes, q.scales, q.cb, x.p, out.p, ids.p,
                                   2 * F, H, gu.view.aux, k, 0, kTopkSlots, k, nullptr);
  device_sync();
  EXPECT_NE(out.p[127], -9.0f);
  EXPECT_EQ(out.p[128], -9.0f);
}

namespace {

// The one-value f32 rules the kernels keep bit for bit, whatever lanes they
// run on.
float silu_f32(float g) { return g / (1.0f + std::exp(-g)); }
float sigmoid_f32(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// Random values with the exponential's edges mixed in: past its overflow and
// underflow, signed zeros, infinities and a NaN (whose bits the rule passes
// on as they come).
std::vector<float> with_edges(std::vector<float> v) {
  const float edges[] = {100.0f, -100.0f, 88.8f, -104.0f, 0.0f, -0.0f, INFINITY, -INFINITY, 1e-30f, -87.5f};
  for (size_t i = 0; i < std::size(edges) && 3 * i < v.size(); ++i) v[3 * i] = edges[i];
  return v;
}

bool same_or_both_nan(float a, float b) {
  return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// silu(g) * u: bit for bit the one-value f32 rule, and within a few roundings
// of double (exp, a division and a product in f32: relative 1e-6), for widths
// that are and are not a multiple of sixteen, and a run of pairs long enough
// to be shared among threads.
TEST(ExpertKernels, SiluMulPairsAndShared) {
  struct Case {
    int F, pairs;
  };
  for (const Case c : {Case{96, 5}, Case{97, 3}, Case{5, 4}, Case{513, 10}, Case{1000, 40}}) {
    SCOPED_TRACE(testing::Message() << "F " << c.F << ", pairs " << c.pairs);
    const int F = c.F, pairs = c.pairs;
    const auto v = with_edges(tolvex::tools::random_floats(size_t(pairs) * 2 * F, 41, 8.0f));
    DevBuf<float> gu(v.size()), out(size_t(pairs) * F), out2(F);
    std::copy(v.begin(), v.end(), gu.p);
    tolvex::k_silu_mul_g_launch(dim3(unsigned((pairs * F + 255) / 256)), dim3(256), 0, nullptr, gu.p, out.p, F,
                                pairs);
    tolvex::k_silu_mul_launch(dim3(unsigned((F + 255) / 256)), dim3(256), 0, nullptr, gu.p, gu.p + F, out2.p, F);
    device_sync();
    for (int i = 0; i < pairs; ++i)
      for (int j = 0; j < F; ++j) {
        const float g = v[i * 2 * F + j], u = v[i * 2 * F + F + j];
        ASSERT_TRUE(same_or_both_nan(out.p[i * F + j], silu_f32(g) * u)) << i << "," << j << ": g " << g;
        const double want = silu(g) * u;
        if (std::isfinite(want) && std::fabs(g) < 80.0f) {
          EXPECT_NEAR(out.p[i * F + j], want, 1e-6 * std::fabs(want) + 1e-30) << i << "," << j;
        }
      }
    for (int j = 0; j < F; ++j) ASSERT_TRUE(same_or_both_nan(out2.p[j], out.p[j])) << j;  // one silu rule for both
  }
}

// sum[i] = sum[i] + sigmoid(gate[i / n]) * shared[i]: bit for bit the
// one-value rule, and near double, over rows of several lengths, with a grid
// that reaches only part of the last row.
TEST(ExpertKernels, AxpySigmoidGate) {
  struct Case {
    int n, rows, reach;
  };
  for (const Case c : {Case{300, 2, 600}, Case{17, 5, 85}, Case{2048, 3, 5000}, Case{40000, 1, 40000}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", rows " << c.rows << ", reach " << c.reach);
    const int n = c.n, total = n * c.rows;
    const auto sh = tolvex::tools::random_floats(total, 51, 1.0f), s0 = tolvex::tools::random_floats(total, 52, 1.0f);
    DevBuf<float> sum(total), shared(total), gate(c.rows);
    std::copy(sh.begin(), sh.end(), shared.p);
    std::copy(s0.begin(), s0.end(), sum.p);
    for (int r = 0; r < c.rows; ++r) gate.p[r] = 0.7f - 3.2f * float(r);
    tolvex::k_axpy_sg_launch(dim3(unsigned((c.reach + 255) / 256)), dim3(256), 0, nullptr, sum.p, shared.p, gate.p, n,
                             c.reach);
    device_sync();
    for (int i = 0; i < total; ++i) {
      if (i >= c.reach) {
        ASSERT_EQ(sum.p[i], s0[i]) << i;  // past the reach: untouched
        continue;
      }
      const float g = gate.p[i / n];
      ASSERT_EQ(sum.p[i], s0[i] + sigmoid_f32(g) * sh[i]) << i;
      const double want = s0[i] + sigmoid(g) * sh[i];
      EXPECT_NEAR(sum.p[i], want, 1e-6 * (std::fabs(s0[i]) + std::fabs(sh[i]))) << i;
    }
  }
}

// The two down kernels over P rows of ten pairs against the double reference,
// and against each other. Tolerance: f32 accumulation of F products per row
// dot and ten weighted terms, at most a few units of 1e-7 of the magnitude sum
// (element values are exact); 2e-6 of the magnitude sum leaves a wide margin.
TEST(ExpertKernels, DownOrderedAndAccumulatingAgainstReference) {
  const int H = 320, E = 16, F = 128, k = 10, P = 3;
  const Weight dn = q4cp_weight(uint64_t(E) * H, F, 61, 0.1f);
  const Q4 q(dn.view);
  const auto hv = tolvex::tools::random_floats(size_t(P) * k * F, 62, 1.0f);
  const auto wv = tolvex::tools::random_floats(size_t(P) * kTopkSlots, 63, 1.0f);
  const auto idv = random_ids(P, k, E, 64);
  DevBuf<float> hid(hv.size()), w(wv.size()), ordered(size_t(P) * H), accum(size_t(P) * H), one(H);
  DevBuf<int> ids(idv.size());
  std::copy(hv.begin(), hv.end(), hid.p);
  std::copy(wv.begin(), wv.end(), w.p);
  std::copy(idv.begin(), idv.end(), ids.p);
  ordered.fill(std::nanf(""));  // written once, never read
  accum.fill(0.0f);
  one.fill(0.0f);
  const unsigned hp = (H + 1) / 2;
  Trace tr;
  tolvex::k_q4cp_gemv_gd_topk_h16_launch<10, 0>(dim3((P * hp + 3) / 4), dim3(128), 0, nullptr, q.codes, q.scales,
                                                q.cb, hid.p, ordered.p, ids.p, w.p, H, F, dn.view.aux, F, P,
                                                kTopkSlots, H);
  tolvex::k_q4cp_gemv_gd_launch<0>(dim3((P * k * hp + 15) / 16), dim3(512), 0, nullptr, q.codes, q.scales, q.cb,
                                   hid.p, accum.p, ids.p, w.p, H, F, dn.view.aux, F, P * k, kTopkSlots, H, k);
  // Sum row stride 0: every pair of the call adds into one row.
  tolvex::k_q4cp_gemv_gd_launch<0>(dim3((P * k * hp + 15) / 16), dim3(512), 0, nullptr, q.codes, q.scales, q.cb,
                                   hid.p, one.p, ids.p, w.p, H, F, dn.view.aux, F, P * k, kTopkSlots, 0, k);
  device_sync();
  EXPECT_EQ(tr.names(), "k_q4cp_gemv_gd_topk_h16<10, 0>;k_q4cp_gemv_gd<0>;k_q4cp_gemv_gd<0>;");
  std::vector<double> all(H, 0.0), allmag(H, 0.0);
  for (int r = 0; r < P; ++r)
    for (int o = 0; o < H; ++o) {
      double y = 0, mag = 0;
      for (int s = 0; s < k; ++s) {
        std::vector<double> h(hv.begin() + (r * k + s) * F, hv.begin() + (r * k + s + 1) * F);
        double v, m;
        dot(dn, uint64_t(idv[r * kTopkSlots + s]) * H + o, h.data(), &v, &m);
        const double ws = wv[r * kTopkSlots + s];
        y += ws * v;
        mag += std::fabs(ws) * m;
      }
      all[o] += y;
      allmag[o] += mag;
      EXPECT_NEAR(ordered.p[r * H + o], y, 2e-6 * mag) << "row " << r << " out " << o;
      EXPECT_NEAR(accum.p[r * H + o], y, 2e-6 * mag) << "row " << r << " out " << o;
    }
  for (int o = 0; o < H; ++o) EXPECT_NEAR(one.p[o], all[o], 2e-6 * allmag[o]) << "out " << o;
}

// The fused shared-gate write gives the bits of the plain write followed by
// k_axpy_sg.
TEST(ExpertKernels, FusedSharedGateWriteEqualsSeparateAdd) {
  const int H = 256, E = 16, F = 64, k = 10;
  const Weight dn = q4cp_weight(uint64_t(E) * H, F, 71, 0.1f);
  const Q4 q(dn.view);
  const auto hv = tolvex::tools::random_floats(size_t(k) * F, 72, 1.0f);
  const auto sh = tolvex::tools::random_floats(H, 73, 1.0f);
  const auto idv = random_ids(1, k, E, 74);
  DevBuf<float> hid(hv.size()), w(kTopkSlots), shared(H), gate(1), a(H), b(H);
  DevBuf<int> ids(kTopkSlots);
  std::copy(hv.begin(), hv.end(), hid.p);
  std::copy(sh.begin(), sh.end(), shared.p);
  std::copy(idv.begin(), idv.end(), ids.p);
  for (int s = 0; s < kTopkSlots; ++s) w.p[s] = 0.1f * float(s + 1);
  gate.p[0] = -0.3f;
  const dim3 g((H / 2 + 3) / 4), blk(128);
  tolvex::k_q4cp_gemv_gd_topk_h16_launch<10, 0>(g, blk, 0, nullptr, q.codes, q.scales, q.cb, hid.p, a.p, ids.p, w.p,
                                                H, F, dn.view.aux, F, 1, kTopkSlots, H);
  tolvex::k_axpy_sg_launch(dim3(1), dim3(256), 0, nullptr, a.p, shared.p, gate.p, H, H);
  tolvex::k_q4cp_gemv_gd_topk_h16_sg_launch<10, 0>(g, blk, 0, nullptr, q.codes, q.scales, q.cb, hid.p, b.p, ids.p,
                                                   w.p, H, F, dn.view.aux, F, 1, kTopkSlots, H, shared.p, gate.p);
  device_sync();
  EXPECT_EQ(std::memcmp(a.p, b.p, sizeof(float) * H), 0);
}

// Pairs of one expert share its rows' reads (grouped by expert, in slabs of
// rows past a few hundred): over P rows each kernel gives every row the bits
// that row gets alone.
TEST(ExpertKernels, BatchRowsEqualOneRowAlone) {
  const int H = 256, E = 16, F = 64, k = 10;
  const Weight gu = q4cp_weight(uint64_t(E) * 2 * F, H, 71, 0.1f);
  const Weight dn = q4cp_weight(uint64_t(E) * H, F, 72, 0.1f);
  const Q4 qg(gu.view), qd(dn.view);
  for (const int P : {17, 300}) {
    SCOPED_TRACE("P=" + std::to_string(P));
    const auto xv = tolvex::tools::random_floats(size_t(P) * H, 73, 1.0f);
    const auto hv = tolvex::tools::random_floats(size_t(P) * k * F, 74, 1.0f);
    const auto wv = tolvex::tools::random_floats(size_t(P) * kTopkSlots, 75, 1.0f);
    const auto idv = random_ids(P, k, E, 76);
    DevBuf<float> x(xv.size()), hid(hv.size()), w(wv.size()), gub(size_t(P) * k * 2 * F), gu1(size_t(k) * 2 * F);
    DevBuf<float> y(size_t(P) * H), y1(H);
    DevBuf<int> ids(idv.size());
    std::copy(xv.begin(), xv.end(), x.p);
    std::copy(hv.begin(), hv.end(), hid.p);
    std::copy(wv.begin(), wv.end(), w.p);
    std::copy(idv.begin(), idv.end(), ids.p);
    const unsigned hp = (H + 1) / 2;
    auto gate_up = [&](int rows, const float* xr, const int* idr, float* out) {
      tolvex::k_q4cp_gemv_gg_launch<0>(dim3(unsigned((rows * k * F + 15) / 16)), dim3(512), 0, nullptr, qg.codes,
                                       qg.scales, qg.cb, xr, out, idr, 2 * F, H, gu.view.aux, rows * k, H,
                                       kTopkSlots, k, nullptr);
    };
    auto down = [&](int rows, const float* hr, const int* idr, const float* wr, float* out) {
      tolvex::k_q4cp_gemv_gd_topk_h16_launch<10, 0>(dim3((rows * hp + 3) / 4), dim3(128), 0, nullptr, qd.codes,
                                                    qd.scales, qd.cb, hr, out, idr, wr, H, F, dn.view.aux, F, rows,
                                                    kTopkSlots, H);
    };
    gate_up(P, x.p, ids.p, gub.p);
    down(P, hid.p, ids.p, w.p, y.p);
    device_sync();
    for (int r = 0; r < P; r += (P > 20 ? 7 : 1)) {
      gate_up(1, x.p + size_t(r) * H, ids.p + size_t(r) * kTopkSlots, gu1.p);
      down(1, hid.p + size_t(r) * k * F, ids.p + size_t(r) * kTopkSlots, w.p + size_t(r) * kTopkSlots, y1.p);
      device_sync();
      EXPECT_EQ(std::memcmp(gu1.p, gub.p + size_t(r) * k * 2 * F, sizeof(float) * k * 2 * F), 0) << "row " << r;
      EXPECT_EQ(std::memcmp(y1.p, y.p + size_t(r) * H, sizeof(float) * H), 0) << "row " << r;
    }
  }
}

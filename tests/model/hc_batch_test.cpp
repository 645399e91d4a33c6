// Hyper-connection kernels over P rows: each against the one-token kernels
// applied row by row (bit for bit where the arithmetic is the same), and the
// bf16 forms against double references.
#include "model/hc_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hc_test_util.h"
#include "model/hc.h"

using namespace tolvex;
using namespace hctest;

namespace {

constexpr int kS = 4;

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::vector<uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<uint16_t> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = f32_to_bf16(v[i]);
  return o;
}
std::vector<float> from_bf16(const std::vector<uint16_t>& v) {
  std::vector<float> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = bf16_to_f32(v[i]);
  return o;
}

// Row counts and widths: a single row, a few rows, a width off the block.
struct Shape {
  int P, n;
};
const Shape kShapes[] = {{1, 512}, {5, 512}, {3, 96}};

TEST(HcBatch, CombineRowsEqualTheOneTokenCombine) {
  for (const Shape& sh : kShapes) {
    SCOPED_TRACE(testing::Message() << "P " << sh.P << " n " << sh.n);
    const int P = sh.P, n = sh.n;
    const size_t W = size_t(kS) * n;
    const auto G = uniform(W * P, -4.0f, 4.0f, 1);
    const auto Rh = uniform(W * P, -2.0f, 2.0f, 2);
    const auto Rh16 = to_bf16(Rh);
    // Row by row with the one-token kernels: sigmoid, then the combine.
    std::vector<float> want(size_t(P) * n);
    std::vector<float> want16(size_t(P) * n);  // with Rhat taken from its bf16 copy
    for (int p = 0; p < P; ++p) {
      Dev<float> g(W), r(W), r16(W), x{size_t(n)}, x16{size_t(n)};
      g.put(std::vector<float>(G.begin() + p * W, G.begin() + (p + 1) * W));
      r.put(std::vector<float>(Rh.begin() + p * W, Rh.begin() + (p + 1) * W));
      const auto rr = from_bf16(std::vector<uint16_t>(Rh16.begin() + p * W, Rh16.begin() + (p + 1) * W));
      r16.put(rr);
      k_sigmoid_inplace_launch(dim3(hc_blocks256(int64_t(W))), dim3(256), 0, nullptr, g, int(W));
      k_gr_combine_launch(dim3(hc_blocks256(n)), dim3(256), 0, nullptr, g, r, x, n, kS);
      k_gr_combine_launch(dim3(hc_blocks256(n)), dim3(256), 0, nullptr, g, r16, x16, n, kS);
      const auto xv = x.get(), xv16 = x16.get();
      std::copy(xv.begin(), xv.end(), want.begin() + size_t(p) * n);
      std::copy(xv16.begin(), xv16.end(), want16.begin() + size_t(p) * n);
    }
    Dev<float> dG(W * P), dR(W * P), x(size_t(P) * n);
    Dev<uint16_t> dR16(W * P), xb(size_t(P) * n);
    dG.put(G);
    dR.put(Rh);
    dR16.put(Rh16);
    const dim3 grid(hc_blocks256(int64_t(P) * n));
    k_gr_combine_b_launch<true>(grid, dim3(256), 0, nullptr, dG, dR, x, n, kS, P, xb);
    EXPECT_TRUE(same_bits(x.get(), want)) << "sigmoid here";
    EXPECT_TRUE(same_bits(xb.get(), to_bf16(want)));
    // Gates already sigmoided.
    std::vector<float> Gs(G.size());
    for (size_t i = 0; i < G.size(); ++i) Gs[i] = 1.0f / (1.0f + std::exp(-G[i]));
    Dev<float> dGs(W * P), x2(size_t(P) * n);
    dGs.put(Gs);
    k_gr_combine_b_launch<false>(grid, dim3(256), 0, nullptr, dGs, dR, x2, n, kS, P, nullptr);
    EXPECT_TRUE(same_bits(x2.get(), want)) << "sigmoided gates";
    // bf16 Rhat, by four column slices or one.
    for (int slices : {4, 1}) {
      Dev<float> x3(size_t(P) * n);
      Dev<uint16_t> xb3(size_t(P) * n);
      const int cols = (n + slices - 1) / slices;
      k_gr_combine_b_hc_bf16_launch(dim3(uint32_t(P), uint32_t(slices)), dim3(256), 0, nullptr, dG, dR16, x3, n, kS, P,
                                    xb3, cols);
      EXPECT_TRUE(same_bits(x3.get(), want16)) << slices << " slices";
      EXPECT_TRUE(same_bits(xb3.get(), to_bf16(want16)));
    }
  }
}

TEST(HcBatch, WriteRowsEqualTheOneTokenWrite) {
  for (const Shape& sh : kShapes) {
    SCOPED_TRACE(testing::Message() << "P " << sh.P << " n " << sh.n);
    const int P = sh.P, n = sh.n;
    const size_t W = size_t(kS) * n;
    const auto R = uniform(W * P, -2.0f, 2.0f, 3);
    const auto y = uniform(size_t(P) * n, -1.0f, 1.0f, 4);
    const auto w4 = uniform(size_t(P) * kS, -6.0f, 6.0f, 5);
    std::vector<float> want(R.size());
    for (int p = 0; p < P; ++p) {
      Dev<float> r(W), yy{size_t(n)}, w(kS);
      r.put(std::vector<float>(R.begin() + p * W, R.begin() + (p + 1) * W));
      yy.put(std::vector<float>(y.begin() + size_t(p) * n, y.begin() + size_t(p + 1) * n));
      w.put(std::vector<float>(w4.begin() + p * kS, w4.begin() + (p + 1) * kS));
      k_gr_write_launch(dim3(hc_blocks256(n)), dim3(256), 0, nullptr, w, r, yy, n, kS);
      const auto rv = r.get();
      std::copy(rv.begin(), rv.end(), want.begin() + p * W);
    }
    Dev<float> dR(R.size()), dy(y.size()), dw(w4.size());
    dR.put(R);
    dy.put(y);
    dw.put(w4);
    const dim3 grid(hc_blocks256(int64_t(P) * n));
    k_gr_write_b_launch(grid, dim3(256), 0, nullptr, dw, dR, dy, n, kS, P);
    EXPECT_TRUE(same_bits(dR.get(), want));
    // bf16 streams: the f32 update of the widened values, rounded once.
    const auto R16 = to_bf16(R);
    Dev<uint16_t> dR16(R.size());
    dR16.put(R16);
    k_gr_write_b_hc_bf16_launch(grid, dim3(256), 0, nullptr, dw, dR16, dy, n, kS, P);
    dR.put(from_bf16(R16));
    k_gr_write_b_launch(grid, dim3(256), 0, nullptr, dw, dR, dy, n, kS, P);
    EXPECT_TRUE(same_bits(dR16.get(), to_bf16(dR.get())));
  }
}

TEST(HcBatch, InjectionPartialsSumInStreamBlockOrder) {
  const int P = 7;
  // Values whose sum depends on the order: a large pair that cancels first.
  std::vector<float> part(size_t(P) * 16);
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < 4; ++k) {
      part[p * 16 + k] = 1e8f;
      part[p * 16 + 4 + k] = -1e8f;
      part[p * 16 + 8 + k] = 0.25f * float(k + p);
      part[p * 16 + 12 + k] = 1.0f / 3.0f;
    }
  Dev<float> dp(part.size()), w4(size_t(P) * 4);
  dp.put(part);
  k_inj_psum_launch(dim3(hc_blocks256(4 * P)), dim3(256), 0, nullptr, dp, w4, P);
  const auto got = w4.get();
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[p * 4 + k], 0.25f * float(k + p) + 1.0f / 3.0f) << p << " " << k;
}

// The fused write-and-norm equals the write followed by the next site's norm
// (same block width, so the same sums), on f32 and bf16 streams.
TEST(HcBatch, ScatterNormEqualsWriteThenNorm) {
  for (const Shape& sh : kShapes) {
    SCOPED_TRACE(testing::Message() << "P " << sh.P << " n " << sh.n);
    const int P = sh.P, n = sh.n;
    const size_t W = size_t(kS) * n;
    const auto R = uniform(W * P, -2.0f, 2.0f, 6);
    const auto y = uniform(size_t(P) * n, -1.0f, 1.0f, 7);
    const auto w4 = uniform(size_t(P) * kS, -6.0f, 6.0f, 8);
    const auto wn = uniform(W, -0.05f, 0.05f, 9);
    Dev<float> dy(y.size()), dw(w4.size()), dwn(W);
    dy.put(y);
    dw.put(w4);
    dwn.put(wn);
    const dim3 rows_grid(hc_blocks256(int64_t(P) * n)), norm_grid(uint32_t(P * kS));

    Dev<float> a(R.size()), ah(R.size()), b(R.size()), bh(R.size());
    Dev<uint16_t> ah16(R.size()), bh16(R.size());
    a.put(R);
    b.put(R);
    k_gr_scatter_norm_b_launch<true>(norm_grid, dim3(1024), 0, nullptr, dw, a, dy, dwn, ah, n, kS, P, 1e-6f, ah16);
    k_gr_write_b_launch(rows_grid, dim3(256), 0, nullptr, dw, b, dy, n, kS, P);
    k_rmsnorm_zc_grouped_launch<true>(norm_grid, dim3(1024), 0, nullptr, b, dwn, bh, n, 1e-6f, kS, bh16);
    EXPECT_TRUE(same_bits(a.get(), b.get()));
    EXPECT_TRUE(same_bits(ah.get(), bh.get()));
    EXPECT_TRUE(same_bits(ah16.get(), bh16.get()));

    // bf16 streams: per-stream blocks, one block per row, and write-then-norm.
    const auto R16 = to_bf16(R);
    Dev<uint16_t> c(R.size()), ch(R.size()), d(R.size()), dh(R.size()), e(R.size()), eh(R.size());
    c.put(R16);
    d.put(R16);
    e.put(R16);
    k_gr_scatter_norm_b_hc_bf16_launch(norm_grid, dim3(256), 0, nullptr, dw, c, dy, dwn, ch, n, kS, P, 1e-6f);
    k_gr_scatter_norm_b_hc_bf16_f4_launch(dim3(uint32_t(P)), dim3(256), 0, nullptr, dw, d, dy, dwn, dh, n, kS, P,
                                          1e-6f);
    k_gr_write_b_hc_bf16_launch(rows_grid, dim3(256), 0, nullptr, dw, e, dy, n, kS, P);
    k_rmsnorm_zc_grouped_bf16_launch(norm_grid, dim3(256), 0, nullptr, e, dwn, eh, n, 1e-6f, kS, nullptr);
    EXPECT_TRUE(same_bits(c.get(), e.get()));
    EXPECT_TRUE(same_bits(d.get(), e.get()));
    EXPECT_TRUE(same_bits(ch.get(), eh.get()));
    EXPECT_TRUE(same_bits(dh.get(), eh.get()));
  }
}

// The bf16 norm: its f32 output equals the f32 kernel on the widened values
// (same block width), its bf16 output is that rounded, and both follow the
// double reference (bf16 output: within half a bf16 step, at most 2^-8
// relative, plus the f32 error).
TEST(HcBatch, Bf16NormMatchesTheF32NormAndTheReference) {
  const int P = 3, n = 512;
  const size_t W = size_t(kS) * n;
  const auto R16 = to_bf16(uniform(W * P, -3.0f, 3.0f, 10));
  const auto Rw = from_bf16(R16);
  const auto wn = uniform(W, -0.05f, 0.05f, 11);
  Dev<uint16_t> in(R16.size()), out(R16.size());
  Dev<float> f(R16.size()), ref_in(R16.size()), ref_out(R16.size()), dwn(W);
  in.put(R16);
  ref_in.put(Rw);
  dwn.put(wn);
  const dim3 grid(uint32_t(P * kS));
  k_rmsnorm_zc_grouped_bf16_launch(grid, dim3(1024), 0, nullptr, in, dwn, out, n, 1e-6f, kS, f);
  k_rmsnorm_zc_grouped_launch<false>(grid, dim3(1024), 0, nullptr, ref_in, dwn, ref_out, n, 1e-6f, kS, nullptr);
  const auto fv = f.get();
  EXPECT_TRUE(same_bits(fv, ref_out.get()));
  EXPECT_TRUE(same_bits(out.get(), to_bf16(fv)));
  const auto want = zc_norm(widen(Rw), widen(wn), n, 1e-6);
  const auto ov = from_bf16(out.get());
  for (size_t i = 0; i < ov.size(); ++i) ASSERT_NEAR(ov[i], want[i], std::ldexp(std::fabs(want[i]), -8) + 1e-6) << i;
}

// The mixing activation from per-stream partial products, against double
// precision (bf16 output: half a bf16 step, at most 2^-8 relative, plus f32 error).
TEST(HcBatch, MixcombMatchesReference) {
  const int P = 5, n = 64;
  const auto part = uniform(size_t(4) * P * n, -3.0f, 3.0f, 12);
  const auto sc = uniform(size_t(4) * P, 0.2f, 2.0f, 13);
  Dev<float> dp(part.size()), ds(sc.size());
  Dev<uint16_t> out(size_t(P) * n);
  dp.put(part);
  ds.put(sc);
  k_hc_mixcomb_launch(dim3(hc_blocks256(int64_t(P) * n)), dim3(256), 0, nullptr, dp, ds, out, P, n);
  const auto got = from_bf16(out.get());
  for (int p = 0; p < P; ++p)
    for (int c = 0; c < n; ++c) {
      double v = 0;
      for (int s = 0; s < 4; ++s) v += double(sc[p * 4 + s]) * part[size_t(s) * P * n + size_t(p) * n + c];
      v *= 0.25;
      const double want = v * sigmoid(v);
      ASSERT_NEAR(got[size_t(p) * n + c], want, std::ldexp(std::fabs(want), -8) + 1e-6) << p << " " << c;
    }
}

// Folding a norm weight into bf16 columns: each element within half a bf16
// step (at most 2^-8 relative) of the exact product.
TEST(HcBatch, ScaleColumnsFoldsTheNormWeight) {
  const int rows = 6, cols = 320;
  const auto W16 = to_bf16(uniform(size_t(rows) * cols, -1.0f, 1.0f, 14));
  const auto sc = uniform(size_t(cols), -0.05f, 0.05f, 15);
  Dev<uint16_t> dW(W16.size());
  Dev<float> ds(sc.size());
  dW.put(W16);
  ds.put(sc);
  k_scale_cols_bf16_launch(dim3(640), dim3(256), 0, nullptr, dW, ds, rows, cols);
  const auto got = from_bf16(dW.get());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double want = double(bf16_to_f32(W16[size_t(r) * cols + c])) * (1.0 + double(sc[c]));
      ASSERT_NEAR(got[size_t(r) * cols + c], want, std::ldexp(std::fabs(want), -8) + 1e-30) << r << " " << c;
    }
}

}  // namespace

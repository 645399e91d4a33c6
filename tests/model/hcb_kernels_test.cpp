// The kernels of the batched hyper-connection routes: the inject-fused
// write-and-norm against the write followed by the norm (bit for bit) with
// its partial sums against a double reference, and the two fused WMMA
// instances against the plain product followed by the same steps (bit for
// bit: one tile product, the same arithmetic around it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hc_test_util.h"
#include "matmul/kernels_own.h"
#include "model/hc.h"
#include "model/hc_batch.h"
#include "model/hc_wmma.h"
#include "weights/scalar.h"

using namespace tolvex;
using namespace hctest;

namespace {

// Streams per row. The partial-sum buffers are sized 16 = kS·4 per row, and the grids below also
// assume four streams, so this cannot change alone.
constexpr int kS = 4;
constexpr float kEps = 1e-6f;

// Compares storage rather than values: +0 and -0 count as different, and identical NaN patterns
// count as equal. Vectors of different length are unequal without any bytes being read.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::vector<uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<uint16_t> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = f32_to_bf16(v[i]);
  return o;
}

// Which instance launch_inj starts: the number is the rows a group of blocks covers, and V2 marks
// the kernel whose launch takes no width argument.
enum class Kind { kR1, kR4, kV2R4, kV2R8 };

// Maps the run-time case onto the template instances. The test passes either w4 or part and either
// rh or hcsc, with null for the other of each pair; those nulls select the coefficient source and
// the output form.
void launch_inj(Kind k, bool write, int P, int n, const float* w4, const float* part, uint16_t* R, const float* y,
                const float* wn, uint16_t* rh, const uint16_t* J, float* out, float* hcsc) {
  const int rows = k == Kind::kR1 ? 1 : k == Kind::kV2R8 ? 8 : 4;
  // Four blocks for each group of rows, rounded up so that a partial group still runs: P = 9 with
  // four rows a group gives (9 + 3) / 4 = 3 groups and 12 blocks.
  const dim3 g(4 * uint32_t((P + rows - 1) / rows)), b(256);
  switch (k) {
    // The write flag is ignored here: this kind is launched with writing on, so a no-write case
    // must use another kind.
    case Kind::kR1:
      k_gr_scatter_norm_inj_bf16_launch<1, true>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, n, P, kEps, hcsc);
      break;
    case Kind::kR4:
      if (write)
        k_gr_scatter_norm_inj_bf16_launch<4, true>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, n, P, kEps, hcsc);
      else
        k_gr_scatter_norm_inj_bf16_launch<4, false>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, n, P, kEps,
                                                    hcsc);
      break;
    // No n is passed to the v2 launches, so the caller has to lay out its buffers for
    // kHcInjV2Width.
    case Kind::kV2R4:
      if (write)
        k_gr_scatter_norm_inj_bf16_v2_launch<4, true>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, P, kEps, hcsc);
      else
        k_gr_scatter_norm_inj_bf16_v2_launch<4, false>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, P, kEps,
                                                       hcsc);
      break;
    case Kind::kV2R8:
      if (write)
        k_gr_scatter_norm_inj_bf16_v2_launch<8, true>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, P, kEps, hcsc);
      else
        k_gr_scatter_norm_inj_bf16_v2_launch<8, false>(g, b, 0, nullptr, w4, part, R, y, wn, rh, J, out, P, kEps,
                                                       hcsc);
      break;
  }
}

// Runs the fused kernel on one copy of the streams and the separate kernels on another, then
// compares streams, norm result and partial sums for every case and row count.
TEST(HcbKernels, InjectFusedScatterEqualsWriteThenNorm) {
  struct Case {
    const char* name;
    Kind kind;
    // from_partials feeds the 16 partial sums per row instead of ready coefficients; folded asks
    // for one norm factor per stream in hcsc instead of the stored R̂.
    bool write, from_partials, folded;
  };
  const Case cases[] = {
      {"one row a block, w4", Kind::kR1, true, false, false},
      {"one row a block, partials", Kind::kR1, true, true, false},
      {"four rows, w4", Kind::kR4, true, false, false},
      {"four rows, partials, factors only", Kind::kR4, true, true, true},
      {"four rows, no write", Kind::kR4, false, false, false},
      {"v2 four rows, partials", Kind::kV2R4, true, true, false},
      {"v2 eight rows, w4, factors only", Kind::kV2R8, true, false, true},
      {"v2 eight rows, no write", Kind::kV2R8, false, false, false},
  };
  for (const Case& c : cases) {
    const bool v2 = c.kind == Kind::kV2R4 || c.kind == Kind::kV2R8;
    const int n = v2 ? kHcInjV2Width : 512;
    const size_t W = size_t(kS) * n;
    // Row counts that leave groups partly filled: 5 rows make a full group of four plus one row,
    // and 9 rows make a full group of eight plus one.
    for (const int P : {1, 5, 9}) {
      SCOPED_TRACE(testing::Message() << c.name << " P " << P);
      const auto R0 = to_bf16(uniform(W * P, -2.0f, 2.0f, 1 + P));
      const auto y = uniform(size_t(P) * n, -1.0f, 1.0f, 2 + P);
      const auto w4 = uniform(size_t(P) * kS, -6.0f, 6.0f, 3 + P);
      const auto part = uniform(size_t(P) * 16, -3.0f, 3.0f, 4 + P);
      const auto wn = uniform(W, -0.05f, 0.05f, 5);
      const auto J = to_bf16(uniform(kS * W, -0.05f, 0.05f, 6));
      // R and Rr start from the same values but stay separate, because the writes change the
      // streams in place.
      Dev<uint16_t> R(W * P), rh(W * P), dJ(kS * W), Rr(W * P), rhr(W * P);
      Dev<float> dy(y.size()), dw4(w4.size()), dpart(part.size()), dwn(W), out(size_t(P) * 16), hcsc(size_t(P) * kS),
          w4r(size_t(P) * kS);
      R.put(R0);
      Rr.put(R0);
      dy.put(y);
      dw4.put(w4);
      dpart.put(part);
      dwn.put(wn);
      dJ.put(J);
      launch_inj(c.kind, c.write, P, n, c.from_partials ? nullptr : dw4.p, c.from_partials ? dpart.p : nullptr, R, dy,
                 dwn, c.folded ? nullptr : rh.p, dJ, out, c.folded ? hcsc.p : nullptr);

      // The write with the same raw coefficients, then the bf16 norm as a
      // block of the same width sums it.
      if (c.write) {
        // Reduces the 16 partial sums of a row to its four raw coefficients, so both kinds of case
        // reach the reference write with coefficients in w4r.
        if (c.from_partials)
          k_inj_psum_launch(dim3(hc_blocks256(4 * P)), dim3(256), 0, nullptr, dpart, w4r, P);
        else
          w4r.put(w4);
        k_gr_write_b_hc_bf16_launch(dim3(hc_blocks256(int64_t(P) * n)), dim3(256), 0, nullptr, w4r, Rr, dy, n, kS, P);
      }
      // Runs in the no-write cases too, where Rr still holds the initial streams.
      k_rmsnorm_zc_grouped_bf16_launch(dim3(uint32_t(kS * P)), dim3(256), 0, nullptr, Rr, dwn, rhr, n, kEps, kS,
                                       nullptr);
      // get() waits for the device before copying, so the launches above have finished by the time
      // the host reads their results.
      const auto streams = Rr.get();
      // In the no-write cases this checks that the fused kernel left the streams untouched.
      EXPECT_TRUE(same_bits(R.get(), streams));
      const auto rhat = rhr.get();
      if (!c.folded) {
        EXPECT_TRUE(same_bits(rh.get(), rhat));
      } else {
        // With rh null there is no R̂ to compare, so each stream's factor is recomputed on the
        // host from the updated streams. The comparison is exact and float sums depend on their
        // order, hence the 256 matching the block size of the launches.
        const auto sc = hcsc.get();
        std::vector<float> tmp(n);
        for (int p = 0; p < P; ++p)
          for (int s = 0; s < kS; ++s) {
            for (int j = 0; j < n; ++j) tmp[j] = bf16_to_f32(streams[size_t(p) * W + size_t(s) * n + j]);
            EXPECT_EQ(sc[size_t(p) * kS + s], hc_group_rinv(tmp.data(), n, kEps, 256)) << p << " " << s;
          }
      }
      // Partial sums: a double reference over the stored R̂ (f32 sums of n
      // products of magnitude ≤ 0.05·4: within 1e-5 of the sum of |terms|).
      const auto got = out.get();
      // Uses the reference R̂ in rhat, which exists in the folded cases as well. Entry p·16 + s·4
      // + k covers injection row k over the columns of stream s alone.
      for (int p = 0; p < P; ++p)
        for (int s = 0; s < kS; ++s)
          for (int k = 0; k < 4; ++k) {
            double want = 0, mag = 0;
            for (int j = 0; j < n; ++j) {
              // J has kS rows of W columns, with the streams side by side: for n = 512, stream 2
              // and j = 3 the column is 1027.
              const size_t col = size_t(s) * n + j;
              const double t = double(bf16_to_f32(J[size_t(k) * W + col])) * bf16_to_f32(rhat[size_t(p) * W + col]);
              want += t;
              mag += std::fabs(t);
            }
            // The bound scales with the sum of magnitudes, not with the result, since cancellation
            // can leave a small sum with the rounding error of large terms.
            ASSERT_NEAR(got[size_t(p) * 16 + s * 4 + k], want, 1e-5 * (1.0 + mag)) << p << " " << s << " " << k;
          }
    }
  }
}

// The normalised value a folded read rebuilds, on the host.
float folded(uint16_t raw, float scale, float w) { return bf16_to_f32(f32_to_bf16(bf16_to_f32(raw) * scale * (1.0f + w))); }

// Gives one product the raw streams with their factors and norm weights, and the other an R̂
// normalised beforehand on the host; the outputs must match exactly.
TEST(HcbKernels, DownNormalisingOnTheFlyEqualsDownOfTheStoredRhat) {
  const int H = 512, K = kS * H, N = 64;
  // 70 rows exceed the 64 that the grid assigns to a block, so a second, partly filled block takes
  // part.
  for (const int P : {1, 70}) {
    SCOPED_TRACE(P);
    const auto R = to_bf16(uniform(size_t(P) * K, -2.0f, 2.0f, 11));
    const auto sc = uniform(size_t(P) * kS, 0.3f, 3.0f, 12);
    const auto a = uniform(size_t(K), -0.05f, 0.05f, 13);
    Bf16Weight D(N, K, 0.05f, 14);
    std::vector<uint16_t> rh(R.size());
    // k / H picks the stream whose factor applies: column 1300 belongs to stream 2. folded()
    // already returns a bf16 value, so converting it again loses nothing.
    for (int p = 0; p < P; ++p)
      for (int k = 0; k < K; ++k)
        rh[size_t(p) * K + k] = f32_to_bf16(folded(R[size_t(p) * K + k], sc[size_t(p) * kS + k / H], a[k]));
    Dev<uint16_t> dR(R.size()), drh(rh.size());
    Dev<float> dsc(sc.size()), da(a.size()), y2(size_t(P) * N), y0(size_t(P) * N);
    dR.put(R);
    drh.put(rh);
    dsc.put(sc);
    da.put(a);
    // Both counts round up: N = 64 fits one span of 160 outputs, and P = 70 needs two spans of 64
    // rows, giving two blocks.
    const mm::Dim3 grid(uint32_t((N + 159) / 160) * uint32_t((P + 63) / 64)), block(128);
    k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 2, 1>(grid, block, 65152, nullptr, dR, D.words, y2, P, K, N, 1,
                                                            nullptr, nullptr, dsc, da, 0, 0, 0, 0, 0);
    k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 0, 1>(grid, block, 65152, nullptr, drh, D.words, y0, P, K, N, 1,
                                                            nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
    const auto got = y2.get();
    EXPECT_TRUE(same_bits(got, y0.get()));
    // An independent double product, since an error common to both kernel instances would pass the
    // bit comparison.
    for (int p = 0; p < P; ++p) {
      std::vector<double> x(K);
      for (int k = 0; k < K; ++k) x[k] = bf16_to_f32(rh[size_t(p) * K + k]);
      const auto want = D.mul(x);
      for (int i = 0; i < N; ++i) ASSERT_NEAR(got[size_t(p) * N + i], want[i], 1e-4) << p << " " << i;
    }
  }
}

// Compares one launch that goes straight from the activation to the combined row with a product
// that stores the gates in G, followed by the separate combine kernel.
TEST(HcbKernels, UpWithSigmoidAndCombineEqualsGatesThenCombine) {
  const int H = 512, N = kS * H, K = 64;
  // 130 rows go past one span of 128, so the last span holds just two rows.
  for (const int P : {3, 130}) {
    for (const bool fold : {false, true}) {
      SCOPED_TRACE(testing::Message() << "P " << P << (fold ? " folded" : " stored R̂"));
      const auto x = to_bf16(uniform(size_t(P) * K, -1.0f, 1.0f, 21));
      Bf16Weight U(N, K, 0.5f, 22);
      const auto raw = to_bf16(uniform(size_t(P) * N, -2.0f, 2.0f, 23));
      const auto sc = uniform(size_t(P) * kS, 0.3f, 3.0f, 24);
      const auto a = uniform(size_t(N), -0.05f, 0.05f, 25);
      // The R̂ the combine reads: the raw streams themselves, or their folded
      // normalisation.
      std::vector<uint16_t> rh = raw;
      if (fold)
        for (int p = 0; p < P; ++p)
          for (int k = 0; k < N; ++k)
            rh[size_t(p) * N + k] = f32_to_bf16(folded(raw[size_t(p) * N + k], sc[size_t(p) * kS + k / H], a[k]));
      Dev<uint16_t> dx(x.size()), draw(raw.size()), drh(rh.size()), xb1(size_t(P) * H), xb0(size_t(P) * H);
      Dev<float> dsc(sc.size()), da(a.size()), y1(size_t(P) * H), G(size_t(P) * N), y0(size_t(P) * H);
      dx.put(x);
      draw.put(raw);
      drh.put(rh);
      dsc.put(sc);
      da.put(a);
      // H / 32 = 16 equals N / 128, a span of 128 gates being 32 columns from each of four
      // streams. Folding passes the raw streams with factors and weights; otherwise R̂ is passed
      // and both pointers are null.
      k_gemm_wmma_launch<128, 128, 4, 2, 2, 4, 32, 256, 1, 1>(
          mm::Dim3(uint32_t((P + 127) / 128) * uint32_t(H / 32)), mm::Dim3(256), 41472, nullptr, dx, U.words, y1, P,
          K, N, 2, fold ? draw.p : drh.p, xb1, fold ? dsc.p : nullptr, fold ? da.p : nullptr, 0, 0, 0, 0, 0);
      // The reference product covers 256 gates per block, so it needs N / 256 = 8 blocks per span
      // of rows. It must precede the combine, which reads G.
      k_gemm_wmma_launch<128, 256, 2, 4, 4, 4, 32, 256, 0, 1>(
          mm::Dim3(uint32_t((P + 127) / 128) * uint32_t(N / 256)), mm::Dim3(256), 62464, nullptr, dx, U.words, G, P,
          K, N, 2, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
      k_gr_combine_b_hc_bf16_launch(dim3(uint32_t(P), 1), dim3(256), 0, nullptr, G, drh, y0, H, kS, P, xb0, H);
      EXPECT_TRUE(same_bits(y1.get(), y0.get()));
      // The bf16 copy of the result is a separate output of both routes, so it is compared on its
      // own.
      EXPECT_TRUE(same_bits(xb1.get(), xb0.get()));
    }
  }
}

}  // namespace

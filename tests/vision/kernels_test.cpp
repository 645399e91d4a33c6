// The tower's kernels one at a time on random data: conversions and splits
// bit for bit against the scalar rules, the rotary split against its formula,
// LayerNorm and attention against double references with stated tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/hip_runtime.h"
#include "vision/vit_kernels.h"
#include "vision/vit_math.h"

using namespace tolvex;

namespace {

// Linear congruential generator, so a seed fixes the data and a failure repeats. The top 24 bits
// of the state fit a float exactly, which puts the values in [-scale, scale).
std::vector<float> random(size_t n, uint32_t seed, float scale) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (float(s >> 8) / float(1u << 24) * 2.0f - 1.0f);
  }
  return v;
}

// Number of 256-thread blocks for n elements, rounded up: n = 1000 gives 1255 / 256 = 4 blocks,
// whose last one is partly past the end.
dim3 blocks(uint64_t n) { return dim3(uint32_t((n + 255) / 256)); }

}  // namespace

TEST(VitKernels, ConversionsAndSplits) {
  const uint64_t n = 1000;  // not a multiple of 16: the tail takes the scalar path
  std::vector<float> x = random(n, 1, 3.0f);
  x[3] = 1e-6f;     // fp16 subnormal
  x[5] = 70000.0f;  // beyond fp16
  x[7] = -0.0f;
  std::vector<uint16_t> hi(n), lo(n), h(n), g(n), gl(n), e(n), b(n);
  k_vit_f32_split_fp16_launch(blocks(n), dim3(256), 0, nullptr, x.data(), hi.data(), lo.data(), n);
  k_vit_f32_to_fp16_launch(blocks(n), dim3(256), 0, nullptr, x.data(), h.data(), n);
  k_vit_gelu_tanh_split_launch(blocks(n), dim3(256), 0, nullptr, x.data(), g.data(), gl.data(), n);
  k_vit_gelu_erf_fp16_launch(blocks(n), dim3(256), 0, nullptr, x.data(), e.data(), n);
  k_vit_f32_to_bf16_launch(blocks(n), dim3(256), 0, nullptr, x.data(), b.data(), n);
  // The launches are queued on the default stream; the outputs may be read only after this wait.
  hipStreamSynchronize(nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(h[i], vit_fp16(x[i])) << i;
    ASSERT_EQ(hi[i], vit_fp16(x[i])) << i;
    // The low half is the rounded remainder after hi, so it is recomputed from the hi just
    // checked. For x[5] hi is infinite and the remainder is minus infinity.
    ASSERT_EQ(lo[i], vit_fp16(x[i] - vit_fp16_to_f32(hi[i]))) << i;
    // The absolute term covers subnormals. 1e-6 is about 16.78 x 2^-24, so hi is 17 steps, the
    // remainder of -0.22 steps rounds to zero, and the error stays below the half step 2^-25.
    // Element 5 is left out because infinity plus minus infinity is NaN.
    if (i != 5) {  // hi + lo keeps about 22 bits
      EXPECT_LE(std::fabs(double(vit_fp16_to_f32(hi[i])) + vit_fp16_to_f32(lo[i]) - x[i]),
                0x1p-21 * std::fabs(x[i]) + 0x1p-25)
          << i;
    }
    // Both GELU halves split this f32 result, not x, so it is computed once and reused for the
    // remainder below.
    const float gt = vit_gelu_tanh(x[i]);
    ASSERT_EQ(g[i], vit_fp16(gt)) << i;
    ASSERT_EQ(gl[i], vit_fp16(gt - vit_fp16_to_f32(g[i]))) << i;
    ASSERT_EQ(e[i], vit_fp16(vit_gelu_erf(x[i]))) << i;
    ASSERT_EQ(b[i], vit_bf16_bits(x[i])) << i;
  }
  // A grid too small leaves the rest untouched, as on the device.
  std::vector<uint16_t> part(n, 0xABCD);
  k_vit_f32_to_fp16_launch(dim3(2), dim3(256), 0, nullptr, x.data(), part.data(), n);
  hipStreamSynchronize(nullptr);
  // Two blocks of 256 threads cover elements 0 to 511, so 512 must still hold the fill value.
  EXPECT_EQ(part[511], vit_fp16(x[511]));
  EXPECT_EQ(part[512], 0xABCD);
}

TEST(VitKernels, RotarySplitFollowsItsFormula) {
  const int P = 6, heads = 3, D = 16, H = heads * D, half = D / 2;
  const auto qkv = random(size_t(P) * 3 * H, 2, 2.0f);
  std::vector<float> cs, sn;
  VitDims d;
  d.hidden = H;
  d.heads = heads;
  d.head_dim = D;
  // The 2 x 3 grid gives P = 6 positions with D table entries per position.
  vit_rope_tables(d, 2, 3, cs, sn);
  std::vector<uint16_t> q(size_t(P) * H), k(size_t(P) * H), v(size_t(P) * H);
  // One block per position and head, with a thread for each of the half = 8 rotated pairs.
  k_vit_rope_qkv_launch(dim3(P, heads), dim3(half), 0, nullptr, qkv.data(), cs.data(), sn.data(), q.data(), k.data(),
                        v.data(), P, heads, D);
  hipStreamSynchronize(nullptr);
  for (int p = 0; p < P; ++p)
    for (int h = 0; h < heads; ++h)
      for (int j = 0; j < half; ++j) {
        const float c = cs[size_t(p * D + j)], s = sn[size_t(p * D + j)];
        // The table repeats its first half in the second, which is why one c and one s serve both
        // members of the pair (j, j + half).
        ASSERT_EQ(cs[size_t(p * D + j)], cs[size_t(p * D + j + half)]);
        for (int which = 0; which < 2; ++which) {
          // A row of qkv is H floats of q, then H of k, then H of v, each cut into heads of D.
          // With H = 48, position 1, k, head 2 starts at 144 + 48 + 32 = 224.
          const float* x = qkv.data() + size_t(p) * 3 * H + size_t(which) * H + size_t(h) * D;
          const uint16_t* o = (which ? k : q).data() + size_t(p) * H + size_t(h) * D;
          // Because the comparison is exact, the order of rounding matters: the sine product is
          // rounded first and the cosine product is fused into the sum. A plain a * c - b * s
          // could differ in the last bit.
          ASSERT_EQ(o[j], vit_fp16(std::fma(x[j], c, -(x[j + half] * s))));
          ASSERT_EQ(o[j + half], vit_fp16(std::fma(x[j + half], c, x[j] * s)));
        }
        // Values start 2 x H into the row and are rounded to fp16 without rotation.
        const float* xv = qkv.data() + size_t(p) * 3 * H + 2 * size_t(H) + size_t(h) * D;
        ASSERT_EQ(v[size_t(p) * H + size_t(h) * D + size_t(j)], vit_fp16(xv[j]));
      }
}

TEST(VitKernels, LayerNormAndPositions) {
  const int rows = 5, n = 72;
  auto x = random(size_t(rows) * n, 3, 4.0f);
  // Subtracting a mean near 10 cancels leading digits, which is the hard case for an f32 variance.
  for (auto& v : x) v += 10.0f;  // a large mean
  const auto w = random(n, 4, 1.0f), b = random(n, 5, 0.5f);
  std::vector<float> y(x.size());
  k_vit_layernorm_launch(dim3(rows), dim3(256), 0, nullptr, x.data(), y.data(), w.data(), b.data(), n, 1e-6f);
  hipStreamSynchronize(nullptr);
  for (int r = 0; r < rows; ++r) {
    // The reference uses the population variance (divided by n, not n - 1) and adds epsilon under
    // the square root, as the expected value below shows.
    double m = 0, var = 0;
    for (int c = 0; c < n; ++c) m += x[size_t(r * n + c)];
    m /= n;
    for (int c = 0; c < n; ++c) var += (x[size_t(r * n + c)] - m) * (x[size_t(r * n + c)] - m);
    var /= n;
    for (int c = 0; c < n; ++c) {
      const double want = (x[size_t(r * n + c)] - m) / std::sqrt(var + 1e-6) * w[size_t(c)] + b[size_t(c)];
      // f32 sums of n values near 10: relative error of the centred values
      // within a few hundred f32 ulps of the mean's magnitude.
      EXPECT_NEAR(y[size_t(r * n + c)], want, 1e-4) << r << "," << c;
    }
  }
  // Position rows: four fp16 rows weighted, added in f32.
  const int P = 3, cols = 20;
  std::vector<uint16_t> pos(size_t(9) * cols);
  // Multiples of 1/8 between -1 and 1 are exact in fp16, so storing the table adds no error.
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = vit_fp16(float(i % 17) / 8.0f - 1.0f);
  // Four table rows per position, with weights at the same places in wts. Position 1 names row 8
  // four times with weights 1, 0, 0, 0, so it must get that row once.
  const std::vector<int32_t> idx{0, 1, 3, 4, 8, 8, 8, 8, 2, 5, 0, 7};
  const std::vector<float> wts{0.25f, 0.25f, 0.25f, 0.25f, 1, 0, 0, 0, 0.5f, 0.125f, 0.125f, 0.25f};
  std::vector<float> xp(size_t(P) * cols, 1.0f);
  k_vit_pos_embed_launch(dim3(P), dim3(256), 0, nullptr, xp.data(), pos.data(), idx.data(), wts.data(), P, cols);
  hipStreamSynchronize(nullptr);
  for (int p = 0; p < P; ++p)
    for (int c = 0; c < cols; ++c) {
      // Starts at 1 because the kernel adds to what xp already holds.
      double want = 1.0;
      for (int j = 0; j < 4; ++j)
        want += double(wts[size_t(4 * p + j)]) * vit_fp16_to_f32(pos[size_t(idx[size_t(4 * p + j)] * cols + c)]);
      EXPECT_NEAR(xp[size_t(p * cols + c)], want, 1e-6) << p << "," << c;
    }
}

TEST(VitKernels, AttentionAgainstDouble) {
  // 150 queries: two tiles of 128, keys not a multiple of 16.
  const int P = 150, heads = 2, D = 24, H = heads * D;
  const auto qf = random(size_t(P) * H, 6, 2.0f), kf = random(size_t(P) * H, 7, 2.0f),
             vf = random(size_t(P) * H, 8, 1.0f);
  std::vector<uint16_t> q(qf.size()), k(kf.size()), v(vf.size());
  // The reference reads these rounded fp16 values back, so input rounding does not count as kernel
  // error.
  for (size_t i = 0; i < q.size(); ++i) {
    q[i] = vit_fp16(qf[i]);
    k[i] = vit_fp16(kf[i]);
    v[i] = vit_fp16(vf[i]);
  }
  const float scale = float(1.0 / std::sqrt(double(D)));
  // An output the kernel fails to write stays NaN, and EXPECT_NEAR fails on NaN.
  std::vector<float> out(size_t(P) * H, NAN);
  // (150 + 127) / 128 = 2 query tiles per head; the second holds the remaining 22 queries.
  k_vit_flash_wmma_db_launch(dim3((P + 127) / 128, heads), dim3(256), 0, nullptr, q.data(), k.data(), v.data(),
                             out.data(), P, scale, heads, D);
  hipStreamSynchronize(nullptr);
  std::vector<double> s(P);
  for (int h = 0; h < heads; ++h)
    for (int i = 0; i < P; ++i) {
      double mx = -1e300, sum = 0;
      for (int j = 0; j < P; ++j) {
        double dot = 0;
        for (int c = 0; c < D; ++c)
          dot += double(vit_fp16_to_f32(q[size_t(i * H + h * D + c)])) * vit_fp16_to_f32(k[size_t(j * H + h * D + c)]);
        s[size_t(j)] = dot * scale;
        mx = std::max(mx, s[size_t(j)]);
      }
      // Softmax with the maximum subtracted: the largest term is exp(0) = 1, so nothing overflows
      // and the sum is at least 1. The assignment inside the sum leaves the unnormalised weights
      // in s for the loop below.
      for (int j = 0; j < P; ++j) sum += (s[size_t(j)] = std::exp(s[size_t(j)] - mx));
      for (int c = 0; c < D; ++c) {
        double want = 0, mag = 0;
        for (int j = 0; j < P; ++j) {
          want += s[size_t(j)] / sum * vit_fp16_to_f32(v[size_t(j * H + h * D + c)]);
          // The tolerance scales with the weighted mean of |v|, since want itself can cancel to
          // near zero while the rounding errors do not.
          mag += s[size_t(j)] / sum * std::fabs(vit_fp16_to_f32(v[size_t(j * H + h * D + c)]));
        }
        // The probabilities are rounded to fp16 (relative 2^-11 each, the
        // normaliser from the same rounded values): within 2 x 2^-11 of the
        // weighted magnitude.
        EXPECT_NEAR(out[size_t(i * H + h * D + c)], want, 2 * 0x1p-11 * mag + 1e-6) << i << "," << h << "," << c;
      }
    }
}

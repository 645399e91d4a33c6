// Hyper-connection kernels over P rows (model/hc_batch.h).
#include <algorithm>
#include <cmath>

#include "matmul/launch_glue.h"
#include "matmul/simd.h"
#include "model/hc.h"
#include "model/hc_batch.h"
#include "platform/vec_math.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::launch;

namespace {

// For a very negative v the exponential overflows to infinity and the result is 0, not NaN.
inline float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Rows of a flat range [lo, hi) of P·n items, each row's own column range.
template <class F>
void for_rows(int64_t total, int n, F&& f) {
  // Rounded up, so a partial last row still gets its call: total 10 with n 4 gives three rows of
  // 4, 4 and 2 columns. A total of 0 gives no rows; n must be positive, as it is the divisor.
  const int64_t rows = (total + n - 1) / n;
  parallel_for(0, rows, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t p = lo; p < hi; ++p) f(p, std::min<int64_t>(n, total - p * n));
  });
}

// Columns [c0, c1) of one row of the combine: x = inv · Σ_s g_s · R̂_s with
// g = sigmoid(G) (or G itself), in stream order, and its bf16 copy when xb is
// given; R̂ f32 or bf16 (RT). One value at a time; the wide body below computes
// the same operations sixteen columns at once.
template <bool kSigmoid, class RT>
void combine_cols(const float* Gp, const RT* Rp, float* xp, uint16_t* xb, int64_t c0, int64_t c1, int64_t n,
                  int streams, float inv) {
  // Stream s of column j sits at s · n + j in both inputs. The sum runs in stream order because
  // float addition depends on order, and the wide body has to reach the same bits.
  for (int64_t j = c0; j < c1; ++j) {
    float acc = 0.0f;
    for (int s = 0; s < streams; ++s) {
      const float g = kSigmoid ? sigmoidf(Gp[int64_t(s) * n + j]) : Gp[int64_t(s) * n + j];
      float r;
      // The element size picks the branch at compile time: two bytes means bf16, which is widened
      // before the multiply.
      if constexpr (sizeof(RT) == 2)
        r = bf16_to_f32(Rp[int64_t(s) * n + j]);
      else
        r = Rp[int64_t(s) * n + j];
      acc += g * r;
    }
    const float v = inv * acc;
    xp[j] = v;
    // The bf16 copy rounds the finished f32 value, so both outputs come from one sum.
    if (xb) xb[j] = f32_to_bf16(v);
  }
}

#if defined(TVX_EXPF_WIDE_BODY)
// The two overloads let combine_cols_wide load sixteen f32 or sixteen bf16 values through the same
// call.
TVX_EXPF_WIDE inline __m512 widen_lanes(const float* p) { return _mm512_loadu_ps(p); }
// A bf16 value is the upper half of an f32, so zero-extending and shifting left by 16 widens it
// exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
TVX_EXPF_WIDE inline __m512 widen_lanes(const uint16_t* p) {
  return _mm512_castsi512_ps(
      _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
}

// combine_cols with sixteen columns per step (the exponentials through the
// lanes' expf, which gives the library's values): the same values.
template <bool kSigmoid, class RT>
TVX_EXPF_WIDE void combine_cols_wide(const float* Gp, const RT* Rp, float* xp, uint16_t* xb, int64_t c0, int64_t c1,
                                     int64_t n, int streams, float inv) {
  const __m512 vinv = _mm512_set1_ps(inv);
  int64_t j = c0;
  for (; j + 16 <= c1; j += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (int s = 0; s < streams; ++s) {
      __m512 g = _mm512_loadu_ps(Gp + int64_t(s) * n + j);
      if constexpr (kSigmoid) g = platform::sigmoid16(g);
      // A multiply followed by an add, the same two steps as the scalar acc += g * r, with the
      // streams in the same order.
      acc = _mm512_add_ps(acc, _mm512_mul_ps(g, widen_lanes(Rp + int64_t(s) * n + j)));
    }
    const __m512 v = _mm512_mul_ps(vinv, acc);
    _mm512_storeu_ps(xp + j, v);
    if (xb) {
      // f32_to_bf16 on the lanes: (b + 0x7FFF + bit 16 of b) >> 16.
      const __m512i b = _mm512_castps_si512(v);
      // The odd bit makes ties round to even. 0x3F808000 has an even upper half and gives 0x3F80;
      // 0x3F818000 has an odd one, gets one more added and carries to 0x3F82.
      const __m512i odd = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, b, 16), _mm512_set1_epi32(1));
      const __m512i h =
          _mm512_maskz_srli_epi32(0xFFFF, _mm512_add_epi32(_mm512_add_epi32(b, _mm512_set1_epi32(0x7FFF)), odd), 16);
      // After the logical shift each lane is at most 0xFFFF, so narrowing to 16 bits drops
      // nothing.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(xb + j), _mm512_maskz_cvtepi32_epi16(0xFFFF, h));
    }
  }
  // Finishes the columns that do not fill a step of sixteen: for [0, 40) the loop above covers 0
  // to 31 and this call 32 to 39.
  combine_cols<kSigmoid>(Gp, Rp, xp, xb, j, c1, n, streams, inv);
}
#endif

// Columns [c0, c1) of row p of the combine, on the wide lanes when they give
// the library's exponentials.
template <bool kSigmoid, class RT>
void combine_row(const float* G, const RT* Rhat, float* x, uint16_t* x_bf16, int64_t p, int64_t c0, int64_t c1,
                 int n, int streams) {
  // Turns the sum over the streams into their mean, whatever their count.
  const float inv = 1.0f / float(streams);
  const int64_t width = int64_t(streams) * n;
  // G and R̂ hold all streams of a row side by side, x only one row of n. With n 4 and four
  // streams, row 2 starts at 32 in G and R̂ but at 8 in x.
  const float* Gp = G + p * width;
  const RT* Rp = Rhat + p * width;
  float* xp = x + p * n;
  // Null stays null rather than being offset, because the combine tests this pointer to decide
  // whether to write the copy.
  uint16_t* xb = x_bf16 ? x_bf16 + p * n : nullptr;
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return combine_cols_wide<kSigmoid>(Gp, Rp, xp, xb, c0, c1, n, streams, inv);
#endif
  combine_cols<kSigmoid>(Gp, Rp, xp, xb, c0, c1, n, streams, inv);
}

}  // namespace

// The one-token combine is row 0 of the batched one, so both share their arithmetic. G must
// already hold the gates: hc_read_token applies the sigmoid in place before it gets here.
void hc_combine_cols(const float* G, const float* Rhat, float* x, int64_t cols, int n, int streams) {
  combine_row<false>(G, Rhat, x, nullptr, 0, 0, cols, n, streams);
}

namespace {

// One stream of one row: the write, then the zero-centred norm of the
// updated values. Stream values are f32 (T = float) or bf16 (T = uint16_t,
// rounded after the update, and the norm reads the rounded values).
template <class T>
void scatter_norm_stream(float c, T* Rs, const float* y, const float* ws, int n, float eps, int lanes, float* Rhat,
                         uint16_t* Rhat_bf16, float* tmp) {
  // The norm factor needs the whole updated stream, so the update and the scaling are two separate
  // passes, with tmp carrying the updated values between them.
  for (int j = 0; j < n; ++j) {
    if constexpr (sizeof(T) == 4) {
      Rs[j] += c * y[j];
      tmp[j] = Rs[j];
    } else {
      Rs[j] = f32_to_bf16(bf16_to_f32(Rs[j]) + c * y[j]);
      // Reads back the rounded value, so the norm matches what is stored in the stream and not the
      // sum before rounding.
      tmp[j] = bf16_to_f32(Rs[j]);
    }
  }
  // The lane count sets the order in which the squares are added, so another block width can
  // change the last bits of the result.
  const float r = hc_group_rinv(tmp, n, eps, lanes);
  for (int j = 0; j < n; ++j) {
    // The weight is stored as an offset from 1: a zero entry leaves the normalized value as it is.
    const float v = tmp[j] * r * (1.0f + ws[j]);
    // Either output may be null, and the callers below pass null for the form they do not produce.
    if (Rhat) Rhat[j] = v;
    if (Rhat_bf16) Rhat_bf16[j] = f32_to_bf16(v);
  }
}

// Largest stream the per-stream scratch of the bf16 kernels holds (the
// shape's hidden size is at most 4096).
constexpr int kMaxStream = 4096;

}  // namespace

void k_rmsnorm_zc_grouped_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* in,
                                      const float* w, uint16_t* out, int n, float eps, int groups, float* out_f32) {
  launch("k_rmsnorm_zc_grouped_bf16", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // The scratch row is a fixed array of kMaxStream values, so a longer group is refused and
    // nothing is written.
    if (groups <= 0 || n <= 0 || n > kMaxStream) return;
    const int64_t blocks = int64_t(d.grid.x) * d.grid.y;
    const int lanes = int(d.block.x);
    parallel_for(0, blocks, 1, [&](int64_t lo, int64_t hi) {
      // Declared inside the share, so threads working in parallel do not overwrite each other's
      // scratch.
      float tmp[kMaxStream];
      for (int64_t b = lo; b < hi; ++b) {
        const int64_t at = b * int64_t(n);
        // Block b is one group of one row, and its weights repeat with every row: with four
        // groups, block 6 is group 2 of row 1.
        const float* wg = w + (b % groups) * n;
        // The whole group is widened before any output is written, so out may be the same buffer
        // as in.
        for (int i = 0; i < n; ++i) tmp[i] = bf16_to_f32(in[at + i]);
        const float r = hc_group_rinv(tmp, n, eps, lanes);
        for (int i = 0; i < n; ++i) {
          const float v = tmp[i] * r * (1.0f + wg[i]);
          out[at + i] = f32_to_bf16(v);
          if (out_f32) out_f32[at + i] = v;
        }
      }
    });
  });
}

// With kSigmoid the kernel takes raw logits in G; without it G must already hold the gates.
template <bool kSigmoid>
void k_gr_combine_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G, const float* Rhat,
                           float* x, int n, int streams, int P, uint16_t* x_bf16) {
  launch(kSigmoid ? "k_gr_combine_b<true>" : "k_gr_combine_b<false>", grid, block, shmem, stream,
         [=](const platform::LaunchDims& d) {
           for_rows(platform::launch_reach(d, int64_t(P) * n), n, [&](int64_t p, int64_t cols) {
             // The variant without the sigmoid ignores x_bf16 even when one is passed.
             combine_row<kSigmoid>(G, Rhat, x, kSigmoid ? x_bf16 : nullptr, p, 0, cols, n, streams);
           });
         });
}

// The template body is visible only here, so callers in other source files link against these two
// instantiations.
template void k_gr_combine_b_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int,
                                           int, int, uint16_t*);
template void k_gr_combine_b_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int, int,
                                          int, uint16_t*);

void k_gr_combine_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G,
                                   const uint16_t* Rhat_bf16, float* x, int n, int streams, int P, uint16_t* x_bf16,
                                   int cols_per_block) {
  launch("k_gr_combine_b_hc_bf16", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // The grid's x counts rows and its y counts column slices of a row; capping at P keeps surplus
    // blocks off the buffers.
    const int64_t rows = std::min<int64_t>(d.grid.x, P), slices = d.grid.y;
    parallel_for(0, rows * slices, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t job = lo; job < hi; ++job) {
        const int64_t p = job / slices, b = job % slices;
        const int64_t c0 = b * cols_per_block, c1 = std::min<int64_t>(n, c0 + cols_per_block);
        // With n 1000 and 256 columns per block, slice 3 covers 768 to 999 and a slice 4 would
        // start at 1024, past the end, and is skipped. Slices write disjoint columns, so their
        // order does not matter.
        if (c0 < c1) combine_row<true>(G, Rhat_bf16, x, x_bf16, p, c0, c1, n, streams);
      }
    });
  });
}

void k_gr_write_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                         const float* y, int n, int streams, int P) {
  launch("k_gr_write_b", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t width = int64_t(streams) * n;
    for_rows(platform::launch_reach(d, int64_t(P) * n), n, [&](int64_t p, int64_t cols) {
      for (int s = 0; s < streams; ++s) {
        // w4 holds one logit per stream and row, so row p starts at p · streams.
        const float c = hc_inject_coef(w4[p * streams + s]);
        float* Rs = R + p * width + int64_t(s) * n;
        const float* yp = y + p * n;
        // All streams of a row take the same y, each with its own coefficient. The length is cols,
        // not n, because the last row may be only partly covered.
        mm::axpy(c, yp, Rs, cols);
      }
    });
  });
}

void k_gr_write_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, uint16_t* R,
                                 const float* y, int n, int streams, int P) {
  launch("k_gr_write_b_hc_bf16", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t width = int64_t(streams) * n;
    for_rows(platform::launch_reach(d, int64_t(P) * n), n, [&](int64_t p, int64_t cols) {
      for (int s = 0; s < streams; ++s) {
        const float c = hc_inject_coef(w4[p * streams + s]);
        uint16_t* Rs = R + p * width + int64_t(s) * n;
        const float* yp = y + p * n;
        // Each update rounds back to bf16, so a small addend can vanish: near 256 neighbouring
        // values are 2 apart, and adding 0.5 leaves 256. scatter_norm_stream updates with the same
        // expression.
        for (int64_t j = 0; j < cols; ++j) Rs[j] = f32_to_bf16(bf16_to_f32(Rs[j]) + c * yp[j]);
      }
    });
  });
}

void k_inj_psum_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* partials, float* w4,
                       int P) {
  launch("k_inj_psum", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, 4 * int64_t(P));
    // Each row has 16 partials, four groups of four streams, and output i adds its stream's value
    // from each group. For i 6 that is row 1, stream 2: partials 18, 22, 26 and 30.
    for (int64_t i = 0; i < m; ++i) {
      const float* part = partials + (i / 4) * 16;
      const int64_t k = i % 4;
      // The parentheses fix the order of the additions and with it the rounding.
      w4[i] = ((part[k] + part[4 + k]) + part[8 + k]) + part[12 + k];
    }
  });
}

template <bool kBf16>
void k_gr_scatter_norm_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                                const float* y, const float* wnorm, float* Rhat, int n, int streams, int P, float eps,
                                uint16_t* Rhat_bf16) {
  launch(kBf16 ? "k_gr_scatter_norm_b<true>" : "k_gr_scatter_norm_b<false>", grid, block, shmem, stream,
         [=](const platform::LaunchDims& d) {
           if (n <= 0 || n > kMaxStream) return;
           // Blocks beyond the P · streams units are dropped, so a larger grid stays inside the
           // buffers.
           const int64_t blocks = std::min<int64_t>(int64_t(d.grid.x) * d.grid.y, int64_t(P) * streams);
           const int lanes = int(d.block.x);
           parallel_for(0, blocks, 1, [&](int64_t lo, int64_t hi) {
             float tmp[kMaxStream];
             for (int64_t b = lo; b < hi; ++b) {
               // Block b is one stream of one row: with four streams, block 9 is stream 1 of row
               // 2. It writes only its own n values of R and R̂, while y is shared by the row's
               // streams and only read.
               const int64_t p = b / streams, s = b % streams;
               const int64_t at = b * int64_t(n);
               scatter_norm_stream<float>(hc_inject_coef(w4[b]), R + at, y + p * n, wnorm + s * n, n, eps, lanes,
                                          Rhat + at, kBf16 ? Rhat_bf16 + at : nullptr, tmp);
             }
           });
         });
}

template void k_gr_scatter_norm_b_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, float*, const float*,
                                                const float*, float*, int, int, int, float, uint16_t*);
template void k_gr_scatter_norm_b_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, float*, const float*,
                                               const float*, float*, int, int, int, float, uint16_t*);

namespace {

// Streams [s0, s1) of rows given by `blocks` jobs of `per` streams each.
void scatter_norm_bf16(const platform::LaunchDims& d, int per, const float* w4, uint16_t* R, const float* y,
                       const float* wnorm, uint16_t* Rhat_bf16, int n, int streams, int P, float eps) {
  if (n <= 0 || n > kMaxStream) return;
  const int64_t units = int64_t(P) * streams;
  // Rounded up to cover all units. With P 3 and four streams there are 12 units: 12 blocks when
  // per is 1, 3 blocks when per is 4.
  const int64_t blocks = std::min<int64_t>(int64_t(d.grid.x) * d.grid.y, (units + per - 1) / per);
  const int lanes = int(d.block.x);
  parallel_for(0, blocks, 1, [&](int64_t lo, int64_t hi) {
    float tmp[kMaxStream];
    // The inner bound is capped at the unit count, so a last block with fewer than per units stops
    // at the end.
    for (int64_t b = lo; b < hi; ++b)
      for (int64_t u = b * per; u < std::min<int64_t>(units, (b + 1) * per); ++u) {
        const int64_t p = u / streams, s = u % streams;
        const int64_t at = u * int64_t(n);
        // No f32 output here: the normalized values are kept only as bf16.
        scatter_norm_stream<uint16_t>(hc_inject_coef(w4[u]), R + at, y + p * n, wnorm + s * n, n, eps, lanes, nullptr,
                                      Rhat_bf16 + at, tmp);
      }
  });
}

}  // namespace

void k_gr_scatter_norm_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                        uint16_t* R, const float* y, const float* wnorm, uint16_t* Rhat_bf16, int n,
                                        int streams, int P, float eps) {
  launch("k_gr_scatter_norm_b_hc_bf16", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // One stream per block, so the grid needs P · streams blocks to cover the chunk.
    scatter_norm_bf16(d, 1, w4, R, y, wnorm, Rhat_bf16, n, streams, P, eps);
  });
}

void k_gr_scatter_norm_b_hc_bf16_f4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                           uint16_t* R, const float* y, const float* wnorm, uint16_t* Rhat_bf16, int n,
                                           int streams, int P, float eps) {
  launch("k_gr_scatter_norm_b_hc_bf16_f4", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // One block handles all streams of a row, so P blocks are enough. The values equal those of
    // the one-stream form at the same block width, since each stream is still computed on its own.
    scatter_norm_bf16(d, streams, w4, R, y, wnorm, Rhat_bf16, n, streams, P, eps);
  });
}

void k_hc_mixcomb_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* partials,
                         const float* scales, uint16_t* out, int P, int n) {
  launch("k_hc_mixcomb", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // The partials are four planes of P x n, one after another. With P 2 and n 3, plane 1, row 1,
    // column 0 is at 6 + 3 = 9.
    const int64_t stride = int64_t(P) * n;
    for_rows(platform::launch_reach(d, stride), n, [&](int64_t p, int64_t cols) {
      const float* sc = scales + 4 * p;
      for (int64_t c = 0; c < cols; ++c) {
        float acc = 0.0f;
        for (int s = 0; s < 4; ++s) acc += sc[s] * partials[s * stride + p * n + c];
        // A quarter of the scaled sum goes through v / (1 + exp(−v)), as in the one-token read,
        // which passes 0.25 to k_silu_scale_launch. A sum of 4 gives v = 1 and about 0.731.
        const float v = 0.25f * acc;
        out[p * n + c] = f32_to_bf16(v / (1.0f + std::exp(-v)));
      }
    });
  });
}

void k_scale_cols_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, uint16_t* W, const float* scale,
                              int rows, int cols) {
  launch("k_scale_cols_bf16", grid, block, shmem, stream, [=] {
    // Every element, whatever the grid: the kernel strides over the matrix.
    for_rows(int64_t(rows) * cols, cols, [&](int64_t r, int64_t n) {
      uint16_t* Wr = W + r * cols;
      // Scales in place, so a second launch would apply the factor again. The scale is an offset
      // from 1, shared by all rows: 0 keeps a column, 0.5 multiplies it by 1.5.
      for (int64_t c = 0; c < n; ++c) Wr[c] = f32_to_bf16(bf16_to_f32(Wr[c]) * (1.0f + scale[c]));
    });
  });
}

}  // namespace tolvex

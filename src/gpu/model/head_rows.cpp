// The output head for several rows (model/head_rows.h).
#include "model/head_rows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstring>
#include <string>

#include "core/format_traits.h"
#include "matmul/gemm.h"
#include "matmul/rowdot.h"
#include "platform/thread_pool.h"

namespace tolvex {

void head_logits(HcRowsCtx& c, const HcSite& mixer, const WeightView& lm_head, float* logits, int n) {
  if (n <= 0) return;
  if (n > kHeadMaxRows)
    throw std::out_of_range("head_logits: " + std::to_string(n) + " rows, at most " + std::to_string(kHeadMaxRows));
  hc_pre(c, mixer, n);
  head_rows_logits(c.m, lm_head, c.m.d_xb, uint64_t(c.hp.hidden), logits, n);
}

namespace {

constexpr int kTileRows = 4;    // weight rows of a register tile
constexpr int kTileActs = 6;    // activation rows of a register tile

#if defined(TVX_WIDE_BODY)
// Set h's lane sums of weight rows r .. r + R − 1 against activation rows
// 0 .. P − 1 (units h, h + 2, ... in order), into s[i][p].
template <int R, int P>
TVX_WIDE void head_tile_set(const uint16_t* w, uint64_t K, uint64_t r, const float* x, uint64_t ldx, int h,
                            float (*s)[P][16]) {
  const uint64_t U = K / 16;
  __m512 A[R][P];
  for (int i = 0; i < R; ++i)
    for (int p = 0; p < P; ++p) A[i][p] = _mm512_setzero_ps();
  const uint16_t* row = w + r * K;
  for (uint64_t u = uint64_t(h); u < U; u += 2) {
    __m512 wv[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) wv[i] = _mm512_castsi512_ps(_mm512_maskz_slli_epi32(
        0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                    row + uint64_t(i) * K + 16 * u))), 16));
    _Pragma("GCC unroll 8") for (int p = 0; p < P; ++p) {
      const __m512 xv = _mm512_loadu_ps(x + uint64_t(p) * ldx + 16 * u);
      _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) A[i][p] = _mm512_fmadd_ps(wv[i], xv, A[i][p]);
    }
  }
  for (int i = 0; i < R; ++i)
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(s[i][p], A[i][p]);
}

// One tile: both sets, then each value finished as the row dot finishes it.
template <int R, int P>
void head_tile(const mm::RowBf16& f, uint64_t r, const float* x, uint64_t ldx, float* y, uint64_t V) {
  float s0[R][P][16], s1[R][P][16];
  head_tile_set<R, P>(f.w, f.K, r, x, ldx, 0, s0);
  head_tile_set<R, P>(f.w, f.K, r, x, ldx, 1, s1);
  for (int i = 0; i < R; ++i)
    for (int p = 0; p < P; ++p) {
      mm::v16f a[2];
      std::memcpy(&a[0], s0[i][p], 64);
      std::memcpy(&a[1], s1[i][p], 64);
      y[uint64_t(p) * V + r + uint64_t(i)] = f.finish(r + uint64_t(i), a, x + uint64_t(p) * ldx);
    }
}

template <int R>
void head_tile_any(const mm::RowBf16& f, uint64_t r, const float* x, uint64_t ldx, float* y, uint64_t V, int P) {
  switch (P) {
    case 1: return head_tile<R, 1>(f, r, x, ldx, y, V);
    case 2: return head_tile<R, 2>(f, r, x, ldx, y, V);
    case 3: return head_tile<R, 3>(f, r, x, ldx, y, V);
    case 4: return head_tile<R, 4>(f, r, x, ldx, y, V);
    case 5: return head_tile<R, 5>(f, r, x, ldx, y, V);
    default: return head_tile<R, kTileActs>(f, r, x, ldx, y, V);
  }
}
#endif

}  // namespace

void k_head_bf16_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* w, uint64_t V,
                             uint64_t K, const float* x, uint64_t ldx, float* y, int n) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
#if defined(TVX_WIDE_BODY)
    const mm::RowBf16 f{w, K};
    const uint64_t reach = std::min<uint64_t>(V, uint64_t(d.grid.x) * kHeadBlockRows);
    const int64_t blocks = int64_t((reach + kHeadBlockRows - 1) / kHeadBlockRows);
    // A block's weight rows, four at a time, each against every activation
    // row: the four rows (16 KiB at the model's width) stay in the first-level
    // cache while the activations stream from the second.
    parallel_for(0, blocks, 1, [&](int64_t b0, int64_t b1) {
      const uint64_t e = std::min<uint64_t>(reach, uint64_t(b1) * kHeadBlockRows);
      uint64_t r = uint64_t(b0) * kHeadBlockRows;
      for (; r + kTileRows <= e; r += kTileRows)
        for (int p = 0; p < n; p += kTileActs)
          head_tile_any<kTileRows>(f, r, x + uint64_t(p) * ldx, ldx, y + uint64_t(p) * V, V,
                                   std::min(kTileActs, n - p));
      for (; r < e; ++r)
        for (int p = 0; p < n; p += kTileActs)
          head_tile_any<1>(f, r, x + uint64_t(p) * ldx, ldx, y + uint64_t(p) * V, V, std::min(kTileActs, n - p));
    });
#else
    (void)d, (void)w, (void)V, (void)K, (void)x, (void)ldx, (void)y, (void)n;
#endif
  });
}

bool head_bf16_rows_apply(const GemmCtx& m, const WeightView& lm_head, const float* x, uint64_t ldx, const float* y) {
  // The conditions under which gemvmr runs a bf16 weight through its 32-row
  // kernel with f32 activations (the row dot this kernel reproduces).
  if (!mm::wide_unit() || m.psw.no_gemvmr || lm_head.dtype != int32_t(kDtypeBf16)) return false;
  if (lm_head.cols % 8 != 0 || ldx % 4 != 0) return false;
  if (reinterpret_cast<uintptr_t>(x) % 16 || reinterpret_cast<uintptr_t>(y) % 16) return false;
  if (m.dense_q8g32 && lm_head.rows < 64 && lm_head.cols >= 2048) return false;
  return true;
}

void head_rows_logits(GemmCtx& m, const WeightView& lm_head, const float* x, uint64_t H, float* logits, int n) {
  const uint64_t V = lm_head.rows;
  // As many rows a product as the multi-row products take (the weight read
  // once for all of them); every count gives each row the same bits.
  const int step = gemvmr_rows(m);
  for (int r0 = 0; r0 < n; r0 += step) {
    const int rows = std::min(step, n - r0);
    if (lm_head.gemvmr(m, x + uint64_t(r0) * H, logits + uint64_t(r0) * V, rows, H, false)) continue;
    for (int i = 0; i < rows; ++i) lm_head.gemv(m, x + uint64_t(r0 + i) * H, logits + uint64_t(r0 + i) * V);
  }
}

void k_batch_nll_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits, int vocab,
                        const int32_t* targets, float* out) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t rows = std::min<int64_t>(d.grid.x, kHeadMaxRows);
    const int64_t V = vocab;
    // A row is a few hundred thousand exponentials: rows are split over the
    // pool, and each row's columns over 16 slices so a handful of rows still
    // fills it. Slice sums are added in slice order, so the result does not
    // depend on the thread count.
    constexpr int64_t kSlices = 16;
    const int64_t width = (V + kSlices - 1) / kSlices;
    float maxima[kHeadMaxRows];
    double sums[kHeadMaxRows * kSlices];
    parallel_for(0, rows, 1, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        const float* x = logits + r * V;
        float m = x[0];
        for (int64_t v = 1; v < V; ++v) m = x[v] > m ? x[v] : m;
        maxima[size_t(r)] = m;
      }
    });
    parallel_for(0, rows * kSlices, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / kSlices, lo = (job % kSlices) * width, hi = std::min(V, lo + width);
        const float* x = logits + r * V;
        const double m = maxima[size_t(r)];
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int64_t v = lo;
        for (; v + 4 <= hi; v += 4) {
          s0 += std::exp(double(x[v]) - m);
          s1 += std::exp(double(x[v + 1]) - m);
          s2 += std::exp(double(x[v + 2]) - m);
          s3 += std::exp(double(x[v + 3]) - m);
        }
        for (; v < hi; ++v) s0 += std::exp(double(x[v]) - m);
        sums[size_t(job)] = (s0 + s1) + (s2 + s3);
      }
    });
    for (int64_t r = 0; r < rows; ++r) {
      double s = 0;
      for (int64_t k = 0; k < kSlices; ++k) s += sums[size_t(r * kSlices + k)];
      const double m = maxima[size_t(r)];
      out[r] = float(m + std::log(s) - double(logits[r * V + targets[r]]));
    }
  });
}

}  // namespace tolvex

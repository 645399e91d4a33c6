// The output head for several rows (model/head_rows.h).
#include "model/head_rows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/thread_pool.h"

namespace tolvex {

void head_logits(HcRowsCtx& c, const HcSite& mixer, const WeightView& lm_head, float* logits, int n) {
  if (n <= 0) return;
  if (n > kHeadMaxRows)
    throw std::out_of_range("head_logits: " + std::to_string(n) + " rows, at most " + std::to_string(kHeadMaxRows));
  hc_pre(c, mixer, n);
  head_rows_logits(c.m, lm_head, c.m.d_xb, uint64_t(c.hp.hidden), logits, n);
}

void head_rows_logits(GemmCtx& m, const WeightView& lm_head, const float* x, uint64_t H, float* logits, int n) {
  const uint64_t V = lm_head.rows;
  for (int r0 = 0; r0 < n; r0 += 8) {
    const int rows = std::min(8, n - r0);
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

// Argmax kernels (routes and tie rules in model/argmax.h).
#include <algorithm>
#include <cstring>

#include "model/argmax.h"
#include "platform/thread_pool.h"
#include "weights/globals.h"

namespace tolvex {

void k_argmax_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* row, int n, int* out) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // One block; its lanes as the device runs them (the tie rule depends on
    // which lane saw a column).
    const int lanes = static_cast<int>(d.block.x);
    float val[1024];
    int col[1024];
    for (int t = 0; t < lanes; ++t) {
      val[t] = -1e30f;
      col[t] = 0;
    }
    // Lane t sees columns t, t + lanes, ... in ascending order.
    for (int c0 = 0; c0 < n; c0 += lanes) {
      const int m = std::min(lanes, n - c0);
      for (int t = 0; t < m; ++t)
        if (row[c0 + t] > val[t]) {
          val[t] = row[c0 + t];
          col[t] = c0 + t;
        }
    }
    // Pairs at doubling distances, so each surviving lane stands for a
    // contiguous range of lanes and a tie keeps the lower range: the lowest
    // lane holding the maximum wins.
    for (int s = 1; s < lanes; s *= 2)
      for (int t = 0; t + s < lanes; t += 2 * s)
        if (val[t + s] > val[t]) {
          val[t] = val[t + s];
          col[t] = col[t + s];
        }
    *out = col[0];
  });
}

void k_argmax_p1_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits, int n,
                        uint64_t* partials) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t slices = d.grid.x;
    const int64_t rows = d.grid.y;
    const int64_t chunk = (int64_t(n) + slices - 1) / slices;
    parallel_for(0, rows * slices, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / slices;
        const int64_t s = job % slices;
        const int64_t lo = s * chunk;
        const int64_t hi = std::min<int64_t>(n, (s + 1) * chunk);
        const float* row = logits + r * n;
        // The largest word of the slice: its largest order key, and among
        // columns holding that key the first (its complement is the largest).
        // An empty slice writes 0, which never wins.
        uint32_t top = 0;
        for (int64_t c = lo; c < hi; ++c) top = std::max(top, argmax_key(row[c]));
        uint64_t best = 0;
        for (int64_t c = lo; c < hi; ++c)
          if (argmax_key(row[c]) == top) {
            best = argmax_word(row[c], static_cast<uint32_t>(c));
            break;
          }
        partials[r * slices + s] = best;
      }
    });
  });
}

void k_argmax_p2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint64_t* partials,
                        int count, int* out) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    for (int64_t r = 0; r < int64_t(d.grid.y); ++r) {
      uint64_t best = 0;
      for (int i = 0; i < count; ++i) best = std::max(best, partials[r * count + i]);
      out[r] = static_cast<int>(~static_cast<uint32_t>(best));
    }
  });
}

void argmax_rows(const float* logits, int n, int rows, uint64_t* partials, int* out, hipStream_t stream,
                 bool one_block) {
  // No rows: nothing to launch (a zero grid would be refused and leave an
  // error for the next checked call).
  if (rows <= 0) return;
  if (rows > kArgmaxMaxRows || one_block) {
    for (int r = 0; r < rows; ++r)
      k_argmax_launch(dim3(1), dim3(1024), 8192, stream, logits + int64_t(r) * n, n, out + r);
    return;
  }
  k_argmax_p1_launch(dim3(kArgmaxSlices, rows), dim3(256), 256, stream, logits, n, partials);
  k_argmax_p2_launch(dim3(1, rows), dim3(32), 0, stream, partials, kArgmaxSlices, out);
}

}  // namespace tolvex

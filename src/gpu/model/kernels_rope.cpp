// Rotary kernels. Routes:
//  - k_rope: rotates the first rot_dims of every head of one token in place,
//    position from the device words, scaled by the table's scale;
//  - k_rope_cs: unscaled (cos, sin) rows for a batch of positions, the base
//    from a device word (or the first-row argument when the word is null);
//  - k_rope_dump: one scaled row and the position it used, for the dump file;
//  - k_rope_tab_init: the unscaled table theta^(-2i/n) and the scale.
// Each reads (or fills) the table it is given, when it runs. Angles are f64;
// cos and sin are rounded to f32.
#include <algorithm>
#include <cmath>
#include <vector>

#include "model/rope.h"
#include "platform/thread_pool.h"

namespace tolvex {

void k_rope_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int heads, int head_dim,
                   int rot_dims, const int* pos, double /*theta*/, const int* rdelta, const RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int half = rot_dims / 2;
    if (half <= 0) return;
    const int64_t total = std::min<int64_t>(int64_t(heads) * half, platform::launch_threads(d));
    const int p = *pos + (rdelta ? *rdelta : 0);
    const float m = tab->mscale;
    // Every head turns pair k by the same angle: its cosine and sine are
    // formed once.
    static thread_local std::vector<float> cs;
    const int64_t pairs = std::min<int64_t>(half, total);
    if (int64_t(cs.size()) < 2 * pairs) cs.resize(size_t(2 * pairs));
    for (int64_t k = 0; k < pairs; ++k) {
      const double angle = static_cast<double>(p) * tab->inv[k];
      cs[size_t(2 * k)] = static_cast<float>(std::cos(angle));
      cs[size_t(2 * k + 1)] = static_cast<float>(std::sin(angle));
    }
    for (int64_t g = 0; g < total; ++g) {
      const int64_t h = g / half;
      const int k = static_cast<int>(g % half);
      float* row = x + h * head_dim;
      rope_rotate(row[k], row[k + half], cs[size_t(2 * k)], cs[size_t(2 * k + 1)], m);
    }
  });
}

void k_rope_cs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, int first_row, int n,
                      const int* base, const RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t total = std::min<int64_t>(int64_t(kRopeRowPairs) * n, platform::launch_threads(d));
    if (total <= 0) return;
    const int start = base ? *base : first_row;
    parallel_for(0, total, 2048, [&](int64_t b, int64_t e) {
      for (int64_t g = b; g < e; ++g) {
        const int p = start + static_cast<int>(g / kRopeRowPairs);
        const int l = static_cast<int>(g % kRopeRowPairs);
        const double angle = static_cast<double>(p) * tab->inv[l];
        rows[2 * g] = static_cast<float>(std::cos(angle));
        rows[2 * g + 1] = static_cast<float>(std::sin(angle));
      }
    });
  });
}

void k_rope_dump_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* out, int* pos_out,
                        const int* pos, const int* rdelta, double /*theta*/, const RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t total = std::min<int64_t>(kRopeRowPairs, platform::launch_threads(d));
    const int p = *pos + (rdelta ? *rdelta : 0);
    *pos_out = p;
    const float m = tab->mscale;
    for (int64_t t = 0; t < total; ++t) {
      const double angle = static_cast<double>(p) * tab->inv[t];
      float c = static_cast<float>(std::cos(angle));
      float s = static_cast<float>(std::sin(angle));
      if (m != 1.0f) {
        c = c * m;
        s = s * m;
      }
      out[2 * t] = c;
      out[2 * t + 1] = s;
    }
  });
}

void k_rope_tab_init_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, double theta, int n,
                            float mscale, RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t total = std::min<int64_t>(platform::launch_threads(d), kRopeTabEntries);
    for (int64_t t = 0; t < total && t < n / 2; ++t) tab->inv[t] = rope_plain_inv(theta, static_cast<int>(t), n);
    if (total > 0) tab->mscale = mscale;
  });
}

}  // namespace tolvex

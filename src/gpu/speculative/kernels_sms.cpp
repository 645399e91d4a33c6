// Kernels of the device top-k sampling path (speculative/sms.h): the
// corrections, and the two-pass radix select over `sample_key`, 12 bits a
// pass, with its collect. Histograms are per-slice partial counts added into
// the row's histogram (the device's shared-memory histogram and atomic add);
// the collect writes a row's candidates in increasing id order.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/thread_pool.h"
#include "speculative/sms.h"

namespace tolvex {

namespace {

// Columns [lo, hi) of slice s of `slices` over n columns.
inline void slice_range(int64_t n, int64_t slices, int64_t s, int64_t& lo, int64_t& hi) {
  const int64_t chunk = (n + slices - 1) / slices;
  lo = std::min(n, s * chunk);
  hi = std::min(n, lo + chunk);
}

// Scan from the top bin down: the bin in which the need-th largest key lies
// and how many are still needed inside it. A histogram holding fewer keys
// than needed ends at bin 0 (the collect then finds too few candidates).
inline void scan_bins(const uint32_t* h, int64_t need, int32_t& bin, int32_t& need_in_bin) {
  int64_t above = 0;
  for (int b = kSmsBins - 1; b >= 0; --b) {
    if (above + h[b] >= need) {
      bin = b;
      need_in_bin = static_cast<int32_t>(need - above);
      return;
    }
    above += h[b];
  }
  bin = 0;
  need_in_bin = static_cast<int32_t>(need - above);
}

}  // namespace

void k_corr_apply_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int64_t n,
                         int64_t stride, const int32_t* bids, const float* bvals, int nbias, const int32_t* hids,
                         const float* hvals, int npen, const int32_t* pids, const float* pvals, const int32_t* pn,
                         int pstride) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t rows = d.grid.y;
    parallel_for(0, rows, 1, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        float* row = x + r * stride;
        // Ids outside the ranked columns are skipped (the lists are filtered
        // on upload; a stale list never writes out of bounds).
        for (int i = 0; i < nbias; ++i)
          if (bids[i] >= 0 && bids[i] < n) row[bids[i]] += bvals[i];
        for (int i = 0; i < npen; ++i)
          if (hids[i] >= 0 && hids[i] < n) row[hids[i]] -= hvals[i];
        if (pn) {
          const int cnt = std::min(pn[r], pstride);
          for (int i = 0; i < cnt; ++i) {
            const int32_t id = pids[r * pstride + i];
            if (id >= 0 && id < n) row[id] -= pvals[r * pstride + i];
          }
        }
      }
    });
  });
}

void k_tk_init_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, int32_t* ctrl, int k) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    for (int64_t r = 0; r < int64_t(d.grid.x); ++r) {
      int32_t* c = ctrl + r * kSmsCtrlWords;
      std::memset(c, 0, kSmsCtrlWords * sizeof(int32_t));
      c[kCtrlK] = k;
      c[kCtrlNeed] = k;
    }
  });
}

template <int Pass>
void k_tk_hist_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, int64_t n,
                      int64_t stride, const int32_t* ctrl, uint32_t* hist) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t slices = d.grid.x;
    const int64_t rows = d.grid.y;
    parallel_for(0, rows * slices, 1, [&](int64_t b, int64_t e) {
      uint32_t local[kSmsBins];
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / slices;
        int64_t lo, hi;
        slice_range(n, slices, job % slices, lo, hi);
        std::memset(local, 0, sizeof(local));
        const float* row = x + r * stride;
        if constexpr (Pass == 0) {
          for (int64_t c = lo; c < hi; ++c) ++local[sample_key(row[c]) >> 20];
        } else {
          const uint32_t bin = static_cast<uint32_t>(ctrl[r * kSmsCtrlWords + kCtrlBin]);
          for (int64_t c = lo; c < hi; ++c) {
            const uint32_t key = sample_key(row[c]);
            if ((key >> 20) == bin) ++local[(key >> 8) & 0xfffu];
          }
        }
        uint32_t* h = hist + r * kSmsBins;
        for (int i = 0; i < kSmsBins; ++i)
          if (local[i]) std::atomic_ref<uint32_t>(h[i]).fetch_add(local[i], std::memory_order_relaxed);
      }
    });
  });
}

template <int Pass>
void k_tk_scan_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint32_t* hist,
                      int32_t* ctrl, int32_t* cand_n) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    for (int64_t r = 0; r < int64_t(d.grid.y); ++r) {
      int32_t* c = ctrl + r * kSmsCtrlWords;
      int32_t bin = 0, need = 0;
      scan_bins(hist + r * kSmsBins, c[kCtrlNeed], bin, need);
      if constexpr (Pass == 0) {
        c[kCtrlBin] = bin;
        c[kCtrlNeed] = need;
        cand_n[r] = 0;  // the collect counts from 0
      } else {
        c[kCtrlNeed] = need;
        c[kCtrlThreshold] = (c[kCtrlBin] << 12) | bin;
      }
    }
  });
}

void k_tk_collect_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, int64_t n,
                         int64_t stride, const int32_t* ctrl, int32_t* cand_ids, float* cand_vals, int32_t* cand_n,
                         int capacity) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t slices = std::min<int64_t>(d.grid.x, 64);
    const int64_t rows = std::min<int64_t>(d.grid.y, kSmsMaxRows);
    // Matches per slice, then each slice writes from its offset: the row's
    // candidates in increasing id order, the count of all of them.
    int64_t count[kSmsMaxRows * 64];
    parallel_for(0, rows * slices, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / slices;
        int64_t lo, hi;
        slice_range(n, slices, job % slices, lo, hi);
        const uint32_t thr = static_cast<uint32_t>(ctrl[r * kSmsCtrlWords + kCtrlThreshold]);
        const float* row = x + r * stride;
        int64_t m = 0;
        for (int64_t c = lo; c < hi; ++c) m += (sample_key(row[c]) >> 8) >= thr;
        count[job] = m;
      }
    });
    parallel_for(0, rows * slices, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / slices;
        int64_t at = 0;
        for (int64_t j = r * slices; j < job; ++j) at += count[j];
        if (at >= capacity || count[job] == 0) continue;
        int64_t lo, hi;
        slice_range(n, slices, job % slices, lo, hi);
        const uint32_t thr = static_cast<uint32_t>(ctrl[r * kSmsCtrlWords + kCtrlThreshold]);
        const float* row = x + r * stride;
        for (int64_t c = lo; c < hi && at < capacity; ++c)
          if ((sample_key(row[c]) >> 8) >= thr) {
            cand_ids[r * capacity + at] = static_cast<int32_t>(c);
            cand_vals[r * capacity + at] = row[c];
            ++at;
          }
      }
    });
    for (int64_t r = 0; r < rows; ++r) {
      int64_t total = 0;
      for (int64_t s = 0; s < slices; ++s) total += count[r * slices + s];
      cand_n[r] = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    }
  });
}

template void k_tk_hist_launch<0>(dim3, dim3, size_t, hipStream_t, const float*, int64_t, int64_t,
                                  const int32_t*, uint32_t*);
template void k_tk_hist_launch<1>(dim3, dim3, size_t, hipStream_t, const float*, int64_t, int64_t,
                                  const int32_t*, uint32_t*);
template void k_tk_scan_launch<0>(dim3, dim3, size_t, hipStream_t, const uint32_t*, int32_t*, int32_t*);
template void k_tk_scan_launch<1>(dim3, dim3, size_t, hipStream_t, const uint32_t*, int32_t*, int32_t*);

}  // namespace tolvex

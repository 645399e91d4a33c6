// Batched KV writers and the transposed-V group diagnostics (attention/kv_rows.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attention/attn_math.h"
#include "attention/kv_rows.h"
#include "matmul/dequant.h"
#include "matmul/launch_glue.h"
#include "platform/hip_check.h"

namespace tolvex {

using attn::kv_phys_row;

namespace {

// Rounds the quotient up for a non-negative a and a positive b: 1025 values at 1024 per block need
// 2 blocks.
uint32_t cdiv(int64_t a, int64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// The group place of physical row r, channel c.
inline uint16_t& place(uint16_t* vt, int64_t r, int c, int width) {
  // Four rows form a group in which the four values of one channel are adjacent. With width 64,
  // row 6, channel 3 lies at 1 * 256 + 3 * 4 + 2 = 270.
  return vt[(r / 4) * int64_t(width) * 4 + int64_t(c) * 4 + (r % 4)];
}
// The read-only twin for k_vct_check; both overloads must keep the same formula, or the check
// would compare the wrong places.
inline uint16_t place(const uint16_t* vt, int64_t r, int c, int width) {
  return vt[(r / 4) * int64_t(width) * 4 + int64_t(c) * 4 + (r % 4)];
}

// Lowers/raises an atomic word to v.
void atomic_min_i32(uint32_t* w, int32_t v) {
  std::atomic_ref<uint32_t> a(*w);
  uint32_t cur = a.load();
  // The word -1 means no value yet and has to be tested by itself, since as a signed number it is
  // below every row. A failed exchange reloads cur, so the test is repeated against the newest
  // value.
  while ((int32_t(cur) == -1 || v < int32_t(cur)) && !a.compare_exchange_weak(cur, uint32_t(v))) {
  }
}
void atomic_max_i32(uint32_t* w, int32_t v) {
  std::atomic_ref<uint32_t> a(*w);
  uint32_t cur = a.load();
  // There is no empty marker here: the word starts at 0, so a result of 0 means something only
  // when the count beside it is nonzero.
  while (v > int32_t(cur) && !a.compare_exchange_weak(cur, uint32_t(v))) {
  }
}

// A bf16 value with all exponent bits set is an infinity or a NaN, for example 0x7F80 or 0x7FC0.
// The sign bit is ignored.
bool bf16_nonfinite(uint16_t b) { return (b & 0x7F80u) == 0x7F80u; }

}  // namespace

// ---------------------------------------------------------------- kernels

void k_kv_rows_store_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* section,
                               const float* src, const int32_t* ptab, int P, int width, const int* dbase) {
  mm::launch("k_kv_rows_store_pd", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int rows = std::min<int>(P, int(d.grid.x));
    // The base row is read inside the kernel, and each row is mapped through ptab separately,
    // because neighbouring logical rows may sit on different pages.
    const int b = *dbase;
    mm::parallel_for(0, uint64_t(rows), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i)
        std::memcpy(section + kv_phys_row(b + int(i), ptab) * width, src + i * width, size_t(width) * 4);
    });
  });
}

void k_f32_to_bf16_v4_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* section, const int32_t* ptab, int P, int width, const int* dbase) {
  mm::launch("k_f32_to_bf16_v4_pd", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Four values a thread.
    const int64_t threads = int64_t(d.grid.x) * d.block.x;
    // Only whole rows that the grid covers are converted. With width 384 and P = 3, the caller
    // launches 2 blocks of 256 threads, enough for 2048 values or 5 rows, so P is the limit.
    const int rows = int(std::min<int64_t>(P, threads * 4 / width));
    const int b = *dbase;
    mm::parallel_for(0, uint64_t(rows), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        uint16_t* o = section + kv_phys_row(b + int(i), ptab) * width;
        const float* x = src + i * width;
        for (int c = 0; c < width; ++c) o[c] = f32_to_bf16(x[c]);
      }
    });
  });
}

namespace {

// The group places of rows at physical rows phys(i), i < rows, for the
// groups [g_lo, g_hi) the launch covers.
template <class Phys>
void bt_rows(const float* src, int ld, uint16_t* vt, int rows, int width, const Phys& phys) {
  // Only the places of the given rows are written, so the other rows of a partly filled group keep
  // their values. Workers do not collide as long as phys maps each i to a different row.
  mm::parallel_for(0, uint64_t(rows), 8, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t i = lo; i < hi; ++i) {
      const int64_t r = phys(int(i));
      const float* x = src + i * uint64_t(ld);
      for (int c = 0; c < width; ++c) place(vt, r, c, width) = f32_to_bf16(x[c]);
    }
  });
}

}  // namespace

void k_f32_to_bf16_v4_bt_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* vt, int ld, int rows, int width, int first, const int* dbase) {
  mm::launch("k_f32_to_bf16_v4_bt", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int f = first + (dbase ? *dbase : 0);
    // Blocks come in pairs per group; rows of groups past the grid are not written.
    const int64_t groups = d.grid.x / 2;
    // The group holding f counts as the first one covered. For f = 6 and 5 rows, 2 groups reach up
    // to row 12, so all rows 6 to 10 are written; 1 group would stop at row 8.
    const int64_t last = std::min<int64_t>(int64_t(f) + rows, (int64_t(f) / 4 + groups) * 4);
    const int n = int(std::max<int64_t>(0, last - f));
    bt_rows(src, ld, vt, n, width, [&](int i) { return int64_t(f) + i; });
  });
}

void k_f32_to_bf16_v4_bt_pd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                   uint16_t* vt, const int32_t* ptab, int P, int width, const int* dbase) {
  mm::launch("k_f32_to_bf16_v4_bt_pd", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int b = *dbase;
    const int64_t groups = d.grid.x / 2;
    // The limit is counted in logical groups from the base; ptab is applied only when a row is
    // written.
    const int64_t last = std::min<int64_t>(int64_t(b) + P, (int64_t(b) / 4 + groups) * 4);
    const int n = int(std::max<int64_t>(0, last - b));
    bt_rows(src, width, vt, n, width, [&](int i) { return kv_phys_row(b + i, ptab); });
  });
}

void k_bf16_rows_to_bt_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vrows,
                              uint16_t* vt, int start, int end, int width) {
  mm::launch("k_bf16_rows_to_bt", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t groups = d.grid.x / 2;
    const int64_t last = std::min<int64_t>(end, (int64_t(start) / 4 + groups) * 4);
    // Rows are physical on both sides, and bf16 values are moved without conversion. The max turns
    // a grid too small to pass start into an empty range instead of a reversed one.
    mm::parallel_for(uint64_t(start), uint64_t(std::max<int64_t>(start, last)), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r)
        for (int c = 0; c < width; ++c) place(vt, int64_t(r), c, width) = vrows[r * width + c];
    });
  });
}

void k_vct_check_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vrows,
                        const uint16_t* vt, const int32_t* ptab, int n, uint32_t* counters, int width) {
  mm::launch("k_vct_check", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Two blocks stand for one position here, not for one group as in the writers above.
    const int rows = std::min<int>(n, int(d.grid.x / 2));
    mm::parallel_for(0, uint64_t(rows), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t p = lo; p < hi; ++p) {
        const int64_t r = kv_phys_row(int(p), ptab);
        uint32_t bad = 0;
        for (int c = 0; c < width; ++c) bad += place(vt, r, c, width) != vrows[r * width + c];
        // Rows that match must not touch the counters, so that words 1 and 2 give the first and
        // last bad logical position. Word 0 counts differing values, not rows.
        if (!bad) continue;
        std::atomic_ref<uint32_t>(counters[0]).fetch_add(bad);
        atomic_min_i32(&counters[1], int32_t(p));
        atomic_max_i32(&counters[2], int32_t(p));
      }
    });
  });
}

void k_vct_nonfinite_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* vt,
                            int64_t count, uint32_t* counters, int width) {
  mm::launch("k_vct_nonfinite", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t per_group = int64_t(width) * 4;
    const int64_t n = std::min<int64_t>(count, int64_t(d.grid.x) * per_group);
    mm::parallel_for(0, uint64_t(n), 4096, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t v = lo; v < hi; ++v) {
        if (!bf16_nonfinite(vt[v])) continue;
        // Inverts place() to get the physical row: with width 64, value 270 gives 270 / 256 * 4 +
        // 270 % 4 = 6.
        const int32_t r = int32_t(int64_t(v) / per_group * 4 + int64_t(v) % 4);
        std::atomic_ref<uint32_t>(counters[0]).fetch_add(1);
        atomic_min_i32(&counters[1], r);
        atomic_max_i32(&counters[2], r);
      }
    });
  });
}

void k_vct_zero_slots_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, uint16_t* vt,
                             const int32_t* ptab, int end, int aligned_end, uint16_t fill, int width) {
  mm::launch("k_vct_zero_slots", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Again two blocks per position. Each position is mapped through ptab, and only slots from end
    // up to aligned_end are overwritten, so the stored rows of the group survive.
    const int last = std::min<int>(aligned_end, end + int(d.grid.x / 2));
    for (int p = end; p < last; ++p) {
      const int64_t r = kv_phys_row(p, ptab);
      for (int c = 0; c < width; ++c) place(vt, r, c, width) = fill;
    }
  });
}

// ---------------------------------------------------------------- host

void kv_rows_copy_run(const KvRowsStore& s, int lstart, int pstart, int count) {
  const size_t bytes = size_t(count) * size_t(s.width) * 4;
  // The source buffers begin at logical row s.base, while the destination offset is a physical row
  // counted from the start of the section. The run must be contiguous on both sides.
  const int64_t src = int64_t(lstart - s.base) * s.width;
  const int64_t dst = int64_t(pstart) * s.width;
  // The copies are queued on the stream, so kbb and vbb must stay unchanged until the stream has
  // passed them.
  HIP_CHECK(hipMemcpyAsync(static_cast<float*>(s.kc) + dst, s.kbb + src, bytes, hipMemcpyDeviceToDevice, s.stream));
  HIP_CHECK(hipMemcpyAsync(static_cast<float*>(s.vc) + dst, s.vbb + src, bytes, hipMemcpyDeviceToDevice, s.stream));
}

namespace {

void bf16_rows(const KvRowsStore& s, const float* src, void* section, int lstart, int pstart, int count) {
  // A block of 256 threads handles four values each, hence 1024 values. The destination pointer
  // already includes pstart, so no device base is passed.
  const int64_t blocks = cdiv(int64_t(count) * s.width, 1024);
  k_f32_to_bf16_v4_launch(dim3(uint32_t(blocks)), dim3(256), 0, s.stream, src + int64_t(lstart - s.base) * s.width,
                          static_cast<uint16_t*>(section) + int64_t(pstart) * s.width, uint64_t(s.width), count,
                          s.width, nullptr);
}

// Blocks of a group launch: 2 per group the rows [first, first + rows) touch.
dim3 bt_grid(int first, int rows) {
  // Counts the groups touched, not rows / 4: rows 6 to 10 give 14 / 4 - 6 / 4 = 2 groups, so 4
  // blocks. At least one group is always launched.
  const int64_t g = (int64_t(first) + rows + 3) / 4 - first / 4;
  return dim3(uint32_t(2 * std::max<int64_t>(g, 1)));
}
// The bound with a device base word: floor((P + 6) / 4) + 1 groups.
dim3 bt_grid_pd(int P) { return dim3(uint32_t(2 * ((P + 6) / 4 + 1))); }

}  // namespace

void kv_rows_to_bf16_run(const KvRowsStore& s, int lstart, int pstart, int count) {
  bf16_rows(s, s.kbb, s.kc, lstart, pstart, count);
  bf16_rows(s, s.vbb, s.vc, lstart, pstart, count);
}

// Writes a run to the bf16 rows and, when vt is set, to the V groups as well. Both are converted
// from the same fp32 rows, so the group launch does not depend on the row launch having finished.
void kv_rows_to_bf16_bt_run(const KvRowsStore& s, int lstart, int pstart, int count) {
  kv_rows_to_bf16_run(s, lstart, pstart, count);
  if (s.vt)
    k_f32_to_bf16_v4_bt_launch(bt_grid(pstart, count), dim3(256), 0, s.stream,
                               s.vbb + int64_t(lstart - s.base) * s.width, s.vt, s.width, count, s.width, pstart,
                               nullptr);
}

namespace {

template <class F>
void runs(const KvRowsStore& s, F&& cb) {
  // Calls cb(logical start, physical start, count) for each contiguous run. Without paging,
  // logical and physical rows are the same and the whole batch is one run.
  if (s.pages && s.pages->paging) {
    kv_runs(*s.pages, s.base, s.base + s.P, kKvPageTokens, cb);
  } else {
    cb(s.base, s.base, s.P);
  }
}

}  // namespace

void kv_store_rows_f32(const KvRowsStore& s) {
  if (s.P <= 0) return;
  // Without a device base, the host knows the rows and can issue plain copies per run. With one,
  // the position is known only in device memory, so the kernels read it there and map rows through
  // d_ptab.
  if (!s.dbase) {
    runs(s, [&](int l, int p, int n) { kv_rows_copy_run(s, l, p, n); });
    return;
  }
  const dim3 grid(uint32_t(s.P)), block(128);
  k_kv_rows_store_pd_launch(grid, block, 0, s.stream, static_cast<float*>(s.kc), s.kbb, s.d_ptab, s.P, s.width,
                            s.dbase);
  k_kv_rows_store_pd_launch(grid, block, 0, s.stream, static_cast<float*>(s.vc), s.vbb, s.d_ptab, s.P, s.width,
                            s.dbase);
}

void kv_store_rows_bf16_paged(const KvRowsStore& s) {
  if (s.P <= 0) return;
  // With a host base, kv_rows_to_bf16_bt_run also handles the V groups; the device-base path has
  // to launch them separately below.
  if (!s.dbase) {
    runs(s, [&](int l, int p, int n) { kv_rows_to_bf16_bt_run(s, l, p, n); });
    return;
  }
  const dim3 grid(cdiv(int64_t(s.P) * s.width, 1024)), block(256);
  k_f32_to_bf16_v4_pd_launch(grid, block, 0, s.stream, s.kbb, static_cast<uint16_t*>(s.kc), s.d_ptab, s.P, s.width,
                             s.dbase);
  k_f32_to_bf16_v4_pd_launch(grid, block, 0, s.stream, s.vbb, static_cast<uint16_t*>(s.vc), s.d_ptab, s.P, s.width,
                             s.dbase);
  // The host cannot see the alignment of the base, so the grid is sized for the worst case. For P
  // = 5 it allows 3 groups, while a base at offset 3 touches only 2.
  if (s.vt)
    k_f32_to_bf16_v4_bt_pd_launch(bt_grid_pd(s.P), block, 0, s.stream, s.vbb, s.vt, s.d_ptab, s.P, s.width, s.dbase);
}

void kv_store_v_bf16_unpaged(const KvRowsStore& s) {
  // Stores V only; the K rows are left alone.
  if (s.P <= 0) return;
  // With a device base the destination is row 0 and the kernel adds *dbase rows.
  uint16_t* v = static_cast<uint16_t*>(s.vc) + (s.dbase ? 0 : int64_t(s.base) * s.width);
  // Exactly one side may add the base. With s.base = 10 and no device word, v already points at
  // row 10 and the kernel gets a null base.
  k_f32_to_bf16_v4_launch(dim3(cdiv(int64_t(s.P) * s.width, 1024)), dim3(256), 0, s.stream, s.vbb, v,
                          uint64_t(s.width), s.P, s.width, s.dbase);
  if (s.vt)
    k_f32_to_bf16_v4_bt_launch(s.dbase ? bt_grid_pd(s.P) : bt_grid(s.base, s.P), dim3(256), 0, s.stream, s.vbb,
                               s.vt, s.width, s.P, s.width, s.dbase ? 0 : s.base, s.dbase);
}

void kv_store_rows_bf16_mtp(const KvRowsStore& s) {
  if (s.P <= 0) return;
  // The runs start at s.base and the device base is not consulted, so s.base must hold the real
  // position. The V groups are not updated here.
  runs(s, [&](int l, int p, int n) { kv_rows_to_bf16_run(s, l, p, n); });
}

void kv_rebuild_groups(const uint16_t* vrows, uint16_t* vt, int start, int end, int width, hipStream_t stream) {
  // An empty range must stop here, because bt_grid would still ask for one group.
  if (end <= start) return;
  k_bf16_rows_to_bt_launch(bt_grid(start, end - start), dim3(256), 0, stream, vrows, vt, start, end, width);
}

void vct_check(int section, int base, int P, const uint16_t* vrows, const uint16_t* vt, const int32_t* ptab,
               int64_t vt_groups, int width, uint32_t* counters, hipStream_t stream) {
  // Starting values for the mismatch count, the first row (-1 for none) and the last row, as
  // atomic_min_i32 and atomic_max_i32 expect.
  const uint32_t init[3] = {0, 0xFFFFFFFFu, 0};
  uint32_t h[3];
  HIP_CHECK(hipMemcpyAsync(counters, init, sizeof(init), hipMemcpyHostToDevice, stream));
  // Compares positions 0 to base - 1 only, which leaves out the P rows of the current batch. The
  // grid is doubled because the kernel halves it.
  k_vct_check_launch(dim3(uint32_t(2 * base)), dim3(256), 0, stream, vrows, vt, ptab, base, counters, width);
  // The kernel must have finished before its counters are read back.
  HIP_CHECK(hipStreamSynchronize(stream));
  HIP_CHECK(hipMemcpy(h, counters, sizeof(h), hipMemcpyDeviceToHost));
  // Section 0 reports on every call, the others only when something differs.
  if (section == 0 || h[0] != 0)
    std::fprintf(stderr, "[vctchk] qsa%d base=%d P=%d mismatch=%u first=%d last=%d\n", section, base, P, h[0],
                 h[0] ? int32_t(h[1]) : -1, h[0] ? int32_t(h[2]) : -1);
  // Without this reset, the second count would be added to the mismatches of the first.
  HIP_CHECK(hipMemcpyAsync(counters, init, sizeof(init), hipMemcpyHostToDevice, stream));
  const int64_t values = int64_t(width) * 4 * vt_groups;
  k_vct_nonfinite_launch(dim3(uint32_t(vt_groups), 8), dim3(256), 0, stream, vt, values, counters, width);
  HIP_CHECK(hipStreamSynchronize(stream));
  HIP_CHECK(hipMemcpy(h, counters, sizeof(h), hipMemcpyDeviceToHost));
  // When section 0 reports a count of zero, the rows print as -1..0, which are just the starting
  // values.
  if (section == 0 || h[0] != 0)
    std::fprintf(stderr, "[vctnan] qsa%d base=%d nonfinite=%u phys rows %d..%d\n", section, base, h[0],
                 int32_t(h[1]), int32_t(h[2]));
}

void vct_tail_fill(uint16_t* vt, const int32_t* ptab, int base, int P, uint16_t fill, int width, hipStream_t stream) {
  const int end = base + P;
  // A batch that ends on a group boundary leaves no unused slots.
  if (end % 4 == 0) return;
  // Rounds up to the next multiple of four: end = 10 gives 12, so positions 10 and 11 are filled
  // by a launch of 4 blocks.
  const int aligned = (end + 3) & ~3;
  k_vct_zero_slots_launch(dim3(uint32_t(2 * (aligned - end))), dim3(256), 0, stream, vt, ptab, end, aligned, fill,
                          width);
}

uint16_t vct_tail_value(const char* text) {
  // Null text and text without hex digits both give 0. Longer numbers keep their low 16 bits, so
  // "17F80" becomes 0x7F80.
  if (!text) return 0;
  return static_cast<uint16_t>(std::strtoul(text, nullptr, 16) & 0xFFFFu);
}

}  // namespace tolvex

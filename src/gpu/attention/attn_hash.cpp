// Attention debug hashes (attention/attn_hash.h).
#include "attention/attn_hash.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "attention/attn_math.h"
#include "matmul/launch_glue.h"
#include "platform/hip_check.h"

namespace tolvex {

namespace {

// Scrambles one element's bits together with its index, so that equal values at different places
// add different terms and a swap of two elements changes the sum.
inline uint64_t mix(uint64_t index, uint32_t bits) {
  uint64_t z = index * 0x9E3779B97F4A7C15ull ^ (uint64_t(bits) + 0x632BE59BD9B4E019ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void add(uint64_t* slot, uint64_t v) { std::atomic_ref<uint64_t>(*slot).fetch_add(v); }

// Adds the mixed terms of n elements to *slot. Wrapping addition gives the same sum in whatever
// order the chunks finish, so the digest does not depend on the thread split. Each chunk sums
// locally and touches the shared slot once, atomically. `first` is the index of element 0.
template <class Get>
void digest(uint64_t n, uint64_t* slot, const Get& get, uint64_t first = 0) {
  mm::parallel_for(0, n, 8192, [&](uint64_t lo, uint64_t hi) {
    uint64_t s = 0;
    for (uint64_t i = lo; i < hi; ++i) s += mix(first + i, get(i));
    add(slot, s);
  });
}

// Rounds up: 1000 elements in blocks of 256 give 4 blocks, and the launch then clamps the 1024
// covered back to 1000.
uint32_t cdiv(int64_t a, int64_t b) { return uint32_t((a + b - 1) / b); }

}  // namespace

// Hashes logical rows [start, end), at most grid.x / 2 of them, from `rows` or, when that is null,
// from `vt`. Terms are indexed by logical position, not by the physical row ptab yields, so equal
// contents give equal digests under either layout or another row mapping.
void k_dbg_hash_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* rows,
                            const uint16_t* vt, const int32_t* ptab, int start, int end, uint64_t* slot, int width) {
  mm::launch("k_dbg_hash_rows", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int last = std::min<int>(end, start + int(d.grid.x / 2));
    if (last <= start) return;
    const uint64_t n = uint64_t(last - start) * width;
    digest(n, slot, [&](uint64_t i) -> uint32_t {
      const int p = start + int(i / width), c = int(i % width);
      const int64_t r = attn::kv_phys_row(p, ptab);
      // vt interleaves four rows: with width 8, physical row 5 and column 2 lie at 1 * 32 + 2 * 4
      // + 1 = 41.
      return rows ? rows[r * width + c] : vt[(r / 4) * int64_t(width) * 4 + int64_t(c) * 4 + r % 4];
    }, uint64_t(start) * width);
  });
}

void k_dbg_hash_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* v, int64_t count,
                           uint64_t* slot) {
  mm::launch("k_dbg_hash_f32", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const uint64_t n = std::min<uint64_t>(uint64_t(count), uint64_t(d.grid.x) * d.block.x);
    digest(n, slot, [&](uint64_t i) {
      // Hashes the raw bits, so 0.0 and -0.0 differ.
      uint32_t b;
      std::memcpy(&b, v + i, 4);
      return b;
    });
  });
}

void k_dbg_hash_i32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const int32_t* v,
                           int64_t count, uint64_t* slot) {
  mm::launch("k_dbg_hash_i32", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const uint64_t n = std::min<uint64_t>(uint64_t(count), uint64_t(d.grid.x) * d.block.x);
    digest(n, slot, [&](uint64_t i) { return uint32_t(v[i]); });
  });
}

std::string attn_hash(AttnHashState& st, const AttnHashArgs& a) {
  if (a.base <= 0) return "";
  const hipStream_t s = a.stream;
  if (!st.d_digest) HIP_CHECK(hipMalloc(&st.d_digest, kAttnHashSlots * sizeof(uint64_t)));
  // The digest buffer is kept in st between calls and the launches only add, so it is cleared each
  // time; a slot whose launch is skipped prints as zero.
  HIP_CHECK(hipMemsetAsync(st.d_digest, 0, kAttnHashSlots * sizeof(uint64_t), s));
  uint64_t* d = st.d_digest;
  const int n = a.base + a.P;
  const dim3 b(256);
  k_dbg_hash_rows_launch(dim3(uint32_t(2 * n)), b, 0, s, a.kc, nullptr, a.ptab, 0, n, d + 0, a.width);
  k_dbg_hash_rows_launch(dim3(uint32_t(2 * n)), b, 0, s, a.vc, nullptr, a.ptab, 0, n, d + 1, a.width);
  if (a.vt) {
    k_dbg_hash_rows_launch(dim3(uint32_t(2 * n)), b, 0, s, nullptr, a.vt, a.ptab, 0, n, d + 2, a.width);
    // Rows that fill up the last group of four are hashed apart: n = 10 takes rows 10 and 11,
    // which must be readable through ptab.
    if (n % 4) {
      const int aligned = (n + 3) & ~3;
      k_dbg_hash_rows_launch(dim3(uint32_t(2 * (aligned - n))), b, 0, s, nullptr, a.vt, a.ptab, n, aligned, d + 3,
                             a.width);
    }
  }
  const int64_t qn = int64_t(a.P) * a.q_width;
  k_dbg_hash_f32_launch(dim3(cdiv(qn, 256)), b, 0, s, a.q, qn, d + 4);
  // sel begins at row base: with base 100, P 20 and threshold 110, rows 110 to 119 are hashed from
  // an offset of 10 * sel_len.
  const int e = std::max(a.base, a.threshold);
  if (e < n) {
    const int64_t sn = int64_t(n - e) * a.sel_len;
    k_dbg_hash_i32_launch(dim3(cdiv(sn, 256)), b, 0, s, a.sel + int64_t(e - a.base) * a.sel_len, sn, d + 5);
  }
  k_dbg_hash_f32_launch(dim3(cdiv(qn, 256)), b, 0, s, a.out, qn, d + 6);
  // The launches must have finished before the digests are copied out.
  HIP_CHECK(hipStreamSynchronize(s));
  uint64_t h[kAttnHashSlots];
  HIP_CHECK(hipMemcpy(h, d, sizeof(h), hipMemcpyDeviceToHost));
  char line[256];
  std::snprintf(line, sizeof(line),
                "[ahash] base=%d P=%d qsa%d K=%016llx V=%016llx Vt=%016llx tail=%016llx q=%016llx sel=%016llx "
                "out=%016llx\n",
                a.base, a.P, a.section, (unsigned long long)h[0], (unsigned long long)h[1], (unsigned long long)h[2],
                (unsigned long long)h[3], (unsigned long long)h[4], (unsigned long long)h[5], (unsigned long long)h[6]);
  std::fputs(line, stderr);
  return line;
}

}  // namespace tolvex

/*
 * Looks for NaN or infinity in logits and ends the run with an exception when one is found. Device
 * rows go through a launched scan that leaves one flat index, which is copied back and tested;
 * host rows are scanned directly. Both paths share the block scan and the failure step, which
 * splits the flat index into row and column.
 */
#include "speculative/finite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstdio>

#include "model/gpu_model.h"
#include "model/head_rows.h"
#include "platform/hip_check.h"
#include "platform/thread_pool.h"
#include "weights/arena.h"

namespace tolvex {

namespace {

std::string non_finite_text(int32_t position, int64_t id, float value) {
  char b[160];
  std::snprintf(b, sizeof b, "non-finite logits after position %d (id %lld is %f): no token can be chosen", position,
                static_cast<long long>(id), static_cast<double>(value));
  return b;
}

// The first non-finite index of n floats, or -1: blocks scanned with a
// comparison the compiler vectorises (NaN compares false), the exact column
// found only in a block that has one.
int64_t first_bad(const float* x, int64_t n) {
  constexpr int64_t kBlock = 1024;
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t e = std::min(n, b + kBlock);
    bool any = false;
    // An infinity exceeds the largest float, so the negated test flags it as well as NaN. The loop
    // has no early exit, which would hinder vectorising.
    for (int64_t i = b; i < e; ++i) any |= !(std::fabs(x[i]) <= std::numeric_limits<float>::max());
    if (!any) continue;
    for (int64_t i = b; i < e; ++i)
      if (!std::isfinite(x[i])) return i;
  }
  return -1;
}

[[noreturn]] void fail(GpuModel& m, int32_t base, int64_t cols, int64_t at, float value) {
  m.reset_state();
  // With base 10, cols 1000 and at 2500, the error names position 12 and id 500.
  throw NonFiniteLogits(base + int32_t(at / cols), at % cols, value);
}

}  // namespace

NonFiniteLogits::NonFiniteLogits(int32_t pos, int64_t col, float v)
    : std::runtime_error(non_finite_text(pos, col, v)), position(pos), id(col), value(v) {}

void k_rows_finite_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits,
                          int64_t cols, int rows, int64_t* out) {
  platform::launch_kernel(grid, block, shmem, stream, [=] {
    // Rows in parallel; the first bad row (in row order) wins.
    std::array<int64_t, kHeadMaxRows> bad;
    // The clamp keeps writes inside the fixed array; rows past kHeadMaxRows are not scanned.
    const int n = std::min(rows, kHeadMaxRows);
    parallel_for(0, n, 1, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) bad[size_t(r)] = first_bad(logits + r * cols, cols);
    });
    *out = -1;
    for (int r = 0; r < n; ++r)
      if (bad[size_t(r)] >= 0) {
        *out = int64_t(r) * cols + bad[size_t(r)];
        break;
      }
  });
}

void require_finite_rows(GpuModel& m, const float* d_logits, int rows, int32_t base) {
  if (rows < 1) return;
  // The result word is allocated on first use and kept in the model for later calls.
  if (!m.dec.d_finite) {
    void* p = nullptr;
    HIP_CHECK(arena_alloc(&p, sizeof(int64_t), "d_finite", &m.own_device));
    m.dec.d_finite = static_cast<int64_t*>(p);
  }
  const int64_t V = m.vocab();
  k_rows_finite_launch(dim3(uint32_t(rows)), dim3(256), 0, m.stream, d_logits, V, rows, m.dec.d_finite);
  HIP_CHECK(hipGetLastError());
  int64_t at = -1;
  HIP_CHECK(hipMemcpyAsync(&at, m.dec.d_finite, sizeof at, hipMemcpyDeviceToHost, m.stream));
  // The copy into the local `at` is asynchronous, so its value counts only after this wait.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  if (at < 0) return;
  float value = 0.0f;
  HIP_CHECK(hipMemcpy(&value, d_logits + at, sizeof value, hipMemcpyDeviceToHost));
  fail(m, base, V, at, value);
}

void require_finite_host(GpuModel& m, const float* logits, int64_t cols, int rows, int32_t base) {
  // The rows form one contiguous run, so a block may span two rows; fail recovers the row by
  // division.
  const int64_t at = first_bad(logits, cols * rows);
  if (at >= 0) fail(m, base, cols, at, logits[at]);
}

}  // namespace tolvex

// Dense products over P activation rows: `gemm` and its routes.
//
// Route order (first that applies):
//   1. gemvmr (small P; ht/q6g64 up to TOLVEX_GEMVMR_MAXP)
//   2. q4cp dense LUT (TOLVEX_DENSE_LUT_MAXP_D3/D9/DZ/DQ >= P >= TOLVEX_DENSE_LUT_MINP)
//   3. bf16: weight via gemm_wbf16, activations to bf16 (one-entry cache), then
//      a. rocBLAS gemm_ex when TOLVEX_GEMM_RB is set
//      b. own WMMA kernels for listed shapes when TOLVEX_GEMM_WMMA is set and P >= 1024
//      c. hipBLASLt with an autotuned plan per (N, K, P)
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "weights/weight_view.h"

namespace tolvex {

inline constexpr uint64_t kWbf16Bytes = 67108864;  // d_wbf16: 33,554,432 bf16

// What d_xbf16 holds: the bf16 copy of P rows of K values at x (stride xs).
struct XBf16Key {
  const float* x = nullptr;
  uint64_t xs = 0;
  int32_t P = 0;
  int32_t K = 0;
  bool operator==(const XBf16Key&) const = default;
};

// The GpuModel members the dense products use (GpuModel derives from this).
struct GemmCtx {
  uint16_t* d_wbf16 = nullptr;      // 64 MiB bf16 weight scratch
  float* d_xb = nullptr;            // batched activations whose bf16 copy may be cached
  float* d_Rhatb = nullptr;
  uint16_t* d_xbf16 = nullptr;      // the cached bf16 copy
  uint16_t* d_Rhatbf16 = nullptr;   // bf16 copy of d_Rhatb written by the fused kernels
  uint16_t* d_xbf16b = nullptr;     // uncached conversion target; f16 input of the LUT route
  uint16_t* d_skx = nullptr;        // K64 repack scratch (null unless gemm_k64_enabled)
  int maxbatch_cap = 0;
  bool prefill_fused = true;        // TOLVEX_PREFILL_UNFUSED unset
  bool prof = false;                // TOLVEX_PROF set
  double gemm_host_ms = 0.0;
  XBf16Key xbf16_key;
  // Kernel-profiler marks (push with a tag, pop with ""); null when the profiler is off.
  std::function<void(const char*)> kprof_mark;
};

}  // namespace tolvex

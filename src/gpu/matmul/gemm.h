// Dense products over P activation rows: `gemm` and its routes.
//
// Route order (first that applies):
//   1. gemvmr (small P; ht/q6g64 up to TOLVEX_GEMVMR_MAXP; every format through
//      a speculative round's exact rows: gemvmr_most_rows)
//   2. q4cp dense LUT (TOLVEX_DENSE_LUT_MAXP_D3/D9/DZ/DQ >= P >= TOLVEX_DENSE_LUT_MINP)
//   3. bf16: weight via gemm_wbf16, activations to bf16 (one-entry cache), then
//      a. rocBLAS gemm_ex when TOLVEX_GEMM_RB is set
//      b. own WMMA kernels for listed shapes when TOLVEX_GEMM_WMMA is set and P >= 1024
//      c. hipBLASLt with an autotuned plan per (N, K, P)
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "core/hparams.h"
#include "matmul/products.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"
#include "matmul/lut_tiles.h"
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

// The weight shapes the own GEMM kernels and the dense LUT route are tuned
// for, as terms of the model shape (N output rows x K columns):
//   hc down     hc_rank x hc_row         hc up        hc_row x hc_rank
//   gdn qkv     conv channels x hidden   gdn z        gdn_z x hidden
//   gdn out     hidden x gdn_z           attn out     hidden x attention width
//   q proj      q rows x hidden          k/v proj     kv width x hidden
//   indexer     index rows x hidden      shared down  hidden x expert width
// Another weight takes the library route.
struct GemmShapes {
  uint64_t hidden, hc_row, hc_rank, gdn_z, conv, q_rows, attn, kv, index_rows, expert_width;
};
GemmShapes gemm_shapes(const ModelHparams& hp);

// One autotuned hipBLASLt plan: the chosen algorithm, the descriptor (f32
// compute and scale, TRANSA = T, TRANSB = N) and the layouts A, B, C, D.
struct LtPlan {
  hipblasLtMatmulAlgo_t algo{};
  hipblasLtMatmulDesc_t desc = nullptr;
  hipblasLtMatrixLayout_t a = nullptr, b = nullptr, c = nullptr, d = nullptr;
};

// One autotuning in progress: the plan being built and its heuristic list,
// so that each candidate can be run on its own (lt_matmul_run).
struct LtTrial {
  LtPlan* plan = nullptr;
  const uint16_t* wp = nullptr;
  const uint16_t* xp = nullptr;
  float* y = nullptr;
  hipblasLtMatmulHeuristicResult_t results[8];
  int count = 0;
};

// The GpuModel members the dense products use (GpuModel derives from this),
// beside the product context: stream, scratch, switches.
struct GemmCtx : ProductCtx {
  uint16_t* d_wbf16 = nullptr;      // 64 MiB bf16 weight scratch
  float* d_xb = nullptr;            // batched activations whose bf16 copy may be cached
  float* d_Rhatb = nullptr;
  uint16_t* d_xbf16 = nullptr;      // the cached bf16 copy
  uint16_t* d_Rhatbf16 = nullptr;   // bf16 copy of d_Rhatb written by the fused kernels
  uint16_t* d_xbf16b = nullptr;     // uncached conversion target; f16 input of the LUT route
  uint16_t* d_skx = nullptr;        // K64 repack scratch (null unless the K64 rule holds)
  uint64_t rhat_width = 0;          // values per row of d_Rhatb (the four streams, 4 x hidden)
  uint64_t xbf16_cap = 0;           // elements d_xbf16 holds (maxbatch_cap x R)
  uint64_t xbf16b_cap = 0;          // elements d_xbf16b holds (maxbatch_cap x Z)
  void* d_ltws = nullptr;           // hipBLASLt workspace
  uint64_t ltws_bytes = 0;          // its size, also the workspace limit
  rocblas_handle blas = nullptr;
  hipblasLtHandle_t lt = nullptr;
  MoeTile* d_dlut_tiles = nullptr;  // maxbatch_cap/64 + 2 tiles
  int32_t* d_dlut_nt = nullptr;
  int maxbatch_cap = 0;
  bool prefill_fused = true;        // TOLVEX_PREFILL_UNFUSED unset
  bool prof = false;                // TOLVEX_PROF set
  double gemm_host_ms = 0.0;
  double gemm_flops = 0.0;          // with prof: 2 N K P summed over the products
  XBf16Key xbf16_key;
  std::unordered_map<uint64_t, LtPlan> lt_plans;
  LtTrial trial;                    // set only while a plan is being tuned
  GemmShapes shapes = gemm_shapes(production_hparams());  // the model's (set at construction)
  // Kernel-profiler marks (push with a tag, pop with ""); null when the profiler is off.
  std::function<void(const char*)> kprof_mark;
};

}  // namespace tolvex

namespace tolvex {

// y = W x^T for P rows of x (row stride xs, 0 meaning K), y packed P x N.
// xb, when given, is a bf16 copy of the rows (stride K) that every route uses.
void gemm(GemmCtx& m, const WeightView& w, const float* x, float* y, int P, uint64_t xs = 0,
          const uint16_t* xb = nullptr);

// The most rows of the dense LUT route for an N x K weight (0: not taken).
int dense_lut_maxp(const GemmCtx& m, uint64_t N, uint64_t K);

// Runs candidate i of the heuristic list of the plan being tuned once, then
// synchronises the context's stream; false when no plan is being tuned, or
// the run or the synchronisation failed.
bool lt_matmul_run(GemmCtx& m, int i);

}  // namespace tolvex

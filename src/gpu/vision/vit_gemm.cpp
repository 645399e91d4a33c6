// The tower's GEMM plan cache: one hipBLASLt algorithm per problem shape,
// chosen by timing the library's candidates on the real operands, with
// rocBLAS as the route when no candidate is usable.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/hip_check.h"
#include "vision/vision_tower.h"

namespace tolvex {

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Releases the four layouts and the descriptor that vit_gemm created for one shape. Copies of a
// VitPlan share these handles, so this may run once per set of handles and not on a plan that
// t.plans still holds.
void destroy_plan(VitPlan& p) {
  hipblasLtMatrixLayoutDestroy(p.layout_a);
  hipblasLtMatrixLayoutDestroy(p.layout_b);
  hipblasLtMatrixLayoutDestroy(p.layout_c);
  hipblasLtMatrixLayoutDestroy(p.layout_d);
  hipblasLtMatmulDescDestroy(p.desc);
}

}  // namespace

void vit_gemm(VisionTower& t, int32_t op_a, int32_t op_b, int32_t m, int32_t n, int32_t k, const uint16_t* A,
              int32_t lda, const uint16_t* B, int32_t ldb, void* Y, int32_t ldc, float alpha, float beta,
              bool out_f16) {
  // alpha and beta are not part of the key: one plan serves every scaling of a shape, and run
  // takes them per call. The output type is part of it, because layout_c and layout_d depend on
  // it.
  const VitGemmKey key{op_a, op_b, m, n, k, lda, ldb, ldc, out_f16 ? 1 : 0};
  // Y goes in as both C and D, so the product is written in place. The workspace t.lt_ws is shared
  // by every plan of the tower, which is why a candidate needing more than t.lt_ws_bytes is
  // skipped below.
  auto run = [&](const VitPlan& p, float al, float be) {
    return hipblasLtMatmul(t.lt, p.desc, &al, A, p.layout_a, B, p.layout_b, &be, Y, p.layout_c, Y, p.layout_d,
                           &p.algo, t.lt_ws, size_t(t.lt_ws_bytes), t.stream);
  };
  auto it = t.plans.find(key);
  if (it != t.plans.end()) {
    run(it->second, alpha, beta);
    return;
  }
  VitPlan p;
  const hipDataType yt = out_f16 ? HIP_R_16F : HIP_R_32F;
  hipblasLtMatmulDescCreate(&p.desc, HIPBLAS_COMPUTE_32F, HIP_R_32F);
  hipblasLtMatmulDescSetAttribute(p.desc, HIPBLASLT_MATMUL_DESC_TRANSA, &op_a, sizeof(int32_t));
  hipblasLtMatmulDescSetAttribute(p.desc, HIPBLASLT_MATMUL_DESC_TRANSB, &op_b, sizeof(int32_t));
  const bool na = op_a == HIPBLAS_OP_N, nb = op_b == HIPBLAS_OP_N;
  // A layout describes the matrix as stored, before op is applied. With m=8, k=32, an untransposed
  // A is 8 x 32 and a transposed one 32 x 8; B follows the same rule with k and n.
  hipblasLtMatrixLayoutCreate(&p.layout_a, HIP_R_16F, na ? m : k, na ? k : m, lda);
  hipblasLtMatrixLayoutCreate(&p.layout_b, HIP_R_16F, nb ? k : n, nb ? n : k, ldb);
  hipblasLtMatrixLayoutCreate(&p.layout_c, yt, m, n, ldc);
  hipblasLtMatrixLayoutCreate(&p.layout_d, yt, m, n, ldc);
  hipblasLtMatmulPreference_t pref = nullptr;
  hipblasLtMatmulPreferenceCreate(&pref);
  const uint64_t ws = t.lt_ws_bytes;
  hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &ws, sizeof ws);
  hipblasLtMatmulHeuristicResult_t cand[16] = {};
  int returned = 0;
  hipblasLtMatmulAlgoGetHeuristic(t.lt, p.desc, p.layout_a, p.layout_b, p.layout_c, p.layout_d, pref, 16, cand,
                                  &returned);
  hipblasLtMatmulPreferenceDestroy(pref);

  // t.clock_ns, when set, replaces the steady clock, so the choice of algorithm can be driven by
  // supplied times.
  const auto clock = t.clock_ns ? t.clock_ns : std::function<int64_t()>(steady_ns);
  int best = -1;
  double best_ms = 1e30;
  for (int i = 0; i < returned; ++i) {
    if (cand[i].state != HIPBLAS_STATUS_SUCCESS || cand[i].workspaceSize > t.lt_ws_bytes) continue;
    // The copy shares p's descriptor and layouts and differs only in its algorithm, so a rejected
    // trial has nothing of its own to destroy.
    VitPlan trial = p;
    trial.algo = cand[i].algo;
    // An untimed first run drops candidates that fail and keeps first-use cost out of the
    // measurement. The synchronize also empties the stream, so the clock starts with no earlier
    // work pending.
    if (run(trial, 1.0f, 0.0f) != HIPBLAS_STATUS_SUCCESS || hipStreamSynchronize(t.stream) != hipSuccess) {
      (void)hipGetLastError();
      continue;
    }
    const int64_t t0 = clock();
    for (int r = 0; r < 3; ++r) run(trial, 1.0f, 0.0f);
    (void)hipStreamSynchronize(t.stream);
    // This is the total of three runs, not a mean: 6,000,000 ns gives 6.0. Only the order of
    // candidates matters, and on a tie the strict comparison below keeps the earlier one.
    const double ms = double(clock() - t0) / 1e6;
    if (ms < best_ms) {
      best_ms = ms;
      best = i;
    }
  }
  if (best >= 0) {
    p.algo = cand[best].algo;
    // The map's copy now owns the handles, so destroy_plan must not be called on this path. The
    // real product runs only here, with the caller's alpha and beta.
    run(t.plans.emplace(key, p).first->second, alpha, beta);
    return;
  }
  // The rocBLAS call below is set up for f32 output only, so an fp16 product without a usable
  // candidate ends the process.
  if (out_f16) {
    std::fprintf(stderr, "vit gemm c16 no LT algo M=%d N=%d K=%d\n", m, n, k);
    std::exit(1);
  }
  const rocblas_status rs =
      rocblas_gemm_ex(t.rb, rocblas_operation(op_a), rocblas_operation(op_b), m, n, k, &alpha, A,
                      rocblas_datatype_f16_r, lda, B, rocblas_datatype_f16_r, ldb, &beta, Y, rocblas_datatype_f32_r,
                      ldc, Y, rocblas_datatype_f32_r, ldc, rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0);
  if (rs != rocblas_status_success) {
    std::fprintf(stderr, "vit gemm failed M=%d N=%d K=%d (rb %d)\n", m, n, k, int(rs));
    std::exit(1);
  }
  // No plan is stored on this route, so the handles are released and the next call with this key
  // searches again.
  destroy_plan(p);
}

}  // namespace tolvex

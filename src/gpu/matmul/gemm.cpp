/*
 * Computes y = W·x for an N x K weight and P activation rows, trying routes in a fixed order:
 * multi-row GEMV, then the dense LUT, then a bf16 product. The bf16 part expands the weight and
 * converts the activations into scratch buffers of the context, then runs rocBLAS, the WMMA route
 * or hipBLASLt. The hipBLASLt route tunes itself on the first call for a shape and keeps the
 * chosen plan in the context. Scratch, plans and the running trial are shared through GemmCtx, and
 * work is ordered by its one stream.
 */
#include "matmul/gemm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "matmul/dequant.h"
#include "matmul/gemm_routes.h"
#include "matmul/launch_glue.h"

#if __has_include("platform/hip_runtime.h")
#include "platform/hip_runtime.h"
#define TVX_HAVE_HIP 1
#endif

namespace tolvex {

namespace {

// Rounds up, so a partial block still gets a thread group: cdiv(257, 256) = 2. b must not be 0.
uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Synchronises the context's stream; false (with the error cleared) on failure.
bool sync_stream(const GemmCtx& m) {
#ifdef TVX_HAVE_HIP
  if (hipStreamSynchronize(m.stream) != hipSuccess) {
    (void)hipGetLastError();
    return false;
  }
#endif
  return true;
}

// With beta 0 the old contents of y do not enter the result, which is why y can be passed as both
// the C and D operand.
const float kAlpha = 1.0f, kBeta = 0.0f;

// Only queues the product: the status tells whether the library accepted it, and a caller that
// needs it finished must synchronise the stream.
hipblasStatus_t lt_run(GemmCtx& m, const LtPlan& p, const hipblasLtMatmulAlgo_t* algo,
                       const uint16_t* wp, const uint16_t* xp, float* y) {
  return hipblasLtMatmul(m.lt, p.desc, &kAlpha, wp, p.a, xp, p.b, &kBeta, y, p.c, y, p.d, algo,
                         m.d_ltws, m.ltws_bytes, m.stream);
}

void lt_route(GemmCtx& m, uint64_t N, uint64_t K, int P, const uint16_t* wp, const uint16_t* xp,
              float* y) {
  // P sits in the low bits, K from bit 20 and N from bit 40, so keys stay distinct while P and K
  // are below 2^20 and N is below 2^24.
  const uint64_t key = (N << 40) ^ (K << 20) ^ uint64_t(int64_t(P));
  auto it = m.lt_plans.find(key);
  if (it == m.lt_plans.end()) {
    LtPlan plan;
    hipblasLtMatmulDescCreate(&plan.desc, HIPBLAS_COMPUTE_32F, HIP_R_32F);
    // The library is column-major: the row-major N x K weight is described as K x N with leading
    // dimension K and transposed back. Likewise the P packed rows of K values form a K x P matrix,
    // and the output comes out as P rows of N.
    const int32_t opT = HIPBLAS_OP_T, opN = HIPBLAS_OP_N;
    hipblasLtMatmulDescSetAttribute(plan.desc, HIPBLASLT_MATMUL_DESC_TRANSA, &opT, sizeof opT);
    hipblasLtMatmulDescSetAttribute(plan.desc, HIPBLASLT_MATMUL_DESC_TRANSB, &opN, sizeof opN);
    hipblasLtMatrixLayoutCreate(&plan.a, HIP_R_16BF, K, N, int64_t(K));
    hipblasLtMatrixLayoutCreate(&plan.b, HIP_R_16BF, K, uint64_t(P), int64_t(K));
    hipblasLtMatrixLayoutCreate(&plan.c, HIP_R_32F, N, uint64_t(P), int64_t(N));
    hipblasLtMatrixLayoutCreate(&plan.d, HIP_R_32F, N, uint64_t(P), int64_t(N));
    hipblasLtMatmulPreference_t pref = nullptr;
    hipblasLtMatmulPreferenceCreate(&pref);
    const uint64_t ws = m.ltws_bytes;
    hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &ws, sizeof ws);
    LtTrial& trial = m.trial;
    // lt_matmul_run works on this record, so it must be filled before any candidate is tried. It
    // points at the local plan and is therefore cleared before this block ends.
    trial = LtTrial{&plan, wp, xp, y, {}, 0};
    hipblasLtMatmulAlgoGetHeuristic(m.lt, plan.desc, plan.a, plan.b, plan.c, plan.d, pref, 8,
                                    trial.results, &trial.count);
    const int n = trial.count;
    auto usable = [&](int i) {
      return trial.results[i].state == HIPBLAS_STATUS_SUCCESS &&
             trial.results[i].workspaceSize <= m.ltws_bytes;
    };
    int best = -1;
    // Candidate 4 is taken without timing if it fits the workspace and one run succeeds; otherwise
    // all usable candidates compete on time.
    if (n >= 5 && usable(4) && lt_matmul_run(m, 4)) {
      best = 4;
    } else {
      double best_ms = 1e30;
      for (int i = 0; i < n; ++i) {
        if (!usable(i)) continue;
        if (!lt_matmul_run(m, i)) continue;  // a failing candidate is never timed
        bool failed = false;
        // The check run above has already been waited for, so the clock starts with its work
        // finished. Each of the three runs is synchronised, and their total is compared.
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < 3; ++r) {
          // A candidate that fails while being timed is disqualified too.
          if (lt_run(m, plan, &trial.results[i].algo, wp, xp, y) != HIPBLAS_STATUS_SUCCESS)
            failed = true;
          (void)sync_stream(m);
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (failed) continue;
        const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
        if (ms < best_ms) {
          best_ms = ms;
          best = i;
        }
      }
    }
    if (best < 0) {
      std::fprintf(stderr, "hipBLASLt: no algo for N=%llu K=%llu P=%d\n", (unsigned long long)N,
                   (unsigned long long)K, P);
      std::exit(1);
    }
    // Copied out before the trial, which holds the results, is reset.
    plan.algo = trial.results[best].algo;
    hipblasLtMatmulPreferenceDestroy(pref);
    trial = LtTrial{};
    it = m.lt_plans.emplace(key, plan).first;
  }
  // Also runs after tuning, so y ends up with the chosen algorithm's result whichever candidate
  // wrote it last.
  const hipblasStatus_t st = lt_run(m, it->second, &it->second.algo, wp, xp, y);
  if (st != HIPBLAS_STATUS_SUCCESS) {
    std::fprintf(stderr, "hipblasLtMatmul failed: %d (N=%llu K=%llu P=%d)\n", int(st),
                 (unsigned long long)N, (unsigned long long)K, P);
    std::exit(1);
  }
}

}  // namespace

// Runs candidate i of the current trial on the real operands, overwriting y, and waits for it.
// Returns false when no trial is active or i is out of range.
bool lt_matmul_run(GemmCtx& m, int i) {
  LtTrial& t = m.trial;
  if (!t.plan || i < 0 || i >= t.count) return false;
  // The run's own status counts: a candidate whose matmul is refused fails.
  const hipblasStatus_t st = lt_run(m, *t.plan, &t.results[i].algo, t.wp, t.xp, t.y);
  const bool synced = sync_stream(m);
  return st == HIPBLAS_STATUS_SUCCESS && synced;
}

GemmShapes gemm_shapes(const ModelHparams& hp) {
  GemmShapes s;
  s.hidden = uint64_t(hp.hidden);
  s.hc_row = uint64_t(hp.hc_row());
  s.hc_rank = uint64_t(hp.hc_rank);
  s.gdn_z = uint64_t(hp.gdn_z());
  s.conv = uint64_t(hp.gdn_conv_channels());
  s.q_rows = uint64_t(hp.qsa_q_rows());
  s.attn = uint64_t(hp.qsa_attn_width());
  s.kv = uint64_t(hp.qsa_kv_width());
  s.index_rows = uint64_t(hp.index_rows());
  s.expert_width = uint64_t(hp.expert_width);
  return s;
}

// Returns the row limit set for this weight shape, or 0 if none matches. The first match wins:
// with hidden 1024 and both conv and q_rows 3072, a 3072 x 1024 weight gets the d9 limit, not dq.
int dense_lut_maxp(const GemmCtx& m, uint64_t N, uint64_t K) {
  const GemmShapes& s = m.shapes;
  // d3: the layer outputs; d9: the gdn qkv (the streams' width in the
  // production shape too); dz: gdn z; dq: the attention q projection.
  if (N == s.hidden && (K == s.gdn_z || K == s.attn)) return m.psw.dense_lut_maxp_d3;
  if (K == s.hidden && (N == s.conv || N == s.hc_row)) return m.psw.dense_lut_maxp_d9;
  if (K == s.hidden && N == s.gdn_z) return m.psw.dense_lut_maxp_dz;
  if (K == s.hidden && N == s.q_rows) return m.psw.dense_lut_maxp_dq;
  return 0;
}

// xs is the distance between rows of x in values, 0 meaning packed (K). xb, if given, holds the
// same rows already in bf16, packed at K, and spares the conversion.
void gemm(GemmCtx& m, const WeightView& w, const float* x, float* y, int P, uint64_t xs,
          const uint16_t* xb) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t N = w.rows, K = w.cols;
  if (xs == 0) xs = K;
  auto done = [&] {
    if (m.prof) {
      m.gemm_host_ms += double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - t0).count()) / 1e6;
      // One multiply and one add per weight element and row: N=4, K=8, P=2 counts 128.
      m.gemm_flops += 2.0 * double(N) * double(K) * double(P);
    }
  };
  // 1. multi-row GEMV
  if (xb ? w.gemvmr(m, xb, y, P, K, true) : w.gemvmr(m, x, y, P, xs, false)) return done();
  // 2. q4cp dense LUT
  if (dense_lut_try(m, w, x, y, P, xs, xb)) return done();
  // 3. bf16 routes
  if (m.psw.gemm_dbg)
    std::fprintf(stderr, "gemm-LT: dtype=%d N=%llu K=%llu P=%d xbf=%d xs=%llu\n", w.dtype,
                 (unsigned long long)N, (unsigned long long)K, P, xb ? 1 : 0, (unsigned long long)xs);
  // The result may lie in the shared d_wbf16, so the product must be queued before another weight
  // is expanded.
  const uint16_t* wp = gemm_wbf16(m, w);
  const uint16_t* xp = xb;
  if (!xp) {
    if (m.prefill_fused && x && x == m.d_Rhatb && K == m.rhat_width && xs == m.rhat_width) {
      xp = m.d_Rhatbf16;
    } else {
      // Only these two context buffers have their conversion remembered. Other inputs go to a
      // second scratch, so they never overwrite the remembered one. The key holds address, stride
      // and sizes, not contents: new values in the same buffer need the key reset.
      const bool cacheable = x && (x == m.d_xb || x == m.d_Rhatb);
      uint16_t* target = cacheable ? m.d_xbf16 : m.d_xbf16b;
      const uint64_t cap = cacheable ? m.xbf16_cap : m.xbf16b_cap;
      const XBf16Key key{x, xs, P, int32_t(K)};
      if (!(cacheable && m.xbf16_key == key)) {
        // The conversion must fit the scratch it writes.
        if (uint64_t(P) * K > cap)
          throw std::runtime_error("gemm: " + std::to_string(P) + " x " + std::to_string(K) +
                                   " activations exceed the bf16 scratch of " +
                                   std::to_string(cap) + " values");
        mm::Stream st = m.stream;
        // The v4 kernel takes four values per work item, hence the multiple-of-4 and 16-byte
        // alignment conditions. For K=1024, P=3 it needs 3 groups of 256, the plain kernel 12.
        if (K % 4 || xs % 4 || reinterpret_cast<uintptr_t>(x) % 16 ||
            reinterpret_cast<uintptr_t>(target) % 16)
          k_f32_to_bf16_launch(mm::Dim3(uint32_t(cdiv(K * P, 256))), mm::Dim3(256), 0, st, x,
                               target, xs, P, int(K));
        else
          k_f32_to_bf16_v4_launch(mm::Dim3(uint32_t(cdiv(K * P / 4, 256))), mm::Dim3(256), 0, st,
                                  x, target, xs, P, int(K), nullptr);
        // Set only after the launch, so a throw above leaves the old key still describing d_xbf16.
        if (cacheable) m.xbf16_key = key;
      }
      xp = target;
    }
  }
  if (m.psw.gemm_rb) {
    // Puts the product on the same stream as the conversions, so it runs after them.
    rocblas_set_stream(m.blas, m.stream);
    const rocblas_status st = rocblas_gemm_ex(
        m.blas, rocblas_operation_transpose, rocblas_operation_none, int(N), P, int(K), &kAlpha,
        wp, rocblas_datatype_bf16_r, int(K), xp, rocblas_datatype_bf16_r, int(K), &kBeta, y,
        rocblas_datatype_f32_r, int(N), y, rocblas_datatype_f32_r, int(N), rocblas_datatype_f32_r,
        rocblas_gemm_algo_standard, 0, 0);
    if (st != rocblas_status_success) {
      std::fprintf(stderr, "rocblas_gemm_ex failed: %d (N=%llu K=%llu P=%d)\n", int(st),
                   (unsigned long long)N, (unsigned long long)K, P);
      std::exit(1);
    }
    return done();
  }
  if (m.psw.gemm_dbg)
    std::fprintf(stderr, "gemm-ptr: N=%llu K=%llu P=%d wp=%p xp=%p y=%p\n", (unsigned long long)N,
                 (unsigned long long)K, P, (const void*)wp, (const void*)xp, (void*)y);
  // If the WMMA route declines, hipBLASLt takes the product.
  if (P >= 1024 && m.psw.gemm_wmma && wmma_try(m, N, K, P, wp, xp, y)) return done();
  lt_route(m, N, K, P, wp, xp, y);
  done();
}

}  // namespace tolvex

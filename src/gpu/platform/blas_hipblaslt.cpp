/*
 * Builds a matrix product from small heap objects that hold shapes, transposes and a workspace
 * limit, then hands it to enqueue_gemm on the caller's stream. The heuristic query and the matmul
 * call both pass the descriptor and four layouts through problem(), so they accept the same
 * shapes. The query writes an AlgoBody into each result's opaque bytes, and the matmul call reads
 * it back to choose a panel split or a scripted entry. Both calls also consult the global script,
 * so a record made under a script needs that script still set when it runs.
 */
#include "platform/blas_hipblaslt.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

// Carries no state: calls only test that the pointer is non-null, since the stream comes with each
// matmul call.
struct tvx_lt_handle {
  int unused = 0;
};
struct tvx_lt_desc {
  hipblasOperation_t trans_a = HIPBLAS_OP_N, trans_b = HIPBLAS_OP_N;
};
// Shape of the matrix as stored, before any transpose; ld is the distance between column starts,
// counted in elements.
struct tvx_lt_layout {
  hipDataType type;
  uint64_t rows, cols;
  int64_t ld;
};
struct tvx_lt_pref {
  // Copied into each candidate's record by the heuristic; it does not filter the candidates.
  size_t max_workspace = 0;
};

namespace tolvex::blas {
namespace {
// Borrowed, never freed here, so the script must outlive its use; null selects the real variants.
LtScript* g_script = nullptr;

// The algorithm record: a tag, the variant, the scripted index (or -1).
struct AlgoBody {
  // The three fields take 12 bytes and must keep fitting the 16 opaque bytes of
  // hipblasLtMatmulAlgo_t, because both copies use sizeof the body.
  uint32_t tag;
  int32_t variant;
  // Zero or more selects a script entry and the variant is then ignored; -1 makes the variant
  // count.
  int32_t scripted;
};
// Lets the matmul call refuse a record that the heuristic did not fill in.
constexpr uint32_t kTag = 0x544C5658u;
}  // namespace
void lt_set_script(LtScript* script) { g_script = script; }
}  // namespace tolvex::blas

using tolvex::blas::AlgoBody;
using tolvex::blas::Elem;
using tolvex::blas::GemmArgs;

hipblasStatus_t hipblasLtCreate(hipblasLtHandle_t* handle) {
  if (!handle) return HIPBLAS_STATUS_INVALID_VALUE;
  *handle = new (std::nothrow) tvx_lt_handle();
  return *handle ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}
hipblasStatus_t hipblasLtDestroy(hipblasLtHandle_t handle) {
  // A null handle is an error here, while the other destroy calls accept null, for which delete
  // does nothing.
  if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatmulDescCreate(hipblasLtMatmulDesc_t* desc, hipblasComputeType_t ct,
                                          hipDataType st) {
  if (!desc) return HIPBLAS_STATUS_INVALID_VALUE;
  // Scale type is fixed to f32 because the matmul call reads alpha and beta as floats.
  if (ct != HIPBLAS_COMPUTE_32F || st != HIP_R_32F) return HIPBLAS_STATUS_NOT_SUPPORTED;
  *desc = new (std::nothrow) tvx_lt_desc();
  return *desc ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}
hipblasStatus_t hipblasLtMatmulDescSetAttribute(hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatmulDescAttributes_t attr,
                                                const void* buf, size_t size) {
  if (!desc || !buf || size != sizeof(int32_t)) return HIPBLAS_STATUS_INVALID_VALUE;
  int32_t v;
  std::memcpy(&v, buf, sizeof v);
  // The value is checked before the attribute is looked at, so a refused call leaves the
  // descriptor as it was.
  if (v != HIPBLAS_OP_N && v != HIPBLAS_OP_T) return HIPBLAS_STATUS_INVALID_VALUE;
  if (attr == HIPBLASLT_MATMUL_DESC_TRANSA) desc->trans_a = hipblasOperation_t(v);
  else if (attr == HIPBLASLT_MATMUL_DESC_TRANSB) desc->trans_b = hipblasOperation_t(v);
  else return HIPBLAS_STATUS_INVALID_VALUE;
  return HIPBLAS_STATUS_SUCCESS;
}
hipblasStatus_t hipblasLtMatmulDescDestroy(hipblasLtMatmulDesc_t desc) {
  delete desc;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatrixLayoutCreate(hipblasLtMatrixLayout_t* layout, hipDataType type,
                                            uint64_t rows, uint64_t cols, int64_t ld) {
  if (!layout) return HIPBLAS_STATUS_INVALID_VALUE;
  if (type != HIP_R_32F && type != HIP_R_16BF && type != HIP_R_16F) return HIPBLAS_STATUS_NOT_SUPPORTED;
  // Even an empty matrix needs ld of at least 1; 64 rows with ld 60 are refused, as columns would
  // overlap.
  if (ld < int64_t(rows > 1 ? rows : 1)) return HIPBLAS_STATUS_INVALID_VALUE;
  *layout = new (std::nothrow) tvx_lt_layout{type, rows, cols, ld};
  return *layout ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}
hipblasStatus_t hipblasLtMatrixLayoutDestroy(hipblasLtMatrixLayout_t layout) {
  delete layout;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasLtMatmulPreferenceCreate(hipblasLtMatmulPreference_t* pref) {
  if (!pref) return HIPBLAS_STATUS_INVALID_VALUE;
  *pref = new (std::nothrow) tvx_lt_pref();
  return *pref ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_ALLOC_FAILED;
}
hipblasStatus_t hipblasLtMatmulPreferenceSetAttribute(hipblasLtMatmulPreference_t pref,
                                                      hipblasLtMatmulPreferenceAttributes_t attr,
                                                      const void* buf, size_t size) {
  if (!pref || !buf || attr != HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES) return HIPBLAS_STATUS_INVALID_VALUE;
  // The limit may come as 8 or 4 bytes; any other size keeps the previous limit.
  if (size == sizeof(uint64_t)) {
    uint64_t v;
    std::memcpy(&v, buf, sizeof v);
    pref->max_workspace = size_t(v);
  } else if (size == sizeof(uint32_t)) {
    uint32_t v;
    std::memcpy(&v, buf, sizeof v);
    pref->max_workspace = v;
  } else {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  return HIPBLAS_STATUS_SUCCESS;
}
hipblasStatus_t hipblasLtMatmulPreferenceDestroy(hipblasLtMatmulPreference_t pref) {
  delete pref;
  return HIPBLAS_STATUS_SUCCESS;
}

namespace {

// The problem the four layouts and the descriptor describe, or false.
bool problem(hipblasLtMatmulDesc_t desc, hipblasLtMatrixLayout_t a, hipblasLtMatrixLayout_t b,
             hipblasLtMatrixLayout_t c, hipblasLtMatrixLayout_t d, GemmArgs* g) {
  // All checks come before the first write, so a false return leaves *g untouched. Data pointers,
  // alpha, beta and the variant are left for the caller to set.
  if (!desc || !a || !b || !c || !d) return false;
  if (a->type != b->type || c->type != HIP_R_32F || d->type != HIP_R_32F) return false;
  const bool ta = desc->trans_a == HIPBLAS_OP_T, tb = desc->trans_b == HIPBLAS_OP_T;
  // Sizes after op(): A stored 64 x 32 with TRANSA gives m = 32 and k = 64. B stored 64 x 10
  // without TRANSB gives kb = 64 and n = 10, so C and D must both be 32 x 10.
  const uint64_t m = ta ? a->cols : a->rows, k = ta ? a->rows : a->cols;
  const uint64_t kb = tb ? b->cols : b->rows, n = tb ? b->rows : b->cols;
  if (k != kb || d->rows != m || d->cols != n || c->rows != m || c->cols != n) return false;
  g->trans_a = ta;
  g->trans_b = tb;
  g->m = int64_t(m);
  g->n = int64_t(n);
  g->k = int64_t(k);
  g->a_type = g->b_type = a->type == HIP_R_16BF ? Elem::bf16 : a->type == HIP_R_16F ? Elem::f16 : Elem::f32;
  g->lda = a->ld;
  g->ldb = b->ld;
  g->ldc = c->ld;
  g->ldd = d->ld;
  return true;
}

}  // namespace

hipblasStatus_t hipblasLtMatmulAlgoGetHeuristic(hipblasLtHandle_t handle,
                                                hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatrixLayout_t a,
                                                hipblasLtMatrixLayout_t b,
                                                hipblasLtMatrixLayout_t c,
                                                hipblasLtMatrixLayout_t d,
                                                hipblasLtMatmulPreference_t pref, int requested,
                                                hipblasLtMatmulHeuristicResult_t results[],
                                                int* returned) {
  if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (!pref || !results || !returned || requested < 1) return HIPBLAS_STATUS_INVALID_VALUE;
  GemmArgs g;
  *returned = 0;
  if (!problem(desc, a, b, c, d, &g)) return HIPBLAS_STATUS_NOT_SUPPORTED;
  using tolvex::blas::g_script;
  const int avail = g_script ? g_script->count : tolvex::blas::kVariants;
  int n = 0;
  // Stops at whichever runs out first: requested = 3 against the five real variants yields
  // variants 0, 1 and 2.
  for (int i = 0; i < avail && n < requested; ++i) {
    hipblasLtMatmulHeuristicResult_t& r = results[n++];
    // Clears the record's bytes beyond the body and the reserved fields, so results hold no
    // leftover memory.
    std::memset(&r, 0, sizeof r);
    AlgoBody body{tolvex::blas::kTag, g_script ? 0 : i, g_script ? i : -1};
    std::memcpy(r.algo.data, &body, sizeof body);
    r.algo.max_workspace_bytes = pref->max_workspace;
    r.workspaceSize = g_script ? g_script->entries[i].workspace : 0;
    r.state = g_script ? g_script->entries[i].state : HIPBLAS_STATUS_SUCCESS;
    r.wavesCount = 1.0f;
  }
  *returned = n;
  // Reached with n = 0 when a script has no entries.
  return n ? HIPBLAS_STATUS_SUCCESS : HIPBLAS_STATUS_NOT_SUPPORTED;
}

hipblasStatus_t hipblasLtMatmul(hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc,
                                const void* alpha, const void* a, hipblasLtMatrixLayout_t a_desc,
                                const void* b, hipblasLtMatrixLayout_t b_desc, const void* beta,
                                const void* c, hipblasLtMatrixLayout_t c_desc, void* d,
                                hipblasLtMatrixLayout_t d_desc, const hipblasLtMatmulAlgo_t* algo,
                                void* workspace, size_t workspace_bytes, hipStream_t stream) {
  (void)workspace;
  if (!handle) return HIPBLAS_STATUS_NOT_INITIALIZED;
  GemmArgs g;
  if (!problem(desc, a_desc, b_desc, c_desc, d_desc, &g)) return HIPBLAS_STATUS_NOT_SUPPORTED;
  if (!alpha || !beta) return HIPBLAS_STATUS_INVALID_VALUE;
  // Both scalars are read during the call, so the caller may change them once it returns.
  g.alpha = *static_cast<const float*>(alpha);
  g.beta = *static_cast<const float*>(beta);
  // Pointers are required only where data would be touched: none when m or n is 0, no A or B when
  // k is 0, and no C when beta is 0.
  if (g.m && g.n && ((g.k && (!a || !b)) || !d || (g.beta != 0.0f && !c)))
    return HIPBLAS_STATUS_INVALID_VALUE;
  g.a = a;
  g.b = b;
  g.c = static_cast<const float*>(c);
  g.d = static_cast<float*>(d);
  // Without a record the variant stays 0, the product in one call.
  if (algo) {
    AlgoBody body;
    std::memcpy(&body, algo->data, sizeof body);
    if (body.tag != tolvex::blas::kTag) return HIPBLAS_STATUS_INVALID_VALUE;
    if (body.scripted >= 0) {
      using tolvex::blas::g_script;
      if (!g_script || body.scripted >= g_script->count) return HIPBLAS_STATUS_INVALID_VALUE;
      const auto& e = g_script->entries[body.scripted];
      // Counted before the checks below, so runs that are refused or scripted to fail count too.
      ++g_script->runs[body.scripted];
      if (e.workspace > workspace_bytes) return HIPBLAS_STATUS_INVALID_VALUE;
      // A scripted failure returns before anything is enqueued.
      if (e.run_status != HIPBLAS_STATUS_SUCCESS) return e.run_status;
      // The delay blocks the calling thread before the enqueue, so it shows in host timing; 1.5 ms
      // becomes 1500 microseconds.
      if (e.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(e.delay_ms * 1000)));
    } else {
      if (body.variant < 0 || body.variant >= tolvex::blas::kVariants) return HIPBLAS_STATUS_INVALID_VALUE;
      g.variant = body.variant;
    }
  }
  tolvex::blas::enqueue_gemm(stream, g);
  return HIPBLAS_STATUS_SUCCESS;
}

// hipBLASLt stand-in: handle, matmul descriptors, matrix layouts, preferences
// with a workspace limit, the heuristic algorithm list and the matmul call,
// with the library's conventions: column-major layouts (rows, cols, leading
// dimension of the stored matrix), TRANSA/TRANSB descriptor attributes,
// D = alpha op(A) op(B) + beta C, beta = 0 never reads C, status codes.
// Work goes to the stream given to hipblasLtMatmul. The heuristic offers a
// few real variants (different panel splits of the product), so autotuning
// has something real to time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/blas_common.h"

typedef struct tvx_lt_handle* hipblasLtHandle_t;
typedef struct tvx_lt_desc* hipblasLtMatmulDesc_t;
typedef struct tvx_lt_layout* hipblasLtMatrixLayout_t;
typedef struct tvx_lt_pref* hipblasLtMatmulPreference_t;

enum hipblasStatus_t {
  HIPBLAS_STATUS_SUCCESS = 0,
  HIPBLAS_STATUS_NOT_INITIALIZED = 1,
  HIPBLAS_STATUS_ALLOC_FAILED = 2,
  HIPBLAS_STATUS_INVALID_VALUE = 3,
  HIPBLAS_STATUS_EXECUTION_FAILED = 5,
  HIPBLAS_STATUS_INTERNAL_ERROR = 6,
  HIPBLAS_STATUS_NOT_SUPPORTED = 7,
};

enum hipblasOperation_t { HIPBLAS_OP_N = 111, HIPBLAS_OP_T = 112 };

enum hipDataType { HIP_R_32F = 0, HIP_R_16F = 2, HIP_R_16BF = 14 };

enum hipblasComputeType_t { HIPBLAS_COMPUTE_32F = 2 };

enum hipblasLtMatmulDescAttributes_t {
  HIPBLASLT_MATMUL_DESC_TRANSA = 0,
  HIPBLASLT_MATMUL_DESC_TRANSB = 1,
};

enum hipblasLtMatmulPreferenceAttributes_t { HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES = 1 };

// An algorithm record: opaque to the caller, copied by value.
struct hipblasLtMatmulAlgo_t {
  uint8_t data[16];
  size_t max_workspace_bytes;
};

struct hipblasLtMatmulHeuristicResult_t {
  hipblasLtMatmulAlgo_t algo;
  size_t workspaceSize;
  hipblasStatus_t state;
  float wavesCount;
  int reserved[4];
};

hipblasStatus_t hipblasLtCreate(hipblasLtHandle_t* handle);
hipblasStatus_t hipblasLtDestroy(hipblasLtHandle_t handle);

hipblasStatus_t hipblasLtMatmulDescCreate(hipblasLtMatmulDesc_t* desc,
                                          hipblasComputeType_t compute_type,
                                          hipDataType scale_type);
hipblasStatus_t hipblasLtMatmulDescSetAttribute(hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatmulDescAttributes_t attr,
                                                const void* buf, size_t size);
hipblasStatus_t hipblasLtMatmulDescDestroy(hipblasLtMatmulDesc_t desc);

hipblasStatus_t hipblasLtMatrixLayoutCreate(hipblasLtMatrixLayout_t* layout, hipDataType type,
                                            uint64_t rows, uint64_t cols, int64_t ld);
hipblasStatus_t hipblasLtMatrixLayoutDestroy(hipblasLtMatrixLayout_t layout);

hipblasStatus_t hipblasLtMatmulPreferenceCreate(hipblasLtMatmulPreference_t* pref);
hipblasStatus_t hipblasLtMatmulPreferenceSetAttribute(hipblasLtMatmulPreference_t pref,
                                                      hipblasLtMatmulPreferenceAttributes_t attr,
                                                      const void* buf, size_t size);
hipblasStatus_t hipblasLtMatmulPreferenceDestroy(hipblasLtMatmulPreference_t pref);

// Up to `requested` candidates for the problem, best first by the library's
// own ranking; *returned gets their number (0 with NOT_SUPPORTED when none).
hipblasStatus_t hipblasLtMatmulAlgoGetHeuristic(hipblasLtHandle_t handle,
                                                hipblasLtMatmulDesc_t desc,
                                                hipblasLtMatrixLayout_t a,
                                                hipblasLtMatrixLayout_t b,
                                                hipblasLtMatrixLayout_t c,
                                                hipblasLtMatrixLayout_t d,
                                                hipblasLtMatmulPreference_t pref, int requested,
                                                hipblasLtMatmulHeuristicResult_t results[],
                                                int* returned);

hipblasStatus_t hipblasLtMatmul(hipblasLtHandle_t handle, hipblasLtMatmulDesc_t desc,
                                const void* alpha, const void* a, hipblasLtMatrixLayout_t a_desc,
                                const void* b, hipblasLtMatrixLayout_t b_desc, const void* beta,
                                const void* c, hipblasLtMatrixLayout_t c_desc, void* d,
                                hipblasLtMatrixLayout_t d_desc, const hipblasLtMatmulAlgo_t* algo,
                                void* workspace, size_t workspace_bytes, hipStream_t stream);

namespace tolvex::blas {

// Test hook: replaces the heuristic's answer with scripted candidates. Each
// has a state, a workspace need, a status its matmul returns, and a delay its
// run adds (to give timing a known winner). Null restores the real list.
struct LtScriptEntry {
  hipblasStatus_t state = HIPBLAS_STATUS_SUCCESS;
  size_t workspace = 0;
  hipblasStatus_t run_status = HIPBLAS_STATUS_SUCCESS;
  double delay_ms = 0.0;
};
struct LtScript {
  int count = 0;
  LtScriptEntry entries[16];
  int runs[16] = {};  // matmul calls per candidate, counted by the stand-in
};
void lt_set_script(LtScript* script);

}  // namespace tolvex::blas

// rocBLAS stand-in: the handle, stream binding and GEMM calls the engine makes,
// with the library's conventions (column-major storage, operation codes,
// leading dimensions, host alpha/beta, beta = 0 never reads C, status codes).
// Work is enqueued on the stream bound to the handle, so it is captured into
// graphs like any kernel. The arithmetic is blas_common's run_gemm; bf16
// operands are widened to f32 (exact), so products equal an f32 GEMM of the
// bf16 values.
#pragma once

#include <cstdint>

#include "platform/blas_common.h"

typedef struct tvx_rocblas_handle* rocblas_handle;
typedef int32_t rocblas_int;

enum rocblas_status {
  rocblas_status_success = 0,
  rocblas_status_invalid_handle = 1,
  rocblas_status_not_implemented = 2,
  rocblas_status_invalid_pointer = 3,
  rocblas_status_invalid_size = 4,
  rocblas_status_memory_error = 5,
  rocblas_status_internal_error = 6,
  rocblas_status_invalid_value = 11,
};

enum rocblas_operation {
  rocblas_operation_none = 111,
  rocblas_operation_transpose = 112,
  rocblas_operation_conjugate_transpose = 113,
};

enum rocblas_datatype {
  rocblas_datatype_f16_r = 150,
  rocblas_datatype_f32_r = 151,
  rocblas_datatype_f64_r = 152,
  rocblas_datatype_bf16_r = 168,
};

enum rocblas_gemm_algo {
  rocblas_gemm_algo_standard = 0,
  rocblas_gemm_algo_solution_index = 1,
};

enum rocblas_gemm_flags { rocblas_gemm_flags_none = 0 };

rocblas_status rocblas_create_handle(rocblas_handle* handle);
rocblas_status rocblas_destroy_handle(rocblas_handle handle);
rocblas_status rocblas_set_stream(rocblas_handle handle, hipStream_t stream);
rocblas_status rocblas_get_stream(rocblas_handle handle, hipStream_t* stream);

// C = alpha op(A) op(B) + beta C, all f32, column-major.
rocblas_status rocblas_sgemm(rocblas_handle handle, rocblas_operation trans_a,
                             rocblas_operation trans_b, rocblas_int m, rocblas_int n, rocblas_int k,
                             const float* alpha, const float* a, rocblas_int lda, const float* b,
                             rocblas_int ldb, const float* beta, float* c, rocblas_int ldc);

// D = alpha op(A) op(B) + beta C. A and B f32 or bf16, C and D f32, compute f32.
// With algo solution_index, solution_index picks one of the listed solutions
// (0 lets the library choose).
rocblas_status rocblas_gemm_ex(rocblas_handle handle, rocblas_operation trans_a,
                               rocblas_operation trans_b, rocblas_int m, rocblas_int n,
                               rocblas_int k, const void* alpha, const void* a,
                               rocblas_datatype a_type, rocblas_int lda, const void* b,
                               rocblas_datatype b_type, rocblas_int ldb, const void* beta,
                               const void* c, rocblas_datatype c_type, rocblas_int ldc, void* d,
                               rocblas_datatype d_type, rocblas_int ldd,
                               rocblas_datatype compute_type, rocblas_gemm_algo algo,
                               int32_t solution_index, uint32_t flags);

// The solutions that can serve these arguments: with list null, *size gets
// their count; otherwise up to *size indices are written to list.
rocblas_status rocblas_gemm_ex_get_solutions(
    rocblas_handle handle, rocblas_operation trans_a, rocblas_operation trans_b, rocblas_int m,
    rocblas_int n, rocblas_int k, const void* alpha, const void* a, rocblas_datatype a_type,
    rocblas_int lda, const void* b, rocblas_datatype b_type, rocblas_int ldb, const void* beta,
    const void* c, rocblas_datatype c_type, rocblas_int ldc, void* d, rocblas_datatype d_type,
    rocblas_int ldd, rocblas_datatype compute_type, rocblas_gemm_algo algo, uint32_t flags,
    rocblas_int* list, rocblas_int* size);

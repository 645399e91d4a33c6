/*
 * Checks rocBLAS-style product calls, turns them into a GemmArgs and enqueues that on the stream
 * stored in the handle. Both product calls and the solution query go through check_ex, so they
 * share one set of rules on shapes and types. A caller sets the stream on the handle before its
 * products, may ask for the solution list, and passes one of the listed numbers back to
 * rocblas_gemm_ex to choose a panel split.
 */
#include "platform/blas_rocblas.h"

#include <new>

struct tvx_rocblas_handle {
  // Borrowed: null until rocblas_set_stream, and read anew by each product call.
  hipStream_t stream = nullptr;
};

namespace {

using tolvex::blas::Elem;
using tolvex::blas::GemmArgs;

bool op_ok(rocblas_operation o) {
  return o == rocblas_operation_none || o == rocblas_operation_transpose;
}

// Checks shared by gemm_ex and its solution query; fills the arguments.
rocblas_status check_ex(rocblas_handle h, rocblas_operation ta, rocblas_operation tb, rocblas_int m,
                        rocblas_int n, rocblas_int k, const void* alpha, const void* a,
                        rocblas_datatype at, rocblas_int lda, const void* b, rocblas_datatype bt,
                        rocblas_int ldb, const void* beta, const void* c, rocblas_datatype ct,
                        rocblas_int ldc, void* d, rocblas_datatype dt, rocblas_int ldd,
                        rocblas_datatype compute, GemmArgs* g) {
  // The order of checks matters: data pointers are tested last, so rocblas_gemm_ex_get_solutions
  // can take invalid_pointer to mean that handle, operations, sizes and types all passed.
  if (!h) return rocblas_status_invalid_handle;
  if (!op_ok(ta) || !op_ok(tb)) return rocblas_status_not_implemented;
  if (m < 0 || n < 0 || k < 0) return rocblas_status_invalid_size;
  // Rows of A and B as stored, which bound the leading dimensions: with m = 32 and k = 64, a plain
  // A needs lda of at least 32 and a transposed one at least 64.
  const rocblas_int a_rows = ta == rocblas_operation_none ? m : k;
  const rocblas_int b_rows = tb == rocblas_operation_none ? k : n;
  if (lda < (a_rows > 1 ? a_rows : 1) || ldb < (b_rows > 1 ? b_rows : 1) ||
      ldc < (m > 1 ? m : 1) || ldd < (m > 1 ? m : 1))
    return rocblas_status_invalid_size;
  auto elem = [](rocblas_datatype t, Elem* e) {
    if (t == rocblas_datatype_f32_r) *e = Elem::f32;
    else if (t == rocblas_datatype_bf16_r) *e = Elem::bf16;
    else if (t == rocblas_datatype_f16_r) *e = Elem::f16;
    else return false;
    return true;
  };
  Elem ea, eb;
  // The short-circuit keeps ea and eb from being compared before both are set. A and B must share
  // one type, while C, D and the computation are f32 only.
  if (!elem(at, &ea) || !elem(bt, &eb) || ea != eb || ct != rocblas_datatype_f32_r ||
      dt != rocblas_datatype_f32_r || compute != rocblas_datatype_f32_r)
    return rocblas_status_not_implemented;
  if (!alpha || !beta) return rocblas_status_invalid_pointer;
  g->trans_a = ta == rocblas_operation_transpose;
  g->trans_b = tb == rocblas_operation_transpose;
  g->m = m;
  g->n = n;
  g->k = k;
  g->alpha = *static_cast<const float*>(alpha);
  g->beta = *static_cast<const float*>(beta);
  // Empty results need no pointers, k = 0 waives A and B, and beta = 0 waives C. By now *g is
  // partly filled, so callers must not use it after a failure.
  if (m && n && ((k && (!a || !b)) || !d || (g->beta != 0.0f && !c)))
    return rocblas_status_invalid_pointer;
  g->a = a;
  g->a_type = ea;
  g->lda = lda;
  g->b = b;
  g->b_type = eb;
  g->ldb = ldb;
  g->c = static_cast<const float*>(c);
  g->ldc = ldc;
  g->d = static_cast<float*>(d);
  g->ldd = ldd;
  return rocblas_status_success;
}

}  // namespace

rocblas_status rocblas_create_handle(rocblas_handle* handle) {
  if (!handle) return rocblas_status_invalid_pointer;
  *handle = new (std::nothrow) tvx_rocblas_handle();
  return *handle ? rocblas_status_success : rocblas_status_memory_error;
}

rocblas_status rocblas_destroy_handle(rocblas_handle handle) {
  if (!handle) return rocblas_status_invalid_handle;
  // Frees the handle alone; the stream it names is left as it is.
  delete handle;
  return rocblas_status_success;
}

rocblas_status rocblas_set_stream(rocblas_handle handle, hipStream_t stream) {
  if (!handle) return rocblas_status_invalid_handle;
  // Affects later products only, since each one is enqueued on the stream held at the time of its
  // call.
  handle->stream = stream;
  return rocblas_status_success;
}

rocblas_status rocblas_get_stream(rocblas_handle handle, hipStream_t* stream) {
  if (!handle) return rocblas_status_invalid_handle;
  if (!stream) return rocblas_status_invalid_pointer;
  *stream = handle->stream;
  return rocblas_status_success;
}

rocblas_status rocblas_sgemm(rocblas_handle handle, rocblas_operation ta, rocblas_operation tb,
                             rocblas_int m, rocblas_int n, rocblas_int k, const float* alpha,
                             const float* a, rocblas_int lda, const float* b, rocblas_int ldb,
                             const float* beta, float* c, rocblas_int ldc) {
  GemmArgs g;
  // C is passed both as the input c and as the output d, with the same ldc, which makes the update
  // in place.
  rocblas_status s = check_ex(handle, ta, tb, m, n, k, alpha, a, rocblas_datatype_f32_r, lda, b,
                              rocblas_datatype_f32_r, ldb, beta, c, rocblas_datatype_f32_r, ldc, c,
                              rocblas_datatype_f32_r, ldc, rocblas_datatype_f32_r, &g);
  if (s != rocblas_status_success) return s;
  tolvex::blas::enqueue_gemm(handle->stream, g);
  return rocblas_status_success;
}

rocblas_status rocblas_gemm_ex(rocblas_handle handle, rocblas_operation ta, rocblas_operation tb,
                               rocblas_int m, rocblas_int n, rocblas_int k, const void* alpha,
                               const void* a, rocblas_datatype at, rocblas_int lda, const void* b,
                               rocblas_datatype bt, rocblas_int ldb, const void* beta,
                               const void* c, rocblas_datatype ct, rocblas_int ldc, void* d,
                               rocblas_datatype dt, rocblas_int ldd, rocblas_datatype compute,
                               rocblas_gemm_algo algo, int32_t solution_index, uint32_t flags) {
  GemmArgs g;
  rocblas_status s = check_ex(handle, ta, tb, m, n, k, alpha, a, at, lda, b, bt, ldb, beta, c, ct,
                              ldc, d, dt, ldd, compute, &g);
  if (s != rocblas_status_success) return s;
  // Tested after the shared checks, so a bad shape or type is reported ahead of unsupported flags.
  if (flags != rocblas_gemm_flags_none) return rocblas_status_invalid_value;
  if (algo == rocblas_gemm_algo_solution_index) {
    // Solutions are 1 .. kVariants; 0 (or a negative index) lets the library choose.
    if (solution_index > tolvex::blas::kVariants) return rocblas_status_invalid_value;
    // Solution numbers are one above the variant index: solution 3 runs variant 2, panels of 1024
    // columns.
    g.variant = solution_index > 0 ? solution_index - 1 : 0;
  } else if (algo != rocblas_gemm_algo_standard) {
    return rocblas_status_invalid_value;
  }
  tolvex::blas::enqueue_gemm(handle->stream, g);
  return rocblas_status_success;
}

rocblas_status rocblas_gemm_ex_get_solutions(
    rocblas_handle handle, rocblas_operation ta, rocblas_operation tb, rocblas_int m, rocblas_int n,
    rocblas_int k, const void* alpha, const void* a, rocblas_datatype at, rocblas_int lda,
    const void* b, rocblas_datatype bt, rocblas_int ldb, const void* beta, const void* c,
    rocblas_datatype ct, rocblas_int ldc, void* d, rocblas_datatype dt, rocblas_int ldd,
    rocblas_datatype compute, rocblas_gemm_algo algo, uint32_t flags, rocblas_int* list,
    rocblas_int* size) {
  (void)algo;
  (void)flags;
  // Needed in both modes, as the count goes back through it.
  if (!size) return rocblas_status_invalid_pointer;
  GemmArgs g;
  // Used when the caller has no scalars yet; a beta of 0 also means that C is not required.
  static const float one = 1.0f, zero = 0.0f;
  rocblas_status s = check_ex(handle, ta, tb, m, n, k, alpha ? alpha : &one, a, at, lda, b, bt, ldb,
                              beta ? beta : &zero, c, ct, ldc, d, dt, ldd, compute, &g);
  // Listing reads no matrix data, so missing matrix pointers are tolerated here, unlike in a real
  // product.
  if (s != rocblas_status_success && s != rocblas_status_invalid_pointer) return s;
  // A null list asks for the count only, letting the caller size its array before a second call.
  if (!list) {
    *size = tolvex::blas::kVariants;
    return rocblas_status_success;
  }
  // On entry *size is the capacity of the list, on return the number written: 3 gives solutions 1,
  // 2, 3, and 8 gives all five. Zero or a negative capacity writes nothing to the list and comes
  // back unchanged.
  const rocblas_int n_out = *size < tolvex::blas::kVariants ? *size : tolvex::blas::kVariants;
  // Numbering starts at 1 because rocblas_gemm_ex takes 0 as leaving the choice to the library.
  for (rocblas_int i = 0; i < n_out; ++i) list[i] = i + 1;
  *size = n_out;
  return rocblas_status_success;
}

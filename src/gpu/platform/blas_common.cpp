#include "platform/blas_common.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#if __has_include("platform/launch.h")
#include "platform/launch.h"
#include "platform/thread_pool.h"
#define TVX_HAVE_PLATFORM_LAUNCH 1
#endif

namespace tolvex::blas {

namespace {

template <class Fn>
void par(int64_t b, int64_t e, int64_t grain, Fn&& fn) {
#ifdef TVX_HAVE_PLATFORM_LAUNCH
  tolvex::parallel_for(b, e, grain, fn);
#else
  (void)grain;
  fn(b, e);
#endif
}

// Grow-only widening buffers: GEMM calls run one at a time.
std::mutex g_mu;
std::vector<float> g_wa, g_wb;

// Widens a stored bf16 matrix (cols columns of `rows` used values, leading
// dimension ld) into a packed f32 one with leading dimension rows.
const float* widen(const void* src, int64_t rows, int64_t cols, int64_t ld, std::vector<float>& buf) {
  buf.resize(size_t(rows) * size_t(cols));
  const uint16_t* s = static_cast<const uint16_t*>(src);
  float* d = buf.data();
  par(0, cols, std::max<int64_t>(1, 65536 / std::max<int64_t>(rows, 1)), [=](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      const uint16_t* sc = s + j * ld;
      uint32_t* dc = reinterpret_cast<uint32_t*>(d + j * rows);
      for (int64_t i = 0; i < rows; ++i) dc[i] = uint32_t(sc[i]) << 16;
    }
  });
  return d;
}

}  // namespace

void run_gemm(const GemmArgs& g) {
  if (g.m <= 0 || g.n <= 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  // Stored shapes: op(A) is m x k, op(B) is k x n.
  const int64_t a_rows = g.trans_a ? g.k : g.m, a_cols = g.trans_a ? g.m : g.k;
  const int64_t b_rows = g.trans_b ? g.n : g.k, b_cols = g.trans_b ? g.k : g.n;
  const float* A = static_cast<const float*>(g.a);
  int64_t lda = g.lda;
  if (g.a_type == Elem::bf16) {
    A = widen(g.a, a_rows, a_cols, g.lda, g_wa);
    lda = std::max<int64_t>(a_rows, 1);
  }
  const float* B = static_cast<const float*>(g.b);
  int64_t ldb = g.ldb;
  if (g.b_type == Elem::bf16) {
    B = widen(g.b, b_rows, b_cols, g.ldb, g_wb);
    ldb = std::max<int64_t>(b_rows, 1);
  }
  float beta = g.beta;
  if (beta != 0.0f && g.c != g.d) {
    // D = alpha AB + beta C with C elsewhere: bring C into D first.
    for (int64_t j = 0; j < g.n; ++j) std::memcpy(g.d + j * g.ldd, g.c + j * g.ldc, sizeof(float) * g.m);
  }
  // beta = 0: OpenBLAS zeroes D instead of scaling it, so C (and D) are never read.
  if (g.k == 0) {
    for (int64_t j = 0; j < g.n; ++j)
      for (int64_t i = 0; i < g.m; ++i) g.d[j * g.ldd + i] = beta == 0.0f ? 0.0f : beta * g.d[j * g.ldd + i];
    return;
  }
  const CBLAS_TRANSPOSE ta = g.trans_a ? CblasTrans : CblasNoTrans;
  const CBLAS_TRANSPOSE tb = g.trans_b ? CblasTrans : CblasNoTrans;
  const int64_t panel = g.variant == 1 ? 256 : g.variant == 2 ? 1024 : g.n;
  for (int64_t j0 = 0; j0 < g.n; j0 += panel) {
    const int64_t nn = std::min(panel, g.n - j0);
    const float* Bp = g.trans_b ? B + j0 : B + j0 * ldb;
    cblas_sgemm(CblasColMajor, ta, tb, int(g.m), int(nn), int(g.k), g.alpha, A, int(lda), Bp,
                int(ldb), beta, g.d + j0 * g.ldd, int(g.ldd));
  }
}

void enqueue_gemm(hipStream_t stream, const GemmArgs& g) {
#ifdef TVX_HAVE_PLATFORM_LAUNCH
  tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, stream, [g] { run_gemm(g); });
#else
  (void)stream;
  run_gemm(g);
#endif
}

}  // namespace tolvex::blas

// The rocBLAS and hipBLASLt stand-ins: column-major conventions, transposes,
// leading dimensions, beta = 0 never reading C, bf16 operands, status codes,
// and work that follows its stream (captured into a graph, run at replay);
// the own tile kernel of the large products, and the threads products run on.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/blas_common.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"
#include "platform/blas_tiles.h"
#include "platform/hip_runtime.h"
#include "mm_fixtures.h"
#include "../thread_runs.h"

// OpenBLAS's pool size (the engine links it).
extern "C" int openblas_get_num_threads(void);

namespace {

// D = alpha op(A) op(B) + beta C in double, column-major.
std::vector<double> ref(bool ta, bool tb, int m, int n, int k, float alpha, const std::vector<float>& A,
                        int lda, const std::vector<float>& B, int ldb, float beta,
                        const std::vector<float>& C, int ldc) {
  std::vector<double> D(size_t(m) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0;
      for (int l = 0; l < k; ++l) {
        double a = ta ? A[i * lda + l] : A[l * lda + i];
        double b = tb ? B[l * ldb + j] : B[j * ldb + l];
        s += a * b;
      }
      D[j * m + i] = alpha * s + (beta != 0 ? beta * double(C[j * ldc + i]) : 0.0);
    }
  return D;
}

}  // namespace

TEST(RocblasStandIn, SgemmTransposesAndLeadingDimensions) {
  rocblas_handle h;
  ASSERT_EQ(rocblas_create_handle(&h), rocblas_status_success);
  for (int ta = 0; ta < 2; ++ta)
    for (int tb = 0; tb < 2; ++tb)
      for (float beta : {0.0f, 0.5f}) {
        const int m = 7, n = 5, k = 9;
        const int lda = (ta ? k : m) + 3, ldb = (tb ? n : k) + 2, ldc = m + 4;
        auto A = mmtest::random_x(size_t(lda) * (ta ? m : k), 1);
        auto B = mmtest::random_x(size_t(ldb) * (tb ? k : n), 2);
        std::vector<float> C = mmtest::random_x(size_t(ldc) * n, 3);
        if (beta == 0.0f)
          for (auto& c : C) c = NAN;  // never read
        auto want = ref(ta, tb, m, n, k, 1.5f, A, lda, B, ldb, beta, C, ldc);
        const float alpha = 1.5f;
        ASSERT_EQ(rocblas_sgemm(h, ta ? rocblas_operation_transpose : rocblas_operation_none,
                                tb ? rocblas_operation_transpose : rocblas_operation_none, m, n, k,
                                &alpha, A.data(), lda, B.data(), ldb, &beta, C.data(), ldc),
                  rocblas_status_success);
        mmtest::sync();
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < m; ++i)
            ASSERT_NEAR(C[j * ldc + i], want[j * m + i], 1e-5) << ta << tb << beta;
      }
  rocblas_destroy_handle(h);
}

TEST(RocblasStandIn, GemmExBf16AndStatusCodes) {
  rocblas_handle h;
  rocblas_create_handle(&h);
  const int m = 6, n = 4, k = 32;
  std::vector<uint16_t> A(k * m), B(k * n);
  std::vector<float> Af(k * m), Bf(k * n);
  auto ra = mmtest::random_x(k * m, 4), rb = mmtest::random_x(k * n, 5);
  for (int i = 0; i < k * m; ++i) Af[i] = tolvex::bf16_to_f32(A[i] = tolvex::f32_to_bf16(ra[i]));
  for (int i = 0; i < k * n; ++i) Bf[i] = tolvex::bf16_to_f32(B[i] = tolvex::f32_to_bf16(rb[i]));
  std::vector<float> D(m * n, NAN);
  const float one = 1.0f, zero = 0.0f;
  auto call = [&](rocblas_datatype at, int lda, rocblas_gemm_algo algo, int sol) {
    return rocblas_gemm_ex(h, rocblas_operation_transpose, rocblas_operation_none, m, n, k, &one,
                           A.data(), at, lda, B.data(), rocblas_datatype_bf16_r, k, &zero, D.data(),
                           rocblas_datatype_f32_r, m, D.data(), rocblas_datatype_f32_r, m,
                           rocblas_datatype_f32_r, algo, sol, 0);
  };
  ASSERT_EQ(call(rocblas_datatype_bf16_r, k, rocblas_gemm_algo_standard, 0), rocblas_status_success);
  mmtest::sync();
  auto want = ref(true, false, m, n, k, 1.0f, Af, k, Bf, k, 0.0f, D, m);
  for (int i = 0; i < m * n; ++i) EXPECT_NEAR(D[i], want[i], 1e-5);
  EXPECT_EQ(call(rocblas_datatype_f16_r, k, rocblas_gemm_algo_standard, 0), rocblas_status_not_implemented);
  EXPECT_EQ(call(rocblas_datatype_bf16_r, k - 1, rocblas_gemm_algo_standard, 0), rocblas_status_invalid_size);
  EXPECT_EQ(call(rocblas_datatype_bf16_r, k, rocblas_gemm_algo_solution_index, 99), rocblas_status_invalid_value);
  rocblas_int count = 0;
  EXPECT_EQ(rocblas_gemm_ex_get_solutions(h, rocblas_operation_transpose, rocblas_operation_none, m, n, k,
                                          &one, A.data(), rocblas_datatype_bf16_r, k, B.data(),
                                          rocblas_datatype_bf16_r, k, &zero, D.data(),
                                          rocblas_datatype_f32_r, m, D.data(), rocblas_datatype_f32_r, m,
                                          rocblas_datatype_f32_r, rocblas_gemm_algo_solution_index, 0,
                                          nullptr, &count),
            rocblas_status_success);
  EXPECT_GE(count, 2);
  for (int sol = 1; sol <= count; ++sol) {
    std::fill(D.begin(), D.end(), NAN);
    ASSERT_EQ(call(rocblas_datatype_bf16_r, k, rocblas_gemm_algo_solution_index, sol), rocblas_status_success);
    mmtest::sync();
    for (int i = 0; i < m * n; ++i) EXPECT_NEAR(D[i], want[i], 1e-5) << sol;
  }
  EXPECT_EQ(rocblas_sgemm(nullptr, rocblas_operation_none, rocblas_operation_none, 1, 1, 1, &one,
                          Af.data(), 1, Bf.data(), 1, &zero, D.data(), 1),
            rocblas_status_invalid_handle);
  rocblas_destroy_handle(h);
}

TEST(HipblasltStandIn, HeuristicListAndCapturedMatmul) {
  hipblasLtHandle_t lt;
  ASSERT_EQ(hipblasLtCreate(&lt), HIPBLAS_STATUS_SUCCESS);
  const uint64_t N = 40, K = 64, P = 3;
  hipblasLtMatmulDesc_t desc;
  ASSERT_EQ(hipblasLtMatmulDescCreate(&desc, HIPBLAS_COMPUTE_32F, HIP_R_32F), HIPBLAS_STATUS_SUCCESS);
  const int32_t opT = HIPBLAS_OP_T;
  hipblasLtMatmulDescSetAttribute(desc, HIPBLASLT_MATMUL_DESC_TRANSA, &opT, sizeof opT);
  hipblasLtMatrixLayout_t a, b, c, d;
  hipblasLtMatrixLayoutCreate(&a, HIP_R_16BF, K, N, K);
  hipblasLtMatrixLayoutCreate(&b, HIP_R_16BF, K, P, K);
  hipblasLtMatrixLayoutCreate(&c, HIP_R_32F, N, P, N);
  hipblasLtMatrixLayoutCreate(&d, HIP_R_32F, N, P, N);
  hipblasLtMatmulPreference_t pref;
  hipblasLtMatmulPreferenceCreate(&pref);
  const uint64_t ws = 1 << 20;
  hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &ws, sizeof ws);
  hipblasLtMatmulHeuristicResult_t res[8];
  int got = 0;
  ASSERT_EQ(hipblasLtMatmulAlgoGetHeuristic(lt, desc, a, b, c, d, pref, 8, res, &got), HIPBLAS_STATUS_SUCCESS);
  EXPECT_GE(got, 2);
  // A mismatched problem has no algorithm.
  int none = -1;
  EXPECT_EQ(hipblasLtMatmulAlgoGetHeuristic(lt, desc, b, a, c, d, pref, 8, res + 4, &none),
            HIPBLAS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(none, 0);

  std::vector<uint16_t> W(N * K), X(P * K);
  auto rw = mmtest::random_x(N * K, 6), rx = mmtest::random_x(P * K, 7);
  for (size_t i = 0; i < W.size(); ++i) W[i] = tolvex::f32_to_bf16(rw[i]);
  for (size_t i = 0; i < X.size(); ++i) X[i] = tolvex::f32_to_bf16(rx[i]);
  std::vector<float> Y(N * P, NAN);
  const float one = 1.0f, zero = 0.0f;
  // Recorded into a graph: nothing runs until the replay.
  hipStream_t s;
  hipStreamCreate(&s);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ASSERT_EQ(hipblasLtMatmul(lt, desc, &one, W.data(), a, X.data(), b, &zero, Y.data(), c, Y.data(), d,
                            &res[got - 1].algo, nullptr, 0, s),
            HIPBLAS_STATUS_SUCCESS);
  hipGraph_t g;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  EXPECT_TRUE(std::isnan(Y[0]));
  hipGraphExec_t ge;
  ASSERT_EQ(hipGraphInstantiate(&ge, g, nullptr, nullptr, 0), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(ge, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  for (uint64_t p = 0; p < P; ++p)
    for (uint64_t n = 0; n < N; ++n) {
      double want = 0;
      for (uint64_t k = 0; k < K; ++k)
        want += double(tolvex::bf16_to_f32(W[n * K + k])) * tolvex::bf16_to_f32(X[p * K + k]);
      ASSERT_NEAR(Y[p * N + n], want, 1e-5);
    }
  hipGraphExecDestroy(ge);
  hipGraphDestroy(g);
  hipStreamDestroy(s);
  hipblasLtMatmulPreferenceDestroy(pref);
  for (auto l : {a, b, c, d}) hipblasLtMatrixLayoutDestroy(l);
  hipblasLtMatmulDescDestroy(desc);
  hipblasLtDestroy(lt);
}

// A column of a product is the same bit for bit whatever the product's column
// count, its first column and the variant (panel split): the engine's rows of
// one prompt must not depend on how many rows their pass had, nor on the
// variant a timing picked. Shapes for both library routes (a large product
// and a small one), bf16 and f32 operands, B plain and transposed, beta 0 and
// not.
TEST(BlasStandIns, ColumnsDoNotDependOnTheColumnCount) {
  using tolvex::blas::Elem;
  struct Case {
    const char* name;
    int64_t m, k;
    Elem type;
    bool tb;
    float beta;
    bool ta = true;
  };
  // The small shapes are those OpenBLAS takes through its small-matrix path
  // (whose sums for a column depend on the column's place in the call).
  const Case cases[] = {
      {"large bf16", 256, 512, Elem::bf16, false, 0.0f},
      {"large bf16, B transposed, beta", 192, 256, Elem::bf16, true, 0.5f},
      {"large f32", 128, 512, Elem::f32, false, 0.0f},
      {"small bf16", 6, 512, Elem::bf16, false, 0.0f},
      {"small f32, B transposed", 16, 64, Elem::f32, true, 0.0f},
      {"small f32, A not transposed, beta", 64, 64, Elem::f32, false, 0.5f, false},
      {"small bf16, odd k", 13, 37, Elem::bf16, true, 0.0f},
  };
  constexpr int64_t kCols = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t esz = c.type == Elem::bf16 ? 2 : 4;
    const auto ra = mmtest::random_x(uint64_t(c.m * c.k), 11), rb = mmtest::random_x(uint64_t(c.k * kCols), 12);
    std::vector<uint8_t> A(ra.size() * esz), B(rb.size() * esz);
    auto put = [&](std::vector<uint8_t>& to, const std::vector<float>& from) {
      for (size_t i = 0; i < from.size(); ++i) {
        if (esz == 2) {
          const uint16_t h = tolvex::f32_to_bf16(from[i]);
          std::memcpy(to.data() + 2 * i, &h, 2);
        } else {
          std::memcpy(to.data() + 4 * i, &from[i], 4);
        }
      }
    };
    put(A, ra);
    put(B, rb);
    const std::vector<float> C0 = mmtest::random_x(uint64_t(c.m * kCols), 13);
    // D over columns [j0, j0 + n) of B (stored k x kCols, or kCols x k transposed).
    auto product = [&](int64_t j0, int64_t n, int variant) {
      tolvex::blas::GemmArgs g;
      g.trans_a = c.ta;
      g.trans_b = c.tb;
      g.m = c.m;
      g.n = n;
      g.k = c.k;
      g.a = A.data();
      g.a_type = c.type;
      g.lda = c.ta ? c.k : c.m;
      g.b = B.data() + size_t(c.tb ? j0 : j0 * c.k) * esz;
      g.b_type = c.type;
      g.ldb = c.tb ? kCols : c.k;
      g.beta = c.beta;
      std::vector<float> D(C0.begin() + j0 * c.m, C0.begin() + (j0 + n) * c.m);
      g.c = D.data();
      g.ldc = c.m;
      g.d = D.data();
      g.ldd = c.m;
      g.variant = variant;
      tolvex::blas::run_gemm(g);
      return D;
    };
    const std::vector<float> whole = product(0, kCols, 0);
    for (int64_t j = 0; j < kCols; j += 37)
      for (int64_t i = 0; i < c.m; i += 5) {
        double want = c.beta * double(C0[size_t(j * c.m + i)]);
        for (int64_t l = 0; l < c.k; ++l) {
          const float b = rb[size_t(c.tb ? j + l * kCols : l + j * c.k)];
          const float a = ra[size_t(c.ta ? l + i * c.k : i + l * c.m)];
          want += esz == 2 ? double(tolvex::bf16_to_f32(tolvex::f32_to_bf16(a))) *
                                 tolvex::bf16_to_f32(tolvex::f32_to_bf16(b))
                           : double(a) * b;
        }
        ASSERT_NEAR(whole[size_t(j * c.m + i)], want, 1e-3) << j << " " << i;
      }
    const struct {
      int64_t j0, n;
      int variant;
    } parts[] = {{0, kCols, 1}, {0, kCols, 2}, {0, 1, 0}, {5, 1, 0}, {3, 29, 0}, {40, 45, 0}, {17, 283, 1}, {299, 1, 2}};
    for (const auto& p : parts) {
      const std::vector<float> part = product(p.j0, p.n, p.variant);
      ASSERT_EQ(0, std::memcmp(part.data(), whole.data() + p.j0 * c.m, part.size() * sizeof(float)))
          << "columns " << p.j0 << " + " << p.n << ", variant " << p.variant;
    }
  }
}

namespace {

// op(A) and op(B) of one case, stored as f32 or bf16 bytes, with their f32 values.
struct Operand {
  std::vector<uint8_t> bytes;
  std::vector<float> vals;  // the stored values, widened
};

Operand make_operand(size_t n, uint32_t seed, tolvex::blas::Elem type) {
  Operand o;
  o.vals = mmtest::random_x(n, seed);
  const size_t esz = type == tolvex::blas::Elem::bf16 ? 2 : 4;
  o.bytes.resize(n * esz);
  for (size_t i = 0; i < n; ++i) {
    if (esz == 2) {
      const uint16_t h = tolvex::f32_to_bf16(o.vals[i]);
      o.vals[i] = tolvex::bf16_to_f32(h);
      std::memcpy(o.bytes.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(o.bytes.data() + 4 * i, &o.vals[i], 4);
    }
  }
  return o;
}

}  // namespace

// Every element of the tile kernel's product is the chain of fused
// multiply-adds over k in order, from zero, then alpha s (+ beta d): bit for
// bit, on shapes with edge tiles in both directions, k past one chunk (256
// steps) and not a whole number of them, each transpose, f32 and bf16
// operands, leading dimensions past the shape, alpha and beta. Then the same
// through run_gemm where the own kernels take the large products (below
// AVX-512).
TEST(BlasTiles, EveryElementIsItsOwnChainOfSums) {
  using tolvex::blas::Elem;
  struct Case {
    const char* name;
    int64_t m, n, k;
    bool ta, tb;
    Elem at, bt;
    float alpha, beta;
    int64_t pad;  // added to every leading dimension
  };
  const Case cases[] = {
      {"whole tiles", 128, 48, 256, true, false, Elem::bf16, Elem::bf16, 1.0f, 0.0f, 0},
      {"edges, k past two chunks", 131, 37, 601, true, false, Elem::bf16, Elem::bf16, 1.0f, 0.0f, 0},
      {"f32, A plain, B transposed", 45, 13, 300, false, true, Elem::f32, Elem::f32, 1.0f, 0.0f, 3},
      {"mixed types, alpha", 200, 7, 129, true, true, Elem::f32, Elem::bf16, 0.5f, 0.0f, 5},
      {"beta, leading dimensions", 17, 70, 513, false, false, Elem::bf16, Elem::f32, -1.5f, 0.25f, 2},
      {"one row, one column, one step", 1, 1, 1, true, false, Elem::f32, Elem::f32, 1.0f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t a_rows = c.ta ? c.k : c.m, a_cols = c.ta ? c.m : c.k;
    const int64_t b_rows = c.tb ? c.n : c.k, b_cols = c.tb ? c.k : c.n;
    const int64_t lda = a_rows + c.pad, ldb = b_rows + c.pad, ldd = c.m + c.pad;
    const Operand A = make_operand(size_t(lda * a_cols), 21, c.at), B = make_operand(size_t(ldb * b_cols), 22, c.bt);
    const std::vector<float> D0 = mmtest::random_x(size_t(ldd * c.n), 23);
    std::vector<float> want = D0;
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < c.m; ++i) {
        float s = 0.0f;
        for (int64_t l = 0; l < c.k; ++l)
          s = std::fma(A.vals[size_t(c.ta ? l + i * lda : i + l * lda)],
                       B.vals[size_t(c.tb ? j + l * ldb : l + j * ldb)], s);
        float& d = want[size_t(j * ldd + i)];
        const float v = c.alpha * s;
        d = c.beta == 0.0f ? v : v + c.beta * d;
      }
    tolvex::blas::GemmArgs g;
    g.trans_a = c.ta;
    g.trans_b = c.tb;
    g.m = c.m;
    g.n = c.n;
    g.k = c.k;
    g.alpha = c.alpha;
    g.beta = c.beta;
    g.a = A.bytes.data();
    g.a_type = c.at;
    g.lda = lda;
    g.b = B.bytes.data();
    g.b_type = c.bt;
    g.ldb = ldb;
    std::vector<float> D = D0;
    g.c = D.data();
    g.ldc = ldd;
    g.d = D.data();
    g.ldd = ldd;
    tolvex::blas::tile_gemm(g, c.beta);
    ASSERT_EQ(0, std::memcmp(D.data(), want.data(), D.size() * sizeof(float)));

    // run_gemm: the large products where the own kernels take them.
    if (tolvex::blas::blas_libraries(tolvex::cpu::features(), true).dnnl_f32 || c.m * 32 * c.k <= (1 << 18))
      continue;
    D = D0;
    for (int variant = 0; variant < tolvex::blas::kVariants; ++variant) {
      g.variant = variant;
      std::vector<float> E = D0;
      g.c = E.data();
      g.d = E.data();
      tolvex::blas::run_gemm(g);
      ASSERT_EQ(0, std::memcmp(E.data(), want.data(), E.size() * sizeof(float))) << "variant " << variant;
    }
  }
}

// Products run on the engine's threads and no others: under TOLVEX_THREADS=2
// OpenBLAS's pool is set to at most 2, and while large products of each type
// run (f32, bf16, fp16, through every variant) at most 2 threads of the
// process run. Counted in a child process, whose pool has that size.
TEST(BlasStandIns, ProductsRunWithinTheThreadSetting) {
  using tolvex::blas::Elem;
  if (std::getenv("TOLVEX_BLAS_THREADS_CHILD")) {
    const int64_t m = 1024, n = 256, k = 1024;
    std::vector<uint8_t> A(size_t(m * k) * 4), B(size_t(k * n) * 4);
    const auto ra = mmtest::random_x(A.size() / 4, 31), rb = mmtest::random_x(B.size() / 4, 32);
    std::memcpy(A.data(), ra.data(), A.size());
    std::memcpy(B.data(), rb.data(), B.size());
    std::vector<float> D(size_t(m * n));
    tolvex::blas::GemmArgs g;
    g.trans_a = true;
    g.m = m;
    g.n = n;
    g.k = k;
    g.a = A.data();
    g.lda = k;
    g.b = B.data();
    g.ldb = k;
    g.d = D.data();
    g.ldd = m;
    tolvex::blas::run_gemm(g);  // the pool starts here
    const auto before = tolvex::testing_threads::run_ns();
    for (Elem t : {Elem::f32, Elem::bf16, Elem::f16})
      for (int variant = 0; variant < tolvex::blas::kVariants; ++variant) {
        g.a_type = g.b_type = t;  // 16-bit types read the first half of the same bytes
        g.variant = variant;
        tolvex::blas::run_gemm(g);
      }
    const auto after = tolvex::testing_threads::run_ns();
    std::printf("THREADS ran %d, openblas %d\n", tolvex::testing_threads::threads_that_ran(before, after),
                openblas_get_num_threads());
    return;
  }
  const std::string got = tolvex::testing_threads::child_lines(
      "TOLVEX_THREADS=2 TOLVEX_BLAS_THREADS_CHILD=1", "BlasStandIns.ProductsRunWithinTheThreadSetting", "THREADS");
  int ran = -1, openblas = -1;
  ASSERT_EQ(2, std::sscanf(got.c_str(), "THREADS ran %d, openblas %d", &ran, &openblas)) << got;
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 2);
  EXPECT_LE(openblas, 2);
}

namespace {
volatile sig_atomic_t g_held_ticks = 0;
void count_held_tick(int) { g_held_ticks = g_held_ticks + 1; }
}  // namespace

// A oneDNN GEMM kernel may run with its stack pointer inside a heap
// workspace, where a signal's frame would land over the heap: a profiler's
// tick that arrives during the library call must wait until the call is over,
// and the thread's own mask (here SIGUSR1 held by the caller) must come back
// whole. The faults' signals are never held, so a crash inside the library is
// still reported as one.
TEST(BlasStandIns, LibraryCallsHoldTheProfilersTicksUntilTheyEnd) {
  struct sigaction sa {}, old {};
  sa.sa_handler = count_held_tick;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGPROF, &sa, &old), 0);
  sigset_t before, usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  sigset_t outer;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &outer), 0);
  ASSERT_FALSE(sigismember(&outer, SIGPROF));
  g_held_ticks = 0;
  {
    const tolvex::blas::AsyncSignalsHeld held;
    sigset_t inner;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &inner), 0);
    for (int sig : {SIGPROF, SIGVTALRM, SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGCHLD,
                    int(SIGRTMIN), int(SIGRTMAX)})
      EXPECT_TRUE(sigismember(&inner, sig)) << "signal " << sig << " is not held";
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
      EXPECT_FALSE(sigismember(&inner, sig)) << "fault signal " << sig << " is held";
    // A tick aimed at this very thread waits.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPROF), 0);
    EXPECT_EQ(g_held_ticks, 0);
  }
  // Delivered as the call ends, and the caller's mask is its own again.
  EXPECT_EQ(g_held_ticks, 1);
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig)
    EXPECT_EQ(sigismember(&after, sig), sigismember(&outer, sig)) << "signal " << sig;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPROF, &old, nullptr);
}

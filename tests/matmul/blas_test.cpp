// The rocBLAS and hipBLASLt stand-ins: column-major conventions, transposes,
// leading dimensions, beta = 0 never reading C, bf16 operands, status codes,
// and work that follows its stream (captured into a graph, run at replay).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/blas_common.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"
#include "platform/hip_runtime.h"
#include "mm_fixtures.h"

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

// The tower's GEMM plan cache: one plan per shape key whatever the scalars and
// operands, the timing of the candidates (ties keep the first), candidates
// skipped for their workspace or a failing run, the rocBLAS route, and the
// products themselves against a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/hip_runtime.h"
#include "vision/vit_math.h"
#include "vision_fixture.h"

using namespace tolvex;
using namespace tolvex::vtest;

namespace {

constexpr int M = 8, N = 5, K = 16;

struct Operands {
  std::vector<uint16_t> a, b;  // A: M rows of K (used transposed), B: N rows of K
  std::vector<double> ref;     // column-major M x N of op(A) op(B)
  Operands() : a(M * K), b(N * K), ref(M * N, 0.0) {
    uint32_t s = 12345;
    auto next = [&] {
      s = s * 1664525u + 1013904223u;
      return vit_fp16(float(int32_t(s >> 8) % 2001 - 1000) / 1000.0f);
    };
    for (auto& x : a) x = next();
    for (auto& x : b) x = next();
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < M; ++i)
        for (int l = 0; l < K; ++l)
          ref[size_t(j * M + i)] += double(vit_fp16_to_f32(a[size_t(i * K + l)])) * vit_fp16_to_f32(b[size_t(j * K + l)]);
  }
};

// A clock whose every reading advances by the next step of a list (then by 1 ns).
struct ScriptedClock {
  std::vector<int64_t> steps;
  size_t i = 0;
  int64_t now = 0;
  int64_t operator()() {
    now += i < steps.size() ? steps[i] : 1;
    ++i;
    return now;
  }
};

void gemm(VisionTower& t, const Operands& o, float* y, int ldc, float alpha, float beta) {
  vit_gemm(t, 112, 111, M, N, K, o.a.data(), K, o.b.data(), K, y, ldc, alpha, beta, false);
  hipStreamSynchronize(t.stream);
}

void expect_product(const std::vector<float>& y, const Operands& o, int ldc, double scale) {
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < M; ++i)
      EXPECT_NEAR(y[size_t(j * ldc + i)], scale * o.ref[size_t(j * M + i)], 1e-5) << i << "," << j;
}

struct ScriptGuard {
  explicit ScriptGuard(blas::LtScript* s) { blas::lt_set_script(s); }
  ~ScriptGuard() { blas::lt_set_script(nullptr); }
};

}  // namespace

TEST(VitGemm, OnePlanPerShapeAndTiesKeepTheFirst) {
  auto t = make_tower(tiny_hp());
  blas::LtScript script;
  script.count = 3;
  ScriptGuard g(&script);
  // Every candidate takes exactly 1 us (later readings 1 ns apart: ties again).
  auto clock = std::make_shared<ScriptedClock>();
  clock->steps = {0, 1000, 0, 1000, 0, 1000};
  t->clock_ns = [clock] { return (*clock)(); };
  const Operands o;
  std::vector<float> y(size_t(N * M), 7.0f);
  // First call of the shape with beta 0.5: the trials leave the product in Y,
  // which the real call then scales.
  gemm(*t, o, y.data(), M, 1.0f, 0.5f);
  expect_product(y, o, M, 1.5);
  EXPECT_EQ(t->plans.size(), 1u);
  EXPECT_EQ(script.runs[0], 5);  // warm-up, three timed runs, the real product
  EXPECT_EQ(script.runs[1], 4);
  EXPECT_EQ(script.runs[2], 4);
  // Other scalars and other operand addresses: the same plan, no new trials.
  const Operands o2 = o;
  std::vector<float> y2(size_t(N * M), 1.0f);
  gemm(*t, o2, y2.data(), M, 2.0f, 0.0f);
  expect_product(y2, o, M, 2.0);
  EXPECT_EQ(t->plans.size(), 1u);
  EXPECT_EQ(script.runs[0], 6);
  EXPECT_EQ(script.runs[1], 4);
  // Another ldc is another key.
  std::vector<float> y3(size_t(N * (M + 3)), 0.0f);
  gemm(*t, o, y3.data(), M + 3, 1.0f, 0.0f);
  expect_product(y3, o, M + 3, 1.0);
  EXPECT_EQ(t->plans.size(), 2u);
  EXPECT_EQ(script.runs[0], 11);
}

TEST(VitGemm, FasterLaterCandidateWinsAndFailingOnesAreSkipped) {
  auto t = make_tower(tiny_hp());
  blas::LtScript script;
  script.count = 4;
  script.entries[0].run_status = HIPBLAS_STATUS_EXECUTION_FAILED;     // fails its warm-up
  script.entries[1].state = HIPBLAS_STATUS_NOT_SUPPORTED;             // never tried
  script.entries[3].workspace = Handles::kWs + 1;                     // over the workspace
  ScriptGuard g(&script);
  auto clock = std::make_shared<ScriptedClock>();
  clock->steps = {0, 500};  // candidate 2 is the only one timed
  t->clock_ns = [clock] { return (*clock)(); };
  const Operands o;
  std::vector<float> y(size_t(N * M), 0.0f);
  gemm(*t, o, y.data(), M, 1.0f, 0.0f);
  expect_product(y, o, M, 1.0);
  EXPECT_EQ(script.runs[0], 1);
  EXPECT_EQ(script.runs[1], 0);
  EXPECT_EQ(script.runs[2], 5);
  EXPECT_EQ(script.runs[3], 0);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST(VitGemm, NoUsableCandidateTakesTheRocblasRouteEveryTime) {
  auto t = make_tower(tiny_hp());
  blas::LtScript script;
  script.count = 2;
  script.entries[0].workspace = script.entries[1].workspace = Handles::kWs * 2;
  ScriptGuard g(&script);
  const Operands o;
  for (int call = 0; call < 2; ++call) {
    std::vector<float> y(size_t(N * M), 3.0f);
    gemm(*t, o, y.data(), M, 1.0f, 1.0f);  // beta 1 on the rocBLAS route: Y is read
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < M; ++i) EXPECT_NEAR(y[size_t(j * M + i)], o.ref[size_t(j * M + i)] + 3.0, 1e-5);
    EXPECT_TRUE(t->plans.empty());
  }
  EXPECT_EQ(script.runs[0] + script.runs[1], 0);
}

TEST(VitGemm, RealCandidatesGiveTheProduct) {
  auto t = make_tower(tiny_hp());
  const Operands o;
  std::vector<float> y(size_t(N * M), 0.0f);
  gemm(*t, o, y.data(), M, 1.0f, 0.0f);
  expect_product(y, o, M, 1.0);
  gemm(*t, o, y.data(), M, 1.0f, 1.0f);
  expect_product(y, o, M, 2.0);
  EXPECT_EQ(t->plans.size(), 1u);
  const VitGemmKey a{112, 111, 8, 5, 16, 16, 16, 8, 0}, b{112, 111, 8, 5, 16, 16, 16, 9, 0};
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(t->plans.count(a), 1u);
}

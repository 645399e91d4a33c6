// gemm: route order, rounding of each route, the bf16 activation cache, the
// library routes and the hipBLASLt autotuning rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "platform/env.h"
#include "mm_fixtures.h"

using namespace mmtest;
using tolvex::mm::LaunchRecord;

namespace {

// A GemmCtx with its buffers, as the model allocates them. The multi-row
// products take at most `gemvmr_rows` rows (8 unless a test asks for the
// default, -1), so that the library routes are tested at row counts from 9 on.
struct Model {
  static constexpr int kCap = 64;
  static constexpr uint64_t kWidth = 512;  // row width of the batched buffers here
  std::vector<uint16_t> wbf16, xbf16, xbf16b, rhatbf16;
  std::vector<float> xb, rhatb, ltws;
  tolvex::GemmCtx m;
  explicit Model(int32_t gemvmr_rows = 8)
      : wbf16(1 << 20), xbf16(kCap * kWidth), xbf16b(kCap * kWidth), rhatbf16(kCap * kWidth),
        xb(kCap * kWidth), rhatb(kCap * kWidth), ltws(1024) {
    m.d_wbf16 = wbf16.data();
    m.d_xbf16 = xbf16.data();
    m.d_xbf16b = xbf16b.data();
    m.d_Rhatbf16 = rhatbf16.data();
    m.d_xb = xb.data();
    m.d_Rhatb = rhatb.data();
    m.rhat_width = kWidth;
    m.xbf16_cap = kCap * kWidth;
    m.xbf16b_cap = kCap * kWidth;
    m.d_ltws = ltws.data();
    m.ltws_bytes = ltws.size() * 4;
    m.maxbatch_cap = kCap;
    m.psw = tolvex::read_product_switches();
    m.psw.gemvmr_rows = gemvmr_rows;
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
  }
  ~Model() {
    rocblas_destroy_handle(m.blas);
    hipblasLtDestroy(m.lt);
  }
};

// y[p][n] against sum_k W[n][k] x[p][k], W and x taken as the route rounds them.
void check(const std::vector<double>& W, uint64_t N, uint64_t K, const float* x, uint64_t xs,
           const float* y, int P, bool bf16_route, const std::string& what) {
  for (int p = 0; p < P; ++p)
    for (uint64_t n = 0; n < N; ++n) {
      double ref = 0, mag = 0;
      for (uint64_t k = 0; k < K; ++k) {
        double w = W[n * K + k], xv = x[p * xs + k];
        if (bf16_route) {
          w = tolvex::round_bf16(float(w));
          xv = tolvex::round_bf16(float(xv));
        }
        ref += w * xv;
        mag += std::fabs(w * xv);
      }
      ASSERT_NEAR(y[p * N + n], ref, 2e-6 * mag + 1e-6) << what << " p=" << p << " n=" << n;
    }
}

}  // namespace

TEST(Gemm, RouteOrderAndRoundingPerRoute) {
  Model md(-1);  // the default row limits
  const int rows = tolvex::gemvmr_rows(md.m);
  for (int fmt : {BF16, Q4CP, Q8G64, Q8G32, Q6G64}) {
    const uint64_t N = 48, K = 256;
    TestWeight t = make_weight(fmt, N, K, 30 + fmt);
    auto W = decode(t);
    for (int P : {3, 8, 9, 20, rows, rows + 1}) {
      const uint64_t xs = K + 32;
      auto x = random_x(P * xs, P);
      std::vector<float> y(P * N, NAN);
      Trace tr;
      tolvex::gemm(md.m, t.view, x.data(), y.data(), P, xs);
      mmtest::sync();
      // Small P is the multi-row GEMV: the weight decoded exactly; larger P
      // (q6g64 up to 24 rows; bf16, q4cp, q8g64 and q8g32 up to the chunked
      // walk's limit, 24 on every class) takes a bf16 route: weight and input
      // rounded to bf16.
      const bool gemv_route = fmt == Q6G64 ? P <= 24 : P <= rows;
      check(W, N, K, x.data(), xs, y.data(), P, !gemv_route,
            std::string(fmt_name(fmt)) + " P=" + std::to_string(P));
      EXPECT_EQ(tr.count("k_f32_to_bf16_v4") > 0, !gemv_route) << fmt_name(fmt) << " P=" << P;
    }
  }
}

TEST(Gemm, NoGemvmrTakesTheBf16Route) {
  EnvGuard g("TOLVEX_NO_GEMVMR", "1");
  Model md;  // reads the switches
  TestWeight t = make_weight(Q8G32, 40, 128, 2);
  auto W = decode(t);
  auto x = random_x(2 * 128, 3);
  std::vector<float> y(2 * 40);
  Trace tr;
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 2);
  mmtest::sync();
  check(W, 40, 128, x.data(), 128, y.data(), 2, true, "no gemvmr");
  // The route: the weight expanded to bf16 and the activations converted, no
  // multi-row product kernel.
  EXPECT_EQ(tr.names().find("gemv"), std::string::npos) << tr.names();
  EXPECT_EQ(tr.count("k_dequant_q8g32_bf16"), 1) << tr.names();
  EXPECT_NE(tr.names().find("k_f32_to_bf16"), std::string::npos) << tr.names();
}

TEST(Gemm, Bf16InputRowsAreUsedByEveryRoute) {
  Model md;
  TestWeight t = make_weight(Q4CP, 40, 128, 2);
  auto W = decode(t);
  for (int P : {4, 12}) {
    auto x = random_x(P * 128, 3);
    std::vector<uint16_t> xh(x.size());
    std::vector<float> xr(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      xh[i] = tolvex::f32_to_bf16(x[i]);
      xr[i] = tolvex::bf16_to_f32(xh[i]);
    }
    std::vector<float> junk(P * 128, 1e9f), y(P * 40);
    Trace tr;
    tolvex::gemm(md.m, t.view, junk.data(), y.data(), P, 0, xh.data());
    mmtest::sync();
    check(W, 40, 128, xr.data(), 128, y.data(), P, P > 8, "xb P=" + std::to_string(P));
    EXPECT_EQ(tr.count("k_f32_to_bf16_v4") + tr.count("k_f32_to_bf16"), 0);
  }
}

TEST(Gemm, ActivationCacheHitMissAndStaleness) {
  Model md;
  TestWeight t = make_weight(BF16, 32, 128, 2);
  const int P = 16;
  for (int i = 0; i < P * 128; ++i) md.xb[i] = float(i % 97) * 0.01f;
  std::vector<float> y(P * 32);
  Trace tr;
  tolvex::gemm(md.m, t.view, md.m.d_xb, y.data(), P, 128);
  mmtest::sync();
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 1);
  EXPECT_EQ(md.m.xbf16_key, (tolvex::XBf16Key{md.m.d_xb, 128, P, 128}));
  tolvex::gemm(md.m, t.view, md.m.d_xb, y.data(), P, 128);  // hit
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 1);
  mmtest::sync();
  tolvex::gemm(md.m, t.view, md.m.d_xb, y.data(), P - 1, 128);  // same pointer, other P
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 2);
  mmtest::sync();
  // A writer of d_xb that changes it clears the key: the next call converts again.
  md.xb[0] = 5.0f;
  md.m.xbf16_key = {};
  tolvex::gemm(md.m, t.view, md.m.d_xb, y.data(), P - 1, 128);
  mmtest::sync();
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 3);
  // Other rows are converted on every call and never cached.
  std::vector<float> other(P * 128, 0.5f);
  tolvex::gemm(md.m, t.view, other.data(), y.data(), P, 128);
  mmtest::sync();
  tolvex::gemm(md.m, t.view, other.data(), y.data(), P, 128);
  mmtest::sync();
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 5);
  // Unaligned or odd strides take the plain converter.
  tolvex::gemm(md.m, t.view, other.data() + 1, y.data(), P - 2, 130);
  mmtest::sync();
  EXPECT_EQ(tr.count("k_f32_to_bf16"), 1);
}

TEST(Gemm, FusedShortcutUsesTheWrittenBf16Copy) {
  Model md;
  TestWeight t = make_weight(BF16, 16, Model::kWidth, 2);
  const int P = 10;
  for (size_t i = 0; i < P * Model::kWidth; ++i) md.rhatbf16[i] = tolvex::f32_to_bf16(0.25f);
  std::vector<float> y(P * 16);
  Trace tr;
  tolvex::gemm(md.m, t.view, md.m.d_Rhatb, y.data(), P, Model::kWidth);
  mmtest::sync();
  EXPECT_EQ(tr.count("k_f32_to_bf16_v4"), 0);
  auto W = decode(t);
  double want = 0;
  for (uint64_t k = 0; k < Model::kWidth; ++k) want += W[k] * 0.25;
  EXPECT_NEAR(y[0], want, 1e-4);
}

TEST(Gemm, ActivationsMustFitTheScratch) {
  Model md;
  md.m.xbf16b_cap = 100 * 128 - 1;
  TestWeight t = make_weight(BF16, 16, 128, 2);
  std::vector<float> x(100 * 128), y(100 * 16);
  EXPECT_THROW(tolvex::gemm(md.m, t.view, x.data(), y.data(), 100), std::runtime_error);
}

TEST(Gemm, RocblasRouteMakesNoPlan) {
  EnvGuard g("TOLVEX_GEMM_RB", "");
  Model md;  // reads the switches
  TestWeight t = make_weight(Q8G64, 40, 128, 2);
  auto W = decode(t);
  auto x = random_x(12 * 128, 3);
  std::vector<float> y(12 * 40);
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);
  mmtest::sync();
  check(W, 40, 128, x.data(), 128, y.data(), 12, true, "rocblas");
  EXPECT_TRUE(md.m.lt_plans.empty());
}

TEST(Gemm, PlanCacheAndHostTime) {
  Model md;
  md.m.prof = true;
  TestWeight t = make_weight(BF16, 40, 128, 2);
  auto x = random_x(13 * 128, 3);
  std::vector<float> y(13 * 40);
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);
  mmtest::sync();
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);
  mmtest::sync();
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 13);
  mmtest::sync();
  EXPECT_EQ(md.m.lt_plans.size(), 2u);
  EXPECT_EQ(md.m.lt_plans.count((40ull << 40) ^ (128ull << 20) ^ 12ull), 1u);
  EXPECT_GT(md.m.gemm_host_ms, 0.0);
}

// ---- autotuning with scripted candidates -----------------------------------

namespace {

int chosen_after(tolvex::blas::LtScript& s, Model& md) {
  tolvex::blas::lt_set_script(&s);
  TestWeight t = make_weight(BF16, 16, 64, 2);
  std::vector<float> x(12 * 64, 0.5f), y(12 * 16);
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);
  mmtest::sync();
  int runs_before[16];
  for (int i = 0; i < 16; ++i) runs_before[i] = s.runs[i];
  tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);  // the plan's algorithm runs once more
  tolvex::blas::lt_set_script(nullptr);
  mmtest::sync();
  for (int i = 0; i < 16; ++i)
    if (s.runs[i] != runs_before[i]) return i;
  return -1;
}

}  // namespace

TEST(GemmAutotune, FastestWinsAndFailingCandidateNeverChosen) {
  Model md;
  tolvex::blas::LtScript s;
  s.count = 4;
  // Wide margins: the timing must hold on a loaded machine.
  s.entries[0].delay_ms = 60;
  s.entries[1].delay_ms = 5;
  s.entries[2].delay_ms = 0;
  s.entries[2].run_status = HIPBLAS_STATUS_EXECUTION_FAILED;  // would look fastest
  s.entries[3].delay_ms = 30;
  EXPECT_EQ(chosen_after(s, md), 1);
  EXPECT_EQ(s.runs[2], 1);  // tried once, never timed
  EXPECT_EQ(s.runs[0], 4);  // one untimed run, three timed
}

TEST(GemmAutotune, FifthCandidateIsTakenWithoutTiming) {
  Model md;
  tolvex::blas::LtScript s;
  s.count = 6;
  s.entries[0].delay_ms = 0;
  s.entries[4].delay_ms = 3;
  EXPECT_EQ(chosen_after(s, md), 4);
  EXPECT_EQ(s.runs[0], 0);
}

TEST(GemmAutotune, FifthCandidateFailingFallsBackToTiming) {
  Model md;
  tolvex::blas::LtScript s;
  s.count = 5;
  s.entries[4].run_status = HIPBLAS_STATUS_EXECUTION_FAILED;
  s.entries[0].delay_ms = 30;
  s.entries[1].workspace = size_t(1) << 40;  // needs more than the limit: skipped
  s.entries[2].state = HIPBLAS_STATUS_NOT_SUPPORTED;
  s.entries[3].delay_ms = 0;
  EXPECT_EQ(chosen_after(s, md), 3);
  EXPECT_EQ(s.runs[1], 0);
  EXPECT_EQ(s.runs[2], 0);
}

TEST(GemmAutotuneDeathTest, NoUsableCandidate) {
  Model md;
  tolvex::blas::LtScript s;
  s.count = 2;
  s.entries[0].run_status = HIPBLAS_STATUS_EXECUTION_FAILED;
  s.entries[1].state = HIPBLAS_STATUS_NOT_SUPPORTED;
  EXPECT_EXIT(chosen_after(s, md), ::testing::ExitedWithCode(1),
              "hipBLASLt: no algo for N=16 K=64 P=12\n");
}

// Products are recorded into a graph and read their inputs when it replays.
TEST(Gemm, CapturedProductsReadInputsAtReplay) {
  Model md;
  TestWeight t = make_weight(Q4CP, 64, 128, 5);
  auto W = decode(t);
  const int P = 12;
  std::vector<float> x(P * 128, 0.0f), y1(64), y2(P * 64), y3(3 * 64);
  tolvex::gemm(md.m, t.view, x.data(), y2.data(), P);  // the plan is made before capture
  mmtest::sync();
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  mmtest::ctx().stream = s;
  md.m.stream = s;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  t.view.gemv(mmtest::ctx(), x.data(), y1.data());
  ASSERT_TRUE(t.view.gemvmr(mmtest::ctx(), x.data(), y3.data(), 3, 128, false));
  tolvex::gemm(md.m, t.view, x.data(), y2.data(), P);
  hipGraph_t g = nullptr;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  mmtest::ctx().stream = nullptr;
  md.m.stream = nullptr;
  hipGraphExec_t ge;
  ASSERT_EQ(hipGraphInstantiate(&ge, g, nullptr, nullptr, 0), hipSuccess);
  auto xr = random_x(P * 128, 77);
  std::copy(xr.begin(), xr.end(), x.begin());
  ASSERT_EQ(hipGraphLaunch(ge, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  check(W, 64, 128, x.data(), 128, y1.data(), 1, false, "captured gemv");
  check(W, 64, 128, x.data(), 128, y3.data(), 3, false, "captured gemvmr");
  check(W, 64, 128, x.data(), 128, y2.data(), P, true, "captured gemm");
  hipGraphExecDestroy(ge);
  hipGraphDestroy(g);
  hipStreamDestroy(s);
}

// Every product switch is read once, from the environment the context was
// made from: flipping it there changes the route, and the process environment
// seen at call time has no say.
TEST(ProductSwitches, TheContextsEnvironmentChoosesTheRoute) {
  // The route each product takes, as one word.
  auto gemvmr_route = [](const tolvex::ProductCtx& c, int fmt, int P) {
    TestWeight t = make_weight(fmt, 40, 128, 2);
    std::vector<float> x(size_t(P) * 128, 0.5f), y(size_t(P) * 40);
    Trace tr;
    const bool taken = t.view.gemvmr(c, x.data(), y.data(), P, 0, false);
    mmtest::sync();
    return taken ? tr.names() : std::string("declined");
  };
  auto gemm_route = [](const tolvex::ProductSwitches& sw) {
    Model md;
    md.m.psw = sw;
    md.m.psw.gemvmr_rows = 8;  // 12 rows take the library
    TestWeight t = make_weight(BF16, 40, 128, 2);
    std::vector<float> x(12 * 128, 0.5f), y(12 * 40);
    tolvex::gemm(md.m, t.view, x.data(), y.data(), 12);
    mmtest::sync();
    return std::string(md.m.lt_plans.empty() ? "rocblas" : "hipblaslt");
  };
  std::vector<float> q6(tolvex::kQ6Partials);
  auto q6_route = [&q6](tolvex::ProductCtx c, uint64_t n, uint64_t K, int P) {
    c.scratch.q6_partials = q6.data();
    TestWeight t = make_weight(Q6G64, n, K, 3);
    std::vector<float> x(P * K, 0.5f), y(P * n);
    Trace tr;
    EXPECT_TRUE(tolvex::q6g64_gemv(c, t.view, x.data(), false, 0, y.data(), 0, P, int(n)));
    mmtest::sync();
    return tr.rec.empty() ? std::string() : tr.rec[0].name;
  };
  enum Product { Gemvmr, Gemm, Q6Split, Q6Long, Rows12 };
  struct Case {
    const char* name;
    const char* value;  // null: unset
    Product product;
    std::string route;
  };
  const Case cases[] = {
      {"TOLVEX_NO_GEMVMR", nullptr, Gemvmr, "k_q8g32_gemv_mlpr<2, false, 8>;"},
      {"TOLVEX_NO_GEMVMR", "", Gemvmr, "declined"},
      {"TOLVEX_NO_GEMVMR", "0", Gemvmr, "declined"},  // set is set
      {"TOLVEX_GEMM_RB", nullptr, Gemm, "hipblaslt"},
      {"TOLVEX_GEMM_RB", "", Gemm, "rocblas"},
      {"TOLVEX_Q6G_SPLITK", nullptr, Q6Split, "k_q6g64_gemv_sk<4, float>"},
      {"TOLVEX_Q6G_SPLITK", "0", Q6Split, "k_q6g64_gemv<4, float, 32>"},
      {"TOLVEX_Q6G_SPLITK", "00", Q6Split, "k_q6g64_gemv_sk<4, float>"},
      {"TOLVEX_Q6G_ROW256", nullptr, Q6Long, "k_q6g64_gemv<1, float, 32>"},
      {"TOLVEX_Q6G_ROW256", "", Q6Long, "k_q6g64_gemv<1, float, 256>"},
      {"TOLVEX_Q6G_ROW256", "1", Q6Long, "k_q6g64_gemv<1, float, 256>"},
      {"TOLVEX_Q6G_ROW256", "0", Q6Long, "k_q6g64_gemv<1, float, 32>"},
      {"TOLVEX_GEMVMR_ROWS", "12", Rows12, "k_bf16_gemv_mrc;"},
      {"TOLVEX_GEMVMR_ROWS", "11", Rows12, "declined"},
      {"TOLVEX_GEMVMR_ROWS", "0", Rows12, "declined"},  // below 8 counts as 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    os::MapEnv env;
    if (c.value) env.set(c.name, c.value);
    const tolvex::ProductSwitches sw = tolvex::read_product_switches(env);
    tolvex::ProductCtx ctx;
    ctx.psw = sw;
    // The opposite in the process environment while the product runs.
    EnvGuard g(c.name, c.value ? nullptr : "");
    std::string route;
    switch (c.product) {
      case Gemvmr: route = gemvmr_route(ctx, Q8G32, 2); break;
      case Gemm: route = gemm_route(sw); break;
      case Q6Split: route = q6_route(ctx, 64, 4096, 4); break;
      case Q6Long: route = q6_route(ctx, 16, 10240, 1); break;
      case Rows12: route = gemvmr_route(ctx, BF16, 12); break;
    }
    EXPECT_EQ(route, c.route);
  }
}

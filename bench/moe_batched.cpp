// Speed of the batched MoE layer alone (router, experts, shared expert, tail)
// at P = 64, 512 and 4,096 rows, on a miniature whose expert weights are a few
// hundred MB: hidden 2,048, 128 experts of width 512, top 10. Weights are
// random q4cp bytes written here (codes, f16 scales, a codebook head).
//
// Routes: the default (the q4cp LUT route with the fused shared gate), the
// tile route (LUT switched off) and the BLAS route (bf16 experts, its batch
// minimum lowered to 17). Counters: the expert weight bytes of the experts
// that received rows, and the expert FLOPs (2 x pairs x (2F H + H F)).
//
// BM_DenseBf16 is the yardstick for the expert products: the library's dense
// bf16 product (bf16 operands, f32 sums) of one expert's two shapes, 2F x H
// and H x F, over all P rows, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <random>
#include <vector>

#include "bench_weights.h"
#include "gbench_main.h"
#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "model/route_sort.h"
#include "platform/env.h"
#include "platform/kernel_profile.h"
#include "moe/moe_batched.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/scalar.h"

namespace {

using namespace tolvex;

constexpr int kH = 2048, kE = 128, kF = 512, kK = 10, kCap = 4096;

struct Tensor {
  std::vector<uint8_t> bytes;
  WeightView view;
};

// rows x cols q4cp of about unit gain rows.
Tensor q4cp(uint64_t rows, uint64_t cols, uint32_t seed) {
  Tensor t;
  const uint64_t stride = q4cp_scale_stride(cols);
  t.bytes = bench::q4cp_bytes(rows, cols, seed);
  t.view.dtype = int32_t(kDtypeQ4cp);
  t.view.data = t.bytes.data();
  t.view.rows = rows;
  t.view.cols = cols;
  t.view.aux = stride;
  return t;
}

struct Layer {
  Tensor router, gate_up, down, sh_gate, sh_up, sh_down, sh_gatew;
  std::vector<float> xb, routerb, topwb, moeacc, yb, eyb, sgb, pweight;
  std::vector<int> topidsb, slot_order, tokidx, eoff, pairids, ntiles;
  std::vector<uint8_t> guvb, hidb;
  std::vector<MoeTile> tiles;
  std::vector<uint16_t> wbf16, xbf16, xbf16b, moexg, moewup, moewdn;
  std::vector<float> ltws;
  GemmCtx g;
  RouteSort rs;
  MoeLtState lt;
  Layer() {
    router = q4cp(kE, kH, 1);
    gate_up = q4cp(uint64_t(kE) * 2 * kF, kH, 2);
    down = q4cp(uint64_t(kE) * kH, kF, 3);
    sh_gate = q4cp(kF, kH, 4);
    sh_up = q4cp(kF, kH, 5);
    sh_down = q4cp(kH, kF, 6);
    sh_gatew = q4cp(1, kH, 7);
    std::mt19937 rng(8);
    std::normal_distribution<float> nd;
    xb.resize(size_t(kCap) * kH);
    for (float& v : xb) v = nd(rng);
    routerb.resize(size_t(kCap) * kE);
    topidsb.resize(size_t(kCap) * kTopkSlots);
    topwb.resize(size_t(kCap) * kTopkSlots);
    slot_order.resize(256);
    guvb.resize(size_t(kCap) * kK * kH * 4);
    hidb.resize(size_t(kCap) * kK * kF * 4);
    moeacc.resize(size_t(kCap) * kH);
    yb.resize(size_t(kCap) * kH);
    eyb.resize(size_t(kCap) * kH);
    sgb.resize(kCap);
    tokidx.resize(size_t(kCap) * kK);
    pweight.resize(size_t(kCap) * kK);
    eoff.resize(kE + 1);
    pairids.resize(size_t(kCap) * kK);
    tiles.resize(kE + (size_t(kCap) * kK + 63) / 64);
    ntiles.resize(1);
    wbf16.resize(size_t(1) << 22);
    xbf16.resize(size_t(kCap) * kH);
    xbf16b.resize(size_t(kCap) * kH);
    moexg.resize(size_t(kCap) * kK * kH);
    moewup.resize(size_t(4) * 2 * kF * kH);
    moewdn.resize(size_t(4) * kH * kF);
    ltws.resize(1 << 20);
    g.d_wbf16 = wbf16.data();
    g.d_xbf16 = xbf16.data();
    g.d_xbf16b = xbf16b.data();
    g.d_xb = xb.data();
    g.xbf16_cap = g.xbf16b_cap = uint64_t(kCap) * kH;
    g.d_ltws = ltws.data();
    g.ltws_bytes = ltws.size() * 4;
    g.maxbatch_cap = kCap;
    rocblas_create_handle(&g.blas);
    hipblasLtCreate(&g.lt);
    route_sort_init(rs, kCap * kK, kE);
  }
  ~Layer() {
    route_sort_free(rs);
    rocblas_destroy_handle(g.blas);
    hipblasLtDestroy(g.lt);
  }
  MoeBatchedArgs args(int P, const MoeBatchedSwitches& sw) {
    MoeBatchedArgs a;
    a.gemm = &g;
    a.shape = MoeShape{kH, kE, kK, kF};
    a.P = P;
    a.cap = kCap;
    a.router = router.view;
    a.gate_up = gate_up.view;
    a.down = down.view;
    a.shared = {sh_gate.view, sh_up.view, sh_down.view, sh_gatew.view};
    auto& b = a.buf;
    b.xb = xb.data();
    b.routerb = routerb.data();
    b.topidsb = topidsb.data();
    b.topwb = topwb.data();
    b.slot_order = slot_order.data();
    b.guvb = guvb.data();
    b.guvb_bytes = guvb.size();
    b.hidb = hidb.data();
    b.moeaccb = moeacc.data();
    b.yb = yb.data();
    b.eyb = eyb.data();
    b.sgb = sgb.data();
    b.tokidx = tokidx.data();
    b.pweight = pweight.data();
    b.eoff = eoff.data();
    b.pairids = pairids.data();
    b.tiles = tiles.data();
    b.ntiles = ntiles.data();
    b.moexg = moexg.data();
    b.moewup = moewup.data();
    b.moewdn = moewdn.data();
    a.rs = &rs;
    a.sw = sw;
    a.lt = &lt;
    return a;
  }
};

Layer& layer() {
  static Layer L;
  return L;
}

// y (P x N f32) = x (P x K bf16) W^T (W: N x K bf16) through the library.
struct DenseBf16 {
  hipblasLtMatmulDesc_t desc = nullptr;
  hipblasLtMatrixLayout_t a = nullptr, b = nullptr, c = nullptr;
  hipblasLtMatmulAlgo_t algo{};
  DenseBf16(GemmCtx& g, int N, int K, int P) {
    hipblasLtMatmulDescCreate(&desc, HIPBLAS_COMPUTE_32F, HIP_R_32F);
    const int32_t opT = HIPBLAS_OP_T, opN = HIPBLAS_OP_N;
    hipblasLtMatmulDescSetAttribute(desc, HIPBLASLT_MATMUL_DESC_TRANSA, &opT, sizeof opT);
    hipblasLtMatmulDescSetAttribute(desc, HIPBLASLT_MATMUL_DESC_TRANSB, &opN, sizeof opN);
    hipblasLtMatrixLayoutCreate(&a, HIP_R_16BF, uint64_t(K), uint64_t(N), K);
    hipblasLtMatrixLayoutCreate(&b, HIP_R_16BF, uint64_t(K), uint64_t(P), K);
    hipblasLtMatrixLayoutCreate(&c, HIP_R_32F, uint64_t(N), uint64_t(P), N);
    hipblasLtMatmulPreference_t pref = nullptr;
    hipblasLtMatmulPreferenceCreate(&pref);
    const uint64_t ws = g.ltws_bytes;
    hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &ws, sizeof ws);
    hipblasLtMatmulHeuristicResult_t res[8];
    int count = 0;
    hipblasLtMatmulAlgoGetHeuristic(g.lt, desc, a, b, c, c, pref, 8, res, &count);
    hipblasLtMatmulPreferenceDestroy(pref);
    algo = res[0].algo;
  }
  ~DenseBf16() {
    hipblasLtMatrixLayoutDestroy(a);
    hipblasLtMatrixLayoutDestroy(b);
    hipblasLtMatrixLayoutDestroy(c);
    hipblasLtMatmulDescDestroy(desc);
  }
  void run(GemmCtx& g, const uint16_t* W, const uint16_t* X, float* Y) {
    const float one = 1.0f, zero = 0.0f;
    hipblasLtMatmul(g.lt, desc, &one, W, a, X, b, &zero, Y, c, Y, c, &algo, g.d_ltws, g.ltws_bytes, g.stream);
  }
};

// The dense yardstick: one expert's two shapes (2F x H and H x F) as dense
// bf16 products over all P rows.
struct DenseCase {
  std::vector<uint16_t> wup, wdn, x;
  std::vector<float> y;
  DenseBf16 up, down;
  DenseCase(GemmCtx& g, int P)
      : wup(size_t(2) * kF * kH), wdn(size_t(kH) * kF), x(size_t(P) * kH), y(size_t(P) * kH),
        up(g, 2 * kF, kH, P), down(g, kH, kF, P) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    for (auto* v : {&wup, &wdn, &x})
      for (uint16_t& e : *v) e = f32_to_bf16(0.05f * nd(rng));
  }
  void run(GemmCtx& g) {
    up.run(g, wup.data(), x.data(), y.data());
    down.run(g, wdn.data(), x.data(), y.data());
    (void)hipDeviceSynchronize();
  }
  static double flops(int P) { return 2.0 * P * (2.0 * kF * kH + double(kH) * kF); }
};

void BM_MoeLayer(benchmark::State& state) {
  const int P = int(state.range(0));
  const int route = int(state.range(1));  // 0 default, 1 tiles, 2 BLAS
  Layer& L = layer();
  MoeBatchedSwitches sw;
  sw.q4w = route == 0;
  if (route == 2) {
    sw.lt = true;
    sw.lt_min = 17;
  }
  MoePlan plan;
  auto a = L.args(P, sw);
  a.plan_out = &plan;
  moe_batched_layer(a);  // settles the products' plans
  (void)hipDeviceSynchronize();
  // The kernel profile gives the expert products' own time (expansion,
  // gather and products, without router, shared expert and reduction);
  // TOLVEX_BENCH_KPROF also prints every kernel family's time.
  const bool kprof = os::env_value("TOLVEX_BENCH_KPROF") != nullptr;
  platform::kernel_profile_enable(true);
  (void)platform::kernel_profile_take();
  int64_t iters = 0;
  // With the BLAS route, each sample is followed (outside the timed part) by
  // the dense yardstick, so that both rates see the same machine.
  std::unique_ptr<DenseCase> dense;
  if (route == 2) {
    dense = std::make_unique<DenseCase>(L.g, P);
    dense->run(L.g);  // settles the library's plans
  }
  double dense_s = 0;
  for (auto _ : state) {
    L.g.xbf16_key = {};
    moe_batched_layer(a);
    (void)hipDeviceSynchronize();
    ++iters;
    if (dense) {
      state.PauseTiming();
      platform::kernel_profile_enable(false);
      const auto t0 = std::chrono::steady_clock::now();
      dense->run(L.g);
      dense_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      platform::kernel_profile_enable(true);
      state.ResumeTiming();
    }
  }
  platform::kernel_profile_enable(false);
  double expert_ms = 0;
  for (const auto& k : platform::kernel_profile_take()) {
    const bool expert = k.name.rfind("k_moe_lt", 0) == 0 || k.name.rfind("k_moe_lut", 0) == 0 || k.name.rfind("moe_lut", 0) == 0 ||
                        k.name.rfind("k_moe_w4", 0) == 0 || k.name.rfind("k_moe_pack", 0) == 0 ||
                        k.name.rfind("k_moe_deq", 0) == 0 || k.name.rfind("k_f32_to_f16", 0) == 0;
    if (expert) expert_ms += k.ms;
    if (kprof)
      std::printf("  %-34s %8.2f ms per layer  regions %6.1f  wait %6.2f ms%s\n", k.name.c_str(),
                  k.ms / double(iters), double(k.regions) / double(iters), k.wait_ms / double(iters),
                  expert ? "  (expert products)" : "");
  }
  // Experts that received rows, and the bytes of their weights.
  int used = 0;
  for (int e = 0; e < kE; ++e) used += L.eoff[size_t(e) + 1] > L.eoff[size_t(e)];
  const double per_expert = double(L.gate_up.bytes.size() - 64) / kE + double(L.down.bytes.size() - 64) / kE;
  const double flops = 2.0 * P * kK * (2.0 * kF * kH + double(kH) * kF);
  state.counters["weight_MB"] = used * per_expert / 1e6;
  state.counters["GFLOP"] = flops / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["expert_GFLOP/s"] = iters && expert_ms > 0 ? flops * double(iters) / (expert_ms * 1e-3) / 1e9 : 0;
  if (dense && dense_s > 0) {
    const double dr = DenseCase::flops(P) * double(iters) / dense_s / 1e9;
    state.counters["dense_GFLOP/s"] = dr;
    state.counters["expert/dense"] = state.counters["expert_GFLOP/s"] / dr;
  }
  state.counters["weight_GB/s"] =
      benchmark::Counter(used * per_expert, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(moe_route_name(plan.route));
}
BENCHMARK(BM_MoeLayer)
    ->Args({64, 0})
    ->Args({64, 2})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({512, 2})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({4096, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The routes of one P in turns: the GEMV route (NAIVE), the q4cp LUT route
// and the bf16 expert route, each timed once per turn so that all three see
// the same machine; counters are each route's median milliseconds over the
// turns and the others' medians against the GEMV route's (the crossovers of
// the route choice).
void BM_MoeRoutes(benchmark::State& state) {
  const int P = int(state.range(0));
  Layer& L = layer();
  MoeBatchedSwitches sws[3];
  sws[0].naive = true;
  sws[2].q4w = false;
  sws[2].lt = true;
  sws[2].lt_min = 1;
  const char* names[3] = {"gemv_ms", "lut_ms", "bf16_ms"};
  std::vector<double> ms[3];
  for (auto& sw : sws) {
    sw.naive_max = 0;
    auto a = L.args(P, sw);
    moe_batched_layer(a);  // settles the products' plans
  }
  (void)hipDeviceSynchronize();
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      auto a = L.args(P, sws[r]);
      L.g.xbf16_key = {};
      const auto t0 = std::chrono::steady_clock::now();
      moe_batched_layer(a);
      (void)hipDeviceSynchronize();
      ms[r].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  double med[3];
  for (int r = 0; r < 3; ++r) {
    std::sort(ms[r].begin(), ms[r].end());
    med[r] = ms[r][ms[r].size() / 2];
    state.counters[names[r]] = med[r];
  }
  state.counters["lut/gemv"] = med[1] / med[0];
  state.counters["bf16/gemv"] = med[2] / med[0];
  state.counters["gemv_ms/row"] = med[0] / P;
}
BENCHMARK(BM_MoeRoutes)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(17)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_DenseBf16(benchmark::State& state) {
  const int P = int(state.range(0));
  Layer& L = layer();
  DenseCase d(L.g, P);
  d.run(L.g);  // settles the library's plans
  for (auto _ : state) d.run(L.g);
  state.counters["GFLOP/s"] =
      benchmark::Counter(DenseCase::flops(P), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("dense bf16");
}
BENCHMARK(BM_DenseBf16)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

// Speed of the batched MoE layer alone (router, experts, shared expert, tail)
// at P = 512 and 4,096 rows, on a miniature whose expert weights are a few
// hundred MB: hidden 2,048, 128 experts of width 512, top 10. Weights are
// random q4cp bytes written here (codes, f16 scales, a codebook head).
//
// Routes: the default (the q4cp LUT route with the fused shared gate) and the
// tile route (LUT switched off). Counters: the expert weight bytes of the
// experts that received rows, and the expert FLOPs (2 x pairs x (2F H + H F)).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "model/route_sort.h"
#include "moe/moe_batched.h"
#include "weights/container.h"
#include "weights/formats.h"

namespace {

using namespace tolvex;

constexpr int kH = 2048, kE = 128, kF = 512, kK = 10, kCap = 4096;

struct Tensor {
  std::vector<uint8_t> bytes;
  WeightView view;
};

// rows x cols q4cp with a codebook of multiples of 1/8 and scales near 1/(8 sqrt(cols)).
Tensor q4cp(uint64_t rows, uint64_t cols, uint32_t seed) {
  Tensor t;
  const uint64_t stride = q4cp_scale_stride(cols);
  t.bytes.resize(64 + rows * cols / 2 + rows * stride);
  for (int k = 0; k < 16; ++k) {
    const float v = float(k - 8) / 8.0f;
    std::memcpy(t.bytes.data() + 4 * k, &v, 4);
  }
  std::mt19937_64 rng(seed);
  uint8_t* codes = t.bytes.data() + 64;
  for (uint64_t i = 0; i < rows * cols / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(codes + i, &v, 8);
  }
  // f16 of about 2.2 / sqrt(cols): unit gain rows for codes in [-1, 7/8].
  const float s = 2.2f / std::sqrt(float(cols));
  const uint16_t h = mm::f32_to_f16(s);
  uint8_t* sc = codes + rows * cols / 2;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t g = 0; g < cols / 32; ++g) std::memcpy(sc + r * stride + 2 * g, &h, 2);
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
  std::vector<uint16_t> wbf16, xbf16, xbf16b;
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

void BM_MoeLayer(benchmark::State& state) {
  const int P = int(state.range(0));
  const bool tiles = state.range(1) != 0;
  Layer& L = layer();
  MoeBatchedSwitches sw;
  sw.q4w = !tiles;
  MoePlan plan;
  auto a = L.args(P, sw);
  a.plan_out = &plan;
  moe_batched_layer(a);  // settles the products' plans
  (void)hipDeviceSynchronize();
  for (auto _ : state) {
    L.g.xbf16_key = {};
    moe_batched_layer(a);
    (void)hipDeviceSynchronize();
  }
  // Experts that received rows, and the bytes of their weights.
  int used = 0;
  for (int e = 0; e < kE; ++e) used += L.eoff[size_t(e) + 1] > L.eoff[size_t(e)];
  const double per_expert = double(L.gate_up.bytes.size() - 64) / kE + double(L.down.bytes.size() - 64) / kE;
  const double flops = 2.0 * P * kK * (2.0 * kF * kH + double(kH) * kF);
  state.counters["weight_MB"] = used * per_expert / 1e6;
  state.counters["GFLOP"] = flops / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_GB/s"] =
      benchmark::Counter(used * per_expert, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(moe_route_name(plan.route));
}
BENCHMARK(BM_MoeLayer)
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

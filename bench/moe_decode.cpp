// Speed of the one-token routed-expert products alone: the gate_up product
// (k_q4cp_gemv_gg<0>) and the ordered down product
// (k_q4cp_gemv_gd_topk_h16<10, 0>) of ten experts, over eight layers' q4cp
// expert tensors (64 experts of width 512, hidden 2,048: 800 MB, far past the
// last-level cache), each layer's ten experts drawn afresh.
//
// Counters: GB/s of the chosen experts' bytes (codes and scales) and that
// rate as a share of the memory read bandwidth measured first in the same
// run ("bw"). Argument 0 draws the experts afresh; argument 1 repeats one
// layer's (the caches hold them: the kernels' own rate). Run with
// TOLVEX_THREADS=1 for one thread's rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench_weights.h"
#include "gbench_main.h"
#include "matmul/f16.h"
#include "moe/moe.h"
#include "platform/hip_runtime.h"
#include "platform/thread_pool.h"
#include "weights/formats.h"

namespace {

using namespace tolvex;

constexpr int kH = 2048, kE = 64, kF = 512, kK = 10, kLayers = 8;

struct Q4cp {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0, cols = 0, stride = 0;
  const float* codebook() const { return reinterpret_cast<const float*>(bytes.data()); }
  const uint8_t* codes() const { return bytes.data() + 64; }
  const uint8_t* scales() const { return bytes.data() + 64 + rows * cols / 2; }
  double row_bytes() const { return double(cols) / 2 + double(cols / 32) * 2; }
};

Q4cp q4cp(uint64_t rows, uint64_t cols, uint32_t seed) {
  Q4cp t;
  t.rows = rows;
  t.cols = cols;
  t.stride = q4cp_scale_stride(cols);
  t.bytes = bench::q4cp_bytes(rows, cols, seed);
  return t;
}

struct Layer {
  Q4cp gate_up = q4cp(uint64_t(kE) * 2 * kF, kH, 1);
  Q4cp down = q4cp(uint64_t(kE) * kH, kF, 2);
};

struct Model {
  std::vector<Layer> layers{kLayers};
  std::vector<float> x = std::vector<float>(kH, 0.25f), guv = std::vector<float>(16 * 2 * kF),
                     hid = std::vector<float>(16 * kF, 0.5f), out = std::vector<float>(kH),
                     topw = std::vector<float>(16, 0.1f);
  std::vector<int> ids = std::vector<int>(16 * kLayers);
  std::mt19937 rng{7};
  void draw() {
    for (int l = 0; l < kLayers; ++l) {
      std::vector<int> all(kE);
      for (int e = 0; e < kE; ++e) all[size_t(e)] = e;
      std::shuffle(all.begin(), all.end(), rng);
      std::copy(all.begin(), all.begin() + kK, ids.begin() + 16 * l);
    }
  }
};

Model& model() {
  static Model m;
  return m;
}

double g_bw = 0;

void BM_MemRead(benchmark::State& st) {
  const size_t n = size_t(1) << 28;
  std::vector<uint64_t> a(n);
  parallel_for(0, int64_t(n), 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) a[size_t(i)] = uint64_t(i);
  });
  double best = 1e30;
  for (auto _ : st) {
    std::atomic<uint64_t> total{0};
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(0, int64_t(n), 1 << 18, [&](int64_t b, int64_t e) {
      uint64_t s = 0;
      for (int64_t i = b; i < e; ++i) s += a[size_t(i)];
      total += s;
    });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(total.load());
  }
  g_bw = double(n * 8) / best / 1e9;
  st.counters["best_GB/s"] = g_bw;
}

// Every layer's product once per iteration; the best iteration counts.
// Argument 1 ("cached"): layer 0's product with the same ten experts, as many
// times, which the caches then hold: the kernels' own rate, without waiting
// for memory (their work against the bandwidth they are given).
template <class Fn>
void layers_rate(benchmark::State& st, double bytes_per_layer, Fn&& one) {
  Model& m = model();
  const bool cached = st.range(0) == 1;
  if (cached) m.draw();
  double best = 1e30;
  for (auto _ : st) {
    if (!cached) {
      st.PauseTiming();
      m.draw();
      st.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int l = 0; l < kLayers; ++l) one(m, cached ? 0 : l);
    (void)hipDeviceSynchronize();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double gbs = bytes_per_layer * kLayers / best / 1e9;
  st.counters["best_GB/s"] = gbs;
  if (g_bw > 0) st.counters["bw"] = gbs / g_bw;
}

void BM_GateUp(benchmark::State& st) {
  const double bytes = double(kK) * 2 * kF * model().layers[0].gate_up.row_bytes();
  layers_rate(st, bytes, [](Model& m, int l) {
    const Q4cp& w = m.layers[size_t(l)].gate_up;
    k_q4cp_gemv_gg_launch<0>(dim3(uint32_t((kK * kF + 15) / 16)), dim3(512), 0, nullptr, w.codes(), w.scales(),
                             w.codebook(), m.x.data(), m.guv.data(), m.ids.data() + 16 * l, 2 * kF, kH, w.stride,
                             kK, 0, 16, kK, nullptr);
  });
}

void BM_DownTop10(benchmark::State& st) {
  const double bytes = double(kK) * kH * model().layers[0].down.row_bytes();
  layers_rate(st, bytes, [](Model& m, int l) {
    const Q4cp& w = m.layers[size_t(l)].down;
    k_q4cp_gemv_gd_topk_h16_launch<10, 0>(dim3(uint32_t((kH / 2 + 3) / 4)), dim3(128), 0, nullptr, w.codes(),
                                          w.scales(), w.codebook(), m.hid.data(), m.out.data(),
                                          m.ids.data() + 16 * l, m.topw.data(), kH, kF, w.stride, kF, 1, 16, kH);
  });
}

BENCHMARK(BM_MemRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GateUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DownTop10)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

// Product throughput: gemv per weight format in GB/s of weight bytes (10^9
// bytes; 2 GiB weights, well past the last-level cache), gemvmr at P = 4, 5
// (the verify pass of four drafts), 8 and 17 beside one gemv of the same
// weight, gemm GFLOP/s at P = 512 and 4096 (including the weight's bf16
// expansion) beside OpenBLAS's own cblas_sgemm on
// the same shape, and the machine's multi-threaded memory read bandwidth
// (2 GiB array) measured first in the same run: every gemv reports its share
// of that bandwidth ("bw"). Run OpenBLAS with the kernels of the CPU for a fair
// comparison, e.g. OPENBLAS_CORETYPE=SkylakeX on an AVX-512 machine; the
// engine's own products never depend on it.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gbench_main.h"
#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "matmul/rowdot.h"
#include "matmul/simd.h"
#include "model/head_rows.h"
#include "platform/hip_runtime.h"
#include "platform/thread_pool.h"
#include "weights/scalar.h"
#include "weights/weight_view.h"

namespace {

using tolvex::WeightView;


uint64_t q4cp_stride(uint64_t c) { return ((c / 16) + 14) & ~uint64_t(15); }
uint64_t q6_stride(uint64_t c) { return (13 * c / 16 + 15) & ~uint64_t(15); }

uint64_t fmt_bytes(int f, uint64_t r, uint64_t c) {
  switch (f) {
    case 0: return 2 * r * c;
    case 5: return 64 + r * c / 2 + r * q4cp_stride(c);
    case 7: return r * (c + 4 * (c / 64));
    case 8: return r * c + 2 * (r * c / 32);
    case 16: return r * c / 2;
    default: return r * q6_stride(c);
  }
}

struct Weight {
  uint8_t* bytes = nullptr;
  uint64_t nbytes = 0;
  std::vector<float> su, sv;
  WeightView v;
  ~Weight() { (void)hipFree(bytes); }
};

// Random codes with small, finite scales: every format's bytes are valid.
std::unique_ptr<Weight> make(int f, uint64_t rows, uint64_t cols) {
  auto w = std::make_unique<Weight>();
  w->nbytes = fmt_bytes(f, rows, cols);
  (void)hipMalloc(reinterpret_cast<void**>(&w->bytes), w->nbytes);
  uint8_t* d = w->bytes;
  tolvex::parallel_for(0, int64_t(w->nbytes / 8), 1 << 16, [&](int64_t b, int64_t e) {
    uint64_t s = 0x1234567ull + uint64_t(b) * 0x9E3779B97F4A7C15ull;
    for (int64_t i = b; i < e; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(d + 8 * i, &s, 8);
    }
  });
  const uint16_t sc = tolvex::mm::f32_to_f16(0.01f);
  auto put = [](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
  if (f == 0)
    for (uint64_t i = 0; i < rows * cols; ++i) put(d + 2 * i, uint16_t(0x3C00 | (d[2 * i] & 0x7F)));
  if (f == 5) {
    for (int k = 0; k < 16; ++k) {
      float v = float(k - 8) / 8.0f;
      std::memcpy(d + 4 * k, &v, 4);
    }
    uint8_t* s = d + 64 + rows * cols / 2;
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t g = 0; g < cols / 32; ++g) put(s + r * q4cp_stride(cols) + 2 * g, sc);
  }
  if (f == 7)
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t g = 0; g < cols / 64; ++g) {
        uint8_t* p = d + r * (cols + 4 * (cols / 64)) + cols + 4 * g;
        put(p, sc);
        put(p + 2, sc);
      }
  if (f == 8)
    for (uint64_t g = 0; g < rows * cols / 32; ++g) put(d + rows * cols + 2 * g, sc);
  if (f == 24)
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t g = 0; g < cols / 64; ++g) {
        uint8_t* p = d + r * q6_stride(cols) + 3 * cols / 4 + 4 * g;
        put(p, sc);
        put(p + 2, sc);
      }
  w->v.dtype = f;
  w->v.data = d;
  w->v.rows = rows;
  w->v.cols = cols;
  w->v.aux = f == 5 ? q4cp_stride(cols) : f == 24 ? q6_stride(cols) : 0;
  if (f == 16) {
    w->su.assign(cols, 0.5f);
    w->sv.assign(rows, 0.01f);
    w->v.su = w->su.data();
    w->v.sv = w->sv.data();
  }
  return w;
}

// 2 GiB of weight per format, the size of the bandwidth probe's array: past
// any last-level cache (a few hundred MiB on a large server part), whose
// replacement policy still keeps part of a smaller array between passes.
// TOLVEX_BENCH_WEIGHT_MB sets another size (a weight that fits the cache shows
// a product's arithmetic rate, e.g. with TOLVEX_THREADS=1 for one core's).
const uint64_t kCols = 2560;
uint64_t rows_for(int f) {
  const char* mb = std::getenv("TOLVEX_BENCH_WEIGHT_MB");
  const uint64_t want = mb ? std::strtoull(mb, nullptr, 10) << 20 : 2ull << 30;
  uint64_t r = want / (fmt_bytes(f, 1024, kCols) / 1024);
  return r / 128 * 128;
}

std::map<int, std::unique_ptr<Weight>>& weights() {
  static std::map<int, std::unique_ptr<Weight>> m;
  return m;
}
Weight& weight(int f) {
  auto& p = weights()[f];
  if (!p) {
    weights().clear();  // one large weight alive at a time
    weights()[f] = make(f, rows_for(f), kCols);
    return *weights()[f];
  }
  return *p;
}

// The benchmark's product context with its v2 split-K scratch.
struct Scratch {
  std::vector<float> ht, q6;
  std::vector<int32_t> ctr;
  tolvex::ProductCtx ctx;
  Scratch() : ht(tolvex::kHtPartials), q6(tolvex::kQ6Partials), ctr(tolvex::kHtCounters) {
    ctx.scratch = {ht.data(), ctr.data(), q6.data()};
    ctx.psw = tolvex::read_product_switches();
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

// Results of this run that later benchmarks compare against.
double g_bw_gbs = 0;                 // best bandwidth probe, GB/s
std::map<int, double> g_gemv_s;      // best seconds of one gemv per format
std::map<int64_t, double> g_gemm_gf;  // GFLOP/s of gemm per (N, P)

double gb_rate(benchmark::State& st, double bytes_per_iter) {
  return bytes_per_iter * double(st.iterations()) / 1e9;
}

// The probe reads with the widest loads the build has, four
// independent sums per thread, so that it measures the memory, not the loop.
typedef uint64_t v8u64 __attribute__((vector_size(64)));

void BM_MemRead(benchmark::State& st) {
  const uint64_t n = (2048ull << 20) / 64;  // 64-byte blocks
  static std::vector<v8u64> buf(n, v8u64{} + 1);
  double best = 1e30;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<uint64_t> part(256, 0);
    tolvex::parallel_for(0, int64_t(n), int64_t(n / 64), [&](int64_t b, int64_t e) {
      v8u64 s0{}, s1{}, s2{}, s3{};
      int64_t i = b;
      for (; i + 4 <= e; i += 4) {
        s0 += buf[i];
        s1 += buf[i + 1];
        s2 += buf[i + 2];
        s3 += buf[i + 3];
      }
      for (; i < e; ++i) s0 += buf[i];
      const v8u64 t = (s0 + s1) + (s2 + s3);
      uint64_t sum = 0;
      for (int l = 0; l < 8; ++l) sum += t[l];
      part[uint64_t(b) / (n / 64) % 256] += sum;
    });
    benchmark::DoNotOptimize(part.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  g_bw_gbs = std::max(g_bw_gbs, double(n * 64) / best / 1e9);
  st.counters["GB/s"] = benchmark::Counter(gb_rate(st, double(n * 64)), benchmark::Counter::kIsRate);
  st.counters["best_GB/s"] = double(n * 64) / best / 1e9;
  st.SetLabel("threads " + std::to_string(tolvex::thread_pool().size()));
}
BENCHMARK(BM_MemRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Seconds one run of `fn` takes.
template <class Fn>
double seconds_of(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `call` per iteration; reports GB/s of weight bytes, best and mean, and
// the best as a share of the probe's bandwidth. Returns the best seconds.
template <class Fn>
double weight_rate(benchmark::State& st, const Weight& w, Fn&& call) {
  double best = 1e30;
  for (auto _ : st)
    best = std::min(best, seconds_of([&] {
                      call();
                      (void)hipDeviceSynchronize();
                    }));
  const double gbs = double(w.nbytes) / best / 1e9;
  st.counters["GB/s"] = benchmark::Counter(gb_rate(st, double(w.nbytes)), benchmark::Counter::kIsRate);
  st.counters["best_GB/s"] = gbs;
  if (g_bw_gbs > 0) st.counters["bw"] = gbs / g_bw_gbs;
  return best;
}

void BM_Gemv(benchmark::State& st) {
  const tolvex::ProductCtx& ctx = scratch().ctx;
  const int f = int(st.range(0));
  Weight& w = weight(f);
  std::vector<float> x(kCols, 0.5f), y(w.v.rows);
  w.v.gemv(ctx, x.data(), y.data());  // warm-up: first touch of x and y, split-K scratch
  (void)hipDeviceSynchronize();
  g_gemv_s[f] = weight_rate(st, w, [&] { w.v.gemv(ctx, x.data(), y.data()); });
  st.SetLabel("dtype " + std::to_string(f) + ", " + std::to_string(w.nbytes >> 20) + " MiB");
}

// The machine's peak rate of sixteen-lane fused multiply-adds per second:
// one thread's rate (twelve independent chains, no memory; in a build for
// AVX2, eight chains of AVX2 registers, two to a sixteen-lane multiply-add;
// the best thread of three tries, each thread timing itself) times the pool's
// threads.
double fma16_peak() {
  static const double peak = [] {
    using tolvex::mm::v16f;
    const int T = tolvex::thread_pool().size();
    [[maybe_unused]] constexpr int kChains = 12;
    constexpr int kIters = 2000000;
    std::vector<double> rate(size_t(T), 0.0);
    std::vector<float> sink(size_t(T) * 16, 0.0f);
    for (int t = 0; t < 3; ++t) {
      tolvex::parallel_for(0, T, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
#if defined(TVX_AVX2_BODY)
          // Sixteen lanes as two AVX2 registers (the row dots' AVX2 bodies);
          // the portable vector type would be kept in memory here.
          __m256 a[8];
          for (int k = 0; k < 8; ++k) a[k] = _mm256_set1_ps(float(k) * 1e-3f);
          const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(1e-4f);
          for (int it = 0; it < kIters; ++it)
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) a[k] = _mm256_fmadd_ps(a[k], m, c);
          for (int k = 0; k < 8; ++k) sink[size_t(i) * 16 + size_t(k)] += _mm256_cvtss_f32(a[k]);
          const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          rate[size_t(i)] = std::max(rate[size_t(i)], 4.0 * kIters / sec);
#else
          v16f a[kChains];
          for (int k = 0; k < kChains; ++k)
            for (int l = 0; l < 16; ++l) a[k][l] = float(k + l) * 1e-3f;
          v16f m, c;
          for (int l = 0; l < 16; ++l) {
            m[l] = 0.9999f;
            c[l] = 1e-4f;
          }
          for (int it = 0; it < kIters; ++it)
#pragma GCC unroll 12
            for (int k = 0; k < kChains; ++k) a[k] = tolvex::mm::fma16(a[k], m, c);
          for (int k = 0; k < kChains; ++k)
            for (int l = 0; l < 16; ++l) sink[size_t(i) * 16 + size_t(l)] += a[k][l];
          const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          rate[size_t(i)] = std::max(rate[size_t(i)], double(kChains) * kIters / sec);
#endif
        }
      });
    }
    benchmark::DoNotOptimize(sink.data());
    return *std::max_element(rate.begin(), rate.end()) * T;
  }();
  return peak;
}

// P rows right after one row on the same weight (the weight stays alive);
// "x_gemv" is its best time over the best time of one gemv. Every row of a
// P-row product equals the one-row product bit for bit, which takes one f32
// fused multiply-add per weight per row: "x_fma_floor" is the time those
// multiply-adds alone take at the pool's peak rate (fma16_peak, 16 lanes),
// over the best time of one gemv: the least x_gemv this machine allows.
// "x_tile_floor" is the same time at the rate of the format's own tile loop
// (tile_rate): the least x_gemv its decode allows.
// At P = 8, "x_cached" is the same product on a weight the caches hold
// (TOLVEX_BENCH_CACHED_MB, 16 by default): its best time per weight byte,
// scaled to the large weight, over the large weight's one gemv. It is what
// x_gemv would be if the multi-row walk never waited for memory, so it shows
// how much of x_gemv the walk's own work sets.
double cached_p8_seconds(const tolvex::ProductCtx& ctx, int f, uint64_t big_bytes) {
  const char* mb = std::getenv("TOLVEX_BENCH_CACHED_MB");
  const uint64_t want = (mb ? std::strtoull(mb, nullptr, 10) : 16) << 20;
  uint64_t rows = want / (fmt_bytes(f, 1024, kCols) / 1024) / 128 * 128;
  if (rows == 0) rows = 128;
  const std::unique_ptr<Weight> w = make(f, rows, kCols);
  std::vector<float> x(8 * kCols, 0.5f), y(8 * rows);
  double best = 1e30;
  for (int i = 0; i < 400; ++i)
    best = std::min(best, seconds_of([&] {
                      (void)w->v.gemvmr(ctx, x.data(), y.data(), 8, 0, false);
                      (void)hipDeviceSynchronize();
                    }));
  return best / double(w->nbytes) * double(big_bytes);
}

// One thread's rate (16-lane multiply-adds a second, the best of seven tries)
// of the format's own multi-row tile, 3 rows x 8 activation rows over one
// 512-column piece that stays in the first-level cache, times the pool's
// threads: the rate the walk would have if it spent nothing outside that
// loop. 0 for the formats
// whose multi-row walk has no such tile (ht, q6g64).
template <class F>
double tile_rate(const F& f) {
#if defined(TVX_WIDE_BODY)
  if (!tolvex::mm::wide_unit()) return 0.0;
  constexpr uint64_t kPieceCols = 512;
  const uint64_t units = kPieceCols / F::kUnitCols;
  std::vector<float> xb;
  float* x = tolvex::mm::aligned_floats(xb, 8 * kPieceCols);
  for (uint64_t i = 0; i < 8 * kPieceCols; ++i) x[i] = 0.5f;
  alignas(64) tolvex::mm::v16f acc[3 * 16] = {};
  constexpr int kCalls = 20000;
  double best = 1e30;
  for (int t = 0; t < 7; ++t)
    best = std::min(best, seconds_of([&] {
                      for (int i = 0; i < kCalls; ++i)
                        f.template fused<8, 3>(0, 0, units, x, kPieceCols, 0, acc, false, tolvex::mm::Next{0, 0});
                    }));
  benchmark::DoNotOptimize(acc);
  return double(kCalls) * 3.0 * kPieceCols * 8.0 / 16.0 / best * tolvex::thread_pool().size();
#else
  (void)f;
  return 0.0;
#endif
}
double tile_rate_of(const WeightView& v) {
  namespace mm = tolvex::mm;
  const uint8_t* d = static_cast<const uint8_t*>(v.data);
  switch (v.dtype) {
    case 0: return tile_rate(mm::RowBf16{reinterpret_cast<const uint16_t*>(d), v.cols});
    case 5:
      return tile_rate(mm::RowQ4cp{d + 64, d + 64 + v.rows * v.cols / 2, reinterpret_cast<const float*>(d), v.cols,
                                   v.aux});
    case 7: return tile_rate(mm::RowQ8g64{d, v.cols});
    case 8: return tile_rate(mm::RowQ8g32{reinterpret_cast<const int8_t*>(d), d + v.rows * v.cols, v.cols});
    default: return 0.0;
  }
}

// P activation rows (args: format, P) right after one row on the same
// weight; past 8 rows through a speculative round's exact rows (a verify
// pass: every format takes them all).
void BM_Gemvmr(benchmark::State& st) {
  tolvex::ProductCtx& ctx = scratch().ctx;
  const int f = int(st.range(0)), P = int(st.range(1));
  tolvex::ExactRows round(ctx, P > 8 ? P : 0);
  Weight& w = weight(f);
  std::vector<float> x(uint64_t(P) * kCols, 0.5f), y(uint64_t(P) * w.v.rows);
  bool ok = w.v.gemvmr(ctx, x.data(), y.data(), P, 0, false);
  (void)hipDeviceSynchronize();
  if (!ok) {
    st.SkipWithError("declined");
    return;
  }
  const double s = weight_rate(st, w, [&] { (void)w.v.gemvmr(ctx, x.data(), y.data(), P, 0, false); });
  if (g_gemv_s.count(f)) {
    st.counters["x_gemv"] = s / g_gemv_s[f];
    const double fmas = double(w.v.rows) * double(w.v.cols) * double(P) / 16.0;  // sixteen-lane multiply-adds
    st.counters["x_fma_floor"] = fmas / fma16_peak() / g_gemv_s[f];
    if (P == 8) {
      // (Measured once per format: the benchmark calls this function several times.)
      static std::map<int, std::pair<double, double>> once;
      if (!once.count(f)) once[f] = {cached_p8_seconds(ctx, f, w.nbytes), tile_rate_of(w.v)};
      st.counters["x_cached"] = once[f].first / g_gemv_s[f];
      if (const double tr = once[f].second; tr > 0)
        st.counters["x_tile_floor"] = fmas / tr / g_gemv_s[f];
    }
  }
  st.SetLabel("dtype " + std::to_string(f) + ", P " + std::to_string(P));
}

// gemv and gemvmr of each format next to each other: one weight made per format.
const bool g_registered = [] {
  for (int f : {0, 5, 7, 8, 16, 24}) {
    benchmark::RegisterBenchmark("BM_Gemv", BM_Gemv)->Arg(f)->Unit(benchmark::kMillisecond)->UseRealTime()
        ->MinTime(1.0);
    for (int P : {4, 5, 8, 17})
      benchmark::RegisterBenchmark("BM_Gemvmr", BM_Gemvmr)->Args({f, P})->Unit(benchmark::kMillisecond)
          ->UseRealTime()->MinTime(1.0);
  }
  return true;
}();
struct GemmModel {
  std::vector<uint16_t> wbf16, xbf16b;
  std::vector<float> ltws;
  tolvex::GemmCtx m;
  GemmModel() : wbf16(tolvex::kWbf16Bytes / 2), xbf16b(4096 * 10240), ltws(1 << 20) {
    m.d_wbf16 = wbf16.data();
    m.d_xbf16b = xbf16b.data();
    m.xbf16b_cap = xbf16b.size();
    m.d_ltws = ltws.data();
    m.ltws_bytes = ltws.size() * 4;
    m.maxbatch_cap = 4096;
    m.psw = tolvex::read_product_switches();
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
  }
};

// Best GFLOP/s of the timed iterations of `call` for a 2 N K P product.
template <class Fn>
double gflops(benchmark::State& st, double flop, Fn&& call) {
  double best = 1e30;
  for (auto _ : st) best = std::min(best, seconds_of(call));
  st.counters["GFLOPs"] = benchmark::Counter(flop * double(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
  st.counters["best_GFLOPs"] = flop / best / 1e9;
  return flop / best / 1e9;
}

// gemm of a q4cp weight (args: N, P): weight expansion, activation conversion, GEMM.
void BM_Gemm(benchmark::State& st) {
  static GemmModel gm;
  weights().clear();
  const uint64_t N = uint64_t(st.range(0)), K = 2560;
  const int P = int(st.range(1));
  auto w = make(5, N, K);
  std::vector<float> x(uint64_t(P) * K, 0.25f), y(uint64_t(P) * N);
  tolvex::gemm(gm.m, w->v, x.data(), y.data(), P);  // plan autotuned outside the timing
  (void)hipDeviceSynchronize();
  g_gemm_gf[int64_t(N) * 100000 + P] = gflops(st, 2.0 * double(N) * double(K) * P, [&] {
    tolvex::gemm(gm.m, w->v, x.data(), y.data(), P);
    (void)hipDeviceSynchronize();
  });
}
BENCHMARK(BM_Gemm)->Args({2560, 512})->Args({2560, 4096})->Args({10240, 512})->Args({10240, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Dense products of few rows (args: route, P, shape): 64 bf16 weights of
// 4096 x 2048 (shape 0: 1 GiB, past the last-level cache) or 512 x 2048
// (shape 1: the small products of the benchmark model) run in turn, through the multi-row products (route 1: up to 64 rows,
// in chunks of at most 8 past 8) or the library route (route 0, as with
// TOLVEX_NO_GEMVMR: activations to bf16, one library product over blocks of
// 32 columns), the output head's tile kernel (route 2, k_head_bf16_rows) or
// one one-row product each (route 3, the decode step's). Reports milliseconds per
// product and the weight read rate; "x_route0" is the route's time over the
// library route's at the same P, measured just before it.
void BM_DenseRows(benchmark::State& st) {
  static GemmModel gm;
  static std::vector<std::unique_ptr<Weight>> ws;
  static std::map<int, double> library_s;
  static uint64_t made_n = 0;
  const uint64_t N = st.range(2) ? 512 : 4096, K = 2048;
  const int route = int(st.range(0));
  if (made_n != N) {
    weights().clear();
    ws.clear();
    for (int i = 0; i < 64; ++i) ws.push_back(make(0, N, K));
    made_n = N;
  }
  const int P = int(st.range(1));
  const bool walk = route != 0;
  gm.m.psw.gemvmr_rows = 64;
  gm.m.psw.no_gemvmr = !walk;
  std::vector<float> x(uint64_t(P) * K, 0.25f), y(uint64_t(P) * N);
  auto pass = [&] {
    if (route == 2) {
      for (auto& w : ws)
        tolvex::k_head_bf16_rows_launch(dim3(unsigned((N + tolvex::kHeadBlockRows - 1) / tolvex::kHeadBlockRows)),
                                        dim3(256), 0, nullptr, reinterpret_cast<const uint16_t*>(w->v.data), N, K,
                                        x.data(), K, y.data(), P);
    } else if (route == 3) {
      for (auto& w : ws) w->v.gemv(scratch().ctx, x.data(), y.data());
    } else {
      for (auto& w : ws) tolvex::gemm(gm.m, w->v, x.data(), y.data(), P);
    }
    (void)hipDeviceSynchronize();
  };
  pass();  // plans made outside the timing
  double best = 1e30;
  for (auto _ : st) best = std::min(best, seconds_of(pass));
  const double per = best / double(ws.size());
  st.counters["ms_product"] = per * 1e3;
  st.counters["GBps"] = double(2 * N * K) / per / 1e9;
  const int key = P * 2 + int(st.range(2));
  if (route == 0) library_s[key] = per;
  else if (library_s.count(key)) st.counters["x_route0"] = per / library_s[key];
  gm.m.psw.gemvmr_rows = -1;
  gm.m.psw.no_gemvmr = false;
}
BENCHMARK(BM_DenseRows)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 4, 8, 9, 12, 17, 20, 24, 32, 48, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// OpenBLAS on the same shapes in f32; "gemm_x" is the engine's gemm over it.
void BM_Sgemm(benchmark::State& st) {
  const uint64_t N = uint64_t(st.range(0)), K = 2560;
  const int P = int(st.range(1));
  std::vector<float> w(N * K, 0.01f), x(uint64_t(P) * K, 0.25f), y(uint64_t(P) * N);
  auto call = [&] {
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, int(N), P, int(K), 1.0f, w.data(), int(K),
                x.data(), int(K), 0.0f, y.data(), int(N));
  };
  call();
  const double gf = gflops(st, 2.0 * double(N) * double(K) * P, call);
  const auto it = g_gemm_gf.find(int64_t(N) * 100000 + P);
  if (it != g_gemm_gf.end()) st.counters["gemm_x"] = it->second / gf;
  st.SetLabel(std::string("OpenBLAS core ") + openblas_get_corename());
}
BENCHMARK(BM_Sgemm)->Args({2560, 512})->Args({2560, 4096})->Args({10240, 512})->Args({10240, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

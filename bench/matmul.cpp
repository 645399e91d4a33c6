// Product throughput: gemv per weight format in GB/s of weight bytes (weights
// larger than the last-level cache), gemvmr at P = 8, gemm GFLOP/s at P = 512
// and 4096 (including the weight's bf16 expansion) beside OpenBLAS's own
// cblas_sgemm on the same shape, and the machine's multi-threaded memory read
// bandwidth for comparison.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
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

// ~384 MiB of weight per format: well past any last-level cache.
const uint64_t kCols = 2560;
uint64_t rows_for(int f) {
  const uint64_t want = 384ull << 20;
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

void BM_MemRead(benchmark::State& st) {
  const uint64_t n = (512ull << 20) / 8;
  static std::vector<uint64_t> buf(n, 1);
  for (auto _ : st) {
    std::vector<uint64_t> part(256, 0);
    tolvex::parallel_for(0, int64_t(n), int64_t(n / 64), [&](int64_t b, int64_t e) {
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int64_t i = b;
      for (; i + 4 <= e; i += 4) {
        s0 += buf[i];
        s1 += buf[i + 1];
        s2 += buf[i + 2];
        s3 += buf[i + 3];
      }
      for (; i < e; ++i) s0 += buf[i];
      part[uint64_t(b) / (n / 64) % 256] += s0 + s1 + s2 + s3;
    });
    benchmark::DoNotOptimize(part.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n * 8));
}
BENCHMARK(BM_MemRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gemv(benchmark::State& st) {
  const tolvex::ProductCtx& ctx = scratch().ctx;
  Weight& w = weight(int(st.range(0)));
  std::vector<float> x(kCols, 0.5f), y(w.v.rows);
  for (auto _ : st) {
    w.v.gemv(ctx, x.data(), y.data());
    (void)hipDeviceSynchronize();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(w.nbytes));
  st.SetLabel(std::string("dtype ") + std::to_string(st.range(0)));
}
BENCHMARK(BM_Gemv)->Arg(0)->Arg(5)->Arg(7)->Arg(8)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemvmrP8(benchmark::State& st) {
  const tolvex::ProductCtx& ctx = scratch().ctx;
  Weight& w = weight(int(st.range(0)));
  std::vector<float> x(8 * kCols, 0.5f), y(8 * w.v.rows);
  for (auto _ : st) {
    if (!w.v.gemvmr(ctx, x.data(), y.data(), 8, 0, false)) st.SkipWithError("declined");
    (void)hipDeviceSynchronize();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(w.nbytes));
  st.SetLabel(std::string("dtype ") + std::to_string(st.range(0)));
}
BENCHMARK(BM_GemvmrP8)->Arg(0)->Arg(5)->Arg(7)->Arg(8)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// gemm of a q4cp weight (args: N, P): weight expansion, activation conversion, GEMM.
void BM_Gemm(benchmark::State& st) {
  static GemmModel gm;
  const uint64_t N = uint64_t(st.range(0)), K = 2560;
  const int P = int(st.range(1));
  auto w = make(5, N, K);
  std::vector<float> x(uint64_t(P) * K, 0.25f), y(uint64_t(P) * N);
  tolvex::gemm(gm.m, w->v, x.data(), y.data(), P);  // plan autotuned outside the timing
  (void)hipDeviceSynchronize();
  for (auto _ : st) {
    tolvex::gemm(gm.m, w->v, x.data(), y.data(), P);
    (void)hipDeviceSynchronize();
  }
  st.counters["GFLOPs"] = benchmark::Counter(2.0 * double(N) * double(K) * P * double(st.iterations()) / 1e9,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gemm)->Args({2560, 512})->Args({2560, 4096})->Args({10240, 512})->Args({10240, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sgemm(benchmark::State& st) {
  const uint64_t N = uint64_t(st.range(0)), K = 2560;
  const int P = int(st.range(1));
  std::vector<float> w(N * K, 0.01f), x(uint64_t(P) * K, 0.25f), y(uint64_t(P) * N);
  for (auto _ : st)
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, int(N), P, int(K), 1.0f, w.data(), int(K),
                x.data(), int(K), 0.0f, y.data(), int(N));
  st.counters["GFLOPs"] = benchmark::Counter(2.0 * double(N) * double(K) * P * double(st.iterations()) / 1e9,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sgemm)->Args({2560, 512})->Args({2560, 4096})->Args({10240, 512})->Args({10240, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

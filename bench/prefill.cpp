// Prefill speed on the benchmarks' miniature model (bench_model.h): tokens
// per second for prompts of 512 and 4096 tokens (one chunk each), the share
// of the time spent in the dense products (`gemm`), their FLOP rate, and the
// rate of OpenBLAS `cblas_sgemm` on the same shapes in the same run (f32
// operands, where the engine's routes multiply bf16 operands with f32 sums).
// The MoE experts run through their own kernels, outside `gemm`.
//
// Two expert routes side by side, each on its own engine over the same
// weights, their samples interleaved: the default (the q4cp LUT route) and
// the BLAS route with bf16 experts (TOLVEX_MOE_Q4W=0, TOLVEX_MOE_LT and
// TOLVEX_MOE_LT_MIN=17 on top of the process environment). The line of each
// length gives the median tokens/s of each route and their ratio; then the
// engine's product route (the BLAS stand-ins' GEMM, bf16 operands) and
// OpenBLAS `cblas_sgemm` (f32, its pool at the engine's thread count) on the
// commonest product shapes, alternately.
//
// TOLVEX_BENCH_PREFILL_P lists the prompt lengths (default "512,4096");
// TOLVEX_BENCH_PREFILL_REPS the samples per route and length (default 3);
// TOLVEX_BENCH_KPROF prints the twelve costliest kernel families of each
// sample.
#include <cblas.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_model.h"
#include "model/gpu_model.h"
#include "platform/blas_common.h"
#include "platform/env.h"
#include "platform/kernel_profile.h"
#include "platform/thread_pool.h"

using namespace tolvex;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The rate in FLOP/s of `product` on an N x K weight and P rows, repeated for
// a second after one untimed call.
template <class Fn>
double rate_of(int N, int K, int P, Fn&& product) {
  product();
  const auto t0 = std::chrono::steady_clock::now();
  int reps = 0;
  do {
    product();
    ++reps;
  } while (seconds_since(t0) < 1.0);
  return 2.0 * N * K * double(P) * reps / seconds_since(t0);
}

// cblas_sgemm's rate on y = W x^T for an N x K weight and P rows.
double sgemm_rate(int N, int K, int P) {
  std::vector<float> w(size_t(N) * K, 0.01f), x(size_t(P) * K, 0.02f), y(size_t(P) * N);
  return rate_of(N, K, P, [&] {
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, N, P, K, 1.0f, w.data(), K, x.data(), K, 0.0f, y.data(),
                N);
  });
}

// The engine's dense product route (the BLAS stand-ins' GEMM, bf16 weight and
// rows, f32 sums) on the same shape.
double route_rate(int N, int K, int P) {
  std::vector<uint16_t> w(size_t(N) * K, 0x3c23), x(size_t(P) * K, 0x3ca3);  // bf16 0.01, 0.02
  std::vector<float> y(size_t(P) * N);
  blas::GemmArgs g;
  g.trans_a = true;
  g.m = N;
  g.n = P;
  g.k = K;
  g.a = w.data();
  g.a_type = blas::Elem::bf16;
  g.lda = K;
  g.b = x.data();
  g.b_type = blas::Elem::bf16;
  g.ldb = K;
  g.d = y.data();
  g.ldd = N;
  return rate_of(N, K, P, [&] { blas::run_gemm(g); });
}

// The process environment with some variables set on top.
class OverlayEnv : public os::EnvSource {
 public:
  OverlayEnv(const os::EnvSource& base, os::MapEnv over) : base_(base), over_(std::move(over)) {}
  const char* find(const char* name) const override {
    const char* v = over_.find(name);
    return v ? v : base_.find(name);
  }

 private:
  const os::EnvSource& base_;
  os::MapEnv over_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  std::vector<int> lengths;
  {
    std::stringstream ss(os::env_value("TOLVEX_BENCH_PREFILL_P") ? os::env_value("TOLVEX_BENCH_PREFILL_P")
                                                                 : "512,4096");
    std::string tok;
    while (std::getline(ss, tok, ','))
      if (!tok.empty()) lengths.push_back(std::max(1, std::atoi(tok.c_str())));
  }
  const int maxlen = *std::max_element(lengths.begin(), lengths.end());
  ::setenv("TOLVEX_PROF", "1", 1);  // the products' time and FLOPs are summed
  auto bm = bench::open_bench_model();
  if (!bm) return 1;
  const ModelHparams& hp = bm->hp;
  const int reps = std::max(1, os::env_value("TOLVEX_BENCH_PREFILL_REPS")
                                   ? std::atoi(os::env_value("TOLVEX_BENCH_PREFILL_REPS"))
                                   : 3);
  const OverlayEnv lt_env(os::process_env(),
                          os::MapEnv{{"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT", "1"}, {"TOLVEX_MOE_LT_MIN", "17"}});
  struct Route {
    const char* name;
    std::unique_ptr<GpuModel> m;
  };
  Route routes[2] = {{"default", std::make_unique<GpuModel>(bm->store.get(), maxlen, hp, os::process_env())},
                     {"bf16 experts", std::make_unique<GpuModel>(bm->store.get(), maxlen, hp, lt_env)}};
  std::mt19937 rng(5);
  std::vector<int32_t> ids(static_cast<size_t>(maxlen));
  for (int32_t& t : ids) t = int32_t(rng() % uint32_t(hp.vocab));

  const bool kprof = os::env_value("TOLVEX_BENCH_KPROF") != nullptr;
  std::printf("threads %d, %d samples per route and length, interleaved\n", thread_count_setting(), reps);
  for (int P : lengths) {
    std::vector<double> rate[2];
    for (Route& r : routes) {  // warm-up: a short prompt, then one of the length (the products' plans)
      r.m->reset_state();
      r.m->prefill_chunk(std::vector<int32_t>(ids.begin(), ids.begin() + std::min(P, 8)), 0, true, true);
    }
    for (int rep = 0; rep < reps; ++rep)
      for (int ri = 0; ri < 2; ++ri) {
        GpuModel& m = *routes[ri].m;
        m.reset_state();
        m.gemm_host_ms = 0;
        m.gemm_flops = 0;
        platform::kernel_profile_enable(kprof);
        (void)platform::kernel_profile_take();
        const auto t0 = std::chrono::steady_clock::now();
        m.prefill_chunk(std::vector<int32_t>(ids.begin(), ids.begin() + P), 0, true, true);
        const double s = seconds_since(t0);
        platform::kernel_profile_enable(false);
        const double gemm_s = m.gemm_host_ms / 1e3;
        rate[ri].push_back(P / s);
        std::printf("P=%-5d %-13s %8.1f tokens/s  (%.2f s)  gemm %.0f%% of the time, %.1f GFLOP at %.1f GFLOP/s\n",
                    P, routes[ri].name, P / s, s, 100.0 * gemm_s / s, m.gemm_flops / 1e9,
                    m.gemm_flops / 1e9 / gemm_s);
        if (kprof) {
          const auto ks = platform::kernel_profile_take();
          for (size_t i = 0; i < ks.size() && i < 12; ++i)
            std::printf("        %-34s %8.1f ms  wait %7.1f ms\n", ks[i].name.c_str(), ks[i].ms, ks[i].wait_ms);
        }
      }
    const double a = median(rate[0]), b = median(rate[1]);
    std::printf("P=%-5d medians: default %.1f tokens/s, bf16 experts %.1f tokens/s: %.2fx\n", P, a, b, b / a);
    // The engine's route and OpenBLAS on the commonest product shapes of the
    // pass, alternately.
    const int H = hp.hidden;
    const int shapes[][2] = {{int(hp.gdn_conv_channels()), H}, {H, int(hp.gdn_z())}, {int(hp.qsa_q_rows()), H}};
    for (const auto& sh : shapes)
      std::printf("        %d x %d: engine route %.1f GFLOP/s, cblas_sgemm %.1f GFLOP/s\n", sh[0], sh[1],
                  route_rate(sh[0], sh[1], P) / 1e9, sgemm_rate(sh[0], sh[1], P) / 1e9);
  }
  return 0;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-prefill", run_bench); }

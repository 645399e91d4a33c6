// Perplexity speed on the benchmarks' miniature model (bench_model.h): the
// --ppl mode of `tolvex` (run_ppl over the program's engine adapter) on a
// sequence of random ids, one window over the whole sequence. Reports the
// scored tokens per second, the prefill pieces' time and the perplexity, and
// the same for the token-by-token path (TOLVEX_NOPREFILLBATCH) unless
// TOLVEX_BENCH_PPL_STEPPED is 0.
//
// TOLVEX_BENCH_PPL_N sets the sequence length (default 512).
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_model.h"
#include "cli/eval.h"
#include "engine/gpu_backend.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "platform/thread_pool.h"

using namespace tolvex;

namespace {

struct PplRun {
  double seconds = 0;
  int status = -1;
  std::string summary;  // the ppl_summary line
};

PplRun run_once(GpuEngine& eng, const std::vector<int32_t>& ids, const os::EnvSource& env) {
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = std::fopen("/dev/null", "w");
  eng.reset_state();
  const auto t0 = std::chrono::steady_clock::now();
  PplRun r;
  r.status = run_ppl(eng, ids, 0, 0, CliIo{out, err}, env);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fclose(err);
  std::fclose(out);
  const std::string text(out_buf, out_len);
  std::free(out_buf);
  const size_t at = text.find("ppl_summary");
  if (at != std::string::npos) r.summary = text.substr(at, text.find('\n', at) - at);
  return r;
}

void report(const char* what, const PplRun& r, size_t n) {
  std::printf("%-14s status %d  %zu tokens scored in %.2f s = %.1f tokens/s\n  %s\n", what, r.status, n - 1,
              r.seconds, double(n - 1) / r.seconds, r.summary.c_str());
}

}  // namespace

int main() {
  const char* nv = os::env_value("TOLVEX_BENCH_PPL_N");
  const int n = std::max(2, nv ? std::atoi(nv) : 512);
  const char* sv = os::env_value("TOLVEX_BENCH_PPL_STEPPED");
  const bool stepped = !(sv && std::strcmp(sv, "0") == 0);
  auto bm = bench::open_bench_model();
  if (!bm) return 1;
  const ModelHparams& hp = bm->hp;
  GpuModel m(bm->store.get(), n, hp, os::process_env());
  m.capture_decode_graphs();
  GpuEngine eng(m);
  std::mt19937 rng(9);
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t& t : ids) t = int32_t(rng() % uint32_t(hp.vocab));

  std::printf("threads %d, %d ids, pieces of up to %d rows\n", thread_count_setting(), n, m.maxbatch);
  // A short warm-up of the batched pass and the head.
  run_once(eng, std::vector<int32_t>(ids.begin(), ids.begin() + 16), os::MapEnv{});
  report("batched", run_once(eng, ids, os::MapEnv{}), ids.size());
  if (stepped) {
    report("token by token", run_once(eng, ids, os::MapEnv{{"TOLVEX_NOPREFILLBATCH", "1"}}), ids.size());
  }
  return 0;
}

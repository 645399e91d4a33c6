// Perplexity speed on the benchmarks' miniature model (bench_model.h): the
// --ppl mode of `tolvex` (run_ppl over the program's engine adapter) on a
// sequence of random ids, one window over the whole sequence. Reports the
// scored tokens per second (of the first run, and the median of the steady
// runs after it), the prefill pieces' time and the perplexity, and
// the same for the token-by-token path (TOLVEX_NOPREFILLBATCH) unless
// TOLVEX_BENCH_PPL_STEPPED is 0. The seconds spent in the engine's calls are
// split by call: prefill pieces, the head's NLL rows, decode steps.
//
// After the batched run, a profiled batched run prints the time by kernel
// and the threads each kept at work (TOLVEX_BENCH_PPL_PROFILE=0 skips it), and the head's product alone on one
// 64-row block compares the 8-row multi-row products with the tiled kernel
// the piece head takes (time, and equality bit for bit).
//
// TOLVEX_BENCH_PPL_N sets the sequence length (default 512).
// TOLVEX_BENCH_PPL_BASE names a baseline build of this benchmark (another
// commit's) and makes the run a comparison alone: the baseline and this
// program are run TOLVEX_BENCH_PPL_REPS times each (default 3), alternated,
// each run a process of its own with the profiled and the token-by-token
// runs off; the medians of their batched runs' scored tokens/s, the ratio,
// whether the two perplexity lines are the same text, and the ratio of the
// runs' processor seconds (when both builds print them) are printed.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include "model/head_rows.h"
#include "model/piece_head.h"
#include "platform/env.h"
#include "platform/kernel_profile.h"
#include "platform/thread_pool.h"
#include "weights/bind.h"

using namespace tolvex;

namespace {

// Whether a measurement failed (a run's nonzero status, a run that gave no
// figure, results that differ where they must agree): the run's status is
// then 1, after every line is printed.
bool g_failed = false;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The program's adapter with the time of its calls summed by kind.
class TimedEngine : public Engine {
 public:
  explicit TimedEngine(GpuEngine& e) : e_(e) {}
  double piece_s = 0, nll_s = 0, step_s = 0;

  int32_t vocab() const override { return e_.vocab(); }
  int32_t maxctx() const override { return e_.maxctx(); }
  int32_t maxbatch() const override { return e_.maxbatch(); }
  int32_t maxbatch_cap() const override { return e_.maxbatch_cap(); }
  void reset_state() override { e_.reset_state(); }
  int32_t prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool quiet) override {
    return e_.prefill(ids, n, pos, head, quiet);
  }
  void prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) override {
    const auto t0 = std::chrono::steady_clock::now();
    e_.prefill_chunk(ids, n, pos);
    piece_s += seconds_since(t0);
  }
  int32_t decode_step(int32_t token) override {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t next = e_.decode_step(token);
    step_s += seconds_since(t0);
    return next;
  }
  void read_logits(std::vector<float>& out) override {
    const auto t0 = std::chrono::steady_clock::now();
    e_.read_logits(out);
    step_s += seconds_since(t0);
  }
  void batch_nll(int32_t P, int32_t first, int32_t count, const int32_t* targets, std::vector<float>& out) override {
    const auto t0 = std::chrono::steady_clock::now();
    e_.batch_nll(P, first, count, targets, out);
    nll_s += seconds_since(t0);
  }
  void kld_logits(int32_t P, int32_t first, int32_t count, std::vector<float>& out) override {
    e_.kld_logits(P, first, count, out);
  }
  void synchronize() override { e_.synchronize(); }
  bool build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<MropeGrid>& grids) override {
    return e_.build_mrope_positions(ids, grids);
  }
  void print_perf() override { e_.print_perf(); }

 private:
  GpuEngine& e_;
};

// The process's processor seconds (user and system, every thread).
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct PplRun {
  double seconds = 0, piece_s = 0, nll_s = 0, step_s = 0;
  double cpu_s = 0;  // processor seconds of the run, all threads
  int status = -1;
  std::string summary;  // the ppl_summary line
};

PplRun run_once(GpuEngine& gpu, const std::vector<int32_t>& ids, const os::EnvSource& env) {
  TimedEngine eng(gpu);
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = std::fopen("/dev/null", "w");
  eng.reset_state();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  PplRun r;
  r.status = run_ppl(eng, ids, 0, 0, CliIo{out, err}, env);
  r.seconds = seconds_since(t0);
  r.cpu_s = cpu_seconds() - c0;
  r.piece_s = eng.piece_s;
  r.nll_s = eng.nll_s;
  r.step_s = eng.step_s;
  std::fclose(err);
  std::fclose(out);
  const std::string text(out_buf, out_len);
  std::free(out_buf);
  const size_t at = text.find("ppl_summary");
  if (at != std::string::npos) r.summary = text.substr(at, text.find('\n', at) - at);
  return r;
}

void report(const char* what, const PplRun& r, size_t n) {
  if (r.status != 0) g_failed = true;
  std::printf("%-14s status %d  %zu tokens scored in %.2f s = %.1f tokens/s"
              " (pieces %.2f s, head NLL %.2f s, steps %.2f s; cpu %.2f s)\n  %s\n",
              what, r.status, n - 1, r.seconds, double(n - 1) / r.seconds, r.piece_s, r.nll_s, r.step_s, r.cpu_s,
              r.summary.c_str());
}

// A batched run with the kernel profile on: where the scored tokens' time
// goes, kernel by kernel (the profile's own cost is included).
void profile_run(GpuEngine& gpu, const std::vector<int32_t>& ids) {
  platform::kernel_profile_enable(true);
  (void)platform::kernel_profile_take();
  const PplRun r = run_once(gpu, ids, os::MapEnv{});
  platform::kernel_profile_enable(false);
  const std::vector<platform::KernelStat> st = platform::kernel_profile_take();
  double total = 0;
  for (const auto& k : st) total += k.ms;
  std::printf("\nprofiled batched run: %.2f s (pieces %.2f s, head NLL %.2f s), kernels %.2f s:\n", r.seconds,
              r.piece_s, r.nll_s, total / 1e3);
  std::printf("  %-34s %9s %6s %8s %8s %9s %8s\n", "kernel", "ms", "share", "calls", "regions", "wait ms",
              "threads");
  double busy = 0;
  for (const auto& k : st) {
    busy += k.busy_ms;
    if (k.ms < 0.001 * total) continue;
    std::printf("  %-34s %9.1f %5.1f%% %8llu %8llu %9.1f %8.2f\n", k.name.c_str(), k.ms, 100.0 * k.ms / total,
                (unsigned long long)k.calls, (unsigned long long)k.regions, k.wait_ms, k.ms > 0 ? k.busy_ms / k.ms : 0.0);
  }
  // Threads at work on average over the kernels' time: the pool's size when
  // every thread works through every kernel.
  std::printf("  threads at work over all kernels: %.2f of %d\n", total > 0 ? busy / total : 0.0,
              thread_count_setting());
  std::printf("  host outside kernels: %.2f s\n", r.seconds - total / 1e3);
}

// The baseline benchmark's batched run: its scored tokens/s and summary line
// (tokens/s 0 when it failed).
struct BaseRun {
  double tps = 0;
  double cpu_s = 0;  // 0 when the build does not print it
  std::string summary;
};
BaseRun run_base(const std::string& path) {
  BaseRun b;
  const std::string cmd =
      "TOLVEX_BENCH_PPL_STEPPED=0 TOLVEX_BENCH_PPL_PROFILE=0 TOLVEX_BENCH_PPL_BASE= '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return b;
  char line[4096];
  bool batched = false;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.rfind("batched", 0) == 0) {
      batched = true;
      const size_t eq = s.find(" = ");
      if (eq != std::string::npos) b.tps = std::atof(s.c_str() + eq + 3);
      const size_t cpu = s.find("; cpu ");
      if (cpu != std::string::npos) b.cpu_s = std::atof(s.c_str() + cpu + 6);
    } else if (batched && b.summary.empty()) {
      const size_t at = s.find("ppl_summary");
      if (at != std::string::npos) b.summary = s.substr(at);
    }
  }
  if (pclose(p) != 0) b.tps = 0;
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The head's product alone on one block of 64 mixed rows (the rows the last
// run left in d_xb): the 8-row multi-row products and the tiled kernel the
// piece head takes, alternated, their medians and whether they agree bit for
// bit.
void head_products(GpuModel& m) {
  const WeightView head = bound_weight(*m.store, "lm_head.weight");
  const uint64_t H = uint64_t(m.hp.hidden), V = head.rows;
  const int k = std::min<int>(kPieceHeadBlock, m.maxbatch);
  if (!head_bf16_rows_apply(m, head, m.d_xb, H, m.dec.d_logits_b)) {
    std::printf("\nhead product: the tiled kernel does not apply to this lm_head\n");
    return;
  }
  std::vector<float> a, b;
  std::vector<double> ta, tb;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    head_rows_logits(m, head, m.d_xb, H, m.dec.d_logits_b, k);
    (void)hipStreamSynchronize(m.stream);
    ta.push_back(seconds_since(t0));
    a.assign(m.dec.d_logits_b, m.dec.d_logits_b + uint64_t(k) * V);
    t0 = std::chrono::steady_clock::now();
    k_head_bf16_rows_launch(dim3(unsigned((V + kHeadBlockRows - 1) / kHeadBlockRows)), dim3(256), 0, m.stream,
                            reinterpret_cast<const uint16_t*>(head.data), V, head.cols, m.d_xb, H,
                            m.dec.d_logits_b, k);
    (void)hipStreamSynchronize(m.stream);
    tb.push_back(seconds_since(t0));
    b.assign(m.dec.d_logits_b, m.dec.d_logits_b + uint64_t(k) * V);
  }
  const double ma = median(ta), mb = median(tb), flop = 2.0 * double(k) * double(V) * double(H);
  const bool same = std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
  if (!same) g_failed = true;
  std::printf("\nhead product, %d rows: 8-row products %.1f ms (%.0f GFLOP/s), tiled kernel %.1f ms (%.0f GFLOP/s),"
              " ratio %.2fx, %s\n",
              k, ma * 1e3, flop / ma / 1e9, mb * 1e3, flop / mb / 1e9, ma / mb,
              same ? "bit for bit" : "VALUES DIFFER");
}

// Baseline and this build alternated, each run as its own process the same
// way (a fresh process's batched line: the steady runs' median, or the first run in builds that time only that), so neither
// side gains from caches the other warmed; the ratio of the medians.
void compare_with_base(const std::string& path, int reps) {
  std::vector<double> base, own, base_cpu, own_cpu;
  bool same = true;
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  std::printf("\nagainst the baseline %s, %d runs each, alternated, each in its own process:\n", path.c_str(), reps);
  for (int i = 0; i < reps; ++i) {
    const BaseRun b = run_base(path);
    const BaseRun o = run_base(self);
    std::printf("  run %d: baseline %.1f tokens/s (cpu %.2f s), this build %.1f tokens/s (cpu %.2f s)\n", i + 1, b.tps,
                b.cpu_s, o.tps, o.cpu_s);
    if (b.tps <= 0 || o.tps <= 0) {
      std::printf("  a run failed\n");
      g_failed = true;
      return;
    }
    base.push_back(b.tps);
    own.push_back(o.tps);
    base_cpu.push_back(b.cpu_s);
    own_cpu.push_back(o.cpu_s);
    same = same && b.summary == o.summary;
  }
  const double mb = median(base), mo = median(own);
  if (!same) g_failed = true;
  std::printf("median scored tokens/s: baseline %.1f, this build %.1f, ratio %.2fx; perplexity line %s\n", mb, mo,
              mo / mb, same ? "the same" : "DIFFERENT");
  // Processor seconds do not grow when other processes take the cores away
  // (the pool sleeps when it waits), so on a shared machine their ratio is
  // the steadier figure of the work each build does.
  const double cb = median(base_cpu), co = median(own_cpu);
  if (cb > 0 && co > 0)
    std::printf("median processor seconds of the run: baseline %.2f, this build %.2f, ratio %.2fx\n", cb, co, cb / co);
}

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  const char* nv = os::env_value("TOLVEX_BENCH_PPL_N");
  const int n = std::max(2, nv ? std::atoi(nv) : 512);
  const char* sv = os::env_value("TOLVEX_BENCH_PPL_STEPPED");
  const bool stepped = !(sv && std::strcmp(sv, "0") == 0);
  if (const char* base = os::env_value("TOLVEX_BENCH_PPL_BASE"); base && *base) {
    compare_with_base(base, std::max(1, int(os::env_int64("TOLVEX_BENCH_PPL_REPS", 3))));
    return g_failed ? 1 : 0;
  }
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
  // A short warm-up of the batched pass and the head, then the first run of
  // the whole sequence (its shapes' first use: scratch pages touched, product
  // plans made) and the steady runs an evaluation over a long file (window
  // after window of the same shape) spends its time in: the median of
  // TOLVEX_BENCH_PPL_RUNS (default 3).
  run_once(eng, std::vector<int32_t>(ids.begin(), ids.begin() + 16), os::MapEnv{});
  report("first run", run_once(eng, ids, os::MapEnv{}), ids.size());
  std::vector<PplRun> steady;
  for (int64_t i = 0, k = std::max<int64_t>(1, os::env_int64("TOLVEX_BENCH_PPL_RUNS", 3)); i < k; ++i)
    steady.push_back(run_once(eng, ids, os::MapEnv{}));
  std::sort(steady.begin(), steady.end(), [](const PplRun& a, const PplRun& b) { return a.seconds < b.seconds; });
  report("batched", steady[steady.size() / 2], ids.size());
  if (os::env_int64("TOLVEX_BENCH_PPL_PROFILE", 1) != 0) profile_run(eng, ids);
  head_products(m);
  if (stepped) {
    report("token by token", run_once(eng, ids, os::MapEnv{{"TOLVEX_NOPREFILLBATCH", "1"}}), ids.size());
  }
  return g_failed ? 1 : 0;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-ppl", run_bench); }

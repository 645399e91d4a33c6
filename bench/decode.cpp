// Decode speed against the memory-bandwidth bound, on the benchmarks'
// miniature model (bench_model.h), larger than the last-level cache.
//
// Reports, from one run: the memory read bandwidth (a parallel sum over a
// 2 GiB array), milliseconds per token of graph-replayed decode steps, the
// weight bytes one token reads (every dense weight, the routed experts' share
// top_k / n_experts of the expert tensors, lm_head, one embedding row), and
// the fraction of the bandwidth bound reached (bytes per token / bandwidth
// over the measured time). GB are 10^9 bytes.
//
// Then a second pass with the kernel profile on (platform/kernel_profile.h)
// splits the time per token: each kernel family's time, its calls and the
// thread pool's parallel regions (spread over the pool, or run inline on the
// caller) and the caller's wait at their ends; the weight products against
// everything else; the host's own time between and around the graphs (the
// step's time not spent in any kernel). The empty parallel region's cost is
// measured too, to price the regions a token opens.
//
// With TOLVEX_BENCH_DECODE_LOAD=N (e.g. half the cores), N processes that
// keep a core busy each are started after the quiet pass and the timed pass
// is repeated under that competing load: both figures and their ratio are
// printed. Step times are reported as the mean and the median step (the
// median is what a shared machine disturbs least).
//
// The "threads" column is the number of the pool's threads a kernel kept at
// work on average (its thread time over its wall time); "join us" the mean
// delay from a region's post to a helper thread's joining it.
//
// The profiled pass also prices the weight products against the probe: the
// dense products' bytes (every weight but the routed experts) over their
// kernels' time, and the routed experts' share over theirs.
//
// Verify passes: a speculative round's verify of 4, 17 and 64 rows (the
// chain driver's 3- and 16-draft rounds, and as many rows as the n-gram
// driver's widest round; per-row snapshots, every row's greedy id, the
// round's exact product route), timed in turn with plain decode steps so
// that both see the same machine, and printed in decode steps (medians of the
// turns, with their range). Each pass is taken back (position and history) before the next.
// TOLVEX_BENCH_VERIFY_TURNS sets the turns (default 9, 0 skips the line).
// The profiled pass profiles the 4- and 17-row verifies too (their kernel tables).
//
// TOLVEX_BENCH_DECODE_TOKENS sets the timed steps (default 24);
// TOLVEX_BENCH_DECODE_PROFILE=0 skips the profiled pass, =2 profiles the
// steps under the competing load as well.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_model.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "platform/kernel_profile.h"
#include "platform/thread_pool.h"
#include "speculative/mtp_round.h"
#include "speculative/rounds.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

using namespace tolvex;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Read bandwidth in bytes per second: the best of a few parallel sums over a
// 2 GiB array.
double read_bandwidth() {
  const size_t n = size_t(2) << 30;
  std::vector<uint64_t> a(n / 8);
  parallel_for(0, int64_t(a.size()), 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) a[size_t(i)] = uint64_t(i);
  });
  double best = 0;
  for (int rep = 0; rep < 4; ++rep) {
    std::atomic<uint64_t> total{0};
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(0, int64_t(a.size()), 1 << 18, [&](int64_t b, int64_t e) {
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int64_t i = b;
      for (; i + 4 <= e; i += 4) {
        s0 += a[size_t(i)];
        s1 += a[size_t(i) + 1];
        s2 += a[size_t(i) + 2];
        s3 += a[size_t(i) + 3];
      }
      for (; i < e; ++i) s0 += a[size_t(i)];
      total += s0 + s1 + s2 + s3;
    });
    const double s = seconds_since(t0);
    if (total.load() == 1) std::puts("");  // keeps the sum alive
    best = std::max(best, double(n) / s);
  }
  return best;
}

// Bytes of weights one decode token reads: the routed experts' share and
// everything else.
struct TokenBytes {
  double experts = 0, dense = 0;
  double total() const { return experts + dense; }
};

TokenBytes bytes_per_token(const WeightStore& store, const ModelHparams& hp) {
  TokenBytes b;
  for (const auto& [name, t] : store.tensors) {
    if (!is_uploaded(store, t) || name.rfind("mtp.", 0) == 0) continue;
    if (name.find(".mlp.experts.") != std::string::npos)
      b.experts += double(t.nbytes) * hp.top_k / hp.n_experts;
    else if (name == "embed_tokens.weight")
      b.dense += double(t.nbytes) / double(t.dims[0]);
    else
      b.dense += double(t.nbytes);
  }
  return b;
}

// Microseconds one empty parallel region spread over the whole pool costs
// (the median of many).
double empty_region_us() {
  const int T = thread_pool().size();
  std::vector<double> us;
  for (int rep = 0; rep < 2000; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(0, T, 1, [](int64_t, int64_t) {});
    us.push_back(seconds_since(t0) * 1e6);
  }
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

// The weight products: the kernels that read the weight matrices.
bool is_weight_product(const std::string& name) {
  for (const char* k : {"gemv", "gemm", "rows", "topk_h16", "moe_expert", "lut", "v2", "ht_"})
    if (name.find(k) != std::string::npos) return true;
  return false;
}

// The routed experts' products (the rest of the weight products read dense weights).
bool is_expert_product(const std::string& name) {
  for (const char* k : {"gemv_gg", "gemv_gd", "topk_h16", "moe_expert", "i4r"})
    if (name.find(k) != std::string::npos) return true;
  return false;
}

struct StepTimes {
  double mean_ms = 0, median_ms = 0, p90_ms = 0, max_ms = 0;
  int32_t tok = 0;
};

// `tokens` decode steps from `tok`, timed one by one.
StepTimes timed_steps(GpuModel& m, int32_t tok, int tokens) {
  std::vector<double> ms;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < tokens; ++i) {
    const auto ts = std::chrono::steady_clock::now();
    tok = m.decode_step(tok);
    ms.push_back(seconds_since(ts) * 1e3);
  }
  StepTimes r;
  r.mean_ms = seconds_since(t0) * 1e3 / tokens;
  std::sort(ms.begin(), ms.end());
  r.median_ms = ms[ms.size() / 2];
  r.p90_ms = ms[ms.size() * 9 / 10];
  r.max_ms = ms.back();
  r.tok = tok;
  return r;
}

// Processes that each keep one core busy until they are ended. Each child
// becomes a shell loop at once: a child that kept this process's image would
// share its pages copy-on-write, and every page the decode writes afterwards
// would be copied on first touch (a stall of a few hundred ms that is the
// fork's, not the competing load's; it made the loaded figure look far worse).
struct CompetingLoad {
  std::vector<pid_t> pids;
  explicit CompetingLoad(int n) {
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // A run that a signal ends takes its load with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~CompetingLoad() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

// The kernel table of a profiled pass: each kernel's time per unit (a token,
// a verify pass) over n units; the sums it prints its totals from.
struct ProfileSums {
  double prod = 0, other = 0, regions = 0, inl = 0, wait = 0, calls = 0, expert = 0, busy = 0, total = 0;
  double joins = 0, join_us = 0;
};

ProfileSums print_kernel_table(const std::vector<platform::KernelStat>& st, double n) {
  std::printf("  %-34s %8s %7s %8s %7s %8s %8s %8s\n", "kernel", "ms", "calls", "regions", "inline", "wait ms",
              "threads", "join us");
  ProfileSums s;
  for (const auto& k : st) {
    std::printf("  %-34s %8.3f %7.1f %8.1f %7.1f %8.3f %8.2f %8.1f\n", k.name.c_str(), k.ms / n,
                double(k.calls) / n, double(k.regions) / n, double(k.inline_regions) / n, k.wait_ms / n,
                k.ms > 0 ? k.busy_ms / k.ms : 0.0, k.join_us);
    s.joins += double(k.joins);
    s.join_us += double(k.joins) * k.join_us;
    s.busy += k.busy_ms;
    s.total += k.ms;
    (is_weight_product(k.name) ? s.prod : s.other) += k.ms / n;
    if (is_expert_product(k.name)) s.expert += k.ms / n;
    s.regions += double(k.regions) / n;
    s.inl += double(k.inline_regions) / n;
    s.wait += k.wait_ms / n;
    s.calls += double(k.calls) / n;
  }
  return s;
}

// The profiled pass: prints where a token's time goes.
int32_t profile_tokens(GpuModel& m, int32_t tok, int tokens, const TokenBytes& bytes, double bw) {
  platform::kernel_profile_enable(true);
  (void)platform::kernel_profile_take();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < tokens; ++i) tok = m.decode_step(tok);
  const double step_ms = seconds_since(t0) * 1e3 / tokens;
  platform::kernel_profile_enable(false);
  const std::vector<platform::KernelStat> st = platform::kernel_profile_take();
  const double region_us = empty_region_us();
  const double n = tokens;
  std::printf("\nper token, by kernel (profiled pass, %d tokens):\n", tokens);
  const ProfileSums ps = print_kernel_table(st, n);
  const double prod = ps.prod, other = ps.other, regions = ps.regions, inl = ps.inl, wait = ps.wait;
  const double calls = ps.calls, expert = ps.expert, busy = ps.busy, total = ps.total, joins = ps.joins;
  const double join_us = ps.join_us;
  std::printf("split per token: step %.2f ms = weight products %.2f + other kernels %.2f + host %.2f\n", step_ms,
              prod, other, step_ms - prod - other);
  std::printf("weight products: dense %.2f ms at %.1f GB/s (%.0f%% of the probe), routed experts %.2f ms at %.1f"
              " GB/s (%.0f%%)\n",
              prod - expert, bytes.dense / (prod - expert) / 1e6, 100.0 * bytes.dense / (prod - expert) / 1e-3 / bw,
              expert, bytes.experts / expert / 1e6, 100.0 * bytes.experts / expert / 1e-3 / bw);
  std::printf("pool per token: %.0f operations, %.0f spread regions (empty region %.1f us: %.2f ms), %.0f inline,"
              " caller waits %.2f ms\n",
              calls, regions, region_us, regions * region_us / 1e3, inl, wait);
  std::printf("threads at work over the kernels' time: %.2f of %d; helpers join a region %.1f us after its post"
              " (mean of %.0f a token)\n",
              total > 0 ? busy / total : 0.0, thread_count_setting(), joins > 0 ? join_us / joins : 0.0, joins / n);
  return tok;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One verify pass of P rows at the sequence's position, then the sequence
// put back where it was; its milliseconds.
double verify_pass_ms(GpuModel& m, int P, int32_t tok) {
  const int32_t base = m.seq.pos;
  const size_t H0 = m.seq.history.size();
  std::vector<int32_t> rows(size_t(P), tok);
  std::vector<int32_t> ids(rows.size());
  double ms = 0;
  {
    RoundScope round(m, P);  // a round's pass, on the round's product routes
    const auto t0 = std::chrono::steady_clock::now();
    verify_rows(m, rows, base, ids.data());
    ms = seconds_since(t0) * 1e3;
  }
  m.seq.history.resize(H0);
  set_position(m, base);
  return ms;
}

// Verify passes of 4, 17 and 64 rows against decode steps, in turns.
int32_t verify_costs(GpuModel& m, int32_t tok, int turns) {
  const int widths[] = {4, 17, 64};
  std::vector<double> step;
  std::vector<double> ratio[3];
  for (int w : widths) (void)verify_pass_ms(m, w, tok);  // first use: plans, graphs
  for (int t = 0; t < turns; ++t) {
    const auto ts = std::chrono::steady_clock::now();
    tok = m.decode_step(tok);
    const double s = seconds_since(ts) * 1e3;
    step.push_back(s);
    for (int i = 0; i < 3; ++i) ratio[i].push_back(verify_pass_ms(m, widths[i], tok) / s);
  }
  for (int i = 0; i < 3; ++i) {
    const auto [lo, hi] = std::minmax_element(ratio[i].begin(), ratio[i].end());
    std::printf("verify of %2d rows        %.2f decode steps (median of %d turns, range %.2f-%.2f; step %.2f ms)\n",
                widths[i], median_of(ratio[i]), turns, *lo, *hi, median_of(step));
  }
  return tok;
}

// The profiled verify passes: where a verify of P rows spends its time.
void profile_verify(GpuModel& m, int P, int32_t tok, int passes) {
  platform::kernel_profile_enable(true);
  (void)platform::kernel_profile_take();
  double ms = 0;
  for (int i = 0; i < passes; ++i) ms += verify_pass_ms(m, P, tok);
  platform::kernel_profile_enable(false);
  const std::vector<platform::KernelStat> st = platform::kernel_profile_take();
  std::printf("\nper verify of %d rows, by kernel (profiled, %d passes):\n", P, passes);
  const ProfileSums ps = print_kernel_table(st, passes);
  std::printf("split per verify of %d rows: pass %.2f ms = weight products %.2f (routed experts %.2f) + other"
              " kernels %.2f + host %.2f; %.0f operations, %.0f spread regions\n",
              P, ms / passes, ps.prod, ps.expert, ps.other, ms / passes - ps.prod - ps.other, ps.calls, ps.regions);
}

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  const int tokens = std::max(1, int(os::env_int64("TOLVEX_BENCH_DECODE_TOKENS", 24)));
  auto bm = bench::open_bench_model();
  if (!bm) return 1;
  const ModelHparams& hp = bm->hp;
  GpuModel m(bm->store.get(), 256, hp, os::process_env());
  m.capture_decode_graphs();

  const double bw = read_bandwidth();
  const TokenBytes bytes = bytes_per_token(*bm->store, hp);
  const double bpt = bytes.total();
  int32_t tok = 1;
  for (int i = 0; i < 4; ++i) tok = m.decode_step(tok);  // warm-up: first touches, caches
  const StepTimes quiet = timed_steps(m, tok, tokens);
  tok = quiet.tok;
  const double s = quiet.mean_ms / 1e3;
  // The last step's logits, bit by bit: routes that must agree print the same.
  std::vector<float> logits;
  m.read_logits(logits);
  uint64_t hash = 1469598103934665603ull;
  for (float v : logits) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    hash = (hash ^ u) * 1099511628211ull;
  }

  std::printf("weights in the file      %.2f GB\n", double(bm->file_bytes) / 1e9);
  std::printf("weight bytes per token   %.3f GB\n", bpt / 1e9);
  std::printf("read bandwidth           %.2f GB/s (%d threads)\n", bw / 1e9, thread_count_setting());
  std::printf("decode                   %.2f ms/token, %.2f tokens/s (%d tokens)\n", s * 1e3, 1.0 / s, tokens);
  std::printf("bandwidth bound          %.2f ms/token\n", bpt / bw * 1e3);
  std::printf("fraction of the bound    %.0f%%\n", 100.0 * (bpt / bw) / s);
  std::printf("logits checksum          %016llx (token %d)\n", (unsigned long long)hash, int(quiet.tok));
  std::printf("median step              %.2f ms/token, %.0f%% of the bound (pool width %d of %d)\n",
              quiet.median_ms, 100.0 * (bpt / bw) * 1e3 / quiet.median_ms, thread_pool().width(),
              thread_pool().size());
  std::printf("step spread              90th percentile %.2f ms, slowest %.2f ms\n", quiet.p90_ms, quiet.max_ms);
  if (const int turns = int(os::env_int64("TOLVEX_BENCH_VERIFY_TURNS", 9)); turns > 0)
    tok = verify_costs(m, tok, turns);
  const int64_t profile = os::env_int64("TOLVEX_BENCH_DECODE_PROFILE", 1);
  if (const int load = int(os::env_int64("TOLVEX_BENCH_DECODE_LOAD", 0)); load > 0) {
    StepTimes loaded;
    {
      CompetingLoad busy(load);
      loaded = timed_steps(m, tok, tokens);
      tok = loaded.tok;
      if (profile == 2) {
        std::printf("\nunder load:");
        tok = profile_tokens(m, tok, tokens, bytes, bw);
      }
    }
    std::printf("under load (%d busy processes): %.2f ms/token (median %.2f), %.0f%% of the quiet speed"
                " (median %.0f%%), pool width %d of %d\n",
                load, loaded.mean_ms, loaded.median_ms, 100.0 * quiet.mean_ms / loaded.mean_ms,
                100.0 * quiet.median_ms / loaded.median_ms, thread_pool().width(), thread_pool().size());
    std::printf("under load, step spread  90th percentile %.2f ms, slowest %.2f ms\n", loaded.p90_ms,
                loaded.max_ms);
  }
  m.print_perf();  // with TOLVEX_PERF: where the time goes
  if (profile != 0) tok = profile_tokens(m, tok, tokens, bytes, bw);
  if (profile != 0 && os::env_int64("TOLVEX_BENCH_VERIFY_TURNS", 9) > 0)
    for (int P : {4, 17}) profile_verify(m, P, tok, 6);
  return tok < 0 ? 1 : 0;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-decode", run_bench); }

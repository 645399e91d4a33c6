// Load on the server: the benchmarks' miniature model (bench_model.h) served
// with 8 sequence slots over 127.0.0.1 to many concurrent clients, each
// sending a few GEN requests of mixed prompt lengths, some sharing a prompt
// prefix. Every reply is checked against the solo greedy run of the same
// request on the same model.
//
// The requests name no decode mode, so the server's default mode serves them;
// the same requests with the trailing mode word "0" are served plainly. The
// all-clients phase runs once per mode in every turn, the order alternating
// from turn to turn (the machine may be shared).
//
// Reports: requests/s; p50 and p99 time to the first token and per-token
// latency (default mode); aggregate generated tokens/s with all clients at
// once in the default mode and in the plain mode, with their ratio (medians
// over the turns), against one client sending the same kind of requests one
// at a time (one slot busy; measured before and after the load and
// averaged); the process's resident memory before the server starts and
// after the load.
//
// Bounded by TOLVEX_BENCH_SERVE_CLIENTS (default 64, the server's connection limit),
// TOLVEX_BENCH_SERVE_REQUESTS per client (default 2),
// TOLVEX_BENCH_SERVE_TOKENS per request (default 8),
// TOLVEX_BENCH_SERVE_SOLO requests of the single client (default 16) and
// TOLVEX_BENCH_SERVE_TURNS turns of the two all-clients phases (default 1).
// TOLVEX_BENCH_SERVE_MTP=1 serves the model with its draft head (the default
// mode then runs the chain driver with the head's rounds; without the head it
// runs the n-gram driver).
// TOLVEX_CONC_PREFILL, _QUANTUM_MS and TOLVEX_CONC_RMAX reach the server;
// TOLVEX_BENCH_SERVE_LOG names a file for the server's log;
// TOLVEX_BENCH_SERVE_PROFILE=1 prints the kernels' time during the load.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/server/line_client.h"
#include "bench_args.h"
#include "bench_model.h"
#include "engine/gpu_backend.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "platform/kernel_profile.h"
#include "platform/net.h"
#include "server/serve.h"

using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {

double rss_mib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// A reply may wait behind every other client's requests.
constexpr int kReplyTimeoutMs = 600000;

struct Request {
  std::vector<int32_t> prompt;
  std::vector<int32_t> want;
  std::string line;        // the server's default decode mode
  std::string plain_line;  // the same request, decoded plainly
};

struct Timing {
  double ttft_ms = 0, per_token_ms = 0;
  int tokens = 0;
  bool exact = false;
};

// Sends one request on the client's connection and reads its reply, timing it.
Timing run(testing_server::LineClient& c, const Request& r, int64_t id, bool plain = false) {
  Timing t;
  const auto t0 = Clock::now();
  c.send(plain ? r.plain_line : r.line);
  Clock::time_point first{};
  std::vector<int32_t> got;
  const std::string pre = "T " + std::to_string(id) + " ";
  for (;;) {
    const std::string l = c.line();
    if (l.rfind(pre, 0) == 0) {
      if (got.empty()) first = Clock::now();
      got.push_back(std::atoi(l.c_str() + pre.size()));
      continue;
    }
    break;  // the D line, or the connection ended
  }
  const auto t1 = Clock::now();
  t.tokens = int(got.size());
  t.exact = got == r.want;
  if (!t.exact) {
    size_t k = 0;
    while (k < got.size() && k < r.want.size() && got[k] == r.want[k]) ++k;
    std::fprintf(stderr,
                 "serve_load: the reply to request %lld (%s mode, prompt of %zu ids) differs from the solo run at "
                 "token %zu: %d against %d (%zu tokens against %zu)\n",
                 (long long)id, plain ? "plain" : "default", r.prompt.size(), k, k < got.size() ? got[k] : -1,
                 k < r.want.size() ? r.want[k] : -1, got.size(), r.want.size());
  }
  t.ttft_ms = got.empty() ? 0 : ms(t0, first);
  t.per_token_ms = got.size() > 1 ? ms(first, t1) / double(got.size() - 1) : 0;
  return t;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  const int clients = bench::env_count("TOLVEX_BENCH_SERVE_CLIENTS", 64);
  const int per_client = bench::env_count("TOLVEX_BENCH_SERVE_REQUESTS", 2);
  const int tokens = bench::env_count("TOLVEX_BENCH_SERVE_TOKENS", 8);
  const int solo_n = bench::env_count("TOLVEX_BENCH_SERVE_SOLO", 16);
  const int turns = bench::env_count("TOLVEX_BENCH_SERVE_TURNS", 1);
  constexpr int kSlots = 8, kMaxctx = 512;

  // A line on standard error as each phase ends: the run takes a while.
  const auto t_start = Clock::now();
  auto phase = [&](const char* what) {
    std::fprintf(stderr, "serve_load: %s (%.1f s)\n", what, ms(t_start, Clock::now()) / 1000);
    std::fflush(stderr);
  };
  std::fprintf(stderr, "serve_load: %d clients x %d requests x %d tokens; phases: model, solo references, one "
               "client, all clients (default mode, plain mode) x %d, one client again\n", clients, per_client, tokens,
               turns);
  const char* mtp_text = std::getenv("TOLVEX_BENCH_SERVE_MTP");
  const bool with_head = mtp_text && std::atoi(mtp_text) == 1;
  auto bm = bench::open_bench_model(with_head);
  if (!bm) {
    std::fprintf(stderr, "serve_load: cannot write the model\n");
    return 1;
  }
  const os::MapEnv model_env{{"TOLVEX_KV_PAGED", "1"},
                             {"TOLVEX_KV_POOL_TOKENS", std::to_string(kSlots * kMaxctx)}};
  GpuModel m(bm->store.get(), kMaxctx, bm->hp, model_env);
  m.capture_decode_graphs();
  GpuEngine eng(m);
  const int32_t V = m.vocab();
  phase("model loaded");

  // The requests: prompt lengths 12..96; every fourth client's prompts start
  // with one shared 64-id prefix.
  const std::vector<int32_t> shared = bench::random_ids(64, V, 999);
  std::vector<Request> reqs(size_t(clients) * size_t(per_client));
  for (int c = 0; c < clients; ++c)
    for (int k = 0; k < per_client; ++k) {
      Request& r = reqs[size_t(c * per_client + k)];
      const int len = 12 + ((c * 7 + k * 13) % 85);
      r.prompt = bench::random_ids(len, V, uint32_t(c * 131 + k));
      if (c % 4 == 0) r.prompt.insert(r.prompt.begin(), shared.begin(), shared.end());
      const int64_t id = int64_t(c) * 1000 + k;
      r.line = "GEN " + std::to_string(id) + " " + std::to_string(tokens) + " 0 " + std::to_string(r.prompt.size());
      for (int32_t x : r.prompt) r.line += " " + std::to_string(x);
      r.plain_line = r.line + " 0\n";
      r.line += "\n";
    }
  // Solo greedy runs: the replies every served request must equal.
  const auto tr = Clock::now();
  for (Request& r : reqs) {
    eng.reset_state();
    int32_t t = eng.prefill(r.prompt.data(), int32_t(r.prompt.size()), 0, true, true);
    for (int i = 0; i < tokens; ++i) {
      r.want.push_back(t);
      if (i + 1 < tokens) t = eng.decode_step(t);
    }
  }
  eng.reset_state();
  std::fprintf(stderr, "serve_load: solo references: %zu requests in %.1f s\n", reqs.size(),
               ms(tr, Clock::now()) / 1000);

  const double rss_before = rss_mib();
  // No snapshot store: these sequences are far below its minimum length.
  // Every client connects at once: the connection limit is raised to fit.
  os::MapEnv server_env{{"TOLVEX_PARALLEL", std::to_string(kSlots)},
                        {"TOLVEX_KVSNAP", "0"},
                        {"TOLVEX_SERVE_MAX_CONNS", std::to_string(std::max(64, clients + 8))}};
  // The server's own settings may be tried from outside (lending, its quantum).
  for (const char* name : {"TOLVEX_CONC_PREFILL", "TOLVEX_CONC_PREFILL_QUANTUM_MS", "TOLVEX_CONC_RMAX"})
    if (const char* v = std::getenv(name)) server_env.set(name, v);
  // TOLVEX_BENCH_SERVE_LOG keeps the server's log (per-request lines) in a file.
  const char* log_path = std::getenv("TOLVEX_BENCH_SERVE_LOG");
  FILE* log = std::fopen(log_path && *log_path ? log_path : "/dev/null", "w");
  if (!log) {
    std::fprintf(stderr, "serve_load: cannot write the log file %s\n", log_path);
    return 1;
  }
  serve::ModelFacts facts;
  facts.model = &m;
  facts.mtp = m.mtp.on;
  serve::Server server(eng, facts, server_env, log);
  if (server.open("127.0.0.1", 0) != 0) {
    std::fprintf(stderr, "serve_load: the server did not start\n");
    return 1;
  }
  std::thread loop([&] { server.run(); });

  // One client, one request at a time; measured before and after the load
  // (the machine may be shared) and averaged.
  auto solo_run = [&] {
    testing_server::LineClient c(server.port(), kReplyTimeoutMs);
    int toks = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < solo_n && i < int(reqs.size()); ++i) {
      const size_t q = size_t(i) * size_t(per_client) % reqs.size();
      toks += run(c, reqs[q], int64_t(q / size_t(per_client)) * 1000 + int64_t(q % size_t(per_client))).tokens;
    }
    return toks / (ms(t0, Clock::now()) / 1000);
  };
  const double solo_before = solo_run();
  phase("one client before the load done");

  // All clients at once (with TOLVEX_BENCH_SERVE_PROFILE=1 the kernels' time
  // of this phase is recorded).
  const bool profile = bench::env_on("TOLVEX_BENCH_SERVE_PROFILE");
  if (profile) {
    platform::kernel_profile_take();
    platform::kernel_profile_enable(true);
  }
  // One all-clients phase: its wall time; the timings of each request.
  auto all_clients = [&](bool plain, std::vector<Timing>& timings) {
    timings.assign(reqs.size(), Timing{});
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
      ts.emplace_back([&, c] {
        testing_server::LineClient cl(server.port(), kReplyTimeoutMs);
        for (int k = 0; k < per_client; ++k)
          timings[size_t(c * per_client + k)] =
              run(cl, reqs[size_t(c * per_client + k)], int64_t(c) * 1000 + k, plain);
      });
    for (std::thread& t : ts) t.join();
    return ms(t0, Clock::now()) / 1000;
  };
  auto tokens_of = [](const std::vector<Timing>& ts) {
    int n = 0;
    for (const Timing& t : ts) n += t.tokens;
    return n;
  };
  std::vector<Timing> timings, plain_timings;
  std::vector<double> rate_default, rate_plain, ratios;
  int exact_plain = 0, exact_default_min = int(reqs.size()), wall_count = 0;
  double wall = 0;
  for (int turn = 0; turn < turns; ++turn) {
    double r[2] = {0, 0};
    for (int j = 0; j < 2; ++j) {
      const bool plain = (j == 1) != (turn % 2 == 1);
      std::vector<Timing> ts;
      const double w = all_clients(plain, ts);
      r[plain ? 1 : 0] = tokens_of(ts) / w;
      int exact = 0;
      for (const Timing& t : ts) exact += t.exact ? 1 : 0;
      if (plain) {
        exact_plain = turn == 0 ? exact : std::min(exact_plain, exact);
        plain_timings = std::move(ts);
      } else {
        exact_default_min = std::min(exact_default_min, exact);
        wall += w;
        wall_count += 1;
        timings = std::move(ts);
      }
      phase(plain ? "all clients, plain mode, done" : "all clients, default mode, done");
    }
    rate_default.push_back(r[0]);
    rate_plain.push_back(r[1]);
    ratios.push_back(r[1] > 0 ? r[0] / r[1] : 0.0);
  }
  wall /= std::max(wall_count, 1);
  std::vector<platform::KernelStat> kstats;
  if (profile) {
    platform::kernel_profile_enable(false);
    kstats = platform::kernel_profile_take();
  }
  const double rss_after = rss_mib();
  const double solo_after = solo_run();
  phase("one client after the load done");
  const double solo_tps = 0.5 * (solo_before + solo_after);
  server.stop();
  loop.join();
  std::fclose(log);

  int exact = 0, lost = 0;
  std::vector<double> ttft, per_tok;
  for (const Timing& t : timings) {
    exact += t.exact ? 1 : 0;
    lost += t.tokens == 0 ? 1 : 0;
    ttft.push_back(t.ttft_ms);
    if (t.per_token_ms > 0) per_tok.push_back(t.per_token_ms);
  }
  std::printf("server load: %d slots, %d clients x %d requests x %d tokens (%zu requests)\n", kSlots, clients,
              per_client, tokens, reqs.size());
  std::printf("  replies equal to the solo runs: %d of %zu (%d with no token) in the last default-mode phase, "
              "%d at least in every default-mode phase, %d at least in every plain-mode phase\n",
              exact, reqs.size(), lost, exact_default_min, exact_plain);
  std::printf("  wall %.1f s, %.2f requests/s (default mode, mean of %d phases)\n", wall, double(reqs.size()) / wall,
              wall_count);
  std::printf("  time to first token: p50 %.0f ms, p99 %.0f ms\n", pct(ttft, 0.5), pct(ttft, 0.99));
  std::printf("  per-token latency:   p50 %.1f ms, p99 %.1f ms\n", pct(per_tok, 0.5), pct(per_tok, 0.99));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0.0;
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
  };
  const double all_tps = median(rate_default);
  std::printf("  generated tokens/s:  %.1f with all clients, %.1f with one client on one slot (x%.2f; "
              "one client %.1f before the load, %.1f after)\n",
              all_tps, solo_tps, solo_tps > 0 ? all_tps / solo_tps : 0.0, solo_before, solo_after);
  std::printf("  all clients, default mode against plain mode: %.1f against %.1f tokens/s, x%.2f (median of %d "
              "turns; ratios",
              all_tps, median(rate_plain), median(ratios), turns);
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(")\n");
  std::printf("  resident memory:     %.0f MiB before the server, %.0f MiB after the load\n", rss_before, rss_after);
  if (profile) {
    double total = 0;
    uint64_t calls = 0;
    for (const platform::KernelStat& k : kstats) total += k.ms, calls += k.calls;
    std::printf("  kernels during the load: %.1f s in %llu operations; the largest:\n", total / 1000,
                (unsigned long long)calls);
    for (size_t i = 0; i < kstats.size() && i < 12; ++i)
      std::printf("    %-28s %9.1f ms %8llu calls\n", kstats[i].name.c_str(), kstats[i].ms,
                  (unsigned long long)kstats[i].calls);
  }
  return exact_default_min == int(reqs.size()) && exact_plain == int(reqs.size()) ? 0 : 1;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-serve_load", run_bench); }

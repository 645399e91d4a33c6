// Chat traffic on the server: each client continues one conversation turn
// after turn (its new words, then the reply, then its next words...), its
// history growing to a set length, on 1 and 2 sequence slots, greedy
// requests in the default mode (the chain driver with the draft head, its
// switch deciding whether the head drafts) against the same traffic with the
// mode word "0" (plain decoding), alternated in one run. Every reply of the
// default mode is checked against the mode-0 conversation's, token for token.
//
// Each phase runs on a fresh server (empty slots, no stored prefixes) over
// the one model, whose record of the head's switch carries on from phase to
// phase as in a long-running server; a warm-up phase in the default mode
// (not measured) lets the switch learn whether the head's drafts pay.
//
// Reports per slot count and history length: the wall time of each mode and
// their ratio (default over mode 0, median over the turns), the probes the
// head took and its catch-ups with the rows they ingested (from the server's
// log), and the longest gap a client saw between two tokens of one reply;
// then the head's measured cost of a row in its catch-ups.
//
// TOLVEX_BENCH_CHAT_MODEL: "mini" (default; the tests' miniature: 4 layers,
// hidden 512) or "bench" (the benchmarks' model, bench_model.h: 8 layers,
// hidden 2048); TOLVEX_BENCH_CHAT_AGREE=1 writes lm_head as zeros (a head
// whose every draft is accepted); TOLVEX_BENCH_CHAT_SLOTS (default "1,2") and
// TOLVEX_BENCH_CHAT_HISTORY (default "500,1000,2000") are comma lists;
// TOLVEX_BENCH_CHAT_USER new ids a turn (default 40),
// TOLVEX_BENCH_CHAT_REPLY tokens a reply (default 24), TOLVEX_BENCH_CHAT_TURNS
// repetitions of each pair of phases (default 1); TOLVEX_BENCH_CHAT_LOG names
// a file that keeps the servers' logs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../tests/server/line_client.h"
#include "bench_cleanup.h"
#include "bench_args.h"
#include "bench_model.h"
#include "engine/gpu_backend.h"
#include "mini_model.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "server/rckpt.h"
#include "server/serve.h"
#include "speculative/round_costs.h"

using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::vector<int> env_list(const char* name, const char* def) {
  const char* v = std::getenv(name);
  std::stringstream in(v && *v ? v : def);
  std::vector<int> out;
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) out.push_back(std::max(1, std::atoi(w.c_str())));
  return out;
}

constexpr int kReplyTimeoutMs = 600000;

// One conversation's turns in one mode.
struct Conversation {
  std::vector<std::vector<int32_t>> replies;
  double longest_gap_ms = 0;
  bool complete = true;
};

// One client: its conversation from the first words to `history` ids.
Conversation converse(int port, int32_t vocab, uint32_t seed, int history, int user, int reply, bool plain,
                      int64_t id0) {
  Conversation out;
  testing_server::LineClient c(port, kReplyTimeoutMs);
  std::vector<int32_t> p = bench::random_ids(user, vocab, seed);
  for (int turn = 0; int(p.size()) + reply < history; ++turn) {
    const int64_t id = id0 + turn;
    std::string line = "GEN " + std::to_string(id) + " " + std::to_string(reply) + " 0 " + std::to_string(p.size());
    for (int32_t x : p) line += " " + std::to_string(x);
    line += plain ? " 0\n" : "\n";
    c.send(line);
    const std::string pre = "T " + std::to_string(id) + " ";
    std::vector<int32_t> got;
    Clock::time_point last{};
    for (;;) {
      const std::string l = c.line();
      const auto now = Clock::now();
      if (l.rfind(pre, 0) != 0) {
        if (l.rfind("D ", 0) != 0) out.complete = false;
        break;
      }
      if (!got.empty()) out.longest_gap_ms = std::max(out.longest_gap_ms, ms(last, now));
      last = now;
      got.push_back(std::atoi(l.c_str() + pre.size()));
    }
    if (!out.complete) break;
    out.replies.push_back(got);
    p.insert(p.end(), got.begin(), got.end());
    const std::vector<int32_t> more = bench::random_ids(user, vocab, seed * 31u + uint32_t(turn) + 1);
    p.insert(p.end(), more.begin(), more.end());
  }
  return out;
}

struct Phase {
  double wall_s = 0;
  std::vector<Conversation> convs;
  int probes = 0, catch_ups = 0;
  int64_t caught_rows = 0;
  int64_t generated = 0;
  double longest_gap_ms() const {
    double g = 0;
    for (const Conversation& c : convs) g = std::max(g, c.longest_gap_ms);
    return g;
  }
};

// The head's probes and catch-ups in a server's log.
void count_head_lines(const std::string& log, Phase& ph) {
  const std::regex probe(R"(the head takes the probe)");
  const std::regex caught(R"(the head catches up on the conversation \(its ([0-9]+) )");
  ph.probes = int(std::distance(std::sregex_iterator(log.begin(), log.end(), probe), std::sregex_iterator()));
  for (std::sregex_iterator it(log.begin(), log.end(), caught), end; it != end; ++it) {
    ph.catch_ups += 1;
    ph.caught_rows += std::stoll((*it)[1].str());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The miniature's folder, removed on every way out of the run (errors
// included), after the store that reads it has closed.
struct MiniFolder {
  std::string path;
  MiniFolder() = default;
  MiniFolder(const MiniFolder&) = delete;
  MiniFolder& operator=(const MiniFolder&) = delete;
  ~MiniFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    bench::removed_by_run(path);
  }
};

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  const char* model_text = std::getenv("TOLVEX_BENCH_CHAT_MODEL");
  const bool big = model_text && std::string(model_text) == "bench";
  const bool agreeing = bench::env_on("TOLVEX_BENCH_CHAT_AGREE");
  const std::vector<int> slot_counts = env_list("TOLVEX_BENCH_CHAT_SLOTS", "1,2");
  const std::vector<int> histories = env_list("TOLVEX_BENCH_CHAT_HISTORY", "500,1000,2000");
  const int user = bench::env_count("TOLVEX_BENCH_CHAT_USER", 40);
  const int reply = bench::env_count("TOLVEX_BENCH_CHAT_REPLY", 24);
  const int turns = bench::env_count("TOLVEX_BENCH_CHAT_TURNS", 1);
  const int max_slots = *std::max_element(slot_counts.begin(), slot_counts.end());
  const int max_history = *std::max_element(histories.begin(), histories.end());
  const int maxctx = max_history + user + reply + 64;
  const auto t_start = Clock::now();
  auto phase_line = [&](const std::string& what) {
    std::fprintf(stderr, "serve_chat: %s (%.1f s)\n", what.c_str(), ms(t_start, Clock::now()) / 1000);
    std::fflush(stderr);
  };

  // The model: the miniature in a folder of the run's own, or the benchmarks'.
  std::unique_ptr<bench::BenchModel> bm;
  MiniFolder mini_dir;
  std::unique_ptr<WeightStore> mini_store;
  ModelHparams hp;
  if (big) {
    bm = bench::open_bench_model(true, agreeing);
    if (!bm) {
      std::fprintf(stderr, "serve_chat: cannot write the model\n");
      return 1;
    }
    hp = bm->hp;
  } else {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvex_chatXXXXXX").string();
    if (!::mkdtemp(dir.data())) {
      std::fprintf(stderr, "serve_chat: cannot make a folder for the model\n");
      return 1;
    }
    mini_dir.path = dir;
    bench::made_by_run(dir);
    tools::MiniOptions opt;
    opt.hp = tools::mini_default_hparams();
    opt.agreeing_head = agreeing;
    hp = opt.hp;
    const tools::MiniFiles files = tools::write_mini_model(mini_dir.path + "/mini", opt);
    mini_store = weights_open(files.base);
    if (!files.overlay.empty()) mini_store->add_file(files.overlay, true);
    weights_upload(*mini_store);
    v2_planes_load(*mini_store);
  }
  const os::MapEnv model_env{{"TOLVEX_KV_PAGED", "1"},
                             {"TOLVEX_KV_POOL_TOKENS", std::to_string(int64_t(max_slots) * maxctx)}};
  GpuModel m(big ? bm->store.get() : mini_store.get(), maxctx, hp, model_env);
  m.capture_decode_graphs();
  GpuEngine eng(m);
  const int32_t V = m.vocab();
  phase_line(std::string("model loaded (") + (big ? "the benchmarks' model" : "the miniature") +
             (agreeing ? ", a head that agrees" : "") + ")");

  const char* log_path = std::getenv("TOLVEX_BENCH_CHAT_LOG");
  FILE* keep_log = log_path && *log_path ? std::fopen(log_path, "w") : nullptr;
  // One phase: `slots` clients at once on a fresh server, each one conversation.
  auto run_phase = [&](int slots, int history, bool plain, uint32_t seed) {
    Phase ph;
    RckptCfg off;
    off.on = false;
    rckpt_configure(off);
    FILE* log = std::tmpfile();
    serve::ModelFacts facts;
    facts.model = &m;
    facts.mtp = m.mtp.on;
    const os::MapEnv server_env{{"TOLVEX_PARALLEL", std::to_string(slots)}, {"TOLVEX_KVSNAP", "0"}};
    auto server = std::make_unique<serve::Server>(eng, facts, server_env, log);
    if (server->open("127.0.0.1", 0) != 0) throw std::runtime_error("the server did not start");
    std::thread loop([&] { server->run(); });
    ph.convs.resize(size_t(slots));
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < slots; ++c)
      ts.emplace_back([&, c] {
        ph.convs[size_t(c)] = converse(server->port(), V, seed * 97u + uint32_t(c), history, user, reply, plain,
                                       int64_t(c + 1) * 100000);
      });
    for (std::thread& t : ts) t.join();
    ph.wall_s = ms(t0, Clock::now()) / 1000;
    server->stop();
    loop.join();
    const std::string text = testing_server::file_text(log);
    std::fclose(log);
    if (keep_log) {
      std::fprintf(keep_log, "==== %d slots, history %d, %s\n%s", slots, history, plain ? "mode 0" : "default mode",
                   text.c_str());
      std::fflush(keep_log);
    }
    count_head_lines(text, ph);
    for (const Conversation& c : ph.convs)
      for (const auto& r : c.replies) ph.generated += int64_t(r.size());
    return ph;
  };

  // Warm-up: the switch learns whether the head's drafts pay.
  {
    const Phase w = run_phase(1, std::min(600, max_history), false, 1);
    phase_line("warm-up done (" + std::to_string(w.generated) + " tokens, " + std::to_string(w.probes) + " probes)");
  }

  bool all_equal = true;
  std::printf("chat traffic: %s%s, %d new ids and %d reply tokens a turn, %d turn(s) of each pair of phases\n",
              big ? "the benchmarks' model (8 layers, hidden 2048)" : "the miniature (4 layers, hidden 512)",
              agreeing ? ", a head that agrees" : "", user, reply, turns);
  for (int slots : slot_counts)
    for (int history : histories) {
      std::vector<double> ratios, walls[2], gaps[2];
      int probes = 0, catch_ups = 0, convs = 0, equal = 0;
      int64_t caught_rows = 0, tokens = 0;
      for (int t = 0; t < turns; ++t) {
        const uint32_t seed = uint32_t(1000 + 37 * slots + history + 7 * t);
        Phase ph[2];
        for (int j = 0; j < 2; ++j) {
          const bool plain = (j == 1) != (t % 2 == 1);
          ph[plain ? 1 : 0] = run_phase(slots, history, plain, seed);
        }
        for (int c = 0; c < slots; ++c) {
          const Conversation& a = ph[0].convs[size_t(c)];
          const Conversation& b = ph[1].convs[size_t(c)];
          convs += 1;
          if (a.complete && b.complete && a.replies == b.replies)
            equal += 1;
          else
            all_equal = false;
        }
        ratios.push_back(ph[1].wall_s > 0 ? ph[0].wall_s / ph[1].wall_s : 0);
        for (int j = 0; j < 2; ++j) {
          walls[j].push_back(ph[j].wall_s);
          gaps[j].push_back(ph[j].longest_gap_ms());
        }
        probes += ph[0].probes;
        catch_ups += ph[0].catch_ups;
        caught_rows += ph[0].caught_rows;
        tokens += ph[0].generated;
        phase_line(std::to_string(slots) + " slot(s), history " + std::to_string(history) + ", turn " +
                   std::to_string(t + 1) + " done");
      }
      std::printf("  %d slot(s), history %4d: default %.2f s, mode 0 %.2f s, x%.3f (ratios", slots, history,
                  median(walls[0]), median(walls[1]), median(ratios));
      for (double r : ratios) std::printf(" %.3f", r);
      std::printf("); %lld tokens; probes %d, catch-ups %d (%lld rows); longest gap %.0f ms against %.0f ms; "
                  "replies equal to mode 0's: %d of %d conversations\n",
                  (long long)tokens, probes, catch_ups, (long long)caught_rows, median(gaps[0]), median(gaps[1]), equal,
                  convs);
      std::fflush(stdout);
    }
  if (const MachineCosts* k = m.spec.machine_costs.get(); k && k->plain.known()) {
    const CatchUpCost c = head_catch_up_cost(m);
    std::printf("  the head's catch-ups: a piece %.3f plain steps of its own and %.4f a row (a plain step %.2f ms)\n",
                c.piece, c.row, k->plain.typical());
  }
  if (keep_log) std::fclose(keep_log);
  return all_equal ? 0 : 1;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-serve_chat", run_bench); }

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
//
// TOLVEX_BENCH_CHAT_DISRUPT (a comma list, default "none") runs each phase
// again with the conversations' second turn disrupted as users do: "mode0"
// (a turn in mode 0), "ngram" (an NGRAM turn), "sampled" (a sampled turn),
// "short" (a 1-token turn), "paste" (300 more ids with a 2-token answer),
// "cancel" (the turn cancelled as soon as it is sent, then sent again),
// "evict" (a turn in mode 0, then another client's request takes the slot;
// in-memory checkpoints on, so the conversation resumes from one).
// TOLVEX_BENCH_CHAT_SAMPLE=1 makes every turn a sampled one (temperature
// 0.7, fixed seeds; its replies are not compared with mode 0's). Each line
// then also says the turns after the disruption that drafted against those
// that could (a limit of 3 tokens or more; a turn drafts with the head or the
// n-gram drafter), the turns whose head stood aside with drafting on because
// its catch-up was judged dearer than the win, and the probes per 256 plain
// tokens (tokens of turns that did not draft).
//
// TOLVEX_BENCH_CHAT_STOPS=1 measures stops and memory instead, at the
// server's defaults (no TOLVEX_PREFILL_CHUNK), each beside the engine's
// earlier rule (a prompt and a catch-up in one piece of up to 8,192 rows,
// a stop read only between pieces):
// the time from a cancel, and from a client gone, during a 2,000- and a
// 6,000-token prompt on one slot to the first token of the client waiting
// for the slot; a fresh 2,000-token prompt's prompt time; another client's
// longest gap between two tokens while a conversation's turn catches the
// head up on 1,000 and 2,000 kept rows, against the same turns in mode 0;
// and the process's resident memory and the kept rows' pinned bytes before,
// at the peak of and after four slots' one-shot requests that keep their
// rows, then replaced by four others.
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "weights/alloc.h"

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

// What the traffic does besides continuing its conversations.
enum class Disrupt { none, mode0, ngram, sampled, short_turn, paste, cancel, evict };
struct Traffic {
  Disrupt disrupt = Disrupt::none;
  bool sample = false;  // every turn samples
};

Disrupt disrupt_of(const std::string& w) {
  const std::pair<const char*, Disrupt> names[] = {
      {"none", Disrupt::none},   {"mode0", Disrupt::mode0},  {"ngram", Disrupt::ngram},   {"sampled", Disrupt::sampled},
      {"short", Disrupt::short_turn}, {"paste", Disrupt::paste}, {"cancel", Disrupt::cancel}, {"evict", Disrupt::evict}};
  for (const auto& [name, d] : names)
    if (w == name) return d;
  throw std::runtime_error("TOLVEX_BENCH_CHAT_DISRUPT: unknown disruption '" + w + "'");
}

// One conversation's turns in one mode.
struct Conversation {
  std::vector<std::vector<int32_t>> replies;
  double longest_gap_ms = 0;
  bool complete = true;
  int drafted_after = 0, could_after = 0;  // turns after the disruption that drafted, that could
  int64_t plain_tokens = 0;                // tokens of turns that did not draft
};

// The drafting rounds of a final line (0 in its short form).
int rounds_in(const std::string& final_line) {
  std::istringstream in(final_line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f.size() == 12 ? std::atoi(f[7].c_str()) : 0;
}

// One turn's reply: its ids (none for an error) and its final line.
std::vector<int32_t> read_reply(testing_server::LineClient& c, int64_t id, Conversation& out, std::string& final) {
  const std::string pre = "T " + std::to_string(id) + " ";
  std::vector<int32_t> got;
  Clock::time_point last{};
  for (;;) {
    const std::string l = c.line();
    const auto now = Clock::now();
    if (l.rfind(pre, 0) != 0) {
      final = l;
      if (l.rfind("D ", 0) != 0) out.complete = false;
      return got;
    }
    if (!got.empty()) out.longest_gap_ms = std::max(out.longest_gap_ms, ms(last, now));
    last = now;
    got.push_back(std::atoi(l.c_str() + pre.size()));
  }
}

std::string gen_text(int64_t id, int max, const std::vector<int32_t>& p, const std::string& tail) {
  std::string line = "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(p.size());
  for (int32_t x : p) line += " " + std::to_string(x);
  return line + tail + "\n";
}

// One client: its conversation from the first words to `history` ids, its
// second turn disrupted as the traffic says.
Conversation converse(int port, int32_t vocab, uint32_t seed, int history, int user, int reply, bool plain,
                      int64_t id0, const Traffic& tr) {
  Conversation out;
  testing_server::LineClient c(port, kReplyTimeoutMs);
  std::vector<int32_t> p = bench::random_ids(user, vocab, seed);
  for (int turn = 0; int(p.size()) + reply < history; ++turn) {
    const int64_t id = id0 + turn;
    const bool disrupted = turn == 1 && tr.disrupt != Disrupt::none;
    int max = reply;
    std::string tail = plain ? " 0" : "";
    if (tr.sample || (disrupted && tr.disrupt == Disrupt::sampled))
      tail += " SAMPLE 0.7 0 1 0 " + std::to_string(seed * 7u + uint32_t(turn));
    if (disrupted) {
      if ((tr.disrupt == Disrupt::mode0 || tr.disrupt == Disrupt::evict) && !plain) tail = " 0" + tail;
      if (tr.disrupt == Disrupt::ngram && !tr.sample) tail += " NGRAM";
      if (tr.disrupt == Disrupt::short_turn) max = 1;
      if (tr.disrupt == Disrupt::paste) {
        const std::vector<int32_t> more = bench::random_ids(300, vocab, seed * 13u + 5);
        p.insert(p.end(), more.begin(), more.end());
        max = 2;
      }
      if (tr.disrupt == Disrupt::cancel) {
        // Cancelled at once, then sent again: what it computed stays.
        c.send(gen_text(id + 50000, max, p, tail));
        c.send("X " + std::to_string(id + 50000) + "\n");
        std::string f;
        read_reply(c, id + 50000, out, f);
        out.complete = true;
      }
    }
    c.send(gen_text(id, max, p, tail));
    std::string final;
    const std::vector<int32_t> got = read_reply(c, id, out, final);
    if (!out.complete) break;
    const bool drafted = rounds_in(final) > 0;
    if (!drafted) out.plain_tokens += int64_t(got.size());
    if (turn > 1 && max >= 3 && !plain) {
      out.could_after += 1;
      out.drafted_after += drafted ? 1 : 0;
    }
    out.replies.push_back(got);
    if (disrupted && tr.disrupt == Disrupt::evict) {
      // Another client's request takes the slot this conversation leaves.
      testing_server::LineClient other(port, kReplyTimeoutMs);
      other.send(gen_text(id + 60000, 3, bench::random_ids(user, vocab, seed * 17u + 3), plain ? " 0" : ""));
      std::string f;
      Conversation sink;
      read_reply(other, id + 60000, sink, f);
    }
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
  int too_dear = 0;  // turns whose head stood aside, drafting on, its catch-up judged dearer than the win
  int64_t caught_rows = 0;
  int64_t generated = 0;
  int drafted_after = 0, could_after = 0;
  int64_t plain_tokens = 0;
  double longest_gap_ms() const {
    double g = 0;
    for (const Conversation& c : convs) g = std::max(g, c.longest_gap_ms);
    return g;
  }
};

// The head's probes and catch-ups in a server's log.
void count_head_lines(const std::string& log, Phase& ph) {
  const std::regex probe(R"(the head takes the probe)");
  const std::regex scored(R"(the head took ([0-9]+) probes? on the rows it kept)");
  const std::regex caught(R"(the head catches up on the conversation \(its ([0-9]+) )");
  const std::regex dear(R"(the head stands aside \(catching up on)");
  ph.probes = int(std::distance(std::sregex_iterator(log.begin(), log.end(), probe), std::sregex_iterator()));
  ph.too_dear = int(std::distance(std::sregex_iterator(log.begin(), log.end(), dear), std::sregex_iterator()));
  for (std::sregex_iterator it(log.begin(), log.end(), scored), end; it != end; ++it) ph.probes += std::stoi((*it)[1].str());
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

// ---- stops and memory (TOLVEX_BENCH_CHAT_STOPS)

// Where the stops' servers' logs go too (TOLVEX_BENCH_CHAT_LOG), or null.
FILE* g_stops_log = nullptr;

// A server over the model on a port of the system's choice, its log kept.
struct BenchServer {
  FILE* log = std::tmpfile();
  os::MapEnv env;  // the server reads it while it runs
  std::unique_ptr<serve::Server> server;
  std::thread loop;
  BenchServer(GpuEngine& eng, GpuModel& m, int slots)
      : env{{"TOLVEX_PARALLEL", std::to_string(slots)}, {"TOLVEX_KVSNAP", "0"}} {
    RckptCfg off;
    off.on = false;
    rckpt_configure(off);
    serve::ModelFacts facts;
    facts.model = &m;
    facts.mtp = m.mtp.on;
    server = std::make_unique<serve::Server>(eng, facts, env, log);
    if (server->open("127.0.0.1", 0) != 0) throw std::runtime_error("the server did not start");
    loop = std::thread([this] { server->run(); });
  }
  int port() const { return server->port(); }
  // Ends the server; its log.
  std::string end() {
    server->stop();
    loop.join();
    const std::string text = testing_server::file_text(log);
    std::fclose(log);
    if (g_stops_log) {
      std::fprintf(g_stops_log, "====\n%s", text.c_str());
      std::fflush(g_stops_log);
    }
    return text;
  }
};

std::string gen(int64_t id, int max, const std::vector<int32_t>& p, const char* tail) {
  std::string line = "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(p.size());
  for (int32_t x : p) line += " " + std::to_string(x);
  return line + tail + "\n";
}

// The head's switch with its drafts not paying and its probe `left` plain
// tokens away, deciding from fixed costs whose catch-up costs nothing: a
// turn stands aside keeping its rows until the probe falls within one,
// which then catches the head up.
void head_aside_for(GpuModel& m, int left) {
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + float(k) / 4.0f;
  f.ngram_base = 1.25f;
  f.ngram_per_draft = 0.25f;
  f.head_row = 0.0f;
  m.sw.run.spec_costs_fixed = true;
  m.spec.fixed_costs = std::make_shared<FixedRoundCosts>(f);
  auto k = std::make_shared<MachineCosts>();
  for (int i = 0; i < 8; ++i) {
    k->plain.add(10.0);
    for (int d = 1; d <= 8; ++d) k->head.add(d, 10.0 * (1.0 + d / 4.0));
  }
  k->head_kept = true;
  DraftSwitch& s = k->head_switch;
  s.drafting = false;
  s.plain_left = left;
  s.probe_every = 1 << 20;
  s.last.measured = true;
  s.last.score = 0.3;
  s.last.samples = 8;
  m.spec.machine_costs = k;
}

// A prompt of `len` ids on one slot, stopped 0.5 s in by a cancel or its
// client going away, while another client waits for the slot: the time from
// the stop to that client's first token.
double stop_to_next_ms(GpuEngine& eng, GpuModel& m, int len, bool gone, uint32_t seed) {
  BenchServer sv(eng, m, 1);
  auto a = std::make_unique<testing_server::LineClient>(sv.port(), kReplyTimeoutMs);
  testing_server::LineClient b(sv.port(), kReplyTimeoutMs);
  a->send(gen(1, 4, bench::random_ids(len, m.vocab(), seed), ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.send(gen(2, 4, bench::random_ids(32, m.vocab(), seed + 1), " 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto t0 = Clock::now();
  if (gone)
    a->close();
  else
    a->send("X 1\n");
  const std::string first = b.line();
  const double waited = ms(t0, Clock::now());
  for (std::string l = first; l.rfind("T ", 0) == 0;) l = b.line();
  if (!gone) a->reply();
  sv.end();
  return first.rfind("T 2 ", 0) == 0 ? waited : -1.0;
}

// A fresh prompt of `len` ids: its prompt time from the server's summary line.
double prompt_ms(GpuEngine& eng, GpuModel& m, int len, uint32_t seed) {
  BenchServer sv(eng, m, 1);
  {
    testing_server::LineClient c(sv.port(), kReplyTimeoutMs);
    c.send(gen(1, 2, bench::random_ids(len, m.vocab(), seed), " 0"));
    c.reply();
  }
  const std::string log = sv.end();
  std::smatch g;
  const std::regex line(R"(req 1 \| prompt eval = ([0-9.]+) ms)");
  return std::regex_search(log, g, line) ? std::stod(g[1].str()) : -1.0;
}

// Another client's longest gap between two tokens while a conversation's
// second turn runs on the other slot: in the default mode it catches the
// head up on the rows its first turn of `rows` ids kept; in mode 0 it
// computes its new ids only. The rows caught up come back in `caught`.
double gap_beside_catch_up(GpuEngine& eng, GpuModel& m, int rows, bool plain, uint32_t seed, int64_t& caught) {
  head_aside_for(m, 10);
  BenchServer sv(eng, m, 2);
  const char* tail = plain ? " 0" : "";
  testing_server::LineClient c(sv.port(), kReplyTimeoutMs), d(sv.port(), kReplyTimeoutMs);
  std::vector<int32_t> p = bench::random_ids(rows, m.vocab(), seed);
  c.send(gen(1, 8, p, tail));
  const std::vector<std::string> r1 = c.reply();
  for (const std::string& l : r1)
    if (l.rfind("T 1 ", 0) == 0) p.push_back(std::atoi(l.c_str() + 4));
  const std::vector<int32_t> more = bench::random_ids(40, m.vocab(), seed + 7);
  p.insert(p.end(), more.begin(), more.end());
  // A reply longer than the turn takes, cancelled once the turn is done.
  d.send(gen(9, 4000, bench::random_ids(32, m.vocab(), seed + 9), " 0"));
  if (d.line().rfind("T 9 ", 0) != 0) throw std::runtime_error("the other client's request was refused");
  Clock::time_point last = Clock::now();
  double gap = 0;
  std::atomic<bool> turn_done{false};
  std::thread ct([&] {
    c.send(gen(2, 8, p, tail));
    c.reply();
    turn_done = true;
  });
  while (!turn_done) {
    const std::string l = d.line();
    if (l.rfind("T 9 ", 0) != 0) break;
    const auto now = Clock::now();
    gap = std::max(gap, ms(last, now));
    last = now;
  }
  ct.join();
  d.send("X 9\n");
  d.reply();
  const std::string log = sv.end();
  std::smatch g;
  const std::regex line(R"(serve: req 2: the head catches up on the conversation \(its ([0-9]+) kept rows)");
  caught = std::regex_search(log, g, line) ? std::stoll(g[1].str()) : 0;
  return gap;
}

double mib(uint64_t b) { return double(b) / 1048576.0; }

uint64_t pinned_bytes() {
  uint64_t total = 0, peak = 0;
  alloc_track_figures(pinned_tracker(), total, peak);
  return total;
}

// Four slots' one-shot requests of 1,000 ids in the default mode (their rows
// kept: the head stands aside), then four other clients' mode-0 requests
// replacing them: resident memory and the pinned bytes before, at the peak
// and after each. "Before" follows the same traffic in mode 0.
void memory_phase(GpuEngine& eng, GpuModel& m) {
  head_aside_for(m, 1 << 20);
  BenchServer sv(eng, m, 4);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak_rss{0}, peak_pinned{0};
  std::thread watch([&] {
    while (!done) {
      peak_rss = std::max<uint64_t>(peak_rss, process_resident_bytes());
      peak_pinned = std::max<uint64_t>(peak_pinned, pinned_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto wave = [&](const char* tail, uint32_t seed) {
    std::vector<std::thread> ts;
    for (int c = 0; c < 4; ++c)
      ts.emplace_back([&, c] {
        testing_server::LineClient k(sv.port(), kReplyTimeoutMs);
        k.send(gen(c + 1, 8, bench::random_ids(1000, m.vocab(), seed + uint32_t(c)), tail));
        k.reply();
      });
    for (std::thread& t : ts) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  // The same traffic in mode 0 first, so that what any traffic leaves
  // resident (the KV pages and workspaces it touched) is there before.
  wave(" 0", 400);
  const uint64_t rss0 = process_resident_bytes(), pin0 = pinned_bytes();
  wave("", 500);
  const uint64_t rss1 = process_resident_bytes(), pin1 = pinned_bytes();
  wave(" 0", 600);
  const uint64_t rss2 = process_resident_bytes(), pin2 = pinned_bytes();
  done = true;
  watch.join();
  sv.end();
  std::printf("  memory, 4 slots: resident %.0f MiB before, %.0f at the peak, %.0f after four one-shot requests of "
              "1,000 ids keeping their rows, %.0f after four others replaced them (%+.1f%% of before); the kept rows' "
              "pinned bytes %.1f, %.1f at the peak, %.1f, %.1f MiB\n",
              mib(rss0), mib(peak_rss), mib(rss1), mib(rss2), 100.0 * (double(rss2) - double(rss0)) / double(rss0),
              mib(pin0), mib(peak_pinned), mib(pin1), mib(pin2));
}

// The stops, the prompt time, the gaps beside a catch-up, at the server's
// defaults and with the earlier rule (one piece of up to 8,192 rows).
int run_stops(GpuEngine& eng, GpuModel& m, const std::vector<int>& lengths, const std::vector<int>& catch_ups) {
  const int32_t piece = m.stop_piece, catch_piece = m.catch_piece;
  const int32_t earlier = std::min(m.maxbatch, int32_t(8192));
  auto rule = [&](bool now) {
    m.stop_piece = now ? piece : earlier;
    m.catch_piece = now ? catch_piece : earlier;
    m.piece_stops = now;
  };
  std::printf("stops at the server's defaults (prompt pieces of %d rows read the stop between their layers, "
              "catch-ups in pieces of %d rows) against one piece of up to %d rows, read between pieces\n",
              piece, catch_piece, earlier);
  // Warm-up (not measured): a prompt of each length under each rule (the
  // first prompt of a shape pays for its buffers and product plans), and a
  // catch-up and the drafting after it.
  {
    int64_t rows = 0;
    for (int len : lengths)
      for (int j = 0; j < 2; ++j) {
        rule(j == 0);
        prompt_ms(eng, m, len, uint32_t(3 + j));
      }
    rule(true);
    gap_beside_catch_up(eng, m, 64, false, 5, rows);
  }
  for (int len : lengths)
    for (bool gone : {false, true}) {
      double w[2];
      for (int j = 0; j < 2; ++j) {
        rule(j == 0);
        w[j] = stop_to_next_ms(eng, m, len, gone, uint32_t(len + 10 * j + gone));
      }
      std::printf("  %s 0.5 s into a %d-token prompt: the next client's first token %.0f ms after it (%.0f ms with "
                  "one piece)\n",
                  gone ? "a client gone" : "a cancel", len, w[0], w[1]);
      std::fflush(stdout);
    }
  {
    std::vector<double> t[2];
    for (int rep = 0; rep < 3; ++rep)
      for (int j = 0; j < 2; ++j) {
        const int k = (rep % 2) ? 1 - j : j;
        rule(k == 0);
        t[k].push_back(prompt_ms(eng, m, 2000, uint32_t(77 + rep)));
      }
    std::printf("  a fresh 2,000-token prompt: %.0f ms in pieces of %d rows, %.0f ms in one piece (x%.3f; medians of "
                "3)\n",
                median(t[0]), piece, median(t[1]), median(t[1]) > 0 ? median(t[0]) / median(t[1]) : 0.0);
    std::fflush(stdout);
  }
  for (int rows : catch_ups) {
    double g[3];
    int64_t caught[3] = {0, 0, 0};
    rule(true);
    g[0] = gap_beside_catch_up(eng, m, rows, false, uint32_t(rows), caught[0]);
    rule(false);
    g[1] = gap_beside_catch_up(eng, m, rows, false, uint32_t(rows), caught[1]);
    rule(true);
    g[2] = gap_beside_catch_up(eng, m, rows, true, uint32_t(rows), caught[2]);
    std::printf("  a catch-up of %lld rows beside another client's reply: its longest gap %.0f ms (%.0f ms with one "
                "piece of %lld rows), mode 0's %.0f ms\n",
                (long long)caught[0], g[0], g[1], (long long)caught[1], g[2]);
    std::fflush(stdout);
  }
  rule(true);
  memory_phase(eng, m);
  return 0;
}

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
  const bool sample = bench::env_on("TOLVEX_BENCH_CHAT_SAMPLE");
  std::vector<std::string> disrupt_names;
  {
    const char* v = std::getenv("TOLVEX_BENCH_CHAT_DISRUPT");
    std::stringstream in(v && *v ? v : "none");
    for (std::string w; std::getline(in, w, ',');)
      if (!w.empty()) disrupt_names.push_back(w);
    for (const std::string& w : disrupt_names) disrupt_of(w);  // refused before the model is made
  }
  const int max_slots = *std::max_element(slot_counts.begin(), slot_counts.end());
  const int max_history = *std::max_element(histories.begin(), histories.end());
  const bool stops = bench::env_on("TOLVEX_BENCH_CHAT_STOPS");
  const std::vector<int> stop_lengths = env_list("TOLVEX_BENCH_CHAT_STOP_LENGTHS", "2000,6000");
  const std::vector<int> catch_ups = env_list("TOLVEX_BENCH_CHAT_CATCH_UPS", "1000,2000");
  // With the stops, a context the earlier rule takes in one piece of 8,192.
  const int maxctx = stops ? 8192 : max_history + user + reply + 64;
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
                             {"TOLVEX_KV_POOL_TOKENS", std::to_string(int64_t(stops ? 4 : max_slots) * maxctx)}};
  GpuModel m(big ? bm->store.get() : mini_store.get(), maxctx, hp, model_env);
  m.capture_decode_graphs();
  GpuEngine eng(m);
  const int32_t V = m.vocab();
  phase_line(std::string("model loaded (") + (big ? "the benchmarks' model" : "the miniature") +
             (agreeing ? ", a head that agrees" : "") + ")");

  const char* log_path = std::getenv("TOLVEX_BENCH_CHAT_LOG");
  FILE* keep_log = log_path && *log_path ? std::fopen(log_path, "w") : nullptr;
  if (stops) {
    g_stops_log = keep_log;
    const int rc = run_stops(eng, m, stop_lengths, catch_ups);
    if (keep_log) std::fclose(keep_log);
    return rc;
  }
  // One phase: `slots` clients at once on a fresh server, each one conversation.
  auto run_phase = [&](int slots, int history, bool plain, uint32_t seed, const Traffic& tr) {
    Phase ph;
    // In-memory checkpoints only where a conversation must resume from one.
    RckptCfg ck;
    ck.on = tr.disrupt == Disrupt::evict;
    ck.min = 16;
    ck.sync = true;
    rckpt_configure(ck);
    FILE* log = std::tmpfile();
    serve::ModelFacts facts;
    facts.model = &m;
    facts.mtp = m.mtp.on;
    // The engine's slots are made once, at the first server with more than
    // one, so every such server asks for the most any phase needs: a phase of
    // fewer clients leaves the others empty.
    const os::MapEnv server_env{{"TOLVEX_PARALLEL", std::to_string(slots > 1 ? max_slots : 1)},
                                {"TOLVEX_KVSNAP", "0"}};
    auto server = std::make_unique<serve::Server>(eng, facts, server_env, log);
    if (server->open("127.0.0.1", 0) != 0) throw std::runtime_error("the server did not start");
    std::thread loop([&] { server->run(); });
    ph.convs.resize(size_t(slots));
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < slots; ++c)
      ts.emplace_back([&, c] {
        ph.convs[size_t(c)] = converse(server->port(), V, seed * 97u + uint32_t(c), history, user, reply, plain,
                                       int64_t(c + 1) * 100000, tr);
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
    for (const Conversation& c : ph.convs) {
      for (const auto& r : c.replies) ph.generated += int64_t(r.size());
      ph.drafted_after += c.drafted_after;
      ph.could_after += c.could_after;
      ph.plain_tokens += c.plain_tokens;
    }
    return ph;
  };

  // Warm-up: the switch learns whether the head's drafts pay.
  {
    const Phase w = run_phase(1, std::min(600, max_history), false, 1, Traffic{Disrupt::none, sample});
    phase_line("warm-up done (" + std::to_string(w.generated) + " tokens, " + std::to_string(w.probes) + " probes)");
  }

  bool all_equal = true;
  std::printf("chat traffic: %s%s, %d new ids and %d reply tokens a turn%s, %d turn(s) of each pair of phases\n",
              big ? "the benchmarks' model (8 layers, hidden 2048)" : "the miniature (4 layers, hidden 512)",
              agreeing ? ", a head that agrees" : "", user, reply, sample ? ", sampled" : "", turns);
  // The pairs of phases of one slot count, history and disruption.
  auto measure = [&](int slots, int history, const std::string& name) {
    const Traffic tr{disrupt_of(name), sample};
    std::vector<double> ratios, walls[2], gaps[2];
    int probes = 0, catch_ups = 0, too_dear = 0, convs = 0, equal = 0, drafted = 0, could = 0;
    int64_t caught_rows = 0, tokens = 0, plain_tokens = 0;
    for (int t = 0; t < turns; ++t) {
      const uint32_t seed = uint32_t(1000 + 37 * slots + history + 7 * t);
      Phase ph[2];
      for (int j = 0; j < 2; ++j) {
        const bool plain = (j == 1) != (t % 2 == 1);
        ph[plain ? 1 : 0] = run_phase(slots, history, plain, seed, tr);
      }
      for (int c = 0; c < slots; ++c) {
        const Conversation& a = ph[0].convs[size_t(c)];
        const Conversation& b = ph[1].convs[size_t(c)];
        convs += 1;
        // Sampled replies differ from mode 0's where the head drafts (and a
        // conversation with a sampled turn goes on from other ids).
        const bool sampled = sample || tr.disrupt == Disrupt::sampled;
        if (a.complete && b.complete && (sampled || a.replies == b.replies))
          equal += 1;
        else if (!sampled)
          all_equal = false;
      }
      ratios.push_back(ph[1].wall_s > 0 ? ph[0].wall_s / ph[1].wall_s : 0);
      for (int j = 0; j < 2; ++j) {
        walls[j].push_back(ph[j].wall_s);
        gaps[j].push_back(ph[j].longest_gap_ms());
      }
      probes += ph[0].probes;
      catch_ups += ph[0].catch_ups;
      too_dear += ph[0].too_dear;
      caught_rows += ph[0].caught_rows;
      tokens += ph[0].generated;
      drafted += ph[0].drafted_after;
      could += ph[0].could_after;
      plain_tokens += ph[0].plain_tokens;
      phase_line(std::to_string(slots) + " slot(s), history " + std::to_string(history) + ", " + name + ", turn " +
                 std::to_string(t + 1) + " done");
    }
    std::printf("  %d slot(s), history %4d, %-7s: default %.2f s, mode 0 %.2f s, x%.3f (ratios", slots, history,
                name.c_str(), median(walls[0]), median(walls[1]), median(ratios));
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("); %lld tokens; turns after the disruption drafted %d of %d (the head aside as too dear in %d); "
                "probes %d (%.2f per 256 plain tokens "
                "of %lld), catch-ups %d (%lld rows); longest gap %.0f ms against %.0f ms; replies equal to mode "
                "0's: %s%d of %d conversations\n",
                (long long)tokens, drafted, could, too_dear, probes,
                plain_tokens > 0 ? 256.0 * probes / double(plain_tokens) : 0.0, (long long)plain_tokens, catch_ups,
                (long long)caught_rows, median(gaps[0]), median(gaps[1]),
                sample || tr.disrupt == Disrupt::sampled ? "(sampled: complete) " : "", equal,
                convs);
    std::fflush(stdout);
  };
  for (const std::string& name : disrupt_names)
    for (int slots : slot_counts)
      for (int history : histories) measure(slots, history, name);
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

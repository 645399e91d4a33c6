// Speculative generation against plain greedy decoding on the benchmarks'
// miniature model (bench_model.h) with its draft head, in one run: tokens/s
// of the MTP driver, the chain driver and the n-gram driver next to greedy
// decode steps (decode graphs on), on a prompt whose continuation the n-gram
// drafter finds (greedy decoding's continuation, as an earlier answer to the
// same request left it) and on one it does not (random ids), with each
// driver's acceptance and its own statistics lines (the MTP driver's time
// split: draft, verify, rollback, ingest).
//
// The miniature's weights are random, so its draft head guesses no better
// than chance: the figures show the cost of the machinery and the gain of
// drafts that are accepted, not the acceptance a trained head reaches. Its
// logits are nearly flat, so the batched verify pass, whose products round
// differently from one-token decoding's, can part from greedy decoding at a
// near tie; the line says where.
//
// Every driver runs once, untimed, before the turns, drafting in every round:
// the first passes of a verify width capture its graphs, a cost a process
// pays once, as greedy decoding's steps are warmed up before they are timed.
//
// The machine may be shared, so every driver run is paired with a greedy run
// timed just before it, and the pairs are repeated in turns: the ratios are
// those of each pair, medians over the turns with their range.
//
// The model keeps what its drivers learnt (the round costs, whether the
// head's drafts pay) from run to run, as it does from request to request in
// the server; the chain state and the drafter start afresh for every run.
// The head's drivers run twice a turn: with the switch that steps aside
// while drafting does not pay, and drafting in every round (as
// TOLVEX_SPEC_COSTS=0); the line of the first gives its paired ratio to the
// second ("vs every round").
//
// TOLVEX_BENCH_SPEC_AGREE=1 runs on the same model with lm_head all zeros:
// the model and its head agree on every token, so every draft is accepted
// (what a trained head mostly does), and the switch must keep drafting on.
//
// TOLVEX_BENCH_SPEC_TOKENS sets the generated tokens (default 64),
// TOLVEX_BENCH_SPEC_TURNS the turns (default 3). TOLVEX_BENCH_SPEC_COSTS=1
// measures instead what a round costs in plain steps by draft length (the
// figures behind the sampled drivers' fixed cost table): head rounds that
// accept nothing on the prompt the head does not continue, and n-gram rounds
// on the continued prompt, each paired with plain steps, drafting in every
// round; and the head's catch-up of rows kept while it stood aside in plain
// steps, by its rows, with the line through them (a piece's own part and a
// row's).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_model.h"
#include "model/gpu_model.h"
#include "platform/env.h"
#include "platform/hip_check.h"
#include "platform/thread_pool.h"
#include "speculative/drafter.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"

using namespace tolvex;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<int32_t> ids(int n, int period, int32_t vocab, uint32_t seed) {
  std::vector<int32_t> phrase;
  uint32_t s = seed;
  for (int i = 0; i < period; ++i) {
    s = s * 1664525u + 1013904223u;
    phrase.push_back(int32_t((s >> 8) % uint32_t(vocab)));
  }
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(phrase[size_t(i % period)]);
  return out;
}

// Enters every window of `seq` into the drafter: the sequence has seen this
// text before (a request asked again, a document quoted back).
void seen_before(NgramDrafter& d, const std::vector<int32_t>& seq) {
  const int n = d.match_len;
  std::vector<int64_t> s(seq.begin(), seq.end());
  for (int p = n; p < int(s.size()); ++p) d.table[size_t(ngram_entry(ngram_key(s.data() + p - n, n)))] = seq[size_t(p)];
}

// The prompt prefilled with the draft head following it; the pending token.
int32_t start(GpuModel& m, const std::vector<int32_t>& prompt) {
  m.reset_state();
  ngram_clear(m.seq.drafter);
  // Every driver starts from the same chain state (the engine keeps it from
  // run to run); what the drivers learnt about the machine stays.
  const std::shared_ptr<MachineCosts> kept = m.spec.machine_costs;
  m.spec = SpecEngineState{};
  m.spec.machine_costs = kept;
  m.seq.mtp_follow = true;
  const int32_t last = m.prefill(prompt, 0, true, true);
  m.seq.mtp_follow = false;
  const int n = int(prompt.size());
  if (m.seq.mpos != n - 1) m.mtp_ingest(hc_rows_to_f32(m, n - 1), prompt.data() + 1, n - 1, 0);
  return last;
}

struct Row {
  std::string name;
  double tps = 0;
  std::vector<double> ratios;  // to the paired greedy run, one a turn
  int rounds = 0, proposed = 0, accepted = 0, plain = 0, tokens = 0;
  int parts_at = -1;  // first index where the ids part from greedy decoding's, -1: none
  std::string every_round;  // the row of the same driver drafting in every round ("": none)
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The benchmark; main() runs it with its folders removed also when a signal
// stops it (bench_cleanup.h).
int run_bench() {
  const int n_gen = std::max(8, int(os::env_int64("TOLVEX_BENCH_SPEC_TOKENS", 64)));
  const int turns = std::max(1, int(os::env_int64("TOLVEX_BENCH_SPEC_TURNS", 3)));
  const bool agreeing = os::env_int64("TOLVEX_BENCH_SPEC_AGREE", 0) == 1;
  auto bm = bench::open_bench_model(true, agreeing);
  if (!bm) return 1;
  GpuModel m(bm->store.get(), 1024, bm->hp, os::process_env());
  if (!m.mtp.on) {
    std::fprintf(stderr, "the model has no draft head\n");
    return 1;
  }
  m.capture_decode_graphs();
  const int32_t V = m.vocab();
  struct Prompt {
    const char* name;
    std::vector<int32_t> ids;
    bool seen;  // the continuation was generated before and is in the drafter
  };
  const Prompt prompts[] = {{"continuable (the continuation was seen before)", ids(96, 96, V, 7), true},
                            {"not continuable (random ids)", ids(96, 96, V, 9), false}};
  if (os::env_int64("TOLVEX_BENCH_SPEC_COSTS", 0) == 1) {
    // Round costs in plain steps, drafting in every round.
    m.sw.run.spec_costs = false;
    m.spec.quiet = true;
    std::printf("round costs in plain steps, %d tokens a run, %d turns, %d threads (median, range)\n", n_gen, turns,
                thread_count_setting());
    auto greedy_step_s = [&](const std::vector<int32_t>& prompt) {
      int32_t t = start(m, prompt);
      const auto tg = Clock::now();
      for (int i = 0; i < n_gen; ++i) t = m.decode_step(t);
      return seconds_since(tg) / n_gen;
    };
    auto line = [&](const char* what, int k, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      std::printf("  %-12s k=%-2d %6.2f (%.2f-%.2f)\n", what, k, v[v.size() / 2], v.front(), v.back());
    };
    const std::vector<int32_t>& fresh = prompts[1].ids;
    for (int k = 1; k <= 8; ++k) {
      std::vector<double> v;
      for (int turn = 0; turn < turns; ++turn) {
        const double step = greedy_step_s(fresh);
        const int32_t last = start(m, fresh);
        const auto t = Clock::now();
        const std::vector<int32_t> out = gen_spec(m, last, n_gen, k);
        const double secs = seconds_since(t);
        const int rounds = std::max(m.seq.spec_stats[0], 1);
        v.push_back(secs / step / rounds);
      }
      line("head", k, v);
    }
    const std::vector<int32_t>& cont = prompts[0].ids;
    std::vector<int32_t> seen = cont;
    {
      int32_t t = start(m, cont);
      seen.push_back(t);
      for (int i = 0; i < n_gen; ++i) seen.push_back(t = m.decode_step(t));
    }
    for (int k : {1, 2, 4, 8, 16, 32, 64}) {
      std::vector<double> v;
      for (int turn = 0; turn < turns; ++turn) {
        const double step = greedy_step_s(cont);
        const int32_t last = start(m, cont);
        seen_before(m.seq.drafter, seen);
        const auto t = Clock::now();
        const std::vector<int32_t> out = gen_ngram(m, last, n_gen, k);
        const double secs = seconds_since(t);
        // Tokens outside the rounds came from plain steps.
        const int rounds = m.seq.spec_stats[0], plain = m.seq.spec_stats[5];
        if (rounds > 0) v.push_back((secs / step - plain) / rounds);
      }
      if (!v.empty()) line("n-gram", k, v);
    }
    // The head's catch-up: rows kept while it stood aside (a prompt prefilled
    // without it), then ingested in one piece, in plain steps (k: the rows);
    // then the line through them, a piece's own part and a row's.
    CatchUpFit fit;
    for (int rows : {4, 16, 64, 256}) {
      if (rows > m.ws.cap) break;
      std::vector<double> v;
      const std::vector<int32_t> p = ids(rows + 1, rows + 1, V, 11);
      for (int turn = 0; turn < turns; ++turn) {
        const double step = greedy_step_s(fresh);
        m.reset_state();
        m.seq.mtp_follow = m.seq.head_keeps = true;
        m.prefill(p, 0, true, true);
        m.seq.mtp_follow = m.seq.head_keeps = false;
        HIP_CHECK(hipStreamSynchronize(m.stream));
        const auto t = Clock::now();
        const int64_t n = m.mtp_take_kept();
        HIP_CHECK(hipStreamSynchronize(m.stream));
        if (n > 0) v.push_back(seconds_since(t) / step);
      }
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      fit.add(rows, v[v.size() / 2]);
      std::printf("  %-12s k=%-3d %6.3f (%.3f-%.3f), %.4f a row\n", "head catch-up", rows, v[v.size() / 2], v.front(),
                  v.back(), v[v.size() / 2] / rows);
    }
    double piece = 0, row = 0;
    if (fit.fit(piece, row)) std::printf("  %-12s piece %.3f, row %.4f\n", "head catch-up", piece, row);
    return 0;
  }
  const bool costs_setting = m.sw.run.spec_costs;  // TOLVEX_SPEC_COSTS
  std::printf("speculative generation, %d tokens, %d threads%s\n", n_gen, thread_count_setting(),
              agreeing ? ", lm_head zeroed (the head agrees with the model)" : "");
  for (const Prompt& p : prompts) {
    // Warm-up, then greedy decoding as the reference.
    int32_t tok = start(m, p.ids);
    for (int i = 0; i < 4; ++i) tok = m.decode_step(tok);
    tok = start(m, p.ids);
    const int32_t first = tok;
    std::vector<int32_t> ref;
    auto t0 = Clock::now();
    for (int i = 0; i < n_gen; ++i) ref.push_back(tok = m.decode_step(tok));
    const double greedy_tps = n_gen / seconds_since(t0);

    std::vector<Row> rows;
    // The prompt, its first token and greedy decoding's continuation: the
    // text an earlier answer to the same request produced.
    std::vector<int32_t> seen = p.ids;
    seen.push_back(first);
    seen.insert(seen.end(), ref.begin(), ref.end());
    auto greedy_run = [&]() {
      int32_t t = start(m, p.ids);
      const auto tg = Clock::now();
      for (int i = 0; i < n_gen; ++i) t = m.decode_step(t);
      return n_gen / seconds_since(tg);
    };
    // costs: the switch on (the default) or every round drafting.
    auto run = [&](const std::string& name, bool costs, auto&& driver) {
      const double paired = greedy_run();
      const int32_t last = start(m, p.ids);
      if (p.seen) seen_before(m.seq.drafter, seen);
      m.sw.run.spec_costs = costs && costs_setting;
      const auto t = Clock::now();
      std::vector<int32_t> out = driver(last);
      const double secs = seconds_since(t);
      m.sw.run.spec_costs = costs_setting;
      Row r;
      r.name = name;
      r.tps = double(out.size()) / secs;
      r.rounds = m.seq.spec_stats[0];
      r.proposed = m.seq.spec_stats[3];
      r.accepted = m.seq.spec_stats[4];
      r.plain = m.seq.spec_stats[5];
      r.tokens = int(out.size());
      for (size_t i = 0; i < std::min(out.size(), ref.size()); ++i)
        if (out[i] != ref[i]) {
          r.parts_at = int(i);
          break;
        }
      r.ratios.push_back(r.tps / paired);
      for (Row& old : rows)
        if (old.name == name) {
          old.ratios.push_back(r.ratios.back());
          old.tps = std::max(old.tps, r.tps);
          return;
        }
      rows.push_back(r);
    };
    // A head's driver with the switch, then drafting in every round.
    auto both = [&](const std::string& name, auto&& driver) {
      run(name, true, driver);
      run(name + " every round", false, driver);
      for (Row& r : rows)
        if (r.name == name) r.every_round = name + " every round";
    };
    std::fprintf(stderr, "--- %s\n", p.name);
    // The first passes of each verify width run eagerly and then capture the
    // width's graphs, once in a process (a server pays them at its first
    // requests): one untimed run of every driver drafting in every round
    // takes them before the turns, as the greedy steps were warmed up. The
    // switch's record is left as it was (runs drafting in every round keep
    // nothing).
    using Driver = std::vector<int32_t> (*)(GpuModel&, int32_t, int);
    const Driver warm[] = {
        [](GpuModel& g, int32_t last, int n) { return gen_spec(g, last, n, 0); },
        [](GpuModel& g, int32_t last, int n) { return gen_spec(g, last, n, 3); },
        [](GpuModel& g, int32_t last, int n) { return gen_chain(g, last, n, 0); },
        [](GpuModel& g, int32_t last, int n) { return gen_ngram(g, last, n, 64); },
    };
    m.sw.run.spec_costs = false;
    for (Driver d : warm) {
      const int32_t last = start(m, p.ids);
      if (p.seen) seen_before(m.seq.drafter, seen);
      d(m, last, n_gen);
    }
    m.sw.run.spec_costs = costs_setting;
    for (int turn = 0; turn < turns; ++turn) {
      both("mtp (adaptive gamma)", [&](int32_t last) { return gen_spec(m, last, n_gen, 0); });
      both("mtp (gamma 3)", [&](int32_t last) { return gen_spec(m, last, n_gen, 3); });
      both("chain (adaptive gamma)", [&](int32_t last) { return gen_chain(m, last, n_gen, 0); });
      run("n-gram", true, [&](int32_t last) { return gen_ngram(m, last, n_gen, 64); });
    }

    std::printf("\n%s\n", p.name);
    std::printf("  %-34s %8.2f tok/s  1.00x\n", "greedy decode", greedy_tps);
    for (Row& r : rows) {
      std::string vs;
      for (const Row& e : rows)
        if (e.name == r.every_round) {
          char b[64];
          std::snprintf(b, sizeof b, "  vs every round %.2fx", median(r.ratios) / median(e.ratios));
          vs = b;
        }
      std::sort(r.ratios.begin(), r.ratios.end());
      std::printf("  %-34s %8.2f tok/s  %.2fx  paired %.2fx (%.2f-%.2f, %d turns)%s  verify rounds=%d drafted=%d "
                  "accepted=%d plain=%d tokens=%d  %s\n",
                  r.name.c_str(), r.tps, r.tps / greedy_tps, r.ratios[r.ratios.size() / 2], r.ratios.front(),
                  r.ratios.back(), int(r.ratios.size()), vs.c_str(), r.rounds, r.proposed, r.accepted, r.plain,
                  r.tokens,
                  r.parts_at < 0 ? "ids = greedy decoding's"
                                 : ("ids part from greedy decoding's at token " + std::to_string(r.parts_at)).c_str());
    }
  }
  return 0;
}

}  // namespace

int main() { return bench::run_guarded("tvx-bench-spec", run_bench); }

/*
 * Runs a prompt through the engine, then either hands over to a timing, MTP or speculative mode,
 * or picks tokens greedily one decode step at a time. The engine holds the sequence state between
 * calls, so prefill has to come before any decode step, and the logits read at a step are the row
 * its token was picked from. The text helpers turn such a row into log-probabilities by
 * subtracting its log-sum-exp. After generation, the split check resets the engine and replays the
 * prompt in two pieces to compare the ids.
 */
#include "cli/generate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "cli/mtp_test.h"
#include "cli/spec_gen.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

// Keeps a short list sorted by falling logit while scanning the ids upwards. For logits {1, 3, 3,
// 2} the result is ids 1, 2, 3, 0; a row with fewer than five logits gives a shorter list.
std::vector<int32_t> top5_ids(const std::vector<float>& logits) {
  std::vector<int32_t> top;
  // Room for six, because a new member is inserted before the smallest one is dropped.
  top.reserve(6);
  for (int32_t v = 0; v < static_cast<int32_t>(logits.size()); ++v) {
    const float x = logits[v];
    if (top.size() == 5 && !(x > logits[top.back()])) continue;
    // Insert after every member with a logit at least as large: equal logits
    // keep the earlier id first.
    auto at = std::find_if(top.begin(), top.end(), [&](int32_t id) { return x > logits[id]; });
    top.insert(at, v);
    if (top.size() > 5) top.pop_back();
  }
  return top;
}

int64_t first_non_finite(const std::vector<float>& logits) {
  for (size_t v = 0; v < logits.size(); ++v)
    if (!std::isfinite(logits[v])) return static_cast<int64_t>(v);
  return -1;
}

// Subtracting the largest logit first keeps every exponent at or below zero, so exp cannot
// overflow. For {1000, 1000}, m is 1000, s is 2 and the result is about 1000.693.
float logits_lse(const std::vector<float>& logits) {
  double m = -1e300;
  for (float v : logits) m = std::max(m, static_cast<double>(v));
  double s = 0;
  for (float v : logits) s += std::exp(static_cast<double>(v) - m);
  return static_cast<float>(m + std::log(s));
}

std::string dump_logits_top(const std::vector<float>& logits, int32_t pos, int32_t next) {
  const float lse = logits_lse(logits);
  std::string s = strprintf("pos\t%d\t", pos);
  const char* sep = "";
  for (int32_t id : top5_ids(logits)) {
    append_printf(s, "%s%d,%.5f", sep, id, static_cast<double>(logits[id] - lse));
    sep = ";";
  }
  // A negative next means no following id is known, and must not reach the index.
  if (next >= 0) append_printf(s, "\tnext=%.5f", static_cast<double>(logits[next] - lse));
  s += "\n";
  return s;
}

std::string show_top5(const std::vector<float>& logits, int32_t step, int32_t chosen) {
  const float lse = logits_lse(logits);
  std::string s = strprintf("step %d chosen=%d top5:", step, chosen);
  for (int32_t id : top5_ids(logits)) append_printf(s, " [%d]=%.4f", id, static_cast<double>(logits[id] - lse));
  s += "\n";
  return s;
}

// "512x4,,64" gives {512, 4} and {64, 1}. An entry without leading digits gets P = 0, which
// run_vbench reports and skips.
std::vector<VbenchEntry> parse_vbench(const char* text) {
  std::vector<VbenchEntry> out;
  if (!text) return out;
  const std::string all(text);
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(',', i);
    if (j == std::string::npos) j = all.size();
    const std::string entry = all.substr(i, j - i);
    if (!entry.empty()) {
      VbenchEntry e;
      char* end = nullptr;
      const long p = std::strtol(entry.c_str(), &end, 10);
      e.P = static_cast<int32_t>(std::clamp<long>(p, INT32_MIN, INT32_MAX));
      if (end && *end == 'x') {
        const int32_t s = os::parse_int(end + 1);
        e.S = s < 2 ? 1 : s;
      }
      out.push_back(e);
    }
    // When no comma was left, j is the text's length, so this steps past it and ends the loop.
    i = j + 1;
  }
  return out;
}

namespace {

void run_vbench(Engine& eng, const std::vector<int32_t>& prompt, const char* entries, const CliIo& io) {
  const int32_t n = static_cast<int32_t>(prompt.size());
  for (const VbenchEntry& e : parse_vbench(entries)) {
    // S is at least 1 after parsing, so the remainder is defined. P <= n also keeps each segment
    // no longer than the spacing, so no copy below runs past the prompt.
    if (e.P < 1 || e.P > n || e.P % e.S != 0) {
      emitf(io.err, "vbench P=%d segs=%d skip（越界或不整除）\n", e.P, e.S);
      continue;
    }
    // S segments of P / S ids, spread over the prompt.
    std::vector<int32_t> batch;
    batch.reserve(size_t(e.P));
    // With n = 100, P = 32 and S = 4, seg is 8 and spacing 25, so the segments start at 0, 25, 50
    // and 75.
    const int32_t seg = e.P / e.S, spacing = n / e.S;
    for (int32_t j = 0; j < e.S; ++j)
      batch.insert(batch.end(), prompt.begin() + size_t(j) * spacing, prompt.begin() + size_t(j) * spacing + seg);
    std::vector<double> times;
    for (int run = 0; run < 20; ++run) {
      const auto t0 = Clock::now();
      // Every run starts at position n, just after the prompt, so the runs repeat the same work.
      eng.prefill(batch.data(), e.P, n, true, true);
      // Waits for the engine before the clock is read, so the time covers the finished work and
      // not just its submission.
      eng.synchronize();
      times.push_back(ms_since(t0));
    }
    std::sort(times.begin(), times.end());
    if (e.S < 2)
      emitf(io.err, "vbench P=%d median=%.2f ms min=%.2f max=%.2f\n", e.P, times[10], times.front(), times.back());
    else
      emitf(io.err, "vbench P=%d segs=%d median=%.2f ms min=%.2f max=%.2f\n", e.P, e.S, times[10], times.front(),
            times.back());
  }
}

}  // namespace

int run_generation(Engine& eng, const CliOptions& o, std::vector<int32_t>& generated, const CliIo& io,
                   const os::EnvSource& env) {
  const std::vector<int32_t>& prompt = o.tokens;
  const size_t n = prompt.size();
  std::vector<float> logits;
  int32_t last = -1;

  if (!os::env_set("TOLVEX_NOPREFILLBATCH", env)) {
    last = eng.prefill(prompt.data(), static_cast<int32_t>(n), 0, true, false);
    if (o.dump) {
      eng.read_logits(logits);
      emit(io.out, dump_logits_top(logits, static_cast<int32_t>(n) - 1, -1));
      std::fflush(io.out);
    }
  } else {
    // One id at a time leaves a logits row after every prompt position, so the dump can also give
    // the log-probability of the id that really follows; the batched path dumps the last row only.
    for (size_t j = 0; j < n; ++j) {
      last = eng.decode_step(prompt[j]);
      if (o.dump) {
        eng.read_logits(logits);
        emit(io.out, dump_logits_top(logits, static_cast<int32_t>(j), j + 1 < n ? prompt[j + 1] : -1));
        std::fflush(io.out);
      }
      emitf(io.err, "\rprefill %zu/%zu", j + 1, n);
    }
    emitf(io.err, "\n");
  }

  // The modes are tried in this order and each returns at once, so a set TOLVEX_VBENCH wins over
  // both options below.
  if (const char* vb = env.find("TOLVEX_VBENCH")) {
    // Timing passes are not the head's to follow.
    eng.set_mtp_follow(false);
    run_vbench(eng, prompt, vb, io);
    return 0;
  }
  if (o.mtp_test >= 1) return run_mtp_test(eng, prompt, last, o.mtp_test, io);
  if (o.spec_gen >= 1) return run_spec_gen(eng, o, last, io, env);

  // Greedy generation.
  const int32_t N = o.gen;
  const auto t0 = Clock::now();
  int32_t tok = last;
  for (int32_t step = 0; step < N; ++step) {
    // The greedy choice of a row with a NaN or an infinity means nothing (the
    // argmax falls back to id 0): such a row ends the run instead.
    eng.read_logits(logits);
    if (const int64_t bad = first_non_finite(logits); bad >= 0) {
      std::fflush(io.out);
      emitf(io.err,
            "tolvex: non-finite logits after position %zu (generation step %d, id %lld is %f): no token can be "
            "chosen\n",
            n - 1 + size_t(step), step, static_cast<long long>(bad), static_cast<double>(logits[size_t(bad)]));
      return 1;
    }
    if (o.dump) {
      emit(io.out, dump_logits_top(logits, static_cast<int32_t>(n) + step, -1));
    } else if (o.show) {
      emit(io.out, show_top5(logits, step, tok));
    } else {
      std::fprintf(io.out, "step %d chosen=%d\n", step, tok);
    }
    std::fflush(io.out);
    generated.push_back(tok);
    // The last token is not decoded, since nothing would use its successor: N tokens take N - 1
    // decode steps, the count the speed line divides by.
    if (step + 1 < N) tok = eng.decode_step(tok);
  }
  std::string ids = "ids:";
  for (int32_t id : generated) append_printf(ids, " %d", id);
  ids += "\n";
  emit(io.out, ids);
  std::fflush(io.out);
  if (N >= 2) {
    const double t = ms_since(t0);
    const int32_t k = N - 1;
    emitf(io.err, "decode: %d tokens in %.0f ms = %.1f tok/s (%.1f ms/token)\n", k, t, k * 1000.0 / t, t / k);
  }

  // Split comparison: the prompt prefilled in two pieces must continue alike.
  for (int32_t s : o.split) {
    // Both pieces need at least one id, so s runs from 1 to n - 1.
    if (s < 1 || static_cast<size_t>(s) >= n) {
      emitf(io.err, "split %d out of range\n", s);
      continue;
    }
    // The second prefill continues at position s, which only holds if the first one starts from an
    // empty sequence.
    eng.reset_state();
    eng.prefill(prompt.data(), s, 0, true, false);
    int32_t tok2 = eng.prefill(prompt.data() + s, static_cast<int32_t>(n) - s, s, true, false);
    // The list starts with the prompt because `generated` does too, so the two can be compared
    // whole. The second prefill gives the first token and the loop the other N - 1.
    std::vector<int32_t> other(prompt);
    other.push_back(tok2);
    for (int32_t i = 0; i + 1 < N; ++i) {
      tok2 = eng.decode_step(tok2);
      other.push_back(tok2);
    }
    const bool match = other == generated;
    // A difference is only reported; the exit status stays 0.
    std::fprintf(io.out, "split %d: %s\n", s, match ? "MATCH" : "DIFF");
    // Without a generated token past the prompt, the unsigned subtraction below would have nothing
    // valid to count.
    if (!match && generated.size() > n) {
      const size_t m = std::min(generated.size(), other.size()) - n;
      for (size_t i = 0; i < m; ++i)
        if (generated[n + i] != other[n + i]) {
          std::fprintf(io.out, "  first diff at gen step %zu: base=%d split=%d\n", i, generated[n + i], other[n + i]);
          break;
        }
    }
    std::fflush(io.out);
  }

  eng.print_perf();
  return 0;
}

}  // namespace tolvex

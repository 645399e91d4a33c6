/*
 * Picks how many tokens to draft per round by weighing expected output against cost.
 * spec_adapt_init sets up a record with either a fixed length or an adaptive one bounded by
 * environment settings. After a round, spec_adapt_update refreshes acceptance rates per draft
 * position, kept apart by whether the round before was fully accepted, and then moves to the
 * length with the best spec_adapt_score. spec_adapt_carry hands the learned rates to another
 * record, and spec_adapt_report prints the outcome.
 */
#include "speculative/draft_length.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace tolvex {

namespace {

// A steady clock, so changes to the system time cannot distort the intervals in the trace.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// v truncated toward zero into [lo, hi]: the bounds are compared as floats
// first, so a value beyond int's range (or NaN, taken as below) is never
// converted.
int32_t truncated_within(float v, int32_t lo, int32_t hi) {
  // The negated test sends NaN to lo. Within 1 to 8, 0.5 gives 1, 7.9 gives 7 and 1e20 gives 8.
  if (!(v >= float(lo))) return lo;
  if (v >= float(hi)) return hi;
  return std::max(static_cast<int32_t>(v), lo);
}

}  // namespace

float env_float(const char* name, float def, const os::EnvSource& env) {
  const char* v = env.find(name);
  // atof yields 0 for text that is not a number, so a variable that is set but unreadable gives 0
  // rather than def; the limits applied by read_spec_adapt_settings then take over.
  return v ? static_cast<float>(std::atof(v)) : def;
}

SpecAdaptSettings read_spec_adapt_settings(const os::EnvSource& env) {
  SpecAdaptSettings s;
  s.cost_ratio = env_float("TOLVEX_SPEC_ADAPT_R", 0.3f, env);
  if (!(s.cost_ratio > 0.01f)) s.cost_ratio = 0.01f;
  s.ema_floor = std::clamp(env_float("TOLVEX_SPEC_ADAPT_ALPHA", 0.05f, env), 0.005f, 1.0f);
  s.hysteresis = env_float("TOLVEX_SPEC_ADAPT_HYST", 0.02f, env);
  if (s.hysteresis < 0.0f) s.hysteresis = 0.0f;
  s.min_gamma = truncated_within(env_float("TOLVEX_SPEC_ADAPT_MIN", 3.0f, env), 1, 8);
  s.max_gamma = truncated_within(env_float("TOLVEX_SPEC_ADAPT_MAX", 7.0f, env), 0, 8);
  // The lower bound wins a conflict: a minimum of 5 with a maximum of 3 gives 5 for both. This
  // also lifts a maximum of 0 to at least 1.
  if (s.max_gamma < s.min_gamma) s.max_gamma = s.min_gamma;
  return s;
}

const SpecAdaptSettings& process_spec_adapt_settings() {
  // Read once per process, so later changes to the environment have no effect.
  static const SpecAdaptSettings s = read_spec_adapt_settings(os::process_env());
  return s;
}

bool read_spec_trace(const os::EnvSource& env) {
  const char* v = env.find("TOLVEX_SPEC_TRACE");
  return v && v[0] == '1';
}

bool process_spec_trace() {
  static const bool on = read_spec_trace(os::process_env());
  return on;
}

void spec_adapt_init(SpecAdapt& a, int gamma, bool sampling, const SpecAdaptSettings& settings, bool trace_on) {
  a = SpecAdapt{};
  a.trace_t_ns = now_ns();
  a.trace_on = trace_on;
  // A length of 1 or more is fixed, capped at 8; 0 or less asks for the adaptive mode.
  if (gamma >= 1) {
    a.gamma = std::min(gamma, 8);
    return;
  }
  a.adaptive = 1;
  a.cost_ratio = settings.cost_ratio;
  a.ema_floor = settings.ema_floor;
  a.hysteresis = settings.hysteresis;
  a.min_gamma = settings.min_gamma;
  a.max_gamma = settings.max_gamma;
  // With bounds 3 and 7, sampling starts at 3 and greedy decoding at 4; a higher minimum overrides
  // both.
  a.gamma = std::max(std::min(a.max_gamma, sampling ? 3 : 4), a.min_gamma);
}

void spec_adapt_init(SpecAdapt& a, int gamma, bool sampling) {
  // The settings are read only for an adaptive record, on its first use.
  static const SpecAdaptSettings defaults{};
  spec_adapt_init(a, gamma, sampling, gamma >= 1 ? defaults : process_spec_adapt_settings(), process_spec_trace());
}

void spec_adapt_carry(SpecAdapt& to, const SpecAdapt& from) {
  if (!to.adaptive || !from.adaptive) return;
  // The receiving record keeps its own bounds, cost settings and counters, so the carried length
  // is fitted to those bounds.
  to.gamma = std::clamp(from.gamma, to.min_gamma, to.max_gamma);
  to.last_full = from.last_full;
  for (int i = 0; i < 8; ++i) {
    to.p_after_reject[i] = from.p_after_reject[i];
    to.p_after_full[i] = from.p_after_full[i];
    to.n_after_reject[i] = from.n_after_reject[i];
    to.n_after_full[i] = from.n_after_full[i];
  }
}

// Treats rounds as a two-state chain, after a rejection or after a full acceptance. Each state's
// expectation is 1 plus the running products of its acceptance rates, and pi is the long-run share
// of rounds that follow a full one. For k = 1 with rates 0.5 and 0.8, pi = 0.5 / 0.7 = 0.71 and
// the result is 0.29 x 1.5 + 0.71 x 1.8, about 1.71.
double spec_adapt_expected(const SpecAdapt& a, int k) {
  // Positions beyond the current length have no fresh data, so they borrow the rate of its last
  // position.
  const int c = std::max(a.gamma - 1, 0);
  auto q = [&](const float* p, int i) { return double(p[std::min(std::min(i, c), 7)]); };
  double PR = 1, PF = 1, ER = 1, EF = 1;
  for (int j = 1; j <= k; ++j) {
    PR *= q(a.p_after_reject, j - 1);
    PF *= q(a.p_after_full, j - 1);
    ER += PR;
    EF += PF;
  }
  // The floor avoids dividing by zero when PF is 1 and PR is 0.
  const double pi = PR / std::max(1.0 - PF + PR, 1e-9);
  return (1.0 - pi) * ER + pi * EF;
}

double spec_adapt_score(const SpecAdapt& a, int k) {
  // A measured cost replaces the linear estimate 1 + k x cost_ratio, which is 2.2 for k = 4 and
  // ratio 0.3. Both kinds are compared with each other, so cost_steps must use the same unit, a
  // round without drafts costing 1.
  const float measured = k >= 1 && k <= 8 ? a.cost_steps[k] : 0.0f;
  if (measured > 0.0f) return spec_adapt_expected(a, k) / double(measured);
  const float kr = static_cast<float>(k) * a.cost_ratio;
  return spec_adapt_expected(a, k) / (double(kr) + 1.0);
}

void spec_adapt_update(SpecAdapt& a, int g, int acc) {
  if (a.trace_on) {
    const int64_t t = now_ns();
    a.trace.push_back({float(g), float(acc), float(double(t - a.trace_t_ns) / 1e6)});
    a.trace_t_ns = t;
  }
  a.rounds_per_gamma[std::clamp(g, 0, 8)] += 1;
  // Saved before last_full is overwritten: this round's outcome belongs to the state it started
  // from.
  const int prev = a.last_full;
  a.last_full = acc >= g ? 1 : 0;
  // A round shorter than the current length still counts in the totals and sets last_full, but
  // does not touch the rates.
  if (!a.adaptive || g < a.gamma) return;

  float* p = prev ? a.p_after_full : a.p_after_reject;
  float* n = prev ? a.n_after_full : a.n_after_reject;
  // Nothing is known past the first rejection: with g = 4 and acc = 2, positions 0 and 1 count as
  // hits, 2 as a miss, and 3 is left alone.
  const int kmax = std::min(std::min(acc, g - 1), 7);
  for (int k = 0; k <= kmax; ++k) {
    n[k] += 1.0f;
    const float x = k < acc ? 1.0f : 0.0f;
    // A plain mean at first, then a moving average once 1/n falls below the floor: with 0.05, from
    // the twentieth sample on.
    p[k] += (x - p[k]) * std::max(1.0f / n[k], a.ema_floor);
  }

  int best = a.gamma;
  double A = spec_adapt_score(a, a.gamma);
  for (int k = a.min_gamma; k <= a.max_gamma; ++k) {
    const double s = spec_adapt_score(a, k);
    // Only the first challenger has to clear the hysteresis: against a score of 1.50 with 0.02 it
    // needs more than 1.53. Later ones just have to beat the best so far, which is already above
    // that mark.
    if (s > A * (1.0 + double(a.hysteresis)) || (best != a.gamma && s > A)) {
      best = k;
      A = s;
    }
  }
  if (best == a.gamma) return;
  if (best > a.gamma) {
    // Newly opened positions start from the rate of the old last one: going from 4 to 6 copies
    // index 3 into 4 and 5. The count of 4 gives the next sample a weight of 1/5 when the floor is
    // lower.
    for (int l = a.gamma; l < best && l < 8; ++l) {
      a.p_after_reject[l] = a.p_after_reject[a.gamma - 1];
      a.p_after_full[l] = a.p_after_full[a.gamma - 1];
      a.n_after_reject[l] = 4.0f;
      a.n_after_full[l] = 4.0f;
    }
  }
  // Set only after the seeding above, which still needs the old length.
  a.gamma = best;
  a.switches += 1;
}

void spec_adapt_report(const SpecAdapt& a, const char* name, FILE* out) {
  if (a.trace_on) {
    std::fprintf(out, "%s gamma-trace:", name);
    for (const SpecTracePoint& t : a.trace) std::fprintf(out, " %d,%d,%.1f", int(t.gamma), int(t.accepted), t.ms);
    std::fprintf(out, "\n");
  }
  if (!a.adaptive) return;
  std::fprintf(out, "%s gamma-adapt: rounds per \xce\xb3", name);
  // Rounds that drafted nothing are counted at index 0 and not printed.
  for (int g = 1; g <= 8; ++g)
    if (a.rounds_per_gamma[g] != 0) std::fprintf(out, " %d:%d", g, a.rounds_per_gamma[g]);
  std::fprintf(out, " | switches=%d final \xce\xb3=%d r=%.2f p(after full):", a.switches, a.gamma, a.cost_ratio);
  for (int i = 0; i < a.gamma && i < 8; ++i) std::fprintf(out, " %.2f", a.p_after_full[i]);
  std::fprintf(out, " p(after reject):");
  for (int i = 0; i < a.gamma && i < 8; ++i) std::fprintf(out, " %.2f", a.p_after_reject[i]);
  std::fprintf(out, "\n");
}

}  // namespace tolvex

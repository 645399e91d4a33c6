#include "speculative/round_costs.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/cpu_routes.h"
#include "model/gpu_model.h"

namespace tolvex {

void CostMean::add(double sample_ms) {
  if (stale) *this = CostMean{};
  recent[n % 8] = float(sample_ms);
  n += 1;
  const double w = 1.0 / double(std::min(n, 8));
  ms += (sample_ms - ms) * w;
  sq += (sample_ms * sample_ms - sq) * w;
}

double CostMean::typical() const {
  const int c = std::min(n, 8);
  if (exact || c <= 0) return ms;
  float v[8];
  std::copy(recent, recent + c, v);
  std::sort(v, v + c);
  return c % 2 ? double(v[c / 2]) : (double(v[c / 2 - 1]) + double(v[c / 2])) / 2.0;
}

double CostMean::rel_error() const {
  if (exact) return 0.0;
  if (n < 2 || !(ms > 0)) return kUnknownNoise;
  const double samples = double(std::min(n, 8));
  const double var = std::max(sq - ms * ms, 0.0);
  return std::max(std::sqrt(var / samples) / ms, kUnknownNoise / std::sqrt(samples));
}

void RoundCosts::add(int k, double ms) { by_drafts[std::clamp(k, 0, kCostMaxDrafts)].add(ms); }

void CostMean::keep_newest() {
  if (n <= 0 || exact) return;
  const double newest = recent[(n - 1) % 8];
  *this = CostMean{};
  add(newest);
}

void RoundCosts::mark_stale() {
  for (CostMean& c : by_drafts)
    if (c.known() && !c.exact) c.stale = true;
}

double RoundCosts::estimate(int k, double plain_ms) const {
  k = std::clamp(k, 0, kCostMaxDrafts);
  if (by_drafts[k].known()) return by_drafts[k].typical();
  // The nearest measured lengths below and above k; 0 drafts stands for a
  // plain step when no round of 0 drafts was timed.
  int lo = -1, hi = -1;
  for (int j = k - 1; j >= 0 && lo < 0; --j)
    if (by_drafts[j].known()) lo = j;
  for (int j = k + 1; j <= kCostMaxDrafts && hi < 0; ++j)
    if (by_drafts[j].known()) hi = j;
  double lo_ms = lo >= 0 ? by_drafts[lo].typical() : 0;
  if (lo < 0 && plain_ms > 0) {
    lo = 0;
    lo_ms = plain_ms;
  }
  const double zero_ms = by_drafts[0].known() ? by_drafts[0].typical() : plain_ms;
  if (lo >= 0 && hi >= 0) return lo_ms + (by_drafts[hi].typical() - lo_ms) * double(k - lo) / double(hi - lo);
  if (lo > 0 && zero_ms > 0) return lo_ms + std::max(lo_ms - zero_ms, 0.0) * double(k - lo) / double(lo);
  return 0;
}

double RoundCosts::rel_error(int k) const {
  k = std::clamp(k, 0, kCostMaxDrafts);
  if (by_drafts[k].known()) return by_drafts[k].rel_error();
  double worst = -1;
  for (const CostMean& c : by_drafts)
    if (c.known()) worst = std::max(worst, c.rel_error());
  return worst < 0 ? kUnknownNoise : worst;
}

int32_t RoundCosts::samples(int k) const {
  k = std::clamp(k, 0, kCostMaxDrafts);
  if (by_drafts[k].known()) return by_drafts[k].n;
  int32_t fewest = 0;
  for (const CostMean& c : by_drafts)
    if (c.known() && (fewest == 0 || c.n < fewest)) fewest = c.n;
  return fewest;
}

double DraftChoice::margin() const { return std::clamp(2.0 * noise, kMinMargin, kMaxMargin); }

DraftChoice choose_draft(double plain_ms, const RoundCosts& costs, const double* expected, int kmin, int kmax,
                         int fallback, double plain_error) {
  DraftChoice c;
  c.gamma = fallback;
  if (!(plain_ms > 0)) return c;
  for (int k = std::max(kmin, 1); k <= std::min(kmax, kCostMaxDrafts); ++k) {
    const double ms = costs.estimate(k, plain_ms);
    if (!(ms > 0)) continue;
    const double s = expected[k] * plain_ms / ms;
    if (!c.measured || s > c.score) {
      c.gamma = k;
      c.score = s;
      c.measured = true;
      // The score is a ratio of two means: their relative errors add in
      // quadrature.
      const double a = costs.rel_error(k), b = plain_error;
      c.noise = std::sqrt(a * a + b * b);
      c.samples = costs.samples(k);
    }
  }
  if (c.measured && !(c.score > 1.0)) c.gamma = 0;
  return c;
}

double ngram_expected_tokens(double accepted_fraction, int k) {
  return 1.0 + std::clamp(accepted_fraction, 0.0, 1.0) * double(k);
}

bool DraftSwitch::draft_now() {
  if (!enabled || drafting || glanced) return true;
  if (plain_left > 0) {
    plain_left -= 1;
    plain_steps += 1;
    return false;
  }
  probes += 1;
  return true;
}

void DraftSwitch::decided(const DraftChoice& c, int k) {
  if (!enabled) return;
  glanced = false;
  last = c;
  last_k = k;
  if (!c.measured) {
    drafting = true;
    probe_every = 8;
    paid = kSettledRounds;
    return;
  }
  // Drafting stays on unless it clearly costs more than plain steps, and
  // comes on again only when it clearly pays: "clearly" is the margin the
  // timings' noise gives.
  const double margin = c.margin();
  const bool judged = c.samples >= kJudgedRounds;
  if (drafting ? !judged || c.score * (1.0 + margin) > 1.0 : c.score > 1.0 + margin) {
    const bool paid_now = c.score > 1.0;
    paid = drafting ? paid + (paid_now ? 1 : 0) : 1;
    drafting = true;
    if (paid >= kSettledRounds) probe_every = 8;
    return;
  }
  if (drafting) offs += 1;
  // Off again: from 8 after a drafting period that paid, else on from the
  // interval reached.
  probe_every = drafting && paid >= kSettledRounds ? 8 : std::min(probe_every * 2, kMaxProbeEvery);
  paid = 0;
  drafting = false;
  plain_left = probe_every;
  plain_beyond = 0;
}

void spec_adapt_measured_costs(SpecAdapt& a, const DriverCosts& c) {
  if (!c.head_switch.enabled || !c.plain.known()) return;
  float steps[9] = {};
  for (int k = 1; k <= 8; ++k) {
    const double ms = c.head.estimate(k, c.plain.typical());
    if (!(ms > 0)) return;
    steps[k] = float(ms / c.plain.typical());
  }
  for (int k = 1; k <= 8; ++k) a.cost_steps[k] = steps[k];
}

void HeadAcceptance::add(int g, int accepted) {
  g = std::clamp(g, 0, 8);
  accepted = std::clamp(accepted, 0, g);
  // Depths up to the first rejected one were verified; those after it were
  // not (their drafts followed a wrong token).
  for (int d = 0; d < std::min(accepted + 1, g); ++d) {
    tot[d] += 1;
    if (d < accepted) acc[d] += 1;
  }
}

double HeadAcceptance::pooled() const {
  double a = kAcceptancePrior, t = 1.0;
  for (int d = 0; d < 8; ++d) {
    a += double(acc[d]);
    t += double(tot[d]);
  }
  return a / t;
}

double HeadAcceptance::p(int depth) const {
  int d = std::clamp(depth, 0, 7);
  while (d > 0 && tot[d] == 0) --d;
  return (double(acc[d]) + pooled()) / (double(tot[d]) + 1.0);
}

double HeadAcceptance::expected(int k) const {
  double e = 1, all = 1;
  for (int j = 0; j < std::clamp(k, 0, 8); ++j) {
    all *= p(j);
    e += all;
  }
  return e;
}

void head_round_accepted(DriverCosts& c, int g, int acc) {
  if (c.head_switch.enabled) c.head_acc.add(g, acc);
}

namespace {

// The choice at the head's current draft length from its acceptance so far.
DraftChoice head_choice(const DriverCosts& c, const SpecAdapt& a, int& k) {
  double expected[9] = {};
  for (int j = 1; j <= 8; ++j) expected[j] = c.head_acc.expected(j);
  k = std::clamp(int(a.gamma), 1, 8);
  return choose_draft(c.plain.typical(), c.head, expected, k, k, k, c.fixed ? 0.0 : c.plain.rel_error());
}

// A switch of the run that changed makes stale the times it no longer
// takes. Drafting turned off: the kind's round times, of which a burst of
// load may have slowed half or more (their median then stays high for as
// many probes), so a probe's own time replaces those of its length. Drafting
// turned on: the plain steps timed while it was off, which a burst may have
// slowed alike (every round would look cheap until refreshes outweigh them),
// so two plain steps are timed afresh before the next round. A probe that
// leaves drafting off keeps only its own time for the next probe: probes
// come further and further apart, and one timed during the burst would
// otherwise outvote the fresh one after it.
void switch_changed(DriverCosts& c, RoundCosts& rounds, bool was_drafting, bool drafting, int timed_k) {
  if (c.fixed) return;
  if (!was_drafting && !drafting) {
    if (timed_k >= 0) rounds.by_drafts[std::clamp(timed_k, 0, kCostMaxDrafts)].keep_newest();
  } else if (drafting && !was_drafting) {
    if (c.plain.known()) c.plain.stale = true;
  } else if (!drafting) {
    rounds.mark_stale();
  }
}

// The switch s (of the rounds `rounds`) decides on choice ch at length k;
// timed_k: the length of the round just timed into `rounds` (-1: none).
void decide(DriverCosts& c, DraftSwitch& s, RoundCosts& rounds, const DraftChoice& ch, int k, int timed_k = -1) {
  const bool was = s.drafting;
  s.decided(ch, k);
  switch_changed(c, rounds, was, s.drafting, timed_k);
}

}  // namespace

void record_head_round(DriverCosts& c, const SpecAdapt& a, int g, double ms, bool steady) {
  if (!c.head_switch.enabled) return;
  if (g <= 0) {
    if (!c.fixed) c.add_plain(ms);
    return;
  }
  const bool timed = !c.fixed && steady;
  if (timed) {
    c.head.add(g, ms);
    c.since_plain += 1;
  }
  int k = 0;
  const DraftChoice ch = head_choice(c, a, k);
  decide(c, c.head_switch, c.head, ch, k, timed ? g : -1);
}

void head_glance(DriverCosts& c, const SpecAdapt& a, bool agreed) {
  DraftSwitch& s = c.head_switch;
  if (!s.enabled || s.drafting) return;
  c.head_acc.add(1, agreed ? 1 : 0);
  int k = 0;
  const DraftChoice ch = head_choice(c, a, k);
  // Without costs to judge by, the probe's round decides.
  if (agreed || !ch.measured) {
    s.glanced = true;
    return;
  }
  decide(c, s, c.head, ch, k);
}

void choose_at_start(DriverCosts& c, const SpecAdapt& a) {
  if (!c.head_switch.enabled || !c.head_switch.drafting || !c.plain.known() || c.head_switch.last.measured) return;
  int k = 0;
  const DraftChoice ch = head_choice(c, a, k);
  if (!ch.measured || ch.score * (1.0 + ch.margin()) > 1.0) return;
  decide(c, c.head_switch, c.head, ch, k);
}

void record_ngram_round(DriverCosts& c, double accepted_fraction, int k, double ms, bool timed) {
  if (!c.ngram_switch.enabled || k <= 0) return;
  k = std::min(k, kCostMaxDrafts);
  timed = timed && !c.fixed;
  if (timed) {
    c.ngram.add(k, ms);
    c.since_plain += 1;
  }
  double expected[kCostMaxDrafts + 1] = {};
  expected[k] = ngram_expected_tokens(accepted_fraction, k);
  decide(c, c.ngram_switch, c.ngram,
         choose_draft(c.plain.typical(), c.ngram, expected, k, k, k, c.fixed ? 0.0 : c.plain.rel_error()), k,
         timed ? k : -1);
}

void report_draft_switch(const DriverCosts& c, const DraftSwitch& s, const char* name, FILE* out) {
  if (!s.enabled) return;
  // The yardstick: a fixed table's costs are in plain steps (its unit), not
  // timed.
  char yard[64];
  if (c.fixed)
    std::snprintf(yard, sizeof yard, "fixed costs in plain steps");
  else
    std::snprintf(yard, sizeof yard, "plain step %.2f ms", c.plain.typical());
  if (!s.last.measured) {
    std::fprintf(out, "%s drafting on: costs not measured yet (%s)\n", name, yard);
    return;
  }
  const DraftChoice& l = s.last;
  const bool pays = l.score > 1.0;
  // Why drafting stands against the score: a probe turns it on only above
  // 1 + margin; while on, it goes off only below 1 by the margin, and only
  // once kJudgedRounds rounds are timed (a run's first step and a verify
  // width's warm-up rounds are not timed).
  char why[160] = "";
  if (!s.drafting && pays)
    std::snprintf(why, sizeof why, ", stays off: a probe needs above 1 + margin");
  else if (s.drafting && !pays && l.samples < kJudgedRounds)
    std::snprintf(why, sizeof why,
                  ", stays on: judged after %d timed rounds, %d so far (a run's first step and warm-up rounds are "
                  "not timed)",
                  kJudgedRounds, int(l.samples));
  else if (s.drafting && !pays)
    std::snprintf(why, sizeof why, ", stays on: within the margin");
  std::fprintf(out,
               "%s drafting %s: expected %.2f tokens/step-cost %s 1 at \xce\xb3=%d%s (%s, margin %.2f) | "
               "plain steps=%d probes=%d turned off=%d\n",
               name, s.drafting ? "on" : "off", l.score, pays ? ">" : "<=", l.gamma > 0 ? l.gamma : s.last_k, why,
               yard, l.margin(), s.plain_steps, s.probes, s.offs);
}

void load_machine_costs(const GpuModel& m, DriverCosts& c) {
  if (m.spec.machine_costs) load_machine_costs(*m.spec.machine_costs, c);
}

void load_run_costs(const GpuModel& m, DriverCosts& c) {
  if (!m.sw.run.spec_costs) return;
  load_machine_costs(m, c);
  if (m.sw.run.spec_costs_fixed) use_fixed_costs(c, fixed_round_costs(m));
}

void load_machine_costs(const MachineCosts& k, DriverCosts& c) {
  c.plain = k.plain;
  c.head = k.head;
  c.ngram = k.ngram;
  c.since_plain = k.since_plain;
  c.aside_mark = k.aside_tokens;
  if (!k.head_kept || !c.head_switch.enabled) return;
  // Where the last run left the head's switch; the counters are this run's.
  DraftSwitch& s = c.head_switch;
  s.drafting = k.head_switch.drafting;
  s.probe_every = k.head_switch.probe_every;
  s.plain_left = std::min(k.head_switch.plain_left, int32_t(kFirstProbeWithin));
  s.plain_beyond = k.head_switch.plain_left - s.plain_left;
  s.paid = k.head_switch.paid;
  s.last = k.head_switch.last;
  s.last_k = k.head_switch.last_k;
}

void keep_machine_costs(GpuModel& m, const DriverCosts& c, bool plain) {
  if (!m.spec.machine_costs) m.spec.machine_costs = std::make_shared<MachineCosts>();
  keep_machine_costs(*m.spec.machine_costs, c, plain);
}

void keep_machine_costs(MachineCosts& k, const DriverCosts& c, bool plain) {
  if (plain || !k.plain.known()) k.plain = c.plain;
  k.head = c.head;
  k.ngram = c.ngram;
  k.since_plain = c.since_plain;
  // Only a switch that has judged a round (or was judged before) is worth
  // keeping: a run of plain steps alone knows nothing about the drafts.
  if (c.head_switch.enabled && c.head_switch.last.measured) {
    k.head_kept = true;
    k.head_switch = c.head_switch;
    // A run that ended before its probe: the rest of the interval is the
    // next run's wait, not the run's own capped one. The runs that stood
    // aside while it ran served plain tokens too: they count towards the
    // probe (the record's own count of them is what this switch replaces).
    if (!k.head_switch.drafting) {
      const int64_t aside = std::max(k.aside_tokens - c.aside_mark, int64_t(0));
      const int64_t left = int64_t(k.head_switch.plain_left) + k.head_switch.plain_beyond - aside;
      k.head_switch.plain_left = int32_t(std::max(left, int64_t(0)));
      k.head_switch.plain_beyond = 0;
    }
  }
}

void take_head_handoff(DriverCosts& c, const HeadHandoff& h) {
  DraftSwitch& s = c.head_switch;
  if (!s.enabled) return;
  if (h.resume) {
    // The request's switch as its previous run left it; the costs are the
    // record's.
    s = h.sw;
    s.enabled = true;
    c.aside_mark = h.aside_mark;
    return;
  }
  if (!h.probe) return;
  c.aside_mark = h.aside_mark;
  if (!s.drafting) s.plain_left = 0;
}

HeadHandoff* take_head_handoff(GpuModel& m, DriverCosts& c) {
  HeadHandoff* h = m.seq.head_handoff;
  m.seq.head_handoff = nullptr;
  if (h) take_head_handoff(c, *h);
  return h;
}

void leave_head_handoff(HeadHandoff& h, const DriverCosts& c) {
  if (!c.head_switch.enabled) return;
  h.probe = false;
  h.resume = true;
  h.sw = c.head_switch;
  h.aside_mark = c.aside_mark;
}

bool head_would_draft(const MachineCosts* k, int n_gen) {
  if (!head_switch_off(k)) return true;
  if (k->probe_pending) return false;
  return std::min(head_probe_in(*k), int32_t(kFirstProbeWithin)) < n_gen;
}

int32_t head_probe_in(const MachineCosts& k) {
  return int32_t(std::max(int64_t(k.head_switch.plain_left) - k.aside_reserved, int64_t(0)));
}

HeadAside head_aside_begins(MachineCosts& k, int n) {
  HeadAside a;
  a.on = true;
  a.reserved = int32_t(std::max(n, 0));
  a.probes = k.probes_taken;
  k.aside_reserved += a.reserved;
  return a;
}

// A reservation held when a probe was taken ended with it.
static void aside_spent(const MachineCosts& k, HeadAside& a) {
  if (a.probes != k.probes_taken) a.reserved = 0;
}

void head_aside_step(MachineCosts& k, HeadAside& a) {
  if (!a.on) return;
  aside_spent(k, a);
  if (a.reserved > 0) {
    a.reserved -= 1;
    k.aside_reserved = std::max(k.aside_reserved - 1, int64_t(0));
  }
  head_stood_aside(k, 1);
}

void head_aside_ends(MachineCosts& k, HeadAside& a) {
  if (!a.on) return;
  aside_spent(k, a);
  k.aside_reserved = std::max(k.aside_reserved - int64_t(a.reserved), int64_t(0));
  a = HeadAside{};
}

void head_stood_aside(MachineCosts& k, int n) {
  if (!head_switch_off(&k)) return;
  n = std::max(n, 0);
  k.aside_tokens += n;
  k.head_switch.plain_left = std::max(k.head_switch.plain_left - int32_t(n), int32_t(0));
  head_level_budget_add(k, kLevelShare * n);
}

bool head_switch_off(const MachineCosts* k) { return k && k->head_kept && !k->head_switch.drafting; }

bool head_switch_on(const MachineCosts* k) { return k && k->head_kept && k->head_switch.drafting; }

int64_t head_probe_taken(MachineCosts& k) {
  if (head_switch_off(&k)) k.probe_pending = true;
  k.probes_taken += 1;
  // The reservations held now brought the probe due: they end with it.
  k.aside_reserved = 0;
  k.aside_at_probe = k.aside_tokens;
  return k.aside_tokens;
}

void head_probe_released(MachineCosts& k) { k.probe_pending = false; }

// The choice after `scored` guesses of which `accepted` were accepted, each
// counted as a round of one draft.
static DraftChoice scored_choice(DriverCosts& c, int scored, int accepted) {
  accepted = std::clamp(accepted, 0, std::max(scored, 0));
  for (int i = 0; i < scored; ++i) c.head_acc.add(1, i < accepted ? 1 : 0);
  double expected[9] = {};
  for (int j = 1; j <= 8; ++j) expected[j] = c.head_acc.expected(j);
  return choose_draft(c.plain.typical(), c.head, expected, 1, 8, 1, c.fixed ? 0.0 : c.plain.rel_error());
}

bool head_scored_probe(MachineCosts& k, const FixedRoundCosts* fixed, int scored, int agreed) {
  DriverCosts c;
  load_machine_costs(k, c);
  if (fixed) use_fixed_costs(c, *fixed);
  const bool pending = k.probe_pending;
  (void)head_probe_taken(k);
  k.probe_pending = pending;
  DraftSwitch& s = c.head_switch;
  if (!s.enabled || s.drafting) return true;
  s.probes += 1;
  const DraftChoice ch = scored_choice(c, scored, agreed);
  if (!ch.measured) {
    // Nothing to judge by: the probe's place in the schedule is spent.
    s.plain_left = s.probe_every;
    s.plain_beyond = 0;
  } else {
    decide(c, s, c.head, ch, std::max(ch.gamma, 1));
  }
  // The record's switch had a verdict (drafting off), so it is kept whole.
  keep_machine_costs(k, c, true);
  return k.head_switch.drafting;
}

void CatchUpFit::add(double rows, double ms) {
  // Older pieces weigh less, so a machine whose load changed is followed.
  constexpr double kKeep = 0.95;
  w = w * kKeep + 1;
  x = x * kKeep + rows;
  y = y * kKeep + ms;
  xx = xx * kKeep + rows * rows;
  xy = xy * kKeep + rows * ms;
}

bool CatchUpFit::fit(double& piece_ms, double& row_ms) const {
  if (w < 2) return false;
  const double den = w * xx - x * x;
  // Pieces of (nearly) one size say nothing of the two parts apart.
  if (den <= 0.01 * w * xx) return false;
  row_ms = std::max((w * xy - x * y) / den, 0.0);
  piece_ms = std::max((y - row_ms * x) / w, 0.0);
  return true;
}

double CatchUpCost::of(int64_t rows) const {
  if (rows <= 0) return 0;
  const int64_t pieces = (rows + piece_rows - 1) / std::max(piece_rows, 1);
  return double(pieces) * piece + double(rows) * row;
}

CatchUpCost head_catch_up_cost(const GpuModel& m, bool timed) {
  CatchUpCost c;
  c.piece_rows = std::max(int32_t(1), m.ws.cap);
  const bool fixed = m.sw.run.spec_costs_fixed || !timed;
  const FixedRoundCosts f = fixed ? fixed_round_costs(m) : cpu_round_costs();
  c.piece = std::max(double(f.head_piece), 0.0);
  c.row = std::max(double(f.head_row), 0.0);
  if (fixed) return c;
  const MachineCosts* k = m.spec.machine_costs.get();
  if (!k || !k->plain.known() || k->plain.typical() <= 0 || k->head_fit.w <= 0) return c;
  const double plain = k->plain.typical();
  double piece_ms = 0, row_ms = 0;
  if (k->head_fit.fit(piece_ms, row_ms)) {
    c.piece = piece_ms / plain;
    c.row = row_ms / plain;
    return c;
  }
  // Pieces of one size so far: the table's part of a piece, the rest of
  // their time the rows'.
  const CatchUpFit& t = k->head_fit;
  c.row = std::max(t.y / t.w / plain - c.piece, 0.0) / std::max(t.x / t.w, 1.0);
  return c;
}

void head_piece_timed(MachineCosts& k, int64_t rows, double ms) {
  if (rows > 0 && ms >= 0) k.head_fit.add(double(rows), ms);
}

double head_win_tokens(int n_gen, int32_t turns, int64_t turn_tokens) {
  const double limit = double(std::max(n_gen, 0));
  if (turns <= 0) return limit;
  const double mean = std::max(double(turn_tokens) / double(turns), 1.0);
  return std::min(limit, mean) + double(std::min(turns, int32_t(kTurnsAhead))) * mean;
}

bool head_catch_up_pays(const MachineCosts* k, double win_tokens, double cost) {
  if (cost <= 0) return true;
  if (!k || !k->head_kept || !k->head_switch.last.measured) return true;
  const double score = k->head_switch.last.score;
  if (score <= 1.0) return k->head_switch.drafting;
  return win_tokens * (1.0 - 1.0 / score) >= cost;
}

void head_level_budget_add(MachineCosts& k, double steps) {
  if (!head_switch_off(&k) || steps <= 0) return;
  k.level_budget = std::min(k.level_budget + steps, kLevelBudgetCap);
}

void head_level_spend(MachineCosts& k, double steps) { k.level_budget = std::max(k.level_budget - steps, 0.0); }

int64_t head_level_rows(const MachineCosts& k, const CatchUpCost& c, int64_t rows) {
  if (rows <= 0) return 0;
  if (c.of(rows) <= k.level_budget) return rows;
  // The largest count the budget covers (the cost grows with the rows).
  int64_t lo = 0, hi = rows;
  while (lo < hi) {
    const int64_t mid = (lo + hi + 1) / 2;
    if (c.of(mid) <= k.level_budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Measured with tvx-bench-spec (TOLVEX_BENCH_SPEC_COSTS=1: rounds of each
// draft length, each run paired with plain steps, on the benchmarks'
// miniature model), medians over three turns made monotone.
//   - AVX-512 (every class with the wide row dots): a round of k head drafts
//     (the head's steps, the verify pass of k + 1 rows, the rollback and the
//     head's repair) costs 1.9 plain steps at k = 1 and about 0.55 more a
//     draft; an n-gram round of k drafts (the verify pass, the state restore
//     and the replay) about 1.25 + 0.25 k.
//   - AVX2 (an x86-64-v3 build under the AVX2 cap on an AVX-512 Xeon, 8
//     threads, quiet), since the AVX2 row products of two to four rows decode
//     the weight in registers: 1.8, 2.6, 2.5, 4.0, 3.8, 4.2, 4.9 and 5.2
//     plain steps at k = 1 .. 8 (before: 1.6, 3.0, 3.4, 4.3, 5.2, 4.7, 6.4
//     and 6.8), whose least-squares line, 1.95 at k = 1 and 0.48 more a
//     draft, is the table (as the AVX-512 class's, within 0.3); n-gram rounds
//     about 1.2 + 0.33 k (the line of least relative error through 1.6 at
//     k = 1, 2.0 at 4, 4.8 at 8, 7.8 at 16, 11 at 32 and 21 at 64).
//   - The head's catch-up of kept prompt rows in one piece of 4, 16, 64 and
//     256 rows, medians of three, and the line through them: natively on an
//     AVX-512 Xeon (8 threads, quiet) 0.27 plain steps a piece and 0.026 a
//     row (0.10 plain steps for 4 rows, 6.9 for 256); in the AVX2 build under
//     the AVX2 cap 0.12 a piece and 0.011 a row (its plain step, bound by
//     the products' speed there, is the dearer yardstick).
// Below AVX2 nothing was measured: every round drafts, as a GPU build would.
FixedRoundCosts round_costs_table(RoundCostTable t) {
  static constexpr FixedRoundCosts avx512{
      true, {0, 1.9f, 2.4f, 2.8f, 3.6f, 4.0f, 4.5f, 5.0f, 5.7f}, 1.25f, 0.25f, 0.026f, 0.27f};
  static constexpr FixedRoundCosts avx2{
      true, {0, 1.95f, 2.4f, 2.9f, 3.4f, 3.9f, 4.35f, 4.8f, 5.3f}, 1.2f, 0.33f, 0.011f, 0.12f};
  switch (t) {
    case RoundCostTable::avx512:
      return avx512;
    case RoundCostTable::avx2:
      return avx2;
    case RoundCostTable::none:
      break;
  }
  return FixedRoundCosts{};
}

FixedRoundCosts cpu_round_costs() { return round_costs_table(cpu_routes().round_costs); }

FixedRoundCosts fixed_round_costs(const GpuModel& m) {
  return m.spec.fixed_costs ? *m.spec.fixed_costs : cpu_round_costs();
}

namespace {

// A mean known exactly (no spread): a fixed table's entry.
CostMean exact_mean(double ms) {
  CostMean m;
  m.ms = ms;
  m.sq = ms * ms;
  m.n = 8;
  m.exact = true;
  return m;
}

}  // namespace

void use_fixed_costs(DriverCosts& c, const FixedRoundCosts& f) {
  c.fixed = true;
  if (!f.known) {
    c.head_switch.enabled = c.ngram_switch.enabled = false;
    return;
  }
  // A plain step is the unit; the counts say "well measured" (no timing steps).
  c.plain = exact_mean(1.0);
  for (int k = 1; k <= 8; ++k) c.head.by_drafts[k] = exact_mean(double(f.head[k]));
  for (int k = 1; k <= kCostMaxDrafts; ++k)
    c.ngram.by_drafts[k] = exact_mean(double(f.ngram_base) + double(f.ngram_per_draft) * k);
}

namespace {

// The key of a history: FNV-1a over its ids, then its length mixed in.
struct HistoryKeys {
  uint64_t h = 1469598103934665603ull;
  void add(int64_t id) {
    h ^= uint64_t(id);
    h *= 1099511628211ull;
  }
  uint64_t key(int64_t len) const { return h ^ (uint64_t(len) * 0x9e3779b97f4a7c15ull); }
};

// The record kept for the longest history that `ids` begins with.
template <typename T, typename Id>
const T* kept_for(const ByHistory<T>* st, const std::vector<Id>& ids) {
  if (!st || st->by_history.empty()) return nullptr;
  const T* best = nullptr;
  HistoryKeys k;
  for (size_t i = 0; i < ids.size(); ++i) {
    k.add(int64_t(ids[i]));
    const auto it = st->by_history.find(k.key(int64_t(i) + 1));
    if (it != st->by_history.end()) best = &it->second;
  }
  return best;
}

// `v` kept for the history `ids`, the oldest dropped beyond the bound.
template <typename T, typename Id>
void keep_for(ByHistory<T>& st, const std::vector<Id>& ids, T v) {
  HistoryKeys k;
  for (int64_t id : ids) k.add(id);
  const uint64_t key = k.key(int64_t(ids.size()));
  if (st.by_history.insert_or_assign(key, std::move(v)).second) st.order.push_back(key);
  while (st.order.size() > kSampledSwitchesKept) {
    st.by_history.erase(st.order.front());
    st.order.pop_front();
  }
}

template <typename Id>
const SampledSwitch* sampled_switch_for(const GpuModel& m, const std::vector<Id>& ids) {
  return kept_for<SampledSwitch>(m.spec.sampled_switches.get(), ids);
}

// The adaptation's state to carry: its bounds and what spec_adapt_carry
// takes.
SpecAdapt adapt_to_keep(const SpecAdapt& a) {
  SpecAdapt kept;
  kept.adaptive = a.adaptive;
  kept.min_gamma = a.min_gamma;
  kept.max_gamma = a.max_gamma;
  spec_adapt_carry(kept, a);
  return kept;
}

}  // namespace

void resume_sampled_switch(const GpuModel& m, DriverCosts& c, SpecAdapt& a) {
  if (!c.head_switch.enabled) return;
  const SampledSwitch* best = sampled_switch_for(m, m.seq.history);
  if (!best) return;
  c.head_switch = best->sw;
  c.head_switch.enabled = true;
  c.head_acc = best->acc;
  spec_adapt_carry(a, best->adapt);
}

void keep_sampled_switch(GpuModel& m, const DriverCosts& c, const SpecAdapt& a) {
  if (!c.head_switch.enabled || m.seq.history.empty()) return;
  if (!m.spec.sampled_switches) m.spec.sampled_switches = std::make_shared<SampledSwitches>();
  keep_for<SampledSwitch>(*m.spec.sampled_switches, m.seq.history,
                          SampledSwitch{c.head_switch, c.head_acc, adapt_to_keep(a)});
}

const GreedyCarry* greedy_carry_for(const GpuModel& m) {
  return kept_for<GreedyCarry>(m.spec.greedy_carries.get(), m.seq.history);
}

GreedyCarry resume_greedy_carry(const GpuModel& m, DriverCosts& c, SpecAdapt* a) {
  const GreedyCarry* kept = greedy_carry_for(m);
  if (!kept) return GreedyCarry{};
  if (a && kept->adapt_kept) spec_adapt_carry(*a, kept->adapt);
  if (kept->ngram.kept && c.ngram_switch.enabled) {
    c.ngram_switch = kept->ngram.sw;
    c.ngram_switch.enabled = true;
  }
  return *kept;
}

void keep_greedy_carry(GpuModel& m, GreedyCarry g, const DriverCosts& c, const SpecAdapt* a, NgramCarry ng) {
  if (m.seq.history.empty()) return;
  if (!m.spec.greedy_carries) m.spec.greedy_carries = std::make_shared<GreedyCarries>();
  // What the run did not touch goes on from the carry it started from.
  if (a && a->adaptive) {
    g.adapt_kept = true;
    g.adapt = adapt_to_keep(*a);
  }
  if (ng.kept) {
    ng.sw = c.ngram_switch;
    g.ngram = ng;
  }
  keep_for<GreedyCarry>(*m.spec.greedy_carries, m.seq.history, std::move(g));
}

void keep_conversation_turns(GpuModel& m) {
  if (m.seq.history.empty() || m.seq.turns <= 0) return;
  if (!m.spec.conversation_turns) m.spec.conversation_turns = std::make_shared<ConversationTurnsKept>();
  keep_for<ConversationTurns>(*m.spec.conversation_turns, m.seq.history,
                              ConversationTurns{m.seq.turns, m.seq.turn_tokens});
}

bool resume_conversation_turns(GpuModel& m, const std::vector<int32_t>& prompt) {
  const ConversationTurns* t = kept_for<ConversationTurns>(m.spec.conversation_turns.get(), prompt);
  if (!t) return false;
  m.seq.turns = t->turns;
  m.seq.turn_tokens = t->tokens;
  return true;
}

bool sampled_scored(DriverCosts& c, int scored, int accepted) {
  DraftSwitch& s = c.head_switch;
  if (!s.enabled || (s.drafting && s.last.measured)) return true;
  // Judged as a probe: drafting comes on only where the guesses clearly pay.
  s.drafting = false;
  const DraftChoice ch = scored_choice(c, scored, accepted);
  if (ch.measured) decide(c, s, c.head, ch, std::max(ch.gamma, 1));
  if (!s.drafting) {
    s.probe_every = kMaxProbeEvery;
    s.plain_left = kMaxProbeEvery;
    s.plain_beyond = 0;
  }
  return s.drafting;
}

MachineCosts sampled_switch_record(const GpuModel& m, const std::vector<int32_t>& prompt) {
  MachineCosts k;
  if (const SampledSwitch* s = sampled_switch_for(m, prompt)) {
    k.head_kept = s->sw.enabled;
    k.head_switch = s->sw;
  }
  return k;
}

}  // namespace tolvex

#include "speculative/round_costs.h"

#include <algorithm>
#include <memory>

#include "model/gpu_model.h"

namespace tolvex {

void CostMean::add(double sample_ms) {
  n += 1;
  ms += (sample_ms - ms) / double(std::min(n, 8));
}

void RoundCosts::add(int k, double ms) { by_drafts[std::clamp(k, 0, kCostMaxDrafts)].add(ms); }

double RoundCosts::estimate(int k, double plain_ms) const {
  k = std::clamp(k, 0, kCostMaxDrafts);
  if (by_drafts[k].known()) return by_drafts[k].ms;
  // The nearest measured lengths below and above k; 0 drafts stands for a
  // plain step when no round of 0 drafts was timed.
  int lo = -1, hi = -1;
  for (int j = k - 1; j >= 0 && lo < 0; --j)
    if (by_drafts[j].known()) lo = j;
  for (int j = k + 1; j <= kCostMaxDrafts && hi < 0; ++j)
    if (by_drafts[j].known()) hi = j;
  double lo_ms = lo >= 0 ? by_drafts[lo].ms : 0;
  if (lo < 0 && plain_ms > 0) {
    lo = 0;
    lo_ms = plain_ms;
  }
  const double zero_ms = by_drafts[0].known() ? by_drafts[0].ms : plain_ms;
  if (lo >= 0 && hi >= 0) return lo_ms + (by_drafts[hi].ms - lo_ms) * double(k - lo) / double(hi - lo);
  if (lo > 0 && zero_ms > 0) return lo_ms + std::max(lo_ms - zero_ms, 0.0) * double(k - lo) / double(lo);
  return 0;
}

DraftChoice choose_draft(double plain_ms, const RoundCosts& costs, const double* expected, int kmin, int kmax,
                         int fallback) {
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
    }
  }
  if (c.measured && !(c.score > 1.0)) c.gamma = 0;
  return c;
}

double ngram_expected_tokens(double accepted_fraction, int k) {
  return 1.0 + std::clamp(accepted_fraction, 0.0, 1.0) * double(k);
}

bool DraftSwitch::draft_now() {
  if (!enabled || drafting) return true;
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
  last = c;
  last_k = k;
  if (!c.measured || c.gamma > 0) {
    drafting = true;
    probe_every = 8;
    return;
  }
  if (drafting) {
    offs += 1;
    probe_every = 8;
  } else {
    probe_every = std::min(probe_every * 2, 256);
  }
  drafting = false;
  plain_left = probe_every;
}

void spec_adapt_measured_costs(SpecAdapt& a, const DriverCosts& c) {
  if (!c.head_switch.enabled || !c.plain.known()) return;
  float steps[9] = {};
  for (int k = 1; k <= 8; ++k) {
    const double ms = c.head.estimate(k, c.plain.ms);
    if (!(ms > 0)) return;
    steps[k] = float(ms / c.plain.ms);
  }
  for (int k = 1; k <= 8; ++k) a.cost_steps[k] = steps[k];
}

void head_round_accepted(DriverCosts& c, const SpecAdapt& a, int g, int acc) {
  if (!c.head_switch.enabled || a.adaptive) return;
  if (!c.fixed_acceptance_on) {
    SpecAdaptSettings held;
    held.min_gamma = held.max_gamma = a.gamma;
    spec_adapt_init(c.fixed_acceptance, 0, false, held, false);
    c.fixed_acceptance_on = true;
  }
  spec_adapt_update(c.fixed_acceptance, g, acc);
}

void record_head_round(DriverCosts& c, const SpecAdapt& a, int g, double ms) {
  if (!c.head_switch.enabled) return;
  if (g <= 0) {
    c.plain.add(ms);
    return;
  }
  c.head.add(g, ms);
  double expected[9] = {};
  const SpecAdapt& est = !a.adaptive && c.fixed_acceptance_on ? c.fixed_acceptance : a;
  for (int k = 1; k <= 8; ++k) expected[k] = spec_adapt_expected(est, k);
  const int k = std::clamp(int(a.gamma), 1, 8);
  c.head_switch.decided(choose_draft(c.plain.ms, c.head, expected, k, k, k), k);
}

void record_ngram_round(DriverCosts& c, double accepted_fraction, int k, double ms) {
  if (!c.ngram_switch.enabled || k <= 0) return;
  k = std::min(k, kCostMaxDrafts);
  c.ngram.add(k, ms);
  double expected[kCostMaxDrafts + 1] = {};
  expected[k] = ngram_expected_tokens(accepted_fraction, k);
  c.ngram_switch.decided(choose_draft(c.plain.ms, c.ngram, expected, k, k, k), k);
}

void report_draft_switch(const DraftSwitch& s, double plain_ms, const char* name, FILE* out) {
  if (!s.enabled) return;
  if (!s.last.measured) {
    std::fprintf(out, "%s drafting on: costs not measured yet (plain step %.2f ms)\n", name, plain_ms);
    return;
  }
  std::fprintf(out,
               "%s drafting %s: expected %.2f tokens/step-cost %s 1 at \xce\xb3=%d (plain step %.2f ms) | "
               "plain steps=%d probes=%d turned off=%d\n",
               name, s.drafting ? "on" : "off", s.last.score, s.last.score > 1.0 ? ">" : "<=",
               s.last.gamma > 0 ? s.last.gamma : s.last_k, plain_ms, s.plain_steps, s.probes, s.offs);
}

void load_machine_costs(const GpuModel& m, DriverCosts& c) {
  if (!m.spec.machine_costs) return;
  const MachineCosts& k = *m.spec.machine_costs;
  c.plain = k.plain;
  c.head = k.head;
  c.ngram = k.ngram;
}

void keep_machine_costs(GpuModel& m, const DriverCosts& c) {
  if (!m.spec.machine_costs) m.spec.machine_costs = std::make_shared<MachineCosts>();
  MachineCosts& k = *m.spec.machine_costs;
  k.plain = c.plain;
  k.head = c.head;
  k.ngram = c.ngram;
}

}  // namespace tolvex

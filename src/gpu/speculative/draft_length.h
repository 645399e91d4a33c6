// Draft-length adaptation for the speculative drivers that draft with the
// MTP head. A fixed gamma is simply held; an adaptive record keeps per-depth
// acceptance estimates, split by whether the previous round accepted its
// whole draft, and after each verified round picks the draft length in
// [min_gamma, max_gamma] that maximises expected tokens per unit of cost
// (drafting k tokens costs k r + 1 verifications).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/env.h"

namespace tolvex {

// The adaptive settings after their clamps.
struct SpecAdaptSettings {
  float cost_ratio = 0.3f;   // TOLVEX_SPEC_ADAPT_R, values not above 0.01 become 0.01
  float ema_floor = 0.05f;   // TOLVEX_SPEC_ADAPT_ALPHA, to [0.005, 1]
  float hysteresis = 0.02f;  // TOLVEX_SPEC_ADAPT_HYST, negative becomes 0
  int32_t min_gamma = 3;     // TOLVEX_SPEC_ADAPT_MIN, truncated, to [1, 8]
  int32_t max_gamma = 7;     // TOLVEX_SPEC_ADAPT_MAX, truncated, at most 8, at least min_gamma
};
SpecAdaptSettings read_spec_adapt_settings(const os::EnvSource& env);
// The process environment's settings, read once on first use.
const SpecAdaptSettings& process_spec_adapt_settings();
// TOLVEX_SPEC_TRACE begins with "1"; the process's value is read once.
bool read_spec_trace(const os::EnvSource& env);
bool process_spec_trace();

// The value of `name` parsed with atof and narrowed to f32, else `def`.
float env_float(const char* name, float def, const os::EnvSource& env = os::process_env());

struct SpecTracePoint {
  float gamma = 0, accepted = 0, ms = 0;
};

struct SpecAdapt {
  uint8_t adaptive = 0;
  int32_t gamma = 4;
  int32_t min_gamma = 3;
  int32_t max_gamma = 7;
  int32_t switches = 0;
  int32_t last_full = 0;
  float cost_ratio = 0.3f;
  float hysteresis = 0.02f;
  float ema_floor = 0.05f;
  float p_after_reject[8] = {0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f};
  float p_after_full[8] = {0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f};
  float n_after_reject[8] = {4, 4, 4, 4, 4, 4, 4, 4};
  float n_after_full[8] = {4, 4, 4, 4, 4, 4, 4, 4};
  int32_t rounds_per_gamma[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The measured cost of a round drafting k tokens in plain steps (index k;
  // 0: not measured, the cost is k r + 1 verifications).
  float cost_steps[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<SpecTracePoint> trace;
  int64_t trace_t_ns = 0;
  bool trace_on = false;  // the trace switch, fixed at initialisation
};

// gamma >= 1 fixes min(gamma, 8); gamma <= 0 adapts, starting at 4 (3 when
// sampling) within the settings' bounds.
void spec_adapt_init(SpecAdapt& a, int gamma, bool sampling, const SpecAdaptSettings& settings,
                     bool trace_on);
// The same with the process's settings and trace switch.
void spec_adapt_init(SpecAdapt& a, int gamma, bool sampling);
// After a verified round that drafted g tokens and accepted acc of them.
void spec_adapt_update(SpecAdapt& a, int g, int acc);
// What an adaptive record has learnt (its length and estimates) carried
// from `from` into `to`, both adaptive; nothing otherwise. The bounds,
// settings, counts of the run and trace stay `to`'s.
void spec_adapt_carry(SpecAdapt& to, const SpecAdapt& from);
// The expected tokens of a round drafting k under the current estimates
// (the committed drafts and the verifier's token).
double spec_adapt_expected(const SpecAdapt& a, int k);
// The expected tokens per unit of cost of a draft of k under the current
// estimates (what the update compares): per step-cost when the round's cost
// was measured, else per k r + 1 verifications.
double spec_adapt_score(const SpecAdapt& a, int k);
// The trace and the summary, with the driver's name.
void spec_adapt_report(const SpecAdapt& a, const char* name, FILE* out = stderr);

}  // namespace tolvex

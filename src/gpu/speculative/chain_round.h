// Pieces both chain drivers share for their n-gram rounds: the verify (and
// replay) pass of a draft, the head's input row before the round, the head's
// catch-up with the accepted rows, and the running average of the accepted
// fraction with its pause rule.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvex {

struct GpuModel;
struct SpecEngineState;

// An n-gram verify or replay pass of `tokens` at `base` (the gdn layers'
// verify scan on); a pass that throws leaves the sequence reset rather than
// half advanced.
void ngram_pass(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base);

// The streams of the position before the round into row 0 of the tap rows.
void tap_row0(GpuModel& m);

// The head catches up with an n-gram verification that accepted a draft
// tokens: row 0 (the position before base) and the a accepted rows, paired
// with the committed tokens tokens[0 .. a].
void catch_up(GpuModel& m, const std::vector<int32_t>& tokens, int a, int32_t base);

// One more n-gram round with the accepted fraction `fraction`: the running
// average moves a quarter of the way, and a low average after four rounds
// pauses the drafter for 32 rounds.
void ema_update(SpecEngineState& s, double fraction);

}  // namespace tolvex

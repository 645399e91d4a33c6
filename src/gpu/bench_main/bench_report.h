// The benchmark's report: one row per token file and per decode scenario,
// their weighted averages, and the summary printed at the end of a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

struct PrefillResult {
  std::string file;  // the token file's stem
  uint64_t tokens = 0;
  double tok_per_s = 0;
};

struct DecodeResult {
  std::string scenario;
  uint64_t prompt_tokens = 0;
  double tok_per_s = 0;
  double accept = 0;         // accepted share of the drafts, 0..1
  bool drafted = false;      // drafts were proposed (else no acceptance figure)
  uint64_t plain_tokens = 0; // generated tokens that came from plain steps
};

struct BenchReport {
  std::string format;  // "zrw" or "gguf"
  std::string model;   // the model path as narrow text
  int32_t max_context = 0;
  int32_t prefill_repeats = 0;
  std::vector<PrefillResult> prefill_rows;
  double prefill_average = 0;
  bool decode_ran = false;
  int32_t gamma = 0;
  int32_t decode_tokens = 0;
  int32_t decode_repeats = 0;
  std::vector<DecodeResult> decode_rows;
  double decode_average = 0;
  double accept_average = 0;     // over the drafts of every scenario
  bool decode_drafted = false;   // some scenario proposed drafts
  uint64_t plain_tokens = 0;     // of all scenarios
};

// An acceptance cell of `width` characters: "75.0%", or "-" when nothing
// was drafted.
std::string accept_cell(bool drafted, double accept, int width);

// "" for exactly one, "s" otherwise.
const char* plural_s(int32_t count);

// The summary block, from its blank line and title to the closing rule.
std::string summary_text(const BenchReport& r);

}  // namespace tolvex

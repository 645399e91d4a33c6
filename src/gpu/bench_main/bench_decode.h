// The decode benchmark: greedy speculative generation with the draft (MTP)
// head on three built-in chat prompts, its rate and draft acceptance per
// prompt and weighted over all of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_main/bench_report.h"
#include "bench_main/service_conf.h"
#include "bench_main/tokenizer.h"
#include "engine/engine.h"

namespace tolvex {

struct BenchScenario {
  const char* name;
  const char* user_text;
};
inline constexpr int kBenchScenarioCount = 3;
extern const BenchScenario kBenchScenarios[kBenchScenarioCount];

// "<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n".
std::string chat_prompt(const std::string& user_text);

// Why the tokenizer does not fit a model of `vocab` ids (its largest id is
// not below it); empty when it fits.
std::string tokenizer_vocab_error(const Tokenizer& tok, int32_t vocab);

// The draft length for the MTP_GAMMA setting: 0 means 4, above 8 means 8.
int32_t decode_gamma(int32_t setting);

// Whether a prompt of `prompt` ids and `tokens` generated ones fit `maxctx`
// (equal fits).
bool decode_case_fits(size_t prompt, int32_t tokens, int32_t maxctx);

// The sums of one scenario or of the whole run: the drafts a call proposed
// and accepted as the driver counted them, and the tokens its plain steps
// gave (the driver steps aside while drafting does not pay; those tokens are
// no accepted drafts).
struct DecodeSums {
  uint64_t generated = 0;
  double seconds = 0;
  int64_t accepted = 0;
  int64_t proposed = 0;
  uint64_t plain = 0;

  void add_sample(size_t tokens, double secs, const SpecStats& st);
  void add(const DecodeSums& o);
  double rate() const { return double(generated) / seconds; }
  bool drafted() const { return proposed > 0; }
  double acceptance() const { return proposed > 0 ? double(accepted) / double(proposed) : 0.0; }
};

// Runs the stage. Returns false when it is skipped (no usable draft head, or
// no tokenizer), with its line on `err`; else fills the report's decode fields
// and prints its lines on `out`. Failures are raised as std::runtime_error.
bool run_decode_bench(const ServiceConf& conf, Engine& eng, int32_t maxctx, BenchReport& report, FILE* out,
                      FILE* err);

}  // namespace tolvex

// The generation mode: the prompt is processed, then --gen tokens are
// produced greedily and printed; around it the per-position log-probability
// dump (--dump), the top-five view (--show), the split-prefill comparison
// (--split) and the batched-forward timing (TOLVEX_VBENCH).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "platform/env.h"

namespace tolvex {

// The five largest logits, largest first; a later id displaces a member only
// with a strictly greater logit (so the earlier id wins a tie).
std::vector<int32_t> top5_ids(const std::vector<float>& logits);

// Index of the first NaN or infinite logit, or -1 when all are finite.
int64_t first_non_finite(const std::vector<float>& logits);

// The log-sum-exp of a logits row (in double from the largest logit, rounded
// to f32).
float logits_lse(const std::vector<float>& logits);

// "pos\t%d\t" and the five "id,logprob" entries, with "\tnext=%.5f" when
// next >= 0, and a newline.
std::string dump_logits_top(const std::vector<float>& logits, int32_t pos, int32_t next);
// "step %d chosen=%d top5:" and " [id]=logprob" per entry, and a newline.
std::string show_top5(const std::vector<float>& logits, int32_t step, int32_t chosen);

// One TOLVEX_VBENCH entry: P ids in S segments.
struct VbenchEntry {
  int32_t P = 0;
  int32_t S = 1;
  bool operator==(const VbenchEntry&) const = default;
};
// Entries separated by ","; each is P or PxS (S below 2 becomes 1). Empty
// entries are skipped.
std::vector<VbenchEntry> parse_vbench(const char* text);

// Processes the prompt (`generated` holds it on entry) and runs the greedy
// generation, or the batched-forward timing when TOLVEX_VBENCH is set, or
// else the MTP acceptance test when --mtp-test is 1 or more.
// Greedy tokens are appended to `generated`. Returns the exit status: 1 when
// a row a token is chosen from holds a non-finite logit.
int run_generation(Engine& eng, const CliOptions& o, std::vector<int32_t>& generated, const CliIo& io,
                   const os::EnvSource& env = os::process_env());

}  // namespace tolvex

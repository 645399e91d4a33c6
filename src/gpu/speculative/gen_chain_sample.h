// The chain driver with sampled acceptance. Each round first asks the n-gram
// drafter for a continuation of the sequence's own history and verifies it by
// sampling from the model's distribution at every verified row: a draft token
// stays when the token drawn at its row is that very token, and the first
// draw that differs replaces it (the draft is deterministic, so this keeps the
// output exactly on the target distribution). Without a draft the round is
// the MTP head's sampled round when the head may be used, else one plain
// sampled decode step. Chunking, the whole-state restore and replay, the
// acceptance average with its pause and the chunk adaptation are the greedy
// chain driver's, on the same engine state.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/sample_round.h"
#include "speculative/sampler.h"

namespace tolvex {

struct GpuModel;

// Arguments, result and callback as for gen_spec_sample; use_mtp allows the
// head's rounds and its catch-up after n-gram rounds (without it the head is
// never touched). Throws std::runtime_error "chain-sample: token history and
// trunk position disagree" when a round starts with a history whose length
// is not the position.
std::vector<int32_t> gen_chain_sample(GpuModel& m, int32_t last, int n_gen, int gamma, Sampler& sampler,
                                      bool use_mtp, const SampleCallback& on_token = {});

}  // namespace tolvex

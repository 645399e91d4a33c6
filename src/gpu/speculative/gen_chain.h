// The greedy chain driver: each round first asks the n-gram drafter for a
// continuation of the sequence's own history (verified in one pass or in
// chunks, with a whole-state restore and a replay of the accepted part after
// a mismatch) and runs a round drafted by the MTP head only when that yields
// nothing. A running average of the n-gram drafts' accepted fraction can
// pause the drafter; the verify chunk adapts to how much is accepted. The
// committed ids are those of greedy decoding short of a near tie: a verify
// row is the one-token step's to within single roundings on every CPU class
// and for every weight format the engine reads.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/rounds.h"

namespace tolvex {

struct GpuModel;

// Arguments, result and callback as for gen_spec. Throws std::runtime_error
// "chain: token history and trunk position disagree" when a round starts
// with a history whose length is not the position.
std::vector<int32_t> gen_chain(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token = {});

}  // namespace tolvex

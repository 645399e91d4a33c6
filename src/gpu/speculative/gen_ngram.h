// The greedy speculative driver that drafts with the n-gram drafter alone:
// each round verifies the sequence's own continuation in one batched
// forward (restoring the recurrent state and replaying the accepted part on
// a mismatch), or runs one plain decode step when there is no draft. The
// committed ids are those of greedy decoding short of a near tie: a verify
// row is the one-token step's to within single roundings on every CPU class
// and for every weight format the engine reads.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/rounds.h"

namespace tolvex {

struct GpuModel;

// Generates from the pending token `last` (not yet run) until the result
// holds n_gen tokens, the context is full or on_token refuses a token.
// cap_arg bounds a draft (at least 1, at most 64 and maxbatch - 1). Between
// rounds the history holds exactly the processed tokens. Throws
// std::runtime_error "ngram: token history and trunk position disagree" when
// a round starts with a history whose length is not the position; a forward
// that throws leaves the sequence reset to position 0.
std::vector<int32_t> gen_ngram(GpuModel& m, int32_t last, int n_gen, int cap_arg,
                               const TokenCallback& on_token = {});

}  // namespace tolvex

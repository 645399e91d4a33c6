// The greedy speculative driver that drafts with the MTP head. Each round
// drafts g tokens from the head, verifies the pending token and the drafts
// in one batched pass of P = g + 1 rows, commits the longest prefix the model
// agrees with plus the model's own next token, rolls the recurrent state
// back to the committed rows from the snapshots the pass left, and brings
// the head level again. The committed ids are those of greedy decoding
// short of a near tie: a verify row is the one-token step's to within single
// roundings on every CPU class and for every weight format the engine reads.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/rounds.h"

namespace tolvex {

struct GpuModel;

// From the pending token `last` (the prompt prefill's greedy token), until
// the result holds n_gen tokens (the last round's bonus may make it n_gen + 1)
// or on_token refuses one. gamma 1..8 fixes the draft length (above 8 is 8),
// below 1 adapts it. Rows never reach maxctx. The caller checks that the
// head is on and that the head follows the sequence (mpos = pos - 1). A
// forward that throws leaves the sequence reset.
std::vector<int32_t> gen_spec(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token = {});

}  // namespace tolvex

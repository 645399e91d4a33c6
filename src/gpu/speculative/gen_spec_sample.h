// The speculative driver with sampled acceptance that drafts with the MTP
// head: every round is the sampled round of speculative/sample_round.h, so
// the committed tokens follow the target model's sampling distribution under
// the request's settings (speculative sampling), while the drafts save
// forward passes whenever the head guesses well.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/sample_round.h"
#include "speculative/sampler.h"

namespace tolvex {

struct GpuModel;

// From the pending token `last` until the result holds n_gen tokens (the last
// round's bonus may make it n_gen + 1) or on_token refuses one. gamma 1..8
// fixes the draft length (above 8 is 8), below 1 adapts it. `sampler` is the
// request's: its stream advances one step a round and its counts take every
// committed token. Rows never reach maxctx. The caller checks that the head
// is on and level with the sequence (mpos = pos - 1). A forward that throws
// leaves the sequence reset.
std::vector<int32_t> gen_spec_sample(GpuModel& m, int32_t last, int n_gen, int gamma, Sampler& sampler,
                                     const SampleCallback& on_token = {});

}  // namespace tolvex

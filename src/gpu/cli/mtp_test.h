// The MTP acceptance test (--mtp-test N): how often the draft head's greedy
// guess for the next token equals the token the full model then produces,
// the top-1 acceptance that bounds what drafting can gain.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/text.h"
#include "engine/engine.h"

namespace tolvex {

// After the prompt's prefill (with the head following it, so its tap holds
// the prompt's rows) whose greedy next token is `last`: the head is fed the
// prompt again (n − 1 tap rows, each with the id after it, at position 0),
// then N times the head guesses the token after the current one and the model
// decodes it. Progress "\rmtp-test %d/%d acc=%.4f (%.1f steps/s)" after every
// 32nd and the last step, then "\nmtp-test: top-1 acceptance %d/%d = %.4f
// (norm=%s hagg=%s)\n", on standard error. A prompt longer than one prefill
// piece (the tap holds one) is refused: "mtp-test: prompt %d > maxbatch %d\n",
// status 1. A row of the model's logits with a NaN or an infinity (the
// prompt's last, or a step's) ends the test with status 1 and the message
// --gen gives for one. Returns the exit status.
int run_mtp_test(Engine& eng, const std::vector<int32_t>& prompt, int32_t last, int32_t N, const CliIo& io);

}  // namespace tolvex

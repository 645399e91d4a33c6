// Speculative generation from the command line (--spec-gen N): after the
// prompt has been processed, the driver chosen by the environment
// (TOLVEX_SPEC_CHAIN, TOLVEX_SPEC_FORCE, TOLVEX_SPEC_SAMPLE) commits N tokens
// and the ids line is printed.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "platform/env.h"

namespace tolvex {

// Reads the forced verifier ids of a text file ("%d" until a read fails).
// False when the file cannot be opened, or is no regular file (a FIFO, a
// device: refused without waiting on it, os::last_error() EINVAL).
bool read_force_ids(const char* path, std::vector<int32_t>& ids);

// Parses TOLVEX_SPEC_SAMPLE ("temp,top_k,top_p,seed[,presence,frequency]";
// fields not present keep their defaults). False, `s` unchanged, when a
// field is not wholly a number of its kind (a negative seed included) or
// there are more than six.
bool parse_spec_sample(const char* text, SpecSampling& s);

// The mode itself; `last` is the prompt prefill's greedy token. Returns the
// process status.
int run_spec_gen(Engine& eng, const CliOptions& o, int32_t last, const CliIo& io, const os::EnvSource& env);

}  // namespace tolvex

// The M-RoPE test mode (--mrope-test K): the rotary positions of a prompt and
// K further decode positions written to the M-RoPE dump file, then one check
// of the one-token rotary kernel over a fixed input, as "KROPE" lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/text.h"
#include "engine/engine.h"

namespace tolvex {

// The kernel check's input: `count` values, value i = (s_i >> 9) * 2^-23 - 1
// with s_i = i * 0x9E3779B1 (32-bit), all in [-1, 0).
std::vector<float> krope_input(size_t count);

// One line per head: "KROPE h", then " %a" for each of the first `shown`
// values of that head's `head_dim`, then a newline.
std::string krope_lines(const std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t shown);

// Runs the test on `target`; the exit status. The dump goes to `dump_path`
// ("" for none) as a guarded save (cli/guarded_save.h): under a temporary
// name while it is written, under its name once whole; a dump that cannot
// be written is status 1 with the line "mrope: write to %s failed: %s\n".
int run_mrope_test(MropeTestTarget& target, const CliOptions& o, const CliIo& io, const std::string& dump_path);

}  // namespace tolvex

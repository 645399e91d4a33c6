// The n-gram drafter of the live sequence and the verify-graph records that
// GpuModel owns. Only their construction is here; the drivers that use them
// live beside them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/hip_runtime.h"

namespace tolvex {

inline constexpr int32_t kNgramTableEntries = 4194304;

struct NgramDrafter {
  int32_t match_len = 8;  // TOLVEX_NGRAM_MATCH: below 5 becomes 4, at most 64
  int32_t min_len = 8;    // TOLVEX_NGRAM_MIN: below 2 becomes 1, at most 64
  int32_t max_len = 64;   // TOLVEX_NGRAM_MAX: below 2 becomes 1, at most 64
  int64_t indexed = 0;    // tokens of the history entered in the table
  std::vector<int32_t> table;  // next-token table, -1 = empty

  // Reads the three lengths and makes the table (every entry -1).
  explicit NgramDrafter(const os::EnvSource& env = os::process_env());
};

// One verify width's captured graphs (widths 2 to 16).
struct VGraphSet {
  std::array<hipGraphExec_t, 16> exec{};  // null until captured
  int32_t segments = 0;
  std::array<std::string, 16> texts;      // per-segment descriptions
};
inline constexpr int kVerifyWidths = 15;

}  // namespace tolvex

// The verify graphs of a sequence: one set of captured graphs per verify
// width (2 to 16). The speculative drivers capture and replay them; they live
// in the sequence's record because they hold its state buffers' addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/hip_runtime.h"

namespace tolvex {

struct VGraphSet {
  std::array<hipGraphExec_t, 16> exec{};  // null until captured
  int32_t segments = 0;
  std::array<std::string, 16> texts;      // per-segment descriptions
};
inline constexpr int kVerifyWidths = 15;

}  // namespace tolvex

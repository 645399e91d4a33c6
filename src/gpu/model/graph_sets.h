// The verify graphs of a sequence: one set of captured graphs per verify
// width (2 to 16). The speculative drivers capture and replay them; they live
// in the sequence's record because they hold its state buffers' addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "matmul/gemm.h"
#include "platform/hip_runtime.h"

namespace tolvex {

inline constexpr int kVerifyMinRows = 2;
inline constexpr int kVerifyWidths = 15;  // P = 2 .. 16
inline constexpr int kVerifySegments = 16;

// What the host keeps between the batched layers' calls, as it stood right
// after a segment was recorded: a replay runs none of the host code the
// segment holds, so the host takes these values over after launching it (the
// eager read that follows decides from them, as it did at capture).
struct VGraphHostState {
  int pending = -1;              // the rows' pending injection partials (HcRowState)
  std::string pending_owner;     // the site that owns them
  std::string fused_write_done;  // the site whose write the MoE already applied
  XBf16Key xbf16_key;            // what the bf16 activation copy holds
};

struct VGraphSet {
  std::array<hipGraphExec_t, kVerifySegments> exec{};  // instantiated segments in replay order (null: none)
  // 0: not captured yet; -1: off for this width (a failed capture, or graphs
  // dropped after capture); n > 0: n segments captured.
  int32_t segments = 0;
  // Eligible calls while not captured: the first runs eagerly, the second captures.
  int32_t calls = 0;
  // The sequence's per-row snapshot flag when the segments were recorded: the
  // layers decide from it whether to write the snapshots, so a replay under
  // the other value would leave them unwritten (or write them unasked).
  bool row_snapshots = false;
  std::array<VGraphHostState, kVerifySegments> after;  // per segment
};

}  // namespace tolvex

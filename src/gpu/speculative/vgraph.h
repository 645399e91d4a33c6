// Verify graphs: the verify forward of a speculative round (P = 2..16 rows at
// a base position) captured once per P as a short chain of graph segments
// and replayed in later rounds.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvex {

struct GpuModel;

// Runs the verify forward of `tokens` at `base` through the graphs when they
// may be used: true when it ran (position base + P, history grown by the
// tokens, streams of the last row in seq.d_R, ids[r] the greedy id after row
// r); false when the caller must run the eager verify.
bool vgraph_verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids);

}  // namespace tolvex

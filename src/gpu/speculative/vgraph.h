// Verify graphs: the verify forward of a speculative round (P = 2..16 rows at
// a base position) captured once per P as a short chain of graph segments
// and replayed in later rounds.
//
// The sparse-attention layers choose their keys through the indexer, whose
// work depends on host decisions per call, so each segment ends before a
// sparse-attention layer: segment 0 holds the token list, the embedding, the
// layers before the first sparse-attention layer with the PLE block after
// layer 0; segment k holds the layers from the k-th sparse-attention layer to
// the next one (exclusive), the last segment also the tail (row P - 1 of the
// streams into seq.d_R, the head's logits for P rows and their argmax). The
// hyper-connection read of each sparse-attention layer and its indexer run
// eagerly before its segment. The captured layers read the base position
// from dec.d_vbase and the tokens from the pinned vg_tokens, so new tokens
// and positions need no new capture.
//
// Per width P, in the live sequence's record (its graphs hold its buffers'
// addresses): the first eligible call runs eagerly (the caller's verify), the
// second captures and replays, later ones replay. A failed capture turns the
// width off for good ("verify graphs: capture failed for P=%d, staying
// eager").
#pragma once

#include <cstdint>
#include <vector>

#include "core/hparams.h"

namespace tolvex {

struct GpuModel;

// Runs the verify forward of `tokens` at `base` through the graphs when they
// may be used: true when it ran (position base + P, history grown by the
// tokens, streams of the last row in seq.d_R, ids[r] the greedy id after row
// r); false when the caller must run the eager verify.
bool vgraph_verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids);

// Why a verify of P rows at `base` may not use graphs: the first rule that
// refuses it, in this order.
enum class VGraphRefusal {
  kNone,
  kSwitchedOff,    // TOLVEX_VGRAPH or TOLVEX_VBASE exactly "0"
  kDiagnostics,    // TOLVEX_DEBUG without TOLVEX_VGRAPH_DBG, TOLVEX_PERF, the kernel profiler
  kWidth,          // P outside 2..16, or above the bound workspace's rows
  kBase,           // base below the sparse threshold (4 * index_topk + 3)
  kContext,        // base + P beyond the context
  kPositions,      // M-RoPE positions, or an armed in-pass checkpoint
  kRoutes,         // dense, looped or WMMA6 attention; the looped PLE block
  kRunMode,        // n-gram verify, a workspace twin bound, a prompt reporting progress, several slots
  kPendingWrite,   // a hyper-connection write is pending
  kAttnChecks,     // TOLVEX_VCT_CHECK, TOLVEX_ATTN_HASH, TOLVEX_VCT_TAILZERO
  kLending,        // concurrent-prefill lending could take the GPU with P above its row limit
};
VGraphRefusal vgraph_refusal(const GpuModel& m, int P, int32_t base);
bool vgraph_eligible(const GpuModel& m, int P, int32_t base);

// The verify passes of the live sequence that warmed a width up: a width's
// first eligible pass (eager) and the pass that captured it (or failed to),
// both far dearer than the replays after them. A round during which the
// count grew is not timed as a steady round.
int64_t vgraph_warmups(const GpuModel& m);

// One segment of the capture plan: layers [first, end), with the tail when
// `tail`. Segment 0 also holds the embedding and the PLE block.
struct VGraphSegment {
  int first = 0, end = 0;
  bool tail = false;
  bool operator==(const VGraphSegment&) const = default;
};
// The segments of a model of this shape, at most `cap` of them (segment 0
// always) and never more than a set holds.
std::vector<VGraphSegment> vgraph_plan(const ModelHparams& hp, int cap);

// Records the segments for width P at `base` into the live sequence's set;
// false (nothing kept, segment count 0, the error state cleared) on any
// failure. Runs the eager parts between segments for real; the indexer rows
// they touch are restored.
bool vgraph_capture(GpuModel& m, int P, int32_t base);
// Replays the captured set of width tokens.size(); the uncaptured layers and
// tail run eagerly. ids: P greedy ids.
void vgraph_replay(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids);

}  // namespace tolvex

// The draft length of one speculative round, kept inside the context.
//
// A round runs the last committed token at `pos` and its drafts at pos + 1 ..
// pos + k in one verify pass, so its last row is pos + k. A caller that asks
// for `n` tokens after a prompt of P ids with P + n equal to the context
// would otherwise draft up to n - produced tokens in the last round and run a
// row at the context's end, one past the last position it has. Capping k at
// maxctx - 1 - pos keeps every row inside; the round still commits its
// accepted drafts plus the verifier's own token, so the n tokens are reached
// all the same.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tolvex {

// Drafts of the next round: at most `gamma`, at most the tokens still wanted
// (n - produced), and at most what fits before `maxctx`. 0 means the round
// verifies the last token alone; -1 means not even that row fits.
inline int32_t spec_round_drafts(int32_t pos, int32_t produced, int32_t n, int32_t gamma, int32_t maxctx) {
  if (pos >= maxctx) return -1;
  const int32_t want = std::max(n - produced, 0);
  return std::max(std::min({gamma, want, maxctx - 1 - pos}), 0);
}

// Drafts one verify pass may hold: its g + 1 rows must be one prefill piece
// (`piece_rows`, the model's maxbatch_cap). A verify split over pieces would
// read every row's logits from the last piece's buffers and restart the
// per-row snapshots in each piece; the snapshots hold 9 rows.
inline int32_t verify_piece_drafts(int32_t piece_rows) { return std::clamp(piece_rows - 1, 0, 8); }

}  // namespace tolvex

// The greedy token choice on the device: one token id per row of logits,
// without copying the logits to the host.
//
// Routes (argmax_rows picks one):
//  - two passes (default, up to 65 rows): k_argmax_p1 spreads a row over 40
//    column slices, each keeping its largest "partial" word; k_argmax_p2 takes
//    the largest of a row's 40 words. A word is the logit's bits made
//    order-preserving in the high half and the complemented column in the low
//    half, so an unsigned comparison prefers the larger logit and, between
//    equal logits, the smaller column. Ties: the smallest column. A positive
//    NaN orders above +inf and wins; a negative NaN orders below -inf.
//  - one block per row (more than 65 rows, or TOLVEX_ARGMAX_OLD): k_argmax,
//    1024 lanes each scanning every 1024th column and keeping a column only
//    when strictly greater, then a tree in which the lower lane takes its
//    partner's only when strictly greater (the number of active lanes halving
//    at each step). Ties: among the columns holding
//    the maximum, the one with the smallest remainder modulo 1024, the first
//    within it. NaN never wins; a row with every value <= -1e30 gives 0.
#pragma once

#include <cstdint>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

constexpr int kArgmaxSlices = 40;   // partial words per row
constexpr int kArgmaxMaxRows = 65;  // rows the partial buffer d_amx_cand holds

// A logit's bits made order-preserving: the sign bit set when it was clear,
// else every bit inverted.
inline uint32_t argmax_key(float v) {
  uint32_t b;
  __builtin_memcpy(&b, &v, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The partial word of a logit in a column.
inline uint64_t argmax_word(float v, uint32_t col) { return (uint64_t(argmax_key(v)) << 32) | uint64_t(~col); }

// out[r] = the column of a largest value of row r (rows of n floats, stored
// contiguously). partials must hold rows x 40 words on the two-pass route.
// Enqueued on the stream; no host synchronisation. Nothing for rows <= 0.
// `one_block`: every row by the one-block kernel (TOLVEX_ARGMAX_OLD, as the
// engine switches read it at program start).
void argmax_rows(const float* logits, int n, int rows, uint64_t* partials, int* out, hipStream_t stream,
                 bool one_block);

void k_argmax_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* row, int n, int* out);
void k_argmax_p1_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits, int n,
                        uint64_t* partials);
void k_argmax_p2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint64_t* partials,
                        int count, int* out);

}  // namespace tolvex

// The output head for several rows: the final hyper-connection mixer read of
// P rows of streams, then lm_head over them, 8 rows per multi-row product so
// the vocabulary-sized weight streams once per 8 rows. The speculative
// drivers and verify graphs reduce the rows with argmax_rows; the one-token
// decode has its own tail.
#pragma once

#include "model/hc_rows.h"

namespace tolvex {

// Rows the batched logits buffer holds (and the two-pass argmax reduces).
inline constexpr int kHeadMaxRows = 65;

// Logits of the first n rows of c.b.Rb into logits (n rows of lm_head.rows
// floats, row r at r·rows): hc_pre of the mixer site into c.m.d_xb, then for
// each chunk of at most 8 rows the multi-row product, or, when it declines
// the chunk, the one-row product for each of its rows. Nothing for n ≤ 0;
// throws std::out_of_range for n > kHeadMaxRows. No host synchronisation.
void head_logits(HcRowsCtx& c, const HcSite& mixer, const WeightView& lm_head, float* logits, int n);

}  // namespace tolvex

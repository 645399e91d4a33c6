// The output head for several rows: the final hyper-connection mixer read of
// P rows of streams, then lm_head over them, as many rows per multi-row
// product as it takes (gemvmr_rows: 24 on a CPU with the wide row dots, else
// 8), so the vocabulary-sized weight streams once per that many rows. The speculative
// drivers and verify graphs reduce the rows with argmax_rows; the one-token
// decode has its own tail. The evaluators score the rows of a whole prefill
// piece (model/piece_head.h) with the same two steps and `k_batch_nll`.
#pragma once

#include <cstdint>

#include "model/hc_rows.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

// Rows the batched logits buffer holds (and the two-pass argmax reduces).
inline constexpr int kHeadMaxRows = 65;

// Logits of the first n rows of c.b.Rb into logits (n rows of lm_head.rows
// floats, row r at r·rows): hc_pre of the mixer site into c.m.d_xb, then for
// each chunk of at most gemvmr_rows rows the multi-row product, or, when it declines
// the chunk, the one-row product for each of its rows. Nothing for n ≤ 0;
// throws std::out_of_range for n > kHeadMaxRows. No host synchronisation.
void head_logits(HcRowsCtx& c, const HcSite& mixer, const WeightView& lm_head, float* logits, int n);

// The second step alone: lm_head over n mixed rows x (row r at r·H, H the
// hidden size) into logits (row r at r·lm_head.rows), gemvmr_rows rows per multi-row
// product from x's first row, one-row products for a chunk it declines. Any
// n (the caller's buffer holds the rows); nothing for n ≤ 0.
void head_rows_logits(GemmCtx& m, const WeightView& lm_head, const float* x, uint64_t H, float* logits, int n);

// True when k_head_bf16_rows (below) gives the values the multi-row product gives
// for this call (a bf16 weight the product takes through its 32-row kernel,
// and a CPU with the wide bodies).
bool head_bf16_rows_apply(const GemmCtx& m, const WeightView& lm_head, const float* x, uint64_t ldx, const float* y);

// y[p·V + r] = Σ_c w[r·K + c] · x[p·ldx + c] for p < n, r < V, with w bf16
// (V rows of K columns) and x f32: each value summed exactly as the bf16 row
// dot of the multi-row product sums it (two sets of 16 lane sums, 16-column
// units alternating between them in column order, the sets added and reduced
// pairwise, then the columns past the last whole unit), so the values equal
// gemvmr's bit for bit for any n. Tiles of 4 weight rows x 6 activation rows
// stay in registers, each set summed in its own pass over the columns: six
// fused multiply-adds per weight load where the 8-row product does one. One
// block per kHeadBlockRows weight rows (grid.x ≥ ceil(V / kHeadBlockRows));
// wide bodies only.
inline constexpr uint64_t kHeadBlockRows = 64;
void k_head_bf16_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* w, uint64_t V,
                             uint64_t K, const float* x, uint64_t ldx, float* y, int n);

// out[r] = ln Σ_v exp(logits[r][v] − max_r) + max_r − logits[r][targets[r]]
// for the grid.x rows of vocab logits each (row r at r·vocab): the negative
// log-likelihood of each row's target. The exponentials are taken and summed
// in double with the row maximum taken out, then rounded to f32 once, the
// value the host forms from the same logits. One workgroup per row (256
// threads, no dynamic workgroup memory), at most kHeadMaxRows rows; targets
// must lie in [0, vocab).
void k_batch_nll_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits, int vocab,
                        const int32_t* targets, float* out);

}  // namespace tolvex

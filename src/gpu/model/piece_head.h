// The head on every row of a prefill piece: what the evaluators (perplexity,
// KL divergence) read after a batched pass. The final streams of the piece's
// P rows stay in the batched streams (ws.d_Rb) until the next batched pass;
// from them the final hyper-connection mixer reads all P rows at once into
// d_xb, then lm_head runs over the wanted rows in blocks of at most 64 into
// the batched logits buffer (model/head_rows.h): a bf16 lm_head through
// k_head_bf16_rows (a block in one launch, the multi-row product's values),
// other formats 8 rows per multi-row product. Perplexity reduces each block on the device (`k_batch_nll`, its
// NLL values in the buffer's 65th row), so only 4 bytes per row reach the
// host; KL divergence copies the blocks' logits out.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvex {

struct GpuModel;

// Rows of one head block: the logits buffer's rows less the one that takes
// the NLL values.
inline constexpr int kPieceHeadBlock = 64;

// NLL (log-sum-exp minus the target's logit, rounded to f32 once) of rows
// first .. first + count − 1 of the last P-row piece; targets[i] belongs to
// row first + i. out is resized to count. Raises std::out_of_range when the
// rows do not lie inside a piece the batched buffers hold (1 ≤ P ≤
// maxbatch_cap, 0 ≤ first, 0 ≤ count, first + count ≤ P) and
// std::runtime_error "batch_nll: target %d out of vocabulary" for a target
// outside [0, vocab). Synchronises the host once per block.
void piece_nll(GpuModel& m, int P, int first, int count, const int32_t* targets, std::vector<float>& out);

// Logits of rows first .. first + count − 1 of the last P-row piece into out
// (count rows of vocab floats). Range failures as piece_nll's.
void piece_logits(GpuModel& m, int P, int first, int count, std::vector<float>& out);

}  // namespace tolvex

// The head on every row of a prefill piece (model/piece_head.h).
#include "model/piece_head.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/gpu_model.h"
#include "model/hc.h"
#include "model/hc_rows.h"
#include "model/head_rows.h"
#include "platform/hip_check.h"
#include "weights/bind.h"

namespace tolvex {

namespace {

// The sum is widened to 64 bits before the comparison, so a large first plus count cannot wrap and
// pass. For P = 10, first = 8 and count = 3 give 11 and throw, naming rows 8 .. 10; first = 10
// with count = 0 passes as an empty range.
void check_rows(const GpuModel& m, int P, int first, int count, const char* what) {
  if (P < 1 || P > m.maxbatch_cap || first < 0 || count < 0 || int64_t(first) + count > P)
    throw std::out_of_range(std::string(what) + ": rows " + std::to_string(first) + " .. " +
                            std::to_string(int64_t(first) + count - 1) + " of a " + std::to_string(P) +
                            "-row piece (at most " + std::to_string(m.maxbatch_cap) + " rows)");
}

// The final mixer over the piece's P rows into d_xb; lm_head bound.
WeightView mix_rows(GpuModel& m, int P) {
  static const std::string kMixer = "hyper_connection_mixer";
  const HcRowBufs bufs = m.hc_row_bufs();
  HcRowsCtx c{m, m.hp, m.hc_sw, bufs, m.hc_rows};
  const HcSite site = hc_site_bind(*m.store, m.hp, kMixer, m.hc_norm_dev(kMixer), false);
  hc_pre(c, site, P);
  return bound_weight(*m.store, "lm_head.weight");
}

// lm_head over k mixed rows x into logits: all k rows in one launch where the
// register-tiled kernel gives the multi-row product's values, else 8 rows per
// multi-row product.
void rows_logits(GpuModel& m, const WeightView& head, const float* x, float* logits, int k) {
  const uint64_t H = uint64_t(m.hp.hidden);
  if (!head_bf16_rows_apply(m, head, x, H, logits)) return head_rows_logits(m, head, x, H, logits, k);
  // The group count is rounded up, so a last, partly filled block of head rows still gets its own
  // group.
  k_head_bf16_rows_launch(dim3(unsigned((head.rows + kHeadBlockRows - 1) / kHeadBlockRows)), dim3(256), 0, m.stream,
                          reinterpret_cast<const uint16_t*>(head.data), head.rows, head.cols, x, H, logits, k);
}

}  // namespace

void piece_nll(GpuModel& m, int P, int first, int count, const int32_t* targets, std::vector<float>& out) {
  check_rows(m, P, first, count, "batch_nll");
  const int32_t V = m.vocab();
  // Every target is checked before out is resized or device work is queued, so a bad one leaves
  // out as it was.
  for (int i = 0; i < count; ++i)
    if (targets[i] < 0 || targets[i] >= V)
      throw std::runtime_error("batch_nll: target " + std::to_string(targets[i]) + " out of vocabulary");
  out.resize(size_t(count));
  if (count == 0) return;
  // All P rows are mixed even when few are wanted, so d_xb is indexed by the row's place in the
  // piece, while targets and out count from first.
  const WeightView head = mix_rows(m, P);
  const uint64_t H = uint64_t(m.hp.hidden);
  // The results start at row 64, just past the largest block, so the kernel does not overwrite
  // logits it still has to read.
  float* nll = m.dec.d_logits_b + uint64_t(kPieceHeadBlock) * uint64_t(V);
  for (int b = first; b < first + count; b += kPieceHeadBlock) {
    // With first = 10 and count = 150 the blocks start at 10, 74 and 138 and hold 64, 64 and 22
    // rows.
    const int k = std::min(kPieceHeadBlock, first + count - b);
    rows_logits(m, head, m.d_xb + uint64_t(b) * H, m.dec.d_logits_b, k);
    HIP_CHECK(hipMemcpyAsync(m.dec.d_argmax_arr, targets + (b - first), size_t(k) * sizeof(int32_t),
                             hipMemcpyHostToDevice, m.stream));
    k_batch_nll_launch(dim3(unsigned(k)), dim3(256), 0, m.stream, m.dec.d_logits_b, V, m.dec.d_argmax_arr, nll);
    HIP_CHECK(hipGetLastError());
    // The copy below is not queued on m.stream, so the wait must come first; the next block then
    // reuses the same buffers.
    HIP_CHECK(hipStreamSynchronize(m.stream));
    HIP_CHECK(hipMemcpy(out.data() + (b - first), nll, size_t(k) * sizeof(float), hipMemcpyDeviceToHost));
  }
}

void piece_logits(GpuModel& m, int P, int first, int count, std::vector<float>& out) {
  check_rows(m, P, first, count, "kld_logits");
  const uint64_t V = uint64_t(m.vocab());
  // The product is taken in 64 bits: 30000 rows of 100000 floats are already 3e9 elements, beyond
  // int32_t.
  out.resize(size_t(count) * V);
  if (count == 0) return;
  const WeightView head = mix_rows(m, P);
  const uint64_t H = uint64_t(m.hp.hidden);
  for (int b = first; b < first + count; b += kPieceHeadBlock) {
    const int k = std::min(kPieceHeadBlock, first + count - b);
    rows_logits(m, head, m.d_xb + uint64_t(b) * H, m.dec.d_logits_b, k);
    HIP_CHECK(hipStreamSynchronize(m.stream));
    HIP_CHECK(hipMemcpy(out.data() + uint64_t(b - first) * V, m.dec.d_logits_b, size_t(k) * V * sizeof(float),
                        hipMemcpyDeviceToHost));
  }
}

}  // namespace tolvex

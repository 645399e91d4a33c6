// The output head for several rows (model/head_rows.h).
#include "model/head_rows.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tolvex {

void head_logits(HcRowsCtx& c, const HcSite& mixer, const WeightView& lm_head, float* logits, int n) {
  if (n <= 0) return;
  if (n > kHeadMaxRows)
    throw std::out_of_range("head_logits: " + std::to_string(n) + " rows, at most " + std::to_string(kHeadMaxRows));
  hc_pre(c, mixer, n);
  const uint64_t H = uint64_t(c.hp.hidden), V = lm_head.rows;
  const float* x = c.m.d_xb;
  for (int r0 = 0; r0 < n; r0 += 8) {
    const int rows = std::min(8, n - r0);
    if (lm_head.gemvmr(c.m, x + uint64_t(r0) * H, logits + uint64_t(r0) * V, rows, H, false)) continue;
    for (int i = 0; i < rows; ++i) lm_head.gemv(c.m, x + uint64_t(r0 + i) * H, logits + uint64_t(r0 + i) * V);
  }
}

}  // namespace tolvex

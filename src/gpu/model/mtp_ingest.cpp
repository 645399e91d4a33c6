// The draft head's ingest of committed rows. This form runs the head's
// one-token step per row (no outputs asked for), which writes exactly the
// entries the drafts read: K, V and indexer rows at each position.
#include "model/gpu_model.h"

namespace tolvex {

void GpuModel::mtp_ingest(const float* rows, const int32_t* ids, int P, int base) {
  if (P < 1) return;
  const int64_t R = hp.hc_row();
  seq.mpos = base;
  for (int i = 0; i < P; ++i) mtp_step(rows + int64_t(i) * R, ids[i], nullptr, false);
}

}  // namespace tolvex

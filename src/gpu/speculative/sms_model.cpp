// The engine object's sampling buffers as the record the device top-k path
// takes (the only place that path reads the engine object).
#include "model/gpu_model.h"
#include "speculative/sms.h"

namespace tolvex {

SmsBuffers sms_buffers(GpuModel& m) {
  SmsBuffers b;
  b.stream = m.stream;
  b.vocab = m.vocab();
  b.d_logits_b = m.d_logits_b;
  b.d_ctrl = static_cast<int32_t*>(m.d_sm_ctrl);
  b.d_hist = reinterpret_cast<uint32_t*>(m.d_sm_hist);
  b.d_cand_ids = m.d_sm_cand_ids;
  b.d_cand_vals = m.d_sm_cand_vals;
  b.d_cand_n = m.d_sm_cand_n;
  b.d_bids = m.d_sm_bids;
  b.d_bvals = m.d_sm_bvals;
  b.d_hids = m.d_sm_hids;
  b.d_hvals = m.d_sm_hvals;
  b.d_pids = m.d_sm_pids;
  b.d_pvals = m.d_sm_pvals;
  b.d_pn = m.d_sm_pn;
  return b;
}

}  // namespace tolvex

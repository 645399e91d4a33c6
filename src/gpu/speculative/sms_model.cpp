// The engine object's sampling buffers as the record the device top-k path
// takes (the only place that path reads the engine object).
#include "model/gpu_model.h"
#include "speculative/sms.h"

namespace tolvex {

SmsBuffers sms_buffers(GpuModel& m) {
  SmsBuffers b;
  b.stream = m.stream;
  b.vocab = m.vocab();
  b.d_logits_b = m.dec.d_logits_b;
  b.d_ctrl = static_cast<int32_t*>(m.smp.d_sm_ctrl);
  b.d_hist = reinterpret_cast<uint32_t*>(m.smp.d_sm_hist);
  b.d_cand_ids = m.smp.d_sm_cand_ids;
  b.d_cand_vals = m.smp.d_sm_cand_vals;
  b.d_cand_n = m.smp.d_sm_cand_n;
  b.d_bids = m.smp.d_sm_bids;
  b.d_bvals = m.smp.d_sm_bvals;
  b.d_hids = m.smp.d_sm_hids;
  b.d_hvals = m.smp.d_sm_hvals;
  b.d_pids = m.smp.d_sm_pids;
  b.d_pvals = m.smp.d_sm_pvals;
  b.d_pn = m.smp.d_sm_pn;
  return b;
}

}  // namespace tolvex

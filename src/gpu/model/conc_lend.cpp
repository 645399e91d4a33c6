// Concurrent prefill lending: a long prefill chunk pauses between two layers
// and hands the device to the sequences waiting for it. The borrowers run in
// a small workspace of their own, so the chunk's activations (the rows of
// the layers done so far, a deferred hyper-connection write) stay untouched
// in the full one until the chunk resumes.
#include <cstdio>
#include <string>

#include "model/gpu_model.h"
#include "model/rope.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

void GpuModel::alloc_ws_small(int32_t R) {
  if (R < 1 || conc_armed) return;
  ws_small = make_workspace(std::min(R, maxbatch_cap));
  if (!conc_ref_ev) HIP_CHECK(hipEventCreate(&conc_ref_ev));
  if (!conc_end_ev) HIP_CHECK(hipEventCreate(&conc_end_ev));
  conc_rmax = R;
  conc_armed = true;
}

void GpuModel::conc_prefill_lend(int base, int P, int layer) {
  if (!conc_armed || !hooks.waiting_hook || ws_small_active || P <= conc_rmax) return;
  // Inside a speculative round the device is never lent: the borrower's
  // rounds would use the round buffers this one still needs.
  if (round_owner != 0) return;
  // The hipBLASLt expert route keeps state across the chunk's layers.
  if (sw.moe_lt_reachable(maxbatch_cap)) return;
  if (!hooks.waiting_hook(*this)) return;
  HIP_CHECK(hipEventRecord(conc_end_ev, stream));
  HIP_CHECK(hipEventSynchronize(conc_end_ev));
  float ms = 0.0f;
  HIP_CHECK(hipEventElapsedTime(&ms, conc_ref_ev, conc_end_ev));
  if (ms < conc_quantum_ms) return;

  std::fprintf(stderr, "%s [conc] prefill lends the CPU at L%d (base=%d, %.0f ms since last)\n", timestamp_now(), layer,
               base, double(ms));
  ++conc_lends;
  // What the chunk keeps between its layers outside the workspace: the bf16
  // activation cache key, the pending hyper-connection write, the chunk
  // markers. Binding sequences and exchanging workspaces forget them.
  const XBf16Key key = xbf16_key;
  const int pending = hc_rows.pending;
  const std::string pending_owner = hc_rows.pending_owner, fused_write_done = hc_rows.fused_write_done;
  const int32_t saved_chunk_base = chunk_base, saved_hc_state = hc_state, saved_ple_base = ple_pf_base;
  const bool stoppable = piece_stoppable, stopped = piece_stopped;
  auto restore = [&] {
    piece_stoppable = stoppable;
    piece_stopped = stopped;
    swap_workspace(ws_small);
    ws_small_active = false;
    xbf16_key = key;
    hc_rows.pending = pending;  // the cached bf16 injection weights stay as they are
    hc_rows.pending_owner = pending_owner;
    hc_rows.fused_write_done = fused_write_done;
    chunk_base = saved_chunk_base;
    hc_state = saved_hc_state;
    ple_pf_base = saved_ple_base;
  };
  swap_workspace(ws_small);
  ws_small_active = true;
  // The borrowers' passes read no stop of the lender's piece.
  piece_stoppable = piece_stopped = false;
  try {
    if (hooks.lend_hook) hooks.lend_hook(*this);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  // The borrowers moved the device's rotary base and cached rows.
  rope.cache_row = -1;
  ++rope.epoch;
  {
    RopeDev rd = rope_dev();
    rope_base_upload(rope, rd, base);
  }
  HIP_CHECK(hipEventRecord(conc_ref_ev, stream));
}

}  // namespace tolvex

// In-pass checkpoints (model/inpass.h): the backup and the per-chunk set-up.
#include "model/inpass.h"

#include "model/gpu_model.h"
#include "model/round_state.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

bool inpass_cut_route(const Switches& sw) { return sw.gdn_fused && !sw.gdn_loop && !sw.gdn_nosplit; }

float* backup_alloc(uint64_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = nullptr;
  HIP_CHECK(dev_malloc(&p, size_t(bytes)));
  return static_cast<float*>(p);
}

void alloc_state_backup(GpuModel& m) {
  CutBackup& b = m.cut;
  if (b.d_S) return;
  b.d_S = backup_alloc(uint64_t(m.ckpt_s_bytes));
  b.d_convst = backup_alloc(uint64_t(m.ckpt_conv_bytes));
  b.d_ring = backup_alloc(uint64_t(m.ckpt_ring_bytes));
  // Stays null when the sequence has no indexer buffer; prefill_ckpt_copy tests both pointers
  // before it copies.
  b.d_iraw = m.seq.d_iraw ? backup_alloc(uint64_t(m.ckpt_iraw_bytes)) : nullptr;
  b.d_R = backup_alloc(uint64_t(m.hp.hc_row()) * sizeof(float));
  b.d_miraw = m.seq.d_miraw ? backup_alloc(4 * uint64_t(m.hp.index_dim) * sizeof(float)) : nullptr;
}

void prefill_ckpt_copy(GpuModel& m, int start, int P) {
  SeqState& s = m.seq;
  // Cleared first, so each early return below leaves the chunk without a cut.
  s.cut_off = 0;
  // With start 512 and P 256, a cut at 512 belongs to the previous chunk, while one at 768 gives
  // cut_off 256, whose last token is row 255.
  if (s.cut_pos <= start || s.cut_pos > start + P) return;
  check_cut_owner(m);
  if (!m.cut.d_S || !inpass_cut_route(m.sw) || s.ngram_verify) return;
  s.cut_off = s.cut_pos - start;
  const CutBackup& b = m.cut;
  // Queued on the model's stream before the chunk's layers, so the copies hold the state from
  // before the chunk. The recurrent state d_S is not copied here.
  HIP_CHECK(hipMemcpyAsync(b.d_convst, s.d_convst, size_t(m.ckpt_conv_bytes), hipMemcpyDeviceToDevice, m.stream));
  HIP_CHECK(hipMemcpyAsync(b.d_ring, s.d_ring, size_t(m.ckpt_ring_bytes), hipMemcpyDeviceToDevice, m.stream));
  if (s.d_iraw && b.d_iraw)
    HIP_CHECK(hipMemcpyAsync(b.d_iraw, s.d_iraw, size_t(m.ckpt_iraw_bytes), hipMemcpyDeviceToDevice, m.stream));
}

}  // namespace tolvex

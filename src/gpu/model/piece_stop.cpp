// A stop inside a prompt piece (model/piece_stop.h).
#include "model/piece_stop.h"

#include "model/gpu_model.h"
#include "platform/hip_check.h"

namespace tolvex {

namespace {

// A null pointer on either side skips the copy, which makes the d_iraw section optional. The copy
// is only queued, so its order against the layers' work comes from the shared stream.
void copy(float* dst, const float* src, int64_t bytes, hipStream_t stream) {
  if (dst && src && bytes > 0)
    HIP_CHECK(hipMemcpyAsync(dst, src, size_t(bytes), hipMemcpyDeviceToDevice, stream));
}

}  // namespace

bool piece_backup_take(GpuModel& m) {
  PieceBackup& b = m.piece_bk;
  if (b.owner != 0) return false;
  // The buffers are allocated on the first take and reused by later ones.
  if (!b.d_S && !b.d_convst && !b.d_ring) {
    b.d_S = backup_alloc(uint64_t(m.ckpt_s_bytes));
    b.d_convst = backup_alloc(uint64_t(m.ckpt_conv_bytes));
    b.d_ring = backup_alloc(uint64_t(m.ckpt_ring_bytes));
    b.d_iraw = m.seq.d_iraw ? backup_alloc(uint64_t(m.ckpt_iraw_bytes)) : nullptr;
  }
  const SeqState& s = m.seq;
  copy(b.d_S, s.d_S, m.ckpt_s_bytes, m.stream);
  copy(b.d_convst, s.d_convst, m.ckpt_conv_bytes, m.stream);
  copy(b.d_ring, s.d_ring, m.ckpt_ring_bytes, m.stream);
  copy(b.d_iraw, s.d_iraw, m.ckpt_iraw_bytes, m.stream);
  b.owner = s.id;
  return true;
}

// Needs a successful take first. The position needs no undo here, since prefill_chunk advances it
// only after its last stop check.
void piece_undo(GpuModel& m, int P) {
  const PieceBackup& b = m.piece_bk;
  SeqState& s = m.seq;
  copy(s.d_S, b.d_S, m.ckpt_s_bytes, m.stream);
  copy(s.d_convst, b.d_convst, m.ckpt_conv_bytes, m.stream);
  copy(s.d_ring, b.d_ring, m.ckpt_ring_bytes, m.stream);
  copy(s.d_iraw, b.d_iraw, m.ckpt_iraw_bytes, m.stream);
  // prefill_chunk appends all P ids before its first layer runs, so 5000 entries with P = 3000
  // shrink to 2000.
  s.history.resize(s.history.size() - size_t(P));
  // A cut inside the piece was not reached.
  s.cut_off = 0;
  // What the layers left for the next layer of this piece.
  m.xbf16_key = XBf16Key{};
  m.hc_rows.pending = -1;
  m.hc_rows.pending_owner.clear();
  m.hc_rows.fused_write_done.clear();
  // Waits for the queued copies to land, because prefill frees the backup for another taker right
  // afterwards.
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

void piece_backup_release(GpuModel& m) { m.piece_bk.owner = 0; }

}  // namespace tolvex

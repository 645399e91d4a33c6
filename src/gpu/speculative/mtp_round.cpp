/*
 * Steps of a speculative round with the MTP head: drafting ids, running the pending token and its
 * drafts as one batch, and undoing the rows the model rejected. The sequence's state is changed in
 * place, so its ring and iraw are copied before the batch runs and the head's group after the
 * first draft step. After verification, rollback_rows brings the sequence to the last committed
 * row and mtp_repair does the same for the head. The copies are queued on the model's stream and
 * rely on its order.
 */
#include "speculative/mtp_round.h"

#include <algorithm>
#include <cstdio>

#include "model/gpu_model.h"
#include "model/ple.h"
#include "model/round_state.h"
#include "model/small_weights.h"
#include "platform/hip_check.h"
#include "platform/launch.h"
#include "speculative/finite.h"
#include "speculative/rounds.h"
#include "speculative/vgraph.h"

namespace tolvex {

namespace {

// The checkpoint block is laid out as S, conv, ring, iraw; backup_ring_iraw and rollback_rows must
// agree on these offsets.
int64_t ring_offset(const GpuModel& m) { return m.ckpt_s_bytes + m.ckpt_conv_bytes; }
int64_t iraw_offset(const GpuModel& m) { return ring_offset(m) + m.ckpt_ring_bytes; }

}  // namespace

void k_iraw_restore_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* snap,
                           const float* backup, float* iraw, int base, int last_pos, int rows, int dim) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t group = 4 * int64_t(dim);
    for (uint32_t l = 0; l < d.grid.x; ++l) {
      // With base 8 and last_pos 10, slots 0, 1 and 2 take snapshot rows 0, 1 and 2 (positions 8,
      // 9, 10), while slot 3 last held position 7, before the batch, and comes from the backup.
      for (int s = 0; s < 4; ++s) {
        // The newest position at or before last_pos that uses slot s.
        const int q = last_pos - (((last_pos - s) % 4) + 4) % 4;
        // Snapshots here are ordered layer first, then row, unlike the S and conv snapshots, which
        // are ordered row first.
        const float* src = q >= base && q - base < rows ? snap + (int64_t(l) * rows + (q - base)) * dim
                                                        : backup + int64_t(l) * group + int64_t(s) * dim;
        std::copy(src, src + dim, iraw + int64_t(l) * group + int64_t(s) * dim);
      }
    }
  });
}

void DepthAcceptance::print(const char* name) const {
  std::fprintf(stderr, "%s depth acc:", name);
  // Stopping at the first depth without drafts also keeps the division from meeting a zero total.
  for (int i = 0; i < 8 && tot[i] != 0; ++i) std::fprintf(stderr, " %d:%.3f", i + 1, double(acc[i]) / tot[i]);
  std::fprintf(stderr, "\n");
}

// Must run before the batch overwrites either buffer. S and conv are not copied, since
// rollback_rows takes them from the per-row snapshots.
void backup_ring_iraw(GpuModel& m) {
  check_round_state(m, "backup block");
  uint8_t* block = m.dec.d_ckpt;
  HIP_CHECK(hipMemcpyAsync(block + ring_offset(m), m.seq.d_ring, size_t(m.ckpt_ring_bytes), hipMemcpyDeviceToDevice,
                           m.stream));
  if (m.ckpt_iraw_bytes > 0 && m.seq.d_iraw)
    HIP_CHECK(hipMemcpyAsync(block + iraw_offset(m), m.seq.d_iraw, size_t(m.ckpt_iraw_bytes),
                             hipMemcpyDeviceToDevice, m.stream));
}

const float* hc_rows_to_f32(GpuModel& m, int n) {
  if (!m.sw.gr_bf16) return m.ws.d_Rb;
  const int64_t count = int64_t(n) * m.hp.hc_row();
  // The grid is rounded up to whole blocks of 256: 1000 values take 4 blocks, and the exact count
  // is passed along.
  k_bf16_to_f32_launch(dim3(uint32_t((count + 255) / 256)), dim3(256), 0, m.stream, m.rb_bf16(), m.ws.d_Rhatb,
                       uint64_t(count));
  HIP_CHECK(hipGetLastError());
  return m.ws.d_Rhatb;
}

void mtp_input_row(GpuModel& m, int a) { m.batch_row_to_f32(a, m.seq.d_R); }

void keep_head_group(GpuModel& m) {
  check_round_state(m, "head group copy");
  const size_t group_bytes = size_t(4) * size_t(m.hp.index_dim) * sizeof(float);
  if (m.seq.d_miraw)
    HIP_CHECK(hipMemcpyAsync(m.mtp.d_mring_ckpt, m.seq.d_miraw, group_bytes, hipMemcpyDeviceToDevice, m.stream));
}

// Needs g of at least 1, as the first id is written unconditionally. The group is kept after step
// one, which consumes the committed token `last`; later steps consume guesses that may be
// rejected.
void draft_mtp(GpuModel& m, int32_t last, int g, int32_t* draft) {
  const auto keep_group = [&] { keep_head_group(m); };
  if (m.sw.draft_desync) {
    int32_t* ids = m.dec.d_argmax_arr;
    m.mtp_step(m.seq.d_R, last, nullptr, true, nullptr, ids);
    keep_group();
    // Each step reads its input id from the device slot the previous step wrote, so the host waits
    // once, after the last step, instead of once per draft.
    for (int i = 1; i < g; ++i) m.mtp_step(m.mtp.d_mR, 0, nullptr, true, ids + i - 1, ids + i);
    HIP_CHECK(hipMemcpyAsync(draft, ids, size_t(g) * sizeof(int32_t), hipMemcpyDeviceToHost, m.stream));
    HIP_CHECK(hipStreamSynchronize(m.stream));
    return;
  }
  draft[0] = m.mtp_step(m.seq.d_R, last, nullptr, true);
  keep_group();
  for (int i = 1; i < g; ++i) draft[i] = m.mtp_step(m.mtp.d_mR, draft[i - 1], nullptr, true);
}

void verify_rows(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids) {
  try {
    SeqFlagGuard guard(m.seq.row_snapshots);
    if (vgraph_verify(m, tokens, base, ids)) {
      require_finite_rows(m, m.dec.d_logits_b, int(tokens.size()), base);
    } else {
      m.prefill(tokens, base, false, true);
      head_argmax(m, int(tokens.size()), ids);
    }
  } catch (...) {
    // A failed forward may have changed part of the state, so the sequence is reset before the
    // error goes on to the caller.
    m.reset_state();
    throw;
  }
}

void verify_rows_eager(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base) {
  try {
    SeqFlagGuard guard(m.seq.row_snapshots);
    m.prefill(tokens, base, true, true);
  } catch (...) {
    m.reset_state();
    throw;
  }
}

// Keeps rows 0 to c, the pending token and c accepted drafts, out of g + 1. H0 is the history
// length before the batch. With base 100, c 1 and g 4, positions 102 to 104 are undone and the
// next position is 102.
void rollback_rows(GpuModel& m, int32_t base, int c, int g, size_t H0) {
  check_round_state(m, "per-row snapshots");
  const int64_t G = m.hp.n_gdn();
  const size_t state = size_t(m.hp.gdn_state_floats()) * sizeof(float);
  const size_t conv = size_t(m.hp.gdn_conv_state_floats()) * sizeof(float);
  // Row c of the snapshots holds every gdn layer's state after that row.
  HIP_CHECK(hipMemcpyAsync(m.seq.d_S, reinterpret_cast<const uint8_t*>(m.mtp.d_Ssnap) + size_t(c) * G * state,
                           size_t(G) * state, hipMemcpyDeviceToDevice, m.stream));
  HIP_CHECK(hipMemcpyAsync(m.seq.d_convst, reinterpret_cast<const uint8_t*>(m.mtp.d_csnap) + size_t(c) * G * conv,
                           size_t(G) * conv, hipMemcpyDeviceToDevice, m.stream));
  if (m.ckpt_iraw_bytes > 0 && m.seq.d_iraw) {
    const float* backup = reinterpret_cast<const float*>(m.dec.d_ckpt + iraw_offset(m));
    k_iraw_restore_launch(dim3(uint32_t(m.hp.n_qsa())), dim3(128), 0, m.stream, m.mtp.d_iproj_snap, backup,
                          m.seq.d_iraw, base, base + c, kSnapshotRows, m.hp.index_dim);
    HIP_CHECK(hipGetLastError());
  }
  const size_t slot = size_t(m.hp.hc_row()) * sizeof(float);
  const uint8_t* ring = m.dec.d_ckpt + ring_offset(m);
  // Only slots written by rejected rows are put back; when every draft was accepted the loop does
  // nothing.
  for (int q = base + c + 1; q <= base + g; ++q) {
    const size_t off = size_t(q % kPleRingSlots) * slot;
    HIP_CHECK(hipMemcpyAsync(reinterpret_cast<uint8_t*>(m.seq.d_ring) + off, ring + off, slot,
                             hipMemcpyDeviceToDevice, m.stream));
  }
  // The forwards keep the history whether PLE is on or not: cutting it keeps
  // the real ids of the committed rows.
  m.seq.history.resize(H0 + size_t(c) + 1);
  // Row c becomes the input of the next round's first draft step.
  mtp_input_row(m, c);
  set_position(m, base + c + 1);
}

void mtp_repair(GpuModel& m, int32_t base, int c, int g, const int32_t* draft) {
  check_round_state(m, "head group copy");
  if (g > 0 && m.seq.d_miraw)
    HIP_CHECK(hipMemcpyAsync(m.seq.d_miraw, m.mtp.d_mring_ckpt, size_t(4) * size_t(m.hp.index_dim) * sizeof(float),
                             hipMemcpyDeviceToDevice, m.stream));
  if (c > 0) {
    // Row i is paired with draft[i], the token that followed it, so c rows need exactly the c
    // accepted drafts.
    m.mtp_ingest(hc_rows_to_f32(m, c), draft, c, base);
    return;
  }
  // Nothing was accepted: the head has consumed just the pending token, leaving it one behind the
  // sequence's base + 1.
  m.seq.mpos = base;
  HIP_CHECK(hipMemcpyAsync(m.seq.d_mpos, &m.seq.mpos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
}

}  // namespace tolvex

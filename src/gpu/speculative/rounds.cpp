/*
 * Runs the steps of a speculative decoding round on the model's GPU stream: saving and restoring
 * sequence state, computing head logits and their argmax for several rows, moving the position,
 * and handing accepted tokens to a callback. RoundScope claims the round state for its lifetime.
 * The state copies are only queued on the stream, while head_argmax and set_position wait for it
 * to drain.
 */
#include "speculative/rounds.h"

#include <stdexcept>

#include "model/argmax.h"
#include "model/gpu_model.h"
#include "model/hc_rows.h"
#include "model/head_rows.h"
#include "model/ple.h"
#include "model/round_state.h"
#include "platform/hip_check.h"
#include "speculative/finite.h"

namespace tolvex {

namespace {

// The block's four sections, each from where the previous one ends.
struct Section {
  void* live;
  int64_t bytes;
};

void copy_sections(GpuModel& m, bool to_block) {
  check_round_state(m, "backup block");
  const Section secs[4] = {{m.seq.d_S, m.ckpt_s_bytes},
                           {m.seq.d_convst, m.ckpt_conv_bytes},
                           {m.seq.d_ring, m.ckpt_ring_bytes},
                           {m.seq.d_iraw, m.ckpt_iraw_bytes}};
  uint8_t* block = m.dec.d_ckpt;
  for (const Section& s : secs) {
    // A skipped section takes no room in the block, so sizes and null pointers must match between
    // snapshot and restore or later offsets shift.
    if (s.bytes == 0 || !s.live) continue;
    if (to_block)
      HIP_CHECK(hipMemcpyAsync(block, s.live, size_t(s.bytes), hipMemcpyDeviceToDevice, m.stream));
    else
      HIP_CHECK(hipMemcpyAsync(s.live, block, size_t(s.bytes), hipMemcpyDeviceToDevice, m.stream));
    block += s.bytes;
  }
}

}  // namespace

void snapshot_state(GpuModel& m) { copy_sections(m, true); }
void restore_state(GpuModel& m) { copy_sections(m, false); }

void head_rows(GpuModel& m, int n) {
  if (n < 1 || n > kHeadMaxRows) throw std::out_of_range("head_rows: row count out of range");
  const HcRowBufs bufs = m.hc_row_bufs();
  HcRowsCtx c{m, m.hp, m.hc_sw, bufs, m.hc_rows};
  // The position must already include these n rows: at pos 100 with n = 4, row 0 is checked as
  // position 96.
  head_logits(c, m.weights.mixer, m.weights.lm_head, m.dec.d_logits_b, n);
  // Row r follows position pos - n + r (the pass just ran them).
  require_finite_rows(m, m.dec.d_logits_b, n, m.seq.pos - n);
}

void head_argmax(GpuModel& m, int n, int32_t* ids) {
  if (n < 1 || n > kHeadMaxRows) throw std::out_of_range("head_argmax: row count out of range");
  head_rows(m, n);
  argmax_rows(m.dec.d_logits_b, m.vocab(), n, m.dec.d_amx_cand, m.dec.d_argmax_arr, m.stream, m.argmax_one_block);
  HIP_CHECK(hipGetLastError());
  HIP_CHECK(hipMemcpyAsync(ids, m.dec.d_argmax_arr, size_t(n) * sizeof(int32_t), hipMemcpyDeviceToHost, m.stream));
  // The ids are valid on the host only after this wait.
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

RoundScope::RoundScope(GpuModel& m, int rows) : m_(m) {
  while (m.ws_small_active && rows > m.ws.cap && m.hooks.chunk_hook) m.hooks.chunk_hook(m);
  claim_round_state(m);
  // Kept so the destructor releases the sequence that was claimed, even if m.seq changes
  // meanwhile.
  owner_ = m.seq.id;
  exact_.emplace(m, rows);
}

RoundScope::~RoundScope() { release_round_state(m_, owner_); }

void set_position(GpuModel& m, int32_t pos) {
  m.seq.pos = pos;
  m.seq.ringpos = pos % kPleRingSlots;
  HIP_CHECK(hipMemcpyAsync(m.seq.d_pos, &m.seq.pos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
  HIP_CHECK(hipMemcpyAsync(m.seq.d_ringpos, &m.seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
  // The copies read the host fields, so they must finish before anyone changes those again.
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

// Returns how many draft tokens were kept, never counting the bonus. A refused token is not
// appended: with a = 3 and draft[1] refused, out gains draft[0] and the result is 1. stop is only
// ever set, so the caller must clear it first.
int commit_draft(const TokenCallback& on_token, const int32_t* draft, int a, int32_t bonus,
                 std::vector<int32_t>& out, bool& stop) {
  for (int i = 0; i < a; ++i) {
    if (on_token && !on_token(draft[i])) {
      stop = true;
      return i;
    }
    out.push_back(draft[i]);
  }
  if (on_token && !on_token(bonus)) {
    stop = true;
    return a;
  }
  out.push_back(bonus);
  return a;
}

}  // namespace tolvex

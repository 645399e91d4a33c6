// The pieces of a round drafted by the MTP head: the backup of the PLE ring
// and the indexer's open groups before the verify, drafting, the verify pass
// with per-row snapshots, the rollback to the committed rows, and the repair
// of the head's state. Every speculative driver that drafts with the head
// composes its rounds from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

struct GpuModel;

// Per-depth acceptance of the rounds drafted by the head: for each drafted
// depth how often it was drafted and how often accepted.
struct DepthAcceptance {
  int tot[8] = {}, acc[8] = {};
  // A round that drafted g tokens and accepted the first `accepted`.
  void add(int g, int accepted) {
    for (int i = 0; i < g && i < 8; ++i) {
      tot[i] += 1;
      if (i < accepted) acc[i] += 1;
    }
  }
  // "<name> depth acc: 1:0.800 2:0.650 ...", every depth drafted at least
  // once, then a newline, on standard error.
  void print(const char* name) const;
};

// The PLE ring (all slots) and, when the model has an indexer, the open
// groups into the backup block; asynchronous copies on the model's stream.
void backup_ring_iraw(GpuModel& m);

// n rows of the last batched pass's streams as f32: the rows themselves, or
// a widened copy (in ws.d_Rhatb) when the streams are bf16.
const float* hc_rows_to_f32(GpuModel& m, int n);

// Row a of the last batched pass becomes the one-token state seq.d_R.
void mtp_input_row(GpuModel& m, int a);

// The head's open indexer group as it stands after a round's first draft
// step, into mtp.d_mring_ckpt (mtp_repair puts it back).
void keep_head_group(GpuModel& m);

// g >= 1 draft ids from the head, starting from seq.d_R and `last`; chained
// steps read the previous id on the device (one host copy for all g) unless
// the switch says otherwise. The head's open group after the first step is
// kept in mtp.d_mring_ckpt.
void draft_mtp(GpuModel& m, int32_t last, int g, int32_t* draft);

// The verify pass of the tokens at `base` (per-row snapshots on), through the
// verify graphs when they may be used, else eagerly; ids[r] is the greedy id
// after row r. A pass that throws leaves the sequence reset to position 0.
void verify_rows(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids);

// The verify pass of a sampled round: per-row snapshots on, always eager
// (the sampled rounds read every row's logits, not the verify graphs' ids),
// with the prefill's own head on the last row; the rows' logits are the
// caller's (head_rows). A pass that throws leaves the sequence reset.
void verify_rows_eager(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base);

// Back to the state after row c of a verify of g drafts at `base`: gdn and
// convolution states from the snapshots, open indexer groups rebuilt, PLE
// ring slots of the dropped rows restored, history cut to H0 + c + 1 (its
// real ids), position base + c + 1, seq.d_R = row c.
void rollback_rows(GpuModel& m, int32_t base, int c, int g, size_t H0);

// The head level again after a round that drafted g tokens and committed c
// of them: its open group as after the first draft step (when g > 0), then
// the c accepted rows ingested at `base` (or its position set to base).
void mtp_repair(GpuModel& m, int32_t base, int c, int g, const int32_t* draft);

// Rebuilds each attention layer's open 4-token indexer group as it stands
// after position last_pos: slices of positions from base on come from the
// projection snapshots (row = position - base, rows of them), earlier ones
// from the backup taken before the verify. grid.x = attention layers.
void k_iraw_restore_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* snap,
                           const float* backup, float* iraw, int base, int last_pos, int rows, int dim);

}  // namespace tolvex

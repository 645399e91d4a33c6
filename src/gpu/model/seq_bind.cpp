// Binding a sequence and exchanging the batched workspace.
//
// Everything of one sequence lives in SeqState, so binding is one exchange of
// records; what must follow it is forgetting the caches that were keyed to
// the previous sequence's buffers or positions. The batched workspace is one
// record too: a smaller twin for a waiting request's rounds is carved from
// the same plan at another batch cap and exchanged whole.
#include <stdexcept>
#include <string>
#include <utility>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/arena.h"

namespace tolvex {

void GpuModel::sync_gemm_view() {
  d_xb = ws.d_xb;
  d_Rhatb = ws.d_Rhatb;
  d_xbf16 = ws.d_xbf16;
  d_xbf16b = ws.d_xbf16b;
  d_Rhatbf16 = ws.d_Rhatbf16;
  xbf16_cap = ws.xbf16_cap;
  xbf16b_cap = ws.xbf16b_cap;
  xbf16_key = XBf16Key{};
  hc_rows.pending = -1;
  hc_rows.pending_owner.clear();
  hc_rows.fused_write_done.clear();
}

void GpuModel::bind_seq(SeqState& other) {
  HIP_CHECK(hipStreamSynchronize(stream));
  swap_seq_state(seq, other);
  // Caches keyed to the sequence: the bf16 copy of the batched activations,
  // the rotary rows uploaded for its positions, a pending hyper-connection
  // write of its last chunk.
  xbf16_key = XBf16Key{};
  rope.cache_row = -1;
  ++rope.epoch;
  hc_rows.pending = -1;
  hc_rows.pending_owner.clear();
  hc_rows.fused_write_done.clear();
  if (graphs_ready && !seq.graph_a) capture_decode_graphs();
}

SeqState GpuModel::new_sequence() {
  SeqState fresh;
  fresh.drafter = NgramDrafter(sw.run);
  // Carve into the live record's members (the plan's accessors name them),
  // then hand the new record back.
  swap_seq_state(seq, fresh);
  try {
    for (const BufSpec& b : plan) {
      if (!b.per_seq || !b.slot) continue;
      void** slot = b.slot(*this);
      HIP_CHECK(arena_alloc(slot, b.bytes, b.tag.c_str(), &own_device));
      HIP_CHECK(hipMemset(*slot, 0, b.bytes));
    }
    if (kv_paged) {
      seq.page_table.ids.assign(size_t(pages_per_seq), pool_pages);
      seq.page_table.mapped = 0;
      HIP_CHECK(hipMemcpy(seq.d_ptab, seq.page_table.ids.data(), size_t(pages_per_seq) * 4, hipMemcpyHostToDevice));
    }
  } catch (...) {
    swap_seq_state(seq, fresh);
    throw;
  }
  swap_seq_state(seq, fresh);
  return fresh;
}

void GpuModel::swap_workspace(Workspace& other) {
  HIP_CHECK(hipStreamSynchronize(stream));
  std::swap(ws, other);
  ws_swapped = !ws_swapped;
  sync_gemm_view();
}

Workspace GpuModel::make_workspace(int32_t cap) {
  if (cap < 1 || cap > maxbatch_cap)
    throw std::runtime_error("make_workspace: " + std::to_string(cap) + " rows outside [1, " +
                             std::to_string(maxbatch_cap) + "]");
  PlanInputs in = plan_inputs(hp, sw, maxctx, store->tensors.count("mtp.fc_hidden.weight") != 0);
  in.maxbatch_cap = cap;
  const std::vector<BufSpec> twin_plan = plan_buffers(in);
  // The twin starts as the model's own (sharing the routes' scratch); its row
  // buffers are carved into the live record's members, then exchanged out.
  Workspace twin = ws;
  twin.cap = cap;
  std::swap(ws, twin);
  try {
    for (const BufSpec& b : twin_plan) {
      if (!b.workspace || !b.slot) continue;
      HIP_CHECK(arena_alloc(b.slot(*this), b.bytes, b.tag.c_str(), &own_device));
    }
  } catch (...) {
    std::swap(ws, twin);
    throw;
  }
  std::swap(ws, twin);
  if (const BufSpec* b = plan_find(twin_plan, "&d_xbf16")) twin.xbf16_cap = b->bytes / 2;
  if (const BufSpec* b = plan_find(twin_plan, "&d_xbf16b")) twin.xbf16b_cap = b->bytes / 2;
  if (const BufSpec* b = plan_find(twin_plan, "&d_guvb")) twin.guvb_bytes = b->bytes;
  return twin;
}

}  // namespace tolvex

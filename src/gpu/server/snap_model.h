// The one place where the checkpoint and snapshot stores reach into the
// model: its state sizes (from the shape record and the switches the model was
// built with), the device addresses of the live sequence's state and KV
// cache, and the few sequence operations a restore needs. Everything else in
// the stores works on these plain records, so the stores do not depend on how
// the model groups its members.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hparams.h"
#include "model/kv_pages.h"
#include "model/seq_state.h"
#include "platform/hip_runtime.h"

namespace tolvex {

struct GpuModel;

// Sizes of one sequence's saved state, all from the model's shape record.
struct SnapShape {
  int32_t layers = 0;         // decoder layers
  int32_t attn_layers = 0;    // A: sparse-attention layers (layers / 4)
  int32_t gdn_layers = 0;     // layers - A
  int32_t kv_layers = 0;      // KV slots: A, or A + 1 with the MTP layer
  int64_t kv_width = 0;       // values of one K or V row (KV heads x head dimension)
  int64_t index_dim = 0;      // floats of one indexer group key
  int32_t elem = 4;           // bytes of one KV value: 4 (f32 cache) or 2 (bf16)
  bool indexer = false;       // the indexer group keys exist
  bool mtp = false;           // the MTP layer exists (kv_layers > A)
  bool has_miraw = false;     // the MTP layer keeps a partial indexer group
  bool paged = false;
  int32_t maxctx = 0;
  int32_t image_token = 0, video_token = 0;
  uint64_t s_bytes = 0;       // every gdn layer's recurrent state
  uint64_t conv_bytes = 0;    // every gdn layer's convolution history (conv channels x (taps - 1))
  uint64_t ring_bytes = 0;    // the PLE ring: 9 stream rows
  uint64_t iraw_bytes = 0;    // partial indexer groups, 0 without the indexer
  uint64_t r_bytes = 0;       // one stream row (the MTP layer's input)
  uint64_t miraw_bytes = 0;   // the MTP layer's partial group, 0 without it

  int64_t row_bytes() const { return kv_width * elem; }
  int64_t group_bytes() const { return index_dim * 4; }
};

// Device addresses of the live sequence's state and of the KV arrays. A
// layer's K, V and group rows start at base + layer x rows-per-layer x row size.
struct SnapDev {
  float *d_S = nullptr, *d_convst = nullptr, *d_ring = nullptr, *d_iraw = nullptr;
  float *d_R = nullptr, *d_miraw = nullptr;
  int32_t *d_pos = nullptr, *d_ringpos = nullptr, *d_mpos = nullptr;
  uint8_t *k = nullptr, *v = nullptr;  // the cache of the model's element size
  uint8_t* ik = nullptr;               // f32 group keys, or null
  uint16_t* ikh = nullptr;             // their f16 twins, or null
  uint16_t* vcb = nullptr;             // bf16 V rows (for the transposed groups)
  uint16_t* vcbt = nullptr;            // transposed V groups, or null
  int32_t* d_ptab = nullptr;           // live device page table (paged only)
  int64_t kv_rows = 0;                 // token rows per KV layer
  int64_t ik_rows = 0;                 // group rows per KV layer
  int64_t vt_groups = 0;               // transposed groups per attention layer
  hipStream_t stream = nullptr;
};

// The live sequence's host-side position record.
struct SnapSeq {
  int32_t pos = 0, ringpos = 0, mpos = 0;
  bool head_tracks = false;  // the head's rows are the sequence's state (SeqState::head_tracks)
};

// The live prompt's image state: M-RoPE active, the patches' hash and grids.
struct SnapImages {
  bool mrope = false;
  uint64_t img_hash = 0;
  std::vector<MropeTriple> grids;
  std::vector<uint64_t> ids;  // identity of each image run of the sequence
};

SnapShape snap_shape(const GpuModel& m);
SnapDev snap_dev(GpuModel& m);
SnapSeq snap_seq(const GpuModel& m);
SnapImages snap_images(const GpuModel& m);
const std::vector<int64_t>& snap_history(const GpuModel& m);
// What the model fingerprint takes from the model: its shape and the PLE flag.
const ModelHparams& snap_hparams(const GpuModel& m);
bool snap_ple_on(const GpuModel& m);
// The paging context of the live sequence (paging 0 when unpaged).
KvPageCtx snap_page_ctx(GpuModel& m);
KvPagePool& snap_pool(GpuModel& m);
// Installs the first KV reclaim hook.
void snap_set_evict_hook(GpuModel& m, bool (*hook)(GpuModel&));

// Empties the live sequence (positions, history, state, pages).
void snap_reset(GpuModel& m);
// After the state was written: the sequence is `ids` at position ids.size()
// with the given ring slot (host record, device words, history).
void snap_set_seq(GpuModel& m, const std::vector<int32_t>& ids, int32_t ringpos);
// The identity of each image run of the live sequence.
void snap_set_image_ids(GpuModel& m, const std::vector<uint64_t>& ids);
// The MTP layer's position, host and device.
void snap_set_mpos(GpuModel& m, int32_t mpos);

// The positions the live sequence's head lacks (its kept rows, which are
// part of the sequence's state): the positions without a row, then the kept
// rows (four streams each, f32) with the token after each.
struct SnapHeadRows {
  int32_t gap = 0;
  std::vector<float> rows;
  std::vector<int32_t> ids;
  std::vector<uint8_t> small;  // SeqState::kept_small
  // The turns the conversation had served and their tokens (SeqState::turns,
  // turn_tokens): what its head's catch-up is weighed against.
  int32_t turns = 0;
  int64_t turn_tokens = 0;
  int64_t count() const { return int64_t(ids.size()); }
};
// The head's kept rows, at most `max_rows` of them (the older ones beyond
// that counted in the gap); false when they do not bring the head to the
// sequence's position as it stands (rows deferred for an ingest, a head
// ahead of the sequence): its state then does not go with a checkpoint.
bool snap_head_rows(const GpuModel& m, SnapHeadRows& out, int64_t max_rows);
// After the head's position was restored: the positions it lacks.
void snap_set_head_rows(GpuModel& m, const SnapHeadRows& in);

}  // namespace tolvex

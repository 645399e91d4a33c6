// In-pass checkpoints: the state of the live sequence as of a cut position
// that lies inside a prefill chunk, taken while the chunk runs, so that a
// long prompt is prefilled once and still leaves a checkpoint at the cut.
//
// While a chunk covers the armed cut (`seq.cut_pos`), `seq.cut_off` holds the
// cut's row offset within the chunk plus 1 (1..P; the last token before the
// cut is row cut_off − 1), and every layer that owns a recurrent section also
// brings that section's backup to the cut: each gdn layer its recurrent state
// and convolution history, each sparse-attention layer's indexer its open
// 4-token group, the PLE block its ring; after the layer loop the chunk copies
// the cut row's streams (as f32) and marks the cut taken. A cut at a chunk's
// first position is the previous chunk's last row (cut_off = P there). The
// backup is shared by every sequence: one armed cut at a time (`cut_armed`).
#pragma once

#include "core/switches.h"

namespace tolvex {

struct GpuModel;

// The backup buffers (device), one set per model, made on first use.
struct CutBackup {
  float* d_S = nullptr;       // every gdn layer's recurrent state
  float* d_convst = nullptr;  // every gdn layer's convolution history
  float* d_ring = nullptr;    // the PLE ring
  float* d_iraw = nullptr;    // open indexer groups (null without an indexer)
  float* d_R = nullptr;       // the cut row's streams, f32
  float* d_miraw = nullptr;   // the MTP layer's open group (null without it)
  uint64_t owner = 0;         // the sequence that armed the cut (0: none)
};

// The batched layers can bring their state to a row inside a chunk: the gdn
// layers scan with the fused route (the per-row, unsplit and split scans
// have no cut copy). A sequence in n-gram verify mode takes none either.
bool inpass_cut_route(const Switches& sw);

// A tracked device allocation of `bytes` for a state backup (null for 0).
float* backup_alloc(uint64_t bytes);

// Allocates the backup once (tracked device allocations); later calls return.
void alloc_state_backup(GpuModel& m);

// At the start of every chunk [start, start + P): sets seq.cut_off (cut_pos −
// start when start < cut_pos ≤ start + P, else 0) and, when the chunk covers
// the cut, copies the live convolution history, ring and open indexer groups
// into the backup (the state before the chunk, which the layers bring
// forward). Nothing is armed (cut_off stays 0, so the cut is missed) when the
// backup does not exist or the layers' routes cannot take a cut.
void prefill_ckpt_copy(GpuModel& m, int start, int P);

}  // namespace tolvex

// A stop inside a prompt piece. A server prompt's piece is long (one layer
// of it takes about as long as kStopPieceRows rows of the whole model), so a
// cancel or a client gone is read between its layers and between their
// halves too; a piece stopped there is undone: the recurrent sections it advanced (every gdn layer's
// state and convolution history, the PLE ring, the indexers' open groups)
// go back to what they held before it, copied aside when it began, and its
// ids leave the history. What it wrote at its own positions (keys, values,
// indexer keys) lies past the sequence's end and is written again.
#pragma once

#include <cstdint>

namespace tolvex {

struct GpuModel;

// The copy, one set per model (device), made on first use: a piece that
// borrows the device from inside another's (lending) finds it taken and is
// stopped between pieces only.
struct PieceBackup {
  float* d_S = nullptr;
  float* d_convst = nullptr;
  float* d_ring = nullptr;
  float* d_iraw = nullptr;
  uint64_t owner = 0;  // the sequence whose piece holds it (0: free)
};

// Copies the live sequence's recurrent sections aside before a piece; false
// (nothing copied) while another sequence's piece holds the copy.
bool piece_backup_take(GpuModel& m);
// Puts them back and drops the piece's P ids from the history: the sequence
// is again what it was before the piece.
void piece_undo(GpuModel& m, int P);
// The piece is over: the copy is free.
void piece_backup_release(GpuModel& m);

}  // namespace tolvex

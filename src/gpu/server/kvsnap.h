// Snapshot capture, restore and lookup: a live prefix copied from the model
// into a checkpoint file image (`kvsnap_capture`), its missing page files
// captured and everything queued for the writer (`kvsnap_capture_pages_for`),
// the best stored prefix of a prompt found (`kvsnap_find`) and rebuilt in the
// model (`kvsnap_restore`).
//
// A stored prefix of n tokens is F = (n - 1) / 256 full pages, each in a page
// file shared by every prefix that contains it, and one checkpoint file with
// the keys of those pages, the tail (tokens 256F .. n - 1 with their KV rows)
// and the recurrent state at position n.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/kv_pages.h"
#include "model/seq_state.h"
#include "server/kvsnap_store.h"

namespace tolvex {

struct GpuModel;

namespace kvsnap {

// One captured checkpoint: its index entry, its file image, its capture time.
struct Cap {
  std::shared_ptr<CkEnt> entry;
  HostBuf buf;
  double capture_s = 0;
};

}  // namespace kvsnap

// The store's geometry and fingerprints for this model, then `kvsnap_open`.
bool kvsnap_open_model(kvsnap::Store& st, kvsnap::Cfg& cfg, GpuModel& m, const std::vector<std::string>& weight_files,
                       const std::string& vision_file);

// Copies rows [a, b) of one layer's region between the cache and host memory
// (direction 0: device to host, 1: host to device), c rows per KV page, d bytes
// a row, one copy per run of physically consecutive pages. After a failed copy
// none follows; true when every copy succeeded.
bool kv_runs_copy(const KvPageCtx& c, int dir, uint8_t* base, uint8_t* host, int a, int b, int per, int64_t d);

// The key seed of the live prefix `ids`: with the model's M-RoPE state active
// and an image or video placeholder among the ids, the images' seed; else the
// model fingerprint.
uint64_t kvsnap_prefix_seed(const kvsnap::Store& st, GpuModel& m, const std::vector<int32_t>& ids);

void kvsnap_capture(kvsnap::Store& st, GpuModel& m, const std::vector<int32_t>& ids, bool with_mtp,
                    std::vector<kvsnap::Cap>& caps);
void kvsnap_capture_pages_for(kvsnap::Store& st, GpuModel& m, const std::vector<int32_t>& ids,
                              std::vector<kvsnap::Cap>& caps);
void kvsnap_capture_pages(kvsnap::Store& st, GpuModel& m, const std::vector<int32_t>& ids,
                          std::vector<kvsnap::Cap>& caps, uint64_t seed);

// The longest persisted checkpoint that is a proper prefix of the prompt,
// under either seed (the prompt's, and the model fingerprint when the prompt
// has images); its `users` raised. Null when none, when the store is off or
// the prompt has fewer than two tokens.
std::shared_ptr<kvsnap::CkEnt> kvsnap_find(kvsnap::Store& st, const std::vector<int32_t>& prompt, bool has_images,
                                           uint64_t image_hash, const std::vector<MropeTriple>& grids);

// Rebuilds the first e->tokens tokens of the prompt from e's files and lowers
// e's `users`. A failure leaves the sequence either as it was (caught before
// the model is touched) or reset, never partly rewritten.
bool kvsnap_restore(kvsnap::Store& st, GpuModel& m, const std::shared_ptr<kvsnap::CkEnt>& e,
                    const std::vector<int32_t>& prompt, std::vector<int32_t>& out_ids, bool* mtp_live);

}  // namespace tolvex

// In-memory recurrent-state checkpoints ("rckpt"): copies of the complete
// recurrent state of chosen prefixes in pinned host memory, so a prompt that
// begins with an earlier sequence continues from it without prefilling it
// again. An entry holds the prefix's ids, the state sections, the positions,
// in paged-KV mode one reference to each KV page of the prefix, optionally
// the MTP layer's state, and for vision prompts the images' identity.
//
// One store per process, bound to the model of its first save. No lock of its
// own: saves, lookups, restores and evictions run on the thread that holds the
// model's GPU turn (the pool hook runs inside the page operation of that
// thread); the pre-allocation thread touches only the pinned free list.
#pragma once

#include <cstdint>
#include <vector>

#include "core/switches.h"
#include "model/seq_state.h"
#include "server/snap_model.h"
#include "weights/alloc.h"
#include "weights/globals.h"

namespace tolvex {

struct GpuModel;

struct RckptCfg {
  bool on = true;        // TOLVEX_RCKPT (off with a maximum of 0)
  int32_t max = 8;       // TOLVEX_RCKPT_MAX: most entries kept
  int32_t min = 4096;    // TOLVEX_RCKPT_MIN: shortest prefix saved
  bool sync = false;     // TOLVEX_RCKPT_SYNC: synchronous copies, no pre-allocation
  bool hash = false;     // TOLVEX_RCKPT_HASH: a hash line per save
};
RckptCfg rckpt_cfg_from(const EngineSwitches& e, const SnapSwitches& s);
// Sets the store's settings (at start-up, before the first save).
void rckpt_configure(const RckptCfg& cfg);

constexpr int64_t kRckptKeptBytes = int64_t(256) << 20;

struct RckptEntry {
  std::vector<int32_t> ids;
  int32_t pos = 0;
  int32_t ringpos = 0;
  PinnedBuf S, conv, ring, iraw;
  std::vector<int32_t> pages;  // one reference each (paged KV only)
  bool mtp = false;
  int32_t mpos = 0;
  PinnedBuf mR, miraw;
  // The positions the head lacked (its kept rows: part of the sequence's
  // state, so a conversation resumed from the entry catches its head up as
  // it would have without the detour).
  SnapHeadRows head;
  bool vision = false;
  uint64_t img_hash = 0;
  std::vector<MropeTriple> grids;
  // The identity of each image run that begins in the prefix: with the ids,
  // what the entry is the state of.
  std::vector<uint64_t> images;

  RckptEntry() = default;
  RckptEntry(RckptEntry&&) = default;
  RckptEntry& operator=(RckptEntry&&) = default;
  // Releases the entry's page references.
  void unpin_pages();
};

bool rckpt_enabled();
// Starts the thread that pre-allocates max + 2 sets of pinned buffers.
void rckpt_prewarm_start(GpuModel& m, bool with_mtp);
// Saves the model's state as the checkpoint of ids (ids.size() must be the
// position); true when the prefix is stored afterwards (new or already there).
// The head's state goes with it (with_mtp, or a sequence whose head rows are
// its state): its position, open group and the rows it lacks, whose copies
// take at most kRckptKeptBytes over the whole store (an entry past that
// counts its oldest rows as positions without a row).
bool rckpt_save(GpuModel& m, const std::vector<int32_t>& ids, bool with_mtp);
// The index of the longest usable entry that is a proper prefix of prompt
// and whose images are the request's (`request_images`, one identity per
// image run of the prompt), -1 when none. `history` and `held_images` are
// the live sequence's (unpaged entries it no longer backs are dropped first).
int rckpt_find_prefix(const std::vector<int32_t>& prompt, const std::vector<int64_t>& history,
                      const std::vector<uint64_t>& held_images, const std::vector<uint64_t>& request_images);
// Puts entry index back into the model (its image identities too). A
// failure resets the sequence.
bool rckpt_restore(GpuModel& m, int index, std::vector<int32_t>& out_ids, bool* mtp_restored);
// The first KV reclaim hook: evicts the oldest entry.
bool rckpt_evict_for_pool(GpuModel& m);
void rckpt_evict_oldest();
// Drops entries the unpaged KV cache can no longer back: those whose ids do
// not begin the live history or whose images are not the live sequence's.
void rckpt_prune(const std::vector<int64_t>& history, const std::vector<uint64_t>& held_images);

// The entries, oldest first (for the server's reports and tests).
size_t rckpt_count();
const RckptEntry& rckpt_entry(size_t index);
// Evicts every entry and unbinds the model (before the bound model goes).
void rckpt_clear();
// Device-to-host copies made by saves so far (a duplicate save makes none).
uint64_t rckpt_copies();

}  // namespace tolvex

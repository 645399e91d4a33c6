// The server's prefix store: everything a request may resume from instead of
// computing its prompt again — the slot's live sequence, the in-memory
// checkpoints and the on-disk snapshot store — and the identity of a
// request's images that decides whether a stored prefix matches. Admission
// asks it for the longest usable prefix; the prefill hands it the states to
// keep (at cut points and at the request's end).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/switches.h"
#include "engine/engine.h"
#include "model/seq_state.h"
#include "platform/env.h"
#include "server/kvsnap.h"
#include "server/protocol.h"
#include "server/server_log.h"
#include "server/slots.h"

namespace tolvex {
struct GpuModel;
}

namespace tolvex::serve {

// The identity of a request's images: FNV-1a 64 over the raw bytes of the
// first min(count, limit) arrays in order; 0 when that count is 0. It equals
// the image key the vision staging records for the live sequence.
uint64_t image_hash(const std::vector<std::vector<float>>& arrays, size_t limit);

// What the store needs of a request to find its prefix.
struct PrefixQuery {
  int64_t id = 0;
  const std::vector<int32_t>* prompt = nullptr;
  const std::vector<Grid>* mrope = nullptr;  // empty: no M-RoPE positions
  const std::vector<std::vector<float>>* images = nullptr;
  int32_t image_token = 248056, video_token = 248057;
  bool vision_nocont = false;  // TOLVEX_VISION_NOCONT: a prompt with images never continues the live sequence
};

class PrefixStore {
 public:
  PrefixStore(ServerLog& log, const os::EnvSource& env) : log_(log), env_(env) {}

  // The switches (at start-up, before the slots).
  void configure();
  // The on-disk store (after the listening line); off without a model.
  void open(GpuModel* m, const std::vector<std::string>& weight_files, const std::string& vision_file);
  // The writer finishes what is queued; the checkpoints hold pages of the model.
  void close(GpuModel* m);

  const SnapSwitches& switches() const { return sw_; }
  bool snapshots_on() const { return !cfg_.dir.empty(); }

  // Requests in flight (KVSYNC waits until none is).
  void add_inflight() { kvsnap_add_inflight(store_); }
  void release_inflight() { kvsnap_release_inflight(store_); }
  kvsnap::SyncReport sync() { return kvsnap_sync(store_); }

  // Makes the model hold the longest usable prefix of the prompt on the
  // slot: the slot's live ids when they are a proper prefix (and its images
  // agree), else the longest in-memory checkpoint, else the best snapshot,
  // else a fresh state. The slot's live ids and draft-head flag follow; the
  // result is the count of prompt ids not computed again.
  int64_t resume(Engine& eng, GpuModel* m, const PrefixQuery& q, ServeSlot& s);

  // The prompt cut points a request asks for that lie past the reused ids
  // and before the prompt's end, at least the snapshot minimum, ascending.
  std::vector<int64_t> cut_points(const GenReq& r, int64_t reused) const;
  // The state at a cut: an in-memory checkpoint and, with snapshots on, a
  // capture kept until the request ends.
  // `mark` times each part (the request's phase timing).
  void save_cut(GpuModel& m, const std::vector<int32_t>& live, bool head, std::vector<kvsnap::Cap>& caps,
                const std::function<void(const char*)>& mark);
  // At the request's end: the sequence the slot holds when long enough, and
  // the pages every capture of the request needs, queued for the writer.
  void capture_end(GpuModel& m, const ServeSlot& s, std::vector<kvsnap::Cap>& caps);
  kvsnap::Store* store_for_captures() { return snapshots_on() ? &store_ : nullptr; }

 private:
  int64_t live_prefix(GpuModel* m, const PrefixQuery& q, const ServeSlot& s, const std::vector<uint64_t>& req_images);
  int64_t stored_prefix(GpuModel* m, const PrefixQuery& q, ServeSlot& s, const std::vector<uint64_t>& req_images);

  ServerLog& log_;
  const os::EnvSource& env_;
  SnapSwitches sw_;
  kvsnap::Cfg cfg_;
  kvsnap::Store store_;
};

}  // namespace tolvex::serve

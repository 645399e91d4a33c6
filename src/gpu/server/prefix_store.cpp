#include "server/prefix_store.h"

#include <algorithm>
#include <chrono>

#include "model/gpu_model.h"
#include "platform/timestamp.h"
#include "server/image_identity.h"
#include "server/rckpt.h"
#include "speculative/round_costs.h"

namespace tolvex::serve {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<MropeTriple> grids_of(const std::vector<Grid>& mrope) {
  std::vector<MropeTriple> grids;
  for (const Grid& g : mrope) grids.push_back({g.t, g.h, g.w});
  return grids;
}

}  // namespace

uint64_t image_hash(const std::vector<std::vector<float>>& arrays, size_t limit) {
  const size_t n = std::min(arrays.size(), limit);
  if (n == 0) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arrays[i].data());
    for (size_t k = 0; k < arrays[i].size() * sizeof(float); ++k) {
      h ^= p[k];
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

void PrefixStore::configure() { sw_ = read_snap_switches(env_); }

void PrefixStore::open(GpuModel* m, const std::vector<std::string>& weight_files, const std::string& vision_file) {
  cfg_ = kvsnap::cfg_from(sw_);
  if (!sw_.message.empty()) log_("%s", sw_.message.c_str());
  if (!m) cfg_.dir.clear();
  if (cfg_.dir.empty()) return;
  log_("kvsnap: dir %s, cap %.1f GB, min %zu tokens\n", kvsnap::kvsnap_shown_dir(cfg_.dir).c_str(),
       double(cfg_.cap_bytes) / 1073741824.0, size_t(cfg_.min_tokens));
  kvsnap_open_model(store_, cfg_, *m, weight_files, vision_file);
}

void PrefixStore::close(GpuModel* m) {
  kvsnap_close(store_);
  if (m) rckpt_clear();
}

int64_t PrefixStore::resume(Engine& eng, GpuModel* m, const PrefixQuery& q, ServeSlot& s) {
  const std::vector<uint64_t> req_images = image_identities(grids_of(*q.mrope), *q.images);
  int64_t reused = live_prefix(m, q, s, req_images);
  if (reused == 0) {
    s.live.clear();
    s.mtp_live = 0;
    reused = stored_prefix(m, q, s, req_images);
    if (reused == 0) eng.reset_state();
  }
  // From here on the sequence is this prompt's: a refusal later keeps the
  // reused prefix, whose images are the first of these.
  if (m) m->seq.img_ids = req_images;
  return reused;
}

// The slot's live ids name the state the model holds; a proper prefix of the
// prompt is kept and only the rest is prefilled.
int64_t PrefixStore::live_prefix(GpuModel* m, const PrefixQuery& q, const ServeSlot& s,
                                 const std::vector<uint64_t>& req_images) {
  const std::vector<int32_t>& prompt = *q.prompt;
  if (s.live.empty() || s.live.size() >= prompt.size() || !std::equal(s.live.begin(), s.live.end(), prompt.begin()))
    return 0;
  const int64_t reused = int64_t(s.live.size());
  // A prompt with images continues the live sequence only when its images
  // are the ones the live sequence holds.
  if (q.mrope->empty() || !m) return reused;
  const bool agree =
      images_agree(image_runs(s.live.data(), s.live.size(), q.image_token, q.video_token), m->seq.img_ids, req_images);
  const bool holds_pad = std::any_of(s.live.begin(), s.live.end(),
                                     [&](int32_t x) { return x == q.image_token || x == q.video_token; });
  if ((!agree && holds_pad) || q.vision_nocont) {
    log_("%s vision: req %lld: live prefix %zu not reused (its images differ)\n", os::local_timestamp(),
         (long long)q.id, size_t(reused));
    return 0;
  }
  return reused;
}

// The longest in-memory checkpoint the prompt extends, else the longest
// prefix in the on-disk store.
int64_t PrefixStore::stored_prefix(GpuModel* m, const PrefixQuery& q, ServeSlot& s,
                                   const std::vector<uint64_t>& req_images) {
  if (!m) return 0;
  const std::vector<int32_t>& prompt = *q.prompt;
  const std::vector<MropeTriple> grids = grids_of(*q.mrope);
  const bool has_images = !q.images->empty();
  const uint64_t img_hash = image_hash(*q.images, q.images->size());
  if (rckpt_enabled()) {
    const auto t0 = Clock::now();
    const int idx = rckpt_find_prefix(prompt, m->seq.history, m->seq.img_ids, req_images);
    std::vector<int32_t> ids;
    bool mtp = false;
    if (idx >= 0 && rckpt_restore(*m, idx, ids, &mtp)) {
      s.live = std::move(ids);
      s.mtp_live = mtp ? 1 : 0;
      // The head came with the entry (level, or with the rows it lacked, and
      // the conversation's turns its catch-up is weighed against), or takes
      // every position from its token alone.
      if (!mtp) {
        m->mtp_kept_reset(false);
        m->seq.turns = 0;
        m->seq.turn_tokens = 0;
      }
      // The entry was saved during a turn, before that turn counted: the
      // turns this process served the conversation, when it kept them.
      resume_conversation_turns(*m, prompt);
      log_("%s rckpt: restored %zu tokens in %.2fs%s\n", os::local_timestamp(), s.live.size(),
           std::chrono::duration<double>(Clock::now() - t0).count(), mtp ? " (mtp live)" : "");
      return int64_t(s.live.size());
    }
  }
  if (!snapshots_on() || prompt.size() < 2) return 0;
  if (std::shared_ptr<kvsnap::CkEnt> e = kvsnap_find(store_, prompt, has_images, img_hash, grids)) {
    std::vector<int32_t> ids;
    bool mtp = false;
    const bool restored = kvsnap_restore(store_, *m, e, prompt, ids, &mtp);
    if (restored && snapshot_fits_images(e->seed != store_.model_fp, ids, q.image_token, q.video_token)) {
      s.live = std::move(ids);
      s.mtp_live = mtp ? 1 : 0;
      // The head came with the snapshot (level, or lacking the positions
      // from the page boundary it was saved at), or takes every position
      // from its token alone.
      if (!mtp) m->mtp_kept_reset(false);
      // The files do not carry the conversation's turns: those this process
      // served it, when it did.
      m->seq.turns = 0;
      m->seq.turn_tokens = 0;
      resume_conversation_turns(*m, prompt);
      return int64_t(s.live.size());
    }
    if (restored)
      log_("%s vision: req %lld: snapshot of %zu tokens not used (stored without images)\n", os::local_timestamp(),
           (long long)q.id, ids.size());
    s.live.clear();
  }
  return 0;
}

std::vector<int64_t> PrefixStore::cut_points(const GenReq& r, int64_t reused) const {
  std::vector<int64_t> cuts;
  const int64_t n = int64_t(r.prompt.size());
  std::vector<int64_t> want(r.snaps.begin(), r.snaps.end());
  want.push_back(r.snap[1]);
  want.push_back(r.snap[0]);
  for (int64_t x : want)
    if (x > reused && x < n && uint64_t(x) >= sw_.kvsnap_min_tokens) cuts.push_back(x);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

void PrefixStore::save_cut(GpuModel& m, const std::vector<int32_t>& live, bool head, std::vector<kvsnap::Cap>& caps,
                           const std::function<void(const char*)>& mark) {
  rckpt_save(m, live, head);
  mark("rckpt-save");
  if (!snapshots_on()) return;
  kvsnap_capture(store_, m, live, head, caps);
  mark("kvsnap-cap");
}

void PrefixStore::capture_end(GpuModel& m, const ServeSlot& s, std::vector<kvsnap::Cap>& caps) {
  if (!snapshots_on()) return;
  // The head's state is the sequence's while its rows are (a slot's sequence
  // with the head loaded), level or not.
  if (s.live.size() >= cfg_.min_tokens) kvsnap_capture(store_, m, s.live, s.mtp_live != 0 || m.seq.head_tracks, caps);
  kvsnap_capture_pages_for(store_, m, s.live, caps);
}

}  // namespace tolvex::serve

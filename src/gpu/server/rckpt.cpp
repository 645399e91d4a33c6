/*
 * Keeps copies of the model's recurrent state at chosen prompt prefixes in host memory, so that a
 * later prompt with the same beginning can go on from there. rckpt_save copies the sections from
 * the device into an entry, rckpt_find_prefix picks the longest entry a prompt extends, and
 * rckpt_restore writes it back. All of them share one process-wide list, ordered from least to
 * most recently used, and the store binds to the model of its first save until rckpt_clear. With a
 * paged KV cache an entry also pins its pages; without one, entries lean on the single live cache
 * and are pruned when it moves on.
 */
#include "server/rckpt.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

#include "model/kv_pages.h"
#include "platform/hip_check.h"
#include "server/image_identity.h"
#include "server/snap_model.h"

namespace tolvex {

namespace {

// The front of `list` is evicted first; saving or restoring an entry puts it at the back. `model`
// is null until the first successful check in rckpt_save binds it, and `paged` decides whether
// entries own pages or depend on the live history.
struct RckptStore {
  std::deque<RckptEntry> list;
  GpuModel* model = nullptr;
  bool paged = false;
  RckptCfg cfg;
  uint64_t copies = 0;
  int32_t image_token = -1, video_token = -1;  // the bound model's placeholders
};
// Built on first use and shared by every function here. It takes no lock, so calls must not
// overlap.
RckptStore& store() {
  static RckptStore s;
  return s;
}

constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t prefix_key(const std::vector<int32_t>& ids) {
  uint64_t h = kFnvBasis;
  // The cast through uint32_t keeps a negative id from spreading sign bits over the upper half of
  // the hash.
  for (int32_t id : ids) h = (h ^ uint64_t(uint32_t(id))) * kFnvPrime;
  return h;
}

// `count` is in floats, hence the factor of 4. This serves only the log line of the hash switch;
// matching never uses it.
uint64_t bytes_hash(const PinnedBuf& b) {
  uint64_t h = kFnvBasis;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data);
  for (uint64_t i = 0; i < b.count * 4; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Fills the buffer with n floats from the device: queued on the stream unless
// copies are synchronous.
bool copy_from_device(PinnedBuf& b, const float* src, uint64_t bytes, hipStream_t stream) {
  // A section of zero bytes succeeds and leaves the buffer empty, which copy_to_device in turn
  // treats as nothing to do. On the asynchronous path true means queued, not finished: the host
  // bytes must not be read until the stream has reached the copy.
  const uint64_t n = bytes / 4;
  if (n == 0) return true;
  if (!b.acquire(n)) return false;
  ++store().copies;
  if (store().cfg.sync) return hipMemcpy(b.data, src, n * 4, hipMemcpyDeviceToHost) == hipSuccess;
  return hipMemcpyAsync(b.data, src, n * 4, hipMemcpyDeviceToHost, stream) == hipSuccess;
}

bool copy_to_device(float* dst, const PinnedBuf& b) {
  return b.count == 0 || hipMemcpy(dst, b.data, b.count * 4, hipMemcpyHostToDevice) == hipSuccess;
}

// Gives back the references but leaves `e.pages` filled, so the caller must clear the list or drop
// the entry, or the pages would be released twice.
void unref_pages(RckptEntry& e) {
  RckptStore& s = store();
  if (!s.model || !s.paged || e.pages.empty()) return;
  KvPagePool& pool = snap_pool(*s.model);
  for (size_t i = e.pages.size(); i-- > 0;) pool.unref(e.pages[i]);
  if (pool.mode == 2)
    std::fprintf(stderr, "[kvpage] unpin %zu pages (free %d/%d)\n", e.pages.size(), pool.free_count(), pool.n);
}

size_t runs_of(const RckptEntry& e) {
  const RckptStore& s = store();
  return image_runs(e.ids.data(), e.ids.size(), s.image_token, s.video_token);
}

bool has_placeholder(const std::vector<int32_t>& ids, const SnapShape& sh) {
  return std::any_of(ids.begin(), ids.end(), [&](int32_t t) { return t == sh.image_token || t == sh.video_token; });
}

}  // namespace

RckptCfg rckpt_cfg_from(const EngineSwitches& e, const SnapSwitches& s) {
  RckptCfg c;
  // A limit of zero or less turns the store off here, and rckpt_configure repeats the test for a
  // configuration built some other way.
  c.on = e.rckpt_on && e.rckpt_max > 0;
  c.max = e.rckpt_max;
  c.min = e.rckpt_min;
  c.sync = s.rckpt_sync;
  c.hash = s.rckpt_hash;
  return c;
}

void rckpt_configure(const RckptCfg& cfg) {
  store().cfg = cfg;
  if (cfg.max <= 0) store().cfg.on = false;
}

void RckptEntry::unpin_pages() {
  unref_pages(*this);
  pages.clear();
}

bool rckpt_enabled() { return store().cfg.on; }

// The kept rows an entry may still copy within the store's bound.
static int64_t kept_rows_left(const RckptStore& s, const SnapShape& sh) {
  // Turns the bytes left under the shared bound into a number of rows. With 1 MB left and rows of
  // 16 KB the answer is 64; an exceeded bound gives 0, and the divisor is at least 1 in case the
  // model has no such row.
  int64_t used = 0;
  for (const RckptEntry& e : s.list) used += int64_t(e.head.rows.size() * sizeof(float));
  return std::max<int64_t>(kRckptKeptBytes - used, 0) / std::max<int64_t>(int64_t(sh.r_bytes), 1);
}

// Allocates pinned buffers ahead of time on a background thread, so that early saves can find them
// in the free list. Does nothing when copies are synchronous.
void rckpt_prewarm_start(GpuModel& m, bool with_mtp) {
  const RckptCfg& c = store().cfg;
  if (!c.on || c.sync) return;
  const SnapShape sh = snap_shape(m);
  std::vector<uint64_t> sizes{sh.s_bytes / 4, sh.conv_bytes / 4, sh.ring_bytes / 4, sh.iraw_bytes / 4};
  if (with_mtp) {
    sizes.push_back(sh.r_bytes / 4);
    sizes.push_back(sh.miraw_bytes / 4);
  }
  // Sections the model lacks have size zero, and copy_from_device asks for no buffer for them.
  sizes.erase(std::remove(sizes.begin(), sizes.end(), 0ull), sizes.end());
  // One buffer of each size per round: a limit of 8 checkpoints gives 10 rounds. The thread is
  // detached, so it captures sizes and depth by value and touches no local of this function.
  const uint32_t depth = uint32_t(c.max) + 2;
  set_pinned_cache_limit(depth);
  std::thread([sizes, depth] {
    for (uint32_t d = 0; d < depth; ++d)
      for (uint64_t n : sizes) {
        void* p = nullptr;
        // A failed allocation just ends the warm-up; what was pushed before stays usable.
        if (host_malloc_pinned(&p, n * 4) != hipSuccess) {
          (void)hipGetLastError();
          return;
        }
        std::fill_n(static_cast<uint8_t*>(p), n * 4, uint8_t(0));
        pinned_free_list_push(static_cast<float*>(p), n);
      }
  }).detach();
}

// Without pages an entry holds no KV rows of its own, so it is usable only while its ids are a
// prefix of what the live cache holds. With history 1 2 3 4, an entry 1 2 3 stays, while 1 2 9 and
// any entry of five ids go. Paged entries pin their rows and are left alone.
void rckpt_prune(const std::vector<int64_t>& history, const std::vector<uint64_t>& held_images) {
  RckptStore& s = store();
  if (s.paged || s.list.empty()) return;
  for (auto it = s.list.begin(); it != s.list.end();) {
    bool stale = it->ids.size() > history.size();
    for (size_t i = 0; !stale && i < it->ids.size(); ++i) stale = int64_t(it->ids[i]) != history[i];
    // The one KV cache holds the live sequence's images: an entry of the
    // same ids with other images is no longer backed.
    if (!stale) stale = !images_agree(runs_of(*it), it->images, held_images);
    if (stale && !it->ids.empty())
      it = s.list.erase(it);
    else
      ++it;
  }
}

bool rckpt_save(GpuModel& m, const std::vector<int32_t>& ids, bool with_mtp) {
  RckptStore& s = store();
  const size_t n = ids.size();
  // The ids must describe exactly the position the model stands at, since the copied state belongs
  // to that position and no other.
  if (!s.cfg.on || int64_t(n) < s.cfg.min || int64_t(n) != snap_seq(m).pos) return false;
  const SnapShape sh = snap_shape(m);
  SnapHeadRows head;
  // The draft head is optional: when its rows cannot be had within the budget, the entry is saved
  // without them.
  const bool want_mtp = with_mtp && sh.mtp && snap_head_rows(m, head, kept_rows_left(s, sh));
  const SnapSeq sq = snap_seq(m);
  if (!s.model) {
    s.model = &m;
    s.paged = sh.paged;
    s.image_token = sh.image_token;
    s.video_token = sh.video_token;
    // Lets the page pool ask this store to give up entries; rckpt_clear takes the hook away again.
    if (s.paged) snap_set_evict_hook(m, rckpt_evict_for_pool);
  }
  const SnapImages im = snap_images(m);
  std::vector<uint64_t> images = prefix_identities(ids, im.ids, s.image_token, s.video_token);

  // The same prefix is the same ids with the same images; the same ids with
  // other images are another prefix (unpaged, the older one is pruned below).
  const uint64_t key = prefix_key(ids);
  // An entry for the same prefix is moved to the back without a new copy. It is replaced only when
  // the new state has a head and the old one has none, or needs fewer rows: old gap 2 plus 6 rows
  // is 8, new gap 0 plus 5 is 5, so the new one wins. The loop must leave after either erase,
  // because the iterator is no longer valid.
  for (auto it = s.list.begin(); it != s.list.end(); ++it) {
    if (it->ids.size() != n || prefix_key(it->ids) != key || it->ids != ids || it->images != images) continue;
    if (want_mtp && (!it->mtp || head.gap + head.count() < it->head.gap + it->head.count())) {
      it->unpin_pages();
      s.list.erase(it);
      break;
    }
    RckptEntry e = std::move(*it);
    s.list.erase(it);
    s.list.push_back(std::move(e));
    return true;
  }

  const SnapDev dev = snap_dev(m);
  RckptEntry e;
  e.ids = ids;
  e.pos = sq.pos;
  e.ringpos = sq.ringpos;
  // No page is pinned yet, so a failed copy can simply return.
  if (!copy_from_device(e.S, dev.d_S, sh.s_bytes, dev.stream) ||
      !copy_from_device(e.conv, dev.d_convst, sh.conv_bytes, dev.stream) ||
      !copy_from_device(e.ring, dev.d_ring, sh.ring_bytes, dev.stream) ||
      !copy_from_device(e.iraw, dev.d_iraw, sh.iraw_bytes, dev.stream))
    return false;
  if (want_mtp) {
    const bool r = copy_from_device(e.mR, dev.d_R, sh.r_bytes, dev.stream);
    // A failed head copy does not fail the save: `mtp` stays false, and restore then ignores the
    // head fields.
    e.mtp = r && (!dev.d_miraw || copy_from_device(e.miraw, dev.d_miraw, sh.miraw_bytes, dev.stream));
    e.mpos = sq.mpos;
    e.head = std::move(head);
  }
  // A text-only prefix of a prompt with images stores no image data, so it is not tied to those
  // images.
  if (im.mrope && has_placeholder(ids, sh)) {
    e.vision = true;
    e.img_hash = im.img_hash;
    e.grids = im.grids;
  }
  e.images = std::move(images);
  if (s.cfg.hash) {
    // The copies may still be queued, and the hashes read their host bytes.
    HIP_CHECK(hipStreamSynchronize(dev.stream));
    std::fprintf(stderr,
                 "[rckpt-hash] n=%zu pos=%d ring=%d S=%016llx conv=%016llx ring=%016llx iraw=%016llx mR=%016llx "
                 "miraw=%016llx mtp=%d mpos=%d\n",
                 n, e.pos, e.ringpos, (unsigned long long)bytes_hash(e.S), (unsigned long long)bytes_hash(e.conv),
                 (unsigned long long)bytes_hash(e.ring), (unsigned long long)bytes_hash(e.iraw),
                 (unsigned long long)(e.mtp ? bytes_hash(e.mR) : 0), (unsigned long long)(e.mtp ? bytes_hash(e.miraw) : 0),
                 e.mtp ? 1 : 0, want_mtp ? e.mpos : 0);
  }
  // Pruning comes before the push, so it looks only at older entries. Pinning comes after the last
  // early return, so every pinned page belongs to an entry that eviction will release.
  rckpt_prune(snap_history(m), im.ids);
  if (s.paged) e.pages = kvpage_pin(snap_page_ctx(m), e.pos);
  s.list.push_back(std::move(e));
  while (s.list.size() > size_t(s.cfg.max)) rckpt_evict_oldest();
  return true;
}

int rckpt_find_prefix(const std::vector<int32_t>& prompt, const std::vector<int64_t>& history,
                      const std::vector<uint64_t>& held_images, const std::vector<uint64_t>& request_images) {
  RckptStore& s = store();
  if (!s.cfg.on) return -1;
  rckpt_prune(history, held_images);
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < s.list.size(); ++i) {
    const RckptEntry& e = s.list[i];
    // An entry as long as the prompt is skipped, since at least one id must remain to be computed.
    // For a prompt of 10 ids and matching entries of 4, 8 and 10, the one with 8 is chosen.
    if (e.ids.size() >= prompt.size() || (best >= 0 && e.ids.size() <= best_len)) continue;
    if (!std::equal(e.ids.begin(), e.ids.end(), prompt.begin())) continue;
    // Every image run that begins in the prefix must be the request's image.
    if (!images_agree(runs_of(e), e.images, request_images)) continue;
    best = int(i);
    best_len = e.ids.size();
  }
  // The index holds only until the list changes, so it must go to rckpt_restore before any other
  // save, prune or eviction.
  return best;
}

bool rckpt_restore(GpuModel& m, int index, std::vector<int32_t>& out_ids, bool* mtp_restored) {
  RckptStore& s = store();
  *mtp_restored = false;
  if (index < 0 || size_t(index) >= s.list.size()) return false;
  RckptEntry& e = s.list[size_t(index)];
  const SnapDev dev = snap_dev(m);
  if (!copy_to_device(dev.d_S, e.S) || !copy_to_device(dev.d_convst, e.conv) || !copy_to_device(dev.d_ring, e.ring) ||
      !copy_to_device(dev.d_iraw, e.iraw)) {
    snap_reset(m);  // sections already overwritten must not be used
    return false;
  }
  // Unlike the sections above, the head may fail without undoing the restore; the caller sees
  // `mtp_restored` false and resets the head itself.
  if (e.mtp && copy_to_device(dev.d_R, e.mR) && (e.miraw.count == 0 || copy_to_device(dev.d_miraw, e.miraw))) {
    snap_set_mpos(m, e.mpos);
    snap_set_head_rows(m, e.head);
    *mtp_restored = true;
  }
  // Unpaged, no KV rows are moved: the pruning in rckpt_find_prefix has left only entries whose
  // rows the live cache still holds.
  if (s.paged) kvpage_adopt(snap_page_ctx(m), e.pages);
  snap_set_seq(m, e.ids, e.ringpos);
  snap_set_image_ids(m, e.images);
  out_ids = e.ids;
  // Taken out before the erase, which invalidates `e` and every index from this one on; the entry
  // ends up as the most recently used.
  RckptEntry moved = std::move(e);
  s.list.erase(s.list.begin() + index);
  s.list.push_back(std::move(moved));
  return true;
}

void rckpt_evict_oldest() {
  RckptStore& s = store();
  if (s.list.empty()) return;
  s.list.front().unpin_pages();
  s.list.pop_front();
}

// Evicts one entry per call. True means an entry went, not that a page came free, since another
// holder may still reference the same pages.
bool rckpt_evict_for_pool(GpuModel&) {
  RckptStore& s = store();
  if (s.list.empty()) return false;
  std::fprintf(stderr, "[kvpage] rckpt evicted (%zu tokens, %zu pages) for pool space\n", s.list.front().ids.size(),
               s.list.front().pages.size());
  rckpt_evict_oldest();
  return true;
}

size_t rckpt_count() { return store().list.size(); }
const RckptEntry& rckpt_entry(size_t index) { return store().list[index]; }
uint64_t rckpt_copies() { return store().copies; }

// Entries go first, while `model` and `paged` are still set, because unref_pages does nothing
// without them and the pages would stay pinned. Clearing the model lets the next save bind again;
// the configuration and copy count are kept.
void rckpt_clear() {
  RckptStore& s = store();
  while (!s.list.empty()) rckpt_evict_oldest();
  if (s.model && s.paged) snap_set_evict_hook(*s.model, nullptr);
  s.model = nullptr;
  s.paged = false;
}

}  // namespace tolvex

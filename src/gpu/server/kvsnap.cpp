#include "server/kvsnap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include "attention/indexer.h"
#include "attention/kv_rows.h"
#include "platform/file_io.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "server/kvsnap_keys.h"
#include "server/snap_model.h"

namespace tolvex {

using namespace kvsnap;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool store_enabled(Store& st) {
  std::lock_guard<std::mutex> lk(st.mu);
  return st.enabled;
}

std::vector<uint32_t> grid_words(const std::vector<MropeTriple>& grids) {
  std::vector<uint32_t> w;
  for (const MropeTriple& g : grids) {
    w.push_back(uint32_t(g.t));
    w.push_back(uint32_t(g.h));
    w.push_back(uint32_t(g.w));
  }
  return w;
}

uint64_t images_seed(const Store& st, bool has_images, uint64_t hash, const std::vector<MropeTriple>& grids) {
  const std::vector<uint32_t> w = grid_words(grids);
  return kvsnap_seed(st.model_fp, st.vision_fp, has_images, hash, w.data(), w.data() + w.size());
}

// Offsets of a checkpoint file's parts.
struct CkLayout {
  uint64_t keys = kCkHeader, mtp_keys = 0, tail_ids = 0, S = 0, conv = 0, ring = 0, iraw = 0, R = 0, miraw = 0,
           tail_kv = 0, layer_block = 0, end = 0;
  uint64_t k_bytes = 0;  // K (or V) rows of the tail in one layer block
};
CkLayout ck_layout(const Geometry& g, const CkHeader& h) {
  CkLayout o;
  const uint64_t tail = uint64_t(h.tokens) - 256 * uint64_t(h.pages);
  o.mtp_keys = o.keys + 8 * uint64_t(h.pages);
  o.tail_ids = o.mtp_keys + 8 * uint64_t(h.pages);
  o.S = o.tail_ids + 4 * tail;
  o.conv = o.S + h.bytes_S;
  o.ring = o.conv + h.bytes_conv;
  o.iraw = o.ring + h.bytes_ring;
  o.R = o.iraw + h.bytes_iraw;
  o.miraw = o.R + h.bytes_R;
  o.tail_kv = o.miraw + h.bytes_miraw;
  o.k_bytes = tail * uint64_t(g.kv_width) * uint64_t(h.elem);
  o.layer_block = 2 * o.k_bytes + uint64_t(h.tail_rows) * uint64_t(g.index_dim) * 4;
  o.end = o.tail_kv + uint64_t(h.layers) * o.layer_block;
  return o;
}

bool d2h(void* dst, const void* src, uint64_t n) {
  return n == 0 || hipMemcpy(dst, src, size_t(n), hipMemcpyDeviceToHost) == hipSuccess;
}
bool h2d(void* dst, const void* src, uint64_t n) {
  return n == 0 || hipMemcpy(dst, src, size_t(n), hipMemcpyHostToDevice) == hipSuccess;
}

uint8_t* layer_base(uint8_t* base, int layer, int64_t rows, int64_t row_bytes) {
  return base + int64_t(layer) * rows * row_bytes;
}

}  // namespace

bool kvsnap_open_model(Store& st, Cfg& cfg, GpuModel& m, const std::vector<std::string>& weight_files,
                       const std::string& vision_file) {
  const SnapShape s = snap_shape(m);
  FingerprintInputs in;
  in.weight_files = weight_files;
  in.ple = snap_ple_on(m);
  in.elem = s.elem;
  in.indexer = s.indexer;
  in.hp = snap_hparams(m);
  Geometry g;
  g.kv_width = s.kv_width;
  g.index_dim = s.index_dim;
  return kvsnap_open(st, cfg, g, kvsnap_model_fp(in), kvsnap_vision_fp(vision_file));
}

bool kv_runs_copy(const KvPageCtx& c, int dir, uint8_t* base, uint8_t* host, int a, int b, int per, int64_t d) {
  if (a >= b) return true;
  bool ok = true;
  kv_runs(c, a, b, per, [&](int first, int phys, int rows) {
    if (!ok) return;
    uint8_t* dev = base + int64_t(phys) * d;
    uint8_t* h = host + int64_t(first - a) * d;
    const size_t n = size_t(int64_t(rows) * d);
    ok = dir == 0 ? d2h(h, dev, n) : h2d(dev, h, n);
  });
  return ok;
}

uint64_t kvsnap_prefix_seed(const Store& st, GpuModel& m, const std::vector<int32_t>& ids) {
  const SnapShape s = snap_shape(m);
  const SnapImages im = snap_images(m);
  const bool images =
      im.mrope && std::any_of(ids.begin(), ids.end(), [&](int32_t t) { return t == s.image_token || t == s.video_token; });
  return images ? images_seed(st, true, im.img_hash, im.grids) : st.model_fp;
}

namespace {

// The index entry of the live prefix `ids`: its keys, name, pages and tail;
// with the head's layer when mtp_pages >= 0, whose sections are those of the
// first mtp_pages pages (every page for a head level with the sequence).
std::shared_ptr<CkEnt> ck_entry(const Store& st, GpuModel& m, const std::vector<int32_t>& ids, int mtp_pages,
                                int attn_layers) {
  const bool want_mtp = mtp_pages >= 0;
  const int n = int(ids.size());
  const int F = (n - 1) >> 8;
  auto e = std::make_shared<CkEnt>();
  e->seed = kvsnap_prefix_seed(st, m, ids);
  const std::vector<uint64_t> chain = kvsnap_page_keys(e->seed, ids.data(), F);
  e->parent = chain[size_t(F)];
  e->key = kvsnap_ckpt_key(e->seed, ids.data(), ids.size());
  e->name = ck_name(n, e->key);
  e->tokens = n;
  e->pages = F;
  e->layers = uint32_t(attn_layers + (want_mtp ? 1 : 0));
  e->has_mtp = want_mtp;
  e->page_keys.assign(chain.begin() + 1, chain.end());
  e->mtp_keys.assign(size_t(F), 0);
  if (want_mtp)
    for (int j = 0; j < std::min(F, mtp_pages); ++j)
      e->mtp_keys[size_t(j)] = kvsnap_mtp_key(chain[size_t(j) + 1], ids[size_t(256 * (j + 1))]);
  e->tail_ids.assign(ids.begin() + 256 * F, ids.end());
  return e;
}

// The checkpoint file's header for entry e (body hash 0: the writer fills it).
CkHeader ck_header(const CkEnt& e, const SnapShape& s, const SnapSeq& sq, int tail_rows) {
  CkHeader h{};
  std::memcpy(h.magic, "GDKCK1\0\0", 8);
  h.seed = e.seed;
  h.parent = e.parent;
  h.key = e.key;
  h.tokens = e.tokens;
  h.pages = e.pages;
  h.layers = int32_t(e.layers);
  h.elem = s.elem;
  h.ringpos = sq.ringpos;
  h.has_mtp = e.has_mtp ? 1 : 0;
  h.mpos = e.has_mtp ? sq.mpos : 0;
  h.tail_rows = tail_rows;
  h.indexer = s.indexer ? 1 : 0;
  h.bytes_S = s.s_bytes;
  h.bytes_conv = s.conv_bytes;
  h.bytes_ring = s.ring_bytes;
  h.bytes_iraw = s.iraw_bytes;
  h.bytes_R = e.has_mtp ? s.r_bytes : 0;
  h.bytes_miraw = e.has_mtp ? s.miraw_bytes : 0;
  return h;
}

// The state sections and the tail's KV rows from the device into the image;
// false when a copy failed. A head saved as of a page boundary behind the
// sequence has no open group there: its section is zeros.
bool copy_ck_state(GpuModel& m, const SnapShape& s, const CkHeader& h, const CkLayout& o, uint8_t* b) {
  const SnapDev dev = snap_dev(m);
  const int F = h.pages, n = h.tokens, T = h.tail_rows;
  const bool head_behind = h.has_mtp && h.mpos != n - 1;
  HIP_CHECK(hipStreamSynchronize(dev.stream));
  bool ok = d2h(b + o.S, dev.d_S, h.bytes_S) && d2h(b + o.conv, dev.d_convst, h.bytes_conv) &&
            d2h(b + o.ring, dev.d_ring, h.bytes_ring) && d2h(b + o.iraw, dev.d_iraw, h.bytes_iraw) &&
            d2h(b + o.R, dev.d_R, h.bytes_R) &&
            (head_behind ? (std::memset(b + o.miraw, 0, h.bytes_miraw), true)
                         : d2h(b + o.miraw, dev.d_miraw, h.bytes_miraw));
  const KvPageCtx pc = snap_page_ctx(m);
  for (int j = 0; ok && j < h.layers; ++j) {
    uint8_t* blk = b + o.tail_kv + uint64_t(j) * o.layer_block;
    ok = kv_runs_copy(pc, 0, layer_base(dev.k, j, dev.kv_rows, s.row_bytes()), blk, 256 * F, n, 256, s.row_bytes()) &&
         kv_runs_copy(pc, 0, layer_base(dev.v, j, dev.kv_rows, s.row_bytes()), blk + o.k_bytes, 256 * F, n, 256,
                      s.row_bytes()) &&
         (!s.indexer || kv_runs_copy(pc, 0, layer_base(dev.ik, j, dev.ik_rows, s.group_bytes()), blk + 2 * o.k_bytes,
                                     64 * F, 64 * F + T, 64, s.group_bytes()));
  }
  return ok;
}

}  // namespace

void kvsnap_capture(Store& st, GpuModel& m, const std::vector<int32_t>& ids, bool with_mtp, std::vector<Cap>& caps) {
  if (!store_enabled(st)) return;
  const int n = int(ids.size());
  const SnapSeq sq = snap_seq(m);
  if (n <= 0 || n != sq.pos) {
    std::fprintf(stderr, "kvsnap: save skipped: %d tokens but live pos %d\n", n, sq.pos);
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const SnapShape s = snap_shape(m);
  const int F = (n - 1) >> 8;
  const int tail = n - 256 * F;
  // The head's state goes along when it is level with the sequence; a head
  // that lacks positions (standing aside, its rows kept) goes as of the last
  // page boundary it has passed: a sequence restored from the checkpoint
  // lacks only the positions from there on, which a catch-up takes.
  int mtp_pages = -1;
  SnapSeq head_sq = sq;
  if (with_mtp && s.mtp && sq.mpos == sq.pos - 1) {
    mtp_pages = F;
  } else if (with_mtp && s.mtp && sq.head_tracks && sq.mpos < sq.pos - 1 && std::min(sq.mpos >> 8, F) >= 1) {
    mtp_pages = std::min(sq.mpos >> 8, F);
    head_sq.mpos = 256 * mtp_pages;
  }
  std::shared_ptr<CkEnt> e = ck_entry(st, m, ids, mtp_pages, s.attn_layers);

  int T = 0;
  if (s.indexer)
    T = std::max(0, std::min({n / 4 + 2, 64 * ((n + 255) / 256), (s.maxctx + 3) / 4}) - 64 * F);
  const CkHeader h = ck_header(*e, s, head_sq, T);
  const CkLayout o = ck_layout(Geometry{s.kv_width, s.index_dim}, h);

  HostBuf buf = hostbuf_take(o.end);
  if (!buf.data) return;
  uint8_t* b = buf.data;
  std::memcpy(b, &h, sizeof h);
  std::memcpy(b + o.keys, e->page_keys.data(), 8 * size_t(F));
  std::memcpy(b + o.mtp_keys, e->mtp_keys.data(), 8 * size_t(F));
  std::memcpy(b + o.tail_ids, e->tail_ids.data(), 4 * size_t(tail));
  if (!copy_ck_state(m, s, h, o, b)) {
    std::fprintf(stderr, "kvsnap: capture of %d tokens failed (non-fatal)\n", n);
    hostbuf_return(buf);
    return;
  }
  caps.push_back(Cap{std::move(e), std::move(buf), seconds_since(t0)});
}

void kvsnap_capture_pages_for(Store& st, GpuModel& m, const std::vector<int32_t>& ids, std::vector<Cap>& caps) {
  std::vector<Cap> second;
  std::vector<Cap> first;
  for (Cap& c : caps) (c.entry->seed != st.model_fp ? second : first).push_back(std::move(c));
  caps.clear();
  kvsnap_capture_pages(st, m, ids, first, st.model_fp);
  const SnapImages im = snap_images(m);
  kvsnap_capture_pages(st, m, ids, second, images_seed(st, im.mrope, im.img_hash, im.grids));
}

namespace {

// What the registration of a batch of captures decided: for each full page,
// the capture that first registered its page file and its MTP section (-1:
// already in the store, or not needed); the captures registered, in order;
// the stored checkpoints the batch found already saved (pinned until their
// touch job runs); and per capture the files it added.
struct PagePlan {
  std::vector<int> page_owner, mtp_owner;
  std::vector<size_t> registered;
  std::vector<std::shared_ptr<CkEnt>> touched;
  std::vector<int32_t> new_pages, new_mtp;
  std::vector<uint64_t> new_bytes;
};

// Whether a stored (or pending) checkpoint E of the same name already holds
// what capture e would save: it does unless e has draft-head state that E
// lacks, the whole layer or a section of it (one dropped as damaged).
bool already_saved(const CkEnt& E, const CkEnt& e) {
  if (!e.has_mtp) return true;
  if (!E.has_mtp) return false;
  for (size_t i = 0; i < e.mtp_keys.size() && i < E.mtp_keys.size(); ++i)
    if (e.mtp_keys[i] != 0 && E.mtp_keys[i] == 0) return false;
  return true;
}

// Under the store mutex: registers each capture that fits the sequence and
// is not saved yet, with references to its page files and MTP sections.
void register_caps(Store& st, std::vector<Cap>& caps, const std::vector<int32_t>& ids,
                   const std::vector<uint64_t>& keys, uint64_t seed, PagePlan& plan) {
  const int n = int(ids.size());
  const int f = int(keys.size()) - 1;
  for (size_t k = 0; k < caps.size(); ++k) {
    CkEnt& e = *caps[k].entry;
    if (e.seed != seed || e.tokens > n || e.pages > f || keys[size_t(e.pages)] != e.parent) continue;
    if (int(e.tail_ids.size()) != e.tokens - 256 * e.pages ||
        !std::equal(e.tail_ids.begin(), e.tail_ids.end(), ids.begin() + 256 * e.pages))
      continue;
    std::shared_ptr<CkEnt> E;
    for (const auto& x : st.index)
      if (x->name == e.name) E = x;
    if (E && already_saved(*E, e)) {
      if (E->persisted) {
        kvsnap_touch(st, *E);
        E->users += 1;  // until its touch job: the batch's saves must not evict it
        plan.touched.push_back(E);
      }
      continue;
    }
    bool failed = false;
    for (uint64_t pk : e.page_keys) {
      auto it = st.pages.find(pk);
      failed = failed || (it != st.pages.end() && it->second.state == PageState::failed);
    }
    if (failed) continue;
    for (int l = 0; l < e.pages; ++l) {
      auto [it, inserted] = st.pages.try_emplace(e.page_keys[size_t(l)]);
      it->second.users += 1;
      if (inserted) plan.page_owner[size_t(l)] = int(k);
    }
    for (int i = 0; i < e.pages; ++i) {
      uint64_t& mk = e.mtp_keys[size_t(i)];
      if (mk == 0) continue;
      auto f_it = st.mtp_pages.find(mk);
      if (f_it != st.mtp_pages.end() && f_it->second.state == PageState::failed) {
        mk = 0;
        continue;
      }
      auto [it, inserted] = st.mtp_pages.try_emplace(mk);
      it->second.users += 1;
      if (inserted) plan.mtp_owner[size_t(i)] = int(k);
    }
    st.index.push_back(caps[k].entry);
    plan.registered.push_back(k);
  }
}

// The page files (pass 0) or MTP sections (pass 1) the plan marks needed:
// each copied from the KV cache into a file image and queued for the writer;
// a failed copy marks its key failed.
void capture_page_pass(Store& st, GpuModel& m, const std::vector<int32_t>& ids, const std::vector<uint64_t>& keys,
                       std::vector<Cap>& caps, PagePlan& plan, bool is_mtp) {
  const SnapShape s = snap_shape(m);
  const SnapDev dev = snap_dev(m);
  const KvPageCtx pc = snap_page_ctx(m);
  const int A = s.attn_layers;
  const int indexer = s.indexer ? 1 : 0;
  const Geometry g{s.kv_width, s.index_dim};
  const std::vector<int>& owner = is_mtp ? plan.mtp_owner : plan.page_owner;
  const uint32_t layers = is_mtp ? 1u : uint32_t(A);
  const uint64_t size = page_file_size(g, layers, uint32_t(s.elem), uint32_t(indexer));
  const uint64_t block = (size - kPageHeader) / layers;
  const uint64_t kv_bytes = uint64_t(kPageTokens) * uint64_t(s.row_bytes());
  for (int j = 0; j < int(owner.size()); ++j) {
    const int k = owner[size_t(j)];
    if (k < 0) continue;
    PageHeader h{};
    std::memcpy(h.magic, is_mtp ? "GDKVM1\0\0" : "GDKVC1\0\0", 8);
    h.key = is_mtp ? caps[size_t(k)].entry->mtp_keys[size_t(j)] : keys[size_t(j) + 1];
    h.parent = is_mtp ? keys[size_t(j) + 1] : keys[size_t(j)];
    h.layers = layers;
    h.elem = uint32_t(s.elem);
    h.indexer = uint32_t(indexer);
    h.next_token = is_mtp ? ids[size_t(256 * (j + 1))] : -1;
    std::memcpy(h.ids, ids.data() + 256 * j, sizeof h.ids);
    HostBuf buf = hostbuf_take(size);
    bool ok = buf.data != nullptr;
    if (ok) std::memcpy(buf.data, &h, sizeof h);
    for (uint32_t c = 0; ok && c < layers; ++c) {
      const int layer = is_mtp ? A : int(c);
      uint8_t* blk = buf.data + kPageHeader + c * block;
      ok = kv_runs_copy(pc, 0, layer_base(dev.k, layer, dev.kv_rows, s.row_bytes()), blk, 256 * j, 256 * j + 256, 256,
                        s.row_bytes()) &&
           kv_runs_copy(pc, 0, layer_base(dev.v, layer, dev.kv_rows, s.row_bytes()), blk + kv_bytes, 256 * j,
                        256 * j + 256, 256, s.row_bytes()) &&
           (!indexer || kv_runs_copy(pc, 0, layer_base(dev.ik, layer, dev.ik_rows, s.group_bytes()),
                                     blk + 2 * kv_bytes, 64 * j, 64 * j + 64, 64, s.group_bytes()));
    }
    if (ok) {
      (is_mtp ? plan.new_mtp : plan.new_pages)[size_t(k)] += 1;
      plan.new_bytes[size_t(k)] += buf.size;
      Job job;
      job.kind = is_mtp ? 1 : 0;
      job.key = h.key;
      job.buf = std::move(buf);
      kvsnap_queue_wait(st, std::move(job));
    } else {
      std::fprintf(stderr, "kvsnap: capture of page %d failed (non-fatal)\n", j);
      std::lock_guard<std::mutex> lk(st.mu);
      auto& map = is_mtp ? st.mtp_pages : st.pages;
      auto it = map.find(h.key);
      if (it != map.end()) it->second.state = PageState::failed;
    }
  }
}

// The registered checkpoints after their pages, then the touches of the
// stored ones the batch found: the writer sees them in this order.
void queue_checkpoints(Store& st, std::vector<Cap>& caps, PagePlan& plan, double page_s) {
  for (size_t r = 0; r < plan.registered.size(); ++r) {
    const size_t k = plan.registered[r];
    Job job;
    job.kind = 2;
    job.entry = caps[k].entry;
    job.buf = std::move(caps[k].buf);
    job.capture_s = caps[k].capture_s + (r + 1 == plan.registered.size() ? page_s : 0.0);
    job.new_pages = plan.new_pages[k];
    job.new_mtp = plan.new_mtp[k];
    job.new_bytes = plan.new_bytes[k];
    kvsnap_queue_wait(st, std::move(job));
  }
  for (auto& E : plan.touched) {
    Job job;
    job.kind = 3;
    job.entry = std::move(E);
    kvsnap_queue_wait(st, std::move(job));
  }
}

}  // namespace

void kvsnap_capture_pages(Store& st, GpuModel& m, const std::vector<int32_t>& ids, std::vector<Cap>& caps,
                          uint64_t seed) {
  auto discard = [&] {
    for (Cap& c : caps) hostbuf_return(c.buf);
    caps.clear();
  };
  if (!store_enabled(st)) return discard();
  if (caps.empty()) return;
  const int n = int(ids.size());
  if (snap_seq(m).pos != n) return discard();
  const auto t0 = std::chrono::steady_clock::now();
  std::stable_sort(caps.begin(), caps.end(), [](const Cap& a, const Cap& b) { return a.entry->tokens < b.entry->tokens; });
  const int f = std::max(0, (n - 1) / 256);
  const std::vector<uint64_t> keys = kvsnap_page_keys(seed, ids.data(), f);
  PagePlan plan;
  plan.page_owner.assign(size_t(f), -1);
  plan.mtp_owner.assign(size_t(f), -1);
  plan.new_pages.assign(caps.size(), 0);
  plan.new_mtp.assign(caps.size(), 0);
  plan.new_bytes.assign(caps.size(), 0);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    register_caps(st, caps, ids, keys, seed, plan);
  }
  HIP_CHECK(hipStreamSynchronize(snap_dev(m).stream));
  capture_page_pass(st, m, ids, keys, caps, plan, false);
  capture_page_pass(st, m, ids, keys, caps, plan, true);
  queue_checkpoints(st, caps, plan, seconds_since(t0));
  discard();
}

std::shared_ptr<CkEnt> kvsnap_find(Store& st, const std::vector<int32_t>& prompt, bool has_images, uint64_t image_hash,
                                   const std::vector<MropeTriple>& grids) {
  const int n = int(prompt.size());
  if (n < 2) return nullptr;
  std::lock_guard<std::mutex> lk(st.mu);
  if (!st.enabled) return nullptr;
  const uint64_t seed = images_seed(st, has_images, image_hash, grids);
  std::vector<uint64_t> seeds{seed};
  if (st.model_fp != seed) seeds.push_back(st.model_fp);
  const int p = (n - 1) / 256;
  std::vector<std::vector<uint64_t>> chains;
  for (uint64_t s : seeds) chains.push_back(kvsnap_page_keys(s, prompt.data(), p));
  std::shared_ptr<CkEnt> best;
  for (const auto& e : st.index) {
    if (!e->persisted || e->tokens >= n || (best && e->tokens <= best->tokens) || e->pages > p) continue;
    for (size_t i = 0; i < seeds.size(); ++i) {
      if (e->seed != seeds[i] || chains[i][size_t(e->pages)] != e->parent) continue;
      if (e->tail_ids.size() != size_t(e->tokens - 256 * e->pages) ||
          !std::equal(e->tail_ids.begin(), e->tail_ids.end(), prompt.begin() + 256 * e->pages))
        continue;
      best = e;
      break;
    }
  }
  if (best) best->users += 1;
  return best;
}

namespace {

// One restore's working state, shared by its steps.
struct Restore {
  Restore(Store& st_, GpuModel& m_, const std::shared_ptr<CkEnt>& e_, const std::vector<int32_t>& prompt_)
      : st(st_), m(m_), e(e_), prompt(prompt_), s(snap_shape(m_)), A(s.attn_layers), n(e_->tokens),
        indexer(s.indexer) {}
  Store& st;
  GpuModel& m;
  const std::shared_ptr<CkEnt>& e;
  const std::vector<int32_t>& prompt;
  SnapShape s;
  int A = 0, n = 0, F = 0;
  bool indexer = false;
  HostBuf file;  // the whole checkpoint file, read through one open handle
  CkHeader h{};
  CkLayout o;
  std::vector<uint64_t> file_keys, file_mtp;
  bool use_mtp = false;
  // The head's sections restored: every page's for a head saved level, else
  // those before the page boundary it was saved at (it lacks the rest).
  int Fm = 0;
  bool mtp_level = false;
  const char* reason = nullptr;
  uint64_t bad_key = 0;  // the page file a "bad page" failed on
  uint64_t bad_mtp = 0;  // an MTP section that failed its checks (0: none)
};

// Reads the checkpoint file once and checks it: header, size, identity and
// body hash ("bad checkpoint"), then whether it fits this model
// ("device/geometry"), then the tail ids against the prompt. The body is
// checked in every case, so a damaged file is deleted even when it does not
// fit this model. Nothing in the model changes here.
void restore_check_file(Restore& r) {
  const SnapShape& s = r.s;
  const Geometry g{s.kv_width, s.index_dim};
  HostBuf& f = r.file;
  CkHeader& h = r.h;
  if (!kvsnap_read_file(r.st, r.e->name, f, 0, uint64_t(1) << 40) || f.size < kCkHeader) {
    r.reason = "bad checkpoint";
    return;
  }
  std::memcpy(&h, f.data, sizeof h);
  if (!ck_header_sane(h) || f.size != ck_file_size(g, h) || h.key != r.e->key || h.tokens != r.e->tokens ||
      h.seed != r.e->seed || h.parent != r.e->parent || hash64(f.data + kCkHeader, f.size - kCkHeader) != h.hash) {
    r.reason = "bad checkpoint";
    return;
  }
  if (r.n > s.maxctx || h.elem != s.elem || h.indexer != (s.indexer ? 1 : 0) || h.bytes_S != s.s_bytes ||
      h.bytes_conv != s.conv_bytes || h.bytes_ring != s.ring_bytes || h.bytes_iraw != s.iraw_bytes ||
      (h.layers != r.A && h.layers != r.A + 1) || (h.layers == r.A + 1 && !h.has_mtp)) {
    r.reason = "device/geometry";
    return;
  }
  r.o = ck_layout(g, h);
  r.F = h.pages;
  const int tail = r.n - 256 * r.F;
  if (int(r.prompt.size()) < r.n ||
      std::memcmp(f.data + r.o.tail_ids, r.prompt.data() + 256 * r.F, 4 * size_t(tail)) != 0) {
    r.reason = "bad checkpoint";
    return;
  }
  r.file_keys.resize(size_t(r.F));
  r.file_mtp.resize(size_t(r.F));
  std::memcpy(r.file_keys.data(), f.data + r.o.keys, 8 * size_t(r.F));
  std::memcpy(r.file_mtp.data(), f.data + r.o.mtp_keys, 8 * size_t(r.F));
}

// The draft-head layer is restored only when the file holds it (level with
// the sequence, or as of a page boundary it had passed), the model has it,
// and every MTP section it needs is stored.
void restore_choose_mtp(Restore& r) {
  const CkHeader& h = r.h;
  r.mtp_level = h.mpos == r.n - 1;
  const bool behind = h.mpos >= 256 && h.mpos % 256 == 0 && h.mpos < r.n - 1 && h.mpos / 256 <= r.F;
  r.use_mtp = h.has_mtp && h.layers == r.A + 1 && r.s.mtp && (r.mtp_level || behind) && h.bytes_R == r.s.r_bytes &&
              h.bytes_miraw == r.s.miraw_bytes;
  if (!r.use_mtp) return;
  r.Fm = r.mtp_level ? r.F : h.mpos / 256;
  std::lock_guard<std::mutex> lk(r.st.mu);
  for (int j = 0; j < r.Fm; ++j) {
    const uint64_t k = r.file_mtp[size_t(j)];
    auto it = r.st.mtp_pages.find(k);
    r.use_mtp = r.use_mtp && k != 0 && it != r.st.mtp_pages.end() && it->second.state == PageState::stored;
  }
}

// One page's layers (a page file's attention layers, or an MTP section's one
// layer) from its file image into the cache.
bool restore_page_rows(Restore& r, const KvPageCtx& pc, const SnapDev& dev, const uint8_t* body, int j, bool is_mtp) {
  const SnapShape& s = r.s;
  const uint64_t kv_bytes = uint64_t(kPageTokens) * uint64_t(s.row_bytes());
  const uint64_t block = 2 * kv_bytes + (r.indexer ? uint64_t(kPageGroups) * uint64_t(s.group_bytes()) : 0);
  const int layers = is_mtp ? 1 : r.A;
  for (int c = 0; c < layers; ++c) {
    const int layer = is_mtp ? r.A : c;
    uint8_t* blk = const_cast<uint8_t*>(body) + uint64_t(c) * block;
    const bool ok =
        kv_runs_copy(pc, 1, layer_base(dev.k, layer, dev.kv_rows, s.row_bytes()), blk, 256 * j, 256 * j + 256, 256,
                     s.row_bytes()) &&
        kv_runs_copy(pc, 1, layer_base(dev.v, layer, dev.kv_rows, s.row_bytes()), blk + kv_bytes, 256 * j,
                     256 * j + 256, 256, s.row_bytes()) &&
        (!r.indexer || kv_runs_copy(pc, 1, layer_base(dev.ik, layer, dev.ik_rows, s.group_bytes()), blk + 2 * kv_bytes,
                                    64 * j, 64 * j + 64, 64, s.group_bytes()));
    if (!ok) return false;
  }
  return true;
}

// The page files, then the MTP sections when the layer is used, each read
// (and verified) on an asynchronous task while the one before is copied. A
// failed page file ends the restore ("bad page"); a failed MTP section drops
// the layer from this restore and is remembered, to be dropped from the store.
void restore_pages(Restore& r, const KvPageCtx& pc, const SnapDev& dev) {
  const int F = r.F;
  const std::vector<uint64_t> chain = kvsnap_page_keys(r.e->seed, r.prompt.data(), F);
  const int sections = F + (r.use_mtp ? r.Fm : 0);
  const int indexer = r.indexer ? 1 : 0;
  auto start = [&](int i) {
    if (i < F)
      return kvsnap_read_async(r.st, page_name(r.file_keys[size_t(i)], false), false, r.file_keys[size_t(i)],
                               chain[size_t(i)], r.A, r.s.elem, indexer, r.prompt.data() + 256 * i, -1);
    const int j = i - F;
    return kvsnap_read_async(r.st, page_name(r.file_mtp[size_t(j)], true), true, r.file_mtp[size_t(j)],
                             r.file_keys[size_t(j)], 1, r.s.elem, indexer, r.prompt.data() + 256 * j,
                             r.prompt[size_t(256 * (j + 1))]);
  };
  std::future<Rd> next;
  if (sections > 0) next = start(0);
  for (int i = 0; i < sections && !r.reason; ++i) {
    Rd rd = next.get();
    if (i + 1 < sections) next = start(i + 1);
    const bool is_mtp = i >= F;
    const int j = is_mtp ? i - F : i;
    if (!is_mtp && (!rd.ok || r.file_keys[size_t(j)] != chain[size_t(j) + 1])) {
      r.reason = "bad page";
      r.bad_key = r.file_keys[size_t(j)];
    } else if (is_mtp && !rd.ok) {
      r.use_mtp = false;
      r.bad_mtp = r.file_mtp[size_t(j)];
      hostbuf_return(rd.buf);
      break;
    } else if (!restore_page_rows(r, pc, dev, rd.buf.data + kPageHeader, j, is_mtp)) {
      r.reason = "device/geometry";
    }
    hostbuf_return(rd.buf);
  }
  if (next.valid()) next.wait();
}

// The recurrent state sections, then the tail's KV rows.
void restore_state_and_tail(Restore& r, const KvPageCtx& pc, const SnapDev& dev) {
  const SnapShape& s = r.s;
  const CkHeader& h = r.h;
  const CkLayout& o = r.o;
  uint8_t* b = r.file.data;
  if (!(h2d(dev.d_S, b + o.S, h.bytes_S) && h2d(dev.d_convst, b + o.conv, h.bytes_conv) &&
        h2d(dev.d_ring, b + o.ring, h.bytes_ring) && h2d(dev.d_iraw, b + o.iraw, h.bytes_iraw) &&
        (!r.use_mtp || (h2d(dev.d_R, b + o.R, h.bytes_R) && h2d(dev.d_miraw, b + o.miraw, h.bytes_miraw))))) {
    r.reason = "device/geometry";
    return;
  }
  const int F = r.F, n = r.n;
  const int Tp = std::min(h.tail_rows, std::max(0, std::min((s.maxctx + 3) / 4, 64 * (F + 1)) - 64 * F));
  // A head saved behind the sequence has nothing in the tail.
  const int layers = r.use_mtp && r.mtp_level ? h.layers : r.A;
  for (int j = 0; j < layers; ++j) {
    uint8_t* blk = b + o.tail_kv + uint64_t(j) * o.layer_block;
    const bool ok =
        kv_runs_copy(pc, 1, layer_base(dev.k, j, dev.kv_rows, s.row_bytes()), blk, 256 * F, n, 256, s.row_bytes()) &&
        kv_runs_copy(pc, 1, layer_base(dev.v, j, dev.kv_rows, s.row_bytes()), blk + o.k_bytes, 256 * F, n, 256,
                     s.row_bytes()) &&
        (!r.indexer || kv_runs_copy(pc, 1, layer_base(dev.ik, j, dev.ik_rows, s.group_bytes()), blk + 2 * o.k_bytes,
                                    64 * F, 64 * F + Tp, 64, s.group_bytes()));
    if (!ok) {
      r.reason = "device/geometry";
      return;
    }
  }
}

// What the cache derives from the restored rows (the transposed V groups,
// the f16 twins of the group keys), then the sequence's positions.
void restore_finish(Restore& r, const KvPageCtx& pc, const SnapDev& dev) {
  const SnapShape& s = r.s;
  const int n = r.n;
  if (r.use_mtp) snap_set_mpos(r.m, r.h.mpos);
  if (dev.vcbt) {
    for (int i = 0; i < r.A; ++i) {
      const uint16_t* vrows = dev.vcb + int64_t(i) * dev.kv_rows * s.kv_width;
      uint16_t* vt = dev.vcbt + int64_t(i) * dev.vt_groups * s.kv_width * 4;
      kv_runs(pc, 0, n, 256, [&](int, int phys, int rows) {
        kv_rebuild_groups(vrows, vt, phys, phys + rows, int(s.kv_width), dev.stream);
      });
    }
    HIP_CHECK(hipGetLastError());
    HIP_CHECK(hipStreamSynchronize(dev.stream));
  }
  if (dev.ikh && r.indexer && n >= 4) {
    for (int j = 0; j < s.kv_layers; ++j)
      k_ik_twin_build_launch(dim3(uint32_t(n / 4)), dim3(128), 0, dev.stream,
                             reinterpret_cast<const float*>(layer_base(dev.ik, j, dev.ik_rows, s.group_bytes())),
                             s.paged ? dev.d_ptab : nullptr, dev.ikh + int64_t(j) * dev.ik_rows * s.index_dim,
                             int(s.index_dim));
    HIP_CHECK(hipGetLastError());
    HIP_CHECK(hipStreamSynchronize(dev.stream));
  }
  snap_set_seq(r.m, std::vector<int32_t>(r.prompt.begin(), r.prompt.begin() + n), r.h.ringpos);
}

// Under the store mutex: a damaged or missing MTP section leaves the store,
// its file deleted; every checkpoint that listed it goes on without it, so
// the next capture of that page writes it again.
void drop_mtp_section(Store& st, uint64_t key) {
  auto it = st.mtp_pages.find(key);
  if (it == st.mtp_pages.end() || it->second.state != PageState::stored) return;
  kvsnap_delete_file(st, page_name(key, true));
  st.total_bytes -= std::min(st.total_bytes, it->second.bytes);
  st.mtp_pages.erase(it);
  for (const auto& x : st.index)
    for (uint64_t& k : x->mtp_keys)
      if (k == key) k = 0;
}

// Under the store mutex: the index after the restore. Success touches the
// entry; a damaged checkpoint goes with its file; a damaged page file takes
// every idle checkpoint that needs it along; a checkpoint that does not fit
// this model stays.
void restore_settle(Restore& r) {
  Store& st = r.st;
  r.e->users -= 1;
  if (r.bad_mtp != 0) drop_mtp_section(st, r.bad_mtp);
  if (!r.reason) {
    kvsnap_touch(st, *r.e);
  } else if (std::strcmp(r.reason, "bad checkpoint") == 0) {
    kvsnap_drop_entry(st, r.e, true);
  } else if (std::strcmp(r.reason, "bad page") == 0) {
    std::vector<std::shared_ptr<CkEnt>> victims;
    for (const auto& x : st.index)
      if (x->persisted && x->users == 0 &&
          std::find(x->page_keys.begin(), x->page_keys.end(), r.bad_key) != x->page_keys.end())
        victims.push_back(x);
    for (const auto& x : victims) kvsnap_drop_entry(st, x, true);
  }
}

}  // namespace

bool kvsnap_restore(Store& st, GpuModel& m, const std::shared_ptr<CkEnt>& e, const std::vector<int32_t>& prompt,
                    std::vector<int32_t>& out_ids, bool* mtp_live) {
  *mtp_live = false;
  const auto t0 = std::chrono::steady_clock::now();
  Restore r(st, m, e, prompt);
  restore_check_file(r);
  if (!r.reason) restore_choose_mtp(r);

  // A page reclaim hook may raise KvOverflow from inside the restore: the
  // entry is released and the sequence reset before it goes on.
  struct Release {
    Store& st;
    const std::shared_ptr<CkEnt>& e;
    GpuModel& m;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      snap_reset(m);
      std::lock_guard<std::mutex> lk(st.mu);
      e->users -= 1;
    }
  } release{st, e, m};
  const bool touched = !r.reason;
  if (!r.reason) {
    // From here on the model changes; a failure resets the sequence.
    snap_reset(m);
    const KvPageCtx pc = snap_page_ctx(m);
    kvpage_ensure(pc, r.n);
    const SnapDev dev = snap_dev(m);
    restore_pages(r, pc, dev);
    if (!r.reason) restore_state_and_tail(r, pc, dev);
    if (!r.reason) restore_finish(r, pc, dev);
  }
  if (r.reason && touched) snap_reset(m);  // never leave half-written state to be used
  release.armed = false;

  hostbuf_return(r.file);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    restore_settle(r);
  }
  kvsnap_flush_log();
  const int n = r.n;
  if (!r.reason) {
    *mtp_live = r.use_mtp;
    // The head restored with the sequence lacks the positions from the page
    // boundary it was saved at (none when it was level).
    if (r.use_mtp) {
      SnapHeadRows lacks;
      lacks.gap = r.n - 1 - r.h.mpos;
      snap_set_head_rows(m, lacks);
    }
    std::fprintf(stderr, "%s kvsnap: restored %d tokens from %s in %.2fs (%d pages)%s\n", os::local_timestamp(), n,
                 e->name.c_str(), seconds_since(t0), r.F,
                 !r.use_mtp     ? ""
                 : r.mtp_level  ? " (mtp live)"
                                : (" (mtp live to " + std::to_string(r.h.mpos) + ")").c_str());
    out_ids.assign(prompt.begin(), prompt.begin() + n);
    return true;
  }
  std::fprintf(stderr, "%s kvsnap: restore of %s failed (%s, non-fatal)\n", os::local_timestamp(), e->name.c_str(),
               r.reason);
  return false;
}

}  // namespace tolvex

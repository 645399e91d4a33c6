#include "server/kvsnap_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/file_io.h"
#include "platform/timestamp.h"
#include "server/kvsnap_keys.h"

namespace tolvex {

// ---------------------------------------------------------------- host buffers

HostBuf& HostBuf::operator=(HostBuf&& o) noexcept {
  if (this != &o) {
    free();
    data = o.data;
    capacity = o.capacity;
    size = o.size;
    o.data = nullptr;
    o.capacity = o.size = 0;
  }
  return *this;
}

void HostBuf::free() {
  delete[] data;
  data = nullptr;
  capacity = size = 0;
}

namespace {

struct HostBufPool {
  std::mutex mu;
  std::vector<HostBuf> idle;  // in the order they were returned
  uint64_t sum = 0;
};
HostBufPool& pool() {
  static HostBufPool* p = new HostBufPool;  // lives to the end of the process, writer included
  return *p;
}

}  // namespace

HostBuf hostbuf_take(uint64_t n) {
  {
    HostBufPool& p = pool();
    std::lock_guard<std::mutex> lk(p.mu);
    size_t best = p.idle.size();
    for (size_t i = 0; i < p.idle.size(); ++i)
      if (p.idle[i].capacity >= n && (best == p.idle.size() || p.idle[i].capacity < p.idle[best].capacity)) best = i;
    if (best != p.idle.size()) {
      HostBuf b = std::move(p.idle[best]);
      p.idle.erase(p.idle.begin() + std::ptrdiff_t(best));
      p.sum -= b.capacity;
      b.size = n;
      return b;
    }
  }
  HostBuf b;
  b.data = new (std::nothrow) uint8_t[std::max<uint64_t>(n, 1)];
  if (b.data) b.capacity = b.size = n;
  return b;
}

void hostbuf_return(HostBuf& buf) {
  if (!buf.data) return;
  HostBufPool& p = pool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.sum + buf.capacity > kHostBufPoolMax) return;
  p.sum += buf.capacity;
  p.idle.push_back(std::move(buf));
}

uint64_t hostbuf_pool_bytes() {
  HostBufPool& p = pool();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.sum;
}

namespace kvsnap {

namespace {

constexpr char kMagicPage[8] = {'G', 'D', 'K', 'V', 'C', '1', 0, 0};
constexpr char kMagicMtp[8] = {'G', 'D', 'K', 'V', 'M', '1', 0, 0};
constexpr char kMagicCk[8] = {'G', 'D', 'K', 'C', 'K', '1', 0, 0};
constexpr double kGiB = 1073741824.0, kMiB = 1048576.0;

thread_local std::string t_log;

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends(const std::string& s, const char* p) {
  const size_t n = std::strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// Reads exactly n bytes at offset.
bool read_exact(const os::File& f, uint64_t offset, void* out, size_t n) {
  return os::read_at(f, offset, out, n) == int64_t(n);
}

// A page or MTP-section file found at start-up: usable when its header fits
// the geometry and its name is its key's.
bool scan_page_file(const Store& st, const std::string& name, bool is_mtp, uint64_t& key, uint64_t& bytes) {
  os::File f;
  if (!os::open_read_in(st.folder, name, os::ReadMode::buffered, f)) return false;
  uint64_t size = 0;
  if (!os::file_size(f, size) || size < kPageHeader) return false;
  PageHeader h;
  if (!read_exact(f, 0, &h, sizeof h)) return false;
  if (std::memcmp(h.magic, is_mtp ? kMagicMtp : kMagicPage, 8) != 0) return false;
  if (h.layers < 1 || h.layers > 64 || (h.elem != 2 && h.elem != 4)) return false;
  if (size != page_file_size(st.geo, h.layers, h.elem, h.indexer != 0 ? 1 : 0)) return false;
  if (name != page_name(h.key, is_mtp)) return false;
  key = h.key;
  bytes = size;
  return true;
}

std::shared_ptr<CkEnt> scan_ck_file(const Store& st, const std::string& name) {
  os::File f;
  if (!os::open_read_in(st.folder, name, os::ReadMode::buffered, f)) return nullptr;
  uint64_t size = 0;
  if (!os::file_size(f, size) || size < kCkHeader) return nullptr;
  CkHeader h;
  if (!read_exact(f, 0, &h, sizeof h) || !ck_header_sane(h)) return nullptr;
  if (size != ck_file_size(st.geo, h)) return nullptr;
  if (name != ck_name(h.tokens, h.key)) return nullptr;
  const int tail = h.tokens - 256 * h.pages;
  std::vector<uint8_t> t(16 * size_t(h.pages) + 4 * size_t(tail));
  if (!read_exact(f, kCkHeader, t.data(), t.size())) return nullptr;
  auto e = std::make_shared<CkEnt>();
  e->name = name;
  e->seed = h.seed;
  e->parent = h.parent;
  e->key = h.key;
  e->tokens = h.tokens;
  e->pages = h.pages;
  e->layers = uint32_t(h.layers);
  e->has_mtp = h.has_mtp != 0;
  e->bytes = size;
  e->persisted = true;
  e->page_keys.resize(size_t(h.pages));
  e->mtp_keys.resize(size_t(h.pages));
  e->tail_ids.resize(size_t(tail));
  std::memcpy(e->page_keys.data(), t.data(), 8 * size_t(h.pages));
  std::memcpy(e->mtp_keys.data(), t.data() + 8 * size_t(h.pages), 8 * size_t(h.pages));
  std::memcpy(e->tail_ids.data(), t.data() + 16 * size_t(h.pages), 4 * size_t(tail));
  os::FileStatus fs;
  e->last_use = os::file_status_in(st.folder, name, fs) ? fs.last_write : INT64_MIN;
  return e;
}

// Writes the image as "tmp_" + name, flushed to the storage device and
// closed; the rename over the final name is the caller's (under the store
// mutex). A failure removes the temporary file.
bool write_tmp(const Store& st, const std::string& name, const HostBuf& buf) {
  const std::string tmp = "tmp_" + name;
  os::File f;
  bool ok = os::open_write_in(st.folder, tmp, f);
  if (ok) ok = os::write_all(f, buf.data, size_t(buf.size));
  if (ok) ok = os::flush_to_storage(f);
  if (f.valid()) ok = f.close() && ok;
  if (!ok) os::remove_file_in(st.folder, tmp);
  return ok;
}

// The written temporary file takes its final name, or goes when it is not
// wanted any more.
bool publish_tmp(const Store& st, const std::string& name, bool wanted) {
  const std::string tmp = "tmp_" + name;
  if (wanted && os::rename_over_in(st.folder, tmp, name)) return true;
  os::remove_file_in(st.folder, tmp);
  return false;
}

bool indexed(const Store& st, const CkEnt* e) {
  for (const auto& x : st.index)
    if (x.get() == e) return true;
  return false;
}

}  // namespace

uint64_t page_file_size(const Geometry& g, uint32_t layers, uint32_t elem, uint32_t indexer) {
  const uint64_t block = uint64_t(elem) * 2 * kPageTokens * uint64_t(g.kv_width) +
                         (indexer ? uint64_t(kPageGroups) * uint64_t(g.index_dim) * 4 : 0);
  return kPageHeader + uint64_t(layers) * block;
}

uint64_t ck_file_size(const Geometry& g, const CkHeader& h) {
  const uint64_t tail = uint64_t(h.tokens) - 256 * uint64_t(h.pages);
  const uint64_t sections = h.bytes_S + h.bytes_conv + h.bytes_ring + h.bytes_iraw + h.bytes_R + h.bytes_miraw;
  const uint64_t block = 2 * tail * uint64_t(g.kv_width) * uint64_t(h.elem) +
                         uint64_t(h.tail_rows) * uint64_t(g.index_dim) * 4;
  return kCkHeader + 16 * uint64_t(h.pages) + 4 * tail + sections + uint64_t(h.layers) * block;
}

bool ck_header_sane(const CkHeader& h) {
  if (std::memcmp(h.magic, kMagicCk, 8) != 0) return false;
  if (h.tokens < 1 || h.tokens > 16777215 || h.pages != (h.tokens - 1) >> 8) return false;
  if (h.layers < 1 || h.layers > 64) return false;
  if (h.elem != 2 && h.elem != 4) return false;
  if (h.tail_rows < 0 || h.tail_rows > 128) return false;
  for (uint64_t b : {h.bytes_S, h.bytes_conv, h.bytes_ring, h.bytes_iraw, h.bytes_R, h.bytes_miraw})
    if (b >= (1ull << 36)) return false;
  return true;
}

std::string page_name(uint64_t key, bool is_mtp) {
  char b[40];
  std::snprintf(b, sizeof b, is_mtp ? "m_%016llx.kvm" : "c_%016llx.kvc", static_cast<unsigned long long>(key));
  return b;
}

std::string ck_name(int32_t tokens, uint64_t key) {
  char b[48];
  std::snprintf(b, sizeof b, "k_%d_%016llx.kck", tokens, static_cast<unsigned long long>(key));
  return b;
}

bool store_file_name(const std::string& name, bool tmp) {
  const std::string n = tmp && starts(name, "tmp_") ? name.substr(4) : name;
  auto hex16 = [&](size_t at) {
    if (n.size() < at + 16) return false;
    for (size_t i = at; i < at + 16; ++i)
      if (!std::isdigit(static_cast<unsigned char>(n[i])) && (n[i] < 'a' || n[i] > 'f')) return false;
    return true;
  };
  if (n.size() == 22 && (starts(n, "c_") || starts(n, "m_")))
    return hex16(2) && ends(n, n[0] == 'c' ? ".kvc" : ".kvm");
  // "k_" tokens "_" key ".kck": the tokens as %d writes 1 to 16,777,215.
  if (n.size() < 24 || n.size() > 31 || !starts(n, "k_") || !ends(n, ".kck") || n[n.size() - 21] != '_') return false;
  const std::string tokens = n.substr(2, n.size() - 23);
  if (tokens[0] == '0' || !std::all_of(tokens.begin(), tokens.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stol(tokens) <= 16777215 && hex16(n.size() - 20);
}

Cfg cfg_from(const SnapSwitches& s) {
  Cfg c;
  c.dir = s.kvsnap_dir;
  c.cap_bytes = s.kvsnap_cap_bytes;
  c.min_tokens = s.kvsnap_min_tokens;
  c.queue_bytes = s.kvsnap_queue_bytes;
  return c;
}

Store::~Store() { kvsnap_close(*this); }

std::string kvsnap_shown_dir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(dir, ec);
  return ec ? dir : p.lexically_normal().string();
}

void kvsnap_log(const char* format, ...) {
  char b[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  if (n > 0) t_log += b;
}

void kvsnap_flush_log() {
  if (t_log.empty()) return;
  std::fputs(t_log.c_str(), stderr);
  t_log.clear();
}

void kvsnap_delete_file(Store& st, const std::string& name) {
  const int err = os::remove_file_in(st.folder, name);
  if (err != 0) kvsnap_log("kvsnap: cannot delete %s (error %d); the file stays on disk\n", name.c_str(), err);
}

void kvsnap_drop_page(Store& st, std::unordered_map<uint64_t, PageEnt>& map, uint64_t key, bool is_mtp) {
  auto it = map.find(key);
  if (it == map.end()) return;
  PageEnt& p = it->second;
  p.users -= 1;
  if (p.users > 0) return;
  if (p.state == PageState::stored) {
    kvsnap_delete_file(st, page_name(key, is_mtp));
    st.total_bytes -= std::min(st.total_bytes, p.bytes);
    map.erase(it);
  } else if (p.state == PageState::failed) {
    map.erase(it);
  }
  // A pending page stays with no user; the writer removes it when its job ends.
}

void kvsnap_drop_entry(Store& st, const std::shared_ptr<CkEnt>& e, bool delete_file) {
  auto it = std::find(st.index.begin(), st.index.end(), e);
  if (it == st.index.end()) return;
  st.index.erase(it);
  if (e->persisted) {
    st.total_bytes -= std::min(st.total_bytes, e->bytes);
    if (delete_file) kvsnap_delete_file(st, e->name);
  }
  for (uint64_t k : e->page_keys) kvsnap_drop_page(st, st.pages, k, false);
  for (uint64_t k : e->mtp_keys)
    if (k != 0) kvsnap_drop_page(st, st.mtp_pages, k, true);
}

void kvsnap_evict_lru(Store& st, const CkEnt* keep) {
  while (st.total_bytes > st.cap_bytes) {
    std::shared_ptr<CkEnt> victim;
    for (const auto& e : st.index)
      if (e->persisted && e.get() != keep && e->users == 0 && (!victim || e->last_use < victim->last_use)) victim = e;
    if (!victim) return;
    kvsnap_log("kvsnap: evicted %s (LRU, cap %.1f GB)\n", victim->name.c_str(), double(st.cap_bytes) / kGiB);
    kvsnap_drop_entry(st, victim, true);
  }
}

void kvsnap_touch(Store& st, CkEnt& e) {
  e.last_use = os::file_time_now();
  os::set_last_write_time_in(st.folder, e.name, e.last_use);
}

void kvsnap_add_inflight(Store& st) {
  std::lock_guard<std::mutex> lk(st.mu);
  st.inflight += 1;
}

void kvsnap_release_inflight(Store& st) {
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.inflight -= 1;
  }
  st.cv.notify_all();
}

SyncReport kvsnap_sync(Store& st) {
  std::unique_lock<std::mutex> lk(st.mu);
  st.cv.wait(lk, [&] { return st.queue.empty() && !st.writer_busy && st.inflight == 0; });
  SyncReport r;
  for (const auto& e : st.index) r.checkpoints += e->persisted ? 1 : 0;
  r.pages = st.pages.size();
  r.mtp_sections = st.mtp_pages.size();
  r.total_bytes = st.total_bytes;
  return r;
}

void kvsnap_queue_wait(Store& st, Job&& job) {
  {
    std::unique_lock<std::mutex> lk(st.mu);
    st.cv.wait(lk, [&] { return st.queued_bytes == 0 || st.queued_bytes + job.buf.size <= st.queue_limit; });
    st.queued_bytes += job.buf.size;
    st.queue.push_back(std::move(job));
  }
  st.cv.notify_all();
}

namespace {

// Under the store mutex: the result of a page or MTP-section job. The file is
// renamed into place here, so that nothing deletes or replaces the name
// between its rename and the index that accounts for it.
void apply_page_job(Store& st, Job& job, const std::string& name, bool written) {
  auto& map = job.kind == 1 ? st.mtp_pages : st.pages;
  auto it = map.find(job.key);
  const bool wanted = it != map.end() && it->second.users != 0;
  const bool ok = written && publish_tmp(st, name, wanted);
  if (!wanted) {
    // No checkpoint needs the file any more.
    if (it != map.end()) map.erase(it);
    return;
  }
  if (ok) {
    it->second.state = PageState::stored;
    it->second.bytes = job.buf.size;
    st.total_bytes += job.buf.size;
  } else {
    it->second.state = PageState::failed;
    kvsnap_log("kvsnap: write of %s failed (non-fatal)\n", name.c_str());
  }
}

// Under the store mutex: the result of a checkpoint job. An entry that left
// the index while it waited (nothing counts it any more) is not published.
void apply_ck_job(Store& st, Job& job, bool may_write, bool written, double write_s) {
  CkEnt& e = *job.entry;
  const bool wanted = indexed(st, &e);
  const bool ok = written && publish_tmp(st, e.name, wanted);
  if (!wanted) return;
  if (!ok) {
    kvsnap_log("kvsnap: save of %d tokens failed (%s, non-fatal)\n", e.tokens,
               may_write ? "write error" : "a page write failed");
    kvsnap_drop_entry(st, job.entry, false);
    return;
  }
  // The stored checkpoint this file replaced (a pending one of the same name
  // still waits for its own write and keeps its entry).
  for (const auto& other : st.index)
    if (other.get() != &e && other->name == e.name && other->persisted) {
      const std::shared_ptr<CkEnt> o = other;
      kvsnap_drop_entry(st, o, false);
      break;
    }
  e.persisted = true;
  e.bytes = job.buf.size;
  e.last_use = os::file_time_now();
  st.total_bytes += job.buf.size;
  kvsnap_log("%s kvsnap: saved %d tokens -> %s (ckpt %.1f MB + %d new pages%s %.1f MB; capture %.2fs, write "
             "%.2fs%s; total %.2f GB)\n",
             os::local_timestamp(), e.tokens, e.name.c_str(), double(job.buf.size) / kMiB, job.new_pages,
             job.new_mtp ? " + mtp" : "", double(job.new_bytes) / kMiB, job.capture_s, write_s,
             e.has_mtp ? ", mtp" : "", double(st.total_bytes) / kGiB);
  kvsnap_evict_lru(st, &e);
}

// Under the store mutex: a stored checkpoint that a capture found already
// saved is the most recently used one of its batch. Its capture pinned it
// (`users`) so that the batch's own saves could not evict it; now it is
// touched and the store brought under its cap without it.
void apply_touch_job(Store& st, Job& job) {
  CkEnt& e = *job.entry;
  e.users -= 1;
  if (!indexed(st, &e)) return;
  kvsnap_touch(st, e);
  kvsnap_evict_lru(st, &e);
}

// Whether a checkpoint job may be written: every page it lists is stored.
bool pages_stored(Store& st, const CkEnt& e) {
  std::lock_guard<std::mutex> lk(st.mu);
  for (uint64_t k : e.page_keys) {
    auto it = st.pages.find(k);
    if (it == st.pages.end() || it->second.state != PageState::stored) return false;
  }
  return true;
}

// The file body's hash into the image's header; false when there is no image.
bool seal_image(Job& job) {
  const bool is_ck = job.kind == 2;
  const uint64_t hlen = is_ck ? kCkHeader : kPageHeader;
  if (!job.buf.data || job.buf.size < hlen) return false;
  const uint64_t h = hash64(job.buf.data + hlen, job.buf.size - hlen);
  std::memcpy(job.buf.data + (is_ck ? 32 : 24), &h, 8);
  return true;
}

// Takes the next job; false once the store is closing and the queue is empty.
bool take_job(Store& st, Job& job) {
  std::unique_lock<std::mutex> lk(st.mu);
  st.cv.wait(lk, [&] { return !st.queue.empty() || st.stopping; });
  if (st.queue.empty()) return false;
  job = std::move(st.queue.front());
  st.queue.pop_front();
  st.writer_busy = true;
  return true;
}

// Writes one job's file and applies the result to the index.
void run_job(Store& st, Job& job) {
  if (job.kind == 3) {
    std::lock_guard<std::mutex> lk(st.mu);
    apply_touch_job(st, job);
    return;
  }
  const bool is_ck = job.kind == 2;
  const std::string name = is_ck ? job.entry->name : page_name(job.key, job.kind == 1);
  const bool may_write = (!is_ck || pages_stored(st, *job.entry)) && seal_image(job);
  const auto t0 = std::chrono::steady_clock::now();
  const bool written = may_write && write_tmp(st, name, job.buf);
  const auto t1 = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(st.mu);
  st.queued_bytes -= std::min(st.queued_bytes, job.buf.size);
  if (is_ck)
    apply_ck_job(st, job, may_write, written, std::chrono::duration<double>(t1 - t0).count());
  else
    apply_page_job(st, job, name, written);
}

}  // namespace

void kvsnap_writer(Store* sp) {
  Store& st = *sp;
  for (;;) {
    Job job;
    if (!take_job(st, job)) return;
    run_job(st, job);
    // The job's messages are out and its buffer back before a sync sees the
    // writer idle.
    kvsnap_flush_log();
    hostbuf_return(job.buf);
    job.entry.reset();
    {
      std::lock_guard<std::mutex> lk(st.mu);
      st.writer_busy = false;
    }
    st.cv.notify_all();
  }
}

namespace {

// What the start-up walk found usable on disk.
struct Found {
  std::vector<std::shared_ptr<CkEnt>> checkpoints;
  std::vector<std::pair<uint64_t, uint64_t>> pages, mtp_sections;  // key, bytes
};

// One walk of the directory: the store's "tmp_" leftovers removed, every
// page, MTP-section and checkpoint file checked by its header (the unusable
// ones removed and counted). Only regular files under the store's names are
// looked at; everything else in the folder is left alone.
Found scan_dir(Store& st) {
  OpenStats& n = st.opened;
  Found found;
  std::vector<os::FolderEntry> entries;
  os::list_folder(st.folder, entries);  // what could be listed before a failure
  for (const os::FolderEntry& it : entries) {
    const std::string& name = it.name;
    // A regular file only: a link or a folder of a store file's name is none
    // (the store never makes either).
    if (!it.is_regular || !store_file_name(name, true)) continue;
    if (starts(name, "tmp_")) {
      os::remove_file_in(st.folder, name);
    } else if (name[0] == 'c' || name[0] == 'm') {
      const bool is_mtp = name[0] == 'm';
      uint64_t key = 0, bytes = 0;
      if (scan_page_file(st, name, is_mtp, key, bytes)) {
        (is_mtp ? found.mtp_sections : found.pages).push_back({key, bytes});
      } else {
        kvsnap_delete_file(st, name);
        ++n.unusable;
      }
    } else if (auto e = scan_ck_file(st, name)) {
      found.checkpoints.push_back(std::move(e));
    } else {
      kvsnap_delete_file(st, name);
      ++n.unusable;
    }
  }
  return found;
}

// Under the store mutex: the index from what the walk found. A checkpoint
// whose page file is gone goes (its file deleted); one whose MTP section is
// gone stays without it; pages no checkpoint lists go; then the store is
// brought under its cap.
void build_index(Store& st, Found& found) {
  OpenStats& n = st.opened;
  for (auto& [k, b] : found.pages) st.pages[k] = PageEnt{b, 0, PageState::stored};
  for (auto& [k, b] : found.mtp_sections) st.mtp_pages[k] = PageEnt{b, 0, PageState::stored};
  for (auto& e : found.checkpoints) {
    bool complete = true;
    for (uint64_t k : e->page_keys) complete = complete && st.pages.count(k) != 0;
    if (!complete) {
      kvsnap_delete_file(st, e->name);
      ++n.unusable;
      continue;
    }
    for (uint64_t k : e->page_keys) st.pages[k].users += 1;
    for (uint64_t& k : e->mtp_keys) {
      if (k == 0) continue;
      auto it = st.mtp_pages.find(k);
      if (it == st.mtp_pages.end())
        k = 0;  // usable without that section
      else
        it->second.users += 1;
    }
    st.total_bytes += e->bytes;
    st.index.push_back(e);
  }
  for (int pass = 0; pass < 2; ++pass) {
    auto& map = pass == 0 ? st.pages : st.mtp_pages;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.users == 0) {
        kvsnap_delete_file(st, page_name(it->first, pass == 1));
        ++n.unreferenced;
        it = map.erase(it);
      } else {
        st.total_bytes += it->second.bytes;
        ++it;
      }
    }
  }
  kvsnap_evict_lru(st, nullptr);
}

// Whether the folder is a store: it holds the mark, or it holds nothing but
// files the store writes (an empty folder, one the store just made, or a
// store of a version that wrote no mark), in which case it gets the mark
// now. Anything else is a user's folder: one line says why the snapshots are
// off, and nothing in it is touched.
bool claim_folder(const os::File& folder, const std::string& dir) {
  std::vector<std::string> other;
  bool marked = false;
  std::vector<os::FolderEntry> entries;
  if (!os::list_folder(folder, entries)) {
    std::fprintf(stderr, "kvsnap: cannot use %s: disabled (%s)\n", kvsnap_shown_dir(dir).c_str(),
                 os::error_text(os::last_error()).c_str());
    return false;
  }
  for (const os::FolderEntry& it : entries) {
    const std::string& name = it.name;
    const bool mine = it.is_regular && (name == kMarkName || name == kOldLockName || store_file_name(name, true));
    marked = marked || (name == kMarkName && mine);
    if (!mine) other.push_back(name);
  }
  if (marked) return true;
  if (!other.empty()) {
    std::sort(other.begin(), other.end());
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(other.size(), 3); ++i) shown += (i ? ", " : "") + other[i];
    if (other.size() > 3) shown += " and " + std::to_string(other.size() - 3) + " more";
    std::fprintf(stderr,
                 "kvsnap: %s is not a snapshot store (it holds other files: %s): snapshots are off for this "
                 "server; TOLVEX_KVSNAP_DIR chooses another folder\n",
                 kvsnap_shown_dir(dir).c_str(), shown.c_str());
    return false;
  }
  os::File f;
  static constexpr char kText[] =
      "This folder is a tolvex snapshot store: the server writes, replaces and deletes its files here\n"
      "(c_*.kvc, m_*.kvm, k_*.kck and their tmp_ forms). Keep other files elsewhere.\n";
  bool ok = os::open_write_in(folder, kMarkName, f) && os::write_all(f, kText, sizeof kText - 1);
  if (f.valid()) ok = f.close() && ok;
  if (!ok) {
    const int e = os::last_error();
    os::remove_file_in(folder, kMarkName);
    std::fprintf(stderr, "kvsnap: cannot use %s: disabled (its mark file %s: %s)\n", kvsnap_shown_dir(dir).c_str(),
                 kMarkName, os::error_text(e).c_str());
  }
  return ok;
}

// Why the settings' folder cannot hold a store, after making it with its
// missing parents; empty when it is a folder.
std::string folder_unusable(const std::string& dir) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  os::FileStatus fs;
  if (os::file_status(dir, fs)) return fs.is_directory ? "" : "it is not a folder";
  const int e = made ? made.value() : os::last_error();
  const bool missing = os::last_error() == ENOENT;
  // A link whose folder is missing: the making fails on the link itself.
  std::string target;
  if (missing && os::read_link(dir, target))
    return "it is a symbolic link to " + target + ", a folder that does not exist";
  return "it cannot be made: " + os::error_text(e);
}

void report_open(Store& st) {
  const OpenStats& n = st.opened;
  if (n.unusable || n.unreferenced)
    std::fprintf(stderr, "kvsnap: removed %zu unusable and %zu unreferenced files\n", n.unusable, n.unreferenced);
  std::lock_guard<std::mutex> lk(st.mu);
  std::fprintf(stderr, "kvsnap: index %zu checkpoints, %zu pages, %zu mtp sections, %.2f GB (cap %.1f GB, queue %.0f MB)\n",
               st.index.size(), st.pages.size(), st.mtp_pages.size(), double(st.total_bytes) / kGiB,
               double(st.cap_bytes) / kGiB, double(st.queue_limit) / kMiB);
}

}  // namespace

bool kvsnap_open(Store& st, Cfg& cfg, const Geometry& geo, uint64_t model_fp, uint64_t vision_fp) {
  const std::string why = folder_unusable(cfg.dir);
  if (!why.empty()) {
    std::fprintf(stderr, "kvsnap: cannot use %s: disabled (%s)\n", kvsnap_shown_dir(cfg.dir).c_str(), why.c_str());
    cfg.dir.clear();
    return false;
  }
  // The folder is this process's before anything in it is looked at: the
  // clean-up below removes "tmp_" files and unreferenced pages, which in a
  // folder another server uses are that server's files in the making. From
  // here on the open folder, not its path, names the store.
  if (!os::lock_folder(cfg.dir, st.folder)) {
    const int e = os::last_error();
    if (e == EWOULDBLOCK)
      std::fprintf(stderr,
                   "kvsnap: %s is in use by another server: snapshots are off for this server; "
                   "TOLVEX_KVSNAP_DIR chooses another folder\n",
                   kvsnap_shown_dir(cfg.dir).c_str());
    else
      std::fprintf(stderr, "kvsnap: cannot use %s: disabled (%s)\n", kvsnap_shown_dir(cfg.dir).c_str(),
                   os::error_text(e).c_str());
    cfg.dir.clear();
    return false;
  }
  if (!claim_folder(st.folder, cfg.dir)) {
    st.folder.close();
    cfg.dir.clear();
    return false;
  }
  st.dir = cfg.dir;
  st.cap_bytes = cfg.cap_bytes;
  st.queue_limit = cfg.queue_bytes;
  st.model_fp = model_fp;
  st.vision_fp = vision_fp;
  st.geo = geo;
  st.opened = OpenStats{};
  Found found = scan_dir(st);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    build_index(st, found);
  }
  kvsnap_flush_log();
  report_open(st);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.enabled = true;
    st.stopping = false;
  }
  st.writer = std::thread(kvsnap_writer, &st);
  return true;
}

void kvsnap_close(Store& st) {
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.stopping = true;
    st.enabled = false;
  }
  st.cv.notify_all();
  if (st.writer.joinable()) st.writer.join();
  st.folder.close();
}

bool kvsnap_read_file(const Store& st, const std::string& name, HostBuf& buf, uint64_t exact, uint64_t largest) {
  os::File f;
  if (!os::open_read_in(st.folder, name, os::ReadMode::buffered, f)) return false;
  uint64_t d = 0;
  if (!os::file_size(f, d) || d == 0 || (exact != 0 ? d != exact : d > largest)) return false;
  buf = hostbuf_take(d);
  if (!buf.data) return false;
  uint64_t done = 0;
  while (done < d) {
    const size_t n = size_t(std::min<uint64_t>(d - done, 1ull << 30));
    const int64_t r = os::read_at(f, done, buf.data + done, n);
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}

Rd kvsnap_read_section(const Store& st, const std::string& name, bool is_mtp, uint64_t key, uint64_t parent,
                       int layers, int elem, int indexer, const int32_t* ids, int next_token) {
  Rd r;
  const uint64_t size = page_file_size(st.geo, uint32_t(layers), uint32_t(elem), indexer ? 1 : 0);
  if (!kvsnap_read_file(st, name, r.buf, size, 0)) return r;
  PageHeader h;
  std::memcpy(&h, r.buf.data, sizeof h);
  r.ok = std::memcmp(h.magic, is_mtp ? kMagicMtp : kMagicPage, 8) == 0 && h.key == key && h.parent == parent &&
         h.layers == uint32_t(layers) && h.elem == uint32_t(elem) && h.indexer == uint32_t(indexer) &&
         h.next_token == next_token && std::memcmp(h.ids, ids, sizeof h.ids) == 0 &&
         hash64(r.buf.data + kPageHeader, size - kPageHeader) == h.hash;
  return r;
}

std::future<Rd> kvsnap_read_async(const Store& st, std::string name, bool is_mtp, uint64_t key, uint64_t parent,
                                  int layers, int elem, int indexer, const int32_t* ids, int next_token) {
  return std::async(std::launch::async, [&st, name = std::move(name), is_mtp, key, parent, layers, elem, indexer, ids,
                                         next_token] {
    return kvsnap_read_section(st, name, is_mtp, key, parent, layers, elem, indexer, ids, next_token);
  });
}

}  // namespace kvsnap
}  // namespace tolvex

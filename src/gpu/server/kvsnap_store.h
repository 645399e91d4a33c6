// The on-disk snapshot store ("kvsnap"): one directory of checkpoint files
// ("k_%d_%016llx.kck"), page files ("c_%016llx.kvc") and MTP-section files
// ("m_%016llx.kvm"), its in-memory index of checkpoints and reference-counted
// pages, the byte cap with least-recently-used eviction, pooled host buffers
// for file images, and the single writer thread.
//
// Crash safety: a file is written as "tmp_" + its name, flushed to the storage
// device, closed, and only then renamed over its final name, so a name always
// holds a complete file; start-up removes "tmp_" leftovers and rebuilds the
// index from what is on disk, checking every header against the model's
// geometry (bodies are checked by their hash when read).
//
// Names and the index agree: the writer renames a file into place under the
// store mutex, in the same hold that accounts for it in the index, and every
// deletion by name happens under the mutex too; a restore reads a checkpoint
// file through one open handle, so a same-name rewrite between its reads
// cannot mix two files. `total_bytes` is always the sum of the sizes of the
// files the index holds.
//
// A user's files: the store touches only what it writes. Its folder carries
// a mark file ("kvsnap.store"), written when the folder is empty or holds
// nothing but store files (a folder the store creates; a store of a version
// that wrote no mark); a folder holding anything else without the mark is
// refused and left untouched. Within a store, only regular files under the
// store's exact names are read, removed or replaced (never a folder, a link
// or another name), and nothing is removed recursively.
//
// One process's: start-up takes an exclusive lock on the folder itself, held
// until the store closes or the process ends in any way (a kill included, so
// no stale lock stays behind); no file in the folder carries it, so deleting
// or replacing files there cannot free it. A second server on a held folder
// runs with its snapshots off: its own index, clean-up and cap would
// otherwise fight the first server's over the same files.
//
// The locked folder is the store, whatever its path names later: every file
// of the store is created, read, renamed, removed, examined and listed
// relative to the open folder that holds the lock, never by a path. A store
// folder renamed under a running server stays that server's (its files keep
// landing in it under the new name), and a folder made anew under the old
// path is another store, which a second server can lock for itself without
// the two ever writing one folder; in a store folder removed under it, writes
// fail and nothing lands elsewhere.
//
// Locking: the store mutex guards everything in `Store` except the fields fixed
// at start-up; the host-buffer pool has its own mutex, never held together
// with the store mutex. Messages made under the store mutex are collected per
// thread (`kvsnap_log`) and written after it is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/switches.h"
#include "platform/file_io.h"

namespace tolvex {

// A host byte buffer carrying a file image; moved, never copied, freed by its
// last holder unless it goes back to the pool.
struct HostBuf {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t size = 0;

  HostBuf() = default;
  HostBuf(const HostBuf&) = delete;
  HostBuf& operator=(const HostBuf&) = delete;
  HostBuf(HostBuf&& o) noexcept : data(o.data), capacity(o.capacity), size(o.size) {
    o.data = nullptr;
    o.capacity = o.size = 0;
  }
  HostBuf& operator=(HostBuf&& o) noexcept;
  ~HostBuf() { free(); }
  void free();
};

// Most idle bytes the pool keeps.
constexpr uint64_t kHostBufPoolMax = 536870912;
// The idle buffer of smallest capacity >= n (its size set to n), else a new
// allocation of exactly n bytes; null data when that fails.
HostBuf hostbuf_take(uint64_t n);
// Hands a buffer to the pool; when the pool would exceed its limit the buffer
// stays with the caller (its destructor frees it).
void hostbuf_return(HostBuf& buf);
// Idle bytes in the pool (for tests).
uint64_t hostbuf_pool_bytes();

namespace kvsnap {

// File layouts. All integers little-endian.
constexpr uint64_t kPageHeader = 1072;
constexpr uint64_t kCkHeader = 128;
constexpr int kPageTokens = 256;
constexpr int kPageGroups = 64;

struct PageHeader {
  char magic[8];        // "GDKVC1" (page) or "GDKVM1" (MTP section), two zero bytes
  uint64_t key;
  uint64_t parent;      // page: previous page's key (the seed for page 0); MTP: its page's key
  uint64_t hash;        // hash64 of the body
  uint32_t layers;
  uint32_t elem;
  uint32_t indexer;
  int32_t next_token;   // page: -1; MTP section: the first token after the page
  int32_t ids[256];
};
static_assert(sizeof(PageHeader) == kPageHeader);

struct CkHeader {
  char magic[8];  // "GDKCK1", two zero bytes
  uint64_t seed, parent, key, hash;
  int32_t tokens, pages, layers, elem, ringpos, has_mtp, mpos, tail_rows, indexer, reserved;
  uint64_t bytes_S, bytes_conv, bytes_ring, bytes_iraw, bytes_R, bytes_miraw;
};
static_assert(sizeof(CkHeader) == kCkHeader);

// The KV row geometry the file sizes depend on (from the model's shape).
struct Geometry {
  int64_t kv_width = 512;   // values of one K or V row
  int64_t index_dim = 128;  // floats of one indexer group key
};

uint64_t page_file_size(const Geometry& g, uint32_t layers, uint32_t elem, uint32_t indexer);
// The size a checkpoint header implies (the header's fields assumed in range).
uint64_t ck_file_size(const Geometry& g, const CkHeader& h);
// The checks of a checkpoint header that need no model: magic, counts and
// ranges. The file size is checked separately.
bool ck_header_sane(const CkHeader& h);

enum class PageState : int32_t { pending = 0, stored = 1, failed = 2 };

struct PageEnt {
  uint64_t bytes = 0;
  int32_t users = 0;
  PageState state = PageState::pending;
};

struct CkEnt {
  std::string name;
  uint64_t seed = 0, parent = 0, key = 0, bytes = 0;
  int32_t tokens = 0, pages = 0;
  uint32_t layers = 0;
  bool has_mtp = false;
  bool persisted = false;
  std::vector<uint64_t> page_keys, mtp_keys;
  std::vector<int32_t> tail_ids;
  int64_t last_use = 0;  // file-time units
  int32_t users = 0;
};

struct Cfg {
  std::string dir;
  uint64_t cap_bytes = 21474836480ull;
  uint64_t min_tokens = 4096;
  uint64_t queue_bytes = 1073741824ull;
};
// The settings from the switch record.
Cfg cfg_from(const SnapSwitches& s);

struct Job {
  // 0 page file, 1 MTP-section file, 2 checkpoint file, 3 a stored checkpoint
  // touched by a capture (no file; its `entry` pinned by one `users` until
  // the job has run, then touched and kept by the eviction)
  int32_t kind = 0;
  uint64_t key = 0;
  HostBuf buf;
  std::shared_ptr<CkEnt> entry;
  double capture_s = 0;
  int32_t new_pages = 0, new_mtp = 0;
  uint64_t new_bytes = 0;
};

struct Rd {
  HostBuf buf;
  bool ok = false;
};

// Start-up counts (for the report lines and for tests).
struct OpenStats {
  size_t unusable = 0, unreferenced = 0;
};

// The file that marks a folder as a store.
inline constexpr char kMarkName[] = "kvsnap.store";
// The lock file earlier versions kept in the folder (a store file, left alone).
inline constexpr char kOldLockName[] = "kvsnap.lock";
// Whether `name` is one the store gives its files: "c_%016llx.kvc",
// "m_%016llx.kvm", "k_%d_%016llx.kck" (tokens 1 to 16,777,215), each also
// with "tmp_" in front while it is written when `tmp` is set.
bool store_file_name(const std::string& name, bool tmp);

struct Store {
  // Fixed after start-up.
  std::string dir;
  os::File folder;  // the open folder, holding its lock while the store is open; every file is named in it
  uint64_t cap_bytes = 0, queue_limit = 0;
  uint64_t model_fp = 0, vision_fp = 0;
  Geometry geo;
  OpenStats opened;
  // Under the mutex.
  uint64_t total_bytes = 0;
  bool enabled = false;
  bool writer_busy = false;
  uint64_t queued_bytes = 0;
  std::deque<Job> queue;
  int32_t inflight = 0;
  std::unordered_map<uint64_t, PageEnt> pages, mtp_pages;
  std::vector<std::shared_ptr<CkEnt>> index;
  std::mutex mu;
  std::condition_variable cv;
  // The writer thread; `stopping` asks it to end once the queue is empty.
  std::thread writer;
  bool stopping = false;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();
};

// Start-up: directory, its lock, its mark, fingerprints, clean-up and
// validation of every file, the index, eviction to the cap, the writer. False
// (cfg.dir cleared, store off) when the directory cannot be used, another
// process holds its lock or it holds files of its own that are not a
// store's; nothing in the folder is touched then.
bool kvsnap_open(Store& st, Cfg& cfg, const Geometry& geo, uint64_t model_fp, uint64_t vision_fp);
// Lets the writer finish the queue and ends it; the store is off afterwards.
void kvsnap_close(Store& st);

// The folder as the start-up line shows it: absolute and normalised (the
// default is relative to the server's working folder, which a user may not
// expect); as given when the working folder cannot be read.
std::string kvsnap_shown_dir(const std::string& dir);
// Appends a message to the calling thread's pending text (at most 511 characters).
void kvsnap_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the calling thread's pending text to standard error and clears it.
void kvsnap_flush_log();

// Below: the caller holds the store mutex.
void kvsnap_delete_file(Store& st, const std::string& name);
void kvsnap_drop_page(Store& st, std::unordered_map<uint64_t, PageEnt>& map, uint64_t key, bool is_mtp);
void kvsnap_drop_entry(Store& st, const std::shared_ptr<CkEnt>& e, bool delete_file);
void kvsnap_evict_lru(Store& st, const CkEnt* keep);
void kvsnap_touch(Store& st, CkEnt& e);

// Takes the mutex itself.
void kvsnap_release_inflight(Store& st);
void kvsnap_add_inflight(Store& st);
struct SyncReport {
  size_t checkpoints = 0, pages = 0, mtp_sections = 0;
  uint64_t total_bytes = 0;
};
// Waits for an empty queue, an idle writer and no request in flight.
SyncReport kvsnap_sync(Store& st);
// Appends a job, waiting first while the queue holds more than its byte limit
// (a job larger than the limit enters an empty queue).
void kvsnap_queue_wait(Store& st, Job&& job);
// The writer thread's body; returns once the store is closing and the queue is empty.
void kvsnap_writer(Store* st);

// Reads a whole file of the store, named in its locked folder, into buf: its
// size must be > 0 and equal `exact` (when not 0) or be at most `largest`.
bool kvsnap_read_file(const Store& st, const std::string& name, HostBuf& buf, uint64_t exact, uint64_t largest);
// Reads one page or MTP-section file and checks it against what the caller expects.
Rd kvsnap_read_section(const Store& st, const std::string& name, bool is_mtp, uint64_t key, uint64_t parent,
                       int layers, int elem, int indexer, const int32_t* ids, int next_token);
// The same on an asynchronous task (files, the pool and the open folder only).
std::future<Rd> kvsnap_read_async(const Store& st, std::string name, bool is_mtp, uint64_t key, uint64_t parent,
                                  int layers, int elem, int indexer, const int32_t* ids, int next_token);

std::string page_name(uint64_t key, bool is_mtp);
std::string ck_name(int32_t tokens, uint64_t key);

}  // namespace kvsnap
}  // namespace tolvex

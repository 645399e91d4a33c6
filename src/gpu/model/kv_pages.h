// Paged KV: one pool of 256-token physical pages shared by every sequence,
// the live sequence's page table with its device copy `d_ptab`, and the page
// operations the decode step, the prefill chunk pass, the MTP head and the
// server's checkpoints call.
//
// A physical page is free (count 0, in the free list), mapped (count 1) or
// shared (count above 1: several tables, or a table and pinned checkpoint
// lists). A write into a shared page copies it first (`kvpage_cow`). The page
// id `n` (one past the pool) is the guard page: it stands behind every
// unmapped logical page and starts zeroed.
//
// Nothing here locks: only the thread that holds the GPU turn touches the
// pool, the tables and `d_ptab`. The reclaim hooks run on that thread, inside
// the operation that calls them, and may rebind the live sequence (swap
// another slot's table and `d_ptab` in and out of the model). Every operation
// therefore reaches the live table and `d_ptab` through `KvPageCtx`, which
// points at the model's members, and reads them afresh after each hook call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>


namespace tolvex {

struct GpuModel;

// Raised through model code when the shared KV pool cannot serve a request.
class KvOverflow : public std::runtime_error {
 public:
  explicit KvOverflow(const std::string& what) : std::runtime_error(what) {}
};

// The hook slots the server and the checkpoint store install in the model;
// all empty after construction, and an empty slot is not called.
// Each hook carries its own context (the server's slot table and turn lock,
// the checkpoint store), so none of them needs a global. Empty: not installed.
struct ModelHooks {
  std::function<bool(GpuModel&)> evict_hook;     // checkpoint store: frees pinned pages
  std::function<bool(GpuModel&)> pool_dry_hook;  // server: drops or aborts another slot
  std::function<void(GpuModel&)> round_hook;     // server: turn between decode rounds
  std::function<bool(GpuModel&)> waiting_hook;   // server: does another sequence wait?
  std::function<void(GpuModel&)> lend_hook;      // server: lend the GPU inside a long prefill
  std::function<void(GpuModel&)> chunk_hook;     // server: turn before a long prefill chunk
  // Server: prompt progress while a request's prefill runs (seq.prog_total
  // > 0), after each layer of a chunk of P rows (layers: how many are done).
  std::function<void(GpuModel&, int P, int layers)> progress_hook;
  // Tests: called while verify-graph segment `segment` of width P is being
  // recorded, just before its capture ends.
  std::function<void(GpuModel&, int P, int segment)> vgraph_capture_hook;
};

constexpr int kKvPageTokens = 256;      // token rows per page
constexpr int kKvPageIndexKeys = 64;    // indexer key groups (4 tokens each) per page

// Pages needed for t tokens.
inline int kv_pages_for(int tokens) { return tokens >= 1 ? (tokens + 255) / 256 : 0; }

struct KvPagePool {
  int32_t n = 0;                  // physical pages; the guard page is id n
  int32_t mode = 1;               // 1: ascending free list, lowest first; 2: scrambled, freed to the back
  std::deque<int32_t> free_list;  // taken from the front
  std::vector<uint16_t> refs;     // one count per page, 0 = free

  void init(int n, int mode);
  // Drops one reference; true when the page went back to the free list.
  bool unref(int id);
  // Adds one reference to a page that is in use (fatal otherwise).
  void addref(int id);
  int free_count() const { return static_cast<int>(free_list.size()); }
};

struct KvPageTable {
  std::vector<int32_t> ids;  // one physical id per logical page; guard id from `mapped` on
  int32_t mapped = 0;

  // The first min(pages for tokens, mapped) ids, each with a reference added.
  std::vector<int32_t> share(KvPagePool& pool, int tokens);
  // Takes a reference on every id of the list, releases the mapped pages
  // (last first, guard id written back), then maps the list from entry 0.
  void adopt(KvPagePool& pool, const std::vector<int32_t>& list);
};

// Where the pages live: the KV arrays, slot after slot, and their geometry.
// Absent arrays are null.
struct KvLayout {
  int kv_layers = 0;       // attention slots in every KV array (one more with the MTP head)
  int attn_slots = 0;      // layers / 4: slots that have a transposed-V cache
  int64_t kv_tokens = 0;   // T: token rows per slot
  int64_t vt_groups = 0;   // G: transposed-V groups per slot
  int64_t keys_per_slot = 0;  // I: indexer keys per slot
  int64_t kv_width = 512;     // floats in one K or V row (KV heads x head dimension)
  int64_t index_dim = 128;    // floats in one indexer key
  void* d_kc = nullptr;    // f32 K, kv_width*4 bytes a row
  void* d_vc = nullptr;    // f32 V
  void* d_kcb = nullptr;   // bf16 K, kv_width*2 bytes a row
  void* d_vcb = nullptr;   // bf16 V
  void* d_vcbt = nullptr;  // bf16 transposed V, kv_width*8 bytes a 4-token group
  void* d_ik = nullptr;    // indexer keys f32, index_dim*4 bytes a key
  void* d_ikh = nullptr;   // indexer keys f16, index_dim*2 bytes a key

  int64_t row_f32() const { return kv_width * 4; }
  int64_t row_bf16() const { return kv_width * 2; }
  int64_t vt_group_bytes() const { return kv_width * 2 * 4; }
  int64_t ik_f32() const { return index_dim * 4; }
  int64_t ik_f16() const { return index_dim * 2; }
};

// The model's paging state as the operations see it. The pointers name the
// model's own members, so a hook that rebinds the live sequence is seen.
struct KvPageCtx {
  // The two reclaim hooks, in the order they are tried when the pool runs dry;
  // each returns true when it freed something. Empty: not installed.
  std::function<bool()> evict;     // the checkpoint store frees pinned pages
  std::function<bool()> pool_dry;  // the server drops or aborts another slot
  KvPagePool* pool = nullptr;
  KvPageTable* table = nullptr;   // the live table
  int32_t** d_ptab = nullptr;     // the live device table
  const KvLayout* layout = nullptr;
  int paging = 0;                 // TOLVEX_KV_PAGED as accepted: 0 off; 2 adds self-test lines and guard checks
  int pages_per_seq = 0;
  bool kv_zero = false;           // TOLVEX_KV_ZERO set (newly mapped pages are zeroed)
  const char* kv_zero_letters = nullptr;  // TOLVEX_KV_ZERO's value: which regions are zeroed
};

using KvRegion = std::pair<void*, size_t>;

// Maps pool pages until the live table covers `tokens` tokens.
void kvpage_ensure(const KvPageCtx& c, int tokens);
// Gives logical page `logical` of the live table a private copy.
void kvpage_cow(const KvPageCtx& c, int logical);
// Appends the (device pointer, bytes) regions of physical page `page`.
void kvpage_regions(const KvLayout& l, int page, std::vector<KvRegion>& out);
// The live table's pages for `tokens` tokens with a reference added.
std::vector<int32_t> kvpage_pin(const KvPageCtx& c, int tokens);
// Makes the list the live sequence's pages.
void kvpage_adopt(const KvPageCtx& c, const std::vector<int32_t>& list);
// Releases the live pages beyond those needed for `tokens` tokens.
void kvpage_trim(const KvPageCtx& c, int tokens);
// Prints the pool state with the message and ends the process (status 1).
[[noreturn]] void kv_fatal(const KvPageCtx& c, const char* message, int tokens);
// True when any byte of the guard page is nonzero.
bool guard_page_written(const KvPageCtx& c);
// Zeroes every region of the page.
void clear_kv_page(const KvLayout& l, int page);
// Zeroes the regions of the page chosen by TOLVEX_KV_ZERO's letters.
void zero_kv_page(const KvLayout& l, int page, const char* letters);
// Zeroes the whole caches chosen by TOLVEX_KV_ZERO's letters (the unpaged layout).
void zero_kv(const KvLayout& l, const char* letters);

// The region groups a TOLVEX_KV_ZERO value selects: "1" all, else by letter
// ("k", "v", "t" transposed V, "i" both indexer caches).
struct KvZeroSel {
  bool k = false, v = false, t = false, i = false;
};
KvZeroSel kv_zero_selection(const char* value);

[[noreturn]] void kv_runs_fatal(int first, int end, int per, int mapped);

// Calls cb(logical first row, physical first row, rows) once per run of
// physically consecutive pages covering logical rows [first, end); `per` is
// 256 for token rows, 64 for indexer key groups. Without paging: one call
// with the physical row equal to the logical one.
template <class F>
void kv_runs(const KvPageCtx& c, int first, int end, int per, F&& cb) {
  if (first >= end) return;
  if (c.paging == 0) {
    cb(first, first, end - first);
    return;
  }
  const KvPageTable& t = *c.table;
  if (static_cast<int64_t>(t.mapped) * per < end) kv_runs_fatal(first, end, per, t.mapped);
  while (first < end) {
    const int p = first / per;
    int j = p + 1;
    while (static_cast<int64_t>(j) * per < end && t.ids[j] == t.ids[j - 1] + 1) ++j;
    const int run_end = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(j) * per, end));
    cb(first, per * t.ids[p] + first % per, run_end - first);
    first = run_end;
  }
}

}  // namespace tolvex

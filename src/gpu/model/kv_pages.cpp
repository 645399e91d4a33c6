/*
 * Manages a KV cache split into pages. The pool counts references and hands out physical pages, a
 * table maps a sequence's logical pages to them, and the region code turns a page number into byte
 * ranges of each cache buffer. The kvpage operations tie these together for the live table:
 * whatever they change on the host they also copy to the device table d_ptab. Entries they release
 * are set to pool.n, the guard page just past the pool, and with paging 0 they return at once.
 */
#include "model/kv_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/hip_check.h"
#include "platform/hip_runtime.h"

namespace tolvex {

// ---------------------------------------------------------------- pool

void KvPagePool::init(int n_, int mode_) {
  // A count of 0 in refs means the page is free, so every page starts on the free list. With n of
  // 0 or less the pool stays empty.
  n = n_;
  mode = mode_;
  free_list.clear();
  refs.assign(static_cast<size_t>(std::max(n, 0)), 0);
  if (n <= 0) return;
  if (mode != 2) {
    for (int id = 0; id < n; ++id) free_list.push_back(id);
    return;
  }
  // A step coprime to n visits every page once, in an order far from the
  // ascending one, so kernels that assume consecutive pages show up.
  int64_t step = n / 2 + n / 8;
  if (n < 2) {
    step += 1;
  } else {
    do {
      step += 1;
    } while (std::gcd(step, static_cast<int64_t>(n)) != 1);
  }
  // For n = 16 the step starts at 10 and becomes 11, the next value coprime to 16. From 16/3 = 5
  // the order is 5, 0, 11, 6 and so on.
  for (int64_t k = 0; k < n; ++k) free_list.push_back(static_cast<int32_t>((n / 3 + k * step) % n));
}

void KvPagePool::addref(int id) {
  // Only a page already in use can gain a reference; taking a page off the free list sets its
  // count to 1 directly. 65535 is the highest count allowed.
  if (id < 0 || id >= n || refs[id] == 0 || refs[id] == 65535) {
    std::fprintf(stderr, "[kvpage] FATAL: addref(%d) on a free/invalid page\n", id);
    std::abort();
  }
  ++refs[id];
}

bool KvPagePool::unref(int id) {
  if (id < 0 || id >= n || refs[id] == 0) {
    std::fprintf(stderr, "[kvpage] FATAL: unref(%d) on a free/invalid page\n", id);
    std::abort();
  }
  if (--refs[id] != 0) return false;
  // Mode 2 returns pages to the back, which keeps the order scattered. Other modes insert in
  // sorted position, so the front is the lowest free page; lower_bound relies on the list staying
  // sorted, and taking from the front preserves that.
  if (mode == 2) {
    free_list.push_back(id);
  } else {
    free_list.insert(std::lower_bound(free_list.begin(), free_list.end(), id), id);
  }
  return true;
}

// ---------------------------------------------------------------- table

std::vector<int32_t> KvPageTable::share(KvPagePool& pool, int tokens) {
  // The returned list owns one reference per page, so those pages survive a trim of this table
  // until someone drops the references. No more than the mapped pages are shared.
  const int count = std::min(kv_pages_for(tokens), static_cast<int>(mapped));
  std::vector<int32_t> out(ids.begin(), ids.begin() + count);
  for (int32_t id : out) pool.addref(id);
  return out;
}

void KvPageTable::adopt(KvPagePool& pool, const std::vector<int32_t>& list) {
  if (list.size() > ids.size()) {
    std::fprintf(stderr, "[kvpage] FATAL: adopt of %zu pages into a table of %zu pages\n", list.size(),
                 ids.size());
    std::abort();
  }
  // References first: a page that is both in the list and mapped here must not
  // pass through the free list in between.
  for (int32_t id : list) pool.addref(id);
  // The table drops its old references from the end and resets each entry to pool.n. The list's
  // own references are untouched, as the table took its own above.
  while (mapped > 0) {
    --mapped;
    pool.unref(ids[mapped]);
    ids[mapped] = pool.n;
  }
  std::copy(list.begin(), list.end(), ids.begin());
  mapped = static_cast<int32_t>(list.size());
}

// ---------------------------------------------------------------- regions

void kvpage_regions(const KvLayout& l, int page, std::vector<KvRegion>& out) {
  auto at = [](void* base, int64_t offset) { return static_cast<void*>(static_cast<char*>(base) + offset); };
  const int64_t p = page;
  // A page holds kKvPageTokens/4 transposed-V groups and as many indexer keys
  // (one key per 4 tokens).
  const int64_t vt_page = kKvPageTokens / 4 * l.vt_group_bytes();
  const int64_t ik_page = kKvPageTokens / 4;
  // Which regions are emitted, and in what order, depends on the layout alone, so the lists of two
  // pages match index by index; kvpage_cow copies on that basis. Slot 2, page 3 starts at row 2 *
  // kv_tokens + 3 * kKvPageTokens. The page may also be pool.n, the guard page.
  for (int64_t s = 0; s < l.kv_layers; ++s) {
    const int64_t row = s * l.kv_tokens + p * kKvPageTokens;
    if (l.d_kc) out.emplace_back(at(l.d_kc, row * l.row_f32()), size_t(kKvPageTokens * l.row_f32()));
    if (l.d_vc) out.emplace_back(at(l.d_vc, row * l.row_f32()), size_t(kKvPageTokens * l.row_f32()));
    if (l.d_kcb) out.emplace_back(at(l.d_kcb, row * l.row_bf16()), size_t(kKvPageTokens * l.row_bf16()));
    if (l.d_vcb) out.emplace_back(at(l.d_vcb, row * l.row_bf16()), size_t(kKvPageTokens * l.row_bf16()));
    // The MTP slot has no transposed-V cache.
    if (l.d_vcbt && l.d_kcb && s < l.attn_slots)
      out.emplace_back(at(l.d_vcbt, s * l.vt_groups * l.vt_group_bytes() + p * vt_page), size_t(vt_page));
    if (l.d_ik) out.emplace_back(at(l.d_ik, s * l.keys_per_slot * l.ik_f32() + p * ik_page * l.ik_f32()), size_t(ik_page * l.ik_f32()));
    if (l.d_ikh) out.emplace_back(at(l.d_ikh, s * l.keys_per_slot * l.ik_f16() + p * ik_page * l.ik_f16()), size_t(ik_page * l.ik_f16()));
  }
}

// Null selects nothing and exactly "1" selects everything. Otherwise each letter found switches on
// its group, in whatever order: "vk" picks k and v, and unknown characters are ignored.
KvZeroSel kv_zero_selection(const char* value) {
  KvZeroSel sel;
  if (!value) return sel;
  if (std::strcmp(value, "1") == 0) return {true, true, true, true};
  sel.k = std::strchr(value, 'k') != nullptr;
  sel.v = std::strchr(value, 'v') != nullptr;
  sel.t = std::strchr(value, 't') != nullptr;
  sel.i = std::strchr(value, 'i') != nullptr;
  return sel;
}

// Clears the page in every buffer the layout has, with no letter selection.
void clear_kv_page(const KvLayout& l, int page) {
  std::vector<KvRegion> regions;
  kvpage_regions(l, page, regions);
  for (const KvRegion& r : regions) HIP_CHECK(hipMemset(r.first, 0, r.second));
}

// Zeroes one page, but only in the buffer groups the letters select. The offsets repeat those of
// kvpage_regions, so a change to the buffer layout has to be made in both.
void zero_kv_page(const KvLayout& l, int page, const char* letters) {
  const KvZeroSel sel = kv_zero_selection(letters);
  auto zero = [](void* base, int64_t offset, size_t bytes) {
    HIP_CHECK(hipMemset(static_cast<char*>(base) + offset, 0, bytes));
  };
  const int64_t p = page;
  // A page holds kKvPageTokens/4 transposed-V groups and as many indexer keys
  // (one key per 4 tokens).
  const int64_t vt_page = kKvPageTokens / 4 * l.vt_group_bytes();
  const int64_t ik_page = kKvPageTokens / 4;
  for (int64_t s = 0; s < l.kv_layers; ++s) {
    const int64_t row = s * l.kv_tokens + p * kKvPageTokens;
    if (sel.k && l.d_kc) zero(l.d_kc, row * l.row_f32(), kKvPageTokens * l.row_f32());
    if (sel.v && l.d_vc) zero(l.d_vc, row * l.row_f32(), kKvPageTokens * l.row_f32());
    if (sel.k && l.d_kcb) zero(l.d_kcb, row * l.row_bf16(), kKvPageTokens * l.row_bf16());
    if (sel.v && l.d_vcb) zero(l.d_vcb, row * l.row_bf16(), kKvPageTokens * l.row_bf16());
    if (sel.t && l.d_vcbt && l.d_kcb && s < l.attn_slots)
      zero(l.d_vcbt, s * l.vt_groups * l.vt_group_bytes() + p * vt_page, vt_page);
    if (sel.i && l.d_ik) zero(l.d_ik, s * l.keys_per_slot * l.ik_f32() + p * ik_page * l.ik_f32(), ik_page * l.ik_f32());
    if (sel.i && l.d_ikh) zero(l.d_ikh, s * l.keys_per_slot * l.ik_f16() + p * ik_page * l.ik_f16(), ik_page * l.ik_f16());
  }
}

// Zeroes whole buffers rather than one page, whatever is mapped. The transposed-V buffer spans
// attn_slots, the others kv_layers.
void zero_kv(const KvLayout& l, const char* letters) {
  const KvZeroSel sel = kv_zero_selection(letters);
  const size_t slots = static_cast<size_t>(l.kv_layers);
  const size_t rows = slots * static_cast<size_t>(l.kv_tokens);
  if (sel.k && l.d_kc) HIP_CHECK(hipMemset(l.d_kc, 0, rows * l.row_f32()));
  if (sel.k && l.d_kcb) HIP_CHECK(hipMemset(l.d_kcb, 0, rows * l.row_bf16()));
  if (sel.v && l.d_vc) HIP_CHECK(hipMemset(l.d_vc, 0, rows * l.row_f32()));
  if (sel.v && l.d_vcb) HIP_CHECK(hipMemset(l.d_vcb, 0, rows * l.row_bf16()));
  if (sel.t && l.d_vcbt && l.d_kcb)
    HIP_CHECK(hipMemset(l.d_vcbt, 0, static_cast<size_t>(l.attn_slots) * l.vt_groups * l.vt_group_bytes()));
  if (sel.i && l.d_ik) HIP_CHECK(hipMemset(l.d_ik, 0, slots * l.keys_per_slot * l.ik_f32()));
  if (sel.i && l.d_ikh) HIP_CHECK(hipMemset(l.d_ikh, 0, slots * l.keys_per_slot * l.ik_f16()));
}

// ---------------------------------------------------------------- model operations

void kv_fatal(const KvPageCtx& c, const char* message, int tokens) {
  // Ends the process, and callers depend on it not returning: kvpage_ensure would otherwise loop
  // on with a need that cannot be met.
  std::fprintf(stderr, "[kvpage] FATAL: %s (%d tokens; pool %d pages, %d free, table %d pages, mapped %d)\n",
               message, tokens, c.pool->n, c.pool->free_count(), c.pages_per_seq, c.table->mapped);
  std::fflush(stderr);
  std::exit(1);
}

void kv_runs_fatal(int first, int end, int per, int mapped) {
  std::fprintf(stderr, "[kvpage] FATAL: kv_runs [%d, %d) x%d beyond the %d mapped pages\n", first, end, per,
               mapped);
  std::abort();
}

namespace {

// Copies entries [from, to) of the live table to the same entries of d_ptab.
void publish_entries(const KvPageCtx& c, int from, int to) {
  // d_ptab is dereferenced at each call, so the current device pointer is used. An empty range
  // copies nothing, which lets kvpage_ensure publish even when it took no page.
  if (to <= from) return;
  HIP_CHECK(hipMemcpy(*c.d_ptab + from, c.table->ids.data() + from, sizeof(int32_t) * (to - from),
                      hipMemcpyHostToDevice));
}

// The two reclaim hooks in their order; true when one of them freed something.
bool run_reclaim_hooks(const KvPageCtx& c) {
  // pool_dry runs only when evict is not set or freed nothing.
  if (c.evict && c.evict()) return true;
  if (c.pool_dry && c.pool_dry()) return true;
  return false;
}

void guard_check(const KvPageCtx& c) {
  if (guard_page_written(c))
    std::fputs("[kvpage] ERROR: GUARD PAGE WRITTEN \u2014 some kernel wrote through an unmapped logical page\n",
               stderr);
}

}  // namespace

// Grows the live table until it covers tokens, taking pages from the front of the free list with
// one reference each. It never shrinks the table; that is kvpage_trim's part.
void kvpage_ensure(const KvPageCtx& c, int tokens) {
  if (c.paging == 0) return;
  if (static_cast<int64_t>(tokens) <= static_cast<int64_t>(c.table->mapped) * kKvPageTokens) return;
  // Rounds up: 256 tokens need 1 page, 257 need 2. The 64-bit sum keeps a count near the int limit
  // from overflowing.
  const int need = static_cast<int>((static_cast<int64_t>(tokens) + 255) / 256);
  if (need > c.pages_per_seq) kv_fatal(c, "beyond maxctx", tokens);
  const bool was_empty = c.table->mapped == 0;
  KvPagePool& pool = *c.pool;

  // New entries reach d_ptab (and are zeroed) before any hook runs: a hook may
  // rebind the live sequence, after which "the live table" is read afresh.
  auto publish = [&](int from) {
    // Reads c.table afresh, so it covers what is mapped at the time of the call. Only the new
    // entries are zeroed; earlier pages hold live data.
    const int to = c.table->mapped;
    publish_entries(c, from, to);
    if (c.kv_zero)
      for (int k = from; k < to; ++k) zero_kv_page(*c.layout, c.table->ids[k], c.kv_zero_letters);
  };

  int from = c.table->mapped;
  for (;;) {
    KvPageTable& t = *c.table;
    // A table with too few entries takes no pages in this round and goes straight on to the hooks.
    if (static_cast<int>(t.ids.size()) >= need) {
      while (t.mapped < need && !pool.free_list.empty()) {
        const int32_t id = pool.free_list.front();
        pool.free_list.pop_front();
        pool.refs[id] = 1;
        t.ids[t.mapped++] = id;
      }
      if (t.mapped >= need) break;
    }
    // Pages popped before the pool ran dry stay mapped.
    publish(from);
    if (!run_reclaim_hooks(c)) kv_fatal(c, "pool exhausted", tokens);
    // The hook may have left a different or shorter table, so the start of the unpublished range
    // is taken again; the old value could skip new entries or lie past the end.
    from = c.table->mapped;
  }
  publish(from);

  if (c.paging == 2 && was_empty)
    std::fprintf(stderr, "[kvpage] seq map: logical 0 -> phys %d (free %d/%d)\n", c.table->ids[0],
                 pool.free_count(), pool.n);
}

// Gives one logical page a physical page of its own with the same contents and drops one reference
// to the former page. Other holders of that page keep it unchanged.
void kvpage_cow(const KvPageCtx& c, int logical) {
  if (c.paging == 0) return;
  KvPagePool& pool = *c.pool;
  if (logical < 0 || logical >= c.table->mapped) {
    std::fprintf(stderr, "[kvpage] FATAL: cow(%d) of an unmapped page (mapped %d)\n", logical, c.table->mapped);
    std::abort();
  }
  int32_t old = c.table->ids[logical];
  int32_t fresh;
  for (;;) {
    if (!pool.free_list.empty()) {
      fresh = pool.free_list.front();
      pool.free_list.pop_front();
      pool.refs[fresh] = 1;
      break;
    }
    if (!run_reclaim_hooks(c)) kv_fatal(c, "pool exhausted (copy-on-write)", logical * kKvPageTokens);
    // The hook may have rebound the live sequence or released the sharer.
    if (logical >= c.table->mapped) return;
    old = c.table->ids[logical];
    // With a count of 1 the live table is the sole holder, so no copy is needed.
    if (pool.refs[old] == 1) return;
  }

  // Queued kernels may still be writing the old page or reading the device table; the copy and the
  // new entry have to come after them.
  HIP_CHECK(hipDeviceSynchronize());
  std::vector<KvRegion> from, to;
  kvpage_regions(*c.layout, old, from);
  kvpage_regions(*c.layout, fresh, to);
  for (size_t r = 0; r < from.size(); ++r)
    HIP_CHECK(hipMemcpy(to[r].first, from[r].first, from[r].second, hipMemcpyDeviceToDevice));

  // The fresh page is in the table before the old reference goes, so the entry never names a page
  // that may be back on the free list. One device entry is then enough to update.
  c.table->ids[logical] = fresh;
  pool.unref(old);
  publish_entries(c, logical, logical + 1);
  if (c.paging == 2)
    std::fprintf(stderr, "[kvpage] cow logical %d: phys %d -> %d (free %d/%d)\n", logical, old, fresh,
                 pool.free_count(), pool.n);
}

std::vector<int32_t> kvpage_pin(const KvPageCtx& c, int tokens) {
  if (c.paging == 0) return {};
  // share would quietly cut the list to the mapped pages, so a request for more has to stop here.
  if (c.table->mapped < kv_pages_for(tokens)) kv_fatal(c, "pin beyond mapped", tokens);
  std::vector<int32_t> list = c.table->share(*c.pool, tokens);
  if (c.paging == 2)
    std::fprintf(stderr, "[kvpage] pin %zu pages for %d tokens (free %d/%d)\n", list.size(), tokens,
                 c.pool->free_count(), c.pool->n);
  return list;
}

void kvpage_adopt(const KvPageCtx& c, const std::vector<int32_t>& list) {
  if (c.paging == 0) return;
  // Work already queued may still look up pages through the entries about to be replaced.
  HIP_CHECK(hipDeviceSynchronize());
  const int old_mapped = c.table->mapped;
  c.table->adopt(*c.pool, list);
  // Covers the longer of the two mappings. Going from 5 pages to 2 publishes entries 0 to 4, where
  // 2 to 4 now hold pool.n, so the device keeps no stale page numbers.
  publish_entries(c, 0, std::max<int>(c.table->mapped, old_mapped));
  if (c.paging == 2) {
    std::fprintf(stderr, "[kvpage] adopt %d pages (was %d mapped, free %d/%d)\n", c.table->mapped, old_mapped,
                 c.pool->free_count(), c.pool->n);
    guard_check(c);
  }
}

void kvpage_trim(const KvPageCtx& c, int tokens) {
  if (c.paging == 0) return;
  KvPageTable& t = *c.table;
  // Rounds up so a partly used page stays: 300 tokens keep 2 pages, and with 5 mapped, entries 2
  // to 4 are released. A negative count keeps none.
  const int keep = std::max(0, static_cast<int>((static_cast<int64_t>(tokens) + 255) / 256));
  if (keep >= t.mapped) return;
  const int old_mapped = t.mapped;
  while (t.mapped > keep) {
    --t.mapped;
    // A page that a pinned list still references only loses one count here and does not return to
    // the free list.
    c.pool->unref(t.ids[t.mapped]);
    t.ids[t.mapped] = c.pool->n;
  }
  // Pages went back to the free list before the device finished with them;
  // nothing can take them until this thread maps again, after the wait.
  HIP_CHECK(hipDeviceSynchronize());
  publish_entries(c, keep, old_mapped);
  if (c.paging == 2) {
    std::fprintf(stderr, "[kvpage] released %d pages (mapped %d, free %d/%d)\n", old_mapped - keep, keep,
                 c.pool->free_count(), c.pool->n);
    guard_check(c);
  }
}

// Copies every region of page pool.n to the host and looks for a nonzero byte. The buffers
// therefore need room for one page beyond the pool, and that page must start out zeroed. The
// copies are costly; in this code only paging mode 2 asks for the check, after an adopt or a trim.
bool guard_page_written(const KvPageCtx& c) {
  std::vector<KvRegion> regions;
  kvpage_regions(*c.layout, c.pool->n, regions);
  std::vector<unsigned char> host;
  for (const KvRegion& r : regions) {
    host.resize(r.second);
    HIP_CHECK(hipMemcpy(host.data(), r.first, r.second, hipMemcpyDeviceToHost));
    for (unsigned char b : host)
      if (b != 0) return true;
  }
  return false;
}

}  // namespace tolvex

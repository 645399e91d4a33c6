/*
 * Exercises the paging of key/value arrays, in which sequences share one pool of 256-token pages
 * and each has a table from logical to physical pages, mirrored in device memory. The fixture owns
 * the pool, tables and device arrays and passes them to the paging calls through one context of
 * pointers. Tests map, pin, copy, trim or adopt pages, then compare the device table with the host
 * one and recount every page reference. The fixture allocates through the HIP runtime, so those
 * tests need a working device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/kv_pages.h"
#include "platform/hip_runtime.h"

using namespace tolvex;

namespace {

// Returns the free list as init leaves it, front first, which is the order in which pages are
// handed out.
std::vector<int32_t> seed_order(int n, int mode) {
  KvPagePool pool;
  pool.init(n, mode);
  return {pool.free_list.begin(), pool.free_list.end()};
}

// A paged model in miniature: pool, several sequence tables each with its own
// device table, small KV arrays, hooks. One table is live at a time.
struct Paging {
  static constexpr int kSeqs = 3;
  KvPagePool pool;
  // The entry of the bound sequence is only a leftover while that sequence is live; its real state
  // is in table, so read the array only for the others.
  KvPageTable tables[kSeqs];
  int32_t* d_tabs[kSeqs] = {};
  KvPageTable table;          // the live table (the model's member)
  int32_t* d_ptab = nullptr;  // the live device table
  int bound = 0;              // which sequence is live
  KvLayout layout;
  KvPageCtx ctx;
  // Every device allocation is recorded here and freed from here alone, so a pointer held in both
  // d_ptab and d_tabs is freed once.
  std::vector<void*> allocs;

  Paging(int pool_pages, int pages_per_seq, bool bf16, int paging = 1) {
    // With paging 0 the pool is still set up, in mode 1, so a test can show that the calls leave
    // it alone.
    pool.init(pool_pages, paging == 2 ? 2 : 1);
    for (int s = 0; s < kSeqs; ++s) {
      // The id pool_pages, one past the last usable page, is the guard page, and unmapped entries
      // name it. The device copy must start out the same.
      tables[s].ids.assign(pages_per_seq, pool_pages);
      d_tabs[s] = static_cast<int32_t*>(dev(sizeof(int32_t) * pages_per_seq));
      EXPECT_EQ(hipMemcpy(d_tabs[s], tables[s].ids.data(), sizeof(int32_t) * pages_per_seq, hipMemcpyHostToDevice),
                hipSuccess);
    }
    table = tables[0];
    d_ptab = d_tabs[0];
    layout.kv_layers = 2;
    layout.attn_slots = 1;
    // The extra page gives the guard page real storage: a pool of 8 pages gets 9 * 256 = 2304
    // token rows.
    layout.kv_tokens = int64_t(pool_pages + 1) * 256;
    layout.vt_groups = (layout.kv_tokens + 3) / 4;
    layout.keys_per_slot = int64_t(pool_pages + 1) * 64;
    const size_t rows = size_t(layout.kv_layers) * layout.kv_tokens;
    if (bf16) {
      layout.d_kcb = dev(rows * 1024);
      layout.d_vcb = dev(rows * 1024);
      // Transposed V exists only in the bf16 layout and only for the first attn_slots layer slots,
      // here one of two.
      layout.d_vcbt = dev(size_t(layout.attn_slots) * layout.vt_groups * 4096);
    } else {
      layout.d_kc = dev(rows * 2048);
      layout.d_vc = dev(rows * 2048);
    }
    layout.d_ik = dev(size_t(layout.kv_layers) * layout.keys_per_slot * 512);
    layout.d_ikh = dev(size_t(layout.kv_layers) * layout.keys_per_slot * 256);
    // The context points into this object, so a Paging must not be copied or moved. In return,
    // bind can swap contents without touching the context.
    ctx.pool = &pool;
    ctx.table = &table;
    ctx.d_ptab = &d_ptab;
    ctx.layout = &layout;
    ctx.paging = paging;
    ctx.pages_per_seq = pages_per_seq;
  }
  ~Paging() {
    for (void* p : allocs) (void)hipFree(p);
  }
  void* dev(size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, bytes), hipSuccess);
    // Zero filling matters beyond tidiness: the guard page has to read as unwritten until a test
    // writes to it.
    EXPECT_EQ(hipMemset(p, 0, bytes), hipSuccess);
    allocs.push_back(p);
    return p;
  }

  // Swaps the live table and device table with sequence s's (as binding a
  // server slot does).
  void bind(int s) {
    // The first pair of swaps puts the live state back in its own slot, and the second pair
    // fetches that of s. Doing the second pair first would file the old state under the wrong
    // sequence. Binding the sequence that is already bound swaps twice and changes nothing.
    std::swap(table, tables[bound]);
    std::swap(d_ptab, d_tabs[bound]);
    std::swap(table, tables[s]);
    std::swap(d_ptab, d_tabs[s]);
    bound = s;
  }
  std::vector<int32_t> device_table(int32_t* d, size_t n) const {
    std::vector<int32_t> out(n);
    EXPECT_EQ(hipMemcpy(out.data(), d, n * sizeof(int32_t), hipMemcpyDeviceToHost), hipSuccess);
    return out;
  }
  // The live table's device copy equals its host entries.
  void expect_device_matches() const {
    EXPECT_EQ(device_table(d_ptab, table.ids.size()), table.ids);
  }
};

// Recounts the references to each page from the given tables and pin lists and compares them with
// the pool. The caller must pass every holder, or a correct pool will seem to have too many
// references. A failed ASSERT returns from this helper only, so a looping caller has to test for
// fatal failure itself.
void check_pool(const Paging& pg, const std::vector<const KvPageTable*>& tables,
                const std::vector<std::vector<int32_t>>& pins) {
  const KvPagePool& pool = pg.pool;
  std::map<int, int> expected;
  for (const KvPageTable* t : tables) {
    for (int k = 0; k < static_cast<int>(t->ids.size()); ++k) {
      if (k < t->mapped) {
        ASSERT_GE(t->ids[k], 0);
        ASSERT_LT(t->ids[k], pool.n);
        // Two tables may map the same page, so each mapped entry adds one instead of setting a
        // flag.
        ++expected[t->ids[k]];
      } else {
        ASSERT_EQ(t->ids[k], pool.n) << "unmapped entry " << k << " must name the guard page";
      }
    }
  }
  for (const auto& list : pins)
    for (int id : list) ++expected[id];
  // This set first catches duplicates in the free list, then shows below that no page with a zero
  // count is missing from it.
  std::set<int> seen;
  for (int id : pool.free_list) {
    ASSERT_NE(id, pool.n) << "guard page in the free list";
    ASSERT_EQ(pool.refs[id], 0) << "free page " << id << " has references";
    ASSERT_TRUE(seen.insert(id).second) << "page " << id << " twice in the free list";
  }
  if (pool.mode == 1) { ASSERT_TRUE(std::is_sorted(pool.free_list.begin(), pool.free_list.end())); }
  for (int id = 0; id < pool.n; ++id) {
    ASSERT_EQ(pool.refs[id], expected.count(id) ? expected[id] : 0) << "count of page " << id;
    if (pool.refs[id] == 0) { ASSERT_TRUE(seen.count(id)) << "page " << id << " lost"; }
  }
}

}  // namespace

TEST(KvPagePool, SeedingOrders) {
  EXPECT_EQ(seed_order(5, 1), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seed_order(1, 2), (std::vector<int32_t>{0}));
  EXPECT_EQ(seed_order(2, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(seed_order(3, 2), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(seed_order(8, 2), (std::vector<int32_t>{2, 1, 0, 7, 6, 5, 4, 3}));
  // The expected mode 2 orders advance by a fixed step modulo n: for 10 pages the step is 7,
  // giving 3, 0, 7, 4, 1 and so on. A step that shares no factor with n visits each page once,
  // which the loop below checks by sorting.
  EXPECT_EQ(seed_order(10, 2), (std::vector<int32_t>{3, 0, 7, 4, 1, 8, 5, 2, 9, 6}));
  EXPECT_TRUE(seed_order(0, 2).empty());
  // Every page exactly once for a spread of sizes.
  for (int n = 1; n < 300; n += 7) {
    auto order = seed_order(n, 2);
    std::sort(order.begin(), order.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i) << n;
  }
}

TEST(KvPagePool, LowestFirstAfterAnyReleaseOrder) {
  KvPagePool pool;
  pool.init(6, 1);
  std::vector<int> taken;
  while (!pool.free_list.empty()) {
    taken.push_back(pool.free_list.front());
    pool.free_list.pop_front();
    // A page is taken by hand here, so its count has to be set as well; unref aborts on a count of
    // zero.
    pool.refs[taken.back()] = 1;
  }
  // True means that the last reference went and the page is free again.
  for (int id : {4, 1, 5, 0, 3, 2}) EXPECT_TRUE(pool.unref(id));
  EXPECT_EQ(std::vector<int32_t>(pool.free_list.begin(), pool.free_list.end()),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // Mode 2 returns freed pages to the back.
  KvPagePool fifo;
  // Three pages start as 1, 0, 2, so page 1 is taken and must end up behind 0 and 2.
  fifo.init(3, 2);
  const int first = fifo.free_list.front();
  fifo.free_list.pop_front();
  fifo.refs[first] = 1;
  fifo.unref(first);
  EXPECT_EQ(fifo.free_list.back(), first);
}

TEST(KvPagePoolDeath, BrokenReferenceCountsAbort) {
  // The threadsafe style starts the test program afresh for each death check instead of continuing
  // in a bare fork, which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KvPagePool pool;
  pool.init(4, 1);
  EXPECT_DEATH(pool.unref(2), "\\[kvpage\\] FATAL: unref\\(2\\) on a free/invalid page");
  // Page 4 is the guard id of a four-page pool and is never counted, so it is refused like a
  // negative id.
  EXPECT_DEATH(pool.unref(4), "unref\\(4\\) on a free/invalid page");
  EXPECT_DEATH(pool.addref(1), "\\[kvpage\\] FATAL: addref\\(1\\) on a free/invalid page");
  // A count of 65535 is already at the limit, so one more reference must abort rather than wrap.
  pool.refs[3] = 65535;
  EXPECT_DEATH(pool.addref(3), "addref\\(3\\) on a free/invalid page");
  EXPECT_DEATH(pool.addref(-1), "addref\\(-1\\)");
}

// Token counts round up to whole pages: 1 and 256 tokens need one page, and 700 tokens need three.
TEST(KvPages, EnsureMapsOnlyWhatIsMissing) {
  Paging pg(8, 4, false);
  kvpage_ensure(pg.ctx, 1);
  EXPECT_EQ(pg.table.mapped, 1);
  EXPECT_EQ(pg.table.ids[0], 0);
  pg.expect_device_matches();
  // Covered already: nothing changes, nothing is copied.
  const int32_t sentinel[4] = {77, 77, 77, 77};
  // Spoiling only the device copy makes any later write visible. After the call for 700 tokens,
  // entries 1 and 2 are fresh while 0 and 3 still read 77.
  ASSERT_EQ(hipMemcpy(pg.d_ptab, sentinel, sizeof sentinel, hipMemcpyHostToDevice), hipSuccess);
  kvpage_ensure(pg.ctx, 256);
  EXPECT_EQ(pg.table.mapped, 1);
  EXPECT_EQ(pg.device_table(pg.d_ptab, 4), (std::vector<int32_t>{77, 77, 77, 77}));
  // Only the new entries are copied.
  kvpage_ensure(pg.ctx, 700);
  EXPECT_EQ(pg.table.mapped, 3);
  EXPECT_EQ(pg.device_table(pg.d_ptab, 4), (std::vector<int32_t>{77, 1, 2, 77}));
  // Paging off: nothing at all.
  Paging off(8, 4, false, 0);
  kvpage_ensure(off.ctx, 1000);
  EXPECT_EQ(off.table.mapped, 0);
}

TEST(KvPagesDeath, FatalPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    // The pool has pages to spare, so the four-page table is the limit: 1024 tokens fit and 1025
    // do not. The message shows that nothing was mapped first.
    Paging pg(8, 4, false);
    EXPECT_EXIT(kvpage_ensure(pg.ctx, 4 * 256 + 1), testing::ExitedWithCode(1),
                "\\[kvpage\\] FATAL: beyond maxctx \\(1025 tokens; pool 8 pages, 8 free, table 4 pages, mapped 0\\)");
  }
  {
    Paging pg(2, 4, false);
    // The failing call runs in a child process, so the two pages it maps before giving up are not
    // mapped here, and the next call starts from an empty table.
    EXPECT_EXIT(kvpage_ensure(pg.ctx, 700), testing::ExitedWithCode(1),
                "FATAL: pool exhausted \\(700 tokens; pool 2 pages, 0 free, table 4 pages, mapped 2\\)");
    kvpage_ensure(pg.ctx, 300);
    EXPECT_EXIT(kvpage_pin(pg.ctx, 600), testing::ExitedWithCode(1), "FATAL: pin beyond mapped \\(600 tokens");
    // The pin raises both counts to 2, so a copy needs a third page, which the pool does not have
    // and no hook can free.
    std::vector<int32_t> pinned = kvpage_pin(pg.ctx, 300);
    (void)pinned;
    EXPECT_EXIT(kvpage_cow(pg.ctx, 1), testing::ExitedWithCode(1),
                "FATAL: pool exhausted \\(copy-on-write\\) \\(256 tokens");
    int calls = 0;
    // Rows 512 to 599 would need a third mapped page. This check ends by abort, unlike the exits
    // with status 1 above.
    EXPECT_DEATH(kv_runs(pg.ctx, 0, 600, 256, [&](int, int, int) { ++calls; }),
                 "\\[kvpage\\] FATAL: kv_runs \\[0, 600\\) x256 beyond the 2 mapped pages");
    // adopt's length precondition.
    std::vector<int32_t> too_long(5, 0);
    EXPECT_DEATH(kvpage_adopt(pg.ctx, too_long), "adopt of 5 pages into a table of 4 pages");
  }
}

TEST(KvPages, ReclaimHooksInOrderAndRebinding) {
  Paging pg(3, 4, false);
  // Sequence 1 holds two pages, then sequence 0 needs three.
  pg.bind(1);
  kvpage_ensure(pg.ctx, 512);
  pg.bind(0);
  // Sequence 0 takes the last free page, so growing to three pages needs both pages of sequence 1.
  kvpage_ensure(pg.ctx, 200);
  // Static storage lets the evict hook use the list without a capture; clearing it keeps repeated
  // runs independent.
  static std::vector<std::string> order;
  order.clear();
  pg.ctx.evict = []() {
    order.push_back("evict");
    // False reports that nothing was freed, which sends the allocator on to pool_dry.
    return false;
  };
  // The pool-dry handler drops sequence 1 the way the server does: bind it,
  // trim it, bind the caller again.
  pg.ctx.pool_dry = [&pg]() {
    order.push_back("dry");
    Paging& p = pg;
    const int caller = p.bound;
    p.bind(1);
    // Read before the trim, which sets mapped to zero.
    const bool freed = p.table.mapped > 0;
    kvpage_trim(p.ctx, 0);
    // The interrupted ensure goes on with the live table after the hook returns, so the caller's
    // sequence must be back in place by then.
    p.bind(caller);
    return freed;
  };
  kvpage_ensure(pg.ctx, 3 * 256);
  EXPECT_EQ(order, (std::vector<std::string>{"evict", "dry"}));
  EXPECT_EQ(pg.table.mapped, 3);
  pg.expect_device_matches();
  check_pool(pg, {&pg.table, &pg.tables[1], &pg.tables[2]}, {});
  // The victim's own device table shows every entry unmapped.
  EXPECT_EQ(pg.device_table(pg.d_tabs[1], 4), (std::vector<int32_t>(4, 3)));
}

TEST(KvPages, CopyOnWriteCopiesEveryRegion) {
  Paging pg(4, 4, true);
  kvpage_ensure(pg.ctx, 300);
  std::vector<int32_t> pinned = kvpage_pin(pg.ctx, 300);
  ASSERT_EQ(pinned.size(), 2u);
  const int old = pg.table.ids[1];
  std::vector<KvRegion> regions;
  kvpage_regions(pg.layout, old, regions);
  // K, V, transposed V (slot 0 only), f32 and f16 indexer keys, per slot.
  ASSERT_EQ(regions.size(), 9u);
  // Each region gets its own byte, 1 to 9, so a skipped region or one copied from the wrong source
  // shows up below.
  for (size_t r = 0; r < regions.size(); ++r)
    ASSERT_EQ(hipMemset(regions[r].first, int(r + 1), regions[r].second), hipSuccess);
  kvpage_cow(pg.ctx, 1);
  const int fresh = pg.table.ids[1];
  EXPECT_NE(fresh, old);
  // The old page keeps the pin's reference only, and the table's reference has moved to the copy.
  EXPECT_EQ(pg.pool.refs[old], 1);
  EXPECT_EQ(pg.pool.refs[fresh], 1);
  pg.expect_device_matches();
  std::vector<KvRegion> copied;
  kvpage_regions(pg.layout, fresh, copied);
  for (size_t r = 0; r < copied.size(); ++r) {
    std::vector<unsigned char> host(copied[r].second);
    ASSERT_EQ(hipMemcpy(host.data(), copied[r].first, host.size(), hipMemcpyDeviceToHost), hipSuccess);
    EXPECT_TRUE(std::all_of(host.begin(), host.end(), [&](unsigned char b) { return b == r + 1; })) << r;
  }
  check_pool(pg, {&pg.table}, {pinned});
}

TEST(KvPages, CopyOnWriteAfterTheSharerIsEvicted) {
  Paging pg(2, 4, false);
  kvpage_ensure(pg.ctx, 512);
  static std::vector<int32_t> pinned;
  pinned = kvpage_pin(pg.ctx, 512);
  // Both pages are mapped and pinned, so the copy finds the pool empty and calls this hook.
  // Dropping the pins frees no page, yet it leaves the table as sole owner, so the copy is no
  // longer needed.
  pg.ctx.evict = [&pg]() {
    Paging& p = pg;
    if (pinned.empty()) return false;
    for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) p.pool.unref(*it);
    pinned.clear();
    return true;
  };
  const int before = pg.table.ids[0];
  kvpage_cow(pg.ctx, 0);
  EXPECT_EQ(pg.table.ids[0], before) << "no copy once the page is no longer shared";
  EXPECT_EQ(pg.pool.refs[before], 1);
  check_pool(pg, {&pg.table}, {});
}

TEST(KvPages, TrimPinAdopt) {
  Paging pg(6, 4, false, 2);
  testing::internal::CaptureStderr();
  // 1000 tokens take four of the six pages, which leaves the two free pages named in the log.
  kvpage_ensure(pg.ctx, 1000);
  std::vector<int32_t> pinned = kvpage_pin(pg.ctx, 0);
  EXPECT_TRUE(pinned.empty());
  pinned = kvpage_pin(pg.ctx, 513);
  EXPECT_EQ(pinned.size(), 3u);
  // All four entries are unmapped, but three pages are still pinned, so only one returns and the
  // free count goes from 2 to 3.
  kvpage_trim(pg.ctx, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kvpage] seq map: logical 0 -> phys 2 (free 2/6)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[kvpage] pin 3 pages for 513 tokens (free 2/6)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[kvpage] released 4 pages (mapped 0, free 3/6)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("GUARD"), std::string::npos);
  EXPECT_EQ(pg.table.mapped, 0);
  EXPECT_EQ(pg.table.ids, std::vector<int32_t>(4, 6));
  pg.expect_device_matches();
  check_pool(pg, {&pg.table}, {pinned});

  // Adopting the pinned list maps it again; the released entries read guard.
  kvpage_ensure(pg.ctx, 768);
  testing::internal::CaptureStderr();
  kvpage_adopt(pg.ctx, pinned);
  const std::string log2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(log2.find("[kvpage] adopt 3 pages (was 3 mapped, free 3/6)\n"), std::string::npos) << log2;
  EXPECT_EQ(pg.table.mapped, 3);
  EXPECT_EQ(std::vector<int32_t>(pg.table.ids.begin(), pg.table.ids.begin() + 3), pinned);
  EXPECT_EQ(pg.table.ids[3], 6);
  pg.expect_device_matches();
  // The pin list still holds its own references after the adoption, so each adopted page counts 2.
  check_pool(pg, {&pg.table}, {pinned});
}

TEST(KvPages, GuardPageWrites) {
  Paging pg(2, 2, true, 2);
  EXPECT_FALSE(guard_page_written(pg.ctx));
  std::vector<KvRegion> guard;
  kvpage_regions(pg.layout, 2, guard);
  const unsigned char one = 1;
  // One byte well inside the last region is enough to tell whether the check scans all of the
  // guard page.
  ASSERT_EQ(hipMemcpy(static_cast<char*>(guard.back().first) + 100, &one, 1, hipMemcpyHostToDevice), hipSuccess);
  EXPECT_TRUE(guard_page_written(pg.ctx));
  // Gives the trim a page to release; in this mode the trim also looks at the guard page and logs
  // the error.
  kvpage_ensure(pg.ctx, 10);
  testing::internal::CaptureStderr();
  kvpage_trim(pg.ctx, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line =
      "[kvpage] ERROR: GUARD PAGE WRITTEN \u2014 some kernel wrote through an unmapped logical page\n";
  // The length is in bytes: the dash takes three in UTF-8.
  EXPECT_EQ(line.size(), 90u);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Looking at the guard page does not reset it, as the trim still reported the write after the
  // earlier check, so it is cleared explicitly.
  clear_kv_page(pg.layout, 2);
  EXPECT_FALSE(guard_page_written(pg.ctx));
}

// The value "1" selects everything only as the whole string; "11" selects nothing. Otherwise each
// letter selects its own kind of region, in any order.
TEST(KvPages, ZeroSelection) {
  struct Case {
    const char* value;
    bool k, v, t, i;
  } cases[] = {{"1", true, true, true, true}, {"kv", true, true, false, false}, {"11", false, false, false, false},
               {"t", false, false, true, false}, {"ik", true, false, false, true}, {"", false, false, false, false}};
  for (const Case& c : cases) {
    const KvZeroSel s = kv_zero_selection(c.value);
    EXPECT_EQ(s.k, c.k) << c.value;
    EXPECT_EQ(s.v, c.v) << c.value;
    EXPECT_EQ(s.t, c.t) << c.value;
    EXPECT_EQ(s.i, c.i) << c.value;
  }
  // zero_kv_page with "kv" clears the page's K and V regions only.
  Paging pg(2, 2, false);
  std::vector<KvRegion> regions;
  kvpage_regions(pg.layout, 1, regions);
  for (const KvRegion& r : regions) ASSERT_EQ(hipMemset(r.first, 0xAB, r.second), hipSuccess);
  zero_kv_page(pg.layout, 1, "kv");
  // Per slot: K, V, ik, ikh.
  for (size_t r = 0; r < regions.size(); ++r) {
    unsigned char b = 0;
    // Reads the last byte of each region, so a clear that stops short is noticed.
    ASSERT_EQ(hipMemcpy(&b, static_cast<char*>(regions[r].first) + regions[r].second - 1, 1, hipMemcpyDeviceToHost),
              hipSuccess);
    EXPECT_EQ(b, (r % 4) < 2 ? 0 : 0xAB) << r;
  }
}

TEST(KvPages, RunsSplitWherePagesAreNotConsecutive) {
  Paging pg(12, 4, false);
  // Set by hand: logical pages 0 and 1 lie on neighbouring pages 3 and 4, page 2 lies apart on 9,
  // and the last entry is the guard.
  pg.table.ids = {3, 4, 9, 12};
  pg.table.mapped = 3;
  std::vector<std::array<int, 3>> calls;
  auto rec = [&](int l, int p, int n) { calls.push_back({l, p, n}); };
  kv_runs(pg.ctx, 0, 768, 256, rec);
  EXPECT_EQ(calls, (std::vector<std::array<int, 3>>{{0, 768, 512}, {512, 2304, 256}}));
  calls.clear();
  // Row 300 is 44 rows into logical page 1, so it lands at 4 * 256 + 44 = 1068 and runs 212 rows
  // to 512. The other 88 start at 9 * 256 = 2304.
  kv_runs(pg.ctx, 300, 600, 256, rec);
  EXPECT_EQ(calls, (std::vector<std::array<int, 3>>{{300, 1068, 212}, {512, 2304, 88}}));
  calls.clear();
  kv_runs(pg.ctx, 10, 150, 64, rec);  // indexer key groups, 64 a page
  EXPECT_EQ(calls, (std::vector<std::array<int, 3>>{{10, 202, 118}, {128, 576, 22}}));
  calls.clear();
  kv_runs(pg.ctx, 5, 5, 256, rec);
  EXPECT_TRUE(calls.empty());
  Paging off(12, 4, false, 0);
  // With paging off, logical and physical rows are the same, so the range comes back as one run of
  // 900 - 17 = 883.
  kv_runs(off.ctx, 17, 900, 256, rec);
  EXPECT_EQ(calls, (std::vector<std::array<int, 3>>{{17, 17, 883}}));
}

// Random operations over three sequences sharing one pool, every invariant
// checked after each step.
TEST(KvPages, RandomisedSequences) {
  for (int mode : {1, 2}) {
    Paging pg(10, 6, false, mode);
    // A fixed seed per mode lets a failing step be repeated.
    std::mt19937 rng(1234 + mode);
    std::vector<std::vector<int32_t>> pins;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 600; ++step) {
      pg.bind(pick(Paging::kSeqs));
      const int op = pick(6);
      const int used = pg.pool.n - pg.pool.free_count();
      (void)used;
      if (op == 0) {
        // Grow within what the pool can still give.
        const int want = std::min<int>(pg.table.mapped + 1 + pick(2), 6);
        // No hooks are set here, so running dry would end the process; the step is skipped when
        // free pages are too few. Taking off at most 199 tokens still needs all of the wanted
        // pages.
        if (want - pg.table.mapped <= pg.pool.free_count()) kvpage_ensure(pg.ctx, want * 256 - pick(200));
      } else if (op == 1 && pg.table.mapped > 0 && pg.pool.free_count() > 0) {
        const int k = pick(pg.table.mapped);
        if (pg.pool.refs[pg.table.ids[k]] > 1) kvpage_cow(pg.ctx, k);
      } else if (op == 2 && pg.table.mapped > 0) {
        pins.push_back(kvpage_pin(pg.ctx, 1 + pick(pg.table.mapped * 256)));
      } else if (op == 3 && !pins.empty()) {
        const size_t i = pick(static_cast<int>(pins.size()));
        // The pin list keeps its references, so the same list can be adopted by several sequences.
        kvpage_adopt(pg.ctx, pins[i]);
      } else if (op == 4) {
        // The added one allows a trim that keeps everything, and avoids a modulo by zero when
        // nothing is mapped.
        kvpage_trim(pg.ctx, pick(pg.table.mapped * 256 + 1));
      } else if (op == 5 && !pins.empty()) {
        const size_t i = pick(static_cast<int>(pins.size()));
        for (auto it = pins[i].rbegin(); it != pins[i].rend(); ++it) pg.pool.unref(*it);
        pins.erase(pins.begin() + i);
      }
      pg.expect_device_matches();
      std::vector<const KvPageTable*> tables{&pg.table};
      for (int s = 0; s < Paging::kSeqs; ++s)
        if (s != pg.bound) tables.push_back(&pg.tables[s]);
      check_pool(pg, tables, pins);
      // Stops at the first broken step, since later ones would only repeat the damage.
      if (HasFatalFailure()) return;
    }
  }
}

// A hook that raises (the server's KvOverflow) leaves the pages mapped before
// the pool ran dry in the table and on the device.
TEST(KvPages, RaisingHookKeepsMappedPagesPublished) {
  Paging pg(3, 6, false);
  kvpage_ensure(pg.ctx, 256);
  // One page is mapped and two are free, so the request for five maps two more before this throws.
  // Those three must stay counted in the table and copied to the device.
  pg.ctx.pool_dry = []() -> bool { throw std::runtime_error("KV pool exhausted"); };
  EXPECT_THROW(kvpage_ensure(pg.ctx, 5 * 256), std::runtime_error);
  EXPECT_EQ(pg.table.mapped, 3);
  pg.expect_device_matches();
  check_pool(pg, {&pg.table}, {});
}

TEST(KvPages, NewPagesZeroedWhenAsked) {
  Paging pg(2, 2, false);
  pg.ctx.kv_zero = true;
  pg.ctx.kv_zero_letters = "v";  // TOLVEX_KV_ZERO=v
  std::vector<KvRegion> regions;
  kvpage_regions(pg.layout, 0, regions);
  // Page 0 is the first page handed out in mode 1, so its regions are filled before it is mapped.
  for (const KvRegion& r : regions) ASSERT_EQ(hipMemset(r.first, 0x5A, r.second), hipSuccess);
  kvpage_ensure(pg.ctx, 1);
  ASSERT_EQ(pg.table.ids[0], 0);
  for (size_t r = 0; r < regions.size(); ++r) {
    unsigned char b = 0;
    ASSERT_EQ(hipMemcpy(&b, regions[r].first, 1, hipMemcpyDeviceToHost), hipSuccess);
    EXPECT_EQ(b, r % 4 == 1 ? 0 : 0x5A) << r;  // per slot: K, V, ik, ikh
  }
}

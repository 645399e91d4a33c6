// In-memory recurrent-state checkpoints on the miniature model: a restored
// prefix continues exactly as the sequence it was saved from, duplicates copy
// nothing, the entry cap and the KV pool take pages back, and prefixes with
// images match only their own images.
#include <gtest/gtest.h>

#include "model/kv_pages.h"
#include "server/rckpt.h"
#include "server_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_server;

namespace {

// Configures the process-wide store for one test and empties it afterwards,
// before the test's models go.
struct RckptScope {
  explicit RckptScope(int32_t max, int32_t min = 16) {
    RckptCfg c;
    c.max = max;
    c.min = min;
    c.on = max > 0;
    c.sync = true;
    rckpt_configure(c);
  }
  ~RckptScope() { rckpt_clear(); }
};

std::vector<int64_t> wide(const std::vector<int32_t>& v) { return std::vector<int64_t>(v.begin(), v.end()); }

}  // namespace

// Prefill A, save, prefill B; then restore A and prefill B again: the same
// logits and tokens bit for bit. Unpaged, the cache still holds A's rows
// because the live sequence begins with A; paged, another sequence ran in
// between and A's pages come back through their references.
TEST(Rckpt, RestoreThenPrefillMatchesBitForBit) {
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "unpaged");
    Quiet q;
    auto m = make_model(1024, paged ? os::MapEnv{{"TOLVEX_KV_PAGED", "1"}} : os::MapEnv{});
    RckptScope scope(8);
    const auto a = prompt(300, 1000, 21), b = prompt(90, 1000, 22);
    m->prefill(a, 0, true, true);
    ASSERT_TRUE(rckpt_save(*m, a, false));
    const auto want = continuation(*m, b, 3);
    if (paged) {
      m->reset_state();
      m->prefill(prompt(500, 1000, 23), 0, true, true);
    }
    auto full = a;
    full.insert(full.end(), b.begin(), b.end());
    const int idx = rckpt_find_prefix(full, m->seq.history, {}, {});
    ASSERT_EQ(idx, 0);
    std::vector<int32_t> live;
    bool mtp = true;
    ASSERT_TRUE(rckpt_restore(*m, idx, live, &mtp));
    EXPECT_FALSE(mtp);
    EXPECT_EQ(live, a);
    EXPECT_EQ(m->seq.pos, 300);
    EXPECT_TRUE(continuation(*m, b, 3) == want);
  }
}

TEST(Rckpt, DuplicatesMinimumAndOff) {
  Quiet q;
  auto m = make_model(512);
  {
    RckptScope scope(8, 40);
    const auto a = prompt(40, 1000, 31);
    m->prefill(std::vector<int32_t>(a.begin(), a.begin() + 39), 0, true, true);
    EXPECT_FALSE(rckpt_save(*m, std::vector<int32_t>(a.begin(), a.begin() + 39), false)) << "below the minimum";
    EXPECT_FALSE(rckpt_save(*m, a, false)) << "length is not the position";
    m->prefill({a[39]}, 39, true, true);
    ASSERT_TRUE(rckpt_save(*m, a, false));
    const auto b = prompt(80, 1000, 32);
    auto ab = a;
    ab.insert(ab.end(), b.begin(), b.begin() + 40);
    m->prefill(std::vector<int32_t>(b.begin(), b.begin() + 40), 40, true, true);
    ASSERT_TRUE(rckpt_save(*m, ab, false));
    ASSERT_EQ(rckpt_count(), 2u);
    // A prompt equal to a stored prefix does not match it; one token longer does.
    EXPECT_EQ(rckpt_find_prefix(a, m->seq.history, {}, {}), -1);
    auto a1 = a;
    a1.push_back(5);
    EXPECT_EQ(rckpt_find_prefix(a1, m->seq.history, {}, {}), 0);
    // Saving a stored prefix again copies nothing and makes it the newest.
    m->reset_state();
    m->prefill(a, 0, true, true);
    const uint64_t copies = rckpt_copies();
    ASSERT_TRUE(rckpt_save(*m, a, false));
    EXPECT_EQ(rckpt_copies(), copies);
    ASSERT_EQ(rckpt_count(), 2u);
    EXPECT_EQ(rckpt_entry(1).ids, a);
    // The next lookup drops the longer one: the unpaged cache no longer backs it.
    EXPECT_EQ(rckpt_find_prefix(ab, m->seq.history, {}, {}), 0);
    EXPECT_EQ(rckpt_count(), 1u);
  }
  {
    RckptScope off(0);
    EXPECT_FALSE(rckpt_enabled());
    EXPECT_FALSE(rckpt_save(*m, std::vector<int32_t>(m->seq.history.begin(), m->seq.history.end()), false));
    EXPECT_EQ(rckpt_find_prefix(prompt(50, 1000, 1), m->seq.history, {}, {}), -1);
  }
}

// With one entry allowed, a second prefix evicts the first and its pages go
// back to the pool.
TEST(Rckpt, CapOfOneReturnsPages) {
  Quiet q;
  auto m = make_model(1024, os::MapEnv{{"TOLVEX_KV_PAGED", "1"}});
  RckptScope scope(1);
  const int free0 = m->kv_pool.free_count();
  const auto a = prompt(300, 1000, 41), c = prompt(100, 1000, 42);
  m->prefill(a, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, a, false));
  m->reset_state();
  EXPECT_EQ(m->kv_pool.free_count(), free0 - 2) << "the entry holds A's two pages";
  m->prefill(c, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, c, false));
  ASSERT_EQ(rckpt_count(), 1u);
  EXPECT_EQ(rckpt_entry(0).ids, c);
  m->reset_state();
  EXPECT_EQ(m->kv_pool.free_count(), free0 - 1);
}

namespace {
int g_dry_calls = 0;
size_t g_entries_at_dry = 99;
bool dry_hook(GpuModel&) {
  ++g_dry_calls;
  g_entries_at_dry = rckpt_count();
  throw KvOverflow("pool dry");
}
}  // namespace

// When the pool runs dry the checkpoints go first, oldest first, one line
// each; only with none left is the server's hook asked.
TEST(Rckpt, PoolDryEvictsCheckpointsBeforeTheServerHook) {
  Quiet q;
  auto m = make_model(1024, os::MapEnv{{"TOLVEX_KV_PAGED", "1"}});
  ASSERT_EQ(m->kv_pool.n, 4);
  RckptScope scope(8);
  m->hooks.pool_dry_hook = dry_hook;
  g_dry_calls = 0;
  const auto a = prompt(300, 1000, 51), c = prompt(300, 1000, 52), d = prompt(700, 1000, 53);
  m->prefill(a, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, a, false));
  m->reset_state();
  m->prefill(c, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, c, false));
  m->reset_state();
  EXPECT_EQ(m->kv_pool.free_count(), 0);
  q.take();
  m->prefill(d, 0, true, true);  // three pages: both entries must go, A first
  std::string log = q.take();
  const size_t first = log.find("[kvpage] rckpt evicted (300 tokens, 2 pages) for pool space");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("[kvpage] rckpt evicted (300 tokens, 2 pages)", first + 1), std::string::npos) << log;
  EXPECT_EQ(g_dry_calls, 0);
  EXPECT_EQ(rckpt_count(), 0u);
  // Another sequence holds two pages; the one entry shares the live pages,
  // so evicting it frees nothing and the server's hook is asked, with the
  // store already empty.
  m->reset_state();
  m->prefill(prompt(512, 1000, 55), 0, true, true);
  const std::vector<int32_t> held = m->seq.page_table.share(m->kv_pool, 512);
  m->reset_state();
  const auto e = prompt(300, 1000, 54);
  m->prefill(e, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, e, false));
  q.take();
  EXPECT_THROW(m->prefill(prompt(300, 1000, 56), 300, true, true), KvOverflow);
  log = q.take();
  EXPECT_NE(log.find("[kvpage] rckpt evicted (300 tokens, 2 pages)"), std::string::npos) << log;
  EXPECT_EQ(g_dry_calls, 1);
  EXPECT_EQ(g_entries_at_dry, 0u);
  for (int32_t id : held) m->kv_pool.unref(id);
  m->hooks.pool_dry_hook = nullptr;
}

// Which entries a prompt may use: a text-only prefix serves prompts with or
// without images; a prefix with images only a prompt whose image runs in it
// have the same identities (grid and frame). The same ids saved with another
// image are another prefix: not a duplicate of the first, which the unpaged
// cache no longer backs and which is dropped.
TEST(Rckpt, VisionMatchingTable) {
  Quiet q;
  auto m = make_model(512);
  RckptScope scope(8);
  const int32_t img = m->hp.image_token;
  const auto text = prompt(16, 1000, 61);
  m->prefill(text, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, text, false));  // entry 0: text only
  auto vis = text;
  const auto more = prompt(8, 1000, 62);
  vis.insert(vis.end(), more.begin(), more.end());
  m->prefill(more, 16, true, true);
  vis[18] = img;  // the saved ids carry an image placeholder
  m->seq.history.assign(vis.begin(), vis.end());
  m->seq.mrope.mrope_active = true;
  m->seq.mrope.grids = {{1, 2, 2}};
  m->seq.img_ids = {7};
  ASSERT_TRUE(rckpt_save(*m, vis, false));  // entry 1: with the image
  ASSERT_TRUE(rckpt_entry(1).vision);
  EXPECT_EQ(rckpt_entry(1).images, std::vector<uint64_t>{7});
  EXPECT_TRUE(rckpt_entry(0).images.empty());

  auto longer = vis;
  longer.push_back(3);
  struct Case {
    const char* name;
    std::vector<int32_t> p;
    std::vector<uint64_t> images;
    int want;
  };
  const Case cases[] = {
      {"no images", longer, {}, 0},
      {"same image", longer, {7}, 1},
      {"same image, then another", longer, {7, 9}, 1},
      {"other image", longer, {8}, 0},
      {"prompt equal to the entry", vis, {7}, 0},
      {"other text", prompt(30, 1000, 63), {7}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rckpt_find_prefix(c.p, wide(vis), {7}, c.images), c.want);
  }

  // The same ids with image 9: a new entry, and the unpaged cache (which now
  // holds image 9) no longer backs the entry of image 7.
  const uint64_t copies = rckpt_copies();
  m->seq.img_ids = {9};
  ASSERT_TRUE(rckpt_save(*m, vis, false));
  EXPECT_GT(rckpt_copies(), copies) << "saved as a duplicate of the other image's entry";
  ASSERT_EQ(rckpt_count(), 2u);
  EXPECT_EQ(rckpt_entry(1).images, std::vector<uint64_t>{9});
  EXPECT_EQ(rckpt_find_prefix(longer, wide(vis), {9}, {7}), 0);
  EXPECT_EQ(rckpt_find_prefix(longer, wide(vis), {9}, {9}), 1);
  // A lookup while the live sequence holds another image drops the entry.
  EXPECT_EQ(rckpt_find_prefix(longer, wide(vis), {8}, {9}), 0);
  EXPECT_EQ(rckpt_count(), 1u);
  m->seq.mrope = MropeSeq{};
  m->seq.img_ids.clear();
}

// A prefix saved without the MTP layer's state and saved again with it
// wanted is replaced by an entry that holds it; restoring that entry brings
// the MTP position back.
TEST(Rckpt, MtpSaveReplacesEntryWithout) {
  Quiet q;
  auto m = make_model(512);
  ASSERT_GT(m->kv_layers, m->hp.n_qsa());
  RckptScope scope(8);
  const auto a = prompt(40, 1000, 71);
  m->prefill(a, 0, true, true);
  ASSERT_TRUE(rckpt_save(*m, a, true));  // MTP position is not 39: saved without
  EXPECT_FALSE(rckpt_entry(0).mtp);
  m->seq.mpos = 39;
  ASSERT_TRUE(rckpt_save(*m, a, true));
  ASSERT_EQ(rckpt_count(), 1u);
  EXPECT_TRUE(rckpt_entry(0).mtp);
  EXPECT_EQ(rckpt_entry(0).mpos, 39);
  m->seq.mpos = 0;
  *m->seq.d_mpos = 0;
  auto longer = a;
  longer.push_back(1);
  std::vector<int32_t> live;
  bool mtp = false;
  ASSERT_TRUE(rckpt_restore(*m, rckpt_find_prefix(longer, m->seq.history, {}, {}), live, &mtp));
  EXPECT_TRUE(mtp);
  EXPECT_EQ(m->seq.mpos, 39);
  EXPECT_EQ(*m->seq.d_mpos, 39);
}

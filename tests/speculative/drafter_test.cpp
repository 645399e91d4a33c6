// The n-gram drafter: keys, incremental indexing, chains that break or are
// cut by the limit, and the gate switch.
#include <gtest/gtest.h>

#include <vector>

#include "speculative/drafter.h"

using namespace tolvex;

namespace {

NgramDrafter drafter(int match = 8, int mn = 8, int mx = 64) {
  NgramDrafter d;
  d.match_len = match;
  d.min_len = mn;
  d.max_len = mx;
  d.table.assign(size_t(kNgramTableEntries), -1);
  return d;
}

int filled(const NgramDrafter& d) {
  int n = 0;
  for (int32_t e : d.table) n += e != -1;
  return n;
}

// 0 1 2 ... period-1 repeated to n ids, offset by `base`.
std::vector<int64_t> repeating(int n, int period, int64_t base = 100) {
  std::vector<int64_t> h;
  for (int i = 0; i < n; ++i) h.push_back(base + i % period);
  return h;
}

}  // namespace

TEST(NgramDrafter, Key) {
  const std::vector<int64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ngram_key(ids.data(), 8), 0x97b5e09debc05df4ULL);
  EXPECT_EQ(ngram_entry(ngram_key(ids.data(), 8)), 24052);
  // Only the low 32 bits of an id count.
  std::vector<int64_t> hi = ids;
  hi[3] += int64_t(1) << 32;
  EXPECT_EQ(ngram_key(hi.data(), 8), ngram_key(ids.data(), 8));
}

TEST(NgramDrafter, Indexing) {
  NgramDrafter d = drafter();
  std::vector<int64_t> h;
  for (int i = 0; i < 20; ++i) h.push_back(1000 + i);
  ngram_index_history(d, h);
  EXPECT_EQ(d.indexed, 12);
  EXPECT_EQ(filled(d), 12);
  EXPECT_EQ(d.table[size_t(ngram_entry(ngram_key(h.data(), 8)))], 1008);
  NgramDrafter before = d;
  ngram_index_history(d, h);
  EXPECT_EQ(d.indexed, 12);
  EXPECT_EQ(d.table, before.table);
  // A history not longer than the key changes nothing.
  NgramDrafter e = drafter();
  ngram_index_history(e, std::vector<int64_t>(h.begin(), h.begin() + 8));
  EXPECT_EQ(e.indexed, 0);
  EXPECT_EQ(filled(e), 0);
  ngram_clear(d);
  EXPECT_EQ(d.indexed, 0);
  EXPECT_EQ(filled(d), 0);
  // A clear resets the entries written since the last one, through
  // re-indexing and past the point where it resets the whole table instead.
  for (const size_t n : {size_t(300), d.table.size() / 8 + 100}) {
    SCOPED_TRACE(n);
    std::vector<int64_t> g(n);
    for (size_t i = 0; i < n; ++i) g[i] = int64_t((i * 2654435761u) % 50000);
    ngram_index_history(d, g);
    d.indexed = 10;  // a history cut back and indexed again
    ngram_index_history(d, g);
    EXPECT_GT(filled(d), 0);
    ngram_clear(d);
    EXPECT_EQ(filled(d), 0);
    EXPECT_TRUE(d.written.empty());
  }
}

TEST(NgramDrafter, Proposals) {
  struct Case {
    const char* what;
    std::vector<int64_t> history;
    int32_t last;
    int budget, mn, mx;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"too short", repeating(6, 3), 103, 10, 8, 64, 0},
      {"repeating to the limit", repeating(40, 5), 100 + 40 % 5, 64, 8, 64, 64},
      {"budget 3 below min", repeating(40, 5), 100 + 40 % 5, 3, 8, 64, 3},
      {"max below min", repeating(40, 5), 100 + 40 % 5, 64, 8, 5, 5},
      {"budget 0", repeating(40, 5), 100 + 40 % 5, 0, 8, 64, 0},
  };
  for (const Case& c : cases) {
    NgramDrafter d = drafter(8, c.mn, c.mx);
    ngram_index_history(d, c.history);
    const std::vector<int32_t> p = ngram_propose(d, c.history, c.last, c.budget);
    EXPECT_EQ(p.size(), c.want) << c.what;
  }
  // Chains planted by hand that meet an empty entry after k ids: below
  // min_len the draft is dropped, at min_len it stands.
  for (const auto& [k, want] : {std::pair{7, 0}, std::pair{8, 8}, std::pair{3, 0}}) {
    NgramDrafter d = drafter();
    std::vector<int64_t> window = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<int64_t> hist(window.begin(), window.end() - 1);
    for (int i = 0; i < k; ++i) {
      d.table[size_t(ngram_entry(ngram_key(window.data(), 8)))] = 500 + i;
      window.erase(window.begin());
      window.push_back(500 + i);
    }
    const auto p = ngram_propose(d, hist, 8, 64);
    EXPECT_EQ(p.size(), size_t(want)) << "chain of " << k;
    // A budget that cuts the chain keeps it.
    EXPECT_EQ(ngram_propose(d, hist, 8, 2).size(), 2u) << "chain of " << k;
  }

  // A repeating history continues its pattern.
  NgramDrafter d = drafter();
  const auto h = repeating(40, 5);
  ngram_index_history(d, h);
  const auto p = ngram_propose(d, h, 100, 10);
  ASSERT_EQ(p.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[size_t(i)], 100 + (i + 1) % 5) << i;
}

TEST(NgramDrafter, LaterWriteWins) {
  // The run 1..8 is followed first by 50, later by 60.
  std::vector<int64_t> h = {1, 2, 3, 4, 5, 6, 7, 8, 50, 9, 1, 2, 3, 4, 5, 6, 7, 8, 60, 9};
  NgramDrafter d = drafter(8, 1, 64);
  ngram_index_history(d, h);
  EXPECT_EQ(d.table[24052], 60);
  std::vector<int64_t> q = {0, 0, 1, 2, 3, 4, 5, 6, 7};
  const auto p = ngram_propose(d, q, 8, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], 60);
}

TEST(NgramDrafter, Gate) {
  EXPECT_EQ(ngram_gate_value(os::MapEnv{}), 1);
  EXPECT_EQ(ngram_gate_value(os::MapEnv{{"TOLVEX_NGRAM_GATE", "0"}}), 0);
  EXPECT_EQ(ngram_gate_value(os::MapEnv{{"TOLVEX_NGRAM_GATE", "x"}}), 0);
  EXPECT_EQ(ngram_gate_value(os::MapEnv{{"TOLVEX_NGRAM_GATE", "3"}}), 3);
}

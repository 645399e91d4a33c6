// The indexer's selection: route choice at production sizes, and every
// selector on synthetic score rows against the selection rule (exact: the
// fixtures' scores are sums of binary fractions, so f32 and double agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "attention/attn_math.h"
#include "attention/indexer.h"
#include "attn_fixtures.h"
#include "ref_attention.h"

using namespace tolvex;
using namespace attntest;

// ---------------------------------------------------------------- routes

TEST(IndexSelect, RouteByCandidateCount) {
  struct Case {
    int64_t n;
    bool oldsel;
    IndexSelector want;
  };
  const Case cases[] = {
      {0, false, IndexSelector::Tile4},        {1, false, IndexSelector::Tile4},
      {512, false, IndexSelector::Tile4},      {513, false, IndexSelector::Radix},
      {1024, false, IndexSelector::Radix},     {1025, false, IndexSelector::Radix},
      {2048, false, IndexSelector::Radix},     {2049, false, IndexSelector::Radix},
      {8192, false, IndexSelector::Radix},     {8193, false, IndexSelector::Tile16},
      {65536, false, IndexSelector::Tile16},   {512, true, IndexSelector::Tile4},
      {513, true, IndexSelector::Tile4},       {1024, true, IndexSelector::Tile4},
      {1025, true, IndexSelector::Tile8},      {2048, true, IndexSelector::Tile8},
      {2049, true, IndexSelector::Tile16},     {8192, true, IndexSelector::Tile16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index_select_route(c.n, c.oldsel), c.want)
        << "n=" << c.n << (c.oldsel ? " oldsel" : "") << ": " << index_selector_name(index_select_route(c.n, c.oldsel));
}

// The one-token step passes the position word, so its selector follows the
// group count of the whole context and never changes during the run.
TEST(IndexSelect, OneTokenRouteFollowsContextSize) {
  struct Case {
    int maxctx;
    IndexSelector want;
  };
  const Case cases[] = {{2048, IndexSelector::Tile4},
                        {8192, IndexSelector::Radix},
                        {8193, IndexSelector::Radix},
                        {32769, IndexSelector::Tile16},
                        {262144, IndexSelector::Tile16}};
  for (const Case& c : cases) {
    const int groups = (c.maxctx + 3) / 4;
    for (int base : {0, 100, 100000})
      EXPECT_EQ(index_select_route(index_select_count(groups, base, 1, true), false), c.want) << c.maxctx;
  }
}

// Without the position word the route follows the complete groups after the
// last row.
TEST(IndexSelect, HostBaseRouteFollowsLastRow) {
  struct Case {
    int64_t ncand;
    int base, rows;
    int64_t n;
    IndexSelector want;
  };
  const Case cases[] = {
      {65536, 2051, 1, 513, IndexSelector::Radix},
      {300, 2051, 1, 300, IndexSelector::Tile4},
      {65536, 32768, 4, 8193, IndexSelector::Tile16},
      {65536, 2047, 1, 512, IndexSelector::Tile4},
      {600, 0, 1, 0, IndexSelector::Tile4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_select_count(c.ncand, c.base, c.rows, false), c.n) << c.base << " x" << c.rows;
    EXPECT_EQ(index_select_route(index_select_count(c.ncand, c.base, c.rows, false), false), c.want) << c.base;
  }
}

// ---------------------------------------------------------------- selectors

namespace {

using SelectFn = void (*)(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*, int, const int*, int, int);

struct Selector {
  const char* name;
  SelectFn fn;
};
const Selector kSelectors[] = {{"radix", k_index_select_rs_launch},
                               {"tile4", k_index_select_launch<4>},
                               {"tile8", k_index_select_launch<8>},
                               {"tile16", k_index_select_launch<16>}};

// Scores of one row in the raw layout (heads runs of ncand).
struct Row {
  int heads, ncand;
  std::vector<float> raw;
  Row(int h, int n) : heads(h), ncand(n), raw(size_t(h) * n, 0.0f) {}
  float& at(int h, int g) { return raw[size_t(h) * ncand + g]; }
  // The group scores of the first nc groups in double.
  attref::Vec scores(int64_t nc) const {
    attref::Vec S(nc);
    for (int64_t g = 0; g < nc; ++g) {
      std::vector<double> d(heads);
      for (int h = 0; h < heads; ++h) d[h] = raw[size_t(h) * ncand + g];
      S[g] = attref::group_score(d.data(), heads);
    }
    return S;
  }
};

// Distinct group scores 1 + 0.5 k (k a random permutation) spread over the
// heads with clipped negative parts; groups at or beyond nc score far above
// every candidate and must never be chosen.
Row margin_row(int heads, int ncand, int64_t nc, uint32_t seed) {
  Row r(heads, ncand);
  std::mt19937 rng(seed);
  std::vector<int> perm(nc);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  for (int g = 0; g < ncand; ++g) {
    const float t = g < nc ? 1.0f + 0.5f * float(perm[g]) : 1e6f;
    r.at(0, g) = 0.5f * t;
    r.at(1, g) = 0.25f * t;
    r.at(2, g) = 0.25f * t;
    for (int h = 3; h < heads; ++h) r.at(h, g) = -float(1 + rng() % 100);
  }
  return r;
}

std::vector<int32_t> run_select(const Selector& s, const std::vector<float>& raw, int ncand, int rows, int base,
                                const int* devpos, int heads, int topk) {
  std::vector<int32_t> out(size_t(rows) * topk, -7);
  s.fn(dim3(rows), dim3(kIndexSelThreads), 0, nullptr, raw.data(), ncand, out.data(), base, devpos, heads, topk);
  (void)hipDeviceSynchronize();
  return out;
}

}  // namespace

// Every selector on rows with a clear margin between scores, from fewer
// candidates than slots to more than the largest tile, with the candidates cut
// by the device position.
TEST(IndexSelect, EverySelectorFindsTheBestGroups) {
  struct Case {
    int64_t nc;
    int topk;
  };
  const Case cases[] = {{0, 8},    {5, 8},      {8, 8},      {9, 8},      {100, 8},    {700, 8},
                        {3000, 8}, {9000, 8},   {513, 512},  {600, 512},  {1500, 512}, {5000, 512}};
  const int heads = 4;
  uint32_t seed = 7;
  for (const Case& c : cases) {
    const int ncand = int(c.nc) + 7;
    const Row row = margin_row(heads, ncand, c.nc, seed++);
    const auto want = attref::select(row.scores(c.nc), c.topk);
    const int pos = int(4 * c.nc + 1);  // (pos + 1) / 4 = nc complete groups
    for (const Selector& s : kSelectors) {
      auto got = run_select(s, row.raw, ncand, 1, 0, &pos, heads, c.topk);
      EXPECT_EQ(got, want) << s.name << " nc=" << c.nc << " topk=" << c.topk;
    }
  }
}

// Several rows in one launch at base + r (no position word): each row has its
// own candidates and scores.
TEST(IndexSelect, RowsAtHostBase) {
  const int heads = 4, topk = 8, rows = 3;
  const int nc = 300, ncand = 400;
  const int base = 4 * nc + 1;  // rows see nc, nc, nc + 1 complete groups
  std::vector<float> raw;
  std::vector<std::vector<int32_t>> want;
  for (int r = 0; r < rows; ++r) {
    const int64_t rnc = (base + r + 1) / 4;
    Row row = margin_row(heads, ncand, rnc, 50 + r);
    raw.insert(raw.end(), row.raw.begin(), row.raw.end());
    want.push_back(attref::select(row.scores(rnc), topk));
  }
  for (const Selector& s : kSelectors) {
    auto got = run_select(s, raw, ncand, rows, base, nullptr, heads, topk);
    for (int r = 0; r < rows; ++r)
      EXPECT_EQ(std::vector<int32_t>(got.begin() + r * topk, got.begin() + (r + 1) * topk), want[r])
          << s.name << " row " << r;
  }
}

// Ties go to the smaller group id, negative and NaN dot products count 0,
// infinity ranks first.
TEST(IndexSelect, TiesNanAndInfinity) {
  const int heads = 4, topk = 8, nc = 20;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> d0;  // head 0's dot product per group; the other heads add 0
    std::vector<int32_t> want;
  };
  auto fill = [&](float v) { return std::vector<float>(nc, v); };
  std::vector<Case> cases;
  cases.push_back({"all equal", fill(2.0f), {0, 1, 2, 3, 4, 5, 6, 7}});
  {
    Case c{"all clipped to zero", fill(-3.0f), {0, 1, 2, 3, 4, 5, 6, 19}};
    c.d0[19] = 0.5f;
    cases.push_back(c);
  }
  {
    Case c{"ties across the cut", fill(1.0f), {0, 1, 2, 3, 4, 7, 11, 15}};
    for (int g : {0, 1, 2, 4}) c.d0[g] = 10.0f;
    for (int g : {3, 7, 11, 15, 19}) c.d0[g] = 5.0f;
    cases.push_back(c);
  }
  {
    // NaN and negative dot products score 0 and tie with true zeros by id.
    Case c{"mostly NaN", fill(nan), {0, 1, 2, 3, 4, 9, 13, 18}};
    c.d0[5] = -1.0f;
    c.d0[9] = 1.0f;
    c.d0[13] = 3.0f;
    c.d0[17] = 0.0f;
    c.d0[18] = 2.0f;
    cases.push_back(c);
  }
  {
    Case c{"infinity first", fill(1.0f), {12, 13, 14, 15, 16, 17, 18, 19}};
    for (int g = 0; g < 12; ++g) c.d0[g] = nan;
    c.d0[19] = inf;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    Row row(heads, nc);
    for (int g = 0; g < nc; ++g) {
      row.at(0, g) = c.d0[g];
      row.at(1, g) = -0.0f;
      row.at(2, g) = -1.0f;
      row.at(3, g) = 0.0f;
    }
    // NaN in the other heads changes nothing.
    Row row1 = row;
    for (int g = 0; g < nc; g += 2) {
      row1.at(1, g) = nan;
      row1.at(3, g) = -nan;
    }
    const int pos = 4 * nc + 3;
    ASSERT_EQ(attref::select(row.scores(nc), topk), c.want) << c.name << " (reference)";
    for (const Selector& s : kSelectors) {
      EXPECT_EQ(run_select(s, row.raw, nc, 1, 0, &pos, heads, topk), c.want) << s.name << " " << c.name;
      EXPECT_EQ(run_select(s, row1.raw, nc, 1, 0, &pos, heads, topk), c.want) << s.name << " " << c.name << " (NaN heads)";
    }
  }
}

// The order the selectors rank scores by: NaN below every number, both zeros
// alike, then the numbers in order.
TEST(IndexSelect, ScoreKeyOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float ascending[] = {-inf, -3.0e38f, -1.0f, -1e-30f, 0.0f, 1e-45f, 1.0f, 3.0e38f, inf};
  for (float n : {nan, -nan}) EXPECT_LT(attn::score_key(n), attn::score_key(-inf));
  EXPECT_EQ(attn::score_key(-0.0f), attn::score_key(0.0f));
  for (size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(attn::score_key(ascending[i - 1]), attn::score_key(ascending[i])) << ascending[i];
}

// The launcher picks a selector and gives the rule's row whichever it picks.
TEST(IndexSelect, LauncherAtEachRoute) {
  const int heads = 4, topk = 16;
  for (int ncand : {300, 1000, 1500, 9000})
    for (bool oldsel : {false, true}) {
      const Row row = margin_row(heads, ncand, ncand, uint32_t(ncand) + oldsel);
      const int pos = 4 * ncand + 10;
      std::vector<int32_t> out(topk, -7);
      index_select_launch(row.raw.data(), ncand, out.data(), 0, 1, &pos, heads, topk, oldsel, nullptr);
      device_sync();
      EXPECT_EQ(out, attref::select(row.scores(ncand), topk)) << ncand << (oldsel ? " oldsel" : "");
    }
}

// Route lists and tiles: the device sort and the host build give the same
// lists; tiles cover every position once; the GEMV pair order groups experts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "matmul/launch_glue.h"
#include "model/route_sort.h"
#include "moe/moe_batched.h"

using tolvex::kTopkSlots;
using tolvex::MoeTile;

namespace {

// P rows of K distinct experts out of E; expert `everyone` (if >= 0) is in
// every row; expert `nobody` in none.
void random_routes(int P, int K, int E, int everyone, int nobody, uint32_t seed, std::vector<int>& ids,
                   std::vector<float>& w) {
  std::mt19937 rng(seed);
  ids.assign(size_t(P) * kTopkSlots, -5);
  w.assign(size_t(P) * kTopkSlots, -5.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int r = 0; r < P; ++r) {
    std::vector<int> pool;
    for (int e = 0; e < E; ++e)
      if (e != nobody && e != everyone) pool.push_back(e);
    std::shuffle(pool.begin(), pool.end(), rng);
    if (everyone >= 0) pool.insert(pool.begin() + int(rng() % uint32_t(K)), everyone);
    for (int j = 0; j < K; ++j) {
      ids[size_t(r) * kTopkSlots + j] = pool[size_t(j)];
      w[size_t(r) * kTopkSlots + j] = u(rng);
    }
  }
}

struct Lists {
  std::vector<int> tokidx, eoff, pairids;
  std::vector<float> pweight;
  Lists(int n, int E) : tokidx(size_t(n)), eoff(size_t(E) + 1), pairids(size_t(n)), pweight(size_t(n)) {}
};

}  // namespace

TEST(MoeRouteLists, DeviceAndHostBuildsAgree) {
  struct C {
    int P, K, E, everyone, nobody;
  } cases[] = {{1, 10, 16, -1, -1}, {7, 10, 16, 3, 9}, {300, 10, 16, 0, 15}, {130, 4, 512, 77, 5},
               {64, 16, 16, -1, -1}};
  uint32_t seed = 3;
  for (const C& c : cases) {
    SCOPED_TRACE(::testing::Message() << "P " << c.P << " K " << c.K << " E " << c.E);
    std::vector<int> ids;
    std::vector<float> w;
    random_routes(c.P, c.K, c.E, c.everyone, c.nobody, seed++, ids, w);
    const int n = c.P * c.K;
    Lists dev(n, c.E), host(n, c.E);
    tolvex::RouteSort rs;
    tolvex::route_sort_init(rs, n + 5, c.E);
    tolvex::moe_route_sort(nullptr, rs, ids.data(), w.data(), dev.tokidx.data(), dev.pweight.data(),
                           dev.eoff.data(), dev.pairids.data(), c.P, c.K, c.E);
    tolvex::moe_route_host(nullptr, ids.data(), w.data(), host.tokidx.data(), host.pweight.data(), host.eoff.data(),
                           host.pairids.data(), c.P, c.K, c.E);
    (void)hipDeviceSynchronize();
    tolvex::route_sort_free(rs);
    EXPECT_EQ(dev.tokidx, host.tokidx);
    EXPECT_EQ(dev.eoff, host.eoff);
    EXPECT_EQ(std::vector<float>(dev.pweight), host.pweight);  // bit for bit: copied values
    // Counts per expert, positions in expert order, rows ascending in each.
    EXPECT_EQ(dev.eoff[0], 0);
    EXPECT_EQ(dev.eoff[size_t(c.E)], n);
    for (int e = 0; e < c.E; ++e) {
      int want = 0;
      for (int r = 0; r < c.P; ++r)
        for (int j = 0; j < c.K; ++j) want += ids[size_t(r) * kTopkSlots + j] == e;
      ASSERT_EQ(dev.eoff[size_t(e) + 1] - dev.eoff[size_t(e)], want) << "expert " << e;
      for (int s = dev.eoff[size_t(e)] + 1; s < dev.eoff[size_t(e) + 1]; ++s)
        ASSERT_LT(dev.tokidx[size_t(s) - 1], dev.tokidx[size_t(s)]) << "expert " << e;
    }
    if (c.nobody >= 0) {
      EXPECT_EQ(dev.eoff[size_t(c.nobody)], dev.eoff[size_t(c.nobody) + 1]);
    }
    if (c.everyone >= 0) {
      EXPECT_EQ(dev.eoff[size_t(c.everyone) + 1] - dev.eoff[size_t(c.everyone)], c.P);
    }
    // The weight at a position is the one its row gave that expert.
    for (int e = 0; e < c.E; ++e)
      for (int s = dev.eoff[size_t(e)]; s < dev.eoff[size_t(e) + 1]; ++s) {
        const int r = dev.tokidx[size_t(s)];
        int j = 0;
        while (ids[size_t(r) * kTopkSlots + j] != e) ++j;
        ASSERT_EQ(dev.pweight[size_t(s)], w[size_t(r) * kTopkSlots + j]);
      }
    // pairids: a row's K positions, the same set in both builds, each pointing
    // back at its row.
    for (int r = 0; r < c.P; ++r) {
      std::set<int> a(dev.pairids.begin() + r * c.K, dev.pairids.begin() + (r + 1) * c.K);
      std::set<int> b(host.pairids.begin() + r * c.K, host.pairids.begin() + (r + 1) * c.K);
      ASSERT_EQ(a, b) << "row " << r;
      ASSERT_EQ(int(a.size()), c.K);
      for (int s : a) ASSERT_EQ(dev.tokidx[size_t(s)], r);
    }
  }
}

// The device sort leaves pairids alone when none is asked for.
TEST(MoeRouteLists, NoPairIdsWhenNoneAsked) {
  std::vector<int> ids;
  std::vector<float> w;
  random_routes(5, 10, 16, -1, -1, 9, ids, w);
  Lists dev(50, 16);
  std::fill(dev.pairids.begin(), dev.pairids.end(), -3);
  tolvex::RouteSort rs;
  tolvex::route_sort_init(rs, 50, 16);
  tolvex::moe_route_sort(nullptr, rs, ids.data(), w.data(), dev.tokidx.data(), dev.pweight.data(), dev.eoff.data(),
                         nullptr, 5, 10, 16);
  tolvex::route_sort_free(rs);
  for (int v : dev.pairids) EXPECT_EQ(v, -3);
}

// Tiles: consecutive runs of at most `tile` positions of one expert, experts
// ascending, every position exactly once, none for an empty expert, a full
// expert cut into ceil(P / tile) tiles with the last one partial; the count
// stays within the host's bound.
TEST(MoeRouteLists, TilesCoverEveryPositionOnce) {
  for (int tile : {64, 128}) {
    for (auto [P, E] : {std::pair{1, 16}, {150, 16}, {300, 16}, {37, 512}}) {
      SCOPED_TRACE(::testing::Message() << "tile " << tile << " P " << P << " E " << E);
      std::vector<int> ids;
      std::vector<float> w;
      random_routes(P, 10, E, 2, 7, uint32_t(P * 7 + E), ids, w);
      const int n = P * 10;
      Lists host(n, E);
      tolvex::moe_route_host(nullptr, ids.data(), w.data(), host.tokidx.data(), host.pweight.data(),
                             host.eoff.data(), nullptr, P, 10, E);
      const int maxt = tolvex::moe_max_tiles(n, E, tile);
      std::vector<MoeTile> tiles(size_t(maxt) + 4, MoeTile{-1, -1, -1});
      int nt = -1;
      tolvex::mm::set_launch_trace(nullptr);
      tolvex::k_moe_tiles_launch(dim3(1), dim3(512), 0, nullptr, host.eoff.data(), tiles.data(), &nt, E, tile);
      (void)hipDeviceSynchronize();
      ASSERT_GE(nt, 1);
      ASSERT_LE(nt, maxt);
      std::vector<int> seen(size_t(n), 0);
      int last_expert = -1;
      for (int t = 0; t < nt; ++t) {
        const MoeTile& tl = tiles[size_t(t)];
        ASSERT_GE(tl.count, 1);
        ASSERT_LE(tl.count, tile);
        ASSERT_GE(tl.expert, last_expert);
        last_expert = tl.expert;
        ASSERT_GE(tl.first, host.eoff[size_t(tl.expert)]);
        ASSERT_LE(tl.first + tl.count, host.eoff[size_t(tl.expert) + 1]);
        for (int s = tl.first; s < tl.first + tl.count; ++s) ++seen[size_t(s)];
        EXPECT_NE(tl.expert, 7);  // chosen by no row
      }
      for (int s = 0; s < n; ++s) ASSERT_EQ(seen[size_t(s)], 1) << "position " << s;
      int full = 0;
      for (int t = 0; t < nt; ++t) full += tiles[size_t(t)].expert == 2;
      EXPECT_EQ(full, (P + tile - 1) / tile);
    }
  }
}

// The GEMV route's pair order: every pair once, pairs of one expert
// adjacent, pair indices ascending within an expert.
TEST(MoeRouteLists, SlotOrderGroupsExperts) {
  std::vector<int> ids;
  std::vector<float> w;
  random_routes(25, 10, 16, 4, -1, 21, ids, w);
  std::vector<int> order(256, -1);
  tolvex::k_moe_sort_slots_launch(dim3(1), dim3(128), 0, nullptr, ids.data(), 25, 10, kTopkSlots, order.data());
  (void)hipDeviceSynchronize();
  std::vector<int> seen(250, 0);
  for (int i = 0; i < 250; ++i) ++seen[size_t(order[size_t(i)])];
  for (int v : seen) ASSERT_EQ(v, 1);
  auto id = [&](int q) { return ids[size_t(q / 10) * kTopkSlots + size_t(q % 10)]; };
  for (int i = 1; i < 250; ++i) {
    const int a = order[size_t(i) - 1], b = order[size_t(i)];
    ASSERT_TRUE(id(a) < id(b) || (id(a) == id(b) && a < b)) << i;
  }
  EXPECT_EQ(order[250], -1);
}

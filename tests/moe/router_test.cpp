// The router kernels: the routing rule against a plain sort, and the block
// and one-wave kernels bit for bit on rows with ties, NaN, signed zeros and
// -inf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "moe_fixtures.h"

using namespace moetest;
using tolvex::kTopkSlots;

namespace {

// Logits with deliberate ties: values from a small set, so many columns share
// one value; a share of NaN; some -0 beside +0; some -inf.
std::vector<float> tricky_logits(int rows, int E, uint32_t seed, double nan_share) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(-6, 6);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> v(size_t(rows) * E);
  for (auto& x : v) {
    const double p = u(rng);
    if (p < nan_share)
      x = std::numeric_limits<float>::quiet_NaN();
    else if (p < nan_share + 0.02)
      x = -std::numeric_limits<float>::infinity();
    else if (p < nan_share + 0.06)
      x = (u(rng) < 0.5) ? -0.0f : 0.0f;
    else
      x = 0.25f * float(level(rng));
  }
  return v;
}

struct Out {
  std::vector<int> ids;
  std::vector<float> w;
};

Out run_rows(const std::vector<float>& logits, int P, int E, int k, bool w32) {
  DevBuf<float> lg(logits.size()), w(size_t(P) * kTopkSlots);
  DevBuf<int> ids(size_t(P) * kTopkSlots);
  std::copy(logits.begin(), logits.end(), lg.p);
  ids.fill(-7);
  w.fill(-7.0f);
  tolvex::router_topk_rows(nullptr, lg.p, ids.p, w.p, P, E, k, w32);
  device_sync();
  return {ids.host(), w.host()};
}

Out run_block(const std::vector<float>& logits, int P, int E, int k, unsigned block) {
  DevBuf<float> lg(logits.size()), w(size_t(P) * kTopkSlots);
  DevBuf<int> ids(size_t(P) * kTopkSlots);
  std::copy(logits.begin(), logits.end(), lg.p);
  ids.fill(-7);
  w.fill(-7.0f);
  tolvex::k_router_topk_launch(dim3(P), dim3(block), 0, nullptr, lg.p, ids.p, w.p, E, k);
  device_sync();
  return {ids.host(), w.host()};
}

bool same_bits(const Out& a, const Out& b) {
  return a.ids == b.ids && std::memcmp(a.w.data(), b.w.data(), a.w.size() * sizeof(float)) == 0;
}

struct Case {
  const char* name;
  int E, k, P;
  double nan_share;
};

const Case kCases[] = {
    {"w32_one_row", 512, 10, 1, 0.05},        {"w32_nine_rows", 512, 10, 9, 0.05},
    {"w32_many_nan", 512, 10, 17, 0.985},     {"w32_no_nan", 512, 10, 8, 0.0},
    {"wide_top4", 512, 4, 3, 0.05},           {"mini_top4", 16, 4, 5, 0.1},
    {"mini_top10", 16, 10, 4, 0.3},           {"odd_width", 300, 7, 3, 0.05},
    {"all_slots", 16, 16, 2, 0.2},
};

}  // namespace

// Both kernels choose the same experts with the same weight bits, and those
// are the rule's: ids exactly, weights within a few f32 roundings of the
// double-precision weights (exp, a k-term sum and a division, relative 1e-6).
TEST(Router, KernelsAgreeBitForBitAndFollowTheRule) {
  uint32_t seed = 11;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto logits = tricky_logits(c.P, c.E, seed++, c.nan_share);
    Trace tr;
    const Out w32 = run_rows(logits, c.P, c.E, c.k, true);
    const Out block = run_rows(logits, c.P, c.E, c.k, false);
    const bool fits = tolvex::router_w32_fits(c.E, c.k);
    EXPECT_EQ(tr.count("k_router_topk_w32<10>"), fits ? 1 : 0) << tr.names();
    EXPECT_EQ(tr.count("k_router_topk"), fits ? 1 : 2) << tr.names();
    if (fits) {
      EXPECT_EQ(tr.rec[0].grid.x, unsigned((c.P + 7) / 8));
      EXPECT_EQ(tr.rec[0].block.x, 256u);
    }
    EXPECT_TRUE(same_bits(w32, block));
    // The block kernel's result does not depend on its block size.
    EXPECT_TRUE(same_bits(block, run_block(logits, c.P, c.E, c.k, 64)));
    EXPECT_TRUE(same_bits(block, run_block(logits, c.P, c.E, c.k, 1024)));
    for (int r = 0; r < c.P; ++r) {
      std::vector<int> ids;
      std::vector<double> w;
      ref_route(logits.data() + size_t(r) * c.E, c.E, c.k, ids, w);
      for (int s = 0; s < c.k; ++s) {
        EXPECT_EQ(block.ids[r * kTopkSlots + s], ids[s]) << "row " << r << " slot " << s;
        const float got = block.w[r * kTopkSlots + s];
        if (std::isnan(w[s]))
          EXPECT_TRUE(std::isnan(got)) << "row " << r << " slot " << s;
        else
          EXPECT_NEAR(got, w[s], 1e-6 * w[s] + 1e-12) << "row " << r << " slot " << s;
      }
      // Slots past k stay as they were.
      for (int s = c.k; s < kTopkSlots; ++s) EXPECT_EQ(block.ids[r * kTopkSlots + s], -7);
    }
  }
}

// Equal logits go to the smaller id, the two zeros are equal, NaN comes
// after -inf; the weights are a softmax over the chosen logits.
TEST(Router, TieAndNanOrderOnAHandMadeRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), ninf = -std::numeric_limits<float>::infinity();
  std::vector<float> row(512, nan);
  row[7] = 1.0f;
  row[3] = 1.0f;
  row[500] = 2.0f;
  row[40] = -0.0f;
  row[20] = 0.0f;
  row[9] = ninf;
  row[1] = -3.0f;
  // Ten slots: 500, 3, 7, 20, 40, 1, 9, then the NaN columns 0, 2, 4.
  const int want[10] = {500, 3, 7, 20, 40, 1, 9, 0, 2, 4};
  for (bool w32 : {true, false}) {
    const Out o = run_rows(row, 1, 512, 10, w32);
    for (int s = 0; s < 10; ++s) EXPECT_EQ(o.ids[s], want[s]) << "slot " << s;
    // A NaN among the chosen logits makes their sum, and so every weight, NaN.
    for (int s = 0; s < 10; ++s) EXPECT_TRUE(std::isnan(o.w[s])) << "slot " << s;
    // The first seven alone: e^0 + 2 e^-1 + 2 e^-2 + e^-5 + e^-inf.
    const Out o7 = run_rows(row, 1, 512, 7, false);
    const double sum = 1 + 2 * std::exp(-1.0) + 2 * std::exp(-2.0) + std::exp(-5.0);
    EXPECT_NEAR(o7.w[0], 1 / sum, 1e-7);
    EXPECT_NEAR(o7.w[1], std::exp(-1.0) / sum, 1e-7);
    EXPECT_EQ(o7.w[3], o7.w[4]);  // +0 and -0
    EXPECT_EQ(o7.w[6], 0.0f);
  }
}

TEST(Router, OneWaveKernelFitsOnlyItsOwnRow) {
  EXPECT_TRUE(tolvex::router_w32_fits(512, 10));
  EXPECT_FALSE(tolvex::router_w32_fits(512, 9));
  EXPECT_FALSE(tolvex::router_w32_fits(256, 10));
  EXPECT_FALSE(tolvex::router_w32_fits(16, 10));
}

// A grid of fewer waves than rows leaves the rows it does not reach untouched.
TEST(Router, OneWaveKernelRowsBeyondItsGridAreLeftAlone) {
  const auto logits = tricky_logits(9, 512, 5, 0.0);
  DevBuf<float> lg(logits.size()), w(9 * kTopkSlots);
  DevBuf<int> ids(9 * kTopkSlots);
  std::copy(logits.begin(), logits.end(), lg.p);
  ids.fill(-7);
  tolvex::k_router_topk_w32_launch<10>(dim3(1), dim3(256), 0, nullptr, lg.p, ids.p, w.p, 9);
  device_sync();
  EXPECT_NE(ids.p[7 * kTopkSlots], -7);
  EXPECT_EQ(ids.p[8 * kTopkSlots], -7);
}

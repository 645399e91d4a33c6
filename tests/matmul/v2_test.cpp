// The ht and q6g64 products: element rules, launch geometry, split-K.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "matmul/ht.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "mm_fixtures.h"

using namespace mmtest;
using tolvex::mm::LaunchRecord;

namespace {

// Compares the first n outputs of each of P rows with the double reference. n may be less than the
// rows of the weight, and ldx and ldy may exceed the data, so callers can test partial tiles and
// padded buffers.
void check_rows(const TestWeight& t, const std::vector<double>& W, const float* x, uint64_t ldx,
                const float* y, uint64_t ldy, int P, uint64_t n, const std::string& what) {
  for (int p = 0; p < P; ++p)
    for (uint64_t r = 0; r < n; ++r) {
      double ref, mag;
      ref_dot(W, t.view.cols, r, x + p * ldx, &ref, &mag);
      ASSERT_NEAR(y[p * ldy + r], ref, 2e-6 * mag + 1e-6) << what << " p=" << p << " r=" << r;
    }
}

}  // namespace

TEST(HtFormat, CodeValues) {
  // State 0 has byte sum 0, which gives -905216 / 262144 = -3.453125 exactly.
  EXPECT_EQ(tolvex::mm::ht_code_value(0), -3.453125f);
  // State 1 leaves the multiplier itself: its bytes add to 45 + 209 + 220 + 131 = 605, so the
  // value is (1774 * 605 - 905216) / 262144 = 0.641075..., and the nearest f16 is 1313 / 2048.
  EXPECT_EQ(tolvex::mm::ht_code_value(1), 0.64111328125f);
  EXPECT_EQ(tolvex::mm::ht_code_value(0xFFFF), -0.6513671875f);
  double sum = 0, sq = 0, lo = 1e9, hi = -1e9;
  const float* tab = tolvex::mm::ht_code_table();
  for (uint32_t s = 0; s < 65536; ++s) {
    // Exact equality is right here: both sides are f16 values, which float and double hold without
    // loss.
    ASSERT_EQ(double(tab[s]), ht_code_ref(s)) << s;
    sum += tab[s];
    sq += double(tab[s]) * tab[s];
    lo = std::min(lo, double(tab[s]));
    hi = std::max(hi, double(tab[s]));
  }
  // Over all states the codes have a mean near 0 and a root mean square near 1, so the side
  // vectors alone carry the scale of the weight.
  EXPECT_NEAR(sum / 65536, 0.0, 0.05);
  EXPECT_NEAR(std::sqrt(sq / 65536), 1.0, 0.05);
  EXPECT_EQ(lo, -3.453125);
  EXPECT_EQ(hi, 3.34765625);
}

TEST(HtFormat, StepZeroWrapsToWord31) {
  std::vector<uint8_t> tile(8192, 0);
  // Byte 124 is word 31 of the first chunk. Element (0, 0) takes its 16 bits from the low 12 bits
  // of that word followed by the top nibble of word 0: 0xABC and 0xD make 0xABCD.
  const uint32_t w31 = 0x00000ABCu, w0 = 0xD0000000u;
  std::memcpy(tile.data() + 124, &w31, 4);
  std::memcpy(tile.data(), &w0, 4);
  std::vector<float> T(128 * 128);
  tolvex::mm::ht_decode_tile(tile.data(), T.data());
  EXPECT_EQ(T[0], tolvex::mm::ht_code_value(0xABCD));
  // Step 1 of word 0: state from the low 8 bits of w31 and the top two nibbles of w0.
  EXPECT_EQ(T[1], tolvex::mm::ht_code_value(0xBCD0));
}

// Every tile body this CPU runs (the portable one; AVX-512; AVX-512 with VNNI
// and VBMI2, under the cap in force) against the scalar order: each row's
// code values in column order, one fused multiply-add each, onto the sums
// already there. Bit for bit, so the bodies agree with each other too. Tiles
// of random words, and of all-zero and all-one words (states 0 and 0xFFFF).
TEST(HtTile, EveryBodyFollowsTheScalarOrderBitForBit) {
  using tolvex::mm::HtBody;
  // Index 0 gets the random words, 1 stays all zero and 2 becomes all ones.
  std::vector<std::vector<uint8_t>> tiles(3, std::vector<uint8_t>(8192, 0));
  std::mt19937 rng(5);
  for (auto& b : tiles[0]) b = uint8_t(rng());
  std::fill(tiles[2].begin(), tiles[2].end(), uint8_t(0xFF));
  // The body selected by default must itself be one this CPU can run.
  EXPECT_TRUE(tolvex::mm::ht_body_runs(tolvex::mm::ht_body()));
  for (const auto& tile : tiles) {
    std::vector<float> T(128 * 128);
    // Narrowing to float loses nothing, since each code is an f16 value.
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) T[i * 128 + j] = float(ht_code_ref(ht_state_ref(tile.data(), i, j)));
    for (int P = 1; P <= 8; ++P) {
      const auto z = random_x(P * 128, 7 + P);
      // Starting from nonzero sums catches a body that overwrites the accumulator instead of
      // adding to it.
      const auto acc0 = random_x(P * 128, 17 + P);
      std::vector<float> want = acc0;
      // The order of j and the single rounding of fma both matter: reordering, or a separate
      // multiply and add, could change the last bits.
      for (int p = 0; p < P; ++p)
        for (int i = 0; i < 128; ++i)
          for (int j = 0; j < 128; ++j) want[p * 128 + i] = std::fma(T[i * 128 + j], z[p * 128 + j], want[p * 128 + i]);
      for (HtBody body : {HtBody::Portable, HtBody::Avx512, HtBody::Avx512Vnni}) {
        // Bodies this CPU cannot run are skipped, so how much is covered depends on the machine.
        if (!tolvex::mm::ht_body_runs(body)) continue;
        std::vector<float> acc = acc0;
        tolvex::mm::ht_tile_accum_with(body, tile.data(), z.data(), acc.data(), P);
        // Comparing bit patterns also tells -0 from +0, which a float comparison would not.
        for (int v = 0; v < P * 128; ++v)
          ASSERT_EQ(std::bit_cast<uint32_t>(acc[v]), std::bit_cast<uint32_t>(want[v]))
              << "body " << int(body) << " P=" << P << " p=" << v / 128 << " row " << v % 128;
      }
    }
  }
}

TEST(HtGemv, LaunchGeometry) {
  V2Scratch scratch;
  struct Case { uint64_t N, K; int P; unsigned gx, gy; size_t shmem; };
  // gx is N / 128 row tiles, gy the number of K splits, and shared memory grows by 4096 bytes per
  // row of x. With few row tiles each column tile gets its own split (6144 / 128 = 48); with 20
  // row tiles only 4 splits are used for 20 column tiles.
  const Case cases[] = {
      {2560, 2560, 1, 20, 4, 4096},
      {128, 6144, 1, 1, 48, 4096},
      {256, 1024, 2, 2, 8, 8192},
      {128, 1024, 5, 1, 8, 5 * 4096},
  };
  for (const Case& c : cases) {
    TestWeight t = make_weight(HT, c.N, c.K, 7);
    auto x = random_x(c.P * c.K, 8);
    std::vector<float> y(c.P * c.N);
    Trace tr;
    ASSERT_TRUE(tolvex::ht_gemv_splitk(mmtest::ctx(), t.view, x.data(), false, c.K, y.data(), c.N, c.P, int(c.N)));
    mmtest::sync();
    ASSERT_EQ(tr.rec.size(), 1u);
    EXPECT_EQ(tr.rec[0].grid.x, c.gx) << c.N << "x" << c.K;
    EXPECT_EQ(tr.rec[0].grid.y, c.gy) << c.N << "x" << c.K;
    EXPECT_EQ(tr.rec[0].shmem, c.shmem) << c.N << "x" << c.K;
    EXPECT_TRUE(scratch.counters_zero());
  }
  TestWeight t = make_weight(HT, 128, 128, 1);
  std::vector<float> x(9 * 128), y(9 * 128);
  // Nine rows are more than one call takes, and zero rows below are refused too. Both return false
  // rather than throw.
  EXPECT_FALSE(tolvex::ht_gemv_splitk(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 9, 128));
  mmtest::sync();
  EXPECT_FALSE(tolvex::ht_gemv_splitk(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 0, 128));
  mmtest::sync();
}

TEST(HtGemv, SplitKAgainstReferenceAndCountersReturnToZero) {
  V2Scratch scratch;
  // Few row tiles: many splits; bf16 and f32 x; a partial last row tile.
  TestWeight t = make_weight(HT, 256, 2048, 11);
  auto W = decode(t);
  for (int P : {1, 3, 8}) {
    for (int xb = 0; xb < 2; ++xb) {
      // Strides wider than the data on both sides (2176 for 2048 columns, 300 for 200 outputs)
      // catch code that assumes packed rows.
      const uint64_t ldx = 2048 + 128;
      auto xf = random_x(P * ldx, 12 + P);
      std::vector<uint16_t> xh(xf.size());
      for (size_t i = 0; i < xf.size(); ++i) {
        xh[i] = tolvex::f32_to_bf16(xf[i]);
        // For bf16 input the reference must see the rounded values, or the rounding of x would
        // look like a kernel error.
        if (xb) xf[i] = tolvex::bf16_to_f32(xh[i]);
      }
      // 200 of the 256 rows: one full row tile and 72 rows of the second.
      const uint64_t ldy = 300, n = 200;
      // The fill of 9 lets the loop below prove that the gap between n and ldy is left alone.
      std::vector<float> y(P * ldy, 9.0f);
      const void* xp = xb ? static_cast<const void*>(xh.data()) : xf.data();
      ASSERT_TRUE(tolvex::ht_gemv_splitk(mmtest::ctx(), t.view, xp, xb, ldx, y.data(), ldy, P, int(n)));
      mmtest::sync();
      check_rows(t, W, xf.data(), ldx, y.data(), ldy, P, n, "ht");
      for (int p = 0; p < P; ++p)
        for (uint64_t r = n; r < ldy; ++r) ASSERT_EQ(y[p * ldy + r], 9.0f);
      // The counters live in scratch shared by later launches, so each launch has to leave them at
      // zero for the next.
      EXPECT_TRUE(scratch.counters_zero());
    }
  }
}

TEST(HtGemv, MissingScratchIsAnError) {
  // Cleared explicitly so the result does not depend on what ran before.
  mmtest::ctx().scratch = {};
  TestWeight t = make_weight(HT, 128, 1024, 1);
  std::vector<float> x(1024), y(128);
  try {
    tolvex::ht_gemv_splitk(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 1, 128);
    mmtest::sync();
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ht gemv: split-K scratch too small");
  }
}

TEST(Q6g64Gemv, RouteChoice) {
  V2Scratch scratch;
  struct Case {
    uint64_t n, K; int P; const char* splitk; const char* row256;
    std::vector<std::string> kernels; std::vector<unsigned> grids;
  };
  // The last template number sets the rows per block, 256 divided by it: 40 rows at 8 need ceil(40
  // / 32) = 2 blocks, 16 rows at 32 need 2, and at 256 need 16. Split launches use 8 rows per
  // block and the reduction 64, so 2048 rows give 256 and 32. At 2049 rows the split is dropped.
  // Only the exact string "0" turns splitting off, while the row256 switch counts as set even when
  // empty.
  const Case cases[] = {
      {40, 960, 1, nullptr, nullptr, {"k_q6g64_gemv<1, float, 8>"}, {2}},
      {40, 960, 4, nullptr, nullptr, {"k_q6g64_gemv<4, float, 8>"}, {2}},
      {16, 10240, 1, nullptr, nullptr, {"k_q6g64_gemv<1, float, 32>"}, {2}},
      {16, 10240, 1, nullptr, "", {"k_q6g64_gemv<1, float, 256>"}, {16}},
      {2048, 4096, 4, nullptr, nullptr, {"k_q6g64_gemv_sk<4, float>", "k_q6g64_skred<4>"}, {256, 32}},
      {2049, 4096, 4, nullptr, nullptr, {"k_q6g64_gemv<4, float, 32>"}, {257}},
      {64, 4096, 4, "0", nullptr, {"k_q6g64_gemv<4, float, 32>"}, {8}},
      {64, 4096, 4, "00", nullptr, {"k_q6g64_gemv_sk<4, float>", "k_q6g64_skred<4>"}, {8, 1}},
      {64, 4096, 4, "", nullptr, {"k_q6g64_gemv_sk<4, float>", "k_q6g64_skred<4>"}, {8, 1}},
  };
  for (const Case& c : cases) {
    // Each case sets or removes both variables, so nothing carries over from the case before.
    // ctx() reads them again on each call.
    if (c.splitk) setenv("TOLVEX_Q6G_SPLITK", c.splitk, 1); else unsetenv("TOLVEX_Q6G_SPLITK");
    if (c.row256) setenv("TOLVEX_Q6G_ROW256", c.row256, 1); else unsetenv("TOLVEX_Q6G_ROW256");
    TestWeight t = make_weight(Q6G64, c.n, c.K, 3);
    std::vector<float> x(c.P * c.K, 0.5f), y(c.P * c.n);
    Trace tr;
    ASSERT_TRUE(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, c.P, int(c.n)));
    mmtest::sync();
    ASSERT_EQ(tr.rec.size(), c.kernels.size()) << c.kernels[0];
    for (size_t i = 0; i < tr.rec.size(); ++i) {
      EXPECT_EQ(tr.rec[i].name, c.kernels[i]);
      EXPECT_EQ(tr.rec[i].grid.x, c.grids[i]) << c.kernels[i];
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the last
  // case.
  unsetenv("TOLVEX_Q6G_SPLITK");
  unsetenv("TOLVEX_Q6G_ROW256");
  TestWeight t = make_weight(Q6G64, 8, 128, 3);
  std::vector<float> x(1024), y(64);
  EXPECT_FALSE(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 9, 8));
  mmtest::sync();
  // 96 columns are not a multiple of the 64-column group, so the product declines.
  t.view.cols = 96;
  EXPECT_FALSE(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 1, 8));
  mmtest::sync();
}

TEST(Q6g64Gemv, SplitAgainstUnsplitAndReference) {
  V2Scratch scratch;
  // 100 rows in blocks of 8 leave a last block of 4, so partial blocks are covered on both routes.
  const uint64_t n = 100, K = 6144;
  TestWeight t = make_weight(Q6G64, n, K, 21);
  auto W = decode(t);
  for (int P : {2, 5, 8}) {
    auto x = random_x(P * K, 22);
    std::vector<float> ys(P * n), yu(P * n);
    unsetenv("TOLVEX_Q6G_SPLITK");
    // Strides of 0 stand for packed rows: the results are checked below with strides K and n.
    ASSERT_TRUE(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, ys.data(), 0, P, int(n)));
    mmtest::sync();
    setenv("TOLVEX_Q6G_SPLITK", "0", 1);
    ASSERT_TRUE(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, yu.data(), 0, P, int(n)));
    mmtest::sync();
    unsetenv("TOLVEX_Q6G_SPLITK");
    check_rows(t, W, x.data(), K, ys.data(), n, P, n, "split");
    check_rows(t, W, x.data(), K, yu.data(), n, P, n, "unsplit");
    // The two routes add the columns in different groupings, so they agree closely but not bit for
    // bit.
    for (size_t i = 0; i < ys.size(); ++i) ASSERT_NEAR(ys[i], yu[i], 1e-4 * (1 + std::fabs(yu[i])));
  }
}

TEST(Q6g64GemvDeathTest, TooManySplitsAborts) {
  V2Scratch scratch;
  // 32832 is 16 * 2048 + 64, just enough columns to need a 17th split, the count shown in the
  // message. Two rows are used because a single row does not take the split route.
  TestWeight t = make_weight(Q6G64, 8, 32832, 1);
  std::vector<float> x(2 * 32832), y(16);
  EXPECT_DEATH(tolvex::q6g64_gemv(mmtest::ctx(), t.view, x.data(), false, 0, y.data(), 0, 2, 8),
               "q6g64 split-K scratch missing \\(ns=17\\)");
}

// ---- chunked multi-row path (TOLVEX_GEMVMR_MAXP is read once per process) ----

// The chunk message is printed once per process: check it in a fresh one.
TEST(GemvmrChunksDeathTest, DefaultLimitTwoChunksAndOneMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  V2Scratch scratch;
  TestWeight t = make_weight(HT, 128, 256, 5);
  auto W = decode(t);
  // One row more than a single launch handles, so every call makes two chunks: 8 rows, then 1.
  const int P = 9;
  auto x = random_x(P * 256, 6);
  std::vector<float> y(P * 128);
  auto run = [&] {
    // The product runs twice on purpose: four launches but, by the anchored pattern below, one
    // message.
    Trace tr;
    bool ok = t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), P, 0, false) &&
              t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), P, 0, false);
    mmtest::sync();
    ok = ok && tr.rec.size() == 4 && tr.rec[0].name == "k_ht_gemv<8, float>" &&
         tr.rec[1].name == "k_ht_gemv<1, float>";
    // 25 rows exceed the default limit of 24. The buffers hold only 9, so the refusal has to come
    // before any row is read.
    ok = ok && !t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), 25, 0, false);
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "^gemvmr: v2 chunked ht/q6g64 gemv P<=24 \\(TOLVEX_GEMVMR_MAXP\\)\n$");
  // The rows themselves (the message may already have been printed here).
  ASSERT_TRUE(t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), P, 0, false));
  mmtest::sync();
  check_rows(t, W, x.data(), 256, y.data(), 128, P, 128, "chunked");
}

namespace {
// Returns the number of launches, or -1 if the product declined. The limit is cached on first use,
// so this gives a meaningful answer only in a fresh process and with one maxp per process.
int chunk_launches(const char* maxp, int P) {
  setenv("TOLVEX_GEMVMR_MAXP", maxp, 1);
  V2Scratch scratch;
  TestWeight t = make_weight(Q6G64, 16, 128, 5);
  std::vector<float> x(P * 128 + 16), y(P * 16 + 16);
  Trace tr;
  if (!t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), P, 0, false)) return -1;
  return int(tr.rec.size());
}
}  // namespace

TEST(GemvmrChunksDeathTest, LimitSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both calls share one child and therefore use the same limit of 4: five rows are refused, four
  // fit in one launch.
  EXPECT_EXIT(std::exit(chunk_launches("4", 5) == -1 && chunk_launches("4", 4) == 1 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(chunk_launches("0", 1) == -1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // Text that is not a number acts like a limit of 0 and refuses even one row.
  EXPECT_EXIT(std::exit(chunk_launches("abc", 1) == -1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // 33 rows split into four chunks of 8 and one of 1, so five launches.
  EXPECT_EXIT(std::exit(chunk_launches("40", 33) == 5 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

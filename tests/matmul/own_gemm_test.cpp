// The own GEMM kernels (tiles, partial row tiles, G ordering, the K64
// composition), their shape table, and the q4cp dense LUT route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "matmul/gemm_routes.h"
#include "matmul/kernels_own.h"
#include "mini_model.h"
#include "mm_fixtures.h"

using namespace mmtest;
using tolvex::mm::Dim3;
using tolvex::mm::LaunchRecord;

namespace {

// Draws come from random_x, uniform in [-1, 1), then go to bf16. The seed fixes them, so a failure
// can be reproduced.
std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  auto f = random_x(n, seed);
  std::vector<uint16_t> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = tolvex::f32_to_bf16(f[i]);
  return h;
}

double bf(uint16_t h) { return tolvex::bf16_to_f32(h); }

// Recomputes y[p * N + n] = sum over k of x[p][k] * w[n][k] in double and compares. Both inputs
// are row-major with their own strides, and w holds one row per output column. The ASSERT inside
// returns from this helper only, so the calling test goes on after a failure.
void check_gemm(const std::vector<uint16_t>& x, uint64_t ldx, const std::vector<uint16_t>& w,
                uint64_t ldw, const std::vector<float>& y, int P, int N, int K,
                const std::string& what) {
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) {
      double ref = 0, mag = 0;
      for (int k = 0; k < K; ++k) {
        double t = bf(x[p * ldx + k]) * bf(w[n * ldw + k]);
        ref += t;
        mag += std::fabs(t);
      }
      // The bound scales with the sum of |terms| rather than with the result, so sums that cancel
      // to nearly zero do not fail on ordinary f32 rounding. A NaN left from the callers' fill
      // fails the comparison, which exposes outputs that were never written.
      ASSERT_NEAR(y[uint64_t(p) * N + n], ref, 2e-6 * mag + 1e-6) << what << " p=" << p << " n=" << n;
    }
}

}  // namespace

TEST(OwnGemm, TilesPartialRowTileAndGroupOrder) {
  // P = 200 is not a multiple of either row tile; G sweeps of 1, 2 and 4.
  const int P = 200, N = 512, K = 96;
  auto x = random_bf16(P * K, 1), w = random_bf16(N * K, 2);
  for (int G : {1, 2, 4}) {
    // The 16 extra floats are a guard zone behind the last row. The NaN fill marks both unwritten
    // results and writes that go too far.
    std::vector<float> y(P * N + 16, NAN);
    // 200 rows need two row tiles of 128 (128 + 72) and 512 columns need four tiles of 128, hence
    // the grid of 2 * 4. G changes only the order in which the groups are visited, so the expected
    // values stay the same.
    tolvex::k_gemm_wmma_launch<128, 128, 2, 2, 4, 4, 32, 128, 0, 1>(
        Dim3(2 * 4), Dim3(128), 41472, nullptr, x.data(), w.data(), y.data(), P, K, N, G, nullptr,
        nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
    mmtest::sync();
    check_gemm(x, K, w, K, y, P, N, K, "128x128 G=" + std::to_string(G));
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(y[P * N + i]));  // nothing past P rows
    std::vector<float> y2(P * N, NAN);
    // The same product with 256-wide column tiles: 512 / 256 = 2, so the grid is 2 row tiles by 2
    // column tiles.
    tolvex::k_gemm_wmma_launch<128, 256, 2, 4, 4, 4, 32, 256, 0, 1>(
        Dim3(2 * 2), Dim3(256), 62464, nullptr, x.data(), w.data(), y2.data(), P, K, N, G, nullptr,
        nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
    mmtest::sync();
    check_gemm(x, K, w, K, y2, P, N, K, "128x256 G=" + std::to_string(G));
  }
  // 64 x 160 tiles with P = 70 (two row tiles, the second of 6 rows).
  const int P2 = 70, N2 = 320;
  // Reuses the first 70 rows of x and the first 320 rows of w. The grid is two row tiles (64 + 6)
  // by 320 / 160 = 2 column tiles.
  std::vector<float> y3(P2 * N2, NAN);
  tolvex::k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 0, 1>(
      Dim3(2 * 2), Dim3(128), 65152, nullptr, x.data(), w.data(), y3.data(), P2, K, N2, 1, nullptr,
      nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  mmtest::sync();
  check_gemm(x, K, w, K, y3, P2, N2, K, "64x160");
}

TEST(OwnGemm, K64TwoLaunchCompositionEqualsOneLaunch) {
  const int P = 100, N = 256, K = 512, H = K / 2;
  auto x = random_bf16(P * K, 3), w = random_bf16(N * K, 4);
  std::vector<uint16_t> skx(P * K);
  std::vector<float> ys(P * N, NAN), yk(P * N, NAN);
  // Two row tiles (100 rows in tiles of 64, the second with 36) times two column tiles gives 4
  // blocks.
  const uint32_t blocks = uint32_t(((P + 63) / 64) * (N / 128));
  // The one-launch result over the full K, kept in ys as the yardstick for the split version.
  tolvex::k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 0, 1>(
      Dim3(blocks), Dim3(128), 55808, nullptr, x.data(), w.data(), ys.data(), P, K, N, 1, nullptr,
      nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  tolvex::k_splitk_repack2_launch(Dim3(1024), Dim3(256), 0, nullptr, x.data(), skx.data(), P, K);
  // First half of K: x comes from the repacked buffer, where rows are H apart, while w is not
  // repacked and its rows remain K apart, so K is passed as a separate stride. This launch has to
  // overwrite yk, since the NaN fill would otherwise survive in the sum.
  tolvex::k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 0, 1>(
      Dim3(blocks), Dim3(128), 55808, nullptr, skx.data(), w.data(), yk.data(), P, H, N, 1, nullptr,
      nullptr, nullptr, nullptr, 0, K, 0, 0, 0);
  // Second half: x starts P * H = 25600 elements into the repacked buffer, w starts H = 256
  // columns into each row. The variant with 3 in place of 0 adds to what the first launch left in
  // yk, so the two must run in this order.
  tolvex::k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 3, 1>(
      Dim3(blocks), Dim3(128), 55808, nullptr, skx.data() + uint64_t(P) * H, w.data() + H,
      yk.data(), P, H, N, 1, nullptr, nullptr, nullptr, nullptr, 0, K, 0, 0, 0);
  mmtest::sync();
  // The repack: first half then second half of every row.
  for (int p = 0; p < P; ++p) {
    // Only the first element of each half row is compared here; a wrong element further along
    // would show up in the product check below.
    ASSERT_EQ(skx[p * H], x[p * K]);
    ASSERT_EQ(skx[P * H + p * H], x[p * K + H]);
  }
  check_gemm(x, K, w, K, yk, P, N, K, "k64");
  // Compared with a tolerance and not bit for bit, because splitting K changes the order of the
  // additions and so the rounding.
  for (int i = 0; i < P * N; ++i) ASSERT_NEAR(yk[i], ys[i], 1e-4 * (1 + std::fabs(ys[i])));
}

namespace {

// Records the route's launches without running them (a capture).
std::vector<LaunchRecord> routes(tolvex::GemmCtx& m, uint64_t N, uint64_t K, int P, bool* taken) {
  hipStream_t s;
  (void)hipStreamCreate(&s);
  // The route launches on the context's stream, so that stream must be the one being captured.
  m.stream = s;
  (void)hipStreamBeginCapture(s, hipStreamCaptureModeRelaxed);
  std::vector<LaunchRecord> rec;
  // The trace points at a local vector and has to be cleared before this function returns. The
  // operands passed below are made-up non-null addresses (16, 32, 64); they work only because
  // captured kernels do not run and nothing reads them.
  tolvex::mm::set_launch_trace(&rec);
  *taken = tolvex::wmma_try(m, N, K, P, reinterpret_cast<const uint16_t*>(16),
                            reinterpret_cast<const uint16_t*>(32), reinterpret_cast<float*>(64));
  tolvex::mm::set_launch_trace(nullptr);
  // Stays null if ending the capture yields no graph, hence the test before destroying it.
  hipGraph_t g = nullptr;
  (void)hipStreamEndCapture(s, &g);
  if (g) (void)hipGraphDestroy(g);
  (void)hipStreamDestroy(s);
  // The stream is gone by now, so the context must not keep its handle.
  m.stream = nullptr;
  return rec;
}

// An empty name list means the route must decline and launch nothing at all. Otherwise names must
// match in launch order, and grid0 is compared with the first launch only.
bool expect_route(tolvex::GemmCtx& m, uint64_t N, uint64_t K, int P, std::vector<std::string> names,
                  unsigned grid0) {
  bool taken = false;
  auto rec = routes(m, N, K, P, &taken);
  if (names.empty()) return !taken && rec.empty();
  if (!taken || rec.size() != names.size()) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (rec[i].name != names[i]) return false;
  return rec[0].grid.x == grid0;
}

}  // namespace

// The shape table depends on switches read once: check it in fresh processes.
TEST(OwnGemmDeathTest, ShapeTable) {
  // The threadsafe style runs the test binary again for each child, so switches cached in statics
  // are read anew and the setenv calls never reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto table = [] {
    setenv("TOLVEX_GEMM_WMMA", "1", 1);
    tolvex::GemmCtx m;
    m.psw = tolvex::read_product_switches();
    // Eight elements suffice because the launches are only captured: the buffer's address is used,
    // its contents are not.
    uint16_t skx[8];
    m.d_skx = skx;
    bool ok = true;
    // Grids are row tiles times column tiles: 1024 / 64 = 16 by 320 / 160 = 2 gives 32.
    ok &= expect_route(m, 320, 10240, 1024, {"k_gemm_wmma<64,160,2,2,2,5,64,128,0,1>"}, 32);
    // One row below the K64 threshold: ceil(8191 / 64) = 128 row tiles by 2560 / 128 = 20 column
    // tiles, still in a single launch.
    ok &= expect_route(m, 2560, 6144, 8191, {"k_gemm_wmma<64,128,2,2,2,4,64,128,0,1>"}, 20 * 128);
    // At 8192 rows the same shape becomes a repack and two half-K products. The expected 1024 is
    // the grid of the repack, which comes first.
    ok &= expect_route(m, 2560, 6144, 8192,
                       {"k_splitk_repack2", "k_gemm_wmma<64,128,2,2,2,4,64,128,0,1>",
                        "k_gemm_wmma<64,128,2,2,2,4,64,128,3,1>"}, 1024);
    // 1030 rows leave a partial ninth row tile: ceil(1030 / 128) = 9 by 10240 / 128 = 80.
    ok &= expect_route(m, 10240, 2560, 1030, {"k_gemm_wmma<128,128,2,2,4,4,32,128,0,1>"}, 9 * 80);
    ok &= expect_route(m, 640, 2560, 1024, {"k_gemm_wmma<128,128,2,2,4,4,32,128,0,1>"}, 8 * 5);
    ok &= expect_route(m, 10240, 320, 1024, {"k_gemm_wmma<128,256,2,4,4,4,32,256,0,1>"}, 8 * 40);
    // N = 1000 is not in the table, so the route must decline without a launch.
    ok &= expect_route(m, 1000, 2560, 1024, {}, 0);
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(table(), ::testing::ExitedWithCode(0), "");
  auto no_k64 = [] {
    setenv("TOLVEX_GEMM_WMMA", "1", 1);
    setenv("TOLVEX_GEMM_NO_K64", "1", 1);
    tolvex::GemmCtx m;
    m.psw = tolvex::read_product_switches();
    bool ok = true;
    ok &= expect_route(m, 320, 10240, 1024, {}, 0);
    // With K64 off, 8192 rows go to one launch of 128 x 256 tiles: 8192 / 128 = 64 by 2560 / 256 =
    // 10.
    ok &= expect_route(m, 2560, 6144, 8192, {"k_gemm_wmma<128,256,2,8,4,2,32,512,0,1>"}, 64 * 10);
    ok &= !m.psw.gemm_k64;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(no_k64(), ::testing::ExitedWithCode(0), "");
}

// The table is written in terms of the model shape: the miniature shape reaches
// the same kernels with its own sizes.
TEST(OwnGemm, ShapeTableFollowsTheModelShape) {
  const tolvex::ModelHparams hp = tolvex::tools::mini_default_hparams();
  tolvex::GemmCtx m;
  m.shapes = tolvex::gemm_shapes(hp);
  // Set directly instead of through the environment, so this test needs no fresh process.
  m.psw.gemm_wmma = true;
  uint16_t skx[8];
  m.d_skx = skx;
  const uint64_t H = uint64_t(hp.hidden), R = uint64_t(hp.hc_row()), r = uint64_t(hp.hc_rank);
  const uint64_t Z = uint64_t(hp.gdn_z()), C = uint64_t(hp.gdn_conv_channels()), Qr = uint64_t(hp.qsa_q_rows());
  const uint64_t rt64 = 1024 / 64, rt128 = 1024 / 128;
  // A factor of 1 means that r columns fit in a single 160-wide tile.
  EXPECT_TRUE(expect_route(m, r, R, 1024, {"k_gemm_wmma<64,160,2,2,2,5,64,128,0,1>"}, unsigned(1 * rt64)));
  EXPECT_TRUE(expect_route(m, H, Z, 1024, {"k_gemm_wmma<64,128,2,2,2,4,64,128,0,1>"}, unsigned(H / 128 * rt64)));
  EXPECT_TRUE(expect_route(m, C, H, 1024, {"k_gemm_wmma<128,128,2,2,4,4,32,128,0,1>"}, unsigned(C / 128 * rt128)));
  EXPECT_TRUE(expect_route(m, Qr, H, 1024, {"k_gemm_wmma<128,128,2,2,4,4,32,128,0,1>"}, unsigned(Qr / 128 * rt128)));
  EXPECT_TRUE(expect_route(m, R, r, 1024, {"k_gemm_wmma<128,256,2,4,4,4,32,256,0,1>"}, unsigned(R / 256 * rt128)));
  // The K64 path splits the layer output's K in two halves at 8192 rows.
  m.psw.gemm_k64 = true;
  EXPECT_TRUE(expect_route(m, H, Z, 8192,
                           {"k_splitk_repack2", "k_gemm_wmma<64,128,2,2,2,4,64,128,0,1>",
                            "k_gemm_wmma<64,128,2,2,2,4,64,128,3,1>"},
                           1024));
  // Production sizes are not on the miniature table.
  EXPECT_TRUE(expect_route(m, 320, 10240, 1024, {}, 0));
  // The dense LUT limits follow the same terms.
  m.psw.dense_lut_maxp_d3 = 7;
  // The four limits are all different, so a shape matched to the wrong limit gives a wrong number
  // below.
  m.psw.dense_lut_maxp_d9 = 9;
  m.psw.dense_lut_maxp_dz = 11;
  m.psw.dense_lut_maxp_dq = 13;
  EXPECT_EQ(tolvex::dense_lut_maxp(m, H, Z), 7);
  EXPECT_EQ(tolvex::dense_lut_maxp(m, C, H), 9);
  // The same two sizes as the first check but swapped: the order of N and K selects the limit.
  EXPECT_EQ(tolvex::dense_lut_maxp(m, Z, H), 11);
  EXPECT_EQ(tolvex::dense_lut_maxp(m, Qr, H), 13);
  // A shape outside the miniature table gets 0, which no row count can satisfy.
  EXPECT_EQ(tolvex::dense_lut_maxp(m, 2560, 6144), 0);
}

// ---- dense LUT -------------------------------------------------------------------

TEST(DenseLut, TilesCoverEveryRow) {
  // One row, exactly one tile, one row over (64 + 1), and a large count: 70000 rows make 1094
  // tiles, the last with 48 rows.
  for (int P : {1, 64, 65, 70000}) {
    const int n = (P + 63) / 64;
    // Two spare entries filled with -1 show whether the kernel writes beyond the n tiles it
    // reports.
    std::vector<tolvex::MoeTile> tiles(n + 2, tolvex::MoeTile{-1, -1, -1});
    int32_t count = -1;
    tolvex::k_dense_tiles_launch(Dim3(1), Dim3(1024), 0, nullptr, tiles.data(), &count, P);
    mmtest::sync();
    ASSERT_EQ(count, n);
    int covered = 0;
    for (int t = 0; t < n; ++t) {
      EXPECT_EQ(tiles[t].expert, 0);
      EXPECT_EQ(tiles[t].first, 64 * t);
      covered += tiles[t].count;
    }
    // With the starts fixed at 64 * t, the counts adding up to P means the last tile was shortened
    // correctly.
    EXPECT_EQ(covered, P);
    EXPECT_EQ(tiles[n].expert, -1);
  }
}

TEST(DenseLut, LutKernelRoundsActivationsToF16) {
  const uint64_t N = 256, K = 128;
  const int P = 100;
  TestWeight t = make_weight(Q4CP, N, K, 8);
  auto W = decode(t);
  auto x = random_x(P * K, 9);
  std::vector<uint16_t> xh(P * K);
  // The kernel receives these f16 values and the reference reads the same ones, so the rounding of
  // x does not count as error.
  for (size_t i = 0; i < xh.size(); ++i) xh[i] = tolvex::mm::f32_to_f16(x[i] * 3.0f);
  std::vector<tolvex::MoeTile> tiles(4);
  int32_t nt = 0;
  tolvex::k_dense_tiles_launch(Dim3(1), Dim3(1024), 0, nullptr, tiles.data(), &nt, P);
  // A q4cp weight is laid out as a 64-byte codebook, N * K / 2 bytes of codes, then the scales.
  const uint8_t* scales = t.view.data + 64 + N * K / 2;
  // There is only one matrix here, so its codes and its scales each fill two slots. The codebook
  // is read from the very start of the weight.
  moelut::LutW lw{t.view.data + 64, t.view.data + 64, scales, scales,
                  reinterpret_cast<const float*>(t.view.data), int32_t(t.view.aux), int32_t(N), 0};
  std::vector<float> y(P * N, NAN);
  // The tile list and count come from the launch above and are read on the device, so no sync is
  // needed between the two.
  moelut::moe_lut_launch(100, lw, xh.data(), tiles.data(), &nt, 2, y.data(), int(N), int(K), nullptr,
                         false);
  mmtest::sync();
  for (int p = 0; p < P; ++p)
    for (uint64_t n = 0; n < N; ++n) {
      double ref = 0, mag = 0;
      for (uint64_t k = 0; k < K; ++k) {
        double v = W[n * K + k] * tolvex::half_to_f32(xh[p * K + k]);
        ref += v;
        mag += std::fabs(v);
      }
      ASSERT_NEAR(y[p * N + n], ref, 2e-6 * mag + 1e-6) << p << " " << n;
    }
  // N not a multiple of 128, or a scale stride below 16 x ceil(K/256): nothing launched.
  Trace tr;
  // 200 is not a multiple of 128. The trace was started after the valid launch, so it sees only
  // the two refused ones.
  moelut::moe_lut_launch(100, lw, xh.data(), tiles.data(), &nt, 2, y.data(), 200, int(K), nullptr, false);
  moelut::LutW bad = lw;
  // K = 128 needs a stride of at least 16 * ceil(128 / 256) = 16, so 8 is too small.
  bad.stride = 8;
  moelut::moe_lut_launch(100, bad, xh.data(), tiles.data(), &nt, 2, y.data(), int(N), int(K), nullptr, false);
  EXPECT_TRUE(tr.rec.empty());
}

// The route's switches are read once: a fresh process with the D9 limit set.
TEST(DenseLutDeathTest, RouteTakenWithinItsLimits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    setenv("TOLVEX_DENSE_LUT_MAXP_D9", "96", 1);
    setenv("TOLVEX_DENSE_LUT_MINP", "64", 1);
    const uint64_t N = 10240, K = 2560;
    TestWeight t = make_weight(Q4CP, N, K, 12);
    // Room for 128 rows, above the limit of 96, so the refusal of 97 rows comes from the limit and
    // not from the buffers.
    const int cap = 128;
    std::vector<uint16_t> xh(cap * K), wbf(N * K);
    std::vector<tolvex::MoeTile> tiles(cap / 64 + 2);
    int32_t nt = 0;
    tolvex::GemmCtx m;
    m.psw = tolvex::read_product_switches();
    m.d_xbf16b = xh.data();
    m.xbf16b_cap = xh.size();
    m.d_dlut_tiles = tiles.data();
    m.d_dlut_nt = &nt;
    m.d_wbf16 = wbf.data();
    m.maxbatch_cap = cap;
    auto x = random_x(97 * K, 13);
    std::vector<float> y(97 * N, NAN);
    // 96 rows sit exactly on the limit, which is inclusive.
    bool ok = tolvex::dense_lut_try(m, t.view, x.data(), y.data(), 96, K, nullptr);
    ok = ok && !tolvex::dense_lut_try(m, t.view, x.data(), y.data(), 97, K, nullptr);  // over the limit
    ok = ok && !tolvex::dense_lut_try(m, t.view, x.data(), y.data(), 63, K, nullptr);  // under MINP
    mmtest::sync();
    // Spot rows against the f16-rounded input.
    auto W = decode(t);
    // These are the first and last rows of both tiles (0..63 and 64..95), with the first, a middle
    // and the last output column. The full product would be slow to recompute in double.
    for (int p : {0, 63, 64, 95})
      for (uint64_t n : {0ull, 5000ull, 10239ull}) {
        double ref = 0, mag = 0;
        for (uint64_t k = 0; k < K; ++k) {
          double v = W[n * K + k] * tolvex::half_to_f32(tolvex::mm::f32_to_f16(x[p * K + k]));
          ref += v;
          mag += std::fabs(v);
        }
        // Written as <= so that a NaN left from the fill makes the check false.
        ok = ok && std::fabs(y[p * N + n] - ref) <= 2e-6 * mag + 1e-6;
      }
    std::exit(ok ? 0 : 1);
  };
  // The pattern is searched in the child's stderr. Limits that were not set are reported as 0.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "dense lut: q4cp d3<=0 d9<=96 dz<=0 dq<=0 minp=64");
}

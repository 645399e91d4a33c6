// The P-row gdn pass: every scan route against the double reference and
// against P one-token steps, the snapshots, the in-pass checkpoint copies and
// the route choice.
//
// Tolerances. The convolution state is a copy of input rows: bit for bit on
// every route. The verify and per-row routes run the one-token arithmetic row
// by row and agree with the one-token steps bit for bit. The chunked routes
// reassociate the recurrence (a chunk's rows enter through the triangular
// solve and the chunk products instead of one rank-one update at a time);
// against the double reference they keep the f32 error of the steps
// themselves, a few 1e-7 of the state's scale (measured below 1e-6 for the
// shapes here), so states and outputs are held to 2e-5 of their largest
// reference value. The bf16 rows of the gated norm are held to half a bf16
// step (at most 2^-8 of the value) plus that f32 error.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "attention/gdn.h"
#include "platform/kernel_profile.h"
#include "gdn_batch_fixture.h"
#include "gdn_fixture.h"
#include "ref_gdn.h"

using namespace gdntest;
using tolvex::GdnRoutes;

namespace {

constexpr double kStateTol = 2e-5;

bool takes_verify(const RouteCase& rc, int P) { return rc.r.ngram_verify && P <= 65; }
bool exact_with_steps(const RouteCase& rc, int P) {
  return rc.r.loop || takes_verify(rc, P);
}

// Largest |a - b| over a row set, against the largest |b|.
double rows_err(const Batch& b, const RefRun& ref, bool loop, bool normed) {
  const int64_t Z = b.d.z_width();
  double e = 0, m = 1e-30;
  for (int p = 0; p < b.P; ++p)
    for (int64_t i = 0; i < Z; ++i) {
      const double want = normed ? ref.o[p][i] : ref.o_raw[p][i];
      const double got = normed ? b.normed(p, i, loop) : b.o_raw(p)[i];
      m = std::max(m, std::fabs(want));
      // bf16 rows: half a bf16 step (at most 2^-8 of the value) on top.
      const double slack = normed && !loop ? std::fabs(want) * 0x1p-8 : 0.0;
      e = std::max(e, std::max(0.0, std::fabs(got - want) - slack));
    }
  return e / m;
}

class GdnBatchRoutes : public ::testing::TestWithParam<std::tuple<Shape, int>> {};

TEST_P(GdnBatchRoutes, EveryRouteAgainstReferenceAndSteps) {
  const GdnDims d = std::get<0>(GetParam()).dims();
  const int P = std::get<1>(GetParam());
  Batch b(d, P, 31 + P);
  const RefRun ref = reference(b);
  const StepRun steps = one_token_steps(b);
  // The steps themselves against the reference.
  EXPECT_LT(rel_err(steps.S.back(), ref.S.back()), kStateTol);
  for (const RouteCase& rc : all_routes()) {
    SCOPED_TRACE(rc.name);
    b.run(rc.r);
    const bool loop = rc.r.loop;
    // Convolution state: the last inputs, copied.
    for (size_t i = 0; i < ref.conv.back().size(); ++i) ASSERT_EQ(double(b.convst[i]), ref.conv.back()[i]) << i;
    EXPECT_LT(rel_err(b.S.p, ref.S.back().data(), b.S.n), kStateTol);
    EXPECT_LT(rows_err(b, ref, loop, true), kStateTol);
    if (!loop) {
      EXPECT_LT(rows_err(b, ref, loop, false), kStateTol);
    }
    EXPECT_TRUE(all_finite(b.S.p, b.S.n));
    // Against the one-token steps.
    EXPECT_TRUE(same_bits(b.convst.p, steps.conv.back().data(), b.convst.n));
    if (exact_with_steps(rc, P)) {
      EXPECT_TRUE(same_bits(b.S.p, steps.S.back().data(), b.S.n));
      for (int p = 0; p < P; ++p)
        for (int64_t i = 0; i < d.z_width(); ++i) {
          const float want = steps.o[p][i];
          if (loop)
            ASSERT_EQ(b.normed(p, i, true), want) << "row " << p;
          else
            ASSERT_EQ(b.xbf16b[p * d.z_width() + i], tolvex::f32_to_bf16(want)) << "row " << p;
        }
    } else {
      std::vector<double> sd = widen(steps.S.back().data(), steps.S.back().size());
      EXPECT_LT(rel_err(b.S.p, sd.data(), b.S.n), kStateTol);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GdnBatchRoutes,
                         ::testing::Combine(::testing::Values(kShapes[0], kShapes[1], kShapes[3]),
                                            ::testing::Values(1, 7, 64, 65, 150)),
                         [](const ::testing::TestParamInfo<std::tuple<Shape, int>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_P" +
                                  std::to_string(std::get<1>(i.param));
                         });

// Routes that must agree bit for bit: the intra pass walked by one block per
// chunk or per 64 chunks, the inter pass per head or in four column strips,
// windows of whole chunks against one window, pipelined or not, and the
// fused convolution and L2 norm against the two kernels.
TEST(GdnBatchExact, RoutesThatComputeAlike) {
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 200, 41);
  auto run = [&](void (*f)(GdnRoutes&)) {
    b.run(routes_with(f));
    return std::make_pair(b.S.copy(), b.convb.copy());
  };
  const auto base = run([](GdnRoutes&) {});
  const std::vector<std::pair<const char*, void (*)(GdnRoutes&)>> same = {
      {"pipe2", [](GdnRoutes& r) { r.pipe2 = true; }},
      {"nostrip", [](GdnRoutes& r) { r.nostrip = true; }},
      {"windows1", [](GdnRoutes& r) { r.stream = true, r.window_chunks = 1; }},
      {"windows1_pipe", [](GdnRoutes& r) { r.stream = r.pipe = true, r.window_chunks = 1; }},
      {"windows2_pipe_nostrip", [](GdnRoutes& r) { r.stream = r.pipe = r.nostrip = true, r.window_chunks = 2; }},
      {"unfused_conv", [](GdnRoutes& r) { r.convl2 = false; }},
      {"ut5_without_wave", [](GdnRoutes& r) { r.ut5 = true; }},
  };
  for (auto& [name, f] : same) {
    const auto got = run(f);
    EXPECT_TRUE(got.first == base.first) << name;
    EXPECT_TRUE(got.second == base.second) << name;
  }
}

// Strong decay: log decays of several units per row make the cumulative
// sums over a 64-row chunk reach hundreds (e^-gamma would overflow f32 at 88),
// and with large A_log and dt_bias thousands.
struct DecayCase {
  const char* name;
  float alog_lo, alog_hi, dt_bias;
  double min_gamma;  // the chunk's cumulative log decay reaches below this
};
class GdnStrongDecay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(GdnStrongDecay, EveryRouteStaysFiniteAndAccurate) {
  const DecayCase& c = GetParam();
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 130, 51, c.alog_lo, c.alog_hi, c.dt_bias);
  const RefRun ref = reference(b);
  for (const RouteCase& rc : all_routes()) {
    SCOPED_TRACE(rc.name);
    b.run(rc.r);
    if (!rc.r.loop) {
      double gamma = 0;
      for (int p = 0; p < 64; ++p) gamma += b.gb[p * d.value_heads];
      EXPECT_LT(gamma, c.min_gamma);
    }
    ASSERT_TRUE(all_finite(b.S.p, b.S.n));
    ASSERT_TRUE(all_finite(b.convb.p, b.convb.n));
    EXPECT_LT(rel_err(b.S.p, ref.S.back().data(), b.S.n), kStateTol);
    EXPECT_LT(rows_err(b, ref, rc.r.loop, true), kStateTol);
  }
}

INSTANTIATE_TEST_SUITE_P(Decay, GdnStrongDecay,
                         ::testing::Values(DecayCase{"hundreds", 0.4f, 0.6f, 3.0f, -150.0},
                                           DecayCase{"thousands", 2.0f, 3.0f, 10.0f, -3000.0}),
                         [](const ::testing::TestParamInfo<DecayCase>& i) { return std::string(i.param.name); });

// ---- snapshots and checkpoint copies --------------------------------------------

class GdnSnapshots : public ::testing::TestWithParam<Shape> {};

TEST_P(GdnSnapshots, RowRHoldsTheStatesAfterRowR) {
  const GdnDims d = GetParam().dims();
  for (int P : {1, 4, 9}) {
    SCOPED_TRACE("P=" + std::to_string(P));
    Batch b(d, P, 61 + P);
    const StepRun steps = one_token_steps(b);
    GdnRoutes verify;
    verify.ngram_verify = true;
    GdnRoutes loop;  // the per-row route leaves the same snapshots
    loop.loop = true;
    for (const GdnRoutes& r : {GdnRoutes{}, verify, loop}) {
      tolvex::platform::kernel_profile_enable(true);
      (void)tolvex::platform::kernel_profile_take();
      b.run(r, 0, true);
      tolvex::platform::kernel_profile_enable(false);
      // The row-by-row verify scan leaves the snapshots itself: no second
      // recurrence over the rows.
      for (const auto& k : tolvex::platform::kernel_profile_take()) {
        if (r.ngram_verify) {
          EXPECT_NE(k.name, "k_gdn_snap");
        }
      }
      for (int p = 0; p < P; ++p) {
        EXPECT_TRUE(same_bits(b.Ssnap.p + p * b.snap_stride(), steps.S[p].data(), size_t(d.state_floats())))
            << "row " << p;
        EXPECT_TRUE(same_bits(b.csnap.p + p * b.csnap_stride(), steps.conv[p].data(),
                              size_t(d.conv_state_floats())))
            << "row " << p;
      }
      // Rows past P and the gaps between rows are not written.
      for (int64_t i = d.state_floats(); i < b.snap_stride(); ++i) ASSERT_EQ(b.Ssnap[i], -7.0f);
      if (P < kSnapRows) {
        EXPECT_EQ(b.Ssnap[P * b.snap_stride()], -7.0f);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GdnSnapshots, ::testing::ValuesIn(kShapes), shape_name);

TEST(GdnCheckpoint, FusedRouteCopiesTheStateAfterTheCutRow) {
  const GdnDims d = kShapes[1].dims();
  const int P = 40;
  Batch b(d, P, 71);
  const StepRun steps = one_token_steps(b);
  GdnRoutes fused;
  fused.fused = true;
  for (int cut : {1, 17, P - 1, P}) {
    SCOPED_TRACE("cut_row=" + std::to_string(cut));
    b.run(fused, cut);
    const std::vector<float> cut_S = b.cut_S.copy(), cut_conv = b.cut_convst.copy(), final_S = b.S.copy();
    EXPECT_TRUE(same_bits(cut_conv.data(), steps.conv[cut - 1].data(), cut_conv.size()));
    std::vector<double> want = widen(steps.S[cut - 1].data(), steps.S[cut - 1].size());
    EXPECT_LT(rel_err(cut_S.data(), want.data(), want.size()), kStateTol);
    // The copy is the state the scan of the first cut rows leaves, exactly.
    Batch head(d, cut, 71);
    head.qkv0.assign(b.qkv0.begin(), b.qkv0.begin() + cut * d.channels());
    head.z0.assign(b.z0.begin(), b.z0.begin() + cut * d.z_width());
    head.a0.assign(b.a0.begin(), b.a0.begin() + cut * d.value_heads);
    head.b0.assign(b.b0.begin(), b.b0.begin() + cut * d.value_heads);
    head.S0 = b.S0;
    head.conv0 = b.conv0;
    for (size_t i = 0; i < head.small.conv_w.n; ++i) head.small.conv_w[i] = b.small.conv_w[i];
    for (int h = 0; h < d.value_heads; ++h) {
      head.small.A_log[h] = b.small.A_log[h];
      head.small.dt_bias[h] = b.small.dt_bias[h];
    }
    head.run(fused);
    EXPECT_TRUE(same_bits(cut_S.data(), head.S.p, cut_S.size()));
    // The pass still ends at the state after row P - 1.
    std::vector<double> last = widen(steps.S.back().data(), steps.S.back().size());
    EXPECT_LT(rel_err(final_S.data(), last.data(), last.size()), kStateTol);
  }
}

TEST(GdnCheckpoint, OtherRoutesAdvanceOnlyTheConvolutionCopy) {
  const GdnDims d = kShapes[0].dims();
  const int P = 20, cut = 6;
  Batch b(d, P, 72);
  const StepRun steps = one_token_steps(b);
  GdnRoutes nosplit;
  nosplit.nosplit = true;
  for (const GdnRoutes& r : {GdnRoutes{}, nosplit}) {
    b.run(r, cut);
    EXPECT_TRUE(same_bits(b.cut_convst.p, steps.conv[cut - 1].data(), b.cut_convst.n));
    for (size_t i = 0; i < b.cut_S.n; ++i) ASSERT_EQ(b.cut_S[i], -7.0f);
  }
  // No cut row: the copies stay as they were.
  b.run(GdnRoutes{}, 0);
  for (size_t i = 0; i < b.cut_convst.n; ++i) ASSERT_EQ(b.cut_convst[i], b.conv0[i]);
}

TEST(GdnCheckpoint, PerRowRouteTakesNoCopy) {
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 5, 73);
  GdnRoutes loop;
  loop.loop = true;
  b.run(loop, 3, true);
  for (size_t i = 0; i < b.cut_S.n; ++i) ASSERT_EQ(b.cut_S[i], -7.0f);
  for (size_t i = 0; i < b.cut_convst.n; ++i) ASSERT_EQ(b.cut_convst[i], b.conv0[i]);
}

// The convolution state after P < Kc - 1 rows keeps the newest old inputs.
TEST(GdnConvState, FewerRowsThanTheHistoryKeepsOldInputs) {
  GdnDims d = kShapes[0].dims();
  d.conv_width = 5;
  for (int P : {1, 2, 3, 4, 6}) {
    Batch b(d, P, 74);
    const RefRun ref = reference(b);
    b.run(GdnRoutes{});
    for (size_t i = 0; i < ref.conv.back().size(); ++i) ASSERT_EQ(double(b.convst[i]), ref.conv.back()[i]) << P;
  }
}

// ---- route choice -----------------------------------------------------------------

std::vector<std::string> scan_kernels(const Trace& tr) {
  std::vector<std::string> out;
  for (auto& r : tr.rec)
    if (r.name.find("intra") != std::string::npos || r.name.find("inter") != std::string::npos ||
        r.name == "k_gdn_verify" || r.name == "k_gdn_chunk" || r.name == "k_gdn_fused" || r.name == "k_gdn_step")
      out.push_back(r.name);
  return out;
}

struct ChoiceCase {
  const char* name;
  void (*set)(GdnRoutes&);
  int P;
  std::vector<std::string> kernels;
};

TEST(GdnRouteChoice, FirstMatchingRouteRuns) {
  const GdnDims d = kShapes[0].dims();
  const std::string plain = "k_gdn_intra<1024, false, false>", strip = "k_gdn_inter_strip";
  const std::vector<ChoiceCase> cases = {
      {"verify_65", [](GdnRoutes& r) { r.ngram_verify = true; }, 65, {"k_gdn_verify"}},
      {"verify_66_falls_to_split", [](GdnRoutes& r) { r.ngram_verify = true; }, 66, {plain, strip}},
      {"verify_legacy", [](GdnRoutes& r) { r.ngram_verify = r.ngram_legacy = true; }, 5, {plain, strip}},
      {"verify_before_chunk", [](GdnRoutes& r) { r.ngram_verify = r.nosplit = r.fused = true; }, 5, {"k_gdn_verify"}},
      {"chunk_before_fused", [](GdnRoutes& r) { r.nosplit = r.fused = true; }, 5, {"k_gdn_chunk"}},
      {"fused", [](GdnRoutes& r) { r.fused = true; }, 5, {"k_gdn_fused"}},
      {"split_P1", [](GdnRoutes&) {}, 1, {plain, strip}},
      {"pipe2", [](GdnRoutes& r) { r.pipe2 = r.wave = true; }, 5, {"k_gdn_intra_p2", strip}},
      {"wave", [](GdnRoutes& r) { r.wave = true; }, 5, {"k_gdn_intra<1024, true, false>", strip}},
      {"wave_ut5", [](GdnRoutes& r) { r.wave = r.ut5 = true; }, 5, {"k_gdn_intra<1024, true, true>", strip}},
      {"nostrip", [](GdnRoutes& r) { r.nostrip = true; }, 5, {plain, "k_gdn_inter<1024>"}},
      {"windows_256", [](GdnRoutes& r) { r.stream = true; }, 300, {plain, strip, plain, strip}},
      {"windows_64_nostrip_no_pipeline",
       [](GdnRoutes& r) { r.stream = r.pipe = r.nostrip = true, r.window_chunks = 1; },
       130,
       {plain, "k_gdn_inter<1024>", plain, "k_gdn_inter<1024>", plain, "k_gdn_inter<1024>"}},
      {"loop", [](GdnRoutes& r) { r.loop = r.fused = r.ngram_verify = true; }, 3,
       {"k_gdn_step", "k_gdn_step", "k_gdn_step"}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(d, c.P, 81);
    b.reset();
    Trace tr;
    tolvex::gdn_batch_mix(b.args(routes_with(c.set)));
    wait_idle();
    EXPECT_EQ(scan_kernels(tr), c.kernels);
    for (auto& r : tr.rec) EXPECT_TRUE(r.accepted) << r.name;
  }
}

TEST(GdnRouteChoice, GridsFollowTheShapeAndTheWindows) {
  const GdnDims d = kShapes[1].dims();
  Batch b(d, 300, 82);
  GdnRoutes r;
  r.stream = true;  // windows of 4 chunks: 256 and 44 rows
  Trace tr;
  tolvex::gdn_batch_mix(b.args(r));
  wait_idle();
  std::vector<const tolvex::mm::LaunchRecord*> intra, inter;
  for (auto& rec : tr.rec) {
    if (rec.name == "k_gdn_intra<1024, false, false>") intra.push_back(&rec);
    if (rec.name == "k_gdn_inter_strip") inter.push_back(&rec);
  }
  ASSERT_EQ(intra.size(), 2u);
  EXPECT_EQ(intra[0]->grid.x, 4u);
  EXPECT_EQ(intra[1]->grid.x, 1u);
  EXPECT_EQ(intra[0]->grid.y, uint32_t(d.value_heads));
  ASSERT_EQ(inter.size(), 2u);
  EXPECT_EQ(inter[0]->grid.x, 4u);
  EXPECT_EQ(inter[0]->grid.y, uint32_t(d.value_heads));
  const auto* conv = tr.find("k_gdn_conv_l2n_b");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->grid.x, uint32_t((d.channels() + 1023) / 1024));
  EXPECT_EQ(conv->grid.y, 300u);
  const auto* norm = tr.find("k_gdn_gatednorm_b<true>");
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(norm->grid.x, uint32_t(d.value_heads));
  EXPECT_EQ(norm->grid.y, uint32_t((300 + 31) / 32));
  EXPECT_EQ(tr.count("k_convst_update"), 1);
  EXPECT_EQ(tr.count("k_l2norm_qk_b"), 0);
}

TEST(GdnRouteChoice, ConvolutionSnapshotsAndCopiesAsAsked) {
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 6, 83);
  struct Case {
    bool convl2, snap;
    int cut;
    std::vector<std::string> kernels;
  };
  const std::vector<Case> cases = {
      {true, false, 0, {"k_gdn_conv_l2n_b", "k_convst_update", "k_gdn_gates"}},
      {false, false, 0, {"k_gdn_conv_b", "k_convst_update", "k_l2norm_qk_b", "k_gdn_gates"}},
      // A verify pass's snapshots come from its row-by-row scan (no second
      // recurrence, k_gdn_snap).
      {true, true, 0, {"k_gdn_conv_l2n_b", "k_convst_snap", "k_convst_update", "k_gdn_gates"}},
      {true, false, 2, {"k_gdn_conv_l2n_b", "k_convst_update", "k_convst_update", "k_gdn_gates"}},
  };
  for (const Case& c : cases) {
    b.reset();
    GdnRoutes r;
    r.convl2 = c.convl2;
    tolvex::GdnBatchArgs a = b.args(r);
    a.verify_snap = c.snap;
    a.cut_row = c.cut;
    Trace tr;
    tolvex::gdn_batch_mix(a);
    wait_idle();
    std::vector<std::string> seen;
    for (auto& n : tr.names())
      if (n.find("conv") != std::string::npos || n.find("snap") != std::string::npos ||
          n.find("l2norm") != std::string::npos || n == "k_gdn_gates")
        seen.push_back(n);
    EXPECT_EQ(seen, c.kernels) << "convl2=" << c.convl2 << " snap=" << c.snap << " cut=" << c.cut;
  }
}

TEST(GdnRouteChoice, ProfilerMarksAroundThePhases) {
  const GdnDims d = kShapes[0].dims();
  Batch b(d, 4, 84);
  std::vector<std::string> marks;
  std::function<void(const char*)> mark = [&](const char* t) { marks.push_back(t); };
  b.reset();
  tolvex::gdn_batch_mix(b.args(GdnRoutes{}), &mark);
  wait_idle();
  EXPECT_EQ(marks, (std::vector<std::string>{"gdn:conv", "", "gdn:scan", "", "gdn:norm", ""}));
  marks.clear();
  GdnRoutes loop;
  loop.loop = true;
  b.reset();
  tolvex::gdn_batch_mix(b.args(loop), &mark);
  wait_idle();
  EXPECT_TRUE(marks.empty());
}

TEST(GdnSplitWorkspace, SizesPerChunkAndHead) {
  GdnDims d;  // the production shape: 48 heads of 128 x 128
  EXPECT_EQ(tolvex::gdn_split_ws_per_head(d), 20544);
  EXPECT_EQ(tolvex::gdn_split_ws_per_chunk(d), 986112);
  EXPECT_EQ(tolvex::gdn_chunk_rows(d), 64);
  EXPECT_EQ(d.q_scale(), std::bit_cast<float>(0x3db504f3u));
  GdnDims small = kShapes[1].dims();
  EXPECT_EQ(tolvex::gdn_chunk_rows(small), 32);
}

}  // namespace

// The batched hyper-connection read: every route of hc_norhat against the
// one-token read applied row by row, on the miniature model, with the route
// each configuration takes confirmed by its launches; the folded routes
// against the unfolded read of the same state; the bf16 activation cache key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hcb_rig.h"
#include "model/hc_batch.h"

using namespace tolvex;
using namespace hcb;

namespace {

// Tolerances. Routes whose products all take f32 activations (multi-row
// GEMVs, P ≤ 8) run the one-token read's arithmetic: the multi-row and
// one-row products share their row dots and the batched kernels their
// formulas, so they agree bit for bit. Every other route multiplies bf16
// activations (R̂, and on the WMMA routes the mixing activation) and, on the
// bf16 streams, combines bf16 R̂: each rounding is 2^-9 relative, and x (order
// 0.5, R̂ up to about 4) collects a few of them through the gates and R̂: a
// bf16 step of x and of the largest R̂ terms, 4e-3 absolute plus 4e-3
// relative (the routes here stay below half of it).
constexpr double kBf16Atol = 4e-3, kBf16Rtol = 4e-3;

const char* const kSite = "layers.1.attn_hyper_connection";

std::vector<uint16_t> bf16_of(const std::vector<float>& v) {
  std::vector<uint16_t> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = f32_to_bf16(v[i]);
  return o;
}

TEST(HcbRead, EveryUnfoldedRouteEqualsTheOneTokenReadRowByRow) {
  struct Case {
    const char* name;
    int P;
    HcRowSwitches sw;
    HcReadRoute route;
    bool f32_tol;  // f32 products: bit for bit
    const char* kernel;  // a launch only this route makes
  };
  HcRowSwitches no_cs = switches(true, true);
  no_cs.combine_cs = false;
  const Case cases[] = {
      {"unfused P8", 8, switches(false, false), HcReadRoute::kUnfused, true, "k_gr_combine_b<false>"},
      {"unfused P9", 9, switches(false, false), HcReadRoute::kUnfused, false, "k_gr_combine_b<false>"},
      {"fused P8", 8, switches(true, false), HcReadRoute::kFused, true, "k_gr_combine_b<true>"},
      {"fused P1024 wmma", 1024, switches(true, false, true), HcReadRoute::kFused, false, "k_gr_combine_b<true>"},
      {"bf16 P1", 1, switches(true, true), HcReadRoute::kBf16CombineCs, false, "k_gr_combine_b_hc_bf16"},
      {"bf16 P8", 8, switches(true, true), HcReadRoute::kBf16CombineCs, false, "k_gr_combine_b_hc_bf16"},
      {"bf16 P8 no cs", 8, no_cs, HcReadRoute::kBf16Combine, false, "k_gr_combine_b_hc_bf16"},
      {"bf16 P9", 9, switches(true, true), HcReadRoute::kBf16Combine, false, "k_gr_combine_b_hc_bf16"},
      {"bf16 P1023 wmma", 1023, switches(true, true, true), HcReadRoute::kBf16Combine, false,
       "k_gr_combine_b_hc_bf16"},
      {"bf16 P1024 wmma", 1024, switches(true, true, true), HcReadRoute::kWmmaUp, false,
       "k_gemm_wmma<128,128,4,2,2,4,32,256,1,1>"},
  };
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl);
  const HcSite& site = rig.site(kSite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.set(c.sw);
    EXPECT_EQ(hc_read_route(c.P, rig.hp, rig.sw, false, site.down.dtype, site.down.rows, site.down.cols,
                            site.up.rows, site.up.cols, true),
              c.route);
    auto R = random_streams(c.P, rig.RS, rig.H, 100 + uint32_t(c.P));
    rig.put_streams(R);
    hctest::Trace trace;
    {
      HcRowsCtx ctx = rig.ctx();
      hc_pre(ctx, site, c.P);
    }
    const auto got = rig.x(c.P);
    const auto want = rig.token_reads(site, R, c.P);
    size_t at = 0;
    if (c.f32_tol) {
      EXPECT_TRUE(same_bits(got, want));
    } else {
      EXPECT_LE(worst(got, want, kBf16Atol, kBf16Rtol, &at), 1.0)
          << "row " << at / size_t(rig.H) << " col " << at % size_t(rig.H) << ": " << got[at] << " vs " << want[at];
    }
    const auto* rec = trace.find(c.kernel);
    ASSERT_NE(rec, nullptr) << c.kernel;
    if (c.route == HcReadRoute::kBf16CombineCs) {
      EXPECT_EQ(rec->grid.y, 4u);
    } else if (c.route == HcReadRoute::kBf16Combine) {
      EXPECT_EQ(rec->grid.y, 1u);
    }
    // Only the P ≥ 1024 bf16-stream read may take the fused up projection.
    EXPECT_EQ(launched(trace, "k_gemm_wmma<128,128,4,2,2,4,32,256,1,1>"), c.route == HcReadRoute::kWmmaUp);
    // The cache key: every route but the unfused one leaves d_xbf16 holding
    // x in bf16 and says so.
    if (c.route == HcReadRoute::kUnfused) {
      EXPECT_NE(rig.m.xbf16_key.x, rig.m.d_xb);
    } else {
      EXPECT_EQ(rig.m.xbf16_key, (XBf16Key{rig.m.d_xb, uint64_t(rig.H), c.P, rig.H}));
      EXPECT_TRUE(same_bits(rig.xbf(c.P), bf16_of(got)));
    }
  }
}

// The factors a fused write leaves for a folded read (no write here: the
// write flag off), or the bf16 R̂ an unfolded read takes, from one kernel so
// that both carry the same norm sums.
void norm_state(Rig& rig, const HcSite& site, int P, bool folded) {
  const uint16_t* winj = reinterpret_cast<const uint16_t*>(site.inject.data);
  ASSERT_EQ(site.inject.dtype, 0);
  k_gr_scatter_norm_inj_bf16_launch<4, false>(dim3(4 * uint32_t((P + 3) / 4)), dim3(256), 0, nullptr, nullptr,
                                              nullptr, reinterpret_cast<uint16_t*>(rig.Rb.p), nullptr, site.norm,
                                              folded ? nullptr : rig.m.d_Rhatbf16, winj, rig.injp0.p, rig.H, P,
                                              rig.hp.norm_eps, folded ? rig.hcsc.p : nullptr);
}

TEST(HcbRead, FoldedReadEqualsTheUnfoldedWmmaReadBitForBit) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl);
  const HcSite& site = rig.site(kSite);
  const int P = 1024;
  rig.set(switches(true, true, true, true));
  auto R = random_streams(P, rig.RS, rig.H, 7);
  rig.put_streams(R);
  // The bf16 down weight cannot be folded in place: the on-the-fly route.
  EXPECT_EQ(hc_read_route(P, rig.hp, rig.sw, true, site.down.dtype, site.down.rows, site.down.cols, site.up.rows,
                          site.up.cols, true),
            HcReadRoute::kFoldedWmma);
  norm_state(rig, site, P, true);
  std::vector<float> folded_x;
  std::vector<uint16_t> folded_xb;
  {
    hctest::Trace trace;
    HcRowsCtx ctx = rig.ctx();
    hc_norhat(ctx, site, P, site.norm, true);
    EXPECT_TRUE(launched(trace, "k_gemm_wmma<64,160,2,2,2,5,64,128,2,1>"));
    EXPECT_TRUE(launched(trace, "k_gemm_wmma<128,128,4,2,2,4,32,256,1,1>"));
    EXPECT_FALSE(launched(trace, "k_gr_combine_b_hc_bf16"));
    folded_x = rig.x(P);
    folded_xb = rig.xbf(P);
    EXPECT_EQ(rig.m.xbf16_key, (XBf16Key{rig.m.d_xb, uint64_t(rig.H), P, rig.H}));
  }
  norm_state(rig, site, P, false);
  {
    hctest::Trace trace;
    HcRowsCtx ctx = rig.ctx();
    hc_norhat(ctx, site, P, nullptr, false);
    EXPECT_TRUE(launched(trace, "k_gemm_wmma<64,160,2,2,2,5,64,128,0,1>"));  // gemm's own kernel for the down shape
  }
  EXPECT_TRUE(same_bits(folded_x, rig.x(P)));
  EXPECT_TRUE(same_bits(folded_xb, rig.xbf(P)));
  EXPECT_TRUE(same_bits(folded_xb, bf16_of(folded_x)));
  size_t at = 0;
  EXPECT_LE(worst(folded_x, rig.token_reads(site, R, P), kBf16Atol, kBf16Rtol, &at), 1.0) << at;
}

TEST(HcbRead, MixSplitReadOfAQuantisedDownWeight) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Q8g32);
  Rig rig(mdl);
  const HcSite& site = rig.site(kSite);
  ASSERT_EQ(site.down.dtype, int32_t(kDtypeQ8g32));
  const int P = 1024;
  rig.set(switches(true, true, true, true));
  auto R = random_streams(P, rig.RS, rig.H, 9);
  rig.put_streams(R);
  const auto want = rig.token_reads(site, R, P);
  // The factors from a bf16 copy of the injection weight (its values do not
  // matter here, only the norm factors).
  std::vector<uint16_t> winj(size_t(rig.S) * rig.RS, 0);
  Dev<uint16_t> dwinj(winj.size());
  k_gr_scatter_norm_inj_bf16_launch<4, false>(dim3(4 * uint32_t(P / 4)), dim3(256), 0, nullptr, nullptr, nullptr,
                                              reinterpret_cast<uint16_t*>(rig.Rb.p), nullptr, site.norm, nullptr,
                                              dwinj, rig.injp0, rig.H, P, rig.hp.norm_eps, rig.hcsc);
  std::vector<float> split_x;
  for (bool mixsplit : {true, false}) {
    SCOPED_TRACE(mixsplit ? "mixsplit" : "on the fly");
    HcRowSwitches sw = switches(true, true, true, true);
    sw.hc_mixsplit = mixsplit;
    rig.set(sw);
    EXPECT_EQ(hc_read_route(P, rig.hp, rig.sw, true, site.down.dtype, site.down.rows, site.down.cols, site.up.rows,
                            site.up.cols, true),
              mixsplit ? HcReadRoute::kMixSplit : HcReadRoute::kFoldedWmma);
    hctest::Trace trace;
    HcRowsCtx ctx = rig.ctx();
    hc_norhat(ctx, site, P, site.norm, true);
    EXPECT_EQ(launched(trace, "k_hc_mixcomb"), mixsplit);
    EXPECT_EQ(launched(trace, "k_scale_cols_bf16"), mixsplit);
    const auto got = rig.x(P);
    // The quantised weights are expanded to bf16 (and, split, rescaled and
    // rounded once more) where the one-token read multiplies them exactly:
    // one more bf16 rounding on every weight, within the bf16 tolerance.
    size_t at = 0;
    EXPECT_LE(worst(got, want, kBf16Atol, kBf16Rtol, &at), 1.0) << at << ": " << got[at] << " vs " << want[at];
    EXPECT_TRUE(same_bits(rig.xbf(P), bf16_of(got)));
    if (mixsplit) split_x = got;
    else EXPECT_LE(worst(split_x, got, kBf16Atol, kBf16Rtol), 1.0);
  }
}

TEST(HcbReadDeathTest, FoldedReadBelowTheFusedRowsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
        Rig rig(mdl, 16);
        rig.set(switches(true, true, true, true));
        HcRowsCtx ctx = rig.ctx();
        hc_norhat(ctx, rig.site(kSite), 8, rig.site(kSite).norm, true);
      },
      ::testing::ExitedWithCode(1), "hc_norhat: up-fused route fell back with Rhat unwritten");
}

TEST(HcbRead, BfCacheKeyTransitions) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const HcSite& site = rig.site(kSite);
  const int P = 4;  // multi-row GEMVs: the read's products convert nothing
  const XBf16Key on_rhat{rig.m.d_Rhatb, uint64_t(rig.RS), P, int32_t(rig.RS)};
  const XBf16Key on_x{rig.m.d_xb, uint64_t(rig.H), P, rig.H};
  const XBf16Key elsewhere{rig.Gb.p, 64, P, 64};
  struct Case {
    const char* name;
    bool fused;
    XBf16Key before, after;
  };
  const Case cases[] = {
      {"unfused forgets R̂", false, on_rhat, XBf16Key{}},
      {"unfused forgets x", false, on_x, XBf16Key{}},
      {"unfused keeps another", false, elsewhere, elsewhere},
      {"fused names x", true, on_rhat, on_x},
      {"fused names x over another", true, elsewhere, on_x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.set(switches(c.fused, false));
    auto R = random_streams(P, rig.RS, rig.H, 3);
    rig.put_streams(R);
    rig.m.xbf16_key = c.before;
    HcRowsCtx ctx = rig.ctx();
    hc_pre(ctx, site, P);
    EXPECT_EQ(rig.m.xbf16_key, c.after);
  }
}

}  // namespace

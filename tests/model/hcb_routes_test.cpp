// Route choice of the batched hyper-connection forms as tables: each a pure
// function of rows, shape, switches, weight format and alignment. The
// miniature shape engages every fused route as the production shape does.
#include <gtest/gtest.h>

#include <string>

#include "core/format_traits.h"
#include "core/hparams.h"
#include "mini_model.h"
#include "model/hc_batch.h"
#include "model/hc_rows.h"
#include "platform/env.h"

using namespace tolvex;

namespace {

// Only these four switches vary between the tables' starting points; every other field keeps the
// default of HcRowSwitches. The tables lean on those defaults: a row such as "folded, mixsplit
// off" must clear hc_mixsplit to leave kMixSplit, so changing a default shifts expected routes
// here.
HcRowSwitches base(bool fused, bool bf16, bool wmma, bool norhat) {
  HcRowSwitches s;
  s.prefill_fused = fused;
  s.gr_bf16 = bf16;
  s.gemm_wmma = wmma;
  s.hc_norhat = norhat;
  return s;
}

// Takes the switches by value and returns the altered copy, so a table row can flip one field in a
// single expression while the shared const starting set stays as it was for the other rows.
template <class F>
HcRowSwitches with(HcRowSwitches s, F&& f) {
  f(s);
  return s;
}

struct Shape {
  const char* name;
  ModelHparams hp;
};

// Each route and eligibility case runs on both shapes with one expected value, so a rule that
// holds for only one of them fails here.
Shape shapes[] = {{"production", production_hparams()}, {"mini", tools::mini_default_hparams()}};

// Most rows differ from a neighbour in one input, which pins that input as the deciding one. The
// row counts sit on both sides of each limit: 1024 against 1023 for kWmmaUp, and 8 against 9 for
// kBf16CombineCs.
TEST(HcbRoutes, ReadRouteTable) {
  const HcRowSwitches wmma16 = base(true, true, true, false);
  struct Case {
    const char* name;
    int P;
    HcRowSwitches sw;
    // When folded is set, the down weight's format decides: the quantised formats take kMixSplit,
    // while bf16 takes kFoldedWmma, as does a quantised weight with hc_mixsplit off.
    bool folded;
    uint32_t down_dtype;
    bool aligned;
    HcReadRoute want;
  };
  const Case cases[] = {
      {"folded, quantised down", 1024, wmma16, true, kDtypeQ8g32, true, HcReadRoute::kMixSplit},
      {"folded, q4cp down", 4096, wmma16, true, kDtypeQ4cp, true, HcReadRoute::kMixSplit},
      {"folded, bf16 down", 1024, wmma16, true, kDtypeBf16, true, HcReadRoute::kFoldedWmma},
      {"folded, mixsplit off", 1024, with(wmma16, [](auto& s) { s.hc_mixsplit = false; }), true, kDtypeQ8g32, true,
       HcReadRoute::kFoldedWmma},
      {"bf16 streams, 1024 rows", 1024, wmma16, false, kDtypeBf16, true, HcReadRoute::kWmmaUp},
      {"bf16 streams, 1023 rows", 1023, wmma16, false, kDtypeBf16, true, HcReadRoute::kBf16Combine},
      {"unaligned activations", 1024, wmma16, false, kDtypeBf16, false, HcReadRoute::kBf16Combine},
      {"TOLVEX_HC_FUSE=0", 1024, with(wmma16, [](auto& s) { s.hc_fuse = false; }), false, kDtypeBf16, true,
       HcReadRoute::kBf16Combine},
      {"rocBLAS route", 1024, with(wmma16, [](auto& s) { s.gemm_rb = true; }), false, kDtypeBf16, true,
       HcReadRoute::kBf16Combine},
      {"own GEMM off", 1024, base(true, true, false, false), false, kDtypeBf16, true, HcReadRoute::kBf16Combine},
      {"f32 streams, 1024 rows", 1024, base(true, false, true, false), false, kDtypeBf16, true, HcReadRoute::kFused},
      {"unfused", 1024, base(false, false, true, false), false, kDtypeBf16, true, HcReadRoute::kUnfused},
      {"bf16 streams, 8 rows", 8, wmma16, false, kDtypeBf16, true, HcReadRoute::kBf16CombineCs},
      {"bf16 streams, 9 rows", 9, wmma16, false, kDtypeBf16, true, HcReadRoute::kBf16Combine},
      {"8 rows, TOLVEX_COMBINE_CS=0", 8, with(wmma16, [](auto& s) { s.combine_cs = false; }), false, kDtypeBf16, true,
       HcReadRoute::kBf16Combine},
  };
  for (const Shape& sh : shapes) {
    const ModelHparams& hp = sh.hp;
    // The down weight is passed as r by RS and the up weight as RS by r, the sizes that match the
    // shape. The two checks after the loop each break one of them.
    const uint64_t r = uint64_t(hp.hc_rank), RS = uint64_t(hp.hc_row());
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << sh.name << ": " << c.name);
      // Comparing the names instead of the enum values makes a failure print both routes in words.
      EXPECT_STREQ(hc_read_route_name(hc_read_route(c.P, hp, c.sw, c.folded, int32_t(c.down_dtype), r, RS, RS, r,
                                                    c.aligned)),
                   hc_read_route_name(c.want));
    }
    // A bound weight of another shape takes neither shape-tied route.
    EXPECT_EQ(hc_read_route(1024, hp, wmma16, true, int32_t(kDtypeQ8g32), r, RS / 2, RS, r, true),
              HcReadRoute::kFoldedWmma);
    // Only the up weight's rank is halved. The same call with the full r gives kWmmaUp in the
    // table, so the fall to kBf16Combine comes from the weight's size alone.
    EXPECT_EQ(hc_read_route(1024, hp, wmma16, false, int32_t(kDtypeBf16), r, RS, RS, r / 2, true),
              HcReadRoute::kBf16Combine);
  }
}

// The first row meets every condition and each later row breaks exactly one, so each condition is
// shown to be necessary by itself. A new condition needs a row of its own.
TEST(HcbRoutes, FoldedReadEligibility) {
  // hc_norhat must be on here, unlike in the read route table, where kWmmaUp is reached with it
  // off.
  const HcRowSwitches on = base(true, true, true, true);
  struct Case {
    const char* name;
    int P;
    HcRowSwitches sw;
    bool aligned, want;
  };
  const Case cases[] = {
      {"all on, 1024 rows", 1024, on, true, true},
      {"1023 rows", 1023, on, true, false},
      {"TOLVEX_HC_NORHAT unset", 1024, with(on, [](auto& s) { s.hc_norhat = false; }), true, false},
      {"TOLVEX_HC_FUSE=0", 1024, with(on, [](auto& s) { s.hc_fuse = false; }), true, false},
      {"own GEMM off", 1024, with(on, [](auto& s) { s.gemm_wmma = false; }), true, false},
      {"rocBLAS route", 1024, with(on, [](auto& s) { s.gemm_rb = true; }), true, false},
      {"TOLVEX_GEMM_NO_K64", 1024, with(on, [](auto& s) { s.gemm_no_k64 = true; }), true, false},
      {"f32 streams", 1024, with(on, [](auto& s) { s.gr_bf16 = false; }), true, false},
      {"unfused", 1024, with(on, [](auto& s) { s.prefill_fused = false; }), true, false},
      {"unaligned", 1024, on, false, false},
  };
  for (const Shape& sh : shapes)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << sh.name << ": " << c.name);
      EXPECT_EQ(hc_fuse_eligible(c.P, sh.hp, c.sw, c.aligned), c.want);
      // Eligibility implies the fused up projection for the shape's own weight.
      if (c.want) {
        // The implication runs one way. With hc_norhat off a read is not eligible, yet the route
        // table still gives it kWmmaUp, so nothing is checked for the ineligible rows.
        EXPECT_TRUE(hc_wmma_up_applies(c.P, sh.hp, c.sw, uint64_t(sh.hp.hc_row()), uint64_t(sh.hp.hc_rank), true));
      }
    }
  // The fused kernels combine exactly four streams.
  ModelHparams two = tools::mini_default_hparams();
  // The weight sizes passed below are taken from this changed shape, so the refusals come from the
  // stream count and not from a weight that fails to match.
  two.hc_streams = 2;
  EXPECT_FALSE(hc_fuse_eligible(1024, two, on, true));
  EXPECT_FALSE(hc_wmma_up_applies(1024, two, on, uint64_t(two.hc_row()), uint64_t(two.hc_rank), true));
  EXPECT_FALSE(hc_inj_fuse_allowed(two, on));
}

// In each expected plan the last field is the opposite of done: a write already applied must not
// be added again. The middle number depends on rows and switches: inject with 8 rows gives 1, but
// 4 once done is set, scat_t1 is off or there are 9 rows.
TEST(HcbRoutes, ScatterTable) {
  using K = HcScatterKernel;
  const HcRowSwitches b16 = base(true, true, false, false);
  const HcRowSwitches v2 = with(b16, [](auto& s) { s.gr_scat_v2 = true; });
  // Built on v2, so both switches are set. In the production column this raises the middle number
  // from 4 to 8 at 9 rows; at 8 rows the plan is still kInj with 1.
  const HcRowSwitches v2t8 = with(v2, [](auto& s) { s.gr_scat_t8 = true; });
  const HcRowSwitches no_t1 = with(b16, [](auto& s) { s.scat_t1 = false; });
  const HcRowSwitches scat4 = with(b16, [](auto& s) { s.gr_scat4 = true; });
  struct Case {
    const char* name;
    int P;
    HcRowSwitches sw;
    bool winj, done;
    HcScatterPlan production, mini;  // the v2 kernel exists for the production width only
  };
  const Case cases[] = {
      {"f32 unfused", 9, base(false, false, false, false), false, false, {K::kF32, 1, true}, {K::kF32, 1, true}},
      {"f32 fused", 9, base(true, false, false, false), false, false, {K::kF32Bf16, 1, true}, {K::kF32Bf16, 1, true}},
      {"bf16 plain", 9, b16, false, false, {K::kBf16, 1, true}, {K::kBf16, 1, true}},
      {"bf16 plain, scat4", 9, scat4, false, false, {K::kBf16F4, 1, true}, {K::kBf16F4, 1, true}},
      {"inject, 8 rows", 8, b16, true, false, {K::kInj, 1, true}, {K::kInj, 1, true}},
      {"inject, 8 rows, done", 8, b16, true, true, {K::kInj, 4, false}, {K::kInj, 4, false}},
      {"inject, 8 rows, T1 off", 8, no_t1, true, false, {K::kInj, 4, true}, {K::kInj, 4, true}},
      {"inject, 9 rows", 9, b16, true, false, {K::kInj, 4, true}, {K::kInj, 4, true}},
      {"inject, 9 rows, done", 9, b16, true, true, {K::kInj, 4, false}, {K::kInj, 4, false}},
      {"inject v2, 9 rows", 9, v2, true, false, {K::kInjV2, 4, true}, {K::kInj, 4, true}},
      {"inject v2, done", 9, v2, true, true, {K::kInjV2, 4, false}, {K::kInj, 4, false}},
      {"inject v2 T8", 9, v2t8, true, false, {K::kInjV2, 8, true}, {K::kInj, 4, true}},
      {"inject v2 T8, done", 1024, v2t8, true, true, {K::kInjV2, 8, false}, {K::kInj, 4, false}},
      {"inject v2, 8 rows", 8, v2t8, true, false, {K::kInj, 1, true}, {K::kInj, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same inputs go to both shapes, and the columns differ only in the v2 rows with more than
    // 8 rows, where mini falls back to kInj with 4.
    EXPECT_EQ(hc_scatter_plan(c.P, production_hparams(), c.sw, c.winj, c.done), c.production);
    EXPECT_EQ(hc_scatter_plan(c.P, tools::mini_default_hparams(), c.sw, c.winj, c.done), c.mini);
  }
  // The injection fold: bf16 streams without scat4, a width the kernel holds.
  const ModelHparams mini = tools::mini_default_hparams();
  EXPECT_TRUE(hc_inj_fuse_allowed(mini, b16));
  EXPECT_TRUE(hc_inj_fuse_allowed(production_hparams(), b16));
  EXPECT_FALSE(hc_inj_fuse_allowed(mini, scat4));
  EXPECT_FALSE(hc_inj_fuse_allowed(mini, base(true, false, false, false)));
  EXPECT_FALSE(hc_inj_fuse_allowed(mini, with(b16, [](auto& s) { s.hc_inj_fuse = false; })));
  ModelHparams wide = mini;
  // Just past the width limit, with all else as in the mini shape that was allowed above.
  wide.hidden = kHcInjMaxWidth + 128;
  EXPECT_FALSE(hc_inj_fuse_allowed(wide, b16));
  // The width also rules out the scat4 kernel: the table gives kBf16F4 for these switches at 9
  // rows, and here the plan falls back to kBf16.
  EXPECT_EQ(hc_scatter_plan(9, wide, scat4, false, false), (HcScatterPlan{K::kBf16, 1, true}));
}

// The norm kernel follows the two stream switches alone in these cases: fused with bf16 streams,
// fused with f32 streams, then unfused.
TEST(HcbRoutes, NormKernelOfTheRead) {
  EXPECT_EQ(hc_pre_norm_kernel(base(true, true, false, false)), HcNormKernel::kBf16);
  EXPECT_EQ(hc_pre_norm_kernel(base(true, false, false, false)), HcNormKernel::kF32Bf16);
  EXPECT_EQ(hc_pre_norm_kernel(base(false, false, false, false)), HcNormKernel::kF32);
}

// Switches come from two sources: fields carried over from the record and fields read from the
// environment map. Passing a map keeps the test independent of the process environment.
TEST(HcbRoutes, SwitchesReadWithTheirRules) {
  Switches rec;
  rec.prefill_fused = true;
  rec.gr_bf16 = true;
  rec.gr_scat4 = true;
  rec.products.gemm_wmma = true;
  rec.products.gemm_no_k64 = true;
  rec.gemm_rb = true;
  rec.prof = true;
  // With an empty map the environment fields show their defaults: five are on and three are off.
  const HcRowSwitches d = hc_row_switches(rec, os::MapEnv{});
  EXPECT_TRUE(d.prefill_fused && d.gr_bf16 && d.gr_scat4 && d.gemm_wmma && d.gemm_no_k64 && d.gemm_rb && d.prof);
  EXPECT_TRUE(d.hc_mixsplit && d.combine_cs && d.hc_fuse && d.hc_inj_fuse && d.scat_t1);
  EXPECT_FALSE(d.gr_scat_v2 || d.gr_scat_t8 || d.hc_norhat);
  // "Not exactly 0" switches: only "0" turns them off; "set" switches: any value.
  const os::MapEnv zeros{{"TOLVEX_HC_MIXSPLIT", "0"}, {"TOLVEX_COMBINE_CS", "0"}, {"TOLVEX_HC_FUSE", "0"},
                         {"TOLVEX_HC_INJ_FUSE", "0"}, {"TOLVEX_SCAT_T1", "0"},    {"TOLVEX_GR_SCAT_V2", "0"},
                         {"TOLVEX_GR_SCAT_T8", "0"},  {"TOLVEX_HC_NORHAT", "0"}};
  const HcRowSwitches z = hc_row_switches(rec, zeros);
  EXPECT_FALSE(z.hc_mixsplit || z.combine_cs || z.hc_fuse || z.hc_inj_fuse || z.scat_t1 || z.gr_scat_v2 ||
               z.hc_norhat);
  // gr_scat_t8 only asks whether its variable is set, so "0" turns it on, while the same "0"
  // leaves gr_scat_v2 and hc_norhat off.
  EXPECT_TRUE(z.gr_scat_t8);
  // The comparison is with the exact text "0", so "00" and "false" both leave their switches on.
  const os::MapEnv others{{"TOLVEX_HC_MIXSPLIT", "00"}, {"TOLVEX_GR_SCAT_V2", ""}, {"TOLVEX_HC_NORHAT", "1"},
                          {"TOLVEX_HC_FUSE", "false"}};
  const HcRowSwitches o = hc_row_switches(rec, others);
  EXPECT_TRUE(o.hc_mixsplit && o.gr_scat_v2 && o.hc_norhat && o.hc_fuse);
  EXPECT_TRUE(hc_vgdump_on(os::MapEnv{{"TOLVEX_VGDUMP", ""}}));
  EXPECT_FALSE(hc_vgdump_on(os::MapEnv{}));
}

}  // namespace

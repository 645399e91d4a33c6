// The batched layer's route choice as a table: every edge of the size,
// format and switch rules, on the miniature shape (16 experts of width 128,
// top 10, hidden 512), where 80 pairs per expert on average (K P >= 80 E) is
// P = 128 rather than 4,096.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "mini_model.h"
#include "moe/moe_batched.h"

using tolvex::MoeBatchedSwitches;
using tolvex::MoePlan;
using tolvex::MoeRoute;
using tolvex::MoeRouteQuery;

namespace {

// Builds the question that a table row or a later test then alters: a batch of P rows whose two
// expert tensors share one dtype and match the shape. Fields it doesn't set, among them the
// capturing flag, the exact rows and the pair buffer's size, keep the defaults of MoeRouteQuery,
// so a test that depends on one must set it on the result.
MoeRouteQuery query(int P, int32_t dtype = 5) {
  MoeRouteQuery q;
  q.P = P;
  // Equal to the largest P in the table, so that capacity decides nothing unless a row lowers it:
  // over_capacity asks for 64 rows with a cap of 63 and drops to the tile route.
  q.cap = 4096;
  q.shape = tolvex::MoeShape::of(tolvex::tools::mini_default_hparams());
  q.gu_dtype = q.dn_dtype = dtype;
  // Each tensor's column count is the width of the vector it multiplies: 512 for gate and up, 128
  // for down. The down_cols_96 row breaks the second match on purpose and expects the plan to give
  // up down_topk.
  q.gu_cols = uint64_t(q.shape.hidden);
  q.dn_cols = uint64_t(q.shape.expert_width);
  // The two flags follow the dtype so that exactly one LUT family is open to a query: the plain
  // one for 5, the i4r one for 23. Any other dtype would leave both closed. Clearing
  // lut_weights_ok afterwards, as misaligned_weights does, sends 64 rows to the tile route.
  q.lut_weights_ok = dtype == 5;
  q.v2_lut_weights_ok = dtype == 23;
  return q;
}

struct Case {
  const char* name;
  int P;
  int32_t dtype;
  std::function<void(MoeBatchedSwitches&)> set;
  // Runs after the query is built, so it can override values that query() derived from P and
  // dtype, such as the column counts or the LUT flags.
  std::function<void(MoeRouteQuery&)> qset;
  MoeRoute route;
  std::function<void(const MoePlan&)> more;  // further expectations
};

void none(MoeBatchedSwitches&) {}
void noq(MoeRouteQuery&) {}
void nomore(const MoePlan&) {}

// Rows mostly come in neighbours that straddle one limit, so moving a limit by one fails a named
// row. With top 10 and 16 experts the tile grows at 1,280 pairs: 127 rows make 1,270 and keep 64,
// while 128 rows make 1,280 and take 128. The sort limit works the same way: 25 rows make 250
// pairs and are sorted, 26 make 260 and are not. When a default changes, the rows that lean on it
// must change too.
const Case kCases[] = {
    // NAIVE_MAX = 16 by default: 16 is the GEMV route, 17 the LUT route.
    {"p16_gemv", 16, 5, none, noq, MoeRoute::Gemv, [](const MoePlan& p) { EXPECT_TRUE(p.down_topk); }},
    {"p17_lut_fused", 17, 5, none, noq, MoeRoute::LutFused,
     [](const MoePlan& p) {
       // The shared expert goes first because its part is fused into this route; the next row
       // turns sg_fuse off and expects both the plain Lut route and no shared_first. The tile is
       // 64 since 17 rows make only 170 pairs.
       EXPECT_TRUE(p.shared_first);
       EXPECT_EQ(p.tile, 64);
       EXPECT_TRUE(p.pairs16);
     }},
    {"p17_sg_fuse_off", 17, 5, [](MoeBatchedSwitches& s) { s.sg_fuse = false; }, noq, MoeRoute::Lut,
     [](const MoePlan& p) { EXPECT_FALSE(p.shared_first); }},
    {"p17_w4b_pairs_f32", 17, 5, [](MoeBatchedSwitches& s) { s.w4b_pairs_f16 = false; }, noq, MoeRoute::LutFused,
     [](const MoePlan& p) { EXPECT_FALSE(p.pairs16); }},
    // 127 / 128 rows: the miniature's 4,095 / 4,096.
    {"p127_tile64", 127, 5, none, noq, MoeRoute::LutFused, [](const MoePlan& p) { EXPECT_EQ(p.tile, 64); }},
    {"p128_tile128", 128, 5, none, noq, MoeRoute::LutFused, [](const MoePlan& p) { EXPECT_EQ(p.tile, 128); }},
    {"p128_mt_off", 128, 5, [](MoeBatchedSwitches& s) { s.mt = false; }, noq, MoeRoute::LutFused,
     [](const MoePlan& p) { EXPECT_EQ(p.tile, 64); }},
    // Q4W = 0: the tile route, or the BLAS route from LT_MIN with LT on.
    {"q4w_off_tiles", 64, 5, [](MoeBatchedSwitches& s) { s.q4w = false; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) {
       // The baseline for the tile route with nothing but q4w changed. Later rows each move away
       // from it: pairs_bf16 selects the PwBf16 reduction, reduce_old the General one, and atomic
       // leaves no separate reduction at all.
       EXPECT_TRUE(p.tiled && p.bf16_in && p.zero_sum);
       EXPECT_EQ(p.reduce, tolvex::MoeReduce::Fast);
     }},
    {"lt_below_min", 4095, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; }, noq, MoeRoute::Tiles,
     nomore},
    {"lt_at_min", 4096, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; }, noq, MoeRoute::Lt, nomore},
    {"lt_min_lowered", 20, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.lt_min = 20; }, noq,
     MoeRoute::Lt, [](const MoePlan& p) { EXPECT_EQ(p.reduce, tolvex::MoeReduce::PwF32); }},
    {"lt_with_host_route", 4096, 5,
     [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.host_route = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_TRUE(p.host_lists); }},
    // NAIVE always takes the GEMV route; NAIVE_MAX = 0 lets P = 1 through.
    {"naive", 512, 5, [](MoeBatchedSwitches& s) { s.naive = true; }, noq, MoeRoute::Gemv, nomore},
    {"naive_max_0_p1", 1, 5, [](MoeBatchedSwitches& s) { s.naive_max = 0; }, noq, MoeRoute::LutFused, nomore},
    {"naive_max_0_p1_tiles", 1, 5, [](MoeBatchedSwitches& s) { s.naive_max = 0; s.q4w = false; }, noq,
     MoeRoute::Tiles, nomore},
    // The output rows hold the sum only from P = 9 with PP_MOE_OUT.
    {"pp_out_p8", 8, 5, [](MoeBatchedSwitches& s) { s.pp_moe_out = true; s.naive_max = 0; s.q4w = false; }, noq,
     MoeRoute::Tiles, [](const MoePlan& p) { EXPECT_FALSE(p.sum_is_yb); EXPECT_TRUE(p.zero_sum); }},
    {"pp_out_p9", 9, 5, [](MoeBatchedSwitches& s) { s.pp_moe_out = true; s.naive_max = 0; s.q4w = false; }, noq,
     MoeRoute::Tiles, [](const MoePlan& p) { EXPECT_TRUE(p.sum_is_yb); EXPECT_FALSE(p.zero_sum); }},
    {"pp_out_p9_atomic_zeroes", 9, 5,
     [](MoeBatchedSwitches& s) { s.pp_moe_out = true; s.naive_max = 0; s.atomic = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_TRUE(p.sum_is_yb && p.zero_sum && p.atomic); EXPECT_FALSE(p.pairids); }},
    // SORT orders the GEMV pairs only for 2 <= P and P K <= 256.
    {"sort_p1", 1, 5, [](MoeBatchedSwitches& s) { s.sort = true; }, noq, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_FALSE(p.sort_slots); }},
    {"sort_p2", 2, 5, [](MoeBatchedSwitches& s) { s.sort = true; }, noq, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_TRUE(p.sort_slots); }},
    {"sort_p25", 25, 5, [](MoeBatchedSwitches& s) { s.sort = true; s.naive_max = 64; }, noq, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_TRUE(p.sort_slots); }},
    {"sort_p26_past_256", 26, 5, [](MoeBatchedSwitches& s) { s.sort = true; s.naive_max = 64; }, noq,
     MoeRoute::Gemv, [](const MoePlan& p) { EXPECT_FALSE(p.sort_slots); }},
    // Down kernel of the GEMV route.
    {"down_atomic", 4, 5, [](MoeBatchedSwitches& s) { s.down_atomic = true; }, noq, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_FALSE(p.down_topk); EXPECT_TRUE(p.zero_sum); }},
    {"down_cols_96", 4, 5, none, [](MoeRouteQuery& q) { q.dn_cols = 96; }, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_FALSE(p.down_topk); }},
    // Switches that rule the LUT route out.
    {"atomic", 64, 5, [](MoeBatchedSwitches& s) { s.atomic = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_EQ(p.reduce, tolvex::MoeReduce::None); EXPECT_FALSE(p.bf16_in); }},
    {"ordered", 64, 5, [](MoeBatchedSwitches& s) { s.ordered = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_TRUE(p.ordered && p.host_lists && !p.tiled); }},
    {"untiled", 64, 5, [](MoeBatchedSwitches& s) { s.untiled = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_FALSE(p.tiled); EXPECT_TRUE(p.bf16_in); }},
    {"host_route", 64, 5, [](MoeBatchedSwitches& s) { s.host_route = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_TRUE(p.host_lists); }},
    {"over_capacity", 64, 5, none, [](MoeRouteQuery& q) { q.cap = 63; }, MoeRoute::Tiles, nomore},
    {"misaligned_weights", 64, 5, none, [](MoeRouteQuery& q) { q.lut_weights_ok = false; }, MoeRoute::Tiles,
     nomore},
    {"pairs_bf16_reduce_old", 64, 5,
     [](MoeBatchedSwitches& s) { s.q4w = false; s.pairs_bf16 = true; s.reduce_old = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_FALSE(p.pairs16); EXPECT_EQ(p.reduce, tolvex::MoeReduce::General); }},
    {"pairs_bf16", 64, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.pairs_bf16 = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_TRUE(p.pairs16); EXPECT_EQ(p.reduce, tolvex::MoeReduce::PwBf16); }},
    {"up_legacy", 64, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.up_legacy = true; s.up_no_table = true; },
     noq, MoeRoute::Tiles, [](const MoePlan& p) { EXPECT_TRUE(p.up_legacy); EXPECT_FALSE(p.up_table); }},
    {"fp32_io", 64, 5, [](MoeBatchedSwitches& s) { s.q4w = false; s.fp32_io = true; }, noq, MoeRoute::Tiles,
     [](const MoePlan& p) { EXPECT_FALSE(p.bf16_in || p.up_table || p.down_table); }},
    // Capturing: host lists and the BLAS route's host wait are not issued.
    {"capture_host_route", 64, 5, [](MoeBatchedSwitches& s) { s.host_route = true; },
     [](MoeRouteQuery& q) { q.capturing = true; }, MoeRoute::Gemv,
     [](const MoePlan& p) { EXPECT_STREQ(p.note, "capturing"); }},
    {"capture_naive_max_lowered_host", 4, 5, [](MoeBatchedSwitches& s) { s.host_route = true; s.naive_max = 2; },
     [](MoeRouteQuery& q) { q.capturing = true; }, MoeRoute::Gemv, nomore},
    {"capture_device_lists", 64, 5, [](MoeBatchedSwitches& s) { s.q4w = false; },
     [](MoeRouteQuery& q) { q.capturing = true; }, MoeRoute::Tiles, nomore},
    // The bf16 expert route by default: past the GEMV route, from its minimum,
    // never while capturing, never for i4r experts.
    {"auto_bf16_p17", 17, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; }, noq, MoeRoute::Lt,
     [](const MoePlan& p) { EXPECT_EQ(p.reduce, tolvex::MoeReduce::PwF32); }},
    {"auto_bf16_p16_gemv", 16, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; }, noq,
     MoeRoute::Gemv, nomore},
    {"auto_bf16_below_min", 17, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 18; }, noq,
     MoeRoute::LutFused, nomore},
    {"auto_bf16_capturing", 17, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; },
     [](MoeRouteQuery& q) { q.capturing = true; }, MoeRoute::LutFused, nomore},
    {"auto_bf16_i4r", 17, 23, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; }, noq, MoeRoute::I4rLut,
     nomore},
    {"auto_bf16_host_route", 17, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; s.host_route = true; },
     noq, MoeRoute::Tiles, nomore},
    // A speculative round's exact rows take the GEMV route past NAIVE_MAX,
    // whatever route would be faster (LUT, bf16, i4r LUT), and only up to
    // the round's rows.
    {"exact_p17_gemv", 17, 5, none, [](MoeRouteQuery& q) { q.exact_rows = 17; }, MoeRoute::Gemv, nomore},
    {"exact_p65_gemv", 65, 5, none, [](MoeRouteQuery& q) { q.exact_rows = 65; }, MoeRoute::Gemv, nomore},
    {"exact_past_the_round", 66, 5, none, [](MoeRouteQuery& q) { q.exact_rows = 65; }, MoeRoute::LutFused, nomore},
    {"exact_bf16_route", 40, 5, [](MoeBatchedSwitches& s) { s.lt_auto = true; s.lt_min = 1; },
     [](MoeRouteQuery& q) { q.exact_rows = 40; }, MoeRoute::Gemv, nomore},
    {"exact_i4r", 40, 23, none, [](MoeRouteQuery& q) { q.exact_rows = 40; }, MoeRoute::I4rGemv, nomore},
    {"exact_capturing", 40, 5, none, [](MoeRouteQuery& q) { q.exact_rows = 40; q.capturing = true; },
     MoeRoute::Gemv, nomore},
    // i4r experts.
    {"i4r_p16_gemv", 16, 23, none, noq, MoeRoute::I4rGemv, [](const MoePlan& p) { EXPECT_TRUE(p.down_topk); }},
    {"i4r_p17_lut", 17, 23, none, noq, MoeRoute::I4rLut,
     [](const MoePlan& p) { EXPECT_TRUE(p.shared_first); EXPECT_EQ(p.tile, 64); }},
    {"i4r_p128_tile128", 128, 23, none, noq, MoeRoute::I4rLut, [](const MoePlan& p) { EXPECT_EQ(p.tile, 128); }},
    {"i4r_q4w_off", 64, 23, [](MoeBatchedSwitches& s) { s.q4w = false; }, noq, MoeRoute::I4rGemv, nomore},
    {"i4r_untiled", 64, 23, [](MoeBatchedSwitches& s) { s.untiled = true; }, noq, MoeRoute::I4rGemv, nomore},
    {"i4r_atomic", 64, 23, [](MoeBatchedSwitches& s) { s.atomic = true; }, noq, MoeRoute::I4rGemv,
     [](const MoePlan& p) { EXPECT_FALSE(p.down_topk); EXPECT_TRUE(p.zero_sum); }},
    {"i4r_v2_pairs_f32", 17, 23, [](MoeBatchedSwitches& s) { s.v2_pairs_f16 = false; }, noq, MoeRoute::I4rLut,
     [](const MoePlan& p) { EXPECT_FALSE(p.pairs16); }},
};

}  // namespace

// Plans every row from fresh switches and a fresh query, so no row can affect another and the
// order of the table doesn't matter. The checks are non-fatal: one wrong row still lets the rest
// run, and the trace gives its name.
TEST(MoeRouteChoice, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MoeBatchedSwitches sw;
    c.set(sw);
    MoeRouteQuery q = query(c.P, c.dtype);
    // Must follow query(), which would otherwise overwrite the row's changes.
    c.qset(q);
    const MoePlan p = tolvex::moe_route_plan(q, sw);
    // Routes are compared by name, so a failure prints two readable names instead of enum numbers.
    // The std::string on one side makes it a comparison of contents, not of pointers.
    EXPECT_EQ(std::string(tolvex::moe_route_name(p.route)), tolvex::moe_route_name(c.route));
    c.more(p);
  }
}

// The fused write is done only by the routes that fuse the shared expert.
TEST(MoeRouteChoice, FusedWriteOnlyWhereTheReductionTakesIt) {
  // The first entry spells out std::tuple to fix the element type, and the brace lists after it
  // convert to that type. For both dtypes 17 rows reach a LUT route and 16 stay on GEMV, so the
  // size alone flips the answer while sg_fuse stays on.
  for (auto [P, dtype, sg, want] : {std::tuple{17, 5, true, true}, {17, 5, false, false}, {16, 5, true, false},
                                    {17, 23, true, true}, {16, 23, true, false}}) {
    MoeBatchedSwitches sw;
    sw.sg_fuse = sg;
    MoeRouteQuery q = query(P, dtype);
    // Requested in every case, so an expected false comes from the route chosen and not from a
    // missing request.
    q.fuse_hc = true;
    EXPECT_EQ(tolvex::moe_route_plan(q, sw).hc_write, want) << P << " " << dtype << " " << sg;
  }
}

// The pair buffer sized for 16-bit LUT pairs: the tile route, which the
// LUT's ineligibility leaves, keeps bf16 pairs; a buffer too small for
// either is refused by name.
TEST(MoeRouteChoice, PairBufferFollowsTheRouteThatRuns) {
  MoeBatchedSwitches sw;
  MoeRouteQuery q = query(64);
  q.lut_weights_ok = false;
  // Rows x top k x hidden x 2 bytes: 64 x 10 x 512 x 2 = 655,360 bytes.
  const uint64_t pairs16 = 64ull * 10 * 512 * 2;
  q.guvb_bytes = pairs16;
  MoePlan p = tolvex::moe_route_plan(q, sw);
  EXPECT_EQ(p.route, MoeRoute::Tiles);
  // pairs_bf16 is off here, so it is the buffer's size that forces 16-bit pairs. The reduction has
  // to follow, since it reads the pairs in the width they were written.
  EXPECT_TRUE(p.pairs16);
  EXPECT_EQ(p.reduce, tolvex::MoeReduce::PwBf16);
  // 1,310,720 bytes, just enough for 4-byte pairs, so the tile route returns to its default width.
  q.guvb_bytes = 2 * pairs16;
  EXPECT_FALSE(tolvex::moe_route_plan(q, sw).pairs16);
  // One byte short of even the 16-bit pairs. The plan must throw, and the message must carry both
  // sizes, 655,359 held and 655,360 needed.
  q.guvb_bytes = pairs16 - 1;
  try {
    tolvex::moe_route_plan(q, sw);
    // Reached only if the call above returns; without it a plan that accepts the buffer would pass
    // unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "moe_b: pair buffer of 655359 bytes, the tiles route needs 655360");
  }
  // The LUT route with 32-bit pairs asked for keeps f16 when f32 would not fit.
  q = query(64);
  // The preference for 32-bit pairs gives way to the space available: they would need 1,310,720
  // bytes and the buffer set below has half of that. The fresh query has its LUT weights allowed
  // again, so this exercises the LUT route and not the tiles.
  sw.w4b_pairs_f16 = false;
  q.guvb_bytes = pairs16;
  EXPECT_TRUE(tolvex::moe_route_plan(q, sw).pairs16);
}

// Reads the switches twice from one environment, changed in between, so the second result also
// shows that the values are read anew at each call. The texts matter: "00" leaves sg_fuse on, and
// only the later "0" turns it off.
TEST(MoeRouteChoice, FirstUseSwitchesReadTheirRules) {
  os::MapEnv env{{"TOLVEX_MOE_SG_FUSE", "00"}, {"TOLVEX_MOE_SORT", "0"}, {"TOLVEX_MOE_MT", "0"},
                 {"TOLVEX_ROUTER_W32", ""}};
  tolvex::GpuSwitches g;
  // The atomic switch comes from the GPU switches, not from this environment: clearing
  // moe_no_atomic turns atomic on, while down_atomic stays off because it is a switch of its own.
  g.moe_no_atomic = false;
  const MoeBatchedSwitches s = tolvex::moe_batched_switches(g, env);
  EXPECT_TRUE(s.sg_fuse);
  EXPECT_FALSE(s.sort);
  EXPECT_FALSE(s.mt);
  EXPECT_TRUE(s.router_w32);
  EXPECT_TRUE(s.atomic);
  EXPECT_FALSE(s.down_atomic);
  env.set("TOLVEX_MOE_SORT", "1");
  env.set("TOLVEX_MOE_SG_FUSE", "0");
  const MoeBatchedSwitches t = tolvex::moe_batched_switches(tolvex::GpuSwitches{}, env);
  EXPECT_TRUE(t.sort);
  EXPECT_FALSE(t.sg_fuse);
}

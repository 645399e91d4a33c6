// The batched MoE layer: every route against the double-precision reference
// (tools/lib/ref_model.h), the routes that must be reproducible, the fused
// writes, the bf16 input cache, validation at bind, and capture.
//
// Tolerances follow each route's roundings. `rel` bounds every value against
// the row's scale (sum over its experts of weight x largest output), `rms`
// the whole error against the reference's RMS:
//   f32 routes (GEMV): exact weight values, f32 sums of a few hundred terms:
//     2e-5 / 2e-6;
//   i4r GEMV: the same plus three f32 rotations (7 butterfly levels each):
//     5e-5 / 5e-6;
//   f16 routes (LUT): input, activations and, by default, pairs rounded to
//     f16 (2^-11 each, three roundings): 3 x 2^-11 = 1.5e-3 / 4e-4;
//   bf16 routes (tiles, BLAS): input and activations (and bf16 pairs or
//     bf16 weights where the route keeps them) at 2^-9 each, up to four
//     roundings, the input's carried through the gate_up cancellations into
//     the SwiGLU: 8e-3 / 6e-3 (seen: up to 3.4e-3 in RMS).
// A wrong expert, slot, weight or row errs by a large share of the scale.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "batched_fixtures.h"

using namespace moetest;
using tolvex::MoeBatchedSwitches;
using tolvex::MoeRoute;

namespace {

constexpr double kF32[2] = {2e-5, 2e-6}, kI4rF32[2] = {5e-5, 5e-6}, kF16[2] = {1.5e-3, 4e-4},
                 kBf16[2] = {8e-3, 6e-3};

struct Case {
  const char* name;
  int P;
  std::function<void(MoeBatchedSwitches&)> set;
  MoeRoute route;
  const double* tol;
  const char* must_run;  // a kernel the route launches ("" for none)
  const char* must_not;  // a kernel it must not launch
};

void none(MoeBatchedSwitches&) {}

const Case kQ4cpCases[] = {
    {"gemv_ordered_down", 5, none, MoeRoute::Gemv, kF32, "k_q4cp_gemv_gd_topk_h16<10, 0>", "k_q4cp_gemv_gd<0>"},
    {"gemv_atomic_down", 5, [](MoeBatchedSwitches& s) { s.down_atomic = true; }, MoeRoute::Gemv, kF32,
     "k_q4cp_gemv_gd<0>", "k_q4cp_gemv_gd_topk_h16<10, 0>"},
    {"gemv_sorted", 12, [](MoeBatchedSwitches& s) { s.sort = true; }, MoeRoute::Gemv, kF32, "k_moe_sort_slots", ""},
    {"lut_fused_f16_pairs", 40, none, MoeRoute::LutFused, kF16, "k_moe_reduce_pw_sg<10, __half>", "k_axpy_sg"},
    {"lut_fused_f32_pairs", 40, [](MoeBatchedSwitches& s) { s.w4b_pairs_f16 = false; }, MoeRoute::LutFused, kF16,
     "k_moe_reduce_pw_sg<10, float>", ""},
    {"lut_unfused", 40, [](MoeBatchedSwitches& s) { s.sg_fuse = false; }, MoeRoute::Lut, kF16,
     "k_moe_reduce_pw<10, __half>", ""},
    {"lut_tile128", 130, none, MoeRoute::LutFused, kF16, "k_moe_lut<100, down, 128, 0, f16, 0, 0>", ""},
    {"lut_p1_naive_max_0", 1, [](MoeBatchedSwitches& s) { s.naive_max = 0; }, MoeRoute::LutFused, kF16,
     "k_moe_tiles", ""},
    {"tiles_default", 40, [](MoeBatchedSwitches& s) { s.q4w = false; }, MoeRoute::Tiles, kBf16,
     "k_moe_reduce_fast<10>", ""},
    {"tiles_pairs_bf16", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.pairs_bf16 = true; }, MoeRoute::Tiles,
     kBf16, "k_moe_reduce_pw_bf16<10>", ""},
    {"tiles_reduce_old", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.reduce_old = true; s.pairs_bf16 = true; },
     MoeRoute::Tiles, kBf16, "k_moe_reduce", ""},
    {"tiles_fp32_io", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.fp32_io = true; }, MoeRoute::Tiles, kF32,
     "k_moe_w4_up<1,0,0,0>", ""},
    {"tiles_untiled", 40, [](MoeBatchedSwitches& s) { s.untiled = true; }, MoeRoute::Tiles, kBf16,
     "k_moe_w4_down<0,0,1,1,0>", "k_moe_tiles"},
    {"tiles_legacy_no_table", 40,
     [](MoeBatchedSwitches& s) { s.q4w = false; s.up_legacy = true; s.down_no_table = true; }, MoeRoute::Tiles,
     kBf16, "k_moe_w4_up<1,1,0,0>", ""},
    {"tiles_up_no_table", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.up_no_table = true; }, MoeRoute::Tiles,
     kBf16, "k_moe_w4_up<1,1,1,0>", ""},
    {"tiles_untiled_fp32", 40, [](MoeBatchedSwitches& s) { s.untiled = true; s.fp32_io = true; }, MoeRoute::Tiles,
     kF32, "k_moe_w4_down<0,0,0,0,0>", "k_moe_tiles"},
    {"tiles_atomic", 40, [](MoeBatchedSwitches& s) { s.atomic = true; }, MoeRoute::Tiles, kF32,
     "k_moe_w4_down<1,1,0,0,0>", "k_moe_reduce_fast<10>"},
    {"tiles_atomic_untiled", 40, [](MoeBatchedSwitches& s) { s.atomic = true; s.untiled = true; }, MoeRoute::Tiles,
     kF32, "k_moe_w4_down<1,0,0,0,0>", "k_moe_tiles"},
    {"lt_overlap_f32", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.lt_min = 40; s.lt_ovl = true; },
     MoeRoute::Lt, kBf16, "k_moe_reduce_pw<10, float>", ""},
    {"tiles_ordered", 40, [](MoeBatchedSwitches& s) { s.ordered = true; }, MoeRoute::Tiles, kF32,
     "k_moe_w4_down<1,0,0,0,0>", "k_moe_route_pack"},
    {"tiles_host_route", 40, [](MoeBatchedSwitches& s) { s.host_route = true; }, MoeRoute::Tiles, kBf16, "",
     "k_moe_route_pack"},
    {"tiles_pp_out_p9", 9, [](MoeBatchedSwitches& s) { s.q4w = false; s.naive_max = 0; s.pp_moe_out = true; },
     MoeRoute::Tiles, kBf16, "", ""},
    {"lt", 40, [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.lt_min = 40; }, MoeRoute::Lt, kBf16,
     "k_moe_lt_deq_up_bf16", "k_moe_deq_bf16"},
    {"lt_overlap_expands_groups", 40,
     [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.lt_min = 40; s.lt_ovl = true; }, MoeRoute::Lt, kBf16,
     "k_moe_deq_bf16", "k_moe_lt_deq_up_bf16"},
    {"lt_bf16_overlap", 40,
     [](MoeBatchedSwitches& s) { s.q4w = false; s.lt = true; s.lt_min = 40; s.lt_bf16 = true; s.lt_ovl = true; },
     MoeRoute::Lt, kBf16, "k_moe_reduce_pw_bf16<10>", ""},
};

const Case kI4rCases[] = {
    {"i4r_gemv", 5, none, MoeRoute::I4rGemv, kI4rF32, "k_q4cp_gemv_gd_topk_h16<10, 2>", ""},
    {"i4r_gemv_atomic", 5, [](MoeBatchedSwitches& s) { s.atomic = true; }, MoeRoute::I4rGemv, kI4rF32,
     "k_q4cp_gemv_gd<2>", ""},
    {"i4r_lut_f16_pairs", 40, none, MoeRoute::I4rLut, kF16, "k_v2_reduce_rot<10, __half>", "k_axpy_sg"},
    {"i4r_lut_f32_pairs", 40, [](MoeBatchedSwitches& s) { s.v2_pairs_f16 = false; }, MoeRoute::I4rLut, kF16,
     "k_v2_reduce_rot<10, float>", ""},
    {"i4r_lut_unfused", 40, [](MoeBatchedSwitches& s) { s.sg_fuse = false; }, MoeRoute::I4rLut, kF16, "k_axpy_sg",
     ""},
    {"i4r_lut_tile128", 130, none, MoeRoute::I4rLut, kF16, "k_moe_lut<101, up, 128, 0, 0, 1, 0>", ""},
};

void run_cases(BatchedLayer& L, const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    MoeBatchedSwitches sw;
    c.set(sw);
    auto a = L.args(c.P, sw);
    tolvex::MoePlan plan;
    a.plan_out = &plan;
    L.g.xbf16_key = {};
    std::fill(L.yb.begin(), L.yb.end(), 7.0f);
    Trace tr;
    EXPECT_FALSE(tolvex::moe_batched_layer(a));
    device_sync();
    EXPECT_EQ(std::string(tolvex::moe_route_name(plan.route)), tolvex::moe_route_name(c.route));
    if (*c.must_run) {
      EXPECT_GE(tr.count(c.must_run), 1) << tr.names();
    }
    if (*c.must_not) {
      EXPECT_EQ(tr.count(c.must_not), 0) << tr.names();
    }
    L.check_shared(c.P);
    L.check_rows(c.P, L.yb.data(), c.tol[0], c.tol[1], c.name);
    EXPECT_EQ(L.yb[size_t(c.P) * 512], 7.0f) << "a row past P was written";
  }
}

}  // namespace

TEST(MoeBatched, EveryQ4cpRouteAgainstReference) {
  BatchedLayer L(512, 16, 10, 128, 160, false, 100);
  run_cases(L, kQ4cpCases, std::size(kQ4cpCases));
}

// Top-k other than 10: no LUT route, the general reduction over 32-bit pairs.
TEST(MoeBatched, TopFourTakesTheGeneralReduction) {
  BatchedLayer L(512, 16, 4, 128, 64, false, 150);
  const Case cases[] = {
      {"k4_tiles", 40, none, MoeRoute::Tiles, kBf16, "k_moe_reduce", "k_moe_lut<100, down, 64, 0, f16, 0, 0>"},
      {"k4_gemv", 6, none, MoeRoute::Gemv, kF32, "k_q4cp_gemv_gd<0>", ""},
  };
  run_cases(L, cases, std::size(cases));
}

TEST(MoeBatched, EveryI4rRouteAgainstReference) {
  BatchedLayer L(512, 16, 10, 128, 160, true, 200);
  run_cases(L, kI4rCases, std::size(kI4rCases));
}

// The fused routes write the streams and leave the output rows alone; the
// others decline the write.
TEST(MoeBatched, FusedHyperConnectionWrite) {
  for (bool i4r : {false, true}) {
    SCOPED_TRACE(i4r ? "i4r" : "q4cp");
    BatchedLayer L(512, 16, 10, 128, 64, i4r, 300);
    for (int P : {40, 6}) {
      std::fill(L.Rb.begin(), L.Rb.end(), 0);
      std::fill(L.yb.begin(), L.yb.end(), 7.0f);
      auto a = L.args(P, MoeBatchedSwitches{}, true);
      Trace tr;
      const bool wrote = tolvex::moe_batched_layer(a);
      device_sync();
      if (P == 40) {
        EXPECT_TRUE(wrote);
        EXPECT_EQ(tr.count(i4r ? "k_v2_reduce_rot_hc<10, __half>" : "k_moe_reduce_pw_sg_hc<10, __half>"), 1)
            << tr.names();
        EXPECT_EQ(L.yb[0], 7.0f);
        // Streams hold bf16(c y): one more 2^-9 rounding.
        L.check_rows(P, nullptr, kF16[0], 3e-3, "hc", true);
      } else {
        EXPECT_FALSE(wrote);
        for (uint16_t v : L.Rb) ASSERT_EQ(v, 0);
        L.check_rows(P, L.yb.data(), i4r ? kI4rF32[0] : kF32[0], 1e-5, "gemv");
      }
    }
  }
}

// ORDERED adds each row's experts in expert order whatever the schedule:
// repeated calls give the same bits. ATOMIC runs no reduction and reads no
// pair list.
TEST(MoeBatched, OrderedIsReproducibleAndAtomicRunsNoReduction) {
  BatchedLayer L(512, 16, 10, 128, 64, false, 400);
  MoeBatchedSwitches sw;
  sw.ordered = true;
  std::vector<float> first;
  for (int run = 0; run < 3; ++run) {
    auto a = L.args(48, sw);
    Trace tr;
    tolvex::moe_batched_layer(a);
    device_sync();
    EXPECT_EQ(tr.count("k_moe_w4_down<1,0,0,0,0>"), 16) << "one down launch per expert";
    std::vector<float> y(L.yb.begin(), L.yb.begin() + 48 * 512);
    if (run == 0)
      first = y;
    else
      EXPECT_EQ(0, std::memcmp(first.data(), y.data(), y.size() * 4)) << "run " << run;
  }
  MoeBatchedSwitches at;
  at.atomic = true;
  auto a = L.args(48, at);
  EXPECT_EQ(a.buf.pairids, nullptr);
  Trace tr;
  tolvex::moe_batched_layer(a);
  device_sync();
  for (const auto& r : tr.rec) EXPECT_EQ(r.name.find("k_moe_reduce"), std::string::npos) << r.name;
  L.check_rows(48, L.yb.data(), kF32[0], kF32[1], "atomic");
}

// The tile route converts the input rows to bf16 unless the cache key names
// them already (same rows, width and count); a writer of the rows clears the
// key. The GEMMs are kept off the cache here (no cacheable rows), so only the
// layer's own decision shows: on a hit it reads whatever the cache holds.
TEST(MoeBatched, Bf16InputCacheKey) {
  BatchedLayer L(512, 16, 10, 128, 64, false, 500);
  L.g.d_xb = nullptr;
  MoeBatchedSwitches sw;
  sw.q4w = false;
  const int P = 40;
  auto run = [&] {
    auto a = L.args(P, sw);
    tolvex::moe_batched_layer(a);
    device_sync();
  };
  auto rms_err = [&] {
    double se = 0, sr = 0;
    for (int r = 0; r < P; ++r) {
      const auto rr = L.ref_row(r);
      const double gs = 1.0 / (1.0 + std::exp(-double(L.sgb[size_t(r)])));
      for (int o = 0; o < 512; ++o) {
        const double want = rr.routed[size_t(o)] + gs * L.eyb[size_t(r) * 512 + size_t(o)];
        se += (L.yb[size_t(r) * 512 + size_t(o)] - want) * (L.yb[size_t(r) * 512 + size_t(o)] - want);
        sr += want * want;
      }
    }
    return std::sqrt(se / sr);
  };
  const tolvex::XBf16Key key{L.xb.data(), 512, P, 512};
  // Cold: converted, and the key names the rows afterwards.
  L.g.xbf16_key = {};
  run();
  EXPECT_EQ(L.g.xbf16_key, key);
  L.check_rows(P, L.yb.data(), kBf16[0], kBf16[1], "cold");
  // Hit: the cache is taken as it is. Put other rows' bf16 values there.
  for (size_t i = 0; i < size_t(P) * 512; ++i) L.xbf16[i] = tolvex::f32_to_bf16(-L.xb[i]);
  run();
  EXPECT_GT(rms_err(), 0.5) << "the cached copy was not used";
  // Miss: another row count in the key.
  L.g.xbf16_key = {L.xb.data(), 512, P - 1, 512};
  run();
  EXPECT_LT(rms_err(), kBf16[1]);
  EXPECT_EQ(L.g.xbf16_key, key);
  // Stale: the rows are rewritten and their writer clears the key.
  for (size_t i = 0; i < size_t(P) * 512; ++i) L.xb[i] = -L.xb[i];
  L.g.xbf16_key = {};
  run();
  L.check_rows(P, L.yb.data(), kBf16[0], kBf16[1], "after clear");
}

// Expert tensors other than q4cp and i4r, and mixed i4r layers, are refused
// when the layer is bound, before any work is queued.
TEST(MoeBatched, ValidationRefusesAtBind) {
  struct C {
    const char* name;
    int gu, dn;
    bool i4r_layer;
    const char* message;
  } cases[] = {
      {"q8g32_gate_up", 8, 5, false,
       "moe_b: layer 0: experts.gate_up_proj has dtype 8; routed experts must be q4cp (5) or i4r (23)"},
      {"bf16_down", 5, 0, false,
       "moe_b: layer 0: experts.down_proj has dtype 0; routed experts must be q4cp (5) or i4r (23)"},
      {"i4r_gate_up_q4cp_down", 23, 5, true, "moe_b_v2: unexpected i4r expert shapes"},
      {"q4cp_gate_up_i4r_down", 5, 23, false,
       "moe_b: layer 0: experts.down_proj is i4r under a q4cp experts.gate_up_proj; rotated down weights need "
       "rotated gate_up weights"},
  };
  BatchedLayer Q(512, 16, 10, 128, 64, false, 600), R(512, 16, 10, 128, 64, true, 601);
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    BatchedLayer& L = c.i4r_layer ? R : Q;
    auto a = L.args(20, MoeBatchedSwitches{});
    a.gate_up.dtype = c.gu;
    a.down.dtype = c.dn;
    if (c.dn != 23) a.down.su = a.down.sv = nullptr;  // a q4cp view carries no side vectors
    Trace tr;
    try {
      tolvex::moe_batched_layer(a);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(tr.rec.empty()) << tr.names();
  }
}

// A LUT launcher that refuses its shape queues nothing and says so.
TEST(MoeBatched, LutLauncherRefusalIsReported) {
  BatchedLayer L(512, 16, 10, 128, 64, false, 700);
  const auto w = tolvex::moe_lutw_down(L.down.view, 512, nullptr);
  int nt = 0;
  Trace tr;
  tolvex::MoeLutLaunch m{100, false, 64, true, false};
  EXPECT_FALSE(tolvex::moe_lut_expert_launch(m, w, L.xbf16b.data(), nullptr, L.tiles.data(), &nt, 4, L.guvb.data(),
                                             nullptr, 500, 128, nullptr, nullptr, nullptr));
  m.tile = 32;
  EXPECT_FALSE(tolvex::moe_lut_expert_launch(m, w, L.xbf16b.data(), nullptr, L.tiles.data(), &nt, 4, L.guvb.data(),
                                             nullptr, 512, 128, nullptr, nullptr, nullptr));
  auto bad = w;
  bad.stride = 15;
  m.tile = 64;
  EXPECT_FALSE(tolvex::moe_lut_expert_launch(m, bad, L.xbf16b.data(), nullptr, L.tiles.data(), &nt, 4,
                                             L.guvb.data(), nullptr, 512, 128, nullptr, nullptr, nullptr));
  EXPECT_TRUE(tr.rec.empty()) << tr.names();
  EXPECT_FALSE(moelut::moe_lut_launch(101, w, L.xbf16b.data(), L.tiles.data(), &nt, 4, L.guvb.data(), 512,
                                              128, nullptr, false));
  EXPECT_FALSE(moelut::moe_lut_launch(100, w, L.xbf16b.data(), L.tiles.data(), &nt, 4, L.guvb.data(), 500,
                                              128, nullptr, false));
}

// Without tile buffers the BLAS route's comparison skips itself.
TEST(MoeBatched, BlasComparisonSkipsWithoutTiles) {
  BatchedLayer L(512, 16, 10, 128, 64, false, 800);
  MoeBatchedSwitches sw;
  sw.q4w = false;
  sw.lt = true;
  sw.lt_min = 20;
  sw.lt_cmp = true;
  sw.lt_bf16 = true;
  auto a = L.args(20, sw);
  tolvex::moe_batched_layer(a);
  device_sync();
  EXPECT_NE(L.lt.last_cmp.find("moe_lt cmp up-hid: max|d|="), std::string::npos) << L.lt.last_cmp;
  EXPECT_NE(L.lt.last_cmp.find("moe_lt cmp down-pairs: max|d|="), std::string::npos) << L.lt.last_cmp;
  sw.untiled = true;
  a = L.args(20, sw);
  ASSERT_EQ(a.buf.tiles, nullptr);
  Trace tr;
  tolvex::moe_batched_layer(a);
  device_sync();
  EXPECT_EQ(L.lt.last_cmp, "moe_lt cmp: skipped (no tile buffers)\n");
  EXPECT_EQ(tr.count("k_moe_tiles"), 0);
  L.check_rows(20, L.yb.data(), kBf16[0], kBf16[1], "lt untiled");
}

// While a verify graph is captured, nothing synchronous is issued: the
// statistics skip the call and host-built lists give way to the GEMV route.
// The replay equals the eager result.
TEST(MoeBatched, CaptureIssuesNothingSynchronous) {
  BatchedLayer L(512, 16, 10, 128, 64, false, 900);
  MoeBatchedSwitches sw;
  sw.host_route = true;
  sw.naive_max = 2;
  tolvex::MoeStats stats;
  stats.union_on = true;
  stats.register_exit = false;
  hipStream_t st;
  ASSERT_EQ(hipStreamCreate(&st), hipSuccess);
  L.g.stream = st;
  auto a = L.args(8, sw);
  a.stats = &stats;
  tolvex::MoePlan plan;
  a.plan_out = &plan;
  // Eager first (it also settles the products' plans, whose tuning would
  // synchronise): the host route runs and the call is counted.
  tolvex::moe_batched_layer(a);
  ASSERT_EQ(hipStreamSynchronize(st), hipSuccess);
  EXPECT_EQ(plan.route, MoeRoute::Tiles);
  EXPECT_EQ(stats.layers, 1);
  std::fill(L.yb.begin(), L.yb.end(), 0.0f);
  a.capturing = true;
  ASSERT_EQ(hipStreamBeginCapture(st, hipStreamCaptureModeThreadLocal), hipSuccess);
  tolvex::moe_batched_layer(a);
  hipGraph_t graph = nullptr;
  ASSERT_EQ(hipStreamEndCapture(st, &graph), hipSuccess);
  EXPECT_EQ(plan.route, MoeRoute::Gemv);
  EXPECT_EQ(stats.layers, 1);
  hipGraphExec_t exec = nullptr;
  ASSERT_EQ(hipGraphInstantiate(&exec, graph), hipSuccess);
  ASSERT_EQ(hipGraphLaunch(exec, st), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(st), hipSuccess);
  L.check_rows(8, L.yb.data(), kF32[0], kF32[1], "replay");
  hipGraphExecDestroy(exec);
  hipGraphDestroy(graph);
  L.g.stream = nullptr;
  hipStreamDestroy(st);
}

// The one-token layer's debug line is a synchronous read: not issued while
// a graph is being captured.
TEST(MoeBatched, DecodeDebugLineSkippedWhileCapturing) {
  Layer L(512, 16, 10, 128, 128, 1200);
  for (bool capturing : {false, true}) {
    auto a = L.args(false, false);
    a.debug_topk = true;
    a.capturing = capturing;
    ::testing::internal::CaptureStderr();
    tolvex::moe_decode_layer(a);
    device_sync();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("gpu L03 moe topk:") != std::string::npos, !capturing) << err;
  }
}

// The one-token MoE layer: every route against the double-precision reference,
// the route choices, routes that must agree, validation of the bound weights,
// the debug line, and capture into a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "moe_fixtures.h"

using namespace moetest;
using tolvex::kTopkSlots;

namespace {

// Router logits: a bf16 product of H terms in f32, checked as the products
// are (2e-6 of the magnitude sum).
void check_router(const Layer& L) {
  const int H = L.shape.hidden, E = L.shape.n_experts;
  std::vector<double> x(L.x.p, L.x.p + H);
  for (int e = 0; e < E; ++e) {
    double v, mag;
    dot(L.router, e, x.data(), &v, &mag);
    EXPECT_NEAR(L.router_out.p[e], v, 2e-6 * mag + 1e-7) << "expert " << e;
  }
}

// The chosen experts are the rule's on the kernel's own f32 logits (a near
// tie may fall either way between f32 and double logits, so the rule is
// applied to the logits the layer saw); the weights within 1e-6; the output
// against the double layer with those experts and weights.
//
// Output tolerance: element values are exact (see q4cp_weight), so the error
// is f32 accumulation alone: per row dot about 22 dependent adds (16 group
// adds per lane, the lane reduction, the slot sum), at most 22 x 2^-24 = 1.3e-6
// of the magnitude sum and in practice, with random signs, below 1e-7; the
// gate_up and shared products' errors reach the output through the down
// product at the same order. 2e-6 of the final magnitude sum (the bound the
// plain product tests use) leaves a margin of some 30 over what is seen; a
// wrong expert, weight, row or slot errs by a large share of the sum.
void check_output(const Layer& L, const std::string& what) {
  const int H = L.shape.hidden, E = L.shape.n_experts, K = L.shape.top_k;
  std::vector<int> ids;
  std::vector<double> w;
  ref_route(L.router_out.p, E, K, ids, w);
  for (int s = 0; s < K; ++s) {
    ASSERT_EQ(L.topids.p[s], ids[s]) << what << " slot " << s;
    EXPECT_NEAR(L.topw.p[s], w[s], 1e-6 * w[s]) << what << " slot " << s;
  }
  std::vector<double> mag;
  const auto y = ref_layer(L, ids, w, &mag);
  for (int o = 0; o < H; ++o) ASSERT_NEAR(L.y.p[o], y[o], 2e-6 * mag[o] + 1e-9) << what << " out " << o;
}

struct Case {
  const char* name;
  int E, K, F, H;
  int down_cols;  // 0: the expert width
  bool atomic, fused;
  bool ordered_route;  // expected: the ordered top-10 down kernel
  bool fused_route;    // expected: the gated add inside that kernel
};

const Case kCases[] = {
    {"k10_ordered", 16, 10, 128, 512, 0, false, false, true, false},
    {"k10_ordered_fused", 16, 10, 128, 512, 0, false, true, true, true},
    {"k10_atomic", 16, 10, 128, 512, 0, true, false, false, false},
    // The atomic route has no single final write: the gate is added apart.
    {"k10_atomic_fused_asked", 16, 10, 128, 512, 0, true, true, false, false},
    {"k4_accumulating", 16, 4, 128, 512, 0, false, false, false, false},
    {"k4_fused_asked", 16, 4, 128, 512, 0, false, true, false, false},
    // A down tensor narrower than the expert width always accumulates.
    {"k10_down_cols_96", 16, 10, 128, 512, 96, false, false, false, false},
    {"k16_all_slots", 16, 16, 64, 256, 0, false, false, false, false},
    {"wide_k10", 64, 10, 64, 256, 0, false, true, true, true},
};

}  // namespace

TEST(MoeDecode, EveryRouteAgainstReference) {
  uint64_t seed = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Layer L(c.H, c.E, c.K, c.F, c.down_cols ? c.down_cols : c.F, seed += 10);
    // Stale scratch: the ordered route must overwrite the sum, the
    // accumulating route must zero it first.
    L.moeacc.fill(std::nanf(""));
    L.y.fill(std::nanf(""));
    Trace tr;
    tolvex::moe_decode_layer(L.args(c.atomic, c.fused));
    device_sync();
    EXPECT_EQ(tr.count("k_router_topk"), 1) << tr.names();
    EXPECT_EQ(tr.count("k_q4cp_gemv_gg<0>"), 1);
    EXPECT_EQ(tr.count("k_silu_mul_g"), 1);
    EXPECT_EQ(tr.count("k_q4cp_gemv_gd_topk_h16<10, 0>"), c.ordered_route && !c.fused_route ? 1 : 0) << tr.names();
    EXPECT_EQ(tr.count("k_q4cp_gemv_gd_topk_h16_sg<10, 0>"), c.fused_route ? 1 : 0) << tr.names();
    EXPECT_EQ(tr.count("k_q4cp_gemv_gd<0>"), c.ordered_route ? 0 : 1) << tr.names();
    EXPECT_EQ(tr.count("k_axpy_sg"), c.fused_route ? 0 : 1) << tr.names();
    EXPECT_EQ(tr.count("k_silu_mul"), 1);
    for (auto& r : tr.rec) EXPECT_TRUE(r.accepted) << r.name;
    // The fused route runs the shared expert before the routed experts.
    if (c.fused_route) {
      EXPECT_LT(tr.names().find("k_silu_mul;"), tr.names().find("k_q4cp_gemv_gg<0>"));
    }
    check_router(L);
    check_output(L, c.name);
  }
}

// The launch geometry of the one-token sequence, computed from the sizes.
TEST(MoeDecode, GridsFollowTheSizes) {
  Layer L(512, 16, 10, 128, 128, 7);
  Trace tr;
  tolvex::moe_decode_layer(L.args(false, false));
  device_sync();
  auto find = [&](const std::string& n) {
    for (auto& r : tr.rec)
      if (r.name == n) return r;
    ADD_FAILURE() << "no launch " << n;
    return tolvex::mm::LaunchRecord{};
  };
  EXPECT_EQ(find("k_router_topk").grid.x, 1u);
  EXPECT_EQ(find("k_router_topk").block.x, 512u);
  EXPECT_EQ(find("k_q4cp_gemv_gg<0>").grid.x, 10u * 128 / 16);
  EXPECT_EQ(find("k_silu_mul_g").grid.x, (10u * 128 + 255) / 256);
  EXPECT_EQ(find("k_q4cp_gemv_gd_topk_h16<10, 0>").grid.x, (256u + 3) / 4);
  EXPECT_EQ(find("k_q4cp_gemv_gd_topk_h16<10, 0>").block.x, 128u);
  EXPECT_EQ(find("k_silu_mul").grid.x, 1u);
  EXPECT_EQ(find("k_axpy_sg").grid.x, 2u);
}

// Routes that must agree: fused and unfused shared gate bit for bit (the same
// operations in the same order); ordered and accumulating down products up to
// summation order (1e-6 of the magnitude sum).
TEST(MoeDecode, RoutesAgree) {
  Layer L(512, 16, 10, 128, 128, 300);
  auto run = [&](bool atomic, bool fused) {
    tolvex::moe_decode_layer(L.args(atomic, fused));
    device_sync();
    return L.y.host();
  };
  const auto plain = run(false, false), fused = run(false, true), atomic = run(true, false);
  EXPECT_EQ(std::memcmp(plain.data(), fused.data(), sizeof(float) * plain.size()), 0);
  std::vector<int> ids(L.topids.p, L.topids.p + 10);
  std::vector<double> w(L.topw.p, L.topw.p + 10), mag;
  ref_layer(L, ids, w, &mag);
  for (int o = 0; o < 512; ++o) EXPECT_NEAR(plain[o], atomic[o], 1e-6 * mag[o]) << o;
}

TEST(MoeDecode, DownRouteChoice) {
  struct C {
    int k;
    uint64_t cols;
    int F;
    bool atomic, want;
  } cases[] = {{10, 640, 640, false, true}, {10, 640, 640, true, false}, {9, 640, 640, false, false},
               {10, 600, 640, false, false}, {10, 128, 128, false, true}, {4, 128, 128, false, false}};
  for (const C& c : cases)
    EXPECT_EQ(tolvex::moe_down_ordered(c.k, c.cols, c.F, c.atomic), c.want)
        << c.k << " " << c.cols << " " << c.F << " " << c.atomic;
}

// Expert tensors are q4cp or i4r; anything else is refused before any work is
// queued, never read as q4cp, and so is a layer mixing the two formats.
TEST(MoeDecode, ValidationRefusesWhatItCannotRead) {
  struct C {
    const char* name;
    int gate_up_dtype, down_dtype;
    const char* message;
  } cases[] = {
      {"q8g32_gate_up", 8, 5, "moe_decode: layer 3: experts.gate_up_proj has dtype 8; routed experts must be q4cp (5) or i4r (23)"},
      {"bf16_down", 5, 0, "moe_decode: layer 3: experts.down_proj has dtype 0; routed experts must be q4cp (5) or i4r (23)"},
      {"ht_gate_up", 16, 16, "moe_decode: layer 3: experts.gate_up_proj has dtype 16; routed experts must be q4cp (5) or i4r (23)"},
      // i4r experts need the device's value table (not given here).
      {"i4r_both", 23, 23, "moe_decode: layer 3: i4r experts need the int4 value table"},
      {"i4r_down_only", 5, 23,
       "moe_decode: layer 3: experts.down_proj is i4r under a q4cp experts.gate_up_proj; rotated down weights need "
       "rotated gate_up weights"},
      {"i4r_gate_up_only", 23, 5, "moe_b_v2: unexpected i4r expert shapes"},
  };
  Layer L(256, 16, 4, 64, 64, 400);
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = L.args(false, false);
    a.gate_up.dtype = c.gate_up_dtype;
    a.down.dtype = c.down_dtype;
    L.y.fill(1.5f);
    Trace tr;
    try {
      tolvex::moe_decode_layer(a);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    device_sync();
    EXPECT_TRUE(tr.rec.empty()) << tr.names();
    EXPECT_EQ(L.y.p[0], 1.5f);
  }
}

TEST(MoeDecode, ValidationChecksShapesAndSizes) {
  Layer L(256, 16, 4, 64, 64, 500);
  auto expect_error = [&](const tolvex::MoeDecodeArgs& a, const std::string& part) {
    try {
      tolvex::moe_decode_validate(a);
      ADD_FAILURE() << "accepted; wanted " << part;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  EXPECT_NO_THROW(tolvex::moe_decode_validate(L.args(false, false)));
  auto a = L.args(false, false);
  a.gate_up.rows -= 1;
  expect_error(a, "experts.gate_up_proj is 2047 x 256, expected 2048 x 256");
  a = L.args(false, false);
  a.down.cols = 96;
  expect_error(a, "experts.down_proj is 4096 x 96, expected 4096 x 64");
  a = L.args(false, false);
  a.shape.top_k = 17;
  expect_error(a, "bad sizes");
  a = L.args(false, false);
  a.shared.gate.rows = 2;
  expect_error(a, "shared_expert_gate is 2 x 256, expected 1 x 256");
  a = L.args(false, false);
  a.router.cols = 128;
  expect_error(a, "mlp.gate is 16 x 128");
  a = L.args(false, false);
  a.buf.hid = nullptr;
  expect_error(a, "buffer is missing");
}

// With the debug switch every call prints the chosen experts and weights.
TEST(MoeDecode, DebugLineListsTheChosenExperts) {
  Layer L(512, 16, 10, 128, 128, 600);
  auto a = L.args(false, false);
  a.debug_topk = true;
  testing::internal::CaptureStderr();
  tolvex::moe_decode_layer(a);
  device_sync();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::regex_match(err, std::regex("gpu L03 moe topk:( [0-9]+:[0-9]\\.[0-9]{5}){10}\n"))) << err;
  char want[32];
  std::snprintf(want, sizeof want, " %d:%.5f", L.topids.p[0], double(L.topw.p[0]));
  EXPECT_EQ(err.find(want), std::string("gpu L03 moe topk:").size()) << err;
  // Without the switch, nothing is printed.
  testing::internal::CaptureStderr();
  tolvex::moe_decode_layer(L.args(false, false));
  device_sync();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The sequence needs no host synchronisation: captured once, replayed on a
// new input row, it gives what an eager call gives.
TEST(MoeDecode, CapturedGraphReplaysTheEagerResult) {
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "ordered");
    Layer L(512, 16, 10, 128, 128, 700);
    hipStream_t s;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    L.ctx.stream = s;
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
    tolvex::moe_decode_layer(L.args(atomic, !atomic));
    hipGraph_t g = nullptr;
    ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
    hipGraphExec_t ge = nullptr;
    ASSERT_EQ(hipGraphInstantiate(&ge, g, nullptr, nullptr, 0), hipSuccess);
    const auto xv = tolvex::tools::random_floats(512, 701, 1.0f);
    std::copy(xv.begin(), xv.end(), L.x.p);
    L.moeacc.fill(std::nanf(""));
    ASSERT_EQ(hipGraphLaunch(ge, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    const auto replayed = L.y.host();
    tolvex::moe_decode_layer(L.args(atomic, !atomic));
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    L.ctx.stream = nullptr;
    EXPECT_EQ(std::memcmp(replayed.data(), L.y.p, sizeof(float) * 512), 0);
    check_output(L, "replayed");
    (void)hipGraphExecDestroy(ge);
    (void)hipGraphDestroy(g);
    (void)hipStreamDestroy(s);
  }
}

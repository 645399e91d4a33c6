// A batched MoE layer for tests: random q4cp or i4r experts, the workspace
// the model would give it, and the double-precision reference forward of
// tools/lib/ref_model.h (routing rule, expert SwiGLU with the i4r rotations,
// shared expert and gate) as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "matmul/gemm.h"
#include "model/route_sort.h"
#include "moe/moe_batched.h"
#include "moe_fixtures.h"
#include "ref_model.h"
#include "weights/formats.h"
#include "weights/scalar.h"

namespace moetest {

using tolvex::kTopkSlots;
namespace ref = tolvex::ref;

inline ref::Mat to_mat(const Weight& w) {
  ref::Mat m;
  m.rows = int64_t(w.rows);
  m.cols = int64_t(w.cols);
  m.w.assign(w.W.begin(), w.W.end());
  return m;
}

// An i4r expert tensor with its side vectors (device copies in su/sv).
inline Weight i4r_weight(uint64_t rows, uint64_t cols, uint64_t outs, uint64_t seed, std::vector<float>& su,
                         std::vector<float>& sv) {
  Weight w;
  w.rows = rows;
  w.cols = cols;
  w.bytes = tolvex::tools::random_i4r(rows, cols, seed);
  w.view.dtype = tolvex::kDtypeI4r;
  w.view.data = w.bytes.data();
  w.view.rows = rows;
  w.view.cols = cols;
  w.view.aux = tolvex::i4r_scale_stride(cols);
  // Codes -8..7 at scales 0.005..0.025 spread about 0.07; the side vectors
  // bring a row's gain near 1 (as the miniature writer does).
  const float side = std::sqrt(1.0f / (0.07f * std::sqrt(float(cols))));
  su = tolvex::tools::random_floats(cols, seed + 101, 0.1f * side);
  sv = tolvex::tools::random_floats(outs, seed + 102, 0.1f * side);
  for (auto& v : su) v += side;
  for (auto& v : sv) v += side;
  w.view.su = su.data();
  w.view.sv = sv.data();
  tolvex::TensorInfo t;
  t.name = "i4r";
  t.dtype = uint32_t(tolvex::kDtypeI4r);
  t.ndim = 2;
  t.dims[0] = rows;
  t.dims[1] = cols;
  t.data = w.bytes.data();
  t.nbytes = w.bytes.size();
  const std::vector<float> f = ref::decode_tensor(t);
  w.W.assign(f.begin(), f.end());
  return w;
}

struct BatchedLayer {
  tolvex::MoeShape shape;
  int cap, S = 4;
  bool i4r;
  Weight router, gate_up, down, sh_gate, sh_up, sh_down, sh_gatew;
  std::vector<float> gu_su, gu_sv, dn_su, dn_sv;
  std::vector<float> cb{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
  // Workspace.
  std::vector<float> xb, routerb, topwb, moeacc, yb, eyb, sgb, pweight, w4b, pairs2;
  std::vector<int> topidsb, slot_order, tokidx, eoff, pairids, ntiles, cmpi;
  std::vector<uint8_t> guvb, hidb;
  std::vector<uint16_t> Rb, moexg, moewup, moewdn, hidb2;
  std::vector<tolvex::MoeTile> tiles;
  // Product context buffers.
  std::vector<uint16_t> wbf16, xbf16, xbf16b;
  std::vector<float> ltws;
  tolvex::GemmCtx g;
  tolvex::RouteSort rs;
  tolvex::MoeLtState lt;
  ref::MoeWeights refw;

  BatchedLayer(int H, int E, int K, int F, int cap_, bool i4r_, uint64_t seed) : cap(cap_), i4r(i4r_) {
    shape = {H, E, K, F};
    const uint64_t uE = uint64_t(E), uH = uint64_t(H), uF = uint64_t(F), uK = uint64_t(K), uC = uint64_t(cap);
    router = bf16_weight(uE, uH, seed + 1, 0.2f);
    if (i4r) {
      gate_up = i4r_weight(uE * 2 * uF, uH, 2 * uF, seed + 2, gu_su, gu_sv);
      down = i4r_weight(uE * uH, uF, uH, seed + 3, dn_su, dn_sv);
    } else {
      gate_up = q4cp_weight(uE * 2 * uF, uH, seed + 2, 0.1f);
      down = q4cp_weight(uE * uH, uF, seed + 3, 0.1f);
    }
    sh_gate = q4cp_weight(uF, uH, seed + 4, 0.1f);
    sh_up = q4cp_weight(uF, uH, seed + 5, 0.1f);
    sh_down = q4cp_weight(uH, uF, seed + 6, 0.1f);
    sh_gatew = bf16_weight(1, uH, seed + 7, 0.1f);
    xb = tolvex::tools::random_floats(uC * uH, seed + 8, 1.0f);
    routerb.resize(uC * uE);
    topidsb.assign(uC * kTopkSlots, -1);
    topwb.resize(uC * kTopkSlots);
    slot_order.resize(256);
    guvb.resize(uC * uK * std::max(uH, 2 * uF) * 4);
    hidb.resize(uC * uK * uF * 4);
    moeacc.resize(uC * uH);
    yb.resize(uC * uH);
    eyb.resize(uC * uH);
    sgb.resize(uC);
    w4b = tolvex::tools::random_floats(uC * uint64_t(S), seed + 9, 1.0f);
    Rb.assign(uC * uint64_t(S) * uH, 0);
    tokidx.resize(uC * uK);
    pweight.resize(uC * uK);
    eoff.resize(uE + 1);
    pairids.resize(uC * uK);
    tiles.resize(uE + (uC * uK + 63) / 64);
    ntiles.resize(1);
    moexg.resize(uC * uK * uH);
    moewup.resize(2 * 4 * 2 * uF * uH);
    moewdn.resize(2 * 4 * uH * uF);
    hidb2.resize(uC * uK * uF);
    pairs2.resize(uC * uK * uH);
    cmpi.resize(2);
    wbf16.resize(1 << 22);
    xbf16.resize(uC * uH);
    xbf16b.resize(uC * uH);
    ltws.resize(1024);
    g.d_wbf16 = wbf16.data();
    g.d_xbf16 = xbf16.data();
    g.d_xbf16b = xbf16b.data();
    g.d_xb = xb.data();
    g.xbf16_cap = uC * uH;
    g.xbf16b_cap = uC * uH;
    g.d_ltws = ltws.data();
    g.ltws_bytes = ltws.size() * 4;
    g.maxbatch_cap = cap;
    g.psw = tolvex::ProductSwitches{};
    rocblas_create_handle(&g.blas);
    hipblasLtCreate(&g.lt);
    tolvex::route_sort_init(rs, cap * K, E);

    refw.router = to_mat(router);
    refw.experts.gate_up = to_mat(gate_up);
    refw.experts.down = to_mat(down);
    refw.experts.i4r = i4r;
    if (i4r) {
      refw.experts.gu_su.assign(gu_su.begin(), gu_su.end());
      refw.experts.gu_sv.assign(gu_sv.begin(), gu_sv.end());
      refw.experts.dn_su.assign(dn_su.begin(), dn_su.end());
      refw.experts.dn_sv.assign(dn_sv.begin(), dn_sv.end());
    }
    refw.shared = {to_mat(sh_gate), to_mat(sh_up), to_mat(sh_down), to_mat(sh_gatew)};
  }
  ~BatchedLayer() {
    tolvex::route_sort_free(rs);
    rocblas_destroy_handle(g.blas);
    hipblasLtDestroy(g.lt);
  }
  BatchedLayer(const BatchedLayer&) = delete;
  BatchedLayer& operator=(const BatchedLayer&) = delete;

  tolvex::MoeBatchedArgs args(int P, const tolvex::MoeBatchedSwitches& sw, bool fuse_hc = false) {
    tolvex::MoeBatchedArgs a;
    a.gemm = &g;
    a.layer = 0;
    a.shape = shape;
    a.hc_streams = S;
    a.P = P;
    a.cap = cap;
    a.fuse_hc = fuse_hc;
    a.router = router.view;
    a.gate_up = gate_up.view;
    a.down = down.view;
    a.shared = {sh_gate.view, sh_up.view, sh_down.view, sh_gatew.view};
    a.int4_codebook = cb.data();
    auto& b = a.buf;
    b.xb = xb.data();
    b.routerb = routerb.data();
    b.topidsb = topidsb.data();
    b.topwb = topwb.data();
    b.slot_order = slot_order.data();
    b.guvb = guvb.data();
    b.guvb_bytes = guvb.size();
    b.hidb = hidb.data();
    b.moeaccb = moeacc.data();
    b.yb = yb.data();
    b.eyb = eyb.data();
    b.sgb = sgb.data();
    b.w4b = w4b.data();
    b.Rb = Rb.data();
    b.tokidx = tokidx.data();
    b.pweight = pweight.data();
    b.eoff = eoff.data();
    b.pairids = sw.atomic ? nullptr : pairids.data();
    const bool tiled = !sw.untiled && !sw.ordered;
    b.tiles = tiled ? tiles.data() : nullptr;
    b.ntiles = tiled ? ntiles.data() : nullptr;
    b.moexg = moexg.data();
    b.moewup = moewup.data();
    b.moewdn = moewdn.data();
    b.hidb2 = hidb2.data();
    b.pairs2 = pairs2.data();
    b.cmpi = cmpi.data();
    a.rs = (sw.host_route || sw.ordered) ? nullptr : &rs;
    a.sw = sw;
    a.lt = &lt;
    return a;
  }

  // The reference of row r on the route the layer chose from its own f32
  // logits (a near tie may fall either way between f32 and double logits):
  // the routed sum in double, and its scale (sum over slots of w_s max|y_s|).
  struct RowRef {
    ref::Route route;
    std::vector<double> routed;
    double scale = 0;
  };
  RowRef ref_row(int r) const {
    const int H = shape.hidden, E = shape.n_experts, K = shape.top_k, F = shape.expert_width;
    RowRef out;
    ref::Vec logits(routerb.begin() + int64_t(r) * E, routerb.begin() + int64_t(r + 1) * E);
    out.route = ref::route(logits, K);
    const ref::Vec x(xb.begin() + int64_t(r) * H, xb.begin() + int64_t(r + 1) * H);
    out.routed.assign(size_t(H), 0.0);
    for (int s = 0; s < K; ++s) {
      const ref::Vec e = ref::expert_forward(refw.experts, out.route.ids[size_t(s)], F, x);
      double mx = 0;
      for (int o = 0; o < H; ++o) {
        out.routed[size_t(o)] += out.route.weights[size_t(s)] * e[size_t(o)];
        mx = std::max(mx, std::fabs(e[size_t(o)]));
      }
      out.scale += out.route.weights[size_t(s)] * mx;
    }
    return out;
  }

  // The shared expert's rows against the reference: its products may take
  // the bf16 GEMM route (activations and weights rounded to bf16, f32 sums),
  // so 2^-7 of the row's largest value; the gate logit likewise.
  void check_shared(int P) const {
    const int H = shape.hidden;
    for (int r = 0; r < P; ++r) {
      const ref::Vec x(xb.begin() + int64_t(r) * H, xb.begin() + int64_t(r + 1) * H);
      const ref::Vec gl = ref::matvec(refw.shared.gate_logit, x);
      ref::SharedExpert ungated = refw.shared;
      ungated.gate_logit.w.assign(size_t(H), 0.0f);  // sigmoid(0) = 1/2
      const ref::Vec y = ref::shared_expert(ungated, x);
      double mx = 0;
      for (double v : y) mx = std::max(mx, std::fabs(2 * v));
      ASSERT_NEAR(sgb[size_t(r)], gl[0], 1e-2 * (std::fabs(gl[0]) + 1)) << "row " << r;
      for (int o = 0; o < H; ++o)
        ASSERT_NEAR(eyb[size_t(r) * H + o], 2 * y[size_t(o)], 1e-2 * mx) << "row " << r << " out " << o;
    }
  }

  // Checks ids and weights against the rule on the layer's logits and the
  // output rows (`out`, or the streams when `streams`) against routed
  // reference + sigmoid(sg) * ey of the layer: every value within
  // rel x the row's scale, the whole within rms_rel in RMS.
  void check_rows(int P, const float* out, double rel, double rms_rel, const std::string& what,
                  bool streams = false) const {
    const int H = shape.hidden, K = shape.top_k;
    double se = 0, sr = 0;
    for (int r = 0; r < P; ++r) {
      const RowRef rr = ref_row(r);
      for (int s = 0; s < K; ++s) {
        ASSERT_EQ(topidsb[size_t(r) * kTopkSlots + s], rr.route.ids[size_t(s)]) << what << " row " << r;
        ASSERT_NEAR(topwb[size_t(r) * kTopkSlots + s], rr.route.weights[size_t(s)], 1e-6) << what << " row " << r;
      }
      const double gs = 1.0 / (1.0 + std::exp(-double(sgb[size_t(r)])));
      for (int o = 0; o < H; ++o) {
        const double want = rr.routed[size_t(o)] + gs * double(eyb[size_t(r) * H + o]);
        double got;
        double tol = rel * rr.scale + 1e-6;
        if (streams) {
          // R started at 0: R = bf16(c_s y), checked on stream 0 and the last.
          for (int s : {0, S - 1}) {
            const double c = 2.0 / (1.0 + std::exp(-0.25 * double(w4b[size_t(r) * S + s])));
            got = tolvex::bf16_to_f32(Rb[(size_t(r) * S + s) * H + o]) / c;
            ASSERT_NEAR(got, want, tol + std::fabs(want) / 128) << what << " row " << r << " stream " << s;
          }
          got = tolvex::bf16_to_f32(Rb[(size_t(r) * S) * H + o]) /
                (2.0 / (1.0 + std::exp(-0.25 * double(w4b[size_t(r) * S]))));
        } else {
          got = out[size_t(r) * H + o];
          ASSERT_NEAR(got, want, tol) << what << " row " << r << " out " << o;
        }
        se += (got - want) * (got - want);
        sr += want * want;
      }
    }
    EXPECT_LE(std::sqrt(se / sr), rms_rel) << what;
  }
};

// Switch records for tests: defaults, then the changes.
inline tolvex::MoeBatchedSwitches sw_default() { return tolvex::MoeBatchedSwitches{}; }

}  // namespace moetest

// A P-row gdn pass after its projections: random projection rows, a random
// starting state, the buffers of every route, the double reference after
// each row and the same rows taken as P one-token steps.
#pragma once

#include <string>
#include <vector>

#include "attention/gdn.h"
#include "gdn_fixture.h"
#include "ref_gdn.h"

namespace gdntest {

// Rows between two snapshot rows: more than one layer's state, as in the
// engine, where the other layers' states sit in between.
constexpr int64_t kSnapGap = 96;
constexpr int kSnapRows = 9;

struct Batch {
  GdnDims d;
  int P, cap;
  Rng r;
  SmallWeights small;
  std::vector<float> qkv0, z0, a0, b0, S0, conv0;
  Dev<float> S, convst, qkvb, zb, gb, betab, convb, ws, split_ws, Ssnap, csnap, cut_S, cut_convst;
  Dev<uint16_t> xbf16b;

  // alog/dt_bias: ranges of the decay parameters (strong decay raises them).
  Batch(const GdnDims& dims, int rows, uint32_t seed, float alog_lo = -1.0f, float alog_hi = 0.5f,
        float dt_bias = 0.0f)
      : d(dims), P(rows), cap(std::max(rows, 1)), r(seed), small(d, r, alog_lo, alog_hi) {
    const int64_t C = d.channels(), Z = d.z_width(), Hv = d.value_heads;
    qkv0 = r.vec(size_t(P * C), -1.0f, 1.0f);
    z0 = r.vec(size_t(P * Z), -2.0f, 2.0f);
    a0 = r.vec(size_t(P * Hv), -2.0f, 2.0f);
    b0 = r.vec(size_t(P * Hv), -3.0f, 3.0f);
    S0 = r.vec(size_t(d.state_floats()), -0.3f, 0.3f);
    conv0 = r.vec(size_t(d.conv_state_floats()), -1.0f, 1.0f);
    if (dt_bias != 0.0f) small.dt_bias.fill(std::vector<float>(size_t(Hv), dt_bias));
    S.resize(d.state_floats());
    convst.resize(d.conv_state_floats());
    qkvb.resize(P * C);
    zb.resize(P * Z);
    gb.resize(P * Hv);
    betab.resize(P * Hv);
    convb.resize(P * C);
    xbf16b.resize(P * Z);
    ws.resize(d.state_floats());
    const int64_t chunks = (cap + tolvex::kGdnSplitChunk - 1) / tolvex::kGdnSplitChunk;
    split_ws.resize(size_t(2 * chunks * tolvex::gdn_split_ws_per_chunk(d)));
    Ssnap.resize(size_t(kSnapRows * snap_stride()));
    csnap.resize(size_t(kSnapRows * csnap_stride()));
    cut_S.resize(d.state_floats());
    cut_convst.resize(d.conv_state_floats());
    reset();
  }
  int64_t snap_stride() const { return d.state_floats() + kSnapGap; }
  int64_t csnap_stride() const { return d.conv_state_floats() + kSnapGap; }

  // Inputs and states as before the pass; outputs and copies cleared.
  void reset() {
    S.fill(S0);
    convst.fill(conv0);
    qkvb.fill(qkv0);
    zb.fill(z0);
    gb.fill(a0);
    betab.fill(b0);
    std::fill(convb.p, convb.p + convb.n, 0.0f);
    std::fill(xbf16b.p, xbf16b.p + xbf16b.n, uint16_t(0));
    std::fill(Ssnap.p, Ssnap.p + Ssnap.n, -7.0f);
    std::fill(csnap.p, csnap.p + csnap.n, -7.0f);
    std::fill(cut_S.p, cut_S.p + cut_S.n, -7.0f);
    // The checkpoint copy of the convolution state starts as the live one.
    cut_convst.fill(conv0);
  }

  tolvex::GdnLayerWeights weights() const {
    tolvex::GdnLayerWeights w;
    w.conv_w = small.conv_w.p;
    w.A_log = small.A_log.p;
    w.dt_bias = small.dt_bias.p;
    w.norm = small.norm.p;
    return w;
  }

  tolvex::GdnBatchArgs args(const tolvex::GdnRoutes& routes) {
    tolvex::GdnBatchArgs a;
    a.dims = d;
    a.w = weights();
    a.P = P;
    a.maxbatch_cap = cap;
    a.S = S.p;
    a.convst = convst.p;
    a.qkvb = qkvb.p;
    a.zb = zb.p;
    a.gb = gb.p;
    a.betab = betab.p;
    a.convb = convb.p;
    a.xbf16b = xbf16b.p;
    a.ws = ws.p;
    a.split_ws = split_ws.p;
    a.Ssnap = Ssnap.p;
    a.csnap = csnap.p;
    a.Ssnap_stride = snap_stride();
    a.csnap_stride = csnap_stride();
    a.cut_S = cut_S.p;
    a.cut_convst = cut_convst.p;
    a.routes = routes;
    return a;
  }

  // Runs the pass from the starting state.
  void run(const tolvex::GdnRoutes& routes, int cut_row = 0, bool snap = false) {
    reset();
    tolvex::GdnBatchArgs a = args(routes);
    a.cut_row = cut_row;
    a.verify_snap = snap;
    tolvex::gdn_batch_mix(a);
    wait_idle();
  }

  // o of row p before the gated norm (the scan's output, over v in convb).
  const float* o_raw(int p) const { return convb.p + p * d.channels() + d.v_offset(); }
  // The gated-norm output of row p: bf16 rows, or f32 over v in qkvb (per-row route).
  float normed(int p, int64_t i, bool loop) const {
    return loop ? qkvb[p * d.channels() + d.v_offset() + i] : tolvex::bf16_to_f32(xbf16b[p * d.z_width() + i]);
  }
};

// The double reference after every row.
struct RefRun {
  std::vector<std::vector<double>> S, conv, o_raw, o;
};
inline RefRun reference(const Batch& b) {
  const GdnDims& d = b.d;
  const int64_t C = d.channels(), Z = d.z_width(), Hv = d.value_heads;
  gdnref::State st(d, b.S0.data(), b.conv0.data());
  RefRun out;
  for (int p = 0; p < b.P; ++p) {
    std::vector<double> qkv = widen(b.qkv0.data() + p * C, size_t(C)), a = widen(b.a0.data() + p * Hv, size_t(Hv)),
                        bb = widen(b.b0.data() + p * Hv, size_t(Hv)), z = widen(b.z0.data() + p * Z, size_t(Z));
    gdnref::RowOut o = gdnref::row(d, b.small.ref(), st, qkv.data(), a.data(), bb.data(), z.data());
    out.S.push_back(st.S);
    out.conv.push_back(st.conv);
    out.o_raw.push_back(o.o_raw);
    out.o.push_back(o.o);
  }
  return out;
}

// The same rows as P one-token steps (the one-token kernels on one row at a
// time): the state and convolution state after each row, and each row's
// gated-norm output.
struct StepRun {
  std::vector<std::vector<float>> S, conv, o;
};
inline StepRun one_token_steps(Batch& b) {
  b.reset();
  StepRun out;
  tolvex::GdnRoutes loop;
  loop.loop = true;
  const int64_t C = b.d.channels(), Z = b.d.z_width(), Hv = b.d.value_heads;
  for (int p = 0; p < b.P; ++p) {
    tolvex::GdnBatchArgs a = b.args(loop);
    a.P = 1;
    a.qkvb += p * C;
    a.zb += p * Z;
    a.gb += p * Hv;
    a.betab += p * Hv;
    tolvex::gdn_batch_mix(a);
    wait_idle();
    out.S.push_back(b.S.copy());
    out.conv.push_back(b.convst.copy());
    const float* o = b.qkvb.p + p * C + b.d.v_offset();
    out.o.emplace_back(o, o + Z);
  }
  return out;
}

struct RouteCase {
  const char* name;
  tolvex::GdnRoutes r;
  bool exact_steps;  // the one-token arithmetic row by row: bit for bit with the steps
};
inline tolvex::GdnRoutes routes_with(void (*f)(tolvex::GdnRoutes&)) {
  tolvex::GdnRoutes r;
  f(r);
  return r;
}
inline std::vector<RouteCase> all_routes() {
  using R = tolvex::GdnRoutes;
  return {
      {"split", routes_with([](R&) {}), false},
      {"split_unfused_conv", routes_with([](R& r) { r.convl2 = false; }), false},
      {"split_wave", routes_with([](R& r) { r.wave = true; }), false},
      {"split_wave_ut5", routes_with([](R& r) { r.wave = r.ut5 = true; }), false},
      {"split_pipe2", routes_with([](R& r) { r.pipe2 = true; }), false},
      {"split_nostrip", routes_with([](R& r) { r.nostrip = true; }), false},
      {"split_windows1", routes_with([](R& r) { r.stream = true, r.window_chunks = 1; }), false},
      {"split_windows2_pipe", routes_with([](R& r) { r.stream = r.pipe = true, r.window_chunks = 2; }), false},
      {"chunk", routes_with([](R& r) { r.nosplit = true; }), false},
      {"fused", routes_with([](R& r) { r.fused = true; }), false},
      {"verify", routes_with([](R& r) { r.ngram_verify = true; }), true},
      {"loop", routes_with([](R& r) { r.loop = true; }), true},
  };
}

}  // namespace gdntest

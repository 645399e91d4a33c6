// A gdn layer with random bf16 projections, its small weights, state and
// one-token work rows, and its double reference for one token.
#pragma once

#include <vector>

#include "attention/gdn.h"
#include "gdn_fixture.h"
#include "ref_gdn.h"

namespace gdntest {

// A layer with random bf16 projections over `hidden` columns and its buffers.
struct Layer {
  GdnDims d;
  int hidden;
  Rng r;
  SmallWeights small;
  Bf16Weight wqkv, wa, wb, wz, wout;
  Dev<float> S, convst, qkv, g, beta, z, x, y;
  Layer(const GdnDims& dims, int H, uint32_t seed, float alog_lo = -1.0f, float alog_hi = 0.5f)
      : d(dims), hidden(H), r(seed), small(d, r, alog_lo, alog_hi), wqkv(d.channels(), H, r, 0.1f),
        wa(d.value_heads, H, r, 0.1f), wb(d.value_heads, H, r, 0.1f), wz(d.z_width(), H, r, 0.1f),
        wout(H, d.z_width(), r, 0.1f), S(d.state_floats()), convst(d.conv_state_floats()), qkv(d.channels()),
        g(d.value_heads), beta(d.value_heads), z(d.z_width()), x(H), y(H) {}
  tolvex::GdnLayerWeights weights() const {
    tolvex::GdnLayerWeights w;
    w.qkv = wqkv.view;
    w.a = wa.view;
    w.b = wb.view;
    w.z = wz.view;
    w.out = wout.view;
    w.conv_w = small.conv_w.p;
    w.A_log = small.A_log.p;
    w.dt_bias = small.dt_bias.p;
    w.norm = small.norm.p;
    return w;
  }
  tolvex::ProductCtx ctx;  // the default stream unless a test moves it

  tolvex::GdnDecodeArgs args() {
    tolvex::GdnDecodeArgs a;
    a.ctx = &ctx;
    a.dims = d;
    a.w = weights();
    a.S = S.p;
    a.convst = convst.p;
    a.qkv = qkv.p;
    a.g = g.p;
    a.beta = beta.p;
    a.z = z.p;
    a.x = x.p;
    a.y = y.p;
    return a;
  }
  // The reference for one token: projections in double, then the row.
  std::vector<double> ref_token(gdnref::State& st, const std::vector<float>& xv, double a_shift = 0.0) const {
    std::vector<double> xd = widen(xv.data(), xv.size());
    std::vector<double> qkv_r = wqkv.apply(xd.data()), a_r = wa.apply(xd.data()), b_r = wb.apply(xd.data()),
                        z_r = wz.apply(xd.data());
    for (auto& v : a_r) v += a_shift;
    gdnref::RowOut o = gdnref::row(d, small.ref(), st, qkv_r.data(), a_r.data(), b_r.data(), z_r.data());
    return wout.apply(o.o.data());
  }
};

}  // namespace gdntest

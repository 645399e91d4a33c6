// The P-row layer with its projections: a pass over P tokens followed by
// one-token decoding continues where decoding every token would be.
//
// Up to 8 rows the projections are the multi-row GEMV, which shares the
// one-row product's row dot: the pass's projections equal the one-token ones
// bit for bit, so on the verify route (the one-token arithmetic row by row)
// the states are equal bit for bit, and so is everything decoded after. The
// output projection of the pass reads the gated-norm rows in bf16, the
// one-token layer f32 rows: outputs differ by bf16 rounding of o (relative
// 2^-8 at most per value, less in the sum: measured 2e-3 of the output
// scale, held to one bf16 step, 2^-7); the per-row route projects f32 rows,
// bit for bit. Beyond 8 rows the projections run in bf16, so the states differ
// by the bf16 rounding of the layer input (held to 2e-2 of their scale).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attention/gdn.h"
#include "gdn_fixture.h"
#include "gdn_layer_fixture.h"
#include "matmul/gemm.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"

using namespace gdntest;
using tolvex::GdnRoutes;

namespace {

constexpr int kHidden = 256;

// A GemmCtx with its buffers, as the model allocates them.
struct Ctx {
  int cap;
  Dev<uint16_t> wbf16, xbf16, xbf16b, rhatbf16;
  Dev<float> xb, rhatb, ltws;
  tolvex::GemmCtx m;
  Ctx(int rows, uint64_t width)
      : cap(rows), wbf16(1 << 20), xbf16(rows * width), xbf16b(rows * width), rhatbf16(rows * width),
        xb(rows * width), rhatb(rows * width), ltws(1024) {
    m.d_wbf16 = wbf16.p;
    m.d_xbf16 = xbf16.p;
    m.d_xbf16b = xbf16b.p;
    m.d_Rhatbf16 = rhatbf16.p;
    m.d_xb = xb.p;
    m.d_Rhatb = rhatb.p;
    m.rhat_width = width;
    m.xbf16_cap = rows * width;
    m.xbf16b_cap = rows * width;
    m.d_ltws = ltws.p;
    m.ltws_bytes = ltws.n * 4;
    m.maxbatch_cap = rows;
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
  }
  ~Ctx() {
    rocblas_destroy_handle(m.blas);
    hipblasLtDestroy(m.lt);
  }
};

// The pass's row buffers for a layer.
struct PassRows {
  Dev<float> xb, qkvb, zb, gb, betab, convb, yb, ws, split_ws;
  Dev<uint16_t> xbf16b;
  PassRows(const GdnDims& d, int P)
      : xb(P * kHidden), qkvb(P * d.channels()), zb(P * d.z_width()), gb(P * d.value_heads),
        betab(P * d.value_heads), convb(P * d.channels()), yb(P * kHidden), ws(d.state_floats()),
        split_ws(size_t(2 * ((P + 63) / 64) * tolvex::gdn_split_ws_per_chunk(d))), xbf16b(P * d.z_width()) {}
};

tolvex::GdnBatchArgs pass_args(Layer& L, PassRows& pr, int P, const GdnRoutes& r) {
  tolvex::GdnBatchArgs a;
  a.dims = L.d;
  a.w = L.weights();
  a.P = P;
  a.maxbatch_cap = P;
  a.S = L.S.p;
  a.convst = L.convst.p;
  a.xb = pr.xb.p;
  a.qkvb = pr.qkvb.p;
  a.zb = pr.zb.p;
  a.gb = pr.gb.p;
  a.betab = pr.betab.p;
  a.convb = pr.convb.p;
  a.xbf16b = pr.xbf16b.p;
  a.yb = pr.yb.p;
  a.ws = pr.ws.p;
  a.split_ws = pr.split_ws.p;
  a.routes = r;
  return a;
}

struct LayerCase {
  const char* name;
  int P;
  void (*set)(GdnRoutes&);
  bool exact;       // states bit for bit with the one-token layer
  double tol;       // states and later outputs otherwise
};

class GdnBatchLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(GdnBatchLayer, PassThenDecodeContinuesTheTokens) {
  const LayerCase& c = GetParam();
  const GdnDims d = kShapes[0].dims();
  const int P = c.P, extra = 3;
  Layer tokens(d, kHidden, 101), pass(d, kHidden, 101);
  Rng r(7);
  std::vector<std::vector<float>> xs;
  for (int t = 0; t < P + extra; ++t) xs.push_back(r.vec(kHidden, -1.0f, 1.0f));
  // Every token through the one-token layer.
  std::vector<std::vector<float>> y_tok;
  std::vector<float> S_after_pass;
  for (int t = 0; t < P + extra; ++t) {
    tokens.x.fill(xs[t]);
    tolvex::gdn_decode_layer(tokens.args());
    wait_idle();
    y_tok.push_back(tokens.y.copy());
    if (t == P - 1) S_after_pass = tokens.S.copy();
  }
  // The first P as one pass, the rest one by one.
  Ctx ctx(P, uint64_t(std::max<int64_t>(d.channels(), kHidden)));
  PassRows pr(d, P);
  for (int p = 0; p < P; ++p) std::copy(xs[p].begin(), xs[p].end(), pr.xb.p + p * kHidden);
  GdnRoutes routes;
  c.set(routes);
  tolvex::gdn_batch_layer(ctx.m, pass_args(pass, pr, P, routes));
  wait_idle();
  if (c.exact) {
    EXPECT_TRUE(same_bits(pass.S.p, S_after_pass.data(), pass.S.n));
  } else {
    std::vector<double> want = widen(S_after_pass.data(), S_after_pass.size());
    EXPECT_LT(rel_err(pass.S.p, want.data(), want.size()), c.tol);
  }
  // The per-row route projects the f32 rows: its outputs are the one-token ones.
  for (int p = 0; p < P; ++p) {
    if (routes.loop) {
      EXPECT_TRUE(same_bits(pr.yb.p + p * kHidden, y_tok[p].data(), kHidden)) << "row " << p;
      continue;
    }
    std::vector<double> want = widen(y_tok[p].data(), kHidden);
    EXPECT_LT(rel_err(pr.yb.p + p * kHidden, want.data(), kHidden), std::max(8e-3, c.tol)) << "row " << p;
  }
  for (int t = P; t < P + extra; ++t) {
    pass.x.fill(xs[t]);
    tolvex::gdn_decode_layer(pass.args());
    wait_idle();
    if (c.exact) {
      EXPECT_TRUE(same_bits(pass.y.p, y_tok[t].data(), kHidden)) << "token " << t;
    } else {
      std::vector<double> want = widen(y_tok[t].data(), kHidden);
      EXPECT_LT(rel_err(pass.y.p, want.data(), kHidden), c.tol) << "token " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, GdnBatchLayer,
    ::testing::Values(LayerCase{"verify_P6", 6, [](GdnRoutes& r) { r.ngram_verify = true; }, true, 0},
                      LayerCase{"loop_P5", 5, [](GdnRoutes& r) { r.loop = true; }, true, 0},
                      LayerCase{"split_P8", 8, [](GdnRoutes&) {}, false, 2e-5},
                      LayerCase{"fused_P7", 7, [](GdnRoutes& r) { r.fused = true; }, false, 2e-5},
                      LayerCase{"split_P20_bf16_projections", 20, [](GdnRoutes&) {}, false, 2e-2}),
    [](const ::testing::TestParamInfo<LayerCase>& i) { return std::string(i.param.name); });

TEST(GdnBatchLayerMarks, ProjectionsConvolutionScanNormAndOutput) {
  const GdnDims d = kShapes[0].dims();
  Layer L(d, kHidden, 102);
  const int P = 4;
  Ctx ctx(P, uint64_t(d.channels()));
  PassRows pr(d, P);
  std::vector<std::string> marks;
  ctx.m.kprof_mark = [&](const char* t) { marks.push_back(t); };
  tolvex::gdn_batch_layer(ctx.m, pass_args(L, pr, P, GdnRoutes{}));
  wait_idle();
  EXPECT_EQ(marks, (std::vector<std::string>{"gdn:proj", "", "gdn:conv", "", "gdn:scan", "", "gdn:norm", "",
                                             "gdn:oproj", ""}));
  marks.clear();
  GdnRoutes loop;
  loop.loop = true;
  tolvex::gdn_batch_layer(ctx.m, pass_args(L, pr, P, loop));
  wait_idle();
  EXPECT_EQ(marks, (std::vector<std::string>{"gdn:proj", ""}));
}

}  // namespace

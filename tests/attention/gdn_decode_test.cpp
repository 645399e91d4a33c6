// The one-token gdn kernels and layer against the double reference.
//
// Tolerances. The kernels compute in f32 what the reference computes in
// double from the same f32 inputs, so each comparison allows the rounding of
// the f32 sums involved, measured against the largest reference value of the
// result: a handful of ulps (2^-24 = 6e-8 each) per accumulated term for the
// short sums (convolution taps, norms), about sqrt(n) ulps growing to n ulps
// for the sums over a head's 64..128 key values. Copies (the convolution
// history) are exact and compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "attention/gdn.h"
#include "gdn_fixture.h"
#include "gdn_layer_fixture.h"
#include "ref_gdn.h"

using namespace gdntest;
using tolvex::GdnDims;

namespace {

class GdnKernels : public ::testing::TestWithParam<Shape> {};

TEST_P(GdnKernels, ConvolutionAndItsHistory) {
  const GdnDims d = GetParam().dims();
  const int64_t C = d.channels();
  Rng r(11);
  SmallWeights sw(d, r);
  Dev<float> state{size_t(d.conv_state_floats())}, row{size_t(C)};
  std::vector<double> hist(size_t(d.conv_state_floats()), 0.0);
  // Five tokens from the zeroed state: the first sees Kc - 1 zero inputs.
  for (int t = 0; t < 5; ++t) {
    std::vector<float> x = r.vec(size_t(C), -1.0f, 1.0f);
    row.fill(x);
    tolvex::k_gdn_conv_launch(dim3(uint32_t((C + 255) / 256)), dim3(256), 0, nullptr, row.p, sw.conv_w.p, state.p,
                              row.p, int(C), d.conv_width);
    wait_idle();
    std::vector<double> xd = widen(x.data(), x.size());
    std::vector<double> u = gdnref::conv(d, sw.conv_w.p, hist, xd.data());
    // |taps| <= 0.5, |inputs| <= 1: the sum is below Kc, its f32 rounding a few ulps of that.
    for (int64_t c = 0; c < C; ++c) ASSERT_NEAR(row[c], u[c], 1e-6 * d.conv_width) << "t=" << t << " c=" << c;
    for (size_t i = 0; i < hist.size(); ++i) ASSERT_EQ(double(state[i]), hist[i]) << "history " << i;
  }
}

TEST_P(GdnKernels, L2NormOfQueryAndKeyHeads) {
  const GdnDims d = GetParam().dims();
  Rng r(12);
  const int64_t n = d.qk_width();
  Dev<float> q(n), k(n);
  std::vector<float> qv = r.vec(n, -2.0f, 2.0f), kv = r.vec(n, -2.0f, 2.0f);
  // A zero key head stays zero: the epsilon sits inside the root.
  std::fill(kv.begin(), kv.begin() + d.key_dim, 0.0f);
  q.fill(qv);
  k.fill(kv);
  tolvex::k_l2norm_qk_launch(dim3(d.key_heads), dim3(d.key_dim), 0, nullptr, q.p, k.p, d.key_dim, d.q_scale());
  wait_idle();
  std::vector<double> u(size_t(d.channels()), 0.0);
  std::copy(qv.begin(), qv.end(), u.begin());
  std::copy(kv.begin(), kv.end(), u.begin() + d.k_offset());
  gdnref::l2norm_qk(d, u.data());
  EXPECT_LT(rel_err(q.p, u.data(), n), 2e-6);
  EXPECT_LT(rel_err(k.p, u.data() + d.k_offset(), n), 2e-6);
  for (int i = 0; i < d.key_dim; ++i) EXPECT_EQ(k[i], 0.0f);
}

TEST(GdnGates, SoftplusBranchesAndSigmoid) {
  // a + dt_bias on both sides of the softplus threshold 20, and far out.
  const std::vector<float> a = {-40.0f, -3.0f, 0.0f, 2.5f, 19.5f, 20.0f, 20.5f, 60.0f};
  const int H = int(a.size());
  Dev<float> ga(H), gb(H), alog(H), dtb(H), gout(H), bout(H);
  std::vector<float> b = {-50.0f, -2.0f, 0.0f, 0.5f, 3.0f, 10.0f, 30.0f, 80.0f};
  std::vector<float> al = {-2.0f, -1.0f, 0.0f, 0.3f, 1.0f, -0.5f, 2.0f, 0.1f};
  ga.fill(a);
  gb.fill(b);
  alog.fill(al);
  dtb.fill(std::vector<float>(H, 0.0f));
  tolvex::k_gdn_gates_launch(dim3(1), dim3(64), 0, nullptr, ga.p, gb.p, alog.p, dtb.p, gout.p, bout.p, H, H);
  wait_idle();
  for (int h = 0; h < H; ++h) {
    double g, beta;
    gdnref::gates(a[h], b[h], al[h], 0.0, g, beta);
    EXPECT_NEAR(gout[h], g, 4e-7 * std::fabs(g) + 1e-30) << h;
    EXPECT_NEAR(bout[h], beta, 1e-7) << h;
    EXPECT_LE(gout[h], 0.0f);
  }
  // Above the threshold softplus is the identity, exactly.
  EXPECT_EQ(gout[7], -std::exp(0.1f) * 60.0f);
}

// Random convolved rows: q and k heads L2-normalised as the kernels leave
// them, v in [-1, 1].
std::vector<float> random_rows(const GdnDims& d, int P, Rng& r) {
  const int64_t C = d.channels();
  std::vector<float> rows = r.vec(size_t(P * C), -1.0f, 1.0f);
  for (int p = 0; p < P; ++p) {
    std::vector<double> u = widen(rows.data() + p * C, size_t(C));
    gdnref::l2norm_qk(d, u.data());
    for (int64_t i = 0; i < 2 * d.qk_width(); ++i) rows[p * C + i] = float(u[i]);
  }
  return rows;
}

TEST_P(GdnKernels, DeltaRuleStep) {
  const GdnDims d = GetParam().dims();
  Rng r(13);
  const int64_t C = d.channels();
  Dev<float> row(C), g(d.value_heads), beta(d.value_heads), S(d.state_floats());
  std::vector<float> u = random_rows(d, 1, r);
  std::vector<float> gv = r.vec(d.value_heads, -1.0f, 0.0f), bv = r.vec(d.value_heads, 0.0f, 1.0f);
  std::vector<float> Sv = r.vec(d.state_floats(), -0.5f, 0.5f);
  row.fill(u);
  g.fill(gv);
  beta.fill(bv);
  S.fill(Sv);
  float* v = row.p + d.v_offset();
  tolvex::k_gdn_step_launch(dim3(d.value_heads), dim3(512), 0, nullptr, row.p, row.p + d.k_offset(), v, g.p, beta.p,
                            S.p, v, d.key_dim, d.value_dim, d.value_heads, d.key_heads);
  wait_idle();
  std::vector<double> Sr = widen(Sv.data(), Sv.size()), ud = widen(u.data(), u.size());
  std::vector<double> gd = widen(gv.data(), gv.size()), bd = widen(bv.data(), bv.size());
  std::vector<double> o = gdnref::delta(d, Sr, ud.data(), gd.data(), bd.data());
  // Sums over Dk key values of terms below 1 (measured: below 5e-7).
  EXPECT_LT(rel_err(S.p, Sr.data(), Sr.size()), 4e-6);
  EXPECT_LT(rel_err(v, o.data(), o.size()), 4e-6);
}

TEST_P(GdnKernels, GatedNormF32AndBf16) {
  const GdnDims d = GetParam().dims();
  Rng r(14);
  const int64_t Z = d.z_width();
  const int rows = 3;
  // o rows laid out like the qkv rows (stride C), z rows packed (stride Z).
  const int64_t C = d.channels();
  Dev<float> o(rows * C), z(rows * Z), w(d.value_dim), out(rows * C);
  Dev<uint16_t> outb(rows * Z);
  std::vector<float> ov = r.vec(rows * C, -3.0f, 3.0f), zv = r.vec(rows * Z, -4.0f, 4.0f);
  std::vector<float> wv = r.vec(d.value_dim, 0.5f, 1.5f);
  o.fill(ov);
  z.fill(zv);
  w.fill(wv);
  const dim3 grid(d.value_heads, rows), block(d.value_dim);
  tolvex::k_gdn_gatednorm_launch<false>(grid, block, 0, nullptr, o.p, z.p, w.p, out.p, d.value_dim, d.eps, C, Z,
                                        nullptr);
  tolvex::k_gdn_gatednorm_launch<true>(grid, block, 0, nullptr, o.p, z.p, w.p, nullptr, d.value_dim, d.eps, C, Z,
                                       outb.p);
  wait_idle();
  for (int p = 0; p < rows; ++p) {
    std::vector<double> od = widen(ov.data() + p * C, size_t(Z));
    gdnref::gated_norm(d, od.data(), widen(zv.data() + p * Z, size_t(Z)).data(), wv.data());
    EXPECT_LT(rel_err(out.p + p * C, od.data(), size_t(Z)), 2e-6) << "row " << p;
    // The bf16 rows (packed, Z apart) are the f32 results rounded once.
    for (int64_t i = 0; i < Z; ++i)
      ASSERT_EQ(outb[p * Z + i], tolvex::f32_to_bf16(out[p * C + i])) << "row " << p << " i=" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GdnKernels, ::testing::ValuesIn(kShapes), shape_name);

// The convolution and the gated norm keep the one-value f32 statements' bits
// whatever lanes run them: the old one-channel loops, restated here, against
// the kernels, over channel counts and head widths that are and are not
// multiples of sixteen (and under sixteen), with the output in place and apart.
float silu_one(float t) { return t / (1.0f + std::exp(-t)); }

void conv_one(const float* in, const float* w, float* state, float* out, int64_t C, int width) {
  const int keep = width - 1;
  for (int64_t c = 0; c < C; ++c) {
    const float xn = in[c];
    float* st = state + c;
    float acc = 0.0f;
    for (int j = 0; j < width; ++j) acc = acc + w[c * width + j] * (j < keep ? st[j * C] : xn);
    for (int j = 0; j + 1 < keep; ++j) st[j * C] = st[(j + 1) * C];
    if (keep > 0) st[(keep - 1) * C] = xn;
    out[c] = silu_one(acc);
  }
}

void expect_same_bits(const float* got, const float* want, size_t n, const char* what) {
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(std::memcmp(got + i, want + i, sizeof(float)), 0)
        << what << " " << i << ": " << got[i] << " vs " << want[i];
}

TEST(GdnKernelBits, ConvolutionEqualsOneChannelAtATime) {
  struct Case {
    int64_t C;
    int width;
    bool in_place;
  };
  for (const Case c : {Case{138, 4, true}, Case{4096, 4, true}, Case{9000, 4, false}, Case{7, 3, false},
                       Case{33, 2, true}, Case{16, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.C << " channels, width " << c.width << (c.in_place ? ", in place" : ""));
    Rng r(31);
    const int64_t C = c.C, hist = C * (c.width - 1);
    Dev<float> w{size_t(C * c.width)}, state{size_t(std::max<int64_t>(hist, 1))}, in{size_t(C)}, out{size_t(C)};
    w.fill(r.vec(w.n, -0.5f, 0.5f));
    std::vector<float> st_one = r.vec(state.n, -2.0f, 2.0f);
    state.fill(st_one);
    std::vector<float> out_one(static_cast<size_t>(C));
    // Three tokens, the last with sums large enough that exp(-acc) leaves the
    // lanes' table range.
    for (int t = 0; t < 3; ++t) {
      std::vector<float> x = r.vec(size_t(C), t == 2 ? -60.0f : -1.0f, t == 2 ? 60.0f : 1.0f);
      in.fill(x);
      float* o = c.in_place ? in.p : out.p;
      tolvex::k_gdn_conv_launch(dim3(uint32_t((C + 255) / 256)), dim3(256), 0, nullptr, in.p, w.p, state.p, o,
                                int(C), c.width);
      wait_idle();
      conv_one(x.data(), w.p, st_one.data(), out_one.data(), C, c.width);
      expect_same_bits(o, out_one.data(), size_t(C), "output");
      expect_same_bits(state.p, st_one.data(), size_t(hist), "history");
    }
  }
}

TEST(GdnKernelBits, GatedNormEqualsOneValueAtATime) {
  struct Case {
    int heads, head_dim;
  };
  for (const Case c : {Case{16, 128}, Case{3, 33}, Case{2, 7}, Case{5, 24}}) {
    SCOPED_TRACE(testing::Message() << c.heads << " heads of " << c.head_dim);
    Rng r(32);
    const int d = c.head_dim;
    const int64_t Z = int64_t(c.heads) * d, stride = Z + 40;  // o rows wider than the heads
    Dev<float> o{size_t(stride)}, z{size_t(Z)}, w{size_t(d)}, out{size_t(stride)};
    Dev<uint16_t> outb{size_t(Z)};
    std::vector<float> ov = r.vec(o.n, -3.0f, 3.0f), zv = r.vec(z.n, -4.0f, 4.0f);
    zv[0] = -100.0f;
    zv[1] = 95.0f;
    o.fill(ov);
    z.fill(zv);
    w.fill(r.vec(w.n, 0.5f, 1.5f));
    const float eps = 1e-6f;
    std::vector<float> want(static_cast<size_t>(Z));
    for (int h = 0; h < c.heads; ++h) {
      const float* oh = ov.data() + int64_t(h) * d;
      float ss = 0.0f;
      for (int j = 0; j < d; ++j) ss = ss + oh[j] * oh[j];
      const float rr = 1.0f / std::sqrt(ss / float(d) + eps);
      for (int j = 0; j < d; ++j) want[size_t(h) * d + j] = oh[j] * rr * w[size_t(j)] * silu_one(zv[size_t(h) * d + j]);
    }
    const dim3 grid(uint32_t(c.heads)), block(uint32_t(std::min(d, 1024)));
    tolvex::k_gdn_gatednorm_launch<false>(grid, block, 0, nullptr, o.p, z.p, w.p, out.p, d, eps, stride, Z, nullptr);
    tolvex::k_gdn_gatednorm_launch<true>(grid, block, 0, nullptr, o.p, z.p, w.p, nullptr, d, eps, stride, Z, outb.p);
    wait_idle();
    expect_same_bits(out.p, want.data(), size_t(Z), "f32");
    for (int64_t i = 0; i < Z; ++i) ASSERT_EQ(outb[size_t(i)], tolvex::f32_to_bf16(want[size_t(i)])) << "bf16 " << i;
    // In place, as the layer runs it.
    tolvex::k_gdn_gatednorm_launch<false>(grid, block, 0, nullptr, o.p, z.p, w.p, o.p, d, eps, stride, Z, nullptr);
    wait_idle();
    expect_same_bits(o.p, want.data(), size_t(Z), "in place");
  }
}

// ---- the one-token layer ---------------------------------------------------------

class GdnDecodeLayer : public ::testing::TestWithParam<Shape> {};

TEST_P(GdnDecodeLayer, SeveralTokensCarryTheState) {
  Layer L(GetParam().dims(), 256, 21);
  gdnref::State st(L.d);
  for (int t = 0; t < 6; ++t) {
    std::vector<float> xv = L.r.vec(L.hidden, -1.0f, 1.0f);
    L.x.fill(xv);
    tolvex::gdn_decode_layer(L.args());
    wait_idle();
    std::vector<double> y = L.ref_token(st, xv);
    // Projections (f32 sums over 256 columns), the step (sums over Dk) and
    // the norm compound to below 1e-6 of the result's scale (measured); the
    // history holds the f32 projections.
    EXPECT_LT(rel_err(L.y.p, y.data(), y.size()), 5e-6) << "token " << t;
    EXPECT_LT(rel_err(L.S.p, st.S.data(), st.S.size()), 5e-6) << "token " << t;
    EXPECT_LT(rel_err(L.convst.p, st.conv.data(), st.conv.size()), 2e-6) << "token " << t;
  }
}

// Strong decay: exp(A_log) up to 20 and a + dt_bias around 10 give log decays
// of tens to hundreds per token; the state is then nearly the last update
// alone, and nothing overflows.
TEST_P(GdnDecodeLayer, StrongDecay) {
  Layer L(GetParam().dims(), 256, 22, 2.0f, 3.0f);
  L.small.dt_bias.fill(std::vector<float>(L.d.value_heads, 10.0f));
  gdnref::State st(L.d);
  for (int t = 0; t < 4; ++t) {
    std::vector<float> xv = L.r.vec(L.hidden, -1.0f, 1.0f);
    L.x.fill(xv);
    tolvex::gdn_decode_layer(L.args());
    wait_idle();
    std::vector<double> y = L.ref_token(st, xv);
    ASSERT_TRUE(all_finite(L.S.p, L.S.n));
    ASSERT_TRUE(all_finite(L.g.p, L.g.n));
    for (int h = 0; h < L.d.value_heads; ++h) EXPECT_LT(L.g[h], -50.0f);
    EXPECT_LT(rel_err(L.y.p, y.data(), y.size()), 5e-6) << "token " << t;
    EXPECT_LT(rel_err(L.S.p, st.S.data(), st.S.size()), 5e-6) << "token " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GdnDecodeLayer, ::testing::ValuesIn(kShapes), shape_name);

TEST(GdnDecodeLayerLaunches, OrderAndGridsFollowTheShape) {
  const GdnDims d = kShapes[0].dims();
  Layer L(d, 256, 23);
  Trace tr;
  tolvex::gdn_decode_layer(L.args());
  wait_idle();
  const std::vector<std::string> kernels = {"k_gdn_conv", "k_l2norm_qk", "k_gdn_gates", "k_gdn_step",
                                            "k_gdn_gatednorm<false>"};
  std::vector<std::string> seen;
  for (auto& n : tr.names())
    if (n.rfind("k_gdn", 0) == 0 || n.rfind("k_l2norm", 0) == 0) seen.push_back(n);
  EXPECT_EQ(seen, kernels);
  // Projections: the four products of x (bf16 here) in one launch before
  // the convolution, the output projection last.
  const auto names = tr.names();
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_EQ(names.size(), kernels.size() + 2);
  EXPECT_EQ(names.front(), "k_bf16_gemv_n");
  EXPECT_EQ(tr.find("k_bf16_gemv_n")->grid.x, uint32_t((d.channels() + 2 * d.value_heads + d.z_width() + 15) / 16));
  EXPECT_EQ(pos("k_gdn_conv"), 1);
  EXPECT_EQ(names.back(), "k_bf16_gemv");
  EXPECT_EQ(tr.find("k_gdn_conv")->grid.x, uint32_t((d.channels() + 255) / 256));
  EXPECT_EQ(tr.find("k_l2norm_qk")->grid.x, uint32_t(d.key_heads));
  EXPECT_EQ(tr.find("k_gdn_step")->grid.x, uint32_t(d.value_heads));
  EXPECT_EQ(tr.find("k_gdn_gatednorm<false>")->grid.x, uint32_t(d.value_heads));
  for (auto& rec : tr.rec) EXPECT_TRUE(rec.accepted) << rec.name;
}

TEST(GdnDecodeLayerGraph, CapturedTokensReplayLikeEagerOnes) {
  const GdnDims d = kShapes[1].dims();
  Layer eager(d, 256, 24), graphed(d, 256, 24);
  hipStream_t s = nullptr;
  ASSERT_EQ(hipStreamCreateWithFlags(&s, hipStreamNonBlocking), hipSuccess);
  graphed.ctx.stream = s;
  hipGraph_t graph = nullptr;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeThreadLocal), hipSuccess);
  tolvex::gdn_decode_layer(graphed.args());
  ASSERT_EQ(hipStreamEndCapture(s, &graph), hipSuccess);
  hipGraphExec_t exec = nullptr;
  ASSERT_EQ(hipGraphInstantiate(&exec, graph), hipSuccess);
  graphed.ctx.stream = nullptr;
  Rng r(5);
  for (int t = 0; t < 3; ++t) {
    std::vector<float> xv = r.vec(256, -1.0f, 1.0f);
    eager.x.fill(xv);
    graphed.x.fill(xv);
    tolvex::gdn_decode_layer(eager.args());
    ASSERT_EQ(hipGraphLaunch(exec, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    wait_idle();
    EXPECT_TRUE(same_bits(eager.y.p, graphed.y.p, eager.y.n)) << "token " << t;
    EXPECT_TRUE(same_bits(eager.S.p, graphed.S.p, eager.S.n)) << "token " << t;
  }
  (void)hipGraphExecDestroy(exec);
  (void)hipGraphDestroy(graph);
  (void)hipStreamDestroy(s);
}

}  // namespace

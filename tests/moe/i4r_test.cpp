// i4r experts: the 128-point rotation (orthogonal, self-inverse, the
// reference's transform), the GEMV and LUT routes against a dense reference
// built from the logical weight W = diag(sv) Hn W' Hn diag(su), and the
// one-token layer on i4r experts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "batched_fixtures.h"

using namespace moetest;

namespace {

// Rows of 128-groups through the normalised transform, in double.
void hadamard_rows(std::vector<double>& m, int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r) ref::hadamard128(m.data() + r * cols, cols);
}

// The logical matrices of experts [0, E): rows x cols each (outs x ins).
std::vector<double> logical(const Weight& w, const std::vector<float>& su, const std::vector<float>& sv,
                            int64_t outs) {
  const int64_t rows = int64_t(w.rows), cols = int64_t(w.cols);
  std::vector<double> m(w.W.begin(), w.W.end());
  hadamard_rows(m, rows, cols);  // W' Hn (Hn symmetric)
  // Hn on the output side: columns of each expert's block, in groups of 128 rows.
  std::vector<double> col(static_cast<size_t>(outs));
  for (int64_t e = 0; e < rows / outs; ++e)
    for (int64_t c = 0; c < cols; ++c) {
      for (int64_t i = 0; i < outs; ++i) col[size_t(i)] = m[size_t((e * outs + i) * cols + c)];
      ref::hadamard128(col.data(), outs);
      for (int64_t i = 0; i < outs; ++i) m[size_t((e * outs + i) * cols + c)] = col[size_t(i)];
    }
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) m[size_t(r * cols + c)] *= double(sv[size_t(r % outs)]) * double(su[size_t(c)]);
  return m;
}

}  // namespace

// Hn is orthogonal and its own inverse: rotate_out(rotate_in(x; 1); 1) = x,
// norms are kept, and the values are the reference transform's. f32
// butterflies over 7 levels and one scaling: 1e-6 of the group's norm.
TEST(I4r, RotationIsTheOrthogonalReferenceTransform) {
  const int n = 512, rows = 3;
  const auto x = tolvex::tools::random_floats(size_t(n) * rows, 5, 2.0f);
  const auto su = tolvex::tools::random_floats(size_t(n), 6, 1.0f);
  std::vector<float> ones(size_t(n), 1.0f), a(size_t(n) * rows), b(size_t(n) * rows), c(size_t(n) * rows);
  std::vector<uint16_t> h(size_t(n) * rows);
  tolvex::v2_rot(nullptr, x.data(), n, a.data(), n, ones.data(), nullptr, n, rows, false);
  tolvex::v2_rot(nullptr, a.data(), n, b.data(), n, nullptr, ones.data(), n, rows, false);
  tolvex::v2_rot(nullptr, x.data(), n, c.data(), n, su.data(), nullptr, n, rows, false);
  tolvex::v2_rot(nullptr, x.data(), n, h.data(), n, su.data(), nullptr, n, rows, true);
  device_sync();
  for (int r = 0; r < rows; ++r)
    for (int g = 0; g < n / 128; ++g) {
      double nx = 0, na = 0;
      for (int i = 0; i < 128; ++i) {
        const size_t at = size_t(r) * n + size_t(g) * 128 + size_t(i);
        nx += double(x[at]) * x[at];
        na += double(a[at]) * a[at];
      }
      EXPECT_NEAR(std::sqrt(na), std::sqrt(nx), 1e-6 * std::sqrt(nx));
      for (int i = 0; i < 128; ++i) {
        const size_t at = size_t(r) * n + size_t(g) * 128 + size_t(i);
        ASSERT_NEAR(b[at], x[at], 1e-6 * std::sqrt(nx)) << at;
      }
    }
  for (int r = 0; r < rows; ++r) {
    const ref::Vec xr(x.begin() + r * n, x.begin() + (r + 1) * n), s(su.begin(), su.end());
    const ref::Vec want = ref::rotate_in(xr, s);
    const ref::Vec back = ref::rotate_out(want, ref::Vec(size_t(n), 1.0));
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(c[size_t(r) * n + i], want[size_t(i)], 1e-5) << i;
      // The f16 copy is the f32 result rounded once (2^-11 relative).
      ASSERT_NEAR(tolvex::half_to_f32(h[size_t(r) * n + i]), want[size_t(i)], 1e-3 * std::fabs(want[size_t(i)]) + 1e-6);
      ASSERT_NEAR(back[size_t(i)], double(su[size_t(i)]) * double(x[size_t(r) * n + i]), 1e-9);
    }
  }
}

// The GEMV route, the LUT route and a dense product with the logical weights
// agree (tolerances as in the layer tests: f32 5e-5, f16 1.5e-3 of the row's
// scale).
TEST(I4r, GemvAndLutRoutesMatchTheLogicalWeight) {
  BatchedLayer L(512, 16, 10, 128, 64, true, 1000);
  const int H = 512, F = 128, K = 10, P = 24;
  const std::vector<double> gu = logical(L.gate_up, L.gu_su, L.gu_sv, 2 * F);
  const std::vector<double> dn = logical(L.down, L.dn_su, L.dn_sv, H);
  for (bool naive : {true, false}) {
    SCOPED_TRACE(naive ? "gemv" : "lut");
    tolvex::MoeBatchedSwitches sw;
    sw.naive = naive;
    auto a = L.args(P, sw);
    tolvex::MoePlan plan;
    a.plan_out = &plan;
    tolvex::moe_batched_layer(a);
    device_sync();
    EXPECT_EQ(plan.route, naive ? tolvex::MoeRoute::I4rGemv : tolvex::MoeRoute::I4rLut);
    const double rel = naive ? 5e-5 : 1.5e-3;
    for (int r = 0; r < P; ++r) {
      const auto rr = L.ref_row(r);
      const double gs = 1.0 / (1.0 + std::exp(-double(L.sgb[size_t(r)])));
      std::vector<double> y(static_cast<size_t>(H), 0.0), h(static_cast<size_t>(F));
      for (int s = 0; s < K; ++s) {
        const int e = rr.route.ids[size_t(s)];
        for (int j = 0; j < F; ++j) {
          double g = 0, u = 0;
          for (int c = 0; c < H; ++c) {
            const double xv = L.xb[size_t(r) * H + size_t(c)];
            g += gu[(size_t(e) * 2 * F + size_t(j)) * H + size_t(c)] * xv;
            u += gu[(size_t(e) * 2 * F + size_t(F + j)) * H + size_t(c)] * xv;
          }
          h[size_t(j)] = ref::silu(g) * u;
        }
        for (int o = 0; o < H; ++o) {
          double v = 0;
          for (int j = 0; j < F; ++j) v += dn[(size_t(e) * H + size_t(o)) * F + size_t(j)] * h[size_t(j)];
          y[size_t(o)] += rr.route.weights[size_t(s)] * v;
        }
      }
      for (int o = 0; o < H; ++o) {
        const double want = y[size_t(o)] + gs * L.eyb[size_t(r) * H + size_t(o)];
        ASSERT_NEAR(L.yb[size_t(r) * H + size_t(o)], want, rel * rr.scale + 1e-6) << "row " << r << " out " << o;
      }
    }
  }
}

// The one-token layer on i4r experts: the routed sum in the logical basis
// plus the gated shared expert (f32 products: 5e-5 of the scale).
TEST(I4r, OneTokenLayer) {
  BatchedLayer L(512, 16, 10, 128, 4, true, 1100);
  const int H = 512, E = 16, F = 128;
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "ordered");
    DevBuf<float> router_out(E), topw(kTopkSlots), guv(kTopkSlots * 2 * F), hid(kTopkSlots * F), ey(H), acc(H), sg(1),
        y(H);
    DevBuf<int> topids(kTopkSlots);
    tolvex::ProductCtx ctx;
    tolvex::MoeDecodeArgs a;
    a.ctx = &ctx;
    a.layer = 1;
    a.shape = L.shape;
    a.router = L.router.view;
    a.gate_up = L.gate_up.view;
    a.down = L.down.view;
    a.shared = {L.sh_gate.view, L.sh_up.view, L.sh_down.view, L.sh_gatew.view};
    a.x = L.xb.data();
    a.y = y.p;
    a.buf = {router_out.p, topids.p, topw.p, guv.p, hid.p, ey.p, acc.p, sg.p};
    a.down_atomic = atomic;
    a.shared_gate_fused = true;  // asked for; i4r adds the gate after the rotation
    a.int4_codebook = L.cb.data();
    Trace tr;
    tolvex::moe_decode_layer(a);
    device_sync();
    EXPECT_EQ(tr.count(atomic ? "k_q4cp_gemv_gd<2>" : "k_q4cp_gemv_gd_topk_h16<10, 2>"), 1) << tr.names();
    EXPECT_EQ(tr.count("k_i4r_mid<float, false>"), 1);
    EXPECT_EQ(tr.count("k_v2_rot<float, false>"), 2);
    // Compare as row 0 of the batched fixture.
    std::copy(router_out.p, router_out.p + E, L.routerb.begin());
    std::copy(topids.p, topids.p + kTopkSlots, L.topidsb.begin());
    std::copy(topw.p, topw.p + kTopkSlots, L.topwb.begin());
    std::copy(ey.p, ey.p + H, L.eyb.begin());
    L.sgb[0] = sg.p[0];
    L.check_shared(1);
    L.check_rows(1, y.p, 5e-5, 5e-6, "decode");
  }
}

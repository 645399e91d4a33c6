// A plain double-precision gated delta net, written for clarity: the
// convolution, the L2 norm, the gates, the delta rule and the gated norm, one
// row at a time, with the engine's conventions (tap order, state layout, head
// map, which of q and k carries 1/sqrt(Dk), plain norm weight).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "attention/gdn.h"

namespace gdnref {

using tolvex::GdnDims;

inline double silu(double t) { return t / (1.0 + std::exp(-t)); }
inline double softplus(double t) { return t > 20.0 ? t : std::log1p(std::exp(t)); }

// The layer's state in double: S[h][i][j] and the convolution history
// hist[j][c] (j = 0 the oldest).
struct State {
  std::vector<double> S, conv;
  explicit State(const GdnDims& d) : S(size_t(d.state_floats()), 0.0), conv(size_t(d.conv_state_floats()), 0.0) {}
  State(const GdnDims& d, const float* S0, const float* c0) : State(d) {
    for (size_t i = 0; i < S.size(); ++i) S[i] = S0[i];
    for (size_t i = 0; i < conv.size(); ++i) conv[i] = c0[i];
  }
};

// One input row of C channels through the convolution; the history advances.
inline std::vector<double> conv(const GdnDims& d, const float* w, std::vector<double>& hist, const double* x) {
  const int64_t C = d.channels();
  const int K = d.conv_width;
  std::vector<double> u(static_cast<size_t>(C));
  for (int64_t c = 0; c < C; ++c) {
    double acc = 0;
    for (int j = 0; j < K; ++j) acc += double(w[c * K + j]) * (j < K - 1 ? hist[j * C + c] : x[c]);
    u[c] = silu(acc);
    for (int j = 0; j + 1 < K - 1; ++j) hist[j * C + c] = hist[(j + 1) * C + c];
    if (K > 1) hist[(K - 2) * C + c] = x[c];
  }
  return u;
}

inline void l2norm(double* x, int n, double scale) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  const double f = scale / std::sqrt(ss + 1e-6);
  for (int i = 0; i < n; ++i) x[i] *= f;
}

// q and k heads of a convolved row, in place.
inline void l2norm_qk(const GdnDims& d, double* u) {
  for (int h = 0; h < d.key_heads; ++h) {
    l2norm(u + h * d.key_dim, d.key_dim, 1.0 / std::sqrt(double(d.key_dim)));
    l2norm(u + d.k_offset() + h * d.key_dim, d.key_dim, 1.0);
  }
}

inline void gates(double a, double b, double A_log, double dt_bias, double& g, double& beta) {
  g = -std::exp(A_log) * softplus(a + dt_bias);
  beta = 1.0 / (1.0 + std::exp(-b));
}

// The delta rule for one row: u holds normalised q, k and v; gate and beta
// per value head. Returns o (Hv x Dv).
inline std::vector<double> delta(const GdnDims& d, std::vector<double>& S, const double* u, const double* g,
                                 const double* beta) {
  const int Dk = d.key_dim, Dv = d.value_dim, grp = d.group();
  std::vector<double> o(size_t(d.z_width()));
  std::vector<double> e(Dv);
  for (int h = 0; h < d.value_heads; ++h) {
    const double* q = u + (h / grp) * Dk;
    const double* k = u + d.k_offset() + (h / grp) * Dk;
    const double* v = u + d.v_offset() + h * Dv;
    double* Sh = S.data() + int64_t(h) * Dk * Dv;
    const double eg = std::exp(g[h]);
    for (int64_t i = 0; i < int64_t(Dk) * Dv; ++i) Sh[i] *= eg;
    for (int j = 0; j < Dv; ++j) {
      double kv = 0;
      for (int i = 0; i < Dk; ++i) kv += Sh[i * Dv + j] * k[i];
      e[j] = beta[h] * (v[j] - kv);
    }
    for (int i = 0; i < Dk; ++i)
      for (int j = 0; j < Dv; ++j) Sh[i * Dv + j] += k[i] * e[j];
    for (int j = 0; j < Dv; ++j) {
      double acc = 0;
      for (int i = 0; i < Dk; ++i) acc += Sh[i * Dv + j] * q[i];
      o[h * Dv + j] = acc;
    }
  }
  return o;
}

inline void gated_norm(const GdnDims& d, double* o, const double* z, const float* w) {
  const int Dv = d.value_dim;
  for (int h = 0; h < d.value_heads; ++h) {
    double* oh = o + h * Dv;
    double ss = 0;
    for (int j = 0; j < Dv; ++j) ss += oh[j] * oh[j];
    const double r = 1.0 / std::sqrt(ss / Dv + double(d.eps));
    for (int j = 0; j < Dv; ++j) oh[j] = oh[j] * r * double(w[j]) * silu(z[h * Dv + j]);
  }
}

// Per-layer small weights.
struct Small {
  const float* conv_w;
  const float* A_log;
  const float* dt_bias;
  const float* norm;
};

// One row after the projections: qkv (C), a, b (Hv), z (Z) -> the gated-norm
// output (Z). Also returns the convolved, normalised row and the gates.
struct RowOut {
  std::vector<double> u, g, beta, o_raw, o;  // o_raw: the delta rule's output before the gated norm
};
inline RowOut row(const GdnDims& d, const Small& w, State& st, const double* qkv, const double* a, const double* b,
                  const double* z) {
  RowOut r;
  r.u = conv(d, w.conv_w, st.conv, qkv);
  l2norm_qk(d, r.u.data());
  r.g.resize(d.value_heads);
  r.beta.resize(d.value_heads);
  for (int h = 0; h < d.value_heads; ++h) gates(a[h], b[h], w.A_log[h], w.dt_bias[h], r.g[h], r.beta[h]);
  r.o = delta(d, st.S, r.u.data(), r.g.data(), r.beta.data());
  r.o_raw = r.o;
  gated_norm(d, r.o.data(), z, w.norm);
  return r;
}

}  // namespace gdnref

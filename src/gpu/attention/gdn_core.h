// The arithmetic every gdn kernel shares, written once so that the one-token
// kernels, the per-row route and the batched kernels round alike: a batched
// pass and the same rows decoded one by one differ only where a route
// reassociates the recurrence (the chunked scans).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "attention/gdn.h"
#include "matmul/simd.h"
#include "weights/scalar.h"

namespace tolvex::gdn {

using mm::v16f;

// The L2 norm's epsilon (inside the root), whatever the model's norm epsilon.
constexpr float kL2Eps = 1e-6f;

inline float silu(float t) { return t / (1.0f + std::exp(-t)); }

// Vector lanes over a contiguous index range: f is called as
// f.template operator()<V>(j) with V = v16f for j, j+1, ..., j+15, and with
// V = float for the tail. Each lane does the same operations in the same
// order, so a value never depends on which lane computed it.
template <class V>
inline V ld(const float* p) {
  if constexpr (std::is_same_v<V, float>) {
    return *p;
  } else {
    return mm::loadf(p);
  }
}
inline void st(float* p, float v) { *p = v; }
inline void st(float* p, v16f v) { mm::storef(p, v); }

template <class F>
inline void lanes(int64_t begin, int64_t end, F&& f) {
  int64_t j = begin;
  for (; j + 16 <= end; j += 16) f.template operator()<v16f>(j);
  for (; j < end; ++j) f.template operator()<float>(j);
}

template <class V>
constexpr int lane_width = std::is_same_v<V, float> ? 1 : 16;

// Dot product in f32: sixteen partial sums (element i to lane i mod 16), the
// lanes added in order, then the tail.
inline float dot(const float* a, const float* b, int n) {
  v16f acc = v16f{};
  int i = 0;
  for (; i + 16 <= n; i += 16) acc = acc + mm::loadf(a + i) * mm::loadf(b + i);
  float s = 0.0f;
  for (int l = 0; l < 16; ++l) s = s + acc[l];
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// A thread's scratch (the block-local memory of a kernel), grown on first use
// and kept: at least n floats, 64-byte aligned. `slot` tells apart the
// buffers one body holds at once.
float* scratch(int slot, int64_t n);

// ---- one channel, one head ------------------------------------------------------

// Convolution output of channel c: taps j ascending, x(j) the input at tap j
// (j = width - 1 the newest), then SiLU.
template <class X>
inline float conv_channel(const float* wc, int width, X&& x) {
  float acc = 0.0f;
  for (int j = 0; j < width; ++j) acc = acc + wc[j] * x(j);
  return silu(acc);
}

// In place: x * (1/sqrt(sum x^2 + eps)) * scale, the factor formed once.
inline void l2norm_head(float* x, int d, float scale) {
  float ss = 0.0f;
  for (int i = 0; i < d; ++i) ss = ss + x[i] * x[i];
  const float f = (1.0f / std::sqrt(ss + kL2Eps)) * scale;
  for (int i = 0; i < d; ++i) x[i] = x[i] * f;
}

inline float softplus(float t) { return t > 20.0f ? t : std::log1p(std::exp(t)); }

inline void gates(float a, float b, float A_log, float dt_bias, float& g, float& beta) {
  g = -std::exp(A_log) * softplus(a + dt_bias);
  beta = 1.0f / (1.0f + std::exp(-b));
}

// o * (1/sqrt(mean(o^2) + eps)) * w * SiLU(z), left to right. out may be o.
inline void gated_norm_head(const float* o, const float* z, const float* w, int d, float eps, float* out,
                            uint16_t* out_bf16) {
  float ss = 0.0f;
  for (int j = 0; j < d; ++j) ss = ss + o[j] * o[j];
  const float r = 1.0f / std::sqrt(ss / float(d) + eps);
  for (int j = 0; j < d; ++j) {
    const float y = o[j] * r * w[j] * silu(z[j]);
    if (out) out[j] = y;
    if (out_bf16) out_bf16[j] = f32_to_bf16(y);
  }
}

// The two above over a row, sixteen values a step on the wide lanes when
// their expf gives the library's values (the same operations, so the same
// bits), one value at a time otherwise:
//   conv_row        channels [c0, c1) of the convolution of input row r
//                   (input rows of stride C follow the Kc - 1 history rows in
//                   state; input index r - (Kc - 1) + j at tap j, negative
//                   ones from the history) into o[0 .. c1 - c0)
//   gated_norm_row  gated_norm_head
void conv_row(const float* in, const float* w, const float* state, float* o, int64_t C, int width, int64_t r,
              int64_t c0, int64_t c1);
void gated_norm_row(const float* o, const float* z, const float* w, int d, float eps, float* out, uint16_t* out_bf16);

// One row of the delta rule on one head's Dk x Dv state, vectorised over the
// value index: S <- exp(g) S; e = beta (v - S^T k); S += k e^T; o = S^T q
// (o skipped when null; it may be v). Each sum over the key index runs in
// ascending order. kv is 2 x Dv floats of scratch.
inline void step_head(const float* q, const float* k, const float* v, float g, float beta, float* S, float* o,
                      int dk, int dv, float* kv) {
  const float eg = std::exp(g);
  std::memset(kv, 0, sizeof(float) * size_t(dv));
  for (int i = 0; i < dk; ++i) {
    float* s = S + int64_t(i) * dv;
    const float ki = k[i];
    lanes(0, dv, [&]<class V>(int64_t j) {
      const V x = ld<V>(s + j) * eg;
      st(s + j, x);
      st(kv + j, ld<V>(kv + j) + x * ki);
    });
  }
  // kv becomes e.
  lanes(0, dv, [&]<class V>(int64_t j) { st(kv + j, (ld<V>(v + j) - ld<V>(kv + j)) * beta); });
  if (!o) {
    for (int i = 0; i < dk; ++i) {
      float* s = S + int64_t(i) * dv;
      const float ki = k[i];
      lanes(0, dv, [&]<class V>(int64_t j) { st(s + j, ld<V>(s + j) + ld<V>(kv + j) * ki); });
    }
    return;
  }
  float* acc = kv + dv;
  std::memset(acc, 0, sizeof(float) * size_t(dv));
  for (int i = 0; i < dk; ++i) {
    float* s = S + int64_t(i) * dv;
    const float ki = k[i], qi = q[i];
    lanes(0, dv, [&]<class V>(int64_t j) {
      const V x = ld<V>(s + j) + ld<V>(kv + j) * ki;
      st(s + j, x);
      st(acc + j, ld<V>(acc + j) + x * qi);
    });
  }
  std::memcpy(o, acc, sizeof(float) * size_t(dv));
}

// ---- chunked scan -----------------------------------------------------------------

// The rows of one (chunk, value head): rows r0 .. r0 + n - 1 of the pass.
struct ChunkRows {
  const float* rows;  // row block (q, k, v)
  int64_t stride;     // its row stride
  const float* gate;  // Hv per row
  const float* beta;
  int head, key_head;
  int r0, n;
  const GdnDims* d;
  const float* q(int t) const { return rows + int64_t(r0 + t) * stride + int64_t(key_head) * d->key_dim; }
  const float* k(int t) const { return q(t) + d->k_offset(); }
  const float* v(int t) const {
    return rows + int64_t(r0 + t) * stride + d->v_offset() + int64_t(head) * d->value_dim;
  }
  float g(int t) const { return gate[int64_t(r0 + t) * d->value_heads + head]; }
  float b(int t) const { return beta[int64_t(r0 + t) * d->value_heads + head]; }
};

// Where the intra results of one (chunk, head) live; C is the chunk capacity.
struct ChunkBlocks {
  float* Ut;   // C x Dv
  float* W;    // C x Dk
  float* M;    // C x C
  float* gam;  // C
};
inline ChunkBlocks chunk_blocks(float* base, int C, const GdnDims& d) {
  ChunkBlocks b;
  b.Ut = base;
  b.W = b.Ut + int64_t(C) * d.value_dim;
  b.M = b.W + int64_t(C) * d.key_dim;
  b.gam = b.M + int64_t(C) * C;
  return b;
}
inline int64_t chunk_block_floats(int C, const GdnDims& d) {
  return int64_t(C) * (d.value_dim + d.key_dim + C + 1);
}

enum class Intra { Substitute, Inverse, BlockedInverse };

// The state-free part of a chunk (Ut, W, M, gamma); scratch holds n x n floats
// (2 n x n for the inverse forms).
void intra_chunk(const ChunkRows& c, int C, const ChunkBlocks& out, Intra how, float* scratch);

// The chunk applied to one head's state over the value columns [j0, j1): its
// outputs (over the v places of out_rows, laid out like the rows) and the
// outgoing state. scratch holds n x (j1 - j0 + 1 + Dk) + Dk floats.
void inter_chunk(const ChunkRows& c, int C, const ChunkBlocks& in, float* S, float* out_rows, int j0, int j1,
                 float* scratch);

}  // namespace tolvex::gdn

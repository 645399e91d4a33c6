// Arithmetic shared by the sparse-attention and indexer kernels, written once
// so that every kernel (and every route of a kernel) rounds alike:
//  - zero-centred RMSNorm, x * r * (1 + w) with r = 1/sqrt(mean(x^2) + eps);
//  - f32 dot products in 8 interleaved partial sums (the device's lane
//    pattern, and what the CPU vectorises), combined pairwise;
//  - rotation of the first rot_dims of one head at a position, pairs
//    (k, k + rot_dims/2), angles P * tab.inv[k] in f64, cos/sin rounded to
//    f32 and scaled by tab.mscale (the same steps as `k_rope`), with the
//    rotary table the kernel was given;
//  - physical addressing of token rows (256 a page) and indexer groups (64 a
//    page) through the page table;
//  - the indexer's group score and the order key the selectors rank by.
#pragma once

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/kv_pages.h"
#include "model/rope.h"
#include "weights/scalar.h"

namespace tolvex::attn {

inline float to_f32(float v) { return v; }
inline float to_f32(uint16_t v) { return bf16_to_f32(v); }

// Sum of a[i] * b[i] in f32: lane l adds the products i = l (mod 8) in
// ascending i, then the lanes combine as ((0+1)+(2+3))+((4+5)+(6+7)).
template <class T>
inline float dot8(const float* a, const T* b, int n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] += a[i + l] * to_f32(b[i + l]);
  for (int l = 0; i + l < n; ++l) acc[l] += a[i + l] * to_f32(b[i + l]);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// One tile of nt scores s[0..nt) folded into a running flash state: the max m,
// the denominator l and the D accumulators a, rescaled when the max rises;
// v(t) is value row t (f32 or bf16 values, widened exactly).
template <class ValueRow>
inline void flash_tile(const float* s, int nt, float& m, float& l, float* a, int D, const ValueRow& v) {
  float mn = m;
  for (int t = 0; t < nt; ++t) mn = std::max(mn, s[t]);
  if (mn > m) {
    const float f = std::exp(m - mn);
    l *= f;
    for (int i = 0; i < D; ++i) a[i] *= f;
    m = mn;
  }
  for (int t = 0; t < nt; ++t) {
    const float e = std::exp(s[t] - mn);
    l += e;
    const auto* vr = v(t);
    for (int i = 0; i < D; ++i) a[i] += e * to_f32(vr[i]);
  }
}

// y = zc(x; w) over n values; y may be x.
inline void zc_norm(const float* x, const float* w, float* y, int n, float eps) {
  const float ss = dot8(x, x, n);
  const float r = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (int i = 0; i < n; ++i) y[i] = x[i] * r * (1.0f + w[i]);
}

// Rotates dims [0, rot_dims) of one head in place at rotary position P with
// the table's frequencies and scale (tab is read only when there is a pair).
inline void rotate_head(float* x, int rot_dims, int P, const RopeTable* tab) {
  const int half = rot_dims / 2;
  if (half <= 0) return;
  const float m = tab->mscale;
  for (int k = 0; k < half; ++k) {
    const double angle = static_cast<double>(P) * tab->inv[k];
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    rope_rotate(x[k], x[k + half], c, s, m);
  }
}

// Physical row of logical token row p of a KV section.
inline int64_t kv_phys_row(int p, const int32_t* ptab) {
  if (!ptab) return p;
  return int64_t(ptab[p / kKvPageTokens]) * kKvPageTokens + p % kKvPageTokens;
}

// Entry of indexer group g within its section.
inline int64_t ik_phys(int g, const int32_t* ptab) {
  if (!ptab) return g;
  return int64_t(ptab[g / kKvPageIndexKeys]) * kKvPageIndexKeys + g % kKvPageIndexKeys;
}

// Complete 4-token groups a row at position p may select from.
inline int64_t complete_groups(int64_t p) { return p >= 0 ? (p + 1) / 4 : 0; }

// Group score from the raw layout (`heads` runs of ncand dot products):
// the sum over heads, in head order, of max(0, d), with the device's fmax
// rule: a NaN dot product counts as 0.
inline float group_score(const float* raw, int64_t ncand, int heads, int64_t g) {
  float s = 0.0f;
  for (int h = 0; h < heads; ++h) {
    const float d = raw[int64_t(h) * ncand + g];
    s += d > 0.0f ? d : 0.0f;
  }
  return s;
}

// Unsigned key that orders scores as the selection ranks them: larger score,
// larger key; both zeros alike; NaN below every number (key 0).
inline uint32_t score_key(float s) {
  if (s != s) return 0;
  if (s == 0.0f) s = 0.0f;
  const uint32_t b = std::bit_cast<uint32_t>(s);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Radix select over the keys: the topk-th largest key 8 bits at a time, then
// every key above it and the first ties (smallest ids) at it.
inline int64_t pick_radix(const uint32_t* keys, int64_t nc, int topk, int32_t* o) {
  uint32_t prefix = 0, mask = 0;
  int64_t need = topk;
  for (int shift = 24; shift >= 0; shift -= 8) {
    int64_t hist[256] = {};
    for (int64_t g = 0; g < nc; ++g)
      if ((keys[g] & mask) == prefix) ++hist[(keys[g] >> shift) & 255u];
    int digit = 255;
    for (; digit > 0; --digit) {
      if (hist[digit] >= need) break;
      need -= hist[digit];
    }
    prefix |= uint32_t(digit) << shift;
    mask |= 255u << shift;
  }
  int64_t n = 0;
  for (int64_t g = 0; g < nc; ++g)
    if (keys[g] > prefix || (keys[g] == prefix && need-- > 0)) o[n++] = int32_t(g);
  return n;
}

}  // namespace tolvex::attn

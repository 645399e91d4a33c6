// Pieces the MoE kernel files share: the f32 activation functions, 4-bit
// expert row decoding, the 128-point rotations of the i4r format, the i4r
// row dot of the GEMV kernels and the bf16 hyper-connection write of one row.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "matmul/rowdot.h"
#include "weights/scalar.h"

namespace tolvex::moeimpl {

// silu(g) = g / (1 + e^-g) and sigmoid(t) = 1 / (1 + e^-t) in f32; every MoE
// kernel that applies them calls these, so fused and separate forms round alike.
inline float silu_f32(float g) { return g / (1.0f + std::exp(-g)); }
inline float sigmoid_f32(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// A 4-bit expert weight as the tile kernels read it: codes two a byte (even
// column in the low nibble), one f16 scale per `group` columns at
// row * stride + 2 * (c / group), values codebook[code] * scale (exact in f32).
// group 32: q4cp; group 128: i4r (codebook -8..7).
struct Q4Rows {
  const uint8_t* codes = nullptr;
  const uint8_t* scales = nullptr;
  const float* codebook = nullptr;
  uint64_t stride = 0;
  int group = 32;
  uint64_t K = 0;  // columns
  // Rows [r0, r0 + n) into dst (n x K f32).
  void decode(uint64_t r0, int n, float* dst) const {
    for (int i = 0; i < n; ++i) {
      const uint64_t r = r0 + uint64_t(i);
      const uint8_t* cr = codes + r * (K / 2);
      const uint8_t* sr = scales + r * stride;
      float* d = dst + uint64_t(i) * K;
      for (uint64_t g = 0; g < K / uint64_t(group); ++g) {
        uint16_t hs;
        std::memcpy(&hs, sr + 2 * g, 2);
        const float s = half_to_f32(hs);
        const uint64_t c0 = g * uint64_t(group);
        for (uint64_t c = c0; c < c0 + uint64_t(group); c += 2) {
          const uint8_t by = cr[c / 2];
          d[c] = codebook[by & 15] * s;
          d[c + 1] = codebook[by >> 4] * s;
        }
      }
    }
  }
};

inline const float kInvSqrt128 = float(1.0 / std::sqrt(128.0));

// Walsh-Hadamard butterflies over 128 values, strides 1, 2, ..., 64,
// (a, b) -> (a + b, a - b) in f32 (the ht format's order).
inline void fwht128_f32(float* v) {
  for (int h = 1; h < 128; h *= 2)
    for (int i = 0; i < 128; i += 2 * h)
      for (int j = i; j < i + h; ++j) {
        const float a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
}
// v = Hn (su . v): the side vector first, then the normalised transform.
inline void rot_in128(float* v, const float* su) {
  for (int i = 0; i < 128; ++i) v[i] = su[i] * v[i];
  fwht128_f32(v);
  for (int i = 0; i < 128; ++i) v[i] = v[i] * kInvSqrt128;
}
// v = sv . (Hn v).
inline void rot_out128(float* v, const float* sv) {
  fwht128_f32(v);
  for (int i = 0; i < 128; ++i) v[i] = sv[i] * (v[i] * kInvSqrt128);
}

// The fused middle step of one pair: gu holds 2F gate_up outputs in the
// rotated basis (modified in place); h receives F values for the down weight.
// Group c of the gate half and group c of the up half give group c of h, so
// a kernel may do it one 128-group at a time.
inline void i4r_mid_group(float* g, float* u, const float* gu_sv_g, const float* gu_sv_u, const float* dn_su,
                          float* h) {
  rot_out128(g, gu_sv_g);
  rot_out128(u, gu_sv_u);
  for (int i = 0; i < 128; ++i) h[i] = silu_f32(g[i]) * u[i];
  rot_in128(h, dn_su);
}

// The batched hyper-connection write of one row on bf16 streams:
// R[s][j] = bf16(R[s][j] + c_s y[j]), c_s = 2 / (1 + e^(-w4[s] / 4)).
inline void hc_write_row(const float* w4, uint16_t* R, const float* y, int H, int S) {
  for (int s = 0; s < S; ++s) {
    const float c = 2.0f / (1.0f + std::exp(-0.25f * w4[s]));
    uint16_t* rs = R + uint64_t(s) * uint64_t(H);
    for (int j = 0; j < H; ++j) rs[j] = f32_to_bf16(bf16_to_f32(rs[j]) + c * y[j]);
  }
}

// i4r row dot for the GEMV kernels: codes u - 8 through the value table, one
// f16 scale per 128 columns; the same walk and summation order as the q4cp
// row dot (x split by `mm::split_x`), the scale applied per 32-column group.
struct RowI4r {
  const uint8_t* codes;
  const uint8_t* scales;
  const float* codebook;
  uint64_t K;
  uint64_t stride;
  template <int P>
  void dot(uint64_t r, const float* xs, float* out) const {
    using namespace mm;
#if defined(TVX_AVX2_BODY)
    // The same operations on sixteen lanes as two AVX2 registers, the codes
    // looked up in the codebook's byte planes (mm::nibble_lookup).
    return dot_avx2<P>(r, xs, out);
#endif
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const v16f cb = loadf(codebook);
    v16f acc[P] = {};
    const uint64_t G = K / 32;
    for (uint64_t g = 0; g < G; ++g) {
      v16i b = load_u8(crow + 16 * g);
      v16f we = lookup16(cb, b & 15), wo = lookup16(cb, b >> 4);
      v16f s = splat(f16_at(srow + 2 * (g / 4)));
      for (int p = 0; p < P; ++p) {
        const float* xp = xs + p * (32 * G) + 32 * g;
        v16f t = we * loadf(xp) + wo * loadf(xp + 16);
        acc[p] += s * t;
      }
    }
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
#if defined(TVX_AVX2_BODY)
  template <int P>
  void dot_avx2(uint64_t r, const float* xs, float* out) const {
    using namespace mm;
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const NibbleTable tb = nibble_table(codebook);
    V2 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    const uint64_t G = K / 32;
    for (uint64_t g = 0; g < G; ++g) {
      __m256 w[4];  // even columns (lanes 0-7, 8-15), then odd ones
      nibble_lookup(tb, nibbles_split(crow + 16 * g), w);
      const __m256 s = _mm256_set1_ps(f16_at(srow + 2 * (g / 4)));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const float* xp = xs + p * (32 * G) + 32 * g;
        const __m256 tl = _mm256_add_ps(_mm256_mul_ps(w[0], _mm256_loadu_ps(xp)), _mm256_mul_ps(w[2], _mm256_loadu_ps(xp + 16)));
        const __m256 th = _mm256_add_ps(_mm256_mul_ps(w[1], _mm256_loadu_ps(xp + 8)), _mm256_mul_ps(w[3], _mm256_loadu_ps(xp + 24)));
        acc[p].lo = _mm256_add_ps(acc[p].lo, _mm256_mul_ps(s, tl));
        acc[p].hi = _mm256_add_ps(acc[p].hi, _mm256_mul_ps(s, th));
      }
    }
    for (int p = 0; p < P; ++p) {
      alignas(64) float v[16];
      v2_store(v, acc[p]);
      out[p] = hsum(loadf(v));
    }
  }
#endif
};

}  // namespace tolvex::moeimpl

// Sixteen-lane helpers of the tower's kernels: fp16 conversions (the
// hardware's round-to-nearest-even where the build targets AVX-512, the same
// rule in scalar code otherwise) and an exponential for the softmax.
#pragma once

#include <cstdint>
#include <cstring>

#include "matmul/simd.h"
#include "vision/vit_math.h"

namespace tolvex::vit {

using mm::v16f;
using mm::v16h;
using mm::v16i;

inline v16h to_fp16(v16f x) {
#if defined(__AVX512F__)
  __m512 a;
  std::memcpy(&a, &x, 64);
  const __m256i h = _mm512_maskz_cvtps_ph(0xFFFF, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  v16h r;
  std::memcpy(&r, &h, 32);
  return r;
#else
  v16h r;
  for (int i = 0; i < 16; ++i) r[i] = vit_fp16(x[i]);
  return r;
#endif
}

inline v16f from_fp16(v16h h) {
#if defined(__AVX512F__)
  __m256i a;
  std::memcpy(&a, &h, 32);
  const __m512 f = _mm512_maskz_cvtph_ps(0xFFFF, a);
  v16f r;
  std::memcpy(&r, &f, 64);
  return r;
#else
  v16f r;
  for (int i = 0; i < 16; ++i) r[i] = vit_fp16_to_f32(h[i]);
  return r;
#endif
}

inline v16h load_h(const uint16_t* p) {
  v16h h;
  std::memcpy(&h, p, 32);
  return h;
}
inline void store_h(uint16_t* p, v16h h) { std::memcpy(p, &h, 32); }

inline float hsum(v16f v) {
  float s = 0.0f;
  for (int i = 0; i < 16; ++i) s += v[i];
  return s;
}

// e^x for x <= 0 (a softmax argument), within about 2 ulp: x = n ln 2 + r,
// e^r by its polynomial, 2^n by the exponent field; below -87 it is 0.
inline v16f exp_neg(v16f x) {
  const v16f lo = mm::splat(-87.0f);
  const v16i under = x < lo;
  x = x < lo ? lo : x;
  v16f fx = x * 1.44269504088896341f + 0.5f;
  v16f fl = __builtin_convertvector(__builtin_convertvector(fx, v16i), v16f);
  fl = fx < fl ? fl - 1.0f : fl;  // floor
  x = x - fl * 0.693359375f;
  x = x - fl * -2.12194440e-4f;
  const v16f z = x * x;
  v16f y = mm::splat(1.9875691500e-4f);
  y = y * x + 1.3981999507e-3f;
  y = y * x + 8.3334519073e-3f;
  y = y * x + 4.1665795894e-2f;
  y = y * x + 1.6666665459e-1f;
  y = y * x + 5.0000001201e-1f;
  y = y * z + x + 1.0f;
  const v16i n = __builtin_convertvector(fl, v16i);
  const v16i bits = (n + 127) << 23;
  v16f p;
  std::memcpy(&p, &bits, 64);
  y = y * p;
  return under ? mm::splat(0.0f) : y;
}

}  // namespace tolvex::vit

// Sixteen-lane vectors for the CPU bodies of the product kernels. GCC's vector
// extensions lower to the widest unit the build targets (AVX-512 where present,
// pairs of AVX2 registers otherwise), so the lane order of every sum is fixed by
// the source, not by the instruction set: results are the same on any machine.
// Without AVX-512 GCC keeps these 64-byte values in memory between operations;
// the primitives below take AVX2 forms there (the same lanes, the same
// roundings), and the hot loops hold their lanes in AVX2 registers themselves
// (rowdot.h's V2).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tolvex::mm {

typedef float v16f __attribute__((vector_size(64)));
typedef int32_t v16i __attribute__((vector_size(64)));
typedef uint32_t v16u __attribute__((vector_size(64)));
typedef uint8_t v16b __attribute__((vector_size(16)));
typedef int8_t v16sb __attribute__((vector_size(16)));
typedef uint16_t v16h __attribute__((vector_size(32)));

inline v16f splat(float f) { return v16f{} + f; }

#if !defined(__AVX512F__) && defined(__AVX2__) && defined(__FMA__)
// Without AVX-512 a sixteen-lane vector is two AVX2 registers: its halves and
// back (lane order kept).
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
inline __m256 lo_half(v16f v) { return __m256(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)); }
inline __m256 hi_half(v16f v) { return __m256(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15)); }
inline __m256i lo_half(v16i v) { return __m256i(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)); }
inline __m256i hi_half(v16i v) { return __m256i(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15)); }
inline v16f join(__m256 lo, __m256 hi) {
  return __builtin_shufflevector(v8f(lo), v8f(hi), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
inline v16i join(__m256i lo, __m256i hi) {
  return __builtin_shufflevector(v8i(lo), v8i(hi), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#define TVX_SIMD_AVX2 1
#endif

inline v16f loadf(const float* p) {
  v16f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storef(float* p, v16f v) { std::memcpy(p, &v, sizeof v); }

// bf16 -> f32 is a bit placement, exact.
inline v16f load_bf16(const uint16_t* p) {
  v16h h;
  std::memcpy(&h, p, sizeof h);
  v16u u = __builtin_convertvector(h, v16u) << 16;
  return (v16f)u;
}

// An activation row of f32 or bf16 values, widened exactly.
inline v16f loadx(const float* p) { return loadf(p); }
inline v16f loadx(const uint16_t* p) { return load_bf16(p); }
inline float x_at(const float* p, uint64_t i) { return p[i]; }
inline float x_at(const uint16_t* p, uint64_t i) {
  uint32_t u = uint32_t(p[i]) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Sixteen bytes widened to 32-bit lanes (zero- or sign-extended).
inline v16i load_u8(const uint8_t* p) {
#if defined(__AVX512F__)
  __m512i w = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  v16i r;
  std::memcpy(&r, &w, 64);
  return r;
#elif defined(TVX_SIMD_AVX2)
  return join(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
#else
  v16b b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, v16i);
#endif
}
inline v16i load_s8(const int8_t* p) {
#if defined(__AVX512F__)
  __m512i w = _mm512_maskz_cvtepi8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  v16i r;
  std::memcpy(&r, &w, 64);
  return r;
#elif defined(TVX_SIMD_AVX2)
  return join(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
              _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
#else
  v16sb b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, v16i);
#endif
}
inline v16i widen_u8(v16b b) {
#if defined(__AVX512F__)
  __m128i x;
  std::memcpy(&x, &b, 16);
  __m512i w = _mm512_maskz_cvtepu8_epi32(0xFFFF, x);
  v16i r;
  std::memcpy(&r, &w, 64);
  return r;
#elif defined(TVX_SIMD_AVX2)
  const __m128i x = __m128i(b);
  return join(_mm256_cvtepu8_epi32(x), _mm256_cvtepu8_epi32(_mm_srli_si128(x, 8)));
#else
  return __builtin_convertvector(b, v16i);
#endif
}

// Lane i holds byte p[i / 2] (each of 8 bytes twice), widened.
inline v16i load_u8_pairs(const uint8_t* p) {
#if defined(__AVX512F__)
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  b = _mm_shuffle_epi8(b, _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
  __m512i w = _mm512_maskz_cvtepu8_epi32(0xFFFF, b);
  v16i r;
  std::memcpy(&r, &w, 64);
  return r;
#elif defined(TVX_SIMD_AVX2)
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return join(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(b, _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0))),
              _mm256_cvtepu8_epi32(_mm_shuffle_epi8(b, _mm_setr_epi8(4, 4, 5, 5, 6, 6, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0))));
#else
  v16i r;
  for (int i = 0; i < 16; ++i) r[i] = p[i / 2];
  return r;
#endif
}

// a x b + c with one rounding per lane.
inline v16f fma16(v16f a, v16f b, v16f c) {
#if defined(__AVX512F__)
  __m512 x, y, z;
  std::memcpy(&x, &a, 64);
  std::memcpy(&y, &b, 64);
  std::memcpy(&z, &c, 64);
  __m512 r = _mm512_fmadd_ps(x, y, z);
  v16f o;
  std::memcpy(&o, &r, 64);
  return o;
#elif defined(TVX_SIMD_AVX2)
  return join(_mm256_fmadd_ps(lo_half(a), lo_half(b), lo_half(c)), _mm256_fmadd_ps(hi_half(a), hi_half(b), hi_half(c)));
#else
  v16f r;
  for (int i = 0; i < 16; ++i) r[i] = __builtin_fmaf(a[i], b[i], c[i]);
  return r;
#endif
}

// Sixteen small non-negative lanes as floats (signed conversion: exact below 2^24).
inline v16f to_f(v16i v) { return __builtin_convertvector(v, v16f); }

// Even and odd lanes of the 32 values a|b: the column split of nibble formats
// (even columns in low nibbles, odd columns in high nibbles).
inline v16f even_of(v16f a, v16f b) {
  return __builtin_shuffle(a, b, v16i{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
}
inline v16f odd_of(v16f a, v16f b) {
  return __builtin_shuffle(a, b, v16i{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31});
}

// 16-entry table lookup (the q4cp codebook).
inline v16f lookup16(v16f table, v16i idx) {
#if defined(TVX_SIMD_AVX2)
  // Each half looked up in both halves of the table, the one bit 3 names kept
  // (the blend takes the sign bit, where the shift puts bit 3).
  const __m256 t0 = lo_half(table), t1 = hi_half(table);
  auto half = [&](__m256i i) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(t0, i), _mm256_permutevar8x32_ps(t1, i),
                            _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
  };
  return join(half(lo_half(idx)), half(hi_half(idx)));
#else
  return __builtin_shuffle(table, idx);
#endif
}

// Gather from a larger table.
inline v16f gather(const float* table, v16i idx) {
#if defined(__AVX512F__)
  __m512i i;
  std::memcpy(&i, &idx, 64);
  __m512 r = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, i, table, 4);
  v16f out;
  std::memcpy(&out, &r, 64);
  return out;
#elif defined(TVX_SIMD_AVX2)
  return join(_mm256_i32gather_ps(table, lo_half(idx), 4), _mm256_i32gather_ps(table, hi_half(idx), 4));
#else
  v16f out;
  for (int l = 0; l < 16; ++l) out[l] = table[idx[l]];
  return out;
#endif
}

// Fixed pairwise reduction of the 16 lanes.
inline float hsum(v16f v) {
  float t[8];
  for (int i = 0; i < 8; ++i) t[i] = v[i] + v[i + 8];
  float u[4];
  for (int i = 0; i < 4; ++i) u[i] = t[i] + t[i + 4];
  float a = u[0] + u[2], b = u[1] + u[3];
  return a + b;
}

// y[i] = y[i] + a·x[i] for i in [0, n): a product then a sum (two roundings,
// as the one-value statement rounds), sixteen lanes a step.
inline void axpy(float a, const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) storef(y + i, loadf(y + i) + a * loadf(x + i));
  for (; i < n; ++i) y[i] = y[i] + a * x[i];
}

}  // namespace tolvex::mm

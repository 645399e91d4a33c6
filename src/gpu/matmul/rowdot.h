// The per-format row dot: one weight row against P activation rows. Every
// single-row and multi-row product kernel of a format computes its rows with
// this one routine, so `gemv` and `gemvmr` agree bit for bit, whatever kernel
// instance (lane count, rows per block) the host picked: on the CPU the lane
// split of a GPU kernel is only a work split, never a different sum.
//
// Summation order (fixed, independent of P): sixteen f32 lane accumulators
// walk the row in column order; a quantised group first forms its own lane sums
// and then adds scale x group sum to the accumulators (the "scale x sum of
// code x x" of the group formats); the lanes are reduced pairwise at the end.
// Element values are the format's exact f32 values: code x scale is exact for
// every 8- and 6-bit code with an f16 scale, so adding the minimum or offset is
// the only rounding, as in a fused multiply-add.
#pragma once

#include <cstdint>

#include "matmul/simd.h"
#if defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif
#include "weights/scalar.h"

namespace tolvex::mm {

// The half rule; the hardware conversion where it gives the same value (every
// input but a NaN, whose payload the rule drops).
inline float f16_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
#if defined(__F16C__)
  if ((h & 0x7C00u) != 0x7C00u || (h & 0x3FFu) == 0) return _cvtsh_ss(h);
#endif
  return half_to_f32(h);
}

// Activation rows rearranged for the nibble formats: each 32-column group as
// its 16 even columns then its 16 odd columns, widened to f32. The values are
// the same; only the order in memory changes, so the sums are unchanged.
template <class XT>
void split_x(const XT* x, uint64_t ldx, int P, uint64_t K, float* out) {
  const uint64_t G = K / 32;
  for (int p = 0; p < P; ++p)
    for (uint64_t g = 0; g < G; ++g) {
      const XT* src = x + p * ldx + 32 * g;
      v16f a = loadx(src), b = loadx(src + 16);
      storef(out + p * (32 * G) + 32 * g, even_of(a, b));
      storef(out + p * (32 * G) + 32 * g + 16, odd_of(a, b));
    }
}

// bf16 weight, row-major, any column count.
struct RowBf16 {
  static constexpr bool kSplitX = false;
  const uint16_t* w;
  uint64_t K;
  template <int P, class XT>
  void dot(uint64_t r, const XT* x, uint64_t ldx, float* out) const {
    const uint16_t* row = w + r * K;
    v16f acc[P] = {};
    uint64_t c = 0;
    for (; c + 16 <= K; c += 16) {
      v16f wv = load_bf16(row + c);
      for (int p = 0; p < P; ++p) acc[p] += wv * loadx(x + p * ldx + c);
    }
    for (int p = 0; p < P; ++p) {
      float s = hsum(acc[p]);
      for (uint64_t t = c; t < K; ++t) s += bf16_to_f32(row[t]) * x_at(x + p * ldx, t);
      out[p] = s;
    }
  }
};

// q4cp: codebook[code] x scale per 32-column group; whole groups only (the
// columns past the last whole group have no scale and count as zero).
struct RowQ4cp {
  const uint8_t* codes;   // data + 64
  const uint8_t* scales;  // data + 64 + rows*cols/2
  const float* codebook;  // data
  uint64_t K;
  uint64_t stride;        // scale row stride in bytes
  static constexpr bool kSplitX = true;
  // xs: split rows (split_x), row stride 32 * (K / 32).
  template <int P>
  void dot(uint64_t r, const float* xs, float* out) const {
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const v16f cb = loadf(codebook);
    v16f acc[P] = {};
    const uint64_t G = K / 32;
    for (uint64_t g = 0; g < G; ++g) {
      v16i b = load_u8(crow + 16 * g);
      v16f we = lookup16(cb, b & 15), wo = lookup16(cb, b >> 4);
      v16f s = splat(f16_at(srow + 2 * g));
      for (int p = 0; p < P; ++p) {
        const float* xp = xs + p * (32 * G) + 32 * g;
        v16f t = we * loadf(xp) + wo * loadf(xp + 16);
        acc[p] += s * t;
      }
    }
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
};

// q8g32: signed codes, one f16 scale per 32 consecutive elements of the
// flattened tensor. When cols is not a multiple of 32 the groups straddle rows
// and the row is walked element by element.
struct RowQ8g32 {
  static constexpr bool kSplitX = false;
  const int8_t* codes;
  const uint8_t* scales;
  uint64_t K;
  template <int P, class XT>
  void dot(uint64_t r, const XT* x, uint64_t ldx, float* out) const {
    if (K % 32 != 0) return dot_any<P>(r, x, ldx, out);
    const int8_t* crow = codes + r * K;
    const uint8_t* srow = scales + (r * K / 32) * 2;
    v16f acc[P] = {};
    const uint64_t G = K / 32;
    for (uint64_t g = 0; g < G; ++g) {
      v16f w0 = __builtin_convertvector(load_s8(crow + 32 * g), v16f);
      v16f w1 = __builtin_convertvector(load_s8(crow + 32 * g + 16), v16f);
      v16f s = splat(f16_at(srow + 2 * g));
      for (int p = 0; p < P; ++p) {
        const XT* xp = x + p * ldx + 32 * g;
        v16f t = w0 * loadx(xp) + w1 * loadx(xp + 16);
        acc[p] += s * t;
      }
    }
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
  template <int P, class XT>
  void dot_any(uint64_t r, const XT* x, uint64_t ldx, float* out) const {
    for (int p = 0; p < P; ++p) {
      float total = 0.0f, run = 0.0f;
      uint64_t cur = (r * K) / 32;
      for (uint64_t c = 0; c < K; ++c) {
        uint64_t i = r * K + c;
        if (i / 32 != cur) {
          total += f16_at(scales + 2 * cur) * run;
          run = 0.0f;
          cur = i / 32;
        }
        run += float(codes[i]) * x_at(x + p * ldx, c);
      }
      if (K) total += f16_at(scales + 2 * cur) * run;
      out[p] = total;
    }
  }
};

// q8g64: self-contained rows of cols unsigned codes, then an f16 scale and
// minimum per 64 columns; value = code x scale + minimum.
struct RowQ8g64 {
  static constexpr bool kSplitX = false;
  const uint8_t* data;
  uint64_t K;
  template <int P, class XT>
  void dot(uint64_t r, const XT* x, uint64_t ldx, float* out) const {
    const uint64_t G = K / 64;
    const uint8_t* row = data + r * (K + 4 * G);
    const uint8_t* par = row + K;
    v16f acc[P] = {};
    for (uint64_t g = 0; g < G; ++g) {
      v16f s = splat(f16_at(par + 4 * g)), m = splat(f16_at(par + 4 * g + 2));
      for (int q = 0; q < 4; ++q) {
        const uint64_t c = 64 * g + 16 * q;
        v16f w = __builtin_convertvector(load_u8(row + c), v16f) * s + m;
        for (int p = 0; p < P; ++p) acc[p] += w * loadx(x + p * ldx + c);
      }
    }
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
};

// q6g64: rows of `stride` bytes: low nibbles (cols/2 bytes), high 2-bit fields
// (cols/4 bytes), then an f16 scale and offset per 64 columns. cols % 64 == 0.
struct RowQ6g64 {
  const uint8_t* data;
  uint64_t K;
  uint64_t stride;
  static constexpr bool kSplitX = true;
  template <int P>
  void dot(uint64_t r, const float* xs, float* out) const {
    dot_range<P>(r, 0, K / 64, xs, out);
  }
  // Groups [g0, g1) of row r (the split-K pieces); xs as for q4cp.
  template <int P>
  void dot_range(uint64_t r, uint64_t g0, uint64_t g1, const float* xs, float* out) const {
#if defined(__AVX512F__) && defined(__AVX512BW__)
    return dot_range_avx512<P>(r, g0, g1, xs, out);
#endif
    const uint8_t* row = data + r * stride;
    const uint8_t* hi = row + K / 2;
    const uint8_t* par = row + 3 * K / 4;
    const v16i sh{0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4};
    v16f acc[P] = {};
    for (uint64_t g = g0; g < g1; ++g) {
      v16f s = splat(f16_at(par + 4 * g)), o = splat(f16_at(par + 4 * g + 2));
      for (int h = 0; h < 2; ++h) {
        const uint64_t c0 = 64 * g + 32 * h;
        v16i lo = load_u8(row + c0 / 2);
        // High fields: byte c/4 holds columns 4j..4j+3; even column 2i sits at
        // byte i/2, bits 4(i%2); odd column 2i+1 two bits above.
        v16i hv = load_u8_pairs(hi + c0 / 4);
        v16i qe = (lo & 15) | (((hv >> sh) & 3) << 4);
        v16i qo = (lo >> 4) | (((hv >> (sh + 2)) & 3) << 4);
        v16f we = __builtin_convertvector(qe, v16f) * s + o;
        v16f wo = __builtin_convertvector(qo, v16f) * s + o;
        for (int p = 0; p < P; ++p) {
          const float* xp = xs + p * K + c0;
          acc[p] += we * loadf(xp);
          acc[p] += wo * loadf(xp + 16);
        }
      }
    }
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
#if defined(__AVX512F__) && defined(__AVX512BW__)
  // The same values and sums as the portable body, decoded with fewer steps:
  // a half group's eight high-field bytes are two words, word h / 8 serving
  // lane h (even column 2h of the half has its field at bit 4 (h mod 8), the
  // odd column two bits above); code x scale + offset is one fused
  // multiply-add, exact in the product as the portable form is.
  template <int P>
  [[gnu::always_inline]] void dot_range_avx512(uint64_t r, uint64_t g0, uint64_t g1,
                                               const float* xs, float* out) const {
    const uint8_t* row = data + r * stride;
    const uint8_t* hi = row + K / 2;
    const uint8_t* par = row + 3 * K / 4;
    const __m512i word_of = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i shift = _mm512_set_epi32(28, 24, 20, 16, 12, 8, 4, 0, 28, 24, 20, 16, 12, 8, 4, 0);
    const __m512i m0f = _mm512_set1_epi32(0x0F), m30 = _mm512_set1_epi32(0x30);
    __m512 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    for (uint64_t g = g0; g < g1; ++g) {
      uint16_t sh16, oh16;
      std::memcpy(&sh16, par + 4 * g, 2);
      std::memcpy(&oh16, par + 4 * g + 2, 2);
      const __m512 s = _mm512_set1_ps(_cvtsh_ss(sh16)), o = _mm512_set1_ps(_cvtsh_ss(oh16));
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const uint64_t c0 = 64 * g + 32 * h;
        const __m512i lo = _mm512_maskz_cvtepu8_epi32(
            0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c0 / 2)));
        const __m512i hw = _mm512_maskz_permutexvar_epi32(
            0xFFFF, word_of,
            _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi + c0 / 4))));
        const __m512i t = _mm512_maskz_srlv_epi32(0xFFFF, hw, shift);
        // (lo & 15) | (field << 4), (lo >> 4) | (field' << 4)
        const __m512i qe = _mm512_or_si512(_mm512_and_si512(lo, m0f),
                                           _mm512_and_si512(_mm512_maskz_slli_epi32(0xFFFF, t, 4), m30));
        const __m512i qo = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(0xFFFF, lo, 4),
                                                     _mm512_maskz_slli_epi32(0xFFFF, t, 2), m30, 0xF8);
        const __m512 we = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, qe), s, o);
        const __m512 wo = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, qo), s, o);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          const float* xp = xs + p * K + c0;
          acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(we, _mm512_loadu_ps(xp)));
          acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(wo, _mm512_loadu_ps(xp + 16)));
        }
      }
    }
    for (int p = 0; p < P; ++p) {
      v16f a;
      std::memcpy(&a, &acc[p], 64);
      out[p] = hsum(a);
    }
  }
#endif
};

}  // namespace tolvex::mm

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
#if defined(__F16C__) || defined(__AVX512F__) || defined(__SSE__)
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

// Asks for the cache line at p ahead of use. The row dots stream their weight
// rows in sections (codes, then parameters, or two arrays) that the hardware
// prefetcher follows poorly; each asks for the row two rows on as it walks a
// row. A line past the weight's end is only a hint, never a read.
[[gnu::always_inline]] inline void prefetch_line(const uint8_t* p) {
#if defined(__SSE__)
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
#else
  __builtin_prefetch(p);
#endif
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
#if defined(__AVX512F__)
    return dot_avx512<P>(r, xs, out);
#endif
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const v16f cb = loadf(codebook);
    v16f acc[P] = {};
    const uint64_t G = K / 32;
    for (uint64_t g = 0; g < G; ++g) {
      if (g % 4 == 0) prefetch_line(crow + 2 * (K / 2) + 16 * g);
      if (g % 32 == 0) prefetch_line(srow + 2 * stride + 2 * g);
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
#if defined(__AVX512F__)
  // The same sums as the portable body; the scales of sixteen groups are
  // converted at once (the hardware conversion: a NaN scale stays a NaN).
  template <int P>
  [[gnu::always_inline]] void dot_avx512(uint64_t r, const float* xs, float* out) const {
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const __m512 cb = _mm512_loadu_ps(codebook);
    const __m512i m15 = _mm512_set1_epi32(15);
    const uint64_t G = K / 32;
    __m512 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    alignas(64) float sc[16];
    for (uint64_t g0 = 0; g0 < G; g0 += 16) {
      const uint64_t n = G - g0 < 16 ? G - g0 : 16;
      if (n == 16)
        _mm512_store_ps(sc, _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(
                                                              reinterpret_cast<const __m256i*>(srow + 2 * g0))));
      else
        for (uint64_t i = 0; i < n; ++i) sc[i] = f16_at(srow + 2 * (g0 + i));
      prefetch_line(srow + 2 * stride + 2 * g0);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t g = g0 + i;
        if (g % 4 == 0) prefetch_line(crow + 2 * (K / 2) + 16 * g);
        const __m512i b = _mm512_maskz_cvtepu8_epi32(
            0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(crow + 16 * g)));
        const __m512 we = _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_and_si512(b, m15), cb);
        const __m512 wo = _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, b, 4), cb);
        const __m512 sv = _mm512_set1_ps(sc[i]);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          const float* xp = xs + p * (32 * G) + 32 * g;
          const __m512 t = _mm512_add_ps(_mm512_mul_ps(we, _mm512_loadu_ps(xp)),
                                         _mm512_mul_ps(wo, _mm512_loadu_ps(xp + 16)));
          acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(sv, t));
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
    v16f acc[P] = {};
    accum<P>(r, 0, K / 64, x, ldx, acc);
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
  // Groups [g0, g1) of row r added to the lane sums acc: walking the groups
  // in pieces gives the same sums as one walk.
  static constexpr bool kGroupPieces = true;
  static constexpr uint64_t kGroupCols = 64;
  uint64_t groups() const { return K / 64; }
  template <int P, class XT>
  void accum(uint64_t r, uint64_t g0, uint64_t g1, const XT* x, uint64_t ldx, v16f* acc) const {
    const uint64_t G = K / 64;
    const uint8_t* row = data + r * (K + 4 * G);
    const uint8_t* par = row + K;
    const uint8_t* ahead = row + 2 * (K + 4 * G);  // two rows on (see prefetch_line)
    for (uint64_t g = g0; g < g1; ++g) {
      prefetch_line(ahead + 64 * g);
      if (g % 16 == 0) prefetch_line(ahead + K + 4 * g);
      v16f s = splat(f16_at(par + 4 * g)), m = splat(f16_at(par + 4 * g + 2));
      for (int q = 0; q < 4; ++q) {
        const uint64_t c = 64 * g + 16 * q;
        v16f w = __builtin_convertvector(load_u8(row + c), v16f) * s + m;
        for (int p = 0; p < P; ++p) acc[p] += w * loadx(x + p * ldx + c);
      }
    }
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
  // Groups [g0, g1) of row r (the split-K pieces); xs as for q4cp, followed
  // (where kLaneSums) by the lane sums of lane_sums.
  template <int P>
  void dot_range(uint64_t r, uint64_t g0, uint64_t g1, const float* xs, float* out) const {
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && \
    defined(__AVX512VBMI__)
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
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && \
    defined(__AVX512VBMI__)
  static constexpr bool kLaneSums = true;
  // Per input row and group, the sixteen lane sums of the group's split
  // activations (x of lane l over its four columns), at xq[(p G + g) 16 + l]:
  // the offset term of a group is offset x these sums.
  static void lane_sums(const float* xs, int P, uint64_t K, float* xq) {
    const uint64_t G = K / 64;
    for (int p = 0; p < P; ++p)
      for (uint64_t g = 0; g < G; ++g) {
        const float* x = xs + p * K + 64 * g;
        storef(xq + (p * G + g) * 16,
               (loadf(x) + loadf(x + 16)) + (loadf(x + 32) + loadf(x + 48)));
      }
  }
  // A group's value sum factored as scale x (sum of code x x) + offset x (sum
  // of x): the 64 codes are decoded as bytes at once (low nibbles by mask and
  // shift, the 2-bit fields picked by bit offset from the group's sixteen
  // high-field bytes, field of column c at bit 2c), widened, and dotted with
  // the split activations in one fused chain per group.
  template <int P>
  [[gnu::always_inline]] void dot_range_avx512(uint64_t r, uint64_t g0, uint64_t g1,
                                               const float* xs, float* out) const {
    v16f acc[P] = {};
    accum<P>(r, g0, g1, xs, acc);
    for (int p = 0; p < P; ++p) out[p] = hsum(acc[p]);
  }
  // Groups [g0, g1) of row r added to the lane sums vacc: walking the groups
  // in pieces gives the same sums as one walk.
  static constexpr bool kGroupPieces = true;
  template <int P>
  [[gnu::always_inline]] void accum(uint64_t r, uint64_t g0, uint64_t g1, const float* xs,
                                    v16f* vacc) const {
    const uint64_t G = K / 64;
    const float* xq = xs + P * K;
    const uint8_t* row = data + r * stride;
    // The three sections of a row are three short streams the hardware
    // prefetcher follows poorly: each group asks for one line of the row two
    // rows ahead (a row has fewer lines than groups).
    const uint8_t* ahead = 64 * (g1 - g0) >= stride ? row + 2 * stride : nullptr;
    const uint8_t* hi = row + K / 2;
    const uint8_t* par = row + 3 * K / 4;
    // Byte i of 32 takes bits from 4 (i mod 16) - 4 (even columns) or - 2 (odd)
    // of word i / 16, leaving the field at bits 4 and 5.
    alignas(32) static constexpr uint8_t ce[32] = {
        60, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56,
        60, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56};
    alignas(32) static constexpr uint8_t co[32] = {
        62, 2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58,
        62, 2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58};
    const __m256i ctl_e = _mm256_load_si256(reinterpret_cast<const __m256i*>(ce));
    const __m256i ctl_o = _mm256_load_si256(reinterpret_cast<const __m256i*>(co));
    const __m256i m0f = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30);
    __m512 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = (__m512)vacc[p];
    for (uint64_t g = g0; g < g1; ++g) {
      uint16_t sh16, oh16;
      std::memcpy(&sh16, par + 4 * g, 2);
      std::memcpy(&oh16, par + 4 * g + 2, 2);
      const __m512 s = _mm512_set1_ps(_cvtsh_ss(sh16)), o = _mm512_set1_ps(_cvtsh_ss(oh16));
      if (ahead) prefetch_line(ahead + 64 * (g - g0));
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * g));
      const __m256i h = _mm256_permute4x64_epi64(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + 16 * g))),
          0x50);
      const __m256i fe = _mm256_and_si256(_mm256_maskz_multishift_epi64_epi8(0xFFFFFFFFu, ctl_e, h), m30);
      const __m256i fo = _mm256_and_si256(_mm256_maskz_multishift_epi64_epi8(0xFFFFFFFFu, ctl_o, h), m30);
      const __m256i qe = _mm256_ternarylogic_epi32(lo, m0f, fe, 0xEA);  // (lo & 15) | fe
      const __m256i qo = _mm256_ternarylogic_epi32(_mm256_srli_epi16(lo, 4), m0f, fo, 0xEA);
      __m512 q[4];
      q[0] = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_castsi256_si128(qe)));
      q[1] = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_castsi256_si128(qo)));
      q[2] = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_extracti128_si256(qe, 1)));
      q[3] = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_extracti128_si256(qo, 1)));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const float* xp = xs + p * K + 64 * g;
        __m512 t = _mm512_mul_ps(q[0], _mm512_loadu_ps(xp));
        t = _mm512_fmadd_ps(q[1], _mm512_loadu_ps(xp + 16), t);
        t = _mm512_fmadd_ps(q[2], _mm512_loadu_ps(xp + 32), t);
        t = _mm512_fmadd_ps(q[3], _mm512_loadu_ps(xp + 48), t);
        acc[p] = _mm512_fmadd_ps(s, t, acc[p]);
        acc[p] = _mm512_fmadd_ps(o, _mm512_loadu_ps(xq + (p * G + g) * 16), acc[p]);
      }
    }
    for (int p = 0; p < P; ++p) vacc[p] = (v16f)acc[p];
  }
#else
  static constexpr bool kLaneSums = false;
  static void lane_sums(const float*, int, uint64_t, float*) {}
#endif
};

}  // namespace tolvex::mm

#include "matmul/ht.h"

#include <cstring>
#include <vector>

#include "matmul/f16.h"
#include "matmul/simd.h"
#include "platform/cpu_features.h"
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "weights/scalar.h"

namespace tolvex::mm {

float ht_code_value(uint32_t state) {
  const uint32_t y = state * 0x83DCD12Du;
  const uint32_t b = (y & 0xFFu) + ((y >> 8) & 0xFFu) + ((y >> 16) & 0xFFu) + (y >> 24);
  const float v = float(b + 1024u) * 0.00676727294921875f - 10.3828125f;
  return half_to_f32(f32_to_f16(v));
}

const float* ht_code_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (uint32_t s = 0; s < 65536; ++s) t[s] = ht_code_value(s);
    return t;
  }();
  return table.data();
}

namespace {

inline void load_words(const uint8_t* chunk, uint32_t* w) { std::memcpy(w, chunk, 128); }

// Words l0 .. l0+15 of a chunk and the word before each (wrapping to word 31).
struct HalfWords {
  v16u cur, prev;
};
inline HalfWords half_words(const uint32_t* w, int half) {
  HalfWords h;
  std::memcpy(&h.cur, w + 16 * half, 64);
  v16u other;
  std::memcpy(&other, w + 16 * (1 - half), 64);
  // prev[l] = w[16 half + l - 1]: lane 0 takes the last word of the other half.
  h.prev = __builtin_shuffle(h.cur, other, v16u{31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  return h;
}

// States of step k, one word per lane.
inline v16u step_states(const HalfWords& h, int k) {
  v16u s = k == 7 ? h.cur : (h.cur >> (28 - 4 * k)) | (h.prev << (4 + 4 * k));
  return s & 0xFFFFu;
}

// Code values of sixteen states: the byte sum of s x 0x83DCD12D, the exact f32
// affine map, then rounding to f16 (nearest even) and back.
inline v16f code_values(v16u s) {
#if defined(__AVX512F__)
  const v16u y = s * 0x83DCD12Du;
  const v16u t = (y & 0x00FF00FFu) + ((y >> 8) & 0x00FF00FFu);
  const v16u b = (t & 0xFFFFu) + (t >> 16);
  const v16f v = __builtin_convertvector((v16i)(b + 1024u), v16f) * 0.00676727294921875f - 10.3828125f;
  __m512 vv;
  std::memcpy(&vv, &v, 64);
  const __m512 r = _mm512_maskz_cvtph_ps(
      0xFFFF, _mm512_maskz_cvtps_ph(0xFFFF, vv, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  v16f out;
  std::memcpy(&out, &r, 64);
  return out;
#else
  return gather(ht_code_table(), (v16i)s);
#endif
}

#if defined(__x86_64__)
#define TVX_HT_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi2,fma,f16c")))

// True when the CPU runs the wide body (and TOLVEX_CPU_CAP leaves its units).
bool ht_wide_unit() {
#if defined(TOLVEX_NO_WIDE_BODIES)  // a build that checks the portable bodies
  return false;
#else
  static const bool ok = [] {
    const cpu::Features& f = cpu::features();
    return f.avx512_unit() && f.avx512vnni && f.avx512vbmi2;
  }();
  return ok;
#endif
}

// The same sums as the portable body below, in the same order, with the
// decode done in registers:
//  - the 16-bit state of step k is one 16-bit-lane funnel shift of (previous
//    word : word) or (word : word), its upper half zeroed by the lane mask;
//  - the byte sum of s x 0x83DCD12D is one dot product with ones, accumulated
//    onto the bits of 2^23, which makes the sum an f32 2^23 + bytesum;
//  - the affine map is one fused multiply-add, exact: (2^23 + b) x 1774/2^18
//    - 56,771.453125 = b x 1774/2^18 - 3.453125, a multiple of 2^-18 below 4;
//  - the rounding to f16 (nearest even) is Veltkamp's split at 11 bits,
//    g = 8193 v, hi = g + (v - g): three f32 operations that give the f16
//    value exactly for each of the 1,021 values the map takes (all checked),
//    where the conversion to f16 and back would take four.
struct HtConsts {
  __m512i mul, ones, bias;
  __m512 c1, c0, split;
  TVX_HT_WIDE HtConsts()
      : mul(_mm512_set1_epi32(int32_t(0x83DCD12Du))),
        ones(_mm512_set1_epi8(1)),
        bias(_mm512_set1_epi32(0x4B000000)),      // f32 2^23
        c1(_mm512_set1_ps(0.00676727294921875f)),  // 1774 / 2^18
        c0(_mm512_set1_ps(-56771.453125f)),        // -3.453125 - 2^23 x 1774 / 2^18
        split(_mm512_set1_ps(8193.0f)) {}          // 2^13 + 1
};

constexpr __mmask32 kLow16 = 0x55555555u;  // the low 16-bit half of each 32-bit lane

// cur: the sixteen words; hi: each word shifted down by 16; prev: the words before.
template <int K>
[[gnu::always_inline]] TVX_HT_WIDE inline __m512 step_values(const HtConsts& c, __m512i cur, __m512i hi,
                                                             __m512i prev) {
  __m512i s;
  if constexpr (K == 3)
    s = hi;
  else if constexpr (K < 3)
    s = _mm512_maskz_shrdi_epi16(kLow16, hi, prev, 12 - 4 * K);
  else if constexpr (K == 7)
    s = _mm512_maskz_mov_epi16(kLow16, cur);
  else
    s = _mm512_maskz_shrdi_epi16(kLow16, cur, hi, 28 - 4 * K);
  const __m512i y = _mm512_mullo_epi32(s, c.mul);
  const __m512i b = _mm512_dpbusd_epi32(c.bias, y, c.ones);
  const __m512 v = _mm512_fmadd_ps(_mm512_castsi512_ps(b), c.c1, c.c0);
  const __m512 g = _mm512_mul_ps(v, c.split);
  return _mm512_add_ps(g, _mm512_sub_ps(v, g));
}

// B chunks of one column block at once: their rows are distinct, so B
// independent add chains hide the adder latency while every row still sums
// its columns in ascending order, one fused multiply-add per value.
template <int P, int B, int K>
[[gnu::always_inline]] TVX_HT_WIDE inline void step_accum(const HtConsts& c, const __m512i* cur,
                                                          const __m512i* hi, const __m512i* prev,
                                                          const float* zj, __m512 (*a)[P]) {
  __m512 zs[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) zs[p] = _mm512_set1_ps(zj[p * 128 + K]);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) {
    const __m512 v = step_values<K>(c, cur[b], hi[b], prev[b]);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) a[b][p] = _mm512_fmadd_ps(v, zs[p], a[b][p]);
  }
}

template <int P, int B>
[[gnu::always_inline]] TVX_HT_WIDE inline void half_accum(const HtConsts& c, const __m512i* cur,
                                                          const __m512i* prev, const float* zj,
                                                          __m512 (*a)[P]) {
  __m512i hi[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) hi[b] = _mm512_maskz_srli_epi32(0xFFFF, cur[b], 16);
  step_accum<P, B, 0>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 1>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 2>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 3>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 4>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 5>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 6>(c, cur, hi, prev, zj, a);
  step_accum<P, B, 7>(c, cur, hi, prev, zj, a);
}

template <int P>
TVX_HT_WIDE void tile_accum_wide(const uint8_t* tile, const float* z, float* acc) {
  constexpr int B = P == 1 ? 2 : 1;
  const HtConsts c;
  for (int bj = 0; bj < 8; ++bj) {
    for (int bi = 0; bi < 8; bi += B) {
      const uint8_t* chunk = tile + 1024 * bj + 128 * bi;
      __m512 a[B][P];
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) a[b][p] = _mm512_loadu_ps(acc + p * 128 + 16 * (bi + b));
#pragma GCC unroll 2
      for (int half = 0; half < 2; ++half) {
        __m512i cur[B], prev[B];
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
          cur[b] = _mm512_loadu_si512(chunk + 128 * b + 64 * half);
          const __m512i other = _mm512_loadu_si512(chunk + 128 * b + 64 * (1 - half));
          // The word before each word, wrapping: [w31, w0 .. w14] and [w15, w16 .. w30].
          prev[b] = _mm512_maskz_alignr_epi32(0xFFFF, cur[b], other, 15);
        }
        half_accum<P, B>(c, cur, prev, z + 16 * bj + 8 * half, a);
      }
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) _mm512_storeu_ps(acc + p * 128 + 16 * (bi + b), a[b][p]);
    }
  }
}
#endif

template <int P>
void tile_accum(const uint8_t* tile, const float* z, float* acc) {
#if defined(__x86_64__)
  if (ht_wide_unit()) return tile_accum_wide<P>(tile, z, acc);
#endif
  uint32_t w[32];
  for (int bj = 0; bj < 8; ++bj) {
    for (int bi = 0; bi < 8; ++bi) {
      load_words(tile + 1024 * bj + 128 * bi, w);
      v16f a[P];
      for (int p = 0; p < P; ++p) a[p] = loadf(acc + p * 128 + 16 * bi);
      for (int half = 0; half < 2; ++half) {
        const HalfWords hw = half_words(w, half);
        for (int k = 0; k < 8; ++k) {
          v16f v = code_values(step_states(hw, k));
          const int j = 16 * bj + 8 * half + k;
          for (int p = 0; p < P; ++p) a[p] = fma16(v, splat(z[p * 128 + j]), a[p]);
        }
      }
      for (int p = 0; p < P; ++p) storef(acc + p * 128 + 16 * bi, a[p]);
    }
  }
}

}  // namespace

void ht_decode_tile(const uint8_t* tile, float* T) {
  uint32_t w[32];
  for (int bj = 0; bj < 8; ++bj)
    for (int bi = 0; bi < 8; ++bi) {
      load_words(tile + 1024 * bj + 128 * bi, w);
      for (int half = 0; half < 2; ++half) {
        const HalfWords hw = half_words(w, half);
        for (int k = 0; k < 8; ++k) {
          v16f v = code_values(step_states(hw, k));
          const int j = 16 * bj + 8 * half + k;
          for (int l = 0; l < 16; ++l) T[(16 * bi + l) * 128 + j] = v[l];
        }
      }
    }
}

void fwht128(float* v, uint64_t step) {
  for (uint64_t d = 1; d < 128; d <<= 1)
    for (uint64_t x = 0; x < 128; ++x)
      if (!(x & d)) {
        const float a = v[x * step], b = v[(x + d) * step];
        v[x * step] = a + b;
        v[(x + d) * step] = a - b;
      }
}

void ht_tile_accum(const uint8_t* tile, const float* z, float* acc, int P) {
  switch (P) {
    case 1: return tile_accum<1>(tile, z, acc);
    case 2: return tile_accum<2>(tile, z, acc);
    case 3: return tile_accum<3>(tile, z, acc);
    case 4: return tile_accum<4>(tile, z, acc);
    case 5: return tile_accum<5>(tile, z, acc);
    case 6: return tile_accum<6>(tile, z, acc);
    case 7: return tile_accum<7>(tile, z, acc);
    case 8: return tile_accum<8>(tile, z, acc);
  }
}

}  // namespace tolvex::mm

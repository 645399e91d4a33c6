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
// The wide body for every AVX-512 CPU (F/BW/VL), and again with VNNI and VBMI2.
namespace avx512 {
#define TVX_HT_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c")))
#define TVX_HT_VNNI 0
#include "matmul/ht_wide.inc"
#undef TVX_HT_VNNI
#undef TVX_HT_TARGET
}  // namespace avx512
namespace avx512vnni {
#define TVX_HT_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi2,fma,f16c")))
#define TVX_HT_VNNI 1
#include "matmul/ht_wide.inc"
#undef TVX_HT_VNNI
#undef TVX_HT_TARGET
}  // namespace avx512vnni
#endif

#if defined(__AVX2__) && defined(__FMA__) && !defined(__AVX512F__)
// The portable body in a build for AVX2 without AVX-512: its sums on sixteen
// lanes held as two AVX2 registers (GCC keeps its 64-byte vector types in
// memory there), each lane's values in the same order, decoded as the wide
// body decodes them (see ht_wide.inc: the same values).
template <int P>
void tile_accum_port(const uint8_t* tile, const float* z, float* acc) {
  const __m256i mul = _mm256_set1_epi32(int32_t(0x83DCD12Du)), ones8 = _mm256_set1_epi8(1),
                ones16 = _mm256_set1_epi16(1), bias = _mm256_set1_epi32(0x4B000000), low16 = _mm256_set1_epi32(0xFFFF);
  const __m256 c1 = _mm256_set1_ps(0.00676727294921875f), c0 = _mm256_set1_ps(-56771.453125f),
               split = _mm256_set1_ps(8193.0f);
  auto values = [&](__m256i s) {
    const __m256i y = _mm256_mullo_epi32(s, mul);
    const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(y, ones8), ones16), bias);
    const __m256 v = _mm256_fmadd_ps(_mm256_castsi256_ps(b), c1, c0);
    const __m256 g = _mm256_mul_ps(v, split);
    return _mm256_add_ps(g, _mm256_sub_ps(v, g));
  };
  // The chunk's words and the words before them are read straight from the
  // tile (a copy read back at other offsets would wait for its stores to
  // retire): the eight words before words 8 .. 31 start one word earlier, and
  // those before words 0 .. 7 (word 31 first) are a rotation of words 0 .. 7
  // with word 31 blended in.
  const __m256i rot = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  auto words = [](const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  for (int bj = 0; bj < 8; ++bj) {
    for (int bi = 0; bi < 8; ++bi) {
      const uint8_t* chunk = tile + 1024 * bj + 128 * bi;
      __m256 a[P][2];
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) a[p][h] = _mm256_loadu_ps(acc + p * 128 + 16 * bi + 8 * h);
      for (int half = 0; half < 2; ++half) {
        __m256i cur[2], prev[2];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const int i = 2 * half + h;
          cur[h] = words(chunk + 32 * i);
          prev[h] = i > 0 ? words(chunk + 32 * i - 4)
                          : _mm256_blend_epi32(_mm256_permutevar8x32_epi32(cur[h], rot),
                                               _mm256_permutevar8x32_epi32(words(chunk + 96), rot), 0x01);
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
          const int j = 16 * bj + 8 * half + k;
          __m256 v[2];
#pragma GCC unroll 2
          for (int h = 0; h < 2; ++h) {
            const __m256i s = k == 7 ? cur[h]
                                     : _mm256_or_si256(_mm256_srli_epi32(cur[h], 28 - 4 * k),
                                                       _mm256_slli_epi32(prev[h], 4 + 4 * k));
            v[h] = values(_mm256_and_si256(s, low16));
          }
#pragma GCC unroll 8
          for (int p = 0; p < P; ++p) {
            const __m256 zz = _mm256_set1_ps(z[p * 128 + j]);
            a[p][0] = _mm256_fmadd_ps(v[0], zz, a[p][0]);
            a[p][1] = _mm256_fmadd_ps(v[1], zz, a[p][1]);
          }
        }
      }
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) _mm256_storeu_ps(acc + p * 128 + 16 * bi + 8 * h, a[p][h]);
    }
  }
}
#else
template <int P>
void tile_accum_port(const uint8_t* tile, const float* z, float* acc) {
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
#endif

template <int P>
void tile_accum(HtBody body, const uint8_t* tile, const float* z, float* acc) {
#if defined(__x86_64__)
  if (body == HtBody::Avx512Vnni) return avx512vnni::tile_accum_wide<P>(tile, z, acc);
  if (body == HtBody::Avx512) return avx512::tile_accum_wide<P>(tile, z, acc);
#endif
  (void)body;
  tile_accum_port<P>(tile, z, acc);
}

}  // namespace

bool ht_body_runs(HtBody body) {
#if defined(__x86_64__)
  const cpu::Features& f = cpu::features();
  switch (body) {
    case HtBody::Portable: return true;
    case HtBody::Avx512: return f.avx512_unit();
    case HtBody::Avx512Vnni: return f.avx512_unit() && f.avx512vnni && f.avx512vbmi2;
  }
  return false;
#else
  return body == HtBody::Portable;
#endif
}

HtBody ht_body() {
#if defined(TOLVEX_NO_WIDE_BODIES)  // a build that checks the portable bodies
  return HtBody::Portable;
#else
  static const HtBody body = ht_body_runs(HtBody::Avx512Vnni) ? HtBody::Avx512Vnni
                             : ht_body_runs(HtBody::Avx512)   ? HtBody::Avx512
                                                              : HtBody::Portable;
  return body;
#endif
}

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
  ht_tile_accum_with(ht_body(), tile, z, acc, P);
}

void ht_tile_accum_with(HtBody body, const uint8_t* tile, const float* z, float* acc, int P) {
  switch (P) {
    case 1: return tile_accum<1>(body, tile, z, acc);
    case 2: return tile_accum<2>(body, tile, z, acc);
    case 3: return tile_accum<3>(body, tile, z, acc);
    case 4: return tile_accum<4>(body, tile, z, acc);
    case 5: return tile_accum<5>(body, tile, z, acc);
    case 6: return tile_accum<6>(body, tile, z, acc);
    case 7: return tile_accum<7>(body, tile, z, acc);
    case 8: return tile_accum<8>(body, tile, z, acc);
  }
}

}  // namespace tolvex::mm

#include "matmul/ht.h"

#include <cstring>
#include <vector>

#include "matmul/f16.h"
#include "matmul/simd.h"
#if defined(__AVX512F__)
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

template <int P>
void tile_accum(const uint8_t* tile, const float* z, float* acc) {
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
          for (int p = 0; p < P; ++p) a[p] += v * splat(z[p * 128 + j]);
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

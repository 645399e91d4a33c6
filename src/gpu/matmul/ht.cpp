#include "matmul/ht.h"

#include <cstring>
#include <vector>

#include "matmul/f16.h"
#include "matmul/simd.h"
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

// States of step k of words l0 .. l0+15 of a chunk, one word per lane.
inline v16i step_states(const uint32_t* w, int half, int k) {
  v16u cur, prev;
  std::memcpy(&cur, w + 16 * half, 64);
  for (int l = 0; l < 16; ++l) prev[l] = w[(16 * half + l + 31) & 31];
  v16u s = k == 7 ? cur : (cur >> (28 - 4 * k)) | (prev << (4 + 4 * k));
  return (v16i)(s & 0xFFFFu);
}

template <int P>
void tile_accum(const uint8_t* tile, const float* z, float* acc) {
  const float* tab = ht_code_table();
  uint32_t w[32];
  for (int bj = 0; bj < 8; ++bj) {
    for (int bi = 0; bi < 8; ++bi) {
      load_words(tile + 1024 * bj + 128 * bi, w);
      v16f a[P];
      for (int p = 0; p < P; ++p) a[p] = loadf(acc + p * 128 + 16 * bi);
      for (int half = 0; half < 2; ++half) {
        for (int k = 0; k < 8; ++k) {
          v16f v = gather(tab, step_states(w, half, k));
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
  const float* tab = ht_code_table();
  uint32_t w[32];
  for (int bj = 0; bj < 8; ++bj)
    for (int bi = 0; bi < 8; ++bi) {
      load_words(tile + 1024 * bj + 128 * bi, w);
      for (int half = 0; half < 2; ++half)
        for (int k = 0; k < 8; ++k) {
          v16f v = gather(tab, step_states(w, half, k));
          const int j = 16 * bj + 8 * half + k;
          for (int l = 0; l < 16; ++l) T[(16 * bi + l) * 128 + j] = v[l];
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

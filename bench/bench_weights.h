// Synthetic weights of the benchmarks: a q4cp matrix whose rows have about
// unit gain, so chained products stay finite.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/format_traits.h"
#include "matmul/f16.h"

namespace tolvex::bench {

// rows x cols q4cp: a codebook of multiples of 1/8, random codes and every
// scale the f16 of about 2.2 / sqrt(cols) (unit gain rows for codes in
// [-1, 7/8]); rows of q4cp_scale_stride(cols) scale bytes.
inline std::vector<uint8_t> q4cp_bytes(uint64_t rows, uint64_t cols, uint32_t seed) {
  const uint64_t stride = q4cp_scale_stride(cols);
  std::vector<uint8_t> bytes(64 + rows * cols / 2 + rows * stride);
  for (int k = 0; k < 16; ++k) {
    const float v = float(k - 8) / 8.0f;
    std::memcpy(bytes.data() + 4 * k, &v, 4);
  }
  std::mt19937_64 rng(seed);
  uint8_t* codes = bytes.data() + 64;
  for (uint64_t i = 0; i < rows * cols / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(codes + i, &v, 8);
  }
  const uint16_t h = mm::f32_to_f16(2.2f / std::sqrt(float(cols)));
  uint8_t* sc = codes + rows * cols / 2;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t g = 0; g < cols / 32; ++g) std::memcpy(sc + r * stride + 2 * g, &h, 2);
  return bytes;
}

}  // namespace tolvex::bench

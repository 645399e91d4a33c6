// Host-side arithmetic of the tower: number conversions, the patch order,
// the rotary tables and the position interpolation.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "matmul/f16.h"
#include "vision/vision_tower.h"
#include "weights/scalar.h"

namespace tolvex {

// f32 -> fp16: round to nearest even, subnormals kept, overflow to infinity,
// NaN stays a quiet NaN with its sign.
inline uint16_t vit_fp16(float f) { return mm::f32_to_f16(f); }
inline float vit_fp16_to_f32(uint16_t h) { return half_to_f32(h); }

// f32 -> bf16 by rounding the bit pattern to nearest even (no NaN case: the
// device rule of the tower's output and of staged embeddings).
inline uint16_t vit_bf16_bits(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Row and column of patch i on a grid w patches wide: patches run by 2 x 2
// merge groups (row-major over the groups), each group top-left, top-right,
// bottom-left, bottom-right.
inline void vit_patch_rc(int64_t i, int32_t w, int32_t* row, int32_t* col) {
  const int64_t w2 = w / 2;
  *row = int32_t(2 * (i / (4 * w2)) + ((i / 2) % 2));
  *col = int32_t(2 * ((i / 4) % w2) + (i % 2));
}

// Rotary tables, h * w rows of head_dim: frequencies f[k] = 1 / 10000^(2k /
// (head_dim / 2)) for k < head_dim / 4; angles row * f[k] then col * f[k]
// (double products rounded to f32), repeated for the second half of the row.
void vit_rope_tables(const VitDims& d, int32_t h, int32_t w, std::vector<float>& cos_t, std::vector<float>& sin_t);

// Bilinear interpolation of the pos_side x pos_side grid, corners aligned:
// four rows (y0x0, y0x1, y1x0, y1x1) and their weights per patch.
void vit_pos_interp(const VitDims& d, int32_t h, int32_t w, std::vector<int32_t>& idx, std::vector<float>& wts);

}  // namespace tolvex

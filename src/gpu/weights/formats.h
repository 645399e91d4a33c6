// Element layouts of the container formats and their host decoding.
//
// dequant_f32 decodes bf16, f32, q4cp, q8g64, q8g32 and fp8 tensors to f32,
// one IEEE single operation at a time (no fused multiply-add), exactly as the
// device kernels decode the same bytes. Every format's byte size is checked
// before anything is read or written. f16 (side vectors), iq4nl (PLE rows),
// ht, i4r and q6g64 have no whole-tensor host decoder here.
#pragma once

#include <cstdint>
#include <vector>

#include "weights/container.h"

namespace tolvex {

// Row strides and sizes of the formats. Column counts come from the file, so
// every helper computes exactly, without wrapping: a result past 64 bits
// saturates at kStrideOverflow, which no byte-size check can match and no
// file can hold (a wrapped value could pass a check for a tiny tensor).
constexpr uint64_t kStrideOverflow = ~uint64_t(0);
constexpr uint64_t saturate_stride(unsigned __int128 v) { return v > kStrideOverflow ? kStrideOverflow : uint64_t(v); }

// Byte stride between the scale rows of a q4cp tensor: the 2*cols/32 scale
// bytes of a row rounded up to 16 (floor(cols/16) + 14, low four bits cleared).
constexpr uint64_t q4cp_scale_stride(uint64_t cols) {
  return saturate_stride((static_cast<unsigned __int128>(cols / 16) + 14) & ~static_cast<unsigned __int128>(15));
}
// One q8g64 row: cols codes, then an f16 scale and f16 minimum per 64 columns.
constexpr uint64_t q8g64_row_bytes(uint64_t cols) {
  return saturate_stride(static_cast<unsigned __int128>(cols) + 4 * static_cast<unsigned __int128>(cols / 64));
}
// One q6g64 row: 13*cols/16 payload bytes rounded up to 16.
constexpr uint64_t q6g64_row_stride(uint64_t cols) {
  return saturate_stride((13 * static_cast<unsigned __int128>(cols) / 16 + 15) & ~static_cast<unsigned __int128>(15));
}
// i4r scale bytes per row: one f16 per 128 columns.
constexpr uint64_t i4r_scale_stride(uint64_t cols) { return (cols / 64) & ~uint64_t(1); }

// The three sections of a q4cp tensor; points into the tensor, owns nothing.
struct Q4cpView {
  const float* codebook;  // 16 values
  const uint8_t* codes;   // rows * cols / 2 bytes, even column in the low nibble
  const uint16_t* scales; // f16, one per 32 columns, rows of `stride` bytes
  uint64_t rows;
  uint64_t cols;
  uint64_t stride;
  uint64_t code_bytes;
};

// Requires dtype 5 and nbytes == 64 + rows*cols/2 + rows*stride, else raises
// "q4cp_parse: size mismatch on <name> (expect <n> got <n>)".
Q4cpView q4cp_parse(const TensorInfo& t);

// Decodes the tensor into out (tensor_count(t) values, element order). Tail
// columns that a format does not cover (q4cp past the last whole 32-column
// group, q8g64 past the last 64-column group) keep what the caller put there.
void dequant_f32(const TensorInfo& t, float* out);

// Grid rule of the ht and i4r formats: at least two dimensions and the last
// two multiples of 128, else "zrw v2: <name> off the 128 grid".
void v2_grid_check(const TensorInfo& t);

// A side vector (".suh"/".svh") as f32: dtype f16, exactly n elements and 2n
// bytes, else "zrw v2: bad sidecar <name>". Halves convert by the exact IEEE
// rule: NaNs keep their payload, moved up into the single's mantissa.
std::vector<float> sidecar_f32(const TensorInfo& t, uint64_t n);

// The exact IEEE half-to-single conversion used for side vectors.
float half_to_f32_ieee(uint16_t h);

}  // namespace tolvex

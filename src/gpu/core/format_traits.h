// The weight formats of the container, one row of traits each: the dtype
// code, the name, the per-row layout arithmetic and what the loader does with
// a tensor of the format. The products keep their own per-format table of
// kernels (matmul/); both are indexed by the dtype code.
#pragma once

#include <cstdint>

namespace tolvex {

// Element format codes of the container.
enum : uint32_t {
  kDtypeBf16 = 0,
  kDtypeF32 = 1,
  kDtypeF16 = 2,
  kDtypeNone = 4,
  kDtypeQ4cp = 5,
  kDtypeQ8g64 = 7,
  kDtypeQ8g32 = 8,
  kDtypeFp8 = 10,
  kDtypeIq4nl = 11,
  kDtypeHt = 16,
  kDtypeI4r = 23,
  kDtypeQ6g64 = 24,
};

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

struct FormatTraits {
  uint32_t dtype;
  const char* name;
  // The auxiliary stride a bound weight carries (q4cp scale rows, q6g64 rows,
  // i4r scale rows); null: none.
  uint64_t (*aux_stride)(uint64_t cols);
  bool side_vectors;  // ht, i4r: f32 su and sv vectors apply to its products
  bool v2;            // ht, i4r, q6g64: a v1 overlay may not replace such a tensor
  bool uploaded;      // parallel upload copies it into the arena
  bool arena;         // the arena estimate counts it (f16 side vectors too)
};

// The row of a dtype code, or null for a code that is no weight format.
const FormatTraits* format_traits(uint32_t dtype);

}  // namespace tolvex

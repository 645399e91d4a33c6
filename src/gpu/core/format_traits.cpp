/*
 * Holds the table of weight-format traits and finds a row by its dtype code. Rows that need an
 * auxiliary stride point to a function that computes it from the column count; the others hold
 * null there.
 */
#include "core/format_traits.h"

namespace tolvex {

namespace {

// For 640 columns q4cp gives 40 scale bytes rounded up to 48, q6g64 gives 520 payload bytes
// rounded up to 528, and i4r gives five f16 scales, 10 bytes.
constexpr uint64_t q4cp_aux(uint64_t cols) { return q4cp_scale_stride(cols); }
constexpr uint64_t q6g64_aux(uint64_t cols) { return q6g64_row_stride(cols); }
constexpr uint64_t i4r_aux(uint64_t cols) { return i4r_scale_stride(cols); }

// The codes have gaps, so a row's position is not its code: q4cp has code 5 but index 4.
constexpr FormatTraits kFormats[] = {
    {.dtype = kDtypeBf16, .name = "bf16", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeF32, .name = "f32", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeF16, .name = "f16", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = false, .arena = true},
    {.dtype = kDtypeNone, .name = "none", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = false, .arena = false},
    {.dtype = kDtypeQ4cp, .name = "q4cp", .aux_stride = q4cp_aux, .side_vectors = false, .v2 = false,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeQ8g64, .name = "q8g64", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeQ8g32, .name = "q8g32", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeFp8, .name = "fp8", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = false, .arena = false},
    {.dtype = kDtypeIq4nl, .name = "iq4nl", .aux_stride = nullptr, .side_vectors = false, .v2 = false,
     .uploaded = false, .arena = false},
    {.dtype = kDtypeHt, .name = "ht", .aux_stride = nullptr, .side_vectors = true, .v2 = true,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeI4r, .name = "i4r", .aux_stride = i4r_aux, .side_vectors = true, .v2 = true,
     .uploaded = true, .arena = true},
    {.dtype = kDtypeQ6g64, .name = "q6g64", .aux_stride = q6g64_aux, .side_vectors = false, .v2 = true,
     .uploaded = true, .arena = true},
};

}  // namespace

// Compares codes instead of indexing, so an unassigned code such as 3 yields null, which callers
// must expect. The pointer refers to static storage and stays valid for the whole run.
const FormatTraits* format_traits(uint32_t dtype) {
  for (const FormatTraits& f : kFormats)
    if (f.dtype == dtype) return &f;
  return nullptr;
}

}  // namespace tolvex

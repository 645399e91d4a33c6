#include "core/format_traits.h"

namespace tolvex {

namespace {

constexpr uint64_t q4cp_aux(uint64_t cols) { return q4cp_scale_stride(cols); }
constexpr uint64_t q6g64_aux(uint64_t cols) { return q6g64_row_stride(cols); }
constexpr uint64_t i4r_aux(uint64_t cols) { return i4r_scale_stride(cols); }

//                               dtype        name     aux        side   v2     upload arena
constexpr FormatTraits kFormats[] = {
    {kDtypeBf16, "bf16", nullptr, false, false, true, true},
    {kDtypeF32, "f32", nullptr, false, false, true, true},
    {kDtypeF16, "f16", nullptr, false, false, false, true},
    {kDtypeNone, "none", nullptr, false, false, false, false},
    {kDtypeQ4cp, "q4cp", q4cp_aux, false, false, true, true},
    {kDtypeQ8g64, "q8g64", nullptr, false, false, true, true},
    {kDtypeQ8g32, "q8g32", nullptr, false, false, true, true},
    {kDtypeFp8, "fp8", nullptr, false, false, false, false},
    {kDtypeIq4nl, "iq4nl", nullptr, false, false, false, false},
    {kDtypeHt, "ht", nullptr, true, true, true, true},
    {kDtypeI4r, "i4r", i4r_aux, true, true, true, true},
    {kDtypeQ6g64, "q6g64", q6g64_aux, false, true, true, true},
};

}  // namespace

const FormatTraits* format_traits(uint32_t dtype) {
  for (const FormatTraits& f : kFormats)
    if (f.dtype == dtype) return &f;
  return nullptr;
}

}  // namespace tolvex

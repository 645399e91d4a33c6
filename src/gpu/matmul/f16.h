// f32 -> f16 with the device's conversion: round to nearest, ties to even;
// overflow gives infinity, NaN stays NaN (quiet), subnormals are kept.
#pragma once

#include <bit>
#include <cstdint>

namespace tolvex::mm {

inline uint16_t f32_to_f16(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((b >> 16) & 0x8000u);
  const uint32_t e = (b >> 23) & 0xFFu;
  uint32_t m = b & 0x7FFFFFu;
  if (e == 0xFF) return uint16_t(sign | 0x7C00u | (m ? 0x200u | (m >> 13) : 0u));
  const int32_t he = int32_t(e) - 127 + 15;
  if (he >= 31) return uint16_t(sign | 0x7C00u);
  if (he <= 0) {
    // Subnormal half (or zero): shift the full significand into place.
    if (he < -10) return sign;
    m |= 0x800000u;
    const uint32_t shift = uint32_t(14 - he);
    uint32_t v = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
    if (rem > half || (rem == half && (v & 1u))) ++v;
    return uint16_t(sign | v);
  }
  uint32_t v = (uint32_t(he) << 10) | (m >> 13);
  const uint32_t rem = m & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (v & 1u))) ++v;  // may carry into the exponent: correct
  return uint16_t(sign | v);
}

}  // namespace tolvex::mm

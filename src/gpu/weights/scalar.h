// Scalar element conversions shared by the host decoders (container formats,
// GGUF rows, PLE rows) and by the CPU bodies of the device kernels.
//
// bf16/f16/E4M3 -> f32 are exact; f32 -> bf16 rounds to nearest, ties to even,
// on the bit pattern, with no special case for NaN (the device rule).
#pragma once

#include <bit>
#include <cstdint>

namespace tolvex {

// The 16 bits become the upper half of an IEEE single; NaN payloads survive.
inline float bf16_to_f32(uint16_t h) { return std::bit_cast<float>(uint32_t(h) << 16); }

// The half rule: every NaN becomes the canonical quiet NaN (sign kept), no
// payload survives; subnormals are m * 2^-24; the sign is copied in every case.
inline float half_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t m = h & 0x3FFu;
  uint32_t bits;
  if (e == 31) {
    bits = m == 0 ? 0x7F800000u : 0x7FC00000u;
  } else if (e == 0) {
    // m * 2^-24 is exact in single precision.
    bits = std::bit_cast<uint32_t>(float(m) * 0x1p-24f);
  } else {
    bits = ((e + 112u) << 23) | (m << 13);  // (1024 + m) * 2^(e-25)
  }
  return std::bit_cast<float>(bits | sign);
}

// The E4M3 rule: e=15, m=7 is NaN (canonical, sign applied); no infinities.
inline float e4m3_to_f32(uint8_t b) {
  const uint32_t sign = uint32_t(b & 0x80u) << 24;
  const uint32_t e = (b >> 3) & 0xFu;
  const uint32_t m = b & 0x7u;
  uint32_t bits;
  if (e == 15 && m == 7) {
    bits = 0x7FC00000u;
  } else if (e == 0) {
    bits = std::bit_cast<uint32_t>(float(m) * 0x1p-9f);
  } else {
    bits = ((e + 120u) << 23) | (m << 20);  // (8 + m) * 2^(e-10)
  }
  return std::bit_cast<float>(bits | sign);
}

// Round to nearest, ties to even, on the bit pattern. A NaN whose payload sits
// only in the low bits may round to infinity: that is the device's behaviour.
inline uint16_t f32_to_bf16(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return uint16_t((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// f32 -> bf16 -> f32, the value a bf16 route sees.
inline float round_bf16(float f) { return bf16_to_f32(f32_to_bf16(f)); }

}  // namespace tolvex

/*
 * Checks the conversions between f32 and the small float formats. Finite half and E4M3 inputs are
 * run exhaustively against decoders written here from the formulas, while special values and bf16
 * rounding are pinned by bit pattern.
 */
#include "weights/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

using namespace tolvex;

namespace {
// Bit patterns are compared because a NaN never equals itself and -0 equals +0.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Independent decoder written from the formula, in double.
double half_ref(uint16_t h) {
  int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  // Exponent 0 has no implicit leading bit. For 0x3C00, e is 15 and m is 0, giving 1024 * 2^-10 =
  // 1.
  double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return s ? -v : v;
}
double e4m3_ref(uint8_t b) {
  int s = b >> 7, e = (b >> 3) & 15, m = b & 7;
  // For 0x7E, e is 15 and m is 6, giving 14 * 2^5 = 448.
  double v = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return s ? -v : v;
}
}  // namespace

TEST(Scalar, HalfRuleSpecialValues) {
  struct Case { uint16_t in; uint32_t out; } cases[] = {
      {0x7C00, 0x7F800000u}, {0xFC00, 0xFF800000u}, {0x7E01, 0x7FC00000u},
      {0xFE01, 0xFFC00000u}, {0x7C01, 0x7FC00000u}, {0x8000, 0x80000000u},
      {0x0000, 0x00000000u}, {0x0001, 0x33800000u} /* 2^-24 */, {0x3C00, 0x3F800000u},
  };
  for (auto c : cases) EXPECT_EQ(bits(half_to_f32(c.in)), c.out) << std::hex << c.in;
}

TEST(Scalar, HalfRuleAllFiniteMatchesFormula) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // Infinities and NaNs are skipped, as the formula yields only finite values.
    if (((h >> 10) & 31) == 31) continue;
    float f = half_to_f32(uint16_t(h));
    EXPECT_EQ(double(f), half_ref(uint16_t(h))) << h;
    EXPECT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
  }
}

TEST(Scalar, E4M3AllBytes) {
  EXPECT_EQ(bits(e4m3_to_f32(0x7F)), 0x7FC00000u);
  EXPECT_EQ(bits(e4m3_to_f32(0xFF)), 0xFFC00000u);
  EXPECT_EQ(e4m3_to_f32(0x7E), 448.0f);
  EXPECT_EQ(e4m3_to_f32(0x01), 0x1p-9f);
  EXPECT_EQ(bits(e4m3_to_f32(0x80)), 0x80000000u);
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x7F) == 0x7F) continue;
    EXPECT_EQ(double(e4m3_to_f32(uint8_t(b))), e4m3_ref(uint8_t(b))) << b;
  }
}

TEST(Scalar, Bf16RoundTripAndRounding) {
  EXPECT_EQ(bits(bf16_to_f32(0x7FC1)), 0x7FC10000u);  // payload kept
  // Ties to even on the bit pattern.
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808000u)), 0x3F80);
  // Halfway between 0x3F81 and 0x3F82, so the even one wins.
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F818000u)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808001u)), 0x3F81);
  // No NaN special case: the integer rule is applied as is.
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7F80FFFFu)), 0x7F81);
  // Rounding up carries out of 0x7FFF into the sign bit.
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7FFFFFFFu)), 0x8000);
}

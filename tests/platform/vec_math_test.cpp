// The lanes' expf against the C library's, bit for bit: the ends of the
// range (overflow, underflow, the last finite results), zeros, infinities
// and NaNs, and a stride over every bit pattern of a float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/cpu_features.h"
#include "platform/vec_math.h"

using namespace tolvex;

#if defined(TVX_EXPF_WIDE_BODY)
namespace {

// Mismatches of expf16 against std::exp over n values.
TVX_EXPF_WIDE int mismatches(const float* x, int n) {
  int bad = 0;
  for (int i = 0; i + 16 <= n; i += 16) {
    alignas(64) float y[16];
    _mm512_store_ps(y, platform::expf16(_mm512_loadu_ps(x + i)));
    for (int l = 0; l < 16; ++l) {
      const float w = std::exp(x[i + l]);
      const bool same = std::isnan(w) ? std::isnan(y[l]) : std::memcmp(&w, &y[l], 4) == 0;
      if (!same && bad++ < 5) ADD_FAILURE() << std::hexfloat << "x " << x[i + l] << ": " << y[l] << ", library " << w;
    }
  }
  return bad;
}

}  // namespace

TEST(VecMath, ExpfLanesEqualTheLibraryBitForBit) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("fma"))
    GTEST_SKIP() << "no wide units";
  // Around the range's ends (one step either side), and values whose
  // remainder needs the unrounded product (a rounded one gives another
  // float).
  const float edges[16] = {0.0f,           -0.0f,           88.0f,           -88.0f,
                           0x1.62e42ep6f,  0x1.62e430p6f,   -0x1.9fe368p6f,  -0x1.9fe36ap6f,
                           -0x1.9d1d9ep6f, 0x1.04845ep+5f,  -0x1.f8cbb2p+5f, __builtin_inff(),
                           -__builtin_inff(), __builtin_nanf(""), -0x1p-149f,  0x1p-149f};
  EXPECT_EQ(mismatches(edges, 16), 0);
  // Every 61st bit pattern (about 70 million values), 4096 at a time.
  static float xs[4096];
  int bad = 0;
  uint64_t u = 0;
  while (u < (uint64_t(1) << 32) && bad == 0) {
    for (int i = 0; i < 4096; ++i, u += 61) {
      const uint32_t b = uint32_t(u);
      std::memcpy(&xs[i], &b, 4);
    }
    bad += mismatches(xs, 4096);
  }
  EXPECT_EQ(bad, 0);
  // The engine takes these lanes where the features in force (the CPU's,
  // capped by TOLVEX_CPU_CAP) have the wide units, and only there.
  EXPECT_EQ(platform::wide_expf_ok(), cpu::features().avx512_unit());
}
#endif

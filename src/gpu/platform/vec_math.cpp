// The device's expf on sixteen lanes (platform/vec_math.h).
#include "platform/vec_math.h"

#include "platform/cpu_features.h"

#include <cmath>
#include <cstring>

namespace tolvex::platform {

namespace {

#if defined(TVX_EXPF_WIDE_BODY)
// Sixteen inputs through both (a NaN matches any NaN).
TVX_EXPF_WIDE bool lanes_agree(const float* x) {
  alignas(64) float y[16];
  _mm512_store_ps(y, expf16(_mm512_loadu_ps(x)));
  for (int i = 0; i < 16; ++i) {
    const float w = std::exp(x[i]);
    if (std::isnan(w) ? !std::isnan(y[i]) : std::memcmp(&w, &y[i], 4) != 0) return false;
  }
  return true;
}

// Every input of the sample: the values near the range's ends, zeros,
// infinities and NaNs, and a stride over all bit patterns.
bool sample_agrees() {
  const float edges[16] = {0.0f,           -0.0f,          88.0f,          -88.0f,
                           0x1.62e42ep6f,  0x1.62e430p6f,  -0x1.9fe368p6f, -0x1.9fe36ap6f,
                           -0x1.9d1d9ep6f, 0x1.04845ep+5f, -0x1.f8cbb2p+5f, __builtin_inff(),
                           -__builtin_inff(), __builtin_nanf(""), 0x1p-149f, -0x1p-149f};
  if (!lanes_agree(edges)) return false;
  float x[16];
  int filled = 0;
  for (uint64_t u = 0; u < (uint64_t(1) << 32); u += 65521) {
    const uint32_t b = uint32_t(u);
    std::memcpy(&x[filled++], &b, 4);
    if (filled == 16) {
      if (!lanes_agree(x)) return false;
      filled = 0;
    }
  }
  return true;
}
#endif

}  // namespace

bool wide_expf_ok() {
#if defined(TVX_EXPF_WIDE_BODY)
  static const bool ok = [] {
    if (!cpu::features().avx512_unit()) return false;
    return sample_agrees();
  }();
  return ok;
#else
  return false;
#endif
}

}  // namespace tolvex::platform

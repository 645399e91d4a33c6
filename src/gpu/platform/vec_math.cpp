// The device's expf on sixteen lanes (platform/vec_math.h).
#include "platform/vec_math.h"

#include <cmath>
#include <cstring>

namespace tolvex::platform {

namespace {

#if defined(TVX_EXPF_WIDE_BODY)
// Every input of the sample through both: the values near the range's ends,
// zeros, infinities and NaNs, and a stride over all bit patterns.
TVX_EXPF_WIDE bool sample_agrees() {
  alignas(64) float x[16], y[16];
  int filled = 0;
  bool ok = true;
  auto flush = [&] {
    for (int i = filled; i < 16; ++i) x[i] = 0.0f;
    _mm512_store_ps(y, expf16(_mm512_load_ps(x)));
    for (int i = 0; i < filled; ++i) {
      const float w = std::exp(x[i]);
      if (std::isnan(w) ? !std::isnan(y[i]) : std::memcmp(&w, &y[i], 4) != 0) ok = false;
    }
    filled = 0;
  };
  auto add = [&](float v) {
    x[filled++] = v;
    if (filled == 16) flush();
  };
  const float edges[] = {0.0f, -0.0f, 88.0f, -88.0f, 0x1.62e42ep6f, 0x1.62e430p6f, -0x1.9fe368p6f, -0x1.9fe36ap6f,
                         -0x1.9d1d9ep6f, 0x1.04845ep+5f, -0x1.f8cbb2p+5f, __builtin_inff(), -__builtin_inff(),
                         __builtin_nanf("")};
  for (float v : edges) add(v);
  for (uint64_t u = 0; u < (uint64_t(1) << 32); u += 65521) {
    const uint32_t b = uint32_t(u);
    float v;
    std::memcpy(&v, &b, 4);
    add(v);
  }
  if (filled) flush();
  return ok;
}
#endif

}  // namespace

bool wide_expf_ok() {
#if defined(TVX_EXPF_WIDE_BODY)
  static const bool ok = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") ||
        !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("fma"))
      return false;
    return sample_agrees();
  }();
  return ok;
#else
  return false;
#endif
}

}  // namespace tolvex::platform

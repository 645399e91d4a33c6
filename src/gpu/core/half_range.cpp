#include "core/half_range.h"

#include <algorithm>
#include <cmath>

namespace tolvex {

int64_t first_value_beyond_half(const float* values, size_t count) {
  constexpr size_t kBlock = 4096;
  for (size_t b = 0; b < count; b += kBlock) {
    const size_t e = std::min(count, b + kBlock);
    // A whole block at once (no early exit, so the loop vectorises); NaN
    // fails the comparison.
    bool fits = true;
    for (size_t i = b; i < e; ++i) fits &= std::fabs(values[i]) <= kHalfMax;
    if (fits) continue;
    for (size_t i = b; i < e; ++i)
      if (!(std::fabs(values[i]) <= kHalfMax)) return int64_t(i);
  }
  return -1;
}

}  // namespace tolvex

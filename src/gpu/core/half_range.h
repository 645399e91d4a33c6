// The range of half-precision values: inputs that are split into two fp16
// parts (a high part and the remainder) must stay within the largest finite
// half, or their products turn into infinities and NaN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// The largest finite half.
inline constexpr float kHalfMax = 65504.0f;

// The index of the first value that is not finite or exceeds kHalfMax in
// magnitude, -1 when every value fits.
int64_t first_value_beyond_half(const float* values, size_t count);

}  // namespace tolvex

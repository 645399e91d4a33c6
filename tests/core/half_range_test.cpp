#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/half_range.h"

using namespace tolvex;

// The first value that is not finite or beyond the largest finite half, at
// any place of the scan's blocks; the largest finite half itself fits.
TEST(HalfRange, FirstValueBeyondHalf) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t n, at;
    float v;
    int64_t want;
  } cases[] = {
      {0, 0, 0.0f, -1},          {10, 3, 65504.0f, -1},     {10, 3, -65504.0f, -1},
      {10, 3, 1e-40f, -1},       {10, 3, 65504.01f, 3},     {10, 9, -70000.0f, 9},
      {10, 0, nan, 0},           {5000, 4095, inf, 4095},   {5000, 4096, -inf, 4096},
      {9000, 8999, nan, 8999},
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.n, 0.5f);
    if (c.n) x[c.at] = c.v;
    EXPECT_EQ(first_value_beyond_half(x.data(), x.size()), c.want) << c.n << " " << c.at << " " << c.v;
  }
}


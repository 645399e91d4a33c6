/*
 * Compares argmax_rows on the device with known answers on both of its routes, the two-pass one
 * and the one-block one that the last argument forces. Each result test fills a host vector, hands
 * it to a Dev, which copies it to device memory, and calls run to get one column per row back.
 * Random rows are checked against a CPU reference; ties and unusual values have their columns
 * written out, because the routes differ there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/argmax.h"
#include "platform/hip_runtime.h"

using namespace tolvex;

namespace {

// Plain reference: the largest value, the smallest column on ties, NaN skipped.
int reference_argmax(const float* row, int n) {
  // Starting from no column lets a row of -inf still pick its first entry; a row of only NaN gives
  // 0.
  int best = -1;
  for (int c = 0; c < n; ++c)
    if (!std::isnan(row[c]) && (best < 0 || row[c] > row[best])) best = c;
  return best < 0 ? 0 : best;
}

// Owns its three device buffers and frees them on destruction, so an instance must not be copied.
struct Dev {
  float* logits = nullptr;
  uint64_t* partials = nullptr;
  int* out = nullptr;
  int rows = 0;
  Dev(const std::vector<float>& host, int rows_) : rows(rows_) {
    EXPECT_EQ(hipMalloc(&logits, host.size() * 4), hipSuccess);
    EXPECT_EQ(hipMemcpy(logits, host.data(), host.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    EXPECT_EQ(hipMalloc(&partials, size_t(kArgmaxMaxRows) * kArgmaxSlices * 8), hipSuccess);
    // At least one int is allocated, so a fixture with no rows still has a buffer to pass.
    EXPECT_EQ(hipMalloc(&out, size_t(std::max(rows, 1)) * 4), hipSuccess);
  }
  ~Dev() {
    (void)hipFree(logits);
    (void)hipFree(partials);
    (void)hipFree(out);
  }
  std::vector<int> run(int n, bool one_block = false) {
    argmax_rows(logits, n, rows, partials, out, nullptr, one_block);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<int> host(rows);
    EXPECT_EQ(hipMemcpy(host.data(), out, size_t(rows) * 4, hipMemcpyDeviceToHost), hipSuccess);
    return host;
  }
};

}  // namespace

TEST(Argmax, RandomRowsMatchReferenceOnBothRoutes) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.f, 3.f);
  for (int n : {1, 39, 40, 1000, 50021}) {
    // No count goes past 65, which still takes the two-pass route by default, so the two values of
    // old reach different code.
    for (int rows : {1, 5, 65}) {
      std::vector<float> host(size_t(n) * rows);
      for (float& v : host) v = nd(rng);
      Dev d(host, rows);
      for (bool old : {false, true}) {
        const std::vector<int> got = d.run(n, old);
        for (int r = 0; r < rows; ++r)
          ASSERT_EQ(got[r], reference_argmax(host.data() + size_t(r) * n, n)) << "n " << n << " row " << r;
      }
    }
  }
}

TEST(Argmax, RouteChoiceAndTieRules) {
  // Equal maxima at columns 1030 and 7: the two-pass route gives 7, the
  // one-block route 1030 (1030 mod 1024 = 6 < 7).
  const int n = 5000;
  struct Case {
    int rows;
    bool old;
    int expect;
  } cases[] = {{1, false, 7}, {65, false, 7}, {66, false, 1030}, {1, true, 1030}, {65, true, 1030}};
  // 66 rows take the one-block route without the flag, so the same data gives 1030 there.
  for (const Case& c : cases) {
    std::vector<float> host(size_t(n) * c.rows, 0.0f);
    for (int r = 0; r < c.rows; ++r) {
      host[size_t(r) * n + 7] = 5.0f;
      host[size_t(r) * n + 1030] = 5.0f;
    }
    Dev d(host, c.rows);
    const std::vector<int> got = d.run(n, c.old);
    for (int r = 0; r < c.rows; ++r) ASSERT_EQ(got[r], c.expect) << "rows " << c.rows << " old " << c.old;
  }
}

TEST(Argmax, EdgeRows) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The reference cannot stand in for the two-pass route here: with -0 at column 10 and +0 at 20
  // it would return 10, as the two compare equal, while that route gives 20.
  struct Case {
    const char* what;
    int n;
    std::vector<std::pair<int, float>> set;  // (column, value) over a row of `fill`
    float fill;
    int two_pass, one_block;
  } cases[] = {
      {"all -inf", 3000, {}, -inf, 0, 0},
      {"all below -1e30", 3000, {{5, -2e30f}}, -3e30f, 5, 0},
      {"maximum in the last slice", 248320, {{248319, 9.0f}}, 0.0f, 248319, 248319},
      {"fewer columns than slices", 7, {{6, 1.0f}}, -1.0f, 6, 6},
      {"positive NaN orders above +inf", 100, {{3, inf}, {50, nan}}, 0.0f, 50, 3},
      {"negative NaN orders below everything", 100, {{3, -1.0f}, {50, -nan}}, -2.0f, 3, 3},
      {"+0 above -0", 100, {{10, -0.0f}, {20, 0.0f}}, -1.0f, 20, 10},
  };
  for (const Case& c : cases) {
    std::vector<float> host(c.n, c.fill);
    for (auto [col, v] : c.set) host[col] = v;
    Dev d(host, 1);
    EXPECT_EQ(d.run(c.n, false)[0], c.two_pass) << c.what;
    EXPECT_EQ(d.run(c.n, true)[0], c.one_block) << c.what;
  }
}

TEST(Argmax, NoRowsLaunchesNothing) {
  std::vector<float> host(16, 1.0f);
  Dev d(host, 0);
  (void)hipGetLastError();
  // The last error was cleared just above, so a failed launch for 0 or -3 rows would show in the
  // check below.
  argmax_rows(d.logits, 16, 0, d.partials, d.out, nullptr, false);
  argmax_rows(d.logits, 16, -3, d.partials, d.out, nullptr, false);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
}

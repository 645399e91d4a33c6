// scripts/build-progress, the filter scripts/setup runs a build's output
// through: its progress lines come at least every interval while the build
// runs, whenever the build's own lines arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the filter on a build that prints one step line every 1.5 s, with a
// 2-second interval and a step count never reached: the seconds of each
// progress line after the start.
std::vector<double> progress_times() {
  const std::string script = std::string(TOLVEX_SOURCE_DIR) + "/scripts/build-progress";
  const std::string cmd = "(for i in 1 2 3 4 5 6; do echo \"[ $i%] Building CXX object o$i.o\"; sleep 1.5; done) | "
                          "TOLVEX_BUILD_PROGRESS_SECONDS=2 TOLVEX_BUILD_PROGRESS_STEPS=100 '" +
                          script + "' 2>&1 >/dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (std::string(line).rfind("setup: building, ", 0) != 0) continue;
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::pclose(p);
  return out;
}

}  // namespace

// A step line that arrives just before the interval ends does not start a
// whole new wait: no gap between progress lines (nor before the first) is
// longer than the interval. The slack allows for a busy machine's scheduling;
// waiting for the next line instead would make gaps of 3 s.
TEST(BuildProgress, ProgressLineAtLeastEveryInterval) {
  const std::vector<double> t = progress_times();
  ASSERT_GE(t.size(), 3u);
  double prev = 0;
  for (double x : t) {
    EXPECT_LE(x - prev, 2.6) << "progress line at " << x << " s after one at " << prev << " s";
    prev = x;
  }
}

// The kernel profile: kernels named by their launch functions, graph nodes
// timed one by one (the graph itself not), pool regions counted per kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/hip_runtime.h"
#include "platform/kernel_profile.h"
#include "platform/launch.h"
#include "platform/thread_pool.h"

namespace {

using tolvex::platform::KernelStat;

void k_spread_launch(hipStream_t s, float* v, int n) {
  tolvex::platform::launch_kernel(dim3(1), dim3(64), 0, s, [v, n] {
    tolvex::parallel_for(0, n, 1, [v](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) v[i] += 1.0f;
    });
  });
}

void k_tiny_launch(hipStream_t s, float* v) {
  tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, s, [v] {
    tolvex::parallel_for(0, 1, 1, [v](int64_t, int64_t) { v[0] += 1.0f; });
  });
}

// Sixty-four steps of at least 50 us each, spread over the pool.
void k_busy_launch(hipStream_t s) {
  tolvex::platform::launch_kernel(dim3(1), dim3(64), 0, s, [] {
    tolvex::parallel_for(0, 64, 1, [](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    });
  });
}

// The profile's records of what `run` queues on s, the profile on only for it.
template <class Fn>
std::vector<KernelStat> profiled(hipStream_t s, Fn&& run) {
  tolvex::platform::kernel_profile_enable(true);
  run();
  EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
  tolvex::platform::kernel_profile_enable(false);
  return tolvex::platform::kernel_profile_take();
}

const KernelStat* find(const std::vector<KernelStat>& st, const std::string& name) {
  for (const auto& k : st)
    if (k.name == name) return &k;
  return nullptr;
}

TEST(KernelProfile, NamesComeFromTheLaunchFunctions) {
  struct Case {
    const char* sig;
    const char* name;
  };
  const Case cases[] = {
      {"void tolvex::k_repeat4_launch(dim3, dim3, size_t, hipStream_t, const float*)", "k_repeat4"},
      {"void tolvex::k_gdn_gatednorm_launch(dim3, dim3) [with bool Bf16 = true]", "k_gdn_gatednorm"},
      {"void {anonymous}::topk_h16(const char*, Dim3) [with int K = 10; int V = 0]", "topk_h16"},
      {"void k_plain(int)", "k_plain"},
      {"_launch", "_launch"},
      {nullptr, "(copies, fills, events)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tolvex::platform::kernel_name(c.sig), c.name) << (c.sig ? c.sig : "null");
}

TEST(KernelProfile, GraphNodesAreTimedPerKernelWithTheirRegions) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  std::vector<float> v(4096, 0.0f);
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  for (int i = 0; i < 3; ++i) k_spread_launch(s, v.data(), int(v.size()));
  k_tiny_launch(s, v.data());
  hipGraph_t g = nullptr;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  hipGraphExec_t x = nullptr;
  ASSERT_EQ(hipGraphInstantiate(&x, g, nullptr, nullptr, 0), hipSuccess);

  // Off: nothing is gathered.
  (void)tolvex::platform::kernel_profile_take();
  ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_TRUE(tolvex::platform::kernel_profile_take().empty());

  const std::vector<KernelStat> st = profiled(s, [&] {
    for (int rep = 0; rep < 2; ++rep) ASSERT_EQ(hipGraphLaunch(x, s), hipSuccess);
  });
  const KernelStat* spread = find(st, "k_spread");
  const KernelStat* tiny = find(st, "k_tiny");
  ASSERT_NE(spread, nullptr);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(spread->calls, 6u);
  EXPECT_EQ(tiny->calls, 2u);
  EXPECT_EQ(tiny->regions, 0u);
  EXPECT_EQ(tiny->inline_regions, 2u);
  // Spread over the pool when it has threads, else all on the caller.
  const bool threads = tolvex::thread_pool().size() > 1;
  EXPECT_EQ(spread->regions + spread->inline_regions, 6u);
  EXPECT_EQ(spread->regions, threads ? 6u : 0u);
  EXPECT_EQ(find(st, "(graph)"), nullptr);
  // Three replays of three adds, and the tiny kernel's one add to the first.
  EXPECT_EQ(v[0], 12.0f);
  for (size_t i = 1; i < v.size(); ++i) ASSERT_EQ(v[i], 9.0f) << i;
  EXPECT_TRUE(tolvex::platform::kernel_profile_take().empty());

  ASSERT_EQ(hipGraphExecDestroy(x), hipSuccess);
  ASSERT_EQ(hipGraphDestroy(g), hipSuccess);
  ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
}

// Thread time: a kernel on the caller alone counts its wall time once; a
// spread kernel counts every thread's steps, so its steps' 3.2 ms are there
// however many threads shared them (a thread kept off its core only adds).
// Helpers that joined are counted with a delay of their own.
TEST(KernelProfile, ThreadTimeCountsEveryThreadsSteps) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  std::vector<float> v(1, 0.0f);
  (void)tolvex::platform::kernel_profile_take();
  const std::vector<KernelStat> st = profiled(s, [&] {
    k_busy_launch(s);
    k_tiny_launch(s, v.data());
  });
  const KernelStat* busy = find(st, "k_busy");
  const KernelStat* tiny = find(st, "k_tiny");
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(tiny, nullptr);
  EXPECT_NEAR(tiny->busy_ms, tiny->ms, 1e-9);
  EXPECT_EQ(tiny->joins, 0u);
  EXPECT_GE(busy->busy_ms, 64 * 0.050);
  EXPECT_LE(busy->busy_ms, busy->ms * tolvex::thread_pool().size() * 1.01);
  EXPECT_LE(busy->joins, uint64_t(tolvex::thread_pool().size() - 1));
  EXPECT_GE(busy->join_us, 0.0);
  ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
}

}  // namespace

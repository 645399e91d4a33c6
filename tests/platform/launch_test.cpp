// Kernel launch: configuration checks, the refused-launch error, and the host
// launch function pattern every k_ kernel follows.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "modes.h"
#include "platform/launch.h"
#include "platform/thread_pool.h"

namespace {

using tolvex::platform::LaunchDims;
using tolvex::platform::launch_kernel;

// Example kernel: y[i] = a * x[i] + y[i] for i < n, one thread per element on
// the device (grid ceil(n / 256) x 256); here the body splits the range over
// the pool.
void k_axpy_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float a,
                   const float* x, float* y, int n) {
  // The body may run after this function has returned, so it holds copies of the scalars and
  // pointers. The arrays behind x and y must stay valid until the stream has been synchronised.
  launch_kernel(grid, block, shmem, stream, [=] {
    tolvex::parallel_for(0, n, 2048, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) y[i] = a * x[i] + y[i];
    });
  });
}

using Launch = StreamModes;
INSTANTIATE_STREAM_MODES(Launch);

TEST_P(Launch, ExampleKernelMatchesScalarReference) {
  // Not a multiple of 256, so the grid rounds up: (100003 + 255) / 256 = 391 blocks, the last
  // covering only 163 elements.
  const int n = 100003;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  std::vector<float> hx(n), hy(n), ref(n);
  for (int i = 0; i < n; ++i) hx[i] = u(rng), hy[i] = u(rng);
  const float a = 0.75f;
  for (int i = 0; i < n; ++i) ref[i] = a * hx[i] + hy[i];
  float *x, *y;
  ASSERT_EQ(hipMalloc(&x, n * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMalloc(&y, n * sizeof(float)), hipSuccess);
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(x, hx.data(), n * sizeof(float), hipMemcpyHostToDevice, s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(y, hy.data(), n * sizeof(float), hipMemcpyHostToDevice, s), hipSuccess);
  k_axpy_launch(dim3((n + 255) / 256), dim3(256), 0, s, a, x, y, n);
  std::vector<float> out(n);
  ASSERT_EQ(hipMemcpyAsync(out.data(), y, n * sizeof(float), hipMemcpyDeviceToHost, s), hipSuccess);
  // hx, hy and out are used by queued copies, so out may be compared only after this wait.
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  // Same operations in the same order: exact.
  EXPECT_EQ(out, ref);
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hipFree(x), hipSuccess);
  EXPECT_EQ(hipFree(y), hipSuccess);
}

TEST_P(Launch, ConfigurationsTheDeviceAccepts) {
  struct Case {
    dim3 grid, block;
    size_t shmem;
  };
  // These sit on the limits: 1024 threads per block, also as 32 x 32 or all in z, 65536 bytes of
  // shared memory, 2147483647 blocks in x and 65535 in y and z.
  const Case ok[] = {
      {dim3(1), dim3(1024), 0},          {dim3(1), dim3(32, 32), 0},
      {dim3(1), dim3(1, 1, 1024), 0},    {dim3(1), dim3(256), 65536},
      {dim3(2147483647u), dim3(1), 0},   {dim3(1, 65535, 65535), dim3(1), 0},
  };
  for (const Case& c : ok) {
    LaunchDims seen{};
    EXPECT_EQ(launch_kernel(c.grid, c.block, c.shmem, nullptr, [&seen](const LaunchDims& d) { seen = d; }),
              hipSuccess);
    // seen is filled in by the body, so it is not valid until the default stream has been waited
    // for.
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
    EXPECT_EQ(seen.grid.x, c.grid.x);
    EXPECT_EQ(seen.grid.z, c.grid.z);
    EXPECT_EQ(seen.block.y, c.block.y);
    EXPECT_EQ(seen.shmem, c.shmem);
  }
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_P(Launch, RefusedConfigurationIsSkippedAndReportedUntilCleared) {
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t shmem;
  };
  // The numeric rows lie just past the accepted ones: 1025 threads, 32 * 33 = 1056 threads, 65536
  // blocks in y and 65537 bytes. A zero in a dimension is refused as well.
  const Case bad[] = {
      {"zero grid x", dim3(0), dim3(64), 0},
      {"zero grid z", dim3(4, 1, 0), dim3(64), 0},
      {"zero block y", dim3(1), dim3(64, 0), 0},
      {"1025 threads", dim3(1), dim3(1025), 0},
      {"32x33 threads", dim3(1), dim3(32, 33), 0},
      {"block z over 1024", dim3(1), dim3(1, 1, 1025), 0},
      {"grid y over limit", dim3(1, 65536), dim3(1), 0},
      {"shared memory over 64 KiB", dim3(1), dim3(64), 65537},
  };
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    bool ran = false;
    EXPECT_EQ(launch_kernel(c.grid, c.block, c.shmem, s, [&ran] { ran = true; }),
              hipErrorInvalidConfiguration);
    // Later work still runs; the failure shows at the next synchronisation.
    bool later = false;
    run_on(s, [&later] { later = true; });
    // Peeking and both waits report the error without clearing it. Only hipGetLastError clears it,
    // so its second call and the next wait return success.
    EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipStreamSynchronize(s), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipDeviceSynchronize(), hipErrorInvalidConfiguration);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(later);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
  }
  // Inside a capture the refusal spoils the graph.
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  // 2048 threads exceed the limit of 1024. The return value is ignored here because the failed end
  // of the capture is what counts.
  launch_kernel(dim3(1), dim3(2048), 0, s, [] {});
  hipGraph_t g;
  EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorStreamCaptureInvalidated);
  EXPECT_EQ(g, nullptr);
  (void)hipGetLastError();
  EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_P(Launch, LargeArgumentSetsAndLaunchesFromManyThreads) {
  // A body bigger than the inline buffer still works (it goes to the heap).
  std::array<float, 200> table{};
  for (int i = 0; i < 200; ++i) table[i] = float(i);
  float sum = 0;
  float* out = &sum;
  // table is copied into the body, 200 floats or 800 bytes, while the result goes out through a
  // pointer. The sum of 0 to 199 is 19900, which float holds exactly.
  launch_kernel(dim3(1), dim3(1), 0, nullptr, [table, out] {
    for (float v : table) *out += v;
  });
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  EXPECT_EQ(sum, 19900.f);

  std::vector<std::thread> ts;
  std::vector<long> totals(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own stream and its own slot in totals, so no lock is needed. A failing
    // ASSERT leaves only this lambda, and the join below still happens.
    ts.emplace_back([&totals, t] {
      hipStream_t s;
      ASSERT_EQ(hipStreamCreateWithFlags(&s, hipStreamNonBlocking), hipSuccess);
      long* acc = &totals[t];
      for (int i = 1; i <= 200; ++i)
        launch_kernel(dim3(1), dim3(64), 0, s, [acc, i] { *acc += i; });
      ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
      ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
    });
  }
  for (auto& t : ts) t.join();
  // The body runs once per launch, not once for each of the 64 threads in the block, so every
  // total is 1 + 2 + ... + 200 = 20100.
  for (long v : totals) EXPECT_EQ(v, 20100);
}

}  // namespace

namespace {

// Device code cannot enqueue or wait; a body that tries ends the process with
// a message instead of waiting on itself.
TEST(LaunchDeathTest, BodyCallingTheRuntimeIsRefused) {
  // This style starts the test program anew for each death check instead of continuing in a plain
  // fork, which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "inline");
    // The mode is set inside the statement, so it changes only in the child process. The closing
    // wait gives an asynchronous body time to run and end the process; without it the child could
    // get past the launch first.
    EXPECT_DEATH(
        {
          tolvex::platform::set_stream_async_for_tests(async);
          launch_kernel(dim3(1), dim3(1), 0, nullptr, [] { launch_kernel(dim3(1), dim3(1), 0, nullptr, [] {}); });
          (void)hipDeviceSynchronize();
        },
        "kernel body or stream operation called the runtime");
    // The same rule for waiting: a body that synchronises its own stream would be waiting for
    // itself.
    EXPECT_DEATH(
        {
          tolvex::platform::set_stream_async_for_tests(async);
          launch_kernel(dim3(1), dim3(1), 0, nullptr, [] { (void)hipStreamSynchronize(nullptr); });
          (void)hipDeviceSynchronize();
        },
        "kernel body or stream operation called the runtime");
  }
}

}  // namespace

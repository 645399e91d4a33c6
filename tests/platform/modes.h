// Runs a stream test in both execution modes: inline (operations run at the
// call) and asynchronous (a worker thread per stream).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

class StreamModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = tolvex::platform::stream_async();
    tolvex::platform::set_stream_async_for_tests(GetParam());
    (void)hipGetLastError();
  }
  void TearDown() override {
    (void)hipDeviceSynchronize();
    tolvex::platform::set_stream_async_for_tests(saved_);
    (void)hipGetLastError();
  }
  bool async() const { return GetParam(); }

 private:
  bool saved_ = false;
};

inline std::string mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "async" : "inline";
}

#define INSTANTIATE_STREAM_MODES(suite) \
  INSTANTIATE_TEST_SUITE_P(Modes, suite, ::testing::Values(false, true), mode_name)

// A kernel that holds its stream until the test opens it (asynchronous mode
// only: inline it would hold the calling thread).
// The state is shared with the kernel, which may still be leaving after the
// gate object is gone.
struct Gate {
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  void hold(hipStream_t s) {
    tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, s, [o = open] {
      while (!o->load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  }
  void release() { open->store(true); }
  ~Gate() { release(); }
};

// Enqueues a one-thread kernel running fn.
template <class F>
void run_on(hipStream_t s, F fn) {
  tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, s, fn);
}

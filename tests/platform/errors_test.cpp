// The last-error state, the error texts and the HIP_CHECK convention.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/hip_check.h"
#include "platform/hip_runtime.h"

namespace {

TEST(Errors, LastErrorIsPerThreadStickyAndClearedByGet) {
  (void)hipGetLastError();
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  EXPECT_EQ(hipSetDevice(1), hipErrorInvalidDevice);
  int dev = -1, count = 0;
  EXPECT_EQ(hipGetDevice(&dev), hipSuccess);  // a later success keeps it
  EXPECT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidDevice);
  hipError_t elsewhere = hipErrorNotReady;
  std::thread([&] { elsewhere = hipPeekAtLastError(); }).join();
  EXPECT_EQ(elsewhere, hipSuccess);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipPeekAtLastError(), hipSuccess);
}

TEST(Errors, EveryCodeHasItsOwnNameAndText) {
  const hipError_t codes[] = {hipSuccess,
                              hipErrorInvalidValue,
                              hipErrorOutOfMemory,
                              hipErrorInvalidConfiguration,
                              hipErrorInvalidMemcpyDirection,
                              hipErrorInvalidDevice,
                              hipErrorInvalidHandle,
                              hipErrorIllegalState,
                              hipErrorNotReady,
                              hipErrorStreamCaptureUnsupported,
                              hipErrorStreamCaptureInvalidated,
                              hipErrorStreamCaptureUnmatched,
                              hipErrorStreamCaptureUnjoined,
                              hipErrorStreamCaptureIsolation,
                              hipErrorStreamCaptureImplicit,
                              hipErrorStreamCaptureWrongThread};
  std::set<std::string> names, texts;
  for (hipError_t e : codes) {
    names.insert(hipGetErrorName(e));
    texts.insert(hipGetErrorString(e));
  }
  EXPECT_EQ(names.size(), std::size(codes));
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(hipGetErrorName(hipErrorOutOfMemory), "hipErrorOutOfMemory");
  EXPECT_STREQ(hipGetErrorString(static_cast<hipError_t>(12345)), "unknown error");
}

TEST(HipCheck, PassesSuccessAndEndsTheProcessOnFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HIP_CHECK(hipSetDevice(0));
  EXPECT_EXIT(HIP_CHECK(hipSetDevice(7)), ::testing::ExitedWithCode(1),
              "^HIP error invalid device ordinal at errors_test\\.cpp:[0-9]+\n$");
  EXPECT_EXIT(
      {
        void* p;
        tolvex::platform::set_device_capacity_for_tests(1024);
        HIP_CHECK(hipMalloc(&p, 4096));
      },
      ::testing::ExitedWithCode(1), "HIP error out of device memory at errors_test\\.cpp:");
}

}  // namespace

namespace {

// The stream mode is read once per process: each value is checked in a child.
void check_async_setting(const char* value, bool want) {
  if (value) setenv("TOLVEX_STREAM_ASYNC", value, 1);
  else unsetenv("TOLVEX_STREAM_ASYNC");
  std::exit(tolvex::platform::stream_async() == want ? 0 : 3);
}

TEST(StreamSetting, AsyncUnlessUnsetOrZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    bool async;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"", true},
                        Case{"00", true}, Case{"no", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(check_async_setting(c.value, c.async), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

// The last-error state, the error texts and the HIP_CHECK convention.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/hip_check.h"
#include "platform/hip_runtime.h"

namespace {

// The opening get drops whatever error an earlier test left on this thread.
TEST(Errors, LastErrorIsPerThreadStickyAndClearedByGet) {
  (void)hipGetLastError();
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  // The build has one device, ordinal 0, so 1 is out of range. The failed call leaves device 0
  // current, as the check on dev shows.
  EXPECT_EQ(hipSetDevice(1), hipErrorInvalidDevice);
  int dev = -1, count = 0;
  EXPECT_EQ(hipGetDevice(&dev), hipSuccess);  // a later success keeps it
  EXPECT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidDevice);
  // It starts as an error so that the success checked below must have been written by the other
  // thread, which is joined before the value is read.
  hipError_t elsewhere = hipErrorNotReady;
  std::thread([&] { elsewhere = hipPeekAtLastError(); }).join();
  EXPECT_EQ(elsewhere, hipSuccess);
  // Peeking left the error in place; this get returns it and resets it, so the two calls after it
  // find success.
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
  // A set drops duplicates, so a size equal to the number of codes proves that no two codes share
  // a name or a text.
  std::set<std::string> names, texts;
  for (hipError_t e : codes) {
    names.insert(hipGetErrorName(e));
    texts.insert(hipGetErrorString(e));
  }
  EXPECT_EQ(names.size(), std::size(codes));
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(hipGetErrorName(hipErrorOutOfMemory), "hipErrorOutOfMemory");
  // A number outside the listed codes gets a fallback text.
  EXPECT_STREQ(hipGetErrorString(static_cast<hipError_t>(12345)), "unknown error");
}

TEST(HipCheck, PassesSuccessAndEndsTheProcessOnFailure) {
  // In this style the child starts the test program anew and runs up to the checked statement,
  // rather than continuing from a fork that lacks the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HIP_CHECK(hipSetDevice(0));
  // The anchors allow nothing else on standard error. The file appears without its directory, and
  // any line number matches, so edits above do not break the test.
  EXPECT_EXIT(HIP_CHECK(hipSetDevice(7)), ::testing::ExitedWithCode(1),
              "^HIP error invalid device ordinal at errors_test\\.cpp:[0-9]+\n$");
}

// An allocation that does not fit is no failed call on this build, whose
// device is the machine's own memory: the line says what could not be
// reserved and what makes room, in this platform's terms, and the process
// ends with status 1 as for a failed call.
TEST(HipCheck, OutOfMemorySpeaksOfThisPlatform) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // capacity is the device limit set in the child and bytes is the size then requested from it.
  struct Case {
    const char* name;
    size_t capacity, bytes;
    const char* line;  // regular expression for the whole of standard error
  };
  // The wording depends on which limit stops the request. Where the capacity is the obstacle, the
  // line suggests raising it; 2^50 bytes, printed as 2^30 = 1073741824 MiB, exceed the machine
  // itself, so that advice is dropped. A capacity of SIZE_MAX lets 2^62 bytes pass the capacity
  // check, so the refusal comes from the system, with 2^42 = 4398046511104 MiB in the text.
  const Case cases[] = {
      {"over the capacity", size_t(1) << 20, size_t(4) << 20,
       "^out of memory: 4\\.00 MiB could not be reserved: this build's device is the machine's own memory, of which "
       "it takes 1\\.00 MiB \\(set by TOLVEX_DEVICE_MEM_MB\\), [0-9.]+ (MiB|bytes) of it reserved already; lower "
       "--maxctx, which sizes the largest reservations, or raise TOLVEX_DEVICE_MEM_MB within the [0-9]+ MiB "
       "installed\n$"},
      {"small", 1024, 4096,
       "^out of memory: 4096 bytes could not be reserved: this build's device is the machine's own memory, of which "
       "it takes 1024 bytes \\(set by TOLVEX_DEVICE_MEM_MB\\), "},
      {"more than the machine has", size_t(1) << 20, size_t(1) << 50,
       "^out of memory: 1073741824 MiB could not be reserved, more than this machine has: this build's device is the "
       "machine's own memory, [0-9]+ MiB installed \\([0-9.]+ (MiB|bytes) of it reserved already\\); lower --maxctx, "
       "which sizes the largest reservations\n$"},
      // Within the capacity, past what the system maps.
      {"refused by the system", SIZE_MAX, size_t(1) << 62,
       "^out of memory: the system did not give 4398046511104 MiB to this build's device, which is the machine's own "
       "memory \\([0-9.]+ (MiB|bytes) of it reserved already, [0-9]+ MiB installed\\); lower --maxctx, which sizes "
       "the largest reservations, or leave the run more of the machine's memory\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so neither the changed capacity nor the exit reaches
    // the cases and tests that follow.
    EXPECT_EXIT(
        {
          void* p;
          tolvex::platform::set_device_capacity_for_tests(c.capacity);
          HIP_CHECK(hipMalloc(&p, c.bytes));
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace

namespace {

// The stream mode is read once per process: each value is checked in a child.
void check_async_setting(const char* value, bool want) {
  // The variable must be in place before stream_async is first called, because the mode is fixed
  // from then on. The final 1 overwrites a value inherited from the parent.
  if (value) setenv("TOLVEX_STREAM_ASYNC", value, 1);
  else unsetenv("TOLVEX_STREAM_ASYNC");
  // The verdict leaves the child as its exit status, 0 for the wanted mode and 3 for the other.
  // Returning normally instead would count as a failed death test.
  std::exit(tolvex::platform::stream_async() == want ? 0 : 3);
}

TEST(StreamSetting, AsyncUnlessUnsetOrZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    bool async;
  };
  // Only an unset variable and the exact text "0" give the synchronous mode; "00" and even "no"
  // turn the asynchronous one on.
  for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"", true},
                        Case{"00", true}, Case{"no", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(check_async_setting(c.value, c.async), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

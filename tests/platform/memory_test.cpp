// Device and pinned memory: capacity accounting, alignment, registries,
// copies' range checks, fills and device symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/hip_runtime.h"

namespace {

using tolvex::platform::is_device_memory;
using tolvex::platform::is_pinned_host;

// The device capacity is process-wide state, so the fixture saves it before each test and puts it
// back afterwards, even when an ASSERT ends the test early. Reading the last error also resets it,
// so an error provoked in one test can't show up in the next.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tolvex::platform::device_capacity();
    (void)hipGetLastError();
  }
  void TearDown() override {
    tolvex::platform::set_device_capacity_for_tests(saved_);
    (void)hipGetLastError();
  }
  size_t saved_ = 0;
};

TEST_F(Memory, CapacityAccountingAndOutOfMemory) {
  constexpr size_t MiB = size_t(1) << 20;
  tolvex::platform::set_device_capacity_for_tests(64 * MiB);
  size_t free0, total;
  ASSERT_EQ(hipMemGetInfo(&free0, &total), hipSuccess);
  EXPECT_EQ(total, 64 * MiB);
  void *a, *b;
  ASSERT_EQ(hipMalloc(&a, 40 * MiB), hipSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  size_t free1;
  ASSERT_EQ(hipMemGetInfo(&free1, &total), hipSuccess);
  // Free memory drops by exactly the requested size, with no header or rounding charged for this
  // allocation.
  EXPECT_EQ(free0 - free1, 40 * MiB);
  // Starts as a non-null value so that the null check below proves the failed call wrote the
  // pointer: 40 + 40 MiB exceeds the 64 MiB capacity.
  b = reinterpret_cast<void*>(1);
  EXPECT_EQ(hipMalloc(&b, 40 * MiB), hipErrorOutOfMemory);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
  // Adding SIZE_MAX to the bytes in use, or rounding it up for alignment, would wrap to a small
  // number; the request must be refused all the same.
  EXPECT_EQ(hipMalloc(&b, SIZE_MAX), hipErrorOutOfMemory);
  // Pinned memory does not count against the device.
  void* h;
  ASSERT_EQ(hipHostMalloc(&h, 40 * MiB), hipSuccess);
  EXPECT_EQ(hipHostFree(h), hipSuccess);
  ASSERT_EQ(hipFree(a), hipSuccess);
  ASSERT_EQ(hipMemGetInfo(&free1, &total), hipSuccess);
  EXPECT_EQ(free1, free0);
  // A request for the entire capacity fits, so the limit is inclusive. It also shows that the two
  // refused allocations left nothing charged.
  ASSERT_EQ(hipMalloc(&b, 64 * MiB), hipSuccess);
  EXPECT_EQ(hipFree(b), hipSuccess);
}

TEST_F(Memory, LargeReservationCommitsNothingUpFront) {
  // Under strict overcommit accounting no mapping may exceed the commit limit.
  if (FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r")) {
    // The first character is the mode digit. An empty read gives EOF, which isn't '2', so the test
    // goes on.
    const int mode = std::fgetc(f);
    std::fclose(f);
    if (mode == '2') GTEST_SKIP() << "strict overcommit accounting";
  }
  constexpr size_t GiB = size_t(1) << 30;
  // Capacity is raised above the request so that the accounting lets it through and only the
  // system's mapping is put to the test.
  tolvex::platform::set_device_capacity_for_tests(256 * GiB);
  char* p;
  ASSERT_EQ(hipMalloc(&p, 128 * GiB), hipSuccess);  // far beyond this machine's memory
  // Writes to the first, middle and last bytes show that the full range is usable while only the
  // touched pages need real memory.
  p[0] = 1;
  p[64 * GiB] = 2;
  p[128 * GiB - 1] = 3;
  EXPECT_EQ(p[64 * GiB] + p[0] + p[128 * GiB - 1], 6);
  EXPECT_EQ(hipFree(p), hipSuccess);
}

TEST_F(Memory, RegistriesAndBadPointers) {
  char *d, *h;
  ASSERT_EQ(hipMalloc(&d, 1000), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&h, 1000), hipSuccess);
  std::vector<char> pageable(16);
  // Any address inside the allocation counts, not just its start; 999 is the last byte of 1000.
  EXPECT_TRUE(is_device_memory(d + 999));
  EXPECT_FALSE(is_device_memory(h));
  EXPECT_TRUE(is_pinned_host(h + 500));
  EXPECT_FALSE(is_pinned_host(pageable.data()));
  EXPECT_FALSE(is_device_memory(pageable.data()));

  void* dp = nullptr;
  ASSERT_EQ(hipHostGetDevicePointer(&dp, h, 0), hipSuccess);
  // Pinned memory has one address for host and device.
  EXPECT_EQ(dp, h);
  EXPECT_EQ(hipHostGetDevicePointer(&dp, pageable.data(), 0), hipErrorInvalidValue);
  EXPECT_EQ(hipHostGetDevicePointer(&dp, h, 1), hipErrorInvalidValue);

  EXPECT_EQ(hipFree(d + 8), hipErrorInvalidValue);  // not an allocation's start
  EXPECT_EQ(hipFree(h), hipErrorInvalidValue);      // pinned, not device
  EXPECT_EQ(hipHostFree(d), hipErrorInvalidValue);
  EXPECT_EQ(hipHostFree(pageable.data()), hipErrorInvalidValue);
  EXPECT_EQ(hipFree(nullptr), hipSuccess);
  EXPECT_EQ(hipHostFree(nullptr), hipSuccess);
  void* unused = nullptr;
  EXPECT_EQ(hipHostMalloc(&unused, 16, 0x10), hipErrorInvalidValue);
  EXPECT_EQ(unused, nullptr);
  EXPECT_EQ(hipMalloc(static_cast<void**>(nullptr), 16), hipErrorInvalidValue);
  // A zero-size request succeeds but must overwrite this marker with null.
  void* z = reinterpret_cast<void*>(1);
  EXPECT_EQ(hipMalloc(&z, 0), hipSuccess);
  EXPECT_EQ(z, nullptr);

  // Copies and fills that would run past an allocation are refused whole.
  std::vector<char> src(2000, 7);
  EXPECT_EQ(hipMemcpy(d, src.data(), 1001, hipMemcpyHostToDevice), hipErrorInvalidValue);
  // The range is counted from the pointer passed, not from the allocation's start: 1 + 1000 ends
  // one byte past 1000.
  EXPECT_EQ(hipMemcpy(src.data(), d + 1, 1000, hipMemcpyDeviceToHost), hipErrorInvalidValue);
  EXPECT_EQ(hipMemset(h + 1, 0, 1000), hipErrorInvalidValue);
  // The count is in elements: 251 * 4 = 1004 bytes, while 250 would just fit.
  EXPECT_EQ(hipMemsetD32(d, 0, 251), hipErrorInvalidValue);
  // src is all 7 and no accepted call has written to d, so a zero here relies on fresh device
  // memory reading as zero.
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(hipMemcpy(d, nullptr, 4, hipMemcpyHostToDevice), hipErrorInvalidValue);
  // With zero bytes to copy, a null source is accepted.
  EXPECT_EQ(hipMemcpy(d, nullptr, 0, hipMemcpyHostToDevice), hipSuccess);
  EXPECT_TRUE(is_device_memory(d));  // a failed free released nothing
  EXPECT_EQ(hipFree(d), hipSuccess);
  EXPECT_FALSE(is_device_memory(d));
  EXPECT_EQ(hipHostFree(h), hipSuccess);
  EXPECT_FALSE(is_pinned_host(h));
}

// Large pages are only asked for: whatever the system answers, the buffer
// keeps its bytes, and only the start of a large pinned allocation asks.
TEST_F(Memory, LargePagesAreAskedOnlyOfLargePinnedBuffers) {
  constexpr size_t kBig = size_t(6) << 20;
  char *big, *small, *dev;
  ASSERT_EQ(hipHostMalloc(&big, kBig), hipSuccess);
  ASSERT_EQ(hipHostMalloc(&small, 4096), hipSuccess);
  ASSERT_EQ(hipMalloc(&dev, kBig), hipSuccess);
  std::vector<char> pageable(16);
  // Stamps each 4 KiB page with its page number, cut to a char, so a page lost or swapped with a
  // near neighbour shows up in the recheck below.
  for (size_t i = 0; i < kBig; i += 4096) big[i] = char(i >> 12);
  EXPECT_FALSE(tolvex::platform::pinned_large_pages(small));
  EXPECT_FALSE(tolvex::platform::pinned_large_pages(big + 4096));
  EXPECT_FALSE(tolvex::platform::pinned_large_pages(dev));
  EXPECT_FALSE(tolvex::platform::pinned_large_pages(pageable.data()));
  EXPECT_FALSE(tolvex::platform::pinned_large_pages(nullptr));
  (void)tolvex::platform::pinned_large_pages(big);  // the system may refuse
  size_t bad = 0;
  for (size_t i = 0; i < kBig; i += 4096) bad += big[i] != char(i >> 12);
  EXPECT_EQ(bad, 0u);
  big[kBig - 1] = 9;
  EXPECT_EQ(big[kBig - 1], 9);
  EXPECT_EQ(hipHostFree(big), hipSuccess);
  EXPECT_EQ(hipHostFree(small), hipSuccess);
  EXPECT_EQ(hipFree(dev), hipSuccess);
}

TEST_F(Memory, FillsOfEveryWidth) {
  uint8_t* d;
  ASSERT_EQ(hipMalloc(&d, 64), hipSuccess);
  ASSERT_EQ(hipMemset(d, 0x1ab, 64), hipSuccess);  // the low byte only
  for (int i = 0; i < 64; ++i) ASSERT_EQ(d[i], 0xab);
  // Three 16-bit elements cover bytes 0 to 5, so byte 6 must keep the earlier fill.
  ASSERT_EQ(hipMemsetD16(d, 0x1234, 3), hipSuccess);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(d)[2], 0x1234);
  EXPECT_EQ(d[6], 0xab);
  // The three async fills sit side by side: bytes 8-15, 16-17 and 18-19. Byte 20 is the first one
  // they must leave alone.
  ASSERT_EQ(hipMemsetD32Async(d + 8, -2, 2, nullptr), hipSuccess);
  ASSERT_EQ(hipMemsetD16Async(d + 16, 7, 1, nullptr), hipSuccess);
  ASSERT_EQ(hipMemsetAsync(d + 18, 0, 2, nullptr), hipSuccess);
  // The async fills may still be queued, so the host can't read their results before this.
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  EXPECT_EQ(reinterpret_cast<int32_t*>(d)[3], -2);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(d)[8], 7);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(d)[9], 0);
  EXPECT_EQ(d[20], 0xab);
  ASSERT_EQ(hipMemsetD32(d, 5, 16), hipSuccess);
  EXPECT_EQ(reinterpret_cast<int32_t*>(d)[15], 5);
  EXPECT_EQ(hipFree(d), hipSuccess);
}

__constant__ float c_table[8];

TEST_F(Memory, DeviceSymbols) {
  const float v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(hipMemcpyToSymbol(HIP_SYMBOL(c_table), v, sizeof v), hipSuccess);
  EXPECT_EQ(c_table[7], 8.f);
  // The last argument is an offset in bytes: 24 bytes skips six floats, so elements 6 and 7 become
  // 1 and 2.
  ASSERT_EQ(hipMemcpyToSymbol(HIP_SYMBOL(c_table), v, 2 * sizeof(float), 6 * sizeof(float)), hipSuccess);
  EXPECT_EQ(c_table[6], 1.f);
  ASSERT_EQ(hipMemcpyToSymbolAsync(HIP_SYMBOL(c_table), v + 4, sizeof(float), 0, hipMemcpyHostToDevice,
                                   nullptr),
            hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  EXPECT_EQ(c_table[0], 5.f);
  // 28 + 8 = 36 bytes runs past the 32-byte table.
  EXPECT_EQ(hipMemcpyToSymbol(HIP_SYMBOL(c_table), v, 2 * sizeof(float), 7 * sizeof(float)),
            hipErrorInvalidValue);
  EXPECT_EQ(hipMemcpyToSymbol(HIP_SYMBOL(c_table), v, 4, 0, hipMemcpyDeviceToHost),
            hipErrorInvalidMemcpyDirection);
  // Still the 2 from the copy at element 6; a partial write by the refused copy would have left 1.
  EXPECT_EQ(c_table[7], 2.f);
}

// The capacity setting is read once per process, so each case runs in a
// child process of its own.
void check_capacity_setting(const char* value) {
  // Must come before the first runtime call, which may read the setting.
  setenv("TOLVEX_DEVICE_MEM_MB", value, 1);
  size_t f = 0, t = 0;
  void* p = nullptr;
  const bool ok = hipMemGetInfo(&f, &t) == hipSuccess && t == (size_t(100) << 20) &&
                  hipMalloc(&p, size_t(101) << 20) == hipErrorOutOfMemory;
  // 3 marks a wrong capacity and differs from 2, the code expected when the setting is rejected.
  std::exit(ok ? 0 : 3);
}

TEST(MemorySetting, DeviceMemMbSetsCapacity) {
  // This style runs the test binary afresh for each child, so no child inherits a setting the
  // parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_capacity_setting("100"), ::testing::ExitedWithCode(0), "");
  // Covers no digits, a trailing unit, a sign, a leading space and a number beyond 64 bits. The
  // strtoull family would accept the sign and the space, so parsing has to be stricter than that.
  for (const char* bad : {"abc", "12MB", "-5", " 7", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(check_capacity_setting(bad), ::testing::ExitedWithCode(2),
                "TOLVEX_DEVICE_MEM_MB: expected a whole number of MiB");
  }
}

}  // namespace

/*
 * Checks the device radix sort against a stable sort on the host, and the buffers that RouteSort
 * holds for such a sort. Keys and values go to the device with dev_copy and come back with
 * host_copy, and a call with a null scratch pointer gives the scratch size before a sort runs. The
 * RouteSort test takes free-memory and tracker readings around init and free and compares them
 * exactly, so nothing else may allocate or release device memory in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "model/route_sort.h"
#include "platform/hip_runtime.h"
#include "platform/radix_sort.h"
#include "weights/alloc.h"

using namespace tolvex;

namespace {

// Returns a device buffer that the caller releases with hipFree. An empty vector still gets room
// for one element, so the size-0 case passes real pointers to the sort.
template <class T>
T* dev_copy(const std::vector<T>& host) {
  T* p = nullptr;
  EXPECT_EQ(hipMalloc(&p, std::max<size_t>(host.size(), 1) * sizeof(T)), hipSuccess);
  if (!host.empty()) { EXPECT_EQ(hipMemcpy(p, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice), hipSuccess); }
  return p;
}

template <class T>
std::vector<T> host_copy(const T* p, size_t n) {
  std::vector<T> out(n);
  if (n) { EXPECT_EQ(hipMemcpy(out.data(), p, n * sizeof(T), hipMemcpyDeviceToHost), hipSuccess); }
  return out;
}

size_t free_device() {
  size_t free_b = 0, total = 0;
  EXPECT_EQ(hipMemGetInfo(&free_b, &total), hipSuccess);
  return free_b;
}

}  // namespace

TEST(RadixSort, StableAgainstReference) {
  std::mt19937 rng(11);
  // Keys are drawn from lo to hi inclusive, and only bits begin up to but not including end decide
  // the order. The window 4 to 9 ignores the low four bits, so up to 16 different keys tie and
  // must keep their input order; the window 0 to 0 makes all keys tie.
  struct Case {
    size_t size;
    int lo, hi;
    unsigned begin, end;
  } cases[] = {{0, 0, 511, 0, 9},        {1, 0, 511, 0, 9},          {1000, 0, 511, 0, 9},
               {82000, 0, 511, 0, 9},    {5000, 0, 3, 0, 2},          {5000, -1000, 1000, 0, 32},
               {5000, 0, 1 << 20, 0, 21}, {3000, 0, 511, 4, 9},        {3000, 0, 511, 0, 0}};
  for (const Case& c : cases) {
    std::uniform_int_distribution<int> key(c.lo, c.hi);
    std::vector<int> keys(c.size), vals(c.size);
    for (size_t i = 0; i < c.size; ++i) {
      keys[i] = key(rng);
      vals[i] = static_cast<int>(i);
    }
    // Reference: stable order of the key bits looked at.
    auto bits = [&](int k) -> uint64_t {
      // Flipping the sign bit puts negative keys first in unsigned order: -1 becomes 0x7FFFFFFF
      // and 0 becomes 0x80000000. It matters only for the 0 to 32 window, as the narrower ones
      // leave bit 31 out.
      const uint32_t u = static_cast<uint32_t>(k) ^ 0x80000000u;
      const unsigned w = c.end - c.begin;
      // The mask is built in 64 bits because a width of 32 would overshift a 32-bit one. Key 300
      // with window 4 to 9 gives 300 >> 4 = 18, and 18 & 31 = 18.
      return w == 0 ? 0 : (uint64_t(u) >> c.begin) & ((uint64_t(1) << w) - 1);
    };
    std::vector<int> order(c.size);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return bits(keys[a]) < bits(keys[b]); });

    int* ki = dev_copy(keys);
    int* vi = dev_copy(vals);
    int* ko = dev_copy(std::vector<int>(c.size));
    int* vo = dev_copy(std::vector<int>(c.size));
    size_t temp_bytes = 0;
    // With null scratch this call only fills temp_bytes, which the real sort below needs.
    ASSERT_EQ(platform::radix_sort_pairs(nullptr, temp_bytes, ki, ko, vi, vo, c.size, c.begin, c.end, nullptr),
              hipSuccess);
    void* temp = nullptr;
    ASSERT_EQ(hipMalloc(&temp, temp_bytes), hipSuccess);
    ASSERT_EQ(platform::radix_sort_pairs(temp, temp_bytes, ki, ko, vi, vo, c.size, c.begin, c.end, nullptr),
              hipSuccess);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::vector<int> got_k = host_copy(ko, c.size), got_v = host_copy(vo, c.size);
    for (size_t i = 0; i < c.size; ++i) {
      // Values were the input positions, so they must equal the reference permutation; a swapped
      // tie shows up here even when the keys are equal.
      ASSERT_EQ(got_v[i], order[i]) << "size " << c.size << " at " << i;
      ASSERT_EQ(got_k[i], keys[order[i]]);
    }
    EXPECT_EQ(host_copy(ki, c.size), keys) << "inputs stay as they were";
    for (void* p : {(void*)ki, (void*)vi, (void*)ko, (void*)vo, temp}) (void)hipFree(p);
  }
}

TEST(RadixSort, TemporarySizeIsRealAndChecked) {
  size_t small = 0, big = 0;
  ASSERT_EQ(platform::radix_sort_pairs(nullptr, small, nullptr, nullptr, nullptr, nullptr, 1024, 0, 9, nullptr),
            hipSuccess);
  ASSERT_EQ(platform::radix_sort_pairs(nullptr, big, nullptr, nullptr, nullptr, nullptr, 81920, 0, 9, nullptr),
            hipSuccess);
  EXPECT_GT(small, 256u) << "1,024 pairs need more than a fixed 256 bytes";
  EXPECT_GT(big, small);
  std::vector<int> keys(1024, 1);
  int* k = dev_copy(keys);
  void* temp = nullptr;
  ASSERT_EQ(hipMalloc(&temp, small), hipSuccess);
  // One byte below the reported size must already be refused.
  size_t too_small = small - 1;
  EXPECT_EQ(platform::radix_sort_pairs(temp, too_small, k, k, k, k, 1024, 0, 9, nullptr), hipErrorInvalidValue);
  size_t sz = small;
  // An int key has 32 bits, so an end bit of 33 is out of range even with enough scratch.
  EXPECT_EQ(platform::radix_sort_pairs(temp, sz, k, k, k, k, 1024, 0, 33, nullptr), hipErrorInvalidValue);
  (void)hipFree(k);
  (void)hipFree(temp);
}

TEST(RouteSort, InitAndFreeReleaseExactlyTheirMemory) {
  struct Case {
    int capacity, experts, end_bit;
  } cases[] = {{81920, 512, 9}, {1024, 512, 9}, {40, 8, 3}, {100, 9, 4}, {10, 1, 0}};
  // The expected end bit is the smallest b with 2^b >= experts: 8 experts need 3 bits, 9 need 4,
  // and a single expert needs none.
  for (const Case& c : cases) {
    const size_t before = free_device();
    uint64_t tracked_before = 0, peak = 0, tracked = 0;
    alloc_track_figures(device_tracker(), tracked_before, peak);
    RouteSort rs;
    route_sort_init(rs, c.capacity, c.experts);
    EXPECT_EQ(rs.end_bit, c.end_bit);
    size_t need = 0;
    ASSERT_EQ(platform::radix_sort_pairs(nullptr, need, nullptr, nullptr, nullptr, nullptr, size_t(c.capacity), 0,
                                         unsigned(c.end_bit), nullptr),
              hipSuccess);
    EXPECT_EQ(rs.temp_bytes, need);
    EXPECT_LT(free_device(), before);
    alloc_track_figures(device_tracker(), tracked, peak);
    // Four int arrays of capacity entries plus the scratch: for 81,920 pairs that is 1,310,720
    // bytes and need.
    EXPECT_EQ(tracked - tracked_before, 4 * sizeof(int) * size_t(c.capacity) + need) << "every buffer is tracked";
    // The scratch sorts a full load of routed pairs.
    std::vector<int> keys(c.capacity), vals(c.capacity);
    for (int i = 0; i < c.capacity; ++i) {
      // Keys stay below experts and so fit in end_bit bits, and they arrive unsorted: with 512
      // experts, i = 1 gives 7919 % 512 = 239.
      keys[i] = (i * 7919) % c.experts;
      vals[i] = i;
    }
    ASSERT_EQ(hipMemcpy(rs.keys_in, keys.data(), keys.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    ASSERT_EQ(hipMemcpy(rs.vals_in, vals.data(), vals.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    ASSERT_EQ(platform::radix_sort_pairs(rs.temp, rs.temp_bytes, rs.keys_in, rs.keys_out, rs.vals_in, rs.vals_out,
                                         size_t(c.capacity), 0, unsigned(rs.end_bit), nullptr),
              hipSuccess);
    const std::vector<int> sorted = host_copy(rs.keys_out, c.capacity);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    route_sort_free(rs);
    EXPECT_EQ(rs.keys_in, nullptr);
    EXPECT_EQ(rs.temp, nullptr);
    EXPECT_EQ(free_device(), before) << "capacity " << c.capacity;
    alloc_track_figures(device_tracker(), tracked, peak);
    EXPECT_EQ(tracked, tracked_before);
    route_sort_free(rs);  // a second release finds nothing to free
    EXPECT_EQ(free_device(), before);
  }
}

/*
 * Exercises memory bookkeeping: a tracker that maps addresses to sizes with a running total and a
 * peak, the allocation wrappers that feed it, the pool of pinned float buffers, the memory report
 * and the timestamp. The device and pinned trackers, the pool and its limit are shared by the
 * whole process. Tests on those trackers therefore read a starting figure first and compare
 * differences. A test that changes the pool's limit sets it back to 10, a value that one of the
 * pool tests asserts before it begins.
 */
#include "weights/alloc.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hip_runtime.h"

using namespace tolvex;

namespace {

// alloc_track_figures fills both figures in one call; this keeps the total and drops the peak.
uint64_t total_of(const AllocTracker& t) {
  uint64_t total = 0, peak = 0;
  alloc_track_figures(t, total, peak);
  return total;
}
uint64_t peak_of(const AllocTracker& t) {
  uint64_t total = 0, peak = 0;
  alloc_track_figures(t, total, peak);
  return peak;
}

}  // namespace

TEST(AllocTracker, ReRecordingAndRemoving) {
  AllocTracker t;
  int a = 0, b = 0;
  alloc_track_add(t, &a, 100);
  alloc_track_add(t, &b, 50);
  alloc_track_add(t, &a, 30);  // same address again: one entry with the new size
  EXPECT_EQ(t.sizes.size(), 2u);
  // The second size for a replaces the first: 30 + 50 = 80. Adding it on top would give 180.
  EXPECT_EQ(total_of(t), 80u);
  // The peak was reached before a shrank, at 100 + 50.
  EXPECT_EQ(peak_of(t), 150u);
  alloc_track_remove(t, &t);  // never added: nothing changes
  EXPECT_EQ(total_of(t), 80u);
  alloc_track_remove(t, &a);
  // Removing the same address twice must subtract its 30 bytes once; subtracting again would leave
  // 20, not 50.
  alloc_track_remove(t, &a);
  EXPECT_EQ(total_of(t), 50u);
  EXPECT_EQ(peak_of(t), 150u);  // the peak never drops
}

TEST(AllocTracker, ConcurrentAddsAndRemovesBalance) {
  AllocTracker t;
  // The cells only lend distinct addresses. The vector gets its full size here, so no address
  // changes while the threads run.
  std::vector<int> cells(4 * 1000);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 1000; ++i) alloc_track_add(t, &cells[k * 1000 + i], 8);
      // Each thread drops its even indices and keeps 500 entries of 8 bytes, so 4 threads leave
      // 2000 entries and 16000 bytes.
      for (int i = 0; i < 1000; i += 2) alloc_track_remove(t, &cells[k * 1000 + i]);
    });
  // The map t.sizes is read directly below, so every writer must have ended first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(total_of(t), 4u * 500 * 8);
  EXPECT_EQ(t.sizes.size(), 2000u);
}

TEST(AllocWrappers, TrackOnlySuccess) {
  const uint64_t dev0 = total_of(device_tracker());
  void* p = nullptr;
  ASSERT_EQ(dev_malloc(&p, 12345), hipSuccess);
  EXPECT_EQ(total_of(device_tracker()), dev0 + 12345);
  ASSERT_EQ(dev_free(p), hipSuccess);
  EXPECT_EQ(total_of(device_tracker()), dev0);

  // Over the device capacity: the error is returned and nothing is tracked.
  void* q = nullptr;
  // One byte more than the whole capacity fails however much is free at the moment.
  EXPECT_EQ(dev_malloc(&q, platform::device_capacity() + 1), hipErrorOutOfMemory);
  (void)hipGetLastError();
  EXPECT_EQ(total_of(device_tracker()), dev0);

  const uint64_t pin0 = total_of(pinned_tracker());
  void* h = nullptr;
  ASSERT_EQ(host_malloc_pinned(&h, 4096), hipSuccess);
  EXPECT_TRUE(platform::is_pinned_host(h));
  EXPECT_EQ(total_of(pinned_tracker()), pin0 + 4096);
  // The buffer goes back through the runtime call, so its tracker entry is taken out by hand on
  // the next line.
  ASSERT_EQ(hipHostFree(h), hipSuccess);
  alloc_track_remove(pinned_tracker(), h);
}

// Each test uses float counts of its own: the free list is process-wide.
TEST(PinnedPool, ReusesOnlyIdenticalCountsOldestFirst) {
  PinnedBuf a, b, c;
  ASSERT_TRUE(a.acquire(1001));
  ASSERT_TRUE(b.acquire(1001));
  ASSERT_TRUE(c.acquire(1002));
  // release() sets data to null, so the addresses are kept here for the comparisons below.
  float* pa = a.data;
  float* pb = b.data;
  a.release();
  b.release();
  c.release();
  EXPECT_EQ(pinned_free_count(1001), 2u);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);

  PinnedBuf d;
  ASSERT_TRUE(d.acquire(1000));  // only 1001 and 1002 are cached: a new buffer
  EXPECT_NE(d.data, pa);
  EXPECT_NE(d.data, pb);
  // d still holds its buffer of 1000 floats here. Acquiring again gives that one back to the pool
  // before taking pa, which was released before pb.
  ASSERT_TRUE(d.acquire(1001));  // the oldest released first
  EXPECT_EQ(d.data, pa);
  EXPECT_EQ(d.count, 1001u);
  PinnedBuf e;
  ASSERT_TRUE(e.acquire(1001));
  EXPECT_EQ(e.data, pb);
  EXPECT_EQ(pinned_free_count(1001), 0u);
  EXPECT_EQ(pinned_free_count(1000), 1u);  // d's first buffer went back when it re-acquired
}

TEST(PinnedPool, CacheLimitPerCount) {
  // The numbers below rest on this limit: eleven buffers of one count are one more than the pool
  // keeps.
  ASSERT_EQ(pinned_cache_limit(), 10u);
  const uint64_t pin0 = total_of(pinned_tracker());
  std::vector<PinnedBuf> bufs(11);
  for (auto& b : bufs) ASSERT_TRUE(b.acquire(2001));
  PinnedBuf other;
  ASSERT_TRUE(other.acquire(2002));
  // Eleven buffers of 2001 floats and one of 2002, at 4 bytes a float, written as twelve equal
  // buffers plus the one extra float.
  EXPECT_EQ(total_of(pinned_tracker()), pin0 + 12 * 4 * 2001 + 4 * (2002 - 2001));
  for (auto& b : bufs) b.release();
  EXPECT_EQ(pinned_free_count(2001), 10u);  // the eleventh was freed
  // Cached buffers still count as pinned memory; the figure drops only by the one that was really
  // freed.
  EXPECT_EQ(total_of(pinned_tracker()), pin0 + 10 * 4 * 2001 + 4 * 2002);
  other.release();
  EXPECT_EQ(pinned_free_count(2002), 1u);  // another count is still cached

  // With a limit of 0 a released buffer is freed at once and never waits for reuse.
  set_pinned_cache_limit(0);
  PinnedBuf z;
  ASSERT_TRUE(z.acquire(2003));
  z.release();
  EXPECT_EQ(pinned_free_count(2003), 0u);
  set_pinned_cache_limit(10);
}

TEST(PinnedPool, DirectPushesSkipTheLimitAndAreReused) {
  set_pinned_cache_limit(1);
  std::vector<float*> made;
  for (int i = 0; i < 3; ++i) {
    void* p = nullptr;
    ASSERT_EQ(host_malloc_pinned(&p, 4 * 3001), hipSuccess);
    // A push does not look at the limit, so three buffers wait although the limit is 1. The limit
    // is applied by release().
    pinned_free_list_push(static_cast<float*>(p), 3001);
    made.push_back(static_cast<float*>(p));
  }
  EXPECT_EQ(pinned_free_count(3001), 3u);
  PinnedBuf b;
  ASSERT_TRUE(b.acquire(3001));
  EXPECT_EQ(b.data, made[0]);
  b.release();  // two of this count already wait: over the limit, so freed
  EXPECT_EQ(pinned_free_count(3001), 2u);
  set_pinned_cache_limit(10);
}

TEST(PinnedPool, FailedAllocationClearsTheError) {
  PinnedBuf b;
  // More than the address space can map: the allocation fails.
  EXPECT_FALSE(b.acquire(uint64_t(1) << 60));
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.count, 0u);
  // The pool has to consume the runtime's error itself, or the next caller to ask for the last
  // error would be told of this failure.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST(MemStats, FiguresAndReportLine) {
  // A starting figure of 0 means that no snapshot was taken, and the difference is then reported
  // as 0.
  set_vram_free_at_start_for_tests(0);
  MemStats s;
  ASSERT_EQ(mem_stats(s), hipSuccess);
  EXPECT_EQ(s.taken_since_start, 0u);  // no snapshot yet
  EXPECT_EQ(s.committed, s.device + s.pinned);
  EXPECT_EQ(s.registered_mmap, 0u);
  EXPECT_GT(s.hip_total, 0u);

  snapshot_vram_free();
  void* p = nullptr;
  // Allocated past the wrappers on purpose of the check: the figure follows the device's free
  // memory, not the tracker, and must rise by exactly 1 MiB.
  ASSERT_EQ(hipMalloc(&p, 1 << 20), hipSuccess);
  ASSERT_EQ(mem_stats(s), hipSuccess);
  EXPECT_EQ(s.taken_since_start, uint64_t(1) << 20);
  ASSERT_EQ(hipFree(p), hipSuccess);
  ASSERT_EQ(mem_stats(s), hipSuccess);
  EXPECT_EQ(s.taken_since_start, 0u);  // free memory back at the snapshot

  testing::internal::CaptureStderr();
  memory_report("ready");
  const std::string line = testing::internal::GetCapturedStderr();
  // The whole line has to match, final newline included, so a change to the report's wording or to
  // its two decimals fails here.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("memory\\[ready\\]: device [0-9]+\\.[0-9]{2} GiB \\(peak [0-9]+\\.[0-9]{2}\\), registered mmap "
                       "0\\.00, pinned host [0-9]+\\.[0-9]{2} \\(peak [0-9]+\\.[0-9]{2}\\), device \\+ pinned "
                       "[0-9]+\\.[0-9]{2}; CPU device \\(system memory\\) free [0-9]+\\.[0-9]{2}/[0-9]+\\.[0-9]{2} GiB, "
                       "process RSS [0-9]+\\.[0-9]{2} GiB\n")))
      << line;
  // The resident size is the system's figure: a running test process has some.
  EXPECT_GT(s.process_rss, 0u);
  EXPECT_GT(tolvex::process_resident_bytes(), uint64_t(1) << 20);
}

TEST(Timestamp, FormatAndThreadLocalBuffer) {
  const char* a = timestamp_now();
  EXPECT_TRUE(std::regex_match(a, std::regex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\]")))
      << a;
  const char* other = nullptr;
  std::thread([&] { other = timestamp_now(); }).join();
  // The pointers are compared but other is never read through: the buffer belonged to a thread
  // that has ended.
  EXPECT_NE(other, a);
}

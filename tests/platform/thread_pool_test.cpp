// The thread pool: exact coverage, piece sizes, nesting, concurrent callers,
// exceptions and the thread-count setting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread_pool.h"

namespace {

using tolvex::ThreadPool;

TEST(ThreadPool, CoversEveryIndexOnceInPiecesOfAtLeastTheGrain) {
  struct Case {
    int threads;
    int64_t begin, end, grain;
  };
  const Case cases[] = {
      {1, 0, 1000, 1},    {4, 0, 1000, 1},   {4, 5, 6, 1},        {4, 0, 10, 4},
      {3, -50, 50, 7},    {8, 0, 100003, 64}, {4, 0, 3, 100},     {2, 0, 0, 1},
      {4, 10, 5, 1},      {4, 0, 17, 0},      {4, 0, 17, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads [" << c.begin << "," << c.end
                                    << ") grain " << c.grain);
    ThreadPool pool(c.threads);
    EXPECT_EQ(pool.size(), c.threads);
    const int64_t n = std::max<int64_t>(0, c.end - c.begin);
    std::vector<std::atomic<int>> hits(size_t(n) + 1);
    std::atomic<int> pieces{0};
    std::atomic<bool> small{false};
    pool.parallel_for(c.begin, c.end, c.grain, [&](int64_t b, int64_t e) {
      ++pieces;
      if (e - b < std::max<int64_t>(c.grain, 1) && e - b != n) small = true;
      for (int64_t i = b; i < e; ++i) ++hits[size_t(i - c.begin)];
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[size_t(i)].load(), 1) << i;
    EXPECT_FALSE(small);
    EXPECT_EQ(pieces.load() == 0, n == 0);
  }
}

TEST(ThreadPool, NestedCallsRunInline) {
  ThreadPool pool(4);
  std::atomic<long> total{0};
  std::atomic<bool> nested_inline{true};
  pool.parallel_for(0, 64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const auto me = std::this_thread::get_id();
      pool.parallel_for(0, 100, 1, [&](int64_t bb, int64_t ee) {
        if (std::this_thread::get_id() != me) nested_inline = false;
        total += ee - bb;
      });
    }
  });
  EXPECT_EQ(total.load(), 6400);
  EXPECT_TRUE(nested_inline.load());
}

TEST(ThreadPool, SeveralCallersAtOnce) {
  ThreadPool pool(3);
  std::vector<std::thread> callers;
  std::vector<long> sums(6, 0);
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int rep = 0; rep < 200; ++rep) {
        std::atomic<long> s{0};
        pool.parallel_for(0, 1000, 10, [&](int64_t b, int64_t e) {
          long local = 0;
          for (int64_t i = b; i < e; ++i) local += i;
          s += local;
        });
        sums[t] += s.load();
      }
    });
  }
  for (auto& c : callers) c.join();
  for (long v : sums) EXPECT_EQ(v, 200L * 499500);
}

TEST(ThreadPool, ExceptionReachesTheCallerAndThePoolGoesOn) {
  ThreadPool pool(4);
  EXPECT_THROW(pool.parallel_for(0, 1000, 1,
                                 [](int64_t b, int64_t e) {
                                   if (b <= 500 && 500 < e) throw std::runtime_error("piece failed");
                                 }),
               std::runtime_error);
  std::atomic<int64_t> n{0};
  pool.parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) { n += e - b; });
  EXPECT_EQ(n.load(), 1000);
}

// Calls of fn that stop for a while at random (as a thread the system takes
// away does): every index is still covered once, in ranges of at least the grain,
// by whichever threads are about; the pool keeps working afterwards.
TEST(ThreadPool, ThreadsKeptAwayHoldBackOnlyTheirStep) {
  ThreadPool pool(6);
  std::atomic<uint32_t> seed{12345};
  for (int call = 0; call < 60; ++call) {
    const int64_t n = 1 + (call * 997) % 5000, grain = 1 + call % 7;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    std::atomic<bool> small{false};
    pool.parallel_for(0, n, grain, [&](int64_t b, int64_t e) {
      if (e - b < grain && e - b != n) small = true;
      const uint32_t r = seed.fetch_add(2654435761u) * 2246822519u;
      if (r % 23 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 2000));
      for (int64_t i = b; i < e; ++i) ++hits[size_t(i)];
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[size_t(i)].load(), 1) << "call " << call << " index " << i;
    EXPECT_FALSE(small) << "call " << call;
  }
}

// Calls that wait long for a thread holding a step, one soon after another,
// narrow the pool (never below half of it, nor below two threads); the work is
// still done whole. The first such wait alone leaves the width as it was.
TEST(ThreadPool, NarrowsAfterLongWaitsDownToHalf) {
  ThreadPool pool(8);
  EXPECT_EQ(pool.width(), 8);
  const auto caller = std::this_thread::get_id();
  for (int call = 0; call < 200 && pool.width() > 4; ++call) {
    if (call == 1) {
      EXPECT_EQ(pool.width(), 8) << "one long wait narrowed the pool";
    }
    std::atomic<int64_t> covered{0};
    std::atomic<bool> slept{false};
    pool.parallel_for(0, 64, 1, [&](int64_t b, int64_t e) {
      // Steps of some tens of microseconds, so the workers take part; one
      // call on another thread stays away far longer than any step.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (std::this_thread::get_id() != caller && !slept.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      covered += e - b;
    });
    ASSERT_EQ(covered.load(), 64);
    ASSERT_GE(pool.width(), 4);
  }
  EXPECT_EQ(pool.width(), 4);
  std::atomic<int64_t> covered{0};
  pool.parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) { covered += e - b; });
  EXPECT_EQ(covered.load(), 1000);
}

TEST(ThreadPool, ProcessPoolAndThreadSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_GE(tolvex::thread_pool().size(), 1);
  std::atomic<int64_t> n{0};
  tolvex::parallel_for(0, 12345, 100, [&](int64_t b, int64_t e) { n += e - b; });
  EXPECT_EQ(n.load(), 12345);

  const char* saved = std::getenv("TOLVEX_THREADS");
  const std::string keep = saved ? saved : "";
  setenv("TOLVEX_THREADS", "3", 1);
  EXPECT_EQ(tolvex::thread_count_setting(), 3);
  setenv("TOLVEX_THREADS", "", 1);
  EXPECT_GE(tolvex::thread_count_setting(), 1);
  for (const char* bad : {"0", "abc", "4x", "-2", "1025", " 2"}) {
    SCOPED_TRACE(bad);
    setenv("TOLVEX_THREADS", bad, 1);
    EXPECT_EXIT(tolvex::thread_count_setting(), ::testing::ExitedWithCode(2),
                "TOLVEX_THREADS: expected a whole number of threads from 1 to 1024");
  }
  if (saved) setenv("TOLVEX_THREADS", keep.c_str(), 1);
  else unsetenv("TOLVEX_THREADS");
}

}  // namespace

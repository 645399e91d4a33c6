/*
 * Exercises the device arena: one block reserved up front, from which pieces are cut by advancing
 * a mark, with separate tracked allocations once a piece does not fit or no block exists.
 * devarena_reserve sizes the block from an estimate, a slack and a cap read from the environment,
 * and arena_alloc then serves the pieces. The arena is shared by the process, so the fixture
 * resets it around each of its tests. Much of the behaviour is checked through the exact text on
 * stderr.
 */
#include "weights/arena.h"

#include "model/arena_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "core/switches.h"
#include "platform/hip_runtime.h"
#include "weights/alloc.h"
#include "weights/container.h"
#include "weights/globals.h"

#include <unistd.h>

using namespace tolvex;

// ---------------------------------------------------------------------------
// The reserved block and the bump allocator.

namespace {

// The reset runs before a test as well as after it, so a block left by earlier code cannot change
// the result. The settings are removed at the end because they would otherwise size the next
// test's block.
struct ArenaFixture : testing::Test {
  void SetUp() override { devarena_reset_for_tests(); }
  void TearDown() override {
    devarena_reset_for_tests();
    unsetenv("TOLVEX_ARENA_CAP_GB");
    unsetenv("TOLVEX_ARENA_SLACK_GB");
  }
};

}  // namespace

TEST_F(ArenaFixture, CapClampsTheBlockAndPiecesBumpBy256) {
  // 0.001 GiB is 1073741.824 bytes, rounded down to 1073741. The estimate for the production shape
  // is far larger, so the cap decides the size.
  setenv("TOLVEX_ARENA_CAP_GB", "0.001", 1);
  WeightStore empty;
  testing::internal::CaptureStderr();
  devarena_reserve(empty, 4096, production_hparams());
  const std::string log = testing::internal::GetCapturedStderr();
  const uint64_t cap = uint64_t(std::floor(0.001 * 1073741824.0));
  EXPECT_NE(log.find("arena: estimate "), std::string::npos) << log;
  // The line says what this build does past the cap: its device is the
  // host's memory, and it names the setting and the memory there is.
  size_t dev_free = 0, dev_total = 0;
  ASSERT_EQ(hipMemGetInfo(&dev_free, &dev_total), hipSuccess);
  // The installed memory is worked out from the system's page count and page size, so that the
  // expected text holds on any machine.
  const double installed = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  char tail[400];
  std::snprintf(tail, sizeof tail,
                "exceeds cap 0.00 GiB (TOLVEX_ARENA_CAP_GB); clamping (overflow falls back to separate blocks of host "
                "memory, this build's device: %.2f GiB installed, device capacity %.2f GiB)\n",
                installed / 1073741824.0, double(dev_total) / 1073741824.0);
  EXPECT_NE(log.find(tail), std::string::npos) << log;
  // The overflow goes to host memory in this build, so the message must not speak of the runtime's
  // allocator.
  EXPECT_EQ(log.find("hipMalloc"), std::string::npos) << log;
  EXPECT_NE(log.find("devarena: requesting 0.00 GiB (estimate "), std::string::npos) << log;
  EXPECT_NE(log.find("devarena: 0.00 GiB reserved (estimate "), std::string::npos) << log;
  DevArena& a = dev_arena();
  ASSERT_NE(a.base, nullptr);
  EXPECT_EQ(a.capacity, cap);
  uint64_t total = 0, peak = 0;
  alloc_track_figures(device_tracker(), total, peak);
  // The block itself is counted as device memory. The total may be higher, since the tracker is
  // shared with the rest of the process.
  EXPECT_GE(total, cap);

  void* p1 = nullptr;
  void* p2 = nullptr;
  ASSERT_EQ(arena_alloc(&p1, 1, "&one"), hipSuccess);
  ASSERT_EQ(arena_alloc(&p2, 1, "&two"), hipSuccess);
  EXPECT_EQ(p1, a.base);
  // A piece of one byte still moves the next start to the following multiple of 256.
  EXPECT_EQ(static_cast<uint8_t*>(p2) - static_cast<uint8_t*>(p1), 256);

  // A piece that exactly reaches the capacity fits.
  void* p3 = nullptr;
  ASSERT_EQ(arena_alloc(&p3, a.capacity - 512, "&fill"), hipSuccess);
  EXPECT_EQ(static_cast<uint8_t*>(p3), a.base + 512);
  // The capacity, 1073741, is no multiple of 256. That used equals it shows the mark stands at the
  // exact end of a piece and that rounding applies to the start of the next one.
  EXPECT_EQ(a.used, a.capacity);
}

TEST_F(ArenaFixture, FullArenaFallsBackOnceLoudlyAndKeepsItsMark) {
  // 0.0001 GiB rounds down to 107374 bytes, small enough to fill with one piece.
  setenv("TOLVEX_ARENA_CAP_GB", "0.0001", 1);
  WeightStore empty;
  testing::internal::CaptureStderr();
  devarena_reserve(empty, 4096, production_hparams());
  testing::internal::GetCapturedStderr();
  DevArena& a = dev_arena();
  void* p = nullptr;
  // This leaves the mark at 106374. The next start is 106496, the following multiple of 256, so
  // 878 bytes remain usable: too few for 2000 or 3000, enough for 100.
  ASSERT_EQ(arena_alloc(&p, a.capacity - 1000, "&big"), hipSuccess);
  const uint64_t used = a.used;

  uint64_t before = 0, peak = 0;
  alloc_track_figures(device_tracker(), before, peak);
  testing::internal::CaptureStderr();
  void* f1 = nullptr;
  void* f2 = nullptr;
  ASSERT_EQ(arena_alloc(&f1, 2000, "&f1"), hipSuccess);
  ASSERT_EQ(arena_alloc(&f2, 3000, "&f2"), hipSuccess);
  const std::string log = testing::internal::GetCapturedStderr();
  // Two pieces overflow but one line is printed, and it names the size of the first, 2000 bytes.
  EXPECT_EQ(log,
            "arena: capacity 0.00 GiB exhausted at +2000 B; further allocations fall back to separate blocks of host "
            "memory\n");
  // A piece that does not fit must leave the mark alone, or the space that is left would be lost
  // to later small pieces.
  EXPECT_EQ(a.used, used);
  // The fallback lies wholly outside the block, before its start or at or after its end.
  EXPECT_TRUE(static_cast<uint8_t*>(f1) < a.base || static_cast<uint8_t*>(f1) >= a.base + a.capacity);
  uint64_t after = 0;
  alloc_track_figures(device_tracker(), after, peak);
  EXPECT_EQ(after, before + 5000);  // both fallbacks are tracked

  // A later small piece still comes from the arena.
  void* s = nullptr;
  ASSERT_EQ(arena_alloc(&s, 100, "&small"), hipSuccess);
  // The piece starts at 106496 and ends at 106596, inside the 107374 bytes.
  EXPECT_EQ(static_cast<uint8_t*>(s), a.base + ((used + 255) / 256 * 256));
  // Fallbacks are allocations of their own and are freed one by one; the pieces inside the block
  // go with the fixture's reset.
  EXPECT_EQ(dev_free(f1), hipSuccess);
  EXPECT_EQ(dev_free(f2), hipSuccess);
}

TEST_F(ArenaFixture, WithoutAnArenaEveryPieceIsATrackedFallback) {
  uint64_t before = 0, peak = 0;
  alloc_track_figures(device_tracker(), before, peak);
  testing::internal::CaptureStderr();
  void* p = nullptr;
  ASSERT_EQ(arena_alloc(&p, 4096, "&d_x"), hipSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no arena: nothing is "exhausted"
  ASSERT_NE(p, nullptr);
  uint64_t after = 0;
  alloc_track_figures(device_tracker(), after, peak);
  // The tracker takes the requested 4096 bytes, with nothing added for alignment.
  EXPECT_EQ(after, before + 4096);
  EXPECT_EQ(dev_free(p), hipSuccess);
}

TEST(ArenaDeathTest, FailedReservationPrintsTheHintAndExits) {
  // In this style the child process starts the test program afresh instead of continuing from a
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the small capacity and the settings vanish with it.
  // The cap of 0.01 GiB is 10737418 bytes, shown as 10 MiB, and cannot fit a capacity of 1 MiB,
  // which the hint shows as 0.00 GiB.
  EXPECT_EXIT(
      {
        platform::set_device_capacity_for_tests(size_t(1) << 20);
        setenv("TOLVEX_ARENA_CAP_GB", "0.01", 1);
        setenv("TOLVEX_ARENA_SLACK_GB", "0", 1);
        WeightStore empty;
        devarena_reserve(empty, 4096, production_hparams());
      },
      testing::ExitedWithCode(1),
      "devarena: reserving 0.01 GiB of system memory failed: .*\n"
      "  the device arena is the process's first large allocation and is taken in one block\n"
      "  from system memory \\([0-9.]+ GiB installed; device capacity 0.00 GiB, 0.00 GiB free\\).\n"
      "  It is the estimate \\([0-9.]+ GiB, grows with --maxctx\\) plus a slack of 0.00 GiB.\n"
      "  Lower --maxctx, set TOLVEX_ARENA_SLACK_GB \\(GiB beyond the estimate\\) lower, or\n"
      "  TOLVEX_DEVICE_MEM_MB \\(device capacity in MiB\\) higher, within the memory installed.\n"
      "out of memory: 10 MiB could not be reserved: this build's device is the machine's own memory, of which it "
      "takes 1.00 MiB \\(set by TOLVEX_DEVICE_MEM_MB\\), [0-9.]+ (MiB|bytes) of it reserved already; lower --maxctx, which sizes "
      "the largest reservations, or raise TOLVEX_DEVICE_MEM_MB within the [0-9]+ MiB installed\n$");
}

// The debug lines follow the arena's switch (TOLVEX_ARENA_DEBUG, read with the
// engine switches at start), not the environment at the time of the call.
TEST_F(ArenaFixture, DebugLinesFollowTheArenasSwitch) {
  EXPECT_FALSE(read_engine_switches(os::MapEnv{}).arena_debug);
  EXPECT_TRUE(read_engine_switches(os::MapEnv{{"TOLVEX_ARENA_DEBUG", "0"}}).arena_debug);  // set is set
  EXPECT_EQ(dev_arena().debug, engine_switches().arena_debug);
  for (bool debug : {false, true}) {
    dev_arena().debug = debug;
    // The variable is set in both passes. In the pass with debug off the log must stay empty,
    // which shows that arena_alloc does not look at the environment.
    setenv("TOLVEX_ARENA_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    void* p = nullptr;
    // No block is reserved in this test, so the piece is a fallback and the line gives n/a in
    // place of an offset.
    ASSERT_EQ(arena_alloc(&p, 1 << 20, "&d_dbg"), hipSuccess);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("TOLVEX_ARENA_DEBUG");
    EXPECT_EQ(log, debug ? "arena-debug: &d_dbg                 1.00 MiB @ n/a (hipMalloc fallback)\n" : "") << debug;
    EXPECT_EQ(dev_free(p), hipSuccess);
  }
}

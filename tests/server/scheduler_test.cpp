// The scheduler's choices as tables of plain state, and the lending decision
// through the hooks the scheduler installs: never inside a round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/scheduler.h"
#include "slot_engine.h"

using namespace tolvex;
using namespace tolvex::serve;

TEST(ServeScheduler, AdmitStepTable) {
  struct Case {
    AdmitView v;
    AdmitStep want;
  };
  const Case cases[] = {
      {{true, true, 0}, AdmitStep::cancelled},    // cancel wins over everything
      {{true, false, -1}, AdmitStep::cancelled},
      {{false, true, 1}, AdmitStep::take_turn},   // the head with a free slot
      {{false, true, -1}, AdmitStep::wait},       // the head, every slot busy
      {{false, false, 0}, AdmitStep::wait},       // not the head: never competes
  };
  for (const Case& k : cases) EXPECT_EQ(admit_step(k.v), k.want);
}

TEST(ServeScheduler, LendTable) {
  EXPECT_TRUE(may_lend({true, false}));
  EXPECT_FALSE(may_lend({true, true}));   // inside a round: never
  EXPECT_FALSE(may_lend({false, false}));  // nobody waits
  EXPECT_FALSE(may_lend({false, true}));
}

// Two slots: while a second request waits for the turn, the turn holder's
// prefill may lend, except while the holder is inside a round.
TEST(ServeScheduler, NoLendingInsideARound) {
  testing_server::SlotEngine eng(32, 64);
  FILE* f = std::tmpfile();
  ServerLog log(f);
  Scheduler s(eng, log);
  std::atomic<bool> in_round{false};
  eng.init_slots(SlotSetup{2}, f);
  s.init(2, 4096, [&] { return in_round.load(); });
  ASSERT_TRUE(s.hooks_on());
  std::atomic<bool> cancel{false};
  const Scheduler::Admission a = s.admit(cancel, {1, 2}, 4, 1, {});
  ASSERT_EQ(a.kind, Scheduler::Admit::admitted);
  ASSERT_TRUE(s.bind(a.slot, 1, 1));
  EXPECT_FALSE(eng.hooks.waiting());  // nobody waits yet
  std::thread other([&] {
    std::atomic<bool> no{false};
    const Scheduler::Admission b = s.admit(no, {3, 4}, 4, 2, {});
    EXPECT_EQ(b.kind, Scheduler::Admit::admitted);
    s.release(b.slot);
  });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = eng.hooks.waiting();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  in_round = true;
  EXPECT_FALSE(eng.hooks.waiting());
  in_round = false;
  EXPECT_TRUE(eng.hooks.waiting());
  s.release(a.slot);
  other.join();
  s.shutdown();
  std::fclose(f);
}

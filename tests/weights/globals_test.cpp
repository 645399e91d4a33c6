/*
 * Checks how environment variables turn into an EngineSwitches record. The table test puts
 * settings into an in-memory MapEnv and passes it to read_engine_switches, so the process
 * environment plays no part there. The second test goes through engine_switches() and the real
 * environment, and expects the values of the first call to stay.
 */
#include "weights/globals.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tolvex;

TEST(EngineSwitches, ReadingRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool kprof, argmax_old;
    int32_t rckpt_max;
    bool rckpt_on;
    int32_t rckpt_min;
  };
  // Only the exact text "0" leaves kprof off, so "" and "00" turn it on, while argmax_old comes on
  // even for "0". A limit of -3 ends up as 0, and a limit of 0 switches rckpt_on off although
  // TOLVEX_RCKPT is "1".
  const Case cases[] = {
      {{}, false, false, 8, true, 4096},
      {{{"TOLVEX_KPROF", "0"}}, false, false, 8, true, 4096},
      {{{"TOLVEX_KPROF", ""}}, true, false, 8, true, 4096},
      {{{"TOLVEX_KPROF", "00"}}, true, false, 8, true, 4096},
      {{{"TOLVEX_ARGMAX_OLD", "0"}}, false, true, 8, true, 4096},
      {{{"TOLVEX_RCKPT_MAX", "0"}, {"TOLVEX_RCKPT", "1"}}, false, false, 0, false, 4096},
      {{{"TOLVEX_RCKPT_MAX", "-3"}}, false, false, 0, false, 4096},
      {{{"TOLVEX_RCKPT_MAX", "12"}}, false, false, 12, true, 4096},
      {{{"TOLVEX_RCKPT", "0"}}, false, false, 8, false, 4096},
      {{{"TOLVEX_RCKPT", "abc"}}, false, false, 8, false, 4096},  // no digits: 0
      {{{"TOLVEX_RCKPT", ""}}, false, false, 8, false, 4096},
      {{{"TOLVEX_RCKPT", "2"}}, false, false, 8, true, 4096},
      {{{"TOLVEX_RCKPT_MIN", "x"}}, false, false, 8, true, 0},
      {{{"TOLVEX_RCKPT_MIN", " 512tokens"}}, false, false, 8, true, 512},
  };
  for (const Case& c : cases) {
    os::MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const EngineSwitches s = read_engine_switches(env);
    SCOPED_TRACE(c.env.empty() ? std::string("(none)") : c.env[0].first + "=" + c.env[0].second);
    EXPECT_EQ(s.kprof, c.kprof);
    EXPECT_EQ(s.argmax_old, c.argmax_old);
    EXPECT_EQ(s.rckpt_max, c.rckpt_max);
    EXPECT_EQ(s.rckpt_on, c.rckpt_on);
    EXPECT_EQ(s.rckpt_min, c.rckpt_min);
  }
}

TEST(EngineSwitches, ReadOnceAtStart) {
  const EngineSwitches first = engine_switches();
  // The record was fixed by the call above, so 77 must not show up.
  setenv("TOLVEX_RCKPT_MAX", "77", 1);
  setenv("TOLVEX_KPROF", "1", 1);
  EXPECT_EQ(engine_switches().rckpt_max, first.rckpt_max);
  EXPECT_EQ(engine_switches().kprof, first.kprof);
  unsetenv("TOLVEX_RCKPT_MAX");
  unsetenv("TOLVEX_KPROF");
}

// The start-up check of the switches that take a number: a value that is not
// wholly a number is refused with a line naming the variable, where the
// switch's reader would have taken its leading digits (or 0) silently.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/switches.h"

using tolvex::SwitchNumber;

TEST(SwitchNumbers, EachListedSwitchRefusesText) {
  std::set<std::string> seen;
  for (size_t i = 0; i < tolvex::kNumericSwitchCount; ++i) {
    const auto& s = tolvex::kNumericSwitches[i];
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(seen.insert(s.name).second) << "listed twice";
    os::MapEnv env{{s.name, "yes"}};
    const std::string want = std::string(s.name) +
                             (s.kind == SwitchNumber::decimal ? ": expected a number" : ": expected a whole number") +
                             ", got \"yes\"\n";
    EXPECT_EQ(tolvex::check_switch_numbers(env), want);
    env.set(s.name, "12");
    EXPECT_EQ(tolvex::check_switch_numbers(env), "");
    env.set(s.name, "");
    EXPECT_EQ(tolvex::check_switch_numbers(env), "");
  }
  // A few that the front end and the server read as numbers are among them.
  for (const char* name : {"TOLVEX_SPEC_CHAIN", "TOLVEX_PARALLEL", "TOLVEX_KV_POOL_TOKENS", "TOLVEX_PREFILL_CHUNK",
                           "TOLVEX_ARENA_SLACK_GB", "TOLVEX_KVSNAP_MIN"})
    EXPECT_TRUE(seen.count(name)) << name;
}

TEST(SwitchNumbers, ValueForms) {
  struct Case {
    const char* text;
    SwitchNumber kind;
    bool ok;
  };
  const Case cases[] = {
      {"1", SwitchNumber::integer, true},   {"-1", SwitchNumber::integer, true},
      {"on", SwitchNumber::integer, false}, {"1 ", SwitchNumber::integer, false},
      {"0x10", SwitchNumber::integer, false}, {"2.5", SwitchNumber::integer, false},
      {"2.5", SwitchNumber::decimal, true}, {"1e-3", SwitchNumber::decimal, true},
      {"2GB", SwitchNumber::decimal, false}, {"nan", SwitchNumber::decimal, false},
      {"", SwitchNumber::integer, true},    {nullptr, SwitchNumber::decimal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    EXPECT_EQ(tolvex::switch_number_ok(c.text, c.kind), c.ok);
  }
  // The first malformed one in the list is named; unlisted switches take any text.
  os::MapEnv env{{"TOLVEX_NOWARMUP", "please"}, {"TOLVEX_KVSNAP_DIR", "x y"}, {"TOLVEX_SPEC_CHAIN", "1"}};
  EXPECT_EQ(tolvex::check_switch_numbers(env), "");
}

/*
 * Checks how text from environment variables becomes switches and numbers. Most cases pass the
 * os:: functions an in-memory os::MapEnv, built by env_with with TOLVEX_T set or absent, so they
 * do not depend on how the process was started. The lenient readers take the number at the front
 * of a text and clamp what does not fit, while the strict ones refuse a text that is not a number
 * from end to end. The last test uses the real process environment and removes its variable again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/env.h"

namespace {

constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// One switch variable, unset when value is empty optional.
os::MapEnv env_with(std::optional<std::string> value) {
  os::MapEnv env;
  if (value) env.set("TOLVEX_T", *value);
  return env;
}

}  // namespace

TEST(Env, FlagRules) {
  // unless_zero_on and unless_zero_off are the results of env_unless_zero with a default of true
  // and of false, so they differ only in the unset row.
  struct Case {
    std::optional<std::string> value;
    bool set, unless_zero_on, unless_zero_off, starts_zero, nonempty;
  };
  const std::nullopt_t unset = std::nullopt;
  // Only the exact text "0" turns env_unless_zero off: "00", "0 " and "0x" leave it on.
  // env_starts_with_zero looks at the first character alone, so it accepts those three but not "
  // 0".
  const Case cases[] = {
      // value      set    "0"-rule default on / off   starts "0"  non-empty
      {unset, false, true, false, false, false},
      {"", true, true, true, false, false},
      {"0", true, false, false, true, true},
      {"00", true, true, true, true, true},
      {"0 ", true, true, true, true, true},
      {"0x", true, true, true, true, true},
      {" 0", true, true, true, false, true},
      {"1", true, true, true, false, true},
      {"false", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    // The added quotes make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    os::MapEnv env = env_with(c.value);
    EXPECT_EQ(os::env_set("TOLVEX_T", env), c.set);
    EXPECT_EQ(os::env_unless_zero("TOLVEX_T", true, env), c.unless_zero_on);
    EXPECT_EQ(os::env_unless_zero("TOLVEX_T", false, env), c.unless_zero_off);
    EXPECT_EQ(os::env_starts_with_zero("TOLVEX_T", env), c.starts_zero);
    EXPECT_EQ(os::env_nonempty("TOLVEX_T", env), c.nonempty);
    // Null has to mean unset and nothing else, so a variable that is set gives a pointer even when
    // its text is empty.
    EXPECT_EQ(os::env_value("TOLVEX_T", env) != nullptr, c.set);
  }
  // Whole-word comparison, byte for byte.
  os::MapEnv env = env_with("full");
  EXPECT_TRUE(os::env_equals("TOLVEX_T", "full", env));
  EXPECT_FALSE(os::env_equals("TOLVEX_T", "ful", env));
  EXPECT_FALSE(os::env_equals("TOLVEX_OTHER", "full", env));
  for (const char* v : {"full ", "Full", " full", ""}) {
    // Each set replaces the value before it; if "full" stayed in place, the comparison below would
    // succeed.
    env.set("TOLVEX_T", v);
    EXPECT_FALSE(os::env_equals("TOLVEX_T", "full", env)) << v;
  }
  env.set("TOLVEX_T", "");
  EXPECT_TRUE(os::env_equals("TOLVEX_T", "", env));
}

TEST(Env, IntegerParsing) {
  struct Case {
    const char* text;
    std::int32_t v32;
    std::int64_t v64;
  };
  // Leading whitespace is skipped, one sign is taken, then digits up to the first other character;
  // without digits the result is 0. So "0x10" stops after its 0, "1e3" gives 1 and "- 5" gives 0.
  // Each width clamps on its own: "2147483648" is kMax32 in 32 bits but exact in 64.
  const Case cases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"12x", 12, 12},
      {"  42", 42, 42},
      {"\t\n\v\f\r-7", -7, -7},
      {"+5", 5, 5},
      {"- 5", 0, 0},
      {"--5", 0, 0},
      {"+-5", 0, 0},
      {"0x10", 0, 0},
      {"1e3", 1, 1},
      {"3.9", 3, 3},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"2147483647", kMax32, 2147483647},
      {"2147483648", kMax32, 2147483648LL},
      {"-2147483648", kMin32, -2147483648LL},
      {"-2147483649", kMin32, -2147483649LL},
      {"9223372036854775807", kMax32, kMax64},
      {"9223372036854775808", kMax32, kMax64},
      {"-9223372036854775808", kMin32, kMin64},
      {"-99999999999999999999999", kMin32, kMin64},
      {"99999999999999999999999x", kMax32, kMax64},
  };
  for (const Case& c : cases) {
    // Null is a legal input to both parsers, but the trace needs a printable word for it.
    SCOPED_TRACE(c.text ? c.text : "null");
    EXPECT_EQ(os::parse_int(c.text), c.v32);
    EXPECT_EQ(os::parse_int64(c.text), c.v64);
  }
}

TEST(Env, IntegerSwitches) {
  // Unset gives the default; set, the text is parsed, a text without digits as 0.
  EXPECT_EQ(os::env_int("TOLVEX_T", 16, env_with(std::nullopt)), 16);
  EXPECT_EQ(os::env_int("TOLVEX_T", 16, env_with("abc")), 0);
  EXPECT_EQ(os::env_int("TOLVEX_T", 16, env_with("")), 0);
  EXPECT_EQ(os::env_int("TOLVEX_T", 16, env_with("-3")), -3);
  EXPECT_EQ(os::env_int64("TOLVEX_T", -1, env_with(std::nullopt)), -1);
  EXPECT_EQ(os::env_int64("TOLVEX_T", -1, env_with("5000000000")), 5000000000LL);
  // The number is clamped, not cut to its low 32 bits, which would give 705032704.
  EXPECT_EQ(os::env_int("TOLVEX_T", 0, env_with("5000000000")), kMax32);

  // The first four numbers follow the argument order of env_int_limited: the result when unset,
  // the threshold, what a number under the threshold becomes, and the upper limit.
  struct Case {
    std::optional<std::string> value;
    std::int32_t unset_value, below, below_value, at_most, want;
  };
  const std::nullopt_t unset = std::nullopt;
  // With 8, 5, 4, 64 the text "2" is under 5 and becomes 4, "5" stays, and "100" is cut to 64. A
  // text without digits counts as 0 before the limits apply, so "x" in the first group gives 1 and
  // not the default 4.
  const Case cases[] = {
      // "values below 2 become 1", default 4
      {unset, 4, 2, 1, kMax32, 4},
      {"1", 4, 2, 1, kMax32, 1},
      {"0", 4, 2, 1, kMax32, 1},
      {"-5", 4, 2, 1, kMax32, 1},
      {"2", 4, 2, 1, kMax32, 2},
      {"x", 4, 2, 1, kMax32, 1},
      // "below 5 becomes 4; at most 64", default 8
      {"2", 8, 5, 4, 64, 4},
      {"5", 8, 5, 4, 64, 5},
      {"64", 8, 5, 4, 64, 64},
      {"100", 8, 5, 4, 64, 64},
      // "values below 1 count as 0"
      {"-3", 0, 1, 0, kMax32, 0},
      {"64", 0, 1, 0, kMax32, 64},
      // "1 when below 2, at most 8", unset 1
      {unset, 1, 2, 1, 8, 1},
      {"0", 1, 2, 1, 8, 1},
      {"3", 1, 2, 1, 8, 3},
      {"100", 1, 2, 1, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "unset");
    EXPECT_EQ(os::env_int_limited("TOLVEX_T", c.unset_value, c.below, c.below_value, c.at_most, env_with(c.value)),
              c.want);
  }
}

TEST(Env, DecimalSwitches) {
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  // The tail after the number is ignored as for integers, but an exponent is read, so "  2e3x"
  // gives 2000. The text "nan" gives 0 and never a NaN. The default of 20 is used only when the
  // variable is unset.
  const Case cases[] = {
      {std::nullopt, 20.0}, {"1.5", 1.5}, {"-0.25", -0.25}, {"  2e3x", 2000.0},
      {"abc", 0.0},         {"", 0.0},    {"nan", 0.0},     {"7", 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "unset");
    // Exact comparison works because every wanted value has an exact binary form.
    EXPECT_EQ(os::env_decimal("TOLVEX_T", 20.0, env_with(c.value)), c.want);
  }
}

// The strict forms: the whole text is the number, or it is refused.
TEST(Env, WholeNumbers) {
  struct Case {
    const char* text;
    bool int_ok;
    int64_t int_value;
    bool dec_ok;
    double dec_value;
  };
  // The strict integer form refuses what is out of range instead of clamping it:
  // "9223372036854775808" fails there, yet passes as a decimal. As a double, 9223372036854775807
  // rounds to that same value. A leading plus is accepted; a space on either side is not.
  const Case cases[] = {
      {"0", true, 0, true, 0.0},
      {"-17", true, -17, true, -17.0},
      {"+8", true, 8, true, 8.0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807.0},
      {"-9223372036854775808", true, INT64_MIN, true, -9223372036854775808.0},
      {"9223372036854775808", false, 0, true, 9223372036854775808.0},
      {"1.5", false, 0, true, 1.5},
      {"2e3", false, 0, true, 2000.0},
      {"", false, 0, false, 0.0},
      {"yes", false, 0, false, 0.0},
      {"12x", false, 0, false, 0.0},
      {" 3", false, 0, false, 0.0},
      {"3 ", false, 0, false, 0.0},
      {"-", false, 0, false, 0.0},
      {"nan", false, 0, false, 0.0},
      {"inf", false, 0, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t i = 0;
    double d = 0;
    EXPECT_EQ(os::parse_whole_int64(c.text, i), c.int_ok);
    // The output is compared only after a success; what a refusal leaves in it is not checked.
    if (c.int_ok) { EXPECT_EQ(i, c.int_value); }
    EXPECT_EQ(os::parse_whole_decimal(c.text, d), c.dec_ok);
    if (c.dec_ok) { EXPECT_EQ(d, c.dec_value); }
  }
  int32_t v = 0;
  // The 32-bit form accepts its lowest value, refuses one past its highest, and refuses null.
  EXPECT_TRUE(os::parse_whole_int("-2147483648", v));
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_FALSE(os::parse_whole_int("2147483648", v));
  EXPECT_FALSE(os::parse_whole_int(nullptr, v));
}

TEST(Env, ProcessEnvironment) {
  // The first check needs this variable to be absent when the process starts.
  const char* name = "TOLVEX_ENV_TEST_PRIVATE_SWITCH";
  EXPECT_FALSE(os::env_set(name));
  ASSERT_TRUE(os::env_assign(name, ""));
  EXPECT_TRUE(os::env_set(name));  // empty value counts as set
  // A second assignment replaces the first. env_value then returns the text unchanged, while
  // env_int reads only the 12 in it.
  ASSERT_TRUE(os::env_assign(name, " 12abc"));
  EXPECT_EQ(os::env_int(name, 0), 12);
  EXPECT_STREQ(os::env_value(name), " 12abc");
  // A variable name can be neither empty nor contain an equals sign, so both assignments report
  // failure.
  EXPECT_FALSE(os::env_assign("", "1"));
  EXPECT_FALSE(os::env_assign("A=B", "1"));
  ::unsetenv(name);
  // The removal is seen at once, so env_set does not answer from a value it read earlier.
  EXPECT_FALSE(os::env_set(name));
}

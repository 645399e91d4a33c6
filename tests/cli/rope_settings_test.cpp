// The rotary-scaling settings: each value on its own, the variables (applied
// in order, stopping at the first refused one), and the final checks.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "cli/rope_settings.h"

using tolvex::RopeScaling;

// Each row starts from a default-constructed RopeScaling, so the expected value covers both
// outcomes. An accepted text gives the parsed number, and a refused one must leave the field at
// its default: 1 for factor, 262144 for original_ctx.
TEST(RopeSettings, SetOneValue) {
  struct Case {
    const char* key;
    const char* text;  // null: missing
    bool ok;
    double value;  // the field afterwards
  };
  // Leading blanks and a plus sign are accepted, but the text must end with the number: " 3.5"
  // gives 3.5 while "3.5 " is refused. 1e400 is too large for a double and 1e-400 too small, and
  // both are refused rather than becoming infinity or zero. original_ctx takes whole numbers from
  // 1 up to the int32_t maximum, and 2147483648 is one above that.
  const Case cases[] = {
      {"factor", "2", true, 2.0},
      {"factor", " 3.5", true, 3.5},
      {"factor", "+1e1", true, 10.0},
      {"factor", "0.5", true, 0.5},  // accepted here, refused by the combination check
      {"factor", "2x", false, 1.0},
      {"factor", "3.5 ", false, 1.0},
      {"factor", "inf", false, 1.0},
      {"factor", "nan", false, 1.0},
      {"factor", "1e400", false, 1.0},
      {"factor", "1e-400", false, 1.0},
      {"factor", "0x10", false, 1.0},
      {"factor", "", false, 1.0},
      {"factor", nullptr, false, 1.0},
      {"beta_fast", "16", true, 16.0},
      {"beta_slow", "-2", true, -2.0},
      {"attention_factor", "-0", true, 0.0},
      {"original_ctx", "65536", true, 65536},
      {"original_ctx", " +7", true, 7},
      {"original_ctx", "65536.0", false, 262144},
      {"original_ctx", "0", false, 262144},
      {"original_ctx", "-5", false, 262144},
      {"original_ctx", "2147483648", false, 262144},
      {"original_ctx", "12 ", false, 262144},
      {"theta", "5", false, 0},
  };
  for (const Case& c : cases) {
    // A null text is replaced by a word here, because appending a null char pointer to a
    // std::string is undefined.
    SCOPED_TRACE(std::string(c.key) + "=" + (c.text ? c.text : "(null)"));
    RopeScaling rs;
    EXPECT_EQ(tolvex::set_rope_scaling(rs, c.key, c.text), c.ok);
    const std::string k = c.key;
    // Picks the field that the key names. An unknown key reads as 0.0, which is what the theta row
    // expects, and original_ctx widens to double without loss.
    const double field = k == "factor"             ? rs.factor
                         : k == "beta_fast"        ? rs.beta_fast
                         : k == "beta_slow"        ? rs.beta_slow
                         : k == "attention_factor" ? rs.attention_factor
                         : k == "original_ctx"     ? double(rs.original_ctx)
                                                   : 0.0;
    // Exact comparison works because the text and the literal in the table round to the same
    // double. Negative zero equals zero, so the "-0" row holds whichever sign is stored.
    EXPECT_EQ(field, c.value);
    // For theta the comparison above sees only the constant 0.0, so fields are compared with a
    // fresh object instead.
    if (k == "theta") {  // nothing changed
      const RopeScaling d;
      EXPECT_EQ(rs.factor, d.factor);
      EXPECT_EQ(rs.original_ctx, d.original_ctx);
      EXPECT_EQ(rs.attention_factor, d.attention_factor);
    }
  }
}

// Option names are not simply the keys with dashes: --rope-attn-scale becomes attention_factor. An
// unknown option, or a known one without its leading dashes, gives nullopt rather than an empty
// key.
TEST(RopeSettings, OptionKeys) {
  EXPECT_EQ(tolvex::rope_option_key("--rope-factor"), std::optional<std::string>("factor"));
  EXPECT_EQ(tolvex::rope_option_key("--rope-original-ctx"), std::optional<std::string>("original_ctx"));
  EXPECT_EQ(tolvex::rope_option_key("--rope-beta-fast"), std::optional<std::string>("beta_fast"));
  EXPECT_EQ(tolvex::rope_option_key("--rope-beta-slow"), std::optional<std::string>("beta_slow"));
  EXPECT_EQ(tolvex::rope_option_key("--rope-attn-scale"), std::optional<std::string>("attention_factor"));
  EXPECT_EQ(tolvex::rope_option_key("--rope-theta"), std::nullopt);
  EXPECT_EQ(tolvex::rope_option_key("rope-factor"), std::nullopt);
}

// Each case gives the variables, then the result, the message and all five fields expected
// afterwards, so a field changed by mistake shows up as well.
TEST(RopeSettings, Environment) {
  struct Case {
    os::MapEnv env;
    bool ok;
    std::string message;
    RopeScaling expected;
  };
  // Builds an expected value, with the arguments in the order in which the variables are applied.
  // rs(1, 262144, 32, 1, 0) is the untouched default.
  auto rs = [](double f, int32_t oc, double bf, double bs, double af) {
    RopeScaling r;
    r.factor = f;
    r.original_ctx = oc;
    r.beta_fast = bf;
    r.beta_slow = bs;
    r.attention_factor = af;
    return r;
  };
  // In the last row factor 4 and original_ctx 1000 are kept and "fast" is refused. The valid 0.5
  // and 2 after it must not arrive, so beta_slow stays 1 and attention_factor stays 0.
  const Case cases[] = {
      {{}, true, "", rs(1, 262144, 32, 1, 0)},
      {{{"TOLVEX_ROPE_FACTOR", "4"},
        {"TOLVEX_ROPE_ORIGINAL_CTX", "65536"},
        {"TOLVEX_ROPE_BETA_FAST", "24"},
        {"TOLVEX_ROPE_BETA_SLOW", "2"},
        {"TOLVEX_ROPE_ATTN_SCALE", "1.5"}},
       true,
       "",
       rs(4, 65536, 24, 2, 1.5)},
      // Set but empty is refused.
      {{{"TOLVEX_ROPE_FACTOR", ""}}, false, "invalid TOLVEX_ROPE_FACTOR=", rs(1, 262144, 32, 1, 0)},
      {{{"TOLVEX_ROPE_FACTOR", "abc"}}, false, "invalid TOLVEX_ROPE_FACTOR=abc", rs(1, 262144, 32, 1, 0)},
      {{{"TOLVEX_ROPE_ORIGINAL_CTX", "65536.0"}}, false, "invalid TOLVEX_ROPE_ORIGINAL_CTX=65536.0",
       rs(1, 262144, 32, 1, 0)},
      // Partial application: the values before the refused one stay, the
      // later ones are not read.
      {{{"TOLVEX_ROPE_FACTOR", "4"},
        {"TOLVEX_ROPE_ORIGINAL_CTX", "1000"},
        {"TOLVEX_ROPE_BETA_FAST", "fast"},
        {"TOLVEX_ROPE_BETA_SLOW", "0.5"},
        {"TOLVEX_ROPE_ATTN_SCALE", "2"}},
       false,
       "invalid TOLVEX_ROPE_BETA_FAST=fast",
       rs(4, 1000, 32, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RopeScaling r;
    // Starts empty, so the successful rows also check that no message is written.
    std::string message;
    EXPECT_EQ(tolvex::rope_scaling_from_env(r, message, c.env), c.ok);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(r.factor, c.expected.factor);
    EXPECT_EQ(r.original_ctx, c.expected.original_ctx);
    EXPECT_EQ(r.beta_fast, c.expected.beta_fast);
    EXPECT_EQ(r.beta_slow, c.expected.beta_slow);
    EXPECT_EQ(r.attention_factor, c.expected.attention_factor);
  }
}

// An attention_factor of 0 means the scale is derived from factor: 1 gives exactly 1.0, and 4
// gives 0.1 * ln 4 + 1, about 1.13863. Any tolerance is needed only for that logarithm; a set
// value such as 0.7 comes back unchanged.
TEST(RopeSettings, EffectiveAttentionScale) {
  RopeScaling r;
  EXPECT_EQ(tolvex::rope_effective_attention_scale(r), 1.0);
  r.factor = 4;
  EXPECT_NEAR(tolvex::rope_effective_attention_scale(r), 0.1 * std::log(4.0) + 1.0, 1e-15);
  r.attention_factor = 0.7;
  EXPECT_EQ(tolvex::rope_effective_attention_scale(r), 0.7);
}

// Status 0 lets the run go on and 2 refuses it. The text alone tells the accepted outcomes apart:
// nothing, a warning, or the line describing the scaling in use.
TEST(RopeSettings, FinalChecks) {
  // Every broken rule gives this same message, so only the row's name tells which rule a failing
  // case was about.
  const std::string invalid =
      "invalid YaRN config: factor>=1, original_ctx>0, beta_fast>=beta_slow>0, attention_scale>=0\n";
  struct Case {
    const char* name;
    double factor;
    int32_t original_ctx;
    double beta_fast, beta_slow, attention;
    int32_t maxctx;
    int status;
    std::string text;
  };
  // With factor 4 and original_ctx 65536 the range is 4 x 65536 = 262144, so a maxctx of 262144
  // passes and 262145 is refused. At factor 1, going past the native context only warns. Infinity
  // satisfies factor>=1 and is still refused, and a NaN beta must fail although every ordered
  // comparison with it is false.
  const Case cases[] = {
      {"defaults", 1, 262144, 32, 1, 0, 4096, 0, ""},
      {"defaults beyond native", 1, 262144, 32, 1, 0, 300000, 0,
       "warning: maxctx 300000 exceeds native context 262144 without YaRN; positions beyond it are unvalidated "
       "(set --rope-factor to extend)\n"},
      {"equal range passes", 4, 65536, 32, 1, 0, 262144, 0,
       "RoPE: YaRN factor=4 original_ctx=65536 beta_fast=32 beta_slow=1 attention_scale=1.13863\n"},
      {"one beyond the range", 4, 65536, 32, 1, 0, 262145, 2,
       "maxctx 262145 exceeds YaRN range factor 4 x original_ctx 65536 = 262144; lower --maxctx or raise "
       "--rope-factor\n"},
      {"explicit scale", 2.5, 8192, 40, 2, 0.75, 4096, 0,
       "RoPE: YaRN factor=2.5 original_ctx=8192 beta_fast=40 beta_slow=2 attention_scale=0.75\n"},
      {"factor below 1", 0.5, 262144, 32, 1, 0, 4096, 2, invalid},
      {"negative attention", 1, 262144, 32, 1, -1, 4096, 2, invalid},
      {"negative zero attention", 1, 262144, 32, 1, -0.0, 4096, 0, ""},
      {"beta order", 1, 262144, 1, 2, 0, 4096, 2, invalid},
      {"equal betas", 1, 262144, 2, 2, 0, 4096, 0, ""},
      {"beta slow zero", 1, 262144, 0, 0, 0, 4096, 2, invalid},
      {"nan beta", 1, 262144, NAN, 1, 0, 4096, 2, invalid},
      {"infinite factor", INFINITY, 262144, 32, 1, 0, 4096, 2, invalid},
      {"original ctx 0", 1, 0, 32, 1, 0, 4096, 2, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RopeScaling r;
    // The fields are set directly because set_rope_scaling refuses "nan", "inf" and an
    // original_ctx of 0, so those rows could not reach the final checks through it.
    r.factor = c.factor;
    r.original_ctx = c.original_ctx;
    r.beta_fast = c.beta_fast;
    r.beta_slow = c.beta_slow;
    r.attention_factor = c.attention;
    std::string text;
    EXPECT_EQ(tolvex::rope_final_checks(r, c.maxctx, text), c.status);
    EXPECT_EQ(text, c.text);
  }
}

// Draft-length adaptation: the settings' clamps, the start values, the
// estimates' updates and the choice of gamma against worked numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "speculative/draft_length.h"

using namespace tolvex;

namespace {

SpecAdapt adaptive(bool sampling = false, const os::MapEnv& env = {}) {
  SpecAdapt a;
  spec_adapt_init(a, 0, sampling, read_spec_adapt_settings(env), false);
  return a;
}

}  // namespace

TEST(SpecAdapt, StartValues) {
  struct Case {
    int gamma;
    bool sampling;
    bool adaptive;
    int start;
  } cases[] = {{5, false, false, 5}, {12, false, false, 8}, {1, true, false, 1},
               {0, false, true, 4},  {-2, false, true, 4},  {0, true, true, 3}};
  for (const Case& c : cases) {
    SpecAdapt a;
    spec_adapt_init(a, c.gamma, c.sampling, SpecAdaptSettings{}, false);
    EXPECT_EQ(bool(a.adaptive), c.adaptive) << c.gamma;
    EXPECT_EQ(a.gamma, c.start) << c.gamma << " sampling " << c.sampling;
  }
}

TEST(SpecAdapt, SettingsClamp) {
  struct Case {
    const char* var;
    const char* value;
    float r, alpha, hyst;
    int mn, mx;
  } cases[] = {
      {"TOLVEX_SPEC_ADAPT_R", "0.5", 0.5f, 0.05f, 0.02f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_R", "0.001", 0.01f, 0.05f, 0.02f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_R", "x", 0.01f, 0.05f, 0.02f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_ALPHA", "2", 0.3f, 1.0f, 0.02f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_ALPHA", "x", 0.3f, 0.005f, 0.02f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_HYST", "-1", 0.3f, 0.05f, 0.0f, 3, 7},
      {"TOLVEX_SPEC_ADAPT_MIN", "2.9", 0.3f, 0.05f, 0.02f, 2, 7},
      {"TOLVEX_SPEC_ADAPT_MIN", "0", 0.3f, 0.05f, 0.02f, 1, 7},
      {"TOLVEX_SPEC_ADAPT_MIN", "11", 0.3f, 0.05f, 0.02f, 8, 8},
      {"TOLVEX_SPEC_ADAPT_MAX", "20", 0.3f, 0.05f, 0.02f, 3, 8},
      {"TOLVEX_SPEC_ADAPT_MAX", "x", 0.3f, 0.05f, 0.02f, 3, 3},
      // Beyond int's range, infinite or not a number: clamped as floats,
      // never converted out of range.
      {"TOLVEX_SPEC_ADAPT_MIN", "1e30", 0.3f, 0.05f, 0.02f, 8, 8},
      {"TOLVEX_SPEC_ADAPT_MIN", "-1e30", 0.3f, 0.05f, 0.02f, 1, 7},
      {"TOLVEX_SPEC_ADAPT_MIN", "nan", 0.3f, 0.05f, 0.02f, 1, 7},
      {"TOLVEX_SPEC_ADAPT_MAX", "3e9", 0.3f, 0.05f, 0.02f, 3, 8},
      {"TOLVEX_SPEC_ADAPT_MAX", "-inf", 0.3f, 0.05f, 0.02f, 3, 3},
      {"TOLVEX_SPEC_ADAPT_MAX", "inf", 0.3f, 0.05f, 0.02f, 3, 8},
  };
  for (const Case& c : cases) {
    const SpecAdaptSettings s = read_spec_adapt_settings(os::MapEnv{{c.var, c.value}});
    EXPECT_FLOAT_EQ(s.cost_ratio, c.r) << c.var << "=" << c.value;
    EXPECT_FLOAT_EQ(s.ema_floor, c.alpha) << c.var << "=" << c.value;
    EXPECT_FLOAT_EQ(s.hysteresis, c.hyst) << c.var << "=" << c.value;
    EXPECT_EQ(s.min_gamma, c.mn) << c.var << "=" << c.value;
    EXPECT_EQ(s.max_gamma, c.mx) << c.var << "=" << c.value;
  }
  // MIN 6 with MAX 4: the maximum becomes 6, and so does the start.
  const SpecAdapt a = adaptive(false, os::MapEnv{{"TOLVEX_SPEC_ADAPT_MIN", "6"}, {"TOLVEX_SPEC_ADAPT_MAX", "4"}});
  EXPECT_EQ(a.max_gamma, 6);
  EXPECT_EQ(a.gamma, 6);
}

TEST(SpecAdapt, WorkedScores) {
  SpecAdapt a = adaptive();
  // Every estimate 0.8, r = 0.3.
  EXPECT_NEAR(spec_adapt_score(a, 4), 3.3616 / 2.2, 1e-6);
  EXPECT_NEAR(spec_adapt_score(a, 4), 1.5280, 5e-5);
  EXPECT_NEAR(spec_adapt_score(a, 3), 1.5537, 5e-5);
  // One fully accepted round of 4: depths 0..3 of the after-reject table move
  // to 0.84 with counts 5; S(3) = 1.5980 beats S(4) = 1.5957 but not by 2%.
  spec_adapt_update(a, 4, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(a.p_after_reject[k], 0.84f, 1e-6) << k;
    EXPECT_FLOAT_EQ(a.n_after_reject[k], 5.0f) << k;
    EXPECT_FLOAT_EQ(a.p_after_full[k], 0.8f) << k;
  }
  EXPECT_EQ(a.last_full, 1);
  EXPECT_NEAR(spec_adapt_score(a, 3), 1.5980, 5e-5);
  EXPECT_NEAR(spec_adapt_score(a, 4), 1.5957, 5e-5);
  EXPECT_EQ(a.gamma, 4);
  EXPECT_EQ(a.switches, 0);
  EXPECT_EQ(a.rounds_per_gamma[4], 1);
}

TEST(SpecAdapt, Updates) {
  // A round rejected at depth 0 after a full round touches only depth 0 of
  // the after-full table, towards 0.
  SpecAdapt a = adaptive();
  a.last_full = 1;
  spec_adapt_update(a, 4, 0);
  EXPECT_NEAR(a.p_after_full[0], 0.8f - 0.8f * 0.2f, 1e-6);
  for (int k = 1; k < 8; ++k) EXPECT_FLOAT_EQ(a.p_after_full[k], 0.8f) << k;
  for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(a.p_after_reject[k], 0.8f) << k;
  EXPECT_EQ(a.last_full, 0);

  // A short round (g below gamma) counts and sets last_full only.
  SpecAdapt b = adaptive();
  spec_adapt_update(b, 2, 2);
  EXPECT_EQ(b.rounds_per_gamma[2], 1);
  EXPECT_EQ(b.last_full, 1);
  for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(b.p_after_reject[k], 0.8f) << k;

  // Fixed gamma never adapts.
  SpecAdapt f;
  spec_adapt_init(f, 5, false, SpecAdaptSettings{}, false);
  for (int i = 0; i < 20; ++i) spec_adapt_update(f, 5, 0);
  EXPECT_EQ(f.gamma, 5);
  EXPECT_FLOAT_EQ(f.p_after_reject[0], 0.8f);

  // Rounds that accept everything grow gamma; the new depths copy the
  // deepest measured estimate with counts 4.
  SpecAdapt g = adaptive();
  int rounds = 0;
  while (g.gamma == 4 && rounds < 50) {
    spec_adapt_update(g, g.gamma, g.gamma);
    ++rounds;
  }
  ASSERT_GT(g.gamma, 4);
  EXPECT_EQ(g.switches, 1);
  for (int l = 4; l < g.gamma; ++l) {
    EXPECT_FLOAT_EQ(g.p_after_full[l], g.p_after_full[3]) << l;
    EXPECT_FLOAT_EQ(g.p_after_reject[l], g.p_after_reject[3]) << l;
    EXPECT_FLOAT_EQ(g.n_after_full[l], 4.0f) << l;
  }
  // Rounds that accept nothing shrink it to the minimum.
  for (int i = 0; i < 100; ++i) spec_adapt_update(g, g.gamma, 0);
  EXPECT_EQ(g.gamma, g.min_gamma);
}

TEST(SpecAdapt, Report) {
  SpecAdapt a;
  spec_adapt_init(a, 0, false, SpecAdaptSettings{}, true);
  spec_adapt_update(a, 4, 2);
  spec_adapt_update(a, 4, 4);
  char buf[1024] = {0};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(f, nullptr);
  spec_adapt_report(a, "chain", f);
  std::fclose(f);
  const std::string s(buf);
  EXPECT_EQ(s.rfind("chain gamma-trace: 4,2,", 0), 0u) << s;
  // Round (4, 2) moves depths 0, 1 of the after-reject table to 0.84 and
  // depth 2 to 0.64; round (4, 4) moves them to 0.8667, 0.8667, 0.70 and
  // depth 3 to 0.84, after which 3 scores higher by more than 2%.
  EXPECT_NE(s.find("\nchain gamma-adapt: rounds per \xce\xb3 4:2 | switches=1 final \xce\xb3=3 r=0.30 p(after full): "
                   "0.80 0.80 0.80 p(after reject): 0.87 0.87 0.70\n"),
            std::string::npos)
      << s;

  SpecAdapt fixed;
  spec_adapt_init(fixed, 5, false, SpecAdaptSettings{}, false);
  char buf2[256] = {0};
  FILE* g = fmemopen(buf2, sizeof buf2, "w");
  spec_adapt_report(fixed, "chain", g);
  std::fclose(g);
  EXPECT_STREQ(buf2, "");
}

// What one run learnt goes on in the next (a conversation's next turn): the
// length and the estimates, within the next record's bounds; a fixed length
// takes nothing and gives nothing.
TEST(SpecAdapt, LearntLengthCarriesToTheNextRun) {
  SpecAdapt g = adaptive();
  for (int i = 0; i < 50 && g.gamma < g.max_gamma; ++i) spec_adapt_update(g, g.gamma, g.gamma);
  ASSERT_GT(g.gamma, 4);
  SpecAdapt next = adaptive();
  spec_adapt_carry(next, g);
  EXPECT_EQ(next.gamma, g.gamma);
  EXPECT_EQ(next.last_full, g.last_full);
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(next.p_after_full[k], g.p_after_full[k]) << k;
    EXPECT_FLOAT_EQ(next.n_after_full[k], g.n_after_full[k]) << k;
  }
  EXPECT_EQ(next.rounds_per_gamma[g.gamma], 0) << "the run's own counts start again";
  SpecAdapt narrow = adaptive();
  narrow.max_gamma = 5;
  spec_adapt_carry(narrow, g);
  EXPECT_EQ(narrow.gamma, 5);
  SpecAdapt fixed;
  spec_adapt_init(fixed, 3, true, SpecAdaptSettings{}, false);
  spec_adapt_carry(fixed, g);
  EXPECT_EQ(fixed.gamma, 3);
  SpecAdapt from_fixed = adaptive();
  spec_adapt_carry(from_fixed, fixed);
  EXPECT_EQ(from_fixed.gamma, adaptive().gamma);
}

// Measured round costs: the estimate of an untimed draft length, the choice
// between drafting and plain steps (costs and acceptance in, gamma out) and
// the probing schedule while drafting does not pay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "speculative/draft_length.h"
#include "speculative/round_costs.h"

using namespace tolvex;

namespace {

// A cost table with the given (drafts, ms) rounds timed once each.
RoundCosts table(std::initializer_list<std::pair<int, double>> rounds) {
  RoundCosts c;
  for (const auto& [k, ms] : rounds) c.add(k, ms);
  return c;
}

}  // namespace

TEST(RoundCosts, EstimatesUntimedLengthsAlongTheMeasuredLine) {
  const RoundCosts c = table({{2, 30.0}, {6, 70.0}});
  struct Case {
    int k;
    double plain_ms;
    double want;
  } cases[] = {
      {2, 10.0, 30.0},   // measured
      {4, 10.0, 50.0},   // between 2 and 6
      {1, 10.0, 20.0},   // between the plain step (0 drafts) and 2
      {8, 10.0, 90.0},   // beyond 6, along the line from the plain step to 6: 10 ms a draft
      {1, 0.0, 0.0},     // below the shortest timed length without a plain step: unknown
  };
  for (const Case& t : cases) EXPECT_DOUBLE_EQ(c.estimate(t.k, t.plain_ms), t.want) << "k=" << t.k;
  EXPECT_DOUBLE_EQ(RoundCosts{}.estimate(3, 10.0), 0.0) << "nothing timed";
}

TEST(RoundCosts, MeanFollowsTheRecentRounds) {
  CostMean m;
  for (int i = 0; i < 8; ++i) m.add(i < 4 ? 10.0 : 20.0);
  EXPECT_NEAR(m.ms, 15.0, 1e-12) << "a plain mean over the first eight";
  m.add(95.0);
  EXPECT_NEAR(m.ms, 25.0, 1e-12) << "then an eighth of the way";
}

TEST(DraftChoice, CostsAndAcceptanceGiveGamma) {
  // expected[k] = 1 + p + ... + p^k (a per-depth acceptance p).
  auto expected = [](double p) {
    std::vector<double> e(kCostMaxDrafts + 1, 1.0);
    double q = 1;
    for (int k = 1; k <= kCostMaxDrafts; ++k) {
      q *= p;
      e[size_t(k)] = e[size_t(k - 1)] + q;
    }
    return e;
  };
  struct Case {
    const char* what;
    double plain_ms;
    RoundCosts costs;
    double p;
    int kmin, kmax, fallback;
    int gamma;
    bool measured;
  } cases[] = {
      // The GPU's picture: a verify costs about a step, drafts are cheap.
      {"cheap verify, good acceptance", 10.0, table({{3, 13.0}}), 0.8, 3, 3, 3, 3, true},
      // This CPU's picture: a round of 3 drafts costs 2.7 steps.
      {"dear round, no acceptance", 37.0, table({{3, 100.0}}), 0.0, 3, 3, 3, 0, true},
      {"dear round, good acceptance", 37.0, table({{3, 100.0}}), 0.8, 3, 3, 3, 3, true},
      {"dear round, middling acceptance", 37.0, table({{3, 100.0}}), 0.6, 3, 3, 3, 0, true},
      // A long n-gram draft, priced by its own width.
      {"n-gram draft of 16 accepted", 37.0, table({{16, 130.0}}), 1.0, 16, 16, 16, 16, true},
      // The best length in a range; lengths estimated from the measured line.
      // 20 ms for one draft, 2 ms for each further one: E(k) / cost peaks at 4.
      {"range picks the best", 10.0, table({{1, 20.0}, {8, 34.0}}), 0.7, 1, 8, 2, 4, true},
      // Exactly a plain step's worth does not pay.
      {"one token per step-cost", 10.0, table({{1, 20.0}}), 1.0, 1, 1, 1, 0, true},
      // Nothing to go by: the caller's length, unmeasured.
      {"no plain step timed", 0.0, table({{3, 13.0}}), 0.8, 3, 3, 4, 4, false},
      {"no round timed", 10.0, RoundCosts{}, 0.8, 3, 3, 4, 4, false},
  };
  for (const Case& c : cases) {
    const std::vector<double> e = expected(c.p);
    const DraftChoice d = choose_draft(c.plain_ms, c.costs, e.data(), c.kmin, c.kmax, c.fallback);
    EXPECT_EQ(d.gamma, c.gamma) << c.what;
    EXPECT_EQ(d.measured, c.measured) << c.what;
  }
}

TEST(DraftChoice, NgramExpectedTokens) {
  EXPECT_DOUBLE_EQ(ngram_expected_tokens(0.5, 16), 9.0);
  EXPECT_DOUBLE_EQ(ngram_expected_tokens(-1.0, 16), 1.0);
  EXPECT_DOUBLE_EQ(ngram_expected_tokens(2.0, 4), 5.0);
}

TEST(DraftSwitch, ProbesAtGrowingIntervalsWhileDraftingDoesNotPay) {
  DraftSwitch s;
  DraftChoice off;
  off.measured = true;
  off.gamma = 0;
  off.samples = kJudgedRounds;
  DraftChoice on = off;
  on.gamma = 3;
  on.score = 1.5;

  EXPECT_TRUE(s.draft_now());
  s.decided(off, 3);
  EXPECT_EQ(s.offs, 1);
  // Off: 8 plain steps, then one probe; a probe that does not pay doubles the
  // interval (16, 32, ... up to 256).
  for (int interval : {8, 16, 32, 64, 128, 256, 256}) {
    for (int i = 0; i < interval; ++i) ASSERT_FALSE(s.draft_now()) << interval;
    ASSERT_TRUE(s.draft_now()) << interval;
    s.decided(off, 3);
  }
  EXPECT_EQ(s.probes, 7);
  // A probe that pays turns drafting on again; a round that does not pay
  // right after it turns it off with the interval reached (256).
  s.decided(on, 3);
  EXPECT_TRUE(s.draft_now());
  s.decided(off, 3);
  EXPECT_EQ(s.offs, 2);
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(s.draft_now());
  EXPECT_TRUE(s.draft_now());
  // Drafting that paid for kSettledRounds rounds: the next turn-off starts
  // from 8.
  for (int r = 0; r < kSettledRounds; ++r) {
    s.decided(on, 3);
    EXPECT_TRUE(s.draft_now());
  }
  s.decided(off, 3);
  EXPECT_EQ(s.offs, 3);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(s.draft_now());
  EXPECT_TRUE(s.draft_now());
  // Off, a probe that pays by less than the margin leaves drafting off (the
  // interval grows); one above it turns drafting on.
  s.decided(off, 3);
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(s.draft_now());
  ASSERT_TRUE(s.draft_now());
  DraftChoice narrow = on;
  narrow.score = 1.15;
  s.decided(narrow, 3);
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(s.draft_now());
  ASSERT_TRUE(s.draft_now());
  s.decided(on, 3);
  EXPECT_TRUE(s.draft_now());
  // While drafting, a round scoring just above 1 keeps it on.
  s.decided(narrow, 3);
  EXPECT_TRUE(s.draft_now());
  // Unmeasured choices keep drafting; a disabled switch always drafts.
  DraftChoice unknown;
  s.decided(unknown, 3);
  EXPECT_TRUE(s.draft_now());
  DraftSwitch fixed;
  fixed.enabled = false;
  fixed.decided(off, 3);
  EXPECT_TRUE(fixed.draft_now());
}

// A run starts from the head's switch the model kept: off stays off, with the
// probing interval reached, but the first probe comes within
// kFirstProbeWithin plain steps (a request the head drafts well for turns
// drafting on early); a probe that pays turns it on. The counters are the
// run's own. A disabled switch (measured costs off) takes nothing.
TEST(DraftSwitch, KeptSwitchStartsTheNextRun) {
  MachineCosts k;
  k.head_kept = true;
  k.head_switch.drafting = false;
  k.head_switch.probe_every = 256;
  k.head_switch.plain_left = 200;
  k.head_switch.plain_steps = 500;
  k.head_switch.last.measured = true;
  DriverCosts c;
  load_machine_costs(k, c);
  EXPECT_FALSE(c.head_switch.drafting);
  EXPECT_EQ(c.head_switch.probe_every, 256);
  EXPECT_EQ(c.head_switch.plain_steps, 0);
  for (int i = 0; i < kFirstProbeWithin; ++i) ASSERT_FALSE(c.head_switch.draft_now());
  ASSERT_TRUE(c.head_switch.draft_now());
  DraftChoice on;
  on.measured = true;
  on.gamma = 3;
  on.score = 1.4;
  c.head_switch.decided(on, 3);
  EXPECT_TRUE(c.head_switch.draft_now());
  // A shorter wait is kept as it is.
  k.head_switch.plain_left = 5;
  DriverCosts c2;
  load_machine_costs(k, c2);
  EXPECT_EQ(c2.head_switch.plain_left, 5);
  DriverCosts off;
  off.head_switch.enabled = false;
  load_machine_costs(k, off);
  EXPECT_TRUE(off.head_switch.draft_now());
}

// Runs shorter than the run's own wait (kFirstProbeWithin) that end before
// their probe hand on the rest of the probing interval: 64-token runs with a
// kept wait of 200 plain steps probe in the fourth run, not every other one.
TEST(DraftSwitch, RunsEndingBeforeTheirProbeShareTheInterval) {
  MachineCosts k;
  k.head_kept = true;
  k.head_switch.drafting = false;
  k.head_switch.probe_every = 256;
  k.head_switch.plain_left = 200;
  k.head_switch.last.measured = true;
  const int run = 64;
  int probed_in = 0;
  DriverCosts c;
  for (int r = 1; r <= 4 && !probed_in; ++r) {
    c = DriverCosts{};
    load_machine_costs(k, c);
    for (int i = 0; i < run; ++i)
      if (c.head_switch.draft_now()) {
        probed_in = r;
        EXPECT_EQ(i + (r - 1) * run, 200) << "the probe after the interval's 200 plain steps";
        break;
      }
    if (!probed_in) {
      keep_machine_costs(k, c);
      EXPECT_EQ(k.head_switch.plain_left, 200 - r * run);
      EXPECT_EQ(k.head_switch.plain_beyond, 0);
    }
  }
  EXPECT_EQ(probed_in, 4);
  // The probe did not pay: a new interval starts, nothing carried.
  DraftChoice off;
  off.measured = true;
  off.score = 0.3;
  off.samples = kJudgedRounds;
  c.head_switch.decided(off, 4);
  keep_machine_costs(k, c);
  EXPECT_EQ(k.head_switch.plain_left, 256);
}

// Short requests served while the head's drafts do not pay: a run that would
// end before its probe stands aside and counts its plain steps (over the
// whole probing interval, so short runs share one probe), a run that reaches
// the probe takes it and runs begun meanwhile stand aside until the probing
// run keeps its verdict. With drafting on, no record, or a record of plain
// steps alone, every run gets the head.
TEST(DraftSwitch, ShortRunsStandAsideUntilAProbeIsDue) {
  EXPECT_TRUE(head_would_draft(nullptr, 7));
  MachineCosts k;
  EXPECT_TRUE(head_would_draft(&k, 7));  // no switch kept
  k.head_kept = true;
  k.head_switch.drafting = true;
  EXPECT_TRUE(head_would_draft(&k, 7));
  EXPECT_FALSE(head_switch_off(&k));
  k.head_switch.drafting = false;
  k.head_switch.plain_left = 100;
  ASSERT_TRUE(head_switch_off(&k));
  // A run probes within kFirstProbeWithin plain steps whatever is left.
  EXPECT_FALSE(head_would_draft(&k, kFirstProbeWithin));
  EXPECT_TRUE(head_would_draft(&k, kFirstProbeWithin + 1));
  const struct {
    int left, n;
    bool stands_aside;
    int left_after;
  } cases[] = {{100, 7, true, 93}, {8, 7, true, 1}, {7, 7, true, 0}, {6, 7, false, 6}, {0, 7, false, 0},
               {0, 0, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "left " << c.left << ", run of " << c.n);
    k.head_switch.plain_left = c.left;
    EXPECT_EQ(!head_would_draft(&k, c.n), c.stands_aside);
    if (c.stands_aside) {
      head_stood_aside(k, c.n);
      EXPECT_EQ(k.head_switch.plain_left, c.left_after);
    }
  }
  // The probe is taken: the runs that follow stand aside.
  k.head_switch.plain_left = 3;
  head_probe_taken(k);
  EXPECT_FALSE(head_would_draft(&k, 7));
  // Its verdict comes back with the probing run's switch.
  DriverCosts probing;
  load_machine_costs(k, probing);
  DraftChoice on;
  on.measured = true;
  on.gamma = 3;
  on.score = 1.4;
  probing.head_switch.decided(on, 3);
  k.head_switch = probing.head_switch;
  EXPECT_TRUE(head_would_draft(&k, 7));
  head_stood_aside(k, 7);  // nothing to count while drafting is on
  EXPECT_TRUE(k.head_switch.drafting);
}

namespace {

// A record whose kept switch has the head's drafting off: the probing
// interval reached and the plain steps left to the next probe.
MachineCosts head_off(int32_t probe_every, int32_t plain_left) {
  MachineCosts k;
  k.head_kept = true;
  k.head_switch.drafting = false;
  k.head_switch.probe_every = probe_every;
  k.head_switch.plain_left = plain_left;
  k.head_switch.last.measured = true;
  return k;
}

DraftChoice does_not_pay() {
  DraftChoice off;
  off.measured = true;
  off.score = 0.3;
  off.samples = kJudgedRounds;
  return off;
}

}  // namespace

// A run served without the head reserves its whole limit towards the probe
// while it runs (the runs begun meanwhile see the probe that near); each
// token it serves counts at once and takes one off its reservation, and when
// it ends what it did not serve (a stop id, a cancel or a client gone) is
// given back. A probe taken meanwhile ends the reservations then held (they
// brought it due); the tokens served after it count towards the next probe.
TEST(DraftSwitch, StandAsidesCountTheTokensTheyServed) {
  const struct {
    const char* what;
    int limit, served;
    int event_at;      // the step before which drafting turns on or a probe is taken (-1: neither)
    bool turned_on;    // a probe turned drafting on
    int left_after;    // plain steps to the next probe at the end
    int64_t counted;   // tokens counted as served aside
  } cases[] = {
      {"ended at its limit", 11, 11, -1, false, 89, 11},
      {"a stop id after 4 steps", 11, 4, -1, false, 96, 4},
      {"cancelled before its first step", 11, 0, -1, false, 100, 0},
      {"a probe taken after 4 steps", 11, 11, 4, false, 89, 11},
      {"drafting turned on after 4 steps", 11, 11, 4, true, 96, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MachineCosts k = head_off(256, 100);
    ASSERT_FALSE(head_would_draft(&k, c.limit));
    HeadAside a = head_aside_begins(k, c.limit);
    EXPECT_EQ(a.reserved, c.limit);
    EXPECT_EQ(head_probe_in(k), 100 - c.limit) << "the runs begun meanwhile";
    // A run begun meanwhile with a probe 89 plain steps away stands aside
    // unless it is longer than a run's own wait.
    EXPECT_FALSE(head_would_draft(&k, kFirstProbeWithin));
    for (int i = 0; i < c.served; ++i) {
      if (i == c.event_at) {
        if (c.turned_on) {
          k.head_switch.drafting = true;
        } else {
          head_probe_taken(k);
          EXPECT_EQ(k.aside_reserved, 0) << "the reservation ended with the probe it brought due";
          EXPECT_EQ(head_probe_in(k), 100 - i) << "the tokens served so far counted";
          head_probe_released(k);
        }
      }
      head_aside_step(k, a);
      if (c.event_at < 0) {
        EXPECT_EQ(head_probe_in(k), 100 - c.limit) << "served and reserved: " << i;
      }
    }
    head_aside_ends(k, a);
    EXPECT_FALSE(a.on);
    EXPECT_EQ(k.aside_reserved, 0);
    EXPECT_EQ(k.head_switch.plain_left, c.left_after);
    EXPECT_EQ(k.aside_tokens, c.counted);
  }
  // Reservations near the probe: the next run takes it, and that ends them;
  // the run begun after it sees the plain steps actually left, not the
  // reservations' again (one probe per interval of plain serving, however
  // long the runs standing aside).
  MachineCosts k = head_off(256, 30);
  HeadAside a = head_aside_begins(k, 200), b = head_aside_begins(k, 11);
  EXPECT_EQ(head_probe_in(k), 0);
  EXPECT_TRUE(head_would_draft(&k, 11));
  head_probe_taken(k);
  head_probe_released(k);
  k.head_switch.plain_left = 256;  // what the probing run keeps when its probe did not pay
  EXPECT_EQ(head_probe_in(k), 256);
  EXPECT_FALSE(head_would_draft(&k, 11));
  for (int i = 0; i < 40; ++i) head_aside_step(k, a);
  head_aside_step(k, b);
  head_aside_ends(k, b);
  EXPECT_EQ(head_probe_in(k), 256 - 41) << "the tokens served after the probe count towards the next";
  head_aside_ends(k, a);
  EXPECT_EQ(k.aside_reserved, 0);
  EXPECT_EQ(k.head_switch.plain_left, 256 - 41);
}

// A run handed the probe holds it until its request ends: the runs begun
// meanwhile stand aside whatever their length, and the tokens they serve
// count towards the next probe that the probing run keeps when it ends
// (before its probe, or after it while the probing run goes on and outlives
// them); a request that ends without a verdict leaves the record's own count.
TEST(DraftSwitch, RunsBegunWhileAProbeIsHeldStandAside) {
  const struct {
    const char* what;
    std::vector<int> before, after;  // runs that stood aside before the probing run's start, and after its verdict
    bool verdict;                    // the probing run judged its probe (else it kept no switch)
    int32_t left_after;              // the record's plain steps to the next probe once the request ended
  } cases[] = {
      // The probe does not pay: 64 plain steps to the next one, 10 of them taken by the probing run.
      {"short runs", {7}, {13}, true, 64 - 10 - 7 - 13},
      {"a run longer than a run's own wait", {}, {kFirstProbeWithin + 36}, true, 0},
      {"no verdict", {7}, {13}, false, 30 - 7 - 13},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    MachineCosts k = head_off(32, 30);
    ASSERT_TRUE(head_would_draft(&k, 40));
    HeadHandoff h;
    h.probe = true;
    h.aside_mark = head_probe_taken(k);
    EXPECT_TRUE(k.probe_pending);
    auto stand_aside = [&](const std::vector<int>& runs) {
      for (int n : runs) {
        EXPECT_FALSE(head_would_draft(&k, n)) << "a run of " << n;
        head_stood_aside(k, n);
      }
    };
    stand_aside(t.before);
    if (t.verdict) {
      DriverCosts c;
      load_machine_costs(k, c);
      take_head_handoff(c, h);
      ASSERT_TRUE(c.head_switch.draft_now()) << "the probe at the run's first step";
      c.head_switch.decided(does_not_pay(), 4);
      for (int i = 0; i < 10; ++i) ASSERT_FALSE(c.head_switch.draft_now());
      stand_aside(t.after);
      keep_machine_costs(k, c);
    } else {
      stand_aside(t.after);
    }
    EXPECT_TRUE(k.probe_pending) << "until the request ends";
    head_probe_released(k);
    EXPECT_FALSE(k.probe_pending);
    EXPECT_EQ(k.head_switch.plain_left, t.left_after);
    EXPECT_EQ(k.head_switch.probe_every, t.verdict ? 64 : 32);
  }
}

// A request stopped by a checkpoint id runs its driver again after the id:
// that run goes on with the switch where the request's previous run left it
// (not from the record, whose wait a run of its own caps at
// kFirstProbeWithin, nor with the probe handed to the request's first run):
// the plain steps to the next probe, the counts, and a glance that agreed,
// whose drafting round is the resumed run's first. A run without a hand-off
// starts from the record.
TEST(DraftSwitch, RunAfterACheckpointIdGoesOnWithTheRequestsSwitch) {
  for (bool agreed : {false, true}) {
    SCOPED_TRACE(agreed ? "the glance agreed" : "the probe did not pay");
    MachineCosts k = head_off(128, 0);
    HeadHandoff h;
    h.probe = true;
    h.aside_mark = head_probe_taken(k);
    DriverCosts first;
    load_machine_costs(k, first);
    take_head_handoff(first, h);
    ASSERT_TRUE(first.head_switch.draft_now());
    int32_t left = 0;
    if (agreed) {
      first.head_switch.glanced = true;  // head_glance: the next round is the probe's
    } else {
      first.head_switch.decided(does_not_pay(), 4);
      for (int i = 0; i < 20; ++i) ASSERT_FALSE(first.head_switch.draft_now());
      left = 256 - 20;
    }
    keep_machine_costs(k, first);
    leave_head_handoff(h, first);
    EXPECT_FALSE(h.probe);
    EXPECT_TRUE(h.resume);

    DriverCosts resumed;
    load_machine_costs(k, resumed);
    take_head_handoff(resumed, h);
    EXPECT_EQ(resumed.head_switch.probes, 1) << "the request's probe so far";
    if (agreed) {
      EXPECT_TRUE(resumed.head_switch.draft_now()) << "the probe's drafting round";
      EXPECT_EQ(resumed.head_switch.probes, 1);
    } else {
      EXPECT_EQ(resumed.head_switch.plain_left, left) << "beyond a fresh run's wait of " << kFirstProbeWithin;
      for (int i = 0; i < left; ++i) ASSERT_FALSE(resumed.head_switch.draft_now()) << i;
      EXPECT_TRUE(resumed.head_switch.draft_now());
      EXPECT_EQ(resumed.head_switch.probes, 2);
    }
    DriverCosts fresh;
    load_machine_costs(k, fresh);
    take_head_handoff(fresh, HeadHandoff{});
    EXPECT_EQ(fresh.head_switch.probes, 0);
    EXPECT_EQ(fresh.head_switch.plain_left, agreed ? 0 : kFirstProbeWithin);
  }
}

// The plain step is timed again every kPlainRefreshRounds drafting rounds:
// one timed under a passing load would otherwise make every round look cheap
// for as long as drafting lasts. Fixed costs never ask for one.
TEST(DriverCosts, PlainStepTimedAgainWhileDrafting) {
  DriverCosts c;
  EXPECT_TRUE(c.needs_plain());
  c.add_plain(100.0);
  c.add_plain(100.0);
  EXPECT_FALSE(c.needs_plain());
  SpecAdapt a;
  spec_adapt_init(a, 3, false);
  for (int r = 0; r < kPlainRefreshRounds; ++r) {
    ASSERT_FALSE(c.needs_plain()) << r;
    record_head_round(c, a, 3, 20.0);
  }
  EXPECT_TRUE(c.needs_plain());
  record_head_round(c, a, 0, 10.0);
  EXPECT_FALSE(c.needs_plain());
  // n-gram rounds count too (the n-gram driver's own switch).
  for (int r = 0; r < kPlainRefreshRounds; ++r) record_ngram_round(c, 0.5, 4, 20.0);
  EXPECT_TRUE(c.needs_plain_for(c.ngram_switch));
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + 0.1f * float(k);
  DriverCosts fixed;
  use_fixed_costs(fixed, f);
  for (int r = 0; r < 2 * kPlainRefreshRounds; ++r) record_head_round(fixed, a, 3, 20.0);
  EXPECT_FALSE(fixed.needs_plain());
  // The count goes on across runs through the model's record: a run of a few
  // rounds after many others times a plain step first.
  MachineCosts k;
  k.plain = c.plain;
  k.since_plain = kPlainRefreshRounds;
  DriverCosts next;
  load_machine_costs(k, next);
  EXPECT_TRUE(next.needs_plain());
}

// Fixed costs: the tables hold the table's figures in plain steps, and what
// the run's rounds take does not enter them; a table not measured for the
// CPU disables both switches (every round drafts).
TEST(FixedCosts, TablesFromTheTableNotFromTiming) {
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 2.0f + 0.5f * float(k);
  f.ngram_base = 1.5f;
  f.ngram_per_draft = 0.25f;
  DriverCosts c;
  use_fixed_costs(c, f);
  EXPECT_FALSE(c.needs_plain());
  EXPECT_DOUBLE_EQ(c.head.estimate(3, c.plain.ms), 3.5);
  EXPECT_DOUBLE_EQ(c.ngram.estimate(8, c.plain.ms), 3.5);
  SpecAdapt a;
  spec_adapt_init(a, 3, true);
  // The acceptance the record starts from (0.8 a depth) does not pay for
  // rounds this dear: the run starts with plain steps.
  choose_at_start(c, a);
  EXPECT_FALSE(c.head_switch.drafting);
  EXPECT_EQ(c.head_switch.offs, 1);
  record_head_round(c, a, 0, 1e6);
  record_head_round(c, a, 3, 1e6);
  EXPECT_DOUBLE_EQ(c.plain.ms, 1.0);
  EXPECT_DOUBLE_EQ(c.head.estimate(3, c.plain.ms), 3.5);
  // Cheap rounds pay at that acceptance: drafting stays on.
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + 0.1f * float(k);
  DriverCosts cheap;
  use_fixed_costs(cheap, f);
  choose_at_start(cheap, a);
  EXPECT_TRUE(cheap.head_switch.drafting);
  DriverCosts unknown;
  use_fixed_costs(unknown, FixedRoundCosts{});
  EXPECT_FALSE(unknown.head_switch.enabled);
  EXPECT_FALSE(unknown.ngram_switch.enabled);
}

// The measured tables of the CPU classes: a round costs more than a plain
// step and more with every draft; the AVX2 class's wide n-gram rounds cost
// more plain steps than the AVX-512 classes' (its head rounds, of at most 9
// rows, about as many); no table below AVX2 (every round drafts).
TEST(FixedCosts, MeasuredTablesPerClass) {
  EXPECT_FALSE(round_costs_table(RoundCostTable::none).known);
  const FixedRoundCosts avx2 = round_costs_table(RoundCostTable::avx2);
  const FixedRoundCosts avx512 = round_costs_table(RoundCostTable::avx512);
  for (const FixedRoundCosts* t : {&avx2, &avx512}) {
    ASSERT_TRUE(t->known);
    EXPECT_GT(t->head[1], 1.0f);
    for (int k = 2; k <= 8; ++k) EXPECT_GT(t->head[k], t->head[k - 1]) << k;
    EXPECT_GT(t->ngram_base + t->ngram_per_draft, 1.0f);
  }
  EXPECT_GT(avx2.ngram_base + 64 * avx2.ngram_per_draft, avx512.ngram_base + 64 * avx512.ngram_per_draft);
  EXPECT_EQ(cpu_round_costs().known, cpu_routes().round_costs != RoundCostTable::none);
}

TEST(SpecAdapt, MeasuredCostsReplaceTheFixedRatio) {
  SpecAdapt a;
  spec_adapt_init(a, 0, false, SpecAdaptSettings{}, false);
  const double fixed = spec_adapt_score(a, 4);
  EXPECT_NEAR(fixed, 3.3616 / 2.2, 1e-6);
  DriverCosts c;
  c.plain.add(10.0);
  c.head.add(4, 40.0);
  spec_adapt_measured_costs(a, c);
  EXPECT_FLOAT_EQ(a.cost_steps[4], 4.0f);
  EXPECT_FLOAT_EQ(a.cost_steps[2], 2.5f);  // between the plain step and 4 drafts
  EXPECT_NEAR(spec_adapt_score(a, 4), 3.3616 / 4.0, 1e-6);
  // Switched off: the fixed model stays.
  SpecAdapt b;
  spec_adapt_init(b, 0, false, SpecAdaptSettings{}, false);
  c.head_switch.enabled = false;
  spec_adapt_measured_costs(b, c);
  EXPECT_NEAR(spec_adapt_score(b, 4), fixed, 1e-12);
}

// The acceptance the switch decides with: per depth, accepted over verified,
// drawn towards the run's acceptance over all depths (itself drawn towards the
// prior), each with one draft's weight, so a head that accepts everything is
// seen as such after one round; depths after the first rejection are not
// verified, deeper ones borrow the deepest verified estimate.
TEST(HeadAcceptance, LearntWithinARound) {
  HeadAcceptance a;
  EXPECT_DOUBLE_EQ(a.p(0), kAcceptancePrior);
  EXPECT_NEAR(a.expected(4), 1 + 0.8 + 0.64 + 0.512 + 0.4096, 1e-12);
  a.add(4, 4);
  EXPECT_DOUBLE_EQ(a.pooled(), 4.8 / 5.0);
  EXPECT_DOUBLE_EQ(a.p(0), (1 + 0.96) / 2);
  EXPECT_NEAR(a.expected(4), 1 + 0.98 + 0.98 * 0.98 + std::pow(0.98, 3) + std::pow(0.98, 4), 1e-12);
  EXPECT_DOUBLE_EQ(a.p(7), 0.98) << "borrowed from depth 3";
  a.add(4, 1);  // depth 0 accepted, depth 1 rejected, depths 2 and 3 not verified
  EXPECT_EQ(a.tot[1], 2);
  EXPECT_EQ(a.tot[2], 1);
  EXPECT_DOUBLE_EQ(a.pooled(), 5.8 / 7.0);
  EXPECT_DOUBLE_EQ(a.p(0), (2 + 5.8 / 7.0) / 3.0);
  EXPECT_DOUBLE_EQ(a.p(1), (1 + 5.8 / 7.0) / 3.0);
  HeadAcceptance none;
  for (int r = 0; r < 3; ++r) none.add(4, 0);
  EXPECT_DOUBLE_EQ(none.p(0), 0.2 / 4.0);
  EXPECT_DOUBLE_EQ(none.p(3), 0.2 / 4.0) << "borrowed from depth 0, the only one verified";
  // One round of 8 drafts all accepted: 8 tokens of evidence at every depth,
  // so a round of 8 drafts is expected to commit more than 8.5 tokens.
  HeadAcceptance eight;
  eight.add(8, 8);
  EXPECT_GT(eight.expected(8), 8.5);
}

// Where a round of 8 drafts costs 6.3 plain steps (an AVX2 CPU, the verify
// pass of 9 rows bound by arithmetic), a head that agrees with the model pays
// 9 / 6.3 = 1.43: drafting stays on in a run that starts from costs an
// earlier run measured (judged from its first round, on the run's own
// acceptance of one round), and a run that starts with plain steps because
// the prior acceptance does not pay (4.3 tokens) turns drafting on at its
// first probe. A head accepting a third of its drafts is turned off.
TEST(DraftSwitch, DearRoundsOfAnAgreeingHeadPay) {
  struct Case {
    const char* what;
    bool kept_costs;  // the round costs known from an earlier run
    int accepted;     // drafts accepted in each round of 8
    bool drafting;
    int offs;
  };
  const Case cases[] = {
      {"agreeing head, kept costs", true, 8, true, 0},
      {"agreeing head, costs learnt in the run", false, 8, true, 0},
      {"a head accepting 3 of 8, kept costs", true, 3, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverCosts d;
    for (int i = 0; i < 8; ++i) d.add_plain(10.0);
    if (c.kept_costs)
      for (int i = 0; i < 8; ++i) d.head.add(8, 63.0);
    SpecAdapt a;
    spec_adapt_init(a, 8, false);
    for (int r = 0; r < 6; ++r) {
      head_round_accepted(d, 8, c.accepted);
      record_head_round(d, a, 8, 63.0);
    }
    EXPECT_EQ(d.head_switch.drafting, c.drafting) << "score " << d.head_switch.last.score;
    EXPECT_EQ(d.head_switch.offs, c.offs);
  }
  // Fixed costs of 6.3 plain steps: the prior's 4.3 tokens do not pay, so the
  // run starts with plain steps; the first probe's round turns drafting on.
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + 0.6625f * float(k);
  DriverCosts d;
  use_fixed_costs(d, f);
  SpecAdapt a;
  spec_adapt_init(a, 8, true);
  choose_at_start(d, a);
  ASSERT_FALSE(d.head_switch.drafting);
  int plain = 0;
  while (!d.head_switch.draft_now()) ++plain;
  EXPECT_EQ(plain, 8);
  head_round_accepted(d, 8, 8);
  record_head_round(d, a, 8, 0.0);
  EXPECT_TRUE(d.head_switch.drafting) << "score " << d.head_switch.last.score;
}

// The switch's decision from a run's costs and acceptance: eight plain steps
// of 6 ms, then rounds of 4 head drafts (accepted count, time, and whether
// the round's verify was in its steady state), then the switch's state.
TEST(DraftSwitch, DecidesFromCostsAndAcceptance) {
  struct Round {
    int acc;
    double ms;
    bool steady = true;
  };
  struct Case {
    const char* what;
    std::vector<Round> rounds;
    bool drafting;
    int offs;
  };
  // 21 ms = 3.5 plain steps: 5 tokens pay (1.43), 1 token does not (0.29).
  const Round agree{4, 21.0}, none{0, 21.0};
  // A width's eager first pass and its capturing second: several times a replay.
  const Round eager{4, 120.0, false}, capture{4, 90.0, false};
  std::vector<Round> most, half_steady, half_noisy;
  for (int r = 0; r < 8; ++r) {
    most.push_back({3, 21.0});  // three of four drafts: 3.9 tokens / 3.5
    half_steady.push_back({2, 21.0});  // two of four: about 3 tokens / 3.5
    half_noisy.push_back({2, r % 2 ? 36.0 : 6.0});  // the same mean, a loaded machine's spread
  }
  const Case cases[] = {
      {"agreeing head", {agree, agree, agree, agree, agree, agree}, true, 0},
      {"agreeing head, its width's eager and capturing passes", {eager, capture, agree, agree, agree}, true, 0},
      {"the same passes timed as rounds", {{4, 120.0}, {4, 90.0}, agree}, false, 1},
      // The next round is a probe: its own time replaces those the switch
      // turned off on.
      {"the same passes timed as rounds, then a probe", {{4, 120.0}, {4, 90.0}, agree, agree}, true, 1},
      {"agreeing head, one round timed during a burst of load", {{4, 60.0}, agree, agree, agree}, true, 0},
      {"random head", {none, none, none}, false, 1},
      {"a head accepting most drafts", most, true, 0},
      {"break-even head, steady timings", half_steady, false, 1},
      {"break-even head, noisy timings: within the noise", half_noisy, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverCosts d;
    for (int i = 0; i < 8; ++i) d.add_plain(6.0);
    SpecAdapt a;
    spec_adapt_init(a, 4, false);
    for (const Round& r : c.rounds) {
      head_round_accepted(d, 4, r.acc);
      record_head_round(d, a, 4, r.ms, r.steady);
    }
    EXPECT_EQ(d.head_switch.drafting, c.drafting) << "score " << d.head_switch.last.score << " margin "
                                                  << d.head_switch.last.margin();
    EXPECT_EQ(d.head_switch.offs, c.offs);
  }
}

// A probe (drafting off) turns drafting on only above 1 by more than its
// margin, which follows the noise of the timings behind its score; while
// drafting, a score below 1 within the margin keeps it on.
TEST(DraftSwitch, MarginFollowsTheNoise) {
  struct Case {
    bool drafting;
    double score, noise;
    bool after;
  } cases[] = {
      {false, 1.10, 0.005, true},   // margin 0.02
      {false, 1.10, 0.08, false},   // margin 0.16
      {false, 1.30, 1.0, true},     // margin capped at 0.2
      {true, 0.97, 0.005, false},
      {true, 0.97, 0.05, true},     // margin 0.1: within it
      {true, 0.80, 1.0, false},     // below even the widest margin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drafting " << c.drafting << " score " << c.score << " noise " << c.noise);
    DraftSwitch s;
    if (!c.drafting) {
      DraftChoice off;
      off.measured = true;
      off.noise = 0;
      off.samples = kJudgedRounds;
      s.decided(off, 4);
      ASSERT_FALSE(s.drafting);
    }
    DraftChoice ch;
    ch.measured = true;
    ch.score = c.score;
    ch.gamma = c.score > 1.0 ? 4 : 0;
    ch.noise = c.noise;
    ch.samples = kJudgedRounds;
    s.decided(ch, 4);
    EXPECT_EQ(s.drafting, c.after);
  }
  // While drafting, a round is judged only on kJudgedRounds timed rounds:
  // one round timed during a burst of load does not turn drafting off.
  DraftSwitch s;
  DraftChoice few;
  few.measured = true;
  few.score = 0.5;
  few.noise = 0.005;
  few.samples = kJudgedRounds - 1;
  s.decided(few, 4);
  EXPECT_TRUE(s.drafting);
  few.samples = kJudgedRounds;
  s.decided(few, 4);
  EXPECT_FALSE(s.drafting);
  // The noise of a mean: none with one sample (unknown), the spread over the
  // root of the samples.
  CostMean m;
  m.add(10.0);
  EXPECT_DOUBLE_EQ(m.rel_error(), kUnknownNoise);
  m.add(10.0);
  EXPECT_DOUBLE_EQ(m.rel_error(), kUnknownNoise / std::sqrt(2.0)) << "no spread seen in two samples: the floor";
  m.add(13.0);
  m.add(7.0);
  EXPECT_NEAR(m.rel_error(), std::sqrt(4.5 / 4.0) / 10.0, 1e-12);
}

namespace {

// A load on the machine for a synthetic run: which drafting rounds (probes
// included, counted over the whole table's runs) and which plain steps take
// three times as long as they would on a quiet machine.
struct Load {
  int round_from = 0, rounds = 0;  // drafting rounds round_from .. round_from + rounds - 1
  // A burst of slow plain steps: the `plain` steps just before the probe
  // that follows the first one (the head's drafting off, its yardstick taken
  // in the burst).
  int plain = 0;
};

// What happened over the runs of one case.
struct Trace {
  int rounds = 0, probes = 0, plain_steps = 0, offs = 0;
  int burst_end_probes = -1;   // probes taken when the burst ended (-1: not yet)
  int on_again_probes = -1;    // probes taken when drafting came on after the burst's end
  int rounds_after_burst = 0;  // drafting rounds after the burst's end that were not probes
  int plain_burst_left = 0;
  bool plain_burst_done = false;
  double clean_score = 0;      // the choice before the burst
};

// Runs of `tokens` tokens of the greedy head's driver with the engine's own
// switch (record_head_round, DraftSwitch::draft_now, head_round_accepted),
// the record kept between runs as the model keeps it for server requests and
// benchmark turns: plain steps of 1 ms, rounds of 4 drafts of `round_ms`,
// `acc` of the 4 accepted in each, slowed threefold by `load`.
Trace drive_runs(int runs, int tokens, double round_ms, int acc, const Load& load) {
  Trace t;
  MachineCosts kept;
  for (int run = 0; run < runs; ++run) {
    DriverCosts d;
    load_machine_costs(kept, d);
    SpecAdapt a;
    spec_adapt_init(a, 4, false);
    choose_at_start(d, a);
    const bool burst_rounds = load.rounds > 0;
    for (int out = 0; out < tokens;) {
      DraftSwitch& s = d.head_switch;
      if (load.plain > 0 && !t.plain_burst_done && t.plain_burst_left == 0 && !s.drafting && t.probes >= 1 &&
          s.plain_left == load.plain) {
        t.plain_burst_left = load.plain;
        t.clean_score = s.last.score;
      }
      const auto plain_step = [&] {
        double ms = 1.0;
        if (t.plain_burst_left > 0) {
          ms = 3.0;
          if (--t.plain_burst_left == 0) {
            t.plain_burst_done = true;
            t.burst_end_probes = t.probes;
          }
        }
        d.add_plain(ms);
        t.plain_steps += 1;
        out += 1;
      };
      if (d.needs_plain() || !s.draft_now()) {
        plain_step();
        continue;
      }
      const bool probe = !s.drafting;
      // A probe glances first, as the greedy drivers do: a plain step next
      // to the head's first draft, which agrees when the head accepts any.
      if (probe && !s.glanced) {
        t.probes += 1;
        plain_step();
        head_glance(d, a, acc > 0);
        continue;
      }
      const int i = t.rounds++;
      if (burst_rounds && i == load.round_from) t.clean_score = s.last.score;
      const bool slow = i >= load.round_from && i < load.round_from + load.rounds;
      head_round_accepted(d, 4, acc);
      const int offs = s.offs;
      record_head_round(d, a, 4, slow ? 3.0 * round_ms : round_ms);
      t.offs += s.offs - offs;
      if (burst_rounds && i == load.round_from + load.rounds - 1) t.burst_end_probes = t.probes;
      const bool after = t.burst_end_probes >= 0 && (burst_rounds ? i >= load.round_from + load.rounds : true);
      if (after && !probe && (burst_rounds || t.probes > t.burst_end_probes)) t.rounds_after_burst += 1;
      if (after && s.drafting && t.on_again_probes < 0 && t.probes > t.burst_end_probes)
        t.on_again_probes = t.probes;
      out += acc + 1;
    }
    keep_machine_costs(kept, d);
  }
  if (t.clean_score == 0) t.clean_score = kept.head_switch.last.score;
  return t;
}

}  // namespace

// A burst of load on a shared machine: the next rounds of a head that pays
// take three times as long. Up to 3 of the 8 kept times of a round length
// the median ignores; 4 or more turn drafting off, but the times the switch
// turned off on are stale: the probe's own time replaces them, so a head
// that pays (1.43 and 1.22 tokens per step-cost on a quiet machine) drafts
// again within two probes of the burst's end, in one long run and in short
// runs that keep the record between them (server requests, benchmark
// turns). The other way round, a burst that slowed the plain steps a probe
// is judged against may turn a head that does not pay (0.77) on, but the
// plain steps taken while it was off are stale then: two are timed afresh,
// and the head is off again as soon as its rounds are judged.
TEST(DraftSwitch, BurstOfLoadIsOverWithinTwoProbes) {
  struct Head {
    const char* what;
    double round_ms;
    int acc;
  };
  const Head paying[] = {{"pays 1.43", 3.5, 4}, {"pays 1.22", 4.1, 4}};
  const struct {
    int runs, tokens;
  } shapes[] = {{1, 1500}, {16, 64}};
  for (const Head& h : paying)
    for (const auto& shape : shapes)
      for (int burst : {0, 1, 3, 4, 5, 8}) {
        SCOPED_TRACE(testing::Message() << h.what << ", " << shape.runs << " run(s) of " << shape.tokens
                                        << " tokens, a burst of " << burst << " rounds");
        Load load;
        load.round_from = 10;
        load.rounds = burst;
        const Trace t = drive_runs(shape.runs, shape.tokens, h.round_ms, h.acc, load);
        ASSERT_GT(t.rounds, load.round_from + burst) << "the burst did not end within the runs";
        EXPECT_GE(t.clean_score, 1.2);
        if (burst <= 3) {
          EXPECT_EQ(t.offs, 0) << "turned off by a burst the median ignores";
          continue;
        }
        if (t.offs == 0) continue;
        EXPECT_GE(t.on_again_probes, 0) << "never drafting again after the burst";
        if (t.on_again_probes >= 0) {
          EXPECT_LE(t.on_again_probes - t.burst_end_probes, 2) << "probes after the burst's end";
        }
      }
  // A head that does not pay, and a burst of slow plain steps before a probe.
  for (const auto& shape : shapes)
    for (int slow : {1, 4, 8, 16}) {
      SCOPED_TRACE(testing::Message() << shape.runs << " run(s) of " << shape.tokens << " tokens, " << slow
                                      << " slow plain steps before a probe");
      Load load;
      load.plain = slow;
      const Trace t = drive_runs(shape.runs, shape.tokens, 3.9, 2, load);
      ASSERT_GE(t.burst_end_probes, 0) << "the burst never came";
      EXPECT_LE(t.clean_score, 0.8);
      // The probe right after the burst may come on; its rounds are judged
      // at kJudgedRounds timed rounds, against plain steps timed afresh.
      EXPECT_LE(t.rounds_after_burst, kJudgedRounds - 1) << "kept on by the burst";
    }
  // A head whose first draft never agrees: once off, its probes are glances
  // only (a draft step each), never a drafting round, burst or not.
  for (const auto& shape : shapes)
    for (int slow : {0, 8}) {
      SCOPED_TRACE(testing::Message() << "a head that never agrees, " << shape.runs << " run(s) of " << shape.tokens
                                      << " tokens, " << slow << " slow plain steps before a probe");
      Load load;
      load.plain = slow;
      const Trace t = drive_runs(shape.runs, shape.tokens, 3.9, 0, load);
      EXPECT_EQ(t.offs, 1);
      EXPECT_GE(t.probes, 4);
      EXPECT_EQ(t.rounds, kJudgedRounds) << "drafting rounds: those before it was judged, none after";
    }
}

// A probe's glance: a head whose first draft agrees drafts the probe's round
// next, counted as the one probe it is; one that disagrees is judged as a
// probe round that accepted nothing would be, and the interval grows. The
// glance's evidence counts towards the run's acceptance.
TEST(DraftSwitch, ProbeGlancesBeforeItsRound) {
  const auto off_run = [] {
    DriverCosts d;
    for (int i = 0; i < 8; ++i) d.add_plain(1.0);
    for (int i = 0; i < 8; ++i) d.head.add(4, 3.5);
    SpecAdapt a;
    spec_adapt_init(a, 4, false);
    while (d.head_switch.drafting) {
      head_round_accepted(d, 4, 0);
      record_head_round(d, a, 4, 3.5);
    }
    return std::make_pair(d, a);
  };
  {
    SCOPED_TRACE("disagrees");
    auto [d, a] = off_run();
    DraftSwitch& s = d.head_switch;
    ASSERT_FALSE(s.drafting);
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(s.draft_now());
    ASSERT_TRUE(s.draft_now());
    const int tot = d.head_acc.tot[0];
    head_glance(d, a, false);
    EXPECT_FALSE(s.drafting);
    EXPECT_FALSE(s.glanced);
    EXPECT_EQ(d.head_acc.tot[0], tot + 1);
    EXPECT_EQ(d.head_acc.acc[0], 0);
    EXPECT_EQ(s.probe_every, 16);
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(s.draft_now());
    EXPECT_TRUE(s.draft_now());
    EXPECT_EQ(s.probes, 2);
  }
  {
    SCOPED_TRACE("agrees, and the round pays");
    auto [d, a] = off_run();
    DraftSwitch& s = d.head_switch;
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(s.draft_now());
    ASSERT_TRUE(s.draft_now());
    head_glance(d, a, true);
    EXPECT_TRUE(s.glanced);
    EXPECT_FALSE(s.drafting);
    EXPECT_EQ(d.head_acc.acc[0], 1);
    EXPECT_TRUE(s.draft_now()) << "the probe's round";
    EXPECT_TRUE(s.draft_now()) << "until the round is judged";
    EXPECT_EQ(s.probes, 1) << "the glance and its round are one probe";
    for (int r = 0; r < 3; ++r) {
      head_round_accepted(d, 4, 4);
      record_head_round(d, a, 4, 3.5);
    }
    EXPECT_TRUE(s.drafting);
    EXPECT_FALSE(s.glanced);
  }
  {
    SCOPED_TRACE("agrees, and the round does not pay");
    auto [d, a] = off_run();
    DraftSwitch& s = d.head_switch;
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(s.draft_now());
    ASSERT_TRUE(s.draft_now());
    head_glance(d, a, true);
    head_round_accepted(d, 4, 0);
    record_head_round(d, a, 4, 3.5);
    EXPECT_FALSE(s.drafting);
    EXPECT_FALSE(s.glanced);
    EXPECT_FALSE(s.draft_now());
  }
  {
    SCOPED_TRACE("a drafting or disabled switch has no glance");
    DriverCosts d;
    SpecAdapt a;
    spec_adapt_init(a, 4, false);
    head_glance(d, a, false);
    EXPECT_TRUE(d.head_switch.drafting);
    EXPECT_FALSE(d.head_switch.glanced);
    EXPECT_EQ(d.head_acc.tot[0], 0);
  }
}

// The switch's statistics line says why drafting stands against the score
// (a probe's margin, rounds not judged yet, within the margin), and names
// the yardstick: the plain step's time, or the fixed table's unit.
TEST(DraftSwitch, ReportLineSaysWhy) {
  const auto line = [](const DriverCosts& c, const DraftSwitch& s) {
    FILE* f = std::tmpfile();
    report_draft_switch(c, s, "spec", f);
    std::rewind(f);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  };
  DriverCosts timed;
  for (int i = 0; i < 8; ++i) timed.add_plain(2.5);
  DriverCosts fixed;
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + 0.5f * float(k);
  use_fixed_costs(fixed, f);
  struct Case {
    const char* what;
    bool drafting;
    double score;
    int samples;
    const char* says;
  } cases[] = {
      {"off, above 1 within the margin", false, 1.13, 8, "spec drafting off: expected 1.13 tokens/step-cost > 1 at \xce\xb3=4, stays off: a probe needs above 1 + margin (plain step 2.50 ms, margin 0.20)"},
      {"on, warm-up rounds only", true, 0.08, 0, "spec drafting on: expected 0.08 tokens/step-cost <= 1 at \xce\xb3=4, stays on: judged after 3 timed rounds, 0 so far (a run's first step and warm-up rounds are not timed) (plain step 2.50 ms"},
      {"on, judged, within the margin", true, 0.95, 8, "<= 1 at \xce\xb3=4, stays on: within the margin (plain step"},
      {"off, below 1", false, 0.5, 8, "<= 1 at \xce\xb3=4 (plain step 2.50 ms"},
      {"on, above 1", true, 1.5, 8, "> 1 at \xce\xb3=4 (plain step 2.50 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DraftSwitch s;
    s.drafting = c.drafting;
    s.last.measured = true;
    s.last.score = c.score;
    s.last.gamma = c.score > 1 ? 4 : 0;
    s.last.noise = 1.0;
    s.last.samples = c.samples;
    s.last_k = 4;
    EXPECT_NE(line(timed, s).find(c.says), std::string::npos) << line(timed, s);
  }
  DraftSwitch s;
  s.last.measured = true;
  s.last.score = 1.5;
  s.last.gamma = 4;
  s.last.noise = 0;
  EXPECT_NE(line(fixed, s).find("(fixed costs in plain steps, margin 0.02)"), std::string::npos) << line(fixed, s);
  EXPECT_EQ(line(fixed, s).find(" ms"), std::string::npos) << "a fixed table's unit is no time";
}

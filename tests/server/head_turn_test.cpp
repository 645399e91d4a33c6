// The draft head's part in a greedy chain turn, as a table: whether the turn
// takes the head, takes the probe, catches the head up on its kept rows, or
// stands aside (counting towards the probe while the head's drafts do not
// pay), for the switch's states, the turn's limit, where the head stands
// against the conversation, what catching up costs and what drafting over the
// conversation's coming tokens wins.
#include <gtest/gtest.h>

#include <string>

#include "server/head_turn.h"
#include "speculative/round_costs.h"

using namespace tolvex;
using namespace tolvex::serve;

namespace {

enum class Record { none, on, off_not_due, off_due, off_pending };

// A record of the switch: drafting on with rounds worth 1.5 tokens a
// step-cost (a drafted token saves a third of a plain step), or off with its
// probe 100 plain steps away, due, or held by another turn; `budget` plain
// steps set aside for catch-ups while it is off. `on_low`: drafting still on
// with a score below 1 (the verdict has not turned it off yet).
MachineCosts record_of(Record r, double budget, bool on_low = false) {
  MachineCosts k;
  k.head_kept = true;
  k.head_switch.last.measured = true;
  k.head_switch.drafting = r == Record::on;
  k.head_switch.last.score = r == Record::on ? (on_low ? 0.9 : 1.5) : 0.4;
  k.head_switch.probe_every = 256;
  k.head_switch.plain_left = r == Record::off_not_due ? 100 : 0;
  k.probe_pending = r == Record::off_pending;
  k.level_budget = budget;
  return k;
}

}  // namespace

TEST(HeadTurn, ChoiceTable) {
  const struct {
    const char* what;
    Record rec;
    bool switch_turn;  // a greedy chain turn (else a turn that only weighs the catch-up: sampled, mode 1)
    int n_gen;
    int64_t behind;
    double cost, win;  // the catch-up's cost (plain steps) and drafting's tokens from the turn on
    double budget;
    bool head, probe, catch_up, counts;
    HeadWhy why;
    bool on_low = false;
  } cases[] = {
      // No verdict yet: the table's expectation, drafting pays, and so does
      // any catch-up.
      {"no record, level", Record::none, true, 20, 0, 0, 20, 0, true, false, false, false, HeadWhy::drafts},
      {"no record, behind", Record::none, true, 20, 300, 60, 20, 0, true, false, true, false, HeadWhy::drafts},
      {"no record, a limit of 1", Record::none, true, 0, 0, 0, 0, 0, false, false, false, false,
       HeadWhy::cannot_draft},
      // Drafting pays: a catch-up is taken when drafting over the
      // conversation's coming tokens wins it back (90 tokens save 30 steps).
      {"on, level", Record::on, true, 20, 0, 0, 20, 0, true, false, false, false, HeadWhy::drafts},
      {"on, a catch-up the coming tokens win back", Record::on, true, 20, 150, 30, 91, 0, true, false, true, false,
       HeadWhy::drafts},
      {"on, a catch-up dearer than they win", Record::on, true, 20, 150, 30, 89, 0, false, false, false, false,
       HeadWhy::too_dear},
      {"on, a score below 1 the switch has not acted on", Record::on, true, 20, 150, 30, 20, 0, true, false, true,
       false, HeadWhy::drafts, true},
      {"on, a limit of 1", Record::on, true, 0, 0, 0, 0, 0, false, false, false, false, HeadWhy::cannot_draft},
      {"on, a limit of 2 (one token after the prefill's)", Record::on, true, 1, 0, 0, 1, 0, false, false, false,
       false, HeadWhy::cannot_draft},
      {"on, a limit of 3", Record::on, true, 2, 0, 0, 2, 0, true, false, false, false, HeadWhy::drafts},
      // Drafting does not pay: only the turn the probe falls within takes the
      // head, and only a catch-up the budget covers.
      {"off, the probe beyond the turn", Record::off_not_due, true, 20, 0, 0, 20, 0, false, false, false, true,
       HeadWhy::not_due},
      {"off, the probe pending", Record::off_pending, true, 200, 0, 0, 200, 0, false, false, false, true,
       HeadWhy::pending},
      {"off, due, level", Record::off_due, true, 20, 0, 0, 20, 0, true, true, false, false, HeadWhy::probe},
      {"off, due, a catch-up the budget covers", Record::off_due, true, 20, 150, 30, 20, 30.5, true, true, true,
       false, HeadWhy::probe},
      {"off, due, a catch-up past the budget", Record::off_due, true, 20, 150, 30, 20, 29.5, false, false, false,
       true, HeadWhy::too_dear},
      {"off, due, a catch-up of no cost", Record::off_due, true, 20, 150, 0, 20, 0, true, true, true, false,
       HeadWhy::probe},
      {"off, due, a limit of 1", Record::off_due, true, 0, 0, 0, 0, 60, false, false, false, true,
       HeadWhy::cannot_draft},
      // Turns that do not meet the switch weigh the catch-up alone, against
      // the switch's verdict, and never count towards the probe.
      {"sampled, off, behind", Record::off_due, false, 20, 150, 30, 2000, 60, false, false, false, false,
       HeadWhy::too_dear},
      {"sampled, on, behind", Record::on, false, 20, 150, 30, 91, 0, true, false, true, false, HeadWhy::drafts},
      {"sampled, no record, behind", Record::none, false, 20, 150, 30, 20, 0, true, false, true, false,
       HeadWhy::drafts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineCosts k = record_of(c.rec, c.budget, c.on_low);
    HeadTurnInput in;
    in.record = c.rec == Record::none ? nullptr : &k;
    in.switch_turn = c.switch_turn;
    in.n_gen = c.n_gen;
    in.behind = c.behind;
    in.cost = c.cost;
    in.win_tokens = c.win;
    const HeadTurn t = choose_head_turn(in);
    EXPECT_EQ(t.head, c.head);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.catch_up, c.catch_up);
    EXPECT_EQ(t.counts, c.counts);
    EXPECT_EQ(int(t.why), int(c.why));
  }
}

// What a catch-up is weighed with: its cost, a piece's part and a row's,
// fitted from pieces timed; the tokens drafting may serve over the
// conversation's coming turns; the rows a budget covers.
TEST(HeadTurn, CatchUpCostWinAndBudget) {
  // Pieces of 16, 64 and 256 rows at 2 ms a piece and 0.05 ms a row.
  CatchUpFit fit;
  double piece = 0, row = 0;
  fit.add(64, 2 + 64 * 0.05);
  EXPECT_FALSE(fit.fit(piece, row)) << "one size says nothing of the parts";
  fit.add(64, 2 + 64 * 0.05);
  EXPECT_FALSE(fit.fit(piece, row));
  for (int rows : {16, 256, 64, 16})
    fit.add(rows, 2 + rows * 0.05);
  ASSERT_TRUE(fit.fit(piece, row));
  EXPECT_NEAR(piece, 2.0, 1e-9);
  EXPECT_NEAR(row, 0.05, 1e-12);

  CatchUpCost c;
  c.piece = 1.0;
  c.row = 0.01;
  c.piece_rows = 100;
  const struct {
    int64_t rows;
    double cost;
  } costs[] = {{0, 0}, {1, 1.01}, {100, 2.0}, {101, 3.01}, {250, 5.5}};
  for (const auto& e : costs) EXPECT_NEAR(c.of(e.rows), e.cost, 1e-12) << e.rows << " rows";

  // A fresh conversation: the turn's limit; after t turns of mean m: the
  // turn's own (at most m) and min(t, kTurnsAhead) more.
  static_assert(kTurnsAhead == 64);
  const struct {
    int n_gen;
    int32_t turns;
    int64_t tokens;
    double win;
  } wins[] = {{64, 0, 0, 64},   {64, 1, 24, 48},  {16, 2, 48, 16 + 2 * 24.0},
              {64, 10, 200, 20 + 10 * 20.0}, {0, 4, 40, 0 + 4 * 10.0}, {8, 3, 0, 1 + 3 * 1.0},
              {64, 100, 2400, 24 + 64 * 24.0}};
  for (const auto& w : wins)
    EXPECT_NEAR(head_win_tokens(w.n_gen, w.turns, w.tokens), w.win, 1e-12) << w.n_gen << " " << w.turns;

  MachineCosts k;
  k.level_budget = 3.5;
  EXPECT_EQ(head_level_rows(k, c, 1000), 150);  // two pieces and 150 rows: 3.5 steps
  EXPECT_EQ(head_level_rows(k, c, 120), 120);
  k.level_budget = 0.5;
  EXPECT_EQ(head_level_rows(k, c, 1000), 0);
  // The budget grows only while the switch has drafting off, up to its cap.
  head_level_budget_add(k, 10);
  EXPECT_EQ(k.level_budget, 0.5) << "no verdict: nothing set aside";
  k.head_kept = true;
  k.head_switch.last.measured = true;
  k.head_switch.drafting = false;
  head_level_budget_add(k, 10);
  EXPECT_EQ(k.level_budget, 10.5);
  head_level_budget_add(k, 1000);
  EXPECT_EQ(k.level_budget, kLevelBudgetCap);
  head_level_spend(k, 1000);
  EXPECT_EQ(k.level_budget, 0);
}

// A conversation whose catch-up was refused once (a paste of 342 ids and a
// 2-token answer) goes on, each turn standing aside adding its 64 rows to the
// catch-up: it catches up within a few turns wherever a turn's drafting wins
// more than a turn's rows cost, and stands aside for good only where it does
// not (drafting then costs more than it wins over the rows it must take).
TEST(HeadTurn, ARefusedCatchUpIsTakenOnceTheComingTurnsPayForIt) {
  const struct {
    const char* what;
    double score, row;  // the switch's tokens per step-cost; a row's catch-up cost in plain steps
    int within;         // the turns after the paste it catches up within (0: never in 200)
  } cases[] = {
      {"the benchmarks' model, an agreeing head", 1.35, 0.0175, 1},
      {"the miniature, an agreeing head", 1.22, 0.027, 2},
      // Refused for good while the win looked at most three turns ahead.
      {"a head paying less", 1.15, 0.027, 4},
      {"a head paying a tenth", 1.10, 0.027, 13},
      {"drafting wins less than the rows cost", 1.05, 0.032, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MachineCosts k = record_of(Record::on, 0);
    k.head_switch.last.score = c.score;
    CatchUpCost cost;
    cost.piece = 0.2;
    cost.row = c.row;
    cost.piece_rows = 512;
    // A turn of a 24-token reply, then the paste's turn of 2.
    int32_t turns = 2;
    int64_t tokens = 24 + 2, behind = 342;
    int caught = 0;
    for (int t = 1; t <= 200 && caught == 0; ++t) {
      HeadTurnInput in;
      in.record = &k;
      in.switch_turn = true;
      in.n_gen = 24;
      in.behind = behind;
      in.cost = cost.of(behind);
      in.win_tokens = head_win_tokens(in.n_gen, turns, tokens);
      const HeadTurn h = choose_head_turn(in);
      if (h.catch_up) caught = t;
      EXPECT_EQ(h.head, h.catch_up);
      turns += 1;
      tokens += 24;
      behind += 64;
    }
    if (c.within == 0)
      EXPECT_EQ(caught, 0);
    else {
      EXPECT_GE(caught, 1);
      EXPECT_LE(caught, c.within);
    }
  }
}

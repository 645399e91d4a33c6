// The draft head's part in a greedy chain turn, as a table: whether the turn
// takes the head, takes the probe, catches the head up on its kept rows, or
// stands aside (counting towards the probe while the head's drafts do not
// pay), for the switch's states, the turn's limit, where the head stands
// against the conversation and what catching up costs.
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
// probe 100 plain steps away, due, or held by another turn; `served` plain
// tokens served aside since the last probe.
MachineCosts record_of(Record r, int64_t served) {
  MachineCosts k;
  k.head_kept = true;
  k.head_switch.last.measured = true;
  k.head_switch.drafting = r == Record::on;
  k.head_switch.last.score = r == Record::on ? 1.5 : 0.4;
  k.head_switch.probe_every = 256;
  k.head_switch.plain_left = r == Record::off_not_due ? 100 : 0;
  k.probe_pending = r == Record::off_pending;
  k.aside_tokens = 1000 + served;
  k.aside_at_probe = 1000;
  return k;
}

}  // namespace

TEST(HeadTurn, ChoiceTable) {
  const struct {
    const char* what;
    Record rec;
    int n_gen;
    int64_t behind;
    double row_steps;
    int64_t served;
    bool head, probe, catch_up, counts;
    HeadWhy why;
  } cases[] = {
      // No verdict yet: the head drafts wherever it can be brought level.
      {"no record, level", Record::none, 20, 0, 0.2, 0, true, false, false, false, HeadWhy::drafts},
      {"no record, rows kept", Record::none, 20, 300, 0.2, 0, true, false, true, false, HeadWhy::drafts},
      {"no record, rows missing", Record::none, 20, -1, 0.2, 0, false, false, false, false, HeadWhy::rows_gone},
      {"no record, a limit of 1", Record::none, 0, 0, 0.2, 0, false, false, false, false, HeadWhy::cannot_draft},
      // Drafting pays: a catch-up is taken when the turn's limit wins it back
      // (90 tokens save 30 plain steps; 150 rows at 0.2 cost 30).
      {"on, level", Record::on, 20, 0, 0.2, 0, true, false, false, false, HeadWhy::drafts},
      {"on, a catch-up the limit wins back", Record::on, 91, 150, 0.2, 0, true, false, true, false, HeadWhy::drafts},
      {"on, a catch-up dearer than the limit wins", Record::on, 89, 150, 0.2, 0, false, false, false, false,
       HeadWhy::too_dear},
      {"on, rows missing", Record::on, 90, -1, 0.2, 0, false, false, false, false, HeadWhy::rows_gone},
      {"on, a limit of 1", Record::on, 0, 0, 0.2, 0, false, false, false, false, HeadWhy::cannot_draft},
      {"on, a limit of 2 (one token after the prefill's)", Record::on, 1, 0, 0.2, 0, false, false, false, false,
       HeadWhy::cannot_draft},
      {"on, a limit of 3", Record::on, 2, 0, 0.2, 0, true, false, false, false, HeadWhy::drafts},
      // Drafting does not pay: only the turn the probe falls within takes the
      // head, and only a catch-up within 5% of the plain serving since the
      // last probe (150 rows at 0.2: 30 plain steps, 600 tokens' share).
      {"off, the probe beyond the turn", Record::off_not_due, 20, 0, 0.2, 0, false, false, false, true,
       HeadWhy::not_due},
      {"off, the probe pending", Record::off_pending, 200, 0, 0.2, 0, false, false, false, true, HeadWhy::pending},
      {"off, due, level", Record::off_due, 20, 0, 0.2, 0, true, true, false, false, HeadWhy::probe},
      {"off, due, a catch-up within its share", Record::off_due, 20, 150, 0.2, 601, true, true, true, false,
       HeadWhy::probe},
      {"off, due, a catch-up past its share", Record::off_due, 20, 150, 0.2, 599, false, false, false, true,
       HeadWhy::too_dear},
      {"off, due, a catch-up of no cost", Record::off_due, 20, 150, 0.0, 0, true, true, true, false, HeadWhy::probe},
      {"off, due, rows missing", Record::off_due, 20, -1, 0.2, 600, false, false, false, true, HeadWhy::rows_gone},
      {"off, due, a limit of 1", Record::off_due, 0, 0, 0.2, 600, false, false, false, true, HeadWhy::cannot_draft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineCosts k = record_of(c.rec, c.served);
    HeadTurnInput in;
    in.record = c.rec == Record::none ? nullptr : &k;
    in.n_gen = c.n_gen;
    in.behind = c.behind;
    in.row_steps = c.row_steps;
    const HeadTurn t = choose_head_turn(in);
    EXPECT_EQ(t.head, c.head);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.catch_up, c.catch_up);
    EXPECT_EQ(t.counts, c.counts);
    EXPECT_EQ(int(t.why), int(c.why));
  }
}

// The draft head's part in one turn that would draft with it: whether the
// turn takes the head, and if so whether it brings the head level with the
// conversation first; else whether it counts towards the head's next probe.
// A plain function of the turn and the record, chosen apart from acting on
// it.
//
// The head's rows are part of the sequence's state: a turn the head stands
// aside for keeps the rows the head would have ingested (GpuModel::mtp_keep),
// so a later turn catches the head up at the head's own cost, never by
// computing the conversation again; positions whose rows are gone are
// caught up from their tokens alone at the same cost. A catch-up is weighed
// against drafting over the conversation's coming turns (head_win_tokens).
#pragma once

#include <cstdint>

namespace tolvex {
struct MachineCosts;
}

namespace tolvex::serve {

struct HeadTurnInput {
  const MachineCosts* record = nullptr;  // the head's switch; null: none yet
  // The turn meets the head's switch (a greedy chain turn with the measured
  // costs on): while the switch has drafting off, only the probe's turn
  // takes the head. Other turns that would draft weigh only the catch-up.
  bool switch_turn = true;
  int n_gen = 0;        // tokens the turn may generate after the prefill's own
  int64_t behind = 0;   // GpuModel::mtp_rows_behind: 0 level, else the positions a catch-up takes
  double cost = 0;      // their catch-up's cost in plain steps (head_catch_up_cost)
  double win_tokens = 0;  // the tokens drafting may serve from this turn on (head_win_tokens)
};

enum class HeadWhy {
  drafts,        // drafting pays (or is not known yet): the head drafts
  probe,         // the head's drafts have not paid: this turn takes the probe
  cannot_draft,  // the turn's limit leaves no drafting round (2 tokens or fewer)
  not_due,       // the head's drafts have not paid and the probe lies beyond the turn
  pending,       // another turn holds the probe
  too_dear,      // catching up would cost more than drafting wins, or than the budget set aside
  scored,        // the turn took the probe on the head's guesses over its kept rows; drafting stays off
};

struct HeadTurn {
  bool head = false;      // the turn drafts with the head
  bool probe = false;     // ... and takes its probe
  bool catch_up = false;  // the head first ingests the positions it lacks
  bool counts = false;    // standing aside, its tokens count towards the probe
  // Standing aside because the budget does not cover the catch-up, the turn
  // the probe falls within scores the head on the rows it lacks instead
  // (GpuModel::mtp_score_kept, head_scored_probe).
  bool score = false;
  HeadWhy why = HeadWhy::drafts;
};

// While the switch has drafting on (or has no verdict), and for turns that
// do not meet the switch: a turn that can draft takes the head, catching it
// up when drafting over the conversation's coming tokens wins the catch-up's
// cost back (head_catch_up_pays). While it has drafting off: the turn the
// probe falls within takes it, catching up when the budget the serving set
// aside covers the catch-up (MachineCosts::level_budget), else scoring the
// head on the rows it lacks; every other turn stands aside and counts.
HeadTurn choose_head_turn(const HeadTurnInput& in);

}  // namespace tolvex::serve

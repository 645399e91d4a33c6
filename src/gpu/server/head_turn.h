// The draft head's part in one greedy chain turn while the head's switch
// decides (the measured costs on): whether the turn takes the head, and if
// so whether it brings the head level with the conversation first; else
// whether it counts towards the head's next probe. A plain function of the
// turn and the record, chosen apart from acting on it.
//
// A turn the head stands aside for keeps the rows the head would have
// ingested (GpuModel::mtp_keep), so a later turn catches the head up at the
// head's own cost, never by computing the conversation again; where rows it
// missed are not kept, the head cannot be taken until the sequence starts
// over.
#pragma once

#include <cstdint>

namespace tolvex {
struct MachineCosts;
}

namespace tolvex::serve {

struct HeadTurnInput {
  const MachineCosts* record = nullptr;  // the head's switch; null: none yet
  int n_gen = 0;        // tokens the turn may generate after the prefill's own
  int64_t behind = 0;   // GpuModel::mtp_rows_behind: 0 level, rows kept, -1 rows missing
  double row_steps = 0; // the head's cost of one kept row, in plain steps
};

enum class HeadWhy {
  drafts,        // drafting pays (or is not known yet): the head drafts
  probe,         // the head's drafts have not paid: this turn takes the probe
  cannot_draft,  // the turn's limit leaves no drafting round (2 tokens or fewer)
  not_due,       // the head's drafts have not paid and the probe lies beyond the turn
  pending,       // another turn holds the probe
  rows_gone,     // rows the head missed are not kept: it cannot be brought level
  too_dear,      // catching up would cost more than the turn may spend on it
};

struct HeadTurn {
  bool head = false;      // the turn drafts with the head
  bool probe = false;     // ... and takes its probe
  bool catch_up = false;  // the head first ingests the rows it kept
  bool counts = false;    // standing aside, its tokens count towards the probe
  HeadWhy why = HeadWhy::drafts;
};

// While the switch has drafting on (or has no verdict): a turn that can
// draft takes the head, catching it up on its kept rows when drafting over
// the turn's limit wins their cost back (head_catch_up_pays). While it has
// drafting off: the turn the probe falls within takes it, catching up when
// the kept rows cost at most a share of the plain serving since the last
// probe (head_probe_affordable); every other turn stands aside and counts.
HeadTurn choose_head_turn(const HeadTurnInput& in);

}  // namespace tolvex::serve

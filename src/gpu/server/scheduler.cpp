#include "server/scheduler.h"

namespace tolvex::serve {

AdmitStep admit_step(const AdmitView& v) {
  if (v.cancelled) return AdmitStep::cancelled;
  if (v.at_head && v.free_slot >= 0) return AdmitStep::take_turn;
  return AdmitStep::wait;
}

bool may_lend(const LendView& v) { return v.others_waiting && !v.in_round; }

}  // namespace tolvex::serve

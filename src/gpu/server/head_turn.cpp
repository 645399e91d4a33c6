#include "server/head_turn.h"

#include <algorithm>

#include "speculative/round_costs.h"

namespace tolvex::serve {

HeadTurn choose_head_turn(const HeadTurnInput& in) {
  HeadTurn t;
  const MachineCosts* k = in.record;
  const bool off = head_switch_off(k);
  auto aside = [&](HeadWhy why) {
    t.counts = off;
    t.why = why;
    return t;
  };
  // A round commits its drafts and the verifier's own token: a limit that
  // leaves room for no more than one token after the prefill's has nothing
  // to draft for.
  if (in.n_gen < 2) return aside(HeadWhy::cannot_draft);
  if (!off) {
    if (in.behind < 0) return aside(HeadWhy::rows_gone);
    if (!head_catch_up_pays(k, in.n_gen, in.behind, in.row_steps)) return aside(HeadWhy::too_dear);
    t.head = true;
    t.catch_up = in.behind > 0;
    return t;
  }
  if (k->probe_pending) return aside(HeadWhy::pending);
  if (!head_would_draft(k, in.n_gen)) return aside(HeadWhy::not_due);
  if (in.behind < 0) return aside(HeadWhy::rows_gone);
  if (!head_probe_affordable(*k, in.behind, in.row_steps)) return aside(HeadWhy::too_dear);
  t.head = t.probe = true;
  t.catch_up = in.behind > 0;
  t.why = HeadWhy::probe;
  return t;
}

}  // namespace tolvex::serve

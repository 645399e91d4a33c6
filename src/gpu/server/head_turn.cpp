#include "server/head_turn.h"

#include <algorithm>

#include "speculative/round_costs.h"

namespace tolvex::serve {

HeadTurn choose_head_turn(const HeadTurnInput& in) {
  HeadTurn t;
  const MachineCosts* k = in.record;
  const bool off = in.switch_turn && head_switch_off(k);
  auto aside = [&](HeadWhy why) {
    t.counts = off;
    t.why = why;
    return t;
  };
  // A round commits its drafts and the verifier's own token: a limit that
  // leaves room for no more than one token after the prefill's has nothing
  // to draft for.
  if (in.n_gen < 2) return aside(HeadWhy::cannot_draft);
  const bool behind = in.behind > 0;
  if (!off) {
    if (behind && !head_catch_up_pays(k, in.win_tokens, in.cost)) return aside(HeadWhy::too_dear);
    t.head = true;
    t.catch_up = behind;
    return t;
  }
  if (k->probe_pending) return aside(HeadWhy::pending);
  if (!head_would_draft(k, in.n_gen)) return aside(HeadWhy::not_due);
  if (behind && in.cost > k->level_budget) {
    t.score = true;
    return aside(HeadWhy::too_dear);
  }
  t.head = t.probe = true;
  t.catch_up = behind;
  t.why = HeadWhy::probe;
  return t;
}

}  // namespace tolvex::serve

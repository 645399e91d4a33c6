#include "speculative/gen_ngram.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "speculative/chain_round.h"
#include "speculative/drafter.h"
#include "speculative/finite.h"
#include "speculative/round.h"
#include "speculative/round_costs.h"

namespace tolvex {

std::vector<int32_t> gen_ngram(GpuModel& m, int32_t last, int n_gen, int cap_arg, const TokenCallback& on_token) {
  begin_counts(m);
  DraftCounts& live = m.seq.run_stats;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen));
  const int cap = std::min({64, std::max(cap_arg, 1), m.maxbatch - 1});
  int rollbacks = 0;
  double verify_ms = 0, replay_ms = 0;
  RoundIo io{last, out};
  GreedyAcceptance greedy(on_token, cap + 1);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  DriverCosts costs;
  costs.ngram_switch.enabled = m.sw.run.spec_costs;
  costs.head_switch.enabled = false;  // no head rounds: the head's kept switch is left as it is
  load_run_costs(m, costs);
  // A conversation's turn goes on from what its earlier turns learnt of the
  // drafter's drafts.
  const GreedyCarry carry = resume_greedy_carry(m, costs, nullptr);
  // The running accepted fraction of the drafts the switch judges by.
  NgramCarry ngram = carry.ngram;
  // The run's first step follows its prompt's prefill and takes longer than
  // the steps after it: not timed, whichever it is (gen_spec).
  bool first_step = true;
  // A run the head stands aside for keeps the rows it would have ingested.
  const bool keeps = m.seq.head_keeps;

  while (!io.stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
      throw std::runtime_error("ngram: token history and trunk position disagree");
    ngram_index_history(m.seq.drafter, m.seq.history);
    const int budget = std::min({cap, n_gen - int(out.size()) - 1, m.maxctx - m.seq.pos - 1});
    std::vector<int32_t> draft;
    if (budget >= 1) draft = ngram_propose(m.seq.drafter, m.seq.history, io.last, budget);
    // A plain step while the plain step's cost is being measured or while
    // drafting does not pay.
    if (!draft.empty() && (costs.needs_plain_for(costs.ngram_switch) || !costs.ngram_switch.draft_now())) draft.clear();
    RoundScope scope(m, int(draft.size()) + 1);
    const auto t_round = Clock::now();
    if (draft.empty()) {
      const size_t before = out.size();
      plain_step(m, on_token, keeps, io);
      if (costs.ngram_switch.enabled && !first_step) costs.add_plain(ms_since(t_round));
      first_step = false;
      live.plain += int32_t(out.size() - before);
      continue;
    }
    const int k = int(draft.size());
    const size_t before = out.size();
    const NgramRound r = ngram_round(m, draft, k, keeps, greedy, io);
    ngram.add(r.accepted, k);
    record_ngram_round(costs, ngram.ema, k, ms_since(t_round), !first_step);
    first_step = false;
    verify_ms += r.verify_ms;
    replay_ms += r.replay_ms;
    rollbacks += r.rollbacks;
    live.rounds += 1;
    live.proposed += k;
    live.accepted += r.accepted;
    live.committed += int32_t(out.size() - before);
  }

  if (m.sw.run.spec_costs) keep_machine_costs(m, costs, false);
  ngram.kept = true;
  keep_greedy_carry(m, carry, costs, nullptr, ngram);
  end_counts(m, int(out.size()), rollbacks);
  // fallback: the plain steps.
  std::fprintf(stderr,
               "%s ngram: tokens=%d rounds=%d accepted=%d proposed=%d fallback=%d rollbacks=%d verify=%.1fms "
               "replay=%.1fms\n",
               os::local_timestamp(), int(out.size()), live.rounds, live.accepted, live.proposed, live.plain, rollbacks,
               verify_ms, replay_ms);
  if (!m.spec.quiet) report_draft_switch(costs, costs.ngram_switch, "ngram");
  return out;
}

}  // namespace tolvex

#include "speculative/gen_spec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "speculative/draft_length.h"
#include "speculative/mtp_round.h"
#include "speculative/round.h"
#include "speculative/round_bound.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"
#include "speculative/vgraph.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

// The run's end: the statistics lines (unless muted), the draft-length
// report and the engine's statistics words.
struct SpecRun {
  DepthAcceptance depth;
  int rollbacks = 0;
  RoundTimes t;

  void finish(GpuModel& m, const SpecAdapt& adapt, const DriverCosts& costs, int n, double secs) const {
    const DraftCounts& c = m.seq.run_stats;
    if (!m.spec.quiet) {
      // commit/round: the tokens of the drafting rounds per round (plain
      // steps are a figure of their own).
      std::fprintf(stderr,
                   "\nspec: %d tokens in %.2f s = %.1f tok/s | rounds=%d commit/round=%.2f rollbacks=%d plain=%d\n",
                   n, secs, secs > 0 ? n / secs : 0.0, c.rounds,
                   c.rounds > 0 ? double(c.round_tokens()) / c.rounds : 0.0, rollbacks, c.plain);
      depth.print("spec");
      std::fprintf(stderr, "spec time: draft=%.0fms verify=%.0fms rollback+reprefill=%.0fms ingest=%.0fms\n",
                   t.draft, t.verify, t.rollback, t.ingest);
      report_draft_switch(costs, costs.head_switch, "spec");
    }
    spec_adapt_report(adapt, "spec");
    end_counts(m, n, rollbacks);
  }
};

}  // namespace

std::vector<int32_t> gen_spec(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token) {
  begin_counts(m);
  DraftCounts& live = m.seq.run_stats;
  std::vector<int32_t> out;
  out.reserve(size_t(std::max(n_gen, 0)) + 1);
  SpecAdapt adapt;
  spec_adapt_init(adapt, gamma, false);
  SpecRun run;
  DriverCosts costs;
  // The front end's aids (forced verifier ids, fork lines) act on verify
  // rows: every round drafts while they are in use.
  costs.head_switch.enabled = m.sw.run.spec_costs && m.spec.force_ids.empty() && m.sw.fork_dump == 0;
  load_run_costs(m, costs);
  // A run resumed after a checkpoint id goes on with the request's switch.
  HeadHandoff* handoff = take_head_handoff(m, costs);
  // A conversation's turn goes on at the draft length its earlier turns reached.
  const GreedyCarry carry = resume_greedy_carry(m, costs, &adapt);
  choose_at_start(costs, adapt);
  const auto start = Clock::now();
  RoundIo io{last, out};
  // The run's first step, right after its prompt's prefill, takes longer
  // than the steps after it (a tenth to a quarter on the benchmarks' miniature),
  // whichever it is: it is not timed, so that the draft length a run starts
  // with is not priced by it, nor the plain step.
  bool first_step = true;

  while (!io.stop && int(out.size()) < n_gen) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    int g = spec_round_drafts(m.seq.pos, int(out.size()), n_gen, adapt.gamma, m.maxctx);
    if (g < 0) break;  // not even the pending token fits the context
    g = std::min(g, verify_piece_drafts(m.maxbatch_cap));
    // A plain step (a round of no draft) while the costs are being measured
    // or while no draft length pays.
    if (g > 0 && (costs.needs_plain() || !costs.head_switch.draft_now())) {
      const size_t before = out.size();
      timed_plain_step(m, costs, on_token, true, io, !first_step);
      first_step = false;
      live.plain += int32_t(out.size() - before);
      continue;
    }
    // A probe glances first: a head that agrees then drafts the probe's round.
    if (g > 0 && glance_due(costs)) {
      probe_glance(m, costs, adapt, on_token, io, !first_step);
      first_step = false;
      continue;
    }
    // The head (and an n-gram round it follows) starts from the rows the
    // plain steps kept for it.
    m.mtp_catch_up();
    spec_adapt_measured_costs(adapt, costs);
    RoundScope scope(m, g + 1);
    const int64_t warmups = vgraph_warmups(m);
    const auto t_round = Clock::now();
    const size_t before = out.size();
    const MtpRound r = mtp_round(m, g, on_token, true, [&](int acc) {
      run.depth.add(g, acc);
      spec_adapt_update(adapt, g, acc);
      head_round_accepted(costs, g, acc);
    }, io);
    // A round of no draft (at the context's end) commits a plain token.
    if (g > 0) {
      live.rounds += 1;
      live.proposed += g;
      live.accepted += r.acc;
      live.committed += int32_t(out.size() - before);
      record_head_round(costs, adapt, g, ms_since(t_round), vgraph_warmups(m) == warmups && !first_step);
    } else {
      live.plain += int32_t(out.size() - before);
    }
    first_step = false;
    if (r.rolled_back) run.rollbacks += 1;
    if (!io.stop) run.t.add(r);
  }
  m.mtp_catch_up();  // the head level with the sequence when the run ends
  HIP_CHECK(hipStreamSynchronize(m.stream));
  if (m.sw.run.spec_costs) keep_machine_costs(m, costs);
  if (handoff) leave_head_handoff(*handoff, costs);
  keep_greedy_carry(m, carry, costs, &adapt, NgramCarry{});
  run.finish(m, adapt, costs, int(out.size()), std::chrono::duration<double>(Clock::now() - start).count());
  return out;
}

}  // namespace tolvex

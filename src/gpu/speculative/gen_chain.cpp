#include "speculative/gen_chain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "speculative/chain_round.h"
#include "speculative/draft_length.h"
#include "speculative/drafter.h"
#include "speculative/mtp_round.h"
#include "speculative/round.h"
#include "speculative/round_bound.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"
#include "speculative/vgraph.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

struct ChainRun {
  int ngram_rounds = 0, mtp_rounds = 0, ngram_rollbacks = 0, mtp_rollbacks = 0;
  DepthAcceptance depth;  // of the rounds drafted by the head

  // The statistics words, the summary line and the head's figures.
  void finish(GpuModel& m, const SpecAdapt& adapt, const DriverCosts& costs, int n, double secs) const {
    end_counts(m, n, ngram_rollbacks + mtp_rollbacks);
    const DraftCounts& c = m.seq.run_stats;
    // rounds and commit/round are the drafting rounds'; plain steps are a
    // figure of their own.
    std::fprintf(stderr,
                 "%s chain: %d tokens in %.2f s = %.1f tok/s | rounds=%d (ngram=%d mtp=%d) plain=%d "
                 "commit/round=%.2f accepted=%d proposed=%d rollbacks=%d\n",
                 os::local_timestamp(), n, secs, secs > 0 ? n / secs : 0.0, c.rounds, ngram_rounds, mtp_rounds,
                 c.plain, c.rounds > 0 ? double(c.round_tokens()) / c.rounds : 0.0, c.accepted, c.proposed,
                 ngram_rollbacks + mtp_rollbacks);
    if (mtp_rounds > 0) {
      depth.print("chain mtp");
      spec_adapt_report(adapt, "chain");
    }
    if (!m.spec.quiet) {
      report_draft_switch(costs, costs.ngram_switch, "chain ngram");
      report_draft_switch(costs, costs.head_switch, "chain mtp");
    }
  }
};

}  // namespace

std::vector<int32_t> gen_chain(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token) {
  begin_counts(m);
  DraftCounts& live = m.seq.run_stats;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen) + 1);
  const int cap = std::min({64, std::max(m.seq.drafter.max_len, 1), m.maxbatch - 1});
  const int piece = verify_piece_drafts(m.maxbatch_cap);
  SpecAdapt adapt;
  spec_adapt_init(adapt, std::max(gamma, 0), false);
  ChainRun run;
  DriverCosts costs;
  costs.head_switch.enabled = costs.ngram_switch.enabled = m.sw.run.spec_costs;
  load_run_costs(m, costs);
  // The server handed this run the head's next probe, or the switch of the
  // request's run before it (a checkpoint id stopped that one).
  HeadHandoff* handoff = take_head_handoff(m, costs);
  // A conversation's turn goes on from what its earlier turns learnt: the
  // head's draft length, and whether the n-gram drafter's drafts pay.
  const GreedyCarry carry = resume_greedy_carry(m, costs, &adapt);
  choose_at_start(costs, adapt);
  // The running accepted fraction of the n-gram drafts the switch judges by
  // (the gate keeps its own, the request's).
  NgramCarry ngram = carry.ngram;
  ChainGate& cs = chain_gate(m);
  const int gate = ngram_gate();
  const auto start = Clock::now();
  RoundIo io{last, out};
  GreedyAcceptance greedy(on_token, cap + 1);
  // The run's first step follows its prompt's prefill and takes longer than
  // the steps after it: not timed, whichever it is (gen_spec).
  bool first_step = true;

  while (!io.stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    std::vector<int32_t> d = chain_round_draft(m, cs, gate, io.last, int(out.size()), n_gen, cap, "chain");
    // The n-gram draft is left aside while n-gram rounds do not pay; the
    // head's round gives way to a plain step while the plain step's cost is
    // being measured or while the head's drafts do not pay.
    if (!d.empty() && !costs.ngram_switch.draft_now()) d.clear();
    const int k = int(d.size());
    if (k == 0 && (costs.needs_plain() || !costs.head_switch.draft_now())) {
      const size_t before = out.size();
      timed_plain_step(m, costs, on_token, true, io, !first_step);
      first_step = false;
      live.plain += int32_t(out.size() - before);
      continue;
    }
    // A probe of the head glances first: a head that agrees then drafts the
    // probe's round.
    if (k == 0 && glance_due(costs)) {
      probe_glance(m, costs, adapt, on_token, io, !first_step);
      first_step = false;
      continue;
    }
    // The head (and an n-gram round it follows) starts from the rows the
    // plain steps kept for it.
    m.mtp_catch_up();
    spec_adapt_measured_costs(adapt, costs);
    RoundScope scope(m, chain_round_rows(cs, k, std::min(adapt.gamma, piece)));
    const auto t_round = Clock::now();
    const size_t before = out.size();
    int round_accepted = 0;
    if (k > 0) {
      const NgramRound r = chain_ngram_round(m, cs, d, true, greedy, io);
      ngram.add(r.accepted, k);
      record_ngram_round(costs, ngram.ema, k, ms_since(t_round), !first_step);
      run.ngram_rollbacks += r.rollbacks;
      run.ngram_rounds += 1;
      round_accepted = r.accepted;
    } else {
      // A round drafted by the head.
      const int g = spec_round_drafts(m.seq.pos, int(out.size()), n_gen, adapt.gamma, m.maxctx);
      if (g <= 0) break;
      const int drafts = std::min(g, piece);
      const int64_t warmups = vgraph_warmups(m);
      const MtpRound r = mtp_round(m, drafts, on_token, false, [&](int acc) {
        run.depth.add(drafts, acc);
        spec_adapt_update(adapt, drafts, acc);
        head_round_accepted(costs, drafts, acc);
      }, io);
      record_head_round(costs, adapt, drafts, ms_since(t_round), vgraph_warmups(m) == warmups && !first_step);
      if (r.rolled_back) run.mtp_rollbacks += 1;
      live.proposed += drafts;
      run.mtp_rounds += 1;
      round_accepted = r.acc;
    }
    first_step = false;
    live.accepted += round_accepted;
    live.committed += int32_t(out.size() - before);
    live.rounds += 1;
  }
  m.mtp_catch_up();  // the head level with the sequence when the run ends
  HIP_CHECK(hipStreamSynchronize(m.stream));
  if (m.sw.run.spec_costs) keep_machine_costs(m, costs);
  if (handoff) leave_head_handoff(*handoff, costs);
  ngram.kept = true;
  keep_greedy_carry(m, carry, costs, &adapt, ngram);
  run.finish(m, adapt, costs, int(out.size()), std::chrono::duration<double>(Clock::now() - start).count());
  return out;
}

}  // namespace tolvex

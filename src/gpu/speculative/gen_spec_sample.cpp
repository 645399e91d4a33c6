#include "speculative/gen_spec_sample.h"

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

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

// What a run's rounds add up to, for its statistics lines.
struct SpecSampleRun {
  DepthAcceptance depth;
  int rollbacks = 0;
  RoundTimes t;

  // A round that drafted g tokens and committed `committed`; a round of no
  // draft (at the context's end) commits a plain token.
  void count(DraftCounts& live, const SampleRound& r, int g, size_t committed, bool stopped) {
    depth.add(g, r.acc);
    if (g > 0) {
      live.rounds += 1;
      live.proposed += g;
      live.accepted += r.acc;
      live.committed += int32_t(committed);
    } else {
      live.plain += int32_t(committed);
    }
    if (r.rolled_back) rollbacks += 1;
    if (!stopped) t.add(r);
  }

  void report(const GpuModel& m, const DriverCosts& costs, int n, double secs) const {
    if (m.spec.quiet) return;
    const DraftCounts& live = m.seq.run_stats;
    std::fprintf(stderr,
                 "\nspec-sample: %d tokens in %.2f s = %.1f tok/s | rounds=%d commit/round=%.2f rollbacks=%d "
                 "plain=%d\n",
                 n, secs, secs > 0 ? n / secs : 0.0, live.rounds,
                 live.rounds > 0 ? double(live.round_tokens()) / live.rounds : 0.0, rollbacks, live.plain);
    depth.print("spec-sample");
    std::fprintf(stderr, "spec-sample time: draft=%.0fms verify=%.0fms rollback=%.0fms ingest=%.0fms\n", t.draft,
                 t.verify, t.rollback, t.ingest);
    report_draft_switch(costs, costs.head_switch, "spec-sample");
  }
};

}  // namespace

std::vector<int32_t> gen_spec_sample(GpuModel& m, int32_t last, int n_gen, int gamma, Sampler& sampler,
                                     const SampleCallback& on_token) {
  begin_counts(m);
  DraftCounts& live = m.seq.run_stats;
  std::vector<int32_t> out;
  out.reserve(size_t(std::max(n_gen, 0)) + 1);
  SpecAdapt adapt;
  spec_adapt_init(adapt, gamma, true);
  SmsScope sms(m);
  SampleRoundBufs bufs;
  SpecSampleRun run;
  DriverCosts costs;
  // Which rounds are plain steps changes the draws, so the choice is made
  // from the CPU's fixed round costs and the run's own acceptance, never from
  // timing: a seed gives the same tokens every time.
  costs.head_switch.enabled = m.sw.run.spec_costs;
  if (m.sw.run.spec_costs) use_fixed_costs(costs, fixed_round_costs(m));
  sampled_switch_begins(m, sampler, costs, adapt, n_gen);
  std::vector<float> row;
  const auto start = Clock::now();
  bool stop = false;

  while (!stop && int(out.size()) < n_gen) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    int g = spec_round_drafts(m.seq.pos, int(out.size()), n_gen, adapt.gamma, m.maxctx);
    if (g < 0) break;  // not even the pending token fits the context
    g = std::min(g, verify_piece_drafts(m.maxbatch_cap));
    // A plain sampled step while no draft length pays.
    const DraftSwitch& hs = costs.head_switch;
    const bool probing = hs.enabled && !hs.drafting && !hs.glanced;
    if (g > 0 && (costs.needs_plain() || !costs.head_switch.draft_now())) {
      RoundScope scope(m, 1);
      const auto t_step = Clock::now();
      RoundIo io{last, out};
      const size_t before = out.size();
      plain_sampled_step(m, sampler, on_token, row, sampled_head_rows(m, true, costs.head_switch.drafting), io);
      live.plain += int32_t(out.size() - before);
      last = io.last;
      stop = io.stop;
      record_head_round(costs, adapt, 0, ms_since(t_step));
      continue;
    }
    // The head's probe: its guesses over the rows it kept where they can be
    // scored, else a round after a catch-up.
    if (g > 0 && probing && sampled_probe_scores(m, sampler, costs)) continue;
    // The head starts from the rows the plain steps kept for it.
    sampled_head_ready(m);
    spec_adapt_measured_costs(adapt, costs);
    RoundScope scope(m, g + 1);
    const auto t_round = Clock::now();
    const bool ready = sms.ready(sampler);
    const size_t before = out.size();
    const SampleRound r = sampled_mtp_round(m, sms, ready, sampler, last, g, on_token, out, stop, bufs);
    spec_adapt_update(adapt, g, r.acc);
    head_round_accepted(costs, g, r.acc);
    if (g > 0) record_head_round(costs, adapt, g, ms_since(t_round));
    run.count(live, r, g, out.size() - before, stop);
    last = r.next;
  }
  sampled_head_ends(m, true);  // the head level with the sequence, or its rows kept, when the run ends
  keep_sampled_switch(m, costs, adapt);
  HIP_CHECK(hipStreamSynchronize(m.stream));

  const int n = int(out.size());
  run.report(m, costs, n, std::chrono::duration<double>(Clock::now() - start).count());
  spec_adapt_report(adapt, "spec-sample");
  end_counts(m, n, run.rollbacks);
  return out;
}

}  // namespace tolvex

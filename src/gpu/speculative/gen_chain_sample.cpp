#include "speculative/gen_chain_sample.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "speculative/chain_round.h"
#include "speculative/draft_length.h"
#include "speculative/drafter.h"
#include "speculative/finite.h"
#include "speculative/mtp_round.h"
#include "speculative/round_bound.h"
#include "speculative/round_costs.h"
#include "speculative/round.h"
#include "speculative/rounds.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

struct ChainSampleRun {
  int ngram_rounds = 0, mtp_rounds = 0, serial_rounds = 0, ngram_rollbacks = 0, mtp_rollbacks = 0;
  DepthAcceptance depth;  // of the rounds drafted by the head
};

// The target distributions of the rows of one n-gram verification: the
// device candidates of every row, or the rows' whole logits on the host.
struct VerifiedRows {
  bool sparse = false;
  std::vector<float> rows;
  std::vector<float> row;
  SparseDist dist;
};

// After the verification pass of R rows whose row i follows the draft tokens
// d[0 .. first + i - 1].
void row_dists(GpuModel& m, SmsScope& sms, bool ready, const Sampler& req, const std::vector<int32_t>& d,
               int first, int R, VerifiedRows& vr) {
  const bool corr = ready && sms_row_corr(sms.st, sms.b, req, d.data(), first, R);
  head_rows(m, R);
  vr.sparse = ready && sms_topk(sms.st, sms.b, m.dec.d_logits_b, m.vocab(), R, req.top_k, corr);
  if (!vr.sparse) logits_rows_to_host(sms.b, R, vr.rows);
}

// A counted draw from row r with the round's target sampler.
int32_t draw_row(SmsScope& sms, VerifiedRows& vr, Sampler& tc, int r, float* lp) {
  if (vr.sparse) {
    sms_row_dist(sms.st, sms.b, tc, r, false, vr.dist);
    return sample_sparse(tc, vr.dist, lp, true);
  }
  const int64_t V = sms.b.vocab;
  vr.row.assign(vr.rows.begin() + int64_t(r) * V, vr.rows.begin() + int64_t(r + 1) * V);
  tc.probs(vr.row);
  return tc.draw(vr.row, lp, true);
}

// Sampled acceptance of the c draft tokens dd[0 .. c-1] over rows 0 .. c:
// a draft token stays when the draw at its row is that token; the first draw
// that differs is the final token, else a draw from row c is.
Verdict accept_verified(SmsScope& sms, VerifiedRows& vr, Sampler& tc, const int32_t* dd, int c,
                        const SampleCallback& on_token, std::vector<int32_t>& out, bool& stop) {
  Verdict v;
  v.kept = c;
  float lp = 0.0f;
  for (int i = 0; i < c; ++i) {
    const int32_t t = draw_row(sms, vr, tc, i, &lp);
    if (t != dd[i]) {
      v.kept = i;
      v.has_final = true;
      v.final_tok = t;
      break;
    }
    // Drawn as drafted: accepted, even when the caller refuses it (the rows
    // after it are not drawn).
    v.agreed = i + 1;
    if (on_token && !on_token(t, lp)) {
      stop = true;
      v.kept = i;
      return v;
    }
    out.push_back(t);
  }
  if (!v.has_final) {
    v.final_tok = draw_row(sms, vr, tc, c, &lp);
    v.has_final = true;
    v.after = v.final_tok;
  }
  if (on_token && !on_token(v.final_tok, lp)) stop = true;
  else out.push_back(v.final_tok);
  return v;
}

// The sampled policy of an n-gram round: the round's target sampler
// continues the request's stream; afterwards the request takes its stream
// and counts the round's committed tokens.
class SampledAcceptance final : public NgramAcceptance {
 public:
  SampledAcceptance(SmsScope& sms, Sampler& req, const SampleCallback& on_token)
      : sms_(sms), req_(req), on_token_(on_token) {}
  bool ready = false;  // the device path serves this round
  void begin_round() override { tc_.copy(req_); }
  void read_rows(GpuModel& m, const std::vector<int32_t>& d, int first, int rows) override {
    row_dists(m, sms_, ready, req_, d, first, rows, vr_);
  }
  Verdict accept(const int32_t* dd, int c, RoundIo& io) override {
    return accept_verified(sms_, vr_, tc_, dd, c, on_token_, io.out, io.stop);
  }
  void end_round(RoundIo& io, size_t out0) override {
    req_.rng = tc_.rng;
    for (size_t j = out0; j < io.out.size(); ++j) ++req_.counts[io.out[j]];
  }

 private:
  SmsScope& sms_;
  Sampler& req_;
  const SampleCallback& on_token_;
  Sampler tc_;
  VerifiedRows vr_;
};

// The run's end: the statistics words and lines.
void finish_run(GpuModel& m, const ChainSampleRun& run, const SpecAdapt& adapt, const DriverCosts& costs, int n,
                double secs) {
  end_counts(m, n, run.ngram_rollbacks + run.mtp_rollbacks);
  const DraftCounts& c = m.seq.run_stats;
  // rounds and commit/round are the drafting rounds'; the serial rounds are
  // the plain steps.
  std::fprintf(stderr,
               "%s chain-sample: %d tokens in %.2f s = %.1f tok/s | rounds=%d (ngram=%d mtp=%d serial=%d) "
               "commit/round=%.2f accepted=%d proposed=%d rollbacks=%d\n",
               os::local_timestamp(), n, secs, secs > 0 ? n / secs : 0.0, c.rounds, run.ngram_rounds, run.mtp_rounds,
               run.serial_rounds, c.rounds > 0 ? double(c.round_tokens()) / c.rounds : 0.0, c.accepted, c.proposed,
               run.ngram_rollbacks + run.mtp_rollbacks);
  if (run.mtp_rounds > 0) {
    run.depth.print("chain-sample mtp");
    spec_adapt_report(adapt, "chain-sample");
  }
  if (!m.spec.quiet) {
    report_draft_switch(costs, costs.ngram_switch, "chain-sample ngram");
    report_draft_switch(costs, costs.head_switch, "chain-sample mtp");
  }
}

}  // namespace

std::vector<int32_t> gen_chain_sample(GpuModel& m, int32_t last, int n_gen, int gamma, Sampler& sampler,
                                      bool use_mtp, const SampleCallback& on_token) {
  begin_counts(m);
  DraftCounts& live = m.seq.run_stats;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen) + 1);
  const int cap = std::min({64, std::max(m.seq.drafter.max_len, 1), m.maxbatch - 1});
  const int piece = verify_piece_drafts(m.maxbatch_cap);
  SpecAdapt adapt;
  spec_adapt_init(adapt, std::max(gamma, 0), true);
  SmsScope sms(m);
  SampleRoundBufs bufs;
  SampledAcceptance sampled(sms, sampler, on_token);
  std::vector<float> row;
  ChainSampleRun run;
  DriverCosts costs;
  // Which rounds are plain steps changes the draws, so the choice is made
  // from the CPU's fixed round costs and the run's own acceptance, never from
  // timing: a seed gives the same tokens every time.
  costs.head_switch.enabled = costs.ngram_switch.enabled = m.sw.run.spec_costs;
  if (m.sw.run.spec_costs) use_fixed_costs(costs, fixed_round_costs(m));
  if (use_mtp) sampled_switch_begins(m, sampler, costs, adapt, n_gen);
  ChainGate& cs = chain_gate(m);
  const int gate = ngram_gate();
  const auto start = Clock::now();
  RoundIo io{last, out};

  while (!io.stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    std::vector<int32_t> d = chain_round_draft(m, cs, gate, io.last, int(out.size()), n_gen, cap, "chain-sample");
    // As in the greedy chain driver: the n-gram draft left aside while
    // n-gram rounds do not pay, the head's round replaced by a plain step
    // while the head does not pay.
    if (!d.empty() && !costs.ngram_switch.draft_now()) d.clear();
    const int k = int(d.size());
    const DraftSwitch& hs = costs.head_switch;
    const bool probing = use_mtp && hs.enabled && !hs.drafting && !hs.glanced;
    if (k == 0 && (!use_mtp || costs.needs_plain() || !costs.head_switch.draft_now())) {
      RoundScope scope(m, 1);
      const size_t before = out.size();
      plain_sampled_step(m, sampler, on_token, row, sampled_head_rows(m, use_mtp, costs.head_switch.drafting), io);
      live.plain += int32_t(out.size() - before);
      run.serial_rounds += 1;
      continue;
    }
    // The head's probe: its guesses over the rows it kept where they can be
    // scored, else a round after a catch-up.
    if (k == 0 && probing && sampled_probe_scores(m, sampler, costs)) continue;
    // The head (and an n-gram round it follows) starts from the rows the
    // plain steps kept for it.
    if (use_mtp)
      sampled_head_ready(m);
    else
      m.mtp_catch_up();
    spec_adapt_measured_costs(adapt, costs);
    RoundScope scope(m, chain_round_rows(cs, k, use_mtp ? std::min(adapt.gamma, piece) : 0));
    const auto t_round = Clock::now();
    sampled.ready = sms.ready(sampler);
    const size_t before = out.size();
    int round_accepted = 0;
    if (k > 0) {
      const NgramRound r = chain_ngram_round(m, cs, d, use_mtp || m.seq.head_keeps, sampled, io);
      record_ngram_round(costs, cs.ngram_ema, k, ms_since(t_round));
      run.ngram_rollbacks += r.rollbacks;
      run.ngram_rounds += 1;
      round_accepted = r.accepted;
    } else {
      const int g = spec_round_drafts(m.seq.pos, int(out.size()), n_gen, adapt.gamma, m.maxctx);
      if (g <= 0) break;
      const int drafts = std::min(g, piece);
      const SampleRound r =
          sampled_mtp_round(m, sms, sampled.ready, sampler, io.last, drafts, on_token, out, io.stop, bufs);
      run.depth.add(drafts, r.acc);
      spec_adapt_update(adapt, drafts, r.acc);
      head_round_accepted(costs, drafts, r.acc);
      record_head_round(costs, adapt, drafts, ms_since(t_round));
      io.last = r.next;
      live.proposed += drafts;
      run.mtp_rounds += 1;
      if (r.rolled_back) run.mtp_rollbacks += 1;
      round_accepted = r.acc;
    }
    live.accepted += round_accepted;
    live.committed += int32_t(out.size() - before);
    live.rounds += 1;
  }
  sampled_head_ends(m, use_mtp);  // the head level with the sequence, or its rows kept, when the run ends
  if (use_mtp) keep_sampled_switch(m, costs, adapt);
  HIP_CHECK(hipStreamSynchronize(m.stream));
  finish_run(m, run, adapt, costs, int(out.size()), std::chrono::duration<double>(Clock::now() - start).count());
  return out;
}

}  // namespace tolvex

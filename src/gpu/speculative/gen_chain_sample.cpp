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
#include "speculative/rounds.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

struct ChainSampleRun {
  int ngram_rounds = 0, mtp_rounds = 0, serial_rounds = 0, ngram_rollbacks = 0, mtp_rollbacks = 0, accepted = 0;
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

// The outcome of the sampled acceptance of one verification.
struct Verdict {
  int m = 0;              // draft tokens kept and committed
  bool has_final = false; // a final token was drawn (committed or refused)
  int32_t final_tok = 0;
};

// Sampled acceptance of the c draft tokens dd[0 .. c-1] over rows 0 .. c.
Verdict accept_verified(SmsScope& sms, VerifiedRows& vr, Sampler& tc, const int32_t* dd, int c,
                        const SampleCallback& on_token, std::vector<int32_t>& out, bool& stop) {
  Verdict v;
  v.m = c;
  float lp = 0.0f;
  for (int i = 0; i < c; ++i) {
    const int32_t t = draw_row(sms, vr, tc, i, &lp);
    if (t != dd[i]) {
      v.m = i;
      v.has_final = true;
      v.final_tok = t;
      break;
    }
    if (on_token && !on_token(t, lp)) {
      stop = true;
      v.m = i;
      return v;
    }
    out.push_back(t);
  }
  if (!v.has_final) {
    v.final_tok = draw_row(sms, vr, tc, c, &lp);
    v.has_final = true;
  }
  if (on_token && !on_token(v.final_tok, lp)) stop = true;
  else out.push_back(v.final_tok);
  return v;
}

}  // namespace

std::vector<int32_t> gen_chain_sample(GpuModel& m, int32_t last, int n_gen, int gamma, Sampler& sampler,
                                      bool use_mtp, const SampleCallback& on_token) {
  int32_t* stats = m.seq.spec_stats;
  int32_t* live = m.seq.run_stats;
  stats[0] = stats[1] = stats[2] = stats[3] = 0;
  live[0] = live[1] = live[2] = 0;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen) + 1);
  const int cap = std::min({64, std::max(m.seq.drafter.max_len, 1), m.maxbatch - 1});
  SpecAdapt adapt;
  spec_adapt_init(adapt, std::max(gamma, 0), true);
  SmsScope sms(m);
  SampleRoundBufs bufs;
  VerifiedRows vr;
  std::vector<float> row;
  ChainSampleRun run;
  ChainGate& cs = chain_gate(m);
  const int gate = ngram_gate();
  const auto start = Clock::now();
  bool stop = false;

  while (!stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
      throw std::runtime_error("chain-sample: token history and trunk position disagree");
    ngram_index_history(m.seq.drafter, m.seq.history);
    const int budget = std::min({cap, n_gen - int(out.size()) - 1, m.maxctx - m.seq.pos - 1});
    const std::vector<int32_t> d = chain_propose(m, cs, gate, last, budget);
    const int k = int(d.size());
    const int mtp_drafts = use_mtp ? std::min(adapt.gamma, verify_piece_drafts(m.maxbatch_cap)) : 0;
    RoundScope scope(m, chain_round_rows(cs, k, mtp_drafts));
    const bool ready = sms.ready(sampler);
    const size_t out0 = out.size();
    int round_accepted = 0;

    if (k > 0) {
      // The round's target sampler continues the request's stream; its
      // counts follow the tokens drawn in the round.
      Sampler tc;
      if (cs.ngram_whole) {
        const int32_t base = m.seq.pos;
        const size_t H0 = m.seq.history.size();
        if (use_mtp) tap_row0(m);
        snapshot_state(m);
        std::vector<int32_t> tokens(size_t(k) + 1);
        tokens[0] = last;
        std::copy(d.begin(), d.end(), tokens.begin() + 1);
        ngram_pass(m, tokens, base);
        row_dists(m, sms, ready, sampler, d, 0, k + 1, vr);
        tc.copy(sampler);
        const Verdict v = accept_verified(sms, vr, tc, d.data(), k, on_token, out, stop);
        if (v.m < k) {
          ngram_replay(m, tokens, v.m + 1, base, H0);
          run.ngram_rollbacks += 1;
        }
        last = v.has_final ? v.final_tok : d[size_t(v.m)];
        ema_update(cs, double(v.m) / std::max(k, 1));
        stats[3] += k;
        if (use_mtp) catch_up(m, tokens, v.m, base);
        run.ngram_rounds += 1;
        round_accepted = v.m;
      } else {
        int o = 0, T = 0;
        int32_t L = last;
        bool clean = true;
        if (use_mtp) tap_row0(m);
        tc.copy(sampler);
        while (o < k) {
          const int c = std::min(cs.ngram_chunk, k - o);
          const int32_t base = m.seq.pos;
          const size_t H0 = m.seq.history.size();
          snapshot_state(m);
          std::vector<int32_t> tokens(size_t(c) + 1);
          tokens[0] = L;
          std::copy(d.begin() + o, d.begin() + o + c, tokens.begin() + 1);
          ngram_pass(m, tokens, base);
          row_dists(m, sms, ready, sampler, d, o, c + 1, vr);
          const Verdict v = accept_verified(sms, vr, tc, d.data() + o, c, on_token, out, stop);
          if (v.m < c) {
            ngram_replay(m, tokens, v.m + 1, base, H0);
            run.ngram_rollbacks += 1;
            clean = false;
          }
          if (use_mtp) catch_up(m, tokens, v.m, base);
          T += v.m;
          L = v.has_final ? v.final_tok : d[size_t(o + v.m)];
          const bool next_matches = v.has_final && o + c < k && v.final_tok == d[size_t(o + c)];
          if (clean && !stop && next_matches) {
            if (use_mtp) tap_row0(m);
            T += 1;
            o += c + 1;
            continue;
          }
          // A chunk whose final token is not the next draft token ends the
          // draft early.
          if (o + c < k && !next_matches) clean = false;
          break;
        }
        last = L;
        ema_update(cs, double(T) / std::max(k, 1));
        stats[3] += k;
        run.ngram_rounds += 1;
        round_accepted = T;
        adapt_chunk(cs, clean, k);
      }
      sampler.rng = tc.rng;
      for (size_t j = out0; j < out.size(); ++j) ++sampler.counts[out[j]];
    } else if (use_mtp) {
      const int32_t base = m.seq.pos;
      int g = std::min({adapt.gamma, n_gen - int(out.size()), m.maxctx - base - 1});
      if (g <= 0) break;
      g = std::min(g, verify_piece_drafts(m.maxbatch_cap));
      const size_t H0 = m.seq.history.size();
      const SampleRound r = sampled_mtp_round(m, sms, ready, sampler, last, g, on_token, out, stop, bufs);
      run.depth.add(g, r.acc);
      spec_adapt_update(adapt, g, r.acc);
      m.seq.history.resize(H0);
      m.seq.history.push_back(last);
      for (int i = 0; i < r.c; ++i) m.seq.history.push_back(bufs.draft[i]);
      last = r.next;
      stats[3] += g;
      run.mtp_rounds += 1;
      if (r.rolled_back) run.mtp_rollbacks += 1;
      round_accepted = r.c;
    } else {
      // One plain sampled step; its greedy choice is not used.
      m.decode_step(last);
      m.read_logits(row);
      require_finite_host(m, row.data(), int64_t(row.size()), 1, m.seq.pos - 1);
      sampler.probs(row);
      float lp = 0.0f;
      const int32_t t = sampler.draw(row, &lp, false);
      if (on_token && !on_token(t, lp)) {
        stop = true;
      } else {
        out.push_back(t);
        ++sampler.counts[t];
        last = t;
      }
      run.serial_rounds += 1;
      continue;
    }
    run.accepted += round_accepted;
    stats[0] += 1;
    live[0] = stats[0];
    live[1] = int32_t(out.size());
    live[2] = stats[3];
  }
  HIP_CHECK(hipStreamSynchronize(m.stream));

  stats[2] = run.ngram_rollbacks + run.mtp_rollbacks;
  stats[1] = int32_t(out.size());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int n = int(out.size());
  std::fprintf(stderr,
               "%s chain-sample: %d tokens in %.2f s = %.1f tok/s | rounds=%d (ngram=%d mtp=%d serial=%d) "
               "commit/round=%.2f accepted=%d proposed=%d rollbacks=%d\n",
               os::local_timestamp(), n, secs, secs > 0 ? n / secs : 0.0, stats[0], run.ngram_rounds, run.mtp_rounds,
               run.serial_rounds, stats[0] > 0 ? double(n) / stats[0] : 0.0, run.accepted, stats[3], stats[2]);
  if (run.mtp_rounds > 0) {
    run.depth.print("chain-sample mtp");
    spec_adapt_report(adapt, "chain-sample");
  }
  return out;
}

}  // namespace tolvex

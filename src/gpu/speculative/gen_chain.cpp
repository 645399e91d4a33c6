#include "speculative/gen_chain.h"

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
#include "speculative/mtp_round.h"
#include "speculative/round_bound.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

struct ChainRun {
  int ngram_rounds = 0, mtp_rounds = 0, ngram_rollbacks = 0, mtp_rollbacks = 0, accepted = 0;
  DepthAcceptance depth;  // of the rounds drafted by the head
};

}  // namespace

std::vector<int32_t> gen_chain(GpuModel& m, int32_t last, int n_gen, int gamma, const TokenCallback& on_token) {
  int32_t* stats = m.seq.spec_stats;
  int32_t* live = m.seq.run_stats;
  stats[0] = stats[1] = stats[2] = stats[3] = 0;
  live[0] = live[1] = live[2] = 0;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen) + 1);
  const int cap = std::min({64, std::max(m.seq.drafter.max_len, 1), m.maxbatch - 1});
  SpecAdapt adapt;
  spec_adapt_init(adapt, std::max(gamma, 0), false);
  int32_t draft[8] = {}, ver[kSnapshotRows] = {};
  ChainRun run;
  ChainGate& cs = chain_gate(m);
  const int gate = ngram_gate();
  const auto start = Clock::now();
  bool stop = false;
  std::vector<int32_t> V(size_t(cap) + 2);

  while (!stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
      throw std::runtime_error("chain: token history and trunk position disagree");
    ngram_index_history(m.seq.drafter, m.seq.history);
    const int budget = std::min({cap, n_gen - int(out.size()) - 1, m.maxctx - m.seq.pos - 1});
    const std::vector<int32_t> d = chain_propose(m, cs, gate, last, budget);
    const int k = int(d.size());
    RoundScope scope(m, chain_round_rows(cs, k, std::min(adapt.gamma, verify_piece_drafts(m.maxbatch_cap))));
    int round_accepted = 0;

    if (k > 0 && cs.ngram_whole) {
      const int32_t base = m.seq.pos;
      const size_t H0 = m.seq.history.size();
      tap_row0(m);
      snapshot_state(m);
      std::vector<int32_t> tokens(size_t(k) + 1);
      tokens[0] = last;
      std::copy(d.begin(), d.end(), tokens.begin() + 1);
      ngram_pass(m, tokens, base);
      head_argmax(m, k + 1, V.data());
      int a = 0;
      while (a < k && d[size_t(a)] == V[size_t(a)]) ++a;
      a = commit_draft(on_token, d.data(), a, V[size_t(a)], out, stop);
      if (a < k) {
        ngram_replay(m, tokens, a + 1, base, H0);
        run.ngram_rollbacks += 1;
      }
      last = V[size_t(a)];
      ema_update(cs, double(a) / std::max(k, 1));
      stats[3] += k;
      catch_up(m, tokens, a, base);
      run.ngram_rounds += 1;
      round_accepted = a;
    } else if (k > 0) {
      int o = 0, T = 0;
      int32_t L = last;
      bool clean = true;
      tap_row0(m);
      while (o < k) {
        const int c = std::min(cs.ngram_chunk, k - o);
        const int32_t base = m.seq.pos;
        const size_t H0 = m.seq.history.size();
        snapshot_state(m);
        std::vector<int32_t> tokens(size_t(c) + 1);
        tokens[0] = L;
        std::copy(d.begin() + o, d.begin() + o + c, tokens.begin() + 1);
        ngram_pass(m, tokens, base);
        head_argmax(m, c + 1, V.data());
        int mm = 0;
        while (mm < c && d[size_t(o + mm)] == V[size_t(mm)]) ++mm;
        mm = commit_draft(on_token, d.data() + o, mm, V[size_t(mm)], out, stop);
        if (mm < c) {
          ngram_replay(m, tokens, mm + 1, base, H0);
          run.ngram_rollbacks += 1;
          clean = false;
        }
        catch_up(m, tokens, mm, base);
        T += mm;
        L = V[size_t(mm)];
        if (clean && !stop && o + c < k && V[size_t(c)] == d[size_t(o + c)]) {
          tap_row0(m);
          T += 1;
          o += c + 1;
          continue;
        }
        // A chunk whose bonus is not the next draft token ends the draft early.
        if (o + c < k && V[size_t(c)] != d[size_t(o + c)]) clean = false;
        break;
      }
      last = L;
      ema_update(cs, double(T) / std::max(k, 1));
      stats[3] += k;
      run.ngram_rounds += 1;
      round_accepted = T;
      adapt_chunk(cs, clean, k);
    } else {
      // A round drafted by the head.
      const int32_t base = m.seq.pos;
      int g = std::min({adapt.gamma, n_gen - int(out.size()), m.maxctx - base - 1});
      if (g <= 0) break;
      g = std::min(g, verify_piece_drafts(m.maxbatch_cap));
      const size_t H0 = m.seq.history.size();
      backup_ring_iraw(m);
      if (g > 0) draft_mtp(m, last, g, draft);
      std::vector<int32_t> tokens(size_t(g) + 1);
      tokens[0] = last;
      std::copy(draft, draft + g, tokens.begin() + 1);
      verify_rows(m, tokens, base, ver);
      int acc = 0;
      while (acc < g && draft[acc] == ver[acc]) ++acc;
      run.depth.add(g, acc);
      spec_adapt_update(adapt, g, acc);
      const int c = commit_draft(on_token, draft, acc, ver[acc], out, stop);
      int32_t next = ver[g];
      if (c < g || stop) {
        rollback_rows(m, base, c, g, H0);
        next = ver[c];
        run.mtp_rollbacks += 1;
      }
      m.seq.history.resize(H0);
      m.seq.history.push_back(last);
      for (int i = 0; i < c; ++i) m.seq.history.push_back(draft[i]);
      mtp_repair(m, base, c, g, draft);
      last = next;
      stats[3] += g;
      run.mtp_rounds += 1;
      round_accepted = c;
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
               "%s chain: %d tokens in %.2f s = %.1f tok/s | rounds=%d (ngram=%d mtp=%d) commit/round=%.2f "
               "accepted=%d proposed=%d rollbacks=%d\n",
               os::local_timestamp(), n, secs, secs > 0 ? n / secs : 0.0, stats[0], run.ngram_rounds, run.mtp_rounds,
               stats[0] > 0 ? double(n) / stats[0] : 0.0, run.accepted, stats[3], stats[2]);
  if (run.mtp_rounds > 0) {
    run.depth.print("chain mtp");
    spec_adapt_report(adapt, "chain");
  }
  return out;
}

}  // namespace tolvex

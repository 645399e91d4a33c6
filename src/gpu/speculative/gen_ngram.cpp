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
#include "speculative/rounds.h"

namespace tolvex {

namespace {

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}


}  // namespace

std::vector<int32_t> gen_ngram(GpuModel& m, int32_t last, int n_gen, int cap_arg, const TokenCallback& on_token) {
  int32_t* stats = m.seq.spec_stats;
  int32_t* live = m.seq.run_stats;
  stats[0] = stats[1] = stats[2] = stats[3] = 0;
  live[0] = live[1] = live[2] = 0;
  std::vector<int32_t> out;
  if (n_gen > 0) out.reserve(size_t(n_gen));
  const int cap = std::min({64, std::max(cap_arg, 1), m.maxbatch - 1});
  int accepted = 0, fallback = 0;
  double verify_ms = 0, replay_ms = 0;
  bool stop = false;
  std::vector<int32_t> V(size_t(std::max(cap, 1)) + 1);

  while (!stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
      throw std::runtime_error("ngram: token history and trunk position disagree");
    ngram_index_history(m.seq.drafter, m.seq.history);
    const int budget = std::min({cap, n_gen - int(out.size()) - 1, m.maxctx - m.seq.pos - 1});
    std::vector<int32_t> draft;
    if (budget >= 1) draft = ngram_propose(m.seq.drafter, m.seq.history, last, budget);
    RoundScope scope(m, int(draft.size()) + 1);

    if (draft.empty()) {
      int32_t next = 0;
      try {
        next = m.decode_step(last);
        require_finite_rows(m, m.dec.d_logits, 1, m.seq.pos - 1);
      } catch (...) {
        m.reset_state();
        throw;
      }
      m.seq.ringpos = m.seq.pos % kPleRingSlots;
      fallback += 1;
      if (on_token && !on_token(next)) {
        stop = true;
      } else {
        out.push_back(next);
        last = next;
      }
      continue;
    }

    const int k = int(draft.size());
    const int32_t base = m.seq.pos;
    const size_t H0 = m.seq.history.size();
    snapshot_state(m);
    std::vector<int32_t> tokens;
    tokens.reserve(size_t(k) + 1);
    tokens.push_back(last);
    tokens.insert(tokens.end(), draft.begin(), draft.end());

    const auto t0 = std::chrono::steady_clock::now();
    ngram_pass(m, tokens, base);
    head_argmax(m, k + 1, V.data());
    verify_ms += ms_between(t0, std::chrono::steady_clock::now());

    int a = 0;
    while (a < k && draft[size_t(a)] == V[size_t(a)]) ++a;
    a = commit_draft(on_token, draft.data(), a, V[size_t(a)], out, stop);

    if (a < k) {
      const auto t1 = std::chrono::steady_clock::now();
      ngram_replay(m, tokens, a + 1, base, H0);
      replay_ms += ms_between(t1, std::chrono::steady_clock::now());
      stats[2] += 1;
    }
    last = V[size_t(a)];
    accepted += a;
    stats[0] += 1;
    stats[3] += k;
    // The running figures: one token a verify round plus the accepted drafts.
    live[0] = stats[0];
    live[1] = stats[0] + accepted;
    live[2] = stats[3];
  }

  stats[1] = int32_t(out.size());
  std::fprintf(stderr,
               "%s ngram: tokens=%d rounds=%d accepted=%d proposed=%d fallback=%d rollbacks=%d verify=%.1fms "
               "replay=%.1fms\n",
               os::local_timestamp(), int(out.size()), stats[0], accepted, stats[3], fallback, stats[2], verify_ms,
               replay_ms);
  return out;
}

}  // namespace tolvex

#include "speculative/gen_ngram.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "platform/timestamp.h"
#include "speculative/chain_round.h"
#include "speculative/drafter.h"
#include "speculative/finite.h"
#include "speculative/round.h"

namespace tolvex {

namespace {

// A round without a draft: one plain decode step of the pending token.
void plain_round(GpuModel& m, const TokenCallback& on_token, RoundIo& io) {
  int32_t next = 0;
  try {
    next = m.decode_step(io.last);
    require_finite_rows(m, m.dec.d_logits, 1, m.seq.pos - 1);
  } catch (...) {
    m.reset_state();
    throw;
  }
  m.seq.ringpos = m.seq.pos % kPleRingSlots;
  if (on_token && !on_token(next)) {
    io.stop = true;
  } else {
    io.out.push_back(next);
    io.last = next;
  }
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
  RoundIo io{last, out};
  GreedyAcceptance greedy(on_token, cap + 1);

  while (!io.stop && int(out.size()) < n_gen && m.seq.pos < m.maxctx) {
    if (m.hooks.round_hook) m.hooks.round_hook(m);
    if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
      throw std::runtime_error("ngram: token history and trunk position disagree");
    ngram_index_history(m.seq.drafter, m.seq.history);
    const int budget = std::min({cap, n_gen - int(out.size()) - 1, m.maxctx - m.seq.pos - 1});
    std::vector<int32_t> draft;
    if (budget >= 1) draft = ngram_propose(m.seq.drafter, m.seq.history, io.last, budget);
    RoundScope scope(m, int(draft.size()) + 1);
    if (draft.empty()) {
      plain_round(m, on_token, io);
      fallback += 1;
      continue;
    }
    const int k = int(draft.size());
    const NgramRound r = ngram_round(m, draft, k, false, greedy, io);
    verify_ms += r.verify_ms;
    replay_ms += r.replay_ms;
    stats[2] += r.rollbacks;
    accepted += r.accepted;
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

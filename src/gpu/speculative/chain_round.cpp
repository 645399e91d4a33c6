/*
 * Runs the steps of an n-gram drafting round and adjusts the next round to how well the last one
 * went. chain_round_draft indexes the history and gets a draft through chain_propose;
 * chain_ngram_round verifies it and feeds the result into the ChainGate kept in m.seq. The gate's
 * average, pause and chunk size then limit later drafts. Around the verification, tap_row0 must
 * save the head's input row first, since catch_up later hands that row to the head with the
 * accepted ones.
 */
#include "speculative/chain_round.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "speculative/drafter.h"
#include "speculative/mtp_round.h"
#include "speculative/round.h"
#include "speculative/rounds.h"

namespace tolvex {

void ngram_pass(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base) {
  try {
    // The guard lives inside the try block, so it is already destroyed when the handler resets the
    // state.
    SeqFlagGuard guard(m.seq.ngram_verify);
    m.prefill(tokens, base, m.sw.ngram_legacy_final, true);
  } catch (...) {
    m.reset_state();
    throw;
  }
}

void ngram_replay(GpuModel& m, std::vector<int32_t>& tokens, int keep, int32_t base, size_t H0) {
  restore_state(m);
  // History and position must be back at their old values before the pass runs again. The caller's
  // tokens are shortened too, and keep must not exceed their number, or resize would pad with
  // zeros.
  m.seq.history.resize(H0);
  set_position(m, base);
  tokens.resize(size_t(keep));
  ngram_pass(m, tokens, base);
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

ChainGate& chain_gate(GpuModel& m) {
  ChainGate& cs = m.seq.chain;
  const int64_t req = m.seq.req_serial;
  // A negative serial belongs to no request, so each call then starts a fresh gate.
  if (req < 0 || cs.req != req) {
    cs = ChainGate{};
    cs.req = req;
  }
  // A chunk of 0 marks a gate that has not yet taken its chunk settings from the switches.
  if (cs.ngram_chunk == 0) {
    cs.ngram_chunk = m.sw.run.ngram_chunk;
    cs.ngram_chunk_fixed = m.sw.run.ngram_chunk_fixed;
    cs.ngram_whole = m.sw.run.ngram_whole;
  }
  return cs;
}

std::vector<int32_t> chain_propose(GpuModel& m, ChainGate& cs, int gate, int32_t last, int budget) {
  if (gate != 0) {
    // Each skipped round uses up one step of the pause; with gate 0 the pause is neither obeyed
    // nor counted down.
    if (cs.ngram_pause > 0) {
      cs.ngram_pause -= 1;
      return {};
    }
    // After four rounds a low average caps the draft: a budget of 20 with min_len 4 becomes 8,
    // while min_len 12 allows 12.
    if (cs.ngram_rounds >= 4 && cs.ngram_ema < 0.7) budget = std::min(budget, std::max(m.seq.drafter.min_len, 8));
  }
  if (budget <= 0) return {};
  return ngram_propose(m.seq.drafter, m.seq.history, last, budget);
}

std::vector<int32_t> chain_round_draft(GpuModel& m, ChainGate& cs, int gate, int32_t last, int produced, int n_gen,
                                       int cap, const char* who) {
  if (m.hooks.round_hook) m.hooks.round_hook(m);
  if (int64_t(m.seq.history.size()) != int64_t(m.seq.pos))
    throw std::runtime_error(std::string(who) + ": token history and trunk position disagree");
  ngram_index_history(m.seq.drafter, m.seq.history);
  // A draft of k tokens needs k + 1 rows, hence the last - 1: with maxctx 4096 and pos 4090 at
  // most 5 drafts fit.
  const int budget = std::min({cap, n_gen - produced - 1, m.maxctx - m.seq.pos - 1});
  return chain_propose(m, cs, gate, last, budget);
}

NgramRound chain_ngram_round(GpuModel& m, ChainGate& cs, const std::vector<int32_t>& d, bool head_follows,
                             NgramAcceptance& policy, RoundIo& io) {
  const int k = int(d.size());
  const NgramRound r = ngram_round(m, d, cs.ngram_whole ? k : cs.ngram_chunk, head_follows, policy, io);
  // The fraction is taken over the whole draft, so tokens left unverified after an early stop
  // count as not accepted.
  ema_update(cs, double(r.accepted) / std::max(k, 1));
  m.seq.run_stats.proposed += k;
  if (!cs.ngram_whole) adapt_chunk(cs, r.clean, k);
  return r;
}

int chain_round_rows(const ChainGate& cs, int k, int mtp_drafts) {
  if (k <= 0) return mtp_drafts + 1;
  return (cs.ngram_whole ? k : std::min(cs.ngram_chunk, k)) + 1;
}

void adapt_chunk(ChainGate& s, bool clean, int k) {
  if (s.ngram_chunk_fixed) return;
  // A chunk that already covers the draft stays as it is; otherwise clean rounds go 8, 16, 32, 64.
  if (clean && s.ngram_chunk < k) s.ngram_chunk = std::min(2 * s.ngram_chunk, 64);
  if (!clean) s.ngram_chunk = std::max(s.ngram_chunk / 2, 8);
}

void tap_row0(GpuModel& m) {
  HIP_CHECK(hipMemcpyAsync(m.ws.d_mtap, m.seq.d_R, size_t(m.hp.hc_row()) * sizeof(float), hipMemcpyDeviceToDevice,
                           m.stream));
}

void catch_up(GpuModel& m, const std::vector<int32_t>& tokens, int a, int32_t base) {
  const int64_t R = m.hp.hc_row();
  // Row i pairs with tokens[i], the token that follows it: with base 100 and a = 2, the rows of
  // positions 99, 100 and 101 go with tokens[0] to tokens[2]. With a = 0 only the saved row is
  // ingested.
  if (a > 0)
    HIP_CHECK(hipMemcpyAsync(m.ws.d_mtap + R, hc_rows_to_f32(m, a), size_t(a) * size_t(R) * sizeof(float),
                             hipMemcpyDeviceToDevice, m.stream));
  m.mtp_ingest(m.ws.d_mtap, tokens.data(), a + 1, base - 1);
}

void ema_update(ChainGate& s, double fraction) {
  s.ngram_rounds += 1;
  // An average of 0.8 and a fraction of 0 give 0.6, which is below 0.7 and starts a pause once
  // four rounds have run. A pause still running is not extended.
  s.ngram_ema += (fraction - s.ngram_ema) * 0.25;
  if (s.ngram_rounds >= 4 && s.ngram_ema < 0.7 && s.ngram_pause == 0) s.ngram_pause = 32;
}

}  // namespace tolvex

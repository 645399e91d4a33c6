// What the speculative drivers' tests share on miniature models: prompts the
// n-gram drafter continues, greedy decoding as the reference, and a sequence
// started with the draft head level with its prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "speculative/chain_round.h"
#include "speculative/drafter.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"

namespace tolvex::testing_spec {

// A prompt that repeats a short random phrase: the drafter continues it.
inline std::vector<int32_t> repeating_ids(int n, int period, int32_t vocab, uint32_t seed) {
  const std::vector<int32_t> phrase = testing_mini::prompt(period, vocab, seed);
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(phrase[size_t(i % period)]);
  return ids;
}

// Greedy ids after the prompt: the prefill's choice, then n more decode steps.
inline std::vector<int32_t> greedy(GpuModel& m, const std::vector<int32_t>& prompt, int n) {
  m.reset_state();
  int32_t tok = m.prefill(prompt, 0, true, true);
  std::vector<int32_t> out{tok};
  for (int i = 0; i < n; ++i) out.push_back(tok = m.decode_step(tok));
  return out;
}

// The prompt prefilled in one piece and the head brought level with it
// (mpos = n - 1) from the piece's rows; an empty drafter and the chain
// drivers' shared state afresh. Returns the pending token.
inline int32_t start(GpuModel& m, const std::vector<int32_t>& prompt) {
  m.reset_state();
  ngram_clear(m.seq.drafter);
  const bool quiet = m.spec.quiet;
  m.spec = SpecEngineState{};
  m.spec.quiet = quiet;
  const int32_t last = m.prefill(prompt, 0, true, true);
  const int n = int(prompt.size());
  if (m.mtp.on) m.mtp_ingest(hc_rows_to_f32(m, n - 1), prompt.data() + 1, n - 1, 0);
  return last;
}

// The logits of a round's verify pass of `tokens` at `base` (the n-gram
// driver's pass, or the head's with per-row snapshots), row r at r * vocab:
// the pass and the output head inside one round.
inline std::vector<float> round_pass_logits(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base,
                                            bool ngram) {
  const int rows = int(tokens.size());
  {
    RoundScope scope(m, rows);
    if (ngram)
      ngram_pass(m, tokens, base);
    else
      verify_rows_eager(m, tokens, base);
    head_rows(m, rows);
  }
  std::vector<float> got(size_t(rows) * size_t(m.vocab()));
  EXPECT_EQ(hipMemcpy(got.data(), m.dec.d_logits_b, got.size() * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  return got;
}

// Round costs in plain steps for tests whose verdicts must not follow the
// machine's load: a round of k head drafts costs 1 + k / 4 plain steps (as in
// head_off_record), an n-gram round of k drafts 1.25 + k / 4.
inline FixedRoundCosts test_round_costs() {
  FixedRoundCosts f;
  f.known = true;
  for (int k = 1; k <= 8; ++k) f.head[k] = 1.0f + float(k) / 4.0f;
  f.ngram_base = 1.25f;
  f.ngram_per_draft = 0.25f;
  return f;
}

// The same table with a catch-up's parts: `piece` plain steps of its own a
// piece and `row` a row.
inline FixedRoundCosts test_round_costs(float piece, float row) {
  FixedRoundCosts f = test_round_costs();
  f.head_piece = piece;
  f.head_row = row;
  return f;
}

// The greedy drivers decide from `f` (test_round_costs unless given), as the
// sampled ones do, instead of timing their rounds: which rounds draft, the
// probes and the server's stand-asides then follow the tokens alone. After
// start(), which clears the model's speculative state.
inline void decide_from_fixed_costs(GpuModel& m, const FixedRoundCosts& f = test_round_costs()) {
  m.sw.run.spec_costs_fixed = true;
  m.spec.fixed_costs = std::make_shared<FixedRoundCosts>(f);
}

// A record of earlier runs with the head's drafting off and its probe due at
// once: a plain step of 10 ms, rounds of k drafts costing 1 + k / 4 plain
// steps (eight times each, so the run's own timings move no median).
inline std::shared_ptr<MachineCosts> head_off_record() {
  auto k = std::make_shared<MachineCosts>();
  for (int i = 0; i < 8; ++i) {
    k->plain.add(10.0);
    for (int d = 1; d <= 8; ++d) k->head.add(d, 10.0 * (1.0 + d / 4.0));
  }
  k->head_kept = true;
  DraftSwitch& s = k->head_switch;
  s.drafting = false;
  s.plain_left = 0;
  s.probe_every = 8;
  s.paid = 0;
  s.last.measured = true;
  s.last.score = 0.3;
  s.last.samples = 8;
  s.last_k = 4;
  return k;
}

}  // namespace tolvex::testing_spec

// Pieces every speculative round shares: the whole-state backup of the
// recurrent parts before an n-gram verification and its restore, the
// verifier's greedy ids of the rows of the last batched pass, moving the
// live sequence back to a position, and the commit of a verified draft
// through the caller's token callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "matmul/products.h"

namespace tolvex {

struct GpuModel;

// Offered every token before it is committed; false drops the token and
// ends the run after the current round. Empty: every token is committed.
using TokenCallback = std::function<bool(int32_t)>;

// Asynchronous copies on the model's stream, in this order: gdn states,
// convolution states, PLE ring and (when the model has them) the indexer's
// partial-group rows into the backup block; restore_state copies them back.
// Host-side words (position, ring slot, history) are the caller's.
void snapshot_state(GpuModel& m);
void restore_state(GpuModel& m);

// The logits of the first n rows of the last batched pass (final mixer and
// lm_head on every row) into dec.d_logits_b. 1 <= n <= kHeadMaxRows. A row
// with a NaN or an infinity resets the sequence and raises NonFiniteLogits
// (speculative/finite.h).
void head_rows(GpuModel& m, int n);

// The greedy id after each of the first n rows of the last batched pass:
// final mixer and lm_head on every row (head_rows, finiteness included),
// argmax per row, one blocking copy. 1 <= n <= kHeadMaxRows.
void head_argmax(GpuModel& m, int n, int32_t* ids);

// Position and ring slot set to `pos` on the host and the device.
void set_position(GpuModel& m, int32_t pos);

// The commit of a verified draft: offers draft[0 .. a-1] and then the bonus,
// appending what is accepted to `out`. At the first refusal inside the
// draft a becomes its index and no bonus is offered. Returns the accepted
// draft count; `stop` is set when anything was refused.
int commit_draft(const TokenCallback& on_token, const int32_t* draft, int a, int32_t bonus,
                 std::vector<int32_t>& out, bool& stop);

// One round's hold on the model, from its first step to its last. It waits,
// between rounds, until the bound workspace holds the round's widest pass
// (`rows`): a sequence that borrows the device from a long prefill runs in
// the lender's small workspace, and a round, once begun, never gives the
// device up, so such a round waits for the lender first. Then it claims the
// round buffers for the live sequence (model/round_state.h) until it ends,
// an exception included; while it holds them no prefill lends the device.
// Through the round the multi-row products and the expert products take its
// rows on their exact routes (ExactRows), whatever the CPU, so that its
// verify rows round as decoding's steps do (to within single roundings).
class RoundScope {
 public:
  RoundScope(GpuModel& m, int rows);
  ~RoundScope();
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;

 private:
  GpuModel& m_;
  uint64_t owner_ = 0;
  std::optional<ExactRows> exact_;
};

// Sets a run flag of the live sequence for its lifetime; cleared on every
// exit, an exception included.
struct SeqFlagGuard {
  bool& flag;
  explicit SeqFlagGuard(bool& f) : flag(f) { flag = true; }
  ~SeqFlagGuard() { flag = false; }
  SeqFlagGuard(const SeqFlagGuard&) = delete;
  SeqFlagGuard& operator=(const SeqFlagGuard&) = delete;
};

// Milliseconds on the steady clock since t: how the drivers time a round or
// a plain step.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The time a run's rounds spent in each of their steps, summed for the run's
// statistics line (any round result with ms_draft, ms_verify, ms_rollback and
// ms_ingest).
struct RoundTimes {
  double draft = 0, verify = 0, rollback = 0, ingest = 0;
  template <class R>
  void add(const R& r) {
    draft += r.ms_draft;
    verify += r.ms_verify;
    rollback += r.ms_rollback;
    ingest += r.ms_ingest;
  }
};

}  // namespace tolvex

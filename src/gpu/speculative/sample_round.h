// The round drafted by the MTP head with sampled acceptance, shared by the
// two sampling drivers: the sampled policy of the one round drafted by the
// head (run_mtp_round, speculative/round.h).
//
// Drafts are drawn from the head's distribution q with a draft copy of the
// request's sampler, the pending token and the drafts are verified in one
// eager pass, and draft i stays with probability min(1, p/q) (uniform numbers
// from an accept copy), p the target distribution of row i under a target
// copy whose counts follow the accepted drafts. The first rejection is drawn
// again from max(0, p - q); after a full acceptance a bonus token comes from
// the last row. Both final draws use the request's own stream, which thus
// advances by exactly one step a round; the draft and accept streams are
// derived from the round's position and that stream, so nothing else of them
// outlives the round. The output follows the target distribution exactly.
//
// Distributions come from the device top-k path when it serves the sampler
// (speculative/sms.h), else from whole rows on the host; a draft row ranks
// only the ids the draft head refreshed (TOLVEX_DRAFT_VOCAB), the dense
// fallback of a draft step the whole row.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speculative/sampler.h"
#include "speculative/sms.h"

namespace tolvex {

struct RoundIo;

struct GpuModel;
struct DriverCosts;
struct SpecAdapt;

// Offered every token, with its log-probability under the target
// distribution, before it is committed; false drops the token and ends the
// run after the current round. Empty: every token is committed.
using SampleCallback = std::function<bool(int32_t, float)>;

// The device top-k path for one run over the engine object: its buffers, its
// host state with the switches from the engine's record, and the corrected
// rows' scratch, which stays with the engine object from run to run.
struct SmsScope {
  GpuModel& m;
  SmsBuffers b;
  SmsState st;
  explicit SmsScope(GpuModel& model);
  ~SmsScope();
  SmsScope(const SmsScope&) = delete;
  SmsScope& operator=(const SmsScope&) = delete;
  // Whether this round may use the path for sampler s: sms_gpu_ok, and only
  // then sms_upload (the bias and penalty lists of the round's start).
  bool ready(const Sampler& s);
};

// A round's per-depth draft distributions and the verify rows, kept for the
// run so that rounds allocate nothing once grown.
struct SampleRoundBufs {
  int32_t draft[8] = {};
  float draft_lp[8] = {};
  std::vector<float> dense_q[8];
  SparseDist sparse_q[8];
  bool q_sparse[8] = {};
  std::vector<float> rows;   // the verify rows' logits (dense verify)
  std::vector<float> p_row;  // one row's target probabilities
  SparseDist sparse_p;       // one row's sparse target distribution
};

struct SampleRound {
  int acc = 0;               // drafts the acceptance rule kept
  int c = 0;                 // drafts committed
  bool rolled_back = false;  // the state went back to row c
  int32_t next = 0;          // the next pending token
  double ms_draft = 0, ms_verify = 0, ms_rollback = 0, ms_ingest = 0;
};

// One round of g (0..8) drafts from `last` at the current position. `ready`:
// the device path may serve this round (SmsScope::ready). Commits through
// on_token into `out`, counting each committed token in the request
// sampler, whose stream advances by one step. Rolls back to the committed
// rows when a draft was rejected or a token refused (`stop` set), and brings
// the head level again.
SampleRound sampled_mtp_round(GpuModel& m, SmsScope& sms, bool ready, Sampler& req, int32_t last, int g,
                              const SampleCallback& on_token, std::vector<int32_t>& out, bool& stop,
                              SampleRoundBufs& bufs);

// A plain sampled step: the pending token through the one-token decode and
// the next token drawn from the request's own sampler (its greedy choice is
// not used), offered through on_token and committed into io.out. With
// head_follows the row of the position before it is kept for the draft head,
// as plain_step keeps it.
void plain_sampled_step(GpuModel& m, Sampler& sampler, const SampleCallback& on_token, std::vector<float>& row,
                        bool head_follows, RoundIo& io);

// The head's rows in a sampled driver run that drafts with the head
// (`use_head`): while its rounds do not pay (`drafting` off) a plain step's
// row is kept with the sequence instead of ingested every few steps, and the
// head takes the kept rows in one catch-up before its next round
// (sampled_head_ready), which leaves it as following every step would, bit
// for bit. Without the head, the rows go where the run's own flag sends them
// (kept while the head stands aside). Returns whether a plain step hands its
// row to the head.
bool sampled_head_rows(GpuModel& m, bool use_head, bool drafting);
// A probe of a switch with the head's drafts off (or with no verdict yet,
// at a run's start), taken on the head's guesses over the rows it kept
// (GpuModel::mtp_score_kept) with their chances under sampler `s`
// (acceptance_chance), judged by sampled_scored and counted in the run's
// statistics; the head then holds the pieces the guesses took, the rest
// stays kept. False, and nothing done, where fewer than kScoredRows / 2 + 1
// rows are kept or positions without a row come first: the probe's round
// then brings the head level as before.
bool sampled_probe_scores(GpuModel& m, const Sampler& s, DriverCosts& c);
// A sampled run's head switch at its start, after its fixed costs: the one
// its history goes on from (resume_sampled_switch) or the table's
// (choose_at_start); with no verdict yet, a head that kept the prompt's rows
// is judged on its guesses over them before any round, where a round may
// come (n_gen of 2 or more).
void sampled_switch_begins(GpuModel& m, const Sampler& s, DriverCosts& c, SpecAdapt& a, int n_gen);
void sampled_head_ready(GpuModel& m);
// At the run's end: for a sequence whose head rows are its state
// (SeqState::head_tracks), rows deferred for the head join the kept ones
// where there are any (the turn that next drafts takes them all), else are
// ingested; any other sequence's head is brought level. The head's flag
// goes back for a run that drafted with it.
void sampled_head_ends(GpuModel& m, bool use_head);

// Columns of a draft row that the head's step refreshes when it leaves the
// logits on the device: min(V, TOLVEX_DRAFT_VOCAB), the whole row without it.
int64_t draft_row_columns(const GpuModel& m);

}  // namespace tolvex

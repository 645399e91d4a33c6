// One speculative round: draft, verify, accept, then commit or roll back.
// Every driver is a loop over these rounds with its own drafting and
// acceptance policy; the round's state (the pending token, the committed
// ids, a refusal) is passed in and handed back in a RoundIo, and what the
// round did comes back in its result.
//
//  - The n-gram round (ngram_round): a draft of the sequence's own
//    continuation, verified whole or in chunks; each verification backs up
//    the whole recurrent state, runs the pending token and the chunk's draft
//    tokens in one pass, lets the policy accept and commit, and on a
//    rejection restores the state and runs the kept rows again. Policies:
//    greedy (the verifier's argmax, GreedyAcceptance) and sampled (a draw per
//    row, in gen_chain_sample).
//  - The round drafted by the MTP head (run_mtp_round): the ring and open
//    groups backed up, g drafts, one verify pass with per-row snapshots, the
//    acceptance, the commit, and the rollback to the committed rows from the
//    snapshots with the head's repair (end_mtp_round). Policies: greedy (the
//    longest prefix equal to the verifier's argmax, mtp_round) and sampled
//    (the p/q rule, sampled_mtp_round in speculative/sample_round.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "speculative/rounds.h"

namespace tolvex {

struct GpuModel;
struct DriverCosts;
struct SpecAdapt;

// What a round starts from and leaves behind.
struct RoundIo {
  int32_t last = 0;            // in: the pending token; out: the next one
  std::vector<int32_t>& out;   // the committed ids, grown by the round
  bool stop = false;           // a token was refused: the run ends after this round
};

// The outcome of accepting one verification of c draft tokens.
struct Verdict {
  int kept = 0;             // draft tokens kept and committed
  bool has_final = false;   // a final token (bonus or replacement) was decided
  int32_t final_tok = 0;
  // Draft tokens the verifier accepted: kept, and those after a refusal by
  // the caller that the verifier accepted all the same.
  int agreed = 0;
  // The verifier's token after the chunk's last row when it accepted every
  // draft token of the chunk (-1: not decided).
  int32_t after = -1;
};

// How the rows of an n-gram verification are accepted.
class NgramAcceptance {
 public:
  virtual ~NgramAcceptance() = default;
  // Once per round, before its first verification.
  virtual void begin_round() {}
  // After the pass of `rows` rows whose row i follows draft token first + i - 1.
  virtual void read_rows(GpuModel& m, const std::vector<int32_t>& draft, int first, int rows) = 0;
  // Accepts and commits (through the round's callback) draft tokens dd[0 .. c-1].
  virtual Verdict accept(const int32_t* dd, int c, RoundIo& io) = 0;
  // Once per round, after its last verification; out0 = committed ids before it.
  virtual void end_round(RoundIo& io, size_t out0) {
    (void)io;
    (void)out0;
  }
};

// The greedy rule: draft tokens stay while they equal the verifier's argmax,
// then the argmax of the first differing row (the bonus) is offered.
class GreedyAcceptance final : public NgramAcceptance {
 public:
  GreedyAcceptance(const TokenCallback& on_token, int max_rows);
  void read_rows(GpuModel& m, const std::vector<int32_t>& draft, int first, int rows) override;
  Verdict accept(const int32_t* dd, int c, RoundIo& io) override;

 private:
  const TokenCallback& on_token_;
  std::vector<int32_t> ids_;
};

struct NgramRound {
  int accepted = 0;    // draft tokens the verifier accepted over the round (committed or not)
  bool clean = true;   // every verification accepted its chunk and the next chunk followed
  int rollbacks = 0;   // restores and replays
  double verify_ms = 0, replay_ms = 0;
};

// The n-gram round over draft d (k >= 1 tokens) from io.last: chunks of
// `chunk` draft tokens (k or more: the whole draft at once); a chunk whose
// final token equals the next draft token goes on to the next chunk. With
// head_follows the head's input row is kept before each verification and
// the head catches up with the kept rows after it.
NgramRound ngram_round(GpuModel& m, const std::vector<int32_t>& d, int chunk, bool head_follows,
                       NgramAcceptance& policy, RoundIo& io);

// How a round drafted by the head drafts, verifies and accepts, and commits.
class MtpPolicy {
 public:
  virtual ~MtpPolicy() = default;
  // g drafts from the pending token at the current position (the head's open
  // group after the first step kept for its repair).
  virtual void draft(GpuModel& m, int32_t last, int g) = 0;
  virtual const int32_t* drafts() const = 0;
  // The verify pass of `tokens` (the pending token and the drafts) at base and
  // the acceptance; returns the drafts accepted. `committed`: ids committed
  // before the round.
  virtual int verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, size_t committed) = 0;
  // The commit of the acc accepted drafts and the final token through the
  // callback into io.out; returns the drafts committed.
  virtual int commit(int acc, RoundIo& io) = 0;
  // The pending token after a round that committed c drafts.
  virtual int32_t next(int c) const = 0;
};

struct MtpRound {
  int acc = 0;               // drafts the verifier accepted
  int c = 0;                 // drafts committed
  bool rolled_back = false;  // the state went back to row c
  double ms_draft = 0, ms_verify = 0, ms_rollback = 0, ms_ingest = 0;
};

// The round of g (0..8) head drafts from io.last at the current position
// under `policy`: backup, drafts, one verify pass of g + 1 rows, acceptance,
// commit, rollback and the head's repair. `accepted` (may be empty) is
// called with the accepted count before the commit.
MtpRound run_mtp_round(GpuModel& m, int g, MtpPolicy& policy, const std::function<void(int acc)>& accepted,
                       RoundIo& io);

// The greedy round of g (0..8) head drafts from io.last at the current
// position, through one verify pass of g + 1 rows. `aids`: the front end's
// forced verifier ids and the "[fork]" lines (the MTP driver's own).
// `accepted` is called with the accepted count before the commit.
MtpRound mtp_round(GpuModel& m, int g, const TokenCallback& on_token, bool aids,
                   const std::function<void(int acc)>& accepted, RoundIo& io);

// A plain step: the pending token through the one-token decode and its
// successor offered and committed. With head_follows the row of the
// position before it is kept for the draft head (GpuModel::mtp_follow_later),
// which takes the kept rows in one batch before it drafts again, so that it
// stays level with the sequence; the driver catches the head up at its end.
void plain_step(GpuModel& m, const TokenCallback& on_token, bool head_follows, RoundIo& io);

// A plain step (plain_step) in a round hold of its own, its time added to the
// run's mean plain step (unless `timed` is false: the run's first step).
void timed_plain_step(GpuModel& m, DriverCosts& costs, const TokenCallback& on_token, bool head_follows, RoundIo& io,
                      bool timed = true);

// A probe's glance (head_glance): the head drafts one token for the pending
// one (its row for the pending token, the one a plain step would keep for
// it), then a timed plain step without the head following gives the model's
// own token. Whether they agree, also when `on_token` refused the model's
// token (the step was then stopped).
bool glance_step(GpuModel& m, DriverCosts& costs, const TokenCallback& on_token, RoundIo& io, bool timed = true);

// Whether the head's next round is a probe that has not glanced yet.
bool glance_due(const DriverCosts& costs);

// A greedy driver's probe: the glance, its token counted as a plain step's
// (SeqState::run_stats), and its verdict taken by the head's switch
// (head_glance).
void probe_glance(GpuModel& m, DriverCosts& costs, const SpecAdapt& adapt, const TokenCallback& on_token, RoundIo& io,
                  bool timed);

// A driver run's counts (SeqState::run_stats: drafting rounds, drafts
// proposed and accepted, plain steps) and its statistics words, zeroed at its
// start; at its end the words take the counts, the tokens returned and the
// rollbacks.
void begin_counts(GpuModel& m);
void end_counts(GpuModel& m, int produced, int rollbacks);

// The end of a round drafted by the head, greedy or sampled, that verified g
// drafts at `base` and committed c: the rollback to row c when a draft was
// not committed or the run stops, then the head's repair and ingest.
struct RoundEnd {
  bool rolled_back = false;
  double ms_rollback = 0, ms_ingest = 0;
};
RoundEnd end_mtp_round(GpuModel& m, int32_t base, int c, int g, size_t H0, const int32_t* draft, bool stop);

}  // namespace tolvex

// Pieces the n-gram and chain drivers share for their n-gram rounds: the verify (and
// replay) pass of a draft, the head's input row before the round, the head's
// catch-up with the accepted rows, and the running average of the accepted
// fraction with its pause rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex {

struct GpuModel;
struct ChainGate;
struct NgramRound;
struct RoundIo;
class NgramAcceptance;

// An n-gram verify or replay pass of `tokens` at `base` (the gdn layers'
// verify scan on); a pass that throws leaves the sequence reset rather than
// half advanced.
void ngram_pass(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base);

// Back to the state before a verification at `base` (whole-state restore,
// history cut to H0, position base) and the pass of the first `keep` of its
// tokens again; waits for the pass.
void ngram_replay(GpuModel& m, std::vector<int32_t>& tokens, int keep, int32_t base, size_t H0);

// The chain drivers' gate for the request the live sequence serves: kept
// from the request's earlier runs, else afresh (chunking settled from the
// switches). Never shared between requests.
ChainGate& chain_gate(GpuModel& m);

// The n-gram draft of a chain round: the acceptance gate (when `gate` is not
// 0) may skip the drafter for a paused round or cap a low-acceptance budget;
// empty when nothing is proposed.
std::vector<int32_t> chain_propose(GpuModel& m, ChainGate& cs, int gate, int32_t last, int budget);

// The start of a chain round: the turn hook, the history check (the message
// begins with `who`), the drafter's indexing, and its draft of at most
// min(cap, n_gen - produced - 1, maxctx - pos - 1) tokens (the gate may skip
// or cap it); empty when there is none.
std::vector<int32_t> chain_round_draft(GpuModel& m, ChainGate& cs, int gate, int32_t last, int produced, int n_gen,
                                       int cap, const char* who);

// A chain driver's n-gram round over draft d (ngram_round, whole or in the
// gate's chunks) and what follows it: the running average and its pause
// rule, the chunk's adaptation (chunked rounds only), and the drafts proposed
// (the run's counts).
NgramRound chain_ngram_round(GpuModel& m, ChainGate& cs, const std::vector<int32_t>& d, bool head_follows,
                             NgramAcceptance& policy, RoundIo& io);

// The widest pass of a chain round: an n-gram draft of k tokens verified
// whole or in chunks, or (k = 0) a round of at most `mtp_drafts` head drafts.
int chain_round_rows(const ChainGate& cs, int k, int mtp_drafts);

// After a chunked n-gram round over a draft of k tokens: unless the chunk was
// given explicitly, a clean round shorter than its draft doubles the chunk
// (up to 64), a round that went wrong halves it (down to 8).
void adapt_chunk(ChainGate& s, bool clean, int k);

// The streams of the position before the round into row 0 of the tap rows.
void tap_row0(GpuModel& m);

// The head catches up with an n-gram verification that accepted a draft
// tokens: row 0 (the position before base) and the a accepted rows, paired
// with the committed tokens tokens[0 .. a].
void catch_up(GpuModel& m, const std::vector<int32_t>& tokens, int a, int32_t base);

// One more n-gram round with the accepted fraction `fraction`: the running
// average moves a quarter of the way, and a low average after four rounds
// pauses the drafter for 32 rounds.
void ema_update(ChainGate& s, double fraction);

}  // namespace tolvex

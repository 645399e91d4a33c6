// The state of one sequence: everything that belongs to the sequence the
// model computes on rather than to the model. The model holds the live one
// (`GpuModel::seq`); a server slot keeps a sleeping one. Binding a slot, or
// restoring a sequence, exchanges the whole record, so no field can be left
// behind: a per-sequence member added later goes here.
//
// The device buffers named here are the sequence's own (arena pieces that are
// never freed); the record only holds their addresses, so an exchange copies
// no device memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/graph_sets.h"
#include "model/kv_pages.h"
#include "core/switches.h"
#include "platform/hip_runtime.h"

namespace tolvex {

inline constexpr int32_t kNgramTableEntries = 4194304;

struct HeadHandoff;  // speculative/round_costs.h

// The sequence's n-gram next-token table and its lengths (the drafting
// itself lives with the speculative drivers).
// Rows of plain steps the draft head takes in one batched ingest (SeqState's
// deferred rows): a one-row ingest a step costs several per cent of a step,
// a batch reads the head's weights once for all its rows. Up to 8 rows the
// ingest's products give every row the one-row ingest's bits, so the head's
// state is the same whether it followed each step or caught up later.
constexpr int kHeadPendingRows = 8;
// The most host memory one sequence keeps rows in for its draft head (the
// rows of 3,276 positions at the production shape, 40 KiB each; every
// position of a 4,096-token context at the benchmarks' shape and below).
constexpr int64_t kHeadKeptBytes = int64_t(128) << 20;

struct NgramDrafter {
  int32_t match_len = 8;  // TOLVEX_NGRAM_MATCH: below 5 becomes 4, at most 64
  int32_t min_len = 8;    // TOLVEX_NGRAM_MIN: below 2 becomes 1, at most 64
  int32_t max_len = 64;   // TOLVEX_NGRAM_MAX: below 2 becomes 1, at most 64
  int64_t indexed = 0;    // tokens of the history entered in the table
  std::vector<int32_t> table;  // next-token table, -1 = empty
  // The entries written since the table was last cleared (while few), so a
  // clear resets those instead of the whole 16 MB table.
  std::vector<int32_t> written;

  NgramDrafter() = default;  // no table: a slot's record before it is set up
  // Reads the three lengths and makes the table (every entry -1).
  explicit NgramDrafter(const RunSwitches& run);
};

// The chain drivers' n-gram chunking and acceptance gate. They belong to one
// request: a sequence keeps them for the request it serves (`req_serial`, the
// server's own number for it: clients reuse their GEN ids), and a sequence
// starting another request, or run outside the server, starts them afresh.
struct ChainGate {
  int64_t req = -2;                // the request they belong to (-2: none yet)
  int32_t ngram_chunk = 0;         // draft tokens per verify chunk (0: not settled yet)
  bool ngram_chunk_fixed = false;  // given explicitly: never adapts
  bool ngram_whole = false;        // each draft verified in one pass
  double ngram_ema = 1.0;          // running accepted fraction of n-gram drafts
  int32_t ngram_pause = 0;         // rounds left without asking the n-gram drafter
  int32_t ngram_rounds = 0;        // n-gram rounds so far
};

// What a drafting driver's run has done so far: its drafting rounds (verify
// passes), the drafts they proposed, the drafts the verifier accepted, the
// tokens the rounds committed, and the plain steps it took instead (a token
// each, nothing drafted). Accepted and committed are counted each as what
// they are: a round usually commits its accepted drafts and one token of its
// own, but an n-gram round whose verified token is its draft's last commits
// only its drafts, and a round cut by the caller (a stop id, the token limit)
// commits fewer than the verifier accepted. So the tokens of the run are
// committed + plain, and the acceptance is accepted over proposed.
struct DraftCounts {
  int32_t rounds = 0, proposed = 0, accepted = 0, committed = 0, plain = 0;
  // Probes a sampled run took on the head's guesses over its kept rows: the
  // guesses, the sum of their chances, the time they took, and whether the
  // last turned drafting on.
  int32_t scored = 0, guesses = 0;
  double chance = 0, scored_ms = 0;
  bool scored_on = false;
  int32_t round_tokens() const { return committed; }
  void add(const DraftCounts& o) {
    rounds += o.rounds;
    proposed += o.proposed;
    accepted += o.accepted;
    committed += o.committed;
    plain += o.plain;
    if (o.scored > 0) scored_on = o.scored_on;
    scored += o.scored;
    guesses += o.guesses;
    chance += o.chance;
    scored_ms += o.scored_ms;
  }
};

// A number no other sequence record of the process has.
inline uint64_t next_sequence_id() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

// One position of an M-RoPE prompt.
struct MropeTriple {
  int32_t t = 0, h = 0, w = 0;
  bool operator==(const MropeTriple&) const = default;
};

// The sequence's M-RoPE positions: the prompt's triples, its image grids, and
// the delta that later positions are shifted by.
struct MropeSeq {
  bool mrope_active = false;
  int32_t rope_delta = 0;
  std::vector<MropeTriple> triples;  // one per prompt token
  std::vector<MropeTriple> grids;    // one per image or video run
};

struct SeqState {
  // ---- identity: moves with the record (the round buffers' owner check)
  uint64_t id = next_sequence_id();

  // ---- positions and history
  int32_t pos = 0;                   // tokens in the sequence (the next position)
  int32_t ringpos = 0;               // host copy of the PLE ring slot (position mod 9)
  std::vector<int64_t> history;      // token history
  NgramDrafter drafter;              // the sequence's n-gram drafter
  int32_t mpos = 0;                  // host copy of the MTP layer's position
  // The draft head's deferred rows: a plain step keeps the main model's row
  // and the token that pairs with it here instead of running the head for
  // one row, and the head takes them in one batched ingest before it is next
  // used or the run ends (GpuModel::mtp_catch_up).
  int32_t mpend_base = 0;            // the position of the first kept row
  int32_t mpend_n = 0;               // rows kept
  int32_t mpend_ids[kHeadPendingRows] = {};
  // The draft head's kept rows: the head's rows are part of the sequence's
  // state. For every position before pos - 1 (whose row waits in the
  // streams for its token) either the head has ingested its row or the row
  // is here, whatever computed the position: while the head stands aside
  // (`head_keeps`) the rows handed to it (the main model's final streams at
  // each position, with the token that follows) are kept instead of
  // ingested, so that a later turn brings the head level at the head's own
  // cost (GpuModel::mtp_take_kept) instead of computing the sequence again.
  // Positions mpos .. mpos + kept_gap - 1 have no row (they passed the
  // bound, or the sequence was restored without them): the catch-up gives
  // the head those positions from their tokens alone (a zero row), at a
  // kept row's cost. Kept row i is the position mpos + kept_gap + i. Pinned
  // host memory of GpuModel::kept_bound rows at most (kHeadKeptBytes' worth),
  // grown as rows are kept and given back once the head has taken them all
  // or the sequence starts over or is replaced (mtp_kept_free); past the
  // bound the oldest rows join the gap.
  float* h_kept = nullptr;           // rows (four streams, f32), kept_cap of them
  std::vector<int32_t> kept_ids;     // the token after each row's position
  // Whether each row was handed in a batch of at most kHeadPendingRows rows:
  // the ingest gives such a batch's rows the one-row ingest's bits and a
  // larger one's rows other bits (its products round the activations for a
  // matrix product), so the catch-up ingests each row in a batch of its own
  // kind and the head's state is what following would have left, bit for bit.
  std::vector<uint8_t> kept_small;
  int32_t kept_cap = 0;              // rows the buffer holds
  int32_t kept_from = 0;             // the first kept row's index in the buffer (after a catch-up stopped midway)
  int32_t kept_n = 0;                // rows kept
  int32_t kept_gap = 0;              // positions before the kept rows that have none
  // The sequence's head rows are state (a server slot's sequence with the
  // head loaded): a run that does not draft with the head keeps the rows it
  // computes (GpuModel::head_run_begins).
  bool head_tracks = false;
  // The turns the sequence has served (server requests that continued it)
  // and the tokens they generated: what a catch-up of its head is weighed
  // against (the conversation's coming turns).
  int32_t turns = 0;
  int64_t turn_tokens = 0;

  // ---- KV pages
  KvPageTable page_table;            // `mapped` is the sequence's page count
  int32_t* d_ptab = nullptr;         // device copy of the page table

  // ---- M-RoPE and images
  MropeSeq mrope;
  int32_t* d_rdelta = nullptr;       // device copy of the rope delta
  bool images_staged = false;
  std::vector<std::pair<int32_t, int32_t>> img_inj;  // {embedding row, absolute position}
  uint64_t img_key = 0;              // hash of the sequence's image patches
  // Identity of each image run of the sequence (its grid and frame), in
  // prompt order: what the KV rows and state of an image prefix depend on
  // beyond the ids. Set by the server for a request's whole prompt before
  // its positions are formed, so a request refused after that leaves the
  // kept prefix with the identities of its own images.
  std::vector<uint64_t> img_ids;
  uint16_t* d_img_emb = nullptr;     // staged image embedding rows
  int64_t img_tokens = 0;            // staged rows in use
  int64_t img_rows_cap = 0;          // capacity of the staged rows

  // ---- run flags
  bool mtp_follow = false;           // the MTP layer follows the prefill
  bool head_keeps = false;           // the rows handed to the head are kept, not ingested
  // Set while a request's prompt runs: the prefill stops between its pieces
  // once it reads true (the client cancelled or went away).
  const std::atomic<bool>* stop_prefill = nullptr;
  bool row_snapshots = false;        // layers write per-row recurrent snapshots
  bool ngram_verify = false;         // n-gram verify mode of the recurrent scan
  // The server's word on the head's switch for the next greedy run of the
  // head's drivers, and where that run leaves the switch for the request's
  // next run (null: the run starts from the model's record alone). The run
  // reads it at its start and clears the pointer.
  HeadHandoff* head_handoff = nullptr;

  // ---- in-pass cut (checkpoint inside a prefill chunk)
  int32_t cut_pos = -1;              // -1 when idle
  int32_t cut_off = 0;               // row offset + 1 of the cut within the chunk, 0 otherwise
  bool cut_taken = false;
  bool cut_mtp_taken = false;

  // ---- checkpoint markers (-1: none yet)
  int32_t ckpt_pos = 0;       // the server's checkpoint position
  int32_t ckpt_row = -1;      // checkpoint row of the current prompt
  int32_t prog_marker = -1;   // prompt-progress marker

  // ---- prompt progress
  int32_t prog_total = 0;
  int64_t prog_done = 0;
  int64_t prog_logged = 0;
  int64_t prog_req = -1;             // the client's id of the request the sequence serves (-1: none)
  int64_t req_serial = -1;           // the server's serial of that request (-1: none)
  int64_t prog_t0 = 0;
  int64_t prog_last = 0;

  // ---- drafting statistics
  // The last driver run's: drafting rounds, tokens returned (plain steps'
  // included), rollbacks, drafts proposed, drafts accepted, plain steps.
  int32_t spec_stats[6] = {0, 0, 0, 0, 0, 0};
  DraftCounts run_stats;                 // the running driver's counts so far
  ChainGate chain;                       // the chain drivers' gate, for the request served

  // ---- the sequence's graphs: decode graphs A and B, and one verify set per
  // verify width. Captured graphs hold the addresses of this record's state
  // buffers, so they belong to the sequence and move with it.
  hipGraphExec_t graph_a = nullptr, graph_b = nullptr;
  std::array<VGraphSet, kVerifyWidths> vgraphs;
  int64_t vgraph_warmups = 0;  // verify passes that ran a width's first eager pass or its capture

  // ---- device state
  float* d_R = nullptr;        // hyper-connection streams
  float* d_S = nullptr;        // gdn recurrent state, every gdn layer
  float* d_convst = nullptr;   // gdn convolution state, every gdn layer
  float* d_ring = nullptr;     // PLE ring of 9 positions
  float* d_iraw = nullptr;     // partial-group indexer rows (null without an indexer)
  int32_t* d_pos = nullptr;    // device position
  int32_t* d_ringpos = nullptr;  // device ring slot
  float* d_miraw = nullptr;    // MTP indexer rows (null without them)
  int32_t* d_mpos = nullptr;   // device MTP position (null without the MTP head)
  float* d_mpend = nullptr;    // the deferred rows' streams (null without the MTP head)
};

// Sequences that lent the GPU from inside a long prefill and wait for it back
// (the server counts them; the prefill driver yields while any wait).
inline std::atomic<int> g_gpu_lenders{0};

// A server slot's sleeping sequence.
using SlotState = SeqState;

// Gives the sequence's kept rows' memory back (none kept after it).
void mtp_kept_free(SeqState& q);

// Exchanges two sequences' records whole (vectors and the drafter's table by
// moving their buffers).
inline void swap_seq_state(SeqState& a, SeqState& b) { std::swap(a, b); }

}  // namespace tolvex

// GpuModel: the engine object. It holds the model's shape, its switches, its
// bound weights, every device buffer of the forward passes, the live
// sequence's state, the BLAS handles, the PLE n-gram table description, the
// MTP draft head and the slots that the server, the speculative drivers and
// the vision tower fill.
//
// Members are grouped by owner: `weights` (every weight bound once, per
// layer), `seq` the live sequence (exchanged whole with a server slot or a
// saved sequence by `bind_seq`), `kv` the KV cache and indexer keys shared by
// every sequence through the page pool, `ws` the batched workspace of a turn
// (exchanged whole with a smaller twin by `swap_workspace`), `mtp` the draft
// head, `dec` the one-token pass's scratch, `smp` the sampling buffers, `tabs`
// the model's f32 tables. The GEMM context the model derives from carries the
// products' stream, scratch and switches, and a view of the workspace's
// batched activations with their bf16 cache.
//
// Declared once here; each subsystem defines its own methods in its folder.
// The device buffers are carved from the arena in the order of the buffer
// plan (model/buffer_plan.h), each plan entry naming the member it fills; a
// buffer whose condition is false stays null.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hparams.h"
#include "core/switches.h"
#include "matmul/gemm.h"
#include "model/buffer_plan.h"
#include "model/graph_sets.h"
#include "model/hc_rows.h"
#include "model/inpass.h"
#include "model/ple.h"
#include "model/kv_pages.h"
#include "model/layer_weights.h"
#include "model/piece_stop.h"
#include "model/ple_table.h"
#include "model/rope.h"
#include "model/route_sort.h"
#include "model/seq_state.h"
#include "model/small_weights.h"
#include "platform/env.h"
#include "platform/hip_runtime.h"

namespace tolvex {

class WeightStore;
struct VisionTower;    // the vision subsystem's; null until a tower is loaded
struct MoeBatchState;  // the batched MoE routes' state between calls (moe/)

// The KV cache and indexer keys (every attention slot, and the MTP slot), and
// the union-route block lists.
struct KvCache {
  float *d_kc = nullptr, *d_vc = nullptr;  // f32 K and V
  uint16_t *d_kcb = nullptr, *d_vcb = nullptr, *d_vcbt = nullptr;  // bf16 K, V, transposed V
  float *d_ik = nullptr, *d_ikg = nullptr;                         // indexer keys f32
  uint16_t *d_ikh = nullptr, *d_ikgh = nullptr;                    // and their f16 copies
  uint16_t *d_ublk = nullptr, *d_umask = nullptr;
  int32_t* d_ucount = nullptr;
};

// The batched workspace of a turn: rows of a prefill chunk or verify pass,
// the batched activations the GEMM routes read (the GEMM context holds a view
// of d_xb, d_Rhatb and their bf16 copies, refreshed by swap_workspace), and
// the batched routes' scratch. The entries of the plan's W set are the rows;
// a twin for a smaller batch shares the scratch.
struct Workspace {
  int32_t cap = 0;  // rows the W-set buffers hold
  uint64_t xbf16_cap = 0, xbf16b_cap = 0;  // elements of d_xbf16 and d_xbf16b
  uint64_t guvb_bytes = 0;                 // bytes of d_guvb
  float *d_xb = nullptr, *d_Rhatb = nullptr;
  uint16_t *d_xbf16 = nullptr, *d_xbf16b = nullptr, *d_Rhatbf16 = nullptr;
  float *d_Rb = nullptr, *d_yb = nullptr, *d_Gb = nullptr, *d_t320b = nullptr, *d_w4b = nullptr;
  float* d_injp[2] = {nullptr, nullptr};
  float *d_qkvb = nullptr, *d_zb = nullptr, *d_g48b = nullptr, *d_beta48b = nullptr, *d_qgb = nullptr,
        *d_qsb = nullptr, *d_gsb = nullptr, *d_kbb = nullptr, *d_vbb = nullptr, *d_ropecs = nullptr,
        *d_attnb = nullptr, *d_routerb = nullptr;
  int32_t* d_topidsb = nullptr;
  float* d_topwb = nullptr;
  int32_t* d_slot_order = nullptr;
  void* d_guvb = nullptr;
  float *d_hidb = nullptr, *d_moeaccb = nullptr, *d_eyb = nullptr, *d_sgb = nullptr, *d_eb = nullptr;
  float* d_hcsc = nullptr;
  int32_t* d_tokidx = nullptr;
  float* d_pweight = nullptr;
  int32_t* d_pairids = nullptr;
  float *d_convb = nullptr, *d_keysb = nullptr, *d_plevb = nullptr, *d_qnb = nullptr, *d_Ub = nullptr,
        *d_Unb = nullptr, *d_convoutb = nullptr;
  int32_t *d_tokarr = nullptr, *d_img_inj = nullptr;
  float *d_iproj = nullptr, *d_iq = nullptr;
  uint16_t* d_iqh = nullptr;
  float* d_iscores = nullptr;
  int32_t* d_iselected = nullptr;
  float *d_mRb = nullptr, *d_mRhatb = nullptr, *d_mtap = nullptr;
  // Batched routes' scratch (not in the W set: shared with a twin).
  int32_t* d_eoff = nullptr;
  MoeTile* d_moetiles = nullptr;
  int32_t* d_moentiles = nullptr;
  uint16_t *d_moexg = nullptr, *d_moewup = nullptr, *d_moewdn = nullptr, *d_hidb2 = nullptr;
  float* d_pairs2 = nullptr;
  int32_t* d_cmpi = nullptr;
  float *d_gdn_ws = nullptr, *d_gdn_split_ws = nullptr;
};

// The one-token pass: residual scratch, sublayer work rows, device words, the
// PLE block's rows, the head's outputs and the checkpoint staging.
struct DecodeBufs {
  float *d_Rhat = nullptr, *d_x = nullptr, *d_y = nullptr, *d_emb = nullptr, *d_t320 = nullptr,
        *d_G = nullptr, *d_w4 = nullptr, *d_qkv = nullptr, *d_g48 = nullptr, *d_beta48 = nullptr, *d_z = nullptr;
  // sparse-attention decode
  float *d_qg = nullptr, *d_qs = nullptr, *d_gs = nullptr, *d_kb = nullptr, *d_vb = nullptr, *d_attn = nullptr,
        *d_pacc = nullptr, *d_pml = nullptr;
  // MoE decode, shared expert
  float* d_router = nullptr;
  int32_t* d_topids = nullptr;
  float *d_topw = nullptr, *d_guv = nullptr, *d_hid = nullptr, *d_ey = nullptr, *d_moeacc = nullptr,
        *d_sg = nullptr, *d_e = nullptr;
  // decode words
  int32_t *d_token = nullptr, *d_vbase = nullptr;
  float* d_cs1 = nullptr;
  int32_t* d_rpos1 = nullptr;
  // PLE block
  float *d_keys = nullptr, *d_v = nullptr, *d_kn = nullptr, *d_qn = nullptr, *d_U = nullptr,
        *d_convout = nullptr;
  // head: one row, several rows, argmax
  float *d_logits = nullptr, *d_logits_b = nullptr;
  int32_t* d_argmax_arr = nullptr;
  uint64_t* d_amx_cand = nullptr;
  int32_t* d_argmax = nullptr;
  // checkpoint staging
  uint8_t* d_ckpt = nullptr;
  // the speculative rounds' finiteness word (made on first use)
  int64_t* d_finite = nullptr;
};

// Device sampling: control block, histograms, candidates, bias, penalties.
struct SampleBufs {
  void* d_sm_ctrl = nullptr;
  int32_t *d_sm_hist = nullptr, *d_sm_cand_ids = nullptr;
  float* d_sm_cand_vals = nullptr;
  int32_t *d_sm_cand_n = nullptr, *d_sm_bids = nullptr;
  float* d_sm_bvals = nullptr;
  int32_t* d_sm_hids = nullptr;
  float* d_sm_hvals = nullptr;
  int32_t* d_sm_pids = nullptr;
  float* d_sm_pvals = nullptr;
  int32_t* d_sm_pn = nullptr;
  float* d_sm_scratch = nullptr;  // corrected rows, from the arena on first use
};

// The model's own f32 tables (small layer weights, PLE and mixer norms) and
// its constant index arrays (positions 0..maxctx-1 and their ring slots).
struct ModelTables {
  float *d_convw = nullptr, *d_Alog = nullptr, *d_dtbias = nullptr, *d_gdnnorm = nullptr;
  float *d_inorm = nullptr, *d_iw = nullptr;
  float *d_ple_convw = nullptr, *d_ple_nk = nullptr, *d_hnorm_mixer = nullptr;
  int32_t *d_posarr = nullptr, *d_ringarr = nullptr;
  RopeTable* d_rope_tab = nullptr;  // the model's own rotary table
};

// Rows of the per-row snapshots a speculative verify leaves (a draft of at
// most 8 tokens and the pending token).
inline constexpr int kSnapshotRows = 9;

// The MTP draft head: its slot in the KV arrays, its one-token buffers, norms
// and the per-position snapshots that verify rollback restores.
struct MtpState {
  bool on = false;  // the head is enabled
  float* mtp_kc = nullptr;
  float* mtp_vc = nullptr;
  uint16_t* mtp_kcb = nullptr;
  uint16_t* mtp_vcb = nullptr;
  float* mtp_ik = nullptr;
  float *d_mR = nullptr, *d_mRhat = nullptr, *d_mh = nullptr, *d_me = nullptr, *d_meo = nullptr, *d_mt = nullptr;
  int32_t* d_mtok = nullptr;
  float *d_mnorm_e = nullptr, *d_mnorm_h = nullptr, *d_mring_ckpt = nullptr, *d_Ssnap = nullptr,
        *d_csnap = nullptr, *d_iproj_snap = nullptr, *d_minorm = nullptr, *d_miw = nullptr;
  std::vector<int32_t> gap_ids;    // the tokens of a catch-up's piece of positions without a row
  float* d_zero_rows = nullptr;    // the rows of those positions (zero streams), made at the first such piece
  float* d_score_x = nullptr;      // a scoring probe's mixed rows (kHeadMaxRows of hidden), made at the first probe
};

struct MachineCosts;     // speculative/round_costs.h
struct FixedRoundCosts;  // speculative/round_costs.h
struct SampledSwitches;  // speculative/round_costs.h
struct GreedyCarries;    // speculative/round_costs.h
struct ConversationTurnsKept;  // speculative/round_costs.h

// What the speculative drivers take from the engine's user: forced verifier
// ids and whether the end-of-run lines are muted. (The chain drivers' gate is
// the request's: SeqState::chain.)
struct SpecEngineState {
  std::vector<int32_t> force_ids;  // replace the verifier's ids (from the front end)
  bool quiet = false;              // no end-of-run statistics lines
  // The round costs the greedy drivers measured on this machine (the
  // speculative layer's record): a later run starts from them instead of
  // timing from nothing. Costs only; acceptance stays each request's own.
  std::shared_ptr<MachineCosts> machine_costs;
  // The round costs in plain steps the sampled drivers decide with; unset:
  // the table of the CPU's class (cpu_round_costs).
  std::shared_ptr<const FixedRoundCosts> fixed_costs;
  // Where sampled runs left the head's switch, by the history each ended on
  // (resume_sampled_switch): made at the first such run.
  std::shared_ptr<SampledSwitches> sampled_switches;
  // Where greedy runs left the adaptation and the n-gram drafter's state,
  // by the history each ended on (resume_greedy_carry).
  std::shared_ptr<GreedyCarries> greedy_carries;
  // The turns of the conversations served, by history (keep_conversation_turns).
  std::shared_ptr<ConversationTurnsKept> conversation_turns;
};

// Every weight the forward passes read, bound once at construction: the
// decoder layers' records, the draft head's layer, the final mixer, the
// embedding and lm_head, the PLE block's projections, and the model's f32
// tables of small layer weights.
struct ModelWeights {
  std::vector<LayerWeights> layers;  // one per decoder layer
  LayerWeights mtp;                  // the draft head's layer (bound when the head is on)
  bool mtp_bound = false;
  HcSite mtp_mixer;                  // "mtp.hyper_connection_mixer" (never written through)
  WeightView mtp_fc_embedding;       // "mtp.fc_embedding.weight"
  WeightView mtp_fc_hidden;          // "mtp.fc_hidden.weight"
  HcSite mixer;                      // "hyper_connection_mixer" (never written through)
  WeightView embed;                  // "embed_tokens.weight"
  WeightView lm_head;                // "lm_head.weight"
  PleWeights ple;                    // "layers.1.ple.*" projections and f32 copies
  LayerTables tables;
};

// The prefill driver's chunks for n tokens: each chunk's rows and the rows
// the draft head ingests after it.
struct PrefillPiece {
  int rows = 0;
  int ingest = 0;
  bool operator==(const PrefillPiece&) const = default;
};
int prefill_chunk_len(int rest, int maxbatch, int maxbatch_cap);
std::vector<PrefillPiece> prefill_schedule(int n, int maxbatch, int maxbatch_cap);

// What a stop waits for: a prompt that can be stopped (SeqState::stop_prefill:
// the server's, whose clients cancel or go away) reads the stop between the
// layers of a piece and their halves and undoes the piece there
// (model/piece_stop.h), so its
// pieces hold at most this many rows per layer of the model, unless
// TOLVEX_PREFILL_CHUNK sets the piece: one layer of such a piece takes about
// as long as this many rows of the whole model, and a stop waits for no
// more. Pieces of at most this many rows are stopped between pieces only
// (their state is not copied aside), and the head's catch-up takes its kept
// rows in pieces of this size.
constexpr int32_t kStopPieceRows = 512;
// prefill_chunk's result for a chunk a stop undid.
constexpr int32_t kPieceStopped = -2;

struct GpuModel : GemmCtx {
  // Builds the model on the default stream from an uploaded store. `env` is
  // where the switches are read (the process environment in the programs).
  GpuModel(WeightStore* store, int32_t maxctx, const os::EnvSource& env = os::process_env());
  // The same with a given model shape instead of the process-wide record.
  GpuModel(WeightStore* store, int32_t maxctx, const ModelHparams& shape,
           const os::EnvSource& env = os::process_env());
  ~GpuModel();
  GpuModel(const GpuModel&) = delete;
  GpuModel& operator=(const GpuModel&) = delete;

  // ---- shape, switches, limits
  WeightStore* store = nullptr;
  ModelHparams hp;
  Switches sw;
  bool ple_on = true;  // the front end clears it for --no-ple after construction
  int32_t maxctx = 0;
  int32_t maxbatch = 0;  // the prefill chunk (maxbatch_cap lives in GemmCtx)
  // The piece of a prompt that can be stopped: min(maxbatch, kStopPieceRows
  // x n_layers) unless the piece was set (TOLVEX_PREFILL_CHUNK or the
  // concurrent chunk).
  int32_t stop_piece = 0;
  // The piece of the head's catch-up: min(maxbatch, kStopPieceRows) unless
  // the piece was set.
  int32_t catch_piece = 0;
  // Whether a stoppable prompt's pieces of more than kStopPieceRows rows read
  // the stop between their layers (the benchmarks compare without).
  bool piece_stops = true;
  // The most rows a sequence keeps for its draft head while it stands aside
  // (kHeadKeptBytes' worth, never more than the context holds).
  int32_t kept_bound = 0;

  // ---- KV geometry and pool
  bool kv_paged = false;
  int32_t kv_page_mode = 0;
  int32_t kv_layers = 0;
  int32_t pages_per_seq = 0;
  int32_t pool_pages = 0;
  int64_t kv_tokens = 0;
  int32_t groups_per_seq = 0;
  int64_t keys_per_slot = 0;
  int64_t vt_groups = 0;
  int64_t ckpt_s_bytes = 0, ckpt_conv_bytes = 0, ckpt_ring_bytes = 0, ckpt_iraw_bytes = 0;
  KvPagePool kv_pool;
  KvLayout kv_layout;

  // ---- the weights, bound once
  ModelWeights weights;

  // ---- the live sequence, and the buffers shared by every sequence
  SeqState seq;
  KvCache kv;
  Workspace ws;
  MtpState mtp;

  // ---- markers of the current turn (-1: none yet). They describe the chunk
  // being run, not a sequence: bind_seq leaves them, the next chunk sets them.
  int32_t hc_state = -1;        // hyper-connection state marker
  int32_t chunk_base = -1;      // base of the current prefill chunk
  int32_t ple_pf_base = -1;     // base of the prefetched PLE chunk
  int32_t index_solution = INT32_MIN;  // tuned solution of the indexer projection (the model's)

  // ---- in-pass checkpoint backup (shared by every sequence, model/inpass.h)
  CutBackup cut;
  PieceBackup piece_bk;  // a stoppable piece's recurrent state before it
  // The chunk running reads the stop between its layers and their halves
  // (piece_stop_read), and the stop it read.
  bool piece_stoppable = false;
  bool piece_stopped = false;
  bool cut_armed = false;  // a cut is armed by some sequence

  // ---- the speculative drivers' settings, and the sequence whose round
  // holds the round buffers (0: none; model/round_state.h)
  SpecEngineState spec;
  uint64_t round_owner = 0;

  // ---- concurrent-prefill lending (model/conc_lend.cpp)
  bool conc_armed = false;
  hipEvent_t conc_ref_ev = nullptr;   // start of the running quantum
  hipEvent_t conc_end_ev = nullptr;   // end of the measured quantum
  int32_t conc_rmax = 32;
  float conc_quantum_ms = 300.0f;
  Workspace ws_small;                 // the borrowers' workspace (conc_rmax rows) while lending
  bool ws_small_active = false;       // ws_small is the bound workspace
  int64_t conc_lends = 0;             // lends so far
  // Makes the small workspace of R rows and arms lending (R < 1, or armed
  // already: nothing).
  void alloc_ws_small(int32_t R);
  // Called by the chunk pass after each layer from 1 on: with another
  // sequence waiting, a chunk of more than conc_rmax rows that has run for a
  // quantum hands the device over through lend_hook, the borrowers working
  // in the small workspace, and resumes where it stopped.
  void conc_prefill_lend(int base, int P, int layer);

  // ---- hooks, slots, graphs
  ModelHooks hooks;
  std::vector<SlotState> slots;  // one per extra server slot (none until set up)
  int32_t n_slots = 1;
  int32_t live_slot = 0;
  bool graphs_ready = false;
  bool verify_capture = false;   // a verify graph is being recorded (mutes the row dumps)
  bool ws_swapped = false;       // a workspace twin is bound in place of the model's own
  // Verify graphs: the token list and base position they read (pinned,
  // allocated on the first capture), and the indexer rows' keep-copy taken
  // around a capture (a tracked device allocation, grown on demand).
  int32_t* vg_tokens = nullptr;
  int32_t* vg_base = nullptr;
  void* vg_iraw_keep = nullptr;
  int64_t vg_iraw_keep_bytes = 0;

  // ---- rotary state, small weights, PLE table, sampling
  RopeState rope;
  SmallUploader uploader;
  SmallWeightCache small_cache;
  PleTable ple;
  std::vector<int32_t> sm_cand_ids_host;
  std::vector<float> sm_cand_vals_host;

  // ---- the vision tower (its subsystem makes it)
  std::shared_ptr<VisionTower> vision;
  // ---- the batched MoE routes' state (made on first use)
  std::shared_ptr<MoeBatchState> moe_state;
  // The top-id trace's stream when its owner opened it (the program, which
  // closes it): the routes then never open TOLVEX_MOE_TOPIDS_DUMP's path.
  FILE* moe_trace = nullptr;

  // ---- route-sort scratch (separate tracked allocations)
  RouteSort route_sort;

  // ---- memory this model allocated outside the arena (fallback device
  // pieces when the arena is absent or full, pinned host buffers of the
  // plan), freed with the model: a process that builds several models (the
  // test programs) gets it back.
  std::vector<void*> own_device;
  std::vector<void*> own_pinned;

  // ---- pinned host buffers
  int32_t* token_host = nullptr;
  int32_t* rope_base_ring = nullptr;
  float* ple_rows_host[2] = {nullptr, nullptr};
  float* ple_rows_dev[2] = {nullptr, nullptr};
  hipEvent_t ple_rows_ev[2] = {nullptr, nullptr};
  bool ple_rows_recorded[2] = {false, false};
  int32_t ple_rows_cur = 0;
  float* ple_row_host = nullptr;

  // ---- the one-token pass's buffers, the sampling buffers, the model's tables
  DecodeBufs dec;
  SampleBufs smp;
  ModelTables tabs;

  // ---- one-token decode (model/decode.cpp)
  // The token just chosen runs through the whole model at `seq.pos`; returns
  // the next token (argmax) and advances the position. Raises
  // std::runtime_error when the sequence is full (pos >= maxctx).
  int32_t decode_step(int32_t token);
  // Captures graph A (token word, embedding, layer 0) and graph B (PLE block,
  // layers 1.., mixer, lm_head, argmax, position advance) for the live sequence.
  void capture_decode_graphs();
  void read_logits(std::vector<float>& out);
  // Start of a new sequence: position 0, empty history, zeroed recurrent
  // state and ring, KV pages released.
  void reset_state();
  void setup_draft_lm_head(const TensorInfo* base);
  // The forward pieces (current stream, no host synchronisation).
  void embed_decode();
  void layer_decode(int layer);
  void tail_decode();
  void ple_decode();
  void hc_pre_decode(const HcSite& site, float* out);
  void gr_write(const HcSite& site, const float* y);
  // The decoded PLE input (hidden floats) of history entry `index`.
  void ple_rows_token(size_t index, float* out);
  void dbg_rms(const char* tag, int layer, const char* what, const float* values, int n);
  void perf_begin(uint64_t& t0);
  void perf_end(int bucket, uint64_t t0);
  void print_perf();
  // Vocabulary of the logits: the rows of "lm_head.weight".
  int32_t vocab() const { return vocab_rows; }

  // ---- the draft head's one-token step (model/mtp_step.cpp)
  // Runs the draft head's layer for one token at `seq.mpos`: its input is the
  // four streams `hidden` (the main model's `seq.d_R` for a round's first
  // draft, the head's own `mtp.d_mR` for a chained one) and the token
  // (`token`, or the device word `dev_token` when given). Writes the head's K,
  // V and indexer rows at `seq.mpos` and advances it. With `logits_out` the
  // whole vocabulary's logits are returned in it; with `dev_id_out` the greedy
  // id is written there; otherwise, with `want_id`, the id is returned. The
  // result is -1 in every case but the last. Callers check that the head is on.
  int32_t mtp_step(const float* hidden, int32_t token, std::vector<float>* logits_out, bool want_id,
                   const int32_t* dev_token = nullptr, int32_t* dev_id_out = nullptr);
  // The step's stages: the input stage into `mtp.d_mR`, and the head's
  // hyper-connection read and write of `mtp.d_mR`.
  void mtp_step_embed(const float* hidden);
  void mtp_hc_read(const HcSite& site, float* out);
  void mtp_hc_write(const HcSite& site, const float* y);

  // ---- the draft head's batched ingest (model/mtp_ingest.cpp)
  // Keeps the head level with the committed sequence: row i of `rows` (P rows
  // of four streams, f32) is the main model's output at position base + i and
  // ids[i] the token at base + i + 1. Writes the head's K, V and indexer rows
  // at base .. base + P - 1 and sets seq.mpos = base + P. P < 1 does nothing.
  // Runs the head's input stage, its attention-side hyper-connection read and
  // its attention (key-only unless TOLVEX_MTP_INGEST_FULL or
  // TOLVEX_MTP_KVO_QSA=0), then the rest of the layer up to the rest level
  // (mtp_rest_level); an armed checkpoint inside the rows gets the head's open
  // group as of it (seq.cut_mtp_taken). With TOLVEX_MTP_HASH the digest line
  // of the rows goes to standard error. Callers check that the head is on;
  // raises std::runtime_error when P exceeds the bound workspace.
  void mtp_ingest(const float* rows, const int32_t* ids, int P, int base);
  // The head follows a plain step later: `row` (four streams, the main
  // model's output at `base`) and `id` (the token at base + 1) are kept with
  // the sequence (SeqState's deferred rows) and ingested with the rows kept
  // before and after them, by mtp_catch_up: when the rows fill up, when the
  // head is next used (mtp_ingest and mtp_step catch up first) and at the end
  // of a driver run. A row that does not continue the kept ones has them
  // ingested first. Without the head's buffers it is ingested at once.
  void mtp_follow_later(const float* row, int32_t id, int base);
  // Ingests the sequence's deferred rows (nothing when there are none), in
  // pieces the bound workspace holds.
  void mtp_catch_up();
  // While seq.head_keeps is set, mtp_ingest and mtp_follow_later keep the
  // rows with the sequence instead (SeqState's kept rows) and run nothing of
  // the head. A run's start sets it (head_run_begins): a run that does not
  // draft with the head keeps, for a sequence whose head rows are state
  // (seq.head_tracks), every row it computes, whatever its mode.
  void head_run_begins(bool drafts);
  // How far the head is from the sequence's last position (the row at
  // pos - 1 waits in the streams for its token, as after a following
  // prefill): 0 when it is level (a fresh sequence, or rows deferred for the
  // next ingest only), else the positions a catch-up takes (kept rows, and
  // positions without a row, which it takes from their tokens alone); -1
  // when the model has no head.
  int64_t mtp_rows_behind() const;
  // Of those, the positions without a kept row.
  int64_t mtp_rows_missing() const;
  // Brings the kept rows in line with the sequence's position: a head one
  // row ahead (a prompt stopped after the head took its last row) goes back
  // to it, rows of positions the sequence no longer holds go.
  void mtp_align();
  // Brings the head level: the positions without a row, then the kept rows,
  // in pieces of the bound workspace; after each piece but the last,
  // `between` is called and a true return stops the catch-up there (what is
  // not taken stays). Returns the positions ingested.
  int64_t mtp_take_kept(const std::function<bool()>& between = {});
  // mtp_ingest's own work on P rows, nothing deferred or kept taken first.
  // `out_rows` > 0: the attention's output too, and the rest of the layer
  // for the first out_rows rows, whatever the switches (the head's streams
  // then hold its output for them); the head's state written is the same.
  void mtp_ingest_now(const float* rows, const int32_t* ids, int P, int base, int out_rows = 0);
  // The head's guesses on its first kept rows, for a probe that cannot
  // afford bringing the head level first. The head ingests the pieces a
  // catch-up would take first (so its state is what the catch-up leaves),
  // as many as give `max_rows` scored rows (at most kHeadMaxRows - 1; half
  // of them where the next piece would be ingested mostly for rows it does
  // not score), each
  // piece's first rows through the whole layer and the output head; each
  // row's guess of the token after its next position is compared with the
  // model's own there (the argmax of the model's output head on the next
  // kept row: what a greedy verify would commit). Only rows with a next
  // kept row are scored. Nothing when the head has positions without a row
  // before its kept ones or fewer than two rows are kept.
  struct HeadScore {
    int32_t scored = 0, agreed = 0;
    int32_t ingested = 0;  // kept rows the head took
  };
  // With `rows`, the logits behind each scored guess too: the model's row
  // (vocab() columns) and the head's (head_cols columns, its first
  // draft_cols the ids it drafts from), guess by guess.
  struct HeadScoreRows {
    std::vector<float> model, head;
    int64_t head_cols = 0, draft_cols = 0;
  };
  HeadScore mtp_score_kept(int max_rows, HeadScoreRows* rows = nullptr);
  // Keeps P rows (as mtp_ingest takes them) with the sequence.
  void mtp_keep(const float* rows, const int32_t* ids, int P, int base);
  // The kept rows go: with `level` the head is level with the sequence
  // (restored with it), else nothing of the head came with the sequence and
  // every position is a position without a row.
  void mtp_kept_reset(bool level);
  // After the head's position was restored: `gap` positions without a row,
  // then n kept rows (four streams each, f32) with the token after each and
  // their kind (SeqState::kept_small).
  void mtp_kept_restore(int32_t gap, const float* rows, const int32_t* ids, const uint8_t* small, int64_t n);
  // The ingest's input stage: the P rows' four streams into ws.d_mRb from the
  // rows and the ids already in ws.d_tokarr.
  void mtp_embed_fc(const float* rows, int P);

  // ---- prefill (model/prefill.cpp)
  // Runs `tokens` at positions base.. in chunks; with `want_head` the last
  // row's logits and argmax (returned) are computed, else returns -1 (also
  // for no tokens). Leaves the model ready to decode at base + n.
  int32_t prefill(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet);
  // The chunk and the largest batch `prefill` uses now: stop_piece's for a
  // prompt that can be stopped, else maxbatch's.
  BatchLimits prefill_limits() const;
  // One chunk of P tokens (1 <= P <= maxbatch_cap) at positions base..;
  // raises std::runtime_error when it does not fit the context or the batch.
  // `stoppable`: the caller took the piece backup; a stop read between the
  // layers undoes the chunk and returns kPieceStopped.
  int32_t prefill_chunk(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet,
                        const std::vector<int32_t>* next = nullptr, bool stoppable = false);
  // Inside a stoppable chunk: whether the stop is raised (the work queued so
  // far done first); once true it stays so until the chunk is undone.
  bool piece_stop_read();
  // With seq.mtp_follow (and the head on) each chunk's rows go to the head:
  // the chunk's final streams are copied as f32 into ws.d_mtap
  // (`mtp_tap_rows`), and after the chunk `mtp_tap_ingest` ingests
  // min(rows, tokens after the chunk's base − 1) of them with the chunk's
  // tokens shifted by one. With TOLVEX_PROF the ingest is timed
  // ("prof-mtp: P=%d ingest=%.1fms").
  void mtp_tap_rows(int P);
  void mtp_tap_ingest(const int32_t* ids, int P, int32_t base);
  // The chunk's embeddings into the batched streams ws.d_Rb.
  void prefill_embed(const int32_t* ids, int P);
  // One decoder layer over the P rows of ws.d_Rb. fused_read: the attention
  // read also performs the previous layer's deferred MLP write; write_now:
  // this layer's MLP output is written into the streams now.
  void prefill_layer(int layer, int P, bool fused_read, bool write_now, int base, const int* base_word,
                     bool skip_read);
  // The attention-side read of a layer (fused with the previous layer's MLP
  // write when fused_read) and, for a sparse-attention layer, its indexer:
  // the part of prefill_layer that skip_read leaves out.
  void prefill_layer_read(int layer, int P, bool fused_read, int base);
  // Whether the batched pass fuses layer i's read with the previous write.
  bool prefill_fused_read(int layer) const;
  // Layers first..end-1 as the chunk pass runs them (fused reads, the last
  // layer's write at once); first_read_done: the first layer's read and
  // indexer have already run. base_word: the device word the position-
  // dependent kernels read instead of base (null: base).
  void prefill_layers(int first, int end, int P, int base, const int* base_word, bool first_read_done);
  // The PLE block over the chunk's rows (host rows from staging buffer
  // ple_rows_cur, which it then flips).
  void prefill_ple(int P, int base, const int* base_word);
  // KV rows base..base+P-1 made writable (paged: pages shared with another
  // sequence copied, missing pages mapped).
  void kv_rows_ready(int base, int P);
  // The batched streams as bf16 (their storage with TOLVEX_GR_BF16).
  uint16_t* rb_bf16() { return reinterpret_cast<uint16_t*>(ws.d_Rb); }
  // Row `row` of the batched streams into dst as f32 (copied, or widened
  // from bf16 streams); queued on the stream.
  void batch_row_to_f32(int row, float* dst);
  // The batched hyper-connection buffers (the workspace's).
  HcRowBufs hc_row_bufs();
  HcRowSwitches hc_sw;   // the batched hyper-connection routes' switches
  HcRowState hc_rows;    // what they keep between calls

  // ---- sublayers, defined with their subsystems (attention/, moe/)
  void qsa_decode(const LayerWeights& L, const float* x, float* y);
  void gdn_decode(const LayerWeights& L, const float* x, float* y);
  void moe_decode(const LayerWeights& L, const float* x, float* y);
  // The batched forms over the P rows of a chunk (read d_xb, write ws.d_yb).
  void gdn_b(const LayerWeights& L, int P);
  void index_b(const LayerWeights& L, int P, int base);
  // keys_only: the K and V rows only (no queries, attention or output).
  void qsa_b(const LayerWeights& L, int P, int base, const int* base_word = nullptr, bool keys_only = false);
  // The draft head's batched attention over P rows of d_xb at base: its
  // indexer (keys of the groups completed, open group seq.d_miraw, and an
  // armed checkpoint's copy of it) and its sparse attention on its KV
  // section, through the decoder layers' batched code. keys_only: what later
  // drafts read (K, V, group keys), no queries, selection or output.
  void mtp_attn_b(int P, int base, bool keys_only);
  // Returns true when the route also wrote the MLP output into the streams.
  bool moe_b(const LayerWeights& L, int P, bool fuse);

  // ---- decode state
  int32_t vocab_rows = 0;
  bool argmax_one_block = false;    // TOLVEX_ARGMAX_OLD, read with the switch record
  int32_t decoded = 0;              // decode steps run so far (never reset)
  double time_acc[2] = {0, 0};      // TOLVEX_TIME sums, ms
  double perf_acc[5] = {0, 0, 0, 0, 0};  // TOLVEX_PERF buckets: embed, ple, attn, moe, head
  WeightView draft_lm_head;         // base-format lm_head for the draft head
  bool draft_lm_head_on = false;
  PleRowSource ple_src;             // where the decode step's PLE rows come from
  std::unique_ptr<PleReader> ple_reader;  // the decode thread's row reader (file rows)

  // ---- sequences and workspaces (model/seq_bind.cpp)
  // Makes `other` the live sequence and keeps the previous one in `other`
  // (one exchange of the records), then clears every cache keyed to the live
  // sequence: the bf16 activation cache, the rotary upload cache, the batched
  // hyper-connection rows' pending write. With graphs on, a sequence that has
  // none yet gets its decode graphs (they hold its own state's addresses).
  void bind_seq(SeqState& other);
  // A new sequence at position 0 with its own per-sequence buffers (the
  // plan's Q set: streams, recurrent and convolution state, PLE ring, indexer
  // rows, device words, page table), zeroed as at construction, and its own
  // n-gram table. Not bound.
  SeqState new_sequence();
  // Exchanges the batched workspace with `other` (a twin made by
  // make_workspace) and points the GEMM context's view at the bound one.
  void swap_workspace(Workspace& other);
  // A workspace whose row buffers (the plan's W set) hold `cap` rows, newly
  // allocated; the batched routes' scratch is shared with the model's own.
  // 1 <= cap <= maxbatch_cap.
  Workspace make_workspace(int32_t cap);
  // Points the GEMM context's activation view at `ws` and forgets its cache.
  void sync_gemm_view();

  // ---- methods defined here (model/)
  // Construction steps, in their order: switches and limits; the batched
  // workspace and BLAS handles; KV geometry, pool and arrays; the remaining
  // buffers and rotary state; PLE norms and table; the draft head; every
  // decoder layer's weights bound (and their f32 small weights uploaded), the
  // draft head's layer bound.
  void init_switches(const os::EnvSource& env);
  void init_workspace();
  void init_kv(const KvGeometry& geo);
  void init_buffers(const KvGeometry& geo);
  void init_ple();
  void init_mtp(const KvGeometry& geo, const os::EnvSource& env);
  void bind_layers();
  void bind_mtp_layer();
  LayerBindCtx layer_bind_ctx();
  // "mtp.fc_hidden.weight" present and no MoE switch forbids the head.
  bool has_mtp_fc_hidden() const;
  // f32 copy of a site's "%s.hc_norm.weight" (4 x hidden floats), made once.
  const float* hc_norm_dev(const std::string& prefix);
  // f32 copy of a head-dimension norm weight (q_norm, k_norm), made once.
  const float* norm_dev(const std::string& name);
  // The rotary words and buffers of the live sequence on the current stream.
  RopeDev rope_dev();
  // The paging context of the live sequence: the pool, the live table and its
  // device copy, and the reclaim hooks bound to this model.
  KvPageCtx kv_page_ctx();

  // The plan the buffers were carved from.
  std::vector<BufSpec> plan;
};

}  // namespace tolvex

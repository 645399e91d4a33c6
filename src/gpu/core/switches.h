// The engine's switch record: every TOLVEX_ switch that chooses a route, sizes
// a buffer or sets a limit, read once from one environment source into one
// value (`Switches`), so the buffer plan, the arena estimate, the products and
// the kernels all see the same values. GpuModel reads it at the start of its
// construction and keeps it for its whole life (member `sw`); the arena
// estimate reads it at start-up; the products carry their part in their
// context. Switches that a part of the engine must look up on every call are
// marked where they are used.
//
// `GpuSwitches` holds the model's switches with their reading rules applied;
// `Switches` adds the product switches and the values the plan and the arena
// estimate derive their own rules from.
//
// Fields are named after their variable (lower case, no prefix) except where
// the stored sense is the inverse of the variable: `kv_f32` (TOLVEX_QSA_KV_BF16),
// `prefill_fused` (TOLVEX_PREFILL_UNFUSED), `moe_no_atomic` (TOLVEX_MOE_ATOMIC),
// `moe_down_no_atomic`. The readers refuse no value as malformed (text without
// digits reads as 0); the program refuses such text for the numeric switches
// at start-up (check_switch_numbers below). The three refusals (union,
// paging, MTP) print their line and construction goes on.
//
// Everything here reads through an `os::EnvSource`, so tests pass a MapEnv.
#pragma once

#include <cstdint>
#include <string>

#include "core/hparams.h"
#include "platform/env.h"

namespace tolvex {

struct GpuSwitches {
  // Indexer (sparse-attention key selection).
  bool index_f32 = false;
  bool index_fused2 = false;
  bool index_stream_select = false;
  bool index_score64 = true;
  bool index_sel2p = true;
  // Sparse attention and its KV cache.
  bool qsa_dense = false;
  bool kv_f32 = true;
  bool qsa_wmma = false;
  bool qsa_wmma_btv = false;
  bool qsa_wmma6 = false;
  bool qsa_union = false;
  bool qsa_loop = false;
  bool qsa_global_v = false;
  // Prefill pass and hyper-connection writes.
  bool prefill_fused = true;
  bool gr_bf16 = false;
  bool gr_scatter_norm = false;
  bool gr_scat4 = false;
  // MoE MLP.
  bool moe_no_atomic = true;
  bool moe_down_no_atomic = true;
  bool moe_naive = false;
  int32_t moe_naive_max = 16;
  bool moe_ordered = false;
  bool moe_host_route = false;
  bool moe_untiled = false;
  bool moe_fp32_io = false;
  bool moe_up_legacy = false;
  bool moe_up_no_table = false;
  bool moe_down_no_table = false;
  bool moe_reduce_old = false;
  bool moe_pairs_bf16 = false;
  bool moe_q4w = true;
  bool moe_lt = false;
  // The bf16 expert route chosen by default past the GEMV route (neither
  // TOLVEX_MOE_Q4W nor TOLVEX_MOE_LT set, on a CPU where it is the faster one).
  bool moe_lt_auto = false;
  // Whether the bf16 expert route may run for batches of up to `cap` rows
  // (its buffers exist, and a batch keeps its state across the layers).
  bool moe_lt_reachable(int64_t cap) const {
    return (moe_lt && !moe_q4w) || (moe_lt_auto && int64_t(moe_naive_max) < cap);
  }
  bool pp_moe_out = false;
  bool moe_lt_bf16 = false;
  bool moe_lt_cmp = false;
  bool moe_lt_ovl = false;
  int32_t moe_lt_min = 4096;
  // Gated delta net.
  bool gdn_loop = false;
  bool gdn_nosplit = false;
  bool gdn_nostrip = false;
  bool gdn_stream = false;
  int32_t gdn_window_chunks = 4;
  bool gdn_wave = false;
  bool gdn_pipe = false;
  bool gdn_pipe2 = false;
  bool gdn_fused = false;
  bool gdn_ut5 = false;
  bool ngram_legacy_gdn = false;
  // KV pool.
  bool kv_zero = false;
  // MTP draft head (the two int fields are read only when the head is enabled)
  // and the speculative drivers.
  int32_t mtp_norm = 1;  // 1 "branch", 0 "full"
  int32_t mtp_hagg = 1;  // 1 "branch", 0 "sum"
  // The head's batched ingest: key-only attention (TOLVEX_MTP_KVO_QSA not
  // exactly "0"), the rest of the layer after its attention (level 0 with
  // TOLVEX_MTP_KVO_REST not exactly "0", else 4; TOLVEX_MTP_REST_LVL when 0 or
  // more), both forced to the whole layer by TOLVEX_MTP_INGEST_FULL; scoring
  // by SGEMM (TOLVEX_MTP_INDEX_SGEMM set); the digest line after every ingest
  // (TOLVEX_MTP_HASH set).
  bool mtp_kvo_qsa = true;
  bool mtp_kvo_rest = true;
  int32_t mtp_rest_lvl = -1;
  bool mtp_index_sgemm = false;
  bool mtp_hash = false;
  bool draft_desync = true;
  int32_t draft_vocab = 0;
  int32_t fork_dump = 0;
  bool ngram_legacy_final = false;
  // Diagnostics.
  bool debug = false;
  bool perf = false;
  bool prof = false;
  bool ple_loop = false;
};

// The switches of the matrix products, read once into the context every
// product receives; no product looks at the environment itself, so products
// of different contexts (models, tests) follow their own switches.
struct ProductSwitches {
  int32_t gemvmr_maxp = 24;    // TOLVEX_GEMVMR_MAXP: most rows a v2 multi-row product takes (a round: all its rows)
  bool no_gemvmr = false;      // TOLVEX_NO_GEMVMR set: the multi-row products decline every call
  // TOLVEX_GEMVMR_ROWS: most rows the multi-row products of bf16, q4cp, q8g32 and
  // q8g64 weights take (past 8 in chunks of at most 8; below 8 counts as 8);
  // -1 (unset): the measured default of the CPU (gemvmr_rows()).
  int32_t gemvmr_rows = -1;
  bool gemm_rb = false;        // TOLVEX_GEMM_RB set: the rocBLAS route of the bf16 GEMM
  bool q6g_splitk = true;      // TOLVEX_Q6G_SPLITK not exactly "0": the q6g64 split-K route
  bool q6g_row256 = false;     // TOLVEX_Q6G_ROW256 set and not exactly "0": 256 lanes a long q6g64 row
  bool brow_r = true;          // TOLVEX_BROW_R: off when its first character is '0'
  bool gemm_dbg = false;       // TOLVEX_GEMM_DBG set
  bool gemm_wmma = false;      // TOLVEX_GEMM_WMMA set: own WMMA kernels for the listed shapes
  bool gemm_no_k64 = false;    // TOLVEX_GEMM_NO_K64 set
  bool gemm_d9_old = false;    // TOLVEX_GEMM_D9_OLD set
  bool gemm_k64 = false;       // the K64 two-launch path and its scratch (gemm_k64_rule)
  int32_t dense_lut_minp = 1024;  // TOLVEX_DENSE_LUT_MINP
  // TOLVEX_DENSE_LUT_MAXP_D3 / _D9 / _DZ / _DQ: 0 keeps the shape off the LUT route.
  int32_t dense_lut_maxp_d3 = 0, dense_lut_maxp_d9 = 0, dense_lut_maxp_dz = 0, dense_lut_maxp_dq = 0;
};
ProductSwitches read_product_switches(const os::EnvSource& env = os::process_env());

// The K64 scratch rule of the GEMM routes, shared by the products, the buffer
// plan and the arena estimate: TOLVEX_GEMM_WMMA set, TOLVEX_GEMM_NO_K64 and
// TOLVEX_GEMM_RB unset, TOLVEX_GEMM_SPLITK not exactly "0".
bool gemm_k64_rule(const os::EnvSource& env = os::process_env());

// Reads every switch of the record in the constructor's order (the MTP pair
// excepted). Applies no refusal rule.
GpuSwitches read_gpu_switches(const os::EnvSource& env = os::process_env());

// Union rule: the union route keeps 16-bit block ids, so above 256K tokens it
// is turned off. Returns the line to print ("" when nothing changed).
std::string apply_union_rule(GpuSwitches& sw, int32_t maxctx);

// TOLVEX_MTP_NORM / TOLVEX_MTP_HAGG and the ingest's switches, read only once
// the head is enabled.
void read_mtp_switches(GpuSwitches& sw, const os::EnvSource& env = os::process_env());

// The ingest's rest level: the steps of the head's layer after its attention
// (0 none, 1 attention-side write, 2 + MLP-side read, 3 + MoE, 4 + MLP-side
// write).
int32_t mtp_rest_level(const GpuSwitches& sw);

// The concurrent-prefill chunk the front end sets before the model is built
// (0 when it set none).
extern int32_t conc_prefill_chunk;

// The prefill chunk in rows for `maxctx`: the concurrent-prefill chunk when
// one is set, else TOLVEX_PREFILL_CHUNK when it is a count below maxctx, else
// maxctx when that variable is set, else min(maxctx, 8192).
// Defaults of the batched MoE layer's route switches for the CPU the engine
// runs on (measured per class of CPU; moe/moe_routes.cpp): the largest batch
// of the GEMV route, whether the bf16 expert route takes the batches past it,
// and that route's smallest batch.
constexpr int32_t kMoeNaiveMaxEvery = 1 << 30;  // every batch the engine makes
struct MoeRouteDefaults {
  int32_t naive_max = 16;
  bool bf16_route = false;
  int32_t bf16_min = 4096;
};
MoeRouteDefaults moe_route_defaults();

struct Switches;
int32_t prefill_chunk_size(int32_t maxctx, int32_t conc_chunk, const Switches& sw);

struct BatchLimits {
  int32_t maxbatch = 0;      // the prefill chunk
  int32_t maxbatch_cap = 0;  // the most rows any batched pass takes
};
BatchLimits batch_limits(int32_t maxctx, int32_t conc_chunk, const Switches& sw);

// Paging rule applied to TOLVEX_KV_PAGED: paging with the bf16 cache needs the
// WMMA route without WMMA6, unless attention is dense.
struct KvPaging {
  bool paged = false;
  int32_t mode = 0;     // the accepted value of TOLVEX_KV_PAGED (2: scrambled FIFO)
  std::string message;  // the refusal line, "" when none
};
KvPaging kv_paging_rule(const Switches& sw);

// MTP rule: with "mtp.fc_hidden.weight" in the store, the head needs the
// default MoE route (non-atomic, tiled, device routing, bf16 I/O).
bool mtp_allowed(const GpuSwitches& sw);

// Switches of the layers' routes and of the model's run that were once
// looked up when first used; read with the rest of the record, so nothing
// above the record reads the environment.
struct RunSwitches {
  // Batched hyper-connection routes.
  bool hc_mixsplit = true;   // TOLVEX_HC_MIXSPLIT not exactly "0"
  bool combine_cs = true;    // TOLVEX_COMBINE_CS not exactly "0"
  bool hc_fuse = true;       // TOLVEX_HC_FUSE not exactly "0"
  bool hc_inj_fuse = true;   // TOLVEX_HC_INJ_FUSE not exactly "0"
  bool gr_scat_v2 = false;   // TOLVEX_GR_SCAT_V2 set and not exactly "0"
  bool gr_scat_t8 = false;   // TOLVEX_GR_SCAT_T8 set
  bool scat_t1 = true;       // TOLVEX_SCAT_T1 not exactly "0"
  bool hc_norhat = false;    // TOLVEX_HC_NORHAT set and not exactly "0"
  bool vgdump = false;       // TOLVEX_VGDUMP set
  // Batched MoE layer.
  bool moe_sg_fuse = true;     // TOLVEX_MOE_SG_FUSE not exactly "0"
  bool moe_sort = false;       // TOLVEX_MOE_SORT set and not exactly "0"
  bool moe_mt = true;          // TOLVEX_MOE_MT not exactly "0"
  bool w4b_pairs_f16 = true;   // TOLVEX_W4B_PAIRS_F16 not exactly "0"
  bool v2_pairs_f16 = true;    // TOLVEX_V2_PAIRS_F16 not exactly "0"
  bool router_w32 = true;      // TOLVEX_ROUTER_W32 not exactly "0"
  bool moe_union_log = false;  // TOLVEX_MOE_UNION_LOG set
  bool moe_topids_dump_set = false;  // TOLVEX_MOE_TOPIDS_DUMP set
  std::string moe_topids_dump;       // its value
  // Attention layers.
  bool gdn_convl2 = true;      // TOLVEX_GDN_CONVL2 not exactly "0"
  bool iproj_sgemm = false;    // TOLVEX_IPROJ_SGEMM set
  bool iproj_gemv = true;      // TOLVEX_IPROJ_GEMV not exactly "0"
  bool qsa_gate_bf16 = true;   // TOLVEX_QSA_GATE_BF16 not exactly "0"
  // Decode step, graphs and the draft head's lm_head.
  bool nograph = false;        // TOLVEX_NOGRAPH set
  bool timing = false;         // TOLVEX_TIME set
  bool draft_lm_q4 = true;     // TOLVEX_DRAFT_LM_Q4 not exactly "0"
  bool argmax_old = false;     // TOLVEX_ARGMAX_OLD set: the one-block argmax
  // Rotary tables.
  bool vbase = true;           // TOLVEX_VBASE not exactly "0"
  // Verify graphs of the speculative rounds (read once here, diagnostics
  // included, so a run's graphs follow one setting throughout).
  bool vgraph = true;          // TOLVEX_VGRAPH not exactly "0"
  bool vgraph_dbg = false;     // TOLVEX_VGRAPH_DBG set: graphs also under TOLVEX_DEBUG
  int32_t vgraph_segs = 999;   // TOLVEX_VGRAPH_SEGS (atol): no segment captured past this many
  bool vgraph_nolaunch = false;  // TOLVEX_VGRAPH_NOLAUNCH set: drop new graphs, stay eager
  bool vgraph_noemb = false;   // TOLVEX_VGRAPH_NOEMB set: embedding left out of segment 0
  bool vgraph_nogdn = false;   // TOLVEX_VGRAPH_NOGDN set: layers before the first attention layer left out
  bool vgraph_nople = false;   // TOLVEX_VGRAPH_NOPLE set: PLE block left out of segment 0
  // Attention diagnostics that keep the verify graphs off.
  bool vct_check = false;      // TOLVEX_VCT_CHECK set
  bool attn_hash = false;      // TOLVEX_ATTN_HASH set
  bool vct_tailzero = false;   // TOLVEX_VCT_TAILZERO set
  std::string mrope_dump_path; // TOLVEX_MROPE_DUMP ("" when unset)
  // KV pages: which regions TOLVEX_KV_ZERO's letters name.
  std::string kv_zero_letters;
  // The n-gram drafter's lengths.
  int32_t ngram_match = 8;     // TOLVEX_NGRAM_MATCH: below 5 becomes 4, at most 64
  int32_t ngram_min = 8;       // TOLVEX_NGRAM_MIN: below 2 becomes 1, at most 64
  int32_t ngram_max = 64;      // TOLVEX_NGRAM_MAX: below 2 becomes 1, at most 64
  // The chain drivers' verify chunk (TOLVEX_NGRAM_CHUNK): unset 16; a leading
  // integer v > 0 fixes min(v, 64); 0 (or no leading digits) verifies each
  // draft whole; v < 0 is 16.
  int32_t ngram_chunk = 16;
  bool ngram_chunk_fixed = false;
  bool ngram_whole = false;
  // The speculative drivers time their rounds and take plain steps while no
  // draft length pays (TOLVEX_SPEC_COSTS: off when set and its number is 0;
  // then they always draft, with the fixed cost model of the adaptation).
  bool spec_costs = true;
  // The greedy drivers decide from the fixed table of round costs the
  // sampled drivers use (fixed_round_costs) instead of timing their rounds
  // (TOLVEX_SPEC_COSTS_FIXED: on when set and its number is not 0): which
  // rounds draft, the probes and the server's stand-asides then follow the
  // tokens alone, never the machine's load.
  bool spec_costs_fixed = false;
  // The sampling drivers' device top-k path.
  bool sms_gpu = true;         // TOLVEX_SMS_GPU: off when set and its number is 0
  bool sms_check = false;      // TOLVEX_SMS_CHECK set: dense cross-check of every sparse row
  // The arena's slack and cap in GiB (a value that is not a finite,
  // non-negative number counts as 0, with a line saying so).
  double arena_slack_gb = 4.0;   // TOLVEX_ARENA_SLACK_GB
  bool arena_slack_set = false;  // TOLVEX_ARENA_SLACK_GB set (else the slack follows the estimate)
  double arena_cap_gb = 95.0;    // TOLVEX_ARENA_CAP_GB
};

// Verify-graph split rule: the parts TOLVEX_VGRAPH_NOEMB, _NOGDN and _NOPLE
// move out of the first verify segment run eagerly after it, so the forward
// stays in order only when every part moved out follows every part left in:
// none, NOGDN with NOPLE, or all three. Any other set is refused: the three
// are cleared and the returned line says so ("" when accepted).
std::string apply_vgraph_split_rule(RunSwitches& rs);

RunSwitches read_run_switches(const os::EnvSource& env = os::process_env());

// Switches of the whole process, read once at program start (weights/globals.h
// keeps the process environment's values); later changes of the environment
// have no effect on them.
struct EngineSwitches {
  bool kprof = false;       // TOLVEX_KPROF: on when set, unless exactly "0"
  bool argmax_old = false;  // TOLVEX_ARGMAX_OLD: on when set
  int32_t rckpt_max = 8;    // TOLVEX_RCKPT_MAX: below 1 gives 0
  bool rckpt_on = true;     // TOLVEX_RCKPT: unset or non-zero; off whenever rckpt_max is 0
  int32_t rckpt_min = 4096; // TOLVEX_RCKPT_MIN: fewest prompt tokens for a checkpoint
  bool arena_debug = false; // TOLVEX_ARENA_DEBUG set: one line per arena allocation
};
EngineSwitches read_engine_switches(const os::EnvSource& env);

// The whole record.
struct Switches : GpuSwitches {
  ProductSwitches products;
  RunSwitches run;
  // Values as read, for the rules of the plan and the arena estimate.
  int32_t kv_paged_value = 0;    // TOLVEX_KV_PAGED (leading digits)
  int64_t kv_pool_tokens = 0;    // TOLVEX_KV_POOL_TOKENS
  int32_t parallel = 0;          // TOLVEX_PARALLEL
  bool prefill_chunk_set = false;  // TOLVEX_PREFILL_CHUNK
  int32_t prefill_chunk = 0;
  int32_t tail_slack = 0;        // TOLVEX_PREFILL_TAIL_SLACK, below 1 counts as 0
  bool index_bf16_set = false;   // TOLVEX_INDEX_BF16 set
  bool index_f16 = true;         // TOLVEX_INDEX_F16 not exactly "0"
  bool index_oldsel = false;     // TOLVEX_INDEX_OLDSEL set
  bool qsa_wmma6_set = false;    // TOLVEX_QSA_WMMA6 set (whatever BTV says)
  bool qsa_union_set = false;    // TOLVEX_QSA_UNION set (whatever BTV says)
  bool moe_lt_set = false;       // TOLVEX_MOE_LT set (whatever TOLVEX_MOE_Q4W says)
  int32_t gdn_window_value = 4;  // TOLVEX_GDN_WINDOW_CHUNKS as read, default 4
  bool gemm_rb = false;          // TOLVEX_GEMM_RB set (at reading time)
  bool gemm_splitk = true;       // TOLVEX_GEMM_SPLITK not exactly "0"
  bool pairs_f16 = true;         // moe_w4_pairs_f16_enabled for the shape
  bool mrope_dump = false;       // TOLVEX_MROPE_DUMP set
  int64_t pad_batch = 0;         // TOLVEX_PAD_BATCH bytes
};

// How the weight loader treats a GGUF language model: read from TOLVEX_GGUF,
// TOLVEX_GGUF_DENSE and TOLVEX_GGUF_EXPERTS, and set by the front end for a
// ".gguf" base path (that path, dense on). The store keeps its own copy
// (WeightStore::gguf); the dense check and the upload refuse from it.
struct GgufLoadOptions {
  std::string first_shard;   // TOLVEX_GGUF: the GGUF file; empty: none
  bool dense = false;        // TOLVEX_GGUF_DENSE set, non-empty and not exactly "0"
  bool experts_off = false;  // TOLVEX_GGUF_EXPERTS exactly "0": the experts come from the container
};
GgufLoadOptions read_gguf_load_options(const os::EnvSource& env = os::process_env());

// Reads the whole record at one moment. The MTP pair (read_mtp_switches) is
// left at its defaults: it is read only once the head is enabled.
Switches read_switches(const ModelHparams& hp, const os::EnvSource& env = os::process_env());

// Whether the MoE route keeps its gate/up pair outputs (`d_guvb`) as f16
// instead of f32; only that buffer's element width (2 or 4 bytes) depends on
// it. False when TOLVEX_W4B_PAIRS_F16 or TOLVEX_V2_PAIRS_F16 is exactly "0",
// when TOLVEX_MOE_Q4W starts with '0', when any of TOLVEX_MOE_NAIVE,
// TOLVEX_MOE_ATOMIC, TOLVEX_MOE_HOST_ROUTE, TOLVEX_MOE_ORDERED,
// TOLVEX_MOE_UNTILED, TOLVEX_GGUF is set, or when TOLVEX_MOE_NAIVE_MAX is
// above 16; otherwise true exactly when top-k is 10 and the expert width is a
// multiple of 64. The no-argument form reads the process environment on every
// call.
bool moe_w4_pairs_f16_enabled();
bool moe_w4_pairs_f16_enabled(const ModelHparams& hp, const os::EnvSource& env);

// The switches whose value is a number (counts, limits, sizes, and the on/off
// switches read as a leading integer such as TOLVEX_SPEC_CHAIN). Their readers
// take the leading number of any text, so a mistake such as
// TOLVEX_SPEC_CHAIN=yes would quietly read as 0; the program checks them all
// once at start-up instead. A set, non-empty value must be wholly a number
// (`decimal`: a finite decimal number; otherwise an optional sign and decimal
// digits within 64 bits). The empty value keeps the meaning its reader gives
// it. Switches whose value is a word, a path or a mere presence are not
// listed: any text is accepted there.
enum class SwitchNumber { integer, decimal };
struct NumericSwitch {
  const char* name;
  SwitchNumber kind;
};
extern const NumericSwitch kNumericSwitches[];
extern const size_t kNumericSwitchCount;

// Whether `text` is a value a numeric switch of this kind accepts (see above).
bool switch_number_ok(const char* text, SwitchNumber kind);

// The refusal line for the first listed switch whose value is not a number
// ("TOLVEX_SPEC_CHAIN: expected a whole number, got \"yes\"\n"), or "" when
// every one is well formed. The program ends with status 2 on a line.
std::string check_switch_numbers(const os::EnvSource& env = os::process_env());

// The checkpoint and snapshot stores' switches, read once at server start-up.
// TOLVEX_RCKPT, TOLVEX_RCKPT_MAX and TOLVEX_RCKPT_MIN are the engine's
// (EngineSwitches, weights/globals.h): they are read at program start.
struct SnapSwitches {
  bool rckpt_sync = false;   // TOLVEX_RCKPT_SYNC set: synchronous copies, no pre-allocation
  bool rckpt_hash = false;   // TOLVEX_RCKPT_HASH set: each save prints a hash line
  bool cut_inpass = true;    // TOLVEX_CUT_INPASS not exactly "0": the last cut may be taken in the pass
  // The snapshot store; an empty dir means snapshots are off.
  std::string kvsnap_dir = "data/kvsnap";       // TOLVEX_KVSNAP_DIR; TOLVEX_KVSNAP exactly "0" clears it
  uint64_t kvsnap_cap_bytes = 21474836480ull;   // TOLVEX_KVSNAP_MAX_GB x 2^30 (0 clears dir)
  uint64_t kvsnap_min_tokens = 4096;            // TOLVEX_KVSNAP_MIN
  uint64_t kvsnap_queue_bytes = 1073741824ull;  // max(TOLVEX_KVSNAP_QUEUE_MB, 64) x 2^20
  // Lines for values that were refused (a negative or unrepresentable cap
  // turns snapshots off; a negative minimum keeps the default), "" when none.
  std::string message;
};
SnapSwitches read_snap_switches(const os::EnvSource& env = os::process_env());

}  // namespace tolvex

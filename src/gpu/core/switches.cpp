/*
 * Turns environment text into switch values and applies the rules that tie switches to each other
 * and to the context size. read_switches builds the main record by running the GPU, product, run
 * and pair-width readers on one source; the MTP, engine, snapshot and GGUF readers are called
 * apart from it. The rules for union, paging and the verify-graph split work on values already
 * read and hand back a line instead of printing it. The prefill chunk rule feeds the batch limits.
 * The number check at the end walks its own table of names, so a numeric switch is checked only if
 * it is listed there.
 */
#include "core/switches.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvex {

// The chunk and batch rules below take this value as an argument and do not read the global
// themselves.
int32_t conc_prefill_chunk = 0;

// Statement order matters here: several fields are computed from fields set earlier in the
// function, so moving a line can make it see a default instead of the value read. The MTP fields
// keep their defaults until read_mtp_switches fills them.
GpuSwitches read_gpu_switches(const os::EnvSource& env) {
  using namespace os;
  GpuSwitches s;
  auto set = [&](const char* n) { return env_set(n, env); };

  // Indexer. TOLVEX_INDEX_BF16 is only consulted when TOLVEX_INDEX_F32 is unset.
  if (set("TOLVEX_INDEX_F32")) {
    s.index_f32 = true;
  } else {
    // The bf16 switch selects f32 only by being exactly "0"; with both variables unset the indexer
    // stays off f32.
    s.index_f32 = env_equals("TOLVEX_INDEX_BF16", "0", env);
  }
  s.index_fused2 = set("TOLVEX_INDEX_FUSED2");
  s.index_stream_select = set("TOLVEX_INDEX_STREAM_SELECT");
  s.index_score64 = env_unless_zero("TOLVEX_INDEX_SCORE64", true, env);
  s.index_sel2p = env_unless_zero("TOLVEX_INDEX_SEL2P", true, env);

  // Sparse attention. BTV needs both the bf16 cache and WMMA; WMMA6 and the
  // union route are variants of BTV and are not even read without it.
  s.qsa_dense = set("TOLVEX_QSA_DENSE");
  const bool kv_bf16 = set("TOLVEX_QSA_KV_BF16");
  s.kv_f32 = !kv_bf16;
  s.qsa_wmma = set("TOLVEX_QSA_WMMA");
  // Three variables must agree: TOLVEX_QSA_WMMA_BTV without the bf16 cache or without
  // TOLVEX_QSA_WMMA leaves this false, and the two variants below then keep their false defaults.
  s.qsa_wmma_btv = kv_bf16 && s.qsa_wmma && set("TOLVEX_QSA_WMMA_BTV");
  if (s.qsa_wmma_btv) {
    s.qsa_wmma6 = set("TOLVEX_QSA_WMMA6");
    // Once BTV is on, the union route is on by default and needs "0" to turn it off, whereas WMMA6
    // has to be asked for.
    s.qsa_union = env_unless_zero("TOLVEX_QSA_UNION", true, env);
  }

  s.prefill_fused = !set("TOLVEX_PREFILL_UNFUSED");
  // Needs prefill_fused from the line above: with TOLVEX_PREFILL_UNFUSED set, TOLVEX_GR_BF16 has
  // no effect. When it does hold, it also forces the scatter norm on in the next line, whatever
  // that switch's own variable says.
  s.gr_bf16 = set("TOLVEX_GR_BF16") && s.prefill_fused;
  s.gr_scatter_norm = set("TOLVEX_GR_SCATTER_NORM") || s.gr_bf16;
  // The down-side flag further on is derived from this one: TOLVEX_MOE_ATOMIC turns both off,
  // while TOLVEX_MOE_DOWN_ATOMIC turns off the down side alone.
  s.moe_no_atomic = !set("TOLVEX_MOE_ATOMIC");

  s.ngram_legacy_gdn = set("TOLVEX_NGRAM_LEGACY_GDN");
  s.ngram_legacy_final = set("TOLVEX_NGRAM_LEGACY_FINAL");

  // Unset means on. Once set, the number decides, so "0" turns it off and "1" keeps it on.
  s.draft_desync = set("TOLVEX_DRAFT_DESYNC") ? env_int("TOLVEX_DRAFT_DESYNC", 0, env) != 0 : true;
  s.draft_vocab = env_int("TOLVEX_DRAFT_VOCAB", 0, env);
  s.fork_dump = env_int("TOLVEX_FORK_DUMP", 0, env);

  s.debug = set("TOLVEX_DEBUG");
  s.perf = set("TOLVEX_PERF");
  s.qsa_loop = set("TOLVEX_QSA_LOOP");
  s.qsa_global_v = set("TOLVEX_QSA_GLOBAL_V");

  // MoE group.
  s.moe_down_no_atomic = s.moe_no_atomic && !set("TOLVEX_MOE_DOWN_ATOMIC");
  s.moe_naive = set("TOLVEX_MOE_NAIVE");
  // Fetched once so that the GEMV limit, the automatic route and its smallest batch all come from
  // the same set of defaults.
  const MoeRouteDefaults moe_defaults = moe_route_defaults();
  s.moe_naive_max = env_int("TOLVEX_MOE_NAIVE_MAX", moe_defaults.naive_max, env);
  s.moe_ordered = set("TOLVEX_MOE_ORDERED");
  s.moe_host_route = set("TOLVEX_MOE_HOST_ROUTE");
  s.moe_untiled = set("TOLVEX_MOE_UNTILED");
  s.moe_fp32_io = set("TOLVEX_MOE_FP32_IO");
  s.moe_up_legacy = set("TOLVEX_MOE_UP_LEGACY");
  s.moe_up_no_table = set("TOLVEX_MOE_UP_NO_TABLE");
  s.moe_down_no_table = set("TOLVEX_MOE_DOWN_NO_TABLE");
  s.moe_reduce_old = set("TOLVEX_MOE_REDUCE_OLD");
  s.moe_pairs_bf16 = set("TOLVEX_MOE_PAIRS_BF16");
  // Only the first character is tested: "0x" turns the LUT route off too.
  s.moe_q4w = !env_starts_with_zero("TOLVEX_MOE_Q4W", env);
  // The LUT route wins: as moe_q4w is on by default, TOLVEX_MOE_LT=1 alone gives false here, and
  // it takes TOLVEX_MOE_Q4W=0 as well to get true.
  s.moe_lt = set("TOLVEX_MOE_LT") && !s.moe_q4w;
  // Either switch set is an explicit choice of the expert routes.
  s.moe_lt_auto = moe_defaults.bf16_route && !set("TOLVEX_MOE_Q4W") && !set("TOLVEX_MOE_LT");
  s.pp_moe_out = set("TOLVEX_PP_MOE_OUT");
  s.moe_lt_bf16 = set("TOLVEX_MOE_LT_BF16");
  s.moe_lt_cmp = set("TOLVEX_MOE_LT_CMP");
  s.moe_lt_ovl = set("TOLVEX_MOE_LT_OVL");
  // Has to follow moe_lt_auto, which picks the default. Setting TOLVEX_MOE_Q4W or TOLVEX_MOE_LT
  // clears that flag, so the default goes back to 4096 even where the CPU's own minimum differs.
  s.moe_lt_min = env_int("TOLVEX_MOE_LT_MIN", s.moe_lt_auto ? moe_defaults.bf16_min : 4096, env);

  // Gated delta net (TOLVEX_GR_SCAT4 sits between FUSED and UT5 in the order).
  s.gdn_loop = set("TOLVEX_GDN_LOOP");
  s.gdn_nosplit = set("TOLVEX_GDN_NOSPLIT");
  s.gdn_nostrip = set("TOLVEX_GDN_NOSTRIP");
  s.gdn_stream = set("TOLVEX_GDN_STREAM");
  // The numbers are the default, the lowest value kept, the value used below that, and the upper
  // limit: unset gives 4, while 0 or a negative count gives 1.
  s.gdn_window_chunks = env_int_limited("TOLVEX_GDN_WINDOW_CHUNKS", 4, 2, 1, INT32_MAX, env);
  s.gdn_wave = set("TOLVEX_GDN_WAVE");
  s.gdn_pipe = set("TOLVEX_GDN_PIPE");
  s.gdn_pipe2 = set("TOLVEX_GDN_PIPE2");
  s.gdn_fused = set("TOLVEX_GDN_FUSED");
  s.gr_scat4 = set("TOLVEX_GR_SCAT4");
  s.gdn_ut5 = set("TOLVEX_GDN_UT5");

  s.ple_loop = set("TOLVEX_PLE_LOOP");
  s.prof = set("TOLVEX_PROF");
  s.kv_zero = set("TOLVEX_KV_ZERO");
  return s;
}

// The limit is inclusive: 262144 tokens keep the union route and 262145 turn it off. Only that
// flag changes; BTV and the cache type stay as read. The context size must be final before the
// call, since a larger one later would not be checked again.
std::string apply_union_rule(GpuSwitches& sw, int32_t maxctx) {
  if (sw.qsa_union && maxctx > 256 * 1024) {
    sw.qsa_union = false;
    return "qsa: disabling TOLVEX_QSA_UNION above 256K because its block ids are uint16\n";
  }
  return "";
}

void read_mtp_switches(GpuSwitches& sw, const os::EnvSource& env) {
  // Any text other than "full", an unset variable included, gives 1; the aggregate switch treats
  // "sum" the same way.
  sw.mtp_norm = os::env_equals("TOLVEX_MTP_NORM", "full", env) ? 0 : 1;
  sw.mtp_hagg = os::env_equals("TOLVEX_MTP_HAGG", "sum", env) ? 0 : 1;
  const bool full = os::env_set("TOLVEX_MTP_INGEST_FULL", env);
  // TOLVEX_MTP_INGEST_FULL outranks both partial modes, so neither of their variables can turn one
  // back on.
  sw.mtp_kvo_qsa = !full && os::env_unless_zero("TOLVEX_MTP_KVO_QSA", true, env);
  sw.mtp_kvo_rest = !full && os::env_unless_zero("TOLVEX_MTP_KVO_REST", true, env);
  // -1 stands for no explicit level, and mtp_rest_level then derives one from mtp_kvo_rest.
  sw.mtp_rest_lvl = os::env_int("TOLVEX_MTP_REST_LVL", -1, env);
  sw.mtp_index_sgemm = os::env_set("TOLVEX_MTP_INDEX_SGEMM", env);
  sw.mtp_hash = os::env_set("TOLVEX_MTP_HASH", env);
}

// An explicit level is returned as it is, with no upper bound applied here. Otherwise the default
// flags give 0, and a cleared mtp_kvo_rest gives 4.
int32_t mtp_rest_level(const GpuSwitches& sw) {
  if (sw.mtp_rest_lvl >= 0) return sw.mtp_rest_lvl;
  return sw.mtp_kvo_rest ? 0 : 4;
}

// With maxctx 32768, a concurrent chunk of 512 gives 512 whatever the variable says. Without one,
// TOLVEX_PREFILL_CHUNK=2048 gives 2048, and leaving it unset gives 8192.
int32_t prefill_chunk_size(int32_t maxctx, int32_t conc_chunk, const Switches& sw) {
  if (conc_chunk > 0) return std::min(conc_chunk, maxctx);
  if (sw.prefill_chunk_set) {
    const int32_t n = sw.prefill_chunk;
    // A set but unusable count means the whole context, not the 8192 default: with maxctx 32768,
    // both 0 and 40000 give 32768. This is why presence is kept apart from the number.
    return (n >= 1 && n < maxctx) ? n : maxctx;
  }
  return std::min(maxctx, 8192);
}

// The cap is the chunk plus the slack, never past the context: a chunk of 8192 with slack 1024
// gives 9216, or 9000 when maxctx is 9000. When the chunk already equals maxctx, slack adds
// nothing.
BatchLimits batch_limits(int32_t maxctx, int32_t conc_chunk, const Switches& sw) {
  BatchLimits b;
  b.maxbatch = prefill_chunk_size(maxctx, conc_chunk, sw);
  const int32_t slack = sw.tail_slack;  // below 1 was read as 0
  // The sum is made in 64 bits because a slack near the 32-bit limit would overflow; the minimum
  // with maxctx brings it back into range before the cast.
  b.maxbatch_cap = static_cast<int32_t>(std::min<int64_t>(int64_t(b.maxbatch) + slack, maxctx));
  return b;
}

// Works on resolved flags, not on the variables. With the default f32 cache or with dense
// attention, any non-zero value is accepted unchanged.
KvPaging kv_paging_rule(const Switches& sw) {
  KvPaging p;
  int32_t v = sw.kv_paged_value;
  if (v != 0 && !sw.kv_f32 && !sw.qsa_dense && (!sw.qsa_wmma || sw.qsa_wmma6)) {
    p.message =
        "[kvpage] TOLVEX_KV_PAGED ignored: with TOLVEX_QSA_KV_BF16, paging needs TOLVEX_QSA_WMMA "
        "(with or without _BTV) and no TOLVEX_QSA_WMMA6 / TOLVEX_QSA_UNION\n";
    v = 0;
  }
  // A refusal has already set v to 0, so the flag and the mode cannot disagree.
  p.paged = v != 0;
  p.mode = v;
  return p;
}

// The second clause does not look at NOEMB, so it accepts both NOGDN with NOPLE and all three
// together. NOEMB alone fails both clauses and is refused. Run this after read_run_switches, which
// stores the three flags as read.
std::string apply_vgraph_split_rule(RunSwitches& rs) {
  const bool ordered = (!rs.vgraph_noemb && !rs.vgraph_nogdn && !rs.vgraph_nople) ||
                       (rs.vgraph_nogdn && rs.vgraph_nople);
  if (ordered) return "";
  // All three are cleared together, since dropping just one could leave another refused set.
  rs.vgraph_noemb = rs.vgraph_nogdn = rs.vgraph_nople = false;
  return "[vgraph] TOLVEX_VGRAPH_NOEMB / _NOGDN / _NOPLE ignored: the parts moved out of the first verify segment "
         "must follow every part left in it (set none, NOGDN with NOPLE, or all three)\n";
}

// Tests the main atomic flag and not the down-side one, so TOLVEX_MOE_DOWN_ATOMIC by itself does
// not rule the head out.
bool mtp_allowed(const GpuSwitches& sw) {
  return sw.moe_no_atomic && !sw.moe_ordered && !sw.moe_host_route && !sw.moe_untiled && !sw.moe_fp32_io;
}

// Works by elimination: each test finds a setting under which some route needs 32-bit pairs or has
// no f16 kernel. The width test near the end compares row sizes: with hidden 2048 and expert width
// 1024, a GEMV row of 2048 f32 values takes 8192 bytes, while a row of 2048 16-bit values holds
// 4096, so f32 is kept.
bool moe_w4_pairs_f16_enabled(const ModelHparams& hp, const os::EnvSource& env) {
  if (os::env_equals("TOLVEX_W4B_PAIRS_F16", "0", env) || os::env_equals("TOLVEX_V2_PAIRS_F16", "0", env))
    return false;
  if (os::env_starts_with_zero("TOLVEX_MOE_Q4W", env)) return false;
  for (const char* name : {"TOLVEX_MOE_NAIVE", "TOLVEX_MOE_ATOMIC", "TOLVEX_MOE_HOST_ROUTE", "TOLVEX_MOE_ORDERED",
                           "TOLVEX_MOE_UNTILED", "TOLVEX_GGUF"})
    if (os::env_set(name, env)) return false;
  // A limit of exactly 16 passes this test but can still be refused by the next one, which looks
  // at whether the variable is set and not at its number.
  if (os::env_set("TOLVEX_MOE_NAIVE_MAX", env) && os::env_int("TOLVEX_MOE_NAIVE_MAX", 0, env) > 16) return false;
  // The bf16 expert route keeps f32 pair rows of max(H, 2F): where it is the
  // class's route past a lowered limit (neither expert-route switch set), the
  // batches it takes need 32-bit pairs.
  if (os::env_set("TOLVEX_MOE_NAIVE_MAX", env) && moe_route_defaults().bf16_route &&
      !os::env_set("TOLVEX_MOE_Q4W", env) && !os::env_set("TOLVEX_MOE_LT", env))
    return false;
  // The GEMV route's gate_up rows (2F f32 a pair) in a buffer of 16-bit pairs
  // of max(H, 2F) each, when its default limit lets large batches through.
  if (!os::env_set("TOLVEX_MOE_NAIVE_MAX", env) && moe_route_defaults().naive_max > 16 &&
      4 * int64_t(hp.expert_width) > std::max<int64_t>(hp.hidden, 2 * int64_t(hp.expert_width)))
    return false;
  // The f16 pair kernels are written for ten routed experts and 64-column groups.
  return hp.top_k == 10 && hp.expert_width % 64 == 0;
}

// Uses the current hparams(), so they must already describe the loaded model when this is called.
bool moe_w4_pairs_f16_enabled() { return moe_w4_pairs_f16_enabled(hparams(), os::process_env()); }

bool gemm_k64_rule(const os::EnvSource& env) {
  return os::env_set("TOLVEX_GEMM_WMMA", env) && !os::env_set("TOLVEX_GEMM_NO_K64", env) &&
         !os::env_set("TOLVEX_GEMM_RB", env) && !os::env_equals("TOLVEX_GEMM_SPLITK", "0", env);
}

// Three kinds of off switch are mixed here, and swapping one for another changes which texts
// count: some fields test presence, some compare with exactly "0", and TOLVEX_BROW_R looks at the
// first character.
ProductSwitches read_product_switches(const os::EnvSource& env) {
  ProductSwitches s;
  // Leading decimal digits (atoi-like); unset or empty keeps the default.
  auto number = [&](const char* name, int32_t unset) {
    // The inner default of 0 is not what an unset variable gets; the caller's own default covers
    // unset and empty.
    return os::env_nonempty(name, env) ? os::env_int(name, 0, env) : unset;
  };
  s.gemvmr_maxp = number("TOLVEX_GEMVMR_MAXP", 24);
  s.no_gemvmr = os::env_set("TOLVEX_NO_GEMVMR", env);
  s.gemvmr_rows = number("TOLVEX_GEMVMR_ROWS", -1);
  s.gemm_rb = os::env_set("TOLVEX_GEMM_RB", env);
  s.q6g_splitk = !os::env_equals("TOLVEX_Q6G_SPLITK", "0", env);
  s.q6g_row256 = os::env_set("TOLVEX_Q6G_ROW256", env) && !os::env_equals("TOLVEX_Q6G_ROW256", "0", env);
  // "00" turns this off, while the same text leaves q6g_splitk on, because that one compares the
  // whole string.
  s.brow_r = !os::env_starts_with_zero("TOLVEX_BROW_R", env);
  s.gemm_dbg = os::env_set("TOLVEX_GEMM_DBG", env);
  s.gemm_wmma = os::env_set("TOLVEX_GEMM_WMMA", env);
  s.gemm_no_k64 = os::env_set("TOLVEX_GEMM_NO_K64", env);
  s.gemm_d9_old = os::env_set("TOLVEX_GEMM_D9_OLD", env);
  // Calls the shared rule instead of combining the fields above, because the rule also depends on
  // TOLVEX_GEMM_SPLITK, which has no field in this struct.
  s.gemm_k64 = gemm_k64_rule(env);
  s.dense_lut_minp = number("TOLVEX_DENSE_LUT_MINP", 1024);
  s.dense_lut_maxp_d3 = number("TOLVEX_DENSE_LUT_MAXP_D3", 0);
  s.dense_lut_maxp_d9 = number("TOLVEX_DENSE_LUT_MAXP_D9", 0);
  s.dense_lut_maxp_dz = number("TOLVEX_DENSE_LUT_MAXP_DZ", 0);
  s.dense_lut_maxp_dq = number("TOLVEX_DENSE_LUT_MAXP_DQ", 0);
  return s;
}

GgufLoadOptions read_gguf_load_options(const os::EnvSource& env) {
  GgufLoadOptions o;
  // The test comes first so that an unset variable never reaches the string assignment, where a
  // null pointer would be undefined behaviour.
  if (os::env_nonempty("TOLVEX_GGUF", env)) o.first_shard = os::env_value("TOLVEX_GGUF", env);
  o.dense = os::env_nonempty("TOLVEX_GGUF_DENSE", env) && !os::env_equals("TOLVEX_GGUF_DENSE", "0", env);
  o.experts_off = os::env_equals("TOLVEX_GGUF_EXPERTS", "0", env);
  return o;
}

namespace {

// A slack or cap must be a finite, non-negative number of GiB; anything else
// counts as 0 (with a line saying so) instead of being cast.
double read_gib(const char* name, double unset_value, const os::EnvSource& env) {
  // An unset variable returns the default without a message; the refusal below gives 0 and not
  // that default, so a mistyped slack does not become 4 GiB.
  if (!os::env_set(name, env)) return unset_value;
  const char* text = os::env_value(name, env);
  double v = os::parse_decimal(text);
  // The finite test is needed because NaN is not below 0 and infinity is not negative, so the
  // comparison alone would let both through.
  if (!std::isfinite(v) || v < 0) {
    std::fprintf(stderr, "arena: %s=%s is not a non-negative number of GiB; using 0\n", name, text);
    return 0.0;
  }
  return v;
}

}  // namespace

// Fields are stored as read, with no rule between them: the verify-graph flags may still form a
// set that apply_vgraph_split_rule refuses, so that rule belongs between this call and their use.
RunSwitches read_run_switches(const os::EnvSource& env) {
  using namespace os;
  RunSwitches s;
  s.hc_mixsplit = env_unless_zero("TOLVEX_HC_MIXSPLIT", true, env);
  s.combine_cs = env_unless_zero("TOLVEX_COMBINE_CS", true, env);
  s.hc_fuse = env_unless_zero("TOLVEX_HC_FUSE", true, env);
  s.hc_inj_fuse = env_unless_zero("TOLVEX_HC_INJ_FUSE", true, env);
  s.gr_scat_v2 = env_unless_zero("TOLVEX_GR_SCAT_V2", false, env);
  s.gr_scat_t8 = env_set("TOLVEX_GR_SCAT_T8", env);
  s.scat_t1 = env_unless_zero("TOLVEX_SCAT_T1", true, env);
  s.hc_norhat = env_unless_zero("TOLVEX_HC_NORHAT", false, env);
  s.vgdump = env_set("TOLVEX_VGDUMP", env);
  s.moe_sg_fuse = !env_equals("TOLVEX_MOE_SG_FUSE", "0", env);
  s.moe_sort = env_set("TOLVEX_MOE_SORT", env) && !env_equals("TOLVEX_MOE_SORT", "0", env);
  s.moe_mt = !env_equals("TOLVEX_MOE_MT", "0", env);
  // These two are the bare switches. moe_w4_pairs_f16_enabled reads the same variables along with
  // many other conditions, so true here does not mean the pairs are f16.
  s.w4b_pairs_f16 = !env_equals("TOLVEX_W4B_PAIRS_F16", "0", env);
  s.v2_pairs_f16 = !env_equals("TOLVEX_V2_PAIRS_F16", "0", env);
  s.router_w32 = !env_equals("TOLVEX_ROUTER_W32", "0", env);
  s.moe_union_log = env_set("TOLVEX_MOE_UNION_LOG", env);
  // Presence is recorded apart from the text, so a set but empty value can still be told from an
  // unset one.
  if (const char* v = env.find("TOLVEX_MOE_TOPIDS_DUMP")) {
    s.moe_topids_dump_set = true;
    s.moe_topids_dump = v;
  }
  s.gdn_convl2 = !env_equals("TOLVEX_GDN_CONVL2", "0", env);
  s.iproj_sgemm = env_set("TOLVEX_IPROJ_SGEMM", env);
  s.iproj_gemv = !env_equals("TOLVEX_IPROJ_GEMV", "0", env);
  s.qsa_gate_bf16 = !env_equals("TOLVEX_QSA_GATE_BF16", "0", env);
  s.nograph = env_set("TOLVEX_NOGRAPH", env);
  s.timing = env_set("TOLVEX_TIME", env);
  s.draft_lm_q4 = !env_equals("TOLVEX_DRAFT_LM_Q4", "0", env);
  s.argmax_old = env_set("TOLVEX_ARGMAX_OLD", env);
  s.vbase = !env_equals("TOLVEX_VBASE", "0", env);
  s.vgraph = !env_equals("TOLVEX_VGRAPH", "0", env);
  s.vgraph_dbg = env_set("TOLVEX_VGRAPH_DBG", env);
  s.vgraph_segs = env_int("TOLVEX_VGRAPH_SEGS", 999, env);
  s.vgraph_nolaunch = env_set("TOLVEX_VGRAPH_NOLAUNCH", env);
  s.vgraph_noemb = env_set("TOLVEX_VGRAPH_NOEMB", env);
  s.vgraph_nogdn = env_set("TOLVEX_VGRAPH_NOGDN", env);
  s.vgraph_nople = env_set("TOLVEX_VGRAPH_NOPLE", env);
  s.vct_check = env_set("TOLVEX_VCT_CHECK", env);
  s.attn_hash = env_set("TOLVEX_ATTN_HASH", env);
  s.vct_tailzero = env_set("TOLVEX_VCT_TAILZERO", env);
  if (const char* v = env_value("TOLVEX_MROPE_DUMP", env)) s.mrope_dump_path = v;
  // The same variable also sets kv_zero in the GPU record; that flag says it is present, this
  // string keeps its letters.
  if (const char* v = env_value("TOLVEX_KV_ZERO", env)) s.kv_zero_letters = v;
  // A match length of 3 becomes 4 and one of 100 becomes 64; the next two lengths share the upper
  // limit but turn anything below 2 into 1.
  s.ngram_match = env_int_limited("TOLVEX_NGRAM_MATCH", 8, 5, 4, 64, env);
  s.ngram_min = env_int_limited("TOLVEX_NGRAM_MIN", 8, 2, 1, 64, env);
  s.ngram_max = env_int_limited("TOLVEX_NGRAM_MAX", 64, 2, 1, 64, env);
  // Parsed only when set, so the field's default survives an unset variable.
  if (const char* v = env_value("TOLVEX_SMS_GPU", env)) s.sms_gpu = parse_int64(v) != 0;
  s.sms_check = env_set("TOLVEX_SMS_CHECK", env);
  if (const char* v = env_value("TOLVEX_NGRAM_CHUNK", env)) {
    // strtol returns 0 for text without digits and saturates on overflow, so "abc" selects whole
    // drafts and a huge number ends up as 64.
    const long c = std::strtol(v, nullptr, 10);
    if (c > 0) {
      // The minimum is taken as long, before narrowing, so a count beyond 32 bits cannot wrap. A
      // negative count enters neither branch and keeps the default of 16 with both flags false.
      s.ngram_chunk = int32_t(std::min<long>(c, 64));
      s.ngram_chunk_fixed = true;
    } else if (c == 0) {
      s.ngram_whole = true;
    }
  }
  if (const char* v = env_value("TOLVEX_SPEC_COSTS", env)) s.spec_costs = parse_int64(v) != 0;
  if (const char* v = env_value("TOLVEX_SPEC_COSTS_FIXED", env)) s.spec_costs_fixed = parse_int64(v) != 0;
  s.arena_slack_gb = read_gib("TOLVEX_ARENA_SLACK_GB", 4.0, env);
  // Follows presence, not the number, so a text that read_gib turned into 0 still counts as a
  // slack given by hand.
  s.arena_slack_set = env.find("TOLVEX_ARENA_SLACK_GB") != nullptr;
  s.arena_cap_gb = read_gib("TOLVEX_ARENA_CAP_GB", 95.0, env);
  return s;
}

EngineSwitches read_engine_switches(const os::EnvSource& env) {
  EngineSwitches s;
  s.kprof = os::env_unless_zero("TOLVEX_KPROF", false, env);
  s.argmax_old = os::env_set("TOLVEX_ARGMAX_OLD", env);
  s.rckpt_max = os::env_int("TOLVEX_RCKPT_MAX", 8, env);
  // Zero and negative counts become one value, 0, which the test two lines down uses to turn
  // checkpoints off.
  if (s.rckpt_max < 1) s.rckpt_max = 0;
  s.rckpt_on = !os::env_set("TOLVEX_RCKPT", env) || os::env_int("TOLVEX_RCKPT", 1, env) != 0;
  // Comes after the flag is read, so TOLVEX_RCKPT=1 cannot keep checkpoints on with no room for
  // one.
  if (s.rckpt_max == 0) s.rckpt_on = false;
  s.rckpt_min = os::env_int("TOLVEX_RCKPT_MIN", 4096, env);
  s.arena_debug = os::env_set("TOLVEX_ARENA_DEBUG", env);
  return s;
}

// The shape `hp` matters for one field, pairs_f16; the others depend on the environment alone.
// Several variables are read twice, once resolved by the sub-readers and once raw here, so the
// plan can tell what was asked for from what is in effect.
Switches read_switches(const ModelHparams& hp, const os::EnvSource& env) {
  using namespace os;
  Switches s;
  // Assigns the base part of the record and leaves the fields added by Switches untouched.
  static_cast<GpuSwitches&>(s) = read_gpu_switches(env);
  s.products = read_product_switches(env);
  s.kv_paged_value = env_int("TOLVEX_KV_PAGED", 0, env);
  s.kv_pool_tokens = env_int64("TOLVEX_KV_POOL_TOKENS", 0, env);
  s.parallel = env_int("TOLVEX_PARALLEL", 0, env);
  s.prefill_chunk_set = env_set("TOLVEX_PREFILL_CHUNK", env);
  s.prefill_chunk = env_int("TOLVEX_PREFILL_CHUNK", 0, env);
  // A negative slack would put the batch cap below the chunk itself in batch_limits, so it is
  // raised to 0.
  s.tail_slack = std::max(0, env_int("TOLVEX_PREFILL_TAIL_SLACK", 0, env));
  s.index_bf16_set = env_set("TOLVEX_INDEX_BF16", env);
  s.index_f16 = !env_equals("TOLVEX_INDEX_F16", "0", env);
  s.index_oldsel = env_set("TOLVEX_INDEX_OLDSEL", env);
  s.qsa_wmma6_set = env_set("TOLVEX_QSA_WMMA6", env);
  s.qsa_union_set = env_set("TOLVEX_QSA_UNION", env);
  s.moe_lt_set = env_set("TOLVEX_MOE_LT", env);
  // Kept without the limits used for gdn_window_chunks: "0" stays 0 here, while that field becomes
  // 1.
  s.gdn_window_value = env_int("TOLVEX_GDN_WINDOW_CHUNKS", 4, env);
  s.gemm_rb = env_set("TOLVEX_GEMM_RB", env);
  s.gemm_splitk = !env_equals("TOLVEX_GEMM_SPLITK", "0", env);
  // Looks at the environment again instead of the fields above, so both reads must come from the
  // same `env` to agree.
  s.pairs_f16 = moe_w4_pairs_f16_enabled(hp, env);
  s.mrope_dump = env_set("TOLVEX_MROPE_DUMP", env);
  s.pad_batch = env_int64("TOLVEX_PAD_BATCH", 0, env);
  s.run = read_run_switches(env);
  return s;
}

// The folder is settled first, then the cap, and either can clear it. A later step never fills it
// again, so snapshots turned off stay off. Refusals are appended to one message, so several bad
// values are all reported.
SnapSwitches read_snap_switches(const os::EnvSource& env) {
  using namespace os;
  SnapSwitches s;
  s.rckpt_sync = env_set("TOLVEX_RCKPT_SYNC", env);
  s.rckpt_hash = env_set("TOLVEX_RCKPT_HASH", env);
  s.cut_inpass = !env_equals("TOLVEX_CUT_INPASS", "0", env);
  if (const char* d = env_value("TOLVEX_KVSNAP_DIR", env)) s.kvsnap_dir = d;
  // Tested before the empty-folder case, so turning snapshots off on purpose adds no complaint
  // about the folder.
  if (env_equals("TOLVEX_KVSNAP", "0", env)) {
    s.kvsnap_dir.clear();
  } else if (s.kvsnap_dir.empty()) {
    // Set to nothing: no folder to keep a store in, said as for a folder
    // that cannot be used (TOLVEX_KVSNAP=0 is the way to turn it off).
    s.message += "kvsnap: cannot use TOLVEX_KVSNAP_DIR: disabled (it is empty: it names no folder)\n";
  }
  if (const char* v = env_value("TOLVEX_KVSNAP_MAX_GB", env)) {
    const double gb = parse_decimal(v);
    // 2^34 GiB is the first cap a 64-bit byte count cannot hold.
    if (!(gb >= 0.0) || gb >= 17179869184.0) {
      s.message += std::string("kvsnap: TOLVEX_KVSNAP_MAX_GB=") + v +
                   " is not a cap in GB (negative or too large): snapshots off\n";
      s.kvsnap_dir.clear();
      s.kvsnap_cap_bytes = 0;
    } else {
      // The cast drops any fraction of a byte: 0.5 gives 536870912, while a positive cap smaller
      // than one byte gives 0 and turns snapshots off just as "0" does.
      s.kvsnap_cap_bytes = uint64_t(gb * 1073741824.0);
      if (s.kvsnap_cap_bytes == 0) s.kvsnap_dir.clear();
    }
  }
  if (const char* v = env_value("TOLVEX_KVSNAP_MIN", env)) {
    const int32_t m = parse_int(v);
    // Zero is accepted as a minimum; a negative number would become a huge count when cast to
    // unsigned, so the default stays.
    if (m < 0)
      s.message += std::string("kvsnap: TOLVEX_KVSNAP_MIN=") + v + " is negative: keeping " +
                   std::to_string(s.kvsnap_min_tokens) + " tokens\n";
    else
      s.kvsnap_min_tokens = uint64_t(m);
  }
  if (const char* v = env_value("TOLVEX_KVSNAP_QUEUE_MB", env)) {
    double mb = parse_decimal(v);
    if (!(mb >= 64.0)) mb = 64.0;          // not a number, or below the floor
    if (mb > 1073741824.0) mb = 1073741824.0;  // 1 PiB: beyond any host memory
    // The fraction of a MiB is lost before the shift: 64.9 becomes 64, which is 67108864 bytes. At
    // the upper bound, 2^30 shifted by 20 is 2^50, well within 64 bits.
    s.kvsnap_queue_bytes = uint64_t(mb) << 20;
  }
  return s;
}

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this source. Entry order decides which of several bad values is reported.
const NumericSwitch kNumericSwitches[] = {
    // Model, products and routes.
    {"TOLVEX_GEMVMR_MAXP", SwitchNumber::integer},
    {"TOLVEX_GEMVMR_ROWS", SwitchNumber::integer},
    {"TOLVEX_DENSE_LUT_MINP", SwitchNumber::integer},
    {"TOLVEX_DENSE_LUT_MAXP_D3", SwitchNumber::integer},
    {"TOLVEX_DENSE_LUT_MAXP_D9", SwitchNumber::integer},
    {"TOLVEX_DENSE_LUT_MAXP_DZ", SwitchNumber::integer},
    {"TOLVEX_DENSE_LUT_MAXP_DQ", SwitchNumber::integer},
    {"TOLVEX_MOE_NAIVE_MAX", SwitchNumber::integer},
    {"TOLVEX_MOE_LT_MIN", SwitchNumber::integer},
    {"TOLVEX_GDN_WINDOW_CHUNKS", SwitchNumber::integer},
    {"TOLVEX_PREFILL_CHUNK", SwitchNumber::integer},
    {"TOLVEX_PREFILL_TAIL_SLACK", SwitchNumber::integer},
    {"TOLVEX_PAD_BATCH", SwitchNumber::integer},
    {"TOLVEX_KV_PAGED", SwitchNumber::integer},
    {"TOLVEX_KV_POOL_TOKENS", SwitchNumber::integer},
    {"TOLVEX_VGRAPH_SEGS", SwitchNumber::integer},
    {"TOLVEX_ARENA_SLACK_GB", SwitchNumber::decimal},
    {"TOLVEX_ARENA_CAP_GB", SwitchNumber::decimal},
    // The draft head and the speculative drivers.
    {"TOLVEX_MTP_REST_LVL", SwitchNumber::integer},
    {"TOLVEX_DRAFT_DESYNC", SwitchNumber::integer},
    {"TOLVEX_DRAFT_VOCAB", SwitchNumber::integer},
    {"TOLVEX_FORK_DUMP", SwitchNumber::integer},
    {"TOLVEX_NGRAM_MATCH", SwitchNumber::integer},
    {"TOLVEX_NGRAM_MIN", SwitchNumber::integer},
    {"TOLVEX_NGRAM_MAX", SwitchNumber::integer},
    {"TOLVEX_NGRAM_CHUNK", SwitchNumber::integer},
    {"TOLVEX_NGRAM_GATE", SwitchNumber::integer},
    {"TOLVEX_SMS_GPU", SwitchNumber::integer},
    {"TOLVEX_SPEC_CHAIN", SwitchNumber::integer},
    {"TOLVEX_SPEC_COSTS", SwitchNumber::integer},
    {"TOLVEX_SPEC_COSTS_FIXED", SwitchNumber::integer},
    {"TOLVEX_SPEC_GAMMA", SwitchNumber::integer},
    {"TOLVEX_SPEC_ADAPT_R", SwitchNumber::decimal},
    {"TOLVEX_SPEC_ADAPT_ALPHA", SwitchNumber::decimal},
    {"TOLVEX_SPEC_ADAPT_HYST", SwitchNumber::decimal},
    {"TOLVEX_SPEC_ADAPT_MIN", SwitchNumber::decimal},
    {"TOLVEX_SPEC_ADAPT_MAX", SwitchNumber::decimal},
    // The server, its checkpoints and snapshots.
    {"TOLVEX_PARALLEL", SwitchNumber::integer},
    {"TOLVEX_CONC_PREFILL_CHUNK", SwitchNumber::integer},
    {"TOLVEX_CONC_PREFILL_QUANTUM_MS", SwitchNumber::decimal},
    {"TOLVEX_CONC_RMAX", SwitchNumber::integer},
    {"TOLVEX_CKPT_TOKENS", SwitchNumber::integer},
    {"TOLVEX_RCKPT", SwitchNumber::integer},
    {"TOLVEX_RCKPT_MAX", SwitchNumber::integer},
    {"TOLVEX_RCKPT_MIN", SwitchNumber::integer},
    {"TOLVEX_KVSNAP_MAX_GB", SwitchNumber::decimal},
    {"TOLVEX_KVSNAP_MIN", SwitchNumber::integer},
    {"TOLVEX_KVSNAP_QUEUE_MB", SwitchNumber::decimal},
};
// Computed next to the definition because the header declares the array without a bound, and
// sizeof does not work on that incomplete type.
const size_t kNumericSwitchCount = sizeof(kNumericSwitches) / sizeof(kNumericSwitches[0]);

// Null and empty pass, so unset switches need no special case in the caller. The parsed number is
// thrown away; the readers parse the text again by their own, looser rules.
bool switch_number_ok(const char* text, SwitchNumber kind) {
  if (!text || !*text) return true;
  if (kind == SwitchNumber::decimal) {
    double d = 0;
    return os::parse_whole_decimal(text, d);
  }
  int64_t v = 0;
  return os::parse_whole_int64(text, v);
}

// Stops at the first bad value, so a second mistake shows up only after the first is corrected.
// TOLVEX_PARALLEL=4x, for example, gives TOLVEX_PARALLEL: expected a whole number, got "4x".
std::string check_switch_numbers(const os::EnvSource& env) {
  for (size_t i = 0; i < kNumericSwitchCount; ++i) {
    const NumericSwitch& s = kNumericSwitches[i];
    const char* v = env.find(s.name);
    // Null passes this test, so `v` is a real string when it is joined into the message below.
    if (switch_number_ok(v, s.kind)) continue;
    return std::string(s.name) +
           (s.kind == SwitchNumber::decimal ? ": expected a number, got \"" : ": expected a whole number, got \"") +
           v + "\"\n";
  }
  return {};
}

}  // namespace tolvex

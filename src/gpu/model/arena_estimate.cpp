#include "model/arena_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/switches.h"
#include "model/buffer_plan.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/container.h"

namespace tolvex {
namespace {

constexpr double kGiB = 1073741824.0;

constexpr uint64_t up256(uint64_t x) { return (x + 255) & ~uint64_t(255); }
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Engine constants of the buffer set that are not model hyper-parameters.
constexpr uint64_t kWeightBf16Scratch = 64ull << 20;     // d_wbf16: one weight expanded to bf16
constexpr uint64_t kLibraryScratch = 128ull << 20;       // hipBLASLt workspace and library scratch
constexpr uint64_t kSortScratch = 8ull << 20;            // radix-sort temporary storage
constexpr uint64_t kHeadroom = 3ull << 29;               // 1.5 GiB for the runtime and late buffers
constexpr uint64_t kLogitRows = 65;                      // d_logits_b: up to 65 rows of logits
constexpr uint64_t kVerifyPositions = 9;                 // per-position snapshots for verify rollback
constexpr uint64_t kPageTokens = 256;                    // KV page
constexpr uint64_t kGroupTokens = 4;                     // one indexer key per 4-token group
constexpr uint64_t kScoreRowsMax = 1024;                 // rows of group scores kept at once
constexpr uint64_t kTopkSlots = 16;                      // top-k rows are 16 slots wide
constexpr uint64_t kScanChunk = 64;                      // rows of one gdn split-scan chunk
constexpr uint64_t kMoeTileBytes = 12;                   // sizeof(MoeTile)
constexpr uint64_t kTileRows = 64;                       // rows of one MoE tile
constexpr uint64_t kFusedRowScratch = 256;               // d_hcsc and its rounding
constexpr uint64_t kWord = 256;                          // one int32 word at arena alignment
constexpr int32_t kMaxSlots = 8;

}  // namespace


ArenaSwitches arena_switches(const Switches& s) {
  ArenaSwitches a;
  a.qsa_dense = s.qsa_dense;
  a.kv_bf16 = !s.kv_f32;
  a.index_bf16 = s.index_bf16_set;
  a.qsa_wmma = s.qsa_wmma;
  a.qsa_wmma_btv = s.qsa_wmma_btv;
  a.qsa_wmma6 = s.qsa_wmma6_set;
  a.qsa_union = s.qsa_union_set;
  a.prefill_unfused = !s.prefill_fused;
  a.prefill_chunk_set = s.prefill_chunk_set;
  a.prefill_chunk = s.prefill_chunk;
  a.tail_slack = s.tail_slack;
  a.kv_paged = s.kv_paged_value != 0;
  a.pool_tokens = s.kv_pool_tokens;
  a.parallel = s.parallel;
  a.moe_atomic = !s.moe_no_atomic;
  a.moe_ordered = s.moe_ordered;
  a.moe_host_route = s.moe_host_route;
  a.moe_untiled = s.moe_untiled;
  a.moe_fp32_io = s.moe_fp32_io;
  a.moe_lt = s.moe_lt_set;
  a.moe_lt_cmp = s.moe_lt_cmp;
  a.moe_lt_ovl = s.moe_lt_ovl;
  a.moe_q4w_zero = !s.moe_q4w;
  a.moe_lt_auto = s.moe_lt_auto;
  a.moe_naive_max = s.moe_naive_max;
  a.gdn_nosplit = s.gdn_nosplit;
  a.gdn_loop = s.gdn_loop;
  a.gdn_fused = s.gdn_fused;
  a.gdn_stream = s.gdn_stream;
  a.gdn_pipe = s.gdn_pipe;
  a.gdn_window_chunks = std::max(1, s.gdn_window_value);
  a.index_f16 = s.index_f16;
  a.index_score64 = s.index_score64;
  a.index_sel2p = s.index_sel2p;
  a.index_oldsel = s.index_oldsel;
  a.gemm_wmma = s.products.gemm_wmma;
  a.gemm_no_k64 = s.products.gemm_no_k64;
  a.gemm_rb = s.gemm_rb;
  a.gemm_splitk = s.gemm_splitk;
  a.pairs_f16 = s.pairs_f16;
  a.slack_gb = s.run.arena_slack_gb;
  a.slack_set = s.run.arena_slack_set;
  a.cap_gb = s.run.arena_cap_gb;
  a.concurrent_chunk = conc_prefill_chunk;
  return a;
}

ArenaSwitches read_arena_switches(const ModelHparams& hp, const os::EnvSource& env) {
  return arena_switches(read_switches(hp, env));
}

ArenaEstimate arena_estimate(const ModelHparams& hp, uint64_t tensor_bytes, bool has_mtp_head, int64_t maxctx_in,
                             const ArenaSwitches& sw) {
  ArenaEstimate est;
  uint64_t* t = est.terms;
  const uint64_t maxctx = maxctx_in > 0 ? uint64_t(maxctx_in) : 0;

  // Model shape.
  const uint64_t Lq = uint64_t(hp.n_qsa()), Lg = uint64_t(hp.n_gdn());
  const uint64_t H = uint64_t(hp.hidden), S = uint64_t(hp.hc_streams), M = uint64_t(hp.hc_row());
  const uint64_t r = uint64_t(hp.hc_rank);
  const uint64_t E = uint64_t(hp.n_experts), K = uint64_t(hp.top_k), W = uint64_t(hp.expert_width);
  const uint64_t V = uint64_t(hp.vocab);
  const uint64_t C = uint64_t(hp.gdn_conv_channels()), Z = uint64_t(hp.gdn_z());
  const uint64_t Hv = uint64_t(hp.gdn_value_heads), Kc = uint64_t(hp.gdn_conv_width);
  const uint64_t Hq = uint64_t(hp.qsa_heads), Dh = uint64_t(hp.qsa_head_dim);
  const uint64_t kv = uint64_t(hp.qsa_kv_width());  // Hkv * Dh values per token
  const uint64_t Dr = uint64_t(hp.rope_dims);
  const uint64_t Hi = uint64_t(hp.index_heads), Di = uint64_t(hp.index_dim);
  const uint64_t Ir = uint64_t(hp.index_rows());    // (Hi + 1) * Di
  const uint64_t attn = Hq * Dh;
  // The 16-bit scratch rows (d_xbf16b, d_skx): the gdn/attention outputs and
  // the hidden and expert rows the library and LUT routes convert there.
  const uint64_t wide_bf16 = std::max({Z, attn, H, W});
  // One gdn layer's recurrent state plus its convolution history, in bytes.
  const uint64_t gdn_state = gdn_state_bytes(hp) + gdn_conv_state_bytes(hp);
  const uint64_t ring = ple_ring_bytes(hp);          // d_ring
  // One union block list (or mask): 16-bit ids of the selected groups and the rows' own.
  const uint64_t union_block = 2 * uint64_t(hp.union_capacity());

  // Derived quantities.
  uint64_t chunk;
  if (sw.concurrent_chunk > 0)
    chunk = std::min<uint64_t>(uint64_t(sw.concurrent_chunk), maxctx);
  else if (sw.prefill_chunk_set)
    chunk = (sw.prefill_chunk > 0 && uint64_t(sw.prefill_chunk) < maxctx) ? uint64_t(sw.prefill_chunk) : maxctx;
  else
    chunk = std::min<uint64_t>(maxctx, 8192);
  const uint64_t P = chunk + uint64_t(std::max(0, sw.tail_slack));
  const uint64_t G = K * P;
  const uint64_t m = std::min(P, maxctx);
  bool kv_mode_pages;
  if (sw.qsa_dense)
    kv_mode_pages = true;
  else if (!sw.qsa_wmma_btv)
    kv_mode_pages = !sw.kv_bf16 || sw.qsa_wmma;
  else
    kv_mode_pages = !sw.qsa_wmma6 && !sw.qsa_union;
  const bool paged = sw.kv_paged && kv_mode_pages;
  const uint64_t pool_tokens = sw.pool_tokens > 0 ? uint64_t(sw.pool_tokens) : 0;
  const uint64_t pages = std::max(ceil_div(maxctx, kPageTokens), ceil_div(pool_tokens, kPageTokens)) + 1;
  const uint64_t Q4 = ceil_div(maxctx, kGroupTokens);
  const uint64_t Ck = paged ? pages * kPageTokens : maxctx;
  const uint64_t Cq = paged ? pages * (kPageTokens / kGroupTokens) : Q4;
  const uint64_t D = up256(4 * ceil_div(maxctx, kPageTokens));  // d_ptab
  const bool tiled = !(sw.moe_atomic || sw.moe_ordered || sw.moe_host_route || sw.moe_untiled || sw.moe_fp32_io);
  const bool mtp = tiled && has_mtp_head;
  const uint64_t A = Lq + (mtp ? 1 : 0);
  const bool lt = ((sw.moe_lt && sw.moe_q4w_zero) || (sw.moe_lt_auto && uint64_t(std::max(sw.moe_naive_max, 0)) < P)) &&
                  !sw.moe_atomic && K == 10 && !sw.moe_host_route &&
                  !sw.moe_ordered;
  const bool gdn_split = !(sw.gdn_nosplit || sw.gdn_loop || sw.gdn_fused);
  const bool indexer = !sw.qsa_dense;
  const bool btv = sw.qsa_wmma_btv;

  // 1. The weights.
  t[1] = tensor_bytes;
  // 2. Bf16 weight scratch, gdn scan workspace (one layer's state) and the
  //    PLE-ring part of the in-pass checkpoint.
  t[2] = kWeightBf16Scratch + gdn_state_bytes(hp) + ring;
  // 3. Indexer partial groups per attention slot.
  if (indexer) t[3] = Lq * 4 * Hi * Di;
  // 4. Per gdn layer: state and convolution history, their checkpoint copy,
  //    and the f32 convolution weights.
  t[4] = Lg * (2 * gdn_state + 4 * C * Kc);
  // 5. Device page table.
  if (paged) t[5] = D;
  // 6. Logits of up to 65 rows.
  t[6] = up256(4 * kLogitRows * V);
  // 7. Split-scan workspace per 64-row chunk: per value head one state matrix,
  //    and the chunk's triangular system with its extra column.
  if (gdn_split) {
    uint64_t n = ceil_div(P, kScanChunk);
    if (sw.gdn_stream) n = std::min<uint64_t>(n, uint64_t(sw.gdn_window_chunks));
    const uint64_t per_chunk = gdn_split_chunk_bytes(hp);
    t[7] = (sw.gdn_pipe ? 2 * per_chunk : per_chunk) * n;
  }
  // 8. Library workspaces.
  t[8] = kLibraryScratch;
  if (indexer) {
    // 9. Indexer projections and queries per row; f32 keys per group.
    t[9] = m * 4 * (Ir + Hi * Di) + A * Cq * 4 * Di + (paged ? Q4 * 4 * Di : 0);
    // 10. Their f16 copies.
    const bool f16 = sw.index_f16 && sw.index_score64 && sw.index_sel2p && !sw.index_oldsel;
    if (f16) t[10] = m * 2 * Hi * Di + A * Cq * 2 * Di + (paged ? Q4 * 2 * Di : 0);
    // 11. Selected groups per row, partial groups and norm weights per slot,
    //     f32 projection weights, group scores.
    t[11] = m * 4 * uint64_t(hp.index_topk) + Lq * (4 * Hi * Di + 2 * 4 * Di) + (sw.index_bf16 ? 0 : Lq * 4 * Ir * H) +
            up256(4 * Hi * std::min<uint64_t>(maxctx, kScoreRowsMax) * Q4);
  }
  // 12-15. The KV cache.
  if (sw.kv_bf16) {
    t[12] = A * Ck * 2 * 2 * kv;
    if (btv) {
      t[13] = Lq * ((Ck + 3) / kGroupTokens) * 2 * kv * kGroupTokens;
      if (sw.qsa_union) t[14] = up256((2 * union_block + 4) * (P / 4 + 1));
    }
  } else {
    t[15] = A * Ck * 2 * 4 * kv;
  }
  // 16. Position arrays, per-row batched buffers and the expert hidden rows.
  {
    const uint64_t row = 4 * (3 * M          // d_Rb, d_Rhatb, d_Gb
                              + 5 * M        // PLE d_keysb, d_qnb, d_Ub, d_Unb, d_convoutb
                              + 6 * H        // d_xb, d_yb, d_moeaccb, d_eyb, d_eb, d_plevb
                              + r            // d_t320b
                              + 2 * C        // d_qkvb, d_convb
                              + Z            // d_zb
                              + 2 * attn     // d_qgb
                              + 3 * attn     // d_qsb, d_gsb, d_attnb
                              + 2 * kv       // d_kbb, d_vbb
                              + Dr           // d_ropecs
                              + E)           // d_routerb
                         + 2 * M             // d_xbf16
                         + 2 * wide_bf16;    // d_xbf16b
    t[16] = up256(2 * 4 * maxctx)                      // d_posarr, d_ringarr
            + up256(2 * 4 * Hv * P)                    // d_g48b, d_beta48b
            + up256((4 * S + 2 * 4 * S * S + 4) * P)   // d_w4b, d_injp[0..1], d_sgb
            + up256(2 * 4 * kTopkSlots * P)            // d_topidsb, d_topwb
            + P * row + G * 4 * W;                     // d_hidb
  }
  // 17. Expert gate/up outputs.
  t[17] = (sw.moe_atomic ? 2 * W : 4 * W) * G * (sw.pairs_f16 ? 2 : 4);
  // 18. Split-K scratch of the K64 GEMM path.
  if (sw.gemm_wmma && !sw.gemm_no_k64 && !sw.gemm_rb && sw.gemm_splitk) t[18] = P * 2 * wide_bf16;
  // 19. Bf16 normalised streams of the fused prefill.
  t[19] = sw.prefill_unfused ? kFusedRowScratch : P * 2 * M + kFusedRowScratch;
  // 20. Pair tokens and weights, route-sort arrays and scratch, expert offsets.
  t[20] = up256(8 * G) + up256(16 * G) + kSortScratch + up256(4 * (E + 1));
  // 21. Pair ids.
  if (!sw.moe_atomic) t[21] = up256(4 * G);
  // 22. MoE tiles (rounded down, as the buffer set counts them).
  t[22] = (kMoeTileBytes * (ceil_div(G, kTileRows) + E)) & ~uint64_t(255);
  // 23-24. hipBLASLt experts: gathered inputs, dequantised weights, comparison copies.
  if (lt) {
    const uint64_t o = sw.moe_lt_ovl ? 2 : 1;
    t[23] = up256(2 * G * H) + up256(16 * H * W * o) + up256(8 * H * W * o);
    if (sw.moe_lt_cmp) t[24] = up256(2 * G * W) + up256(4 * G * H) + kWord;
  }
  // 25. Chunk token ids and image-injection map.
  t[25] = up256(12 * P);
  // 26. Extra server slots: their recurrent state, indexer groups, streams,
  //     page table, ring and decode words.
  if (paged && sw.parallel >= 2) {
    const uint64_t N = uint64_t(std::min(sw.parallel, kMaxSlots));
    uint64_t X = ring + 3 * kWord;  // d_ring, d_pos, d_ringpos, d_rdelta
    if (mtp) X += kWord + (sw.qsa_dense ? 0 : 4 * Hi * Di);  // d_mpos, d_miraw
    t[26] = (N - 1) * (Lg * gdn_state + (sw.qsa_dense ? 0 : Lq * 4 * Hi * Di) + up256(4 * M) + D + X);
  }
  // 27. The MTP head: single-row scratch and norms, batched streams,
  //     per-position snapshots for verify rollback, its indexer.
  if (mtp) {
    t[27] = up256(20 * H + 12 * M + 4) + P * 12 * M + Lq * kVerifyPositions * 4 * Di +
            Lg * kVerifyPositions * gdn_state + 4 * Hi * Di +
            (sw.qsa_dense ? 0 : 4 * Hi * Di + 2 * 4 * Di + (sw.index_bf16 ? 0 : 4 * Ir * H));
  }
  // 28. Headroom.
  t[28] = kHeadroom;

  for (int i = 1; i < kArenaTerms; ++i) est.total += t[i];
  est.chunk = int64_t(chunk);
  est.P = int64_t(P);
  est.G = int64_t(G);
  est.m = int64_t(m);
  est.paged = paged;
  est.mtp = mtp;
  est.lt = lt;
  est.tiled = tiled;
  return est;
}

uint64_t arena_tensor_bytes(const WeightStore& store) {
  uint64_t total = 0;
  for (const auto& [name, t] : store.tensors) {
    const FormatTraits* f = format_traits(t.dtype);
    if (f && !f->arena) continue;
    total += up256(t.nbytes);
  }
  return total;
}

void devarena_reserve(const WeightStore& store, int64_t maxctx) { devarena_reserve(store, maxctx, hparams()); }

void devarena_reserve(const WeightStore& store, int64_t maxctx, const ModelHparams& hp) {
  const ArenaSwitches sw = read_arena_switches(hp);
  const bool has_mtp = store.tensors.count("mtp.fc_hidden.weight") != 0;
  const ArenaEstimate est = arena_estimate(hp, arena_tensor_bytes(store), has_mtp, maxctx, sw);
  devarena_reserve_bytes(est.total, sw.slack_set ? sw.slack_gb : arena_default_slack_gib(est.total), sw.cap_gb);
}

double arena_default_slack_gib(uint64_t estimate) {
  return std::min(4.0, double(estimate) / 4.0 / 1073741824.0);
}

}  // namespace tolvex

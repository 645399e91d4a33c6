/*
 * Turns a model shape, a context length and the switches into a list of named buffers with their
 * sizes; nothing is allocated here. plan_inputs settles the derived choices (batch cap, paging,
 * MTP, f16 indexer), kv_geometry turns them into page, group and checkpoint counts, and
 * plan_buffers lists one entry per buffer from both. The sum and lookup functions then read the
 * finished list. Each entry carries its size, its group, its place and, where it has one, a
 * function giving the GpuModel member to fill.
 */
#include "model/buffer_plan.h"

#include <algorithm>

#include "model/gpu_model.h"

#include "core/switches.h"

namespace tolvex {

namespace {

constexpr uint64_t kF32 = 4, kBf16 = 2, kI32 = 4;
constexpr uint64_t kPageTokens = 256;      // KV page
// Must stay kPageTokens / 4, since kv_geometry uses it to count the indexer keys that belong to
// the pool's pages.
constexpr uint64_t kPageGroups = 64;       // indexer 4-token groups per page
constexpr uint64_t kTopSlots = 16;         // top-k rows are 16 slots wide
constexpr uint64_t kDecodeSplits = 32;     // split-K of the one-token attention
constexpr uint64_t kRingPositions = 9;     // PLE ring and verify snapshots
// The same 65 rows as kArgmaxMaxRows in model/argmax.h; the logits, argmax and sampling buffers of
// the Head group are sized by it.
constexpr uint64_t kHeadRows = 65;         // logits rows of the batched head
constexpr uint64_t kLtwsBytes = 67108864;  // hipBLASLt workspace
constexpr uint64_t kWbf16Scratch = 67108864;

// Rounds up to the arena's 256-byte step: 0 stays 0, 4 becomes 256 and 257 becomes 512.
uint64_t up256(uint64_t x) { return (x + 255) / 256 * 256; }

// The member an entry fills.
#define TVX_AT(member) [](GpuModel& m) -> void** { return reinterpret_cast<void**>(&m.member); }

// Appends entries to the caller's vector in call order. The vector is held by reference, so it
// must outlive the planner. The group is sticky: an entry takes whatever group was set last, so
// moving a line across a group assignment changes its group.
class Planner {
 public:
  explicit Planner(std::vector<BufSpec>& out) : out_(out) {}
  BufGroup group = BufGroup::Decode;
  // Adds one arena buffer.
  void add(const char* name, BufSlot slot, uint64_t bytes, bool workspace = false, bool per_seq = false,
           bool zeroed = false) {
    BufSpec b;
    // The tag carries a leading ampersand, as in "&d_R", and plan_find compares the whole string,
    // so lookups must include it.
    b.tag = std::string("&") + name;
    b.slot = slot;
    b.bytes = bytes;
    b.group = group;
    b.workspace = workspace;
    b.per_seq = per_seq;
    b.zeroed = zeroed;
    out_.push_back(std::move(b));
  }
  // Shorthand for an entry with the workspace flag set and the per_seq and zeroed flags clear.
  void W(const char* name, BufSlot slot, uint64_t bytes) { add(name, slot, bytes, true); }
  // Changes the place of the entry just appended, which works because add puts it at the back. A
  // pinned entry is left out of plan_arena_bytes.
  void pinned(const char* name, BufSlot slot, uint64_t bytes) {
    add(name, slot, bytes);
    out_.back().place = BufPlace::Pinned;
  }

 private:
  std::vector<BufSpec>& out_;
};

}  // namespace

// Bytes for one gdn layer; callers multiply by the layer count. arena_estimate calls this and the
// next helpers too, so a change here moves both the plan and the estimate.
uint64_t gdn_state_bytes(const ModelHparams& hp) { return uint64_t(hp.gdn_state_floats()) * kF32; }
uint64_t gdn_conv_state_bytes(const ModelHparams& hp) { return uint64_t(hp.gdn_conv_state_floats()) * kF32; }
uint64_t ple_ring_bytes(const ModelHparams& hp) { return kRingPositions * uint64_t(hp.hc_row()) * kF32; }

// With Dk = Dv = 128 a head takes 8192 + 8192 + 4096 + 64 = 20544 floats, or 82176 bytes, and the
// result is that times the number of value heads.
uint64_t gdn_split_chunk_bytes(const ModelHparams& hp) {
  // Per 64-row chunk and value head: the chunk's transformed values (64 x Dv)
  // and keys (64 x Dk), its 64 x 64 triangular system and 64 gate sums (one
  // Dk x Dv state plus a 64 x 65 block when Dk = Dv = 128).
  const uint64_t per_head = 64 * uint64_t(hp.gdn_value_dim) + 64 * uint64_t(hp.gdn_key_dim) + 64 * 64 + 64;
  return uint64_t(hp.gdn_value_heads) * per_head * kF32;
}

// Four int32 arrays of capacity entries plus the sort's own temporary storage: capacity 100 gives
// 1600 bytes plus temp_bytes. A negative capacity counts as zero.
uint64_t route_sort_bytes(int32_t capacity, uint64_t temp_bytes) {
  return 4 * uint64_t(std::max(capacity, 0)) * kI32 + temp_bytes;
}

// Counts every later size depends on. For maxctx = 1000 with paging and no larger pool: 4 pages
// per sequence, a pool of 4, and (4 + 1) * 256 = 1280 KV tokens, one page more than the pool
// counts. The indexer then has 250 groups per sequence and 5 * 64 = 320 keys per slot. Without
// paging the KV tokens are maxctx itself and the keys are the 250 groups.
KvGeometry kv_geometry(const PlanInputs& in) {
  KvGeometry g;
  const int32_t L = in.hp.n_layers;
  // A quarter of the layers, rounded down, are attention slots and the rest are gdn: 10 layers
  // give 2 and 8. The MTP head adds a KV layer but no attention slot, so buffers sized by one
  // count are not interchangeable with those sized by the other.
  g.attn_slots = L / 4;
  g.gdn_layers = L - L / 4;
  g.kv_layers = g.attn_slots + (in.mtp_on ? 1 : 0);
  g.pages_per_seq = int32_t((int64_t(in.maxctx) + 255) / 256);
  // The pool holds at least one full sequence, even if the requested pool is smaller.
  g.pool_pages = std::max(in.pool_pages, g.pages_per_seq);
  g.kv_tokens = in.kv_paged ? (int64_t(g.pool_pages) + 1) * int64_t(kPageTokens) : in.maxctx;
  if (!in.sw.qsa_dense) {
    g.groups_per_seq = int32_t((int64_t(in.maxctx) + 3) / 4);
    g.keys_per_slot = in.kv_paged ? (int64_t(g.pool_pages) + 1) * int64_t(kPageGroups) : g.groups_per_seq;
  }
  // Counted from kv_tokens, so that line has to come first. It covers the extra pool page when
  // paging is on.
  if (in.sw.qsa_wmma_btv) g.vt_groups = (g.kv_tokens + 3) / 4;
  // The four checkpoint parts are added up for d_ckpt. The indexer part has the size of d_iraw and
  // is zero with qsa_dense, when that buffer is not planned.
  g.ckpt_s_bytes = int64_t(g.gdn_layers) * int64_t(gdn_state_bytes(in.hp));
  g.ckpt_conv_bytes = int64_t(g.gdn_layers) * int64_t(gdn_conv_state_bytes(in.hp));
  g.ckpt_ring_bytes = int64_t(ple_ring_bytes(in.hp));
  g.ckpt_iraw_bytes = in.sw.qsa_dense ? 0 : int64_t(g.attn_slots) * 4 * in.hp.index_dim * int64_t(kF32);
  return g;
}

// The sizes are raw bytes; rounding happens only in the sums. arena_estimate is separate
// arithmetic that has to cover this list, so a buffer added or enlarged here needs room in the
// matching term there. Some conditions below also decide whether a GpuModel member gets a buffer,
// so code using that member has to sit behind the same switch.
std::vector<BufSpec> plan_buffers(const PlanInputs& in, uint64_t route_sort_temp) {
  const ModelHparams& hp = in.hp;
  const GpuSwitches& sw = in.sw;
  const KvGeometry geo = kv_geometry(in);

  // Shape terms, in elements.
  const uint64_t H = hp.hidden, S = hp.hc_streams, R = hp.hc_row(), r = hp.hc_rank;
  const uint64_t C = hp.gdn_conv_channels(), Z = hp.gdn_z(), Hv = hp.gdn_value_heads;
  const uint64_t Dv = hp.gdn_value_dim, Kc = hp.gdn_conv_width;
  const uint64_t Qrows = hp.qsa_q_rows(), Aw = hp.qsa_attn_width(), KVw = hp.qsa_kv_width();
  const uint64_t Hq = hp.qsa_heads, Dr = hp.rope_dims;
  const uint64_t Hi = hp.index_heads, Di = hp.index_dim, Irows = hp.index_rows();
  const uint64_t E = hp.n_experts, K = hp.top_k, F = hp.expert_width, V = hp.vocab;
  // The clamp comes before the cast: a negative cap cast straight to uint64_t would turn into an
  // enormous size. With P = 0 the buffers that scale with it are planned with zero bytes.
  const uint64_t P = uint64_t(std::max(in.maxbatch_cap, 0));
  const uint64_t maxctx = uint64_t(std::max(in.maxctx, 0));
  const uint64_t A = geo.attn_slots, G = geo.gdn_layers, N = geo.kv_layers;
  const uint64_t T = geo.kv_tokens, Y = geo.keys_per_slot, Zg = geo.groups_per_seq;
  // One-token rows that hold either a residual or the gdn channels.
  const uint64_t wide = std::max(R, C);
  // bf16 GEMM inputs: the widest K of a batched product (the mixer's R), and
  // the narrower scratch of every other input: the gdn/attention output
  // widths, and the hidden and expert widths that the dense library route
  // and the LUT expert route convert there (wider than the heads in some
  // shapes).
  const uint64_t xw = std::max({R, Z, Aw, H, F});
  // Leaves out R, which only d_xbf16 has to hold; d_xbf16b and d_skx are sized by this width.
  const uint64_t xw2 = std::max({Z, Aw, H, F});
  const uint64_t state = gdn_state_bytes(hp), conv_state = gdn_conv_state_bytes(hp);

  std::vector<BufSpec> out;
  Planner p(out);

  p.group = BufGroup::Decode;
  // The trailing flags are workspace, per_seq and zeroed, in that order, so this entry is per
  // sequence but not marked zeroed.
  p.add("d_R", TVX_AT(seq.d_R), R * kF32, false, true);
  p.add("d_Rhat", TVX_AT(dec.d_Rhat), R * kF32);
  p.add("d_x", TVX_AT(dec.d_x), wide * kF32);
  p.add("d_y", TVX_AT(dec.d_y), wide * kF32);
  p.add("d_emb", TVX_AT(dec.d_emb), H * kF32);
  p.add("d_t320", TVX_AT(dec.d_t320), r * kF32);
  p.add("d_G", TVX_AT(dec.d_G), R * kF32);
  p.add("d_w4", TVX_AT(dec.d_w4), S * kF32);
  p.add("d_qkv", TVX_AT(dec.d_qkv), C * kF32);
  p.add("d_g48", TVX_AT(dec.d_g48), Hv * kF32);
  p.add("d_beta48", TVX_AT(dec.d_beta48), Hv * kF32);
  p.add("d_z", TVX_AT(dec.d_z), Z * kF32);

  p.group = BufGroup::GdnState;
  // Recurrent state of all gdn layers in one buffer, marked zeroed as well as per sequence, unlike
  // the constant tables below it.
  p.add("d_S", TVX_AT(seq.d_S), G * state, false, true, true);
  p.add("d_convst", TVX_AT(seq.d_convst), G * conv_state, false, true, true);
  p.add("d_convw", TVX_AT(tabs.d_convw), G * C * Kc * kF32);
  p.add("d_Alog", TVX_AT(tabs.d_Alog), G * Hv * kF32);
  p.add("d_dtbias", TVX_AT(tabs.d_dtbias), G * Hv * kF32);
  p.add("d_gdnnorm", TVX_AT(tabs.d_gdnnorm), G * Dv * kF32);

  p.group = BufGroup::Pad;
  if (in.pad_batch >= 1) p.add("pad_dummy", nullptr, uint64_t(in.pad_batch));  // taken and never used

  p.group = BufGroup::Batched;
  p.W("d_Rb", TVX_AT(ws.d_Rb), P * R * kF32);
  p.W("d_Rhatb", TVX_AT(ws.d_Rhatb), P * R * kF32);
  p.W("d_xb", TVX_AT(ws.d_xb), P * H * kF32);
  p.W("d_yb", TVX_AT(ws.d_yb), P * H * kF32);
  p.W("d_Gb", TVX_AT(ws.d_Gb), P * R * kF32);
  p.W("d_t320b", TVX_AT(ws.d_t320b), P * r * kF32);
  p.W("d_w4b", TVX_AT(ws.d_w4b), P * S * kF32);
  p.W("d_injp[0]", TVX_AT(ws.d_injp[0]), P * S * S * kF32);
  p.W("d_injp[1]", TVX_AT(ws.d_injp[1]), P * S * S * kF32);
  p.W("d_qkvb", TVX_AT(ws.d_qkvb), P * C * kF32);
  p.W("d_zb", TVX_AT(ws.d_zb), P * Z * kF32);
  p.W("d_g48b", TVX_AT(ws.d_g48b), P * Hv * kF32);
  p.W("d_beta48b", TVX_AT(ws.d_beta48b), P * Hv * kF32);
  p.W("d_qgb", TVX_AT(ws.d_qgb), P * Qrows * kF32);
  p.W("d_qsb", TVX_AT(ws.d_qsb), P * Aw * kF32);
  p.W("d_gsb", TVX_AT(ws.d_gsb), P * Aw * kF32);
  p.W("d_kbb", TVX_AT(ws.d_kbb), P * KVw * kF32);
  p.W("d_vbb", TVX_AT(ws.d_vbb), P * KVw * kF32);
  p.W("d_ropecs", TVX_AT(ws.d_ropecs), P * Dr * kF32);
  p.W("d_attnb", TVX_AT(ws.d_attnb), P * Aw * kF32);
  p.W("d_routerb", TVX_AT(ws.d_routerb), P * E * kF32);
  p.W("d_topidsb", TVX_AT(ws.d_topidsb), P * kTopSlots * kI32);
  p.W("d_topwb", TVX_AT(ws.d_topwb), P * kTopSlots * kF32);
  p.W("d_slot_order", TVX_AT(ws.d_slot_order), 1024);
  {
    // Non-atomic pairs keep each pair's H-wide down output beside its 2F
    // gate/up values; the atomic route only needs the 2F.
    const uint64_t w = sw.moe_no_atomic ? std::max(H, 2 * F) : 2 * F;
    // With H = 2560 and F = 1024 a non-atomic pair needs max(2560, 2048) = 2560 values, while the
    // atomic route needs 2048. Using 2F for both would leave the down output short whenever H
    // exceeds 2F. pairs_f16 halves the bytes, not the count.
    p.W("d_guvb", TVX_AT(ws.d_guvb), P * K * w * (in.pairs_f16 ? 2 : 4));
  }
  p.W("d_hidb", TVX_AT(ws.d_hidb), P * K * F * kF32);
  p.W("d_moeaccb", TVX_AT(ws.d_moeaccb), P * H * kF32);
  p.W("d_eyb", TVX_AT(ws.d_eyb), P * H * kF32);
  p.W("d_sgb", TVX_AT(ws.d_sgb), P * kF32);
  p.W("d_eb", TVX_AT(ws.d_eb), P * H * kF32);
  p.pinned("ple_rows_host[0]", TVX_AT(ple_rows_host[0]), P * H * kF32);
  p.pinned("ple_rows_host[1]", TVX_AT(ple_rows_host[1]), P * H * kF32);
  // A fixed size that does not grow with the batch, and so added without the workspace flag.
  p.add("d_wbf16", TVX_AT(d_wbf16), kWbf16Scratch);
  p.W("d_xbf16", TVX_AT(ws.d_xbf16), P * xw * kBf16);
  p.W("d_xbf16b", TVX_AT(ws.d_xbf16b), P * xw2 * kBf16);
  if (in.gemm_k64) p.add("d_skx", TVX_AT(d_skx), P * xw2 * kBf16);
  if (sw.prefill_fused) {
    p.W("d_Rhatbf16", TVX_AT(ws.d_Rhatbf16), P * R * kBf16);
    p.W("d_hcsc", TVX_AT(ws.d_hcsc), P * S * kF32);
  }
  p.W("d_tokidx", TVX_AT(ws.d_tokidx), P * K * kI32);
  p.W("d_pweight", TVX_AT(ws.d_pweight), P * K * kF32);
  p.add("d_eoff", TVX_AT(ws.d_eoff), (E + 1) * kI32);
  if (sw.moe_no_atomic) p.W("d_pairids", TVX_AT(ws.d_pairids), P * K * kI32);
  if (!sw.moe_host_route && !sw.moe_ordered) {
    // No model member points at this entry, hence the null slot. It is listed so that
    // plan_total_bytes counts it, and the line below marks it Separate to keep it out of the arena
    // sum.
    p.add("route_sort", nullptr, route_sort_bytes(int32_t(P * K), route_sort_temp));
    out.back().place = BufPlace::Separate;
  }
  if (!sw.moe_untiled && !sw.moe_ordered) {
    // An upper bound on 64-row tiles of 12 bytes: each expert can end in one partly filled tile.
    // With P = 100, K = 10 and E = 64 that is 64 + 16 = 80 tiles, or 960 bytes.
    p.add("d_moetiles", TVX_AT(ws.d_moetiles), 12 * (E + (P * K + 63) / 64));
    p.add("d_moentiles", TVX_AT(ws.d_moentiles), 4);
  }
  // All of these must hold together, including exactly 10 experts per token; arena_estimate
  // applies the same top-k and route exclusions. The comparison copies nested below exist only
  // inside this route.
  const bool lt = sw.moe_lt_reachable(int64_t(P)) && hp.top_k == 10 && sw.moe_no_atomic && !sw.moe_host_route && !sw.moe_ordered;
  if (lt) {
    // Doubles the two weight buffers only; the gathered inputs in d_moexg keep their size.
    const uint64_t ovl = sw.moe_lt_ovl ? 2 : 1;
    p.add("d_moexg", TVX_AT(ws.d_moexg), P * K * H * kBf16);
    p.add("d_moewup", TVX_AT(ws.d_moewup), F * H * 8 * 2 * ovl);
    p.add("d_moewdn", TVX_AT(ws.d_moewdn), H * F * 4 * 2 * ovl);
    if (sw.moe_lt_cmp) {
      p.add("d_hidb2", TVX_AT(ws.d_hidb2), K * F * P * kBf16);
      p.add("d_pairs2", TVX_AT(ws.d_pairs2), K * H * P * kF32);
      p.add("d_cmpi", TVX_AT(ws.d_cmpi), 8);
    }
  }
  p.W("d_convb", TVX_AT(ws.d_convb), P * C * kF32);
  // One layer's state, not multiplied by G as d_S is.
  p.add("d_gdn_ws", TVX_AT(ws.d_gdn_ws), state);
  if (!sw.gdn_nosplit && !sw.gdn_loop && !sw.gdn_fused) {
    // Rounded up so that a partial chunk gets its space: P = 100 gives 2 chunks and P = 8192 gives
    // 128. Streaming caps this at the window, so a window of 4 keeps only 4, and a window below 1
    // counts as 1. gdn_pipe then doubles the whole workspace.
    uint64_t chunks = (P + 63) / 64;
    if (sw.gdn_stream) chunks = std::min<uint64_t>(chunks, uint64_t(std::max(sw.gdn_window_chunks, 1)));
    p.add("d_gdn_split_ws", TVX_AT(ws.d_gdn_split_ws), chunks * gdn_split_chunk_bytes(hp) * (sw.gdn_pipe ? 2 : 1));
  }
  p.W("d_keysb", TVX_AT(ws.d_keysb), P * R * kF32);
  p.W("d_plevb", TVX_AT(ws.d_plevb), P * H * kF32);
  p.W("d_qnb", TVX_AT(ws.d_qnb), P * R * kF32);
  p.W("d_Ub", TVX_AT(ws.d_Ub), P * R * kF32);
  p.W("d_Unb", TVX_AT(ws.d_Unb), P * R * kF32);
  p.W("d_convoutb", TVX_AT(ws.d_convoutb), P * R * kF32);
  // Indexed over the context length, not the batch, so this pair does not shrink with a smaller
  // chunk.
  p.add("d_posarr", TVX_AT(tabs.d_posarr), maxctx * kI32);
  p.add("d_ringarr", TVX_AT(tabs.d_ringarr), maxctx * kI32);
  p.W("d_tokarr", TVX_AT(ws.d_tokarr), P * kI32);
  p.W("d_img_inj", TVX_AT(ws.d_img_inj), P * 2 * kI32);

  p.group = BufGroup::Library;
  p.add("d_ltws", TVX_AT(d_ltws), kLtwsBytes);
  p.add("d_dlut_tiles", TVX_AT(d_dlut_tiles), (P / 64) * 12 + 24);
  p.add("d_dlut_nt", TVX_AT(d_dlut_nt), 4);

  p.group = BufGroup::PageTable;
  // One int32 per page of a single sequence, not per pool page: maxctx = 1000 needs 4 entries, or
  // 16 bytes, which take 256 in the arena.
  if (in.kv_paged) p.add("d_ptab", TVX_AT(seq.d_ptab), uint64_t(geo.pages_per_seq) * kI32, false, true);

  p.group = BufGroup::Indexer;
  if (!sw.qsa_dense) {
    p.W("d_iproj", TVX_AT(ws.d_iproj), P * Irows * kF32);
    p.W("d_iq", TVX_AT(ws.d_iq), P * Hi * Di * kF32);
    // Spans all KV layers, the MTP head's included, and the pool's keys when paged.
    p.add("d_ik", TVX_AT(kv.d_ik), N * Y * Di * kF32);
    // Sized by one sequence's groups instead of the pool's keys, and planned only with paging.
    if (in.kv_paged) p.add("d_ikg", TVX_AT(kv.d_ikg), Zg * Di * kF32);
    if (in.index_f16) {
      p.W("d_iqh", TVX_AT(ws.d_iqh), P * Hi * Di * 2);
      p.add("d_ikh", TVX_AT(kv.d_ikh), N * Y * Di * 2);
      if (in.kv_paged) p.add("d_ikgh", TVX_AT(kv.d_ikgh), Zg * Di * 2);
    }
    // Covers the attention slots only; the MTP head has its own d_miraw.
    p.add("d_iraw", TVX_AT(seq.d_iraw), A * 4 * Di * kF32, false, true, true);
    p.add("d_inorm", TVX_AT(tabs.d_inorm), A * 2 * Di * kF32);
    if (sw.index_f32) p.add("d_iw", TVX_AT(tabs.d_iw), A * Irows * H * kF32);
    // Rows are capped at 1024 because the size otherwise grows with the square of the context. At
    // maxctx = 8192 there are 2048 groups, so each index head takes 1024 * 2048 * 4 bytes = 8 MiB.
    p.W("d_iscores", TVX_AT(ws.d_iscores), std::min<uint64_t>(maxctx, 1024) * Zg * Hi * kF32);
    p.W("d_iselected", TVX_AT(ws.d_iselected), P * uint64_t(hp.index_topk) * kI32);
  }

  p.group = BufGroup::KvCache;
  // Exactly one key/value pair is planned, f32 or bf16, so the members of the other format get no
  // entry.
  if (sw.kv_f32) {
    p.add("d_kc", TVX_AT(kv.d_kc), N * T * KVw * kF32);
    p.add("d_vc", TVX_AT(kv.d_vc), N * T * KVw * kF32);
  } else {
    p.add("d_kcb", TVX_AT(kv.d_kcb), N * T * KVw * kBf16);
    p.add("d_vcb", TVX_AT(kv.d_vcb), N * T * KVw * kBf16);
    // Groups of four tokens, hence the factor 4. Sized by attention slots, so the MTP layer has no
    // share in it.
    if (sw.qsa_wmma_btv) p.add("d_vcbt", TVX_AT(kv.d_vcbt), A * uint64_t(geo.vt_groups) * KVw * 4 * kBf16);
  }
  if (sw.qsa_union) {
    // One block per four batch rows plus one: P = 100 gives 26 blocks. The capacity is counted in
    // 16-bit entries, hence the factor 2.
    const uint64_t n = P / 4;
    p.add("d_ublk", TVX_AT(kv.d_ublk), (n + 1) * uint64_t(hp.union_capacity()) * 2);
    p.add("d_umask", TVX_AT(kv.d_umask), (n + 1) * uint64_t(hp.union_capacity()) * 2);
    p.add("d_ucount", TVX_AT(kv.d_ucount), (n + 1) * kI32);
  }

  p.group = BufGroup::QsaDecode;
  p.add("d_qg", TVX_AT(dec.d_qg), Qrows * kF32);
  p.add("d_qs", TVX_AT(dec.d_qs), Aw * kF32);
  p.add("d_gs", TVX_AT(dec.d_gs), Aw * kF32);
  p.add("d_kb", TVX_AT(dec.d_kb), KVw * kF32);
  p.add("d_vb", TVX_AT(dec.d_vb), KVw * kF32);
  p.add("d_attn", TVX_AT(dec.d_attn), Aw * kF32);
  // One attention-wide partial result per split, so that the 32 splits can each write their own
  // row; d_pml likewise keeps two floats per head and split.
  p.add("d_pacc", TVX_AT(dec.d_pacc), kDecodeSplits * Aw * kF32);
  p.add("d_pml", TVX_AT(dec.d_pml), kDecodeSplits * Hq * 2 * kF32);

  p.group = BufGroup::MoeDecode;
  p.add("d_router", TVX_AT(dec.d_router), E * kF32);
  p.add("d_topids", TVX_AT(dec.d_topids), kTopSlots * kI32);
  p.add("d_topw", TVX_AT(dec.d_topw), kTopSlots * kF32);
  // The decode buffers use the fixed 16 slots where the batched ones use K, so they fit a top_k of
  // at most 16.
  p.add("d_guv", TVX_AT(dec.d_guv), kTopSlots * 2 * F * kF32);
  p.add("d_hid", TVX_AT(dec.d_hid), kTopSlots * F * kF32);
  p.add("d_ey", TVX_AT(dec.d_ey), H * kF32);
  p.add("d_moeacc", TVX_AT(dec.d_moeacc), H * kF32);
  p.add("d_sg", TVX_AT(dec.d_sg), kF32);
  p.add("d_e", TVX_AT(dec.d_e), H * kF32);
  p.pinned("ple_row_host", TVX_AT(ple_row_host), H * kF32);

  p.group = BufGroup::Words;
  p.add("d_token", TVX_AT(dec.d_token), kI32);
  // The per-sequence position words are marked zeroed; d_token and d_vbase are neither per
  // sequence nor zeroed.
  p.add("d_pos", TVX_AT(seq.d_pos), kI32, false, true, true);
  p.add("d_ringpos", TVX_AT(seq.d_ringpos), kI32, false, true, true);
  p.add("d_rdelta", TVX_AT(seq.d_rdelta), kI32, false, true, true);
  p.add("d_vbase", TVX_AT(dec.d_vbase), kI32);
  p.add("d_rope_tab", TVX_AT(tabs.d_rope_tab), sizeof(RopeTable));
  if (in.mrope_dump) {
    p.add("d_cs1", TVX_AT(dec.d_cs1), Dr * kF32);
    p.add("d_rpos1", TVX_AT(dec.d_rpos1), kI32);
  }
  p.pinned("token_host", TVX_AT(token_host), kI32);
  p.pinned("rope_base_ring", TVX_AT(rope_base_ring), 4 * kI32);

  p.group = BufGroup::Ple;
  p.add("d_keys", TVX_AT(dec.d_keys), R * kF32);
  p.add("d_v", TVX_AT(dec.d_v), H * kF32);
  p.add("d_kn", TVX_AT(dec.d_kn), R * kF32);
  p.add("d_qn", TVX_AT(dec.d_qn), R * kF32);
  p.add("d_U", TVX_AT(dec.d_U), R * kF32);
  // Nine positions of R floats, from the same helper that sizes the ring part of d_ckpt, so a
  // checkpoint copy of the ring fits.
  p.add("d_ring", TVX_AT(seq.d_ring), ple_ring_bytes(hp), false, true, true);
  p.add("d_convout", TVX_AT(dec.d_convout), R * kF32);
  p.add("d_ple_convw", TVX_AT(tabs.d_ple_convw), 4 * R * kF32);  // the PLE convolution always has 4 taps
  p.add("d_ple_nk", TVX_AT(tabs.d_ple_nk), 3 * R * kF32);

  p.group = BufGroup::Head;
  p.add("d_logits", TVX_AT(dec.d_logits), V * kF32);
  p.add("d_logits_b", TVX_AT(dec.d_logits_b), V * kHeadRows * kF32);
  p.add("d_argmax_arr", TVX_AT(dec.d_argmax_arr), kHeadRows * kI32);
  // Repeats kArgmaxSlices from model/argmax.h as a literal: 65 rows of 40 eight-byte partial
  // words, 20800 bytes. A change of the slice count there has to be made here too.
  p.add("d_amx_cand", TVX_AT(dec.d_amx_cand), kHeadRows * 40 * 8);
  p.add("d_sm_ctrl", TVX_AT(smp.d_sm_ctrl), 2080);
  p.add("d_sm_hist", TVX_AT(smp.d_sm_hist), kHeadRows * 4096 * kI32);
  p.add("d_sm_cand_ids", TVX_AT(smp.d_sm_cand_ids), kHeadRows * 512 * kI32);
  p.add("d_sm_cand_vals", TVX_AT(smp.d_sm_cand_vals), kHeadRows * 512 * kF32);
  p.add("d_sm_cand_n", TVX_AT(smp.d_sm_cand_n), kHeadRows * kI32);
  p.add("d_sm_bids", TVX_AT(smp.d_sm_bids), 20480 * kI32);
  p.add("d_sm_bvals", TVX_AT(smp.d_sm_bvals), 20480 * kF32);
  p.add("d_sm_hids", TVX_AT(smp.d_sm_hids), 120000 * kI32);
  p.add("d_sm_hvals", TVX_AT(smp.d_sm_hvals), 120000 * kF32);
  p.add("d_sm_pids", TVX_AT(smp.d_sm_pids), kHeadRows * 64 * kI32);
  p.add("d_sm_pvals", TVX_AT(smp.d_sm_pvals), kHeadRows * 64 * kF32);
  p.add("d_sm_pn", TVX_AT(smp.d_sm_pn), kHeadRows * kI32);

  p.group = BufGroup::Tail;
  // Holds the four checkpoint parts together, so its size has to follow any change to the state
  // buffers they copy.
  p.add("d_ckpt", TVX_AT(dec.d_ckpt), uint64_t(geo.ckpt_iraw_bytes + geo.ckpt_s_bytes + geo.ckpt_conv_bytes + geo.ckpt_ring_bytes));
  p.add("d_argmax", TVX_AT(dec.d_argmax), kI32);
  p.add("d_hnorm_mixer", TVX_AT(tabs.d_hnorm_mixer), R * kF32);

  p.group = BufGroup::Mtp;
  // Without the MTP head the group adds nothing, and its members get no entry.
  if (in.mtp_on) {
    p.add("d_mR", TVX_AT(mtp.d_mR), R * kF32);
    p.add("d_mRhat", TVX_AT(mtp.d_mRhat), R * kF32);
    p.add("d_mh", TVX_AT(mtp.d_mh), H * kF32);
    p.add("d_me", TVX_AT(mtp.d_me), H * kF32);
    p.add("d_meo", TVX_AT(mtp.d_meo), H * kF32);
    p.add("d_mt", TVX_AT(mtp.d_mt), H * kF32);
    p.add("d_mtok", TVX_AT(mtp.d_mtok), kI32);
    p.add("d_mpos", TVX_AT(seq.d_mpos), kI32, false, true);
    p.add("d_mpend", TVX_AT(seq.d_mpend), kHeadPendingRows * R * kF32, false, true);
    p.add("d_mnorm_e", TVX_AT(mtp.d_mnorm_e), H * kF32);
    p.add("d_mnorm_h", TVX_AT(mtp.d_mnorm_h), R * kF32);
    p.W("d_mRb", TVX_AT(ws.d_mRb), P * R * kF32);
    p.W("d_mRhatb", TVX_AT(ws.d_mRhatb), P * R * kF32);
    p.W("d_mtap", TVX_AT(ws.d_mtap), P * R * kF32);
    p.add("d_mring_ckpt", TVX_AT(mtp.d_mring_ckpt), 4 * Di * kF32);
    // Nine snapshots of every gdn layer's state, so this entry is nine times the size of d_S;
    // d_csnap does the same for the convolution history.
    p.add("d_Ssnap", TVX_AT(mtp.d_Ssnap), G * kRingPositions * state);
    p.add("d_csnap", TVX_AT(mtp.d_csnap), G * kRingPositions * conv_state);
    p.add("d_iproj_snap", TVX_AT(mtp.d_iproj_snap), A * kRingPositions * Di * kF32);
    if (!sw.qsa_dense) {
      p.add("d_miraw", TVX_AT(seq.d_miraw), 4 * Di * kF32, false, true, true);
      p.add("d_minorm", TVX_AT(mtp.d_minorm), 2 * Di * kF32);
      if (sw.index_f32) p.add("d_miw", TVX_AT(mtp.d_miw), Irows * H * kF32);
    }
  }
  return out;
}

// Rounds each entry before adding, since each is placed on its own: two 4-byte buffers count as
// 512 bytes, not 256.
uint64_t plan_arena_bytes(const std::vector<BufSpec>& plan) {
  uint64_t sum = 0;
  for (const auto& b : plan)
    if (b.place == BufPlace::Arena) sum += up256(b.bytes);
  return sum;
}

// Adds the pinned and separate entries at their exact size and rounds only those in the arena.
uint64_t plan_total_bytes(const std::vector<BufSpec>& plan) {
  uint64_t sum = 0;
  for (const auto& b : plan) sum += b.place == BufPlace::Arena ? up256(b.bytes) : b.bytes;
  return sum;
}

// A linear search that returns the first match, or null if there is none. The pointer refers into
// the vector and is lost once the vector is destroyed or reallocates.
const BufSpec* plan_find(const std::vector<BufSpec>& plan, const std::string& tag) {
  for (const auto& b : plan)
    if (b.tag == tag) return &b;
  return nullptr;
}

// The union rule runs on the switch record before plan_inputs reads it, and its message comes
// first. Text is appended to messages, which may be null.
PlanInputs plan_inputs_from_env(const ModelHparams& hp, int32_t maxctx, bool has_mtp_tensor,
                                const os::EnvSource& env, std::string* messages) {
  Switches sw = read_switches(hp, env);
  std::string msg = apply_union_rule(sw, maxctx);
  PlanInputs in = plan_inputs(hp, sw, maxctx, has_mtp_tensor, &msg);
  if (messages) *messages += msg;
  return in;
}

// Depends on conc_prefill_chunk as well as on its arguments, so that global has to be set before
// the call. in.sw is filled early because the paging and MTP rules read it.
PlanInputs plan_inputs(const ModelHparams& hp, const Switches& sw, int32_t maxctx, bool has_mtp_tensor,
                       std::string* messages) {
  PlanInputs in;
  in.hp = hp;
  in.maxctx = maxctx;
  in.sw = sw;
  std::string msg;
  in.maxbatch_cap = batch_limits(maxctx, conc_prefill_chunk, sw).maxbatch_cap;
  KvPaging pg = kv_paging_rule(in.sw);
  msg += pg.message;
  in.kv_paged = pg.paged;
  const int64_t pages_per_seq = (int64_t(maxctx) + 255) / 256;
  const int64_t pool_tokens = sw.kv_pool_tokens;
  int64_t pool_pages = (pool_tokens + 255) / 256;  // toward zero, as the pool sizing does
  // The larger of the two counts, kept within int32: maxctx = 1000 needs 4 pages, and 2000 pool
  // tokens round up to 8, so the pool gets 8.
  in.pool_pages = int32_t(std::clamp<int64_t>(std::max(pages_per_seq, pool_pages), 0, INT32_MAX));
  in.mtp_on = has_mtp_tensor && mtp_allowed(in.sw);
  // Reported only if the model has the tensor; a model without an MTP head stays silent.
  if (has_mtp_tensor && !in.mtp_on) msg += "mtp: disabled (moe_default=0)\n";
  // The f16 copies need all three switches on and the old selection off, the same test
  // arena_estimate makes for its term 10.
  in.index_f16 = sw.index_f16 && sw.index_score64 && sw.index_sel2p && !sw.index_oldsel;
  in.gemm_k64 = sw.products.gemm_k64;
  in.pairs_f16 = sw.pairs_f16;
  in.mrope_dump = sw.mrope_dump;
  in.pad_batch = sw.pad_batch;
  if (messages) *messages += msg;
  return in;
}

}  // namespace tolvex

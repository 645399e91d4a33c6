// Route choice of the batched MoE layer: a pure function of the call's size,
// the weights' formats and the switch record.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "moe/moe_batched.h"
#include "weights/container.h"

namespace tolvex {

namespace {

constexpr int32_t kQ4cp = int32_t(kDtypeQ4cp), kI4r = int32_t(kDtypeI4r);

inline bool al(const void* p, uintptr_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

}  // namespace

MoeBatchedSwitches moe_batched_switches(const GpuSwitches& g, const os::EnvSource& env) {
  return moe_batched_switches(g, read_run_switches(env));
}

MoeBatchedSwitches moe_batched_switches(const GpuSwitches& g, const RunSwitches& run) {
  MoeBatchedSwitches s;
  s.atomic = !g.moe_no_atomic;
  s.down_atomic = g.moe_no_atomic && !g.moe_down_no_atomic;
  s.naive = g.moe_naive;
  s.naive_max = g.moe_naive_max;
  s.ordered = g.moe_ordered;
  s.host_route = g.moe_host_route;
  s.untiled = g.moe_untiled;
  s.fp32_io = g.moe_fp32_io;
  s.up_legacy = g.moe_up_legacy;
  s.up_no_table = g.moe_up_no_table;
  s.down_no_table = g.moe_down_no_table;
  s.reduce_old = g.moe_reduce_old;
  s.pairs_bf16 = g.moe_pairs_bf16;
  s.q4w = g.moe_q4w;
  s.lt = g.moe_lt;
  s.lt_auto = g.moe_lt_auto;
  s.pp_moe_out = g.pp_moe_out;
  s.lt_bf16 = g.moe_lt_bf16;
  s.lt_cmp = g.moe_lt_cmp;
  s.lt_ovl = g.moe_lt_ovl;
  s.lt_min = g.moe_lt_min;
  s.sg_fuse = run.moe_sg_fuse;
  s.sort = run.moe_sort;
  s.mt = run.moe_mt;
  s.w4b_pairs_f16 = run.w4b_pairs_f16;
  s.v2_pairs_f16 = run.v2_pairs_f16;
  s.router_w32 = run.router_w32;
  return s;
}

const char* moe_route_name(MoeRoute r) {
  switch (r) {
    case MoeRoute::Gemv: return "gemv";
    case MoeRoute::LutFused: return "lut-fused";
    case MoeRoute::Lut: return "lut";
    case MoeRoute::Tiles: return "tiles";
    case MoeRoute::Lt: return "lt";
    case MoeRoute::I4rGemv: return "i4r-gemv";
    case MoeRoute::I4rLut: return "i4r-lut";
  }
  return "?";
}

namespace {

// An expert weight (q4cp: its codebook ahead of the codes; i4r: the shared
// codebook) as LUT operand of `rows` rows, the second half starting at `second_half`.
moelut::LutW lutw_of(const WeightView& v, int rows, int second_half, const float* int4_codebook) {
  moelut::LutW w{};
  const bool i4r = v.dtype == kI4r;
  const uint8_t* codes = i4r ? v.data : v.data + 64;
  const uint8_t* scales = codes + v.rows * v.cols / 2;
  w.codes0 = w.codes1 = codes;
  w.scales0 = w.scales1 = scales;
  w.codebook = i4r ? int4_codebook : reinterpret_cast<const float*>(v.data);
  w.stride = int32_t(v.aux);
  w.rows = rows;
  w.second_half = second_half;
  return w;
}

}  // namespace

moelut::LutW moe_lutw_gate_up(const WeightView& gu, int F, const float* int4_codebook) {
  return lutw_of(gu, 2 * F, F, int4_codebook);
}

moelut::LutW moe_lutw_down(const WeightView& dn, int H, const float* int4_codebook) {
  return lutw_of(dn, H, 0, int4_codebook);
}

bool moe_lut_weights_ok(const WeightView& gu, const WeightView& dn, const MoeShape& m) {
  const uint64_t H = uint64_t(m.hidden), E = uint64_t(m.n_experts), F = uint64_t(m.expert_width);
  if (gu.dtype != kQ4cp || dn.dtype != kQ4cp || !gu.data || !dn.data) return false;
  if (gu.cols != H || gu.rows != E * 2 * F || dn.cols != F || dn.rows != E * H) return false;
  if (H % 128 || F % 64) return false;
  return moelut::moe_lut_ok(100, moe_lutw_gate_up(gu, int(F), nullptr), true, int(H)) &&
         moelut::moe_lut_ok(100, moe_lutw_down(dn, int(H), nullptr), false, int(F));
}

bool moe_v2_lut_weights_ok(const WeightView& gu, const WeightView& dn, const MoeShape& m, const float* int4_codebook) {
  if (gu.dtype != kI4r || dn.dtype != kI4r || !gu.data || !dn.data || !int4_codebook) return false;
  const int H = m.hidden, F = m.expert_width;
  if (F % 64 || (F / 64) % 2) return false;
  if (!moelut::moe_lut_ok(101, moe_lutw_gate_up(gu, F, int4_codebook), true, H)) return false;
  const moelut::LutW d = moe_lutw_down(dn, H, int4_codebook);
  return al(d.codes0, 16) && al(d.scales0, 2);
}

MoePlan moe_route_plan(const MoeRouteQuery& q, const MoeBatchedSwitches& sw) {
  const MoeShape& m = q.shape;
  const int P = q.P, K = m.top_k, E = m.n_experts, H = m.hidden, F = m.expert_width;
  const bool down_atomic_any = sw.atomic || sw.down_atomic;
  const bool past_naive = !sw.naive && P > sw.naive_max && P > q.exact_rows;
  MoePlan p;
  // With P > 8 and the in-place switch, the sum is the output rows themselves.
  p.sum_is_yb = P > 8 && sw.pp_moe_out;
  const uint64_t pairs = uint64_t(P) * uint64_t(K);

  // The pair width a route can keep: the wanted one when it fits, else 16 bits.
  auto pair_width = [&](bool want16, uint64_t row, const char* route) -> bool {
    const uint64_t need32 = pairs * row * 4, need16 = pairs * row * 2;
    if (!want16 && need32 <= q.guvb_bytes) return false;
    if (need16 <= q.guvb_bytes) return true;
    throw std::runtime_error("moe_b: pair buffer of " + std::to_string(q.guvb_bytes) + " bytes, the " +
                             route + " route needs " + std::to_string(want16 ? need16 : need32));
  };
  auto gemv_plan = [&](MoeRoute r, const char* note) {
    p.route = r;
    p.note = note;
    if (r == MoeRoute::I4rGemv)
      p.down_topk = K == 10 && !down_atomic_any;
    else
      p.down_topk = K == 10 && !down_atomic_any && q.dn_cols == uint64_t(F);
    p.zero_sum = !p.down_topk;
    p.sort_slots = r == MoeRoute::Gemv && sw.sort && P >= 2 && pairs <= 256;
    // The gate_up outputs: P*K rows of 2F f32.
    if (pairs * 2 * uint64_t(F) * 4 > q.guvb_bytes)
      throw std::runtime_error("moe_b: pair buffer of " + std::to_string(q.guvb_bytes) + " bytes, the " +
                               moe_route_name(r) + " route needs " + std::to_string(pairs * 2 * uint64_t(F) * 4));
    return p;
  };

  // i4r experts.
  if (q.gu_dtype == kI4r) {
    const bool lut = sw.q4w && past_naive && K == 10 && !sw.atomic && !sw.host_route && !sw.ordered &&
                     !sw.untiled && P <= q.cap && q.v2_lut_weights_ok;
    if (!lut) return gemv_plan(MoeRoute::I4rGemv, "");
    p.route = MoeRoute::I4rLut;
    p.tile = sw.mt && int64_t(K) * P >= 80 * int64_t(E) ? 128 : 64;
    p.pairids = true;
    p.shared_first = sw.sg_fuse;
    p.hc_write = sw.sg_fuse && q.fuse_hc;
    p.pairs16 = pair_width(sw.v2_pairs_f16, uint64_t(H), "i4r-lut");
    return p;
  }

  // Host-built lists and the BLAS route's host wait are synchronous: never
  // issued while a graph is being captured.
  const bool host_lists = sw.host_route || sw.ordered;
  const bool lt = K == 10 && (sw.lt || sw.lt_auto) && !sw.atomic && !sw.ordered && !sw.host_route &&
                  P >= sw.lt_min;
  // The bf16 expert route by default: q4cp experts past the GEMV route.
  const bool lt_first = sw.lt_auto && lt && past_naive && q.gu_dtype == kQ4cp && q.dn_dtype == kQ4cp &&
                        !q.capturing;

  // q4cp LUT routes.
  const bool lut_eligible = sw.q4w && K == 10 && !sw.atomic && !sw.host_route && !sw.ordered && !sw.untiled &&
                            P <= q.cap && q.gu_dtype == kQ4cp && q.dn_dtype == kQ4cp && q.lut_weights_ok;
  if (past_naive && lut_eligible && !lt_first) {
    p.route = sw.sg_fuse ? MoeRoute::LutFused : MoeRoute::Lut;
    p.tile = sw.mt && int64_t(K) * P >= 80 * int64_t(E) ? 128 : 64;
    p.pairids = true;
    p.shared_first = sw.sg_fuse;
    p.hc_write = sw.sg_fuse && q.fuse_hc;
    p.pairs16 = pair_width(sw.w4b_pairs_f16, uint64_t(H), "lut");
    return p;
  }

  // GEMV route: small batches, NAIVE, or shapes off the tile kernels' grid.
  if (F % 128 || H % 128 || q.gu_cols % 32 || q.dn_cols % 32 || sw.naive || !past_naive)
    return gemv_plan(MoeRoute::Gemv, "");

  // Batched routes.
  if (q.capturing && (host_lists || lt)) return gemv_plan(MoeRoute::Gemv, "capturing");

  p.zero_sum = !(P > 8 && sw.pp_moe_out && !sw.ordered && !sw.atomic);
  p.host_lists = host_lists;
  p.pairids = !sw.atomic;
  p.tile = 64;
  if (lt) {
    p.route = MoeRoute::Lt;
    p.pairs16 = sw.lt_bf16;
    // gate_up rows of 2F, then pair rows of H, bf16 or f32.
    // (bf16 products pass through f32 rows in the buffer's upper half).
    const uint64_t row = uint64_t(std::max(H, 2 * F)) * 4;
    if (pairs * row > q.guvb_bytes)
      throw std::runtime_error("moe_b: pair buffer of " + std::to_string(q.guvb_bytes) +
                               " bytes, the lt route needs " + std::to_string(pairs * row));
    p.reduce = sw.lt_bf16 ? MoeReduce::PwBf16 : MoeReduce::PwF32;
    return p;
  }
  p.route = MoeRoute::Tiles;
  p.atomic = sw.atomic;
  p.ordered = sw.ordered;
  p.bf16_in = !sw.ordered && !sw.atomic && !sw.fp32_io;
  p.tiled = !sw.untiled && !sw.ordered;
  p.up_legacy = p.bf16_in && p.tiled && sw.up_legacy;
  p.up_table = !(p.bf16_in && p.tiled && (sw.up_legacy || sw.up_no_table)) && p.bf16_in;
  p.down_table = p.bf16_in && !(p.tiled && sw.down_no_table);
  if (p.atomic || p.ordered) {
    p.reduce = MoeReduce::None;
    return p;
  }
  bool want16 = K == 10 && sw.pairs_bf16 && !sw.reduce_old;
  // 32-bit pairs that do not fit the buffer (sized for 16-bit LUT pairs) are
  // kept in bf16, which only the ten-slot reduction reads.
  if (!want16 && pairs * uint64_t(H) * 4 > q.guvb_bytes) {
    if (K != 10)
      throw std::runtime_error("moe_b: pair buffer of " + std::to_string(q.guvb_bytes) +
                               " bytes, the tiles route needs " + std::to_string(pairs * uint64_t(H) * 4));
    want16 = true;
    p.note = "bf16 pairs: the pair buffer holds 16-bit pairs";
  }
  p.pairs16 = pair_width(want16, uint64_t(H), "tiles");
  p.reduce = p.pairs16 ? MoeReduce::PwBf16 : (K == 10 && !sw.reduce_old ? MoeReduce::Fast : MoeReduce::General);
  return p;
}

}  // namespace tolvex

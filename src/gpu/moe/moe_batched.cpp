// The batched MoE layer: validation, router, diagnostics, the routes of
// moe_batched.h in stream order, and the tail.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "matmul/dequant.h"
#include "matmul/kernels_own.h"
#include "matmul/launch_glue.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"
#include "platform/hip_check.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/sidevec.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

// Rounds up, so a partly filled last block still gets launched: cdiv(257, 256) is 2, cdiv(256,
// 256) is 1, and 0 items give 0 blocks.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
constexpr int32_t kQ4cp = int32_t(kDtypeQ4cp), kI4r = int32_t(kDtypeI4r);

// Throws, so callers need no return after it. Besides validation, the routes call it after the
// router has been queued, so a throw from there leaves earlier work in the stream.
[[noreturn]] void refuse(const MoeBatchedArgs& a, const std::string& what) {
  throw std::runtime_error("moe_b: layer " + std::to_string(a.layer) + ": " + what);
}

std::string dims(uint64_t rows, uint64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

// Sizes must match exactly. Null data is refused too, and the message may then show two equal
// sizes.
void check_view(const MoeBatchedArgs& a, const WeightView& w, const char* what, uint64_t rows, uint64_t cols) {
  if (!w.data || w.rows != rows || w.cols != cols)
    refuse(a, std::string(what) + " is " + dims(w.rows, w.cols) + ", expected " + dims(rows, cols));
}

// Profiler marks: each opens a region and closes the one before.
struct Marks {
  GemmCtx& g;
  bool on;
  bool open = false;
  // Does nothing when profiling is off or the context has no mark hook. An empty tag closes the
  // open region, so regions follow each other and never nest.
  void operator()(const char* tag) {
    if (!on || !g.kprof_mark) return;
    if (open) g.kprof_mark("");
    g.kprof_mark(tag);
    open = true;
  }
  // Closes the last region on every way out of the layer, including the early return of the LUT
  // routes and a throw.
  ~Marks() {
    if (open && g.kprof_mark) g.kprof_mark("");
  }
};

// The LUT route messages, once per process.
void say_once(bool& said, const char* line) {
  if (said) return;
  said = true;
  std::fputs(line, stderr);
}
// One flag per format, so a process that runs both formats prints both lines, each once.
bool g_said_q4cp_lut = false, g_said_i4r_lut = false;

void copy_rows(Stream st, float* dst, const float* src, int P, int H) {
  HIP_CHECK(hipMemcpyAsync(dst, src, sizeof(float) * size_t(P) * size_t(H), hipMemcpyDeviceToDevice, st));
}

// f32 input rows to the bf16 cache `d_xbf16`, unless its key already names
// these rows; then the key names them.
void xb_to_bf16(GemmCtx& g, const float* xb, int P, int H) {
  // The key names the rows by address and shape, not by content. Whoever writes new values into
  // the same buffer must also change the key, or the earlier bf16 values are used again.
  const XBf16Key key{xb, uint64_t(H), P, H};
  if (g.xbf16_key == key) return;
  if (uint64_t(P) * uint64_t(H) > g.xbf16_cap)
    throw std::runtime_error("moe_b: " + std::to_string(P) + " x " + std::to_string(H) +
                             " activations exceed the bf16 scratch of " + std::to_string(g.xbf16_cap) + " values");
  // Each thread converts four values: 2 rows of 4096 are 8192 values, 2048 threads, 8 blocks of
  // 256.
  k_f32_to_bf16_v4_launch(Dim3(uint32_t(cdiv(uint64_t(P) * uint64_t(H) / 4, 256))), Dim3(256), 0, g.stream, xb,
                          g.d_xbf16, uint64_t(H), P, H, nullptr);
  // Set only once the conversion is queued, so the capacity throw above leaves the old key
  // matching the old contents.
  g.xbf16_key = key;
}

// f32 rows to the f16 scratch `d_xbf16b` of the LUT routes.
uint16_t* xb_to_f16(GemmCtx& g, const float* xb, int P, int H) {
  // No key is kept for this scratch: it is refilled on every call, and the i4r LUT route writes
  // its rotated input to the same place.
  if (uint64_t(P) * uint64_t(H) > g.xbf16b_cap)
    throw std::runtime_error("moe_b: " + std::to_string(P) + " x " + std::to_string(H) +
                             " activations exceed the f16 scratch of " + std::to_string(g.xbf16b_cap) + " values");
  // The last argument counts groups of four values and the division drops a remainder, so P * H
  // has to be a multiple of 4 for every value to be converted.
  k_f32_to_f16_v4_launch(Dim3(uint32_t(cdiv(uint64_t(P) * uint64_t(H) / 4, 256))), Dim3(256), 0, g.stream, xb,
                         g.d_xbf16b, uint64_t(P) * uint64_t(H) / 4);
  return g.d_xbf16b;
}

void must_launch(bool ok, const char* what) {
  // A refused LUT launch has written nothing: continuing would read a pair
  // buffer of an earlier call.
  if (!ok) throw std::runtime_error(std::string("moe_b: the ") + what + " LUT launch refused its shape");
}

}  // namespace

// ---- shared expert and tail ------------------------------------------------------------

void shared_expert_rows(GemmCtx& g, const SharedExpertWeights& w, const float* xb, float* guvb, float* hidb,
                        float* eyb, float* sgb, int P, int F) {
  // guvb is used as two whole P x F halves, all gate rows first and then all up rows: with P = 2
  // and F = 512 the up half starts at value 1024. This differs from the routed experts' layout,
  // where gate and up alternate per pair. Whatever guvb and hidb held before is overwritten.
  const uint64_t PF = uint64_t(P) * uint64_t(F);
  gemm(g, w.gate_proj, xb, guvb, P);
  gemm(g, w.up_proj, xb, guvb + PF, P);
  k_silu_mul_launch(Dim3(uint32_t(cdiv(PF, 256))), Dim3(256), 0, g.stream, guvb, guvb + PF, hidb, int(PF));
  gemm(g, w.down_proj, hidb, eyb, P);
  gemm(g, w.gate, xb, sgb, P);
}

void moe_tail_rows(GemmCtx& g, const SharedExpertWeights& w, const MoeBatchedBuffers& b, float* sum, bool sum_is_yb,
                   int P, int H, int F) {
  // This reuses guvb and hidb, so the routed experts must already be reduced into `sum` by work
  // queued earlier in the stream.
  shared_expert_rows(g, w, b.xb, static_cast<float*>(b.guvb), static_cast<float*>(b.hidb), b.eyb, b.sgb, P, F);
  const uint64_t n = uint64_t(P) * uint64_t(H);
  // Adds in place, and the kernel finds a value's gate by dividing its index by H: with H = 4096,
  // value 5000 belongs to row 1 and uses sgb[1].
  k_axpy_sg_launch(Dim3(uint32_t(cdiv(n, 256))), Dim3(256), 0, g.stream, sum, b.eyb, b.sgb, H, int(n));
  if (!sum_is_yb) copy_rows(g.stream, b.yb, sum, P, H);
}

// ---- validation --------------------------------------------------------------------------

void moe_batched_validate(const MoeBatchedArgs& a) {
  const MoeShape& m = a.shape;
  // The id and weight rows are kTopkSlots wide, so a larger k would run into the next row's slots.
  if (m.hidden <= 0 || m.n_experts <= 0 || m.expert_width <= 0 || m.top_k < 1 || m.top_k > kTopkSlots ||
      m.top_k > m.n_experts)
    refuse(a, "bad sizes");
  if (!a.gemm) refuse(a, "no product context");
  // A cap of 0 means that no limit was given; only the lower bound is then checked.
  if (a.P < 1 || (a.cap > 0 && a.P > a.cap))
    refuse(a, std::to_string(a.P) + " rows, the batch holds 1 to " + std::to_string(a.cap));
  const MoeBatchedBuffers& b = a.buf;
  // Only buffers that do not depend on the route are required here. The tile buffers and the sort
  // scratch are checked where the lists are built, once a route needs them.
  if (!b.xb || !b.routerb || !b.topidsb || !b.topwb || !b.guvb || !b.hidb || !b.moeaccb || !b.yb || !b.eyb ||
      !b.sgb || !b.tokidx || !b.pweight || !b.eoff || !b.slot_order)
    refuse(a, "a row or work buffer is missing");
  if (a.fuse_hc && (!b.w4b || !b.Rb)) refuse(a, "the fused write needs the inject weights and the streams");
  // Routed experts: q4cp or i4r; nothing else is read as q4cp.
  for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
    if (w->dtype != kQ4cp && w->dtype != kI4r)
      refuse(a, std::string(what) + " has dtype " + std::to_string(w->dtype) +
                    "; routed experts must be q4cp (5) or i4r (23)");
  // Widened before multiplying, so that products such as E * 2 * F are formed in 64 bits.
  const uint64_t H = uint64_t(m.hidden), E = uint64_t(m.n_experts), F = uint64_t(m.expert_width);
  check_view(a, a.router, "mlp.gate", E, H);
  if (a.gate_up.dtype == kI4r) {
    // Also refuses a non-i4r down (no su to rotate its input with).
    moe_v2_check_shapes(a.gate_up, a.down, m);
    // A q4cp tensor carries its codebook in its first bytes; an i4r tensor starts directly with
    // codes, so its value table has to come from the caller.
    if (!a.int4_codebook) refuse(a, "i4r experts need the int4 value table");
    for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
      if (w->aux != i4r_scale_stride(w->cols)) refuse(a, std::string(what) + ": bad scale stride");
  } else {
    if (a.down.dtype == kI4r)
      refuse(a, "experts.down_proj is i4r under a q4cp experts.gate_up_proj; rotated down weights need rotated "
                "gate_up weights");
    check_view(a, a.gate_up, "experts.gate_up_proj", E * 2 * F, H);
    // Not check_view, because the down tensor may have fewer columns than F: 1 to F pass, while
    // the row count must be exact.
    if (!a.down.data || a.down.rows != E * H || a.down.cols == 0 || a.down.cols > F)
      refuse(a, "experts.down_proj is " + dims(a.down.rows, a.down.cols) + ", expected " + dims(E * H, F));
    // A row needs a scale stride of at least 2 per 32 columns: 2048 columns make 64 groups, so aux
    // must be 128 or more. A larger, padded stride is accepted.
    for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
      if (w->aux < 2 * (w->cols / 32)) refuse(a, std::string(what) + ": scale stride too small");
  }
  check_view(a, a.shared.gate_proj, "shared_expert.gate_proj", F, H);
  check_view(a, a.shared.up_proj, "shared_expert.up_proj", F, H);
  check_view(a, a.shared.down_proj, "shared_expert.down_proj", H, F);
  check_view(a, a.shared.gate, "shared_expert_gate", 1, H);
}

// ---- routes ----------------------------------------------------------------------------------

namespace {

// What one call's route functions share. It refers to the caller's arguments and plan instead of
// copying them, so it must not outlive the call.
struct Ctx {
  MoeBatchedArgs& a;
  const MoePlan& p;
  GemmCtx& g;
  Stream st;
  int P, E, K, H, F;
  // Where the routed sum goes: yb itself or moeaccb, as the plan's sum_is_yb says. In the second
  // case a copy to yb must follow.
  float* sum;
  uint64_t n;  // pairs
};

// Small batches: the one-token kernels over P rows (q4cp, or i4r with the
// rotations around them).
void route_gemv(Ctx& c) {
  MoeBatchedArgs& a = c.a;
  const MoeBatchedBuffers& b = a.buf;
  const bool i4r = c.p.route == MoeRoute::I4rGemv;
  // The accumulating down kernel adds to what is already there, so it needs zeros first; the
  // ordered kernel writes each output once and does not.
  if (c.p.zero_sum) HIP_CHECK(hipMemsetAsync(c.sum, 0, sizeof(float) * size_t(c.P) * size_t(c.H), c.st));
  const int* order = nullptr;
  // The sorted order changes only which block computes which pair. Outputs stay at their pair's
  // index, so the later steps need not know about it; null keeps the natural order.
  if (c.p.sort_slots) {
    k_moe_sort_slots_launch(Dim3(1), Dim3(128), 0, c.st, b.topidsb, c.P, c.K, kTopkSlots, b.slot_order);
    order = b.slot_order;
  }
  const WeightView& gu = a.gate_up;
  const WeightView& dn = a.down;
  float* guvb = static_cast<float*>(b.guvb);
  float* hidb = static_cast<float*>(b.hidb);
  // A block covers 32 output rows and a pair has 2F of them, hence n * F / 16: 20 pairs with F =
  // 512 take 640 blocks.
  const Dim3 ggrid(uint32_t(cdiv(c.n * uint64_t(c.F), 16))), gblock(512);
  if (i4r) {
    // eyb is borrowed for the rotated input. That works because the shared expert fills eyb only
    // in the tail, queued after this route; running it earlier would destroy its output here.
    v2_rot(c.st, b.xb, uint64_t(c.H), b.eyb, uint64_t(c.H), gu.su, nullptr, c.H, c.P, false);
    k_q4cp_gemv_gg_launch<2>(ggrid, gblock, 0, c.st, gu.data, gu.data + gu.rows * gu.cols / 2, a.int4_codebook,
                             b.eyb, guvb, b.topidsb, 2 * uint64_t(c.F), gu.cols, gu.aux, int(c.n), uint64_t(c.H),
                             kTopkSlots, c.K, order);
    // Takes the place of the plain SwiGLU step: with gate_up's sv and down's su it leaves hidb in
    // the basis the down weights expect. One block per pair, sized by F: F = 512 gives 1024 / 128
    // * 32 = 256 threads.
    k_i4r_mid_launch(Dim3(uint32_t(c.n)), Dim3(uint32_t(2 * c.F / 128 * 32)), 0, c.st, guvb, 2 * uint64_t(c.F),
                     hidb, uint64_t(c.F), gu.sv, dn.su, c.F);
  } else {
    // q4cp layout: 64 bytes of codebook (sixteen f32), then two codes a byte, then the scales. For
    // a 1024 x 2048 tensor the codes take 1048576 bytes and the scales start at byte 1048640.
    k_q4cp_gemv_gg_launch<0>(ggrid, gblock, 0, c.st, gu.data + 64, gu.data + 64 + gu.rows * gu.cols / 2,
                             reinterpret_cast<const float*>(gu.data), b.xb, guvb, b.topidsb, 2 * uint64_t(c.F),
                             gu.cols, gu.aux, int(c.n), uint64_t(c.H), kTopkSlots, c.K, order);
    k_silu_mul_g_launch(Dim3(uint32_t(cdiv(c.n * uint64_t(c.F), 256))), Dim3(256), 0, c.st, guvb, hidb, c.F,
                        int(c.n));
  }
  const uint8_t* codes = i4r ? dn.data : dn.data + 64;
  const uint8_t* scales = codes + dn.rows * dn.cols / 2;
  const float* cb = i4r ? a.int4_codebook : reinterpret_cast<const float*>(dn.data);
  // Outputs are handled two at a time; rounding up keeps the last one when H is odd.
  const uint64_t NP = (uint64_t(c.H) + 1) / 2;
  // The ordered kernel is built for ten slots and takes no k, so the plan may set down_topk only
  // when K is 10. Its grid counts rows, while the other kernel's grid counts pairs.
  if (c.p.down_topk) {
    const Dim3 g(uint32_t(cdiv(uint64_t(c.P) * NP, 4))), bl(128);
    if (i4r)
      k_q4cp_gemv_gd_topk_h16_launch<10, 2>(g, bl, 0, c.st, codes, scales, cb, hidb, c.sum, b.topidsb, b.topwb,
                                            uint64_t(c.H), dn.cols, dn.aux, uint64_t(c.F), c.P, kTopkSlots,
                                            uint64_t(c.H));
    else
      k_q4cp_gemv_gd_topk_h16_launch<10, 0>(g, bl, 0, c.st, codes, scales, cb, hidb, c.sum, b.topidsb, b.topwb,
                                            uint64_t(c.H), dn.cols, dn.aux, uint64_t(c.F), c.P, kTopkSlots,
                                            uint64_t(c.H));
  } else {
    const Dim3 g(uint32_t(cdiv(c.n * NP, 16))), bl(512);
    if (i4r)
      k_q4cp_gemv_gd_launch<2>(g, bl, 0, c.st, codes, scales, cb, hidb, c.sum, b.topidsb, b.topwb, uint64_t(c.H),
                               dn.cols, dn.aux, uint64_t(c.F), int(c.n), kTopkSlots, uint64_t(c.H), c.K);
    else
      k_q4cp_gemv_gd_launch<0>(g, bl, 0, c.st, codes, scales, cb, hidb, c.sum, b.topidsb, b.topwb, uint64_t(c.H),
                               dn.cols, dn.aux, uint64_t(c.F), int(c.n), kTopkSlots, uint64_t(c.H), c.K);
  }
  // Rotates the sum back in place. It must come before the tail, which adds the shared expert's
  // unrotated output.
  if (i4r) v2_rot(c.st, c.sum, uint64_t(c.H), c.sum, uint64_t(c.H), nullptr, dn.sv, c.H, c.P, false);
}

// Device lists and tiles for the LUT and tile routes.
int device_lists(Ctx& c, int tile, bool tiles) {
  MoeBatchedArgs& a = c.a;
  const MoeBatchedBuffers& b = a.buf;
  if (!a.rs) refuse(a, "the route sort scratch is missing");
  // Groups the pairs by expert on the device; pairids is filled only when the plan has a later
  // step that reads it.
  moe_route_sort(c.st, *a.rs, b.topidsb, b.topwb, b.tokidx, b.pweight, b.eoff, c.p.pairids ? b.pairids : nullptr,
                 c.P, c.K, c.E);
  if (!tiles) return 0;
  if (!b.tiles || !b.ntiles) refuse(a, "the tile buffers are missing");
  k_moe_tiles_launch(Dim3(1), Dim3(512), 0, c.st, b.eoff, b.tiles, b.ntiles, c.E, tile);
  // The actual tile count is written to ntiles on the device, so the host sizes its launches by
  // this upper bound instead of waiting for it.
  return moe_max_tiles(int(c.n), c.E, tile);
}

// q4cp and i4r LUT routes. Returns true when the streams were written.
bool route_lut(Ctx& c, Marks& mark) {
  MoeBatchedArgs& a = c.a;
  const MoeBatchedBuffers& b = a.buf;
  const bool i4r = c.p.route == MoeRoute::I4rLut;
  say_once(i4r ? g_said_i4r_lut : g_said_q4cp_lut,
           i4r ? "moe prefill: zrw v2 i4r LUT WMMA\n" : "moe prefill: q4cp LUT WMMA (TOLVEX_MOE_Q4W=0 disables)\n");
  // Has to come before the routed experts: it uses guvb and hidb as scratch, which they then
  // overwrite, and leaves eyb and sgb for the reduction to add.
  if (c.p.shared_first) {
    mark("moe:shared");
    shared_expert_rows(c.g, a.shared, b.xb, static_cast<float*>(b.guvb), static_cast<float*>(b.hidb), b.eyb, b.sgb,
                       c.P, c.F);
  }
  mark("moe:route");
  const int maxt = device_lists(c, c.p.tile, true);
  const moelut::LutW gw = moe_lutw_gate_up(a.gate_up, c.F, a.int4_codebook);
  const moelut::LutW dw = moe_lutw_down(a.down, c.H, a.int4_codebook);
  uint16_t* xh;
  if (i4r) {
    mark("moe:rot_in");
    // xb_to_f16 makes this check itself; the rotation writes straight to the same scratch, so it
    // is repeated here.
    if (uint64_t(c.P) * uint64_t(c.H) > c.g.xbf16b_cap) refuse(a, "the f16 input scratch is too small");
    v2_rot(c.st, b.xb, uint64_t(c.H), c.g.d_xbf16b, uint64_t(c.H), a.gate_up.su, nullptr, c.H, c.P, true);
    xh = c.g.d_xbf16b;
  } else {
    xh = xb_to_f16(c.g, b.xb, c.P, c.H);
  }
  mark("moe:up");
  // hidb holds 16-bit values on this route, though the shared expert uses the same memory for f32
  // rows.
  uint16_t* hid16 = static_cast<uint16_t*>(b.hidb);
  MoeLutLaunch up{i4r ? 101 : 100, true, c.p.tile, false, i4r};
  // Picks its input rows through tokidx; the down launch passes null there because it reads what
  // this one wrote. For i4r, sv and su are handed over so that hid16 comes out ready for the down
  // weights.
  must_launch(moe_lut_expert_launch(up, gw, xh, b.tokidx, b.tiles, b.ntiles, maxt, nullptr, hid16, c.F, c.H,
                                    i4r ? a.gate_up.sv : nullptr, i4r ? a.down.su : nullptr, c.st),
              "up");
  mark("moe:down");
  // pairs16 sets the width of the values written to guvb. The reduction below gets the same flag,
  // and the two must agree or it would misread the buffer.
  MoeLutLaunch down{i4r ? 101 : 100, false, c.p.tile, c.p.pairs16, false};
  must_launch(moe_lut_expert_launch(down, dw, hid16, nullptr, b.tiles, b.ntiles, maxt, b.guvb, nullptr, c.H, c.F,
                                    nullptr, nullptr, c.st),
              "down");
  mark("moe:reduce");
  const bool sg = c.p.shared_first;
  const bool hc = c.p.hc_write;
  // Both kernels turn pair outputs into rows using pweight; the i4r one also takes sv to undo the
  // rotation. Their grids differ: for P = 64 and H = 4096, i4r uses 64 * 32 / 8 = 256 blocks, q4cp
  // 16 by 64.
  if (i4r) {
    k_v2_reduce_rot_launch(Dim3(uint32_t(cdiv(uint64_t(c.P) * uint64_t(c.H / 128), 8))), Dim3(256), 0, c.st,
                           c.p.pairs16, b.guvb, b.pairids, b.pweight, a.down.sv, sg ? b.eyb : nullptr, b.sgb,
                           hc ? b.w4b : nullptr, hc ? b.Rb : nullptr, a.hc_streams, c.sum, c.P, c.H);
  } else {
    k_moe_reduce_pw_launch(Dim3(uint32_t(cdiv(uint64_t(c.H), 256)), uint32_t(c.P)), Dim3(256), 0, c.st,
                           c.p.pairs16, b.guvb, b.pairids, b.pweight, sg ? b.eyb : nullptr, sg ? b.sgb : nullptr,
                           hc ? b.w4b : nullptr, hc ? b.Rb : nullptr, a.hc_streams, c.sum, c.P, c.H);
  }
  mark("moe:tail");
  // The reduction has written the streams, so the tail and the copy to yb are skipped. Nothing
  // after this point adds the shared expert, so the plan must pair hc_write with shared_first.
  if (hc) return true;
  // The shared expert is already in the sum here; running the full tail would add it twice.
  if (sg) {
    if (!c.p.sum_is_yb) copy_rows(c.st, b.yb, c.sum, c.P, c.H);
  } else {
    moe_tail_rows(c.g, a.shared, b, c.sum, c.p.sum_is_yb, c.P, c.H, c.F);
  }
  return false;
}

// The route lists of the tile and BLAS routes.
int batched_lists(Ctx& c, bool tiles) {
  MoeBatchedArgs& a = c.a;
  const MoeBatchedBuffers& b = a.buf;
  if (c.p.host_lists) {
    double t[2];
    // The ordered tile route adds straight into the sum and has no reduction, so it gets no pair
    // ids.
    moe_route_host(c.st, b.topidsb, b.topwb, b.tokidx, b.pweight, b.eoff,
                   c.p.pairids && !c.p.ordered ? b.pairids : nullptr, c.P, c.K, c.E, t);
    // Times are added up over calls, so the caller clears them when a new measurement starts.
    if (a.host_list_ms) {
      a.host_list_ms[0] += t[0];
      a.host_list_ms[1] += t[1];
    }
    if (!tiles) return 0;
    if (!b.tiles || !b.ntiles) refuse(a, "the tile buffers are missing");
    k_moe_tiles_launch(Dim3(1), Dim3(512), 0, c.st, b.eoff, b.tiles, b.ntiles, c.E, 64);
    return moe_max_tiles(int(c.n), c.E, 64);
  }
  return device_lists(c, 64, tiles);
}

void route_tiles(Ctx& c) {
  MoeBatchedArgs& a = c.a;
  const MoeBatchedBuffers& b = a.buf;
  const MoePlan& p = c.p;
  const int maxt = batched_lists(c, p.tiled);
  const ExpertQ4 gw = ExpertQ4::of(a.gate_up), dw = ExpertQ4::of(a.down);
  if (p.bf16_in) xb_to_bf16(c.g, b.xb, c.P, c.H);
  // The second grid dimension is one step per possible tile or one per expert. The tile bound may
  // exceed the real count, which is why the kernels also receive ntiles.
  const uint32_t ny = p.tiled ? uint32_t(maxt) : uint32_t(c.E);
  const MoeTile* tiles = p.tiled ? b.tiles : nullptr;
  const int* ntiles = p.tiled ? b.ntiles : nullptr;
  MoeW4UpFlags uf{p.tiled, p.bf16_in, p.bf16_in && !p.up_legacy, p.up_table};
  // Exactly one of the two hid outputs is non-null, and both point at hidb: f32 rows, or 16-bit
  // rows when the input is bf16. The h16 and h32 pointers below repeat that choice for the down
  // kernel.
  k_moe_w4_up_launch(Dim3(uint32_t(cdiv(uint64_t(c.F), 128)), ny), Dim3(256), 0, c.st, uf, gw, b.xb, b.tokidx,
                     b.eoff, p.bf16_in ? nullptr : static_cast<float*>(b.hidb), 2 * c.F, c.H, c.F, tiles, ntiles,
                     p.bf16_in ? c.g.d_xbf16 : nullptr, p.bf16_in ? static_cast<uint16_t*>(b.hidb) : nullptr);
  const Dim3 dgrid(uint32_t(cdiv(uint64_t(c.H), 128)), ny);
  const uint16_t* h16 = p.bf16_in ? static_cast<const uint16_t*>(b.hidb) : nullptr;
  const float* h32 = p.bf16_in ? nullptr : static_cast<const float*>(b.hidb);
  // This branch passes only the f32 rows, so the plan must not combine ordered with bf16_in.
  if (p.ordered) {
    // One launch per expert, in order: each row's experts are added one
    // after the other, whatever the scheduling.
    const MoeW4DownFlags df{true, false, false, false, false};
    for (int e = 0; e < c.E; ++e) {
      // Moves a copy of the weights to expert e: H rows of cols / 2 code bytes each, so e = 3, H =
      // 4096, cols = 2048 skips 12582912 bytes. eoff moves by e as well, so the kernel's expert 0
      // is this one; tokidx and pweight stay put because the offsets index the whole lists.
      ExpertQ4 we = dw;
      we.codes += uint64_t(e) * uint64_t(c.H) * (a.down.cols / 2);
      we.scales += uint64_t(e) * uint64_t(c.H) * dw.stride;
      k_moe_w4_down_launch(Dim3(uint32_t(cdiv(uint64_t(c.H), 128)), 1), Dim3(256), 0, c.st, df, we, h32, b.tokidx,
                           b.pweight, b.eoff + e, c.sum, c.H, int(a.down.cols), nullptr, nullptr, nullptr);
    }
    return;
  }
  const MoeW4DownFlags df{p.atomic, p.tiled, p.bf16_in, p.down_table, p.pairs16};
  // The atomic form adds weighted outputs directly into the sum; otherwise each pair gets its own
  // row in guvb for the reduction below.
  k_moe_w4_down_launch(dgrid, Dim3(256), 0, c.st, df, dw, h32, b.tokidx, b.pweight, b.eoff,
                       p.atomic ? c.sum : static_cast<float*>(b.guvb), c.H, int(a.down.cols), tiles, ntiles, h16);
  // The plan's choice must fit what the down kernel wrote: PwBf16 reads 16-bit pairs and applies
  // pweight here, while Fast and General read f32 pairs and take no weights. With no reduction
  // chosen, the sum is already complete.
  switch (p.reduce) {
    case MoeReduce::PwBf16:
      k_moe_reduce_pw_bf16_10_launch(Dim3(uint32_t(cdiv(uint64_t(c.H), 256)), uint32_t(c.P)), Dim3(256), 0, c.st,
                                     static_cast<const uint16_t*>(b.guvb), b.pairids, b.pweight, c.sum, c.P, c.H);
      break;
    case MoeReduce::Fast:
      k_moe_reduce_fast10_launch(Dim3(uint32_t(cdiv(uint64_t(c.H), 256)), uint32_t(c.P)), Dim3(256), 0, c.st,
                                 static_cast<const float*>(b.guvb), b.pairids, c.sum, c.P, c.H);
      break;
    case MoeReduce::General:
      k_moe_reduce_launch(Dim3(uint32_t(cdiv(uint64_t(c.P) * uint64_t(c.H), 256))), Dim3(256), 0, c.st,
                          static_cast<const float*>(b.guvb), b.pairids, c.sum, c.P, c.K, c.H);
      break;
    default:
      break;
  }
}

}  // namespace

void route_lt(MoeBatchedArgs& a, const MoePlan& p, float* sum, int maxt_unused);

// ---- the layer ------------------------------------------------------------------------------

bool moe_batched_layer(MoeBatchedArgs& a) {
  // Comes before any launch, so a refused layer has queued nothing.
  moe_batched_validate(a);
  GemmCtx& g = *a.gemm;
  const MoeShape& m = a.shape;
  const int P = a.P, E = m.n_experts, K = m.top_k, H = m.hidden, F = m.expert_width;
  const MoeBatchedBuffers& b = a.buf;
  const Stream st = g.stream;
  Marks mark{g, a.prof};

  // Router and top-k.
  gemm(g, a.router, b.xb, b.routerb, P);
  router_topk_rows(st, b.routerb, b.topidsb, b.topwb, P, E, K, a.sw.router_w32);

  // Placed after the top-k because it reads the chosen ids; it is told about capturing, as the
  // plan is.
  if (a.stats) moe_stats_record(*a.stats, st, b.topidsb, a.layer, P, K, E, a.capturing);

  // The plan is made anew on each call, since it depends on this call's row count, the layer's
  // formats and whether a graph is being captured.
  MoeRouteQuery q;
  q.P = P;
  q.cap = a.cap > 0 ? a.cap : P;
  q.shape = m;
  q.gu_dtype = a.gate_up.dtype;
  q.dn_dtype = a.down.dtype;
  q.gu_cols = a.gate_up.cols;
  q.dn_cols = a.down.cols;
  q.lut_weights_ok = moe_lut_weights_ok(a.gate_up, a.down, m);
  q.v2_lut_weights_ok = moe_v2_lut_weights_ok(a.gate_up, a.down, m, a.int4_codebook);
  q.fuse_hc = a.fuse_hc;
  q.capturing = a.capturing;
  q.exact_rows = g.exact_rows;
  q.guvb_bytes = b.guvb_bytes;
  const MoePlan p = moe_route_plan(q, a.sw);
  if (a.plan_out) *a.plan_out = p;

  float* sum = p.sum_is_yb ? b.yb : b.moeaccb;
  Ctx c{a, p, g, st, P, E, K, H, F, sum, uint64_t(P) * uint64_t(K)};
  switch (p.route) {
    case MoeRoute::I4rLut:
    case MoeRoute::LutFused:
    case MoeRoute::Lut:
      // The LUT routes finish their own tail, so they return here; falling through would add the
      // shared expert again.
      return route_lut(c, mark);
    case MoeRoute::Gemv:
    case MoeRoute::I4rGemv:
      route_gemv(c);
      break;
    case MoeRoute::Tiles:
      // Needed when the down kernels add into the sum; route_gemv does the same for itself.
      if (p.zero_sum) HIP_CHECK(hipMemsetAsync(sum, 0, sizeof(float) * size_t(P) * size_t(H), st));
      route_tiles(c);
      break;
    case MoeRoute::Lt:
      if (p.zero_sum) HIP_CHECK(hipMemsetAsync(sum, 0, sizeof(float) * size_t(P) * size_t(H), st));
      batched_lists(c, false);
      route_lt(a, p, sum, 0);
      break;
  }
  mark("moe:tail");
  moe_tail_rows(g, a.shared, b, sum, p.sum_is_yb, P, H, F);
  // False tells the caller that the result is in yb and the streams are still to be written, even
  // if fuse_hc was asked for.
  return false;
}

}  // namespace tolvex

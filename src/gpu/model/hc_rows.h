// The hyper-connection read and write over P rows (prefill chunks, verify
// batches, several-row heads): the batched forms of hc_read_token and
// hc_write_token (model/hc.h) and the fused write-then-read of consecutive
// sites.
//
// Read (`hc_pre`): the grouped norm of the streams, then `hc_norhat`, which
// forms x = (1/S) Σ_s sigmoid(U·SiLU(0.25·D·R̂))_s ⊙ R̂_s along one route:
//   kMixSplit     folded, down weight not bf16: the norm weight folded into a
//                 bf16 copy of D's columns, one partial down product per
//                 stream of the raw streams, k_hc_mixcomb (row scales, SiLU),
//                 then the fused up projection
//   kFoldedWmma   folded otherwise: the down product normalising the raw
//                 streams on the fly, SiLU, the fused up projection
//   kWmmaUp       bf16 streams, P ≥ 1024, own GEMM on: gemm down, SiLU, the
//                 fused up projection (gates, sigmoid and combine in one pass)
//   kUnfused      prefill_fused off: gemm down, SiLU, gemm up, sigmoid, the
//                 f32 combine (no bf16 copy of x)
//   kFused        f32 streams: as kUnfused with the sigmoid in the combine,
//                 which also writes x in bf16
//   kBf16Combine  bf16 streams: the combine reads R̂ in bf16; kBf16CombineCs
//                 splits each row's columns over four blocks (P ≤ 8)
// "Folded" means the fused write before the read stored no R̂, only per-row,
// per-stream norm factors (d_hcsc); the read rebuilds R̂ from the raw streams.
//
// Write (`gr_write_b`): c = J·R̂ (the injection GEMM, or the reduction of
// pending partial sums) and R_s += 2·sigmoid(c_s/4)·y. Write-read
// (`gr_write_read_b`): one pass over the streams writes for site p and
// normalises for site q, optionally forming q's injection partial sums in the
// same pass (the inject-fused scatter), then reads q.
//
// Route choices are pure functions of (P, shape, switches, weight formats,
// alignment) below, so they can be checked as tables. Sizes come from the
// shape: H = hidden, S = hc_streams, r = hc_rank.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/hparams.h"
#include "core/switches.h"
#include "matmul/gemm.h"
#include "model/hc.h"
#include "platform/env.h"

namespace tolvex {

// The switches of these routes. The first group comes from the model's switch
// record; the second is read here (each is a process-wide constant of the
// engine, read once per model).
struct HcRowSwitches {
  bool prefill_fused = true;  // TOLVEX_PREFILL_UNFUSED unset
  bool gr_bf16 = false;       // bf16 streams
  bool gr_scat4 = false;      // TOLVEX_GR_SCAT4: one block per row in the plain bf16 scatter
  bool gemm_wmma = false;     // TOLVEX_GEMM_WMMA set
  bool gemm_rb = false;       // TOLVEX_GEMM_RB set
  bool gemm_no_k64 = false;   // TOLVEX_GEMM_NO_K64 set
  bool prof = false;          // TOLVEX_PROF: host time of the WMMA steps to gemm_host_ms

  bool hc_mixsplit = true;    // TOLVEX_HC_MIXSPLIT not exactly "0"
  bool combine_cs = true;     // TOLVEX_COMBINE_CS not exactly "0"
  bool hc_fuse = true;        // TOLVEX_HC_FUSE not exactly "0"
  bool hc_inj_fuse = true;    // TOLVEX_HC_INJ_FUSE not exactly "0"
  bool gr_scat_v2 = false;    // TOLVEX_GR_SCAT_V2 set and not exactly "0"
  bool gr_scat_t8 = false;    // TOLVEX_GR_SCAT_T8 set
  bool scat_t1 = true;        // TOLVEX_SCAT_T1 not exactly "0"
  bool hc_norhat = false;     // TOLVEX_HC_NORHAT set and not exactly "0"
};
HcRowSwitches hc_row_switches(const Switches& sw);
// The same with the run switches read anew from `env` (tests).
HcRowSwitches hc_row_switches(const Switches& sw, const os::EnvSource& env);

// TOLVEX_VGDUMP as `env` gives it (the model keeps the value read with its
// switch record).
bool hc_vgdump_on(const os::EnvSource& env = os::process_env());

// ---- route choice --------------------------------------------------------------

// The smallest batch the fused WMMA up projection takes: the own GEMM kernels
// pay off from here (the same row threshold as gemm's own WMMA route; a
// property of the kernels, not of the model shape).
inline constexpr int kHcWmmaMinRows = 1024;

enum class HcNormKernel { kF32, kF32Bf16, kBf16 };
// The norm `hc_pre` launches: bf16 streams → bf16 norm (bf16 R̂ only);
// prefill_fused → f32 norm with a bf16 copy; else the f32 norm alone.
HcNormKernel hc_pre_norm_kernel(const HcRowSwitches& sw);

// Whether `gemm_bf16_wmma` takes the up weight: P ≥ kHcWmmaMinRows, the
// fused route allowed (hc_fuse, gemm_wmma, not gemm_rb), the weight S·H × r,
// four streams (the kernel's tile is four streams wide), and the activation
// buffers 16-byte aligned (`aligned`).
bool hc_wmma_up_applies(int P, const ModelHparams& hp, const HcRowSwitches& sw, uint64_t up_rows, uint64_t up_cols,
                        bool aligned);

// The folded read after a fused write is allowed: hc_norhat, hc_fuse,
// gemm_wmma on, gemm_rb and gemm_no_k64 off; prefill_fused and bf16 streams;
// P ≥ kHcWmmaMinRows; four streams; `aligned` as above. It implies every
// condition of the fused up projection except the weight's shape.
bool hc_fuse_eligible(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool aligned);

enum class HcReadRoute { kMixSplit, kFoldedWmma, kWmmaUp, kUnfused, kFused, kBf16Combine, kBf16CombineCs };
const char* hc_read_route_name(HcReadRoute r);

// The route of `hc_norhat`. down_dtype: the bound down weight's format;
// up_rows × up_cols: the bound up weight.
HcReadRoute hc_read_route(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool folded, int32_t down_dtype,
                          uint64_t down_rows, uint64_t down_cols, uint64_t up_rows, uint64_t up_cols, bool aligned);

// The scatter of `gr_write_read_b`.
enum class HcScatterKernel {
  kF32,        // k_gr_scatter_norm_b<false>
  kF32Bf16,    // k_gr_scatter_norm_b<true>
  kBf16,       // k_gr_scatter_norm_b_hc_bf16
  kBf16F4,     // k_gr_scatter_norm_b_hc_bf16_f4
  kInj,        // k_gr_scatter_norm_inj_bf16<rows, write>
  kInjV2,      // k_gr_scatter_norm_inj_bf16_v2<rows, write>
};
struct HcScatterPlan {
  HcScatterKernel kernel = HcScatterKernel::kF32;
  int rows = 1;       // rows per block of the inject-fused kernels
  bool write = true;  // false: the MoE has already written the streams
  bool operator==(const HcScatterPlan&) const = default;
};

// The read site's injection weight may be folded into the scatter:
// hc_inj_fuse, bf16 streams (hence prefill_fused), gr_scat4 off, four streams
// (the 16 partials are four coefficients by four stream blocks) and a width
// the kernel's per-block scratch holds (hidden ≤ kHcInjMaxWidth).
bool hc_inj_fuse_allowed(const ModelHparams& hp, const HcRowSwitches& sw);

// winj: the read site has a usable bf16 injection weight (and
// hc_inj_fuse_allowed holds); done: the MoE already wrote the streams.
HcScatterPlan hc_scatter_plan(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool winj, bool done);

// ---- state and buffers ----------------------------------------------------------

// What the batched hyper-connection forms keep between calls (one per model).
struct HcRowState {
  // −1: none; 0 or 1: injp[pending] holds the injection partial sums of the
  // site `pending_owner` (written by an inject-fused scatter for its read
  // site, consumed by that site's write).
  int pending = -1;
  std::string pending_owner;
  // The site whose write the MoE has already applied to the streams ("" none).
  std::string fused_write_done;
  // Per read site: its injection weight in bf16 on the device, or null when it
  // cannot be used in the fused kernels. Entries live as long as the process.
  std::unordered_map<std::string, const uint16_t*> inject_bf16;
};

// The batched buffers these forms use besides those of the GEMM context
// (d_xb, d_Rhatb, d_xbf16, d_Rhatbf16, d_xbf16b, d_wbf16). Rows up to the
// batch cap.
struct HcRowBufs {
  void* Rb = nullptr;       // S·H per row: f32, or bf16 with bf16 streams
  float* hcsc = nullptr;    // S per row: norm factors of a folded read
  float* t320b = nullptr;   // r per row: the down projection
  float* Gb = nullptr;      // S·H per row: gates; S × P × r partials on kMixSplit
  float* yb = nullptr;      // H per row: the sublayer output
  float* w4b = nullptr;     // S per row: injection coefficients
  float* injp[2] = {nullptr, nullptr};  // 16 per row: injection partial sums
};

// Everything one call reads and writes: the GEMM context (stream, products,
// bf16 activation caches, xbf16_key, gemm_host_ms), the shape, the switches,
// the buffers and the state.
struct HcRowsCtx {
  GemmCtx& m;
  const ModelHparams& hp;
  const HcRowSwitches& sw;
  const HcRowBufs& b;
  HcRowState& st;
};

// d_xbf16b and t320b are both 16-byte aligned (the fused WMMA routes load
// them in 16-byte vectors).
bool hc_wmma_aligned(const HcRowsCtx& c);

// hc_fuse_eligible for this context.
bool hc_fuse_eligible(const HcRowsCtx& c, int P);

// ---- the forms ------------------------------------------------------------------

// Read of `site` for P rows of b.Rb into m.d_xb (and m.d_xbf16 on the fused
// routes): the grouped norm with site.norm, then hc_norhat. Drops pending
// injection partials; forgets a bf16 copy of d_Rhatb.
void hc_pre(HcRowsCtx& c, const HcSite& site, int P);

// The mixing projections and the combine into m.d_xb. folded: R̂ was not
// stored; the raw streams are normalised by b.hcsc and norm_w (applied as
// 1 + w). Sets xbf16_key to (d_xb, H, P, H) when it wrote d_xbf16, clears it
// when it rewrote d_xb without the copy. A folded read the fused up
// projection does not take prints "hc_norhat: up-fused route fell back with
// Rhat unwritten\n" and exits with status 1.
void hc_norhat(HcRowsCtx& c, const HcSite& site, int P, const float* norm_w, bool folded);

// The fused up projection: gates, sigmoid and combine in one kernel into
// d_xb and d_xbf16. scales/norm_w: the folded read's factors (null: R̂ from
// d_Rhatbf16). ready: d_xbf16b already holds the bf16 activation (else it is
// converted from t320b). False, having done nothing, when it does not apply.
bool gemm_bf16_wmma(HcRowsCtx& c, const WeightView& up, int P, const float* scales, const float* norm_w, bool ready);

// The coefficients of `site` into b.w4b: from the pending partials when the
// site owns them (which stay pending), else the injection GEMM over R̂.
void inj_psum_b(HcRowsCtx& c, const std::string& site, const WeightView& inject, int P);

// Write of b.yb into b.Rb with the coefficients of `site` (consuming its
// pending partials).
void gr_write_b(HcRowsCtx& c, const std::string& site, const WeightView& inject, int P);

// Write of b.yb for site p (its injection weight p_inject), then the read of
// site q (read_site: q's norm, down and up; read_site.inject q's injection
// weight when it has one, else empty) into d_xb. Raises "gr_write_read_b:
// fused HC write but read site can't fuse" when the MoE has already written
// site p and q has no usable injection weight.
void gr_write_read_b(HcRowsCtx& c, const std::string& p, const WeightView& p_inject, const std::string& q,
                     const HcSite& read_site, int P);

// The bf16 device copy of q's injection weight (`inject`, empty when q has
// none), made once and cached (a null too): null unless it is S × S·H in
// bf16, q4cp, q8g64, q8g32 or q6g64. A bf16 weight is its own copy; others
// are expanded through the bf16 scratch and copied into a tracked allocation.
const uint16_t* inject_weight_bf16(HcRowsCtx& c, const std::string& q, const WeightView& inject);

// The attention-side read of `layer` as the batched layer loop runs it: the
// read of the site `attn_name` (deferred: fused with the write of the previous
// layer's MLP site `prev_mlp_name`, whose injection weight is
// prev_mlp_inject), then, with vgdump, the hashes of the read's buffers. Site
// names are the keys of the row state's pending write. The kernel profiler's
// "hc" mark before it is the caller's (the profiler belongs to the model).
void hc_attn_pre(HcRowsCtx& c, int layer, int P, const std::string& attn_name, const HcSite& attn_site,
                 const std::string& prev_mlp_name, const WeightView& prev_mlp_inject, bool deferred, bool vgdump,
                 bool capturing);

// ---- diagnostics ----------------------------------------------------------------

// One hash line "[tag] P=%d bufhash=%016llx\n" (64-bit FNV-1a of the bytes,
// from the basis 0x14650fb0739d0383) to `out`, after synchronising the stream.
// Nothing unless 2 ≤ P ≤ 16, vgdump is on and no graph is being captured.
// True when it printed.
bool vg_bufhash(hipStream_t stream, bool vgdump, bool capturing, const char* tag, int P, const void* data,
                uint64_t bytes, FILE* out = stderr);

// The four hashes of a read of `layer`: "nx%d" (d_xb), "xn%d" (d_xbf16),
// "rn%d" (d_Rhatbf16), "gb%d" (b.Gb), P rows each. The number printed.
int hc_read_dumps(const HcRowsCtx& c, int layer, int P, bool vgdump, bool capturing, FILE* out = stderr);

// The FNV-1a hash vg_bufhash prints.
uint64_t vg_hash(const void* data, uint64_t bytes);

}  // namespace tolvex

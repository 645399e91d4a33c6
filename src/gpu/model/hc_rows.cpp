// The batched hyper-connection read and write (model/hc_rows.h).
#include "model/hc_rows.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/format_traits.h"
#include "matmul/dequant.h"
#include "model/hc_batch.h"
#include "model/hc_wmma.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

namespace {

// Reads P rows of hyper-connection streams into x and writes block outputs y back into them,
// choosing a GPU kernel route from the batch size, model shape and switches. A read starts at
// hc_pre, or at gr_write_read_b when the previous site's write is fused with it; both end in
// hc_norhat, which runs the down and up projections and the combine. HcRowState carries injection
// partials from a fused read to the later write of the same site, so the read must precede that
// write. Stored reads take R̂ from a buffer, while folded reads rebuild it from the raw streams
// and per-stream scales.
inline uint32_t cdiv32(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Small batches (at most this many rows) give the bf16 combine four blocks a
// row and the inject-fused scatter one row a block, for more parallelism; a
// block-count choice, not a model size.
constexpr int kHcSmallBatch = 8;

// One block of the plain bf16 scatter holds a row's four streams of at most
// this many values each (its shared scratch is sized for the production width).
constexpr int kHcF4MaxWidth = 2560;

// Threads a block of the plain f32 scatter and of the read's norms: one block
// per (row, stream), as the one-token norm.
constexpr uint32_t kNormThreads = kHcNormThreads;

using Clock = std::chrono::steady_clock;

// Goes through nanoseconds and divides as double, so times below a millisecond keep their
// fraction.
double ms_since(Clock::time_point t0) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / 1e6;
}

// Ends the process because a folded read has no second route: the scatter before it stored scales
// in hcsc and left R̂ unwritten, so the stored path would compute x from an earlier site's norm.
[[noreturn]] void folded_fell_back() {
  std::fprintf(stderr, "hc_norhat: up-fused route fell back with Rhat unwritten\n");
  std::exit(1);
}

// Call this after a route has written d_xbf16 together with d_xb. The key ties the bf16 copy to
// the d_xb pointer, the row count and the row width, so it must be set again, or cleared, whenever
// x changes.
void set_x_key(GemmCtx& m, const ModelHparams& hp, int P) {
  m.xbf16_key = XBf16Key{m.d_xb, uint64_t(hp.hidden), int32_t(P), int32_t(hp.hidden)};
}

// Process-wide and atomic, so the notice in gr_write_read_b is printed once even when several
// contexts or threads reach it together.
std::atomic<bool> g_inj_fuse_said{false};

}  // namespace

// Flattens the switches the row code needs from three places, the top level, the products group
// and the run group, so that the route functions below depend on plain values and never read the
// environment.
HcRowSwitches hc_row_switches(const Switches& sw) {
  HcRowSwitches s;
  s.prefill_fused = sw.prefill_fused;
  s.gr_bf16 = sw.gr_bf16;
  s.gr_scat4 = sw.gr_scat4;
  s.gemm_wmma = sw.products.gemm_wmma;
  s.gemm_rb = sw.gemm_rb;
  s.gemm_no_k64 = sw.products.gemm_no_k64;
  s.prof = sw.prof;
  s.hc_mixsplit = sw.run.hc_mixsplit;
  s.combine_cs = sw.run.combine_cs;
  s.hc_fuse = sw.run.hc_fuse;
  s.hc_inj_fuse = sw.run.hc_inj_fuse;
  s.gr_scat_v2 = sw.run.gr_scat_v2;
  s.gr_scat_t8 = sw.run.gr_scat_t8;
  s.scat_t1 = sw.run.scat_t1;
  s.hc_norhat = sw.run.hc_norhat;
  return s;
}

// Works on a copy, so the caller's switches keep their own run group; the products and top-level
// values still come from sw, not from env.
HcRowSwitches hc_row_switches(const Switches& sw, const os::EnvSource& env) {
  Switches s = sw;
  s.run = read_run_switches(env);
  return hc_row_switches(s);
}

bool hc_vgdump_on(const os::EnvSource& env) { return read_run_switches(env).vgdump; }

// ---- route choice ----------------------------------------------------------------

HcNormKernel hc_pre_norm_kernel(const HcRowSwitches& sw) {
  // gr_bf16 is tested first because it decides the type of the stream buffer itself: Rb then holds
  // bf16 values, and both other kernels would read them as floats.
  if (sw.gr_bf16) return HcNormKernel::kBf16;
  return sw.prefill_fused ? HcNormKernel::kF32Bf16 : HcNormKernel::kF32;
}

// Decides whether the fused up projection can run. The up weight must be S·H rows by hc_rank
// columns. gemm_bf16_wmma repeats this test before it launches anything, so a route chosen here
// and the launch agree as long as both see the same inputs.
bool hc_wmma_up_applies(int P, const ModelHparams& hp, const HcRowSwitches& sw, uint64_t up_rows, uint64_t up_cols,
                        bool aligned) {
  if (P < kHcWmmaMinRows) return false;
  if (!sw.hc_fuse || !sw.gemm_wmma || sw.gemm_rb) return false;
  if (up_rows != uint64_t(hp.hc_row()) || up_cols != uint64_t(hp.hc_rank)) return false;
  // The kernel's tile and combine are four streams wide.
  if (hp.hc_streams != 4) return false;
  return aligned;
}

// Stricter than hc_wmma_up_applies because the answer is used before the scatter, to skip storing
// R̂, and cannot be taken back afterwards. It takes no weight shapes: an up weight of another
// shape is noticed in gemm_bf16_wmma and ends in folded_fell_back.
bool hc_fuse_eligible(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool aligned) {
  const bool fixed = sw.hc_norhat && sw.hc_fuse && sw.gemm_wmma && !sw.gemm_rb && !sw.gemm_no_k64;
  if (!fixed || !sw.prefill_fused || !sw.gr_bf16 || P < kHcWmmaMinRows) return false;
  // k_hc_mixcomb and the fused kernels hold four streams per row; the stream
  // width needs no check, every kernel of the folded read takes it from the
  // shape.
  if (hp.hc_streams != 4) return false;
  return aligned;
}

const char* hc_read_route_name(HcReadRoute r) {
  switch (r) {
    case HcReadRoute::kMixSplit: return "mixsplit";
    case HcReadRoute::kFoldedWmma: return "folded-wmma";
    case HcReadRoute::kWmmaUp: return "wmma-up";
    case HcReadRoute::kUnfused: return "unfused";
    case HcReadRoute::kFused: return "fused";
    case HcReadRoute::kBf16Combine: return "bf16-combine";
    case HcReadRoute::kBf16CombineCs: return "bf16-combine-cs";
  }
  return "?";
}

// Picks the route in order of precedence. A folded read is settled first, since R̂ does not exist
// and each later route needs it. Among stored reads the fused up projection wins, then the
// switches pick the combine: with fused prefill, bf16 streams and combine_cs on, P = 6 gives
// kBf16CombineCs and P = 9 gives kBf16Combine, provided the fused up projection does not apply.
HcReadRoute hc_read_route(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool folded, int32_t down_dtype,
                          uint64_t down_rows, uint64_t down_cols, uint64_t up_rows, uint64_t up_cols, bool aligned) {
  if (folded) {
    // The column fold rescales the bf16 expansion in the scratch in place: a
    // bf16 down weight is its own storage and must not be touched.
    const bool split = sw.hc_mixsplit && down_dtype != int32_t(kDtypeBf16) &&
                       down_rows == uint64_t(hp.hc_rank) && down_cols == uint64_t(hp.hc_row());
    return split ? HcReadRoute::kMixSplit : HcReadRoute::kFoldedWmma;
  }
  if (sw.prefill_fused && sw.gr_bf16 && hc_wmma_up_applies(P, hp, sw, up_rows, up_cols, aligned))
    return HcReadRoute::kWmmaUp;
  if (!sw.prefill_fused) return HcReadRoute::kUnfused;
  if (sw.gr_bf16)
    return P <= kHcSmallBatch && sw.combine_cs ? HcReadRoute::kBf16CombineCs : HcReadRoute::kBf16Combine;
  return HcReadRoute::kFused;
}

// Covers the switches and the model shape; the injection weight must also have a usable format,
// which inject_weight_bf16 decides. The width limit matches the shared scratch of the kernels, and
// their layout of 16 partials per row assumes four streams.
bool hc_inj_fuse_allowed(const ModelHparams& hp, const HcRowSwitches& sw) {
  return sw.hc_inj_fuse && sw.gr_bf16 && sw.prefill_fused && !sw.gr_scat4 && hp.hidden <= kHcInjMaxWidth &&
         hp.hc_streams == 4;
}

// Returns the kernel, the rows per block and whether the kernel must still write y. Without an
// injection weight the write flag is true, as those kernels have no form that skips the write;
// gr_write_read_b therefore rejects done in that case.
HcScatterPlan hc_scatter_plan(int P, const ModelHparams& hp, const HcRowSwitches& sw, bool winj, bool done) {
  if (!winj) {
    if (sw.gr_bf16)
      return {sw.gr_scat4 && hp.hidden <= kHcF4MaxWidth ? HcScatterKernel::kBf16F4 : HcScatterKernel::kBf16, 1, true};
    return {sw.prefill_fused ? HcScatterKernel::kF32Bf16 : HcScatterKernel::kF32, 1, true};
  }
  const bool write = !done;
  const bool big = P > kHcSmallBatch;
  // The second implementation is compiled for the production width only.
  const bool v2 = big && sw.gr_scat_v2 && hp.hidden == kHcInjV2Width;
  // For example P = 32 at the compiled width with gr_scat_v2 and gr_scat_t8 on gives eight rows a
  // block, so 4·ceil(32/8) = 16 blocks.
  if (v2) return {HcScatterKernel::kInjV2, sw.gr_scat_t8 ? 8 : 4, write};
  // The one-row form is launched below with its write enabled, so a write already done has to take
  // four rows even in a small batch: P = 5 with done set gives {kInj, 4, false} and 4·ceil(5/4) =
  // 8 blocks.
  if (big || done || !sw.scat_t1) return {HcScatterKernel::kInj, 4, write};
  return {HcScatterKernel::kInj, 1, true};
}

// Tests the two buffers that hold the down activation, bf16 and f32, for 16-byte alignment. The
// result feeds both the eligibility test and the route choice, which must agree within one read.
bool hc_wmma_aligned(const HcRowsCtx& c) {
  return reinterpret_cast<uintptr_t>(c.m.d_xbf16b) % 16 == 0 && reinterpret_cast<uintptr_t>(c.b.t320b) % 16 == 0;
}

bool hc_fuse_eligible(const HcRowsCtx& c, int P) { return hc_fuse_eligible(P, c.hp, c.sw, hc_wmma_aligned(c)); }

// ---- read ----------------------------------------------------------------------

void hc_pre(HcRowsCtx& c, const HcSite& site, int P) {
  // Normalises the current streams into R̂, one block per (row, stream), then reads from it. Any
  // write to the streams must have been launched before this. With bf16 streams R̂ exists in bf16
  // alone and d_Rhatb keeps its old values, which is why later products are handed d_Rhatbf16.
  GemmCtx& m = c.m;
  const ModelHparams& hp = c.hp;
  const int H = hp.hidden, S = hp.hc_streams;
  const dim3 grid(uint32_t(S) * uint32_t(P)), block(kNormThreads);
  switch (hc_pre_norm_kernel(c.sw)) {
    case HcNormKernel::kBf16:
      k_rmsnorm_zc_grouped_bf16_launch(grid, block, 0, m.stream, static_cast<const uint16_t*>(c.b.Rb), site.norm,
                                       m.d_Rhatbf16, H, hp.norm_eps, S, nullptr);
      break;
    case HcNormKernel::kF32Bf16:
      k_rmsnorm_zc_grouped_launch<true>(grid, block, 0, m.stream, static_cast<const float*>(c.b.Rb), site.norm,
                                        m.d_Rhatb, H, hp.norm_eps, S, m.d_Rhatbf16);
      break;
    case HcNormKernel::kF32:
      k_rmsnorm_zc_grouped_launch<false>(grid, block, 0, m.stream, static_cast<const float*>(c.b.Rb), site.norm,
                                         m.d_Rhatb, H, hp.norm_eps, S, nullptr);
      break;
  }
  // R̂ has new values: a bf16 copy of the old ones is stale, and so are
  // partial sums formed from the streams before this read.
  if (m.xbf16_key.x == m.d_Rhatb) m.xbf16_key = XBf16Key{};
  c.st.pending = -1;
  hc_norhat(c, site, P, nullptr, false);
}

// Runs the up projection, sigmoid gate and stream mean in one kernel, writing x to d_xb and
// d_xbf16. With scales given it reads raw streams and rebuilds R̂ from scales and norm_w; with
// scales null it reads the stored bf16 R̂. The two pointers therefore go together. On false
// nothing has been launched, so a caller with a stored R̂ can go on to the plain GEMM.
bool gemm_bf16_wmma(HcRowsCtx& c, const WeightView& up, int P, const float* scales, const float* norm_w, bool ready) {
  GemmCtx& m = c.m;
  const ModelHparams& hp = c.hp;
  if (!hc_wmma_up_applies(P, hp, c.sw, up.rows, up.cols, hc_wmma_aligned(c))) return false;
  const auto t0 = Clock::now();
  const int H = hp.hidden, r = hp.hc_rank;
  const int RS = int(hp.hc_row());
  const uint16_t* U16 = gemm_wbf16(m, up);
  // ready means d_xbf16b already holds the bf16 activation, as k_hc_mixcomb leaves it; converting
  // then would overwrite it with whatever t320b last held. Otherwise t320b is converted at four
  // values a thread: P = 32 and r = 320 need 2560 threads, or 10 blocks.
  if (!ready)
    k_f32_to_bf16_v4_launch(mm::Dim3(cdiv32(uint64_t(P) * uint64_t(r / 4), 256)), mm::Dim3(256), 0, m.stream,
                            c.b.t320b, m.d_xbf16b, uint64_t(r), P, r, nullptr);
  // A block owns 32 columns of each of the four streams: ceil(H/32) column
  // tiles; two row tiles sweep them together.
  const uint16_t* src = scales ? static_cast<const uint16_t*>(c.b.Rb) : m.d_Rhatbf16;
  // The grid is row tiles times column tiles: P = 200 and H = 2560 give
  // ceil(200/128)·ceil(2560/32) = 2·80 = 160 blocks.
  k_gemm_wmma_launch<128, 128, 4, 2, 2, 4, 32, 256, 1, 1>(
      mm::Dim3(cdiv32(uint64_t(P), 128) * cdiv32(uint64_t(H), 32)), mm::Dim3(256), 41472, m.stream, m.d_xbf16b, U16,
      m.d_xb, P, r, RS, 2, src, m.d_xbf16, scales, norm_w, 0, 0, 0, 0, 0);
  // This is host time around the launches, with no wait on the stream, so it does not measure how
  // long the kernels run.
  if (c.sw.prof) m.gemm_host_ms += ms_since(t0);
  return true;
}

// Computes x from the streams of one site: down projection, SiLU, up projection, sigmoid and
// stream mean. folded says that R̂ was not stored and that b.hcsc holds the scales r of the
// current streams; norm_w must then be the site's norm weight. For a stored read norm_w is unused.
void hc_norhat(HcRowsCtx& c, const HcSite& site, int P, const float* norm_w, bool folded) {
  GemmCtx& m = c.m;
  const ModelHparams& hp = c.hp;
  const HcRowBufs& b = c.b;
  const int H = hp.hidden, S = hp.hc_streams, r = hp.hc_rank;
  const int64_t RS = hp.hc_row();
  hipStream_t st = m.stream;
  const HcReadRoute route = hc_read_route(P, hp, c.sw, folded, site.down.dtype, site.down.rows, site.down.cols,
                                          site.up.rows, site.up.cols, hc_wmma_aligned(c));
  const dim3 b256(256);
  // One thread per activation value, rounded up to whole blocks of 256: r = 320 and P = 10 give
  // 3200 values and 13 blocks.
  const uint32_t rank_blocks = cdiv32(uint64_t(r) * uint64_t(P), 256);
  // Tiles of 160 outputs by 64 rows: r = 320 and P = 100 give 2·2 = 4 blocks.
  const uint32_t down_tiles = cdiv32(uint64_t(r), 160) * cdiv32(uint64_t(P), 64);

  switch (route) {
    // Up to rounding, R̂[s][j] = R[s][j]·r[s]·(1 + a[j]). The column factor can move into the down
    // weight, and r[s] is constant over a stream, so each stream gets a plain product on raw
    // values and its scale is applied afterwards to the partial sums.
    case HcReadRoute::kMixSplit: {
      // The down weight is not bf16, so its bf16 expansion is a fresh copy in
      // the scratch and may be scaled in place: D'[i][k] = D[i][k]·(1 + a[k]).
      uint16_t* D16 = const_cast<uint16_t*>(gemm_wbf16(m, site.down));
      // A grid-stride kernel: 640 blocks on the production shape (20 values a thread).
      k_scale_cols_bf16_launch(dim3(cdiv32(uint64_t(r) * uint64_t(RS), 256 * 20)), b256, 0, st, D16, norm_w, r,
                               int(RS));
      // Stream s: its H raw values against the matching H columns of D',
      // into partial s (S × P × r). One launch per stream: the plain
      // instance takes no per-grid-row batch strides.
      const uint16_t* Rb16 = static_cast<const uint16_t*>(b.Rb);
      // Gb is borrowed here for the partials; this route never forms G in it. With H = 2560, P =
      // 10 and r = 320, stream 2 starts 5120 values into each row and its partial starts at
      // 2·10·320 = 6400. RS is passed along because consecutive rows stay a full four-stream row
      // apart although H columns are used.
      for (int s = 0; s < S; ++s)
        k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 0, 1>(
            mm::Dim3(down_tiles), mm::Dim3(128), 65152, st, Rb16 + int64_t(s) * H, D16 + int64_t(s) * H,
            b.Gb + int64_t(s) * P * r, P, H, r, 1, nullptr, nullptr, nullptr, nullptr, uint32_t(RS), uint32_t(RS), 0,
            0, 0);
      // Applies the scales, the 0.25 factor and the SiLU, and writes bf16 directly. That is why
      // the up projection below is called with ready true and t320b is not used on this route.
      k_hc_mixcomb_launch(dim3(rank_blocks), b256, 0, st, b.Gb, b.hcsc, m.d_xbf16b, P, r);
      if (!gemm_bf16_wmma(c, site.up, P, b.hcsc, norm_w, true)) folded_fell_back();
      set_x_key(m, hp, P);
      return;
    }
    // One product over all S·H columns in which the kernel applies hcsc and norm_w itself, so the
    // down weight is left as it is and may be the model's own bf16 storage. The result is f32 in
    // t320b and still needs the SiLU step and the bf16 conversion.
    case HcReadRoute::kFoldedWmma: {
      const uint16_t* D16 = gemm_wbf16(m, site.down);
      const auto t0 = Clock::now();
      k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 2, 1>(mm::Dim3(down_tiles), mm::Dim3(128), 65152, st,
                                                              static_cast<const uint16_t*>(b.Rb), D16, b.t320b, P,
                                                              int(RS), r, 1, nullptr, nullptr, b.hcsc, norm_w, 0, 0,
                                                              0, 0, 0);
      if (c.sw.prof) m.gemm_host_ms += ms_since(t0);
      k_silu_scale_launch(dim3(rank_blocks), b256, 0, st, b.t320b, 0.25f, r * P);
      if (!gemm_bf16_wmma(c, site.up, P, b.hcsc, norm_w, false)) folded_fell_back();
      set_x_key(m, hp, P);
      return;
    }
    default:
      break;
  }

  // R̂ is stored: down projection through the GEMM routes (from the bf16 R̂
  // when the streams are bf16, since no f32 R̂ exists then).
  gemm(m, site.down, m.d_Rhatb, b.t320b, P, 0, c.sw.gr_bf16 ? m.d_Rhatbf16 : nullptr);
  k_silu_scale_launch(dim3(rank_blocks), b256, 0, st, b.t320b, 0.25f, r * P);
  // The kernel's own check can still refuse; t320b is then unchanged and the GEMM below takes over
  // from the same activation.
  if (route == HcReadRoute::kWmmaUp && gemm_bf16_wmma(c, site.up, P, nullptr, nullptr, false)) {
    set_x_key(m, hp, P);
    return;
  }
  // Leaves the raw gate values, S·H per row, in Gb; each combine below applies the sigmoid itself
  // or has it applied just before.
  gemm(m, site.up, b.t320b, b.Gb, P);
  const uint32_t x_blocks = cdiv32(uint64_t(H) * uint64_t(P), 256);
  switch (route) {
    // The one combine that writes x in f32 only. A key naming d_xb would then vouch for the bf16
    // copy of an earlier x, so it is cleared and the function returns before set_x_key.
    case HcReadRoute::kUnfused:
      k_sigmoid_inplace_launch(dim3(cdiv32(uint64_t(RS) * uint64_t(P), 256)), b256, 0, st, b.Gb, int(RS * P));
      k_gr_combine_b_launch<false>(dim3(x_blocks), b256, 0, st, b.Gb, m.d_Rhatb, m.d_xb, H, S, P, nullptr);
      if (m.xbf16_key.x == m.d_xb) m.xbf16_key = XBf16Key{};
      return;
    case HcReadRoute::kBf16Combine:
    case HcReadRoute::kBf16CombineCs: {
      // Four slices split a row's columns among four blocks: H = 2560 gives 640 columns each.
      // Rounding up makes the slices cover the whole row when H is not a multiple of four.
      const uint32_t slices = route == HcReadRoute::kBf16CombineCs ? 4 : 1;
      k_gr_combine_b_hc_bf16_launch(dim3(uint32_t(P), slices), b256, 0, st, b.Gb, m.d_Rhatbf16, m.d_xb, H, S, P,
                                    m.d_xbf16, int(cdiv32(uint64_t(H), slices)));
      break;
    }
    default:
      k_gr_combine_b_launch<true>(dim3(x_blocks), b256, 0, st, b.Gb, m.d_Rhatb, m.d_xb, H, S, P, m.d_xbf16);
      break;
  }
  set_x_key(m, hp, P);
}

// ---- write -----------------------------------------------------------------------

void inj_psum_b(HcRowsCtx& c, const std::string& site, const WeightView& inject, int P) {
  GemmCtx& m = c.m;
  // The owner is compared as well as the index, because partials formed for another site come from
  // other streams and another weight.
  if (c.st.pending >= 0 && c.st.pending_owner == site) {
    k_inj_psum_launch(dim3(cdiv32(4 * uint64_t(P), 256)), dim3(256), 0, m.stream, c.b.injp[c.st.pending], c.b.w4b,
                      P);
    return;
  }
  gemm(m, inject, m.d_Rhatb, c.b.w4b, P, 0, c.sw.gr_bf16 ? m.d_Rhatbf16 : nullptr);
}

// Applies y to the streams without a following read. The coefficients are launched first because
// they depend on the streams as the site read them, before the update.
void gr_write_b(HcRowsCtx& c, const std::string& site, const WeightView& inject, int P) {
  const bool owned = c.st.pending >= 0 && c.st.pending_owner == site;
  inj_psum_b(c, site, inject, P);
  // The partials are used up and are dropped, so a later pass over the same site name cannot pick
  // them up again. Partials owned by another site stay pending.
  if (owned) c.st.pending = -1;
  const ModelHparams& hp = c.hp;
  const int H = hp.hidden, S = hp.hc_streams;
  const dim3 grid(hc_blocks256(int64_t(P) * H)), block(256);
  if (c.sw.gr_bf16)
    k_gr_write_b_hc_bf16_launch(grid, block, 0, c.m.stream, c.b.w4b, static_cast<uint16_t*>(c.b.Rb), c.b.yb, H, S, P);
  else
    k_gr_write_b_launch(grid, block, 0, c.m.stream, c.b.w4b, static_cast<float*>(c.b.Rb), c.b.yb, H, S, P);
}

// Returns the injection weight in bf16, or null when its format or shape does not suit the fused
// kernels. The answer is cached under the name q, null included, so the check and the expansion
// happen once per name and a later call with another weight under that name gets the first result.
const uint16_t* inject_weight_bf16(HcRowsCtx& c, const std::string& q, const WeightView& inject) {
  auto it = c.st.inject_bf16.find(q);
  if (it != c.st.inject_bf16.end()) return it->second;
  const ModelHparams& hp = c.hp;
  const uint32_t dt = uint32_t(inject.dtype);
  const bool format_ok = dt == kDtypeBf16 || dt == kDtypeQ4cp || dt == kDtypeQ8g64 || dt == kDtypeQ8g32 ||
                         dt == kDtypeQ6g64;
  const bool shape_ok = inject.data && inject.rows == uint64_t(hp.hc_streams) &&
                        inject.cols == uint64_t(hp.hc_row());
  const uint16_t* out = nullptr;
  if (format_ok && shape_ok) {
    const uint16_t* w16 = gemm_wbf16(c.m, inject);
    if (dt == kDtypeBf16) {
      out = w16;
    } else {
      // The scratch is reused by the next expansion: keep a copy of our own.
      const size_t bytes = size_t(inject.rows) * inject.cols * 2;
      void* p = nullptr;
      HIP_CHECK(dev_malloc(&p, bytes));
      // The copy is queued on the context's stream, so it runs before any later work queued there
      // that reuses the scratch or reads the copy. For H = 2560 it takes 4·10240·2 = 81920 bytes.
      HIP_CHECK(hipMemcpyAsync(p, w16, bytes, hipMemcpyDeviceToDevice, c.m.stream));
      out = static_cast<const uint16_t*>(p);
    }
  }
  c.st.inject_bf16.emplace(q, out);
  return out;
}

// Finishes the write of site p and performs the read of site q, with the update and the next norm
// in one kernel. Coefficients for p come from pending partials, from a fresh product, or are not
// needed because the write has already happened. With an injection weight for q the same kernel
// also forms q's partials and makes them pending.
void gr_write_read_b(HcRowsCtx& c, const std::string& p, const WeightView& p_inject, const std::string& q,
                     const HcSite& read_site, int P) {
  GemmCtx& m = c.m;
  const ModelHparams& hp = c.hp;
  const HcRowBufs& b = c.b;
  HcRowState& st = c.st;
  const int H = hp.hidden, S = hp.hc_streams;
  hipStream_t stream = m.stream;

  // Set when the update of p has already been applied to the streams. The mark is cleared on use,
  // so that it covers one write and not the same site in the next pass.
  const bool done = !st.fused_write_done.empty() && st.fused_write_done == p;
  if (done) st.fused_write_done.clear();
  const bool own = st.pending >= 0 && st.pending_owner == p;
  const bool have = own || done;
  // Must be launched before the scatter, which replaces R̂ with the norm for site q while this
  // product needs the one p read.
  if (!have) gemm(m, p_inject, m.d_Rhatb, b.w4b, P, 0, c.sw.gr_bf16 ? m.d_Rhatbf16 : nullptr);
  const float* wnorm = read_site.norm;
  const uint16_t* winj = hc_inj_fuse_allowed(hp, c.sw) ? inject_weight_bf16(c, q, read_site.inject) : nullptr;
  // The kernels used without an injection weight cannot skip the write, so carrying on would add
  // c·y to the streams a second time.
  if (!winj && done) throw std::runtime_error("gr_write_read_b: fused HC write but read site can't fuse");
  const HcScatterPlan plan = hc_scatter_plan(P, hp, c.sw, winj != nullptr, done);
  const float eps = hp.norm_eps;
  bool folded = false;

  if (!winj) {
    // These kernels take finished coefficients, so the four partials are summed first: w4[p][1] is
    // partial 1 + 5 + 9 + 13 of the row. If p owned nothing, w4b already holds the product from
    // above.
    if (own)
      k_inj_psum_launch(dim3(cdiv32(4 * uint64_t(P), 256)), dim3(256), 0, stream, b.injp[st.pending], b.w4b, P);
    const dim3 per_stream(uint32_t(S) * uint32_t(P));
    switch (plan.kernel) {
      case HcScatterKernel::kBf16F4:
        k_gr_scatter_norm_b_hc_bf16_f4_launch(dim3(uint32_t(P)), dim3(256), 0, stream, b.w4b,
                                              static_cast<uint16_t*>(b.Rb), b.yb, wnorm, m.d_Rhatbf16, H, S, P, eps);
        break;
      case HcScatterKernel::kBf16:
        k_gr_scatter_norm_b_hc_bf16_launch(per_stream, dim3(256), 0, stream, b.w4b, static_cast<uint16_t*>(b.Rb),
                                           b.yb, wnorm, m.d_Rhatbf16, H, S, P, eps);
        break;
      case HcScatterKernel::kF32Bf16:
        k_gr_scatter_norm_b_launch<true>(per_stream, dim3(kNormThreads), 0, stream, b.w4b, static_cast<float*>(b.Rb),
                                         b.yb, wnorm, m.d_Rhatb, H, S, P, eps, m.d_Rhatbf16);
        break;
      default:
        k_gr_scatter_norm_b_launch<false>(per_stream, dim3(kNormThreads), 0, stream, b.w4b,
                                          static_cast<float*>(b.Rb), b.yb, wnorm, m.d_Rhatb, H, S, P, eps, nullptr);
        break;
    }
    // Nothing is pending after this path: either the partials went into w4b or they belonged to a
    // site whose R̂ is now overwritten.
    st.pending = -1;
  } else {
    if (!g_inj_fuse_said.exchange(true)) std::fprintf(stderr, "[hc-inj-fuse] on (inject GEMM folded into scatter_norm)\n");
    // The kernel takes w4 when it is given and otherwise reduces the partials itself, which saves
    // the separate sum. When the write is done both are null and so is y, matching the kernel form
    // that reads none of them.
    const float* w4 = have ? nullptr : b.w4b;
    const float* part = own && !done ? b.injp[st.pending] : nullptr;
    const float* y = done ? nullptr : b.yb;
    // Decided before the launch, since it selects the output: a folded read gets the scales in
    // hcsc and no R̂, a stored read the reverse. The same value must reach hc_norhat.
    folded = hc_fuse_eligible(c, P);
    uint16_t* rhat = folded ? nullptr : m.d_Rhatbf16;
    float* hcsc = folded ? b.hcsc : nullptr;
    // Read the pending buffer, write the other one.
    const int out = st.pending == 0 ? 1 : 0;
    float* pout = b.injp[out];
    uint16_t* R = static_cast<uint16_t*>(b.Rb);
    // Four blocks, one per stream, for each group of plan.rows rows: P = 20 with eight rows a
    // block gives 4·3 = 12 blocks, the last group being partly filled.
    const dim3 grid(4 * cdiv32(uint64_t(P), uint64_t(plan.rows))), block(256);
    if (plan.kernel == HcScatterKernel::kInjV2) {
      if (plan.rows == 8) {
        if (plan.write)
          k_gr_scatter_norm_inj_bf16_v2_launch<8, true>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj,
                                                        pout, P, eps, hcsc);
        else
          k_gr_scatter_norm_inj_bf16_v2_launch<8, false>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj,
                                                         pout, P, eps, hcsc);
      } else {
        if (plan.write)
          k_gr_scatter_norm_inj_bf16_v2_launch<4, true>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj,
                                                        pout, P, eps, hcsc);
        else
          k_gr_scatter_norm_inj_bf16_v2_launch<4, false>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj,
                                                         pout, P, eps, hcsc);
      }
    } else if (plan.rows == 4) {
      if (plan.write)
        k_gr_scatter_norm_inj_bf16_launch<4, true>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj, pout, H,
                                                   P, eps, hcsc);
      else
        k_gr_scatter_norm_inj_bf16_launch<4, false>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj, pout,
                                                    H, P, eps, hcsc);
    } else {
      k_gr_scatter_norm_inj_bf16_launch<1, true>(grid, block, 0, stream, w4, part, R, y, wnorm, rhat, winj, pout, H, P,
                                                 eps, hcsc);
    }
    // From here the partials belong to q, and its write finds them by that name. This follows the
    // launch because part was taken from the old index.
    st.pending = out;
    st.pending_owner = q;
  }
  if (m.xbf16_key.x == m.d_Rhatb) m.xbf16_key = XBf16Key{};
  hc_norhat(c, read_site, P, wnorm, folded);
}

// A deferred call means the previous MLP's output is still in yb and not yet in the streams, so
// its write is fused with this read. Otherwise the streams are up to date and a plain read is
// enough. Both paths leave x ready before the dumps.
void hc_attn_pre(HcRowsCtx& c, int layer, int P, const std::string& attn_name, const HcSite& attn_site,
                 const std::string& prev_mlp_name, const WeightView& prev_mlp_inject, bool deferred, bool vgdump,
                 bool capturing) {
  if (!deferred) {
    hc_pre(c, attn_site, P);
  } else {
    gr_write_read_b(c, prev_mlp_name, prev_mlp_inject, attn_name, attn_site, P);
  }
  hc_read_dumps(c, layer, P, vgdump, capturing);
}

// ---- diagnostics -----------------------------------------------------------------

uint64_t vg_hash(const void* data, uint64_t bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0x14650fb0739d0383ull;
  for (uint64_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Prints one hash line and returns true, or returns false without touching the device when dumping
// is off, during capture, or when P is outside 2 to 16.
bool vg_bufhash(hipStream_t stream, bool vgdump, bool capturing, const char* tag, int P, const void* data,
                uint64_t bytes, FILE* out) {
  if (P < 2 || P > 16 || capturing || !vgdump) return false;
  // Waits for the queued kernels, since the copy below would otherwise be free to read the buffer
  // before they have written it.
  HIP_CHECK(hipStreamSynchronize(stream));
  std::vector<uint8_t> host(bytes);
  if (bytes) HIP_CHECK(hipMemcpy(host.data(), data, bytes, hipMemcpyDeviceToHost));
  std::fprintf(out, "[%s] P=%d bufhash=%016llx\n", tag, P, static_cast<unsigned long long>(vg_hash(host.data(), bytes)));
  return true;
}

// Hashes x in both formats, R̂ in bf16 and Gb, and returns the number of lines printed. The
// buffers are taken as they stand, whatever the route: after a folded read R̂ was not written, and
// after the split route Gb holds down partials, so compare runs that took the same route.
int hc_read_dumps(const HcRowsCtx& c, int layer, int P, bool vgdump, bool capturing, FILE* out) {
  // A negative P counts as zero rows, so the unsigned byte sizes cannot wrap to huge values.
  const uint64_t H = uint64_t(c.hp.hidden), RS = uint64_t(c.hp.hc_row()), rows = uint64_t(P > 0 ? P : 0);
  struct Dump {
    const char* fmt;
    const void* data;
    uint64_t bytes;
  };
  const Dump dumps[] = {
      {"nx%d", c.m.d_xb, rows * H * 4},
      {"xn%d", c.m.d_xbf16, rows * H * 2},
      {"rn%d", c.m.d_Rhatbf16, rows * RS * 2},
      {"gb%d", c.b.Gb, rows * RS * 4},
  };
  int printed = 0;
  for (const Dump& d : dumps) {
    char tag[12];
    std::snprintf(tag, sizeof tag, d.fmt, layer);
    printed += vg_bufhash(c.m.stream, vgdump, capturing, tag, P, d.data, d.bytes, out) ? 1 : 0;
  }
  return printed;
}

}  // namespace tolvex

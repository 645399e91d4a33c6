// The P-row gdn layer: route choice, the split scan's windows and pipeline,
// the snapshots and the in-pass checkpoint (routes in attention/gdn.h).
#include <algorithm>

#include "attention/gdn.h"
#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "core/switches.h"
#include "platform/hip_check.h"

namespace tolvex {

GdnRoutes gdn_routes(const GpuSwitches& sw, bool convl2, bool ngram_verify) {
  GdnRoutes r;
  r.loop = sw.gdn_loop;
  r.convl2 = convl2;
  r.ngram_legacy = sw.ngram_legacy_gdn;
  r.nosplit = sw.gdn_nosplit;
  r.fused = sw.gdn_fused;
  r.stream = sw.gdn_stream;
  r.window_chunks = std::max(sw.gdn_window_chunks, 1);
  r.pipe = sw.gdn_pipe;
  r.nostrip = sw.gdn_nostrip;
  r.pipe2 = sw.gdn_pipe2;
  r.wave = sw.gdn_wave;
  r.ut5 = sw.gdn_ut5;
  r.ngram_verify = ngram_verify;
  return r;
}

namespace {

constexpr int kVerifyMaxRows = 65;
// Below this many rows the convolution and the L2 norm are one kernel (its
// grid has a row per y index).
constexpr int kConvL2MaxRows = 65536;

uint32_t cdiv(int64_t a, int64_t b) { return uint32_t((a + b - 1) / b); }

// The second stream of the pipelined split scan and its two event pairs:
// A[k % 2] "intra pass of window k done", B[k % 2] "inter pass of window k
// done". Created on the first pipelined call, kept for the process.
struct GdnPipeline {
  hipStream_t stream = nullptr;
  hipEvent_t A[2] = {nullptr, nullptr};
  hipEvent_t B[2] = {nullptr, nullptr};
};

GdnPipeline& pipeline() {
  static GdnPipeline p = [] {
    GdnPipeline q;
    HIP_CHECK(hipStreamCreateWithFlags(&q.stream, hipStreamNonBlocking));
    for (int i = 0; i < 2; ++i) {
      HIP_CHECK(hipEventCreateWithFlags(&q.A[i], hipEventDisableTiming));
      HIP_CHECK(hipEventCreateWithFlags(&q.B[i], hipEventDisableTiming));
    }
    return q;
  }();
  return p;
}

struct Marks {
  const std::function<void(const char*)>* f;
  void push(const char* tag) const {
    if (f && *f) (*f)(tag);
  }
  void pop() const { push(""); }
};

// The per-row route: the one-token kernels on each row in turn, o
// (gated-normed) over the row's v in qkvb.
void per_row(const GdnBatchArgs& a) {
  const GdnDims& d = a.dims;
  const hipStream_t s = a.stream;
  const int64_t C = d.channels(), Z = d.z_width(), Hv = d.value_heads;
  const uint32_t dk_block = uint32_t(std::min(d.key_dim, 1024));
  const uint32_t dv_block = uint32_t(std::min(d.value_dim, 1024));
  for (int i = 0; i < a.P; ++i) {
    float* row = a.qkvb + i * C;
    float* g = a.gb + i * Hv;
    float* beta = a.betab + i * Hv;
    float* v = row + d.v_offset();
    k_gdn_conv_launch(dim3(cdiv(C, 256)), dim3(256), 0, s, row, a.w.conv_w, a.convst, row, int(C), d.conv_width);
    k_l2norm_qk_launch(dim3(d.key_heads), dim3(dk_block), 0, s, row, row + d.k_offset(), d.key_dim, d.q_scale());
    k_gdn_gates_launch(dim3(1), dim3(64), 0, s, g, beta, a.w.A_log, a.w.dt_bias, g, beta, int(Hv), int(Hv));
    k_gdn_step_launch(dim3(uint32_t(Hv)), dim3(512), 0, s, row, row + d.k_offset(), v, g, beta, a.S, v, d.key_dim,
                      d.value_dim, int(Hv), d.key_heads);
    k_gdn_gatednorm_launch<false>(dim3(uint32_t(Hv)), dim3(dv_block), 0, s, v, a.zb + i * Z, a.w.norm, v,
                                  d.value_dim, d.eps, C, Z, nullptr);
    // A verify pass on this route still leaves the state after every row, so
    // a rollback restores what the rows really produced.
    if (a.verify_snap) {
      HIP_CHECK(hipMemcpyAsync(a.Ssnap + i * a.Ssnap_stride, a.S, sizeof(float) * size_t(d.state_floats()),
                               hipMemcpyDeviceToDevice, s));
      HIP_CHECK(hipMemcpyAsync(a.csnap + i * a.csnap_stride, a.convst,
                               sizeof(float) * size_t(d.conv_state_floats()), hipMemcpyDeviceToDevice, s));
    }
  }
}

void fused_scan(const GdnBatchArgs& a) {
  const GdnDims& d = a.dims;
  const hipStream_t s = a.stream;
  const int64_t C = d.channels(), Hv = d.value_heads;
  const dim3 grid{uint32_t(Hv)}, block{1024};
  auto scan = [&](int first, int n) {
    k_gdn_fused_launch(grid, block, 0, s, a.convb + first * C, a.gb + first * Hv, a.betab + first * Hv, a.S,
                       a.convb + first * C, n, C, d);
  };
  auto copy = [&] {
    HIP_CHECK(hipMemcpyAsync(a.cut_S, a.S, sizeof(float) * size_t(d.state_floats()), hipMemcpyDeviceToDevice, s));
  };
  if (a.cut_row > 0 && a.cut_row < a.P) {
    scan(0, a.cut_row);
    copy();
    scan(a.cut_row, a.P - a.cut_row);
  } else if (a.cut_row == a.P) {
    scan(0, a.P);
    copy();
  } else {
    scan(0, a.P);
  }
}

}  // namespace

void gdn_split_scan(const GdnBatchArgs& a, int n) {
  if (n <= 0) return;
  const GdnDims& d = a.dims;
  const GdnRoutes& r = a.routes;
  const hipStream_t cur = a.stream;
  const int64_t C = d.channels(), Hv = d.value_heads;
  constexpr int CH = kGdnSplitChunk;
  const bool pipelined = r.stream && r.pipe && !r.nostrip;
  const int64_t window = r.stream ? int64_t(r.window_chunks) * CH : n;
  // Half of the pipelined workspace: the chunks of one window, no more than
  // the largest pass has.
  const int64_t cap_chunks = (std::max(a.maxbatch_cap, n) + CH - 1) / CH;
  const int64_t half = std::min<int64_t>(cap_chunks, r.window_chunks) * gdn_split_ws_per_chunk(d);
  GdnPipeline* pipe = pipelined ? &pipeline() : nullptr;
  int k = 0;
  for (int64_t first = 0; first < n; first += window, ++k) {
    const int rows_n = int(std::min<int64_t>(window, n - first));
    const int64_t chunks = (rows_n + CH - 1) / CH;
    float* rows = a.convb + first * C;
    const float* g = a.gb + first * Hv;
    const float* beta = a.betab + first * Hv;
    float* ws = pipelined ? a.split_ws + (k % 2) * half : a.split_ws;
    // The workspace half of window k - 2 is free once its inter pass is done.
    if (pipelined && k >= 2) HIP_CHECK(hipStreamWaitEvent(cur, pipe->B[k % 2], 0));
    const dim3 big(1024);
    if (r.pipe2)
      k_gdn_intra_p2_launch(dim3(cdiv(chunks, 64), uint32_t(Hv)), big, 0, cur, rows, g, beta, ws, rows_n, C, d);
    else if (r.wave && r.ut5)
      k_gdn_intra_launch<1024, true, true>(dim3(uint32_t(chunks), uint32_t(Hv)), big, 0, cur, rows, g, beta, ws,
                                           rows_n, C, d);
    else if (r.wave)
      k_gdn_intra_launch<1024, true, false>(dim3(uint32_t(chunks), uint32_t(Hv)), big, 0, cur, rows, g, beta, ws,
                                            rows_n, C, d);
    else
      k_gdn_intra_launch<1024, false, false>(dim3(uint32_t(chunks), uint32_t(Hv)), big, 0, cur, rows, g, beta, ws,
                                             rows_n, C, d);
    if (pipelined) {
      HIP_CHECK(hipEventRecord(pipe->A[k % 2], cur));
      HIP_CHECK(hipStreamWaitEvent(pipe->stream, pipe->A[k % 2], 0));
      k_gdn_inter_strip_launch(dim3(4, uint32_t(Hv)), dim3(256), 0, pipe->stream, rows, a.S, rows, ws, rows_n, C, d);
      HIP_CHECK(hipEventRecord(pipe->B[k % 2], pipe->stream));
    } else if (r.nostrip) {
      k_gdn_inter_launch<1024>(dim3(uint32_t(Hv)), big, 0, cur, rows, a.S, rows, ws, rows_n, C, d);
    } else {
      k_gdn_inter_strip_launch(dim3(4, uint32_t(Hv)), dim3(256), 0, cur, rows, a.S, rows, ws, rows_n, C, d);
    }
  }
  if (pipelined) HIP_CHECK(hipStreamWaitEvent(cur, pipe->B[(k - 1) % 2], 0));
}

void gdn_batch_mix(const GdnBatchArgs& a, const std::function<void(const char*)>* mark) {
  if (a.P <= 0) return;
  if (a.routes.loop) {
    per_row(a);
    return;
  }
  const Marks m{mark};
  const GdnDims& d = a.dims;
  const GdnRoutes& r = a.routes;
  const hipStream_t s = a.stream;
  const int P = a.P, Kc = d.conv_width;
  const int64_t C = d.channels(), Z = d.z_width(), Hv = d.value_heads;
  const uint32_t dk_block = uint32_t(std::min(d.key_dim, 1024));
  const uint32_t dv_block = uint32_t(std::min(d.value_dim, 1024));

  m.push("gdn:conv");
  const bool conv_l2 = r.convl2 && P < kConvL2MaxRows;
  if (conv_l2)
    k_gdn_conv_l2n_b_launch(dim3(cdiv(C, 1024), uint32_t(P)), dim3(256), 0, s, a.qkvb, a.w.conv_w, a.convst, a.convb,
                            P, int(C), d.key_heads, d.q_scale(), d.key_dim, Kc);
  else
    k_gdn_conv_b_launch(dim3(cdiv(int64_t(P) * C, 1024)), dim3(256), 0, s, a.qkvb, a.w.conv_w, a.convst, a.convb, P,
                        int(C), Kc);
  if (a.verify_snap)
    k_convst_snap_launch(dim3(uint32_t(P)), dim3(512), 0, s, a.qkvb, a.convst, a.csnap, P, int(C), a.csnap_stride, Kc);
  if (a.cut_row != 0)
    k_convst_update_launch(dim3(cdiv(C, 256)), dim3(256), 0, s, a.cut_convst, a.qkvb, a.cut_row, int(C), Kc);
  k_convst_update_launch(dim3(cdiv(C, 256)), dim3(256), 0, s, a.convst, a.qkvb, P, int(C), Kc);
  if (!conv_l2)
    k_l2norm_qk_b_launch(dim3(uint32_t(d.key_heads), uint32_t(P)), dim3(dk_block), 0, s, a.convb, d.key_dim,
                         d.q_scale(), C, d.key_heads);
  k_gdn_gates_launch(dim3(uint32_t(P)), dim3(64), 0, s, a.gb, a.betab, a.w.A_log, a.w.dt_bias, a.gb, a.betab,
                     int(Hv), int(Hv));
  m.pop();

  // The row-by-row scan leaves each row's state as it goes; other scans
  // need the snapshots' own recurrence first (it reads the state before the pass).
  // A verify pass (n-gram rounds, and the rounds that keep per-row snapshots)
  // takes it: one recurrence a row instead of two, and each row's output
  // computed as the one-token step computes it, so a verified token is the
  // step's wherever the rest of the layer agrees with the step.
  const bool verify_scan =
      P <= kVerifyMaxRows && ((r.ngram_verify && !r.ngram_legacy) || a.verify_snap);
  if (a.verify_snap && !verify_scan)
    k_gdn_snap_launch(dim3(uint32_t(Hv)), dim3(512), 0, s, a.convb, a.gb, a.betab, a.S, a.Ssnap, P, C, a.Ssnap_stride,
                      d);

  m.push("gdn:scan");
  if (verify_scan)
    k_gdn_verify_launch(dim3(uint32_t(Hv)), dim3(512), 0, s, a.convb, a.gb, a.betab, a.S, a.convb, P, C, d,
                        a.verify_snap ? a.Ssnap : nullptr, a.Ssnap_stride);
  else if (r.nosplit)
    k_gdn_chunk_launch(dim3(uint32_t(Hv)), dim3(1024), 0, s, a.convb, a.gb, a.betab, a.S, a.convb, a.ws, P, C, d);
  else if (r.fused)
    fused_scan(a);
  else
    gdn_split_scan(a, P);
  m.pop();

  m.push("gdn:norm");
  // Into the bf16 copy the output product reads, or in place when it reads
  // the f32 rows.
  k_gdn_gatednorm_b_launch<true>(dim3(uint32_t(Hv), cdiv(P, 32)), dim3(dv_block), 0, s, a.convb + d.v_offset(), a.zb,
                                 a.w.norm, a.xbf16b ? nullptr : a.convb + d.v_offset(), d.eps, C, Z, a.xbf16b, P,
                                 d.value_dim);
  m.pop();
}

void gdn_batch_layer(GemmCtx& m, const GdnBatchArgs& a) {
  if (a.P <= 0) return;
  const Marks mk{&m.kprof_mark};
  const GdnDims& d = a.dims;
  const int P = a.P;
  mk.push("gdn:proj");
  gemm(m, a.w.qkv, a.xb, a.qkvb, P);
  gemm(m, a.w.a, a.xb, a.gb, P);
  gemm(m, a.w.b, a.xb, a.betab, P);
  gemm(m, a.w.z, a.xb, a.zb, P);
  mk.pop();
  GdnBatchArgs on_stream = a;
  on_stream.stream = m.stream;
  // The bf16 copy of the gated-norm rows feeds the output product only where
  // that product rounds its activations to bf16 anyway (its library route);
  // on the multi-row route it reads the f32 rows, as the one-token step does.
  if (gemvmr_takes_rows(m, a.w.out, P)) on_stream.xbf16b = nullptr;
  gdn_batch_mix(on_stream, &m.kprof_mark);
  if (a.routes.loop) {
    gemm(m, a.w.out, a.qkvb + d.v_offset(), a.yb, P, uint64_t(d.channels()));
    return;
  }
  mk.push("gdn:oproj");
  gemm(m, a.w.out, a.convb + d.v_offset(), a.yb, P, uint64_t(d.channels()), on_stream.xbf16b);
  mk.pop();
}

}  // namespace tolvex

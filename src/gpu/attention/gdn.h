// Gated delta net ("gdn"): the linear-attention token mixer of every layer l
// with l % 4 != 3. Each such layer keeps a recurrent state (one Dk x Dv matrix
// per value head) and the last Kc - 1 inputs of a causal depthwise
// convolution over the q, k and v channels.
//
// Conventions shared by every kernel here, because the one-token and the
// batched paths continue each other's state:
//  - channels: q at [0, Hk*Dk), k at [Hk*Dk, 2*Hk*Dk), v at [2*Hk*Dk, C),
//    head-major; z is Hv x Dv; the a and b projections one value per value head.
//  - convolution: u[c] = SiLU(sum_j w[Kc*c + j] * x_{t-Kc+1+j}[c]), j ascending,
//    j = Kc-1 the newest input; the state holds x_{t-Kc+1+j} at j*C + c,
//    j = 0 .. Kc-2, oldest first.
//  - L2 norm: x * (1/sqrt(sum x^2 + eps)) with eps inside the root for q and
//    k; only q carries the extra factor 1/sqrt(Dk).
//  - gates: g = -exp(A_log) * softplus(a + dt_bias), softplus(t) = t above 20,
//    else log1p(exp(t)); beta = sigmoid(b). The decay exp(g) <= 1.
//  - value head h reads key head h / (Hv / Hk).
//  - state: S_h[i][j] at S + h*Dk*Dv + i*Dv + j (i key index, j value index).
//    One row: S <- exp(g) S; e = beta (v - S^T k); S += k e^T; o = S^T q.
//  - gated norm: o * (1/sqrt(mean(o^2) + eps)) * w * SiLU(z), w as stored.
//
// One token (gdn_decode_layer): the products qkv, a, b and z of x in one
// launch (gemv_shared_x), k_gdn_conv, k_l2norm_qk, k_gdn_gates, k_gdn_step,
// k_gdn_gatednorm<false>, gemv out.
//
// P rows (gdn_batch_layer): GEMMs for the four projections, then
//   - per-row route (routes.loop): the one-token kernels row by row, output
//     projection from the f32 rows; the verify snapshots are copies of the
//     state after each row; no checkpoint copies.
//   - otherwise: the convolution of all rows (k_gdn_conv_l2n_b when
//     routes.convl2 and P < 65536, else k_gdn_conv_b then k_l2norm_qk_b),
//     the convolution-state snapshots / checkpoint copy / live update, the
//     gates, the recurrent-state snapshots, one scan route, k_gdn_gatednorm_b
//     into bf16 rows and the output GEMM on them. Scan routes, first match:
//       verify  (ngram_verify, P <= 65, not ngram_legacy): k_gdn_verify, one
//               row at a time, the arithmetic of k_gdn_step;
//       chunk   (nosplit): k_gdn_chunk, chunks sized to fit the per-head
//               workspace (64 rows with Dk = Dv = 128);
//       fused   (fused): k_gdn_fused, 16-row chunks in block-local memory,
//               with the in-pass checkpoint copy of the state;
//       split   (default): 64-row chunks; an intra pass per (chunk, head) that
//               needs no state, then an inter pass that carries the state
//               through the chunks in order; optionally in windows, with the
//               inter passes on a second stream (pipelined).
//
// The chunked form. Within a chunk with cumulative log decays
// gamma_t = g_0 + ... + g_t, the rows' updates u_t = beta_t (v_t - e^{g_t}
// S_{t-1}^T k_t) solve (I + A) U = diag(beta) V - diag(beta e^gamma) K S_0 with
// A[t][j] = beta_t e^{gamma_t - gamma_j} k_t.k_j (j < t). The intra pass solves
// for Ut = T diag(beta) V and W = T diag(beta e^gamma) K, T = (I + A)^-1, and
// forms M[t][j] = e^{gamma_t - gamma_j} q_t.k_j (j <= t); the inter pass takes
// U = Ut - W S_0, o_t = e^{gamma_t} S_0^T q_t + sum_j M[t][j] u_j and
// S = e^{gamma_last} S_0 + sum_t e^{gamma_last - gamma_t} k_t u_t^T. Only
// differences gamma_t - gamma_j with t >= j (and gamma itself) are ever
// exponentiated: they are <= 0, so nothing overflows however strong the
// decay, where a form using e^{-gamma} would overflow after a few strongly
// decaying rows. Every value column of the state is independent of the others
// in the inter pass, which is what lets k_gdn_inter_strip split a head.
#pragma once

#include "matmul/products.h"

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/hparams.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "weights/weight_view.h"

namespace tolvex {

struct GemmCtx;
struct GpuSwitches;

// The layer's sizes. Channel offsets and widths follow from them.
struct GdnDims {
  int32_t key_heads = 16;    // Hk
  int32_t value_heads = 48;  // Hv, a multiple of Hk
  int32_t key_dim = 128;     // Dk
  int32_t value_dim = 128;   // Dv
  int32_t conv_width = 4;    // Kc
  float eps = 1e-6f;

  int64_t qk_width() const { return int64_t(key_heads) * key_dim; }  // q (and k) values
  int64_t k_offset() const { return qk_width(); }
  int64_t v_offset() const { return 2 * qk_width(); }
  int64_t channels() const { return 2 * qk_width() + int64_t(value_heads) * value_dim; }  // C
  int64_t z_width() const { return int64_t(value_heads) * value_dim; }
  int64_t head_state() const { return int64_t(key_dim) * value_dim; }
  int64_t state_floats() const { return int64_t(value_heads) * head_state(); }
  int64_t conv_state_floats() const { return channels() * (conv_width - 1); }
  int32_t group() const { return value_heads / key_heads; }  // value heads per key head
  // 1/sqrt(Dk) as f32 (0x3db504f3 for Dk = 128).
  float q_scale() const;
};

GdnDims gdn_dims(const ModelHparams& hp);

// Rows per chunk of the split route, and f32 values of its workspace per
// chunk and value head: Ut (64 x Dv), W (64 x Dk), M (64 x 64), gamma (64).
// With Dk = Dv = 128 that is Dk*Dv + 64*65 = 20,544.
constexpr int kGdnSplitChunk = 64;
int64_t gdn_split_ws_per_head(const GdnDims& d);
int64_t gdn_split_ws_per_chunk(const GdnDims& d);  // all value heads
// Rows per chunk of k_gdn_chunk (Ut and W of one chunk fill a head's Dk x Dv
// workspace) and of k_gdn_fused.
int gdn_chunk_rows(const GdnDims& d);
constexpr int kGdnFusedChunk = 16;

// ---- one-token kernels (host launch functions) -------------------------------

// Grid (ceil(C / 256)), block 256. in and out may be the same row.
void k_gdn_conv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                       const float* w, float* state, float* out, int channels, int width);
// Grid (heads, rows), block Dk: the q heads at q and the k heads at k of each
// row (rows row_stride apart), in place. The one-token form has one row.
void k_l2norm_qk_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* q, float* k,
                        int head_dim, float scale, int64_t row_stride = 0);
// Grid (rows), block 64: gate and beta of `heads` value heads per row; a, b,
// gate_out and beta_out rows are `stride` apart (gate_out may be a, beta_out b).
void k_gdn_gates_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a,
                        const float* b, const float* A_log, const float* dt_bias, float* gate_out,
                        float* beta_out, int heads, int stride);
// Grid (Hv), block 512: one row through the delta rule; out may be v.
void k_gdn_step_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                       const float* k, const float* v, const float* gate, const float* beta, float* S,
                       float* out, int dk, int dv, int value_heads, int key_heads);
// Grid (Hv, rows), block Dv: the gated RMS norm of each head of each row;
// f32 into out when given (rows laid out like o; out may be o), bf16 into
// out_bf16 when Bf16 and given (packed rows of Hv x Dv, the input rows of the
// output projection).
template <bool Bf16>
void k_gdn_gatednorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* o,
                            const float* z, const float* w, float* out, int head_dim, float eps,
                            int64_t o_stride, int64_t z_stride, uint16_t* out_bf16);

// ---- P-row kernels ------------------------------------------------------------
// "rows" is the f32 block of convolved q, k, v rows, row_stride apart (C);
// every scan writes o of row r over its v (out is the same block as rows).

// Grid (ceil(C / 1024), P), block 256: convolution of P input rows (stride C)
// into out, q and k then L2-normalised.
void k_gdn_conv_l2n_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                             const float* w, const float* state, float* out, int P, int channels,
                             int key_heads, float scale, int key_dim, int width);
// Grid (ceil(P * C / 1024)), block 256: the convolution alone.
void k_gdn_conv_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                         const float* w, const float* state, float* out, int P, int channels, int width);
// Grid (P), block 512: snap row r (row_stride apart) = convolution state after input r.
void k_convst_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                          const float* state, float* snap, int P, int channels, int64_t row_stride,
                          int width);
// Grid (ceil(C / 256)), block 256: state advanced over n more inputs.
void k_convst_update_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* state,
                            const float* in, int n, int channels, int width);
// Grid (Hk, P), block Dk.
void k_l2norm_qk_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows,
                          int head_dim, float scale, int64_t row_stride, int heads);
// Grid (Hv), block 512: snap row r = recurrent state after rows 0..r; S is read only.
void k_gdn_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows,
                       const float* gate, const float* beta, const float* S, float* snap, int P,
                       int64_t row_stride, int64_t snap_stride, const GdnDims& d);
// Grid (Hv), block 512. With snap, snap row r (snap_stride apart) receives
// the state after row r as the scan leaves it (what k_gdn_snap computes,
// without a second recurrence).
void k_gdn_verify_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows,
                         const float* gate, const float* beta, float* S, float* out, int P,
                         int64_t row_stride, const GdnDims& d, float* snap = nullptr,
                         int64_t snap_stride = 0);
// Grid (Hv), block 1024; ws holds Hv x Dk x Dv values.
void k_gdn_chunk_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows,
                        const float* gate, const float* beta, float* S, float* out, float* ws, int P,
                        int64_t row_stride, const GdnDims& d);
// Grid (Hv), block 1024.
void k_gdn_fused_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows,
                        const float* gate, const float* beta, float* S, float* out, int n,
                        int64_t row_stride, const GdnDims& d);
// Intra pass, grid (chunks, Hv), block 1024. Wave: through the explicit inverse
// T; Ut5 (with Wave): T by 16-row diagonal blocks. All give the same results
// up to rounding.
template <int Threads, bool Wave, bool Ut5>
void k_gdn_intra_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows,
                        const float* gate, const float* beta, float* ws, int n, int64_t row_stride,
                        const GdnDims& d);
// Intra pass, grid (ceil(chunks / 64), Hv), block 1024: one block walks up to 64 chunks.
void k_gdn_intra_p2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows,
                           const float* gate, const float* beta, float* ws, int n, int64_t row_stride,
                           const GdnDims& d);
// Inter pass, grid (4, Hv), block 256: each block a quarter of a head's value columns.
void k_gdn_inter_strip_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows,
                              float* S, float* out, const float* ws, int n, int64_t row_stride,
                              const GdnDims& d);
// Inter pass, grid (Hv), block Threads.
template <int Threads>
void k_gdn_inter_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, float* S,
                        float* out, const float* ws, int n, int64_t row_stride, const GdnDims& d);
// Grid (Hv, ceil(P / 32)), block Dv; outputs as k_gdn_gatednorm's.
template <bool Bf16>
void k_gdn_gatednorm_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* o,
                              const float* z, const float* w, float* out, float eps, int64_t o_stride,
                              int64_t z_stride, uint16_t* out_bf16, int P, int head_dim);

// ---- layers -------------------------------------------------------------------

// One gdn layer's weights: the five projections bound for this call and the
// f32 copies of the small tensors at this layer's offsets.
struct GdnLayerWeights {
  WeightView qkv, a, b, z, out;
  const float* conv_w = nullptr;   // C x Kc
  const float* A_log = nullptr;    // Hv
  const float* dt_bias = nullptr;  // Hv
  const float* norm = nullptr;     // Dv
};

struct GdnDecodeArgs {
  const ProductCtx* ctx = nullptr;  // stream and products of the model (required)
  GdnDims dims;
  GdnLayerWeights w;
  float* S = nullptr;       // this layer's recurrent state
  float* convst = nullptr;  // this layer's convolution state
  // One-token work rows: qkv (C; o over v after the step), g and beta (Hv), z (Z).
  float* qkv = nullptr;
  float* g = nullptr;
  float* beta = nullptr;
  float* z = nullptr;
  const float* x = nullptr;  // layer input (the projections' columns)
  float* y = nullptr;        // layer output (out projection rows)
};

// The one-token layer, queued in order on the current stream (the stream the
// products use); no host synchronisation, capturable.
void gdn_decode_layer(const GdnDecodeArgs& a);

// The route choice of the P-row layer: the model's switch record, the
// convolution fusion switch (read once by the caller) and the run-time bytes.
struct GdnRoutes {
  bool loop = false;
  bool convl2 = true;
  bool ngram_legacy = false;
  bool nosplit = false;
  bool fused = false;
  bool stream = false;
  int32_t window_chunks = 4;
  bool pipe = false;
  bool nostrip = false;
  bool pipe2 = false;
  bool wave = false;
  bool ut5 = false;
  bool ngram_verify = false;  // set by the n-gram drivers around a verification pass
};
GdnRoutes gdn_routes(const GpuSwitches& sw, bool convl2, bool ngram_verify);

struct GdnBatchArgs {
  hipStream_t stream = nullptr;  // the model's current stream (the GEMM context's)
  GdnDims dims;
  GdnLayerWeights w;
  int P = 0;
  int maxbatch_cap = 0;     // sizes the halves of the pipelined workspace
  float* S = nullptr;       // this layer's states
  float* convst = nullptr;
  // Row blocks: xb (hidden), qkvb (C), zb (Z), gb and betab (Hv), convb (C),
  // xbf16b (Z, bf16), yb (hidden).
  const float* xb = nullptr;
  float* qkvb = nullptr;
  float* zb = nullptr;
  float* gb = nullptr;
  float* betab = nullptr;
  float* convb = nullptr;
  uint16_t* xbf16b = nullptr;
  float* yb = nullptr;
  float* ws = nullptr;        // k_gdn_chunk: Hv x Dk x Dv
  float* split_ws = nullptr;  // split route: chunks x gdn_split_ws_per_chunk (x 2 pipelined)
  // Snapshots (verify_snap, P <= 9): this layer's row 0; rows snap_stride apart.
  bool verify_snap = false;
  float* Ssnap = nullptr;
  float* csnap = nullptr;
  int64_t Ssnap_stride = 0;
  int64_t csnap_stride = 0;
  // In-pass checkpoint: rows of this pass in the checkpoint prefix (0: none),
  // and this layer's copies (cut_convst holds the state before the pass).
  int cut_row = 0;
  float* cut_S = nullptr;
  float* cut_convst = nullptr;
  GdnRoutes routes;
};

// Everything between the projections and the output projection: reads qkvb,
// zb, gb, betab; leaves o in convb's v places and the gated-norm rows in
// xbf16b (per-row route: o, gated-normed, in qkvb's v places). `mark` gets the
// profiler marks ("gdn:conv", "gdn:scan", "gdn:norm", each closed with "").
void gdn_batch_mix(const GdnBatchArgs& a, const std::function<void(const char*)>* mark = nullptr);
// The P-row layer: projections, gdn_batch_mix, output projection into yb.
void gdn_batch_layer(GemmCtx& m, const GdnBatchArgs& a);

// The split scan over n rows alone (windows, pipelining, intra and inter
// variants as the routes say); rows, gates and betas start at the pass's row 0.
void gdn_split_scan(const GdnBatchArgs& a, int n);

}  // namespace tolvex

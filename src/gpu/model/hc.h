// Hyper-connections: the four residual streams of a token and the learned
// read and write around every sublayer.
//
// A token's residual state is S streams of H values (stream s at s·H). A site
// (a name prefix owning hc_norm, input_mix_weight_down/up and, for the layer
// sites, block_inject_weight) reads the sublayer input from the streams and
// writes the sublayer output back:
//
//   read:  R̂_s = R_s · (1 + w_s) / sqrt(mean(R_s²) + eps)        (zero-centred norm)
//          t = D·R̂ (r values); t' = SiLU(0.25·t)
//          G = sigmoid(U·t')                                       (S·H gates)
//          x = (1/S) · Σ_s G_s ⊙ R̂_s
//   write: c = J·R̂ (S values, R̂ of the same site's read)
//          R_s += 2·sigmoid(c_s / 4) · y
//
// The final mixer is a read with no write. Sizes come from ModelHparams
// (hidden H, hc_streams S, hc_rank r); everything is queued on the products'
// stream of the product context, so a decode graph can capture it.
//
// Kernels (one host launch function each; the caller gives the geometry):
//   k_rmsnorm_zc_grouped<bf16>  one block per (row, group): the zero-centred
//                               norm of each group of n values; <true> also
//                               writes a bf16 copy
//   k_silu_scale                x = SiLU(s·x)
//   k_sigmoid_inplace           x = sigmoid(x)
//   k_gr_combine                the stream mean of G ⊙ R̂
//   k_gr_write                  R_s += 2·sigmoid(w4_s / 4) · y
//   k_repeat4, k_repeat4_b      one row (or each row's stream 0) copied into
//                               the four streams of its row
#pragma once

#include "matmul/products.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/hparams.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "weights/weight_view.h"

namespace tolvex {

class WeightStore;

// The weights of one site, bound for the products. `norm` is the f32 device
// copy of "%s.hc_norm.weight" (S·H values, stream s at s·H). `inject` is left
// empty (rows == 0) for the mixer, which is never written through.
struct HcSite {
  const float* norm = nullptr;
  WeightView down;    // r × S·H
  WeightView up;      // S·H × r
  WeightView inject;  // S × S·H
};

// One-token scratch: Rhat (S·H floats), t (r floats), G (S·H floats), w4 (S
// floats; Rhat and w4 are kept from a site's read to its write).
struct HcScratch {
  float* Rhat = nullptr;
  float* t = nullptr;
  float* G = nullptr;
  float* w4 = nullptr;
};

// Binds the projections of the site `prefix` ("layers.%d.attn_hyper_connection",
// "layers.%d.mlp_hyper_connection" or "hyper_connection_mixer"); the inject
// weight only when `with_inject`. A missing tensor raises
// "tensor not found: <name>". Checks the bound shapes against hp and raises
// "hyper-connection: <name> is <rows> x <cols>, <r> x <c> expected" otherwise.
HcSite hc_site_bind(const WeightStore& store, const ModelHparams& hp, const std::string& prefix, const float* norm,
                    bool with_inject);

// The site's "%s.block_inject_weight.weight" bound, or an empty view (rows 0)
// when the store has no such tensor (the mixer). Raises nothing and checks no
// shape: the batched forms decide whether they can use it.
WeightView hc_inject_lookup(const WeightStore& store, const std::string& prefix);

// The read of one site for one token: streams R (S·H) → out (H floats); leaves
// the normalised streams in s.Rhat and, where the site injects, their
// injection logits J·R̂ in s.w4 for the site's write.
void hc_read_token(const ProductCtx& ctx, const ModelHparams& hp, const HcSite& site, const float* R, const HcScratch& s, float* out);

// The write of one site for one token: R_s += 2·sigmoid((J·R̂)_s / 4) · y,
// with J·R̂ in s.w4 from the same site's read.
void hc_write_token(const ProductCtx& ctx, const ModelHparams& hp, const HcSite& site, float* R, const float* y, const HcScratch& s);

// The final mixer: the read of the mixer site (no write follows); out is the
// input row of lm_head.
inline void hc_mixer_read(const ProductCtx& ctx, const ModelHparams& hp, const HcSite& mixer, const float* R, const HcScratch& s,
                          float* out) {
  hc_read_token(ctx, hp, mixer, R, s, out);
}

// Grid sizes of the one-token launches, from the shape: blocks of 256 threads
// over a count, and one 1024-thread block per normalised group.
inline uint32_t hc_blocks256(int64_t n) { return uint32_t((n + 255) / 256); }
inline constexpr uint32_t kHcNormThreads = 1024;

// ---- kernels -------------------------------------------------------------

// Grid (rows · groups) × 1024: block b normalises group b % groups of row
// b / groups (rows of groups·n values). out[k] = in[k] · r · (1 + w[k]) with
// r = 1 / sqrt(mean of the group's squares + eps) and w indexed by the position
// within the row. out may equal in. With kBf16 also out_bf16[k] = bf16(out[k]).
template <bool kBf16>
void k_rmsnorm_zc_grouped_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                                 const float* w, float* out, int n, float eps, int groups, uint16_t* out_bf16);

// For i < n (and below the grid's thread count): v = s·x[i]; x[i] = v / (1 + exp(−v)).
void k_silu_scale_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, float s, int n);

// For i < n: x[i] = 1 / (1 + exp(−x[i])).
void k_sigmoid_inplace_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int n);

// For j < n: x[j] = (1 / streams) · Σ_s G[s·n + j] · Rhat[s·n + j], summed s = 0, 1, ...
void k_gr_combine_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G, const float* Rhat,
                         float* x, int n, int streams);

// For j < n and each stream s: R[s·n + j] += c_s · y[j], c_s = 2 / (1 + exp(−0.25 · w4[s])).
void k_gr_write_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                       const float* y, int n, int streams);

// For i < n: y[i] += x[i].
void k_acc_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* y, const float* x, int n);

// For each row r of the grid's rows (n values each) and i < n:
// R[4nr + sn + i] += x[nr + i] for s = 0..3 (one row added to its four streams).
void k_acc_broadcast4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* R,
                             int n);

// For each row r of the grid's rows (as k_acc_broadcast4) and i < n:
// R[4nr + i] = x[nr + i] (a packed row into stream 0 of its four-stream row).
void k_row_head_copy_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* R,
                            int n);

// For j < n (one thread each): dst[s·n + j] = src[j] for s = 0..3.
void k_repeat4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src, float* dst, int n);

// Thread i of the grid: row r = i / n, j = i % n; dst[4nr + sn + j] = src[4nr + j]
// for s = 0..3 (stream 0 of each row into its four streams; in place when
// src == dst), for the `rows` rows there are: with n not a multiple of the
// block the last block's spare threads write nothing.
void k_repeat4_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src, float* dst, int n,
                        int rows);

// The zero-centred norm's reciprocal rms of one group of n values, summed as
// one block of `lanes` threads sums it: lane t adds the squares of t,
// t + lanes, ... in order; the lanes are then reduced pairwise at doubling
// distances. Shared by every kernel that normalises a group, so that the
// one-token and batched forms agree bit for bit.
float hc_group_rinv(const float* x, int n, float eps, int lanes);

// Columns [0, cols) of one row of the combine, as k_gr_combine computes them
// (G and Rhat with `streams` streams of stride n); sixteen columns a step
// where the lanes allow, with the same values. Shared by the one-token and
// batched combines.
void hc_combine_cols(const float* G, const float* Rhat, float* x, int64_t cols, int n, int streams);

// The write's stream coefficient 2 / (1 + exp(−0.25 · w)): 1 at 0.
inline float hc_inject_coef(float w) { return 2.0f / (1.0f + std::exp(-0.25f * w)); }

}  // namespace tolvex

// Hyper-connection kernels over P rows (prefill chunks, verify batches): the
// row-wise forms of the one-token kernels in model/hc.h, their bf16-stream
// variants, and the fused write-then-normalise of consecutive sites.
//
// A row holds the S streams of H values (S·H floats, or bf16 values when the
// streams are kept in bf16); w4 rows hold the S raw injection coefficients of
// a row, and every write applies c_s = 2 / (1 + exp(−0.25·w4[p][s])). Norms are
// the zero-centred grouped norm of model/hc.h, summed per group as a block of
// the launch's width sums it (hc_group_rinv). bf16 values round to nearest,
// ties to even (f32_to_bf16).
//
// Kernels (host launch functions; the caller gives the geometry):
//   k_rmsnorm_zc_grouped_bf16      the grouped norm on bf16 streams, bf16 out
//   k_gr_combine_b<sig>            per-row stream mean of G ⊙ R̂ (sig: G is
//                                  sigmoided here and x is also written in bf16)
//   k_gr_combine_b_hc_bf16         the same with R̂ in bf16, by column slices
//   k_gr_write_b(_hc_bf16)         R += c·y per row (f32 or bf16 streams)
//   k_inj_psum                     four stream-block partials → w4
//   k_gr_scatter_norm_b<bf16>      write, then the next site's norm of the
//                                  updated streams
//   k_gr_scatter_norm_b_hc_bf16(_f4)  the same on bf16 streams
//   k_hc_mixcomb                   per-stream partial down products, scaled,
//                                  summed and SiLU'd into the bf16 activation
//   k_scale_cols_bf16              a norm weight folded into bf16 columns
//   k_gr_scatter_norm_inj_bf16<R, W>, _v2<R, W>
//                                  write (W), the next site's norm on bf16
//                                  streams, and that site's injection
//                                  products as 16 partial sums per row
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

// Grid (rows · groups) × threads: as k_rmsnorm_zc_grouped on bf16 input; out
// is bf16 of the normalised value; out_f32 (may be null) also gets it in f32.
void k_rmsnorm_zc_grouped_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* in,
                                      const float* w, uint16_t* out, int n, float eps, int groups, float* out_f32);

// Thread i < P·n: row p = i / n, column j: x[p][j] = (1/streams)·Σ_s g·Rhat[p][s][j]
// with g = G[p][s][j] (kSigmoid false: already sigmoided) or sigmoid(G[p][s][j])
// (kSigmoid true, which also writes x_bf16).
template <bool kSigmoid>
void k_gr_combine_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G, const float* Rhat,
                           float* x, int n, int streams, int P, uint16_t* x_bf16);

// Grid (P, slices): block (p, b) takes columns [b·cols, (b+1)·cols) of row p:
// x = (1/streams)·Σ_s sigmoid(G)·Rhat with Rhat in bf16; writes x and x_bf16.
void k_gr_combine_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G,
                                   const uint16_t* Rhat_bf16, float* x, int n, int streams, int P, uint16_t* x_bf16,
                                   int cols_per_block);

// Thread i < P·n: R[p][s][j] += c_{p,s}·y[p][j] for each stream s.
void k_gr_write_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                         const float* y, int n, int streams, int P);
// The same on bf16 streams: R = bf16(R + c·y).
void k_gr_write_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, uint16_t* R,
                                 const float* y, int n, int streams, int P);

// Thread i < 4P: row p = i / 4, coefficient k = i % 4:
// w4[p][k] = ((part[p][k] + part[p][4 + k]) + part[p][8 + k]) + part[p][12 + k].
void k_inj_psum_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* partials, float* w4,
                       int P);

// Grid (P · streams) × threads, block (p, s): the write of stream s of row p,
// then its norm with the next site's weights wnorm into Rhat (and Rhat_bf16
// when kBf16).
template <bool kBf16>
void k_gr_scatter_norm_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                                const float* y, const float* wnorm, float* Rhat, int n, int streams, int P, float eps,
                                uint16_t* Rhat_bf16);
// The same on bf16 streams (the norm reads the rounded, updated stream);
// Rhat in bf16 only. Grid (P · streams) × threads.
void k_gr_scatter_norm_b_hc_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                        uint16_t* R, const float* y, const float* wnorm, uint16_t* Rhat_bf16, int n,
                                        int streams, int P, float eps);
// The same contract with one block per row for all its streams (grid P).
void k_gr_scatter_norm_b_hc_bf16_f4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                           uint16_t* R, const float* y, const float* wnorm, uint16_t* Rhat_bf16, int n,
                                           int streams, int P, float eps);

// Thread i < P·n: row p, column c: v = 0.25·Σ_{s<4} scale[p][s]·partial_s[p][c]
// (partial_s[p][c] at s·P·n + p·n + c; a row's four scales contiguous), summed
// s = 0..3; out[p][c] = bf16(v / (1 + exp(−v))).
void k_hc_mixcomb_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* partials,
                         const float* scales, uint16_t* out, int P, int n);

// W[r][c] = bf16(W[r][c]·(1 + scale[c])) in place, over every element.
void k_scale_cols_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, uint16_t* W, const float* scale,
                              int rows, int cols);

// ---- inject-fused write-and-norm on bf16 streams ------------------------------

// The widest stream the inject-fused kernels hold per block (their shared
// scratch is sized for the production width; the miniature widths are below).
inline constexpr int kHcInjMaxWidth = 2560;
// The second implementation is compiled for exactly this stream width (it
// takes no width argument).
inline constexpr int kHcInjV2Width = 2560;

// Grid 4·ceil(P/R) × threads: block b takes stream b % 4 of the R rows
// starting at (b / 4)·R; four streams of n values per row, rows of 4n bf16.
// kWrite: R[p][s] = bf16(R[p][s] + c·y[p]) with c = 2·sigmoid(w/4) and w the
//   raw coefficient w4[p][s] when w4 is given, else the reduced pending
//   partials ((part[p][s] + part[p][4+s]) + part[p][8+s]) + part[p][12+s].
//   !kWrite: the streams are left as they are (y, w4 and partials unread).
// Then, with r = 1 / sqrt(mean square of the (updated, bf16) stream + eps)
// summed as a block of the launch's width sums it (hc_group_rinv), and
// v = bf16(R · r · (1 + wnorm)):
//   Rhat_bf16[p][s] = v when Rhat_bf16 is given; hcsc[p][s] = r when hcsc is
//   given (a folded read rebuilds v from the streams and r);
//   partials_out[p][4s + k] = Σ_j Winj[k][s·n + j] · v[j] for k < 4 (the read
//   site's injection weight, 4 × 4n bf16), summed lane by lane over the block's
//   lanes, the lanes then reduced pairwise at doubling distances.
template <int kRows, bool kWrite>
void k_gr_scatter_norm_inj_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                       const float* partials, uint16_t* R, const float* y, const float* wnorm,
                                       uint16_t* Rhat_bf16, const uint16_t* Winj, float* partials_out, int n, int P,
                                       float eps, float* hcsc);
// The same contract for streams of kHcInjV2Width values; kRows 4 or 8.
template <int kRows, bool kWrite>
void k_gr_scatter_norm_inj_bf16_v2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                          const float* partials, uint16_t* R, const float* y, const float* wnorm,
                                          uint16_t* Rhat_bf16, const uint16_t* Winj, float* partials_out, int P,
                                          float eps, float* hcsc);

}  // namespace tolvex

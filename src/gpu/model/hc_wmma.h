// The two own-GEMM instances of the batched hyper-connection read: the down
// projection that normalises the raw bf16 streams on the fly (MODE 2), and the
// up projection whose epilogue applies the sigmoid and the stream combine, so
// the P × S·H gates are never stored (MODE 1). The plain instances are in
// matmul/kernels_own.h; these take the four pointer arguments the plain ones
// leave null.
//
// Both read the normalised stream value of row p, stream s, column j as
//   v = bf16(R[p][sH + j] · scale[p][s] · (1 + a[sH + j]))        (folded)
//   v = Rhat_bf16[p][sH + j]                                       (unfolded)
// with R the raw bf16 streams and scale the per-stream factors
// 1 / sqrt(mean square + eps) of a fused write. The folded value is the one
// the fused write would have stored as Rhat (same product, same rounding), so
// the folded and unfolded reads of one state agree bit for bit. The four
// streams are a layout constant of both instances.
#pragma once

#include <cstdint>

#include "matmul/kernels_own.h"

namespace tolvex {

// MODE 2, k_gemm_wmma<64,160,2,2,2,5,64,128,2,1>: y (P × N) = v · Wᵀ over K =
// 4H, with x the raw bf16 streams (row stride u0, 0 meaning K), w the bf16
// down weight (row stride u1), the row scales (P × 4) and the norm weight (K
// values) in the third and fourth pointer. Grid ceil(P/64)·ceil(N/160) × 128;
// the block order and G as for the plain instances.
template <>
void k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 2, 1>(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st,
                                                            const uint16_t* x, const uint16_t* w, float* y, int P,
                                                            int K, int N, int G, const uint16_t*, uint16_t*,
                                                            const float* scales, const float* norm_w, uint32_t u0,
                                                            uint32_t u1, uint32_t u2, uint32_t u3, uint64_t u64);

// MODE 1, k_gemm_wmma<128,128,4,2,2,4,32,256,1,1>: gates g = sigmoid(x · Wᵀ)
// over N = 4H gate columns (x the bf16 mixing activation, P × K; w the bf16 up
// weight, N × K), then per row p and column j < H
//   out[p][j] = (1/4) · Σ_s g[p][sH + j] · v(p, s, j)      (summed s = 0..3)
// into y (P × H f32) and the bf16 copy (second pointer). The first pointer is
// the stream source: the raw bf16 streams when scales (third) and the norm
// weight (fourth) are given, else the bf16 Rhat. A block owns BN/4 columns of
// each of the four streams. Grid ceil(P/128)·ceil(H/32) × 256, G row tiles
// sweeping the column tiles together.
template <>
void k_gemm_wmma_launch<128, 128, 4, 2, 2, 4, 32, 256, 1, 1>(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st,
                                                             const uint16_t* x, const uint16_t* w, float* y, int P,
                                                             int K, int N, int G, const uint16_t* rhat_src,
                                                             uint16_t* out_bf16, const float* scales,
                                                             const float* norm_w, uint32_t u0, uint32_t u1,
                                                             uint32_t u2, uint32_t u3, uint64_t u64);

}  // namespace tolvex

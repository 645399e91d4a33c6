// The tower's kernels, each with its host launch function. Element-wise
// kernels take one thread per element (blocks of 256); LayerNorm one block per
// row; the rotary split one block per (patch, head) with one thread per pair;
// attention one block per (128 queries, head). fp16 and bf16 travel as u16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/launch.h"

namespace tolvex {

// dst[e] = fp16(src[e])
void k_vit_f32_to_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                              uint16_t* dst, uint64_t n);
// hi[e] = fp16(src[e]); lo[e] = fp16(src[e] - hi[e]) (the difference in f32)
void k_vit_f32_split_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                 uint16_t* hi, uint16_t* lo, uint64_t n);
// x[r][c] += bias[c]
void k_vit_bias_add_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* bias,
                           int32_t rows, int32_t cols);
// x[r][c] += y[r][c] + bias[c]
void k_vit_bias_resadd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* y,
                              const float* bias, int32_t rows, int32_t cols);
// y = (x - mean) * rsqrt(var + eps) * w + b per row of n (grid.x rows)
void k_vit_layernorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* y,
                            const float* w, const float* b, int32_t n, float eps);
// x[p][c] += sum_j wts[4p + j] * pos[idx[4p + j]][c], c < cols (pos fp16)
void k_vit_pos_embed_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const uint16_t* pos,
                            const int32_t* idx, const float* wts, int32_t P, int32_t cols);
// 2-D rotary of the q and k thirds of each qkv row (pairs j, j + head_dim / 2),
// q, k, v to fp16; qkv rows are 3 * heads * head_dim wide.
void k_vit_rope_qkv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qkv,
                           const float* cos_t, const float* sin_t, uint16_t* q, uint16_t* k, uint16_t* v, int32_t P,
                           int32_t heads, int32_t head_dim);
// out[i] (f32, head h at columns h * head_dim) = softmax over all P keys of
// scale * q[i].k[j], times v; products of fp16 inputs with f32 sums, the
// probabilities rounded to fp16 before the value product.
void k_vit_flash_wmma_db_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* q,
                                const uint16_t* k, const uint16_t* v, float* out, int32_t P, float scale,
                                int32_t heads, int32_t head_dim);
// GELU, tanh form, written split into hi and lo
void k_vit_gelu_tanh_split_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                  uint16_t* hi, uint16_t* lo, uint64_t n);
// dst[e] = fp16(GELU erf form of src[e])
void k_vit_gelu_erf_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* dst, uint64_t n);
// dst[e] = bf16(src[e]) (bit-pattern rounding, no NaN case)
void k_vit_f32_to_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                              uint16_t* dst, uint64_t n);

// The scalar forms the kernels apply per element.
float vit_gelu_tanh(float v);
float vit_gelu_erf(float v);

}  // namespace tolvex

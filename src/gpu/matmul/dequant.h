// Weight expansion to bf16 (`gemm_wbf16`, `dequant_bf16`) and the activation
// converters other folders launch.
#pragma once

#include <cstdint>

#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "weights/weight_view.h"

namespace tolvex {

// The bf16 weight: `data` itself for bf16, else the weight expanded into
// d_wbf16 (valid until the next call). Throws "gemm: unsupported dtype" and
// "gemm: weight too big for d_wbf16" before anything is launched.
const uint16_t* gemm_wbf16(GemmCtx& m, const WeightView& w);

// Expands an ht (16) or q6g64 (any other dtype) weight into out (rows x cols bf16).
void dequant_bf16(const WeightView& w, uint16_t* out, mm::Stream stream);

void k_f32_to_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const float* x,
                          uint16_t* out, uint64_t ldx, int rows, int cols);
void k_f32_to_bf16_v4_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const float* x,
                             uint16_t* out, uint64_t ldx, int rows, int cols, const int* extra);
void k_dequant_q4cp_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st,
                                const uint8_t* codes, const uint8_t* scales, const float* codebook,
                                uint16_t* out, uint64_t rows, uint64_t cols, uint64_t scale_stride);
void k_dequant_q8g64_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st,
                                 const uint8_t* data, uint16_t* out, uint64_t rows, uint64_t cols);
void k_dequant_q8g32_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st,
                                 const int8_t* codes, const uint8_t* scales, uint16_t* out,
                                 uint64_t rows, uint64_t cols);
void k_ht_deq_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const uint8_t* data,
                          const float* su, const float* sv, uint16_t* out, int cols);
void k_q6g64_deq_bf16_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const uint8_t* data,
                             uint16_t* out, int rows, int cols, int stride);

}  // namespace tolvex

// Launch functions of the own GEMM kernels and the dense LUT helpers.
#pragma once

#include <cstdint>

#include "matmul/launch_glue.h"
#include "matmul/lut_tiles.h"

namespace tolvex {

// Instances: <64,160,2,2,2,5,64,128,0,1>, <64,128,2,2,2,4,64,128,0,1>,
// <64,128,2,2,2,4,64,128,3,1>, <128,128,2,2,4,4,32,128,0,1>,
// <128,256,2,8,4,2,32,512,0,1>, <128,256,2,4,4,4,32,256,0,1>.
template <int BM, int BN, int WM, int WN, int FM, int FN, int BK, int THREADS, int MODE, int ONE>
void k_gemm_wmma_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const uint16_t* x,
                        const uint16_t* w, float* y, int P, int K, int N, int G, const uint16_t*,
                        uint16_t*, const float*, const float*, uint32_t u0, uint32_t u1,
                        uint32_t u2, uint32_t u3, uint64_t u64);

// dst needs P x K elements: all left halves come first, packed K / 2 apart, then all right halves
// from element P x K / 2. K must be even.
void k_splitk_repack2_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const uint16_t* src,
                             uint16_t* dst, int P, int K);
// Writes ceil(P / 64) tiles and stores that number in count, which the LUT kernel reads when it
// runs.
void k_dense_tiles_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, MoeTile* tiles,
                          int32_t* count, int P);
// Converts groups x 4 contiguous values, so it suits input rows without gaps.
void k_f32_to_f16_v4_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const float* x,
                            uint16_t* out, uint64_t groups);
// xs is the distance between input rows in floats; the output rows are packed K apart.
void k_f32_to_f16_v4s_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const float* x,
                             uint16_t* out, uint64_t xs, int P, int K);
// One group is 8 contiguous values.
void k_bf16_to_f16_v8_launch(mm::Dim3 g, mm::Dim3 b, size_t sh, mm::Stream st, const uint16_t* x,
                             uint16_t* out, uint64_t groups);

}  // namespace tolvex

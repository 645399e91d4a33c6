// The two routes of `gemm` that live beside the own kernels.
#pragma once

#include <cstdint>

#include "matmul/gemm.h"

namespace tolvex {

// The q4cp dense LUT route: true when taken (all its conditions held).
bool dense_lut_try(GemmCtx& m, const WeightView& w, const float* x, float* y, int P, uint64_t xs,
                   const uint16_t* xb);

// The own WMMA GEMM for the listed shapes: true when a kernel was launched.
bool wmma_try(GemmCtx& m, uint64_t N, uint64_t K, int P, const uint16_t* wp, const uint16_t* xp,
              float* y);

}  // namespace tolvex

// The engine's own blocked GEMM for the BLAS stand-ins' large products, spread
// over the engine's thread pool (no library pool beside it).
#pragma once

#include "platform/blas_common.h"

namespace tolvex::blas {

// D = alpha op(A) op(B) + beta D (C already in D; beta = 0: D is never read),
// f32 or bf16 operands (bf16 widened exactly). Every element is one chain of
// fused multiply-adds over k in order, from zero, then scaled:
//   s = fma(a[k-1], b[k-1], ... fma(a[0], b[0], 0)),  d = alpha s (+ beta d)
// so its value depends on its own row of op(A) and column of op(B) alone: not
// on the product's shape, the blocking, the thread count or the instruction
// set (a build without AVX2 and FMA runs the same chain in scalar code).
// Products run one at a time (run_gemm's lock): the packed operands are
// shared buffers.
void tile_gemm(const GemmArgs& g, float beta);

}  // namespace tolvex::blas

#include "matmul/gemm_routes.h"

namespace tolvex {

bool dense_lut_try(GemmCtx&, const WeightView&, const float*, float*, int, uint64_t,
                   const uint16_t*) {
  return false;
}

bool wmma_try(GemmCtx&, uint64_t, uint64_t, int, const uint16_t*, const uint16_t*, float*) {
  return false;
}

}  // namespace tolvex

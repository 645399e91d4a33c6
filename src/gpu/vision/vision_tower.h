// The vision tower member of GpuModel: empty until a tower is loaded. Its
// GEMM plan cache is the only thing released with the model.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"

namespace tolvex {

struct VisionTower {
  hipblasLtHandle_t lt = nullptr;  // the model's handles, copied at load
  rocblas_handle rb = nullptr;
  void* lt_ws = nullptr;
  uint64_t lt_ws_bytes = 0;
  std::unordered_map<uint64_t, int32_t> plans;  // GEMM plan cache by shape key
};

}  // namespace tolvex

// One weight bound for computation: the device copy of a container tensor with
// the shape and per-format stride the matrix products need. A plain value that
// owns nothing; it stays valid as long as the arena and the side planes do (the
// life of the process). `bind_weight` fills it; the products live in matmul/.
#pragma once

#include <cstdint>

namespace tolvex {

// The split-K scratch of the v2 products (ht and q6g64), made by the side-vector
// loader and held by the weight store. Counters are zero between launches.
struct ProductScratch {
  float* ht_partials = nullptr;    // 16,777,216 f32
  int32_t* ht_counters = nullptr;  // 4,096 counters, zero between launches
  float* q6_partials = nullptr;    // 262,144 f32
};
inline constexpr uint64_t kHtPartials = 16777216, kHtCounters = 4096, kQ6Partials = 262144;

// What a product reads besides its weight and activations (matmul/products.h).
struct ProductCtx;

struct WeightView {
  int32_t dtype = 0;              // container dtype code
  const uint8_t* data = nullptr;  // device pointer to the weight bytes in the arena
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t aux = 0;               // q4cp scale row stride, q6g64 row stride, i4r stride; else 0
  const float* su = nullptr;      // f32 side values along the columns (ht, i4r), else null
  const float* sv = nullptr;      // f32 side values along the rows (ht, i4r), else null

  // y = W x for one f32 row; computes output rows 0 .. n-1 (all rows when n is 0).
  // Queued on the context's stream. Throws "gemv: unsupported dtype".
  void gemv(const ProductCtx& ctx, const float* x, float* y, uint64_t n = 0) const;

  // Gathers the dequantised rows of `ids` (q4cp or q8g32 tables): f32 rows at
  // out + i*ldo, or with hc_bf16 the bf16 hyper-connection streams (four copies
  // per token). Throws "embed: unsupported dtype". An id outside the table is
  // never read: its row is zeroed and the fault surfaces as a device error.
  void embed_rows(const ProductCtx& ctx, const int32_t* ids, int n, void* out, uint64_t ldo, bool hc_bf16) const;

  // y_p = W x_p for P rows at once (x f32 or bf16, row stride ldx, 0 meaning
  // cols; y packed with row stride rows). Returns false, having queued nothing,
  // when it does not take the call.
  bool gemvmr(const ProductCtx& ctx, const void* x, float* y, int P, uint64_t ldx, bool x_bf16) const;
};

}  // namespace tolvex

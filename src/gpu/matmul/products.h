// Products of a bound weight with one row or a few rows.
//
// Routes (chosen per call by format, shape and switches):
//   gemv (WeightView::gemv)      one f32 row; one kernel per format; ht and q6g64
//                                handed to ht_gemv_splitk / q6g64_gemv.
//   gemvmr (WeightView::gemvmr)  P = 1..8 rows (ht, q6g64 up to TOLVEX_GEMVMR_MAXP
//                                by chunks of 8); declines silently otherwise
//                                (TOLVEX_NO_GEMVMR, alignment, shape).
//   ht_gemv_splitk               ht, P = 1..8, K split across ~80 blocks with an
//                                in-launch reduction through the split-K scratch.
//   q6g64_gemv                   q6g64, P = 1..8: 8/32/256 lanes a row, or split-K
//                                (TOLVEX_Q6G_SPLITK, TOLVEX_Q6G_ROW256).
// Every kernel of a format shares the format's row dot (rowdot.h), so the
// single-row and multi-row results of a weight agree bit for bit.
#pragma once

#include <cstdint>

#include "weights/weight_view.h"

namespace tolvex {

bool ht_gemv_splitk(const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                    uint64_t ldy, int P, int n);
bool q6g64_gemv(const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                uint64_t ldy, int P, int n);

// TOLVEX_GEMVMR_MAXP, read once (default 24).
int gemvmr_maxp();

// Process-wide state the products read that the weight loader owns: the
// split-K scratch of the v2 formats (allocated and zeroed by the side-vector
// loader) and the dense-q8g32 flag (`dense_q8g32`, set while the weights are
// opened; the accessor lets tests set it).
struct ProductScratch {
  float* ht_partials = nullptr;    // 16,777,216 f32
  int32_t* ht_counters = nullptr;  // 4,096 counters, zero between launches
  float* q6_partials = nullptr;    // 262,144 f32
};
ProductScratch& product_scratch();
uint8_t& dense_q8g32_flag();

inline constexpr uint64_t kHtPartials = 16777216, kHtCounters = 4096, kQ6Partials = 262144;

}  // namespace tolvex

// Products of a bound weight with one row or a few rows.
//
// Routes (chosen per call by format, shape and switches):
//   gemv (WeightView::gemv)      one f32 row; one kernel per format; ht and q6g64
//                                handed to ht_gemv_splitk / q6g64_gemv.
//   gemv_shared_x                several bf16 products of one row in one launch
//                                (k_bf16_gemv_n), each output its own gemv's.
//   gemvmr (WeightView::gemvmr)  P = 1..8 rows; bf16, q4cp, q8g64, q8g32 up to
//                                gemvmr_rows() in one launch by chunks of at most 8;
//                                ht, q6g64 up to gemvmr_maxp (or a round's exact rows)
//                                by chunks of 8 (gemvmr_most_rows); declines silently
//                                otherwise (TOLVEX_NO_GEMVMR, alignment, shape).
//   ht_gemv_splitk               ht, P = 1..8, K split across ~80 blocks with an
//                                in-launch reduction through the split-K scratch.
//   q6g64_gemv                   q6g64, P = 1..8: 8/32/256 lanes a row, or split-K
//                                (TOLVEX_Q6G_SPLITK, TOLVEX_Q6G_ROW256).
// Every kernel of a format shares the format's row dot (rowdot.h), so the
// single-row and multi-row results of a weight agree bit for bit.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/switches.h"
#include "platform/hip_runtime.h"
#include "weights/weight_view.h"

namespace tolvex {

class WeightStore;

// What every product reads besides its weight and activations. The model owns
// one; a test or benchmark makes its own. Several contexts (streams, models)
// may run at once, as long as those that run v2 split-K products at the same
// time have scratch of their own.
struct ProductCtx {
  hipStream_t stream = nullptr;  // where products are queued (the model's current stream)
  ProductScratch scratch;        // split-K scratch of the v2 products
  bool dense_q8g32 = false;      // the store holds dense q8g32 weights: few-row bf16 routes on
  ProductSwitches psw;           // read once
  // Rows up to which the multi-row products take a pass of every format they
  // read although the library would be cheaper: set (ExactRows) through a
  // speculative round, whose verify rows (and the head's product on them)
  // must round as one-token steps do so that its ids are greedy decoding's.
  // 0: no round.
  int32_t exact_rows = 0;
};

// Raises ctx.exact_rows to `rows` for its lifetime (a speculative round of
// that many rows, RoundScope); put back on every exit, an exception included.
class ExactRows {
 public:
  ExactRows(ProductCtx& ctx, int rows) : ctx_(ctx), old_(ctx.exact_rows) {
    if (rows > old_) ctx.exact_rows = rows;
  }
  ~ExactRows() { ctx_.exact_rows = old_; }
  ExactRows(const ExactRows&) = delete;
  ExactRows& operator=(const ExactRows&) = delete;

 private:
  ProductCtx& ctx_;
  int32_t old_;
};

// A context for the store's products on `stream`, with the given switches or
// those of `env`.
ProductCtx product_ctx(const WeightStore& store, hipStream_t stream, const ProductSwitches& sw);
ProductCtx product_ctx(const WeightStore& store, hipStream_t stream = nullptr,
                       const os::EnvSource& env = os::process_env());

// One product of gemv_shared_x: y = W x over all of W's rows.
struct GemvOut {
  const WeightView* w;
  float* y;
};

// y_i = W_i x for every product of the list: one launch over all their rows
// when they are bf16 weights of x's length (up to six of them),
// else one gemv each. Each output is bit for bit its own gemv's.
void gemv_shared_x(const ProductCtx& ctx, const float* x, std::initializer_list<GemvOut> outs);

// The most rows a multi-row product of a bf16, q4cp, q8g64 or q8g32 weight takes:
// TOLVEX_GEMVMR_ROWS when set (at least 8), else the CPU class's default
// (core/cpu_routes.h: 24 rows), or ctx.exact_rows through a speculative round
// when that is more. Measured with tvx-bench-matmul's BM_DenseRows: the
// chunked walk costs a third to a half of the library product up to 8 rows,
// about as much from 17 to 24 rows (less for the small weights, whose library
// calls cost mostly their own overhead) and up to three times as much at 32.
// A whole verify pass of 64 rows costs about a third more on this route
// (tvx-bench-decode: 18 decode steps against 14), the price of verify rows
// equal to decoding's.
int gemvmr_rows(const ProductCtx& ctx);

// The most rows gemvmr takes for a weight of the format, as a table of the
// formats: bf16, q4cp, q8g64 and q8g32 up to gemvmr_rows() (in chunks of at
// most 8 rows in one launch past 8); ht and q6g64 up to TOLVEX_GEMVMR_MAXP or
// the round's exact rows, whichever is more (a launch per 8 rows); any other
// format (and everything under TOLVEX_NO_GEMVMR) 0. Through a speculative
// round every format the dense products read thus takes all the round's rows,
// each row's value that of the row alone.
int gemvmr_most_rows(const ProductCtx& ctx, int32_t dtype);

// True when gemvmr takes P rows of f32 activations for a weight of w's format
// (row count and format; the alignment of the call aside): its values are
// then exact f32 sums, where the library route rounds the activations to bf16.
bool gemvmr_takes_rows(const ProductCtx& ctx, const WeightView& w, int P);

bool ht_gemv_splitk(const ProductCtx& ctx, const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                    uint64_t ldy, int P, int n);
bool q6g64_gemv(const ProductCtx& ctx, const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                uint64_t ldy, int P, int n);

}  // namespace tolvex

// The head on every row of a prefill piece: the NLL kernel against a
// double-precision reference, and the rows of a piece of more than one head
// block against the prefill head and the token-by-token rows of the same
// miniature model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "model/gpu_model.h"
#include "model/head_rows.h"
#include "model/piece_head.h"
#include "matmul/gemm.h"
#include "matmul/rowdot.h"
#include "weights/scalar.h"
#include "model_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

double spread(const std::vector<float>& x) {
  double m = 0, q = 0;
  for (float v : x) m += v;
  m /= double(x.size());
  for (float v : x) q += (double(v) - m) * (double(v) - m);
  return std::sqrt(q / double(x.size()));
}

// ln Σ exp(x) − x[t], in double throughout.
double ref_nll(const float* x, int V, int t) {
  double m = x[0];
  for (int v = 1; v < V; ++v) m = std::max(m, double(x[v]));
  double s = 0;
  for (int v = 0; v < V; ++v) s += std::exp(double(x[v]) - m);
  return m + std::log(s) - double(x[t]);
}

}  // namespace

// Rows of several widths (one not a multiple of the 16 column slices or of
// 4), with large offsets (the maximum taken out), a wide range, and targets at
// the row's maximum, minimum and elsewhere: each NLL within f32 rounding of
// the double value.
TEST(PieceHead, NllKernelAgainstDoubleReference) {
  struct Case {
    int V, rows;
    float offset, scale;
  } cases[] = {{1, 1, 0, 1}, {37, 3, 0, 1}, {1000, 9, 500, 3}, {32771, 65, -80, 20}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.V);
    std::normal_distribution<float> nd(0, 1);
    std::vector<float> logits(size_t(c.V) * c.rows);
    for (float& v : logits) v = c.offset + c.scale * nd(rng);
    std::vector<int32_t> targets(size_t(c.rows));
    for (int r = 0; r < c.rows; ++r) {
      const float* x = logits.data() + size_t(r) * c.V;
      const int hi = int(std::max_element(x, x + c.V) - x), lo = int(std::min_element(x, x + c.V) - x);
      targets[size_t(r)] = r % 3 == 0 ? hi : r % 3 == 1 ? lo : int(rng() % uint32_t(c.V));
    }
    std::vector<float> out(size_t(c.rows), -1.0f);
    k_batch_nll_launch(dim3(unsigned(c.rows)), dim3(256), 0, nullptr, logits.data(), c.V, targets.data(), out.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (int r = 0; r < c.rows; ++r) {
      const double want = ref_nll(logits.data() + size_t(r) * c.V, c.V, targets[size_t(r)]);
      EXPECT_NEAR(out[size_t(r)], want, 2e-7 * std::max(1.0, std::abs(want)) + 1e-6) << "row " << r;
    }
  }
}

// The tiled head kernel against the multi-row product it stands in for, bit
// for bit: widths with and without columns past the last 16-column unit (8
// columns alone: no unit at all; 16: an empty second set), weight row counts
// not a multiple of the 4-row tile or of the 64-row block, activation row
// counts around the 6-row tile and the 64-row head block, and an activation
// row stride wider than the row. Then the calls it must leave to the
// multi-row product.
TEST(PieceHead, TiledHeadKernelEqualsTheMultiRowProductBitForBit) {
  if (!mm::wide_unit()) GTEST_SKIP() << "the tiled kernel runs on the wide bodies only";
  struct Case {
    uint64_t V, K, ldx;
    int n;
  } cases[] = {{37, 40, 40, 13}, {64, 16, 16, 1}, {5, 8, 12, 7}, {130, 2056, 2056, 65}, {259, 512, 520, 6},
               {67, 1024, 1024, 64}};
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("V " + std::to_string(c.V) + " K " + std::to_string(c.K) + " n " + std::to_string(c.n));
    std::vector<uint16_t> w(c.V * c.K);
    for (uint16_t& v : w) v = f32_to_bf16(nd(rng) * 0.05f);
    std::vector<float> x(uint64_t(c.n) * c.ldx + 16);
    for (float& v : x) v = nd(rng);
    WeightView view;
    view.dtype = int32_t(kDtypeBf16);
    view.data = reinterpret_cast<const uint8_t*>(w.data());
    view.rows = c.V;
    view.cols = c.K;
    GemmCtx ctx;
    ASSERT_TRUE(head_bf16_rows_apply(ctx, view, x.data(), c.ldx, nullptr));
    std::vector<float> want(uint64_t(c.n) * c.V), got(uint64_t(c.n) * c.V, -1.0f);
    for (int p = 0; p < c.n; p += 8)
      ASSERT_TRUE(view.gemvmr(ctx, x.data() + uint64_t(p) * c.ldx, want.data() + uint64_t(p) * c.V,
                              std::min(8, c.n - p), c.ldx, false));
    k_head_bf16_rows_launch(dim3(unsigned((c.V + kHeadBlockRows - 1) / kHeadBlockRows)), dim3(256), 0, nullptr,
                            w.data(), c.V, c.K, x.data(), c.ldx, got.data(), c.n);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (size_t i = 0; i < want.size(); ++i) {
      uint32_t a, b;
      std::memcpy(&a, &want[i], 4);
      std::memcpy(&b, &got[i], 4);
      ASSERT_EQ(a, b) << "row " << i / c.V << " output " << i % c.V << ": " << want[i] << " vs " << got[i];
    }
  }
  // Calls the multi-row product would take otherwise or decline: left to it.
  std::vector<float> x(64);
  WeightView view;
  view.dtype = int32_t(kDtypeBf16);
  view.rows = 256;
  view.cols = 2048;
  GemmCtx ctx;
  EXPECT_TRUE(head_bf16_rows_apply(ctx, view, x.data(), 2048, nullptr));
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data() + 1, 2048, nullptr)) << "misaligned rows";
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data(), 2050, nullptr)) << "row stride";
  ctx.psw.no_gemvmr = true;
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data(), 2048, nullptr)) << "multi-row products off";
  ctx.psw.no_gemvmr = false;
  view.cols = 2044;
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data(), 2048, nullptr)) << "width not a multiple of 8";
  view.cols = 2048;
  view.dtype = int32_t(kDtypeQ4cp);
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data(), 2048, nullptr)) << "another format";
  view.dtype = int32_t(kDtypeBf16);
  ctx.dense_q8g32 = true;
  view.rows = 40;
  EXPECT_FALSE(head_bf16_rows_apply(ctx, view, x.data(), 2048, nullptr)) << "the few-row kernel's shape";
}

// A piece of 70 rows (two head blocks: 64 and 6 rows): its rows against the
// token-by-token rows within the batched route's bound (10% of the spread,
// the prefill-against-decode bound; about 1% here), the last row against the
// prefill's own last-row head, the NLL equal to the host's NLL of the same
// rows, and a row's logits independent of the block it falls in. (With
// another prompt, seed 3, one row is off by 12.6% of its spread: a router
// near-tie in the layers, which the prefill's own last-row head shows
// equally for a 64-row piece; the head adds nothing to it.)
TEST(PieceHead, RowsOfAPieceOfTwoBlocks) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 57;
  MiniModel mm = open_mini("piece-head", opt);
  Quiet q;
  const int P = 70;
  std::vector<int32_t> ids(P);
  std::mt19937 rng(4);
  for (int32_t& t : ids) t = int32_t(rng() % uint32_t(opt.hp.vocab));

  GpuModel stepped(mm.store.get(), 128, opt.hp, os::MapEnv{});
  std::vector<std::vector<float>> want(P);
  for (int p = 0; p < P; ++p) {
    stepped.decode_step(ids[size_t(p)]);
    stepped.read_logits(want[size_t(p)]);
  }

  GpuModel m(mm.store.get(), 128, opt.hp, os::MapEnv{});
  ASSERT_GE(m.maxbatch_cap, P);
  m.prefill_chunk(ids, 0, true, true);
  std::vector<float> head_row;
  m.read_logits(head_row);
  const size_t V = size_t(m.vocab());

  std::vector<float> all;
  piece_logits(m, P, 0, P, all);
  ASSERT_EQ(all.size(), size_t(P) * V);
  double worst = 0;
  for (int r = 0; r < P; ++r) {
    const std::vector<float>& w = want[size_t(r)];
    double diff = 0;
    for (size_t v = 0; v < V; ++v) diff = std::max(diff, std::abs(double(all[size_t(r) * V + v]) - double(w[v])));
    EXPECT_LE(diff, 0.1 * spread(w)) << "row " << r;
    worst = std::max(worst, diff / spread(w));
  }
  RecordProperty("worst_diff_over_spread", std::to_string(worst));
  {
    double diff = 0;
    for (size_t v = 0; v < V; ++v) diff = std::max(diff, std::abs(double(all[size_t(P - 1) * V + v]) - double(head_row[v])));
    // The same final streams read by the mixer over 70 rows (bf16
    // activations) and by the one-token tail (f32): a few bf16 steps of x,
    // 2.4e-4 of the spread here.
    EXPECT_LE(diff, 2e-3 * spread(head_row)) << "the last row against the prefill head";
  }

  // Rows 60 .. 69 asked on their own: the same values as in the whole.
  std::vector<float> part;
  piece_logits(m, P, 60, 10, part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 60 * V));

  // NLL of rows 1 .. 68 (crossing the block boundary at 65): the host's NLL
  // of the same logits, to f32 rounding of the double value.
  std::vector<int32_t> targets(ids.begin() + 2, ids.end());
  std::vector<float> nll;
  piece_nll(m, P, 1, 68, targets.data(), nll);
  ASSERT_EQ(nll.size(), 68u);
  for (int i = 0; i < 68; ++i) {
    const double w = ref_nll(all.data() + size_t(1 + i) * V, int(V), targets[size_t(i)]);
    EXPECT_NEAR(nll[size_t(i)], w, 2e-7 * std::abs(w) + 1e-6) << "row " << 1 + i;
  }

  // Rows outside the piece or the batch, and targets outside the vocabulary.
  EXPECT_THROW(piece_logits(m, P, 65, 6, part), std::out_of_range);
  EXPECT_THROW(piece_logits(m, m.maxbatch_cap + 1, 0, 1, part), std::out_of_range);
  EXPECT_THROW(piece_nll(m, P, -1, 2, targets.data(), nll), std::out_of_range);
  const int32_t bad[1] = {int32_t(V)};
  EXPECT_THROW(piece_nll(m, P, 0, 1, bad, nll), std::runtime_error);
  piece_nll(m, P, 3, 0, targets.data(), nll);
  EXPECT_TRUE(nll.empty());
}

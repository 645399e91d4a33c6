// The batched indexer and the fp32 projection (attention/index_batched.h).
#include "attention/index_batched.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "attention/indexer.h"
#include "platform/hip_check.h"

namespace tolvex {

namespace {

// Ceiling division for grid sizes, so a partial tile still gets its block: 300 groups in tiles of
// 128 give 3. Both arguments must be positive.
uint32_t cdiv(int64_t a, int64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// The last position the radix selectors reach: a row at 4 n + 3 has n + 1
// complete groups, one more than the radix selectors take.
constexpr int kRadixLastEnd = 4 * int(kIndexSelRadixMax) + 3;

}  // namespace

// ---------------------------------------------------------------- schedule and routes

std::vector<IndexScoreBlock> index_score_blocks(int base, int P, int threshold) {
  // Splits the scored rows, those from max(base, threshold) up to base + P, into half-open blocks
  // of absolute positions. With threshold 100, base 1500 and P 2000, h0 is 1500 and the first grid
  // point 2148, giving [1500, 2148), [2148, 3172) and [3172, 3500). Because the grid hangs on the
  // threshold and not on base, interior cuts fall at the same positions however the rows are
  // divided into passes.
  std::vector<IndexScoreBlock> out;
  const int end = base + P;
  const int h0 = std::max(base, threshold);
  // An empty list when P is 0 or when the whole pass lies below the threshold.
  if (h0 >= end) return out;
  // Block ends lie on threshold + 1024 k: the first block ends at the first
  // grid point above h0.
  const int first = threshold + kIndexScoreBlock * ((h0 - threshold + kIndexScoreBlock - 1) / kIndexScoreBlock);
  int h = h0;
  // When h0 is itself a grid point, first equals h0 and would give an empty block, so the end
  // moves on by one full block.
  int e = h0 < first ? first : h0 + kIndexScoreBlock;
  while (h < end) {
    const int stop = std::min(e, end);
    out.push_back({h, stop});
    h = stop;
    e += kIndexScoreBlock;
  }
  return out;
}

// Tests run in order of precedence: too few rows, fused2 off or oldsel set force the GEMM route
// whatever else is set, then f16 overrides score64, sel2p and stream_select. The last two count
// only for f32 blocks beyond the radix range.
IndexBlockPlan index_block_plan(const IndexScoreBlock& b, const IndexRouteSwitches& sw) {
  const int rows = b.end - b.first;
  if (rows < kIndexFusedMinRows || !sw.fused2 || sw.oldsel) return {IndexScoreRoute::Gemm, IndexBlockSelector::Launch};
  // Decided on the block's exclusive end, so a block that straddles the limit leaves the radix
  // selector as a whole. An end of exactly 4 n + 3 still qualifies: its last row, 4 n + 2, sees n
  // complete groups.
  const bool far = b.end > kRadixLastEnd;
  if (sw.f16) return {IndexScoreRoute::F16, far ? IndexBlockSelector::TwoPass16 : IndexBlockSelector::Radix16};
  const IndexScoreRoute score = sw.score64 ? IndexScoreRoute::F32T64 : IndexScoreRoute::F32Tiled;
  if (!far) return {score, IndexBlockSelector::Radix};
  if (sw.sel2p) return {score, IndexBlockSelector::TwoPass};
  if (sw.stream_select) return {score, IndexBlockSelector::Stream};
  return {score, IndexBlockSelector::Tile16};
}

// ---------------------------------------------------------------- fp32 projection

namespace {

// In column-major terms W is K x N and used transposed, x is K x P and y is N x P, which in memory
// is P consecutive rows of N outputs. This is the last resort of the projection, so a failure ends
// the process.
void iproj_sgemm(rocblas_handle blas, const float* W, const float* x, float* y, int P, int N, int K) {
  const float one = 1.0f, zero = 0.0f;
  const rocblas_status s = rocblas_sgemm(blas, rocblas_operation_transpose, rocblas_operation_none, N, P, K, &one, W,
                                         K, x, K, &zero, y, N);
  if (s != rocblas_status_success) {
    std::fprintf(stderr, "indexer fp32 projection failed (P=%d)\n", P);
    std::exit(1);
  }
}

// The same product through one chosen library solution. The status is returned rather than
// handled, since both the timing and the real call have a fallback. y serves as both the C and the
// D operand; with beta zero its old contents do not matter.
rocblas_status iproj_gemm_ex(rocblas_handle blas, const float* W, const float* x, float* y, int P, int N, int K,
                             int solution) {
  const float one = 1.0f, zero = 0.0f;
  return rocblas_gemm_ex(blas, rocblas_operation_transpose, rocblas_operation_none, N, P, K, &one, W,
                         rocblas_datatype_f32_r, K, x, rocblas_datatype_f32_r, K, &zero, y, rocblas_datatype_f32_r, N,
                         y, rocblas_datatype_f32_r, N, rocblas_datatype_f32_r, rocblas_gemm_algo_solution_index,
                         solution, rocblas_gemm_flags_none);
}

// One warm-up call and a synchronisation, then two timed calls; 1e30 when
// the warm-up fails.
template <class Call>
float iproj_time(hipStream_t stream, hipEvent_t start, hipEvent_t stop, const Call& call) {
  // The synchronisation also drains earlier work on the stream, so the timed span holds just the
  // two calls. The 1e30 of a failed candidate can never pass the 5% test, while a failed sgemm
  // baseline lets a working solution win.
  if (call() != rocblas_status_success || hipStreamSynchronize(stream) != hipSuccess) {
    (void)hipGetLastError();
    return 1e30f;
  }
  HIP_CHECK(hipEventRecord(start, stream));
  (void)call();
  (void)call();
  HIP_CHECK(hipEventRecord(stop, stream));
  // The elapsed time can be read only once the stop event has completed. It covers two calls,
  // hence the halving where times are printed.
  HIP_CHECK(hipEventSynchronize(stop));
  float ms = 0;
  HIP_CHECK(hipEventElapsedTime(&ms, start, stop));
  return ms;
}

// Leaves st.solution at INT_MAX (use sgemm) or at the index of the fastest solution, and never at
// INT_MIN, which iproj takes as not yet tuned. The candidates run on the caller's real operands
// and overwrite y, so the real projection has to run afterwards.
void iproj_tune(rocblas_handle blas, hipStream_t stream, IprojState& st, const float* W, const float* x, float* y,
                int P, int N, int K) {
  st.solution = INT_MAX;
  const float one = 1.0f, zero = 0.0f;
  rocblas_int c = 0;
  auto solutions = [&](rocblas_int* list, rocblas_int* size) {
    return rocblas_gemm_ex_get_solutions(blas, rocblas_operation_transpose, rocblas_operation_none, N, P, K, &one, W,
                                         rocblas_datatype_f32_r, K, x, rocblas_datatype_f32_r, K, &zero, y,
                                         rocblas_datatype_f32_r, N, y, rocblas_datatype_f32_r, N,
                                         rocblas_datatype_f32_r, rocblas_gemm_algo_solution_index,
                                         rocblas_gemm_flags_none, list, size);
  };
  (void)solutions(nullptr, &c);
  // The first query only counts the solutions, the second fills the list. With a count of zero the
  // loop below does nothing and sgemm stays.
  std::vector<rocblas_int> list(size_t(std::max<rocblas_int>(c, 1)), 0);
  if (c > 0) (void)solutions(list.data(), &c);
  hipEvent_t start, stop;
  HIP_CHECK(hipEventCreate(&start));
  HIP_CHECK(hipEventCreate(&stop));
  const float sgemm_ms = iproj_time(stream, start, stop, [&] {
    const float o = 1.0f, z = 0.0f;
    return rocblas_sgemm(blas, rocblas_operation_transpose, rocblas_operation_none, N, P, K, &o, W, K, x, K, &z, y, N);
  });
  // The bar drops with each winner: from an sgemm time of 10.0, a 9.6 is refused, a 9.0 is taken,
  // and the next must then be under 8.55.
  float best = sgemm_ms;
  float win_ms = 0;
  for (rocblas_int i = 0; i < c; ++i) {
    const float t = iproj_time(stream, start, stop, [&] { return iproj_gemm_ex(blas, W, x, y, P, N, K, list[i]); });
    // A solution must beat the best so far by more than 5%.
    if (t < best * 0.95f) {
      st.solution = list[i];
      best = t;
      win_ms = t;
    }
  }
  HIP_CHECK(hipEventDestroy(start));
  HIP_CHECK(hipEventDestroy(stop));
  std::string tail = "keeping sgemm";
  if (st.solution != INT_MAX) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "solution %d %f ms", st.solution, win_ms / 2);
    tail = buf;
  }
  std::fprintf(stderr, "iproj: fp32 indexer projection P=%d sgemm %.2f ms, %s\n", P, sgemm_ms / 2, tail.c_str());
}

}  // namespace

// Up to 8 rows may take the gemv kernel, fewer than 1024 use sgemm, and larger passes use the
// tuned solution. sw.sgemm forces sgemm at every size. Tuning happens once per state, at the P of
// the first large pass, and later sizes reuse its result.
void iproj(rocblas_handle blas, hipStream_t stream, IprojState& st, const IprojSwitches& sw, const float* W,
           const float* x, float* y, int P, int N, int K) {
  if (P < 1) return;
  if (!sw.sgemm && sw.gemv && P <= 8) {
    const dim3 grid(cdiv(N, 16)), block(512);
    // The row count is a template argument, so each P needs its own instantiation. The guards
    // above leave 8 as the only value for the default.
    switch (P) {
      case 1: return k_f32_gemv_mr_launch<1>(grid, block, 0, stream, W, x, y, N, K);
      case 2: return k_f32_gemv_mr_launch<2>(grid, block, 0, stream, W, x, y, N, K);
      case 3: return k_f32_gemv_mr_launch<3>(grid, block, 0, stream, W, x, y, N, K);
      case 4: return k_f32_gemv_mr_launch<4>(grid, block, 0, stream, W, x, y, N, K);
      case 5: return k_f32_gemv_mr_launch<5>(grid, block, 0, stream, W, x, y, N, K);
      case 6: return k_f32_gemv_mr_launch<6>(grid, block, 0, stream, W, x, y, N, K);
      case 7: return k_f32_gemv_mr_launch<7>(grid, block, 0, stream, W, x, y, N, K);
      default: return k_f32_gemv_mr_launch<8>(grid, block, 0, stream, W, x, y, N, K);
    }
  }
  // Library calls go to the handle's stream, which must be the one the kernels use for the
  // projection to stay in order with them.
  rocblas_set_stream(blas, stream);
  if (P < 1024 || sw.sgemm) return iproj_sgemm(blas, W, x, y, P, N, K);
  if (st.solution == INT_MIN) iproj_tune(blas, stream, st, W, x, y, P, N, K);
  if (st.solution == INT_MAX) return iproj_sgemm(blas, W, x, y, P, N, K);
  // A solution tuned at one P may be refused at another; sgemm then recomputes the whole of y.
  if (iproj_gemm_ex(blas, W, x, y, P, N, K, st.solution) != rocblas_status_success) iproj_sgemm(blas, W, x, y, P, N, K);
}

// ---------------------------------------------------------------- the batched indexer

namespace {

// Scores one block against the G keys and selects topk groups per row. Blocks share the d_iscores
// buffer, which works because scoring and selection are queued on one stream: a block's selection
// precedes the next block's scores.
void score_block(const IndexBatchArgs& a, const IndexScoreBlock& b, const float* keys, const uint16_t* keys16,
                 int G) {
  const ModelHparams& hp = a.hp;
  const hipStream_t st = a.gemm->stream;
  const int Hi = hp.index_heads, Di = hp.index_dim, topk = hp.index_topk;
  const int rows = b.end - b.first;
  // Blocks carry absolute positions while the buffers are indexed from the start of the pass: with
  // base 1000, a block at 1024 starts at row 24.
  const int64_t row0 = b.first - a.base;
  int32_t* out = a.d_iselected + row0 * topk;
  IndexRouteSwitches sw = a.route;
  // The caller's f16 switch is replaced here: the half-width route is taken exactly when both
  // 16-bit queries and 16-bit keys exist.
  sw.f16 = a.d_iqh && keys16;
  const IndexBlockPlan plan = index_block_plan(b, sw);
  const dim3 sel_grid{uint32_t(rows)}, sel_block{uint32_t(kIndexSelThreads)};
  if (plan.score == IndexScoreRoute::Gemm) {
    rocblas_set_stream(a.gemm->blas, st);
    const float one = 1.0f, zero = 0.0f;
    const rocblas_status s = rocblas_sgemm(a.gemm->blas, rocblas_operation_transpose, rocblas_operation_none, G,
                                           Hi * rows, Di, &one, keys, Di, a.d_iq + row0 * Hi * Di, Di, &zero,
                                           a.d_iscores, G);
    if (s != rocblas_status_success) {
      std::fprintf(stderr, "indexer sgemm failed: %d\n", int(s));
      std::exit(1);
    }
    // These scores are still separate per head, G floats for each of the Hi * rows queries, so
    // this selector needs Hi.
    index_select_launch(a.d_iscores, G, out, b.first, rows, nullptr, Hi, topk, sw.oldsel, st);
    return;
  }
  if (plan.score == IndexScoreRoute::F16) {
    // The score buffer is reused for 16-bit values, so the selector must be a uint16_t
    // instantiation too.
    auto* s16 = reinterpret_cast<uint16_t*>(a.d_iscores);
    k_index_scores_wmma16_launch(dim3(cdiv(G, 128), cdiv(rows, 16)), dim3(256), 0, st, a.d_iqh + row0 * Hi * Di,
                                 keys16, s16, G, rows, b.first, Hi, Di);
    if (plan.select == IndexBlockSelector::TwoPass16)
      k_index_select_2p_launch<uint16_t>(sel_grid, sel_block, 0, st, s16, G, out, b.first, kIndexSel2pBudget, topk);
    else
      k_index_select_rs_scored_launch<uint16_t>(sel_grid, sel_block, 0, st, s16, G, out, b.first, topk);
    return;
  }
  const float* q = a.d_iq + row0 * Hi * Di;
  if (plan.score == IndexScoreRoute::F32T64)
    k_index_scores_t64_launch(dim3(cdiv(G, 256) * 2, cdiv(rows, 64)), dim3(256), 0, st, q, keys, a.d_iscores, G, rows,
                              b.first, Hi, Di);
  else
    k_index_scores_tiled_launch(dim3(cdiv(G, 32), cdiv(rows, 16)), dim3(256), 0, st, q, keys, a.d_iscores, G, rows,
                                b.first, Hi, Di);
  switch (plan.select) {
    case IndexBlockSelector::Radix:
      return k_index_select_rs_scored_launch<float>(sel_grid, sel_block, 0, st, a.d_iscores, G, out, b.first, topk);
    case IndexBlockSelector::TwoPass:
      return k_index_select_2p_launch<float>(sel_grid, sel_block, 0, st, a.d_iscores, G, out, b.first,
                                             kIndexSel2pBudget, topk);
    case IndexBlockSelector::Stream:
      return k_index_select_stream_launch(sel_grid, sel_block, 0, st, a.d_iscores, G, out, b.first, topk);
    // Only Tile16 arrives here, as the 16-bit selectors and Launch have returned above.
    default:
      return k_index_select16_scored_launch(sel_grid, sel_block, 0, st, a.d_iscores, G, out, b.first, topk);
  }
}

// An empty tag closes the open section, so each early return after a mark needs its own closing
// call.
void mark(const GemmCtx& g, const char* tag) {
  if (g.kprof_mark) g.kprof_mark(tag);
}

}  // namespace

void index_batched(const IndexBatchArgs& a) {
  if (a.dense || a.P <= 0) return;
  if (!a.gemm) throw std::runtime_error("index_batched: no GEMM context");
  GemmCtx& g = *a.gemm;
  const hipStream_t st = g.stream;
  const ModelHparams& hp = a.hp;
  const int P = a.P, base = a.base, end = base + P;
  const int Hi = hp.index_heads, Di = hp.index_dim;
  // Groups are four positions, counted when complete. With base 6 and P 5, G is 2 and G0 is 1, so
  // one group, positions 4 to 7, is pooled, and its first two positions come from before this
  // pass.
  const int G = end / 4, G0 = base / 4;
  mark(g, "qsa:idx");

  if (!a.rope_tab && hp.rope_dims >= 2) throw std::runtime_error("index_batched: no rotary table");
  if (a.rope) upload_rope_cs(*a.rope, a.rope_dev, base, P);

  // Projection.
  if (a.index_f32) {
    // A result tuned into the local state is lost on return; a caller that wants it kept passes
    // iproj_state.
    IprojState local;
    iproj(g.blas, st, a.iproj_state ? *a.iproj_state : local, a.iproj_sw, a.d_iw, a.d_xb, a.d_iproj, P,
          int(hp.index_rows()), hp.hidden);
  } else {
    gemm(g, a.index_qk_proj, a.d_xb, a.d_iproj, P);
  }

  if (!a.keys_only)
    k_index_q_cs_launch(dim3(uint32_t(P), uint32_t(Hi)), dim3(128), 0, st, a.d_iproj, a.q_norm, a.d_iq, P, Di,
                        hp.rope_dims, hp.norm_eps, a.d_ropecs, a.d_iqh, a.rope_tab);
  // A short pass may complete no group, and the grid would then be empty.
  if (G > G0)
    k_index_pool_launch(dim3(uint32_t(G - G0)), dim3(128), 0, st, a.d_iproj, a.k_norm, a.d_ik, hp.norm_eps, base,
                        a.d_iraw, a.d_ropecs, a.d_ptab, a.d_vbase, a.d_ikh, a.d_rdelta, Hi, Di, hp.rope_dims,
                        a.rope_tab);
  // After the pool, which still reads the old slices.
  k_index_ring_launch(dim3(uint32_t(std::min(P, 4))), dim3(128), 0, st, a.d_iproj, a.d_iraw, P, base, a.d_vbase, Hi,
                      Di);
  // The same ring update as if the pass had ended after cut_row rows, written to a separate
  // buffer.
  if (a.cut_row > 0 && a.d_cut_iraw)
    k_index_ring_launch(dim3(uint32_t(std::min(a.cut_row, 4))), dim3(128), 0, st, a.d_iproj, a.d_cut_iraw, a.cut_row,
                        base, a.d_vbase, Hi, Di);
  if (a.verify_snap && a.d_iproj_snap)
    k_iproj_snap_launch(dim3(uint32_t(P)), dim3(128), 0, st, a.d_iproj, a.d_iproj_snap, P, Hi, Di);

  // The keys and the ring are up to date by now, so a later pass can build on them without this
  // one having selected anything.
  if (a.keys_only) {
    mark(g, "");
    return;
  }
  const int h0 = std::max(base, hp.sparse_threshold());
  const float* keys = a.d_ik;
  const uint16_t* keys16 = a.d_ikh;
  // The scorers take one flat key array, so paged keys are first gathered in group order. The
  // conditions skip that copy when no group is complete or no row reaches the threshold.
  if (a.d_ptab && end >= 4 && h0 < end) {
    k_ik_gather_launch(dim3(uint32_t(G)), dim3(128), 0, st, a.d_ik, a.d_ptab, a.d_ikg, Di);
    keys = a.d_ikg;
    if (a.d_ikh && a.d_ikgh) {
      k_ik_gather16_launch(dim3(uint32_t(G)), dim3(128), 0, st, a.d_ikh, a.d_ptab, a.d_ikgh, Di);
      keys16 = a.d_ikgh;
    }
  }
  for (const IndexScoreBlock& b : index_score_blocks(base, P, hp.sparse_threshold())) score_block(a, b, keys, keys16, G);
  mark(g, "");
}

}  // namespace tolvex

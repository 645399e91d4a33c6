// The top-k key indexer over P consecutive rows at a base position (prefill
// chunks, verify passes, the eager indexer step of a verify graph), and its
// fp32 projection.
//
// Steps (`index_batched`): projection of the rows (`gemm` with the stored
// weight, or `iproj` with its f32 copy), queries (`k_index_q_cs`, rotated
// with the rows' cos/sin rows), the keys of every group the batch completes
// (`k_index_pool`, slices before the base from the open-group rows), the open
// group's slices (`k_index_ring`, also into the checkpoint copy up to the cut
// row), the verify snapshot of the key slices (`k_iproj_snap`), the paged key
// gather (`k_ik_gather`, `k_ik_gather16`), then scoring and selection of the
// rows at positions from the sparse threshold on, in blocks whose ends lie on
// the grid threshold + 1024 k.
//
// Scoring routes of a block (rows its row count, e' its end):
//  - GEMM: rows < 16, fused scoring off, or the old selectors forced:
//    `rocblas_sgemm` into the raw layout, then `index_select_launch`;
//  - fused f16 (the f16 twins exist): `k_index_scores_wmma16` into f16 group
//    scores, then `k_index_select_2p<f16>` when e' is past the radix
//    selector's reach, else `k_index_select_rs<true, f16>`;
//  - fused f32: `k_index_scores_t64` (score64) or `k_index_scores_tiled`, then
//    within the radix reach `k_index_select_rs<true, float>`, else
//    `k_index_select_2p<float>` (sel2p), `k_index_select_stream<true>`
//    (stream select) or `k_index_select<16, true>`.
// The fused scorers write one group score per row and group (the scored
// layout: S[r * ngroups + g] = sum over heads of max(0, q_h . K_g), the dot
// products as `attn::dot8`, so the f32 scores are the one-token step's
// bits). Every selector applies the one selection rule (indexer.h); they
// differ only in how they find the best groups.
//
// fp32 projection (`iproj`): `k_f32_gemv_mr<R>` for 1..8 rows, `rocblas_sgemm`
// below 1024 rows, and from 1024 rows a `rocblas_gemm_ex` solution measured
// once against `rocblas_sgemm` and kept when more than 5% faster.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "core/hparams.h"
#include "matmul/gemm.h"
#include "model/rope.h"
#include "platform/blas_rocblas.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "weights/weight_view.h"

namespace tolvex {

// Rows a scoring block holds at most.
constexpr int kIndexScoreBlock = 1024;
// Fewer rows than this take the GEMM route.
constexpr int kIndexFusedMinRows = 16;
// Candidate budget of the two-pass selector.
constexpr int kIndexSel2pBudget = 4096;

// ---------------------------------------------------------------- kernels

// Grid (rows, heads) x 128: as k_index_q, rotated with the cos/sin rows (row r
// at cs + 64 r) and the scale of the rotary table tab.
void k_index_q_cs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                         const float* qnorm_w, float* q, int rows, int dim, int rot_dims, float eps, const float* cs,
                         uint16_t* q16, const RopeTable* tab);

// Grid (G - G0) x 128: the keys of groups G0 .. G - 1 (G0 = B / 4 with B =
// *dbase or base) from the slices of their positions: before B from raw
// (slot position % 4, rotated at the position plus *rdelta), else from proj
// row position - B (rotated with its cs row). Stored at the group's entry
// (through ptab), with the f16 twin when keys16 is not null. Both rotations
// use the rotary table tab.
void k_index_pool_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                         const float* knorm_w, float* keys, float eps, int base, const float* raw, const float* cs,
                         const int32_t* ptab, const int* dbase, uint16_t* keys16, const int* rdelta, int heads,
                         int dim, int rot_dims, const RopeTable* tab);

// Grid min(rows, 4) x 128: the key slices of the last min(rows, 4) of `rows`
// rows into raw at slot (position % 4).
void k_index_ring_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj, float* raw,
                         int rows, int base, const int* dbase, int heads, int dim);

// Grid rows x 128: the key slice of row i into snapshot row i.
void k_iproj_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj, float* snap,
                         int rows, int heads, int dim);

// Grid ngroups x 128: keys 0..ngroups-1 of a paged section into logical order.
void k_ik_gather_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* keys,
                        const int32_t* ptab, float* out, int dim);
void k_ik_gather16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* keys,
                          const int32_t* ptab, uint16_t* out, int dim);

// Fused scorers into the scored layout of `rows` rows (first the position of
// row 0, for the grid only: every group 0..ngroups-1 is scored).
void k_index_scores_t64_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                               const float* keys, float* scores, int ngroups, int rows, int first, int heads, int dim);
void k_index_scores_tiled_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                                 const float* keys, float* scores, int ngroups, int rows, int first, int heads,
                                 int dim);
// f16 queries and keys, f32 accumulation, f16 scores.
void k_index_scores_wmma16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* q,
                                  const uint16_t* keys, uint16_t* scores, int ngroups, int rows, int first, int heads,
                                  int dim);

// Selectors over the scored layout (S: float or f16 bits), grid rows x 256,
// row r at position first + r.
template <class S>
void k_index_select_rs_scored_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const S* scores,
                                     int ngroups, int32_t* out, int first, int topk);
template <class S>
void k_index_select_2p_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const S* scores, int ngroups,
                              int32_t* out, int first, int budget, int topk);
void k_index_select_stream_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                                  int ngroups, int32_t* out, int first, int topk);
void k_index_select16_scored_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                                    int ngroups, int32_t* out, int first, int topk);

// Grid ceil(N / 16) x 512: y[r] = W x[r] for R rows (W N x K row-major f32).
template <int R>
void k_f32_gemv_mr_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* W, const float* x,
                          float* y, int64_t N, int64_t K);

// ---------------------------------------------------------------- block schedule

struct IndexScoreBlock {
  int first = 0;  // position of the block's first row
  int end = 0;    // one past its last row
};
// Blocks of the rows at positions max(base, threshold) .. base + P - 1.
std::vector<IndexScoreBlock> index_score_blocks(int base, int P, int threshold);

enum class IndexScoreRoute { Gemm, F16, F32T64, F32Tiled };
enum class IndexBlockSelector { Launch, Radix, Radix16, TwoPass, TwoPass16, Stream, Tile16 };
struct IndexBlockPlan {
  IndexScoreRoute score;
  IndexBlockSelector select;
};
struct IndexRouteSwitches {
  bool fused2 = false;
  bool oldsel = false;
  bool score64 = true;
  bool sel2p = true;
  bool stream_select = false;
  bool f16 = false;  // the f16 twins exist
};
IndexBlockPlan index_block_plan(const IndexScoreBlock& b, const IndexRouteSwitches& sw);

// ---------------------------------------------------------------- fp32 projection

struct IprojState {
  int solution = INT_MIN;  // INT_MIN: not tuned; INT_MAX: keep rocblas_sgemm
};
struct IprojSwitches {
  bool sgemm = false;  // TOLVEX_IPROJ_SGEMM set
  bool gemv = true;    // TOLVEX_IPROJ_GEMV not exactly "0"
};
// y = W x for P rows (W: N x K f32, x: P x K, y: P x N) on the handle's stream.
void iproj(rocblas_handle blas, hipStream_t stream, IprojState& st, const IprojSwitches& sw, const float* W,
           const float* x, float* y, int P, int N, int K);

// ---------------------------------------------------------------- the batched indexer

struct IndexBatchArgs {
  GemmCtx* gemm = nullptr;  // stream, BLAS handle and batched products (required)
  ModelHparams hp;
  int P = 0, base = 0;

  WeightView index_qk_proj;      // the stored weight (gemm route)
  const float* d_iw = nullptr;   // its f32 copy (iproj route, with index_f32)
  IprojState* iproj_state = nullptr;
  IprojSwitches iproj_sw;
  const float* q_norm = nullptr;  // q_layernorm (Di)
  const float* k_norm = nullptr;  // k_layernorm (Di)

  const float* d_xb = nullptr;   // P x H
  float* d_iproj = nullptr;      // P x (Hi + 1) Di
  float* d_iq = nullptr;         // P x Hi Di
  uint16_t* d_iqh = nullptr;     // P x Hi Di f16 (f16 route), or null
  float* d_ik = nullptr;         // this section's keys
  uint16_t* d_ikh = nullptr;     // their f16 twins, or null
  float* d_ikg = nullptr;        // gathered keys (paged)
  uint16_t* d_ikgh = nullptr;    // gathered twins (paged, f16 route)
  float* d_iraw = nullptr;       // this layer's open group (4 x Di)
  float* d_iscores = nullptr;    // scoring scratch (kIndexScoreBlock x groups x Hi f32)
  int32_t* d_iselected = nullptr;  // P x index_topk
  float* d_iproj_snap = nullptr;   // this layer's 9 snapshot rows, or null
  float* d_cut_iraw = nullptr;     // this layer's checkpoint copy of the open group, or null

  float* d_ropecs = nullptr;       // cos/sin rows of the chunk
  const RopeTable* rope_tab = nullptr;  // the model's rotary table (required with rotary dimensions)
  RopeState* rope = nullptr;       // when set: the chunk's rows are made here
  RopeDev rope_dev;
  const int* d_vbase = nullptr;    // device base word, or null
  const int* d_rdelta = nullptr;   // M-RoPE delta word for slices before the base, or null
  const int32_t* d_ptab = nullptr; // live page table, or null

  bool verify_snap = false;  // record the key slices (passes of at most 9 rows)
  int cut_row = 0;           // rows of the chunk before the checkpoint, 0: none
  // Keys only (the draft head's ingest): the projection, the completed
  // groups' keys and the open group; no queries, gather, scores or selection.
  bool keys_only = false;
  bool dense = false;        // no indexer at all
  bool index_f32 = false;
  IndexRouteSwitches route;  // route.f16 is taken from d_iqh
};

void index_batched(const IndexBatchArgs& a);

}  // namespace tolvex

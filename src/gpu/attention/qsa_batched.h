// Sparse-attention ("qsa") layer over P consecutive rows at a base position
// (a prefill chunk or a verify pass), and the attention routes over the KV
// cache that it and the MTP head's batched attention use.
//
// Layer (`qsa_batched_layer`): three projections (`gemm`), query split, norm
// and rotation from the rows' cos/sin rows, key norm and rotation, the store
// of all P K and V rows (attention/kv_rows.h), attention (dense rows below the
// sparse threshold, sparse rows from it), the sigmoid gate and the output
// projection. The per-row form (`loop`) replaces the batched kernels by one-row
// kernels at the positions of `d_posarr`. With a device base word (captured
// verify graphs) every position is read from the word at run time.
//
// Attention routes (`qsa_attend_f32`, `qsa_attend_bf16`), chosen from the
// switches the caller passes. Dense rows: `k_qsa_flash<false, false, T>`, or
// `k_qsa_wmma<_, _, true>` on the bf16 cache with WMMA. Sparse rows, f32
// cache: `k_qsa_flash<true, staged, float>` (staged V unless global V). Sparse
// rows, bf16 cache, the first that applies: global V (`k_qsa_flash<true,
// false, u16>`); union (transposed V and union: `k_qsa_union_merge` +
// `k_qsa_wmma_u` for whole 4-row blocks, `k_qsa_wmma` for the head and tail
// rows); WMMA6 (`k_qsa_wmma6`, no page table, no base word); BTV
// (`k_qsa_wmma<true, _, false>`); WMMA (`k_qsa_wmma<false, _, false>`);
// otherwise `k_qsa_flash_bf16` (no page table). Every route gives a row the
// same keys in the same order through one core (attention/attn_rows.h), so a
// switch changes the speed, not the bits.
//
// Rows of the query, output and selection buffers are chunk rows: row r
// belongs to position base + r (or *dbase + r).
#pragma once

#include <cstdint>

#include "core/hparams.h"
#include "matmul/gemm.h"
#include "model/kv_pages.h"
#include "model/rope.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "weights/weight_view.h"

namespace tolvex {

// ---------------------------------------------------------------- preparation kernels

// Grid (heads, P) x 256: per row and head, split query and gate (layout of
// the q_proj output: head h holds head_dim query values then head_dim gate
// values), zc-normalise the query with qnorm_w and rotate its first rot_dims
// with the row's cos/sin row cs + 64 r and the scale of the rotary table tab
// (no rotation when cs is null). gs null: the gate is read later straight
// from qg (bf16 gate route).
void k_qsa_qsplit_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qg,
                              const float* qnorm_w, float* qs, float* gs, int head_dim, int rot_dims, float eps,
                              const float* cs, const RopeTable* tab);

// Grid (kv_heads, P) x 256: per row and KV head of kin (width = kv_heads x
// head_dim a row), zc-normalise with knorm_w and rotate with the row's cs row
// and the table's scale, into kout (may be kin). With kcache (the bf16 route
// of an unpaged section) the row also goes as bf16 to kcache row r, plus
// *dbase rows when given.
template <bool ToCache>
void k_qsa_kprep_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kin,
                        const float* knorm_w, float* kout, uint16_t* kcache, float eps, int head_dim, int rot_dims,
                        const float* cs, const int* dbase, const RopeTable* tab);

// Grid ceil(n4 / 256) x 256 with n4 = P heads head_dim / 4: out = bf16(a *
// sigmoid(gate)), the gate read from the q_proj output qg (see qsplit).
void k_sigmoid_gate_bf16_v4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a,
                                   const float* qg, uint16_t* out, int64_t n4, int heads, int head_dim);

// ---------------------------------------------------------------- attention kernels
//
// Common arguments: q / out chunk rows (heads x head_dim a row); kc, vc the
// section's rows; list the selection rows (len ids a row) or null; base the
// chunk's host base, dbase its device word or null; ptab the page table or null.

// Dense (Sparse false): grid (ceil(m / 16), heads) x 128, rows 0..rows-1 at
// position B + r (B = *dbase or base), key set 0..p. Sparse: grid (f, kv_heads)
// x 128, row i is chunk row first - base + i at position first + i (with
// dbase: chunk row i at *dbase + i); list points at the list of row i = 0.
template <bool Sparse, bool StagedV, class T>
void k_qsa_flash_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                             const T* vc, float* out, int rows, int head_dim, int kv_heads, int heads,
                             const int32_t* list, int len, int first, int base, const int32_t* ptab,
                             const int* dbase);

// WMMA family over the bf16 cache; V from the groups when Tv. Dense: grid
// (m, kv_heads), rows 0..m-1. Sparse, mode 0: as the sparse flash. With a base
// word, mode 2 runs the head rows [B, min(e4, end)) and mode 1 the tail rows
// [end & ~3, end) when that starts at or after e4 (B = *dbase, end = B + rows,
// e4 = (B + 3) & ~3), at most 3 each, grid (3, kv_heads), list = the whole
// selection buffer.
template <bool Tv, bool Paged, bool Dense>
void k_qsa_wmma_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                       const uint16_t* vc, const uint16_t* vt, float* out, int rows, int head_dim, int kv_heads,
                       int heads, const int32_t* list, int len, int first, int base, const int32_t* ptab,
                       const int* dbase, int mode);

// Grid (f, kv_heads) x 128: sparse rows, V from the groups; no page table, no base word.
void k_qsa_wmma6_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                        const uint16_t* vc, const uint16_t* vt, float* out, int rows, int head_dim, int kv_heads,
                        int heads, const int32_t* list, int len, int first, int base);

// Grid nblk x 128: block j (the rows at e4 + 4j .. e4 + 4j + 3, one 4-token
// group) merges its rows' lists into one ascending list of distinct groups
// (u16) with a mark per entry (bit i: row i selected it) and the count; the
// rows' own group is the last entry, marked for all four rows. With dbase the
// blocks start at (*dbase + 3) & ~3 and blocks past the chunk get count 0.
void k_qsa_union_merge_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const int32_t* sel, int len,
                              int e4, uint16_t* ublk, uint16_t* umask, int* ucount, int cap, int base, int P,
                              const int* dbase);

// Grid (nblk, kv_heads) x 256: the four rows of each union block over their
// marked groups, V from the groups.
template <bool Paged>
void k_qsa_wmma_u_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                         const uint16_t* vt, float* out, int head_dim, int kv_heads, int heads, const uint16_t* ublk,
                         const uint16_t* umask, const int* ucount, int cap, int e4, int base, const int32_t* ptab,
                         int P, const int* dbase);

// Grid (f, kv_heads) x 128: sparse rows over the bf16 cache; no page table.
void k_qsa_flash_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                             const uint16_t* kc, const uint16_t* vc, float* out, int rows, int head_dim, int kv_heads,
                             int heads, const int32_t* list, int len, int first, int base, const int* dbase);

// Grid heads x 256: one row at position *pos over its key set (list null:
// dense), one block per query head.
template <class T>
void k_qsa_step_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                       const T* vc, float* out, const int* pos, int head_dim, int kv_heads, int heads,
                       const int32_t* list, int len, const int32_t* ptab);

// ---------------------------------------------------------------- dispatchers

struct QsaAttendArgs {
  hipStream_t stream = nullptr;
  const float* q = nullptr;   // d_qsb
  float* out = nullptr;       // d_attnb
  const void* kc = nullptr;   // K section (f32 or bf16)
  const void* vc = nullptr;   // V section
  const uint16_t* vt = nullptr;  // transposed-V section (bf16 with groups), or null
  const int32_t* sel = nullptr;  // d_iselected (len ids a chunk row)
  int len = 0;                   // index_topk
  int P = 0, m = 0, base = 0;    // rows, dense rows at the front, host base
  const int* dbase = nullptr;
  const int32_t* ptab = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0;
  int threshold = 0;             // first sparse position (sparse_threshold)
  // Union scratch (union route only): cap = union_capacity() entries a block.
  uint16_t* ublk = nullptr;
  uint16_t* umask = nullptr;
  int* ucount = nullptr;
  int cap = 0;
  // Routes.
  bool dense = false;     // every row dense
  bool wmma = false;
  bool wmma6 = false;
  bool use_union = false;
  bool global_v = false;
};

// Dense rows of the chunk at the front: P with `dense`, else
// min(P, max(0, threshold - base)).
int qsa_dense_rows(int P, int base, int threshold, bool dense);

void qsa_attend_f32(const QsaAttendArgs& a);
void qsa_attend_bf16(const QsaAttendArgs& a);

// ---------------------------------------------------------------- the layer

// Digest state of the attention hashes (attn_hash.h); kept by the caller.
struct AttnHashState;

struct QsaBatchArgs {
  GemmCtx* gemm = nullptr;  // stream and batched products of the model (required)
  ModelHparams hp;

  int P = 0;                   // rows (1 .. capacity)
  int base = 0;                // host base position
  const int* dbase = nullptr;  // device base word (verify graphs), or null
  int qsa_index = 0;           // a = L / 4, for the diagnostics

  // Weights.
  WeightView q_proj, k_proj, v_proj, o_proj;
  const float* q_norm = nullptr;
  const float* k_norm = nullptr;

  // Batched buffers (rows of the chunk).
  const float* d_xb = nullptr;  // P x H input
  float* d_yb = nullptr;        // P x H output
  float* d_qgb = nullptr;       // P x 2 Hq Dh
  float* d_qsb = nullptr;       // P x Hq Dh
  float* d_gsb = nullptr;       // P x Hq Dh (not written by the bf16 gate route)
  float* d_kbb = nullptr;       // P x Hkv Dh
  float* d_vbb = nullptr;       // P x Hkv Dh
  float* d_attnb = nullptr;     // P x Hq Dh
  uint16_t* d_xbf16b = nullptr; // P x Hq Dh bf16 (bf16 gate route)
  float* d_ropecs = nullptr;    // cos/sin rows of the chunk's positions
  const int* d_posarr = nullptr;  // 0, 1, 2, ... (per-row form)
  int32_t* d_iselected = nullptr; // selection rows (index_topk a chunk row)

  // Rotary table (required with rotary dimensions) and rows: with `rope`, the
  // layer uploads the chunk's rows itself; without, the caller has.
  const RopeTable* rope_tab = nullptr;
  RopeState* rope = nullptr;
  RopeDev rope_dev;

  // This section of the KV cache.
  void* kc = nullptr;
  void* vc = nullptr;
  uint16_t* vt = nullptr;            // transposed-V section, or null
  int64_t vt_groups = 0;             // groups of the section (check diagnostic)
  const KvPageCtx* pages = nullptr;  // paging state for kv_runs; null or paging 0: unpaged
  const int32_t* d_ptab = nullptr;   // live device page table, null when unpaged

  // Union scratch.
  uint16_t* d_ublk = nullptr;
  uint16_t* d_umask = nullptr;
  int* d_ucount = nullptr;

  // Routes (from the switch record; the per-call diagnostics from the environment by the caller).
  bool dense = false;
  bool kv_bf16 = false;
  bool wmma = false;
  bool wmma6 = false;
  bool use_union = false;
  bool loop = false;
  bool global_v = false;
  bool gate_bf16 = true;     // TOLVEX_QSA_GATE_BF16 not exactly "0"; used from 9 rows where o_proj takes the library
  bool vct_check = false;    // TOLVEX_VCT_CHECK
  bool vct_tailzero = false; // TOLVEX_VCT_TAILZERO
  uint16_t vct_tailval = 0;  // TOLVEX_VCT_TAILVAL
  uint32_t* d_vct_counters = nullptr;  // 3 words for the check
  AttnHashState* attn_hash = nullptr;  // TOLVEX_ATTN_HASH: digest state, or null
  // Keys only (the draft head's ingest): the K and V projections, their
  // preparation and store; no queries, attention, gate or output (d_yb is
  // left as it was). Takes the batched kernels whatever `loop` says.
  bool keys_only = false;
};

// The whole layer for the P rows; no host synchronisation unless a
// diagnostic asks for it.
void qsa_batched_layer(const QsaBatchArgs& a);

}  // namespace tolvex

// Sparse-attention ("qsa") layer for one token: projections, q/k norms and
// rotation, the KV row store, split flash attention over the token's key set
// with its combine, the sigmoid output gate and the output projection.
//
// Routes of the one-token step (plain fields of QsaDecodeArgs, chosen by the
// caller from its switch record; kernels read no environment):
//  - dense: the token attends to every position 0..p and the indexer does not
//    run; otherwise the indexer (indexer.h) selects groups into `d_iselected`
//    and the token attends to those groups plus its own group;
//  - kv_bf16: the cache rows are bf16 (`k_store_kv_bf16`, which also fills
//    the transposed-V group place when a transposed-V section is given), else
//    f32 (`k_store_kv`); `k_qsa_flash` has one instance per element type;
//  - paging: with a page table the rows live at ptab[p / 256] * 256 + p % 256.
//
// Key set of a token at p: n_c = (p + 1) / 4 complete groups, own group
// o = p / 4. Dense: positions 0..p. With a list: the groups g of the list with
// 0 <= g < n_c, each once, then the own group's positions 4o..p (also when
// the own group is complete and listed). Keys are taken in that order (the
// list is ascending, so it is position order) and split s of the S splits
// takes keys floor(s n / S) .. floor((s + 1) n / S) - 1. Below the sparse
// threshold a full selection therefore gives the dense key set in the dense
// order, bit for bit.
//
// Positions are read at run time from the device words (`d_pos`, the M-RoPE
// delta `d_rdelta`), never fixed at launch, so a captured graph of the step
// serves every token. The rotations read the model's own rotary table
// (`rope_tab`) through its pointer when they run, so the graph also follows
// that model's settings, whatever other models do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hparams.h"
#include "model/kv_pages.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "matmul/products.h"
#include "weights/weight_view.h"

namespace tolvex {

struct RopeTable;

// Splits of the one-token flash decode (fills the device with 2 x 32 blocks).
constexpr int kQsaSplits = 32;

// ---------------------------------------------------------------- kernels

// Grid heads x 256: head h of qg holds its head_dim query values, then its
// head_dim gate values. qs[h] = zc(query; qnorm_w), gs[h] = gate.
void k_qsa_qsplit_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qg,
                         const float* qnorm_w, float* qs, float* gs, int head_dim, float eps);

// Grid groups x 256: y[g] = zc(x[g]; w) for each group of n values, one
// weight row for all groups (the KV heads' k norm; y may be x).
void k_qsa_knorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x,
                                 const float* w, float* y, int n, float eps);

// Grid 2 x 256: the token's K and V rows (width floats) into the f32 section
// rows at logical row *pos (through ptab when not null).
void k_store_kv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* k, const float* v,
                       float* kc, float* vc, int width, const int* pos, const int32_t* ptab);

// Grid 2 x 256: the same into bf16 rows; with vt, also the V values into the
// place (row % 4) of the row's transposed-V group (row / 4), converted alike.
void k_store_kv_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* k,
                            const float* v, uint16_t* kc, uint16_t* vc, int width, const int* pos, uint16_t* vt,
                            const int32_t* ptab);

// Grid (splits, kv_heads) x 128. Block (s, h) runs split s of the key set of
// the token at *pos (sel null: dense; else the list of sel_len group ids) for
// the heads / kv_heads query heads of KV head h (query head j reads KV head
// j / (heads / kv_heads)), and stores per query head its unnormalised partial
// output (pacc[(s * heads + j) * head_dim ...]) and its running maximum and
// sum (pml[(s * heads + j) * 2 ...]); an empty split stores -inf, 0 and zeros.
// T: float (f32 cache) or uint16_t (bf16 cache).
template <class T>
void k_qsa_flash_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                        const T* vc, int head_dim, int kv_heads, int heads, const int32_t* sel, int sel_len,
                        const int* pos, float* pacc, float* pml, const int32_t* ptab);
// Workgroup memory of one flash block.
size_t qsa_flash_shmem(int heads_per_kv, int head_dim);

// Grid (heads_per_kv, kv_heads) x 64: merges the splits of each query head into
// out[j * head_dim ...]: M = largest m of the non-empty splits, weights
// exp(m - M), out = (sum of weighted partials) / (sum of weighted l), summed in
// split order; empty splits are skipped.
void k_qsa_flash_combine_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* pml,
                                const float* pacc, float* out, int heads_per_kv, int head_dim, int splits);

// Grid ceil(n / 256) x 256: out[i] = a[i] * sigmoid(gate[i]) (out may be a).
void k_sigmoid_gate_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a,
                           const float* gate, float* out, int64_t n);

// ---------------------------------------------------------------- host functions

// One KV section (attention slot) of the cache arrays of a layout.
struct QsaKvSection {
  void* k = nullptr;        // f32 or bf16 K rows
  void* v = nullptr;        // f32 or bf16 V rows
  uint16_t* vt = nullptr;   // transposed-V groups (bf16 cache, slots below attn_slots, when allocated)
  float* ik = nullptr;      // indexer keys f32
  uint16_t* ikh = nullptr;  // indexer keys f16
};
QsaKvSection qsa_kv_section(const KvLayout& l, int slot, bool bf16);

// Split flash decode of one token (the MTP head calls it with its own section
// and position word).
struct QsaFlashArgs {
  const float* q = nullptr;     // normalised, rotated queries, heads x head_dim
  const void* kc = nullptr;     // K section (f32 or bf16 rows)
  const void* vc = nullptr;     // V section
  bool bf16 = false;
  float* out = nullptr;         // heads x head_dim
  const int32_t* sel = nullptr; // selection row (sel_len ids) or null: dense
  int sel_len = 0;
  const int* pos = nullptr;     // device position word
  const int32_t* ptab = nullptr;
  float* pacc = nullptr;        // kQsaSplits x heads x head_dim
  float* pml = nullptr;         // kQsaSplits x heads x 2
  int heads = 0, kv_heads = 0, head_dim = 0;
};
void qsa_flash_decode(const QsaFlashArgs& a, hipStream_t stream);

// Everything one token's pass through a qsa layer reads and writes. Device
// pointers name the layer's own slices (this slot's KV section, indexer keys
// and open-group rows).
struct QsaDecodeArgs {
  const ProductCtx* ctx = nullptr;  // stream and products of the model (required)
  ModelHparams hp;  // heads, head dims, rope dims, index heads/dim/topk, eps, theta, rope scaling

  // Weights.
  WeightView q_proj, k_proj, v_proj, o_proj;  // [2 Hq Dh, H], [Hkv Dh, H] x2, [H, Hq Dh]
  WeightView index_qk_proj;                   // [(Hi + 1) Di, H]; unused when dense
  const float* q_norm = nullptr;              // Dh f32
  const float* k_norm = nullptr;              // Dh f32
  const float* index_q_norm = nullptr;        // Di f32 (q_layernorm)
  const float* index_k_norm = nullptr;        // Di f32 (k_layernorm)

  const float* x = nullptr;  // input row, H f32
  float* y = nullptr;        // output row, H f32

  // Single-row work buffers.
  float* d_qg = nullptr;    // 2 Hq Dh
  float* d_qs = nullptr;    // Hq Dh
  float* d_gs = nullptr;    // Hq Dh
  float* d_kb = nullptr;    // Hkv Dh
  float* d_vb = nullptr;    // Hkv Dh
  float* d_attn = nullptr;  // Hq Dh
  float* d_pacc = nullptr;  // kQsaSplits x Hq x Dh
  float* d_pml = nullptr;   // kQsaSplits x Hq x 2

  // Indexer (unused when dense).
  float* d_iproj = nullptr;       // (Hi + 1) Di
  float* d_iq = nullptr;          // Hi Di
  float* d_iraw = nullptr;        // this layer's open group: 4 x Di
  float* d_ik = nullptr;          // this section's group keys
  uint16_t* d_ikh = nullptr;      // their f16 twins, or null
  float* d_iscores = nullptr;     // Hi x index_groups
  int32_t* d_iselected = nullptr; // index_topk ids
  int index_groups = 0;           // (maxctx + 3) / 4: groups the scorer and the selector cover

  // This section of the KV cache.
  void* kc = nullptr;
  void* vc = nullptr;
  uint16_t* vt = nullptr;  // transposed-V section (bf16 cache with groups), or null

  // Device words and the model's rotary table (required with rotary dimensions).
  const int* d_pos = nullptr;
  const int* d_rdelta = nullptr;  // M-RoPE delta, or null
  const RopeTable* rope_tab = nullptr;
  const int32_t* d_ptab = nullptr;  // page table, or null when unpaged

  // Routes.
  bool dense = false;         // attend to every earlier position; no indexer
  bool kv_bf16 = false;       // bf16 cache rows
  bool index_oldsel = false;  // never the radix selector
};

// The indexer's one-token steps: projection, query, key append, scores and
// the selection into d_iselected.
void qsa_index_decode(const QsaDecodeArgs& a);

// The whole layer for the token at *d_pos, on the current product stream
// (the product context's stream), without host synchronisation.
void qsa_decode_layer(const QsaDecodeArgs& a);

}  // namespace tolvex

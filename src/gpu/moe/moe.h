// The mixture-of-experts MLP of one token (decode), its kernels, and the
// router kernels the batched paths share.
//
// One token, in stream order (`moe_decode_layer`):
//   router `gemv` -> k_router_topk -> [debug line] -> k_q4cp_gemv_gg<0> (gate_up of
//   the k chosen experts) -> k_silu_mul_g -> down product (`moe_gemv_gd`) ->
//   shared expert and k_axpy_sg -> copy of the sum into the output row.
//
// Routes and what selects them (every choice is a field the caller fills from
// the engine's switch record; nothing here reads the environment):
//   router            k_router_topk (one 512-thread block a row) always for one
//                     token; `router_topk_rows` (P rows) takes the one-wave
//                     k_router_topk_w32<10> when its switch is on and the rows
//                     are that kernel's width (512 logits, top 10).
//   down product      ordered: k_q4cp_gemv_gd_topk_h16<10, 0>, each output written
//                     once in slot order, no zeroing (k = 10, atomic switch off,
//                     down columns = expert width);
//                     atomic: zeroed sum, then k_q4cp_gemv_gd<0> adds every pair.
//   shared expert     unfused: after the routed experts, k_axpy_sg adds it;
//                     fused: run first, and the ordered down kernel's write adds
//                     sigmoid(gate) x shared (k_q4cp_gemv_gd_topk_h16_sg<10, 0>);
//                     only on the ordered route (the atomic route has no single
//                     final write to fuse into) -- elsewhere it runs unfused.
//
// Routing rule (both router kernels, bit for bit): experts ordered by logit,
// largest first, equal logits to the smaller id, NaN last; the first k fill
// slots 0..k-1; weight s = e^(l_s - l_0) / sum over the k slots of e^(l_t - l_0),
// the sum taken in slot order. That is a softmax over all logits followed by
// top-k and renormalisation. The weights are the final mixing weights.
//
// Expert formats: q4cp (5), and i4r (23) through `moe_i4r_decode` (rotated
// input, the expert kernels with V = 2, the sum rotated back; moe_batched.h).
// Any other dtype is refused by `moe_decode_validate` rather than misread, and
// so is a layer that mixes the two formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "matmul/products.h"
#include "weights/weight_view.h"

namespace tolvex {

struct ModelHparams;

// Top-k id and weight rows are this many slots wide, for one row and for every
// batched row; only slots 0..k-1 carry meaning.
inline constexpr int kTopkSlots = 16;

// ---- routing rule ------------------------------------------------------------------

// Sort key of (logit, id): larger key = earlier slot. The logit's order bits
// above (NaN lowest, -0 as +0 so the two zeros tie), the complemented id below
// (equal logits: smaller id first). Keys of distinct ids never tie.
uint64_t router_key(float logit, int id);

// Routing weights of k chosen logits given in slot order (top[0] the largest).
void router_weights(const float* top, int k, float* w);

// The one-wave router's built-in row: 32 lanes of 16 logits. A property of the
// kernel, not of the model: rows of any other width take k_router_topk.
inline constexpr int kRouterW32Lanes = 32;
inline constexpr int kRouterW32PerLane = 16;
inline constexpr int kRouterW32Experts = kRouterW32Lanes * kRouterW32PerLane;  // 512

// Whether k_router_topk_w32 computes rows of E logits with top-k: E is its
// built-in width and k = 10 its only instance (a literal of the kernel, kept).
bool router_w32_fits(int E, int k);

// ---- kernels (host launch functions) -------------------------------------------------

// One block per row (grid = rows, row stride E); ids and weights in slots 0..k-1
// of rows of kTopkSlots. k <= min(E, 16).
void k_router_topk_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* logits, int* ids,
                          float* weights, int E, int k);
// Rows of kRouterW32Experts logits, one 32-lane wave a row, 8 rows a 256-thread
// block; waves at or beyond `rows` do nothing. Instance: K = 10.
template <int K>
void k_router_topk_w32_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* logits, int* ids,
                              float* weights, int rows);

// Per pair i (row r = i / k, slot s = i mod k, expert e = ids[r*id_stride + s]):
// out[i*N + j] = W[e*N + j] . x[r*ldx ..] for j < N (N = rows per expert).
// `order`, when given, only changes which block computes which pair.
// Grid ceil(pairs * F / 16) with F the expert width (32 output rows a block), block 512.
// V = 0: q4cp (codes, scales, codebook of the tensor); V = 2: i4r (codes,
// scales, the -8..7 value table; one scale per 128 columns). Instances: 0, 2.
template <int V>
void k_q4cp_gemv_gg_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint8_t* codes,
                           const uint8_t* scales, const float* codebook, const float* x, float* out,
                           const int* ids, uint64_t rows_per_expert, uint64_t cols, uint64_t stride,
                           int pairs, uint64_t ldx, int id_stride, int k, const int* order);

// out[i*F + j] = silu(g) * u, g = gate_up[i*2F + j], u = gate_up[i*2F + F + j].
// Grid ceil(pairs * F / 256), block 256.
void k_silu_mul_g_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* gate_up, float* out,
                         int F, int pairs);

// Per pair i (row r = i / k, slot s = i mod k, expert e, weight w from slot s of
// row r): sum[r*lds + o] += w * (W[e*N + o] . hid[i*ldh ..]) for o < N. The
// adds accumulate into `sum` (zeroed by the caller) in no fixed order.
// Grid ceil(pairs * ((N + 1) / 2) / 16), block 512. Instances: V = 0, 2.
template <int V>
void k_q4cp_gemv_gd_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint8_t* codes,
                           const uint8_t* scales, const float* codebook, const float* hid, float* sum,
                           const int* ids, const float* weights, uint64_t rows_per_expert,
                           uint64_t cols, uint64_t stride, uint64_t ldh, int pairs, int id_stride,
                           uint64_t lds, int k);

// Per row r and output o < N: out[r*ldo + o] = sum over the K slots, in slot
// order, of weights[r*id_stride + s] * (W[e_s*N + o] . hid[(r*K + s)*ldh ..]).
// Every output written once: no zeroing, reproducible.
// Grid ceil(rows * ((N + 1) / 2) / 4), block 128. Instances: K = 10, V = 0, 2.
template <int K, int V>
void k_q4cp_gemv_gd_topk_h16_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint8_t* codes,
                                    const uint8_t* scales, const float* codebook, const float* hid,
                                    float* out, const int* ids, const float* weights,
                                    uint64_t rows_per_expert, uint64_t cols, uint64_t stride,
                                    uint64_t ldh, int rows, int id_stride, uint64_t ldo);
// The same with the gated shared expert added in the final write:
// out[r*ldo + o] = routed sum + sigmoid(gate[r]) * shared[r*ldo + o], the very
// operations k_axpy_sg performs after the plain kernel, so both give the same bits.
template <int K, int V>
void k_q4cp_gemv_gd_topk_h16_sg_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint8_t* codes,
                                       const uint8_t* scales, const float* codebook, const float* hid,
                                       float* out, const int* ids, const float* weights,
                                       uint64_t rows_per_expert, uint64_t cols, uint64_t stride,
                                       uint64_t ldh, int rows, int id_stride, uint64_t ldo,
                                       const float* shared, const float* gate);

// out[i] = silu(gate[i]) * up[i], i < n. Block 256, one element a thread.
void k_silu_mul_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* gate, const float* up,
                       float* out, int n);
// sum[i] += sigmoid(gate[i / n]) * shared[i], i < total. Block 256.
void k_axpy_sg_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, float* sum, const float* shared,
                      const float* gate, int n, int total);

// ---- host functions (all on the model's current stream) ------------------------------

// The MoE sizes, from the model shape.
struct MoeShape {
  int hidden = 0;        // H
  int n_experts = 0;     // E
  int top_k = 0;         // k
  int expert_width = 0;  // F, routed and shared experts
  static MoeShape of(const ModelHparams& hp);
};

// Top-k of P rows of E logits (row stride E) into rows of kTopkSlots ids and
// weights. `w32_on` is the one-wave router's switch; that kernel runs when it is
// on and `router_w32_fits(E, k)`, else k_router_topk.
void router_topk_rows(hipStream_t st, const float* logits, int* ids, float* weights, int P, int E, int k,
                      bool w32_on);

// Whether the down product takes the ordered top-10 kernel: k = 10 (the
// kernel's one instance: a literal, kept), the atomic switch off, and a down
// tensor whose column count is the expert width.
bool moe_down_ordered(int k, uint64_t down_cols, int F, bool down_atomic);

// Weighted down product of the k chosen experts of one token: hid holds k rows
// of F values (slot order), ids and weights one row of kTopkSlots slots; the
// result goes to `sum` (H values). On the ordered route `sum` is overwritten;
// otherwise it is added to, and the caller has zeroed it. With `shared` and
// `gate` given (ordered route only) the gated shared expert is added in the
// same write. An i4r down tensor (V = 2) reads its codes through
// `int4_codebook` (the device's -8..7 table); hid is then in the down
// tensor's rotated basis and the sum in the rotated output basis.
void moe_gemv_gd(hipStream_t st, int k, const WeightView& down, const int* ids, const float* weights, const float* hid,
                 float* sum, int H, int F, bool down_atomic, const float* shared = nullptr,
                 const float* gate = nullptr, const float* int4_codebook = nullptr);

// The shared expert's four weights of one layer (any format `gemv` takes).
struct SharedExpertWeights {
  WeightView gate_proj;  // F x H
  WeightView up_proj;    // F x H
  WeightView down_proj;  // H x F
  WeightView gate;       // 1 x H, the gate logit
};

// Shared expert of one token: gate and up products into guv (gate at 0..F-1,
// up at F..2F-1), SwiGLU into hid (F), down product into ey (H), gate logit
// into sg (1). guv and hid are the routed experts' scratch: stream order keeps
// the two users apart.
void shared_expert_decode(const ProductCtx& ctx, const SharedExpertWeights& w, const float* x, float* guv, float* hid, float* ey,
                          float* sg, int F);

// Work buffers of one token (the model's decode workspace), f32 unless said.
struct MoeDecodeBuffers {
  float* router = nullptr;  // E logits
  int* topids = nullptr;    // kTopkSlots ids
  float* topw = nullptr;    // kTopkSlots weights
  float* guv = nullptr;     // kTopkSlots x 2F gate_up outputs
  float* hid = nullptr;     // kTopkSlots x F SwiGLU rows
  float* ey = nullptr;      // H, the shared expert's output
  float* moeacc = nullptr;  // H, the MoE sum
  float* sg = nullptr;      // 1, the shared expert's gate logit
};

struct MoeDecodeArgs {
  const ProductCtx* ctx = nullptr;  // stream and products of the model (required)
  int layer = 0;  // for messages and the debug line
  MoeShape shape;
  // Bound weights of the layer.
  WeightView router;   // E x H
  WeightView gate_up;  // E*2F x H: expert e's F gate rows, then its F up rows
  WeightView down;     // E*H x F
  SharedExpertWeights shared;
  // Rows and scratch.
  const float* x = nullptr;  // H input values
  float* y = nullptr;        // H output values
  MoeDecodeBuffers buf;
  // Route choices (from the switch record).
  bool down_atomic = false;        // TOLVEX_MOE_ATOMIC or TOLVEX_MOE_DOWN_ATOMIC set
  bool shared_gate_fused = false;  // gated shared add inside the ordered down write
  bool debug_topk = false;         // TOLVEX_DEBUG: print the chosen experts (synchronous)
  bool capturing = false;          // a graph is being captured: no debug copies
  const float* int4_codebook = nullptr;  // -8..7 on the device (i4r); the store's (WeightStore::int4_codebook)
};

// Checks the layer's sizes, buffers and bound weights; raises
// std::runtime_error naming the layer and the tensor for an expert dtype
// other than q4cp or i4r, for an i4r down tensor under a q4cp gate_up, for
// i4r experts without the value table, for a layer whose gate_up is i4r and
// whose down is not or whose i4r shapes or side vectors are off ("moe_b_v2:
// unexpected i4r expert shapes"), and for a shape that does not match the
// model's sizes.
void moe_decode_validate(const MoeDecodeArgs& a);

// The MoE MLP of one token: validates, then queues the sequence above on the
// model's current stream. No allocation and no host synchronisation (except
// the debug copies), so it can be captured into a graph.
void moe_decode_layer(const MoeDecodeArgs& a);

}  // namespace tolvex

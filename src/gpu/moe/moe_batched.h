// The mixture-of-experts MLP of P rows (`moe_batched_layer`): the route
// choice, the route lists and tiles, and the five expert routes.
//
// Stream order of a call:
//   router `gemm` -> router_topk_rows -> [expert-use statistics, top-id dump]
//   -> one route -> tail (gated shared expert, copy into the output rows).
//
// Routes (`moe_route_plan` chooses, first that applies; every input is a
// field of the query or of the switch record, nothing reads the environment):
//   I4rLut    i4r experts (gate_up dtype 23), LUT allowed: f16 rotated input,
//             k_moe_lut<101, up, T, .. mid fused>, k_moe_lut<101, down, T>,
//             k_v2_reduce_rot(_hc) (rotate-out of the weighted sum, shared
//             expert and hyper-connection write fused when asked).
//   I4rGemv   i4r experts otherwise: v2_rot, k_q4cp_gemv_gg<2>, k_i4r_mid,
//             the top-10 or accumulating down kernel <.., 2>, v2_rot back.
//   LutFused  q4cp experts, P > NAIVE_MAX, LUT eligible, SG_FUSE on: shared
//             expert first, route sort, tiles, k_moe_lut<100, up/down>,
//             k_moe_reduce_pw_sg(_hc).
//   Lut       the same with SG_FUSE off: k_moe_reduce_pw, then the tail.
//   Gemv      small P (<= NAIVE_MAX), NAIVE, a speculative round's exact
//             rows (P <= exact_rows), or shapes off the tile grid:
//             per-pair GEMV kernels of the one-token layer over P rows.
//   Lt        K = 10, LT on, P >= LT_MIN, device lists: experts dequantised to
//             bf16 four at a time and multiplied with the BLAS library.
//   Tiles     every other batch: k_moe_w4_up / k_moe_w4_down over 64-row
//             tiles (or per expert, or per-expert ordered launches), then a
//             pair reduction (none after atomic or ordered launches).
//
// Choices made here where the engine's behaviour was left open:
//   - expert tensors other than q4cp (5) and i4r (23) are refused when the
//     layer is bound (`moe_batched_validate`), never read as q4cp; an i4r
//     gate_up with a non-i4r down is refused there too, with the i4r path's
//     shape message;
//   - while a graph is being captured (`capturing`), nothing synchronous is
//     issued: the statistics and the dump skip the call, and a route that
//     needs host-built lists or the BLAS route's host wait takes the GEMV
//     route instead;
//   - the pair buffer (`d_guvb`) is checked against the bytes the chosen
//     route writes: when 32-bit pairs of the tile or LUT route do not fit,
//     the route keeps 16-bit pairs (bf16 on the tile route, f16 on the LUT
//     route); when nothing fits, the call is refused with a message naming
//     the sizes;
//   - without tile buffers (UNTILED) the BLAS route's comparison is skipped;
//   - a LUT launcher that refuses its shape returns false and the layer
//     raises an error instead of reading a pair buffer nobody wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/switches.h"
#include "matmul/gemm.h"
#include "matmul/lut_tiles.h"
#include "model/route_sort.h"
#include "moe/moe.h"
#include "platform/env.h"
#include "weights/weight_view.h"

namespace tolvex {

// ---- switches ----------------------------------------------------------------------

// Every switch of the batched routes, with its reading rule applied. The
// first group is read when the engine is built (`GpuSwitches`); the second is
// read by the engine at first use and handed in here.
struct MoeBatchedSwitches {
  bool atomic = false;       // TOLVEX_MOE_ATOMIC
  bool down_atomic = false;  // TOLVEX_MOE_DOWN_ATOMIC (only while ATOMIC is unset)
  bool naive = false;
  int32_t naive_max = 16;
  bool ordered = false;
  bool host_route = false;
  bool untiled = false;
  bool fp32_io = false;
  bool up_legacy = false;
  bool up_no_table = false;
  bool down_no_table = false;
  bool reduce_old = false;
  bool pairs_bf16 = false;
  bool q4w = true;
  bool lt = false;           // on only with Q4W off
  bool lt_auto = false;      // the bf16 expert route by default, ahead of the LUT routes
  bool pp_moe_out = false;
  bool lt_bf16 = false, lt_cmp = false, lt_ovl = false;
  int32_t lt_min = 4096;
  // First use.
  bool sg_fuse = true;        // TOLVEX_MOE_SG_FUSE: off only for exactly "0"
  bool sort = false;          // TOLVEX_MOE_SORT: on when set and not exactly "0"
  bool mt = true;             // TOLVEX_MOE_MT: off only for exactly "0"
  bool w4b_pairs_f16 = true;  // TOLVEX_W4B_PAIRS_F16: off only for exactly "0"
  bool v2_pairs_f16 = true;   // TOLVEX_V2_PAIRS_F16: off only for exactly "0"
  bool router_w32 = true;     // TOLVEX_ROUTER_W32: off only for exactly "0"
};

// The engine's record plus its layer-route switches.
MoeBatchedSwitches moe_batched_switches(const GpuSwitches& sw, const RunSwitches& run);
// The same with the layer-route switches read from `env` (tests).
MoeBatchedSwitches moe_batched_switches(const GpuSwitches& sw, const os::EnvSource& env = os::process_env());

// ---- route choice ------------------------------------------------------------------

enum class MoeRoute { Gemv, LutFused, Lut, Tiles, Lt, I4rGemv, I4rLut };
const char* moe_route_name(MoeRoute r);

// Pair reductions of the tile and BLAS routes.
enum class MoeReduce { None, General, Fast, PwBf16, PwF32 };

// What the choice depends on besides the switches.
struct MoeRouteQuery {
  int P = 0;    // rows of the call
  int cap = 0;  // batch capacity (maxbatch_cap)
  MoeShape shape;
  int32_t gu_dtype = 5, dn_dtype = 5;
  uint64_t gu_cols = 0, dn_cols = 0;
  bool lut_weights_ok = false;     // `moe_lut_weights_ok` of the bound experts
  bool v2_lut_weights_ok = false;  // `moe_v2_lut_weights_ok` of the bound experts
  bool fuse_hc = false;            // the caller asks for the hyper-connection write
  bool capturing = false;          // a graph is being captured on the stream
  // Rows up to which the call must give each row the one-token step's value
  // (a speculative round's ExactRows hold): such a call takes the GEMV route,
  // whatever the speed of the others.
  int exact_rows = 0;
  uint64_t guvb_bytes = UINT64_MAX;  // bytes of the pair buffer
};

struct MoePlan {
  MoeRoute route = MoeRoute::Gemv;
  bool sum_is_yb = false;     // the MoE sum lives in the output rows
  bool zero_sum = false;      // the sum is zeroed before the experts
  bool shared_first = false;  // shared expert before the routed experts, gate fused in the reduction
  bool hc_write = false;      // the route writes the hyper-connection streams (returns true)
  // GEMV routes.
  bool down_topk = false;     // top-10 down kernel
  bool sort_slots = false;    // k_moe_sort_slots pair order
  // Lists and tiles.
  bool host_lists = false;
  bool pairids = false;
  int tile = 64;
  // Tile route members.
  bool tiled = false, bf16_in = false, atomic = false, ordered = false;
  bool up_legacy = false, up_table = true, down_table = true;
  bool pairs16 = false;  // tile route: bf16 pairs; LUT routes: f16 pairs; BLAS: bf16 products
  MoeReduce reduce = MoeReduce::None;
  // Why a fallback was taken ("" when none): for the launch trace of tests.
  const char* note = "";
};

// The route of a call. Raises std::runtime_error when no route's pair
// buffer fits in `guvb_bytes` ("moe_b: pair buffer of N bytes, the <route>
// route needs M").
MoePlan moe_route_plan(const MoeRouteQuery& q, const MoeBatchedSwitches& sw);

// Weight side of the q4cp LUT route's eligibility: both tensors q4cp, gate_up
// E*2F x H, down E*H x F, H on the 128 grid, F on the 64 grid, and both LUT
// descriptors pass `moe_lut_ok` (format 100).
// True when the bf16 expert route's products run on the CPU's bf16 pair
// products (AVX-512-BF16).
bool moe_bf16_unit();

bool moe_lut_weights_ok(const WeightView& gu, const WeightView& dn, const MoeShape& m);
// Weight side of the i4r LUT route: the gate_up descriptor passes
// `moe_lut_ok` (101, up, H), the value table exists, the down codes are
// 16-byte and its scales 2-byte aligned, F / 64 is even.
bool moe_v2_lut_weights_ok(const WeightView& gu, const WeightView& dn, const MoeShape& m, const float* int4_codebook);
// The LUT descriptors of bound expert tensors (q4cp: format 100; i4r: 101).
moelut::LutW moe_lutw_gate_up(const WeightView& gu, int F, const float* int4_codebook);
moelut::LutW moe_lutw_down(const WeightView& dn, int H, const float* int4_codebook);

// ---- route lists and tiles -----------------------------------------------------------

// Pair i = (row i / K, slot i mod K); keys are expert ids, values pair indices.
void k_moe_route_pack_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const int* topids, int* keys, int* values,
                             int n, int K);
// From the sorted pairs: tokidx[s] = v / K, pweight[s] = topw of the pair,
// pairids[v] = s (when given), and all E + 1 expert offsets.
void k_moe_route_unpack_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const int* keys, const int* values,
                               const int* topids, const float* topw, int* tokidx, float* pweight, int* eoff,
                               int* pairids, int n, int K, int E);
// Tiles of at most `tile` consecutive positions of one expert, experts in
// order; the count into *ntiles. One block of 512.
void k_moe_tiles_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const int* eoff, MoeTile* tiles, int* ntiles,
                        int E, int tile);
// Pair indices of P rows arranged so that pairs of one expert are adjacent
// (experts ascending, pair index ascending within one). P * K <= 256.
void k_moe_sort_slots_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const int* topids, int P, int K,
                             int stride, int* order);

// Device route sort of P rows of K slots (topids/topw rows of kTopkSlots)
// over E experts; pairids may be null. A failing sort prints the HIP error
// line and ends the process.
void moe_route_sort(hipStream_t st, RouteSort& rs, const int* topids, const float* topw, int* tokidx,
                    float* pweight, int* eoff, int* pairids, int P, int K, int E);
// The same lists built on the host (synchronous copies both ways); pairids
// (may be null) lists each row's positions in sorted order. `timings`, when
// given, receives the router wait and the bucket-and-copy times in ms.
void moe_route_host(hipStream_t st, const int* topids, const float* topw, int* tokidx, float* pweight, int* eoff,
                    int* pairids, int P, int K, int E, double timings[2] = nullptr);
// The most tiles of n pairs over E experts with tiles of `tile` rows.
inline int moe_max_tiles(int n, int E, int tile) { return (n + tile - 1) / tile + E; }

// ---- kernels of the tile route (moe/kernels_moe_tiles.cpp) ---------------------------

// q4cp expert weights as the tile and BLAS kernels take them.
struct ExpertQ4 {
  const uint8_t* codes = nullptr;
  const uint8_t* scales = nullptr;
  const float* codebook = nullptr;
  uint64_t stride = 0;
  static ExpertQ4 of(const WeightView& w);  // q4cp layout
};

struct MoeW4UpFlags {
  bool tiled = true, bf16_in = true, current = true, table = true;
};
struct MoeW4DownFlags {
  bool atomic = false, tiled = true, bf16_in = true, table = true, pairs_bf16 = false;
};
// Up: for each sorted position s of a tile (or expert), h = silu(g) * u of the
// expert's 2F gate_up rows against input row tokidx[s] (x f32, or x16 bf16),
// written to row s of out (f32) or out16 (bf16, rounded). Grid (F/128, tiles or E).
void k_moe_w4_up_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, MoeW4UpFlags fl, const ExpertQ4& w,
                        const float* x, const int* tokidx, const int* eoff, float* out, int N, int K, int F,
                        const MoeTile* tiles, const int* ntiles, const uint16_t* x16, uint16_t* out16);
// Down: for each position s, y = W_e hid_s (H values). Non-atomic members
// write row s of out (f32 pairs weighted by pweight[s]; bf16 pairs unweighted);
// atomic members add pweight[s] * y into row tokidx[s] of out.
// Grid (H/128, tiles or E).
void k_moe_w4_down_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, MoeW4DownFlags fl, const ExpertQ4& w,
                          const float* hid, const int* tokidx, const float* pweight, const int* eoff, float* out,
                          int N, int K, const MoeTile* tiles, const int* ntiles, const uint16_t* hid16);
// out[r] = sum of the K pair rows pairids[r*K + j] (j ascending).
void k_moe_reduce_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* pairs, const int* pairids,
                         float* out, int P, int K, int H);
void k_moe_reduce_fast10_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* pairs, const int* pairids,
                                float* out, int P, int H);
// out[r] = sum over the row's 10 positions s of pweight[s] * pairs[s] (bf16 pairs).
void k_moe_reduce_pw_bf16_10_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint16_t* pairs,
                                    const int* pairids, const float* pweight, float* out, int P, int H);

// ---- kernels of the BLAS route (moe/moe_lt.cpp) --------------------------------------

// Row tiles: an expert's c sorted rows (positions o .. o + c - 1, K columns of
// bf16) as tiles of 16 rows, the last holding the rest r; tile t starts at
// element (o + 16t) K and holds the 32-bit column pair p of its row l at pair
// index p r + l. The layout fills exactly the experts' own rows.
// Copies rows into it: row j of expert e is src row tokidx[o + j] (or o + j
// without tokidx); the offsets are read when the kernel runs.
void k_moe_pack_bf16_launch(const char* name, hipStream_t s, uint16_t* dst, const uint16_t* src, const int* tokidx,
                            const int* eoff, int E, int K);
// rows x cols of a q4cp weight (codes, scales at `stride` bytes a row) to bf16,
// codebook[code] x scale rounded to nearest even.
void k_moe_deq_bf16_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const uint8_t* codes, const uint8_t* scales,
                           const float* codebook, uint16_t* out, int rows, int cols, uint64_t stride);

// One pass of expert products over row tiles x (f32 sums of bf16 pair
// products), experts e0 .. e0 + ne - 1, weight rows per expert rpe, K columns:
//   up (rpe = 2F): bf16 activation row s, columns j, j + 1 = bf16(silu(g) u) of
//     the gate rows j, j + 1 and the up rows F + j, F + j + 1 (g and u rounded
//     to bf16 first with y_bf16);
//   down (rpe = H): pair row s of y, f32 or (y_bf16) bf16.
// The weight rows come from `half` (bf16 rows of experts e0 ..) or, without
// it, from the q4cp weight w, expanded per task in the core's cache.
// Needs an even F and H a multiple of 4.
struct MoeLtPass {
  const uint16_t* half = nullptr;
  ExpertQ4 w;
  const uint16_t* x = nullptr;
  void* y = nullptr;
  const int* eoff = nullptr;
  int rpe = 0, K = 0, F = 0;
  bool up = false, y_bf16 = false;
  int e0 = 0, ne = 0;
  bool plain = false;  // the plain body even on a CPU with bf16 pair products
};
void k_moe_lt_bf16_launch(hipStream_t s, const MoeLtPass& ps);

// ---- kernels of the LUT routes (moe/kernels_moe_lut.cpp) ----------------------------

// What a LUT expert launch computes. Format 100: q4cp values; 101: i4r values
// (codes u - 8 through the table, one scale per 128 columns).
struct MoeLutLaunch {
  int format = 100;
  bool up = false;
  int tile = 64;
  bool pairs_f16 = false;  // down: f16 pair rows
  bool mid = false;        // 101 up: the rotate-out, SwiGLU, rotate-in step fused
};
// Up members: x f16 rows read through tokidx; out_h f16 rows of N (= F) values
// by sorted position. Down members: x f16 rows by sorted position; out rows
// of N values (f32, or f16 with pairs_f16). planes0/planes1: gate_up sv and
// down su of the fused middle step. Returns false, having queued nothing,
// when the shape or the weight fails the format's checks.
bool moe_lut_expert_launch(const MoeLutLaunch& m, const moelut::LutW& w, const uint16_t* x, const int* tokidx,
                           const MoeTile* tiles, const int* ntiles, int maxtiles, void* out, uint16_t* out_h,
                           int N, int K, const float* planes0, const float* planes1, hipStream_t st);
// Reductions of the LUT routes, pairs f16 (pairs_f16) or f32. ey/sg add the
// gated shared expert; w4/R (R bf16 streams of S x H per row) take the
// result into the streams instead of out.
void k_moe_reduce_pw_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, bool pairs_f16, const void* pairs,
                            const int* pairids, const float* pweight, const float* ey, const float* sg,
                            const float* w4, uint16_t* R, int S, float* out, int P, int H);

// ---- i4r kernels (moe/kernels_i4r.cpp) ----------------------------------------------

// rotate_in(x; su) = Hn (su . x) and rotate_out(y; sv) = sv . Hn y per group
// of 128 values, Hn the Walsh-Hadamard matrix in Sylvester order over
// sqrt(128): butterflies in f32, then one multiply by f32(1/sqrt(128)).
// `rows` rows of n values; exactly one of su, sv given; out f32 or f16.
void v2_rot(hipStream_t st, const float* in, uint64_t ldin, void* out, uint64_t ldout, const float* su,
            const float* sv, int n, int rows, bool f16_out);
// Per pair (grid = pairs): (g, u) = rotate_out(gate_up row; gu_sv),
// h = rotate_in(silu(g) u; dn_su) into hid.
void k_i4r_mid_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, const float* guv, uint64_t ldg, float* hid,
                      uint64_t ldh, const float* gu_sv, const float* dn_su, int F);
// Per row: acc = sum over its 10 pair rows of pweight x pair (pairs f16 or
// f32); y = rotate_out(acc; dn_sv) (+ sigmoid(sg) ey when ey is given); into
// out, or with R into the bf16 streams.
void k_v2_reduce_rot_launch(dim3 g, dim3 b, size_t sh, hipStream_t s, bool pairs_f16, const void* pairs,
                            const int* pairids, const float* pweight, const float* dn_sv, const float* ey,
                            const float* sg, const float* w4, uint16_t* R, int S, float* out, int P, int H);

// The shape check of the batched i4r path: gate_up E*2F x H, down i4r F
// columns and E*H rows, F and H on the 128 grid, 2F <= 2048; else
// "moe_b_v2: unexpected i4r expert shapes".
void moe_v2_check_shapes(const WeightView& gu, const WeightView& dn, const MoeShape& m);

// Routed experts of one token in the i4r format: rotated input into ey, the
// gate_up GEMV, the fused middle step, the down product into sum, the sum
// rotated back in place. ids/weights: kTopkSlots slots.
void moe_i4r_decode(hipStream_t st, int k, const WeightView& gate_up, const WeightView& down,
                    const float* int4_codebook, const float* x, const int* ids, const float* weights, float* ey,
                    float* guv, float* hid, float* sum, int H, int F, bool down_atomic);

// ---- expert-use statistics and top-id dump -----------------------------------------

struct MoeStats {
  bool union_on = false;     // TOLVEX_MOE_UNION_LOG set
  std::FILE* dump = nullptr; // TOLVEX_MOE_TOPIDS_DUMP, opened for writing
  int prefill_base = -1;     // base position of the current prefill chunk
  int64_t layers = 0, union_sum = 0, slot_sum = 0;
  bool register_exit = true;  // print the report at process exit (first counted call)
  bool registered = false;
};
// Opens the statistics from the switches (once per model in the engine): the
// union switch and, unless a stream is given in `s.dump` already, the dump
// file the path names, opened once in the process and shared by every model
// it makes (`os::shared_trace`), as every trace is opened (`os::open_trace`:
// the rule for links, another user's FIFO or file in a sticky folder
// refused, the line before waiting for a FIFO's reader). A path that cannot
// take the dump is said once on `err` ("moe: write to <path> failed:
// <reason>") and the run goes on without it; an empty path is no dump. The
// stream opened here belongs to the process: never closed by the caller.
void moe_stats_open(MoeStats& s, const RunSwitches& run, std::FILE* err = stderr);
void moe_stats_open(MoeStats& s, const os::EnvSource& env = os::process_env(), std::FILE* err = stderr);
// After the router: counts (P <= 8) and dumps (2 <= P <= 32) the call; does
// nothing while capturing. Synchronous copies of P x 16 ids.
void moe_stats_record(MoeStats& s, hipStream_t st, const int* topidsb, int layer, int P, int K, int E,
                      bool capturing);
// "moe-union: layers=.. avg_union=.. avg_slots=.. union/slots=..\n", or ""
// when nothing was counted.
std::string moe_union_report(const MoeStats& s);

// ---- the BLAS route's state ----------------------------------------------------------

// Host objects of the BLAS route, created at first use and kept: pinned
// offsets, their event, and with overlap the second stream and its events.
// The expert products are the engine's own kernels, so the library plan
// cache stays empty.
struct MoeLtState {
  int* offsets_host = nullptr;
  hipEvent_t offsets_ready = nullptr;
  hipStream_t side = nullptr;
  hipEvent_t ready[2] = {nullptr, nullptr}, freed[2] = {nullptr, nullptr};
  std::unordered_map<uint64_t, LtPlan> plans;
  bool cmp_done = false;  // comparisons ran (layer 0 of each call)
  std::string last_cmp;   // the comparison lines of the last call
  ~MoeLtState();
};

// ---- the batched layer ---------------------------------------------------------------

struct MoeBatchedBuffers {
  const float* xb = nullptr;  // P x H input rows
  float* routerb = nullptr;   // P x E
  int* topidsb = nullptr;     // P x kTopkSlots
  float* topwb = nullptr;
  int* slot_order = nullptr;  // 256 ints
  void* guvb = nullptr;       // pair buffer
  uint64_t guvb_bytes = 0;
  void* hidb = nullptr;       // P*K x F f32 (or 16-bit activations)
  float* moeaccb = nullptr;   // P x H
  float* yb = nullptr;        // P x H output rows
  float* eyb = nullptr;       // P x H shared-expert rows / rotated input
  float* sgb = nullptr;       // P gate logits
  const float* w4b = nullptr; // P x S inject coefficients (fused write)
  uint16_t* Rb = nullptr;     // P x S x H bf16 streams (fused write)
  int* tokidx = nullptr;
  float* pweight = nullptr;
  int* eoff = nullptr;
  int* pairids = nullptr;     // null with ATOMIC
  MoeTile* tiles = nullptr;   // null with UNTILED or ORDERED
  int* ntiles = nullptr;
  // BLAS route (null unless it can run).
  uint16_t* moexg = nullptr;   // P*K x H bf16
  uint16_t* moewup = nullptr;  // (1 or 2) x 4 x 2F x H bf16
  uint16_t* moewdn = nullptr;  // (1 or 2) x 4 x H x F bf16
  uint16_t* hidb2 = nullptr;   // comparison references
  float* pairs2 = nullptr;
  int* cmpi = nullptr;
};

struct MoeBatchedArgs {
  GemmCtx* gemm = nullptr;  // stream, products, bf16 activation cache (d_xbf16, xbf16_key), f16 scratch (d_xbf16b)
  int layer = 0;
  MoeShape shape;
  int hc_streams = 4;
  int P = 0;
  int cap = 0;               // batch capacity
  bool fuse_hc = false;      // write the hyper-connection streams when the route can
  bool capturing = false;    // a graph is being captured: nothing synchronous
  // Bound weights.
  WeightView router, gate_up, down;
  SharedExpertWeights shared;
  const float* int4_codebook = nullptr;  // -8..7 on the device (i4r); the store's (WeightStore::int4_codebook)
  MoeBatchedBuffers buf;
  RouteSort* rs = nullptr;   // null with HOST_ROUTE or ORDERED
  MoeBatchedSwitches sw;
  MoeStats* stats = nullptr; // diagnostics (may be null)
  MoeLtState* lt = nullptr;  // BLAS route state (required for that route)
  bool prof = false;         // profiler marks through gemm->kprof_mark
  double* host_list_ms = nullptr;  // when given, host-built lists add their router wait and
                                   // bucket-and-copy times (ms) to [0] and [1] ("topk_wait", "bucket+h2d")
  MoePlan* plan_out = nullptr;  // receives the plan taken (tests)
};

// Checks sizes, buffers and bound weights; raises std::runtime_error naming
// the layer for expert dtypes other than q4cp and i4r, for an i4r gate_up
// with another down ("moe_b_v2: unexpected i4r expert shapes") and for shapes
// that do not match.
void moe_batched_validate(const MoeBatchedArgs& a);

// The MoE MLP of P rows. Returns true exactly when the route wrote the
// hyper-connection streams (then the output rows are not written); else the
// output rows hold routed experts plus the gated shared expert.
bool moe_batched_layer(MoeBatchedArgs& a);

// Shared expert of P rows: gate and up into guvb (P rows of F, then P rows of
// F at P*F), SwiGLU into hidb, down into eyb, gate logits into sgb.
void shared_expert_rows(GemmCtx& g, const SharedExpertWeights& w, const float* xb, float* guvb, float* hidb,
                        float* eyb, float* sgb, int P, int F);
// The tail: shared expert, its gated add into sum, copy into yb unless
// sum is yb.
void moe_tail_rows(GemmCtx& g, const SharedExpertWeights& w, const MoeBatchedBuffers& b, float* sum, bool sum_is_yb,
                   int P, int H, int F);

}  // namespace tolvex

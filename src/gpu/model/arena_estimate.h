// The device arena's size: an estimate of the weights and of every buffer the
// model takes from the arena, written as formulas over the model shape, the
// context length and the switches, term by term. The estimate is its own
// arithmetic, not a sum over the buffer plan (model/buffer_plan.h): tests check
// that it covers the plan at the production and miniature shapes.
#pragma once

#include <cstdint>

#include "core/hparams.h"
#include "core/switches.h"
#include "platform/env.h"

namespace tolvex {

class WeightStore;

// The switches the estimate reads, taken from the environment at one moment.
struct ArenaSwitches {
  bool qsa_dense = false, kv_bf16 = false, index_bf16 = false, qsa_wmma = false;
  bool qsa_wmma_btv = false;  // only read when kv_bf16 and qsa_wmma are both set
  bool qsa_wmma6 = false, qsa_union = false;
  bool prefill_unfused = false;
  bool prefill_chunk_set = false;
  int32_t prefill_chunk = 0;
  int32_t tail_slack = 0;     // below 1 counts as 0
  bool kv_paged = false;      // TOLVEX_KV_PAGED non-zero
  int64_t pool_tokens = 0;
  int32_t parallel = 0;
  bool moe_atomic = false, moe_ordered = false, moe_host_route = false, moe_untiled = false,
       moe_fp32_io = false;
  bool moe_lt = false, moe_lt_cmp = false, moe_lt_ovl = false;
  bool moe_q4w_zero = false;  // TOLVEX_MOE_Q4W set, first character '0'
  bool moe_lt_auto = false;   // the bf16 expert route by default past the GEMV route
  int32_t moe_naive_max = 16;  // the GEMV route's largest batch
  bool gdn_nosplit = false, gdn_loop = false, gdn_fused = false, gdn_stream = false,
       gdn_pipe = false;
  int32_t gdn_window_chunks = 4;  // below 2 counts as 1
  bool index_f16 = true, index_score64 = true, index_sel2p = true;  // off only when exactly "0"
  bool index_oldsel = false;
  bool gemm_wmma = false, gemm_no_k64 = false, gemm_rb = false;
  bool gemm_splitk = true;        // off only when exactly "0"
  bool pairs_f16 = true;          // moe_w4_pairs_f16_enabled
  double slack_gb = 4.0;          // never negative or non-finite after reading
  bool slack_set = false;         // TOLVEX_ARENA_SLACK_GB given
  double cap_gb = 95.0;
  int32_t concurrent_chunk = 0;  // conc_prefill_chunk (model/switches.h) when read
};
// The estimate's view of the switch record (its own rules over the values as
// read), with the arena's slack and cap.
ArenaSwitches arena_switches(const Switches& sw);
ArenaSwitches read_arena_switches(const ModelHparams& hp, const os::EnvSource& env = os::process_env());

// Number of terms of the estimate; terms[0] is unused so that term i is
// terms[i].
inline constexpr int kArenaTerms = 29;

struct ArenaEstimate {
  uint64_t terms[kArenaTerms] = {};
  uint64_t total = 0;  // the sum of the terms
  // Derived quantities, kept for the log and the tests.
  int64_t chunk = 0, P = 0, G = 0, m = 0;
  bool paged = false, mtp = false, lt = false, tiled = false;
};

// The estimate in bytes for a store whose device-counted tensors take
// tensor_bytes (each rounded up to 256) and which does or does not hold the
// MTP head. Pure arithmetic.
ArenaEstimate arena_estimate(const ModelHparams& hp, uint64_t tensor_bytes, bool has_mtp_head,
                             int64_t maxctx, const ArenaSwitches& sw);

// Σ up256(nbytes) over the tensors that the estimate counts (every dtype but
// 4, 10 and 11; f16 side vectors included).
uint64_t arena_tensor_bytes(const WeightStore& store);

// The slack when TOLVEX_ARENA_SLACK_GB is not given: 4 GiB, but never more
// than a quarter of the estimate. The production estimate is far above 16 GiB
// and keeps the 4 GiB; a miniature model (tens of MiB of weights) is not made
// to reserve gigabytes of memory it never touches.
double arena_default_slack_gib(uint64_t estimate);

// Estimates, prints, and reserves the arena; ends the process with status 1
// when the reservation fails. Called once, after snapshot_vram_free and
// before weights_upload.
void devarena_reserve(const WeightStore& store, int64_t maxctx);
// The same for a given model shape (the process-wide record above).
void devarena_reserve(const WeightStore& store, int64_t maxctx, const ModelHparams& hp);

}  // namespace tolvex

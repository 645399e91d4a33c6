// The device buffers of GpuModel as one pure plan.
//
// `plan_buffers` turns the model shape, the switches (after the union and
// paging rules), `maxctx` and `maxbatch_cap` into the ordered list of every
// buffer the constructor creates: its tag ("&d_R"), byte size, where it lives
// (arena, pinned host, or a separate tracked allocation), whether it is zeroed,
// which of the two copied sets (W: the batched workspace, Q: per-sequence
// state) it belongs to, and the member it fills. The constructor carves the
// arena from this list in its order. The arena estimate is written separately,
// as the device-memory formulas of its own terms; a test checks that it covers
// the plan at the production and miniature shapes.
//
// Sizes follow the model shape: at the production shape they are the
// production sizes (d_R 40,960 bytes, d_S 36 x 3,145,728 bytes, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "core/switches.h"
#include "platform/env.h"

namespace tolvex {

// Groups in allocation order; the constructor carves one group at a time
// because other set-up steps sit between them.
enum class BufGroup : uint8_t {
  Decode,     // one-token residual and scratch
  GdnState,   // recurrent and convolution state, small gdn weights
  Pad,        // TOLVEX_PAD_BATCH's discarded block
  Batched,    // batched rows, MoE batch buffers, PLE row buffers, position arrays
  Library,    // hipBLASLt workspace and dense LUT tiles
  PageTable,  // d_ptab
  Indexer,
  KvCache,
  QsaDecode,
  MoeDecode,
  Words,      // decode words, M-RoPE dump pair, pinned words
  Ple,
  Head,
  Tail,       // d_ckpt, d_argmax, d_hnorm_mixer
  Mtp,
};

enum class BufPlace : uint8_t {
  Arena,     // carved from the device arena
  Pinned,    // pinned, device-mapped host memory (hipHostMalloc)
  Separate,  // separate tracked device allocations (the route-sort scratch)
};

struct GpuModel;
// Where an entry's pointer goes in a model (null: the piece is taken but kept
// by nobody, or the entry is not carved from the plan).
using BufSlot = void** (*)(GpuModel&);

struct BufSpec {
  std::string tag;  // "&" + member name
  BufSlot slot = nullptr;
  uint64_t bytes = 0;
  BufGroup group = BufGroup::Decode;
  BufPlace place = BufPlace::Arena;
  bool zeroed = false;   // cleared at construction
  bool workspace = false;  // set W
  bool per_seq = false;    // set Q
};

// Everything the plan depends on besides the shape.
struct PlanInputs {
  ModelHparams hp;
  Switches sw;          // after the union rule
  int32_t maxctx = 0;
  int32_t maxbatch_cap = 0;
  bool kv_paged = false;  // after the paging rule
  int32_t pool_pages = 0; // max(pages_per_seq, pages of TOLVEX_KV_POOL_TOKENS)
  bool mtp_on = false;    // head enabled: kv_layers = A + 1 and the MTP group
  bool index_f16 = false; // the f16 indexer copies exist
  bool gemm_k64 = false;  // d_skx exists
  bool pairs_f16 = false; // d_guvb holds f16 elements
  bool mrope_dump = false;
  int64_t pad_batch = 0;  // bytes of the discarded block (only >= 1 acts)
};

// Geometry derived from the inputs (members of GpuModel).
struct KvGeometry {
  int32_t attn_slots = 0;  // A = L / 4
  int32_t gdn_layers = 0;  // G = L - L / 4
  int32_t kv_layers = 0;   // N
  int32_t pages_per_seq = 0;
  int32_t pool_pages = 0;
  int64_t kv_tokens = 0;      // T
  int32_t groups_per_seq = 0; // Z (0 with dense attention)
  int64_t keys_per_slot = 0;  // Y (0 with dense attention)
  int64_t vt_groups = 0;      // only with the transposed-V array
  int64_t ckpt_s_bytes = 0, ckpt_conv_bytes = 0, ckpt_ring_bytes = 0, ckpt_iraw_bytes = 0;
};

KvGeometry kv_geometry(const PlanInputs& in);

// Per-layer and per-row constants shared by the plan and the users of the
// buffers (bytes).
uint64_t gdn_state_bytes(const ModelHparams& hp);       // one layer's recurrent state
uint64_t gdn_conv_state_bytes(const ModelHparams& hp);  // one layer's convolution history
uint64_t ple_ring_bytes(const ModelHparams& hp);        // 9 positions of the residual
uint64_t gdn_split_chunk_bytes(const ModelHparams& hp); // split-scan workspace per 64 rows
// Route-sort scratch for `capacity` pairs: four int arrays and the sort's
// temporary storage of `temp_bytes`.
uint64_t route_sort_bytes(int32_t capacity, uint64_t temp_bytes);

// The ordered buffer list. `route_sort_temp` is the radix sort's temporary
// size for maxbatch_cap * top_k pairs (0 when unknown).
std::vector<BufSpec> plan_buffers(const PlanInputs& in, uint64_t route_sort_temp = 0);

// Sum over the arena entries, each rounded up to the arena's 256-byte step.
uint64_t plan_arena_bytes(const std::vector<BufSpec>& plan);
// Sum over every entry as allocated (arena entries rounded as above).
uint64_t plan_total_bytes(const std::vector<BufSpec>& plan);
// The entry with this tag, or null.
const BufSpec* plan_find(const std::vector<BufSpec>& plan, const std::string& tag);

// The rest of the inputs, given the switch record (after the union rule):
// batch limits, paging rule and pool size, the MTP rule (given whether the
// store holds "mtp.fc_hidden.weight"), the f16 indexer condition, the K64 and
// f16-pair tests, the M-RoPE dump and the pad block. Refusal lines (paging,
// MTP) are appended to `messages` when given.
PlanInputs plan_inputs(const ModelHparams& hp, const Switches& sw, int32_t maxctx, bool has_mtp_tensor,
                       std::string* messages = nullptr);

// The inputs as the constructor would derive them from the environment:
// switches, union rule, batch limits, paging rule and pool size, the MTP rule
// (given whether the store holds "mtp.fc_hidden.weight"), the f16 indexer
// condition, the K64 scratch test, the f16 pair test, the M-RoPE dump and
// the pad block. Refusal lines are appended to `messages` when given.
PlanInputs plan_inputs_from_env(const ModelHparams& hp, int32_t maxctx, bool has_mtp_tensor,
                                const os::EnvSource& env = os::process_env(), std::string* messages = nullptr);



}  // namespace tolvex

// Attention debug hashes (TOLVEX_ATTN_HASH): after a batched sparse-attention
// chunk over the bf16 cache with base > 0, one line of 64-bit digests of what
// the attention read and wrote, so that two runs that should agree (prefill
// and verify of the same tokens, two routes) can be compared line by line.
//
// Digest of a value set: the wrapping sum over its elements of
// mix(index, bits), with mix a 64-bit finaliser of the element's index in
// its enumeration and its bits. A sum does not depend on the order in which
// blocks finish, and moving one value to another index changes it.
// Enumerations: rows of logical positions p, channel c at p * width + c
// (slots 0, 1; the transposed-V places of the same positions enumerate alike,
// so slot 2 equals slot 1 while the groups hold the rows' bits); the queries,
// selection lists and outputs by their offset from the first chunk row used.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

// Digest slots: 0 K rows, 1 V rows, 2 transposed-V places, 3 tail places,
// 4 queries, 5 selection lists, 6 outputs; 7 unused.
constexpr int kAttnHashSlots = 8;

// Grid 2 x (end - start) x 256: bf16 rows of logical positions [start, end)
// (through ptab), or with rows null those positions' places in their groups.
void k_dbg_hash_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* rows,
                            const uint16_t* vt, const int32_t* ptab, int start, int end, uint64_t* slot, int width);
// Grid ceil(count / 256) x 256.
void k_dbg_hash_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* v, int64_t count,
                           uint64_t* slot);
void k_dbg_hash_i32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const int32_t* v,
                           int64_t count, uint64_t* slot);

// The digest buffer, made on first use and kept.
struct AttnHashState {
  uint64_t* d_digest = nullptr;
};

struct AttnHashArgs {
  hipStream_t stream = nullptr;
  int section = 0;  // qsa index a
  int base = 0, P = 0;
  const uint16_t* kc = nullptr;  // bf16 K section
  const uint16_t* vc = nullptr;  // bf16 V section
  const uint16_t* vt = nullptr;  // transposed-V section, or null
  const int32_t* ptab = nullptr;
  int width = 0;                 // values a K/V row
  const float* q = nullptr;      // chunk queries (q_width a row)
  const float* out = nullptr;    // chunk outputs (q_width a row)
  int q_width = 0;
  const int32_t* sel = nullptr;  // chunk selection rows (sel_len a row)
  int sel_len = 0;
  int threshold = 0;             // first sparse position
};

// Digests the chunk, synchronises the stream, prints the "[ahash]" line on
// standard error and returns it; base 0 prints nothing and returns "".
std::string attn_hash(AttnHashState& st, const AttnHashArgs& a);

}  // namespace tolvex

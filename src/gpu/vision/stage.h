// Image staging for a request: checks that the prompt's image runs, the
// grids and the patch arrays agree, computes the embedding rows of every image
// whose tokens still have to be prefilled (the tower's forward, or the rows of
// TOLVEX_VISION_EMBEDS_NPY for testing), places them in the sequence's row
// buffer and records which row replaces which prompt position; the prefill
// then injects them chunk by chunk (model/img_inject.h).
#pragma once

#include <cstdint>
#include <vector>

#include "model/seq_state.h"
#include "platform/env.h"

namespace tolvex {

struct GpuModel;

// False (after one "vision: ..." line on standard error) when the request's
// images cannot be staged. first_new: prompt tokens already in the KV cache.
bool stage_vision(GpuModel& m, const std::vector<int32_t>& prompt, const std::vector<MropeTriple>& grids,
                  const std::vector<std::vector<float>>& patches, int first_new,
                  const os::EnvSource& env = os::process_env());

// Room for `need` rows in the sequence's row buffer: a new buffer of
// max(4096, need) rows when it holds fewer, the first `used` rows copied over.
void stage_rows_reserve(GpuModel& m, int64_t used, int64_t need);

// FNV-1a 64 over the bytes of every patch array in order; 0 without arrays.
uint64_t vision_patch_hash(const std::vector<std::vector<float>>& patches);

}  // namespace tolvex

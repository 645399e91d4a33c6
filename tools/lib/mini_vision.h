// A miniature vision tower: every tensor of the tower for the vit_ sizes of a
// shape, with deterministic random bf16 values, as a weight container and as
// the equivalent mmproj GGUF file (same values, so both load to the same
// tower), plus random patch rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "zrw_writer.h"

namespace tolvex::tools {

struct TowerTensor {
  std::string name;             // internal name ("visual....")
  std::vector<uint64_t> dims;   // outermost first: {rows, cols} or {n}
  std::vector<float> values;    // bf16-representable
};

// In upload order. Matrices have unit gain (uniform, variance 1 / cols),
// norm weights sit near 1, biases and the position table are small.
std::vector<TowerTensor> mini_tower_tensors(const ModelHparams& hp, uint64_t seed);

// The tensors as bf16 container entries.
void add_mini_tower(ZrwWriter& w, const ModelHparams& hp, uint64_t seed);

// The same tower as an mmproj GGUF (clip / qwen3vl_merger metadata, tensors
// of ggml type `type`: F32, F16 or BF16).
void write_mini_tower_gguf(const std::string& path, const ModelHparams& hp, uint64_t seed, uint32_t type = 0);

// P patch rows of 1,536 values in [-1, 1).
std::vector<float> mini_patches(int64_t P, uint64_t seed);

}  // namespace tolvex::tools

// Conversion of an mmproj GGUF file (a clip / qwen3vl_merger projector) into
// bf16 tensors of a weight store under the tower's internal names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vision/vision_tower.h"
#include "weights/gguf.h"

namespace tolvex {

class WeightStore;

namespace gguf_map {

// One entry of the name map: a matrix (rows x cols) or a vector (rows, cols 0).
struct MapEntry {
  std::string internal;
  std::string gguf;
  int64_t rows = 0;
  int64_t cols = 0;  // 0: a vector of `rows` values
};

// Every tensor of the tower but the joined patch embedding, in conversion
// order: patch bias, position table, the blocks, the merger.
std::vector<MapEntry> name_map(const VitDims& d);

// The internal tensor names in upload order (3 + 12 * layers + 6 of them).
std::vector<std::string> upload_names(const VitDims& d);

// The threads a conversion of n rows starts on a machine with `processors`
// processors: each range [begin, end) runs on its own thread; one range
// {0, n} with `inline_run` set means the calling thread does all of it.
struct Split {
  bool inline_run = true;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};
Split parallel_split(int64_t n, int64_t grain, unsigned processors);

// Runs body(begin, end) over [0, n) as parallel_split says (with the OS's
// processor count). An exception of a worker's body reaches the caller (the
// first one, after every worker has ended).
void parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body, int64_t grain);

// All rows of a GGUF tensor as f32, row-major (ne0 values per row).
std::vector<float> rows_f32(const gguf::Tensor& t);

// bf16 of one f32: NaN -> 0x7FC0, else round to nearest even (overflow to infinity).
uint16_t bf16_round(float f);

// Adds the values as a bf16 tensor of the given shape (1 to 4 dims); raises
// "gguf_map: NAME: bf16 shape mismatch" when the shape does not hold them.
void put_bf16(WeightStore& store, const std::string& name, const std::vector<float>& values,
              const std::vector<int64_t>& shape);

// Checks the metadata against the dims, converts every tensor into the store;
// returns the number of tensors added.
size_t load_mmproj(const gguf::File& f, WeightStore& store, const VitDims& d);

}  // namespace gguf_map
}  // namespace tolvex

// The PLE n-gram table description (`PleTable`, member `ple` of GpuModel),
// with where the PLE row readers take the rows from. Filled once by the
// constructor, before any reader thread exists.
#pragma once

#include <cstdint>
#include <string>

#include "weights/container.h"

namespace tolvex {

class WeightStore;
struct AsyncFile;

struct PleTable {
  int64_t mult[3] = {0, 0, 0};  // hash multipliers
  int64_t mod[16] = {};         // rows of each n-gram head
  int64_t off[16] = {};         // first table row of each head
  const TensorInfo* table = nullptr;  // "layers.1.ple.ngram_embedding.weight"
  float scale = 1.0f;           // fp8 tables: the f32 stored after the elements
  bool iq4nl = false;           // IQ4_NL rows (dtype 11)
  bool disk = false;            // rows are read from the store's table file, not the mapping
  int64_t file_offset = 0;      // byte offset of the table's data in that file
};

// Fills `ple` from the store and decides where the rows are read from
// (reopening `file` on an overlay that holds the table). Raises
// std::runtime_error for a missing tensor, for parameter tensors or a table
// too small for what is read from them, for a head of no rows and for a head
// that reaches past the table's rows. `log` receives the lines to print.
void ple_table_setup(const WeightStore& store, PleTable& ple, AsyncFile& file, std::string& log);

}  // namespace tolvex

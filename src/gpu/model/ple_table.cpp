#include "model/ple_table.h"

#include <cstring>
#include <stdexcept>

#include "weights/async_file.h"

namespace tolvex {


namespace {

[[noreturn]] void bad_table(const std::string& what) {
  throw std::runtime_error("PLE n-gram table: " + what);
}

// Copies the first `bytes` bytes of a parameter tensor, refusing a shorter one.
void copy_param(const WeightStore& store, const char* name, void* dst, uint64_t bytes) {
  const TensorInfo& t = store.tensor(name);
  if (t.nbytes < bytes || !t.data)
    bad_table(std::string(name) + " holds " + std::to_string(t.nbytes) + " bytes, " + std::to_string(bytes) +
              " needed");
  std::memcpy(dst, t.data, bytes);
}

}  // namespace

void ple_table_setup(const WeightStore& store, PleTable& ple, AsyncFile& file, std::string& log) {
  ple.iq4nl = false;
  ple.disk = false;
  ple.file_offset = 0;
  copy_param(store, "layers.1.ple.ple_embedding.layer_multipliers", ple.mult, sizeof ple.mult);
  copy_param(store, "layers.1.ple.ple_embedding.ngram_heads_vocab_sizes", ple.mod, sizeof ple.mod);
  copy_param(store, "layers.1.ple.ple_embedding.ngram_heads_offsets", ple.off, sizeof ple.off);

  auto it = store.tensors.find("layers.1.ple.ngram_embedding.weight");
  if (it == store.tensors.end())
    throw std::runtime_error(
        "PLE n-gram table (layers.1.ple.ngram_embedding.weight) not found: zrw v2 keeps it in a separate file "
        "\xE2\x80\x94 set NGRAM_FILE (tolvex: pass that .zrw as an overlay)");
  const TensorInfo& t = it->second;
  ple.table = &t;
  ple.iq4nl = t.dtype == kDtypeIq4nl;

  // Every head's rows must lie inside the table: the row readers index it
  // with (v mod size) + offset and never check again.
  const uint64_t cols = t.ndim ? t.dims[t.ndim - 1] : 1;
  const uint64_t rows = cols ? tensor_count(t) / cols : 0;
  for (int j = 0; j < 16; ++j) {
    if (ple.mod[j] <= 0) bad_table("head " + std::to_string(j) + " has " + std::to_string(ple.mod[j]) + " rows");
    if (ple.off[j] < 0 || uint64_t(ple.off[j]) > rows || uint64_t(ple.mod[j]) > rows - uint64_t(ple.off[j]))
      bad_table("head " + std::to_string(j) + " (offset " + std::to_string(ple.off[j]) + ", " +
                std::to_string(ple.mod[j]) + " rows) reaches past the table's " + std::to_string(rows) + " rows");
  }

  if (ple.iq4nl) {
    // IQ4_NL rows carry their own scales and are always read from the mapping.
    if (cols % 32 != 0) bad_table("IQ4_NL rows of " + std::to_string(cols) + " values are not whole blocks");
    if (t.nbytes < rows * (cols / 32) * 18) bad_table("IQ4_NL table smaller than its rows");
    return;
  }
  // fp8: one byte per element, then the f32 scale.
  const uint64_t n = tensor_count(t);
  if (t.nbytes < n + 4) bad_table("fp8 table of " + std::to_string(t.nbytes) + " bytes has no scale after its " +
                                  std::to_string(n) + " elements");
  std::memcpy(&ple.scale, t.data + n, 4);

  for (size_t i = 0; i < store.files.size(); ++i) {
    const MappedFile& f = store.files[i];
    if (t.data < f.base || t.data >= f.base + f.size) continue;
    if (i != 0) {
      file.open(f.path);
      log += "ple: n-gram table from " + f.path + "\n";
    }
    if (file.is_open()) {
      ple.file_offset = int64_t(t.data - f.base);
      ple.disk = true;
    }
    break;
  }
}

}  // namespace tolvex

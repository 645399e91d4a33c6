// Writer of .zrw weight containers for tests and tools: base files, overlays,
// duplicate names, v2 tensors with their ".suh"/".svh" side vectors, and
// deliberately odd layouts (unaligned data, gaps) for loader tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quantise.h"

namespace tolvex::tools {

struct ZrwEntry {
  std::string name;  // up to 96 bytes; exactly 96 leaves no terminator
  uint32_t dtype = 0;
  std::vector<uint64_t> dims;  // 1 to 4, outermost first
  Bytes bytes;
};

class ZrwWriter {
 public:
  // Data offsets are rounded up to `align` (1 means packed back to back);
  // `gap` extra bytes go before every tensor's data.
  explicit ZrwWriter(uint64_t align = 64, uint64_t gap = 0) : align_(align ? align : 1), gap_(gap) {}

  // Appends one directory entry (names may repeat).
  void add(std::string name, uint32_t dtype, std::vector<uint64_t> dims, Bytes bytes);
  // bf16 / f32 tensors from float data.
  void add_bf16(std::string name, std::vector<uint64_t> dims, const std::vector<float>& x);
  void add_f32(std::string name, std::vector<uint64_t> dims, const std::vector<float>& x);
  // An ht (16) or i4r (23) tensor and its f16 side vectors: su has the last
  // dim's length, sv the second-to-last's; named after the tensor without a
  // final ".weight" plus ".suh" / ".svh".
  void add_v2(std::string name, uint32_t dtype, std::vector<uint64_t> dims, Bytes payload,
              const std::vector<float>& su, const std::vector<float>& sv);

  // The whole file in memory, and written to path (throws on failure).
  Bytes build() const;
  void write(const std::string& path) const;

  const std::vector<ZrwEntry>& entries() const { return entries_; }

 private:
  uint64_t align_;
  uint64_t gap_;
  std::vector<ZrwEntry> entries_;
};

// Writes raw bytes to a file (throws std::runtime_error on failure).
void write_file(const std::string& path, const Bytes& bytes);

// Side-vector base name: the tensor name without a final ".weight" (only for
// names longer than 7 characters).
std::string v2_base_name(const std::string& name);

}  // namespace tolvex::tools

// A small GGUF writer for tests and tools (the published format, version 3 by
// default): metadata of every value type, arrays, duplicate keys, alignment,
// tensors of any type id with their data placed at aligned offsets, and shard
// sets. Raw entries allow malformed files to be built on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::tools {

class GgufWriter {
 public:
  uint32_t version = 3;
  uint32_t magic = 0x46554747u;  // "GGUF"

  // Scalars, one per GGUF value type. Keys may repeat (written in order).
  void add_u8(const std::string& key, uint8_t v);
  void add_i8(const std::string& key, int8_t v);
  void add_u16(const std::string& key, uint16_t v);
  void add_i16(const std::string& key, int16_t v);
  void add_u32(const std::string& key, uint32_t v);
  void add_i32(const std::string& key, int32_t v);
  void add_f32(const std::string& key, float v);
  void add_bool(const std::string& key, bool v);
  void add_str(const std::string& key, const std::string& v);
  void add_u64(const std::string& key, uint64_t v);
  void add_i64(const std::string& key, int64_t v);
  void add_f64(const std::string& key, double v);

  // Arrays: integer element types (0-5, 7, 10, 11) take their values from
  // `ints` (truncated to the element width), float types (6, 12) from `reals`.
  void add_array_int(const std::string& key, uint32_t elem_type, const std::vector<int64_t>& ints);
  void add_array_real(const std::string& key, uint32_t elem_type, const std::vector<double>& reals);
  void add_array_str(const std::string& key, const std::vector<std::string>& v);

  // A key/value entry written as: key, u32 type, then `payload` verbatim.
  void add_raw_kv(const std::string& key, uint32_t type, const std::vector<uint8_t>& payload);

  // A tensor with its data. `dims` are innermost first and written as given
  // (any count). When data is empty, gguf_tensor_bytes zero bytes are written.
  void add_tensor(const std::string& name, uint32_t type, const std::vector<uint64_t>& dims,
                  std::vector<uint8_t> data = {});
  // A description only, with an explicit offset from the data start and no data.
  void add_tensor_desc(const std::string& name, uint32_t type, const std::vector<uint64_t>& dims,
                       uint64_t offset);

  // The alignment the reader will use: "general.alignment" (last integer entry)
  // when positive, else 32.
  uint64_t alignment() const;

  std::vector<uint8_t> build() const;
  void write(const std::string& path) const;

 private:
  struct Kv {
    std::string key;
    uint32_t type;
    std::vector<uint8_t> payload;
    int64_t integer;  // for the alignment lookup
  };
  struct Tensor {
    std::string name;
    uint32_t type;
    std::vector<uint64_t> dims;
    std::vector<uint8_t> data;
    std::optional<uint64_t> offset;
  };
  void add_scalar(const std::string& key, uint32_t type, const void* p, size_t n, int64_t integer);
  std::vector<Kv> kvs_;
  std::vector<Tensor> tensors_;
};

// Byte size of a tensor of an accepted type id: whole blocks of the element
// count (0 for a type the reader refuses).
uint64_t gguf_tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims);

// Shard file name: prefix + "%05d-of-%05d.gguf".
std::string gguf_shard_name(const std::string& prefix, int index_from_1, int count);

// Round-to-nearest-even f32 -> IEEE half (NaN stays NaN, overflow to infinity).
uint16_t f32_to_half(float f);

// Encodes n floats as a tensor's bytes for F32, F16, BF16 and Q8_0 (whole
// blocks; n a multiple of 32 for Q8_0). Throws for other types.
std::vector<uint8_t> gguf_encode(uint32_t type, const float* x, uint64_t n);

// Random valid bytes for n elements of any accepted type, deterministic from
// the seed: every f16 scale or minimum inside a block is finite and moderate.
std::vector<uint8_t> gguf_random_data(uint32_t type, uint64_t n, uint64_t seed);

}  // namespace tolvex::tools

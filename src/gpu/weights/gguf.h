// GGUF file reader: one file or a shard set ("<prefix>NNNNN-of-MMMMM.gguf"),
// mapped read-only, with tensors by name (pointers into the mappings) and
// metadata by key. Versions 2 and later are read the same way. Every read of
// the header, the key/value table and the tensor descriptions is bounds-checked
// against the mapping; a finished File is immutable and may be read by several
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvex::gguf {

// GGUF metadata value types.
enum ValueType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6,
  kBool = 7, kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// ggml tensor type ids the engine names or decodes.
enum TensorType : uint32_t {
  kTypeF32 = 0, kTypeF16 = 1, kTypeQ4_0 = 2, kTypeQ4_1 = 3, kTypeQ5_0 = 6,
  kTypeQ5_1 = 7, kTypeQ8_0 = 8, kTypeQ2_K = 10, kTypeQ3_K = 11, kTypeQ4_K = 12,
  kTypeQ5_K = 13, kTypeQ6_K = 14, kTypeIQ4_NL = 20, kTypeIQ4_XS = 23,
  kTypeI8 = 24, kTypeI16 = 25, kTypeI32 = 26, kTypeI64 = 27, kTypeF64 = 28,
  kTypeBF16 = 30,
};

// Elements per block and bytes per block of an accepted type id; false for an
// id the reader refuses.
bool type_block(uint32_t type, uint32_t* block, uint32_t* bytes);

struct Tensor {
  std::string name;
  uint32_t type = 0;                   // ggml type id
  uint32_t n_dims = 0;                 // 0 to 4
  uint64_t ne[4] = {1, 1, 1, 1};       // innermost first; ne[0] is the row length
  const uint8_t* data = nullptr;       // first byte inside its shard's view
  uint64_t nbytes = 0;                 // whole blocks of ne[0]*ne[1]*ne[2]*ne[3] elements
  int32_t shard = 0;
  uint64_t offset = 0;                 // from the start of the shard file

  // Bytes of one row of ne[0] elements; throws "gguf: row size not
  // block-aligned" for an unaccepted type or a row of partial blocks.
  uint64_t row_bytes() const;
};

struct Value {
  uint32_t type = 0;  // for an array: the element type
  bool is_array = false;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<int64_t> integer_array;
  std::vector<double> real_array;
  std::vector<std::string> text_array;
};

struct Shard {
  const uint8_t* base = nullptr;  // read-only view of the whole file
  uint64_t size = 0;
  std::string path;
};

// {current position, end of the view}.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
};

// A length-prefixed string; throws "gguf: truncated header" / "gguf: truncated string".
std::string read_str(Cursor& c);
// One scalar of value type `type` into v; type 8 reads into v.text, or skips the
// string when want_text is false. Throws "gguf: bad kv type N" for 9 and above 12.
void read_value(Cursor& c, uint32_t type, Value& v, bool want_text = true);

struct File {
  std::vector<Shard> shards;
  std::unordered_map<std::string, Tensor> tensors;
  std::vector<std::string> tensor_order;
  std::unordered_map<std::string, Value> metadata;

  // Opens path (or the whole shard set it names); throws std::runtime_error
  // ("gguf: ...") and releases whatever it had mapped.
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string arch() const;
  std::string get_str(const std::string& key, const std::string& def) const;
  int64_t get_num(const std::string& key, int64_t def) const;
  const Tensor& tensor(const std::string& name) const;

  void open(const std::string& path);
  void parse(const std::string& path, int shard_index);

 private:
  void release();
};

// The paths a GGUF path stands for: the path alone, or every shard of the set
// when it ends in "NNNNN-of-MMMMM.gguf" (empty for a count of 0 or less).
std::vector<std::string> shard_paths(const std::string& path);

}  // namespace tolvex::gguf

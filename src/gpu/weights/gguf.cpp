#include "weights/gguf.h"

#include "platform/file_io.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tolvex::gguf {

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Read-only view of a whole file; the file is closed at once, the view keeps
// the data. Null on any failure (an empty file cannot be mapped).
const uint8_t* map_view(const std::string& path, uint64_t size) {
  os::File f;
  if (!os::open_read(path, os::ReadMode::buffered, f)) return nullptr;
  const uint8_t* base = os::map_readonly(f, size);
  f.close();
  return base;
}

void unmap_view(const uint8_t* base, uint64_t size) {
  if (base) os::unmap(base, size);
}

uint64_t left(const Cursor& c) { return uint64_t(c.end - c.p); }

template <class T>
T take(Cursor& c) {
  if (left(c) < sizeof(T)) fail("gguf: truncated header");
  T v;
  std::memcpy(&v, c.p, sizeof(T));  // the file is little-endian, like the host
  c.p += sizeof(T);
  return v;
}

// Byte size of one scalar of a fixed-size value type; 0 for string, array and
// unknown types.
uint64_t scalar_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

bool valid_scalar_type(uint32_t type) { return type <= kF64 && type != kArray; }

}  // namespace

bool type_block(uint32_t type, uint32_t* block, uint32_t* bytes) {
  struct B { uint32_t block, bytes; };
  static constexpr B kTable[31] = {
      {1, 4},    {1, 2},    {32, 18},  {32, 20},  {0, 0},    {0, 0},    {32, 22},  {32, 24},
      {32, 34},  {0, 0},    {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {0, 0},
      {0, 0},    {0, 0},    {0, 0},    {0, 0},    {32, 18},  {0, 0},    {0, 0},    {256, 136},
      {1, 1},    {1, 2},    {1, 4},    {1, 8},    {1, 8},    {0, 0},    {1, 2},
  };
  if (type > 30 || kTable[type].block == 0) return false;
  *block = kTable[type].block;
  *bytes = kTable[type].bytes;
  return true;
}

uint64_t Tensor::row_bytes() const {
  uint32_t block = 0, bytes = 0;
  if (!type_block(type, &block, &bytes) || ne[0] % block != 0)
    fail("gguf: row size not block-aligned");
  // A row of a tensor with an empty dimension is not bounded by the file, so
  // its size may still wrap: such a row has no usable size either.
  uint64_t r;
  if (__builtin_mul_overflow(ne[0] / block, uint64_t(bytes), &r)) fail("gguf: row size not block-aligned");
  return r;
}

std::string read_str(Cursor& c) {
  const uint64_t len = take<uint64_t>(c);
  if (len > left(c)) fail("gguf: truncated string");
  std::string s(reinterpret_cast<const char*>(c.p), size_t(len));
  c.p += len;
  return s;
}

void read_value(Cursor& c, uint32_t type, Value& v, bool want_text) {
  if (!valid_scalar_type(type)) fail("gguf: bad kv type " + std::to_string(type));
  switch (type) {
    case kU8: v.integer = take<uint8_t>(c); break;
    case kI8: v.integer = take<int8_t>(c); break;
    case kU16: v.integer = take<uint16_t>(c); break;
    case kI16: v.integer = take<int16_t>(c); break;
    case kU32: v.integer = take<uint32_t>(c); break;
    case kI32: v.integer = take<int32_t>(c); break;
    case kBool: v.integer = take<uint8_t>(c); break;
    case kU64: v.integer = int64_t(take<uint64_t>(c)); break;  // bits kept; above 2^63-1 reads negative
    case kI64: v.integer = take<int64_t>(c); break;
    case kF32: v.real = double(take<float>(c)); break;
    case kF64: v.real = take<double>(c); break;
    case kString: {
      std::string s = read_str(c);
      if (want_text) v.text = std::move(s);
      break;
    }
  }
}

std::vector<std::string> shard_paths(const std::string& path) {
  std::vector<std::string> out{path};
  const size_t p = path.rfind("-of-");
  if (p == std::string::npos || p < 6 || path.size() != p + 14) return out;
  if (path.compare(path.size() - 5, 5, ".gguf") != 0) return out;
  // The count: leading characters of the 5 after "-of-", read as a signed
  // decimal (0 when they start with no digits). The 5 characters before "-of-"
  // are not looked at: naming any shard opens the whole set from shard 1.
  const std::string count_text = path.substr(p + 4, 5);
  const long n = std::strtol(count_text.c_str(), nullptr, 10);
  const std::string prefix = path.substr(0, p - 5);
  out.clear();
  char buf[32];
  for (long i = 1; i <= n; ++i) {
    std::snprintf(buf, sizeof buf, "%05d-of-%05d.gguf", int(i), int(n));
    out.push_back(prefix + buf);
  }
  return out;
}

File::File(const std::string& path) {
  try {
    open(path);
  } catch (...) {
    // The destructor does not run for a failed constructor: release the views
    // of the shards mapped so far here.
    release();
    throw;
  }
}

File::~File() { release(); }

void File::release() {
  for (Shard& s : shards) unmap_view(s.base, s.size);
  shards.clear();
  tensors.clear();
  tensor_order.clear();
  metadata.clear();
}

void File::open(const std::string& path) {
  const std::vector<std::string> paths = shard_paths(path);
  for (size_t i = 0; i < paths.size(); ++i) parse(paths[i], int(i));
}

void File::parse(const std::string& path, int shard_index) {
  os::FileStatus st;
  if (!os::file_status(path, st)) fail("gguf: stat " + path);
  const uint64_t size = st.size;
  const uint8_t* base = map_view(path, size);
  if (!base) fail("gguf: map " + path);
  shards.push_back(Shard{base, size, path});

  Cursor c{base, base + size};
  uint32_t magic = 0;
  if (size >= 4) std::memcpy(&magic, base, 4);
  if (size < 4 || magic != 0x46554747u) fail("gguf: bad magic " + path);
  if (size < 8) fail("gguf: truncated header");
  c.p += 4;
  const uint32_t version = take<uint32_t>(c);
  if (version < 2) fail("gguf: version < 2 unsupported");
  const uint64_t n_tensors = take<uint64_t>(c);
  const uint64_t n_kv = take<uint64_t>(c);

  for (uint64_t k = 0; k < n_kv; ++k) {
    std::string key = read_str(c);
    Value v;
    v.type = take<uint32_t>(c);
    if (v.type == kArray) {
      v.is_array = true;
      v.type = take<uint32_t>(c);
      const uint64_t count = take<uint64_t>(c);
      if (count > 0) {
        if (v.type == kString) {
          // Each element reads at least its 8-byte length, so the loop ends
          // within the view even for a forged count.
          for (uint64_t i = 0; i < count; ++i) v.text_array.push_back(read_str(c));
        } else {
          if (!valid_scalar_type(v.type)) fail("gguf: bad kv type " + std::to_string(v.type));
          // A count whose elements cannot fit fails here, as the element read
          // that runs off the end would, before anything is allocated for it.
          const uint64_t es = scalar_size(v.type);
          if (count > left(c) / es) fail("gguf: truncated header");
          const bool real = v.type == kF32 || v.type == kF64;
          if (real) v.real_array.reserve(size_t(count)); else v.integer_array.reserve(size_t(count));
          Value e;
          for (uint64_t i = 0; i < count; ++i) {
            read_value(c, v.type, e);
            if (real) v.real_array.push_back(e.real); else v.integer_array.push_back(e.integer);
          }
        }
      }
    } else {
      read_value(c, v.type, v);
    }
    if (shard_index == 0) {
      metadata.insert_or_assign(std::move(key), std::move(v));  // the later entry wins
    } else {
      metadata.try_emplace(std::move(key), std::move(v));  // the first shard wins
    }
  }

  uint64_t alignment = 32;
  if (auto it = metadata.find("general.alignment"); it != metadata.end() && it->second.integer > 0)
    alignment = uint64_t(it->second.integer);

  std::vector<Tensor> descs;
  for (uint64_t t = 0; t < n_tensors; ++t) {
    Tensor d;
    d.name = read_str(c);
    d.n_dims = take<uint32_t>(c);
    if (d.n_dims > 4) fail("gguf: nd > 4 for " + d.name);
    for (uint32_t i = 0; i < d.n_dims; ++i) d.ne[i] = take<uint64_t>(c);
    d.type = take<uint32_t>(c);
    d.offset = take<uint64_t>(c);  // relative to the data start until checked
    d.shard = shard_index;
    descs.push_back(std::move(d));
  }

  // Data start: the cursor's offset rounded up to the alignment (which need not
  // be a power of two), without the (offset + alignment - 1) form that a forged
  // alignment could wrap; a start that cannot be represented fails every tensor.
  const uint64_t here = uint64_t(c.p - base);
  const uint64_t rem = here % alignment;
  uint64_t data_start = here;
  bool start_wrapped = rem != 0 && __builtin_add_overflow(here, alignment - rem, &data_start);

  for (Tensor& d : descs) {
    uint32_t block = 0, bpb = 0;
    if (!type_block(d.type, &block, &bpb)) fail("gguf: unsupported type for " + d.name);
    // Element count and byte size with overflow checks: a size that wraps
    // cannot lie inside the file.
    uint64_t count = 1;
    bool wrapped = start_wrapped;
    const bool empty = d.ne[0] == 0 || d.ne[1] == 0 || d.ne[2] == 0 || d.ne[3] == 0;
    if (empty) {
      count = 0;
    } else {
      for (int i = 0; i < 4; ++i) wrapped |= __builtin_mul_overflow(count, d.ne[i], &count);
    }
    uint64_t nbytes = 0, offset = 0, end = 0;
    wrapped |= __builtin_mul_overflow(count / block, uint64_t(bpb), &nbytes);
    wrapped |= __builtin_add_overflow(data_start, d.offset, &offset);
    wrapped |= __builtin_add_overflow(offset, nbytes, &end);
    if (wrapped || end > size) fail("gguf: tensor past EOF: " + d.name);
    d.nbytes = nbytes;
    d.offset = offset;
    d.data = base + offset;
    if (tensors.count(d.name)) fail("gguf: duplicate " + d.name);
    tensor_order.push_back(d.name);
    std::string name = d.name;
    tensors.emplace(std::move(name), std::move(d));
  }
}

std::string File::arch() const { return get_str("general.architecture", std::string()); }

std::string File::get_str(const std::string& key, const std::string& def) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.is_array || it->second.type != kString) return def;
  return it->second.text;
}

int64_t File::get_num(const std::string& key, int64_t def) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.is_array) return def;
  const Value& v = it->second;
  if (v.type == kF32 || v.type == kF64) {
    // Truncation toward zero. A NaN has no integer value; magnitudes beyond the
    // 64-bit range saturate instead of overflowing the conversion.
    const double r = std::trunc(v.real);
    if (std::isnan(r)) return def;
    if (r >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (r < -0x1p63) return std::numeric_limits<int64_t>::min();
    return int64_t(r);
  }
  return v.integer;
}

const Tensor& File::tensor(const std::string& name) const {
  auto it = tensors.find(name);
  if (it == tensors.end()) fail("gguf: missing tensor " + name);
  return it->second;
}

}  // namespace tolvex::gguf

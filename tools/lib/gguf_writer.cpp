/*
 * Assembles GGUF files in memory and supplies encoded or random tensor bytes to put in them. The
 * add methods queue entries in call order, with metadata values already serialised, and nothing is
 * laid out until build() runs. build() first fixes the data offsets, then emits header, metadata,
 * tensor descriptions and padded data; write() stores that result. Because build() is const and
 * reads magic, version and the queues afresh, it can be called again after more entries are added.
 */
#include "gguf_writer.h"

#include "weights/gguf.h"
#include "weights/scalar.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tolvex::tools {

namespace {

// Appends the value in host byte order, which matches GGUF's little-endian layout on a
// little-endian host. Callers spell out T, because the argument's own type, such as size_t, must
// not decide the width in the file.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// A 64-bit length and then the bytes, with no terminator, so embedded zeros survive.
void put_str(std::vector<uint8_t>& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Bool counts as a one-byte integer here. Floats, strings and nested arrays throw.
size_t int_width(uint32_t type) {
  switch (type) {
    case gguf::kU8: case gguf::kI8: case gguf::kBool: return 1;
    case gguf::kU16: case gguf::kI16: return 2;
    case gguf::kU32: case gguf::kI32: return 4;
    case gguf::kU64: case gguf::kI64: return 8;
    default: throw std::invalid_argument("gguf writer: not an integer type " + std::to_string(type));
  }
}

// With 70 bytes and an alignment of 32 the remainder is 6, so 26 zeros bring the size to 96. The
// alignment must not be 0, which alignment() ensures.
void pad_to(std::vector<uint8_t>& out, uint64_t align) {
  const uint64_t rem = out.size() % align;
  if (rem) out.resize(out.size() + (align - rem), 0);
}

}  // namespace

// The integer argument is a second copy of the value that never reaches the file; alignment()
// reads it so that it need not decode the payload.
void GgufWriter::add_scalar(const std::string& key, uint32_t type, const void* p, size_t n, int64_t integer) {
  Kv kv{key, type, {}, integer};
  kv.payload.resize(n);
  std::memcpy(kv.payload.data(), p, n);
  kvs_.push_back(std::move(kv));
}

void GgufWriter::add_u8(const std::string& k, uint8_t v) { add_scalar(k, gguf::kU8, &v, 1, v); }
void GgufWriter::add_i8(const std::string& k, int8_t v) { add_scalar(k, gguf::kI8, &v, 1, v); }
void GgufWriter::add_u16(const std::string& k, uint16_t v) { add_scalar(k, gguf::kU16, &v, 2, v); }
void GgufWriter::add_i16(const std::string& k, int16_t v) { add_scalar(k, gguf::kI16, &v, 2, v); }
void GgufWriter::add_u32(const std::string& k, uint32_t v) { add_scalar(k, gguf::kU32, &v, 4, v); }
void GgufWriter::add_i32(const std::string& k, int32_t v) { add_scalar(k, gguf::kI32, &v, 4, v); }
// Floats pass 0 as the integer, so a float entry named general.alignment counts as not positive
// and gives the default of 32.
void GgufWriter::add_f32(const std::string& k, float v) { add_scalar(k, gguf::kF32, &v, 4, 0); }
void GgufWriter::add_bool(const std::string& k, bool v) {
  const uint8_t b = v ? 1 : 0;
  add_scalar(k, gguf::kBool, &b, 1, b);
}
// Values from 2^63 up turn negative in the integer copy, while the payload keeps all 64 bits.
void GgufWriter::add_u64(const std::string& k, uint64_t v) { add_scalar(k, gguf::kU64, &v, 8, int64_t(v)); }
void GgufWriter::add_i64(const std::string& k, int64_t v) { add_scalar(k, gguf::kI64, &v, 8, v); }
void GgufWriter::add_f64(const std::string& k, double v) { add_scalar(k, gguf::kF64, &v, 8, 0); }
void GgufWriter::add_str(const std::string& k, const std::string& v) {
  Kv kv{k, gguf::kString, {}, 0};
  put_str(kv.payload, v);
  kvs_.push_back(std::move(kv));
}

// The payload is element type, element count, then the elements. The width is looked up first, so
// a bad type throws before anything is queued.
void GgufWriter::add_array_int(const std::string& key, uint32_t elem_type, const std::vector<int64_t>& ints) {
  const size_t w = int_width(elem_type);
  Kv kv{key, gguf::kArray, {}, 0};
  put<uint32_t>(kv.payload, elem_type);
  put<uint64_t>(kv.payload, ints.size());
  for (int64_t v : ints) {
    const uint64_t u = uint64_t(v);
    // Emits the low w bytes, lowest first, whatever the host order. As kU8, 300 becomes 44; as
    // kI16, -1 becomes FF FF.
    for (size_t i = 0; i < w; ++i) kv.payload.push_back(uint8_t(u >> (8 * i)));
  }
  kvs_.push_back(std::move(kv));
}

void GgufWriter::add_array_real(const std::string& key, uint32_t elem_type, const std::vector<double>& reals) {
  if (elem_type != gguf::kF32 && elem_type != gguf::kF64)
    throw std::invalid_argument("gguf writer: not a float type " + std::to_string(elem_type));
  Kv kv{key, gguf::kArray, {}, 0};
  put<uint32_t>(kv.payload, elem_type);
  put<uint64_t>(kv.payload, reals.size());
  for (double v : reals) {
    if (elem_type == gguf::kF32) put<float>(kv.payload, float(v)); else put<double>(kv.payload, v);
  }
  kvs_.push_back(std::move(kv));
}

// The elements have no common stride: each carries its own length in front, as a plain string
// value does.
void GgufWriter::add_array_str(const std::string& key, const std::vector<std::string>& v) {
  Kv kv{key, gguf::kArray, {}, 0};
  put<uint32_t>(kv.payload, gguf::kString);
  put<uint64_t>(kv.payload, v.size());
  for (const auto& s : v) put_str(kv.payload, s);
  kvs_.push_back(std::move(kv));
}

// Neither the type nor the payload is checked against the other. The integer copy is 0, so a raw
// general.alignment entry leaves build() on an alignment of 32.
void GgufWriter::add_raw_kv(const std::string& key, uint32_t type, const std::vector<uint8_t>& payload) {
  kvs_.push_back(Kv{key, type, payload, 0});
}

// The size of given data is not compared with dims. Empty data becomes zeros of the computed size,
// which is 0 bytes for a type that type_block refuses.
void GgufWriter::add_tensor(const std::string& name, uint32_t type, const std::vector<uint64_t>& dims,
                            std::vector<uint8_t> data) {
  if (data.empty()) data.assign(size_t(gguf_tensor_bytes(type, dims)), 0);
  tensors_.push_back(Tensor{name, type, dims, std::move(data), std::nullopt});
}

// A set offset is what marks a tensor as having no data; build() copies it into the description
// unchanged and skips the tensor elsewhere.
void GgufWriter::add_tensor_desc(const std::string& name, uint32_t type, const std::vector<uint64_t>& dims,
                                 uint64_t offset) {
  tensors_.push_back(Tensor{name, type, dims, {}, offset});
}

// The last entry with the key decides even when it is not positive: 64 followed by 0 gives 32, not
// 64.
uint64_t GgufWriter::alignment() const {
  int64_t a = 0;
  for (const Kv& kv : kvs_)
    if (kv.key == "general.alignment") a = kv.integer;
  return a > 0 ? uint64_t(a) : 32;
}

std::vector<uint8_t> GgufWriter::build() const {
  const uint64_t align = alignment();
  // Data offsets first: each tensor's data starts at an aligned offset.
  std::vector<uint64_t> offsets;
  // Counts from the start of the data section, not of the file. Tensors with an explicit offset do
  // not move it.
  uint64_t at = 0;
  for (const Tensor& t : tensors_) {
    if (t.offset) {
      offsets.push_back(*t.offset);
      continue;
    }
    // With an alignment of 32, data of 10, 40 and 5 bytes lands at 0, 32 and 96, since the second
    // ends at 72.
    if (at % align) at += align - at % align;
    offsets.push_back(at);
    at += t.data.size();
  }

  std::vector<uint8_t> out;
  put<uint32_t>(out, magic);
  put<uint32_t>(out, version);
  // Both counts include duplicates and tensors without data, because those are written out below
  // as well.
  put<uint64_t>(out, tensors_.size());
  put<uint64_t>(out, kvs_.size());
  for (const Kv& kv : kvs_) {
    put_str(out, kv.key);
    put<uint32_t>(out, kv.type);
    out.insert(out.end(), kv.payload.begin(), kv.payload.end());
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    put_str(out, t.name);
    put<uint32_t>(out, uint32_t(t.dims.size()));
    for (uint64_t d : t.dims) put<uint64_t>(out, d);
    put<uint32_t>(out, t.type);
    put<uint64_t>(out, offsets[i]);
  }
  // When all tensors are bare descriptions, or there are none, the file ends right after the
  // descriptions without padding. A tensor with empty data still counts as having data.
  bool any_data = false;
  for (const Tensor& t : tensors_) any_data |= !t.offset;
  if (!any_data) return out;
  pad_to(out, align);
  // The section start is itself aligned, so offsets aligned within the section are aligned in the
  // file too.
  const uint64_t data_start = out.size();
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    if (t.offset) continue;
    // Fills the gap before the tensor with zeros. The offsets were assigned in this same order, so
    // the resize can grow the buffer but never cut it.
    out.resize(size_t(data_start + offsets[i]), 0);
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

// A failed open leaves the stream in a failed state, so the one check after the write covers both.
void GgufWriter::write(const std::string& path) const {
  const std::vector<uint8_t> bytes = build();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("gguf writer: cannot write " + path);
}

// The division drops an unfinished block: with 32 elements in 34 bytes, 70 elements count as 2
// blocks, or 68 bytes. Empty dims mean one element.
uint64_t gguf_tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims) {
  uint32_t block = 0, bytes = 0;
  if (!gguf::type_block(type, &block, &bytes)) return 0;
  uint64_t count = 1;
  for (uint64_t d : dims) count *= d;
  return count / block * bytes;
}

// Index 1 of 2 gives 00001-of-00002.gguf. The prefix is joined without a separator, so it must
// bring its own. The buffer holds the longest pair of int values.
std::string gguf_shard_name(const std::string& prefix, int index_from_1, int count) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05d-of-%05d.gguf", index_from_1, count);
  return prefix + buf;
}

uint16_t f32_to_half(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((b >> 16) & 0x8000u);
  const uint32_t a = b & 0x7FFFFFFFu;
  // NaN loses its payload and becomes one quiet NaN with the sign kept.
  if (a > 0x7F800000u) return uint16_t(sign | 0x7E00u);
  // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // infinity.
  if (a >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds to infinity
  // Below 2^-14, the smallest normal half. Rounding may give 1024, whose bit pattern 0x400 is
  // exactly that smallest normal, so the carry needs no special case.
  if (a < 0x38800000u) {
    // Subnormal half: value / 2^-24 rounded to nearest even (exact in float).
    const float m = std::nearbyint(std::bit_cast<float>(a) * 0x1p24f);
    return uint16_t(sign | uint16_t(m));
  }
  // On a tie the dropped bits are 0x1000: adding 0xFFF does not carry, and the extra 1 for an odd
  // kept bit does. The subtraction below moves the exponent bias from 127 to 15, so 1.0f,
  // 0x3F800000, ends as 0x3C00.
  const uint32_t r = a + 0xFFFu + ((a >> 13) & 1u);  // ties to even on the 13 dropped bits
  return uint16_t(sign | uint16_t((r - 0x38000000u) >> 13));
}

std::vector<uint8_t> gguf_encode(uint32_t type, const float* x, uint64_t n) {
  std::vector<uint8_t> out;
  switch (type) {
    case gguf::kTypeF32:
      out.resize(size_t(n * 4));
      // x may be null when n is 0, and memcpy must not be given a null pointer even for zero
      // bytes.
      if (n) std::memcpy(out.data(), x, size_t(n * 4));
      return out;
    case gguf::kTypeF16:
      for (uint64_t i = 0; i < n; ++i) put<uint16_t>(out, f32_to_half(x[i]));
      return out;
    case gguf::kTypeBF16:
      for (uint64_t i = 0; i < n; ++i) put<uint16_t>(out, f32_to_bf16(x[i]));
      return out;
    case gguf::kTypeQ8_0:
      for (uint64_t b = 0; b + 32 <= n; b += 32) {
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::fmax(amax, std::fabs(x[b + j]));
        // The largest magnitude maps to 127 or -127. For a maximum of 2.54, d is 0.02 and a value
        // of 1.0 gets code 50.
        const float d = amax / 127.0f;
        // A block of zeros has d = 0; its inverse is set to 0 so that the codes become 0 instead
        // of coming from a division by zero.
        const float id = d ? 1.0f / d : 0.0f;
        put<uint16_t>(out, f32_to_half(d));
        for (int j = 0; j < 32; ++j) out.push_back(uint8_t(int8_t(std::lround(x[b + j] * id))));
      }
      return out;
    default:
      throw std::invalid_argument(std::string("gguf writer: no encoder for type ") + std::to_string(type));
  }
}

// Fills the buffer with random bytes first and then overwrites the floating-point fields, since
// arbitrary bits there could be NaN or infinity. Bytes and fields share one generator, so changing
// the order or number of draws changes the data for a given seed. Elements beyond the last whole
// block are dropped.
std::vector<uint8_t> gguf_random_data(uint32_t type, uint64_t n, uint64_t seed) {
  uint32_t block = 0, bpb = 0;
  if (!gguf::type_block(type, &block, &bpb))
    throw std::invalid_argument("gguf writer: type not accepted " + std::to_string(type));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  const uint64_t nb = n / block;
  std::vector<uint8_t> out(size_t(nb * bpb));
  for (auto& b : out) b = uint8_t(rng());
  auto set_half = [&](uint8_t* p, float v) {
    const uint16_t h = f32_to_half(v);
    std::memcpy(p, &h, 2);
  };
  for (uint64_t i = 0; i < nb; ++i) {
    uint8_t* b = out.data() + i * bpb;
    switch (type) {
      case gguf::kTypeF32: {
        const float v = uni(rng) * 4.0f;
        std::memcpy(b, &v, 4);
        break;
      }
      case gguf::kTypeF16: set_half(b, uni(rng) * 4.0f); break;
      case gguf::kTypeBF16: {
        const uint16_t h = f32_to_bf16(uni(rng) * 4.0f);
        std::memcpy(b, &h, 2);
        break;
      }
      case gguf::kTypeF64: {
        const double v = uni(rng);
        std::memcpy(b, &v, 8);
        break;
      }
      // Blocks that open with d (and a minimum): Q4_0/1, Q5_0/1, Q8_0, IQ4_NL, IQ4_XS, Q4_K, Q5_K.
      case gguf::kTypeQ4_0: case gguf::kTypeQ5_0: case gguf::kTypeQ8_0: case gguf::kTypeIQ4_NL:
      case gguf::kTypeIQ4_XS:
        set_half(b, uni(rng) * 0.05f);
        break;
      case gguf::kTypeQ4_1: case gguf::kTypeQ5_1: case gguf::kTypeQ4_K: case gguf::kTypeQ5_K:
        set_half(b, uni(rng) * 0.05f);
        set_half(b + 2, uni(rng) * 0.05f);
        break;
      // Super-blocks that end with d (and dmin for Q2_K).
      case gguf::kTypeQ2_K:
        set_half(b + 80, uni(rng) * 0.05f);
        set_half(b + 82, uni(rng) * 0.05f);
        break;
      case gguf::kTypeQ3_K: set_half(b + 108, uni(rng) * 0.05f); break;
      case gguf::kTypeQ6_K: set_half(b + 208, uni(rng) * 0.05f); break;
      // Also reached by block formats not listed above, which keep their random bytes unchanged.
      default: break;  // integer types: any bytes
    }
  }
  return out;
}

}  // namespace tolvex::tools

/*
 * Decodes container tensors to f32 on the host, straight from their stored bytes, and checks
 * shapes and sizes first. dequant_f32 picks the decoder by dtype and takes the q4cp layout from
 * q4cp_parse, while sidecar_f32 reads half-precision side vectors through a conversion that keeps
 * NaN payloads. Sizes are computed in 128 bits and compared with nbytes before data is read.
 * Multi-byte values are copied out by memcpy, since tensor data may sit at odd addresses.
 */
#include "weights/formats.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "weights/scalar.h"

namespace tolvex {

namespace {

using u128 = unsigned __int128;
constexpr u128 kU64Max = ~uint64_t(0);

// Element count without wrapping: a product past 64 bits saturates, so that a
// forged shape can never pass a byte-size check by overflow.
u128 checked_count(const TensorInfo& t) {
  u128 n = 1;
  for (uint32_t i = 0; i < t.ndim && i < 4; ++i) {
    n *= t.dims[i];
    // Returns 2^64, one above the limit, which callers recognise by comparing with kU64Max. Dims
    // of 2^40 x 2^40 end here instead of wrapping to a small count.
    if (n > kU64Max) return kU64Max + 1;
  }
  return n;
}

std::string dec(u128 v) {
  if (v > kU64Max) return "overflow";
  return std::to_string(uint64_t(v));
}

uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

[[noreturn]] void size_mismatch(const char* fmt, const TensorInfo& t) {
  throw std::runtime_error(std::string(fmt) + " size mismatch on " + t.name);
}

}  // namespace

// The layout is a 64-byte codebook of 16 floats, then the codes at two per byte, then one run of
// scales per row, `stride` bytes apart. The returned pointers alias t.data, so the view must not
// outlive the tensor's storage.
Q4cpView q4cp_parse(const TensorInfo& t) {
  // No column count without a dimension: such a tensor is outside the format.
  const u128 count = checked_count(t);
  const uint64_t cols = t.ndim >= 1 && t.ndim <= 4 ? t.dims[t.ndim - 1] : 0;
  const u128 rows = cols ? count / cols : 0;
  const u128 code_bytes = rows * cols / 2;
  const uint64_t stride = q4cp_scale_stride(cols);
  const u128 expected = code_bytes + rows * stride + 64;
  if (t.dtype != kDtypeQ4cp || t.ndim < 1 || t.ndim > 4 || count > kU64Max || stride == kStrideOverflow ||
      expected != t.nbytes)
    throw std::runtime_error("q4cp_parse: size mismatch on " + t.name + " (expect " + dec(expected) +
                             " got " + std::to_string(t.nbytes) + ")");
  Q4cpView v;
  v.codebook = reinterpret_cast<const float*>(t.data);
  v.codes = t.data + 64;
  v.scales = reinterpret_cast<const uint16_t*>(t.data + 64 + uint64_t(code_bytes));
  v.rows = uint64_t(rows);
  v.cols = cols;
  v.stride = stride;
  v.code_bytes = uint64_t(code_bytes);
  return v;
}

// `out` must have room for the full element count. Where a format scales by group, only whole
// groups are written and leftover elements keep the caller's values.
void dequant_f32(const TensorInfo& t, float* out) {
  const u128 count128 = checked_count(t);
  const bool sized = count128 <= kU64Max;
  // An oversized count becomes 0 here, so each case has to test `sized` before it relies on count.
  const uint64_t count = sized ? uint64_t(count128) : 0;
  switch (t.dtype) {
    case kDtypeBf16: {
      if (!sized || u128(count) * 2 != t.nbytes) size_mismatch("bf16", t);
      for (uint64_t i = 0; i < count; ++i) out[i] = bf16_to_f32(load_u16(t.data + 2 * i));
      return;
    }
    case kDtypeF32: {
      if (!sized || u128(count) * 4 != t.nbytes) size_mismatch("f32", t);
      std::memcpy(out, t.data, count * 4);
      return;
    }
    case kDtypeQ4cp: {
      const Q4cpView v = q4cp_parse(t);
      if (v.rows == 0 || v.cols < 32) return;
      float book[16];
      std::memcpy(book, v.codebook, sizeof book);  // the codebook need not be aligned
      const uint64_t groups = v.cols / 32;
      const uint8_t* scales = t.data + 64 + v.code_bytes;
      for (uint64_t r = 0; r < v.rows; ++r) {
        const uint8_t* codes = v.codes + r * (v.cols / 2);
        const uint8_t* srow = scales + r * v.stride;
        float* o = out + r * v.cols;
        for (uint64_t g = 0; g < groups; ++g) {
          const float s = half_to_f32(load_u16(srow + 2 * g));
          for (uint64_t j = 0; j < 32; ++j) {
            const uint64_t c = 32 * g + j;
            const uint8_t b = codes[c / 2];
            // Even columns take the low nibble and odd ones the high nibble: byte 0xA3 gives code
            // 3, then code 10.
            const uint8_t code = (c & 1) ? (b >> 4) : (b & 15);
            o[c] = book[code] * s;
          }
        }
      }
      return;
    }
    case kDtypeQ8g64: {
      const uint64_t cols = t.ndim >= 1 && t.ndim <= 4 ? t.dims[t.ndim - 1] : 0;
      if (!sized || t.ndim < 1 || t.ndim > 4) size_mismatch("q8g64", t);
      const uint64_t rows = cols ? count / cols : 0;
      const uint64_t rowbytes = q8g64_row_bytes(cols);
      if (rowbytes == kStrideOverflow || u128(rows) * rowbytes != t.nbytes) size_mismatch("q8g64", t);
      const uint64_t groups = cols / 64;
      if (rows == 0 || groups == 0) return;
      for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = t.data + r * rowbytes;
        float* o = out + r * cols;
        for (uint64_t g = 0; g < groups; ++g) {
          // Each row stores its code bytes first, then a scale and a minimum per group of 64. With
          // 128 columns, group 1 has its scale at byte 132 and its minimum at 134; code 200 with
          // scale 0.5 and minimum -50 decodes to 50.
          const float s = half_to_f32(load_u16(row + cols + 4 * g));
          const float mn = half_to_f32(load_u16(row + cols + 4 * g + 2));
          for (uint64_t j = 0; j < 64; ++j) {
            const float q = float(row[64 * g + j]);
            const float prod = q * s;  // two roundings: multiply, then add
            o[64 * g + j] = prod + mn;
          }
        }
      }
      return;
    }
    case kDtypeQ8g32: {
      // Groups run across row boundaries. 100 elements need 100 + 2 * 3 = 106 bytes, and elements
      // 96 to 99 are left unwritten.
      if (!sized || u128(count) + 2 * (count / 32) != t.nbytes) size_mismatch("q8g32", t);
      const uint8_t* scales = t.data + count;
      for (uint64_t i = 0; i < count; ++i) {
        // A trailing partial group has no scale of its own: its elements stay
        // as the caller left them.
        if (i / 32 >= count / 32) break;
        const float s = half_to_f32(load_u16(scales + 2 * (i / 32)));
        out[i] = float(int8_t(t.data[i])) * s;
      }
      return;
    }
    case kDtypeFp8: {
      // An empty tensor returns before the size test, so it passes with or without the trailing
      // scale.
      if (count == 0 && sized) return;
      if (!sized || u128(count) + 4 != t.nbytes) size_mismatch("fp8", t);
      float scale;
      std::memcpy(&scale, t.data + count, 4);  // may sit unaligned
      for (uint64_t i = 0; i < count; ++i) out[i] = scale * e4m3_to_f32(t.data[i]);
      return;
    }
    default:
      throw std::runtime_error("dequant: unsupported dtype " + std::to_string(t.dtype));
  }
}

void v2_grid_check(const TensorInfo& t) {
  // The ndim test protects the index of the second-last dimension. Only the last two dimensions
  // are checked: 256 x 384 passes, 256 x 200 does not.
  if (t.ndim < 2 || t.ndim > 4 || t.dims[t.ndim - 1] % 128 != 0 || t.dims[t.ndim - 2] % 128 != 0)
    throw std::runtime_error("zrw v2: " + t.name + " off the 128 grid");
}

float half_to_f32_ieee(uint16_t h) {
  if (((h >> 10) & 0x1F) == 31 && (h & 0x3FF) != 0) {
    // Rebuilds the NaN bit by bit, keeping sign and payload: 0x7E01 becomes 0x7FC02000.
    const uint32_t bits = (uint32_t(h & 0x8000) << 16) | 0x7F800000u | (uint32_t(h & 0x3FF) << 13);
    return std::bit_cast<float>(bits);
  }
  return half_to_f32(h);  // identical for every non-NaN half
}

std::vector<float> sidecar_f32(const TensorInfo& t, uint64_t n) {
  const u128 count = checked_count(t);
  // Only the product of the dims must equal n, so 1 x 256 is as good as 256. Checking before the
  // vector is made keeps a wrong n from reading past the data.
  if (t.dtype != kDtypeF16 || count != n || u128(n) * 2 != t.nbytes)
    throw std::runtime_error("zrw v2: bad sidecar " + t.name);
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = half_to_f32_ieee(load_u16(t.data + 2 * i));
  return v;
}

}  // namespace tolvex

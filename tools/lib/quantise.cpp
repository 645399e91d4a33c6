/*
 * Encodes floats into packed byte layouts and fills some of the same layouts with seeded random
 * codes. The grouped quantisers share one pattern: find a group's range, round the scale to f16,
 * read it back, then choose codes against the value read back, so that codes match what a decoder
 * will multiply by. Packed codes are ORed into place, which requires zero-filled buffers and a
 * single write per position. Shape errors are thrown by `need` before the output is allocated.
 */
#include "quantise.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "weights/formats.h"
#include "weights/scalar.h"

namespace tolvex::tools {

const int8_t kIq4nlValues[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                 1,    13,   25,  38,  53,  69,  89,  113};

uint64_t Rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 24 bits convert to float exactly, so the largest result is 1 - 2^-24 and rounding can
// never produce 1.0.
float Rng::uniform() { return float(next() >> 40) * 0x1p-24f; }

float Rng::symmetric(float scale) { return (uniform() * 2.0f - 1.0f) * scale; }

std::vector<float> random_floats(uint64_t n, uint64_t seed, float scale) {
  Rng rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = rng.symmetric(scale);
  return v;
}

namespace {

void put16(Bytes& b, uint64_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

void need(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

float amax_of(const float* x, uint64_t n) {
  float m = 0.0f;
  // The comparison is false for a NaN, so NaNs are skipped; an empty range gives 0.
  for (uint64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// The 127 non-negative finite E4M3 values, ascending with their code.
const std::array<float, 127>& e4m3_table() {
  static const std::array<float, 127> t = [] {
    std::array<float, 127> a{};
    for (int c = 0; c < 127; ++c) a[size_t(c)] = e4m3_to_f32(uint8_t(c));
    return a;
  }();
  return t;
}

// The q4cp writer's codebook: the IQ4_NL values scaled to [-1, 0.89].
float q4cp_book(int k) { return float(kIq4nlValues[k]) / 127.0f; }

int nearest_of(const float* values, int n, float v) {
  int best = 0;
  float bd = std::fabs(values[0] - v);
  for (int k = 1; k < n; ++k) {
    const float d = std::fabs(values[k] - v);
    // The strict comparison keeps the lower index on a tie: in the IQ4_NL table, 7 is 6 away from
    // both 1 and 13, and index 8 (value 1) wins.
    if (d < bd) bd = d, best = k;
  }
  return best;
}

}  // namespace

uint16_t f32_to_f16(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((b >> 16) & 0x8000u);
  const uint32_t a = b & 0x7FFFFFFFu;
  if (a >= 0x7F800000u) return sign | (a > 0x7F800000u ? uint16_t(0x7E00u | ((a >> 13) & 0x3FFu)) : 0x7C00u);
  if (a >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and above round to infinity
  if (a < 0x38800000u) {                         // below 2^-14: subnormal halves
    // The unit of a subnormal half is 2^-24, so the scaled value is the code itself. Rounding up
    // to 1024 gives 0x0400, which is correctly the smallest normal half.
    const float r = std::nearbyint(std::bit_cast<float>(a) * 0x1p24f);  // exact scaling, ties to even
    return sign | uint16_t(r);
  }
  // 112 is the difference between the exponent biases, 127 - 15. For 1.0 the exponent field
  // becomes 15 and h is 0x3C00.
  uint32_t h = (((a >> 23) - 112u) << 10) | ((a >> 13) & 0x3FFu);
  const uint32_t rem = a & 0x1FFFu;
  // The 13 dropped bits are compared with half a unit, 0x1000. A carry out of the mantissa moves
  // into the exponent as it should: 0x3FFF becomes 0x4000, which is 2.0.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return sign | uint16_t(h);
}

uint8_t f32_to_e4m3(float f) {
  if (std::isnan(f)) return 0x7F;
  const uint8_t sign = std::signbit(f) ? 0x80 : 0x00;
  const float a = std::fabs(f);
  const auto& t = e4m3_table();
  // Saturates large values and infinity, and guarantees that the search below finds an entry.
  if (a >= t[126]) return sign | 126;
  const auto it = std::lower_bound(t.begin(), t.end(), a);
  int hi = int(it - t.begin());
  // Zero matches here at code 0, so past this line hi is at least 1 and lo is a valid index.
  if (t[size_t(hi)] == a) return sign | uint8_t(hi);
  const int lo = hi - 1;
  const float dl = a - t[size_t(lo)], dh = t[size_t(hi)] - a;
  // On a tie the even code wins: 1.0625 lies midway between codes 56 (1.0) and 57 (1.125) and
  // takes 56, while 1.1875 lies between 57 and 58 and takes 58.
  const int c = dl < dh ? lo : dh < dl ? hi : ((lo & 1) ? hi : lo);
  return sign | uint8_t(c);
}

Bytes encode_bf16(const std::vector<float>& x) {
  Bytes b(x.size() * 2);
  for (size_t i = 0; i < x.size(); ++i) put16(b, 2 * i, f32_to_bf16(x[i]));
  return b;
}

Bytes encode_f32(const std::vector<float>& x) {
  Bytes b(x.size() * 4);
  if (!x.empty()) std::memcpy(b.data(), x.data(), b.size());
  return b;
}

Bytes encode_f16(const std::vector<float>& x) {
  Bytes b(x.size() * 2);
  for (size_t i = 0; i < x.size(); ++i) put16(b, 2 * i, f32_to_f16(x[i]));
  return b;
}

Bytes quant_q4cp(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  need(x.size() == rows * cols && cols % 32 == 0 && cols % 2 == 0, "quant_q4cp: shape");
  const uint64_t stride = q4cp_scale_stride(cols);
  const uint64_t code_bytes = rows * cols / 2;
  // The layout is 64 bytes of codebook, then the codes at two per byte, then one padded row of
  // scales per matrix row.
  Bytes b(64 + code_bytes + rows * stride, 0);
  float book[16];
  for (int k = 0; k < 16; ++k) book[k] = q4cp_book(k);
  std::memcpy(b.data(), book, 64);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < cols / 32; ++g) {
      const float* xs = x.data() + r * cols + 32 * g;
      // The codebook spans [-1, 0.89]: the group maximum is the scale.
      const uint16_t sh = f32_to_f16(amax_of(xs, 32));
      const float s = half_to_f32(sh);
      put16(b, 64 + code_bytes + r * stride + 2 * g, sh);
      for (uint64_t j = 0; j < 32; ++j) {
        // With a group maximum of 2.0, the value 1.0 becomes 0.5 and takes code 13 (69/127), which
        // decodes to about 1.09. A zero scale avoids the division and uses code 8, the entry
        // nearest to zero.
        const int k = s > 0.0f ? nearest_of(book, 16, xs[j] / s) : 8;
        const uint64_t c = 32 * g + j;
        uint8_t& byte = b[64 + r * (cols / 2) + c / 2];
        byte |= (c & 1) ? uint8_t(k << 4) : uint8_t(k);
      }
    }
  }
  return b;
}

Bytes quant_q8g64(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  need(x.size() == rows * cols, "quant_q8g64: shape");
  const uint64_t rb = q8g64_row_bytes(cols);
  Bytes b(rows * rb, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    // Integer division skips a partial last group, whose codes keep the zero fill.
    for (uint64_t g = 0; g < cols / 64; ++g) {
      const float* xs = x.data() + r * cols + 64 * g;
      const float mn = *std::min_element(xs, xs + 64), mx = *std::max_element(xs, xs + 64);
      const uint16_t sh = f32_to_f16((mx - mn) / 255.0f), mh = f32_to_f16(mn);
      const float s = half_to_f32(sh), m = half_to_f32(mh);
      put16(b, r * rb + cols + 4 * g, sh);
      put16(b, r * rb + cols + 4 * g + 2, mh);
      for (uint64_t j = 0; j < 64; ++j) {
        const float q = s > 0.0f ? std::nearbyint((xs[j] - m) / s) : 0.0f;
        // The minimum is rounded to f16 and can land above the true one, making q negative; the
        // clamp keeps the conversion to an unsigned byte defined. A constant group has scale 0 and
        // stores code 0, which stands for the minimum.
        b[r * rb + 64 * g + j] = uint8_t(std::clamp(q, 0.0f, 255.0f));
      }
    }
  }
  return b;
}

Bytes quant_q8g32(const std::vector<float>& x) {
  need(x.size() % 32 == 0, "quant_q8g32: element count must be a multiple of 32");
  const uint64_t n = x.size();
  Bytes b(n + 2 * (n / 32), 0);
  for (uint64_t g = 0; g < n / 32; ++g) {
    const uint16_t sh = f32_to_f16(amax_of(x.data() + 32 * g, 32) / 127.0f);
    const float s = half_to_f32(sh);
    put16(b, n + 2 * g, sh);
    for (uint64_t j = 0; j < 32; ++j) {
      const float q = s > 0.0f ? std::nearbyint(x[32 * g + j] / s) : 0.0f;
      // The range is symmetric, so -128 is never stored. The clamp matters for tiny groups, where
      // a coarse subnormal scale can push the quotient beyond 127.
      b[32 * g + j] = uint8_t(int8_t(std::clamp(q, -127.0f, 127.0f)));
    }
  }
  return b;
}

Bytes quant_fp8(const std::vector<float>& x) {
  const uint64_t n = x.size();
  Bytes b(n + 4);
  float scale = amax_of(x.data(), n) / 448.0f;
  // Empty or all-zero input would give a scale of 0 and a division by zero below.
  if (!(scale > 0.0f)) scale = 1.0f;
  for (uint64_t i = 0; i < n; ++i) b[i] = f32_to_e4m3(x[i] / scale);
  std::memcpy(b.data() + n, &scale, 4);
  return b;
}

Bytes quant_iq4nl(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  need(x.size() == rows * cols && cols % 32 == 0, "quant_iq4nl: shape");
  Bytes b(rows * (cols / 32) * 18, 0);
  float table[16];
  for (int k = 0; k < 16; ++k) table[k] = float(kIq4nlValues[k]);
  for (uint64_t blk = 0; blk < rows * cols / 32; ++blk) {
    const float* xs = x.data() + 32 * blk;
    // The element of largest magnitude maps onto -127, the table's widest end.
    float big = 0.0f;
    for (int j = 0; j < 32; ++j)
      if (std::fabs(xs[j]) > std::fabs(big)) big = xs[j];
    // The scale carries a sign: if the largest element is 12.7, d is about -0.1, so 12.7 maps to
    // -127 (code 0) and -5.3 to 53 (code 12). That is why the tests below compare with 0 instead
    // of asking for a positive scale.
    const uint16_t dh = f32_to_f16(big / -127.0f);
    const float d = half_to_f32(dh);
    uint8_t* out = b.data() + 18 * blk;
    std::memcpy(out, &dh, 2);
    for (int j = 0; j < 16; ++j) {
      const int lo = d != 0.0f ? nearest_of(table, 16, xs[j] / d) : 8;
      const int hi = d != 0.0f ? nearest_of(table, 16, xs[j + 16] / d) : 8;
      out[2 + j] = uint8_t(lo | (hi << 4));
    }
  }
  return b;
}

namespace {

// Splits a code into a plane of low nibbles and a plane of high bit pairs. For c = 5 and q = 45,
// the low part 13 goes to the upper nibble of byte 2, and the high part 2 to bits 2-3 of byte
// cols/2 + 1.
void q6g64_put(Bytes& b, uint64_t row_at, uint64_t cols, uint64_t c, unsigned q) {
  uint8_t& lo = b[row_at + c / 2];
  lo |= (c & 1) ? uint8_t((q & 15) << 4) : uint8_t(q & 15);
  b[row_at + cols / 2 + c / 4] |= uint8_t(((q >> 4) & 3) << (2 * (c % 4)));
}

}  // namespace

Bytes quant_q6g64(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  need(x.size() == rows * cols && cols % 64 == 0, "quant_q6g64: shape");
  const uint64_t stride = q6g64_row_stride(cols);
  Bytes b(rows * stride, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = r * stride;
    for (uint64_t g = 0; g < cols / 64; ++g) {
      const float* xs = x.data() + r * cols + 64 * g;
      const float mn = *std::min_element(xs, xs + 64), mx = *std::max_element(xs, xs + 64);
      const uint16_t sh = f32_to_f16((mx - mn) / 63.0f), oh = f32_to_f16(mn);
      const float s = half_to_f32(sh), o = half_to_f32(oh);
      // The two code planes take cols/2 + cols/4 bytes, so the scale and offset pairs start at
      // 3*cols/4, four bytes per group.
      put16(b, at + 3 * cols / 4 + 4 * g, sh);
      put16(b, at + 3 * cols / 4 + 4 * g + 2, oh);
      for (uint64_t j = 0; j < 64; ++j) {
        const float q = s > 0.0f ? std::clamp(std::nearbyint((xs[j] - o) / s), 0.0f, 63.0f) : 0.0f;
        q6g64_put(b, at, cols, 64 * g + j, unsigned(q));
      }
    }
  }
  return b;
}

Bytes random_ht(uint64_t rows, uint64_t cols, uint64_t seed) {
  need(rows % 128 == 0 && cols % 128 == 0, "random_ht: rows and cols must be multiples of 128");
  Rng rng(seed);
  Bytes b(rows * cols / 2);
  for (auto& v : b) v = uint8_t(rng.next() >> 56);
  return b;
}

Bytes random_i4r(uint64_t rows, uint64_t cols, uint64_t seed) {
  need(cols % 128 == 0, "random_i4r: cols must be a multiple of 128");
  Rng rng(seed);
  const uint64_t code_bytes = rows * cols / 2, a = i4r_scale_stride(cols);
  Bytes b(code_bytes + rows * a);
  for (uint64_t i = 0; i < code_bytes; ++i) b[i] = uint8_t(rng.next() >> 56);
  // Fills the whole scale stride of each row with positive values from 0.005 to about 0.025.
  for (uint64_t i = 0; i < rows * a / 2; ++i)
    put16(b, code_bytes + 2 * i, f32_to_f16(0.005f + 0.02f * rng.uniform()));
  return b;
}

Bytes random_q6g64(uint64_t rows, uint64_t cols, uint64_t seed) {
  need(cols % 64 == 0, "random_q6g64: cols must be a multiple of 64");
  Rng rng(seed);
  const uint64_t stride = q6g64_row_stride(cols);
  Bytes b(rows * stride, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = r * stride;
    // Shifting by 58 leaves six bits, so the codes cover 0 to 63. With a mid-range scale of 0.003
    // and offset of -0.09, they decode to about -0.09 to 0.099, roughly centred on zero.
    for (uint64_t c = 0; c < cols; ++c) q6g64_put(b, at, cols, c, unsigned(rng.next() >> 58));
    for (uint64_t g = 0; g < cols / 64; ++g) {
      put16(b, at + 3 * cols / 4 + 4 * g, f32_to_f16(0.001f + 0.004f * rng.uniform()));
      put16(b, at + 3 * cols / 4 + 4 * g + 2, f32_to_f16(-0.1f + 0.02f * rng.uniform()));
    }
  }
  return b;
}

}  // namespace tolvex::tools

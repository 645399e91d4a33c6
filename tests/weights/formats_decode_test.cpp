/*
 * Checks dequant_f32 and its neighbours in the weights library bit for bit against slow decoders
 * written here a second time. A typical test builds a byte buffer, wraps it with make, decodes it,
 * runs the matching ref_ function on the same bytes and compares the two outputs through
 * expect_same_bits. Outputs often start filled with kSentinel, so elements that must stay
 * unwritten are checked too. Other tests pin error texts, size rules and rounding with values
 * worked out by hand, because a reference could share a misreading with the decoder. The closing
 * tests turn to the quantisers and encoders that produce the fixtures.
 */
#include "weights/formats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "quantise.h"
#include "weights/scalar.h"
#include "weights_test_util.h"

using namespace tolvex;
using namespace tolvex::tools;

using tolvex::testutil::error_of;

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The tensor borrows the bytes of b, so b must outlive it. nbytes is the whole buffer, which lets
// a test provoke a size error just by changing the buffer length.
TensorInfo make(uint32_t dtype, std::vector<uint64_t> dims, const Bytes& b, std::string name = "t") {
  TensorInfo t;
  t.name = std::move(name);
  t.dtype = dtype;
  t.ndim = uint32_t(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) t.dims[i] = dims[i];
  t.data = b.data();
  t.nbytes = b.size();
  return t;
}

// memcpy instead of a pointer cast, since a byte pointer promises neither the alignment nor the
// type of a uint16_t.
uint16_t rd16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }

// ---- independent reference decoders, written from the format descriptions ----

// The half rule from its fields, canonical NaN with the sign applied.
float ref_half(uint16_t h) {
  const bool neg = h & 0x8000;
  // Normal values are (1024 + m) * 2^(e - 25): 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 =
  // 1.
  const int e = (h >> 10) & 31, m = h & 1023;
  float v;
  if (e == 31) v = m == 0 ? std::numeric_limits<float>::infinity() : std::bit_cast<float>(0x7FC00000u);
  else if (e == 0) v = float(std::ldexp(double(m), -24));
  else v = float(std::ldexp(double(1024 + m), e - 25));
  // The sign goes in as a bit, not by negation, so it also lands on zeros and on the canonical
  // NaN: 0xFE01 becomes 0xFFC00000.
  return neg ? std::bit_cast<float>(bits(v) | 0x80000000u) : v;
}

// This format has no infinity: exponent 15 holds ordinary numbers except at m = 7, which is NaN.
// So 0x7E is (8 + 6) * 2^5 = 448, the largest value, and 0x01 is 2^-9, the smallest above zero.
float ref_e4m3(uint8_t b) {
  const bool neg = b & 0x80;
  const int e = (b >> 3) & 15, m = b & 7;
  float v;
  if (e == 15 && m == 7) v = std::bit_cast<float>(0x7FC00000u);
  else if (e == 0) v = float(std::ldexp(double(m), -9));
  else v = float(std::ldexp(double(8 + m), e - 10));
  return neg ? std::bit_cast<float>(bits(v) | 0x80000000u) : v;
}

// Layout: a codebook of 16 floats, then 4-bit codes for the whole tensor, then a padded run of
// half scales per row. Columns past the last whole group of 32 have no scale and are left as they
// were in out.
void ref_q4cp(const Bytes& b, uint64_t rows, uint64_t cols, std::vector<float>& out) {
  float book[16];
  std::memcpy(book, b.data(), 64);
  // Two bytes per 32 columns, rounded up to 16: 640 columns need 40 bytes and get 48. Adding 14
  // rather than 15 keeps a lone half group from claiming space, so 16 columns give (1 + 14) / 16 =
  // 0.
  const uint64_t stride = ((cols / 16 + 14) / 16) * 16;
  const uint8_t* codes = b.data() + 64;
  const uint8_t* scales = codes + rows * cols / 2;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < cols / 32 * 32; ++c) {
      const uint8_t byte = codes[r * (cols / 2) + c / 2];
      const int code = c % 2 == 0 ? byte & 15 : byte >> 4;
      out[r * cols + c] = book[code] * ref_half(rd16(scales + r * stride + 2 * (c / 32)));
    }
}

// Here the scales are interleaved: a row is its cols code bytes followed by one half scale and one
// half offset per 64 columns. For 128 columns that is 128 + 8 = 136 bytes. Codes are unsigned, and
// a tail short of 64 columns is skipped.
void ref_q8g64(const Bytes& b, uint64_t rows, uint64_t cols, std::vector<float>& out) {
  const uint64_t rb = cols + 4 * (cols / 64);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < cols / 64 * 64; ++c) {
      const uint8_t* row = b.data() + r * rb;
      // The volatile store makes the product a float of its own before the add, so the compiler
      // cannot merge the two into one fused operation.
      volatile float prod = float(row[c]) * ref_half(rd16(row + cols + 4 * (c / 64)));
      out[r * cols + c] = prod + ref_half(rd16(row + cols + 4 * (c / 64) + 2));
    }
}

// Signed codes for the whole tensor come first, then one half scale per 32 elements. Groups run
// over the flat index, so the shape plays no part.
void ref_q8g32(const Bytes& b, uint64_t n, std::vector<float>& out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = float(int8_t(b[i])) * ref_half(rd16(b.data() + n + 2 * (i / 32)));
}

// Compares bits because == would treat -0 and +0 as equal and would fail on two identical NaNs. A
// failed ASSERT leaves just this helper; the calling test carries on.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i;
}

constexpr float kSentinel = 12345.0f;

}  // namespace

TEST(FormatsDecode, ByteSizesThatPassAndTheirNeighbours) {
  struct Case { uint32_t dtype; std::vector<uint64_t> dims; size_t good; std::string name; } cases[] = {
      {kDtypeQ4cp, {2, 64}, 160, "q4cp 2x64"},
      {kDtypeQ4cp, {3, 640}, 64 + 3 * 320 + 3 * 48, "q4cp 640 columns: 48 scale bytes a row"},
      {kDtypeQ8g64, {2, 128}, 272, "q8g64 2x128"},
      {kDtypeQ8g32, {64}, 68, "q8g32 64"},
      {kDtypeFp8, {160}, 164, "fp8 160"},
      {kDtypeBf16, {3, 5}, 30, "bf16"},
      {kDtypeF32, {3, 5}, 60, "f32"},
  };
  for (const auto& c : cases) {
    // One byte short, exact, and one byte long: the size must match exactly, so spare bytes are
    // refused as well.
    for (size_t n : {c.good - 1, c.good, c.good + 1}) {
      Bytes b(n, 0);
      TensorInfo t = make(c.dtype, c.dims, b, "w.weight");
      std::vector<float> out(tensor_count(t), kSentinel);
      const std::string err = error_of([&] { dequant_f32(t, out.data()); });
      if (n == c.good) {
        EXPECT_EQ(err, "(no error)") << c.name;
      } else {
        EXPECT_NE(err.find("size mismatch on w.weight"), std::string::npos) << c.name << ": " << err;
        for (float v : out) ASSERT_EQ(v, kSentinel) << c.name << ": nothing written before the check";
      }
    }
  }
  // The scale rows here are unpadded, 40 bytes instead of 48, so the buffer has 64 + 960 + 120 =
  // 1144 bytes where 1168 are expected.
  Bytes b(64 + 3 * 320 + 3 * 40);
  EXPECT_EQ(error_of([&] { q4cp_parse(make(kDtypeQ4cp, {3, 640}, b, "q")); }),
            "q4cp_parse: size mismatch on q (expect 1168 got 1144)");
  // The size is right for a 2x64 q4cp tensor but the dtype is not. Both faults share one message,
  // which is why it reports equal numbers.
  Bytes ok(160);
  EXPECT_EQ(error_of([&] { q4cp_parse(make(kDtypeQ8g32, {2, 64}, ok, "q")); }),
            "q4cp_parse: size mismatch on q (expect 160 got 160)");
  // rfind with position 0 tests for a prefix, leaving the reported sizes open for a tensor with no
  // dimensions.
  EXPECT_EQ(error_of([&] { q4cp_parse(make(kDtypeQ4cp, {}, ok, "q")); }).rfind("q4cp_parse: size mismatch on q", 0), 0u);
  EXPECT_EQ(q4cp_scale_stride(640), 48u);
  EXPECT_EQ(q4cp_scale_stride(2560), 160u);
  EXPECT_EQ(q4cp_scale_stride(10240), 640u);
  EXPECT_EQ(q4cp_scale_stride(48), 16u);
}

TEST(FormatsDecode, ForgedShapesCannotPassByOverflow) {
  Bytes b(68);
  // Three dimensions of 2^40 and one of 64 multiply to 2^126, which is 0 modulo 2^64. A plain
  // 64-bit product would therefore make the tensor look empty.
  const uint64_t big = uint64_t(1) << 40;
  for (uint32_t d : {kDtypeBf16, kDtypeF32, kDtypeQ4cp, kDtypeQ8g64, kDtypeQ8g32, kDtypeFp8}) {
    TensorInfo t = make(d, {big, big, big, 64}, b);
    float out[1] = {kSentinel};
    EXPECT_NE(error_of([&] { dequant_f32(t, out); }).find("size mismatch"), std::string::npos) << d;
  }
}

TEST(FormatsDecode, UnsupportedCodes) {
  Bytes b(64);
  for (uint32_t d : {2u, 3u, 4u, 6u, 9u, 11u, 16u, 23u, 24u}) {
    float out[32];
    EXPECT_EQ(error_of([&] { dequant_f32(make(d, {32}, b), out); }),
              "dequant: unsupported dtype " + std::to_string(d));
  }
}

TEST(FormatsDecode, Bf16AndF32KeepEveryBit) {
  Rng rng(7);
  std::vector<uint16_t> words(4096);
  for (auto& w : words) w = uint16_t(rng.next());
  words[0] = 0x7FC1;  // NaN with payload
  // A NaN with its quiet bit clear. Arithmetic on it would normally set that bit, so this word
  // shows that decoding just moves bits.
  words[1] = 0xFF81;
  words[2] = 0x8000;
  words[3] = 0x0001;  // subnormal
  Bytes b(words.size() * 2);
  std::memcpy(b.data(), words.data(), b.size());
  std::vector<float> out(words.size());
  dequant_f32(make(kDtypeBf16, {64, 64}, b), out.data());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(bits(out[i]), uint32_t(words[i]) << 16) << i;

  Bytes f(16);
  for (size_t i = 0; i < 16; ++i) f[i] = uint8_t(rng.next());
  std::vector<float> fo(4);
  dequant_f32(make(kDtypeF32, {4}, f), fo.data());
  EXPECT_EQ(std::memcmp(fo.data(), f.data(), 16), 0);

  // No dimensions: one element.
  float one = 0;
  // The bytes are little-endian, so they read as 0x3F80. The temporary buffer lives until the end
  // of the full expression, long enough for the borrowed pointer.
  dequant_f32(make(kDtypeBf16, {}, Bytes{0x80, 0x3F}), &one);
  EXPECT_EQ(one, 1.0f);
}

TEST(FormatsDecode, Q4cpMatchesReferenceAndLeavesTails) {
  // The shapes cover no tail, a padded scale row, a 16-column tail, a row too short for even one
  // group, and no rows.
  struct Case { uint64_t rows, cols; } cases[] = {{5, 64}, {3, 640}, {2, 48}, {2, 16}, {0, 64}};
  for (const auto& c : cases) {
    const uint64_t wide = (c.cols + 31) / 32 * 32;
    std::vector<float> x = random_floats(c.rows * wide, 11 + c.cols, 2.0f);
    // The quantiser is called just for whole groups of 32. Other widths get a constant fill: codes
    // 7 and 3, and scales of 0x3737, which is 1847 / 4096 or about 0.45, so the products stay
    // finite.
    Bytes b = c.cols % 32 == 0 ? quant_q4cp(x, c.rows, c.cols)
                               : Bytes(64 + c.rows * c.cols / 2 + c.rows * q4cp_scale_stride(c.cols), 0x37);
    if (c.cols % 32 != 0) {
      std::vector<float> book = random_floats(16, 3);
      std::memcpy(b.data(), book.data(), 64);
    }
    // Both buffers start with the sentinel, so the full comparison also covers the tails that
    // neither decoder writes.
    std::vector<float> got(c.rows * c.cols, kSentinel), want(c.rows * c.cols, kSentinel);
    dequant_f32(make(kDtypeQ4cp, {c.rows, c.cols}, b), got.data());
    ref_q4cp(b, c.rows, c.cols, want);
    expect_same_bits(got, want, "q4cp");
    for (uint64_t r = 0; r < c.rows; ++r)
      for (uint64_t col = c.cols / 32 * 32; col < c.cols; ++col) EXPECT_EQ(got[r * c.cols + col], kSentinel);
  }
  // A three-dimensional expert tensor decodes as rows = e * r.
  std::vector<float> x = random_floats(2 * 3 * 64, 5);
  Bytes b = quant_q4cp(x, 6, 64);
  std::vector<float> got(6 * 64), want(6 * 64);
  dequant_f32(make(kDtypeQ4cp, {2, 3, 64}, b), got.data());
  ref_q4cp(b, 6, 64, want);
  expect_same_bits(got, want, "q4cp 3d");
}

TEST(FormatsDecode, Q8g64MatchesReferenceWithTwoRoundings) {
  // 64 columns are one whole group, 160 are two groups with a tail of 32, and 40 hold no group at
  // all, so that row carries codes but no scales.
  for (uint64_t cols : {64u, 160u, 40u}) {
    const uint64_t rows = 3;
    std::vector<float> x = random_floats(rows * cols, 21 + cols, 3.0f);
    Bytes b = quant_q8g64(x, rows, cols);
    std::vector<float> got(rows * cols, kSentinel), want(rows * cols, kSentinel);
    dequant_f32(make(kDtypeQ8g64, {rows, cols}, b), got.data());
    ref_q8g64(b, rows, cols, want);
    expect_same_bits(got, want, "q8g64");
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = cols / 64 * 64; c < cols; ++c) EXPECT_EQ(got[r * cols + c], kSentinel) << "tail";
  }
  // A value where one fused operation would round differently from two.
  Bytes b(64 + 4, 0);
  b[0] = 3;
  const uint16_t s = 0x3555, mn = 0xBC00;  // 0.33325..., -1
  std::memcpy(b.data() + 64, &s, 2);
  std::memcpy(b.data() + 66, &mn, 2);
  float got[64];
  dequant_f32(make(kDtypeQ8g64, {1, 64}, b), got);
  volatile float prod = 3.0f * half_to_f32(s);
  EXPECT_EQ(bits(got[0]), bits(prod + -1.0f));
}

TEST(FormatsDecode, SignednessAndHalfSpecialsInScales) {
  // q8g32: code 0x80 is -128; q8g64: code 0x80 is +128.
  Bytes q32(34, 0);
  q32[0] = 0x80;
  q32[1] = 0x7F;
  const uint16_t two = 0x4000;
  std::memcpy(q32.data() + 32, &two, 2);
  float o32[32];
  dequant_f32(make(kDtypeQ8g32, {32}, q32), o32);
  EXPECT_EQ(o32[0], -256.0f);
  EXPECT_EQ(o32[1], 254.0f);

  Bytes q64(68, 0);
  // The same byte as above now counts as 128, and 128 * 2 + 1 = 257.
  q64[0] = 0x80;
  const uint16_t mn = 0x3C00;  // 1
  std::memcpy(q64.data() + 64, &two, 2);
  std::memcpy(q64.data() + 66, &mn, 2);
  float o64[64];
  dequant_f32(make(kDtypeQ8g64, {1, 64}, q64), o64);
  EXPECT_EQ(o64[0], 257.0f);

  // Scales by the half rule: infinity, canonical NaN, subnormal, negative zero.
  struct Case { uint16_t scale; int8_t code; uint32_t want; } cases[] = {
      {0x7C00, 1, 0x7F800000u},  {0xFC00, 1, 0xFF800000u}, {0x7E01, 1, 0x7FC00000u},
      {0xFE01, 1, 0xFFC00000u},  {0x0001, 1, 0x33800000u}, {0x8000, 1, 0x80000000u},
      {0x0000, -1, 0x80000000u}, {0x3C00, -128, bits(-128.0f)},
  };
  for (const auto& c : cases) {
    Bytes b(34, 0);
    b[0] = uint8_t(c.code);
    std::memcpy(b.data() + 32, &c.scale, 2);
    float o[32];
    dequant_f32(make(kDtypeQ8g32, {32}, b), o);
    // First against constants written out by hand, then against the reference, so a mistake common
    // to decoder and reference still shows.
    EXPECT_EQ(bits(o[0]), c.want) << std::hex << c.scale;
    EXPECT_EQ(bits(o[0]), bits(float(c.code) * ref_half(c.scale))) << std::hex << c.scale;
  }

  std::vector<float> x = random_floats(1024, 99, 5.0f);
  Bytes b = quant_q8g32(x);
  std::vector<float> got(1024), want(1024);
  // The decoder sees 8 rows and the reference a flat run of 1024. They agree because the scales
  // follow the last code of the tensor, not the end of a row.
  dequant_f32(make(kDtypeQ8g32, {8, 128}, b), got.data());
  ref_q8g32(b, 1024, want);
  expect_same_bits(got, want, "q8g32");
}

TEST(FormatsDecode, Fp8SpecialBytesAndUnalignedScale) {
  const uint8_t specials[] = {0x7F, 0xFF, 0x7E, 0x01, 0x80, 0x08, 0xFE};
  for (uint64_t pad : {0u, 1u}) {  // odd element counts put the scale off 4-byte alignment
    const uint64_t n = 160 + pad;
    // One leading byte to shift the tensor, n codes, then a 4-byte float scale.
    Bytes b(n + 4 + 1);
    Rng rng(4);
    for (uint64_t i = 0; i < n; ++i) b[i + 1] = uint8_t(rng.next());
    for (size_t i = 0; i < sizeof specials; ++i) b[1 + i] = specials[i];
    const float scale = 0.5f;
    std::memcpy(b.data() + 1 + n, &scale, 4);
    TensorInfo t = make(kDtypeFp8, {n}, b);
    t.data = b.data() + 1;  // the tensor itself starts at an odd address
    // make counted the leading byte too; without this correction the exact size check would refuse
    // the tensor.
    t.nbytes = n + 4;
    std::vector<float> out(n);
    dequant_f32(t, out.data());
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(bits(out[i]), bits(scale * ref_e4m3(b[1 + i]))) << i;
    EXPECT_EQ(bits(out[0]), 0x7FC00000u);
    EXPECT_EQ(bits(out[1]), 0xFFC00000u);
    EXPECT_EQ(out[2], 224.0f);
    EXPECT_EQ(out[3], 0x1p-10f);
    EXPECT_EQ(bits(out[4]), 0x80000000u);
  }
  // Zero elements read nothing at all.
  Bytes none;
  // The empty tensor passes with zero bytes, so not even the 4-byte scale is required, and the
  // null output is acceptable.
  EXPECT_EQ(error_of([&] { dequant_f32(make(kDtypeFp8, {0}, none), nullptr); }), "(no error)");
}

TEST(FormatsDecode, SideVectorsKeepNanPayloadsUnlikeTheHalfRule) {
  const uint16_t halves[] = {0x7E01, 0xFC00, 0x0001, 0x8000, 0x3C00, 0x7C01};
  Bytes b(sizeof halves);
  std::memcpy(b.data(), halves, sizeof halves);
  std::vector<float> v = sidecar_f32(make(kDtypeF16, {6}, b, "x.suh"), 6);
  // The ten mantissa bits move up by 13: 0x201 becomes 0x402000, so the payload survives. The half
  // rule on the next line drops it for the same input.
  EXPECT_EQ(bits(v[0]), 0x7FC02000u);
  EXPECT_EQ(bits(half_to_f32(0x7E01)), 0x7FC00000u);
  EXPECT_EQ(bits(v[1]), 0xFF800000u);
  EXPECT_EQ(v[2], 0x1p-24f);
  EXPECT_EQ(bits(v[3]), 0x80000000u);
  EXPECT_EQ(v[4], 1.0f);
  // The quiet bit stays clear here. Hardware half conversion such as F16C would set it, so it
  // cannot stand in for this path on NaNs.
  EXPECT_EQ(bits(v[5]), 0x7F802000u);
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 and the loop would not
  // end. With exponent 31 set aside, the two conversion rules must agree bit for bit.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if (((h >> 10) & 31) == 31) continue;
    ASSERT_EQ(bits(half_to_f32_ieee(uint16_t(h))), bits(half_to_f32(uint16_t(h))));
  }

  // Three separate faults with one message: a wrong dtype of the right byte size, a count that
  // differs from the caller's, and 10 bytes where six halves need 12.
  Bytes f32(24);
  EXPECT_EQ(error_of([&] { sidecar_f32(make(kDtypeF32, {6}, f32, "x.svh"), 6); }), "zrw v2: bad sidecar x.svh");
  EXPECT_EQ(error_of([&] { sidecar_f32(make(kDtypeF16, {6}, b, "x.svh"), 5); }), "zrw v2: bad sidecar x.svh");
  Bytes short_b(10);
  EXPECT_EQ(error_of([&] { sidecar_f32(make(kDtypeF16, {6}, short_b, "x.svh"), 6); }),
            "zrw v2: bad sidecar x.svh");
}

TEST(FormatsDecode, V2GridRule) {
  // One byte is enough for these shapes, since the check looks at dimensions and not at the
  // payload size. The last two dimensions must be multiples of 128 and leading ones are free, as 4
  // shows; a single dimension is refused even when it is a multiple.
  Bytes b(1);
  struct Case { std::vector<uint64_t> dims; bool ok; } cases[] = {
      {{10240, 2560}, true}, {{2500, 2560}, false}, {{2560, 2500}, false},
      {{4, 256, 128}, true},  {{16384}, false},      {{128, 128, 128, 128}, true},
  };
  for (const auto& c : cases) {
    const std::string err = error_of([&] { v2_grid_check(make(kDtypeHt, c.dims, b, "w.weight")); });
    EXPECT_EQ(err, c.ok ? "(no error)" : "zrw v2: w.weight off the 128 grid");
  }
}

TEST(FormatsDecode, QuantisersStayCloseToTheirInput) {
  // 256 columns divide evenly into groups of 32 and of 64, so no format leaves a tail and each
  // decoded element can be compared.
  const uint64_t rows = 4, cols = 256;
  std::vector<float> x = random_floats(rows * cols, 1234, 1.0f);
  auto max_err = [&](const std::vector<float>& y) {
    double e = 0;
    for (size_t i = 0; i < x.size(); ++i) e = std::max(e, std::fabs(double(y[i]) - x[i]));
    return e;
  };
  auto decode = [&](uint32_t dtype, const Bytes& b) {
    std::vector<float> y(x.size());
    dequant_f32(make(dtype, {rows, cols}, b), y.data());
    return y;
  };
  EXPECT_LT(max_err(decode(kDtypeBf16, encode_bf16(x))), 1.0 / 256);
  EXPECT_EQ(max_err(decode(kDtypeF32, encode_f32(x))), 0.0);
  EXPECT_LT(max_err(decode(kDtypeQ8g32, quant_q8g32(x))), 1.0 / 127);
  EXPECT_LT(max_err(decode(kDtypeQ8g64, quant_q8g64(x, rows, cols))), 2.0 / 255);
  EXPECT_LT(max_err(decode(kDtypeQ4cp, quant_q4cp(x, rows, cols))), 0.12);
  EXPECT_LT(max_err(decode(kDtypeFp8, quant_fp8(x))), 1.0 / 16);

  // Deterministic from the seed.
  EXPECT_EQ(random_floats(100, 5), random_floats(100, 5));
  EXPECT_NE(random_floats(100, 5), random_floats(100, 6));
  EXPECT_EQ(quant_q4cp(x, rows, cols), quant_q4cp(x, rows, cols));
}

TEST(FormatsDecode, HalfAndE4m3EncodersInvertTheDecoders) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // Infinities stay in the round trip but NaNs cannot: the decoder folds their payloads into one
    // canonical value per sign.
    if (((h >> 10) & 31) == 31 && (h & 1023)) continue;
    ASSERT_EQ(f32_to_f16(half_to_f32(uint16_t(h))), h) << h;
  }
  // 65520 lies midway between 65504, the largest half, and 65536. The tie goes to the even side,
  // which is infinity, while 65519 still rounds down.
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(0x1p-25f), 0x0000);          // tie to even
  EXPECT_EQ(f32_to_f16(0x1.8p-25f), 0x0001);
  EXPECT_EQ(f32_to_f16(1.0f + 0x1p-11f), 0x3C00);   // tie to even
  // Midway between 0x3C01 and 0x3C02, so the even code wins and this tie rounds up, unlike the one
  // before.
  EXPECT_EQ(f32_to_f16(1.0f + 0x3p-11f), 0x3C02);
  for (uint32_t b = 0; b < 256; ++b) {
    if ((b & 0x7F) == 0x7F) continue;
    ASSERT_EQ(f32_to_e4m3(e4m3_to_f32(uint8_t(b))), b) << b;
  }
  // With no infinity to round to, large values saturate at 448.
  EXPECT_EQ(f32_to_e4m3(1000.0f), 0x7E);
  EXPECT_EQ(f32_to_e4m3(std::nanf("")), 0x7F);
}

TEST(FormatsDecode, RandomV2PayloadsHaveTheirFormatsSizes) {
  EXPECT_EQ(random_ht(256, 128, 1).size(), 256u * 128 / 2);
  // Half a byte per weight plus one scale byte per 64 columns in each row: 2 for 128 columns, 40
  // for 2560.
  EXPECT_EQ(random_i4r(2 * 256, 128, 1).size(), 512u * 64 + 512 * 2);
  EXPECT_EQ(random_i4r(640, 2560, 1).size(), 640u * 1280 + 640 * 40);
  // A row of 640 columns has 480 code bytes and 40 bytes of scale and offset pairs, 520 together,
  // padded to 528.
  EXPECT_EQ(random_q6g64(3, 640, 1).size(), 3u * 528);
  EXPECT_EQ(q6g64_row_stride(2560), 2080u);
  EXPECT_EQ(i4r_scale_stride(640), 10u);
  EXPECT_EQ(random_ht(128, 128, 9), random_ht(128, 128, 9));
}

TEST(FormatsDecode, Q6g64QuantiserFollowsTheLayout) {
  // Decode by the layout description: low nibble + 16 * two high bits, fused
  // q * scale + offset per 64 columns.
  const uint64_t rows = 2, cols = 640;
  std::vector<float> x = random_floats(rows * cols, 77, 1.0f);
  Bytes b = quant_q6g64(x, rows, cols);
  const uint64_t S = q6g64_row_stride(cols);
  double worst = 0;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < cols; ++c) {
      const uint8_t* row = b.data() + r * S;
      const unsigned lo = c % 2 ? row[c / 2] >> 4 : row[c / 2] & 15;
      // The high bits follow the cols / 2 nibble bytes, four columns to a byte. Column 5 takes its
      // low part from the high nibble of byte 2 and its high part from bits 2-3 of byte 320 + 1.
      const unsigned hi = (row[cols / 2 + c / 4] >> (2 * (c % 4))) & 3;
      // The pairs begin after three quarters of a byte per column, at offset 480 here, so column
      // 64 reads its scale at 484 and its offset at 486.
      const float s = half_to_f32(rd16(row + 3 * cols / 4 + 4 * (c / 64)));
      const float o = half_to_f32(rd16(row + 3 * cols / 4 + 4 * (c / 64) + 2));
      const float v = std::fma(float(lo + 16 * hi), s, o);
      worst = std::max(worst, std::fabs(double(v) - x[r * cols + c]));
    }
  // A 6-bit code has 63 steps, so over a spread of 2 one step is 2 / 63; the worst error must stay
  // below that.
  EXPECT_LT(worst, 2.0 / 63);
}

#include "weights/gguf_dequant.h"

#include "weights/gguf.h"
#include "weights/scalar.h"

#include "gguf_test_util.h"
#include "gguf_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

using namespace tolvex;
using gguf_test::error_of;

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

const int kKvalues[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

uint16_t u16_at(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
float half_at(const uint8_t* p) { return half_to_f32(u16_at(p)); }

// Nibble of element j (0..31) in a 16-byte group: low nibbles hold 0..15,
// high nibbles 16..31.
int nibble32(const uint8_t* qs, int j) { return j < 16 ? qs[j] & 15 : qs[j - 16] >> 4; }

// The 6-bit scale and minimum of sub-block s of a K-quant super-block, read bit
// by bit from the packed 12 bytes: scales 0-3 and mins 0-3 sit in the low six
// bits of bytes 0-3 and 4-7; scales 4-7 are the low nibbles of bytes 8-11 with
// the top two bits of bytes 0-3 above them; mins 4-7 the high nibbles of bytes
// 8-11 with the top two bits of bytes 4-7.
void k_scale_min(const uint8_t* sc, int s, int* scale, int* min) {
  if (s < 4) {
    *scale = sc[s] % 64;
    *min = sc[4 + s] % 64;
  } else {
    *scale = sc[8 + (s - 4)] % 16 + 16 * (sc[s - 4] / 64);
    *min = sc[8 + (s - 4)] / 16 + 16 * (sc[s] / 64);
  }
}

// Element i of one block, computed alone and one operation per statement.
float ref_elem(uint32_t type, const uint8_t* b, int i) {
  switch (type) {
    case gguf::kTypeQ5_1: {
      const float d = half_at(b), m = half_at(b + 2);
      const uint32_t qh = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
      const int q = nibble32(b + 8, i) + 16 * int((qh >> i) & 1);
      const float p = float(q) * d;
      return p + m;
    }
    case gguf::kTypeQ8_0: return float(int8_t(b[2 + i])) * half_at(b);
    case gguf::kTypeIQ4_NL: return float(kKvalues[nibble32(b + 2, i)]) * half_at(b);
    case gguf::kTypeQ4_K:
    case gguf::kTypeQ5_K: {
      const bool five = type == gguf::kTypeQ5_K;
      const float d = half_at(b), dmin = half_at(b + 2);
      const int s = i / 32;                 // sub-block of 32
      const int byte = 32 * (i / 64) + i % 32;  // runs of 64 share 32 bytes
      const uint8_t* qs = b + (five ? 48 : 16);
      int q = s % 2 == 0 ? qs[byte] & 15 : qs[byte] >> 4;
      if (five) q += 16 * ((b[16 + i % 32] >> s) & 1);
      int sc, mn;
      k_scale_min(b + 4, s, &sc, &mn);
      const float ds = d * float(sc);
      const float dm = dmin * float(mn);
      const float p = float(q) * ds;
      return p - dm;
    }
    case gguf::kTypeIQ4_XS: {
      const int g = i / 32;
      const int lo = g % 2 == 0 ? b[4 + g / 2] & 15 : b[4 + g / 2] >> 4;
      const int hi = (u16_at(b + 2) >> (2 * g)) & 3;
      const int ls = lo + 16 * hi;
      const float dl = half_at(b) * float(ls - 32);
      return float(kKvalues[nibble32(b + 8 + 16 * g, i % 32)]) * dl;
    }
  }
  ADD_FAILURE() << "no reference for type " << type;
  return 0;
}

struct BlockType {
  uint32_t type;
  int block;
  int bytes;
};
const BlockType kBlockTypes[] = {
    {gguf::kTypeQ5_1, 32, 24},  {gguf::kTypeQ8_0, 32, 34},   {gguf::kTypeIQ4_NL, 32, 18},
    {gguf::kTypeQ4_K, 256, 144}, {gguf::kTypeQ5_K, 256, 176}, {gguf::kTypeIQ4_XS, 256, 136},
};

void expect_matches_reference(uint32_t type, int block, int bytes, const std::vector<uint8_t>& src, uint64_t n,
                              const char* what) {
  std::vector<float> out(n, -12345.0f);
  dequant_row(type, src.data(), out.data(), n);
  for (uint64_t i = 0; i < n; ++i) {
    const float r = ref_elem(type, src.data() + (i / block) * bytes, int(i % block));
    // Which NaN comes out of an operation on two NaNs depends on operand
    // order, which the compiler may swap; any NaN is the same value here.
    if (std::isnan(r) && std::isnan(out[i])) continue;
    ASSERT_EQ(bits(out[i]), bits(r)) << what << " " << gguf_type_name(type) << " element " << i;
  }
}

void set_half(uint8_t* p, uint16_t h) { std::memcpy(p, &h, 2); }

}  // namespace

TEST(GgufDequant, TypeNames) {
  const char* names[32] = {"F32", "F16", "Q4_0", "Q4_1", "?", "?", "Q5_0", "Q5_1", "Q8_0", "?", "Q2_K",
                           "Q3_K", "Q4_K", "Q5_K", "Q6_K", "?", "?", "?", "?", "?", "IQ4_NL", "?", "?",
                           "IQ4_XS", "?", "?", "I32", "I64", "?", "?", "BF16", "?"};
  for (uint32_t t = 0; t < 32; ++t) EXPECT_STREQ(gguf_type_name(t), names[t]) << t;
  EXPECT_STREQ(gguf_type_name(99), "?");
  EXPECT_STREQ(gguf_type_name(0xFFFFFFFFu), "?");
}

TEST(GgufDequant, UnsupportedTypesWriteNothing) {
  struct Case { uint32_t type; const char* name; } cases[] = {
      {2, "Q4_0"}, {3, "Q4_1"}, {6, "Q5_0"}, {10, "Q2_K"}, {11, "Q3_K"}, {14, "Q6_K"},
      {24, "?"}, {25, "?"}, {26, "I32"}, {27, "I64"}, {28, "?"}, {4, "?"}, {99, "?"}};
  std::vector<uint8_t> src(1024, 0x11);
  for (const auto& c : cases) {
    std::vector<float> out(256, 7.0f);
    EXPECT_EQ(error_of([&] { dequant_row(c.type, src.data(), out.data(), 256); }),
              std::string("gguf: dequant_row: unsupported type ") + c.name);
    for (float v : out) ASSERT_EQ(v, 7.0f) << c.type;
  }
}

TEST(GgufDequant, PlainTypes) {
  // F32: a copy, bits and all.
  const uint32_t f32_bits[] = {0x3F800000u, 0x7FC12345u, 0x80000000u, 0x00000001u, 0xFF800000u};
  float out[5];
  dequant_row(gguf::kTypeF32, reinterpret_cast<const uint8_t*>(f32_bits), out, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(out[i]), f32_bits[i]);
  // F16 by the half rule: NaN payloads do not survive, the sign does.
  const uint16_t h[] = {0x7E01, 0xFE01, 0x7C01, 0x7C00, 0xFC00, 0x0001, 0x8000, 0x3C00, 0xC000};
  const uint32_t h_expect[] = {0x7FC00000u, 0xFFC00000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u,
                               0x33800000u, 0x80000000u, 0x3F800000u, 0xC0000000u};
  float hout[9];
  dequant_row(gguf::kTypeF16, reinterpret_cast<const uint8_t*>(h), hout, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(bits(hout[i]), h_expect[i]) << std::hex << h[i];
  // Every half, through the vector path and the tail, at any alignment.
  std::vector<uint8_t> all(2 * 65536 + 2);
  for (uint32_t v = 0; v < 65536; ++v) all[2 + 2 * v] = uint8_t(v), all[3 + 2 * v] = uint8_t(v >> 8);
  std::vector<float> all_out(65536);
  dequant_row(gguf::kTypeF16, all.data() + 2, all_out.data(), 65536);
  for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(bits(all_out[v]), bits(half_to_f32(uint16_t(v)))) << v;
  std::vector<float> part(16, 5.0f);
  dequant_row(gguf::kTypeF16, all.data() + 2 + 2 * 0x7BFB, part.data(), 13);  // crosses into NaNs
  for (int k = 0; k < 13; ++k) EXPECT_EQ(bits(part[k]), bits(half_to_f32(uint16_t(0x7BFB + k)))) << k;
  EXPECT_EQ(part[13], 5.0f);
  // BF16 by bit placement: the payload stays.
  const uint16_t bf[] = {0x7FC1, 0x3F80, 0x8001};
  float bout[3];
  dequant_row(gguf::kTypeBF16, reinterpret_cast<const uint8_t*>(bf), bout, 3);
  EXPECT_EQ(bits(bout[0]), 0x7FC10000u);
  EXPECT_EQ(bout[1], 1.0f);
  EXPECT_EQ(bits(bout[2]), 0x80010000u);
  // Rows need not be aligned to their element size.
  uint8_t odd[5] = {0, 0x00, 0x3C, 0x00, 0xC0};
  float o2[2];
  dequant_row(gguf::kTypeF16, odd + 1, o2, 2);
  EXPECT_EQ(o2[0], 1.0f);
  EXPECT_EQ(o2[1], -2.0f);
}

// Hand-computed values pin the bit layouts themselves (the reference above
// could share a misreading with the decoder).
TEST(GgufDequant, HandBuiltBlocks) {
  {  // Q5_1: d = 0.5, m = -1; element 3 = nibble 5 + high bit -> 21; element 19 = 0xA + 16 -> 26.
    std::vector<uint8_t> b(24, 0);
    set_half(&b[0], 0x3800);
    set_half(&b[2], 0xBC00);
    const uint32_t qh = (1u << 3) | (1u << 19);
    std::memcpy(&b[4], &qh, 4);
    b[8 + 3] = 0xA5;
    float y[32];
    dequant_row(gguf::kTypeQ5_1, b.data(), y, 32);
    EXPECT_EQ(y[3], 21 * 0.5f - 1);
    EXPECT_EQ(y[19], 26 * 0.5f - 1);
    EXPECT_EQ(y[0], -1.0f);
  }
  {  // Q8_0: signed codes.
    std::vector<uint8_t> b(34, 0);
    set_half(&b[0], 0x3400);  // 0.25
    b[2] = 0x80;
    b[33] = 0x7F;
    float y[32];
    dequant_row(gguf::kTypeQ8_0, b.data(), y, 32);
    EXPECT_EQ(y[0], -32.0f);
    EXPECT_EQ(y[31], 31.75f);
  }
  {  // IQ4_NL: the value table through both nibbles.
    std::vector<uint8_t> b(18, 0);
    set_half(&b[0], 0x4000);  // 2
    b[2] = 0xF0;
    float y[32];
    dequant_row(gguf::kTypeIQ4_NL, b.data(), y, 32);
    EXPECT_EQ(y[0], -254.0f);
    EXPECT_EQ(y[16], 226.0f);
  }
  {  // Q4_K / Q5_K: sub-block 1 (low six bits) and sub-block 5 (split bits).
    for (bool five : {false, true}) {
      std::vector<uint8_t> b(five ? 176 : 144, 0);
      set_half(&b[0], 0x3C00);  // d = 1
      set_half(&b[2], 0x3800);  // dmin = 0.5
      b[4 + 1] = 0xC2;          // scale 1 = 2, top bits 3 -> scale 5 high part 48
      b[4 + 5] = 0x47;          // min 1 = 7, top bits 1 -> min 5 high part 16
      b[4 + 9] = 0x21;          // scale 5 = 1 + 48 = 49, min 5 = 2 + 16 = 18
      const int qs = five ? 48 : 16;
      b[qs + 0] = 0x3A;   // element 0 (sub-block 0) = 10, element 32 (sub-block 1) = 3
      b[qs + 64] = 0xA3;  // element 128 (sub-block 4) = 3, element 160 (sub-block 5) = 10
      if (five) b[16 + 0] = 0x22;  // high bit of sub-blocks 1 and 5 at position 0
      float y[256];
      dequant_row(five ? gguf::kTypeQ5_K : gguf::kTypeQ4_K, b.data(), y, 256);
      const float h = five ? 16.0f : 0.0f;
      EXPECT_EQ(y[32], (3 + h) * 2.0f - 3.5f) << five;     // scale 2, min 7 * 0.5
      EXPECT_EQ(y[160], (10 + h) * 49.0f - 9.0f) << five;  // scale 49, min 18 * 0.5
      EXPECT_EQ(y[0], 0.0f) << five;                       // scale 0, min 0
    }
  }
  {  // IQ4_XS: group 3 scale = low nibble of scales_l[1] high half + bits 6-7 of scales_h.
    std::vector<uint8_t> b(136, 0);
    set_half(&b[0], 0x3800);  // 0.5
    const uint16_t sh = uint16_t(2u << 6);
    std::memcpy(&b[2], &sh, 2);
    b[4 + 1] = 0x70;  // group 3 low part 7 -> ls = 7 + 32 = 39 -> factor 7
    b[8 + 16 * 3 + 0] = 0x0F;  // group 3, element 0 -> 113
    float y[256];
    dequant_row(gguf::kTypeIQ4_XS, b.data(), y, 256);
    EXPECT_EQ(y[96], 113 * 3.5f);
    EXPECT_EQ(y[96 + 16], -127 * 3.5f);
    EXPECT_EQ(y[0], -127 * (0.5f * -32));  // ls 0 -> factor -32
  }
}

// Blocks whose final add or subtract rounds: the decoder's value must be the
// product rounded once and then the sum rounded once, exactly as the reference.
TEST(GgufDequant, RoundingOfTheFinalStep) {
  {  // Q5_1: d = 1 + 2^-10, m = 65504; q*d needs 15 bits below 2^5, the sum rounds.
    std::vector<uint8_t> b(24, 0xFF);
    set_half(&b[0], 0x3C01);
    set_half(&b[2], 0x7BFF);
    float y[32];
    dequant_row(gguf::kTypeQ5_1, b.data(), y, 32);
    const float p = 31.0f * half_to_f32(0x3C01);
    const float expect = p + 65504.0f;
    EXPECT_EQ(double(p), 31.0 * (1 + 0x1p-10));  // the product is exact
    EXPECT_NE(double(expect), double(p) + 65504.0);  // the sum is not
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bits(y[i]), bits(expect)) << i;
  }
  {  // Q4_K: a scaled code minus a large minimum; the difference rounds.
    std::vector<uint8_t> b(144, 0);
    set_half(&b[0], 0x3C01);  // d = 1 + 2^-10
    set_half(&b[2], 0x7BFF);  // dmin = 65504
    for (int s = 0; s < 8; ++s) b[4 + s] = 63;  // scales and mins 0-3 = 63
    for (int k = 0; k < 128; ++k) b[16 + k] = 0xFF;
    float y[256];
    dequant_row(gguf::kTypeQ4_K, b.data(), y, 256);
    const float p = 15.0f * (half_to_f32(0x3C01) * 63.0f);
    const float m = 65504.0f * 63.0f;
    const float expect = p - m;
    EXPECT_NE(double(expect), double(p) - double(m));
    for (int i = 0; i < 32; ++i) ASSERT_EQ(bits(y[i]), bits(expect)) << i;
    expect_matches_reference(gguf::kTypeQ4_K, 256, 144, b, 256, "rounding");
  }
}

TEST(GgufDequant, RandomBlocksMatchReference) {
  std::mt19937_64 rng(7);
  for (const auto& t : kBlockTypes) {
    for (int rep = 0; rep < 20; ++rep) {
      // Fully random bytes, scales included: infinities, NaNs and subnormal
      // halves must decode like the reference too.
      std::vector<uint8_t> src(size_t(t.bytes) * 3);
      for (auto& x : src) x = uint8_t(rng());
      expect_matches_reference(t.type, t.block, t.bytes, src, uint64_t(t.block) * 3, "random");
    }
  }
}

TEST(GgufDequant, WholeBlocksOnly) {
  struct Case { uint32_t type; uint64_t n; uint64_t written; } cases[] = {
      {gguf::kTypeQ8_0, 64, 64}, {gguf::kTypeQ8_0, 40, 32}, {gguf::kTypeQ8_0, 31, 0},
      {gguf::kTypeQ4_K, 100, 0}, {gguf::kTypeQ4_K, 300, 256}, {gguf::kTypeIQ4_XS, 511, 256},
      {gguf::kTypeQ5_1, 33, 32}, {gguf::kTypeIQ4_NL, 0, 0}, {gguf::kTypeF16, 3, 3},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> src = tools::gguf_random_data(c.type, 512, c.n);
    std::vector<float> out(c.n + 4, -9.0f);
    dequant_row(c.type, src.data(), out.data(), c.n);
    for (uint64_t i = 0; i < out.size(); ++i) {
      if (i < c.written)
        EXPECT_NE(out[i], -9.0f) << gguf_type_name(c.type) << " n=" << c.n << " i=" << i;
      else
        ASSERT_EQ(out[i], -9.0f) << gguf_type_name(c.type) << " n=" << c.n << " i=" << i;
    }
  }
}

TEST(GgufDequant, PleRowIsFiveIq4nlBlocks) {
  const std::vector<uint8_t> row = tools::gguf_random_data(gguf::kTypeIQ4_NL, 160, 3);
  ASSERT_EQ(row.size(), 90u);
  expect_matches_reference(gguf::kTypeIQ4_NL, 32, 18, row, 160, "ple row");
}

// A written file with a tensor of each decodable type: rows located through
// row_bytes decode like the reference.
TEST(GgufDequant, RowsOfWrittenTensors) {
  gguf_test::TempDir dir;
  tools::GgufWriter w;
  w.add_u32("general.alignment", 64);
  const uint64_t rows = 3;
  for (const auto& t : kBlockTypes) {
    const uint64_t n = uint64_t(t.block) * 2;
    w.add_tensor(gguf_type_name(t.type), t.type, {n, rows}, tools::gguf_random_data(t.type, n * rows, t.type));
  }
  std::vector<float> x(96);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) * 0.37f - 11.0f;
  for (uint32_t type : {gguf::kTypeF32, gguf::kTypeF16, gguf::kTypeBF16})
    w.add_tensor(gguf_type_name(type), type, {32, 3}, tools::gguf_encode(type, x.data(), x.size()));
  const std::string path = dir.file("rows.gguf");
  w.write(path);
  gguf::File f(path);
  for (const auto& t : kBlockTypes) {
    const gguf::Tensor& g = f.tensor(gguf_type_name(t.type));
    const uint64_t rb = g.row_bytes();
    EXPECT_EQ(rb * rows, g.nbytes);
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<uint8_t> row(g.data + r * rb, g.data + (r + 1) * rb);
      expect_matches_reference(t.type, t.block, t.bytes, row, g.ne[0], "file row");
    }
  }
  for (uint32_t type : {gguf::kTypeF32, gguf::kTypeF16, gguf::kTypeBF16}) {
    const gguf::Tensor& g = f.tensor(gguf_type_name(type));
    std::vector<float> y(32);
    dequant_row(type, g.data + 2 * g.row_bytes(), y.data(), 32);
    for (int i = 0; i < 32; ++i) {
      const float v = x[64 + i];
      const float expect = type == gguf::kTypeF32 ? v : type == gguf::kTypeBF16 ? round_bf16(v)
                                                                                : half_to_f32(tools::f32_to_half(v));
      EXPECT_EQ(y[i], expect) << gguf_type_name(type) << " " << i;
      EXPECT_NEAR(y[i], v, std::fabs(v) * 0x1p-8f) << gguf_type_name(type) << " " << i;
    }
  }
}

// The writer's f32 -> half rounding, which the F16 fixtures rely on.
TEST(GgufWriterHalf, RoundTripAndTies) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;  // NaNs
    ASSERT_EQ(tools::f32_to_half(half_to_f32(uint16_t(h))), h) << h;
  }
  EXPECT_EQ(tools::f32_to_half(1.0f + 0x1p-11f), 0x3C00);         // tie to even (down)
  EXPECT_EQ(tools::f32_to_half(1.0f + 3 * 0x1p-11f), 0x3C02);     // tie to even (up)
  EXPECT_EQ(tools::f32_to_half(0x1p-25f), 0x0000);                // half the smallest subnormal
  EXPECT_EQ(tools::f32_to_half(0x1.8p-25f), 0x0001);
  EXPECT_EQ(tools::f32_to_half(65520.0f), 0x7C00);                // rounds to infinity
  EXPECT_EQ(tools::f32_to_half(-65519.0f), 0xFBFF);
  EXPECT_EQ(tools::f32_to_half(std::nanf("")) & 0x7E00, 0x7E00);
}

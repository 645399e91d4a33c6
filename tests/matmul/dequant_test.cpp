// bf16 expansion of every format (bit for bit) and the activation converters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "matmul/dequant.h"
#include "matmul/gemm.h"
#include "mm_fixtures.h"

using namespace mmtest;
using tolvex::f32_to_bf16;

namespace {

// Expected bf16 element of a quantised format: one fused multiply-add in f32.
uint16_t expect_elem(const TestWeight& t, uint64_t r, uint64_t c) {
  const WeightView& w = t.view;
  const uint8_t* d = w.data;
  const uint64_t R = w.rows, C = w.cols;
  switch (w.dtype) {
    case Q4CP: {
      float cb;
      // The data starts with 64 bytes of codebook (16 floats), then two 4-bit codes a byte with
      // the even column in the low nibble, then half-precision scales, one per 32 columns at a row
      // stride of w.aux bytes. Column 33 reads the high nibble of byte 16 and the row's second
      // scale.
      uint8_t byte = d[64 + r * (C / 2) + c / 2];
      std::memcpy(&cb, d + 4 * ((c % 2) ? byte >> 4 : byte & 15), 4);
      return f32_to_bf16(cb * float(hd(d + 64 + R * C / 2 + r * w.aux + 2 * (c / 32))));
    }
    case Q8G64: {
      // Each row holds C code bytes followed by a 4-byte scale and offset pair per 64 columns, so
      // 640 columns take 680 bytes. Column 70 has its code at byte 70 and its pair at byte 644.
      const uint64_t rb = C + 4 * (C / 64);
      const uint8_t* p = d + r * rb + C + 4 * (c / 64);
      return f32_to_bf16(std::fma(float(d[r * rb + c]), float(hd(p)), float(hd(p + 2))));
    }
    case Q8G32: {
      // The scales follow all the codes and are indexed by the element's position in the whole
      // matrix, not within its row. The codes are signed here, unlike those of q8g64.
      const uint64_t i = r * C + c;
      return f32_to_bf16(float(int8_t(d[i])) * float(hd(d + R * C + 2 * (i / 32))));
    }
    case Q6G64: {
      const uint8_t* row = d + r * w.aux;
      // A 6-bit code is split: four low bits in the first C/2 bytes, two high bits packed four to
      // a byte after them. Column 5 takes the high nibble of byte 2 and bits 2-3 of byte C/2 + 1.
      int lo = (c % 2) ? row[c / 2] >> 4 : row[c / 2] & 15;
      int hi = (row[C / 2 + c / 4] >> (2 * (c % 4))) & 3;
      const uint8_t* p = row + 3 * C / 4 + 4 * (c / 64);
      return f32_to_bf16(std::fma(float(lo + 16 * hi), float(hd(p)), float(hd(p + 2))));
    }
  }
  return 0;
}

// The ht tile order written out plainly: code values, column butterflies,
// row butterflies, (sv 2^-7) x Y, then x su, then bf16.
std::vector<uint16_t> ht_expect(const TestWeight& t) {
  // Both dimensions must be multiples of 128, since only whole tiles are visited. Tiles lie in
  // row-major order, 8192 bytes each, which is 4 bits per element.
  const uint64_t R = t.view.rows, C = t.view.cols;
  std::vector<uint16_t> out(R * C);
  std::vector<float> T(128 * 128);
  // In-place, unnormalised 128-point Hadamard transform in seven passes. The stride picks the
  // direction: 128 walks down a column, 1 along a row. The test on x & d visits each pair once,
  // from its lower index.
  auto bfly = [](float* v, int step) {
    for (int d = 1; d < 128; d *= 2)
      for (int x = 0; x < 128; ++x)
        if (!(x & d)) {
          float a = v[x * step], b = v[(x + d) * step];
          v[x * step] = a + b;
          v[(x + d) * step] = a - b;
        }
  };
  for (uint64_t tr = 0; tr < R / 128; ++tr)
    for (uint64_t tc = 0; tc < C / 128; ++tc) {
      const uint8_t* tile = t.view.data + (tr * (C / 128) + tc) * 8192;
      for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) T[i * 128 + j] = float(ht_code_ref(ht_state_ref(tile, i, j)));
      for (int j = 0; j < 128; ++j) bfly(T.data() + j, 128);
      for (int i = 0; i < 128; ++i) bfly(T.data() + 128 * i, 1);
      for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) {
          // The factor 2^-7 is 1/128, the normalisation of both 128-point passes together.
          // Multiplying by sv and by su rounds separately, so merging or swapping the two could
          // change the last bit.
          float scale = t.sv[128 * tr + i] * 0x1p-7f;
          float v = scale * T[128 * i + j];
          out[(128 * tr + i) * C + 128 * tc + j] = f32_to_bf16(v * t.su[128 * tc + j]);
        }
    }
  return out;
}

// The context holds a raw pointer into wbf16, so a copied Ctx would still point at the source's
// buffer.
struct Ctx {
  std::vector<uint16_t> wbf16;
  tolvex::GemmCtx m;
  explicit Ctx(uint64_t elems = 1 << 20) : wbf16(elems) { m.d_wbf16 = wbf16.data(); }
};

}  // namespace

TEST(Dequant, EveryFormatBitExact) {
  struct S { int fmt; uint64_t rows, cols; };
  const S shapes[] = {{Q4CP, 16, 640}, {Q4CP, 3, 2560}, {Q8G64, 16, 640}, {Q8G32, 16, 640},
                      {Q6G64, 16, 640}, {Q6G64, 5, 2560}, {HT, 256, 384}};
  Ctx ctx;
  uint32_t seed = 40;
  for (const S& s : shapes) {
    TestWeight t = make_weight(s.fmt, s.rows, s.cols, seed++);
    const uint16_t* out = tolvex::gemm_wbf16(ctx.m, t.view);
    mmtest::sync();
    ASSERT_EQ(out, ctx.m.d_wbf16);
    std::vector<uint16_t> want;
    // An ht element depends on its whole tile, so the matrix is computed once here instead of per
    // element.
    if (s.fmt == HT) want = ht_expect(t);
    for (uint64_t r = 0; r < s.rows; ++r)
      for (uint64_t c = 0; c < s.cols; ++c) {
        const uint16_t e = s.fmt == HT ? want[r * s.cols + c] : expect_elem(t, r, c);
        ASSERT_EQ(out[r * s.cols + c], e) << fmt_name(s.fmt) << " r=" << r << " c=" << c;
      }
  }
}

TEST(Dequant, HtZeroTile) {
  TestWeight t = make_weight(HT, 128, 256, 1);
  std::memset(t.bytes(), 0, 128 * 256 / 2);
  std::vector<uint16_t> out(128 * 256);
  tolvex::dequant_bf16(t.view, out.data(), nullptr);
  mmtest::sync();
  for (int tc = 0; tc < 2; ++tc)
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) {
        const uint16_t v = out[i * 256 + 128 * tc + j];
        if (i == 0 && j == 0) {
          // With equal codes everywhere, the transform gathers the sum of all 16384 values at
          // (0,0) and cancels the rest. That sum is -3.453125 * 16384 = -56576, or -442 after the
          // 2^-7, before sv and su apply.
          float scale = t.sv[0] * 0x1p-7f;
          EXPECT_EQ(v, f32_to_bf16(scale * (-3.453125f * 16384.0f) * t.su[128 * tc]));
        } else {
          // Masking off the sign bit accepts both +0 and -0.
          EXPECT_EQ(v & 0x7FFF, 0) << i << "," << j;
        }
      }
}

TEST(Dequant, Q6g64RowStrideWithPadding) {
  // 640 columns: 520 payload bytes and 8 of padding a row; 2560: 2080, none.
  EXPECT_EQ(q6_stride(640), 528u);
  // The payload is 3/4 byte per column plus 4 bytes per 64 columns: 480 + 40 = 520 and 1920 + 160
  // = 2080.
  EXPECT_EQ(q6_stride(2560), 2080u);
  TestWeight t = make_weight(Q6G64, 3, 640, 2);
  for (uint64_t r = 0; r < 3; ++r) std::memset(t.bytes() + r * 528 + 520, 0xFF, 8);  // padding is never read
  std::vector<uint16_t> out(3 * 640);
  tolvex::dequant_bf16(t.view, out.data(), nullptr);
  mmtest::sync();
  for (uint64_t r = 0; r < 3; ++r)
    for (uint64_t c = 0; c < 640; ++c) ASSERT_EQ(out[r * 640 + c], expect_elem(t, r, c));
}

TEST(Dequant, Q6g64ValueRules) {
  TestWeight t = make_weight(Q6G64, 1, 64, 1);
  uint8_t* row = t.bytes();
  // 64 columns need 32 bytes of low bits and 16 of high bits. The scale and offset written next
  // give 63 * 1 - 32 = 31, which bf16 holds exactly.
  std::memset(row, 0xFF, 48);  // every code 63
  uint16_t one = h16(1.0f), m32 = h16(-32.0f);
  std::memcpy(row + 48, &one, 2);
  std::memcpy(row + 50, &m32, 2);
  std::vector<uint16_t> out(64);
  tolvex::dequant_bf16(t.view, out.data(), nullptr);
  mmtest::sync();
  for (auto v : out) EXPECT_EQ(tolvex::bf16_to_f32(v), 31.0f);
  uint16_t zero = 0, off = h16(0.75f);
  // The codes stay at 63, so a zero scale must leave the offset alone.
  std::memcpy(row + 48, &zero, 2);
  std::memcpy(row + 50, &off, 2);
  tolvex::dequant_bf16(t.view, out.data(), nullptr);
  mmtest::sync();
  for (auto v : out) EXPECT_EQ(tolvex::bf16_to_f32(v), 0.75f);
}

TEST(Dequant, GemmWbf16Limits) {
  // Eight elements are fewer than the weight's 256, but a bf16 weight is returned in place,
  // without using this buffer.
  Ctx ctx(8);
  TestWeight bf = make_weight(BF16, 4, 64, 1);
  EXPECT_EQ(tolvex::gemm_wbf16(ctx.m, bf.view), reinterpret_cast<const uint16_t*>(bf.view.data));
  mmtest::sync();
  // A bf16 weight is never size-checked.
  WeightView big = bf.view;
  // The enlarged view claims 2^30 elements over the same small buffer, so only the returned
  // pointer may be compared, never the contents.
  big.rows = 1 << 20;
  big.cols = 1 << 10;
  EXPECT_EQ(tolvex::gemm_wbf16(ctx.m, big), reinterpret_cast<const uint16_t*>(bf.view.data));
  mmtest::sync();
  for (int d : {1, 23, 25, 2}) {
    WeightView v = bf.view;
    v.dtype = d;
    try {
      tolvex::gemm_wbf16(ctx.m, v);
      mmtest::sync();
      ADD_FAILURE() << d;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "gemm: unsupported dtype");
    }
  }
  TestWeight q = make_weight(Q4CP, 2, 64, 1);
  WeightView v = q.view;
  // This makes 524289 rows of 64, or 33554496 elements. The context was given just a pointer, so
  // the limit tested is a fixed one, not the vector's size.
  v.rows = 33554432 / 64 + 1;  // one row over 64 MiB of bf16 (nothing is read)
  try {
    tolvex::gemm_wbf16(ctx.m, v);
    mmtest::sync();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gemm: weight too big for d_wbf16");
  }
}

TEST(Dequant, ExactlySixtyFourMiBIsAccepted) {
  Ctx ctx(33554432);
  TestWeight q = make_weight(Q8G32, 33554432 / 4096, 4096, 3);
  const uint16_t* out = tolvex::gemm_wbf16(ctx.m, q.view);
  mmtest::sync();
  // Checks the very last element, row 8191 and column 4095, at the end of the full buffer.
  EXPECT_EQ(out[33554431], expect_elem(q, 33554432 / 4096 - 1, 4095));
}

TEST(Dequant, ProfilerMarks) {
  Ctx ctx;
  TestWeight q = make_weight(Q8G32, 4, 64, 1);
  std::vector<std::string> marks;
  tolvex::gemm_wbf16(ctx.m, q.view);
  mmtest::sync();
  EXPECT_TRUE(marks.empty());
  ctx.m.kprof_mark = [&](const char* t) { marks.push_back(t); };
  tolvex::gemm_wbf16(ctx.m, q.view);
  mmtest::sync();
  ASSERT_EQ(marks.size(), 2u);
  // The label is the same for this q8g32 weight, so it does not depend on the format being ht.
  EXPECT_EQ(marks[0], "ht_deq");
  EXPECT_EQ(marks[1], "");
}

TEST(Converters, Table) {
  // The first two are exact ties, with an even and an odd kept half. 0x7F7FFFFF, the largest
  // finite float, rounds up to infinity, and the smallest denormal rounds to zero.
  const uint32_t specials[] = {0x3F808000u, 0x3F818000u, 0x7F800001u, 0x7FC00001u, 0xFF800000u,
                               0x00000001u, 0x7F7FFFFFu, 0x80008000u};
  // Two rows of 20 values with a row stride of 24: both converters, and the
  // device row offset of the v4 form.
  const int rows = 2, cols = 20;
  const uint64_t ldx = 24;
  std::vector<float> x(rows * ldx);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = i < 8 ? std::bit_cast<float>(specials[i]) : float(i) * 1.0009765625f;
  // The output is packed at cols per row although the input stride is 24. The 0xAAAA fill in b
  // makes stray writes visible.
  std::vector<uint16_t> a(rows * cols), b(3 * rows * cols, 0xAAAA);
  tolvex::k_f32_to_bf16_launch(tolvex::mm::Dim3(1), tolvex::mm::Dim3(256), 0, nullptr, x.data(),
                               a.data(), ldx, rows, cols);
                               mmtest::sync();
  int extra = 2;
  tolvex::k_f32_to_bf16_v4_launch(tolvex::mm::Dim3(1), tolvex::mm::Dim3(256), 0, nullptr, x.data(),
                                  b.data(), ldx, rows, cols, &extra);
                                  mmtest::sync();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const uint32_t bits = std::bit_cast<uint32_t>(x[r * ldx + c]);
      // Round to nearest, ties to even, done on the integer bits: the lowest kept bit tips a tie
      // upwards. 0x3F808000 becomes 0x3F80FFFF and gives 0x3F80; 0x3F818000 becomes 0x3F820000 and
      // gives 0x3F82.
      const uint16_t want = uint16_t((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
      EXPECT_EQ(a[r * cols + c], want) << r << "," << c;
      EXPECT_EQ(b[(2 + r) * cols + c], want) << r << "," << c;
    }
  EXPECT_EQ(a[0], 0x3F80);
  EXPECT_EQ(a[1], 0x3F82);
  EXPECT_EQ(a[2], 0x7F80);  // a NaN with only low payload bits rounds to infinity
  // With an offset of 2 rows the output starts at element 40, so the first 40 must keep their
  // fill.
  for (int i = 0; i < 2 * cols; ++i) EXPECT_EQ(b[i], 0xAAAA);
}

// Expansion of a weight to a dense bf16 matrix and the activation converters.
//
//   k_dequant_q4cp_bf16, k_dequant_q8g32_bf16   one thread per 32-element group
//   k_dequant_q8g64_bf16                        one thread per 64-element group
//   k_q6g64_deq_bf16                            one thread per 64-column group
//   k_ht_deq_bf16                               one block per 128 x 128 tile
//   k_f32_to_bf16 / k_f32_to_bf16_v4            activation rows to packed bf16
//
// Element values are formed with one fused multiply-add in f32 (the f16 scale
// and minimum widened exactly) and rounded to bf16 by the integer rule
// (b + 0x7FFF + ((b >> 16) & 1)) >> 16 with no NaN case. The host decoder of
// the container rounds q8g64 twice (product, then sum); this one rounds once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "matmul/dequant.h"

#include "core/format_traits.h"
#include "matmul/ht.h"
#include "matmul/launch_glue.h"
#include "matmul/rowdot.h"
#include "matmul/simd.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::Dim3;
using mm::launch;
using mm::Stream;
using mm::v16f;
using mm::v16h;
using mm::v16i;
using mm::v16u;

namespace {

// Rounds the quotient up, so a partly filled last block still gets launched. 300 groups in blocks
// of 256 give (300 + 255) / 256 = 2 blocks, and `items` then clips the 512 threads back to 300.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The integer bf16 rule on sixteen lanes.
inline void store_bf16(uint16_t* out, v16f v) {
  // Adding 0x7FFF plus the lowest kept bit rounds to nearest with ties to even. 0x3F808000 is a
  // tie above an even value and gives 0x3F80, while 0x3F818000 sits above an odd one and carries
  // to 0x3F82. The lanes must be unsigned so that the shift brings in zeros for negative values.
  v16u b = (v16u)v;
  v16u r = (b + 0x7FFFu + ((b >> 16) & 1u)) >> 16;
  v16h h = __builtin_convertvector(r, v16h);
  std::memcpy(out, &h, sizeof h);
}

using mm::fma16;

// Threads a grid of 256-thread blocks reaches, clipped to the work items.
inline uint64_t items(Dim3 g, Dim3 b, uint64_t n) {
  // A grid smaller than the work converts only the first t items and leaves the rest of the output
  // untouched, so callers size it with `cdiv`.
  const uint64_t t = uint64_t(g.x) * g.y * b.x;
  return t < n ? t : n;
}

}  // namespace

namespace {

#if defined(TVX_WIDE_BODY)
// The integer bf16 rule on sixteen lanes, stored.
TVX_WIDE inline void store_bf16_wide(uint16_t* out, __m512 v) {
  const __m512i b = _mm512_castps_si512(v);
  // The lowest bit that survives the shift decides ties, as in `store_bf16`. Both versions must
  // round alike, or the output would depend on the CPU.
  const __m512i odd = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, b, 16), _mm512_set1_epi32(1));
  const __m512i r =
      _mm512_maskz_srli_epi32(0xFFFF, _mm512_add_epi32(_mm512_add_epi32(b, _mm512_set1_epi32(0x7FFF)), odd), 16);
  // After the shift each lane is at most 0xFFFF, so narrowing to 16 bits loses nothing.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_maskz_cvtepi32_epi16(0xFFFF, r));
}

// Groups [g, g + n) of row r: the same values as the portable body (the
// group's codebook scaled once, each value the same product).
TVX_WIDE void q4cp_bf16_groups_wide(const uint8_t* crow, const uint8_t* srow, const float* codebook,
                                    uint16_t* orow, uint64_t g, uint64_t n) {
  const __m512 cb = _mm512_loadu_ps(codebook);
  // Indices 0 to 15 pick from the first source and 16 to 31 from the second. The two tables
  // therefore interleave even and odd columns, `ilo` for columns 0 to 15 of the group and `ihi`
  // for 16 to 31.
  const __m512i ilo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i ihi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  // The end is fixed before the loop because g itself is the loop counter.
  for (uint64_t e = g + n; g < e; ++g) {
    const __m512 cbs = _mm512_mul_ps(cb, _mm512_set1_ps(mm::f16_at(srow + 2 * g)));
    const __m512i b = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(crow + 16 * g)));
    // The permute reads only the low four bits of each index, so the byte needs no mask for the
    // even columns. Byte 0xA3 gives entry 3 to the even column and, after the shift by 4 below,
    // entry 10 to the odd one.
    const __m512 we = _mm512_maskz_permutexvar_ps(0xFFFF, b, cbs);
    const __m512 wo = _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, b, 4), cbs);
    store_bf16_wide(orow + 32 * g, _mm512_permutex2var_ps(we, ilo, wo));
    store_bf16_wide(orow + 32 * g + 16, _mm512_permutex2var_ps(we, ihi, wo));
  }
}
#endif

}  // namespace

void k_dequant_q4cp_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* codes,
                                const uint8_t* scales, const float* codebook, uint16_t* out,
                                uint64_t rows, uint64_t cols, uint64_t scale_stride) {
  launch("k_dequant_q4cp_bf16", g, b, sh, st, [=] {
    // A group is 32 columns: 16 code bytes and one f16 scale. Codes are packed at cols / 2 bytes
    // per row, while scale rows lie `scale_stride` bytes apart.
    const uint64_t gpr = cols / 32, n = items(g, b, rows * cols / 32);
    const v16f cb = mm::loadf(codebook);
    mm::parallel_for(0, n, 2048, [=](uint64_t lo, uint64_t hi) {
      // Walked row by row: the group index splits once per piece.
      uint64_t r = gpr ? lo / gpr : 0, gi = gpr ? lo % gpr : 0;
      for (uint64_t t = lo; t < hi;) {
        // Stops at the end of the row or of the piece, whichever comes first. With 96 columns (3
        // groups per row), a piece starting at group 2048 begins at row 682, group 2, takes one
        // group there and goes on at row 683.
        const uint64_t cnt = std::min(hi - t, gpr - gi);
        const uint8_t* crow = codes + r * (cols / 2);
        const uint8_t* srow = scales + r * scale_stride;
        uint16_t* orow = out + r * cols;
#if defined(TVX_WIDE_BODY)
        // The choice is made at run time. The `else` takes the portable loop below as its body, so
        // nothing may be put between them.
        if (mm::wide_unit()) {
          q4cp_bf16_groups_wide(crow, srow, codebook, orow, gi, cnt);
        } else
#endif
        for (uint64_t q = gi; q < gi + cnt; ++q) {
          v16i by = mm::load_u8(crow + 16 * q);
          // The lanes hold 0 to 255, so the signed shift yields the plain high nibble, which is
          // the odd column.
          v16f we = mm::lookup16(cb, by & 15), wo = mm::lookup16(cb, by >> 4);
          v16f s = mm::splat(mm::f16_at(srow + 2 * q));
          we *= s;
          wo *= s;
          // Back to column order: even columns from the low nibbles.
          v16f lo16 = __builtin_shuffle(we, wo, v16i{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
          v16f hi16 = __builtin_shuffle(we, wo, v16i{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
          store_bf16(orow + 32 * q, lo16);
          store_bf16(orow + 32 * q + 16, hi16);
        }
        t += cnt;
        // Only the first row of a piece can start in mid-row; later rows start at group 0.
        gi = 0;
        ++r;
      }
    });
  });
}

void k_dequant_q8g64_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data,
                                 uint16_t* out, uint64_t rows, uint64_t cols) {
  launch("k_dequant_q8g64_bf16", g, b, sh, st, [=] {
    // Each row holds its `cols` code bytes, then an f16 scale and f16 minimum per group. With 128
    // columns a row is 136 bytes, and group 1 has its scale at byte 132 and its minimum at 134.
    // The split by `gpr` relies on `cols` being a multiple of 64.
    const uint64_t gpr = cols / 64, rb = cols + 4 * gpr, n = items(g, b, rows * cols / 64);
    mm::parallel_for(0, n, 1024, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t t = lo; t < hi; ++t) {
        const uint64_t r = t / gpr, gi = t % gpr;
        const uint8_t* row = data + r * rb;
        v16f s = mm::splat(mm::f16_at(row + cols + 4 * gi));
        v16f m = mm::splat(mm::f16_at(row + cols + 4 * gi + 2));
        for (int q = 0; q < 4; ++q) {
          v16f c = __builtin_convertvector(mm::load_u8(row + 64 * gi + 16 * q), v16f);
          store_bf16(out + r * cols + 64 * gi + 16 * q, fma16(c, s, m));
        }
      }
    });
  });
}

void k_dequant_q8g32_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const int8_t* codes,
                                 const uint8_t* scales, uint16_t* out, uint64_t rows,
                                 uint64_t cols) {
  launch("k_dequant_q8g32_bf16", g, b, sh, st, [=] {
    const uint64_t n = items(g, b, rows * cols / 32);
    mm::parallel_for(0, n, 2048, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t t = lo; t < hi; ++t) {
        // Codes, scales and output are all packed without row padding, so the group index runs
        // straight across rows and no row split is needed.
        v16f s = mm::splat(mm::f16_at(scales + 2 * t));
        for (int q = 0; q < 2; ++q) {
          // These codes are signed and have no minimum, so a single product forms the value.
          v16f c = __builtin_convertvector(mm::load_s8(codes + 32 * t + 16 * q), v16f);
          store_bf16(out + 32 * t + 16 * q, c * s);
        }
      }
    });
  });
}

void k_q6g64_deq_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data,
                             uint16_t* out, int rows, int cols, int stride) {
  launch("k_q6g64_deq_bf16", g, b, sh, st, [=] {
    const uint64_t gpr = uint64_t(cols) / 64, n = items(g, b, uint64_t(rows) * gpr);
    // One byte of the high plane serves four columns, two bits each. These shifts select bits 0-1
    // and 4-5 for the even columns; adding 2 selects bits 2-3 and 6-7 for the odd ones.
    const v16i sh4{0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4};
    mm::parallel_for(0, n, 1024, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t t = lo; t < hi; ++t) {
        const uint64_t r = t / gpr, gi = t % gpr;
        const uint8_t* row = data + r * uint64_t(stride);
        // A row is cols / 2 bytes of low nibbles, cols / 4 bytes of high bit pairs, then four
        // parameter bytes per group. With 128 columns the planes start at 0 and 64 and the
        // parameters at 96, so group 1 has its own at 100.
        const uint8_t* par = row + 3 * uint64_t(cols) / 4 + 4 * gi;
        v16f s = mm::splat(mm::f16_at(par)), o = mm::splat(mm::f16_at(par + 2));
        for (int h = 0; h < 2; ++h) {
          const uint64_t c0 = 64 * gi + 32 * h;
          v16i lb = mm::load_u8(row + c0 / 2);
          v16i hv = mm::load_u8_pairs(row + cols / 2 + c0 / 4);
          // Joins the low nibble with its two high bits into a code of 0 to 63. Low byte 0xA3 with
          // high byte 0x2E gives column 0 the code 3 + 2 x 16 = 35 and column 1 the code 10 + 3 x
          // 16 = 58.
          v16i qe = (lb & 15) | (((hv >> sh4) & 3) << 4);
          v16i qo = (lb >> 4) | (((hv >> (sh4 + 2)) & 3) << 4);
          v16f we = fma16(__builtin_convertvector(qe, v16f), s, o);
          v16f wo = fma16(__builtin_convertvector(qo, v16f), s, o);
          v16f a = __builtin_shuffle(we, wo, v16i{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
          v16f c = __builtin_shuffle(we, wo, v16i{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
          uint16_t* dst = out + r * uint64_t(cols) + c0;
          store_bf16(dst, a);
          store_bf16(dst + 16, c);
        }
      }
    });
  });
}

// One block per tile: decode, column butterflies, row butterflies (strides 1 to
// 64 each), then v = (sv 2^-7) x Y rounded to f32, v x su rounded to f32, bf16.
void k_ht_deq_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data,
                          const float* su, const float* sv, uint16_t* out, int cols) {
  launch("k_ht_deq_bf16", g, b, sh, st, [=] {
    // The block count is not clipped to the weight here, so the grid must equal the number of
    // tiles.
    const uint64_t tpr = uint64_t(cols) / 128, n = uint64_t(g.x) * g.y;
    mm::parallel_for(0, n, 1, [=](uint64_t lo, uint64_t hi) {
      // Each worker thread keeps one 64 KiB tile buffer between tiles. `ht_decode_tile` overwrites
      // all of it, so no values carry over.
      alignas(64) static thread_local float T[128 * 128];
      for (uint64_t blk = lo; blk < hi; ++blk) {
        const uint64_t tr = blk / tpr, tc = blk % tpr;
        mm::ht_decode_tile(data + blk * 8192, T);
        // Stride 128 walks down column j, and the next loop walks along the rows. Swapping the
        // passes could change the f32 rounding and so the output bits.
        for (int j = 0; j < 128; ++j) mm::fwht128(T + j, 128);
        for (int i = 0; i < 128; ++i) mm::fwht128(T + 128 * i, 1);
        for (int i = 0; i < 128; ++i) {
          // Two unnormalised 128-point transforms leave a factor of 128 to take out, hence 2^-7.
          const float scale = sv[128 * tr + i] * 0x1p-7f;
          uint16_t* dst = out + (128 * tr + i) * uint64_t(cols) + 128 * tc;
          for (int j = 0; j < 128; ++j) {
            const float v = scale * T[128 * i + j];
            dst[j] = f32_to_bf16(v * su[128 * tc + j]);
          }
        }
      }
    });
  });
}

void k_f32_to_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const float* x, uint16_t* out,
                          uint64_t ldx, int rows, int cols) {
  launch("k_f32_to_bf16", g, b, sh, st, [=] {
    const uint64_t n = items(g, b, uint64_t(rows) * uint64_t(cols));
    mm::parallel_for(0, n, 16384, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t t = lo; t < hi; ++t) {
        // The output is packed at `cols` values per row, while source rows lie `ldx` values apart.
        const uint64_t r = t / uint64_t(cols), c = t % uint64_t(cols);
        out[t] = f32_to_bf16(x[r * ldx + c]);
      }
    });
  });
}

void k_f32_to_bf16_v4_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const float* x, uint16_t* out,
                             uint64_t ldx, int rows, int cols, const int* extra) {
  launch("k_f32_to_bf16_v4", g, b, sh, st, [=] {
    // The row offset is a device word read when the kernel runs.
    uint16_t* o = out + (extra ? int64_t(*extra) * cols : 0);
    // A work item covers four values, so the count is scaled back to values before it is compared
    // with row offsets.
    const uint64_t n = items(g, b, uint64_t(rows) * uint64_t(cols / 4)) * 4;
    mm::parallel_for(0, uint64_t(rows), 16, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r) {
        const uint64_t base = r * uint64_t(cols);
        // Row offsets only grow, so once one lies past the limit the rest of the piece does too.
        if (base >= n) break;
        const uint64_t len = std::min<uint64_t>(uint64_t(cols), n - base);
        const float* xr = x + r * ldx;
        uint64_t c = 0;
        // Whole vectors first, then the remaining len mod 16 values one at a time: 40 columns take
        // two vectors and 8 single values.
        for (; c + 16 <= len; c += 16) store_bf16(o + base + c, mm::loadf(xr + c));
        for (; c < len; ++c) o[base + c] = f32_to_bf16(xr[c]);
      }
    });
  });
}

void dequant_bf16(const WeightView& w, uint16_t* out, mm::Stream stream) {
  const Dim3 b(256);
  if (w.dtype == int32_t(kDtypeHt)) {
    // One block per tile. The 65536 bytes of shared memory passed below match one 128 x 128 tile
    // of f32.
    const uint32_t blocks = uint32_t((w.rows / 128) * (w.cols / 128));
    k_ht_deq_bf16_launch(Dim3(blocks), b, 65536, stream, w.data, w.su, w.sv, out, int(w.cols));
    return;
  }
  // Anything other than ht is read as q6g64 from here on, so callers must have checked the dtype;
  // `kBf16Formats` sends only these two.
  const uint64_t groups = w.rows * (w.cols / 64);
  k_q6g64_deq_bf16_launch(Dim3(uint32_t(cdiv(groups, 256))), b, 0, stream, w.data, out,
                          int(w.rows), int(w.cols), int(w.aux));
}

namespace {

// ---- expansion to bf16, per format ----

void expand_q4cp(const WeightView& w, uint16_t* out, Stream st) {
  const uint64_t N = w.rows, K = w.cols;
  // The weight data starts with the 64-byte codebook of 16 floats, followed by N x K / 2 code
  // bytes and then the scales, whose row stride is `aux`.
  k_dequant_q4cp_bf16_launch(Dim3(uint32_t(cdiv(N * K / 32, 256))), Dim3(256), 0, st, w.data + 64,
                             w.data + 64 + N * K / 2, reinterpret_cast<const float*>(w.data), out, N, K, w.aux);
}

void expand_q8g64(const WeightView& w, uint16_t* out, Stream st) {
  const uint64_t N = w.rows, K = w.cols;
  k_dequant_q8g64_bf16_launch(Dim3(uint32_t(cdiv(N * K / 64, 256))), Dim3(256), 0, st, w.data, out, N, K);
}

void expand_q8g32(const WeightView& w, uint16_t* out, Stream st) {
  const uint64_t N = w.rows, K = w.cols;
  // The scales follow directly after the N x K code bytes.
  k_dequant_q8g32_bf16_launch(Dim3(uint32_t(cdiv(N * K / 32, 256))), Dim3(256), 0, st,
                              reinterpret_cast<const int8_t*>(w.data), w.data + N * K, out, N, K);
}

// The formats a bf16 GEMM route takes: bf16 in place (no expansion), the
// others expanded into the weight scratch.
struct Bf16Format {
  uint32_t dtype;
  void (*expand)(const WeightView&, uint16_t*, Stream);  // null: used in place
};
constexpr Bf16Format kBf16Formats[] = {
    {kDtypeBf16, nullptr},          {kDtypeQ4cp, expand_q4cp}, {kDtypeQ8g64, expand_q8g64},
    {kDtypeQ8g32, expand_q8g32},    {kDtypeHt, dequant_bf16},  {kDtypeQ6g64, dequant_bf16},
};

}  // namespace

// Returns either the weight's own data or the shared scratch `d_wbf16`. The next expansion
// overwrites that scratch, so a returned pointer must be used up before another weight is expanded
// on the same context.
const uint16_t* gemm_wbf16(GemmCtx& m, const WeightView& w) {
  const Bf16Format* f = nullptr;
  for (const Bf16Format& e : kBf16Formats)
    if (int32_t(e.dtype) == w.dtype) f = &e;
  if (!f) throw std::runtime_error("gemm: unsupported dtype");
  if (!f->expand) return reinterpret_cast<const uint16_t*>(w.data);
  const uint64_t N = w.rows, K = w.cols;
  // Checked before the launch, since the kernels do not know the scratch size. 8192 x 4096 needs
  // exactly 67,108,864 bytes and still fits. Weights used in place have returned already and have
  // no such limit.
  if (N * K * 2 > kWbf16Bytes) throw std::runtime_error("gemm: weight too big for d_wbf16");
  // The tag covers every expanded format, not only ht. Each push needs the empty-tag pop after the
  // launch.
  if (m.kprof_mark) m.kprof_mark("ht_deq");
  f->expand(w, m.d_wbf16, m.stream);
  if (m.kprof_mark) m.kprof_mark("");
  return m.d_wbf16;
}

}  // namespace tolvex

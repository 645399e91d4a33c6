// The per-format row dot: one weight row against P activation rows. Every
// single-row and multi-row product kernel of a format computes its rows with
// this one routine, so `gemv` and `gemvmr` agree bit for bit, whatever kernel
// instance (lane count, rows per block) the host picked: on the CPU the lane
// split of a GPU kernel is only a work split, never a different sum.
//
// Summation order (fixed, independent of P and of the instruction set): each
// row keeps two sets of sixteen f32 lane sums; the weight is walked in units
// (16 columns for bf16, a quantisation group otherwise) in column order, and
// every 16-column chunk of a unit goes to one of the two sets (alternating
// chunks, or for the nibble formats the even and the odd columns); each chunk
// adds element x activation with one fused multiply-add per lane. At the end
// the two sets are added and the lanes reduced pairwise. Two sets keep two
// independent add chains per row, so one row alone is not held up by the
// adder's latency.
//
// Element values, formed once per unit and shared by the P rows:
//   bf16    the value itself;
//   q4cp    codebook[code] x scale (one rounding);
//   q8g32   code x scale (exact: 8-bit code, f16 scale);
//   q8g64   code x scale + minimum (code x scale is exact: one rounding);
//   q6g64   code x scale + offset (likewise).
//
// Two bodies compute these same operations: a wide one written for AVX-512
// (F, BW, VL, DQ with FMA and F16C: every AVX-512 CPU), chosen at run time when
// the CPU has those units and TOLVEX_CPU_CAP leaves them, and a portable one on
// GCC vector types elsewhere; in a build for AVX2 without AVX-512 (x86-64-v3)
// the portable one holds its sixteen lanes in pairs of AVX2 registers (V2
// below), looks up the q4cp and i4r codes by byte shuffles on the codebook's
// byte planes (NibbleTable), walks one row of q4cp, q8g64, q8g32 and q6g64
// with its sums in registers (avx2_rows1; q4cp's in a paired layout of its
// lanes, undone where the sums are stored), decodes the weight of a product
// of two to six rows in registers, each decoded half serving every row
// (a2_fused: bf16, q8g32, q8g64, q6g64), and past that keeps every sum of a
// multi-row tile over a dequantised piece in a register of its own
// (mr_tile_avx2). A physical lane is only a place:
// each lane's sum is the same chain of fused multiply-adds on every body. A
// build for any x86-64 compiles the wide body too.
//
// Each format is a row of traits (its layout, its decode of a chunk or a
// unit, the pace at which it asks for lines ahead: Bf16Format ... Q6g64Format
// below); RowDot<F> gives every format the same walks, register tiles and
// single-row dot over them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "matmul/simd.h"
#include "platform/cpu_features.h"
#include "platform/thread_pool.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include "weights/scalar.h"

#if defined(__x86_64__)
#define TVX_WIDE_BODY 1
// What the wide bodies may use; a function with this attribute runs only after
// wide_unit() said yes.
#define TVX_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))
#endif

namespace tolvex::mm {

// True when the CPU runs the wide bodies: asked at run time even in a build
// for an AVX-512 CPU, so that the cap can take them away.
inline bool wide_unit() {
#if defined(TOLVEX_NO_WIDE_BODIES) || !defined(TVX_WIDE_BODY)  // a build that checks the portable bodies
  return false;
#else
  static const bool ok = cpu::features().avx512_unit();
  return ok;
#endif
}

// The half rule; the hardware conversion where it gives the same value (every
// input but a NaN, whose payload the rule drops).
inline float f16_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
#if defined(__F16C__)
  if ((h & 0x7C00u) != 0x7C00u || (h & 0x3FFu) == 0) return _cvtsh_ss(h);
#endif
  return half_to_f32(h);
}

// Asks for the cache line at p ahead of use. The row dots stream their weight
// rows in sections (codes, then parameters, or two arrays) that the hardware
// prefetcher follows poorly. A line past the weight's end is only a hint,
// never a read.
[[gnu::always_inline]] inline void prefetch_line(const uint8_t* p) { __builtin_prefetch(p); }

// Activation rows rearranged for the nibble formats: each 32-column group as
// its 16 even columns then its 16 odd columns, widened to f32. The values are
// the same; only the order in memory changes.
template <class XT>
void split_x(const XT* x, uint64_t ldx, int P, uint64_t K, float* out) {
  const uint64_t G = K / 32;
  for (int p = 0; p < P; ++p)
    for (uint64_t g = 0; g < G; ++g) {
      const XT* src = x + p * ldx + 32 * g;
      v16f a = loadx(src), b = loadx(src + 16);
      storef(out + p * (32 * G) + 32 * g, even_of(a, b));
      storef(out + p * (32 * G) + 32 * g + 16, odd_of(a, b));
    }
}

// Items [0, n) in grabs of whole multiples of `chunk`, fn(b, e) per grab, on
// the pool: each thread walks its own run of grabs in order (long streams for
// the hardware prefetchers), and a thread that finishes early takes over half
// of what another has left. On a shared machine a thread may be taken away
// for a while: it then holds back the one grab it is in, not its share.
template <class Fn>
void parallel_grabs(uint64_t n, uint64_t chunk, Fn&& fn) {
  if (chunk == 0) chunk = 1;
  const uint64_t grabs = (n + chunk - 1) / chunk;
  if (grabs <= 1 || tolvex::thread_pool().size() == 1) {
    if (n) fn(uint64_t(0), n);
    return;
  }
  tolvex::parallel_for(0, int64_t(grabs), 1, [&](int64_t b, int64_t e) {
    fn(uint64_t(b) * chunk, std::min(n, uint64_t(e) * chunk));
  });
}

// Rows per grab for n rows of `row_bytes`: the blocked walks' 16 rows, or more
// for short rows so that a grab reads at least 32 KiB of weight (the pool
// hands out whole runs of grabs; a grab is only the unit of stealing).
inline uint64_t grab_rows(uint64_t n, uint64_t row_bytes) {
  (void)n;
  const uint64_t r = (uint64_t(32) << 10) / (row_bytes ? row_bytes : 1);
  return std::max<uint64_t>(16, (r + 15) / 16 * 16);
}

// A grow-only buffer of at least n floats whose start is 64-byte aligned: the
// row dots load sixteen activations at a time, and a load that straddles two
// cache lines costs two.
inline float* aligned_floats(std::vector<float>& buf, uint64_t n) {
  buf.resize(n + 16);
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf.data());
  return buf.data() + ((64 - a % 64) % 64) / sizeof(float);
}

// How far ahead a walk asks for lines: the same place `rows` rows on (the
// rows the walk reaches next).
struct Ahead {
  uint64_t rows = 2;
};

// Where the multi-row tiles ask for lines as they go: the same rows `row_off`
// rows on, from unit `unit` (the rows' next piece, or the next block's first).
struct Next {
  uint64_t row_off = 0, unit = 0;
};

#if defined(TVX_WIDE_BODY)
// Rows i < R of a piece against P activation rows, the 16-column chunks
// first, first + 2, ... below nch, every chunk of one lane-sum set: the weight
// chunks are decoded in registers by src.chunk(i, c) (the same values as the
// format's row dot forms), each serving P activation rows, and each loaded
// chunk of activations serves R rows. Row i's sums are acc[2 P i + 2 p + set]; with
// `zero` they start from zero (the piece is the rows' first) instead of from acc.
// (The set is a constant so that every sum's place is a fixed offset from acc.)
template <int P, int R, int set, class Src>
TVX_WIDE void mr_tile_src(const Src& src, const float* x, uint64_t ldx, uint64_t first, uint64_t nch, v16f* acc,
                          bool zero) {
  constexpr uint64_t accld = 2 * P;
  __m512 a[R][P];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
      a[i][p] = zero ? _mm512_setzero_ps()
                     : _mm512_loadu_ps(reinterpret_cast<const float*>(acc + i * accld + 2 * p + set));
  for (uint64_t c = first; c < nch; c += 2) {
    // Sources that read the weight itself ask for the next piece's lines.
    if constexpr (requires { src.pf; })
      if (set == 0)
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) prefetch_line(src.pf[i] + c * Src::kChunkBytes);
    __m512 wv[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) wv[i] = src.chunk(i, c);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      __m512 xv = _mm512_loadu_ps(x + p * ldx + 16 * c);
      // One load for the R rows (the compiler would fold it into each one).
      __asm__("" : "+v"(xv));
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) a[i][p] = _mm512_fmadd_ps(wv[i], xv, a[i][p]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(reinterpret_cast<float*>(acc + i * accld + 2 * p + set), a[i][p]);
}

// Both lane-sum sets of a piece (nch chunks, the first of set par).
template <int P, int R, class Src>
TVX_WIDE void mr_tiles_src(const Src& src, const float* x, uint64_t ldx, uint64_t nch, uint64_t par, v16f* acc,
                           bool zero) {
  mr_tile_src<P, R, 0>(src, x, ldx, par, nch, acc, zero);
  mr_tile_src<P, R, 1>(src, x, ldx, par ^ 1, nch, acc, zero);
}

// Asks for the lines of [p, p + n).
inline void prefetch_range(const uint8_t* p, uint64_t n) {
  for (uint64_t o = 0; o < n; o += 64) prefetch_line(p + o);
  if (n) prefetch_line(p + n - 1);
}

// f16 values [0, n) at p (n <= 32) converted to f32 at out (the hardware conversion).
TVX_WIDE inline void halves_to_f32(const uint8_t* p, uint64_t n, float* out) {
  const uint32_t m = uint32_t((uint64_t(1) << n) - 1);
  _mm512_storeu_ps(out, _mm512_maskz_cvtph_ps(0xFFFF, _mm256_maskz_loadu_epi16(__mmask16(m), p)));
  if (n > 16)
    _mm512_storeu_ps(out + 16, _mm512_maskz_cvtph_ps(0xFFFF, _mm256_maskz_loadu_epi16(__mmask16(m >> 16), p + 32)));
}
#endif

#if defined(TVX_WIDE_BODY)
// The f16 parameters of n <= 16 groups (NH a group, consecutive at p) to f32:
// a whole run of sixteen groups by the hardware conversion, a shorter one
// value by value (by the half rule with Rule, else the hardware conversion).
template <int NH, bool Rule>
[[gnu::always_inline]] TVX_WIDE inline void group_halves(const uint8_t* p, uint64_t n, float* out) {
  if (n == 16) {
#pragma GCC unroll 2
    for (int h = 0; h < NH; ++h)
      _mm512_store_ps(out + 16 * h,
                      _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h))));
    return;
  }
  for (uint64_t j = 0; j < NH * n; ++j) {
    if constexpr (Rule) {
      out[j] = f16_at(p + 2 * j);
    } else {
      uint16_t h;
      std::memcpy(&h, p + 2 * j, 2);
      out[j] = _cvtsh_ss(h);
    }
  }
}
// The same by masked loads (the halves of the n groups only, never a byte
// past them), all by the hardware conversion.
template <int NH>
[[gnu::always_inline]] TVX_WIDE inline void group_halves_masked(const uint8_t* p, uint64_t n, float* out) {
  const uint32_t m = uint32_t((uint64_t(1) << (NH * n)) - 1);
#pragma GCC unroll 2
  for (int h = 0; h < NH; ++h)
    _mm512_store_ps(out + 16 * h,
                    _mm512_maskz_cvtph_ps(0xFFFF, _mm256_maskz_loadu_epi16(__mmask16(m >> (16 * h)), p + 32 * h)));
}
#endif

// Where a format keeps row r: its codes at code + r code_stride, its f16
// parameters (kHalves a unit, consecutive) at prm + r prm_stride.
struct RowLayout {
  const uint8_t* code;
  uint64_t code_stride;
  const uint8_t* prm;
  uint64_t prm_stride;
};

// A format that decodes any one 16-column chunk alone (F::chunk) has the
// register tiles of the multi-row walk; one that decodes a unit only whole
// (F::values) has the walks over units.
template <class F>
concept ChunkDecoder = requires { &F::chunk; };

// The wide walks over a format F, one body for every format. F gives:
//   kUnitCols, kUnitBytes  columns and code bytes of a unit (16 columns for
//                          bf16, a quantisation group otherwise)
//   kHalves                f16 parameters a unit (none, a scale, or a scale and
//                          an offset), converted sixteen units at once
//   kRuleHalves            a short run of them converted by the half rule
//   kPfBytes, kPfParams    the pace at which a walk asks for its rows' lines
//                          ahead: one code line each kPfBytes-byte stretch of
//                          units, and the parameter lines of every sixteen units
//   kFarAhead              short rows ask for lines at least 4 KiB ahead (a few
//                          rows' distance does not cover the memory's latency)
//   layout(), wide()       the rows' places and the decode's constants
//   chunk(k, unit, c, prm) chunk c counted from the unit whose codes start at
//                          unit (chunk c mod kQ of the unit c / kQ units on),
//                          prm[0 .. kHalves) the parameters of that unit
//   or values(k, row, g, prm, w)  every chunk of unit g of the row at once
#if defined(TVX_WIDE_BODY)
template <class F>
struct GroupDec {
  static constexpr int kQ = int(F::kUnitCols / 16), kHalves = F::kHalves;
  typename F::Wide k;
  RowLayout at;               // row r's codes and parameters, strides to the rows below
  const uint8_t *cpf, *ppf;   // the same places `ahead` rows on
  [[gnu::always_inline]] TVX_WIDE inline void params(int i, uint64_t g0, uint64_t n, float* out) const {
    if constexpr (kHalves > 0)
      group_halves<kHalves, F::kRuleHalves>(at.prm + i * at.prm_stride + 2 * kHalves * g0, n, out);
  }
  [[gnu::always_inline]] TVX_WIDE inline void deq_params(uint64_t g0, uint64_t n, float* out) const {
    if constexpr (kHalves > 0) group_halves_masked<kHalves>(at.prm + 2 * kHalves * g0, n, out);
  }
  [[gnu::always_inline]] inline void pf_params(int i, uint64_t g0) const {
    if constexpr (F::kPfParams && kHalves > 0) {
      const uint8_t* p = ppf + i * at.prm_stride + 2 * kHalves * g0;
      prefetch_line(p);
      if constexpr (kHalves > 1) prefetch_line(p + 32 * kHalves - 1);
    }
  }
  // (Rows i < R.)
  template <int R>
  [[gnu::always_inline]] inline void pf_codes(uint64_t g) const {
    constexpr uint64_t every = F::kPfBytes >= 64 ? 1 : 64 / F::kPfBytes;
    if (g % every == 0)
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) prefetch_line(cpf + i * at.code_stride + F::kPfBytes * g);
  }
  [[gnu::always_inline]] TVX_WIDE inline void values(int i, uint64_t g, const float* prm, __m512* w) const {
    const uint8_t* row = at.code + i * at.code_stride;
    if constexpr (ChunkDecoder<F>) {
#pragma GCC unroll 4
      for (int q = 0; q < kQ; ++q) w[q] = F::chunk(k, row + F::kUnitBytes * g, uint64_t(q), prm);
    } else {
      F::values(k, row, g, prm, w);
    }
  }
};

// The chunks of a piece of R rows as the multi-row tiles take them, the
// parameters converted before (the hardware conversion).
template <class F, int R>
struct TileSrc {
  static constexpr int kQ = int(F::kUnitCols / 16), kHalves = F::kHalves;
  static constexpr uint64_t kChunkBytes = F::kUnitBytes / kQ;  // the pace of the lines asked for
  const uint8_t* code[R];
  const uint8_t* pf[R];
  typename F::Wide k;
  alignas(64) float prm[R][kHalves > 0 ? 32 : 1];
  [[gnu::always_inline]] TVX_WIDE inline __m512 chunk(int i, uint64_t c) const {
    return F::chunk(k, code[i], c, &prm[i][kHalves * (c / kQ)]);
  }
};

// One unit g of rows i < R against P activation rows: chunk q into lane-sum
// set (S + q) mod 2; prm[i] + kHalves j holds row i's parameters of the unit.
template <int P, int R, int S, class D, int PW>
[[gnu::always_inline]] TVX_WIDE inline void group_unit(const D& d, uint64_t g, uint64_t j, const float (&prm)[R][PW],
                                                       const float* x, uint64_t ldx, __m512 (&A0)[R][P],
                                                       __m512 (&A1)[R][P]) {
  constexpr int Q = D::kQ;
  if constexpr (P * Q <= 4) {
    // Few activation chunks: they are loaded first, and each row's chunks
    // are decoded and used at once (fewer registers live).
    __m512 xv[P][Q];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) xv[p][q] = _mm512_loadu_ps(x + p * ldx + 16 * Q * g + 16 * q);
    d.template pf_codes<R>(g);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      __m512 w[Q];
      d.values(i, g, prm[i] + D::kHalves * j, w);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
          if ((S + q) & 1)
            A1[i][p] = _mm512_fmadd_ps(w[q], xv[p][q], A1[i][p]);
          else
            A0[i][p] = _mm512_fmadd_ps(w[q], xv[p][q], A0[i][p]);
        }
    }
    return;
  }
  __m512 wq[R][Q];
  d.template pf_codes<R>(g);
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) d.values(i, g, prm[i] + D::kHalves * j, wq[i]);
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    const float* xp = x + p * ldx + 16 * Q * g;
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      const __m512 xv = _mm512_loadu_ps(xp + 16 * q);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        if ((S + q) & 1)
          A1[i][p] = _mm512_fmadd_ps(wq[i][q], xv, A1[i][p]);
        else
          A0[i][p] = _mm512_fmadd_ps(wq[i][q], xv, A0[i][p]);
      }
    }
  }
}

// Units [u0, u1) of rows i < R of the decoder against P activation rows (x:
// f32 rows, or split for the nibble formats, row stride ldx), into
// acc[2 (i P + p)], acc[2 (i P + p) + 1]. The parameters of sixteen units are
// converted at once; each unit's chunks are decoded in registers for the R
// rows, each chunk serving P activation rows. A unit of one chunk goes to the
// set of its place in the row (alternating), so such units are taken in pairs.
template <int P, int R, class D>
[[gnu::always_inline]] TVX_WIDE inline void group_accum_wide(const D& d, uint64_t u0, uint64_t u1, const float* x,
                                                             uint64_t ldx, v16f* acc) {
  constexpr int Q = D::kQ, NH = D::kHalves, PW = NH > 0 ? 16 * NH : 1;
  __m512 A0[R][P], A1[R][P];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      A0[i][p] = _mm512_loadu_ps(reinterpret_cast<const float*>(acc + 2 * (i * P + p)));
      A1[i][p] = _mm512_loadu_ps(reinterpret_cast<const float*>(acc + 2 * (i * P + p) + 1));
    }
  alignas(64) float prm[R][PW];
  for (uint64_t g0 = u0; g0 < u1; g0 += 16) {
    const uint64_t n = u1 - g0 < 16 ? u1 - g0 : 16;
    for (int i = 0; i < R; ++i) {
      d.params(i, g0, n, prm[i]);
      d.pf_params(i, g0);
    }
    if constexpr (Q % 2 == 0) {
      for (uint64_t j = 0; j < n; ++j) group_unit<P, R, 0>(d, g0 + j, j, prm, x, ldx, A0, A1);
    } else {
      uint64_t j = 0;
      if (g0 & 1) group_unit<P, R, 1>(d, g0 + j++, 0, prm, x, ldx, A0, A1);
      for (; j + 2 <= n; j += 2) {
        group_unit<P, R, 0>(d, g0 + j, j, prm, x, ldx, A0, A1);
        group_unit<P, R, 1>(d, g0 + j + 1, j + 1, prm, x, ldx, A0, A1);
      }
      if (j < n) group_unit<P, R, 0>(d, g0 + j, j, prm, x, ldx, A0, A1);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      _mm512_storeu_ps(reinterpret_cast<float*>(acc + 2 * (i * P + p)), A0[i][p]);
      _mm512_storeu_ps(reinterpret_cast<float*>(acc + 2 * (i * P + p) + 1), A1[i][p]);
    }
}

// Element values of units [u0, u1) of row 0 of the decoder to out, in chunk order.
template <class D>
[[gnu::always_inline]] TVX_WIDE inline void group_deq_wide(const D& d, uint64_t u0, uint64_t u1, float* out) {
  constexpr int Q = D::kQ, NH = D::kHalves;
  alignas(64) float prm[NH > 0 ? 16 * NH : 1];
  for (uint64_t g0 = u0; g0 < u1; g0 += 16) {
    const uint64_t n = u1 - g0 < 16 ? u1 - g0 : 16;
    d.deq_params(g0, n, prm);
    d.pf_params(0, g0);
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t g = g0 + j;
      d.template pf_codes<1>(g);
      __m512 w[Q];
      d.values(0, g, prm + NH * j, w);
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) _mm512_storeu_ps(out + 16 * Q * (g - u0) + 16 * q, w[q]);
    }
  }
}
#endif

// The row's value from its two lane-sum sets.
inline float finish2(const v16f* a) { return hsum(a[0] + a[1]); }

inline void storev(float* p, v16f v) { storef(p, v); }

// The portable bodies: F::unit_values(r, g, w) gives unit g of row r as
// kUnitCols / 16 vectors of element values (in the format's chunk order), the
// same values as the wide decode; chunk q of unit g goes to lane-sum set
// (g kUnitCols / 16 + q) mod 2.
template <int P, class F>
void port_accum(const F& f, uint64_t r, uint64_t u0, uint64_t u1, const float* x, uint64_t ldx, v16f* acc) {
  constexpr int Q = int(F::kUnitCols / 16);
  for (uint64_t g = u0; g < u1; ++g) {
    v16f w[Q];
    f.unit_values(r, g, w);
    for (int q = 0; q < Q; ++q) {
      const int set = int((g * Q + uint64_t(q)) & 1);
      for (int p = 0; p < P; ++p)
        acc[2 * p + set] = fma16(w[q], loadf(x + p * ldx + F::kUnitCols * g + 16 * q), acc[2 * p + set]);
    }
  }
}

// Element values of units [u0, u1) of row r to out, in chunk order (in the
// vectors of the portable body, or of the AVX2 body in a build for AVX2).
template <class F, class Vec = v16f>
void port_deq(const F& f, uint64_t r, uint64_t u0, uint64_t u1, float* out) {
  constexpr int Q = int(F::kUnitCols / 16);
  for (uint64_t g = u0; g < u1; ++g) {
    Vec w[Q];
    f.unit_values(r, g, w);
    for (int q = 0; q < Q; ++q) storev(out + F::kUnitCols * (g - u0) + 16 * q, w[q]);
  }
}

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
#define TVX_AVX2_BODY 1
#endif
#if defined(TVX_AVX2_BODY)
// The AVX2 bodies: the portable bodies' operations on sixteen lanes held as
// two AVX2 registers. (GCC keeps its 64-byte vector types in memory when the
// target has no 64-byte registers, and moves them lane by lane.) Lane l of a
// sum is lane l % 8 of one half: the same fused multiply-adds, the same bits.
struct V2 {
  __m256 lo, hi;
};
[[gnu::always_inline]] inline V2 v2_load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
[[gnu::always_inline]] inline void v2_store(float* p, V2 v) {
  _mm256_storeu_ps(p, v.lo);
  _mm256_storeu_ps(p + 8, v.hi);
}
[[gnu::always_inline]] inline void storev(float* p, V2 v) { v2_store(p, v); }
[[gnu::always_inline]] inline V2 v2_splat(float f) { return {_mm256_set1_ps(f), _mm256_set1_ps(f)}; }
[[gnu::always_inline]] inline V2 v2_fma(V2 a, V2 b, V2 c) {
  return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
[[gnu::always_inline]] inline V2 v2_mul(V2 a, V2 b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
// Sixteen bytes (unsigned) as floats.
[[gnu::always_inline]] inline V2 v2_u8(__m128i b) {
  return {_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)))};
}
[[gnu::always_inline]] inline __m128i load16(const void* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One row (r) against P activation rows, units [u0, u1): port_accum's sums.
template <int P, class F>
void avx2_accum(const F& f, uint64_t r, uint64_t u0, uint64_t u1, const float* x, uint64_t ldx, v16f* acc) {
  constexpr int Q = int(F::kUnitCols / 16);
  V2 a[P][2];
  for (int p = 0; p < P; ++p)
    for (int set = 0; set < 2; ++set) a[p][set] = v2_load(reinterpret_cast<const float*>(acc + 2 * p + set));
  for (uint64_t g = u0; g < u1; ++g) {
    V2 w[Q];
    f.unit_values(r, g, w);
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      const int set = int((g * Q + uint64_t(q)) & 1);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const V2 xv = v2_load(x + p * ldx + F::kUnitCols * g + 16 * q);
        if (set)
          a[p][1] = v2_fma(w[q], xv, a[p][1]);
        else
          a[p][0] = v2_fma(w[q], xv, a[p][0]);
      }
    }
  }
  for (int p = 0; p < P; ++p)
    for (int set = 0; set < 2; ++set) v2_store(reinterpret_cast<float*>(acc + 2 * p + set), a[p][set]);
}

// A sixteen-value table (the q4cp codebook) as four byte planes, plane k
// holding byte k of every value, in both halves of a register: one byte
// shuffle looks up 32 nibbles in a plane, and unpacking the four planes'
// bytes puts the 32-bit values back together (the same bits).
struct NibbleTable {
  __m256i plane[4];
};
[[gnu::always_inline]] inline NibbleTable nibble_table(const float* t) {
  // Each group of four values: its bytes by plane (four bytes of plane 0,
  // four of plane 1, ...), then the four groups' dwords transposed.
  const __m128i by_plane = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i g[4];
  for (int i = 0; i < 4; ++i) g[i] = _mm_shuffle_epi8(load16(t + 4 * i), by_plane);
  const __m128i t01l = _mm_unpacklo_epi32(g[0], g[1]), t01h = _mm_unpackhi_epi32(g[0], g[1]);
  const __m128i t23l = _mm_unpacklo_epi32(g[2], g[3]), t23h = _mm_unpackhi_epi32(g[2], g[3]);
  NibbleTable n;
  n.plane[0] = _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(t01l, t23l));
  n.plane[1] = _mm256_broadcastsi128_si256(_mm_unpackhi_epi64(t01l, t23l));
  n.plane[2] = _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(t01h, t23h));
  n.plane[3] = _mm256_broadcastsi128_si256(_mm_unpackhi_epi64(t01h, t23h));
  return n;
}
// The table's values at 32 nibbles (one a byte of idx, each 0..15): f[0]
// those of bytes 0-3 of each half of idx, f[1] of bytes 4-7, f[2] 8-11, f[3]
// 12-15.
[[gnu::always_inline]] inline void nibble_lookup(const NibbleTable& t, __m256i idx, __m256* f) {
  const __m256i b0 = _mm256_shuffle_epi8(t.plane[0], idx), b1 = _mm256_shuffle_epi8(t.plane[1], idx);
  const __m256i b2 = _mm256_shuffle_epi8(t.plane[2], idx), b3 = _mm256_shuffle_epi8(t.plane[3], idx);
  const __m256i l01 = _mm256_unpacklo_epi8(b0, b1), h01 = _mm256_unpackhi_epi8(b0, b1);
  const __m256i l23 = _mm256_unpacklo_epi8(b2, b3), h23 = _mm256_unpackhi_epi8(b2, b3);
  f[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(l01, l23));
  f[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(l01, l23));
  f[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(h01, h23));
  f[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(h01, h23));
}
// The nibbles of sixteen code bytes p (the 32 columns of a group: column 2j
// the low nibble of byte j, column 2j + 1 its high nibble) as the indices of
// nibble_lookup, in one of two orders:
//   - in chunk order (nibbles_split): f[0], f[1] the even columns (chunk 0,
//     lanes 0-7 and 8-15), f[2], f[3] the odd ones (chunk 1);
//   - paired (nibbles_paired, no shuffle: the bytes broadcast): f[k] holds
//     lanes 4k .. 4k + 3 of chunk 0 in its low half and those of chunk 1 in
//     its high half.
[[gnu::always_inline]] inline __m256i nibbles_split(const uint8_t* p) {
  // Low half: dwords 0, 2 of the bytes (low nibbles), then again (high
  // nibbles); high half: dwords 1, 3 likewise.
  const __m256i b = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(load16(p)), _mm256_setr_epi32(0, 2, 0, 2, 1, 3, 1, 3));
  return _mm256_and_si256(_mm256_blend_epi32(b, _mm256_srli_epi16(b, 4), 0xCC), _mm256_set1_epi8(0x0F));
}
[[gnu::always_inline]] inline __m256i nibbles_paired(const uint8_t* p) {
  const __m256i b = _mm256_broadcastsi128_si256(load16(p));
  return _mm256_and_si256(_mm256_blend_epi32(b, _mm256_srli_epi16(b, 4), 0xF0), _mm256_set1_epi8(0x0F));
}
// Lane sums of a paired layout: register k holds lanes 4k .. 4k + 3 of set 0
// (low half) and of set 1 (high half); from and to acc[0], acc[1].
[[gnu::always_inline]] inline void paired_load(const v16f* acc, __m256* a) {
  const float* s0 = reinterpret_cast<const float*>(acc);
  const float* s1 = reinterpret_cast<const float*>(acc + 1);
  for (int k = 0; k < 4; ++k) a[k] = _mm256_loadu2_m128(s1 + 4 * k, s0 + 4 * k);
}
[[gnu::always_inline]] inline void paired_store(v16f* acc, const __m256* a) {
  float* s0 = reinterpret_cast<float*>(acc);
  float* s1 = reinterpret_cast<float*>(acc + 1);
  for (int k = 0; k < 4; ++k) _mm256_storeu2_m128(s1 + 4 * k, s0 + 4 * k, a[k]);
}
// Eight f16 parameters at p as f32 by the hardware conversion, or by the half
// rule (f16_at) when one is a NaN, whose payload the rule drops.
[[gnu::always_inline]] inline void halves8(const uint8_t* p, float* out) {
  const __m128i h = load16(p);
  const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, _mm_set1_epi16(0x7FFF)), _mm_set1_epi16(0x7C00));
  if (_mm_movemask_epi8(nan)) {
    for (int j = 0; j < 8; ++j) out[j] = f16_at(p + 2 * j);
    return;
  }
  _mm256_storeu_ps(out, _mm256_cvtph_ps(h));
}

// n f16 values at p as f32 (halves8 in runs of eight, the half rule after).
[[gnu::noinline]] inline void halves_run(const uint8_t* p, uint64_t n, float* out) {
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) halves8(p + 2 * j, out + j);
  for (; j < n; ++j) out[j] = f16_at(p + 2 * j);
}

#endif

// The row dot of a format F (the formats below): its walks over units, its
// register tiles, its single row. Constructed as the format's fields, e.g.
// RowQ4cp{codes, scales, codebook, cols, stride}.
template <class F>
struct RowDot : F {
  uint64_t units() const { return this->K / F::kUnitCols; }
  // Units [u0, u1) of rows r .. r + R - 1 into acc[2 (i P + p)], acc[2 (i P + p) + 1]
  // (several rows at once only interleave their independent sums); the lines
  // `ah.rows` rows on are asked for.
  template <int P, int R = 1>
  void accum(uint64_t r, uint64_t u0, uint64_t u1, const float* x, uint64_t ldx, v16f* acc, Ahead ah) const {
#if defined(TVX_WIDE_BODY)
    if (wide_unit()) return accum_wide<P, R>(r, u0, u1, x, ldx, acc, ah);
#endif
#if defined(TVX_AVX2_BODY)
    if constexpr (P == 1 && requires { &F::avx2_rows1; }) return this->avx2_rows1(r, R, u0, u1, x, acc, ah);
    (void)ah;
    for (int i = 0; i < R; ++i) avx2_accum<P>(*this, r + i, u0, u1, x, ldx, acc + 2 * P * i);
#else
    (void)ah;
    for (int i = 0; i < R; ++i) port_accum<P>(*this, r + i, u0, u1, x, ldx, acc + 2 * P * i);
#endif
  }
  // Element values of units [u0, u1) of row r, in chunk order, to out (the
  // multi-row walk's weight buffer).
  void deq(uint64_t r, uint64_t u0, uint64_t u1, float* out, Ahead ah) const {
#if defined(TVX_WIDE_BODY)
    if (wide_unit()) return deq_wide(r, u0, u1, out, ah);
#endif
#if defined(TVX_AVX2_BODY)
    if constexpr (requires { &F::avx2_deq; }) {
      return this->avx2_deq(r, u0, u1, out, ah);
    } else if constexpr (requires { typename F::A2Piece; }) {
      // A piece of the walks (at most kA2Units): the multi-row decode's
      // values. The lines of the row's next piece are asked for (those of
      // the row ah.rows on past its last piece): the walk comes to them next.
      if (u1 - u0 > F::kA2Units) return port_deq<RowDot, V2>(*this, r, u0, u1, out);
      typename F::A2Piece st;
      this->avx2_piece(r, u0, u1, st);
      if (u1 < units())
        this->avx2_prefetch(r, u1, u1 - u0);
      else
        this->avx2_prefetch(r + ah.rows, 0, u1 - u0);
      const uint64_t nch = (u1 - u0) * F::kUnitCols / 16;
      for (uint64_t c = 0; c < nch; ++c) {
        _mm256_storeu_ps(out + 16 * c, F::avx2_half(st, c, 0));
        _mm256_storeu_ps(out + 16 * c + 8, F::avx2_half(st, c, 1));
      }
      return;
    }
    (void)ah;
    port_deq<RowDot, V2>(*this, r, u0, u1, out);
#else
    (void)ah;
    port_deq(*this, r, u0, u1, out);
#endif
  }
#if defined(TVX_WIDE_BODY)
  [[gnu::always_inline]] TVX_WIDE inline GroupDec<F> wide_dec(uint64_t r, Ahead ah) const {
    const RowLayout l = this->layout();
    uint64_t ahead = ah.rows;
    if constexpr (F::kFarAhead)
      if (l.code_stride && 4096 / l.code_stride > ahead) ahead = 4096 / l.code_stride;
    const RowLayout at{l.code + r * l.code_stride, l.code_stride, l.prm + r * l.prm_stride, l.prm_stride};
    return GroupDec<F>{this->wide(), at, at.code + ahead * at.code_stride, at.prm + ahead * at.prm_stride};
  }
  template <int P, int R>
  TVX_WIDE void accum_wide(uint64_t r, uint64_t u0, uint64_t u1, const float* x, uint64_t ldx, v16f* acc,
                           Ahead ah) const {
    group_accum_wide<P, R>(wide_dec(r, ah), u0, u1, x, ldx, acc);
  }
  TVX_WIDE void deq_wide(uint64_t r, uint64_t u0, uint64_t u1, float* out, Ahead ah) const {
    group_deq_wide(wide_dec(r, ah), u0, u1, out);
  }
  // Units [ua, uz) of rows r .. r + R - 1 against P activation rows (x at the
  // piece's first column), both sets, decoded in registers as the tiles go;
  // the lines of the same rows nx.row_off rows on from unit nx.unit are asked
  // for (the rows' next piece, or the next block's first).
  template <int P, int R>
    requires ChunkDecoder<F>
  TVX_WIDE void fused(uint64_t r, uint64_t ua, uint64_t uz, const float* x, uint64_t ldx, uint64_t par, v16f* acc,
                      bool zero, Next nx) const {
    constexpr int NH = F::kHalves;
    const RowLayout l = this->layout();
    TileSrc<F, R> src;
    src.k = this->wide();
    for (int i = 0; i < R; ++i) {
      src.code[i] = l.code + (r + i) * l.code_stride + F::kUnitBytes * ua;
      src.pf[i] = l.code + (r + i + nx.row_off) * l.code_stride + F::kUnitBytes * nx.unit;
      if constexpr (NH > 0) {
        halves_to_f32(l.prm + (r + i) * l.prm_stride + 2 * NH * ua, NH * (uz - ua), src.prm[i]);
        prefetch_range(l.prm + (r + i + nx.row_off) * l.prm_stride + 2 * NH * nx.unit, 2 * NH * (uz - ua));
      }
    }
    mr_tiles_src<P, R>(src, x, ldx, (F::kUnitCols / 16) * (uz - ua), par, acc, zero);
  }
#endif
  // Row r's value for one activation row (xp) from its lane sums.
  float finish(uint64_t r, const v16f* a, const float* xp) const {
    if constexpr (requires { this->tail(r, 0.0f, xp); })
      return this->tail(r, finish2(a), xp);
    else
      return finish2(a);
  }
  template <int P>
  void dot(uint64_t r, const float* x, uint64_t ldx, float* out) const {
    if constexpr (requires { this->template dot_any<P>(r, x, ldx, out); })
      if (this->K % F::kUnitCols != 0) return this->template dot_any<P>(r, x, ldx, out);
    v16f acc[2 * P] = {};
    accum<P>(r, 0, units(), x, ldx, acc, Ahead{});
    for (int p = 0; p < P; ++p) out[p] = finish(r, acc + 2 * p, x + p * ldx);
  }
  // The same, P rows of x whole rows of units apart (split rows for the nibble formats).
  template <int P>
  void dot(uint64_t r, const float* x, float* out) const {
    dot<P>(r, x, this->K / F::kUnitCols * F::kUnitCols, out);
  }
};

// bf16: row-major, any column count. Unit: 16 columns (unit u to set u mod
// 2); the columns past the last whole unit are added one by one after the
// reduction.
struct Bf16Format {
  const uint16_t* w;
  uint64_t K;
  static constexpr bool kSplitX = false;
  static constexpr int kRowsAtOnce = 4;  // one activation row: rows walked together (walk_rows)
  static constexpr uint64_t kUnitCols = 16, kUnitBytes = 32, kPfBytes = 32;
  static constexpr int kHalves = 0;
  static constexpr bool kRuleHalves = false, kPfParams = false, kFarAhead = false;
  void unit_values(uint64_t r, uint64_t u, v16f* v) const { v[0] = load_bf16(w + r * K + 16 * u); }
#if defined(TVX_AVX2_BODY)
  [[gnu::always_inline]] void unit_values(uint64_t r, uint64_t u, V2* v) const {
    const uint16_t* p = w + r * K + 16 * u;
    v[0] = {_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(p)), 16)),
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(p + 8)), 16))};
  }
#endif
#if defined(TVX_AVX2_BODY)
  // The multi-row walk's decode in registers (avx2_fused_rows): lanes 8h ..
  // 8h + 7 of chunk c of a piece, c counted from its first unit.
  static constexpr uint64_t kA2Units = 64;
  struct A2Piece {
    const uint16_t* w;
  };
  void avx2_piece(uint64_t r, uint64_t ua, uint64_t, A2Piece& st) const { st.w = w + r * K + 16 * ua; }
  void avx2_prefetch(uint64_t r, uint64_t u, uint64_t n) const {
    prefetch_range(reinterpret_cast<const uint8_t*>(w + r * K + 16 * u), 32 * n);
  }
  [[gnu::always_inline]] static __m256 avx2_half(const A2Piece& st, uint64_t c, int h) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(st.w + 16 * c + 8 * h)), 16));
  }
#endif
  float tail(uint64_t r, float s, const float* xp) const {
    const uint16_t* row = w + r * K;
    for (uint64_t t = K / 16 * 16; t < K; ++t) s += bf16_to_f32(row[t]) * xp[t];
    return s;
  }
#if defined(TVX_WIDE_BODY)
  struct Wide {};
  Wide wide() const { return {}; }
  RowLayout layout() const { return {reinterpret_cast<const uint8_t*>(w), 2 * K, nullptr, 0}; }
  [[gnu::always_inline]] TVX_WIDE static inline __m512 chunk(const Wide&, const uint8_t* unit, uint64_t c,
                                                             const float*) {
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(
        0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit + 32 * c))),
        16));
  }
#endif
};
using RowBf16 = RowDot<Bf16Format>;

// q4cp: codebook[code] x scale per 32-column group; whole groups only (the
// columns past the last whole group have no scale and count as zero). Unit: a
// group; its even columns (low nibbles) to set 0, its odd columns to set 1.
// x is split (split_x), row stride 32 x (K / 32).
struct Q4cpFormat {
  const uint8_t* codes;   // data + 64
  const uint8_t* scales;  // data + 64 + rows*cols/2
  const float* codebook;  // data
  uint64_t K;
  uint64_t stride;        // scale row stride in bytes
  static constexpr bool kSplitX = true;
  static constexpr int kRowsAtOnce = 4;
  static constexpr uint64_t kUnitCols = 32, kUnitBytes = 16, kPfBytes = 16;
  static constexpr int kHalves = 1;
  // The one-row walks read short rows (the experts' down rows): see kFarAhead.
  static constexpr bool kRuleHalves = true, kPfParams = true, kFarAhead = true;
  // Group g of row r: its even columns (low nibbles), then its odd ones.
  void unit_values(uint64_t r, uint64_t g, v16f* v) const {
    const v16i b = load_u8(codes + r * (K / 2) + 16 * g);
    const v16f s = splat(f16_at(scales + r * stride + 2 * g));
    const v16f cb = loadf(codebook);
    v[0] = lookup16(cb, b & 15) * s;
    v[1] = lookup16(cb, b >> 4) * s;
  }
#if defined(TVX_AVX2_BODY)
  // The codebook scaled by the group's scale (the same products), looked up
  // in its two halves, the one bit 3 names kept (the blend takes the sign
  // bit, where the shift puts bit 3).
  [[gnu::always_inline]] void unit_values(uint64_t r, uint64_t g, V2* v) const {
    const __m128i b = load16(codes + r * (K / 2) + 16 * g);
    const V2 cb = v2_mul(v2_load(codebook), v2_splat(f16_at(scales + r * stride + 2 * g)));
    auto look = [&](__m128i idx8) {
      auto half = [&](__m256i i) {
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(cb.lo, i), _mm256_permutevar8x32_ps(cb.hi, i),
                                _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
      };
      return V2{half(_mm256_cvtepu8_epi32(idx8)), half(_mm256_cvtepu8_epi32(_mm_srli_si128(idx8, 8)))};
    };
    const __m128i m = _mm_set1_epi8(15);
    v[0] = look(_mm_and_si128(b, m));
    v[1] = look(_mm_and_si128(_mm_srli_epi16(b, 4), m));
  }
  // Rows r .. r + R - 1 against one split activation row, units [u0, u1),
  // into acc[2 i], acc[2 i + 1]: the codes looked up in the codebook's byte
  // planes (nibble_lookup, the 32 of a group at once), each value times the
  // group's scale (codebook[code] x scale, one rounding, as above), in the
  // paired layout, whose activations are read as pairs of half registers.
  // The lines of the row `ahead` rows on (at least 4 KiB on) are asked for.
  void avx2_rows1(uint64_t r, int R, uint64_t u0, uint64_t u1, const float* x, v16f* acc, Ahead ah) const {
    const NibbleTable t = nibble_table(codebook);
    uint64_t ahead = ah.rows;
    if (K / 2 && 4096 / (K / 2) > ahead) ahead = 4096 / (K / 2);
    for (int i = 0; i < R; ++i) avx2_row1(t, r + uint64_t(i), u0, u1, x, acc + 2 * i, ahead);
  }
  [[gnu::always_inline]] void avx2_row1(const NibbleTable& t, uint64_t r, uint64_t u0, uint64_t u1, const float* x,
                                        v16f* acc, uint64_t ahead) const {
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const uint8_t* cpf = crow + ahead * (K / 2);
    const uint8_t* spf = srow + ahead * stride;
    __m256 a0, a1, a2, a3;
    {
      __m256 a[4];
      paired_load(acc, a);
      a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    }
    // The scales of up to 64 groups converted before their groups are walked,
    // so that the walk calls nothing and its sums stay in registers.
    alignas(32) float sc[64];
    for (uint64_t g0 = u0; g0 < u1; g0 += 64) {
      const uint64_t n = u1 - g0 < 64 ? u1 - g0 : 64;
      halves_run(srow + 2 * g0, n, sc);
      prefetch_line(spf + 2 * g0);
      prefetch_line(spf + 2 * g0 + 64);
      for (uint64_t j = 0; j < n; ++j) {
        const uint64_t g = g0 + j;
        if (g % 4 == 0) prefetch_line(cpf + 16 * g);
        const __m256 s = _mm256_broadcast_ss(sc + j);
        __m256 f[4];
        nibble_lookup(t, nibbles_paired(crow + 16 * g), f);
        const float* xg = x + 32 * g;
        a0 = _mm256_fmadd_ps(_mm256_mul_ps(f[0], s), _mm256_loadu2_m128(xg + 16, xg), a0);
        a1 = _mm256_fmadd_ps(_mm256_mul_ps(f[1], s), _mm256_loadu2_m128(xg + 20, xg + 4), a1);
        a2 = _mm256_fmadd_ps(_mm256_mul_ps(f[2], s), _mm256_loadu2_m128(xg + 24, xg + 8), a2);
        a3 = _mm256_fmadd_ps(_mm256_mul_ps(f[3], s), _mm256_loadu2_m128(xg + 28, xg + 12), a3);
      }
    }
    // (Four variables, not an array: the compiler keeps them in registers.)
    const __m256 a[4] = {a0, a1, a2, a3};
    paired_store(acc, a);
  }
  // Units [u0, u1) of row r in chunk order (nibbles_split), the lines of the
  // row `ah.rows` rows on asked for.
  void avx2_deq(uint64_t r, uint64_t u0, uint64_t u1, float* out, Ahead ah) const {
    const NibbleTable t = nibble_table(codebook);
    const uint8_t* crow = codes + r * (K / 2);
    const uint8_t* srow = scales + r * stride;
    const uint8_t* cpf = crow + ah.rows * (K / 2);
    prefetch_line(srow + ah.rows * stride + 2 * u0);
    for (uint64_t g = u0; g < u1; ++g) {
      if (g % 4 == 0 || g == u0) prefetch_line(cpf + 16 * g);
      const __m256 s = _mm256_set1_ps(f16_at(srow + 2 * g));
      __m256 f[4];
      nibble_lookup(t, nibbles_split(crow + 16 * g), f);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 32 * (g - u0) + 8 * k, _mm256_mul_ps(f[k], s));
    }
  }
#endif
#if defined(TVX_WIDE_BODY)
  // The codebook scaled by the group's scale, looked up by the low four bits
  // of each index (no mask for the low nibbles). The scales of sixteen groups
  // are converted at once (the hardware conversion: a NaN scale stays a NaN).
  struct Wide {
    __m512 cb;
  };
  TVX_WIDE Wide wide() const { return {_mm512_loadu_ps(codebook)}; }
  RowLayout layout() const { return {codes, K / 2, scales, stride}; }
  [[gnu::always_inline]] TVX_WIDE static inline __m512 chunk(const Wide& k, const uint8_t* unit, uint64_t c,
                                                             const float* prm) {
    __m512i b = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit + 16 * (c >> 1))));
    if (c & 1) b = _mm512_maskz_srli_epi32(0xFFFF, b, 4);
    return _mm512_maskz_permutexvar_ps(0xFFFF, b, _mm512_mul_ps(k.cb, _mm512_set1_ps(prm[0])));
  }
#endif
};
using RowQ4cp = RowDot<Q4cpFormat>;

// q8g32: signed codes, one f16 scale per 32 consecutive elements of the
// flattened tensor. Unit: a group, its two 16-column chunks to sets 0 and 1.
// When cols is not a multiple of 32 the groups straddle rows and the row is
// walked element by element (dot_any).
struct Q8g32Format {
  const int8_t* codes;
  const uint8_t* scales;
  uint64_t K;
  static constexpr bool kSplitX = false;
  static constexpr int kRowsAtOnce = 4;
  static constexpr uint64_t kUnitCols = 32, kUnitBytes = 32, kPfBytes = 32;
  static constexpr int kHalves = 1;
  static constexpr bool kRuleHalves = true, kPfParams = true, kFarAhead = false;
  // Group g of row r: codes x scale, its two halves.
  void unit_values(uint64_t r, uint64_t g, v16f* v) const {
    const int8_t* c = codes + r * K + 32 * g;
    const v16f s = splat(f16_at(scales + (r * K / 32) * 2 + 2 * g));
    v[0] = to_f(load_s8(c)) * s;
    v[1] = to_f(load_s8(c + 16)) * s;
  }
#if defined(TVX_AVX2_BODY)
  [[gnu::always_inline]] void unit_values(uint64_t r, uint64_t g, V2* v) const {
    const int8_t* c = codes + r * K + 32 * g;
    const V2 s = v2_splat(f16_at(scales + (r * K / 32) * 2 + 2 * g));
    auto s8 = [](const int8_t* p) {
      return V2{_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))),
                _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))))};
    };
    v[0] = v2_mul(s8(c), s);
    v[1] = v2_mul(s8(c + 16), s);
  }
  // Rows r .. r + R - 1 against one activation row, units [u0, u1), into
  // acc[2 i], acc[2 i + 1]: unit_values' products, the scales of eight groups
  // converted at once, the sums in registers; the lines `ah.rows` rows on are
  // asked for.
  void avx2_rows1(uint64_t r, int R, uint64_t u0, uint64_t u1, const float* x, v16f* acc, Ahead ah) const {
    for (int i = 0; i < R; ++i) {
      const uint64_t ri = r + uint64_t(i);
      const int8_t* c = codes + ri * K;
      const uint8_t* sr = scales + (ri * K / 32) * 2;
      const uint64_t pf = ah.rows * K;
      V2 a0 = v2_load(reinterpret_cast<const float*>(acc + 2 * i));
      V2 a1 = v2_load(reinterpret_cast<const float*>(acc + 2 * i + 1));
      // The scales of up to 64 groups converted before their groups are
      // walked: the walk calls nothing, and its sums stay in registers.
      alignas(32) float sc[64];
      for (uint64_t g0 = u0; g0 < u1; g0 += 64) {
        const uint64_t n = u1 - g0 < 64 ? u1 - g0 : 64;
        halves_run(sr + 2 * g0, n, sc);
        prefetch_line(sr + 2 * pf / 32 + 2 * g0);
        prefetch_line(sr + 2 * pf / 32 + 2 * g0 + 64);
        for (uint64_t j = 0; j < n; ++j) {
          const uint64_t g = g0 + j;
          const int8_t* cg = c + 32 * g;
          prefetch_line(reinterpret_cast<const uint8_t*>(cg + pf));
          const __m256 s = _mm256_broadcast_ss(sc + j);
          auto s8 = [&](int o) {
            return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cg + o)))), s);
          };
          const float* xg = x + 32 * g;
          a0.lo = _mm256_fmadd_ps(s8(0), _mm256_loadu_ps(xg), a0.lo);
          a0.hi = _mm256_fmadd_ps(s8(8), _mm256_loadu_ps(xg + 8), a0.hi);
          a1.lo = _mm256_fmadd_ps(s8(16), _mm256_loadu_ps(xg + 16), a1.lo);
          a1.hi = _mm256_fmadd_ps(s8(24), _mm256_loadu_ps(xg + 24), a1.hi);
        }
      }
      v2_store(reinterpret_cast<float*>(acc + 2 * i), a0);
      v2_store(reinterpret_cast<float*>(acc + 2 * i + 1), a1);
    }
  }
  // The multi-row walk's decode in registers: codes x the unit's scale.
  static constexpr uint64_t kA2Units = 32;
  struct A2Piece {
    const int8_t* codes;
    alignas(32) float sc[kA2Units];
  };
  void avx2_piece(uint64_t r, uint64_t ua, uint64_t uz, A2Piece& st) const {
    st.codes = codes + r * K + 32 * ua;
    const uint8_t* sr = scales + (r * K / 32) * 2;
    for (uint64_t g0 = ua; g0 < uz; g0 += 8) {
      const uint64_t n = uz - g0 < 8 ? uz - g0 : 8;
      if (n == 8)
        halves8(sr + 2 * g0, st.sc + (g0 - ua));
      else
        for (uint64_t j = 0; j < n; ++j) st.sc[g0 - ua + j] = f16_at(sr + 2 * (g0 + j));
    }
  }
  void avx2_prefetch(uint64_t r, uint64_t u, uint64_t n) const {
    prefetch_range(reinterpret_cast<const uint8_t*>(codes + r * K + 32 * u), 32 * n);
    prefetch_range(scales + (r * K / 32) * 2 + 2 * u, 2 * n);
  }
  [[gnu::always_inline]] static __m256 avx2_half(const A2Piece& st, uint64_t c, int h) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(st.codes + 16 * c + 8 * h));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), _mm256_broadcast_ss(st.sc + (c >> 1)));
  }
#endif
  template <int P>
  void dot_any(uint64_t r, const float* x, uint64_t ldx, float* out) const {
    for (int p = 0; p < P; ++p) {
      float total = 0.0f, run = 0.0f;
      uint64_t cur = (r * K) / 32;
      for (uint64_t c = 0; c < K; ++c) {
        uint64_t i = r * K + c;
        if (i / 32 != cur) {
          total += f16_at(scales + 2 * cur) * run;
          run = 0.0f;
          cur = i / 32;
        }
        run += float(codes[i]) * x[p * ldx + c];
      }
      if (K) total += f16_at(scales + 2 * cur) * run;
      out[p] = total;
    }
  }
#if defined(TVX_WIDE_BODY)
  struct Wide {};
  Wide wide() const { return {}; }
  // (Whole groups: the scales of row r start at 2 r K / 32.)
  RowLayout layout() const { return {reinterpret_cast<const uint8_t*>(codes), K, scales, K / 16}; }
  [[gnu::always_inline]] TVX_WIDE static inline __m512 chunk(const Wide&, const uint8_t* unit, uint64_t c,
                                                             const float* prm) {
    return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(
                                                              0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit + 16 * c)))),
                         _mm512_set1_ps(prm[0]));
  }
#endif
};
using RowQ8g32 = RowDot<Q8g32Format>;

// q8g64: self-contained rows of cols unsigned codes, then an f16 scale and
// minimum per 64 columns; value = code x scale + minimum. Unit: a group, its
// chunks 0 and 2 to set 0, 1 and 3 to set 1.
struct Q8g64Format {
  const uint8_t* data;
  uint64_t K;
  static constexpr bool kSplitX = false;
  static constexpr int kRowsAtOnce = 4;
  static constexpr uint64_t kUnitCols = 64, kUnitBytes = 64, kPfBytes = 64;
  static constexpr int kHalves = 2;
  static constexpr bool kRuleHalves = false, kPfParams = true, kFarAhead = false;
  // Group g of row r: code x scale + minimum, its four quarters.
  void unit_values(uint64_t r, uint64_t g, v16f* v) const {
    const uint8_t* row = data + r * (K + 4 * (K / 64));
    const uint8_t* par = row + K + 4 * g;
    const v16f s = splat(f16_at(par)), m = splat(f16_at(par + 2));
    for (int q = 0; q < 4; ++q) v[q] = fma16(to_f(load_u8(row + 64 * g + 16 * q)), s, m);
  }
#if defined(TVX_AVX2_BODY)
  [[gnu::always_inline]] void unit_values(uint64_t r, uint64_t g, V2* v) const {
    const uint8_t* row = data + r * (K + 4 * (K / 64));
    const uint8_t* par = row + K + 4 * g;
    const V2 s = v2_splat(f16_at(par)), m = v2_splat(f16_at(par + 2));
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) v[q] = v2_fma(v2_u8(load16(row + 64 * g + 16 * q)), s, m);
  }
  // Rows r .. r + R - 1 against one activation row, units [u0, u1), into
  // acc[2 i], acc[2 i + 1]: unit_values' values (chunks 0 and 2 to set 0, 1
  // and 3 to set 1), the parameters of four groups converted at once, the
  // sums in registers; the lines `ah.rows` rows on are asked for.
  void avx2_rows1(uint64_t r, int R, uint64_t u0, uint64_t u1, const float* x, v16f* acc, Ahead ah) const {
    const uint64_t stride = K + 4 * (K / 64);
    for (int i = 0; i < R; ++i) {
      const uint8_t* row = data + (r + uint64_t(i)) * stride;
      const uint64_t pf = ah.rows * stride;
      __m256 a[4];
      for (int k = 0; k < 4; ++k) a[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(acc + 2 * i) + 8 * k);
      // Scale and minimum of up to 32 groups converted before their groups
      // are walked: the walk calls nothing, and its sums stay in registers.
      alignas(32) float prm[64];
      for (uint64_t g0 = u0; g0 < u1; g0 += 32) {
        const uint64_t n = u1 - g0 < 32 ? u1 - g0 : 32;
        halves_run(row + K + 4 * g0, 2 * n, prm);
        prefetch_line(row + pf + K + 4 * g0);
        prefetch_line(row + pf + K + 4 * g0 + 64);
        for (uint64_t j = 0; j < n; ++j) {
          const uint64_t g = g0 + j;
          const uint8_t* cg = row + 64 * g;
          prefetch_line(cg + pf);
          const __m256 s = _mm256_broadcast_ss(prm + 2 * j), m = _mm256_broadcast_ss(prm + 2 * j + 1);
          const float* xg = x + 64 * g;
#pragma GCC unroll 8
          for (int h = 0; h < 8; ++h) {
            // Half h of chunk h / 2 (set (h / 2) mod 2): a[0], a[1] set 0, a[2], a[3] set 1.
            const __m256 w = _mm256_fmadd_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cg + 8 * h)))), s, m);
            const int k = ((h >> 1) & 1) * 2 + (h & 1);
            a[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xg + 8 * h), a[k]);
          }
        }
      }
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(acc + 2 * i) + 8 * k, a[k]);
    }
  }
  // The multi-row walk's decode in registers: code x scale + minimum.
  static constexpr uint64_t kA2Units = 16;
  struct A2Piece {
    const uint8_t* codes;
    alignas(32) float prm[2 * kA2Units];
  };
  void avx2_piece(uint64_t r, uint64_t ua, uint64_t uz, A2Piece& st) const {
    const uint8_t* row = data + r * (K + 4 * (K / 64));
    st.codes = row + 64 * ua;
    for (uint64_t g0 = ua; g0 < uz; g0 += 4) {
      const uint64_t n = uz - g0 < 4 ? uz - g0 : 4;
      if (n == 4)
        halves8(row + K + 4 * g0, st.prm + 2 * (g0 - ua));
      else
        for (uint64_t j = 0; j < 2 * n; ++j) st.prm[2 * (g0 - ua) + j] = f16_at(row + K + 4 * g0 + 2 * j);
    }
  }
  void avx2_prefetch(uint64_t r, uint64_t u, uint64_t n) const {
    const uint8_t* row = data + r * (K + 4 * (K / 64));
    prefetch_range(row + 64 * u, 64 * n);
    prefetch_range(row + K + 4 * u, 4 * n);
  }
  [[gnu::always_inline]] static __m256 avx2_half(const A2Piece& st, uint64_t c, int h) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(st.codes + 16 * c + 8 * h));
    const float* pr = st.prm + 2 * (c >> 2);
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), _mm256_broadcast_ss(pr), _mm256_broadcast_ss(pr + 1));
  }
#endif
#if defined(TVX_WIDE_BODY)
  // Scale and minimum of sixteen groups converted at once, read back as
  // broadcasts (the hardware conversion, as for single values).
  struct Wide {};
  Wide wide() const { return {}; }
  RowLayout layout() const { return {data, K + 4 * (K / 64), data + K, K + 4 * (K / 64)}; }
  [[gnu::always_inline]] TVX_WIDE static inline __m512 chunk(const Wide&, const uint8_t* unit, uint64_t c,
                                                             const float* prm) {
    return _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(
                                                                0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit + 16 * c)))),
                           _mm512_set1_ps(prm[0]), _mm512_set1_ps(prm[1]));
  }
#endif
};
using RowQ8g64 = RowDot<Q8g64Format>;

// q6g64: rows of `stride` bytes: low nibbles (cols/2 bytes), high 2-bit fields
// (cols/4 bytes), then an f16 scale and offset per 64 columns. cols % 64 == 0.
// x is split (split_x), row stride K. Unit: a group; of its four split chunks
// (even and odd columns of each half) chunks 0 and 2 go to set 0, 1 and 3 to set 1.
struct Q6g64Format {
  const uint8_t* data;
  uint64_t K;
  uint64_t stride;
  static constexpr bool kSplitX = true;
  static constexpr int kRowsAtOnce = 4;
  // The three sections of a row are three short streams: each group asks for
  // one line ahead (a row has fewer lines than groups), at the row's own pace.
  static constexpr uint64_t kUnitCols = 64, kUnitBytes = 32, kPfBytes = 52;
  static constexpr int kHalves = 2;
  static constexpr bool kRuleHalves = false, kPfParams = false, kFarAhead = false;
  // Group g of row r, half by half: the even columns of the half, then its odd
  // ones, each code x scale + offset.
  void unit_values(uint64_t r, uint64_t g, v16f* v) const {
    const uint8_t* row = data + r * stride;
    const uint8_t* hi = row + K / 2;
    const uint8_t* par = row + 3 * K / 4;
    const v16i sh{0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4};
    const v16f s = splat(f16_at(par + 4 * g)), o = splat(f16_at(par + 4 * g + 2));
    for (int h = 0; h < 2; ++h) {
      const uint64_t c0 = 64 * g + 32 * h;
      const v16i lo = load_u8(row + c0 / 2);
      // High fields: byte c/4 holds columns 4j..4j+3; even column 2i sits at
      // byte i/2, bits 4(i%2); odd column 2i+1 two bits above.
      const v16i hv = load_u8_pairs(hi + c0 / 4);
      const v16i qe = (lo & 15) | (((hv >> sh) & 3) << 4);
      const v16i qo = (lo >> 4) | (((hv >> (sh + 2)) & 3) << 4);
      v[2 * h] = fma16(to_f(qe), s, o);
      v[2 * h + 1] = fma16(to_f(qo), s, o);
    }
  }
#if defined(TVX_AVX2_BODY)
  // The 64 codes of the group as bytes at once, as the wide body decodes them
  // (see there): even columns of both halves in qe, odd ones in qo.
  [[gnu::always_inline]] void unit_values(uint64_t r, uint64_t g, V2* v) const {
    const uint8_t* row = data + r * stride;
    const uint8_t* par = row + 3 * K / 4 + 4 * g;
    const V2 s = v2_splat(f16_at(par)), o = v2_splat(f16_at(par + 2));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * g));
    const __m256i h = _mm256_cvtepu8_epi16(load16(row + K / 2 + 16 * g));
    const __m256i m0f = _mm256_set1_epi8(0x0F), m3030 = _mm256_set1_epi16(0x3030);
    const __m256i fe = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(h, 4), _mm256_slli_epi16(h, 8)), m3030);
    const __m256i fo = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(h, 2), _mm256_slli_epi16(h, 6)), m3030);
    const __m256i qe = _mm256_or_si256(_mm256_and_si256(lo, m0f), fe);
    const __m256i qo = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo, 4), m0f), fo);
    v[0] = v2_fma(v2_u8(_mm256_castsi256_si128(qe)), s, o);
    v[1] = v2_fma(v2_u8(_mm256_castsi256_si128(qo)), s, o);
    v[2] = v2_fma(v2_u8(_mm256_extracti128_si256(qe, 1)), s, o);
    v[3] = v2_fma(v2_u8(_mm256_extracti128_si256(qo, 1)), s, o);
  }
  // The 64 codes of group g as bytes in chunk order (the even, then the odd
  // columns of each half), at q.
  [[gnu::always_inline]] static void avx2_codes(const uint8_t* row, uint64_t K, uint64_t g, uint8_t* q) {
    const __m256i m0f = _mm256_set1_epi8(0x0F), m3030 = _mm256_set1_epi16(0x3030);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * g));
    const __m256i h = _mm256_cvtepu8_epi16(load16(row + K / 2 + 16 * g));
    const __m256i fe = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(h, 4), _mm256_slli_epi16(h, 8)), m3030);
    const __m256i fo = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(h, 2), _mm256_slli_epi16(h, 6)), m3030);
    const __m256i qe = _mm256_or_si256(_mm256_and_si256(lo, m0f), fe);
    const __m256i qo = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo, 4), m0f), fo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), _mm256_permute2x128_si256(qe, qo, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(q + 32), _mm256_permute2x128_si256(qe, qo, 0x31));
  }
  // Rows r .. r + R - 1 against one split activation row, units [u0, u1),
  // into acc[2 i], acc[2 i + 1]: each group's codes made bytes (avx2_codes),
  // then code x scale + offset eight at a time (chunks 0 and 2 to set 0, 1
  // and 3 to set 1), the parameters of four groups converted at once, the
  // sums in registers; the lines of the row `ah.rows` rows on are asked for,
  // each section at its own pace.
  void avx2_rows1(uint64_t r, int R, uint64_t u0, uint64_t u1, const float* x, v16f* acc, Ahead ah) const {
    for (int i = 0; i < R; ++i) {
      const uint8_t* row = data + (r + uint64_t(i)) * stride;
      const uint8_t* par = row + 3 * K / 4;
      const uint64_t pf = ah.rows * stride;
      __m256 a[4];  // set 0 lanes 0-7, 8-15, then set 1's
      for (int k = 0; k < 4; ++k) a[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(acc + 2 * i) + 8 * k);
      // Scale and offset of up to 32 groups converted before their groups
      // are walked: the walk calls nothing, and its sums stay in registers.
      alignas(32) float prm[64];
      alignas(32) uint8_t q[64];
      for (uint64_t g0 = u0; g0 < u1; g0 += 32) {
        const uint64_t n = u1 - g0 < 32 ? u1 - g0 : 32;
        halves_run(par + 4 * g0, 2 * n, prm);
        prefetch_line(par + pf + 4 * g0);
        prefetch_line(par + pf + 4 * g0 + 64);
        for (uint64_t j = 0; j < n; ++j) {
          const uint64_t g = g0 + j;
          if (g % 4 == 0) prefetch_line(row + pf + K / 2 + 16 * g);
          if (g % 2 == 0) prefetch_line(row + pf + 32 * g);
          avx2_codes(row, K, g, q);
          const __m256 s = _mm256_broadcast_ss(prm + 2 * j), o = _mm256_broadcast_ss(prm + 2 * j + 1);
          const float* xg = x + 64 * g;
#pragma GCC unroll 8
          for (int c = 0; c < 8; ++c) {
            // Half c % 2 of chunk c / 2 (set (c / 2) mod 2).
            const __m256 w = _mm256_fmadd_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8 * c)))), s, o);
            const int k = ((c >> 1) & 1) * 2 + (c & 1);
            a[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xg + 8 * c), a[k]);
          }
        }
      }
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(acc + 2 * i) + 8 * k, a[k]);
    }
  }
  // The multi-row walk's decode in registers: the piece's codes first made
  // bytes in chunk order (avx2_codes), then code x scale + offset eight at a
  // time.
  static constexpr uint64_t kA2Units = 16;
  struct A2Piece {
    alignas(32) uint8_t q[64 * kA2Units];
    alignas(32) float prm[2 * kA2Units];
  };
  void avx2_piece(uint64_t r, uint64_t ua, uint64_t uz, A2Piece& st) const {
    const uint8_t* row = data + r * stride;
    for (uint64_t g = ua; g < uz; ++g) avx2_codes(row, K, g, st.q + 64 * (g - ua));
    const uint8_t* par = row + 3 * K / 4;
    for (uint64_t g0 = ua; g0 < uz; g0 += 4) {
      const uint64_t n = uz - g0 < 4 ? uz - g0 : 4;
      if (n == 4)
        halves8(par + 4 * g0, st.prm + 2 * (g0 - ua));
      else
        for (uint64_t j = 0; j < 2 * n; ++j) st.prm[2 * (g0 - ua) + j] = f16_at(par + 4 * g0 + 2 * j);
    }
  }
  void avx2_prefetch(uint64_t r, uint64_t u, uint64_t n) const {
    const uint8_t* row = data + r * stride;
    prefetch_range(row + 32 * u, 32 * n);
    prefetch_range(row + K / 2 + 16 * u, 16 * n);
    prefetch_range(row + 3 * K / 4 + 4 * u, 4 * n);
  }
  [[gnu::always_inline]] static __m256 avx2_half(const A2Piece& st, uint64_t c, int h) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(st.q + 16 * c + 8 * h));
    const float* pr = st.prm + 2 * (c >> 2);
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), _mm256_broadcast_ss(pr), _mm256_broadcast_ss(pr + 1));
  }
#endif
#if defined(TVX_WIDE_BODY)
  // The 64 codes of a group are decoded as bytes at once: low nibbles by mask
  // and shift; the 2-bit fields from the group's sixteen high-field bytes,
  // each widened to a 16-bit word whose two bytes take the fields of two
  // columns by shifts (high-field byte j holds the fields of columns 4j ..
  // 4j + 3 at bits 0, 2, 4, 6, and word j serves the even columns 4j and
  // 4j + 2, or the odd ones 4j + 1 and 4j + 3). Scale and offset of sixteen
  // groups converted at once, read back as broadcasts (the hardware
  // conversion, as for single values).
  struct Wide {
    __m256i m0f, m3030;
    uint64_t K;
  };
  TVX_WIDE Wide wide() const { return Wide{_mm256_set1_epi8(0x0F), _mm256_set1_epi16(0x3030), K}; }
  RowLayout layout() const { return {data, stride, data + 3 * K / 4, stride}; }
  [[gnu::always_inline]] TVX_WIDE static inline void values(const Wide& k, const uint8_t* row, uint64_t g,
                                                            const float* prm, __m512* w) {
    const __m512 s = _mm512_set1_ps(prm[0]), o = _mm512_set1_ps(prm[1]);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * g));
    const __m256i h = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k.K / 2 + 16 * g)));
    // Even columns: bits 0-1 of the byte to bits 4-5 of the word's low byte,
    // bits 4-5 to bits 4-5 of its high byte; odd columns: bits 2-3 and 6-7.
    // (0xA8: (a | b) & mask.)
    const __m256i fe = _mm256_ternarylogic_epi32(_mm256_slli_epi16(h, 4), _mm256_slli_epi16(h, 8), k.m3030, 0xA8);
    const __m256i fo = _mm256_ternarylogic_epi32(_mm256_slli_epi16(h, 2), _mm256_slli_epi16(h, 6), k.m3030, 0xA8);
    const __m256i qe = _mm256_ternarylogic_epi32(lo, k.m0f, fe, 0xEA);  // (lo & 15) | fe
    const __m256i qo = _mm256_ternarylogic_epi32(_mm256_srli_epi16(lo, 4), k.m0f, fo, 0xEA);
    w[0] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_castsi256_si128(qe))), s, o);
    w[1] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_castsi256_si128(qo))), s, o);
    w[2] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_extracti128_si256(qe, 1))), s, o);
    w[3] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm256_extracti128_si256(qo, 1))), s, o);
  }
#endif
};
using RowQ6g64 = RowDot<Q6g64Format>;

// Rows i < R of a dequantised piece (row i at w + i ldw) against P activation
// rows (row p at x + p ldx), the 16-column chunks first, first + 2, ... below
// nch: every chunk of one lane-sum set, so R x P sums stay in registers while
// each loaded chunk of weight serves P rows and each chunk of activations R.
// Row i's sums are acc[2 P i + 2 p + set], from zero with `zero`.
template <int P, int R>
void mr_tile_port(const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first, uint64_t nch, int set,
                  v16f* acc, bool zero) {
  constexpr uint64_t accld = 2 * P;
  v16f a[R][P];
  for (int i = 0; i < R; ++i)
    for (int p = 0; p < P; ++p) a[i][p] = zero ? v16f{} : acc[i * accld + 2 * p + set];
  for (uint64_t c = first; c < nch; c += 2) {
    v16f wv[R];
    for (int i = 0; i < R; ++i) wv[i] = loadf(w + i * ldw + 16 * c);
    for (int p = 0; p < P; ++p) {
      const v16f xv = loadf(x + p * ldx + 16 * c);
      for (int i = 0; i < R; ++i) a[i][p] = fma16(wv[i], xv, a[i][p]);
    }
  }
  for (int i = 0; i < R; ++i)
    for (int p = 0; p < P; ++p) acc[i * accld + 2 * p + set] = a[i][p];
}
#if defined(TVX_WIDE_BODY)
// A piece already decoded to f32 rows (ldw floats apart), as a tile source.
struct F32Rows {
  const float* w;
  uint64_t ldw;
  [[gnu::always_inline]] TVX_WIDE inline __m512 chunk(int i, uint64_t c) const {
    return _mm512_loadu_ps(w + i * ldw + 16 * c);
  }
};
template <int P, int R>
TVX_WIDE void mr_tile_wide(const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first, uint64_t nch,
                           int set, v16f* acc, bool zero) {
  if (set == 0) return mr_tile_src<P, R, 0>(F32Rows{w, ldw}, x, ldx, first, nch, acc, zero);
  mr_tile_src<P, R, 1>(F32Rows{w, ldw}, x, ldx, first, nch, acc, zero);
}
#endif
#if defined(TVX_AVX2_BODY)
// mr_tile_port's sums on one half of the lanes (h: lanes 8h .. 8h + 7) of
// rows i < R and activation rows p0 .. p0 + PB - 1, each sum in a register of
// its own: each loaded weight half serves PB activation rows and each loaded
// activation half R rows. Every sum takes its chunks in the same order as the
// whole tile's, so the bits are the same.
template <int R, int PB>
[[gnu::always_inline]] inline void mr_block_avx2(const float* w, uint64_t ldw, const float* x, uint64_t ldx,
                                                 uint64_t first, uint64_t nch, float* acc0, uint64_t accld,
                                                 bool zero) {
  __m256 a[R][PB];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < PB; ++p) a[i][p] = zero ? _mm256_setzero_ps() : _mm256_loadu_ps(acc0 + 16 * (i * accld + 2 * p));
  for (uint64_t c = first; c < nch; c += 2) {
    __m256 wv[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) wv[i] = _mm256_loadu_ps(w + i * ldw + 16 * c);
#pragma GCC unroll 8
    for (int p = 0; p < PB; ++p) {
      __m256 xv = _mm256_loadu_ps(x + p * ldx + 16 * c);
      __asm__("" : "+x"(xv));  // one load for the R rows
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) a[i][p] = _mm256_fmadd_ps(wv[i], xv, a[i][p]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < PB; ++p) _mm256_storeu_ps(acc0 + 16 * (i * accld + 2 * p), a[i][p]);
}
// Activation rows [p0, P) in blocks of at most B (sixteen registers hold the
// R x B sums beside the R weight halves and one activation half).
template <int P, int R, int p0>
[[gnu::always_inline]] inline void mr_blocks_avx2(const float* w, uint64_t ldw, const float* x, uint64_t ldx,
                                                  uint64_t first, uint64_t nch, float* acc0, bool zero) {
  if constexpr (p0 < P) {
    constexpr int B = (15 - R) / R > 0 ? (15 - R) / R : 1;
    constexpr int left = P - p0, blocks = (left + B - 1) / B, PB = (left + blocks - 1) / blocks;
    mr_block_avx2<R, PB>(w, ldw, x + p0 * ldx, ldx, first, nch, acc0 + 16 * 2 * p0, 2 * P, zero);
    mr_blocks_avx2<P, R, p0 + PB>(w, ldw, x, ldx, first, nch, acc0, zero);
  }
}
template <int P, int R>
void mr_tile_avx2(const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first, uint64_t nch, int set,
                  v16f* acc, bool zero) {
  float* a = reinterpret_cast<float*>(acc + set);
  for (int h = 0; h < 2; ++h) mr_blocks_avx2<P, R, 0>(w + 8 * h, ldw, x + 8 * h, ldx, first, nch, a + 8 * h, zero);
}
#endif
template <int P, int R>
void mr_tile(const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first, uint64_t nch, int set,
             v16f* acc, bool zero) {
#if defined(TVX_WIDE_BODY)
  if (wide_unit()) return mr_tile_wide<P, R>(w, ldw, x, ldx, first, nch, set, acc, zero);
#endif
#if defined(TVX_AVX2_BODY)
  mr_tile_avx2<P, R>(w, ldw, x, ldx, first, nch, set, acc, zero);
#else
  mr_tile_port<P, R>(w, ldw, x, ldx, first, nch, set, acc, zero);
#endif
}
// The first `rows` (1 .. R) rows of a piece.
template <int P, int R>
void mr_tile_rows(int rows, const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first, uint64_t nch,
                  int set, v16f* acc, bool zero) {
  if constexpr (R > 1)
    if (rows < R) return mr_tile_rows<P, R - 1>(rows, w, ldw, x, ldx, first, nch, set, acc, zero);
  mr_tile<P, R>(w, ldw, x, ldx, first, nch, set, acc, zero);
}

#if defined(TVX_AVX2_BODY)
// Rows i < R of a piece (st[i], from the format's avx2_piece) against P
// activation rows, the chunks first, first + 2, ... below nch (every chunk of
// one lane-sum set), one half of the lanes (h: lanes 8h .. 8h + 7): each
// weight half is decoded in registers (F::avx2_half) and serves the P
// activation rows, each loaded activation half the R rows, every sum in a
// register of its own. Row i's sums are acc[2 P i + 2 p + set], from zero
// with `zero`.
template <int P, int R, class F>
[[gnu::always_inline]] inline void a2_fused_half(const typename F::A2Piece* st, const float* x, uint64_t ldx,
                                                 uint64_t first, uint64_t nch, int h, float* acc0, bool zero) {
  __m256 a[R][P];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) a[i][p] = zero ? _mm256_setzero_ps() : _mm256_loadu_ps(acc0 + 16 * (2 * P * i + 2 * p) + 8 * h);
  for (uint64_t c = first; c < nch; c += 2) {
    __m256 w[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) w[i] = F::avx2_half(st[i], c, h);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      __m256 xv = _mm256_loadu_ps(x + p * ldx + 16 * c + 8 * h);
      if constexpr (R > 1) __asm__("" : "+x"(xv));  // one load for the R rows
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) a[i][p] = _mm256_fmadd_ps(w[i], xv, a[i][p]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) _mm256_storeu_ps(acc0 + 16 * (2 * P * i + 2 * p) + 8 * h, a[i][p]);
}
// Rows per fused tile: R x P sums (at most twelve) beside the decoded weight
// halves and one activation half, R rows sharing each activation load. (Past
// six activation rows the walk dequantises into a buffer instead: two rows'
// sums no longer fit the sixteen registers, and a tile of one row loads each
// activation half for that row alone, which costs more than the buffer.)
constexpr int a2_tile_rows(int P) { return P <= 2 ? 4 : 2; }
// Rows r .. r + R - 1, units [ua, uz) (a piece of at most F::kA2Units), both
// sets and both halves: the sums of mr_tile over the dequantised piece, the
// same fused multiply-adds in the same order, with the weight decoded in
// registers instead of stored and read back. The lines of the same rows'
// next piece (nx) are asked for as the piece is prepared.
template <int P, int R, class F>
void a2_fused(const F& f, uint64_t r, uint64_t ua, uint64_t uz, const float* x, uint64_t ldx, uint64_t par,
              v16f* acc, bool zero, Next nx) {
  typename F::A2Piece st[R];
  for (int i = 0; i < R; ++i) {
    f.avx2_piece(r + uint64_t(i), ua, uz, st[i]);
    f.avx2_prefetch(r + uint64_t(i) + nx.row_off, nx.unit, uz - ua);
  }
  const uint64_t nch = (uz - ua) * F::kUnitCols / 16;
  for (int set = 0; set < 2; ++set)
    for (int h = 0; h < 2; ++h)
      a2_fused_half<P, R, F>(st, x, ldx, uint64_t(set) ^ par, nch, h, reinterpret_cast<float*>(acc + set), zero);
}
// `rows` rows of a piece through the fused tiles.
template <int P, class F>
void a2_fused_rows(const F& f, int rows, uint64_t r, uint64_t ua, uint64_t uz, const float* x, uint64_t ldx,
                   uint64_t par, v16f* acc, bool zero, Next nx) {
  static_assert(P <= 6);
  constexpr int RT = a2_tile_rows(P);
  int i = 0;
  for (; i + RT <= rows; i += RT)
    a2_fused<P, RT>(f, r + uint64_t(i), ua, uz, x, ldx, par, acc + 2 * P * i, zero, nx);
  for (; i < rows; ++i) a2_fused<P, 1>(f, r + uint64_t(i), ua, uz, x, ldx, par, acc + 2 * P * i, zero, nx);
}
// A format whose multi-row walk decodes in registers on this body.
template <class F>
concept A2Fused = requires { typename F::A2Piece; };
#endif

// Rows of a multi-row tile (R x P sums in registers) and of a block of the
// multi-row walk (4 tiles).
constexpr int mr_tile_rows_of(int P) { return P <= 4 ? 4 : 3; }
constexpr uint64_t walk_block_rows(int P) { return P == 1 ? 1 : 4 * uint64_t(mr_tile_rows_of(P)); }

// Rows per grab of a walk of P activation rows: grab_rows in whole blocks.
template <int P>
uint64_t walk_grab_rows(uint64_t n, uint64_t row_bytes) {
  const uint64_t g = grab_rows(n, row_bytes), rb = walk_block_rows(P);
  return (g + rb - 1) / rb * rb;
}

#if defined(TVX_WIDE_BODY)
// The first `rows` (1 .. R) rows of a piece through the format's fused tiles.
template <int P, int R, class F>
void fused_rows(const F& f, int rows, uint64_t r, uint64_t ua, uint64_t uz, const float* x, uint64_t ldx,
                uint64_t par, v16f* acc, bool zero, Next nx) {
  if constexpr (R > 1)
    if (rows < R) return fused_rows<P, R - 1>(f, rows, r, ua, uz, x, ldx, par, acc, zero, nx);
  f.template fused<P, R>(r, ua, uz, x, ldx, par, acc, zero, nx);
}
#endif

// Rows [b, e) of a row-dot format against P activation rows (f32, or split for
// the nibble formats, row stride ldx), units [u0, u1) of each row; row r's
// value for activation row p goes to out(r, p, value). One row is walked
// alone. Several activation rows outgrow the first-level cache, so a block of
// weight rows is walked piece by piece over its units, each piece of the
// activations read from that cache by every row of the block; a piece of a
// few rows at a time is dequantised once into a small buffer, then each set of
// lane sums takes its chunks from it (mr_tile). Every row keeps its lane sums
// across pieces; each sum takes its chunks in column order, the same fused
// multiply-adds as one row alone, so every P gives the same bits.
template <int P, class F, class Out>
void walk_rows(const F& f, uint64_t b, uint64_t e, uint64_t u0, uint64_t u1, const float* x, uint64_t ldx,
               Out&& out) {
  if constexpr (P == 1) {
    // F::kRowsAtOnce rows at a time (their independent sums interleaved), each
    // block asking for the lines of the next block as it goes.
    constexpr int R = F::kRowsAtOnce;
    uint64_t r = b;
    for (; R > 1 && r + R <= e; r += R) {
      v16f acc[2 * R] = {};
      f.template accum<1, R>(r, u0, u1, x, ldx, acc, Ahead{R});
      for (int i = 0; i < R; ++i) out(r + i, 0, f.finish(r + i, acc + 2 * i, x));
    }
    for (; r < e; ++r) {
      v16f acc[2] = {};
      f.template accum<1, 1>(r, u0, u1, x, ldx, acc, Ahead{});
      out(r, 0, f.finish(r, acc, x));
    }
  } else {
    // R rows a tile (R x P sums in registers), G tiles a block; a piece of the
    // activations is at most 16 KiB. Each row asks for the lines of the next
    // block's same piece as it is dequantised (the hardware prefetcher
    // follows the jumps between rows poorly).
    constexpr int R = mr_tile_rows_of(P);
    constexpr uint64_t RB = walk_block_rows(P), kMaxCols = 1024;
    constexpr uint64_t cols = 4096 / P < kMaxCols ? 4096 / P : kMaxCols;
    constexpr uint64_t piece = cols / F::kUnitCols ? cols / F::kUnitCols : 1;
    constexpr uint64_t ldw = piece * F::kUnitCols;
    alignas(64) float wbuf[R * ldw];
    for (uint64_t rb = b; rb < e; rb += RB) {
      const uint64_t re = rb + RB < e ? rb + RB : e;
      // The rows' sums start in registers at the first piece (no units:
      // every sum is zero).
      v16f acc[RB][2 * P];
      if (u0 >= u1) std::memset(acc, 0, sizeof(acc));
      for (uint64_t ua = u0; ua < u1; ua += piece) {
        const bool zero = ua == u0;
        const uint64_t uz = ua + piece < u1 ? ua + piece : u1;
        const uint64_t nch = (uz - ua) * F::kUnitCols / 16;
        const uint64_t par = (ua * F::kUnitCols / 16) & 1;  // set of the piece's first chunk
        const float* xp = x + ua * F::kUnitCols;
        for (uint64_t r = rb; r < re; r += R) {
          const int rows = re - r < uint64_t(R) ? int(re - r) : R;
#if defined(TVX_WIDE_BODY)
          if constexpr (requires { &F::template fused<P, R>; }) {
            if (wide_unit()) {
              // The lines of these rows' next piece, or of the next block's first.
              const Next nx = uz < u1 ? Next{0, uz} : Next{RB, u0};
              fused_rows<P, R>(f, rows, r, ua, uz, xp, ldx, par, acc[r - rb], zero, nx);
              continue;
            }
          }
#endif
#if defined(TVX_AVX2_BODY)
          if constexpr (A2Fused<F> && P <= 6) {
            static_assert(piece <= F::kA2Units);
            const Next nx = uz < u1 ? Next{0, uz} : Next{RB, u0};
            a2_fused_rows<P>(f, rows, r, ua, uz, xp, ldx, par, acc[r - rb], zero, nx);
            continue;
          }
#endif
          for (int i = 0; i < rows; ++i) f.deq(r + i, ua, uz, wbuf + i * ldw, Ahead{RB});
          for (int set = 0; set < 2; ++set)
            mr_tile_rows<P, R>(rows, wbuf, ldw, xp, ldx, uint64_t(set) ^ par, nch, set, acc[r - rb], zero);
        }
      }
      for (uint64_t r = rb; r < re; ++r)
        for (int p = 0; p < P; ++p) out(r, p, f.finish(r, acc[r - rb] + 2 * p, x + p * ldx));
    }
  }
}

// The first `rows` (1 .. 3) rows of a piece against n (1 .. C) activation rows.
template <int C>
void mr_tile_rows_n(int n, int rows, const float* w, uint64_t ldw, const float* x, uint64_t ldx, uint64_t first,
                    uint64_t nch, int set, v16f* acc, bool zero) {
  if constexpr (C > 1)
    if (n < C) return mr_tile_rows_n<C - 1>(n, rows, w, ldw, x, ldx, first, nch, set, acc, zero);
  mr_tile_rows<C, 3>(rows, w, ldw, x, ldx, first, nch, set, acc, zero);
}

// Rows [b, e) against the activation rows of nc <= 3 chunks (n[c] <= 8 rows
// each, in order: row p of x for p < n[0] + ... + n[nc - 1]), the values going
// to out(r, p, value): the sums of walk_rows<n[c]> for every chunk, but each
// piece of a few weight rows is dequantised once for all the chunks. A sum
// takes the same chunks in the same order as there (pieces only split a row's
// columns, and the sums carry across them), so every value has the same bits.
// The portable and AVX2 bodies only (the wide body's tiles decode in registers).
template <class F, class Out>
void walk_rows_chunks(const F& f, uint64_t b, uint64_t e, const float* x, uint64_t ldx, const int* n, int nc,
                      Out&& out) {
  constexpr int R = 3;
  constexpr uint64_t RB = walk_block_rows(8), kMaxCols = 1024;
  int P = 0;
  for (int c = 0; c < nc; ++c) P += n[c];
  const uint64_t u1 = f.units();
  // A piece of the activations is at most 16 KiB (as walk_rows'), one unit at least.
  const uint64_t cols = std::min<uint64_t>(4096 / uint64_t(P), kMaxCols);
  const uint64_t piece = cols / F::kUnitCols ? cols / F::kUnitCols : 1;
  const uint64_t ldw = piece * F::kUnitCols;
  alignas(64) float wbuf[R * (kMaxCols > F::kUnitCols ? kMaxCols : F::kUnitCols)];
  v16f acc[3][RB * 16];
  for (uint64_t rb = b; rb < e; rb += RB) {
    const uint64_t re = rb + RB < e ? rb + RB : e;
    if (u1 == 0) std::memset(acc, 0, sizeof(acc));
    for (uint64_t ua = 0; ua < u1; ua += piece) {
      const bool zero = ua == 0;
      const uint64_t uz = ua + piece < u1 ? ua + piece : u1;
      const uint64_t nch = (uz - ua) * F::kUnitCols / 16;
      const uint64_t par = (ua * F::kUnitCols / 16) & 1;
      const float* xp = x + ua * F::kUnitCols;
      for (uint64_t r = rb; r < re; r += R) {
        const int rows = re - r < uint64_t(R) ? int(re - r) : R;
        for (int i = 0; i < rows; ++i) f.deq(r + i, ua, uz, wbuf + i * ldw, Ahead{RB});
        for (int c = 0, p0 = 0; c < nc; p0 += n[c++])
          for (int set = 0; set < 2; ++set)
            mr_tile_rows_n<8>(n[c], rows, wbuf, ldw, xp + uint64_t(p0) * ldx, ldx, uint64_t(set) ^ par, nch, set,
                              acc[c] + (r - rb) * 2 * uint64_t(n[c]), zero);
      }
    }
    for (uint64_t r = rb; r < re; ++r)
      for (int c = 0, p0 = 0; c < nc; p0 += n[c++])
        for (int p = 0; p < n[c]; ++p)
          out(r, p0 + p, f.finish(r, acc[c] + (r - rb) * 2 * uint64_t(n[c]) + 2 * p, x + uint64_t(p0 + p) * ldx));
  }
}

// Rows [b, e) against any P activation rows: chunks of at most 8 rows as even
// as the count allows (17 rows: 6, 6 and 5), three chunks at a time through
// walk_rows_chunks.
template <class F, class Out>
void walk_rows_any(const F& f, uint64_t b, uint64_t e, const float* x, uint64_t ldx, int P, Out&& out) {
  const int chunks = (P + 7) / 8;
  for (int c = 0, p0 = 0; c < chunks;) {
    int n[3], k = 0;
    const int q0 = p0;
    for (; k < 3 && c < chunks; ++k, ++c) {
      n[k] = (P - p0) / (chunks - c);
      p0 += n[k];
    }
    walk_rows_chunks(f, b, e, x + uint64_t(q0) * ldx, ldx, n, k,
                     [&](uint64_t r, int p, float v) { out(r, q0 + p, v); });
  }
}

}  // namespace tolvex::mm

// Single-row and multi-row product kernels and their hosts (`gemv`,
// `embed_rows`, `gemvmr`).
//
// Kernels and what distinguishes them (all compute their rows with the
// format's row dot of rowdot.h; the instance only fixes the work split):
//   k_bf16_gemv, k_q8g64_gemv      one wave a row, 16 rows a 512-thread block
//   k_q4cp_gemv                    two rows a wave, 32 rows a block
//   k_bf16_gemv_row                a 256-thread block a row (few long rows)
//   k_q8g32_gemv_lpr<T>            T lanes a row (8 for short rows, 32 for long)
//   k_*_mr<P>, k_q8g32_gemv_mlpr   P activation rows at once
//   k_bf16_gemv_row_mp, k_q8g32_gemv_brow(_r)   a block a row (or 4 rows)
//   k_q4cp_row_b(_hc_bf16), k_q8g32_row_b<hc>   embedding row gathers
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/cpu_routes.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "matmul/rowdot.h"
#include "weights/container.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::Dim3;
using mm::launch;
using mm::Stream;

ProductCtx product_ctx(const WeightStore& store, hipStream_t stream, const ProductSwitches& sw) {
  ProductCtx c;
  c.stream = stream;
  c.scratch = store.scratch;
  c.dense_q8g32 = store.dense_q8g32 != 0;
  c.psw = sw;
  return c;
}

ProductCtx product_ctx(const WeightStore& store, hipStream_t stream, const os::EnvSource& env) {
  return product_ctx(store, stream, read_product_switches(env));
}

namespace {

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Rows [0, nrows) of a row-dot format, P activation rows, y[p*ldy + r]. The
// activations are read as f32: split for the nibble formats, widened once
// per launch when they are bf16 (exact), as they are otherwise.
// P activation rows as the row dots read them, into *xld (their stride):
// split for the nibble formats, else one aligned f32 row where it is (a copy
// would be the caller's alone while the pool waits), else widened (bf16) or
// copied (f32) into an aligned buffer with a row stride of whole cache lines.
// The same values either way. The buffer is grow-only, per body thread: no
// allocation once the largest shape was seen.
template <class XT, class F>
const float* rows_x(const F& f, const XT* x, uint64_t ldx, int P, uint64_t* xld) {
  static thread_local std::vector<float> xbuf;
  if constexpr (F::kSplitX) {
    *xld = f.K / 32 * 32;
    float* xa = mm::aligned_floats(xbuf, uint64_t(P) * *xld);
    mm::split_x(x, ldx, P, f.K, xa);
    return xa;
  } else {
    if (P == 1 && std::is_same_v<XT, float> && reinterpret_cast<uintptr_t>(x) % 64 == 0) {
      *xld = ldx;
      return reinterpret_cast<const float*>(x);
    }
    *xld = (f.K + 15) / 16 * 16;
    float* xa = mm::aligned_floats(xbuf, uint64_t(P) * *xld);
    for (int p = 0; p < P; ++p)
      for (uint64_t c = 0; c < f.K; ++c) xa[p * *xld + c] = mm::x_at(x + p * ldx, c);
    return xa;
  }
}

template <int P, class XT, class F>
void rows_body(const F& f, const XT* x, uint64_t ldx, float* y, uint64_t ldy, uint64_t nrows,
               uint64_t row_bytes) {
  const uint64_t grain = row_bytes >= 32768 ? 1 : 32768 / (row_bytes ? row_bytes : 1);
  uint64_t xld = 0;
  const float* xf = rows_x(f, x, ldx, P, &xld);
  if constexpr (std::is_same_v<F, mm::RowQ8g32>) {
    if (f.K % 32 != 0) {
      mm::parallel_for(0, nrows, grain, [&, xf, y](uint64_t b, uint64_t e) {
        for (uint64_t r = b; r < e; ++r) {
          float o[P];
          f.template dot_any<P>(r, xf, xld, o);
          for (int p = 0; p < P; ++p) y[p * ldy + r] = o[p];
        }
      });
      return;
    }
  }
  mm::parallel_grabs(nrows, mm::walk_grab_rows<P>(nrows, row_bytes), [&, xf, y](uint64_t b, uint64_t e) {
    mm::walk_rows<P>(f, b, e, 0, f.units(), xf, xld, [&](uint64_t r, int p, float v) { y[p * ldy + r] = v; });
  });
}

// Rows a grid reaches: grid.x blocks of `per_block` rows, clipped to n.
inline uint64_t reach(Dim3 grid, uint64_t per_block, uint64_t n) {
  uint64_t r = uint64_t(grid.x) * per_block;
  return r < n ? r : n;
}

}  // namespace

// ---- single-row kernels ------------------------------------------------------

void k_q8g64_gemv_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* w, const float* x,
                         float* y, uint64_t n, uint64_t cols) {
  launch("k_q8g64_gemv", g, b, sh, s, [=] {
    mm::RowQ8g64 f{w, cols};
    rows_body<1>(f, x, cols, y, 0, reach(g, b.x / 32, n), cols);
  });
}

void k_q4cp_gemv_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                        const uint8_t* scales, const float* codebook, const float* x, float* y,
                        uint64_t n, uint64_t cols, uint64_t stride) {
  launch("k_q4cp_gemv", g, b, sh, s, [=] {
    mm::RowQ4cp f{codes, scales, codebook, cols, stride};
    rows_body<1>(f, x, cols, y, 0, reach(g, b.x / 16, n), cols / 2);
  });
}

void k_bf16_gemv_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* w, const float* x,
                        float* y, uint64_t n, uint64_t cols) {
  launch("k_bf16_gemv", g, b, sh, s, [=] {
    mm::RowBf16 f{w, cols};
    rows_body<1>(f, x, cols, y, 0, reach(g, b.x / 32, n), 2 * cols);
  });
}

// The products of one k_bf16_gemv_n launch.
struct Bf16GemvSet {
  static constexpr int kMax = 6;
  int n = 0;
  const uint16_t* w[kMax] = {};
  float* y[kMax] = {};
  uint64_t rows[kMax] = {};
};

// Several bf16 products of one activation row, their rows laid end to end:
// one parallel region over all of them, each row the same row dot as the
// single product's (so every output is bit for bit that product's).
void k_bf16_gemv_n_launch(Dim3 g, Dim3 b, size_t sh, Stream s, Bf16GemvSet set, const float* x, uint64_t cols) {
  launch("k_bf16_gemv_n", g, b, sh, s, [=] {
    uint64_t total = 0;
    for (int i = 0; i < set.n; ++i) total += set.rows[i];
    total = std::min<uint64_t>(total, uint64_t(g.x) * (b.x / 32));
    // The row is read where it is when aligned (as rows_body does).
    static thread_local std::vector<float> xbuf;
    const float* xf = x;
    if (reinterpret_cast<uintptr_t>(x) % 64 != 0) {
      float* xa = mm::aligned_floats(xbuf, cols);
      std::memcpy(xa, x, cols * sizeof(float));
      xf = xa;
    }
    const uint64_t xld = cols;
    mm::parallel_grabs(total, mm::walk_grab_rows<1>(total, 2 * cols), [&, xf](uint64_t lo, uint64_t hi) {
      // The grab's rows, product by product.
      uint64_t start = 0;
      for (int i = 0; i < set.n && start < hi; start += set.rows[i], ++i) {
        const uint64_t a = std::max(lo, start), z = std::min(hi, start + set.rows[i]);
        if (a >= z) continue;
        float* y = set.y[i];
        mm::walk_rows<1>(mm::RowBf16{set.w[i], cols}, a - start, z - start, 0, cols / 16, xf, xld,
                         [&](uint64_t r, int, float v) { y[r] = v; });
      }
    });
  });
}

void k_bf16_gemv_row_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* w,
                            const float* x, float* y, uint64_t cols) {
  launch("k_bf16_gemv_row", g, b, sh, s, [=] {
    mm::RowBf16 f{w, cols};
    rows_body<1>(f, x, cols, y, 0, g.x, 2 * cols);
  });
}

template <int T>
void k_q8g32_gemv_lpr_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes,
                             const uint8_t* scales, const float* x, float* y, uint64_t n,
                             uint64_t cols) {
  launch(T == 8 ? "k_q8g32_gemv_lpr<8>" : "k_q8g32_gemv_lpr<32>", g, b, sh, s, [=] {
    mm::RowQ8g32 f{codes, scales, cols};
    rows_body<1>(f, x, cols, y, 0, reach(g, b.x / T, n), cols);
  });
}

// ---- embedding gathers -------------------------------------------------------

namespace {

inline bool id_ok(int32_t id, uint64_t rows, const char* what) {
  if (id >= 0 && uint64_t(id) < rows) return true;
  mm::kernel_fault(std::string(what) + ": token id " + std::to_string(id) +
                   " outside the table of " + std::to_string(rows) + " rows");
  return false;
}

// Writes one gathered row in the f32 or the bf16 four-stream form.
template <class Val>
void put_row(const Val& val, uint64_t cols, float* outf, uint16_t* outb, uint64_t i,
             uint64_t ldo, bool ok) {
  if (outb) {
    uint16_t* dst = outb + 4 * i * cols;
    for (uint64_t c = 0; c < cols; ++c) {
      const uint16_t v = ok ? f32_to_bf16(val(c)) : 0;
      for (int st = 0; st < 4; ++st) dst[st * cols + c] = v;
    }
  } else {
    float* dst = outf + i * ldo;
    for (uint64_t c = 0; c < cols; ++c) dst[c] = ok ? val(c) : 0.0f;
  }
}

}  // namespace

// Whole 32-column groups are converted (a q4cp value is codebook[code] x scale).
void q4cp_rows(Dim3 g, const uint8_t* codes, const uint8_t* scales, const float* codebook,
               const int32_t* ids, uint64_t cols, uint64_t stride, uint64_t rows, float* outf,
               uint16_t* outb, uint64_t ldo) {
  const uint64_t wc = cols / 32 * 32;
  mm::parallel_for(0, g.x, 1, [=](uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
      const int32_t id = ids[i];
      const bool ok = id_ok(id, rows, "embed_rows");
      const uint8_t* crow = codes + uint64_t(ok ? id : 0) * (cols / 2);
      const uint8_t* srow = scales + uint64_t(ok ? id : 0) * stride;
      auto val = [&](uint64_t c) {
        const uint8_t byte = crow[c / 2];
        const uint8_t code = (c & 1) ? byte >> 4 : byte & 15;
        return codebook[code] * mm::f16_at(srow + 2 * (c / 32));
      };
      put_row(val, wc, outf, outb, i, ldo, ok);
    }
  });
}

void k_q4cp_row_b_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                         const uint8_t* scales, const float* codebook, const int32_t* ids,
                         uint64_t cols, uint64_t stride, float* out, uint64_t ldo,
                         uint64_t rows) {
  launch("k_q4cp_row_b", g, b, sh, s,
         [=] { q4cp_rows(g, codes, scales, codebook, ids, cols, stride, rows, out, nullptr, ldo); });
}

void k_q4cp_row_b_hc_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                                 const uint8_t* scales, const float* codebook, const int32_t* ids,
                                 uint64_t cols, uint64_t stride, uint16_t* out, uint64_t rows) {
  launch("k_q4cp_row_b_hc_bf16", g, b, sh, s,
         [=] { q4cp_rows(g, codes, scales, codebook, ids, cols, stride, rows, nullptr, out, 0); });
}

// A q8g32 value is scale x code, the scale of element i being i / 32.
template <bool HC>
void k_q8g32_row_b_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes,
                          const uint8_t* scales, const int32_t* ids, uint64_t cols, void* out,
                          uint64_t ldo, uint64_t rows) {
  launch(HC ? "k_q8g32_row_b<true>" : "k_q8g32_row_b<false>", g, b, sh, s, [=] {
    const uint64_t wc = cols / 32 * 32;
    mm::parallel_for(0, g.x, 1, [=](uint64_t bb, uint64_t e) {
      for (uint64_t i = bb; i < e; ++i) {
        const int32_t id = ids[i];
        const bool ok = id_ok(id, rows, "embed_rows");
        const uint64_t base = uint64_t(ok ? id : 0) * cols;
        auto val = [&](uint64_t c) {
          return mm::f16_at(scales + 2 * ((base + c) / 32)) * float(codes[base + c]);
        };
        if (HC)
          put_row(val, wc, nullptr, static_cast<uint16_t*>(out), i, 0, ok);
        else
          put_row(val, wc, static_cast<float*>(out), nullptr, i, ldo, ok);
      }
    });
  });
}

void WeightView::embed_rows(const ProductCtx& ctx, const int32_t* ids, int n, void* out, uint64_t ldo,
                            bool hc_bf16) const {
  if (dtype != int32_t(kDtypeQ4cp) && dtype != int32_t(kDtypeQ8g32)) throw std::runtime_error("embed: unsupported dtype");
  if (n <= 0) return;
  Stream st = ctx.stream;
  const Dim3 g{uint32_t(n)}, b{128};
  if (dtype == int32_t(kDtypeQ4cp)) {
    const uint8_t* codes = data + 64;
    const uint8_t* scales = data + 64 + rows * cols / 2;
    const float* cb = reinterpret_cast<const float*>(data);
    if (hc_bf16)
      k_q4cp_row_b_hc_bf16_launch(g, b, 0, st, codes, scales, cb, ids, cols, aux,
                                  static_cast<uint16_t*>(out), rows);
    else
      k_q4cp_row_b_launch(g, b, 0, st, codes, scales, cb, ids, cols, aux, static_cast<float*>(out),
                          ldo, rows);
    return;
  }
  const int8_t* codes = reinterpret_cast<const int8_t*>(data);
  const uint8_t* scales = data + rows * cols;
  if (hc_bf16)
    k_q8g32_row_b_launch<true>(g, b, 0, st, codes, scales, ids, cols, out, 0, rows);
  else
    k_q8g32_row_b_launch<false>(g, b, 0, st, codes, scales, ids, cols, out, ldo, rows);
}

// ---- multi-row kernels -------------------------------------------------------

namespace {

template <class XT>
const XT* as(const void* p) {
  return static_cast<const XT*>(p);
}

// One body for every multi-row instance of a format: rows [0, nrows).
template <int P, class F>
void mr_body(const F& f, const void* x, bool xb, uint64_t ldx, float* y, uint64_t rows,
             uint64_t nrows, uint64_t row_bytes) {
  if (xb)
    rows_body<P>(f, as<uint16_t>(x), ldx, y, rows, nrows, row_bytes);
  else
    rows_body<P>(f, as<float>(x), ldx, y, rows, nrows, row_bytes);
}

// Rows [0, nrows) against P activation rows, any P: the activations are
// widened (or split) once, then each grab of weight rows is walked against
// them in chunks of at most 8 rows, the later chunks finding the grab's
// weight in the core's cache. Every chunk gives each row the bits of that row
// alone (walk_rows), so a value depends neither on P nor on the chunking.
template <int C, class F>
void walk_chunk(int n, const F& f, uint64_t b, uint64_t e, const float* x, uint64_t xld, float* y, uint64_t ldy) {
  if constexpr (C > 1)
    if (n < C) return walk_chunk<C - 1>(n, f, b, e, x, xld, y, ldy);
  mm::walk_rows<C>(f, b, e, 0, f.units(), x, xld, [&](uint64_t r, int p, float v) { y[p * ldy + r] = v; });
}

template <class XT, class F>
void rows_body_chunks(const F& f, const XT* x, uint64_t ldx, float* y, uint64_t ldy, uint64_t nrows,
                      uint64_t row_bytes, int P) {
  uint64_t xld = 0;
  const float* xf = rows_x(f, x, ldx, P, &xld);
  if (!mm::wide_unit()) {
    // The same chunks, three at a time over each piece of weight rows
    // dequantised once (the bodies that dequantise into a buffer).
    mm::parallel_grabs(nrows, mm::walk_grab_rows<8>(nrows, row_bytes), [&, xf, y](uint64_t b, uint64_t e) {
      mm::walk_rows_any(f, b, e, xf, xld, P, [&](uint64_t r, int p, float v) { y[p * ldy + r] = v; });
    });
    return;
  }
  // Chunks as even as the count allows (17 rows: 6, 6 and 5).
  const int chunks = (P + 7) / 8;
  mm::parallel_grabs(nrows, mm::walk_grab_rows<8>(nrows, row_bytes), [&, xf, y](uint64_t b, uint64_t e) {
    for (int c = 0, p0 = 0; c < chunks; ++c) {
      const int n = (P - p0) / (chunks - c);
      walk_chunk<8>(n, f, b, e, xf + uint64_t(p0) * xld, xld, y + uint64_t(p0) * ldy, ldy);
      p0 += n;
    }
  });
}

template <class F>
void chunks_body(const F& f, const void* x, bool xb, uint64_t ldx, float* y, uint64_t rows, uint64_t row_bytes,
                 int P) {
  if (xb)
    rows_body_chunks(f, as<uint16_t>(x), ldx, y, rows, rows, row_bytes, P);
  else
    rows_body_chunks(f, as<float>(x), ldx, y, rows, rows, row_bytes, P);
}

template <int P>
std::string inst(const char* fam, const char* rest) {
  return std::string(fam) + "<" + std::to_string(P) + rest + ">";
}

// The instance's name for the trace, built once per instance (V tells the
// instances of one P apart).
template <int P, int V>
const char* iname(const char* fam, const char* rest) {
  static const std::string s = inst<P>(fam, rest);
  return s.c_str();
}

}  // namespace

template <int P>
void k_bf16_gemv_mr_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* w,
                           const float* x, float* y, uint64_t rows, uint64_t cols, uint64_t ldx) {
  launch(iname<P, 0>("k_bf16_gemv_mr", ""), g, b, sh, s, [=] {
    mr_body<P>(mm::RowBf16{w, cols}, x, false, ldx, y, rows, reach(g, 32, rows), 2 * cols);
  });
}

template <int P, bool XB>
void k_bf16_gemv_row_mp_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* w,
                               const void* x, float* y, uint64_t rows, uint64_t cols,
                               uint64_t ldx) {
  launch(iname<P, 1 + XB>("k_bf16_gemv_row_mp", XB ? ", true" : ", false"), g, b, sh, s, [=] {
    mr_body<P>(mm::RowBf16{w, cols}, x, XB, ldx, y, rows, reach(g, 1, rows), 2 * cols);
  });
}

template <int P, bool XB>
void k_q4cp_gemv_mr_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                           const uint8_t* scales, const float* codebook, const void* x, float* y,
                           uint64_t rows, uint64_t cols, uint64_t stride, uint64_t ldx) {
  launch(iname<P, 3 + XB>("k_q4cp_gemv_mr", XB ? ", true" : ", false"), g, b, sh, s, [=] {
    mr_body<P>(mm::RowQ4cp{codes, scales, codebook, cols, stride}, x, XB, ldx, y, rows,
               reach(g, 32, rows), cols / 2);
  });
}

template <int P, bool XB>
void k_q8g64_gemv_mr_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* w, const void* x,
                            float* y, uint64_t rows, uint64_t cols, uint64_t ldx) {
  launch(iname<P, 5 + XB>("k_q8g64_gemv_mr", XB ? ", true" : ", false"), g, b, sh, s, [=] {
    mr_body<P>(mm::RowQ8g64{w, cols}, x, XB, ldx, y, rows, reach(g, 32, rows), cols);
  });
}

namespace {

// P activation rows in chunks of at most 8 (rows_body_chunks), one launch.
void k_bf16_gemv_mrc_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* w, const void* x, bool xb,
                            float* y, uint64_t rows, uint64_t cols, uint64_t ldx, int P) {
  launch("k_bf16_gemv_mrc", g, b, sh, s, [=] {
    chunks_body(mm::RowBf16{w, cols}, x, xb, ldx, y, reach(g, 32, rows), 2 * cols, P);
  });
}

void k_q4cp_gemv_mrc_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
                            const float* codebook, const void* x, bool xb, float* y, uint64_t rows, uint64_t cols,
                            uint64_t stride, uint64_t ldx, int P) {
  launch("k_q4cp_gemv_mrc", g, b, sh, s, [=] {
    chunks_body(mm::RowQ4cp{codes, scales, codebook, cols, stride}, x, xb, ldx, y, reach(g, 32, rows), cols / 2, P);
  });
}

void k_q8g64_gemv_mrc_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* w, const void* x, bool xb,
                             float* y, uint64_t rows, uint64_t cols, uint64_t ldx, int P) {
  launch("k_q8g64_gemv_mrc", g, b, sh, s, [=] {
    chunks_body(mm::RowQ8g64{w, cols}, x, xb, ldx, y, reach(g, 32, rows), cols, P);
  });
}

// q8g32 rows on the 32-column grid only (as its P <= 8 products).
void k_q8g32_gemv_mrc_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes, const uint8_t* scales,
                             const void* x, bool xb, float* y, uint64_t rows, uint64_t cols, uint64_t ldx, int P) {
  launch("k_q8g32_gemv_mrc", g, b, sh, s, [=] {
    chunks_body(mm::RowQ8g32{codes, scales, cols}, x, xb, ldx, y, reach(g, 32, rows), cols, P);
  });
}

}  // namespace

template <int P, bool XB, int T>
void k_q8g32_gemv_mlpr_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes,
                              const uint8_t* scales, const void* x, float* y, uint64_t rows,
                              uint64_t cols, uint64_t ldx) {
  const char* rest = XB ? (T == 8 ? ", true, 8" : T == 16 ? ", true, 16" : ", true, 32")
                        : (T == 8 ? ", false, 8" : T == 16 ? ", false, 16" : ", false, 32");
  launch(iname<P, 100 + 64 * XB + T>("k_q8g32_gemv_mlpr", rest), g, b, sh, s, [=] {
    mr_body<P>(mm::RowQ8g32{codes, scales, cols}, x, XB, ldx, y, rows, reach(g, 256 / T, rows),
               cols);
  });
}

// One launch function per instance, as the host picks them.
template <int P, bool XB, int T>
void q8g32_mlpr_launch(const int8_t* codes, const uint8_t* scales, const void* x, float* y,
                       uint64_t rows, uint64_t cols, uint64_t ldx, Stream s) {
  k_q8g32_gemv_mlpr_launch<P, XB, T>(Dim3(uint32_t(cdiv(rows, 256 / T))), Dim3(256), 0, s, codes,
                                     scales, x, y, rows, cols, ldx);
}

template <int P>
void k_q8g32_gemv_brow_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes,
                              const uint8_t* scales, const uint16_t* x, float* y, uint64_t rows,
                              uint64_t cols, uint64_t ldx) {
  launch(iname<P, 9>("k_q8g32_gemv_brow", ", true, 128"), g, b, sh, s, [=] {
    mr_body<P>(mm::RowQ8g32{codes, scales, cols}, x, true, ldx, y, rows, reach(g, 1, rows), cols);
  });
}

template <int P>
void k_q8g32_gemv_brow_r_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const int8_t* codes,
                                const uint8_t* scales, const uint16_t* x, float* y, uint64_t rows,
                                uint64_t cols, uint64_t ldx) {
  launch(iname<P, 10>("k_q8g32_gemv_brow_r", ", 128, 4"), g, b, sh, s, [=] {
    mr_body<P>(mm::RowQ8g32{codes, scales, cols}, x, true, ldx, y, rows, reach(g, 4, rows), cols);
  });
}

namespace {

// ---- one row, per format ----

void gemv_bf16(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  const uint16_t* wt = reinterpret_cast<const uint16_t*>(w.data);
  if (ctx.dense_q8g32 && n < 64 && w.cols % 8 == 0 && w.cols >= 2048)
    return k_bf16_gemv_row_launch(Dim3(uint32_t(n)), Dim3(256), 32, ctx.stream, wt, x, y, w.cols);
  k_bf16_gemv_launch(Dim3(uint32_t(cdiv(n, 8))), Dim3(512), 0, ctx.stream, wt, x, y, n, w.cols);
}

void gemv_q4cp(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  k_q4cp_gemv_launch(Dim3(uint32_t(cdiv(n, 32))), Dim3(512), 0, ctx.stream, w.data + 64,
                     w.data + 64 + w.rows * w.cols / 2, reinterpret_cast<const float*>(w.data), x, y, n, w.cols,
                     w.aux);
}

void gemv_q8g64(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  k_q8g64_gemv_launch(Dim3(uint32_t(cdiv(n, 8))), Dim3(512), 0, ctx.stream, w.data, x, y, n, w.cols);
}

void gemv_q8g32(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  const int8_t* codes = reinterpret_cast<const int8_t*>(w.data);
  const uint8_t* scales = w.data + w.rows * w.cols;
  if (w.cols <= 1023)
    return k_q8g32_gemv_lpr_launch<8>(Dim3(uint32_t(cdiv(n, 32))), Dim3(256), 0, ctx.stream, codes, scales, x, y,
                                      n, w.cols);
  k_q8g32_gemv_lpr_launch<32>(Dim3(uint32_t(cdiv(n, 8))), Dim3(256), 0, ctx.stream, codes, scales, x, y, n,
                              w.cols);
}

// The v2 formats go through their split-K products; a declined product would
// leave y stale, so that is an error, not a no-op.
void gemv_ht(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  if (!ht_gemv_splitk(ctx, w, x, false, 0, y, 0, 1, int(n)))
    throw std::runtime_error("gemv: ht product declined (cols " + std::to_string(w.cols) + ")");
}

void gemv_q6g64(const ProductCtx& ctx, const WeightView& w, const float* x, float* y, uint64_t n) {
  if (!q6g64_gemv(ctx, w, x, false, 0, y, 0, 1, int(n)))
    throw std::runtime_error("gemv: q6g64 product declined (cols " + std::to_string(w.cols) + ")");
}

// ---- P rows, per format (declining with false, having queued nothing) ----

template <int P>
bool gemvmr_bf16(const ProductCtx& ctx, const WeightView& w, const void* x, float* y, uint64_t ldx, bool xb) {
  const uint64_t rows = w.rows, cols = w.cols;
  const uint16_t* wt = reinterpret_cast<const uint16_t*>(w.data);
  if (ctx.dense_q8g32 && rows < 64 && cols >= 2048 && cols % 8 == 0 && ldx % 8 == 0) {
    if (xb)
      k_bf16_gemv_row_mp_launch<P, true>(Dim3(uint32_t(rows)), Dim3(256), 32 * P, ctx.stream, wt, x, y, rows, cols,
                                         ldx);
    else
      k_bf16_gemv_row_mp_launch<P, false>(Dim3(uint32_t(rows)), Dim3(256), 32 * P, ctx.stream, wt, x, y, rows,
                                          cols, ldx);
    return true;
  }
  if (cols % 8 != 0) return false;
  if (xb) {
    // bf16 activations, widened once: the same walk as the f32 rows'.
    k_bf16_gemv_mrc_launch(Dim3(uint32_t(cdiv(rows, 32))), Dim3(512), 0, ctx.stream, wt, x, true, y, rows, cols, ldx,
                           P);
    return true;
  }
  k_bf16_gemv_mr_launch<P>(Dim3(uint32_t(cdiv(rows, 32))), Dim3(512), 0, ctx.stream, wt,
                           static_cast<const float*>(x), y, rows, cols, ldx);
  return true;
}

template <int P>
bool gemvmr_q4cp(const ProductCtx& ctx, const WeightView& w, const void* x, float* y, uint64_t ldx, bool xb) {
  const uint64_t rows = w.rows, cols = w.cols;
  const uint8_t* codes = w.data + 64;
  const uint8_t* scales = w.data + 64 + rows * cols / 2;
  const float* cb = reinterpret_cast<const float*>(w.data);
  const Dim3 g(uint32_t(cdiv(rows, 32)));
  if (xb)
    k_q4cp_gemv_mr_launch<P, true>(g, Dim3(512), 64, ctx.stream, codes, scales, cb, x, y, rows, cols, w.aux, ldx);
  else
    k_q4cp_gemv_mr_launch<P, false>(g, Dim3(512), 64, ctx.stream, codes, scales, cb, x, y, rows, cols, w.aux, ldx);
  return true;
}

template <int P>
bool gemvmr_q8g32(const ProductCtx& ctx, const WeightView& w, const void* x, float* y, uint64_t ldx, bool xb) {
  const uint64_t rows = w.rows, cols = w.cols;
  const Stream st = ctx.stream;
  if (cols % 32 != 0) return false;
  const int8_t* codes = reinterpret_cast<const int8_t*>(w.data);
  const uint8_t* scales = w.data + rows * cols;
  const int T = cols < 1024 ? 8 : cols < 4096 ? 16 : 32;
  if (xb && cols >= 4096 && rows <= 4096) {
    const uint16_t* xh = static_cast<const uint16_t*>(x);
    if (ctx.psw.brow_r && P >= 3 && P <= 5)
      k_q8g32_gemv_brow_r_launch<P>(Dim3(uint32_t(cdiv(rows, 4))), Dim3(128), 64 * P, st, codes, scales, xh, y, rows,
                                    cols, ldx);
    else
      k_q8g32_gemv_brow_launch<P>(Dim3(uint32_t(rows)), Dim3(128), 16 * P, st, codes, scales, xh, y, rows, cols,
                                  ldx);
    return true;
  }
  if (xb) {
    if (T == 8) q8g32_mlpr_launch<P, true, 8>(codes, scales, x, y, rows, cols, ldx, st);
    else if (T == 16) q8g32_mlpr_launch<P, true, 16>(codes, scales, x, y, rows, cols, ldx, st);
    else q8g32_mlpr_launch<P, true, 32>(codes, scales, x, y, rows, cols, ldx, st);
  } else {
    if (T == 8) q8g32_mlpr_launch<P, false, 8>(codes, scales, x, y, rows, cols, ldx, st);
    else if (T == 16) q8g32_mlpr_launch<P, false, 16>(codes, scales, x, y, rows, cols, ldx, st);
    else q8g32_mlpr_launch<P, false, 32>(codes, scales, x, y, rows, cols, ldx, st);
  }
  return true;
}

template <int P>
bool gemvmr_q8g64(const ProductCtx& ctx, const WeightView& w, const void* x, float* y, uint64_t ldx, bool xb) {
  const uint64_t rows = w.rows, cols = w.cols;
  if (cols % 64 != 0) return false;
  const Dim3 g(uint32_t(cdiv(rows, 32)));
  if (xb)
    k_q8g64_gemv_mr_launch<P, true>(g, Dim3(512), 0, ctx.stream, w.data, x, y, rows, cols, ldx);
  else
    k_q8g64_gemv_mr_launch<P, false>(g, Dim3(512), 0, ctx.stream, w.data, x, y, rows, cols, ldx);
  return true;
}

// ---- the products' table of formats ----

using GemvFn = void (*)(const ProductCtx&, const WeightView&, const float*, float*, uint64_t);
using GemvmrFn = bool (*)(const ProductCtx&, const WeightView&, const void*, float*, uint64_t, bool);

template <template <int> class F>
constexpr std::array<GemvmrFn, 8> per_p() {
  return {F<1>::fn, F<2>::fn, F<3>::fn, F<4>::fn, F<5>::fn, F<6>::fn, F<7>::fn, F<8>::fn};
}
template <int P> struct MrBf16 { static constexpr GemvmrFn fn = gemvmr_bf16<P>; };
template <int P> struct MrQ4cp { static constexpr GemvmrFn fn = gemvmr_q4cp<P>; };
template <int P> struct MrQ8g32 { static constexpr GemvmrFn fn = gemvmr_q8g32<P>; };
template <int P> struct MrQ8g64 { static constexpr GemvmrFn fn = gemvmr_q8g64<P>; };

// One row per format the products take: its one-row product and its P-row
// products for P = 1..8 (none for the v2 formats, whose own split-K products
// take several rows).
struct ProductFormat {
  uint32_t dtype;
  GemvFn gemv;
  std::array<GemvmrFn, 8> gemvmr;
};

constexpr ProductFormat kProductFormats[] = {
    {kDtypeBf16, gemv_bf16, per_p<MrBf16>()},
    {kDtypeQ4cp, gemv_q4cp, per_p<MrQ4cp>()},
    {kDtypeQ8g64, gemv_q8g64, per_p<MrQ8g64>()},
    {kDtypeQ8g32, gemv_q8g32, per_p<MrQ8g32>()},
    {kDtypeHt, gemv_ht, {}},
    {kDtypeQ6g64, gemv_q6g64, {}},
};

const ProductFormat* product_format(int32_t dtype) {
  for (const ProductFormat& f : kProductFormats)
    if (int32_t(f.dtype) == dtype) return &f;
  return nullptr;
}

}  // namespace

// ---- gemv and embed_rows -----------------------------------------------------

void WeightView::gemv(const ProductCtx& ctx, const float* x, float* y, uint64_t n) const {
  if (n == 0) n = rows;
  const ProductFormat* f = product_format(dtype);
  if (!f) throw std::runtime_error("gemv: unsupported dtype");
  f->gemv(ctx, *this, x, y, n);
}

void gemv_shared_x(const ProductCtx& ctx, const float* x, std::initializer_list<GemvOut> outs) {
  // One launch when every product is a whole bf16 product of x's length (and
  // the set fits); otherwise each on its own route.
  const auto joins = [&](const WeightView& w) {
    return w.dtype == int32_t(kDtypeBf16) && w.cols % 16 == 0 && w.cols == outs.begin()->w->cols && w.rows != 0;
  };
  const bool one = outs.size() >= 2 && outs.size() <= size_t(Bf16GemvSet::kMax) &&
                   std::all_of(outs.begin(), outs.end(), [&](const GemvOut& o) { return joins(*o.w); });
  if (!one) {
    for (const GemvOut& o : outs) o.w->gemv(ctx, x, o.y);
    return;
  }
  Bf16GemvSet set;
  uint64_t total = 0;
  for (const GemvOut& o : outs) {
    set.w[set.n] = reinterpret_cast<const uint16_t*>(o.w->data);
    set.y[set.n] = o.y;
    set.rows[set.n++] = o.w->rows;
    total += o.w->rows;
  }
  k_bf16_gemv_n_launch(Dim3(uint32_t(cdiv(total, 16))), Dim3(512), 0, ctx.stream, set, x, outs.begin()->w->cols);
}

// ---- gemvmr ------------------------------------------------------------------

namespace {


bool g_chunk_msg_printed = false;

}  // namespace

int gemvmr_rows(const ProductCtx& ctx) {
  if (ctx.psw.gemvmr_rows >= 0) return std::max(8, int(ctx.psw.gemvmr_rows));
  return std::max(int(cpu_routes().gemvmr_rows), int(ctx.exact_rows));
}

int gemvmr_most_rows(const ProductCtx& ctx, int32_t dtype) {
  if (ctx.psw.no_gemvmr) return 0;
  switch (uint32_t(dtype)) {
    case kDtypeBf16:
    case kDtypeQ4cp:
    case kDtypeQ8g64:
    case kDtypeQ8g32:
      return gemvmr_rows(ctx);
    case kDtypeHt:
    case kDtypeQ6g64:
      return std::max(int(ctx.psw.gemvmr_maxp), int(ctx.exact_rows));
    default:
      return 0;
  }
}

bool gemvmr_takes_rows(const ProductCtx& ctx, const WeightView& w, int P) {
  return P >= 1 && P <= gemvmr_most_rows(ctx, w.dtype);
}

bool WeightView::gemvmr(const ProductCtx& ctx, const void* x, float* y, int P, uint64_t ldx, bool x_bf16) const {
  if (!gemvmr_takes_rows(ctx, *this, P)) return false;
  const bool v2 = dtype == int32_t(kDtypeHt) || dtype == int32_t(kDtypeQ6g64);
  if (ldx == 0) ldx = cols;
  if (x_bf16 ? ldx % 8 != 0 : ldx % 4 != 0) return false;
  if (reinterpret_cast<uintptr_t>(x) % 16 || reinterpret_cast<uintptr_t>(y) % 16) return false;
  const int nr = int(rows);
  if (!v2 && P > 8) {
    // Past 8 rows: one launch walks the rows in chunks (rows_body_chunks),
    // each row's value that of the row alone.
    const Dim3 g(uint32_t(cdiv(rows, 32))), b(512);
    if (dtype == int32_t(kDtypeBf16)) {
      if (cols % 8 != 0) return false;
      k_bf16_gemv_mrc_launch(g, b, 0, ctx.stream, reinterpret_cast<const uint16_t*>(data), x, x_bf16, y, rows, cols,
                             ldx, P);
      return true;
    }
    if (dtype == int32_t(kDtypeQ4cp)) {
      k_q4cp_gemv_mrc_launch(g, b, 0, ctx.stream, data + 64, data + 64 + rows * cols / 2,
                             reinterpret_cast<const float*>(data), x, x_bf16, y, rows, cols, aux, ldx, P);
      return true;
    }
    if (dtype == int32_t(kDtypeQ8g64)) {
      if (cols % 64 != 0) return false;
      k_q8g64_gemv_mrc_launch(g, b, 0, ctx.stream, data, x, x_bf16, y, rows, cols, ldx, P);
      return true;
    }
    if (dtype == int32_t(kDtypeQ8g32)) {
      if (cols % 32 != 0) return false;
      k_q8g32_gemv_mrc_launch(g, b, 0, ctx.stream, reinterpret_cast<const int8_t*>(data), data + rows * cols, x,
                              x_bf16, y, rows, cols, ldx, P);
      return true;
    }
    return false;
  }
  if (v2 && P >= 9) {
    if (!g_chunk_msg_printed) {
      g_chunk_msg_printed = true;
      std::fprintf(stderr, "gemvmr: v2 chunked ht/q6g64 gemv P<=%d (TOLVEX_GEMVMR_MAXP)\n",
                   ctx.psw.gemvmr_maxp);
    }
    const size_t esz = x_bf16 ? 2 : 4;
    for (int off = 0; off < P; off += 8) {
      const int cp = P - off < 8 ? P - off : 8;
      const void* xc = static_cast<const uint8_t*>(x) + uint64_t(off) * ldx * esz;
      float* yc = y + uint64_t(off) * rows;
      const bool ok = dtype == int32_t(kDtypeHt) ? ht_gemv_splitk(ctx, *this, xc, x_bf16, ldx, yc, rows, cp, nr)
                                  : q6g64_gemv(ctx, *this, xc, x_bf16, ldx, yc, rows, cp, nr);
      if (!ok) return false;
    }
    return true;
  }
  if (dtype == int32_t(kDtypeQ6g64)) return q6g64_gemv(ctx, *this, x, x_bf16, ldx, y, rows, P, nr);
  if (dtype == int32_t(kDtypeHt)) return ht_gemv_splitk(ctx, *this, x, x_bf16, ldx, y, rows, P, nr);
  const ProductFormat* f = product_format(dtype);
  if (!f || !f->gemvmr[0]) return false;
  return f->gemvmr[P - 1](ctx, *this, x, y, ldx, x_bf16);
}

}  // namespace tolvex

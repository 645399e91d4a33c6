// The BLAS expert route for very large batches: q4cp experts dequantised to
// bf16 four at a time, each expert's sorted rows multiplied by bf16 products
// with f32 sums.
//
//   k_moe_gather_bf16       input rows by sorted position, in row tiles
//   k_moe_deq_bf16          four experts' rows to bf16 (a group)
//   k_moe_lt_up_bf16        a group's gate_up products with the SwiGLU into
//                           bf16 activations
//   k_moe_pack_bf16         the activations into row tiles
//   k_moe_lt_down_bf16      a group's down products into the pair buffer
//   k_cmp_absmax_*          optional comparisons against the tile kernels
//
// The products are the engine's own: on a CPU with bf16 pair products
// (AVX-512-BF16) four weight rows are broadcast a pair at a time against up
// to six tiles of 16 input rows, 24 sums of 16 lanes in registers; a plain
// body elsewhere. A task is 64 weight rows of one expert, read from the
// group's bf16 half while its input tiles stay in the core's cache. The host
// waits once per call, for the expert offsets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matmul/dequant.h"
#include "matmul/launch_glue.h"
#include "moe/moe_batched.h"
#include "platform/cpu_features.h"
#include "moe/moe_internal.h"
#include "platform/hip_check.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// ---- packed row tiles ----------------------------------------------------------------
//
// The products multiply bf16 pairs: lane l of a 16-lane f32 sum takes
// x[m_l][2p] w[n][2p] + x[m_l][2p + 1] w[n][2p + 1], with one weight pair
// broadcast to the sixteen rows m_0..m_15 of a tile. An expert's c sorted rows
// (positions o .. o + c - 1 of a row buffer of K columns) are kept as tiles of
// 16 rows (the last one holds the r = c mod 16 rest): tile t starts at
// element (o + 16t) K, and within it the 32-bit pair p of its row l lies at
// pair index p r + l. Each expert thus fills exactly its own rows' space.

inline uint64_t cdiv_u(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Copies each expert's rows into the tile layout: row j of expert e is source
// row tokidx[o + j] (gather) or o + j. The expert offsets are read when the
// kernel runs (they come from the route sort on the same stream).
}  // namespace

void k_moe_pack_bf16_launch(const char* name, Stream s, uint16_t* dst, const uint16_t* src, const int* tokidx,
                            const int* eoff, int E, int K) {
  mm::launch(name, Dim3(uint32_t(E)), Dim3(256), 0, s, [=] {
    mm::parallel_for(0, uint64_t(E), 1, [&](uint64_t lo, uint64_t hi) {
      const uint64_t kp = uint64_t(K) / 2;
      for (uint64_t e = lo; e < hi; ++e) {
        const int o = eoff[e], c = eoff[e + 1] - o;
        for (int t0 = 0; t0 < c; t0 += 16) {
          const int r = std::min(16, c - t0);
          const uint32_t* rows[16];
          for (int l = 0; l < r; ++l) {
            const uint64_t sr = tokidx ? uint64_t(tokidx[o + t0 + l]) : uint64_t(o + t0 + l);
            rows[l] = reinterpret_cast<const uint32_t*>(src + sr * uint64_t(K));
          }
          uint32_t* d = reinterpret_cast<uint32_t*>(dst + uint64_t(o + t0) * uint64_t(K));
          for (uint64_t p = 0; p < kp; ++p)
            for (int l = 0; l < r; ++l) d[p * uint64_t(r) + uint64_t(l)] = rows[l][p];
        }
      }
    });
  });
}

namespace {

#if defined(__x86_64__)
#define TVX_BF16_BODY 1
#define TVX_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,fma")))

bool bf16_unit() {
#if defined(TOLVEX_NO_WIDE_BODIES)
  return false;
#else
  static const bool ok = cpu::features().avx512_unit() && cpu::features().avx512bf16;
  return ok;
#endif
}
#else
bool bf16_unit() { return false; }
#endif

// q4cp rows to bf16, 32 columns (one scale group) at a time: codebook[code] x
// scale in f32, rounded to nearest even; the even columns come from the low
// nibbles, the odd ones from the high nibbles.
void deq_row_bf16(const uint8_t* cr, const uint8_t* sr, const float* codebook, uint16_t* o, uint64_t cols) {
  using namespace mm;
  const v16f cb = loadf(codebook);
  const v16u one = v16u{} + 1u, bias = v16u{} + 0x7FFFu, hi16 = v16u{} + 0xFFFF0000u;
  for (uint64_t g = 0; g < cols / 32; ++g) {
    const v16i b = load_u8(cr + 16 * g);
    const v16f sc = splat(f16_at(sr + 2 * g));
    const v16f ve = lookup16(cb, b & 15) * sc, vo = lookup16(cb, b >> 4) * sc;
    const v16u ue = (v16u)ve, uo = (v16u)vo;
    const v16u re = ue + bias + ((ue >> 16) & one), ro = uo + bias + ((uo >> 16) & one);
    const v16u w = (re >> 16) | (ro & hi16);
    std::memcpy(o + 32 * g, &w, sizeof w);
  }
}
#ifdef TVX_BF16_BODY
// The same with the hardware's round-to-nearest-even conversion (equal for
// every value but a NaN's payload and f32 subnormals, which the weights never
// hold), the two halves interleaved back into column order.
TVX_BF16 void deq_row_bf16_wide(const uint8_t* cr, const uint8_t* sr, const float* codebook, uint16_t* o,
                                uint64_t cols) {
  const __m512 cb = _mm512_loadu_ps(codebook);
  const __m512i inter = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6,
                                         21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i nib = _mm512_set1_epi32(15);
  for (uint64_t g = 0; g < cols / 32; ++g) {
    // (zero-masked forms: the plain ones start from an undefined register)
    const __m512i b =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + 16 * g)));
    const __m512 sc = _mm512_set1_ps(mm::f16_at(sr + 2 * g));
    const __m512 ve = _mm512_mul_ps(_mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_and_epi32(0xFFFF, b, nib), cb), sc);
    const __m512 vo = _mm512_mul_ps(_mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, b, 4), cb), sc);
    const __m512i w = _mm512_maskz_permutexvar_epi16(0xFFFFFFFFu, inter, (__m512i)_mm512_cvtne2ps_pbh(vo, ve));
    _mm512_storeu_si512(o + 32 * g, w);
  }
}
#endif

// One row by the body the CPU runs.
inline void deq_row_any(bool wide, const uint8_t* cr, const uint8_t* sr, const float* codebook, uint16_t* o,
                        uint64_t cols) {
#ifdef TVX_BF16_BODY
  if (wide) return deq_row_bf16_wide(cr, sr, codebook, o, cols);
#endif
  (void)wide;
  deq_row_bf16(cr, sr, codebook, o, cols);
}

void deq_rows_bf16(const uint8_t* codes, const uint8_t* scales, const float* codebook, uint16_t* out, uint64_t r0,
                   uint64_t r1, uint64_t cols, uint64_t stride) {
  const bool wide = bf16_unit();
  for (uint64_t r = r0; r < r1; ++r)
    deq_row_any(wide, codes + r * (cols / 2), scales + r * stride, codebook, out + r * cols, cols);
}

}  // namespace

bool moe_bf16_unit() { return bf16_unit(); }

void k_moe_deq_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
                           const float* codebook, uint16_t* out, int rows, int cols, uint64_t stride) {
  mm::launch("k_moe_deq_bf16", g, b, sh, s, [=] {
    mm::parallel_for(0, uint64_t(rows), 32, [&](uint64_t lo, uint64_t hi) {
      deq_rows_bf16(codes, scales, codebook, out, lo, hi, uint64_t(cols), stride);
    });
  });
}

namespace {

// The expert products (MoeLtPass). A task is 64 weight rows of one expert
// (up: the gate and up rows of 32 activation columns), taken four at a time
// (a quad) against steps of up to six row tiles.
constexpr int kLtRows = 64;  // weight rows of one task (up: 32 gate + 32 up rows)
constexpr int kLtTiles = 6;  // row tiles of one product step (96 rows)

// The four weight rows of quad q of block `blk`: up (gate j, j + 1, up j, j + 1), down (n .. n + 3).
inline void quad_rows(const MoeLtPass& ps, int blk, int q, int rows[4]) {
  if (ps.up) {
    const int j = blk * (kLtRows / 2) + 2 * q;
    rows[0] = j;
    rows[1] = j + 1;
    rows[2] = ps.F + j;
    rows[3] = ps.F + j + 1;
  } else {
    for (int i = 0; i < 4; ++i) rows[i] = blk * kLtRows + 4 * q + i;
  }
}
inline int quads_of(const MoeLtPass& ps, int blk) {
  const int cols = ps.up ? ps.F : ps.rpe;
  const int per = ps.up ? kLtRows / 2 : kLtRows;
  const int n = std::min(per, cols - blk * per);
  return ps.up ? n / 2 : n / 4;
}

// Results of one quad on nt tiles (acc[i][t][l]) to their rows.
void lt_epilogue(const MoeLtPass& ps, int blk, int q, int o, int t0, int nt, int c, const float* acc) {
  int rows[4];
  quad_rows(ps, blk, q, rows);
  for (int t = 0; t < nt; ++t) {
    const int m0 = 16 * (t0 + t), r = std::min(16, c - m0);
    for (int l = 0; l < r; ++l) {
      const uint64_t s = uint64_t(o + m0 + l);
      float v[4];
      for (int i = 0; i < 4; ++i) v[i] = acc[(i * kLtTiles + t) * 16 + l];
      if (ps.up) {
        if (ps.y_bf16)
          for (float& x : v) x = round_bf16(x);
        uint16_t* h = static_cast<uint16_t*>(ps.y) + s * uint64_t(ps.F) + uint64_t(rows[0]);
        h[0] = f32_to_bf16(moeimpl::silu_f32(v[0]) * v[2]);
        h[1] = f32_to_bf16(moeimpl::silu_f32(v[1]) * v[3]);
      } else if (ps.y_bf16) {
        uint16_t* y = static_cast<uint16_t*>(ps.y) + s * uint64_t(ps.rpe) + uint64_t(rows[0]);
        for (int i = 0; i < 4; ++i) y[i] = f32_to_bf16(v[i]);
      } else {
        float* y = static_cast<float*>(ps.y) + s * uint64_t(ps.rpe) + uint64_t(rows[0]);
        for (int i = 0; i < 4; ++i) y[i] = v[i];
      }
    }
  }
}

// Four weight rows against nt tiles: acc[i][t][l] = sum over pairs p of the
// pair products, f32 sums in pair order.
void lt_quad_portable(const uint32_t* const w[4], const uint32_t* const xt[], const int xr[], int nt, int kp,
                      float* acc) {
  for (int i = 0; i < 4; ++i)
    for (int t = 0; t < nt; ++t)
      for (int l = 0; l < xr[t]; ++l) {
        float a = 0.0f;
        for (int p = 0; p < kp; ++p) {
          const uint32_t xv = xt[t][uint64_t(p) * uint64_t(xr[t]) + uint64_t(l)], wv = w[i][p];
          a += bf16_to_f32(uint16_t(xv)) * bf16_to_f32(uint16_t(wv)) +
               bf16_to_f32(uint16_t(xv >> 16)) * bf16_to_f32(uint16_t(wv >> 16));
        }
        acc[(i * kLtTiles + t) * 16 + l] = a;
      }
}

#ifdef TVX_BF16_BODY

template <int NT>
TVX_BF16 void lt_quad_bf16(const uint32_t* const w[4], const uint32_t* const xt[], const int xr[], int kp,
                           float* acc) {
  // Sums, masks and tile pointers live in registers: every loop over the
  // tiles is unrolled.
  __m512 a0[NT], a1[NT], a2[NT], a3[NT];
  __mmask16 mk[NT];
  const uint32_t* x[NT];
  int64_t step[NT];
#pragma GCC unroll 8
  for (int t = 0; t < NT; ++t) {
    a0[t] = a1[t] = a2[t] = a3[t] = _mm512_setzero_ps();
    mk[t] = __mmask16((1u << xr[t]) - 1u);
    x[t] = xt[t];
    step[t] = xr[t];
  }
  const uint32_t *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
  for (int p = 0; p < kp; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_set1_epi32(int(w0[p]));
    const __m512bh b1 = (__m512bh)_mm512_set1_epi32(int(w1[p]));
    const __m512bh b2 = (__m512bh)_mm512_set1_epi32(int(w2[p]));
    const __m512bh b3 = (__m512bh)_mm512_set1_epi32(int(w3[p]));
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) {
      const __m512bh v = (__m512bh)_mm512_maskz_loadu_epi32(mk[t], x[t] + int64_t(p) * step[t]);
      a0[t] = _mm512_dpbf16_ps(a0[t], v, b0);
      a1[t] = _mm512_dpbf16_ps(a1[t], v, b1);
      a2[t] = _mm512_dpbf16_ps(a2[t], v, b2);
      a3[t] = _mm512_dpbf16_ps(a3[t], v, b3);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < NT; ++t) {
    _mm512_storeu_ps(acc + (0 * kLtTiles + t) * 16, a0[t]);
    _mm512_storeu_ps(acc + (1 * kLtTiles + t) * 16, a1[t]);
    _mm512_storeu_ps(acc + (2 * kLtTiles + t) * 16, a2[t]);
    _mm512_storeu_ps(acc + (3 * kLtTiles + t) * 16, a3[t]);
  }
}

void lt_quad_wide(const uint32_t* const w[4], const uint32_t* const xt[], const int xr[], int nt, int kp,
                  float* acc) {
  switch (nt) {
    case 1: lt_quad_bf16<1>(w, xt, xr, kp, acc); break;
    case 2: lt_quad_bf16<2>(w, xt, xr, kp, acc); break;
    case 3: lt_quad_bf16<3>(w, xt, xr, kp, acc); break;
    case 4: lt_quad_bf16<4>(w, xt, xr, kp, acc); break;
    case 5: lt_quad_bf16<5>(w, xt, xr, kp, acc); break;
    default: lt_quad_bf16<6>(w, xt, xr, kp, acc); break;
  }
}
#endif

// The rows of the task's weight block in order: up, the 32 gate rows then the
// 32 up rows of its activation columns; down, its 64 rows.
inline int block_row(const MoeLtPass& ps, int blk, int i) {
  if (!ps.up) return blk * kLtRows + i;
  const int half = kLtRows / 2, j0 = blk * half;
  return i < half ? j0 + i : ps.F + j0 + (i - half);
}

// Each pool thread's expanded weight block (kLtRows x K bf16), grown once.
uint16_t* block_scratch(uint64_t elems) {
  thread_local std::vector<uint16_t> buf;
  if (buf.size() < elems + 32) buf.resize(elems + 32);
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf.data());
  return buf.data() + ((64 - a % 64) % 64) / sizeof(uint16_t);
}

// One task: block `blk` of expert `e`, every row tile.
void lt_task(const MoeLtPass& ps, int e, int blk, bool wide) {
  const int o = ps.eoff[e], c = ps.eoff[e + 1] - o;
  if (c <= 0) return;
  const int ntiles = (c + 15) / 16, kp = ps.K / 2, nq = quads_of(ps, blk);
  const uint64_t K = uint64_t(ps.K);
  // Weight rows of the quads: from the group's half, or expanded here.
  const uint16_t* blockw = nullptr;
  if (!ps.half) {
    uint16_t* bw = block_scratch(uint64_t(kLtRows) * K);
    const uint64_t base = uint64_t(e) * uint64_t(ps.rpe);
    const int half = kLtRows / 2;
    for (int i = 0; i < 4 * nq; ++i) {
      const int bi = ps.up ? (i < 2 * nq ? i : half + (i - 2 * nq)) : i;  // the block rows the quads read
      const uint64_t r = base + uint64_t(block_row(ps, blk, bi));
      deq_row_any(wide, ps.w.codes + r * (K / 2), ps.w.scales + r * ps.w.stride, ps.w.codebook, bw + uint64_t(bi) * K,
                  K);
    }
    blockw = bw;
  }
  alignas(64) float acc[4 * kLtTiles * 16];
  for (int t0 = 0; t0 < ntiles; t0 += kLtTiles) {
    const int nt = std::min(kLtTiles, ntiles - t0);
    const uint32_t* xt[kLtTiles];
    int xr[kLtTiles];
    for (int t = 0; t < nt; ++t) {
      const int m0 = 16 * (t0 + t);
      xr[t] = std::min(16, c - m0);
      xt[t] = reinterpret_cast<const uint32_t*>(ps.x + uint64_t(o + m0) * K);
    }
    for (int q = 0; q < nq; ++q) {
      int rows[4];
      quad_rows(ps, blk, q, rows);
      const uint32_t* w[4];
      for (int i = 0; i < 4; ++i) {
        const uint16_t* wr;
        if (blockw) {
          // Block row of weight row rows[i].
          const int half = kLtRows / 2;
          const int bi = ps.up ? (i < 2 ? 2 * q + i : half + 2 * q + (i - 2)) : 4 * q + i;
          wr = blockw + uint64_t(bi) * K;
        } else {
          wr = ps.half + (uint64_t(e - ps.e0) * uint64_t(ps.rpe) + uint64_t(rows[i])) * K;
        }
        w[i] = reinterpret_cast<const uint32_t*>(wr);
      }
#ifdef TVX_BF16_BODY
      if (wide)
        lt_quad_wide(w, xt, xr, nt, kp, acc);
      else
#endif
        lt_quad_portable(w, xt, xr, nt, kp, acc);
      lt_epilogue(ps, blk, q, o, t0, nt, c, acc);
    }
  }
}

// The products of experts e0 .. e0 + ne - 1: tasks of 64 weight rows of one
// expert, spread over the pool.
}  // namespace

void k_moe_lt_bf16_launch(Stream s, const MoeLtPass& ps) {
  const char* name = ps.half ? (ps.up ? "k_moe_lt_up_bf16" : "k_moe_lt_down_bf16")
                          : (ps.up ? "k_moe_lt_deq_up_bf16" : "k_moe_lt_deq_down_bf16");
  mm::launch(name, Dim3(uint32_t(ps.ne)), Dim3(256), 0, s, [ps] {
    const int per = ps.up ? kLtRows / 2 : kLtRows;
    const int blocks = int(cdiv_u(uint64_t(ps.up ? ps.F : ps.rpe), uint64_t(per)));
    const bool wide = !ps.plain && bf16_unit();
    mm::parallel_for(0, uint64_t(ps.ne) * uint64_t(blocks), 1, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i)
        lt_task(ps, ps.e0 + int(i / uint64_t(blocks)), int(i % uint64_t(blocks)), wide);
    });
  });
}

namespace {

// Largest |test - ref| and largest |ref| as float bits in out2[0], out2[1].
void k_cmp_absmax_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* test, const uint16_t* ref,
                              uint64_t count, int* out2) {
  mm::launch("k_cmp_absmax_bf16", g, b, sh, s, [=] {
    float md = 0.0f, mr = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      md = std::max(md, std::fabs(bf16_to_f32(test[i]) - bf16_to_f32(ref[i])));
      mr = std::max(mr, std::fabs(bf16_to_f32(ref[i])));
    }
    std::memcpy(out2, &md, 4);
    std::memcpy(out2 + 1, &mr, 4);
  });
}
void k_cmp_absmax_pw_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* ref, const uint16_t* test,
                            const float* pweight, uint64_t pairs, int H, int* out2) {
  mm::launch("k_cmp_absmax_pw", g, b, sh, s, [=] {
    float md = 0.0f, mr = 0.0f;
    for (uint64_t i = 0; i < pairs * uint64_t(H); ++i) {
      const float t = pweight[i / uint64_t(H)] * bf16_to_f32(test[i]);
      md = std::max(md, std::fabs(t - ref[i]));
      mr = std::max(mr, std::fabs(ref[i]));
    }
    std::memcpy(out2, &md, 4);
    std::memcpy(out2 + 1, &mr, 4);
  });
}

}  // namespace

MoeLtState::~MoeLtState() {
  for (auto& [k, pl] : plans) {
    (void)k;
    hipblasLtMatrixLayoutDestroy(pl.a);
    hipblasLtMatrixLayoutDestroy(pl.b);
    hipblasLtMatrixLayoutDestroy(pl.c);
    hipblasLtMatrixLayoutDestroy(pl.d);
    hipblasLtMatmulDescDestroy(pl.desc);
  }
  for (int i = 0; i < 2; ++i) {
    if (ready[i]) (void)hipEventDestroy(ready[i]);
    if (freed[i]) (void)hipEventDestroy(freed[i]);
  }
  if (offsets_ready) (void)hipEventDestroy(offsets_ready);
  if (side) (void)hipStreamDestroy(side);
  if (offsets_host) (void)hipHostFree(offsets_host);
}

void route_lt(MoeBatchedArgs& a, const MoePlan& p, float* sum, int) {
  if (!a.lt) throw std::runtime_error("moe_b: the lt route has no state");
  MoeLtState& s = *a.lt;
  GemmCtx& g = *a.gemm;
  const MoeBatchedBuffers& b = a.buf;
  const Stream st = g.stream;
  const MoeShape& m = a.shape;
  const int P = a.P, E = m.n_experts, H = m.hidden, F = m.expert_width, K = m.top_k;
  const uint64_t n = uint64_t(P) * uint64_t(K);
  const bool bf16 = p.pairs16;
  const bool ovl = a.sw.lt_ovl;
  if (!b.moexg || !b.moewup || !b.moewdn) throw std::runtime_error("moe_b: the lt route buffers are missing");
  if (F % 2 != 0 || H % 4 != 0) throw std::runtime_error("moe_b: the lt route needs an even F and H a multiple of 4");

  // 1. Offsets to the host.
  if (!s.offsets_host) {
    HIP_CHECK(hipHostMalloc(&s.offsets_host, sizeof(int) * size_t(E + 1)));
    HIP_CHECK(hipEventCreateWithFlags(&s.offsets_ready, hipEventDisableTiming));
  }
  HIP_CHECK(hipMemcpyAsync(s.offsets_host, b.eoff, sizeof(int) * size_t(E + 1), hipMemcpyDeviceToHost, st));
  HIP_CHECK(hipEventRecord(s.offsets_ready, st));
  // 2. bf16 input rows, gathered by sorted position.
  {
    const XBf16Key key{b.xb, uint64_t(H), P, H};
    if (!(g.xbf16_key == key)) {
      if (uint64_t(P) * uint64_t(H) > g.xbf16_cap) throw std::runtime_error("moe_b: the bf16 input scratch is too small");
      k_f32_to_bf16_v4_launch(Dim3(uint32_t(cdiv(uint64_t(P) * uint64_t(H) / 4, 256))), Dim3(256), 0, st, b.xb,
                              g.d_xbf16, uint64_t(H), P, H, nullptr);
      g.xbf16_key = key;
    }
  }
  // Gathered straight into the products' row tiles.
  k_moe_pack_bf16_launch("k_moe_gather_bf16", st, b.moexg, g.d_xbf16, b.tokidx, b.eoff, E, H);
  // 3. The one host wait.
  HIP_CHECK(hipEventSynchronize(s.offsets_ready));
  std::vector<int> off(s.offsets_host, s.offsets_host + E + 1);
  if (ovl && !s.side) {
    HIP_CHECK(hipStreamCreateWithFlags(&s.side, hipStreamNonBlocking));
    for (int i = 0; i < 2; ++i) {
      HIP_CHECK(hipEventCreateWithFlags(&s.ready[i], hipEventDisableTiming));
      HIP_CHECK(hipEventCreateWithFlags(&s.freed[i], hipEventDisableTiming));
    }
  }
  const int groups = (E + 3) / 4;
  const ExpertQ4 gw = ExpertQ4::of(a.gate_up), dw = ExpertQ4::of(a.down);
  auto pass = [&](bool up) {
    const int rpe = up ? 2 * F : H;         // rows per expert
    const int cols = up ? H : F;
    const ExpertQ4& w = up ? gw : dw;
    MoeLtPass ps;
    ps.w = w;
    ps.x = b.moexg;
    ps.y = up ? b.hidb : b.guvb;
    ps.eoff = b.eoff;
    ps.rpe = rpe;
    ps.K = cols;
    ps.F = F;
    ps.up = up;
    ps.y_bf16 = bf16;
    if (!ovl) {
      // Every expert in one launch: each task expands its own 64 weight rows
      // to bf16 while they stay in the core's cache, so the expanded experts
      // never travel through memory.
      ps.ne = E;
      k_moe_lt_bf16_launch(st, ps);
      return;
    }
    // With overlap: four experts at a time into alternating halves, the next
    // group's expansion on the second stream behind the current products.
    uint16_t* half0 = up ? b.moewup : b.moewdn;
    const uint64_t half_elems = 4 * uint64_t(rpe) * uint64_t(cols);
    auto deq = [&](int grp, Stream on) {
      const int e0 = 4 * grp, ne = std::min(4, E - e0);
      uint16_t* dst = half0 + uint64_t(grp % 2) * half_elems;
      const int rows = ne * rpe;
      k_moe_deq_bf16_launch(Dim3(uint32_t(cdiv(uint64_t(rows) * uint64_t(cols) / 32, 256))), Dim3(256), 0, on,
                            w.codes + uint64_t(e0) * uint64_t(rpe) * uint64_t(cols) / 2,
                            w.scales + uint64_t(e0) * uint64_t(rpe) * w.stride, w.codebook, dst, rows, cols,
                            w.stride);
    };
    deq(0, s.side);
    HIP_CHECK(hipEventRecord(s.ready[0], s.side));
    for (int grp = 0; grp < groups; ++grp) {
      if (grp + 1 < groups) {
        if (grp > 0) HIP_CHECK(hipStreamWaitEvent(s.side, s.freed[(grp + 1) % 2]));
        deq(grp + 1, s.side);
        HIP_CHECK(hipEventRecord(s.ready[(grp + 1) % 2], s.side));
      }
      HIP_CHECK(hipStreamWaitEvent(st, s.ready[grp % 2]));
      // The group's products, one launch: only experts with rows do work.
      ps.half = half0 + uint64_t(grp % 2) * half_elems;
      ps.e0 = 4 * grp;
      ps.ne = std::min(4, E - ps.e0);
      bool any = false;
      for (int i = 0; i < ps.ne; ++i) any = any || off[size_t(ps.e0 + i) + 1] > off[size_t(ps.e0 + i)];
      if (any) k_moe_lt_bf16_launch(st, ps);
      HIP_CHECK(hipEventRecord(s.freed[grp % 2], st));
    }
  };

  s.last_cmp.clear();
  const bool cmp = a.sw.lt_cmp && a.layer == 0;
  pass(true);
  // Comparison of the activations against the tile route's default up
  // kernel. Without tile buffers (UNTILED) there is nowhere to build its
  // tiles: the comparison is skipped.
  const bool can_cmp = cmp && b.tiles && b.ntiles && b.hidb2 && b.cmpi;
  if (cmp && !can_cmp) s.last_cmp = "moe_lt cmp: skipped (no tile buffers)\n";
  // Reads the comparison's two maxima (max |d|, max |ref|) and reports them.
  auto report_cmp = [&](const char* what) {
    float v[2];
    HIP_CHECK(hipMemcpyAsync(v, b.cmpi, 8, hipMemcpyDeviceToHost, st));
    HIP_CHECK(hipStreamSynchronize(st));
    char line[160];
    std::snprintf(line, sizeof line, "moe_lt cmp %s: max|d|=%g max|ref|=%g\n", what, double(v[0]), double(v[1]));
    std::fputs(line, stderr);
    s.last_cmp += line;
  };
  int maxt = 0;
  if (can_cmp) {
    k_moe_tiles_launch(Dim3(1), Dim3(512), 0, st, b.eoff, b.tiles, b.ntiles, E, 64);
    maxt = moe_max_tiles(int(n), E, 64);
    k_moe_w4_up_launch(Dim3(uint32_t(cdiv(uint64_t(F), 128)), uint32_t(maxt)), Dim3(256), 0, st,
                       MoeW4UpFlags{true, true, true, true}, gw, nullptr, b.tokidx, b.eoff, nullptr, 2 * F, H, F,
                       b.tiles, b.ntiles, g.d_xbf16, b.hidb2);
    HIP_CHECK(hipMemsetAsync(b.cmpi, 0, 8, st));
    k_cmp_absmax_bf16_launch(Dim3(uint32_t(std::min<uint64_t>(cdiv(n * uint64_t(F), 256), 1024))), Dim3(256), 0, st,
                             static_cast<const uint16_t*>(b.hidb), b.hidb2, n * uint64_t(F), b.cmpi);
    report_cmp("up-hid");
  }
  // The activations, row by row in d_hidb, into row tiles for the down products.
  k_moe_pack_bf16_launch("k_moe_pack_bf16", st, b.moexg, static_cast<const uint16_t*>(b.hidb), nullptr, b.eoff, E, F);
  pass(false);
  if (can_cmp && bf16 && b.pairs2) {
    k_moe_w4_down_launch(Dim3(uint32_t(cdiv(uint64_t(H), 128)), uint32_t(maxt)), Dim3(256), 0, st,
                         MoeW4DownFlags{false, true, true, true, false}, dw, nullptr, b.tokidx, b.pweight, b.eoff,
                         b.pairs2, H, F, b.tiles, b.ntiles, static_cast<const uint16_t*>(b.hidb));
    HIP_CHECK(hipMemsetAsync(b.cmpi, 0, 8, st));
    k_cmp_absmax_pw_launch(Dim3(uint32_t(std::min<uint64_t>(cdiv(n * uint64_t(H), 256), 1024))), Dim3(256), 0, st,
                           b.pairs2, static_cast<const uint16_t*>(b.guvb), b.pweight, n, H, b.cmpi);
    report_cmp("down-pairs");
  }
  // Weighted pair sums.
  if (bf16)
    k_moe_reduce_pw_bf16_10_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256)), uint32_t(P)), Dim3(256), 0, st,
                                   static_cast<const uint16_t*>(b.guvb), b.pairids, b.pweight, sum, P, H);
  else
    k_moe_reduce_pw_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256)), uint32_t(P)), Dim3(256), 0, st, false, b.guvb,
                           b.pairids, b.pweight, nullptr, nullptr, nullptr, nullptr, 0, sum, P, H);
}

}  // namespace tolvex

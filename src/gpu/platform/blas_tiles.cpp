#include "platform/blas_tiles.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define TVX_TILES_AVX2 1
#endif

#if __has_include("platform/thread_pool.h")
#include "platform/thread_pool.h"
#define TVX_TILES_POOL 1
#endif

namespace tolvex::blas {

namespace {

// The register tile: 16 rows of D (two 8-lane vectors) by 6 columns, twelve
// accumulators. Blocks: a k-chunk of KC steps, MC rows of op(A) packed per
// work item (MC x KC f32 stays in a core's L2), the 6-column slice of op(B)
// for one chunk in L1.
constexpr int64_t MR = 16, NR = 6, KC = 256, MC = 128;
// Packed op(B) of one pass over the columns holds at most this many values.
constexpr int64_t kMaxPackedB = int64_t(1) << 24;

template <class Fn>
void par(int64_t b, int64_t e, Fn&& fn) {
#ifdef TVX_TILES_POOL
  tolvex::parallel_for(b, e, 1, fn);
#else
  fn(b, e);
#endif
}

int pool_threads() {
#ifdef TVX_TILES_POOL
  return tolvex::thread_pool().size();
#else
  return 1;
#endif
}

// Element idx of a stored f32 or bf16 matrix as f32 (bf16 widening is exact).
template <bool Bf16>
inline float load_elem(const void* base, size_t idx) {
  if constexpr (Bf16) {
    uint16_t h;
    std::memcpy(&h, static_cast<const uint16_t*>(base) + idx, 2);
    const uint32_t bits = uint32_t(h) << 16;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  } else {
    float v;
    std::memcpy(&v, static_cast<const float*>(base) + idx, 4);
    return v;
  }
}

// c (MR x NR, column-major, leading dimension ldc) = (load ? c : 0) carried on
// by kc steps: c[j][r] = fma(a[l][r], b[l][j], c[j][r]) for l in order. `a`
// holds MR values a step, `b` NR.
#ifdef TVX_TILES_AVX2
void micro_tile(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool load) {
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (load) {
    c00 = _mm256_loadu_ps(c), c01 = _mm256_loadu_ps(c + 8);
    c10 = _mm256_loadu_ps(c + ldc), c11 = _mm256_loadu_ps(c + ldc + 8);
    c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
  } else {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  }
  for (int64_t l = 0; l < kc; ++l, a += MR, b += NR) {
    const __m256 a0 = _mm256_loadu_ps(a), a1 = _mm256_loadu_ps(a + 8);
    __m256 bj = _mm256_broadcast_ss(b);
    c00 = _mm256_fmadd_ps(a0, bj, c00), c01 = _mm256_fmadd_ps(a1, bj, c01);
    bj = _mm256_broadcast_ss(b + 1);
    c10 = _mm256_fmadd_ps(a0, bj, c10), c11 = _mm256_fmadd_ps(a1, bj, c11);
    bj = _mm256_broadcast_ss(b + 2);
    c20 = _mm256_fmadd_ps(a0, bj, c20), c21 = _mm256_fmadd_ps(a1, bj, c21);
    bj = _mm256_broadcast_ss(b + 3);
    c30 = _mm256_fmadd_ps(a0, bj, c30), c31 = _mm256_fmadd_ps(a1, bj, c31);
    bj = _mm256_broadcast_ss(b + 4);
    c40 = _mm256_fmadd_ps(a0, bj, c40), c41 = _mm256_fmadd_ps(a1, bj, c41);
    bj = _mm256_broadcast_ss(b + 5);
    c50 = _mm256_fmadd_ps(a0, bj, c50), c51 = _mm256_fmadd_ps(a1, bj, c51);
  }
  _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01);
  _mm256_storeu_ps(c + ldc, c10), _mm256_storeu_ps(c + ldc + 8, c11);
  _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
  _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
  _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
  _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}
#else
void micro_tile(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool load) {
  float acc[NR][MR];
  for (int64_t j = 0; j < NR; ++j)
    for (int64_t r = 0; r < MR; ++r) acc[j][r] = load ? c[j * ldc + r] : 0.0f;
  for (int64_t l = 0; l < kc; ++l, a += MR, b += NR)
    for (int64_t j = 0; j < NR; ++j)
      for (int64_t r = 0; r < MR; ++r) acc[j][r] = __builtin_fmaf(a[r], b[j], acc[j][r]);
  for (int64_t j = 0; j < NR; ++j)
    for (int64_t r = 0; r < MR; ++r) c[j * ldc + r] = acc[j][r];
}
#endif

// Packs op(B)'s columns [j0, j0 + NR) (those below n; the rest zeros), all k
// steps: NR values a step.
template <bool Bf16>
void pack_b_panel(const GemmArgs& g, int64_t j0, float* dst) {
  const int64_t w = std::min(NR, g.n - j0);
  if (w < NR) std::fill(dst, dst + g.k * NR, 0.0f);
  for (int64_t c = 0; c < w; ++c) {
    const int64_t j = j0 + c;
    if (!g.trans_b) {  // op(B)(l, j) = b[l + j ldb]: a column is contiguous
      const size_t base = size_t(j * g.ldb);
      for (int64_t l = 0; l < g.k; ++l) dst[l * NR + c] = load_elem<Bf16>(g.b, base + size_t(l));
    } else {
      for (int64_t l = 0; l < g.k; ++l) dst[l * NR + c] = load_elem<Bf16>(g.b, size_t(j + l * g.ldb));
    }
  }
}

#ifdef TVX_TILES_AVX2
// Eight consecutive values of a stored row as f32.
template <bool Bf16>
inline __m256 load8(const void* base, size_t idx) {
  if constexpr (Bf16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + idx));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(base) + idx);
  }
}

// r[q] (8 values of row q) becomes 8 values of column q in r: an 8 x 8 transpose.
inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int q = 0; q < 8; q += 2) {
    t[q] = _mm256_unpacklo_ps(r[q], r[q + 1]);
    t[q + 1] = _mm256_unpackhi_ps(r[q], r[q + 1]);
  }
  for (int q = 0; q < 8; q += 4) {
    u[q] = _mm256_shuffle_ps(t[q], t[q + 2], 0x44);
    u[q + 1] = _mm256_shuffle_ps(t[q], t[q + 2], 0xEE);
    u[q + 2] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0x44);
    u[q + 3] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0xEE);
  }
  for (int q = 0; q < 4; ++q) {
    r[q] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x20);
    r[q + 4] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x31);
  }
}
#endif

// Packs op(A)'s rows [i0, i1) over steps [l0, l0 + kc) as tiles of MR rows
// (rows past i1 zeros): tile t holds MR values a step.
template <bool Bf16>
void pack_a_block(const GemmArgs& g, int64_t i0, int64_t i1, int64_t l0, int64_t kc, float* dst) {
  for (int64_t t0 = i0; t0 < i1; t0 += MR, dst += kc * MR) {
    const int64_t h = std::min(MR, i1 - t0);
    if (h < MR) std::fill(dst, dst + kc * MR, 0.0f);
    int64_t done = 0;  // steps packed by the vector transpose
#ifdef TVX_TILES_AVX2
    if (g.trans_a && h == MR) {  // whole tile of contiguous rows: 8 x 8 blocks
      for (; done + 8 <= kc; done += 8)
        for (int64_t half = 0; half < MR; half += 8) {
          __m256 r[8];
          for (int q = 0; q < 8; ++q) r[q] = load8<Bf16>(g.a, size_t((t0 + half + q) * g.lda + l0 + done));
          transpose8(r);
          for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + (done + q) * MR + half, r[q]);
        }
    }
#endif
    for (int64_t r = 0; r < h; ++r) {
      const int64_t i = t0 + r;
      if (g.trans_a) {  // op(A)(i, l) = a[l + i lda]: a row is contiguous
        const size_t base = size_t(i * g.lda + l0);
        for (int64_t l = done; l < kc; ++l) dst[l * MR + r] = load_elem<Bf16>(g.a, base + size_t(l));
      } else {
        for (int64_t l = 0; l < kc; ++l) dst[l * MR + r] = load_elem<Bf16>(g.a, size_t(i + (l0 + l) * g.lda));
      }
    }
  }
}

// Grow-only buffers: the stand-ins run one product at a time.
std::vector<float> g_packed_b, g_sums;

}  // namespace

void tile_gemm(const GemmArgs& g, float beta) {
  const int64_t m = g.m, n = g.n, k = g.k;
  if (m <= 0 || n <= 0 || k <= 0) return;
  const bool a_bf16 = g.a_type == Elem::bf16, b_bf16 = g.b_type == Elem::bf16;
  // The sums go straight to D unless D's old values are still needed.
  float* S = g.d;
  int64_t lds = g.ldd;
  if (beta != 0.0f) {
    g_sums.resize(size_t(m * n));
    S = g_sums.data();
    lds = m;
  }
  const int64_t pass_cols = std::max(NR, kMaxPackedB / k / NR * NR);
  const int64_t row_blocks = (m + MC - 1) / MC;
  for (int64_t jp = 0; jp < n; jp += pass_cols) {
    const int64_t nb = std::min(pass_cols, n - jp), panels = (nb + NR - 1) / NR;
    g_packed_b.resize(size_t(panels * NR * k));
    float* const pb = g_packed_b.data();
    par(0, panels, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        GemmArgs gq = g;
        gq.n = jp + nb;
        if (b_bf16)
          pack_b_panel<true>(gq, jp + q * NR, pb + q * NR * k);
        else
          pack_b_panel<false>(gq, jp + q * NR, pb + q * NR * k);
      }
    });
    // Work items: a block of MC rows by a run of panels, enough of them for
    // every thread to take several.
    const int64_t col_blocks =
        std::clamp<int64_t>((4 * int64_t(pool_threads()) + row_blocks - 1) / row_blocks, 1, panels);
    const int64_t per_block = (panels + col_blocks - 1) / col_blocks;
    const int64_t items = row_blocks * ((panels + per_block - 1) / per_block);
    par(0, items, [&](int64_t b, int64_t e) {
      static thread_local std::vector<float> pa;
      pa.resize(size_t(MC * KC));
      for (int64_t it = b; it < e; ++it) {
        const int64_t rb = it % row_blocks, cb = it / row_blocks;
        const int64_t i0 = rb * MC, i1 = std::min(m, i0 + MC);
        const int64_t q0 = cb * per_block, q1 = std::min(panels, q0 + per_block);
        for (int64_t l0 = 0; l0 < k; l0 += KC) {
          const int64_t kc = std::min(KC, k - l0);
          if (a_bf16)
            pack_a_block<true>(g, i0, i1, l0, kc, pa.data());
          else
            pack_a_block<false>(g, i0, i1, l0, kc, pa.data());
          for (int64_t q = q0; q < q1; ++q) {
            const int64_t j0 = jp + q * NR, w = std::min(NR, jp + nb - j0);
            const float* bq = pb + q * NR * k + l0 * NR;
            for (int64_t t0 = i0; t0 < i1; t0 += MR) {
              const float* at = pa.data() + (t0 - i0) * kc;
              const int64_t h = std::min(MR, i1 - t0);
              float* c = S + j0 * lds + t0;
              if (h == MR && w == NR) {
                micro_tile(kc, at, bq, c, lds, l0 > 0);
                continue;
              }
              // An edge tile: its valid part through a whole tile of scratch.
              float tile[NR * MR] = {};
              if (l0 > 0)
                for (int64_t j = 0; j < w; ++j) std::memcpy(tile + j * MR, c + j * lds, sizeof(float) * size_t(h));
              micro_tile(kc, at, bq, tile, MR, l0 > 0);
              for (int64_t j = 0; j < w; ++j) std::memcpy(c + j * lds, tile + j * MR, sizeof(float) * size_t(h));
            }
          }
        }
      }
    });
  }
  if (g.alpha == 1.0f && beta == 0.0f) return;
  par(0, n, [&](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      const float* s = S + j * lds;
      float* d = g.d + j * g.ldd;
      for (int64_t i = 0; i < m; ++i) {
        const float v = g.alpha * s[i];
        d[i] = beta == 0.0f ? v : v + beta * d[i];
      }
    }
  });
}

}  // namespace tolvex::blas

// The chunked gdn scans: the intra-chunk solve, the inter-chunk state pass,
// and the kernels built from them (the chunked algorithm is described in
// attention/gdn.h).
//
//   k_gdn_intra<1024, false, false>  forward substitution row by row
//   k_gdn_intra<1024, true, false>   the unit lower triangular inverse T formed
//                                    first, then Ut and W as products with it
//   k_gdn_intra<1024, true, true>    T by 16-row diagonal blocks and block
//                                    substitution below them
//   k_gdn_intra_p2                   the substitution, one block walking up to
//                                    64 chunks of a head (same results as the
//                                    first, bit for bit)
//   k_gdn_inter<1024>                one block per head
//   k_gdn_inter_strip                four blocks per head, a quarter of the
//                                    value columns each (same results as
//                                    k_gdn_inter, bit for bit: columns are
//                                    independent and each is computed alike)
//   k_gdn_chunk                      intra + inter per chunk, Ut and W in the
//                                    head's slice of the workspace
//   k_gdn_fused                      intra + inter per 16-row chunk, all in
//                                    block-local memory
#include <algorithm>
#include <cmath>

#include "attention/gdn.h"
#include "attention/gdn_core.h"
#include "matmul/launch_glue.h"
#include "platform/thread_pool.h"

namespace tolvex {

int64_t gdn_split_ws_per_head(const GdnDims& d) { return gdn::chunk_block_floats(kGdnSplitChunk, d); }
int64_t gdn_split_ws_per_chunk(const GdnDims& d) { return int64_t(d.value_heads) * gdn_split_ws_per_head(d); }

int gdn_chunk_rows(const GdnDims& d) {
  const int64_t fit = d.head_state() / (int64_t(d.key_dim) + d.value_dim);
  return int(std::clamp<int64_t>(fit, 1, kGdnSplitChunk));
}

namespace gdn {

namespace {

// x <- x - a * y over [0, n).
inline void sub_scaled(float* x, const float* y, float a, int64_t n) {
  lanes(0, n, [&]<class V>(int64_t j) { st(x + j, ld<V>(x + j) - ld<V>(y + j) * a); });
}
// x <- x + a * y over [0, n).
inline void add_scaled(float* x, const float* y, float a, int64_t n) {
  lanes(0, n, [&]<class V>(int64_t j) { st(x + j, ld<V>(x + j) + ld<V>(y + j) * a); });
}
// x <- a * y over [0, n).
inline void set_scaled(float* x, const float* y, float a, int64_t n) {
  lanes(0, n, [&]<class V>(int64_t j) { st(x + j, ld<V>(y + j) * a); });
}

// Rows t of T = (I + A)^-1 for t in [t0, t1), columns [c0, t), by forward
// substitution over the rows m in [c0, t) (T[t][t] = 1). A and T are n x n.
void invert_rows(const float* A, float* T, int n, int t0, int t1, int c0) {
  for (int t = t0; t < t1; ++t) {
    float* Tt = T + int64_t(t) * n;
    for (int j = c0; j < t; ++j) Tt[j] = 0.0f;
    Tt[t] = 1.0f;
    for (int m = c0; m < t; ++m) {
      const float a = A[int64_t(t) * n + m];
      const float* Tm = T + int64_t(m) * n;
      for (int j = c0; j <= m; ++j) Tt[j] = Tt[j] - a * Tm[j];
    }
  }
}

// T by diagonal blocks of B rows, then below-diagonal blocks
// T_IJ = -T_II (sum over K = J .. I-1 of A_IK T_KJ).
void invert_blocked(const float* A, float* T, int n) {
  constexpr int B = 16;
  const int nb = (n + B - 1) / B;
  // The products below read whole blocks, the zeros above each diagonal too.
  std::fill(T, T + int64_t(n) * n, 0.0f);
  for (int I = 0; I < nb; ++I) invert_rows(A, T, n, I * B, std::min(n, I * B + B), I * B);
  float X[B * B];
  for (int I = 1; I < nb; ++I) {
    const int i0 = I * B, i1 = std::min(n, i0 + B), bi = i1 - i0;
    for (int J = 0; J < I; ++J) {
      const int j0 = J * B, bj = B;
      // X = sum_K A_IK T_KJ (rows of block I, columns of block J).
      for (int t = 0; t < bi; ++t)
        for (int j = 0; j < bj; ++j) {
          float s = 0.0f;
          for (int m = j0; m < i0; ++m) s = s + A[int64_t(i0 + t) * n + m] * T[int64_t(m) * n + j0 + j];
          X[t * B + j] = s;
        }
      // T_IJ = -T_II X.
      for (int t = 0; t < bi; ++t)
        for (int j = 0; j < bj; ++j) {
          float s = 0.0f;
          for (int m = 0; m <= t; ++m) s = s + T[int64_t(i0 + t) * n + i0 + m] * X[m * B + j];
          T[int64_t(i0 + t) * n + j0 + j] = -s;
        }
    }
  }
}

}  // namespace

void intra_chunk(const ChunkRows& c, int C, const ChunkBlocks& out, Intra how, float* scr) {
  const GdnDims& d = *c.d;
  const int n = c.n, Dk = d.key_dim, Dv = d.value_dim;
  float* gam = out.gam;
  float acc = 0.0f;
  for (int t = 0; t < n; ++t) {
    acc = acc + c.g(t);
    gam[t] = acc;
  }
  // A (strictly lower) and M (lower with the diagonal). Every exponent is a
  // difference gamma_t - gamma_j with t >= j: never positive.
  float* A = scr;
  for (int t = 0; t < n; ++t) {
    const float bt = c.b(t);
    const float* kt = c.k(t);
    const float* qt = c.q(t);
    float* Mt = out.M + int64_t(t) * C;
    for (int j = 0; j <= t; ++j) {
      const float decay = std::exp(gam[t] - gam[j]);
      if (j < t) A[int64_t(t) * n + j] = bt * decay * dot(kt, c.k(j), Dk);
      Mt[j] = decay * dot(qt, c.k(j), Dk);
    }
    for (int j = t + 1; j < C; ++j) Mt[j] = 0.0f;
  }
  if (how == Intra::Substitute) {
    for (int t = 0; t < n; ++t) {
      float* Ut = out.Ut + int64_t(t) * Dv;
      float* Wt = out.W + int64_t(t) * Dk;
      set_scaled(Ut, c.v(t), c.b(t), Dv);
      set_scaled(Wt, c.k(t), c.b(t) * std::exp(gam[t]), Dk);
      for (int j = 0; j < t; ++j) {
        const float a = A[int64_t(t) * n + j];
        sub_scaled(Ut, out.Ut + int64_t(j) * Dv, a, Dv);
        sub_scaled(Wt, out.W + int64_t(j) * Dk, a, Dk);
      }
    }
    return;
  }
  float* T = scr + int64_t(n) * n;
  if (how == Intra::Inverse)
    invert_rows(A, T, n, 0, n, 0);
  else
    invert_blocked(A, T, n);
  for (int t = 0; t < n; ++t) {
    float* Ut = out.Ut + int64_t(t) * Dv;
    float* Wt = out.W + int64_t(t) * Dk;
    std::fill(Ut, Ut + Dv, 0.0f);
    std::fill(Wt, Wt + Dk, 0.0f);
    for (int j = 0; j <= t; ++j) {
      const float tj = T[int64_t(t) * n + j];
      add_scaled(Ut, c.v(j), tj * c.b(j), Dv);
      add_scaled(Wt, c.k(j), tj * (c.b(j) * std::exp(gam[j])), Dk);
    }
  }
}

namespace {

enum class Init { Load, Zero, Scale };

// R rows of Y over N vectors of columns: Y[r] = init(Y[r]) -/+ sum over k of
// A[r][k] X[k], k ascending, the sums kept in registers.
template <bool Sub, Init I, class V, int N, int R>
inline void update_block(float* Y, int64_t ldy, const float* A, int64_t lda, const float* X, int64_t ldx, int K,
                         const float* scale) {
  constexpr int W = lane_width<V>;
  V acc[R][N];
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < N; ++b) {
      if constexpr (I == Init::Zero) {
        acc[r][b] = V{};
      } else if constexpr (I == Init::Scale) {
        acc[r][b] = ld<V>(Y + r * ldy + b * W) * scale[r];
      } else {
        acc[r][b] = ld<V>(Y + r * ldy + b * W);
      }
    }
  for (int k = 0; k < K; ++k) {
    V x[N];
    for (int b = 0; b < N; ++b) x[b] = ld<V>(X + k * ldx + b * W);
    for (int r = 0; r < R; ++r) {
      const float a = A[r * lda + k];
      for (int b = 0; b < N; ++b) acc[r][b] = Sub ? acc[r][b] - x[b] * a : acc[r][b] + x[b] * a;
    }
  }
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < N; ++b) st(Y + r * ldy + b * W, acc[r][b]);
}

// Rows [0, rows) of Y over columns [0, w) as update_block does. With
// `lower`, row r needs only k <= r (A holds zeros above its diagonal, so a
// block of rows may take the terms up to its last row).
template <bool Sub, Init I>
void update_rows(float* Y, int64_t ldy, const float* A, int64_t lda, const float* X, int64_t ldx, int rows, int K,
                 int w, const float* scale, bool lower) {
  constexpr int R = 4;
  int r0 = 0;
  auto cols = [&]<int Rb>(int r) {
    const int k = lower ? std::min(K, r + Rb) : K;
    float* y = Y + int64_t(r) * ldy;
    const float* a = A + int64_t(r) * lda;
    const float* sc = scale ? scale + r : nullptr;
    int64_t j = 0;
    for (; j + 32 <= w; j += 32) update_block<Sub, I, v16f, 2, Rb>(y + j, ldy, a, lda, X + j, ldx, k, sc);
    for (; j + 16 <= w; j += 16) update_block<Sub, I, v16f, 1, Rb>(y + j, ldy, a, lda, X + j, ldx, k, sc);
    for (; j < w; ++j) update_block<Sub, I, float, 1, Rb>(y + j, ldy, a, lda, X + j, ldx, k, sc);
  };
  for (; r0 + R <= rows; r0 += R) cols.template operator()<R>(r0);
  for (; r0 < rows; ++r0) cols.template operator()<1>(r0);
}

}  // namespace

void inter_chunk(const ChunkRows& c, int C, const ChunkBlocks& in, float* S, float* out_rows, int j0, int j1,
                 float* scr) {
  const GdnDims& d = *c.d;
  const int n = c.n, Dk = d.key_dim, Dv = d.value_dim, w = j1 - j0;
  if (n <= 0 || w <= 0) return;
  float* U = scr;                              // n x w
  float* egam = U + int64_t(n) * w;            // n: e^{gamma_t}
  float* coef = egam + n;                      // Dk x n: e^{gamma_last - gamma_t} k_t[i]
  float* decay_last = coef + int64_t(Dk) * n;  // Dk copies of e^{gamma_last}, one per state row
  float* Sj = S + j0;
  // U = Ut - W S.
  for (int t = 0; t < n; ++t)
    std::memcpy(U + int64_t(t) * w, in.Ut + int64_t(t) * Dv + j0, sizeof(float) * size_t(w));
  update_rows<true, Init::Load>(U, w, in.W, Dk, Sj, Dv, n, Dk, w, nullptr, false);
  // o_t = e^{gamma_t} S^T q_t + sum_{s <= t} M[t][s] u_s, over the row's v place.
  float* o = out_rows + int64_t(c.r0) * c.stride + d.v_offset() + int64_t(c.head) * Dv + j0;
  for (int t = 0; t < n; ++t) egam[t] = std::exp(in.gam[t]);
  update_rows<false, Init::Zero>(o, c.stride, c.q(0), c.stride, Sj, Dv, n, Dk, w, nullptr, false);
  update_rows<false, Init::Scale>(o, c.stride, in.M, C, U, w, n, n, w, egam, true);
  // S = e^{gamma_last} S + sum_t e^{gamma_last - gamma_t} k_t u_t^T.
  const float last = in.gam[n - 1];
  for (int t = 0; t < n; ++t) {
    const float f = std::exp(last - in.gam[t]);
    const float* kt = c.k(t);
    for (int i = 0; i < Dk; ++i) coef[int64_t(i) * n + t] = f * kt[i];
  }
  std::fill(decay_last, decay_last + Dk, std::exp(last));
  update_rows<false, Init::Scale>(Sj, Dv, coef, n, U, w, Dk, n, w, decay_last, false);
}

}  // namespace gdn

using mm::launch;

namespace {

gdn::ChunkRows chunk_rows(const float* rows, int64_t stride, const float* gate, const float* beta, int64_t h,
                          int64_t chunk, int C, int n, const GdnDims& d) {
  gdn::ChunkRows c;
  c.rows = rows;
  c.stride = stride;
  c.gate = gate;
  c.beta = beta;
  c.head = int(h);
  c.key_head = int(h / d.group());
  c.r0 = int(chunk * C);
  c.n = std::min(C, n - c.r0);
  c.d = &d;
  return c;
}

// Scratch of the intra solve (A, and T for the inverse forms) and of the
// inter pass (U and the decays).
inline float* intra_scratch(int C) { return gdn::scratch(0, 2 * int64_t(C) * C); }
inline float* inter_scratch(int C, int w, const GdnDims& d) {
  return gdn::scratch(2, int64_t(C) * (w + 1 + d.key_dim) + d.key_dim);
}

// One head through all chunks of n rows, intra then inter per chunk, the
// chunk's blocks at `blocks`.
void scan_head(float* rows, const float* gate, const float* beta, float* S, float* out, int n, int64_t stride,
               const GdnDims& d, int64_t h, int C, const gdn::ChunkBlocks& blocks) {
  const int chunks = (n + C - 1) / C;
  for (int ch = 0; ch < chunks; ++ch) {
    const gdn::ChunkRows c = chunk_rows(rows, stride, gate, beta, h, ch, C, n, d);
    gdn::intra_chunk(c, C, blocks, gdn::Intra::Substitute, intra_scratch(C));
    gdn::inter_chunk(c, C, blocks, S + h * d.head_state(), out, 0, d.value_dim, inter_scratch(C, d.value_dim, d));
  }
}

template <gdn::Intra How>
void intra_pass(const char* name, dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows,
                const float* gate, const float* beta, float* ws, int n, int64_t stride, const GdnDims& d,
                int64_t chunks_per_block) {
  launch(name, grid, block, shmem, stream, [=] {
    constexpr int C = kGdnSplitChunk;
    const int64_t chunks = (n + C - 1) / C, per_head = gdn_split_ws_per_head(d);
    const int64_t blocks = std::min<int64_t>(grid.x, (chunks + chunks_per_block - 1) / chunks_per_block);
    parallel_for(0, blocks * d.value_heads, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t blk = i / d.value_heads, h = i % d.value_heads;
        const int64_t c1 = std::min(chunks, (blk + 1) * chunks_per_block);
        for (int64_t ch = blk * chunks_per_block; ch < c1; ++ch) {
          const gdn::ChunkRows c = chunk_rows(rows, stride, gate, beta, h, ch, C, n, d);
          const gdn::ChunkBlocks out = gdn::chunk_blocks(ws + (ch * d.value_heads + h) * per_head, C, d);
          gdn::intra_chunk(c, C, out, How, intra_scratch(C));
        }
      }
    });
  });
}

// Inter pass over the value columns of `strips` equal parts per head.
void inter_pass(const char* name, dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, float* S,
                float* out, const float* ws, int n, int64_t stride, const GdnDims& d, int strips) {
  launch(name, grid, block, shmem, stream, [=] {
    constexpr int C = kGdnSplitChunk;
    const int64_t chunks = (n + C - 1) / C, per_head = gdn_split_ws_per_head(d);
    const int width = (d.value_dim + strips - 1) / strips;
    parallel_for(0, int64_t(strips) * d.value_heads, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t h = i / strips;
        const int j0 = int(i % strips) * width, j1 = std::min(d.value_dim, j0 + width);
        for (int64_t ch = 0; ch < chunks; ++ch) {
          const gdn::ChunkRows c = chunk_rows(rows, stride, nullptr, nullptr, h, ch, C, n, d);
          const gdn::ChunkBlocks in = gdn::chunk_blocks(const_cast<float*>(ws) + (ch * d.value_heads + h) * per_head, C, d);
          gdn::inter_chunk(c, C, in, S + h * d.head_state(), out, j0, j1, inter_scratch(C, j1 - j0, d));
        }
      }
    });
  });
}

}  // namespace

template <int Threads, bool Wave, bool Ut5>
void k_gdn_intra_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows, const float* gate,
                        const float* beta, float* ws, int n, int64_t row_stride, const GdnDims& d) {
  static_assert(!Ut5 || Wave, "the blocked inverse is a form of the wave route");
  constexpr gdn::Intra how = !Wave ? gdn::Intra::Substitute : Ut5 ? gdn::Intra::BlockedInverse : gdn::Intra::Inverse;
  const char* name = !Wave ? "k_gdn_intra<1024, false, false>"
                     : Ut5 ? "k_gdn_intra<1024, true, true>"
                           : "k_gdn_intra<1024, true, false>";
  intra_pass<how>(name, grid, block, shmem, stream, rows, gate, beta, ws, n, row_stride, d, 1);
}

template void k_gdn_intra_launch<1024, false, false>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                                     const float*, float*, int, int64_t, const GdnDims&);
template void k_gdn_intra_launch<1024, true, false>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                                    const float*, float*, int, int64_t, const GdnDims&);
template void k_gdn_intra_launch<1024, true, true>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                                   const float*, float*, int, int64_t, const GdnDims&);

void k_gdn_intra_p2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows,
                           const float* gate, const float* beta, float* ws, int n, int64_t row_stride,
                           const GdnDims& d) {
  intra_pass<gdn::Intra::Substitute>("k_gdn_intra_p2", grid, block, shmem, stream, rows, gate, beta, ws, n,
                                     row_stride, d, 64);
}

void k_gdn_inter_strip_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, float* S,
                              float* out, const float* ws, int n, int64_t row_stride, const GdnDims& d) {
  inter_pass("k_gdn_inter_strip", grid, block, shmem, stream, rows, S, out, ws, n, row_stride, d, int(grid.x));
}

template <int Threads>
void k_gdn_inter_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, float* S, float* out,
                        const float* ws, int n, int64_t row_stride, const GdnDims& d) {
  inter_pass("k_gdn_inter<1024>", grid, block, shmem, stream, rows, S, out, ws, n, row_stride, d, 1);
}

template void k_gdn_inter_launch<1024>(dim3, dim3, size_t, hipStream_t, float*, float*, float*, const float*, int,
                                       int64_t, const GdnDims&);

void k_gdn_chunk_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, const float* gate,
                        const float* beta, float* S, float* out, float* ws, int P, int64_t row_stride,
                        const GdnDims& d) {
  launch("k_gdn_chunk", grid, block, shmem, stream, [=] {
    const int C = gdn_chunk_rows(d);
    parallel_for(0, d.value_heads, 1, [&](int64_t b, int64_t e) {
      for (int64_t h = b; h < e; ++h) {
        // Ut and W in the head's Dk x Dv slice of the workspace; M and gamma local.
        gdn::ChunkBlocks blocks;
        blocks.Ut = ws + h * d.head_state();
        blocks.W = blocks.Ut + int64_t(C) * d.value_dim;
        blocks.M = gdn::scratch(1, int64_t(C) * (C + 1));
        blocks.gam = blocks.M + int64_t(C) * C;
        scan_head(rows, gate, beta, S, out, P, row_stride, d, h, C, blocks);
      }
    });
  });
}

void k_gdn_fused_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, const float* gate,
                        const float* beta, float* S, float* out, int n, int64_t row_stride, const GdnDims& d) {
  launch("k_gdn_fused", grid, block, shmem, stream, [=] {
    constexpr int C = kGdnFusedChunk;
    parallel_for(0, d.value_heads, 1, [&](int64_t b, int64_t e) {
      const gdn::ChunkBlocks blocks = gdn::chunk_blocks(gdn::scratch(1, gdn::chunk_block_floats(C, d)), C, d);
      for (int64_t h = b; h < e; ++h) scan_head(rows, gate, beta, S, out, n, row_stride, d, h, C, blocks);
    });
  });
}

}  // namespace tolvex

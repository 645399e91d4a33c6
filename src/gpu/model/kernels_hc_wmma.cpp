// The hyper-connection instances of the own GEMM (model/hc_wmma.h). A block
// tile packs its activation rows and weight rows widened to f32 and forms the
// dot products with the own GEMM's tile product, so a dot product here equals
// the plain instances' bit for bit; the prologue (MODE 2) and the epilogue
// (MODE 1) add the hyper-connection steps around it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "matmul/launch_glue.h"
#include "matmul/tile_dot.h"
#include "model/hc_wmma.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

constexpr int kStreams = 4;

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

inline float widen(uint16_t v) { return bf16_to_f32(v); }

// The normalised stream value a folded read rebuilds (the fused write's Rhat).
inline float folded_value(uint16_t raw, float scale, float w) {
  return widen(f32_to_bf16(widen(raw) * scale * (1.0f + w)));
}

// The block's tile (row tile, column tile) for block index blk, as the plain
// instances order them: groups of G row tiles sweep the column tiles together.
// False for a block past the tiles.
bool block_tile(uint64_t blk, int G, int rt, int ct, int& row_tile, int& col_tile) {
  const int G1 = G > 0 ? G : 1;
  const int grp = int(blk / uint64_t(G1 * ct)), j = int(blk % uint64_t(G1 * ct));
  const int m = std::min(G1, rt - grp * G1);
  if (m <= 0) return false;
  row_tile = grp * G1 + j % m;
  col_tile = j / m;
  return true;
}

// Weight rows [c0, c0 + nf) (stride ldw) widened into ws.
void pack_weight(const uint16_t* w, uint64_t ldw, int c0, int nf, int K, std::vector<float>& ws) {
  ws.resize(size_t(nf) * K);
  for (int j = 0; j < nf; ++j) {
    const uint16_t* src = w + uint64_t(c0 + j) * ldw;
    float* dst = ws.data() + size_t(j) * K;
    for (int k = 0; k < K; ++k) dst[k] = widen(src[k]);
  }
}

}  // namespace

template <>
void k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 2, 1>(Dim3 g, Dim3 b, size_t sh, Stream st, const uint16_t* x,
                                                            const uint16_t* w, float* y, int P, int K, int N, int G,
                                                            const uint16_t*, uint16_t*, const float* scales,
                                                            const float* norm_w, uint32_t u0, uint32_t u1,
                                                            uint32_t, uint32_t, uint64_t) {
  constexpr int BM = 64, BN = 160;
  mm::launch("k_gemm_wmma<64,160,2,2,2,5,64,128,2,1>", g, b, sh, st, [=] {
    if (P <= 0 || K <= 0 || N <= 0 || K % kStreams) return;
    const uint64_t ldx = u0 ? u0 : uint64_t(K), ldw = u1 ? u1 : uint64_t(K);
    const int H = K / kStreams;
    const int rt = int(cdiv(uint64_t(P), BM)), ct = int(cdiv(uint64_t(N), BN));
    mm::parallel_for(0, g.x, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> xs, ws;
      for (uint64_t blk = lo; blk < hi; ++blk) {
        int rtile, ctile;
        if (!block_tile(blk, G, rt, ct, rtile, ctile)) continue;
        const int r0 = rtile * BM, c0 = ctile * BN;
        const int rows = std::min(BM, P - r0), nf = std::min(BN, N - c0);
        if (rows <= 0 || nf <= 0) continue;
        // Prologue: the raw streams normalised as the fused write would have.
        xs.resize(size_t(rows) * K);
        for (int i = 0; i < rows; ++i) {
          const uint16_t* src = x + uint64_t(r0 + i) * ldx;
          const float* sc = scales + uint64_t(r0 + i) * kStreams;
          float* dst = xs.data() + size_t(i) * K;
          for (int k = 0; k < K; ++k) dst[k] = folded_value(src[k], sc[k / H], norm_w[k]);
        }
        pack_weight(w, ldw, c0, nf, K, ws);
        mm::tile_dot(xs.data(), rows, ws.data(), nf, K, y + uint64_t(r0) * N + c0, uint64_t(N), false, rows);
      }
    });
  });
}

template <>
void k_gemm_wmma_launch<128, 128, 4, 2, 2, 4, 32, 256, 1, 1>(Dim3 g, Dim3 b, size_t sh, Stream st,
                                                             const uint16_t* x, const uint16_t* w, float* y, int P,
                                                             int K, int N, int G, const uint16_t* rhat_src,
                                                             uint16_t* out_bf16, const float* scales,
                                                             const float* norm_w, uint32_t u0, uint32_t u1,
                                                             uint32_t, uint32_t, uint64_t) {
  constexpr int BM = 128, BN = 128, CW = BN / kStreams;  // CW columns of each stream per block
  mm::launch("k_gemm_wmma<128,128,4,2,2,4,32,256,1,1>", g, b, sh, st, [=] {
    if (P <= 0 || K <= 0 || N <= 0 || N % kStreams) return;
    const uint64_t ldx = u0 ? u0 : uint64_t(K), ldw = u1 ? u1 : uint64_t(K);
    const int H = N / kStreams;
    const int rt = int(cdiv(uint64_t(P), BM)), ct = int(cdiv(uint64_t(H), CW));
    const bool folded = scales != nullptr;
    mm::parallel_for(0, g.x, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> xs, ws, acc;
      for (uint64_t blk = lo; blk < hi; ++blk) {
        int rtile, ctile;
        if (!block_tile(blk, G, rt, ct, rtile, ctile)) continue;
        const int r0 = rtile * BM, j0 = ctile * CW;
        const int rows = std::min(BM, P - r0), cw = std::min(CW, H - j0);
        if (rows <= 0 || cw <= 0) continue;
        xs.resize(size_t(rows) * K);
        for (int i = 0; i < rows; ++i) {
          const uint16_t* src = x + uint64_t(r0 + i) * ldx;
          float* dst = xs.data() + size_t(i) * K;
          for (int k = 0; k < K; ++k) dst[k] = widen(src[k]);
        }
        // The block's gate rows: columns j0 .. j0 + cw of stream 0, then of
        // stream 1, ... (cw rows each).
        ws.resize(size_t(kStreams) * cw * K);
        for (int s = 0; s < kStreams; ++s)
          for (int j = 0; j < cw; ++j) {
            const uint16_t* src = w + uint64_t(s * H + j0 + j) * ldw;
            float* dst = ws.data() + (size_t(s) * cw + j) * K;
            for (int k = 0; k < K; ++k) dst[k] = widen(src[k]);
          }
        const int nf = kStreams * cw;
        acc.resize(size_t(rows) * nf);
        mm::tile_dot(xs.data(), rows, ws.data(), nf, K, acc.data(), uint64_t(nf), false, rows);
        // Epilogue: sigmoid and the mean over the streams, in stream order.
        const float inv = 1.0f / float(kStreams);
        for (int i = 0; i < rows; ++i) {
          const int64_t p = r0 + i;
          const uint16_t* Rp = rhat_src + p * int64_t(N);
          for (int j = 0; j < cw; ++j) {
            float sum = 0.0f;
            for (int s = 0; s < kStreams; ++s) {
              const int64_t col = int64_t(s) * H + j0 + j;
              const float gate = 1.0f / (1.0f + std::exp(-acc[size_t(i) * nf + size_t(s) * cw + j]));
              const float v = folded ? folded_value(Rp[col], scales[p * kStreams + s], norm_w[col]) : widen(Rp[col]);
              sum += gate * v;
            }
            const float out = inv * sum;
            y[p * H + j0 + j] = out;
            out_bf16[p * H + j0 + j] = f32_to_bf16(out);
          }
        }
      }
    });
  });
}

}  // namespace tolvex

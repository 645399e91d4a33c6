// The engine's own GEMM kernels and the q4cp dense LUT route of `gemm`.
//
//   k_gemm_wmma<BM, BN, WM, WN, FM, FN, BK, THREADS, MODE, 1>
//       y = x W^T over bf16 x and W, f32 sums; a block owns a BM x BN tile of y;
//       MODE 0 stores, MODE 3 adds to y (second half of the K64 path).
//       Block b takes group g = b / (G ct), row tile g G + (j mod m), column
//       tile j / m (j = b mod (G ct), m = rows in the group): G row tiles sweep
//       the column tiles together.
//   k_splitk_repack2   P x K bf16 rows -> two P x K/2 halves (K64 path)
//   k_dense_tiles      one-expert tiles of 64 rows for the dense LUT route
//   k_f32_to_f16_v4(s), k_bf16_to_f16_v8   activations to f16 (round to nearest even)
// Shape table (TOLVEX_GEMM_WMMA, P >= 1024): see wmma_try.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/format_traits.h"
#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "matmul/gemm_routes.h"
#include "matmul/kernels_own.h"
#include "matmul/launch_glue.h"
#include "matmul/tile_dot.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {
// Rounds up, so a partly filled last tile or group is counted.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Arguments shared by all blocks of one launch, copied by value into the kernel body. u0 and u1
// are the row strides of x and w in elements, where 0 means rows packed K apart.
struct WmmaArgs {
  const uint16_t* x;
  const uint16_t* w;
  float* y;
  int P, K, N, G;
  uint32_t u0, u1;
};

// One block tile: rows [r0, r0+BM) x features [c0, c0+BN) of y.
void wmma_tile(const WmmaArgs& a, int BM, int BN, int rt, int ct, bool add) {
  // Scratch per worker thread, rewritten for each tile; only its capacity is kept.
  static thread_local std::vector<float> xs, ws;
  const uint64_t ldx = a.u0 ? a.u0 : uint64_t(a.K), ldw = a.u1 ? a.u1 : uint64_t(a.K);
  xs.resize(size_t(BM) * a.K);
  ws.resize(size_t(BN) * a.K);
  const int r0 = rt * BM, c0 = ct * BN;
  // The last row tile may be short, and a tile wholly past P has nothing to do: P = 1100 with BM =
  // 128 gives 9 row tiles, the last with 76 rows.
  const int rows = std::min(BM, a.P - r0);
  if (rows <= 0) return;
  for (int i = 0; i < rows; ++i) {
    const uint16_t* src = a.x + uint64_t(r0 + i) * ldx;
    uint32_t* dst = reinterpret_cast<uint32_t*>(xs.data() + size_t(i) * a.K);
    // A bf16 word is the upper half of an f32, so the shift widens it exactly, with no rounding.
    for (int k = 0; k < a.K; ++k) dst[k] = uint32_t(src[k]) << 16;
  }
  // The last column tile is cut in the same way: N = 300 with BN = 128 leaves 44 features.
  const int nf = std::min(BN, a.N - c0);
  for (int j = 0; j < nf; ++j) {
    const uint16_t* src = a.w + uint64_t(c0 + j) * ldw;
    uint32_t* dst = reinterpret_cast<uint32_t*>(ws.data() + size_t(j) * a.K);
    for (int k = 0; k < a.K; ++k) dst[k] = uint32_t(src[k]) << 16;
  }
  // Writes straight into y at the tile's corner with row stride N. Tiles do not overlap, so blocks
  // need no locking even when they add.
  mm::tile_dot(xs.data(), rows, ws.data(), nf, a.K, a.y + uint64_t(r0) * a.N + c0, uint64_t(a.N),
               add, rows);
}

}  // namespace

// Maps each block number to one tile of y and computes it. G changes only the order in which tiles
// are visited, while MODE 3 needs y to hold valid sums already.
template <int BM, int BN, int WM, int WN, int FM, int FN, int BK, int THREADS, int MODE, int ONE>
void k_gemm_wmma_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint16_t* x, const uint16_t* w,
                        float* y, int P, int K, int N, int G, const uint16_t*, uint16_t*,
                        const float*, const float*, uint32_t u0, uint32_t u1, uint32_t u2,
                        uint32_t u3, uint64_t u64) {
  // Ties the tile to the thread layout: for 64 x 160, 2 x 2 x 32 = 128 threads, 2 x 2 x 16 = 64
  // rows and 2 x 5 x 16 = 160 columns.
  static_assert(WM * WN * 32 == THREADS && WM * FM * 16 == BM && WN * FN * 16 == BN);
  (void)u2;
  (void)u3;
  (void)u64;  // batch strides: zero on every launch of this route
  static const std::string name = "k_gemm_wmma<" + std::to_string(BM) + "," + std::to_string(BN) +
                                  "," + std::to_string(WM) + "," + std::to_string(WN) + "," +
                                  std::to_string(FM) + "," + std::to_string(FN) + "," +
                                  std::to_string(BK) + "," + std::to_string(THREADS) + "," +
                                  std::to_string(MODE) + "," + std::to_string(ONE) + ">";
  const WmmaArgs a{x, w, y, P, K, N, G, u0, u1};
  mm::launch(name.c_str(), g, b, sh, st, [=] {
    const int rt = int(cdiv(uint64_t(a.P), BM)), ct = int(cdiv(uint64_t(a.N), BN));
    const uint64_t nb = g.x;
    mm::parallel_for(0, nb, 1, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t blk = lo; blk < hi; ++blk) {
        const int G1 = a.G > 0 ? a.G : 1;
        // With 5 row tiles, 3 column tiles and G = 4, a full group has 12 blocks: block 7 is row
        // tile 3, column tile 1, and block 14 falls in group 1 with j = 2.
        const int grp = int(blk / uint64_t(G1 * ct)), j = int(blk % uint64_t(G1 * ct));
        // The last group may hold fewer row tiles. In the example above m = 1, so block 14 is row
        // tile 4, column tile 2. The grid must be exactly row tiles x column tiles, or j / m would
        // run past the last column tile.
        const int m = std::min(G1, rt - grp * G1);
        if (m <= 0) continue;
        wmma_tile(a, BM, BN, grp * G1 + j % m, j / m, MODE == 3);
      }
    });
  });
}

// The template body lives in this source file, so callers elsewhere can link only to the instances
// listed here; keep the list in step with the one in the header.
#define TVX_WMMA_INST(BM, BN, WM, WN, FM, FN, BK, TH, MODE)                                 \
  template void k_gemm_wmma_launch<BM, BN, WM, WN, FM, FN, BK, TH, MODE, 1>(                  \
      Dim3, Dim3, size_t, Stream, const uint16_t*, const uint16_t*, float*, int, int, int, int, \
      const uint16_t*, uint16_t*, const float*, const float*, uint32_t, uint32_t, uint32_t,   \
      uint32_t, uint64_t);
TVX_WMMA_INST(64, 160, 2, 2, 2, 5, 64, 128, 0)
TVX_WMMA_INST(64, 128, 2, 2, 2, 4, 64, 128, 0)
TVX_WMMA_INST(64, 128, 2, 2, 2, 4, 64, 128, 3)
TVX_WMMA_INST(128, 128, 2, 2, 4, 4, 32, 128, 0)
TVX_WMMA_INST(128, 256, 2, 8, 4, 2, 32, 512, 0)
TVX_WMMA_INST(128, 256, 2, 4, 4, 4, 32, 256, 0)
#undef TVX_WMMA_INST

void k_splitk_repack2_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint16_t* src,
                             uint16_t* dst, int P, int K) {
  // The body covers all P rows whatever the grid says.
  mm::launch("k_splitk_repack2", g, b, sh, st, [=] {
    const uint64_t h = uint64_t(K) / 2;
    mm::parallel_for(0, uint64_t(P), 64, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r) {
        std::memcpy(dst + r * h, src + r * uint64_t(K), h * 2);
        // Right halves start after all P left halves, so each half is a packed P x K / 2 matrix
        // that can be passed as x with stride 0.
        std::memcpy(dst + uint64_t(P) * h + r * h, src + r * uint64_t(K) + h, h * 2);
      }
    });
  });
}

// ---- own WMMA route ----------------------------------------------------------

bool wmma_try(GemmCtx& m, uint64_t N, uint64_t K, int P, const uint16_t* wp, const uint16_t* xp,
              float* y) {
  // Matches N x K against the model's shapes and queues the kernel chosen for that shape. The
  // tests run in order and the first match wins, which matters when two model sizes are equal.
  const bool no_k64 = m.psw.gemm_no_k64;
  const bool d9_old = m.psw.gemm_d9_old;
  Stream st = m.stream;
  const uint32_t rt64 = uint32_t(cdiv(uint64_t(P), 64)), rt128 = uint32_t(cdiv(uint64_t(P), 128));
  const int iN = int(N), iK = int(K);
  // The table's shapes in terms of the model shape (GemmShapes).
  const GemmShapes& s = m.shapes;
  auto is = [&](uint64_t n, uint64_t k) { return N == n && K == k; };
  const bool layer_out = N == s.hidden && (K == s.gdn_z || K == s.attn);
  const bool from_hidden = K == s.hidden;
  // Both shape tests in this branch return, so a layer_out product reaches the 128 x 256 launch
  // further down only when gemm_no_k64 is set.
  if (!no_k64) {
    if (is(s.hc_rank, s.hc_row)) {
      k_gemm_wmma_launch<64, 160, 2, 2, 2, 5, 64, 128, 0, 1>(Dim3(uint32_t(cdiv(N, 160)) * rt64), Dim3(128), 65152,
          st, xp, wp, y, P, iK, iN, 1, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
      return true;
    }
    if (layer_out) {
      const uint32_t ct = uint32_t(cdiv(N, 128));
      // Splitting needs the repack buffer and an even K; otherwise the same tiles run over the
      // full K in one launch.
      if (m.psw.gemm_k64 && P >= 8192 && m.d_skx && K % 2 == 0) {
        // K split in two halves repacked side by side; the second launch adds.
        const int half = iK / 2;
        k_splitk_repack2_launch(Dim3(1024), Dim3(256), 0, st, xp, m.d_skx, P, iK);
        // x is now packed K / 2 apart (u0 = 0), but the weights were not repacked, so u1 = K keeps
        // their full row stride. This launch stores and must come before the one that adds.
        k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 0, 1>(Dim3(ct * rt64), Dim3(128), 55808,
            st, m.d_skx, wp, y, P, half, iN, 1, nullptr, nullptr, nullptr, nullptr, 0, uint32_t(K), 0, 0, 0);
        // Takes the right half of x and starts the weights half a row in, so columns K / 2 to K -
        // 1 of both line up; the result is added to the sums stored just before.
        k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 3, 1>(Dim3(ct * rt64), Dim3(128), 55808,
            st, m.d_skx + uint64_t(P) * uint64_t(half), wp + half, y, P, half, iN, 1, nullptr, nullptr,
            nullptr, nullptr, 0, uint32_t(K), 0, 0, 0);
      } else {
        k_gemm_wmma_launch<64, 128, 2, 2, 2, 4, 64, 128, 0, 1>(Dim3(ct * rt64), Dim3(128), 55808,
            st, xp, wp, y, P, iK, iN, 1, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
      }
      return true;
    }
  }
  // Grid sizes must use the tile width of the instance launched: ct128 goes with 128-column tiles
  // and ct256 with 256-column tiles.
  const uint32_t ct128 = uint32_t(cdiv(N, 128)), ct256 = uint32_t(cdiv(N, 256));
  auto w128 = [&](int G) {
    k_gemm_wmma_launch<128, 128, 2, 2, 4, 4, 32, 128, 0, 1>(Dim3(rt128 * ct128), Dim3(128), 41472,
        st, xp, wp, y, P, iK, iN, G, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  };
  auto w256 = [&](int G) {
    k_gemm_wmma_launch<128, 256, 2, 4, 4, 4, 32, 256, 0, 1>(Dim3(rt128 * ct256), Dim3(256), 62464,
        st, xp, wp, y, P, iK, iN, G, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  };
  const bool wide_in = N == s.conv || N == s.hc_row || N == s.q_rows;  // gdn qkv, q projection
  // The lambda returns nothing; the comma runs the launch and then yields true. G = 4 lets four
  // row tiles sweep the columns together, against one at a time for the shapes on the next line.
  if (from_hidden && !d9_old && wide_in) return w128(4), true;
  if (from_hidden && !d9_old && (N == s.kv || N == s.index_rows || N == s.gdn_z)) return w128(1), true;
  // The d9_old switch sends these shapes to 256-column tiles in place of the 128-column ones
  // above.
  if (from_hidden && d9_old && (N == s.gdn_z || wide_in)) return w256(4), true;
  if (layer_out) {
    k_gemm_wmma_launch<128, 256, 2, 8, 4, 2, 32, 512, 0, 1>(Dim3(rt128 * ct256), Dim3(512), 62464,
        st, xp, wp, y, P, iK, iN, 16, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
    return true;
  }
  if (is(s.hc_row, s.hc_rank) || is(s.hidden, s.expert_width)) return w256(2), true;
  if (is(s.kv, s.hidden) && d9_old) return w256(2), true;
  // No launch was queued on this path, so y is untouched and the caller must compute it by another
  // route.
  return false;
}

// ---- dense LUT route -----------------------------------------------------------

void k_dense_tiles_launch(Dim3 g, Dim3 b, size_t sh, Stream st, MoeTile* tiles, int32_t* count,
                          int P) {
  mm::launch("k_dense_tiles", g, b, sh, st, [=] {
    // P = 130 gives 3 tiles with 64, 64 and 2 rows. They all name expert 0, since a dense matrix
    // is treated as a single expert.
    const int n = (P + 63) / 64;
    *count = n;
    // Every tile is written, whatever P (a single block of threads would stop
    // at 1024 tiles and leave rows above 65,536 without a tile).
    for (int t = 0; t < n; ++t) tiles[t] = MoeTile{0, 64 * t, std::min(64, P - 64 * t)};
  });
}

void k_f32_to_f16_v4_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const float* x, uint16_t* out,
                            uint64_t groups) {
  mm::launch("k_f32_to_f16_v4", g, b, sh, st, [=] {
    // The grid is rounded up to whole blocks, so the group count cuts the excess and no value past
    // groups x 4 is read or written.
    const uint64_t n = std::min<uint64_t>(uint64_t(g.x) * b.x, groups) * 4;
    mm::parallel_for(0, n, 16384, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) out[i] = mm::f32_to_f16(x[i]);
    });
  });
}

// For input rows with gaps: reads rows xs apart and writes them packed K apart, the layout the LUT
// kernel expects.
void k_f32_to_f16_v4s_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const float* x, uint16_t* out,
                             uint64_t xs, int P, int K) {
  mm::launch("k_f32_to_f16_v4s", g, b, sh, st, [=] {
    const uint64_t n = std::min<uint64_t>(uint64_t(g.x) * b.x, uint64_t(P) * (K / 4));
    // Converts whole rows only; the inner test avoids dividing by zero when K is below 4.
    const uint64_t rows = n / uint64_t(K / 4 ? K / 4 : 1);
    mm::parallel_for(0, rows, 16, [=](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r)
        for (int k = 0; k < K; ++k) out[r * uint64_t(K) + k] = mm::f32_to_f16(x[r * xs + k]);
    });
  });
}

void k_bf16_to_f16_v8_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint16_t* x,
                             uint16_t* out, uint64_t groups) {
  mm::launch("k_bf16_to_f16_v8", g, b, sh, st, [=] {
    const uint64_t n = std::min<uint64_t>(uint64_t(g.x) * b.x, groups) * 8;
    mm::parallel_for(0, n, 16384, [=](uint64_t lo, uint64_t hi) {
      // bf16 widens to f32 exactly, so the value is rounded just once, on the way to f16.
      for (uint64_t i = lo; i < hi; ++i) out[i] = mm::f32_to_f16(bf16_to_f32(x[i]));
    });
  });
}

// Runs a dense q4cp product through the expert LUT kernel as one expert. The tests come before the
// first launch; then the tiles and the f16 activations are queued ahead of the kernel that reads
// them, on the same stream. False means y was not written.
bool dense_lut_try(GemmCtx& m, const WeightView& w, const float* x, float* y, int P, uint64_t xs,
                   const uint16_t* xb) {
  const uint64_t N = w.rows, K = w.cols;
  auto al16 = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; };
  if (w.dtype != int32_t(kDtypeQ4cp) || P < m.psw.dense_lut_minp || P > m.maxbatch_cap) return false;
  // The f32 conversions work in groups of 4 values, and N must fill whole blocks of 128 output
  // columns.
  if (N % 128 || K % 4 || xs % 4 || !al16(x)) return false;
  // The bf16 conversion takes groups of 8, and xb is read as packed rows whatever xs is.
  if (xb && (!al16(xb) || K % 8)) return false;
  // A limit of 0 turns the route off for this shape.
  const int maxp = dense_lut_maxp(m, N, K);
  if (maxp == 0 || maxp < P) return false;
  // The data holds a 64-byte codebook (16 floats, one per 4-bit code), then N x K / 2 bytes of
  // codes, then the scales: N = 128 and K = 256 put the scales at byte 64 + 16384 = 16448.
  const uint8_t* scales = w.data ? w.data + 64 + N * K / 2 : nullptr;
  // Covers what moe_lut_ok requires of the data, so a bad layout is turned down before the tile
  // and conversion launches are queued.
  if (w.aux % 16 || !w.data || !al16(w.data) || K % 64 || !al16(scales) ||
      w.aux < 16 * cdiv(K, 256))
    return false;
  // Prints the limits once per process, when the first product is accepted.
  static bool said = false;
  if (!said) {
    said = true;
    std::fprintf(stderr,
                 "dense lut: q4cp d3<=%d d9<=%d dz<=%d dq<=%d minp=%d (TOLVEX_DENSE_LUT_MAXP_D3/D9/DZ/DQ, "
                 "TOLVEX_DENSE_LUT_MINP)\n",
                 m.psw.dense_lut_maxp_d3, m.psw.dense_lut_maxp_d9, m.psw.dense_lut_maxp_dz, m.psw.dense_lut_maxp_dq,
                 m.psw.dense_lut_minp);
  }
  Stream st = m.stream;
  // Must be queued before the LUT launch, which reads the tile count only when it runs.
  k_dense_tiles_launch(Dim3(1), Dim3(1024), 0, st, m.d_dlut_tiles, m.d_dlut_nt, P);
  const Dim3 b(256);
  uint16_t* xh = m.d_xbf16b;
  if (xb)
    k_bf16_to_f16_v8_launch(Dim3(uint32_t(cdiv(K * P / 8, 256))), b, 0, st, xb, xh, K * P / 8);
  else if (xs == K)
    k_f32_to_f16_v4_launch(Dim3(uint32_t(cdiv(K * P / 4, 256))), b, 0, st, x, xh, K * P / 4);
  else
    k_f32_to_f16_v4s_launch(Dim3(uint32_t(cdiv(uint64_t(P) * (K / 4), 256))), b, 0, st, x, xh, xs,
                            P, int(K));
  // The codes start right after the codebook, and both code and both scale pointers name the same
  // arrays because there is one matrix. Its row count N would be the step between experts, but
  // each tile uses expert 0.
  moelut::LutW lw{w.data + 64, w.data + 64, scales, scales,
                  reinterpret_cast<const float*>(w.data), int32_t(w.aux), int32_t(N), 0};
  // A refused launch wrote nothing: the next route computes y.
  return moelut::moe_lut_launch(100, lw, xh, m.d_dlut_tiles, m.d_dlut_nt, int(cdiv(uint64_t(P), 64)), y,
                                int(N), int(K), st, false);
}

}  // namespace tolvex

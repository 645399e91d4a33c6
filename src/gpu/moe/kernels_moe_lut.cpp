// The LUT expert kernels of the batched routes (q4cp: format 100, i4r: 101)
// and the pair reductions of the LUT routes.
//
//   k_moe_lut<F, up, T, 0, 0, 0, 0>      gate_up with SwiGLU: x f16 rows read
//                                        through tokidx, f16 activations out;
//                                        grid (F / 64, tiles): 64 gate rows and
//                                        the matching 64 up rows a block
//   k_moe_lut<101, up, T, 0, 0, 1, 0>    i4r gate_up with the middle step fused:
//                                        grid (F / 128, tiles), one 128-group of
//                                        gate and up rows a block
//   k_moe_lut<F, down, T, 0, p16, 0, 0>  down: f16 activations by sorted
//                                        position, pair rows f16 (p16) or f32
//   k_moe_reduce_pw(_sg)(_hc)<10, T>     weighted pair sums (+ gated shared
//                                        expert, + hyper-connection write)
//
// Weight values are codebook[code] x scale in f32 (exact); activations are
// f16 widened exactly; sums are f32. Pair rows are unweighted: the reduction
// applies each pair's router weight once.
#include <algorithm>
#include <string>
#include <vector>

#include "matmul/f16.h"
#include "matmul/launch_glue.h"
#include "matmul/tile_dot.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;
using moeimpl::Q4Rows;

namespace {

std::string lut_name(const MoeLutLaunch& m) {
  return "k_moe_lut<" + std::to_string(m.format) + ", " + (m.up ? "up" : "down") + ", " + std::to_string(m.tile) +
         ", 0, " + (m.up ? "0" : (m.pairs_f16 ? "f16" : "f32")) + ", " + (m.mid ? "1" : "0") + ", 0>";
}

Q4Rows rows_of(int format, const moelut::LutW& w, int K) {
  return Q4Rows{w.codes0, w.scales0, w.codebook, uint64_t(w.stride), format == 101 ? 128 : 32, uint64_t(K)};
}

}  // namespace

bool moe_lut_expert_launch(const MoeLutLaunch& m, const moelut::LutW& w, const uint16_t* x, const int* tokidx,
                           const MoeTile* tiles, const int* ntiles, int maxtiles, void* out, uint16_t* out_h, int N,
                           int K, const float* planes0, const float* planes1, hipStream_t st) {
  // The format's own checks, and the shapes the blocks cut.
  if (m.tile != 64 && m.tile != 128) return false;
  if (m.format != 100 && m.format != 101) return false;
  if (!moelut::moe_lut_ok(m.format, w, m.up, K)) return false;
  if (m.mid && (m.format != 101 || !m.up || !planes0 || !planes1)) return false;
  const int colw = m.up ? (m.mid ? 128 : 64) : 128;
  if (N <= 0 || N % colw || maxtiles < 0) return false;
  if (m.up && (!tokidx || !out_h)) return false;
  if (!m.up && !out) return false;
  const Dim3 g(uint32_t(N / colw), uint32_t(maxtiles)), b(256);
  const std::string name = lut_name(m);
  const MoeLutLaunch mm_ = m;
  mm::launch(name.c_str(), g, b, 0, st, [=](const platform::LaunchDims& d) {
    const int nt = *ntiles;  // read when the kernel runs
    const uint64_t cols = d.grid.x, ntl = std::min<uint64_t>(d.grid.y, uint64_t(std::max(nt, 0)));
    const Q4Rows wr = rows_of(mm_.format, w, K);
    const int T = mm_.tile;
    mm::parallel_for(0, cols * ntl, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> wt, xt, ct, hg;
      wt.resize(256 * size_t(K));
      xt.resize(size_t(T) * size_t(K));
      ct.resize(size_t(T) * 256);
      hg.resize(128);
      for (uint64_t blk = lo; blk < hi; ++blk) {
        const uint64_t c = blk % cols, t = blk / cols;
        const MoeTile tile = tiles[t];
        if (tile.count <= 0) continue;
        const int rows = std::min(tile.count, T);
        const uint64_t base = uint64_t(tile.expert) * uint64_t(w.rows);
        int nw;  // weight rows of the block
        if (mm_.up) {
          wr.decode(base + uint64_t(colw) * c, colw, wt.data());
          wr.decode(base + uint64_t(w.second_half) + uint64_t(colw) * c, colw, wt.data() + size_t(colw) * K);
          nw = 2 * colw;
        } else {
          wr.decode(base + 128 * c, 128, wt.data());
          nw = 128;
        }
        for (int r = 0; r < rows; ++r) {
          const uint64_t src = mm_.up ? uint64_t(tokidx[tile.first + r]) : uint64_t(tile.first + r);
          const uint16_t* xr = x + src * uint64_t(K);
          float* dst = xt.data() + size_t(r) * K;
          for (int k = 0; k < K; ++k) dst[k] = half_to_f32(xr[k]);
        }
        mm::tile_dot(xt.data(), rows, wt.data(), nw, K, ct.data(), 256, false, rows);
        for (int r = 0; r < rows; ++r) {
          const uint64_t pos = uint64_t(tile.first + r);
          float* cr = ct.data() + size_t(r) * 256;
          if (mm_.up) {
            uint16_t* oh = out_h + pos * uint64_t(N) + uint64_t(colw) * c;
            if (mm_.mid) {
              // Group c of the gate half and of the up half, rotated out with
              // their sv, SwiGLU, rotated in with the down su.
              moeimpl::i4r_mid_group(cr, cr + 128, planes0 + 128 * c, planes0 + N + 128 * c, planes1 + 128 * c,
                                     hg.data());
              for (int j = 0; j < 128; ++j) oh[j] = mm::f32_to_f16(hg[size_t(j)]);
            } else {
              for (int j = 0; j < colw; ++j) oh[j] = mm::f32_to_f16(moeimpl::silu_f32(cr[j]) * cr[colw + j]);
            }
          } else if (mm_.pairs_f16) {
            uint16_t* oh = static_cast<uint16_t*>(out) + pos * uint64_t(N) + 128 * c;
            for (int j = 0; j < 128; ++j) oh[j] = mm::f32_to_f16(cr[j]);
          } else {
            std::memcpy(static_cast<float*>(out) + pos * uint64_t(N) + 128 * c, cr, 128 * sizeof(float));
          }
        }
      }
    });
  });
  return true;
}

void k_moe_reduce_pw_launch(Dim3 g, Dim3 b, size_t sh, Stream s, bool pairs_f16, const void* pairs,
                            const int* pairids, const float* pweight, const float* ey, const float* sg,
                            const float* w4, uint16_t* R, int S, float* out, int P, int H) {
  const std::string T = pairs_f16 ? "__half" : "float";
  const std::string name = std::string(R ? "k_moe_reduce_pw_sg_hc" : ey ? "k_moe_reduce_pw_sg" : "k_moe_reduce_pw") +
                           "<10, " + T + ">";
  mm::launch(name.c_str(), g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t rows = std::min<uint64_t>(d.grid.y, uint64_t(P));
    mm::parallel_for(0, rows, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> y;
      y.resize(size_t(H));
      for (uint64_t r = lo; r < hi; ++r) {
        const int* pid = pairids + r * 10;
        const float gs = ey ? moeimpl::sigmoid_f32(sg[r]) : 0.0f;
        // Per column: 0, then + weight x pair for the ten pairs in slot
        // order, then + the gated shared row; walked pair by pair so that
        // the columns run as vectors.
        float* yy = y.data();
        std::fill(yy, yy + H, 0.0f);
        for (int j = 0; j < 10; ++j) {
          const float w = pweight[pid[j]];
          const uint64_t at = uint64_t(pid[j]) * uint64_t(H);
          if (pairs_f16) {
            const uint16_t* v = static_cast<const uint16_t*>(pairs) + at;
            for (int c = 0; c < H; ++c) yy[c] = yy[c] + w * half_to_f32(v[c]);
          } else {
            const float* v = static_cast<const float*>(pairs) + at;
            for (int c = 0; c < H; ++c) yy[c] = yy[c] + w * v[c];
          }
        }
        if (ey)
          for (int c = 0; c < H; ++c) yy[c] = yy[c] + gs * ey[r * uint64_t(H) + uint64_t(c)];
        if (R)
          moeimpl::hc_write_row(w4 + r * uint64_t(S), R + r * uint64_t(S) * uint64_t(H), y.data(), H, S);
        else
          std::memcpy(out + r * uint64_t(H), y.data(), sizeof(float) * size_t(H));
      }
    });
  });
}

}  // namespace tolvex

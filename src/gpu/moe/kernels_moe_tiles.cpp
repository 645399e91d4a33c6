// The tile route's kernels: q4cp expert products over the route lists.
//
//   k_moe_w4_up<tiled, bf16 in, current, table>     gate_up with SwiGLU, per position
//   k_moe_w4_down<atomic, tiled, bf16 in, table, pairs bf16>   down, per position
//   k_moe_reduce, k_moe_reduce_fast<10>, k_moe_reduce_pw_bf16<10>   pair sums
//
// Block (c, t) decodes 128 output rows of tile t's expert once and multiplies
// them with the tile's activation rows (f32 sums). The table and legacy
// flags choose among inner loops of the same sums: here they share one body
// and differ only in the instance name the launch trace records.
#include <algorithm>
#include <string>
#include <vector>

#include "matmul/launch_glue.h"
#include "matmul/tile_dot.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;
using moeimpl::Q4Rows;

// The blob holds the codebook first, the codes from offset 64, then the scales after rows x cols /
// 2, half a step per weight. With 256 rows of 64 columns the codes span 8192 and the scales start
// at 8256. The fields point into w.data and nothing is copied, so that storage has to outlive the
// result.
ExpertQ4 ExpertQ4::of(const WeightView& w) {
  ExpertQ4 e;
  e.codes = w.data + 64;
  e.scales = w.data + 64 + w.rows * w.cols / 2;
  e.codebook = reinterpret_cast<const float*>(w.data);
  e.stride = w.aux;
  return e;
}

namespace {

// Positions a block owns: a tile, or (per-expert grid) expert y's whole run.
struct Span {
  int expert, first, count;
};

// The spans of grid row y: tiled reads the tile list (rows beyond *ntiles own
// nothing), per expert reads eoff[y] .. eoff[y + 1].
inline bool span_of(uint32_t y, const MoeTile* tiles, const int* ntiles, const int* eoff, Span& sp) {
  // Callers pass a null tile list to select the per-expert branch, so this pointer test stands for
  // the tiled flag.
  if (tiles) {
    // The count is read while the kernel body runs, so the grid may be launched with more rows
    // than there turn out to be tiles.
    if (int64_t(y) >= int64_t(*ntiles)) return false;
    const MoeTile& t = tiles[y];
    sp = Span{t.expert, t.first, t.count};
  } else {
    // With eoff = {0, 5, 5, 12}, row 1 has count 0 and is skipped, while row 2 starts at 5 with
    // count 7. eoff therefore needs one entry more than the grid has rows.
    sp = Span{int(y), eoff[y], eoff[y + 1] - eoff[y]};
  }
  return sp.count > 0;
}

// Flags print as 0 or 1 with no space after the commas: tiled and table alone give
// k_moe_w4_up<1,0,0,1>.
std::string up_name(const MoeW4UpFlags& f) {
  return "k_moe_w4_up<" + std::to_string(int(f.tiled)) + "," + std::to_string(int(f.bf16_in)) + "," +
         std::to_string(int(f.current)) + "," + std::to_string(int(f.table)) + ">";
}
std::string down_name(const MoeW4DownFlags& f) {
  return "k_moe_w4_down<" + std::to_string(int(f.atomic)) + "," + std::to_string(int(f.tiled)) + "," +
         std::to_string(int(f.bf16_in)) + "," + std::to_string(int(f.table)) + "," +
         std::to_string(int(f.pairs_bf16)) + ">";
}

// Sizes the xt and ct scratch as well as the loop step, so a span of 150 positions runs as 64, 64
// and 22.
constexpr int kRowsPerPass = 64;  // activation rows multiplied at once

}  // namespace

// N is the number of weight rows per expert, gate rows at 0..F-1 and up rows at F..2F-1, so it
// must be at least 2F. Input rows are looked up by token through tokidx, but results are stored by
// position, F values each, which is the order the down kernel reads them in.
void k_moe_w4_up_launch(Dim3 g, Dim3 b, size_t sh, Stream s, MoeW4UpFlags fl, const ExpertQ4& w, const float* x,
                        const int* tokidx, const int* eoff, float* out, int N, int K, int F, const MoeTile* tiles,
                        const int* ntiles, const uint16_t* x16, uint16_t* out16) {
  const std::string name = up_name(fl);
  // The lambda copies pointers, not buffers: all arrays, ntiles included, must stay valid until
  // the body has run.
  mm::launch(name.c_str(), g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint32_t cols = d.grid.x, rows_y = d.grid.y;
    const Q4Rows wr{w.codes, w.scales, w.codebook, w.stride, 32, uint64_t(K)};
    mm::parallel_for(0, uint64_t(cols) * rows_y, 1, [&](uint64_t lo, uint64_t hi) {
      // Scratch is kept per thread between chunks and launches, and resize does not clear old
      // values. Each block must therefore fill the rows of wt and xt it goes on to read.
      static thread_local std::vector<float> wt, xt, ct;
      wt.resize(256 * size_t(K));
      xt.resize(kRowsPerPass * size_t(K));
      ct.resize(kRowsPerPass * 256);
      for (uint64_t blk = lo; blk < hi; ++blk) {
        const uint32_t c = uint32_t(blk % cols), y = uint32_t(blk / cols);
        Span sp;
        if (!span_of(y, fl.tiled ? tiles : nullptr, ntiles, eoff, sp)) continue;
        // The last column block may be short: with F = 300, c = 2 gives j0 = 256 and nj = 44, and
        // c = 3 goes negative and is skipped.
        const int j0 = 128 * int(c), nj = std::min(128, F - j0);
        if (nj <= 0) continue;
        // Gate rows j0.. then the matching up rows F + j0.. of the expert.
        const uint64_t base = uint64_t(sp.expert) * uint64_t(N);
        wr.decode(base + uint64_t(j0), nj, wt.data());
        // Up rows are packed straight after the nj gate rows, not at a fixed 128, which is why the
        // SwiGLU below pairs cr[j] with cr[nj + j].
        wr.decode(base + uint64_t(F + j0), nj, wt.data() + size_t(nj) * K);
        for (int p0 = 0; p0 < sp.count; p0 += kRowsPerPass) {
          const int m = std::min(kRowsPerPass, sp.count - p0);
          for (int i = 0; i < m; ++i) {
            const uint64_t row = uint64_t(tokidx[sp.first + p0 + i]);
            float* dst = xt.data() + size_t(i) * K;
            if (fl.bf16_in)
              for (int k = 0; k < K; ++k) dst[k] = bf16_to_f32(x16[row * uint64_t(K) + uint64_t(k)]);
            else
              std::memcpy(dst, x + row * uint64_t(K), sizeof(float) * size_t(K));
          }
          mm::tile_dot(xt.data(), m, wt.data(), 2 * nj, K, ct.data(), 256, false, m);
          for (int i = 0; i < m; ++i) {
            const uint64_t o = uint64_t(sp.first + p0 + i) * uint64_t(F) + uint64_t(j0);
            const float* cr = ct.data() + size_t(i) * 256;
            for (int j = 0; j < nj; ++j) {
              const float h = moeimpl::silu_f32(cr[j]) * cr[nj + j];
              // One flag picks both ends: bf16 input reads x16 and writes out16, otherwise x and
              // out are used.
              if (fl.bf16_in)
                out16[o + uint64_t(j)] = f32_to_bf16(h);
              else
                out[o + uint64_t(j)] = h;
            }
          }
        }
      }
    });
  });
}

// N is both the output width and the weight rows per expert. Atomic mode adds weighted rows into
// out by token and never clears it, so out must hold its starting values beforehand. The other
// modes store one row per position: f32 pairs already weighted, bf16 pairs unweighted.
void k_moe_w4_down_launch(Dim3 g, Dim3 b, size_t sh, Stream s, MoeW4DownFlags fl, const ExpertQ4& w,
                          const float* hid, const int* tokidx, const float* pweight, const int* eoff, float* out,
                          int N, int K, const MoeTile* tiles, const int* ntiles, const uint16_t* hid16) {
  const std::string name = down_name(fl);
  mm::launch(name.c_str(), g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint32_t cols = d.grid.x, rows_y = d.grid.y;
    const Q4Rows wr{w.codes, w.scales, w.codebook, w.stride, 32, uint64_t(K)};
    // Atomic members add into rows shared across experts: each worker owns a
    // column block and walks the grid rows in order (one order the device's
    // atomics may take), so no two workers touch one value.
    const uint64_t units = fl.atomic ? cols : uint64_t(cols) * rows_y;
    mm::parallel_for(0, units, 1, [&](uint64_t lo, uint64_t hi) {
      static thread_local std::vector<float> wt, xt, ct;
      wt.resize(128 * size_t(K));
      xt.resize(kRowsPerPass * size_t(K));
      ct.resize(kRowsPerPass * 128);
      auto block = [&](uint32_t c, uint32_t y) {
        Span sp;
        if (!span_of(y, fl.tiled ? tiles : nullptr, ntiles, eoff, sp)) return;
        const int o0 = 128 * int(c), no = std::min(128, N - o0);
        if (no <= 0) return;
        wr.decode(uint64_t(sp.expert) * uint64_t(N) + uint64_t(o0), no, wt.data());
        for (int p0 = 0; p0 < sp.count; p0 += kRowsPerPass) {
          const int m = std::min(kRowsPerPass, sp.count - p0);
          for (int i = 0; i < m; ++i) {
            const uint64_t pos = uint64_t(sp.first + p0 + i);
            float* dst = xt.data() + size_t(i) * K;
            if (fl.bf16_in)
              for (int k = 0; k < K; ++k) dst[k] = bf16_to_f32(hid16[pos * uint64_t(K) + uint64_t(k)]);
            else
              std::memcpy(dst, hid + pos * uint64_t(K), sizeof(float) * size_t(K));
          }
          mm::tile_dot(xt.data(), m, wt.data(), no, K, ct.data(), 128, false, m);
          for (int i = 0; i < m; ++i) {
            const uint64_t pos = uint64_t(sp.first + p0 + i);
            const float* cr = ct.data() + size_t(i) * 128;
            // Loaded in every mode, so pweight must cover pos even for bf16 pairs, which ignore
            // the value.
            const float pw = pweight[pos];
            // Tested first, so atomic wins if pairs_bf16 is also set.
            if (fl.atomic) {
              float* dst = out + uint64_t(tokidx[pos]) * uint64_t(N) + uint64_t(o0);
              for (int j = 0; j < no; ++j) dst[j] = dst[j] + pw * cr[j];
            } else if (fl.pairs_bf16) {
              // out really holds 16-bit values here, so the offset is applied after the cast to
              // count in those elements.
              uint16_t* dst = reinterpret_cast<uint16_t*>(out) + pos * uint64_t(N) + uint64_t(o0);
              for (int j = 0; j < no; ++j) dst[j] = f32_to_bf16(cr[j]);
            } else {
              float* dst = out + pos * uint64_t(N) + uint64_t(o0);
              for (int j = 0; j < no; ++j) dst[j] = pw * cr[j];
            }
          }
        }
      };
      for (uint64_t u = lo; u < hi; ++u) {
        // In atomic mode u is a column block, otherwise a flat block index: with cols = 4, u = 9
        // is column 1 of row 2.
        if (fl.atomic)
          for (uint32_t y = 0; y < rows_y; ++y) block(uint32_t(u), y);
        else
          block(uint32_t(u % cols), uint32_t(u / cols));
      }
    });
  });
}

// Sums K pair rows per output row without weights, so it suits pairs that were weighted when
// stored.
void k_moe_reduce_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* pairs, const int* pairids, float* out,
                         int P, int K, int H) {
  mm::launch("k_moe_reduce", g, b, sh, s, [=](const platform::LaunchDims& d) {
    // Grid times block can overshoot the output, so the flat range is cut at P x H.
    const uint64_t reach = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(P) * uint64_t(H));
    mm::parallel_for(0, reach, 4096, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        // With H = 4, element 9 is row 2, column 1; for K = 10 it reads pair ids 20 to 29.
        const uint64_t r = i / uint64_t(H), c = i % uint64_t(H);
        float acc = 0.0f;
        for (int j = 0; j < K; ++j) acc += pairs[uint64_t(pairids[r * uint64_t(K) + uint64_t(j)]) * uint64_t(H) + c];
        out[i] = acc;
      }
    });
  });
}

// Same unweighted sum with ten slots fixed, split by rows. Columns past grid.x x block.x are left
// unwritten, so the grid has to span H for full rows.
void k_moe_reduce_fast10_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* pairs, const int* pairids,
                                float* out, int P, int H) {
  mm::launch("k_moe_reduce_fast<10>", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t rows = std::min<uint64_t>(d.grid.y, uint64_t(P));
    const uint64_t width = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(H));
    mm::parallel_for(0, rows, 1, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r) {
        const int* pid = pairids + r * 10;
        float* o = out + r * uint64_t(H);
        for (uint64_t c = 0; c < width; ++c) {
          float acc = 0.0f;
          for (int j = 0; j < 10; ++j) acc += pairs[uint64_t(pid[j]) * uint64_t(H) + c];
          o[c] = acc;
        }
      }
    });
  });
}

// Counterpart of the down kernel's bf16 pairs: the router weight left out there is applied here,
// once.
void k_moe_reduce_pw_bf16_10_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* pairs, const int* pairids,
                                    const float* pweight, float* out, int P, int H) {
  mm::launch("k_moe_reduce_pw_bf16<10>", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t rows = std::min<uint64_t>(d.grid.y, uint64_t(P));
    const uint64_t width = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(H));
    mm::parallel_for(0, rows, 1, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r) {
        const int* pid = pairids + r * 10;
        float* o = out + r * uint64_t(H);
        for (uint64_t c = 0; c < width; ++c) {
          float acc = 0.0f;
          // The weight is indexed by pair id, not by slot, because pweight follows the same
          // position order as the pair rows.
          for (int j = 0; j < 10; ++j)
            acc += pweight[pid[j]] * bf16_to_f32(pairs[uint64_t(pid[j]) * uint64_t(H) + c]);
          o[c] = acc;
        }
      }
    });
  });
}

}  // namespace tolvex

// k_moe_lut<100, down, 64, 0, f16 or f32, 0, 0>: block (c, t) computes output
// columns 128c .. 128c+127 for the rows of tile t. The weight value is
// codebook[code] x scale in f32; activations are f16 (widened exactly); sums
// are f32.
#include <cstring>
#include <string>
#include <vector>

#include "matmul/f16.h"
#include "matmul/launch_glue.h"
#include "matmul/tile_dot.h"
#include "matmul/lut_tiles.h"
#include "weights/scalar.h"

namespace moelut {

using tolvex::MoeTile;

// Checks what the decode relies on before anything is launched: alignment, a codebook, and scale
// rows wide enough for K columns. The second code and scale pair is looked at only when up is set,
// and every format other than 101 takes the lower set of rules.
bool moe_lut_ok(int format, const LutW& w, bool up, int K) {
  auto al16 = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; };
  auto even = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % 2 == 0; };
  if (format == 101) {
    if (K % 128 || !w.codebook || !al16(w.codes0) || !even(w.scales0)) return false;
    if (up && (!al16(w.codes1) || !even(w.scales1))) return false;
    return w.stride == K / 64;
  }
  if (K % 64 || !al16(w.codes0) || !w.codebook || !al16(w.scales0)) return false;
  if (up && (!al16(w.codes1) || !al16(w.scales1))) return false;
  // The decode reads one 2-byte scale per 32 columns, and rows are padded to 16 bytes: K = 1344
  // uses 84 bytes, so the stride must be at least 16 x 6 = 96.
  return w.stride % 16 == 0 && w.stride >= 16 * ((K + 255) / 256);
}

namespace {

template <bool F16OUT>
void lut_down_64(tolvex::mm::Dim3 g, tolvex::mm::Dim3 b, size_t sh, hipStream_t st, LutW w,
                 const uint16_t* x, const MoeTile* tiles, const int32_t* ntiles, void* out, int N,
                 int K) {
  static const std::string name =
      std::string("k_moe_lut<100, down, 64, 0, ") + (F16OUT ? "f16" : "f32") + ", 0, 0>";
  tolvex::mm::launch(name.c_str(), g, b, sh, st, [=] {
    const int nt = *ntiles;  // device word, read when the kernel runs
    // A negative count means no tiles, and a count above the grid is cut to g.y, so tiles[] is not
    // read past maxtiles.
    const uint64_t cols = g.x, ntl = std::min<uint64_t>(g.y, uint64_t(nt > 0 ? nt : 0));
    tolvex::mm::parallel_for(0, cols * ntl, 1, [=](uint64_t lo, uint64_t hi) {
      // Scratch per worker thread that keeps its capacity between blocks; the parts in use are
      // rewritten for each block.
      static thread_local std::vector<float> wt, xt, ct;
      wt.resize(128 * size_t(K));
      xt.resize(64 * size_t(K));
      ct.resize(64 * 128);
      const float* cb = w.codebook;
      for (uint64_t blk = lo; blk < hi; ++blk) {
        // With cols = 3, block 7 is column block 1 of tile 2.
        const uint64_t c = blk % cols, t = blk / cols;
        const MoeTile tile = tiles[t];
        if (tile.count <= 0) continue;
        // xt and ct have room for 64 rows, so a larger count is cut here.
        const int rows = tile.count > 64 ? 64 : tile.count;
        // Decode the block's 128 weight rows of this expert.
        for (int n = 0; n < 128; ++n) {
          // Experts are stacked w.rows weight rows apart, and one row index serves both the codes
          // (K / 2 bytes a row) and the scales (w.stride bytes a row).
          const uint64_t row = uint64_t(tile.expert) * uint64_t(w.rows) + 128 * c + n;
          const uint8_t* cr = w.codes0 + row * uint64_t(K / 2);
          const uint8_t* sr = w.scales0 + row * uint64_t(w.stride);
          float* dst = wt.data() + size_t(n) * K;
          for (int gi = 0; gi < K / 32; ++gi) {
            uint16_t hs;
            std::memcpy(&hs, sr + 2 * gi, 2);
            const float s = tolvex::half_to_f32(hs);
            for (int j = 0; j < 16; ++j) {
              const uint8_t by = cr[16 * gi + j];
              // The low nibble is the even column and the high nibble the odd one: byte 0x3A gives
              // cb[10], then cb[3], both times the group's scale.
              dst[32 * gi + 2 * j] = cb[by & 15] * s;
              dst[32 * gi + 2 * j + 1] = cb[by >> 4] * s;
            }
          }
        }
        for (int r = 0; r < rows; ++r) {
          const uint16_t* xr = x + uint64_t(tile.first + r) * uint64_t(K);
          float* dst = xt.data() + size_t(r) * K;
          for (int k = 0; k < K; ++k) dst[k] = tolvex::half_to_f32(xr[k]);
        }
        tolvex::mm::tile_dot(xt.data(), rows, wt.data(), 128, K, ct.data(), 128, false, rows);
        for (int r = 0; r < rows; ++r) {
          // Output rows keep the input's row numbers, so tiles must not share rows or their blocks
          // would write the same elements.
          const uint64_t o = uint64_t(tile.first + r) * uint64_t(N) + 128 * c;
          if (F16OUT) {
            uint16_t* oh = static_cast<uint16_t*>(out) + o;
            for (int n = 0; n < 128; ++n) oh[n] = tolvex::mm::f32_to_f16(ct[size_t(r) * 128 + n]);
          } else {
            std::memcpy(static_cast<float*>(out) + o, ct.data() + size_t(r) * 128, 128 * sizeof(float));
          }
        }
      }
    });
  });
}

}  // namespace

// False means nothing was launched and out is untouched, so the caller can take another route. N
// must be a multiple of 128 because a block always writes 128 whole columns.
bool moe_lut_launch(int format, const LutW& w, const uint16_t* x, const MoeTile* tiles,
                    const int32_t* ntiles, int maxtiles, void* out, int N, int K,
                    hipStream_t stream, bool out_f16) {
  if (N % 128 != 0) return false;
  if (!moe_lut_ok(format, w, false, K)) return false;
  // Format 101 (i4r experts) belongs to the expert code; only format 100 is built here.
  if (format == 101) return false;
  const tolvex::mm::Dim3 g(uint32_t(N / 128), uint32_t(maxtiles > 0 ? maxtiles : 0)), b(256);
  if (out_f16)
    lut_down_64<true>(g, b, 0, stream, w, x, tiles, ntiles, out, N, K);
  else
    lut_down_64<false>(g, b, 0, stream, w, x, tiles, ntiles, out, N, K);
  return true;
}

}  // namespace moelut

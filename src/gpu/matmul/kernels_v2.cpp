// Products of the two v2 formats.
//
//   k_ht_gemv<P, T>          ht: block (q, s) = 128 output rows x the column tiles of
//                            split s; with several splits the partial sums meet in
//                            the split-K scratch and the last block of a row tile
//                            (atomic counter) reduces them in split order.
//   k_q6g64_gemv<P, T, L>    q6g64 single pass, L = 8, 32 or 256 lanes a row.
//   k_q6g64_gemv_sk<P, T>    q6g64 split-K partials, 2,048 columns a split,
//   k_q6g64_skred<P>         and their reduction in split order.
//
// The ht product never forms W: for a row tile it accumulates
// acc = sum over column tiles of T_tile (H (su x)) in column order, then
// y = (sv 2^-7) H acc, which is W x with W = sv (H T H) su / 128.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "matmul/ht.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "matmul/rowdot.h"

namespace tolvex {

using mm::Dim3;
using mm::launch;
using mm::Stream;

namespace {

// Rounds up: cdiv(100, 32) = 4, so a partly filled last block still gets a place in the grid.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// z = H (su x) for every column tile and input row, at z[(tc P + p) 128 + j]:
// the same for every row tile, so formed once per launch.
template <class XT>
void ht_prepare_z(const float* su, const XT* x, uint64_t ldx, int K, int P, float* z) {
  // One work item is one 128-vector. The P vectors of a column tile lie next to each other in z,
  // so ht_block can hand ht_tile_accum a single pointer per tile.
  mm::parallel_for(0, uint64_t(K / 128) * P, 8, [=](uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
      const uint64_t tc = i / P, p = i % P;
      const XT* xp = x + p * ldx + tc * 128;
      float* zp = z + i * 128;
      for (int j = 0; j < 128; ++j) zp[j] = su[tc * 128 + j] * mm::x_at(xp, j);
      // The transform runs in place and must follow the su scaling, since W applies su to x before
      // H.
      mm::fwht128(zp);
    }
  });
}

// Computes one (q, s) block: accumulates its column tiles in the transformed domain, then either
// finishes the rows itself (S = 1) or parks its partial sum and lets the last arriving block of
// row tile q finish them.
void ht_block(const uint8_t* data, const float* sv, const float* zall, float* y, uint64_t ldy,
              int K, int n, int tps, int q, int s, int S, int Q, int P, float* scratch,
              int32_t* counters) {
  const int T = K / 128;
  // The last split may be short: T = 32 and tps = 7 give splits of 7, 7, 7, 7 and 4 tiles.
  const int t0 = s * tps, t1 = std::min(T, t0 + tps);
  // Sized for P up to 8, the limit ht_gemv_splitk enforces; a larger P would overrun it.
  alignas(64) float acc[8 * 128];
  std::memset(acc, 0, sizeof(float) * 128 * P);
  for (int tc = t0; tc < t1; ++tc) {
    // Tiles are stored row tile by row tile, 8192 bytes each, which is half a byte per entry of a
    // 128 x 128 tile.
    const uint8_t* tile = data + (uint64_t(q) * T + tc) * 8192;
    mm::ht_tile_accum(tile, zall + uint64_t(tc) * P * 128, acc, P);
  }
  if (S >= 2) {
    // Each (s, q) pair owns its own slot of 128 P floats, so blocks store partial sums without
    // locking.
    float* mine = scratch + (uint64_t(s) * Q + q) * 128 * P;
    std::memcpy(mine, acc, sizeof(float) * 128 * P);
    std::atomic_ref<int32_t> ctr(counters[q]);
    // fetch_add returns the count before this block, so just one block sees S - 1. The
    // acquire-release order makes the partial sums stored by the other blocks visible to it.
    if (ctr.fetch_add(1, std::memory_order_acq_rel) != S - 1) return;
    // The last block of the row tile: partial sums in split order.
    std::memcpy(acc, scratch + uint64_t(q) * 128 * P, sizeof(float) * 128 * P);
    // Adding by split number rather than by arrival keeps the float result the same whichever
    // block comes last.
    for (int ss = 1; ss < S; ++ss) {
      const float* part = scratch + (uint64_t(ss) * Q + q) * 128 * P;
      for (int i = 0; i < 128 * P; ++i) acc[i] += part[i];
    }
    // Leaves the counter at zero for the next launch; a counter that starts at any other value
    // would pick the wrong block as the last one.
    ctr.exchange(0, std::memory_order_acq_rel);
  }
  for (int p = 0; p < P; ++p) {
    float* a = acc + p * 128;
    // H is applied once to the full sum, which is valid because it is linear, and saves a
    // transform per split.
    mm::fwht128(a);
    for (int i = 0; i < 128; ++i) {
      const int r = q * 128 + i;
      // The last row tile can reach past n: with n = 300, tile 2 covers rows 256 to 383 and stops
      // at i = 44, so neither sv nor y is touched beyond row 299.
      if (r >= n) break;
      const float scale = sv[r] * 0x1p-7f;
      y[uint64_t(p) * ldy + r] = scale * a[i];
    }
  }
}

}  // namespace

// Prepares z once, then runs the Q x S blocks in any order; the counters make the result
// independent of that order. scratch and counters are used only when S is at least 2.
template <int P, class XT>
void k_ht_gemv_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data, const float* su,
                      const float* sv, const XT* x, uint64_t ldx, float* y, uint64_t ldy,
                      int padded_rows, int K, int n, int tps, int tiles_per_stage, float* scratch,
                      int32_t* counters) {
  (void)padded_rows;
  (void)tiles_per_stage;
  static const std::string name = std::string("k_ht_gemv<") + std::to_string(P) +
                                  (sizeof(XT) == 2 ? ", u16>" : ", float>");
  launch(name.c_str(), g, b, sh, st, [=] {
    const int Q = int(g.x), S = int(g.y);
    // Grow-only, per body thread: no allocation once the largest shape was seen.
    static thread_local std::vector<float> zbuf;
    zbuf.resize(uint64_t(K / 128) * P * 128);
    // zbuf is thread_local, so naming it inside the worker lambda would reach each worker's own
    // vector. The pointer taken here gives all workers the z filled by this thread.
    float* z = zbuf.data();
    ht_prepare_z(su, x, ldx, K, P, z);
    // Blocks run along q first: with Q = 3 and S = 2, block 4 is row tile 1 of split 1.
    mm::parallel_grabs(uint64_t(Q) * S, 1, [=](uint64_t bb, uint64_t e) {
      for (uint64_t i = bb; i < e; ++i)
        ht_block(data, sv, z, y, ldy, K, n, tps, int(i % Q), int(i / Q), S, Q, P, scratch,
                 counters);
    });
  });
}

namespace {
// Turns the run-time element type of x into the template argument; x must really hold bf16 words
// when xb is set and floats otherwise.
template <int P>
void ht_dispatch(bool xb, Dim3 g, Dim3 b, size_t sh, Stream st, const WeightView& w,
                 const void* x, uint64_t ldx, float* y, uint64_t ldy, int padded, int K, int n,
                 int tps, int stage, float* scratch, int32_t* counters) {
  if (xb)
    k_ht_gemv_launch<P>(g, b, sh, st, w.data, w.su, w.sv, static_cast<const uint16_t*>(x), ldx, y,
                        ldy, padded, K, n, tps, stage, scratch, counters);
  else
    k_ht_gemv_launch<P>(g, b, sh, st, w.data, w.su, w.sv, static_cast<const float*>(x), ldx, y,
                        ldy, padded, K, n, tps, stage, scratch, counters);
}
}  // namespace

// Picks the number of column splits, checks the scratch they need and launches the matching P
// instance. Returns false without launching for P outside 1 to 8; a zero ldx or ldy means packed
// rows of w.cols or w.rows elements.
bool ht_gemv_splitk(const ProductCtx& ctx, const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                    uint64_t ldy, int P, int n) {
  if (P < 1 || P > 8) return false;
  const int K = int(w.cols);
  if (ldx == 0) ldx = w.cols;
  if (ldy == 0) ldy = w.rows;
  const int Q = (n + 127) / 128, T = K / 128;
  // (Q + 79) / Q is 80 / Q rounded up, so few row tiles get more splits, up to one per column
  // tile: n = 2048 gives Q = 16 and 5 splits, while Q of 80 or more gives one.
  const int s0 = std::min(T, (Q + 79) / Q);
  int s = 1;
  if (s0 >= 2) {
    s = s0;
    while (s > 1 && int64_t(s) * Q * 128 * P > int64_t(kHtPartials)) s = (s + 1) / 2;
  }
  // Rounding tiles per split up can leave fewer splits than asked for, so S is counted again from
  // tps: T = 10 and s = 6 give tps = 2 and S = 5. With s itself, the sixth block would have no
  // tiles.
  const int tps = (T + s - 1) / s;
  const int S = tps ? (T + tps - 1) / tps : 1;
  const int stage = std::min(tps, 24 / P);
  const ProductScratch& sc = ctx.scratch;
  // A single split never touches the scratch, so missing buffers matter only from S = 2 on. Q is
  // limited as well because each row tile has its own counter.
  if (S >= 2 && (Q > int(kHtCounters) || int64_t(S) * Q * 128 * P > int64_t(kHtPartials) ||
                 !sc.ht_partials || !sc.ht_counters))
    throw std::runtime_error("ht gemv: split-K scratch too small");
  const size_t shmem = size_t(512) * std::max(8 * P, P * stage);
  const Dim3 g{uint32_t(Q), uint32_t(S)}, b{256};
  Stream st = ctx.stream;
  switch (P) {
#define HT_CASE(N)                                                                              \
  case N:                                                                                       \
    ht_dispatch<N>(x_bf16, g, b, shmem, st, w, x, ldx, y, ldy, Q * 128, K, n, tps, stage,       \
                   sc.ht_partials, sc.ht_counters);                                            \
    break;
    HT_CASE(1) HT_CASE(2) HT_CASE(3) HT_CASE(4) HT_CASE(5) HT_CASE(6) HT_CASE(7) HT_CASE(8)
#undef HT_CASE
  }
  return true;
}

// ---- q6g64 -------------------------------------------------------------------

namespace {

// Computes rows 0 to n - 1 over the 64-column groups g0 to g1 - 1 for P inputs. The single pass
// gives all groups and writes to ldy; a split gives its own range and writes P packed rows of n
// sums.
template <int P, class XT>
void q6_rows(const uint8_t* data, const XT* x, uint64_t ldx, float* y, uint64_t ldy, uint64_t n,
             int K, int row_bytes, int g0, int g1, bool partial_layout) {
  const mm::RowQ6g64 f{data, uint64_t(K), uint64_t(row_bytes)};
  // Grow-only, per body thread: no allocation once the largest shape was seen.
  static thread_local std::vector<float> xs;
  float* xa = mm::aligned_floats(xs, uint64_t(P) * uint64_t(K));
  // x is prepared for all K columns even for a split, because the walk gets the whole xsp together
  // with the group numbers g0 and g1.
  mm::split_x(x, ldx, P, uint64_t(K), xa);
  // Captured by value below, so the workers share this thread's buffer and not their own
  // thread_local xs.
  const float* xsp = xa;
  const uint64_t ld = partial_layout ? n : ldy;
  // The part of a row's bytes this call walks, used to size the grabs: 32 of 64 groups count as
  // half of row_bytes. The inner test avoids dividing by zero when K is below 64.
  const uint64_t piece_bytes = uint64_t(row_bytes) * uint64_t(g1 - g0) / uint64_t(K / 64 ? K / 64 : 1);
  mm::parallel_grabs(n, mm::walk_grab_rows<P>(n, piece_bytes), [&, xsp, y](uint64_t b, uint64_t e) {
    mm::walk_rows<P>(f, b, e, uint64_t(g0), uint64_t(g1), xsp, uint64_t(K),
                     [&](uint64_t r, int p, float v) { y[uint64_t(p) * ld + r] = v; });
  });
}

}  // namespace

// L sets only the kernel name and how many rows one block stands for; the sums come from the same
// q6_rows call for each L.
template <int P, class XT, int L>
void k_q6g64_gemv_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data, const XT* x,
                         uint64_t ldx, float* y, uint64_t ldy, int n, int K, int row_bytes) {
  static const std::string name = "k_q6g64_gemv<" + std::to_string(P) +
                                  (sizeof(XT) == 2 ? ", u16, " : ", float, ") +
                                  std::to_string(L) + ">";
  launch(name.c_str(), g, b, sh, st, [=] {
    const uint64_t per = L == 256 ? 1 : 256 / L;
    // The grid is rounded up to whole blocks, so the excess is cut: n = 100 with L = 8 gives 4
    // blocks of 32 rows, and 128 becomes 100.
    const uint64_t nr = std::min<uint64_t>(uint64_t(g.x) * per, uint64_t(n));
    q6_rows<P>(data, x, ldx, y, ldy, nr, K, row_bytes, 0, K / 64, false);
  });
}

template <int P, class XT>
void k_q6g64_gemv_sk_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const uint8_t* data,
                            const XT* x, uint64_t ldx, float* partial, int n, int K, int row_bytes,
                            int groups_per_split) {
  static const std::string name =
      "k_q6g64_gemv_sk<" + std::to_string(P) + (sizeof(XT) == 2 ? ", u16>" : ", float>");
  launch(name.c_str(), g, b, sh, st, [=] {
    const int G = K / 64;
    // The grid must cover all n rows. q6_rows uses nr as the row length of the partial layout
    // while the reduction uses n, so the two must be equal.
    const uint64_t nr = std::min<uint64_t>(uint64_t(g.x) * 8, uint64_t(n));
    for (unsigned s = 0; s < g.y; ++s) {
      // K = 5120 has 80 groups; at 32 a split the ranges are 0 to 32, 32 to 64 and 64 to 80.
      const int g0 = int(s) * groups_per_split, g1 = std::min(G, g0 + groups_per_split);
      q6_rows<P>(data, x, ldx, partial + uint64_t(s) * P * n, 0, nr, K, row_bytes, g0, g1, true);
    }
  });
}

// Must run after the partials are complete, with the same P, n and number of splits, since those
// fix the layout [split][input][row] that it reads.
template <int P>
void k_q6g64_skred_launch(Dim3 g, Dim3 b, size_t sh, Stream st, const float* partial, float* y,
                          uint64_t ldy, int n, int splits) {
  static const std::string name = "k_q6g64_skred<" + std::to_string(P) + ">";
  launch(name.c_str(), g, b, sh, st, [=] {
    const uint64_t total = std::min<uint64_t>(uint64_t(g.x) * b.x, uint64_t(P) * n);
    mm::parallel_for(0, total, 4096, [=](uint64_t bb, uint64_t e) {
      for (uint64_t t = bb; t < e; ++t) {
        // t runs over all P x n outputs: with n = 2048, t = 5000 is input 2, row 904.
        const uint64_t p = t / n, r = t - p * n;
        float sum = partial[(0 * P + p) * n + r];
        for (int s = 1; s < splits; ++s) sum += partial[(uint64_t(s) * P + p) * n + r];
        y[p * ldy + r] = sum;
      }
    });
  });
}

namespace {

// Chooses the kernel by shape, first match wins: 8 lanes for narrow rows, split-K for several
// inputs on wide but short matrices, 256 lanes for very wide rows if switched on, and 32 lanes for
// the rest.
template <int P, class XT>
void q6_route(const ProductCtx& ctx, const WeightView& w, const XT* x, uint64_t ldx, float* y, uint64_t ldy,
              int n) {
  const Stream st = ctx.stream;
  const int K = int(w.cols), rb = int(w.aux);
  const Dim3 b(256);
  if (K <= 1023) {
    k_q6g64_gemv_launch<P, XT, 8>(Dim3(uint32_t(cdiv(n, 32))), b, 0, st, w.data, x, ldx, y, ldy,
                                  n, K, rb);
    return;
  }
  if (P >= 2 && K >= 4096 && n <= 2048 && ctx.psw.q6g_splitk) {
    const int splits = (K + 2047) / 2048;
    float* scratch = ctx.scratch.q6_partials;
    // K is a multiple of 64 here, so this limit admits K up to 32768, which is 16 splits. There is
    // no fallback: a wider K or a missing scratch stops the process.
    if (K > 32831 || !scratch) {
      std::fprintf(stderr, "q6g64 split-K scratch missing (ns=%d)\n", splits);
      std::abort();
    }
    // 32 groups of 64 columns are the 2048 columns used to count splits; the two must change
    // together. The scratch receives splits x P x n floats.
    k_q6g64_gemv_sk_launch<P>(Dim3(uint32_t(cdiv(n, 8)), uint32_t(splits)), b, 0, st, w.data, x,
                              ldx, scratch, n, K, rb, 32);
    // Queued on the same stream, so it starts only after the partials it reads are written.
    k_q6g64_skred_launch<P>(Dim3(uint32_t(cdiv(uint64_t(P) * n, 256))), b, 0, st, scratch, y, ldy,
                            n, splits);
    return;
  }
  if (K >= 8192 && ctx.psw.q6g_row256) {
    k_q6g64_gemv_launch<P, XT, 256>(Dim3(uint32_t(n)), b, 32 * P, st, w.data, x, ldx, y, ldy, n,
                                    K, rb);
    return;
  }
  k_q6g64_gemv_launch<P, XT, 32>(Dim3(uint32_t(cdiv(n, 8))), b, 0, st, w.data, x, ldx, y, ldy, n,
                                 K, rb);
}

template <int P>
void q6_route_x(const ProductCtx& ctx, const WeightView& w, const void* x, bool xb, uint64_t ldx, float* y,
                uint64_t ldy, int n) {
  if (xb)
    q6_route<P>(ctx, w, static_cast<const uint16_t*>(x), ldx, y, ldy, n);
  else
    q6_route<P>(ctx, w, static_cast<const float*>(x), ldx, y, ldy, n);
}

}  // namespace

// Returns false without launching when the columns do not fill whole groups of 64 or P is outside
// 1 to 8. Zero ldx and ldy mean packed rows, and the switch turns P into the template argument the
// kernels need.
bool q6g64_gemv(const ProductCtx& ctx, const WeightView& w, const void* x, bool x_bf16, uint64_t ldx, float* y,
                uint64_t ldy, int P, int n) {
  if (w.cols % 64 != 0 || P < 1 || P > 8) return false;
  if (ldx == 0) ldx = w.cols;
  if (ldy == 0) ldy = w.rows;
  switch (P) {
    case 1: q6_route_x<1>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 2: q6_route_x<2>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 3: q6_route_x<3>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 4: q6_route_x<4>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 5: q6_route_x<5>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 6: q6_route_x<6>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 7: q6_route_x<7>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
    case 8: q6_route_x<8>(ctx, w, x, x_bf16, ldx, y, ldy, n); break;
  }
  return true;
}

}  // namespace tolvex

// Indexer kernels (math and selector routes in attention/indexer.h).
#include <algorithm>
#include <functional>
#include <vector>

#include "attention/attn_math.h"
#include "attention/indexer.h"
#include "matmul/f16.h"
#include "platform/thread_pool.h"

namespace tolvex {

using attn::complete_groups;
using attn::group_score;
using attn::ik_phys;
using attn::score_key;

// ---------------------------------------------------------------- routes

IndexSelector index_select_route(int64_t n, bool oldsel) {
  // The radix window is tested before the tile bounds and overrides them inside its range. Counts
  // outside it, and every count when oldsel is set, go to the first tile bound they fit, so the
  // order of these tests matters.
  if (!oldsel && n >= kIndexSelRadixMin && n <= kIndexSelRadixMax) return IndexSelector::Radix;
  if (n <= kIndexSelTile4Max) return IndexSelector::Tile4;
  if (n <= kIndexSelTile8Max) return IndexSelector::Tile8;
  return IndexSelector::Tile16;
}

// Candidate count used only to choose a route; select_rows works out the real count per row. The
// last row sits at position base + rows - 1, so base 10 with 3 rows ends at position 12, and 13 /
// 4 gives 3 full groups. A device position is not read here, so ncand stands in as the upper
// bound.
int64_t index_select_count(int64_t ncand, int base, int rows, bool devpos) {
  if (devpos) return ncand;
  return std::min<int64_t>(ncand, std::max<int64_t>(int64_t(base) + rows, 0) / 4);
}

const char* index_selector_name(IndexSelector s) {
  switch (s) {
    case IndexSelector::Radix: return "k_index_select_rs<false, float>";
    case IndexSelector::Tile4: return "k_index_select<4, false>";
    case IndexSelector::Tile8: return "k_index_select<8, false>";
    case IndexSelector::Tile16: return "k_index_select<16, false>";
  }
  return "?";
}

// ---------------------------------------------------------------- query, append, scores

void k_index_q_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                      const float* qnorm_w, float* q, int rows, int dim, int rot_dims, float eps, const int* pos,
                      int base, const int* rdelta, uint16_t* q16, const RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int nrows = std::min<int>(rows, int(d.grid.x));
    const int heads = int(d.grid.y);
    // pos replaces base when given, while rdelta adds to either. Both pointers are read inside the
    // kernel body, so the values used are those in memory when it runs.
    const int first = (pos ? *pos : base) + (rdelta ? *rdelta : 0);
    // An input row holds one slice more than there are heads; k_index_append_launch takes that
    // last slice for the keys. The output drops it: 4 heads of dim 8 read with stride 40 and write
    // with stride 32.
    const int64_t in_stride = int64_t(heads + 1) * dim;
    const int64_t out_stride = int64_t(heads) * dim;
    // One job is one head of one row, so with 4 heads job 9 is row 2, head 1, and jobs write
    // disjoint slices of q.
    parallel_for(0, int64_t(nrows) * heads, 4, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t r = job / heads, h = job % heads;
        float* dst = q + r * out_stride + h * dim;
        attn::zc_norm(proj + r * in_stride + h * dim, qnorm_w, dst, dim, eps);
        attn::rotate_head(dst, rot_dims, first + int(r), tab);
        // The half-precision copy is taken from dst after both the norm and the in-place rotation,
        // so it has to stay last.
        if (q16)
          for (int i = 0; i < dim; ++i) q16[r * out_stride + h * dim + i] = mm::f32_to_f16(dst[i]);
      }
    });
  });
}

// Stores one position's key slice per call in a four-slot buffer and writes a key only when the
// fourth slot fills. The mean reads all four slots, so the three preceding positions must already
// have been appended to the same raw buffer.
void k_index_append_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                           const float* knorm_w, float* raw, float* keys, const int* pos, float eps,
                           const int* rdelta, const int32_t* ptab, uint16_t* keys16, int heads, int dim,
                           int rot_dims, const RopeTable* tab) {
  platform::launch_kernel(grid, block, shmem, stream, [=] {
    const int p = *pos;
    // Position 14 lands in slot 2 and returns early; position 15 lands in slot 3 and closes group
    // 3, which covers positions 12 to 15.
    const int slot = p & 3;
    const float* slice = proj + int64_t(heads) * dim;
    std::copy(slice, slice + dim, raw + int64_t(slot) * dim);
    if (slot != 3) return;
    // The group is complete: its key is the mean of its four normalised,
    // rotated slices, each at its own position, summed in slot order.
    const int g = p / 4;
    // The delta shifts only the rotation positions; the slot and the group still come from the
    // unshifted position.
    const int delta = rdelta ? *rdelta : 0;
    float* key = keys + ik_phys(g, ptab) * dim;
    thread_local std::vector<float> t;
    t.resize(size_t(dim));
    // Slot 0 is written straight into the key, which then serves as the accumulator and needs no
    // zeroing. Until the scaling by 0.25 below, the key row holds a partial sum.
    attn::zc_norm(raw, knorm_w, key, dim, eps);
    attn::rotate_head(key, rot_dims, 4 * g + delta, tab);
    for (int j = 1; j < 4; ++j) {
      attn::zc_norm(raw + int64_t(j) * dim, knorm_w, t.data(), dim, eps);
      attn::rotate_head(t.data(), rot_dims, 4 * g + j + delta, tab);
      for (int i = 0; i < dim; ++i) key[i] += t[i];
    }
    for (int i = 0; i < dim; ++i) key[i] *= 0.25f;
    // The twin uses the same physical row as the float key and is converted only once the mean is
    // final.
    if (keys16) {
      uint16_t* k16 = keys16 + ik_phys(g, ptab) * dim;
      for (int i = 0; i < dim; ++i) k16[i] = mm::f32_to_f16(key[i]);
    }
  });
}

void k_index_scores_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                           const float* keys, float* scores, int ngroups, const int* pos, const int32_t* ptab,
                           int heads, int dim) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Each block scores 4 groups; only complete groups are scored.
    const int64_t nc = std::min<int64_t>({int64_t(ngroups), complete_groups(*pos), 4 * int64_t(d.grid.x)});
    // Scores of groups at or past nc are left as they were, so a reader has to apply its own
    // completeness bound, as select_rows does.
    parallel_for(0, nc, 64, [&](int64_t b, int64_t e) {
      for (int64_t g = b; g < e; ++g) {
        const float* key = keys + ik_phys(int(g), ptab) * dim;
        for (int h = 0; h < heads; ++h)
          scores[int64_t(h) * ngroups + g] = attn::dot8(q + int64_t(h) * dim, key, dim);
      }
    });
  });
}

// ---------------------------------------------------------------- selection

namespace {

// Runs `pick` for every row of the launch that has more candidates than topk;
// rows with at most topk candidates take them all. Unused slots hold -1.
template <class Pick>
void select_rows(const platform::LaunchDims& d, const float* scores, int ncand, int32_t* out, int base,
                 const int* devpos, int heads, int topk, const Pick& pick) {
  const int64_t rows = d.grid.x;
  // Here the device position is added to base, unlike in k_index_q_launch, where it replaces base.
  const int64_t first = int64_t(base) + (devpos ? *devpos : 0);
  parallel_for(0, rows, 1, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      // Each row is one position further on, so a later row may see more complete groups than an
      // earlier one in the same launch.
      const int64_t nc = std::min<int64_t>(ncand, complete_groups(first + r));
      int32_t* o = out + r * topk;
      int64_t n = 0;
      if (nc <= topk) {
        for (; n < nc; ++n) o[n] = int32_t(n);
      } else {
        // Rows are spaced by the full ncand, not by nc, because each row's block is heads x ncand
        // however few groups are complete.
        n = pick(scores + r * heads * int64_t(ncand), nc, o);
      }
      for (; n < topk; ++n) o[n] = -1;
    }
  });
}

// Radix select over the group scores' keys.
int64_t radix_pick(const float* raw, int64_t ncand, int heads, int64_t nc, int topk, int32_t* o) {
  // The heads are folded into one key per group before selection. The buffer is per thread, so
  // rows handled by different workers do not share it.
  thread_local std::vector<uint32_t> keys;
  keys.resize(size_t(nc));
  for (int64_t g = 0; g < nc; ++g) keys[g] = score_key(group_score(raw, ncand, heads, g));
  return attn::pick_radix(keys.data(), nc, topk, o);
}

// Tiled select: candidates in tiles of W x 256 merged into the running best
// topk. A rank packs the score key above the complemented id, so ranks are
// distinct and larger means better under the selection order.
template <int W>
int64_t tile_pick(const float* raw, int64_t ncand, int heads, int64_t nc, int topk, int32_t* o) {
  const int64_t tile = int64_t(W) * kIndexSelThreads;
  thread_local std::vector<uint64_t> buf;
  // At most topk survivors are carried into a tile, so topk + tile entries are enough for any nc.
  buf.resize(size_t(topk + tile));
  int64_t nb = 0;
  for (int64_t t0 = 0; t0 < nc; t0 += tile) {
    const int64_t t1 = std::min(nc, t0 + tile);
    // With equal score keys the smaller id wins: id 5 packs a low word of 0xFFFFFFFA, id 6 only
    // 0xFFFFFFF9.
    for (int64_t g = t0; g < t1; ++g)
      buf[nb++] = (uint64_t(score_key(group_score(raw, ncand, heads, g))) << 32) | (0xFFFFFFFFu - uint32_t(g));
    if (nb > topk) {
      // Only the split at topk matters here, not the order within it. As ranks are distinct, the
      // surviving set is unique, and W changes the amount of work per merge but not the result.
      std::nth_element(buf.begin(), buf.begin() + topk, buf.begin() + nb, std::greater<uint64_t>());
      nb = topk;
    }
  }
  // The cast drops the score key and the subtraction undoes the complement: 0xFFFFFFFA becomes id
  // 5 again.
  for (int64_t i = 0; i < nb; ++i) o[i] = int32_t(0xFFFFFFFFu - uint32_t(buf[i]));
  // Ids go out in ascending order, as they do in select_rows when every candidate is taken.
  std::sort(o, o + nb);
  return nb;
}

}  // namespace

void k_index_select_rs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                              int ncand, int32_t* out, int base, const int* devpos, int heads, int topk) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    select_rows(d, scores, ncand, out, base, devpos, heads, topk, [&](const float* raw, int64_t nc, int32_t* o) {
      return radix_pick(raw, ncand, heads, nc, topk, o);
    });
  });
}

template <int W>
void k_index_select_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                           int ncand, int32_t* out, int base, const int* devpos, int heads, int topk) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    select_rows(d, scores, ncand, out, base, devpos, heads, topk, [&](const float* raw, int64_t nc, int32_t* o) {
      return tile_pick<W>(raw, ncand, heads, nc, topk, o);
    });
  });
}

// The template body lives in this source file, so another width needs its own instantiation here
// as well as a route and a case in index_select_launch.
template void k_index_select_launch<4>(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*, int,
                                       const int*, int, int);
template void k_index_select_launch<8>(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*, int,
                                       const int*, int, int);
template void k_index_select_launch<16>(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*, int,
                                        const int*, int, int);

// Fills the half-precision twin from existing float keys, for the first grid.x logical groups.
// Reads and writes share the ik_phys row, matching where k_index_append_launch puts its twin;
// completeness is not checked.
void k_ik_twin_build_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* keys,
                            const int32_t* ptab, uint16_t* keys16, int dim) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    parallel_for(0, int64_t(d.grid.x), 64, [&](int64_t b, int64_t e) {
      for (int64_t g = b; g < e; ++g) {
        const int64_t at = ik_phys(int(g), ptab) * dim;
        for (int i = 0; i < dim; ++i) keys16[at + i] = mm::f32_to_f16(keys[at + i]);
      }
    });
  });
}

// ---------------------------------------------------------------- host

void index_select_launch(const float* scores, int ncand, int32_t* out, int base, int rows, const int* devpos,
                         int heads, int topk, bool oldsel, hipStream_t stream) {
  // This must come before the cast below, which would turn -1 rows into a grid of 4294967295.
  if (rows <= 0) return;
  const dim3 grid(static_cast<uint32_t>(rows)), block(kIndexSelThreads);
  // The route is fixed once for the whole launch, from the count at its last row or from ncand
  // with a device position, so rows with fewer candidates run the same kernel.
  switch (index_select_route(index_select_count(ncand, base, rows, devpos != nullptr), oldsel)) {
    case IndexSelector::Radix:
      return k_index_select_rs_launch(grid, block, 0, stream, scores, ncand, out, base, devpos, heads, topk);
    case IndexSelector::Tile4:
      return k_index_select_launch<4>(grid, block, 0, stream, scores, ncand, out, base, devpos, heads, topk);
    case IndexSelector::Tile8:
      return k_index_select_launch<8>(grid, block, 0, stream, scores, ncand, out, base, devpos, heads, topk);
    case IndexSelector::Tile16:
      return k_index_select_launch<16>(grid, block, 0, stream, scores, ncand, out, base, devpos, heads, topk);
  }
}

}  // namespace tolvex

// Top-k key indexer: per token an indexer query of `index_heads` heads and a
// key slice, one key per complete 4-token group, group scores and the
// selection of the `index_topk` best groups a sparse row attends to.
//
// Math (one rule for every path):
//  - query head h: rot_p(zc(q_h; q_layernorm)) at p = *pos + delta;
//  - group key g (formed when position 4g + 3 is processed, from the raw
//    slices kept in the layer's open-group rows):
//    K_g = 0.25 * sum_{j=0..3} rot_{4g+j}(zc(k_{4g+j}; k_layernorm)), summed
//    in j order in f32; its f16 twin is f16(K_g);
//  - raw layout: d_h(g) = q_h . K_g at (heads * r + h) * ncand + g;
//  - group score S(g) = sum over heads of max(0, d_h), in head order (a NaN
//    d_h counts 0, as fmax has it);
//  - selection: candidates g < min(ncand, (p + 1) / 4); with at most topk of
//    them all are taken; else the first topk by S descending, NaN below every
//    number, ties to the smaller g. Ids are written ascending, -1 fills the
//    unused slots.
//
// Selectors (all give the same row; `index_select_route` picks one from the
// candidate count n):
//  - `k_index_select_rs` (radix select on the score keys), for 513 <= n <= 8,192
//    unless the old selectors are forced;
//  - `k_index_select<W>` (tiles of W x 256 candidates merged into a running
//    best list): W = 4 up to 1,024 candidates, 8 up to 2,048, 16 above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

struct RopeTable;

// Candidate-count bounds of the selector routes.
constexpr int64_t kIndexSelRadixMin = 513;
constexpr int64_t kIndexSelTile4Max = 1024;
constexpr int64_t kIndexSelTile8Max = 2048;
constexpr int64_t kIndexSelRadixMax = 8192;
// Threads of one selection block; a tile of k_index_select<W> is W of them.
constexpr int kIndexSelThreads = 256;

enum class IndexSelector { Radix, Tile4, Tile8, Tile16 };

// The selector for n candidate groups (oldsel: TOLVEX_INDEX_OLDSEL was set).
IndexSelector index_select_route(int64_t n, bool oldsel);
// The n the route is chosen from: ncand with a device position word (so the
// choice of a captured one-token step never changes), else the complete
// groups after the last row, min(ncand, (base + rows) / 4).
int64_t index_select_count(int64_t ncand, int base, int rows, bool devpos);
const char* index_selector_name(IndexSelector s);

// ---------------------------------------------------------------- kernels

// Grid (rows, heads) x 128: rows of proj ((heads + 1) x dim values: the query
// heads, then the key slice) to normalised, rotated queries q (heads x dim a
// row), and their f16 copy when q16 is not null. Row r sits at position
// (pos ? *pos : base) + r, rotated at that plus *rdelta (when not null) with
// the rotary table tab.
void k_index_q_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                      const float* qnorm_w, float* q, int rows, int dim, int rot_dims, float eps, const int* pos,
                      int base, const int* rdelta, uint16_t* q16, const RopeTable* tab);

// Grid 1 x 128: the key slice of proj (after `heads` query heads) into raw
// slot *pos % 4; when that completes a group, its key into keys (and keys16
// when not null) at the group's entry (through ptab when not null), its
// slices rotated with the rotary table tab.
void k_index_append_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                           const float* knorm_w, float* raw, float* keys, const int* pos, float eps,
                           const int* rdelta, const int32_t* ptab, uint16_t* keys16, int heads, int dim,
                           int rot_dims, const RopeTable* tab);

// Grid ceil(ngroups / 4) x 128: the raw layout of one row for the complete
// groups at *pos (scores[h * ngroups + g] = q_h . K_g); other entries untouched.
void k_index_scores_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                           const float* keys, float* scores, int ngroups, const int* pos, const int32_t* ptab,
                           int heads, int dim);

// Grid rows x 256: the selection of each row into out (topk ids a row). Row r
// sits at position base + r (+ *devpos when not null).
void k_index_select_rs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                              int ncand, int32_t* out, int base, const int* devpos, int heads, int topk);
template <int W>
void k_index_select_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                           int ncand, int32_t* out, int base, const int* devpos, int heads, int topk);

// Grid ngroups x 128: f16 twins of groups 0..ngroups-1 of one section.
void k_ik_twin_build_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* keys,
                            const int32_t* ptab, uint16_t* keys16, int dim);

// ---------------------------------------------------------------- host

// Launches the selector of index_select_route for `rows` rows of the raw
// layout (heads runs of ncand a row) on the stream.
void index_select_launch(const float* scores, int ncand, int32_t* out, int base, int rows, const int* devpos,
                         int heads, int topk, bool oldsel, hipStream_t stream);

}  // namespace tolvex

// Kernels of the batched indexer and its fp32 projection (attention/index_batched.h).
#include <algorithm>
#include <functional>
#include <queue>
#include <vector>

#include "attention/attn_math.h"
#include "attention/attn_rows.h"
#include "attention/index_batched.h"
#include "attention/indexer.h"
#include "matmul/f16.h"
#include "matmul/launch_glue.h"

namespace tolvex {

using attn::complete_groups;
using attn::ik_phys;
using attn::score_key;

// ---------------------------------------------------------------- queries, keys, slices

void k_index_q_cs_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                         const float* qnorm_w, float* q, int rows, int dim, int rot_dims, float eps, const float* cs,
                         uint16_t* q16, const RopeTable* tab) {
  // Rows are clipped to grid.x and the head count is read from grid.y, so the caller's grid sets
  // both the amount of work and the strides below. A grid.y that differs from the head count proj
  // was laid out with would misplace every row after the first.
  mm::launch("k_index_q", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int nrows = std::min<int>(rows, int(d.grid.x));
    const int heads = int(d.grid.y);
    // A projection row holds heads + 1 slices of dim floats: the query slices first, then the key
    // slice that k_index_pool, k_index_ring and k_iproj_snap read. The output drops that last
    // slice, so with 4 heads, row 2, head 1 is read from slice 11 of proj and written to slice 9
    // of q.
    const int64_t in_stride = int64_t(heads + 1) * dim, out_stride = int64_t(heads) * dim;
    mm::parallel_for(0, uint64_t(nrows) * heads, 4, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t job = lo; job < hi; ++job) {
        const int64_t r = int64_t(job) / heads, h = int64_t(job) % heads;
        float* dst = q + r * out_stride + h * dim;
        attn::zc_norm(proj + r * in_stride + h * dim, qnorm_w, dst, dim, eps);
        // Rotation works in place on the normalized slice, using the row's own 2 * kRopeRowPairs
        // floats of cs. The half copy is taken after this step, so q and q16 differ only by
        // rounding.
        attn::rotate_head_cs(dst, rot_dims, cs + r * 2 * kRopeRowPairs, tab);
        if (q16)
          for (int i = 0; i < dim; ++i) q16[r * out_stride + h * dim + i] = mm::f32_to_f16(dst[i]);
      }
    });
  });
}

// Builds one key per group of four positions as the mean of four normalized and rotated slices.
// Positions below the base come from the raw ring, later ones from proj, whose row 0 is position
// B. The rows in proj must reach the end of the last group the grid asks for, since no row count
// is passed to clip against.
void k_index_pool_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj,
                         const float* knorm_w, float* keys, float eps, int base, const float* raw, const float* cs,
                         const int32_t* ptab, const int* dbase, uint16_t* keys16, const int* rdelta, int heads,
                         int dim, int rot_dims, const RopeTable* tab) {
  mm::launch("k_index_pool", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int B = dbase ? *dbase : base;
    // The first group is the one that holds position B, even when B falls inside it. With B = 10,
    // G0 is 2: positions 8 and 9 are read from ring slots 0 and 1, positions 10 and 11 from
    // projection rows 0 and 1.
    const int G0 = B / 4;
    const int delta = rdelta ? *rdelta : 0;
    const int64_t stride = int64_t(heads + 1) * dim;
    mm::parallel_for(0, d.grid.x, 4, [&](uint64_t lo, uint64_t hi) {
      // Per-worker scratch for slices 1 to 3 of a group. It outlives the launch, so it is resized
      // here in case dim has changed.
      thread_local std::vector<float> t;
      t.resize(size_t(dim));
      for (uint64_t j = lo; j < hi; ++j) {
        const int g = G0 + int(j);
        float* key = keys + ik_phys(g, ptab) * dim;
        // Slot order as the one-token append: the first slice, then += the others, then * 0.25.
        for (int s = 0; s < 4; ++s) {
          const int p = 4 * g + s;
          // Slice 0 goes straight into the key and overwrites what the slot held, so keys need not
          // be cleared beforehand.
          float* dst = s == 0 ? key : t.data();
          if (p < B) {
            attn::zc_norm(raw + int64_t(p % 4) * dim, knorm_w, dst, dim, eps);
            // The ring keeps slices as projected, so norm and rotation are redone here, at the
            // absolute position plus delta. The proj branch rotates by cs and does not apply
            // delta; any shift those rows need must already be in cs.
            attn::rotate_head(dst, rot_dims, p + delta, tab);
          } else {
            attn::zc_norm(proj + int64_t(p - B) * stride + int64_t(heads) * dim, knorm_w, dst, dim, eps);
            attn::rotate_head_cs(dst, rot_dims, cs + int64_t(p - B) * 2 * kRopeRowPairs, tab);
          }
          if (s > 0)
            for (int i = 0; i < dim; ++i) key[i] += t[i];
        }
        for (int i = 0; i < dim; ++i) key[i] *= 0.25f;
        if (keys16) {
          // The half copy uses the same physical slot as the fp32 key, so one ptab serves both
          // arrays.
          uint16_t* k16 = keys16 + ik_phys(g, ptab) * dim;
          for (int i = 0; i < dim; ++i) k16[i] = mm::f32_to_f16(key[i]);
        }
      }
    });
  });
}

// Keeps the key slices of the newest rows, at most four, for a later k_index_pool call whose base
// falls inside a group. It can overwrite slots that pooling at the current base still reads, so
// pooling for these rows has to run first.
void k_index_ring_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj, float* raw,
                         int rows, int base, const int* dbase, int heads, int dim) {
  mm::launch("k_index_ring", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int B = dbase ? *dbase : base;
    const int n = std::min<int>(int(d.grid.x), std::min(rows, 4));
    const int64_t stride = int64_t(heads + 1) * dim;
    for (int i = 0; i < n; ++i) {
      // Only the last n rows are taken, and n is at most 4, so no slot is written twice. With B =
      // 10 and 6 rows, r runs from 2 to 5, which is positions 12 to 15 and slots 0 to 3.
      const int r = rows - n + i;
      const float* src = proj + r * stride + int64_t(heads) * dim;
      std::copy(src, src + dim, raw + int64_t((B + r) % 4) * dim);
    }
  });
}

void k_iproj_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* proj, float* snap,
                         int rows, int heads, int dim) {
  mm::launch("k_iproj_snap", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Packs the key slice of each row into consecutive dim-sized rows of snap, without norm or
    // rotation.
    const int n = std::min<int>(rows, int(d.grid.x));
    const int64_t stride = int64_t(heads + 1) * dim;
    for (int i = 0; i < n; ++i) {
      const float* src = proj + i * stride + int64_t(heads) * dim;
      std::copy(src, src + dim, snap + int64_t(i) * dim);
    }
  });
}

// Copies keys from their physical slots into a dense array in logical group order, so that a
// scorer can index out by g alone. T is float or the 16-bit half pattern; the values are copied
// unchanged. The group count is grid.x itself, with no other limit.
template <class T>
static void gather(const platform::LaunchDims& d, const T* keys, const int32_t* ptab, T* out, int dim) {
  mm::parallel_for(0, d.grid.x, 64, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t g = lo; g < hi; ++g) {
      const T* src = keys + ik_phys(int(g), ptab) * dim;
      std::copy(src, src + dim, out + g * dim);
    }
  });
}

void k_ik_gather_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* keys,
                        const int32_t* ptab, float* out, int dim) {
  mm::launch("k_ik_gather", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) { gather(d, keys, ptab, out, dim); });
}

void k_ik_gather16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* keys,
                          const int32_t* ptab, uint16_t* out, int dim) {
  mm::launch("k_ik_gather16", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) { gather(d, keys, ptab, out, dim); });
}

// ---------------------------------------------------------------- fused scorers

namespace {

// S[r][g] over every group: heads dot products as attn::dot8, summed as attn::group_score.
void score_rows(const float* q, const float* keys, float* scores, int ngroups, int rows, int heads, int dim) {
  // Rows and groups are flattened into one index, so a single row with many groups can still be
  // split among workers. Each index writes only its own score, so no locking is needed.
  mm::parallel_for(0, uint64_t(rows) * ngroups, 256, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t i = lo; i < hi; ++i) {
      const int64_t r = int64_t(i) / ngroups, g = int64_t(i) % ngroups;
      float s = 0.0f;
      for (int h = 0; h < heads; ++h) {
        const float dd = attn::dot8(q + (r * heads + h) * dim, keys + g * dim, dim);
        // A head that disagrees with the group adds nothing instead of cancelling the others: dot
        // products 2, -3 and 1 give 3, not 0. A NaN also fails the comparison and counts as 0.
        s += dd > 0.0f ? dd : 0.0f;
      }
      scores[i] = s;
    }
  });
}

}  // namespace

void k_index_scores_t64_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                               const float* keys, float* scores, int ngroups, int rows, int /*first*/, int heads,
                               int dim) {
  // Both fp32 scorers run the same loop and differ here only in the launch name. The body takes no
  // launch dims, so all rows * ngroups scores are written whatever the grid is.
  mm::launch("k_index_scores_t64", grid, block, shmem, stream,
             [=] { score_rows(q, keys, scores, ngroups, rows, heads, dim); });
}

void k_index_scores_tiled_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                                 const float* keys, float* scores, int ngroups, int rows, int /*first*/, int heads,
                                 int dim) {
  mm::launch("k_index_scores_tiled", grid, block, shmem, stream,
             [=] { score_rows(q, keys, scores, ngroups, rows, heads, dim); });
}

void k_index_scores_wmma16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* q,
                                  const uint16_t* keys, uint16_t* scores, int ngroups, int rows, int /*first*/,
                                  int heads, int dim) {
  mm::launch("k_index_scores_wmma16<false>", grid, block, shmem, stream, [=] {
    mm::parallel_for(0, uint64_t(rows) * ngroups, 256, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        const int64_t r = int64_t(i) / ngroups, g = int64_t(i) % ngroups;
        float s = 0.0f;
        for (int h = 0; h < heads; ++h) {
          const uint16_t* a = q + (r * heads + h) * dim;
          const uint16_t* b = keys + g * dim;
          // Eight partial sums, one per k modulo 8, are added in a fixed tree. Float addition is
          // not associative, so changing the lane count or the order can change the low bits of a
          // score, and with them a close selection.
          float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
          for (int k = 0; k < dim; ++k) acc[k & 7] += half_to_f32(a[k]) * half_to_f32(b[k]);
          const float dd = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
          s += dd > 0.0f ? dd : 0.0f;
        }
        // The sum stays in fp32 over all heads and is rounded to half once. Scores that were
        // slightly apart can become equal here; the selectors then prefer the lower group id.
        scores[i] = mm::f32_to_f16(s);
      }
    });
  });
}

// ---------------------------------------------------------------- selectors

namespace {

// These overloads let select_scored share one body between fp32 and half scores.
inline float score_of(float s) { return s; }
inline float score_of(uint16_t s) { return half_to_f32(s); }

// A rank orders groups as the rule does: the score key above the complemented id.
inline uint64_t rank(uint32_t key, int64_t g) { return (uint64_t(key) << 32) | (0xFFFFFFFFu - uint32_t(g)); }
// Undoes the complement held in the low word. Ids 3 and 5 are stored as 0xFFFFFFFC and 0xFFFFFFFA,
// so with equal keys id 3 has the larger rank and wins the tie.
inline int32_t rank_id(uint64_t r) { return int32_t(0xFFFFFFFFu - uint32_t(r)); }

// The ways select_scored can pick the topk groups. They get the same keys and may return ids in
// different orders, which the caller evens out by sorting.
enum class Algo { Radix, TwoPass, Stream, Tile16 };

// Two passes: a 12-bit histogram of the keys finds the bucket holding the
// topk-th key; the candidates from that bucket up (at most `budget`, else the
// radix select) are ranked exactly.
int64_t pick_2p(const uint32_t* keys, int64_t nc, int topk, int budget, int32_t* o) {
  std::vector<int64_t> hist(4096, 0);
  // The top 12 bits of a key choose the bucket, so every key in a higher bucket is larger than
  // every key in a lower one.
  for (int64_t g = 0; g < nc; ++g) ++hist[keys[g] >> 20];
  int64_t acc = 0;
  int bucket = 4095;
  // Walks down from the highest bucket until at least topk keys are covered. With topk = 3 and
  // counts of 1, 0 and 5 in buckets 4095, 4094 and 4093, it stops at 4093 with acc = 6.
  for (; bucket > 0; --bucket) {
    acc += hist[bucket];
    if (acc >= topk) break;
  }
  // The loop never counts bucket 0. Ending there means all the keys are candidates, so its count
  // is added to make acc equal the number of candidates.
  if (bucket == 0) acc += hist[0];
  // Many keys sharing the top bits can push the candidate count past the budget, because a bucket
  // is taken whole.
  if (acc > budget) return attn::pick_radix(keys, nc, topk, o);
  thread_local std::vector<uint64_t> cand;
  cand.clear();
  for (int64_t g = 0; g < nc; ++g)
    if (int(keys[g] >> 20) >= bucket) cand.push_back(rank(keys[g], g));
  // Needs at least topk candidates, which holds because select_scored calls the pickers only when
  // nc > topk.
  std::partial_sort(cand.begin(), cand.begin() + topk, cand.end(), std::greater<uint64_t>());
  for (int i = 0; i < topk; ++i) o[i] = rank_id(cand[i]);
  return topk;
}

// Streaming: one pass keeping the best topk ranks in a min-heap.
int64_t pick_stream(const uint32_t* keys, int64_t nc, int topk, int32_t* o) {
  // std::greater turns the queue into a min-heap, so top() is the weakest rank kept and a newcomer
  // has to beat only that one.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> heap;
  for (int64_t g = 0; g < nc; ++g) {
    const uint64_t r = rank(keys[g], g);
    if (int(heap.size()) < topk) {
      heap.push(r);
    } else if (r > heap.top()) {
      heap.pop();
      heap.push(r);
    }
  }
  int64_t n = 0;
  while (!heap.empty()) {
    // Ids come out weakest first, not in id order.
    o[n++] = rank_id(heap.top());
    heap.pop();
  }
  return n;
}

// Tiles of 16 x 256 candidates merged into the running best topk.
int64_t pick_tile16(const uint32_t* keys, int64_t nc, int topk, int32_t* o) {
  const int64_t tile = 16 * int64_t(kIndexSelThreads);
  thread_local std::vector<uint64_t> buf;
  // Room for the topk survivors of earlier tiles plus one full tile, the most that buf can hold
  // before a cut.
  buf.resize(size_t(topk + tile));
  int64_t nb = 0;
  for (int64_t t0 = 0; t0 < nc; t0 += tile) {
    const int64_t t1 = std::min(nc, t0 + tile);
    for (int64_t g = t0; g < t1; ++g) buf[nb++] = rank(keys[g], g);
    if (nb > topk) {
      // Moves the topk largest ranks to the front in no particular order, which is enough for
      // merging. With topk = 16 and 5000 candidates, the first tile of 4096 is cut to 16, then 904
      // more make 920, cut to 16 again.
      std::nth_element(buf.begin(), buf.begin() + topk, buf.begin() + nb, std::greater<uint64_t>());
      nb = topk;
    }
  }
  for (int64_t i = 0; i < nb; ++i) o[i] = rank_id(buf[i]);
  return nb;
}

template <class S>
void select_scored(const platform::LaunchDims& d, const S* scores, int ngroups, int32_t* out, int first, int topk,
                   Algo algo, int budget) {
  mm::parallel_for(0, d.grid.x, 1, [&](uint64_t lo, uint64_t hi) {
    thread_local std::vector<uint32_t> keys;
    for (uint64_t r = lo; r < hi; ++r) {
      // Each row sees only the groups counted as complete at its own position first + r, so rows
      // of one batch can have different candidate counts.
      const int64_t nc = std::min<int64_t>(ngroups, complete_groups(int64_t(first) + int64_t(r)));
      int32_t* o = out + int64_t(r) * topk;
      int64_t n = 0;
      // When every candidate fits, ids 0 to nc - 1 are taken without reading the scores. This also
      // guarantees the pickers nc > topk.
      if (nc <= topk) {
        for (; n < nc; ++n) o[n] = int32_t(n);
      } else {
        const S* s = scores + int64_t(r) * ngroups;
        keys.resize(size_t(nc));
        for (int64_t g = 0; g < nc; ++g) keys[g] = score_key(score_of(s[g]));
        switch (algo) {
          case Algo::Radix: n = attn::pick_radix(keys.data(), nc, topk, o); break;
          case Algo::TwoPass: n = pick_2p(keys.data(), nc, topk, budget, o); break;
          case Algo::Stream: n = pick_stream(keys.data(), nc, topk, o); break;
          case Algo::Tile16: n = pick_tile16(keys.data(), nc, topk, o); break;
        }
        // Ascending ids make the output independent of the order in which a picker returned them.
        std::sort(o, o + n);
      }
      // Unused places hold -1, so each row fills exactly topk entries. With topk = 4 and two
      // complete groups, the row is 0, 1, -1, -1.
      for (; n < topk; ++n) o[n] = -1;
    }
  });
}

}  // namespace

template <class S>
void k_index_select_rs_scored_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const S* scores,
                                     int ngroups, int32_t* out, int first, int topk) {
  mm::launch(sizeof(S) == 2 ? "k_index_select_rs<true, __half>" : "k_index_select_rs<true, float>", grid, block,
             shmem, stream, [=](const platform::LaunchDims& d) {
               // The budget argument is 0 because only the two-pass picker reads it.
               select_scored(d, scores, ngroups, out, first, topk, Algo::Radix, 0);
             });
}

template <class S>
void k_index_select_2p_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const S* scores, int ngroups,
                              int32_t* out, int first, int budget, int topk) {
  mm::launch(sizeof(S) == 2 ? "k_index_select_2p<__half>" : "k_index_select_2p<float>", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) {
               select_scored(d, scores, ngroups, out, first, topk, Algo::TwoPass, budget);
             });
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. Another score type needs its own lines and a score_of overload.
template void k_index_select_rs_scored_launch<float>(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*,
                                                     int, int);
template void k_index_select_rs_scored_launch<uint16_t>(dim3, dim3, size_t, hipStream_t, const uint16_t*, int,
                                                        int32_t*, int, int);
template void k_index_select_2p_launch<float>(dim3, dim3, size_t, hipStream_t, const float*, int, int32_t*, int, int,
                                              int);
template void k_index_select_2p_launch<uint16_t>(dim3, dim3, size_t, hipStream_t, const uint16_t*, int, int32_t*, int,
                                                 int, int);

void k_index_select_stream_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                                  int ngroups, int32_t* out, int first, int topk) {
  mm::launch("k_index_select_stream<true>", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    select_scored(d, scores, ngroups, out, first, topk, Algo::Stream, 0);
  });
}

void k_index_select16_scored_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* scores,
                                    int ngroups, int32_t* out, int first, int topk) {
  mm::launch("k_index_select<16, true>", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    select_scored(d, scores, ngroups, out, first, topk, Algo::Tile16, 0);
  });
}

// ---------------------------------------------------------------- fp32 projection

template <int R>
void k_f32_gemv_mr_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* W, const float* x,
                          float* y, int64_t N, int64_t K) {
  // Indexed by R, with an empty entry for 0. Raising the largest R means extending this table and
  // the instantiations below.
  static constexpr const char* kNames[9] = {"", "k_f32_gemv_mr<1>", "k_f32_gemv_mr<2>", "k_f32_gemv_mr<3>",
                                            "k_f32_gemv_mr<4>", "k_f32_gemv_mr<5>", "k_f32_gemv_mr<6>",
                                            "k_f32_gemv_mr<7>", "k_f32_gemv_mr<8>"};
  mm::launch(kNames[R], grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Each block covers 16 outputs of all R rows.
    const int64_t n = std::min<int64_t>(N, int64_t(d.grid.x) * 16);
    // W is N rows of K floats, and y holds R result rows of N. All R inputs are multiplied by one
    // row of W before moving on, so that row is read while still in cache. With N = 100, a grid of
    // 7 blocks covers all outputs, while 6 blocks would stop at 96.
    mm::parallel_for(0, uint64_t(n), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t o = lo; o < hi; ++o)
        for (int r = 0; r < R; ++r) y[r * N + int64_t(o)] = attn::dot8(W + int64_t(o) * K, x + r * K, int(K));
    });
  });
}

template void k_f32_gemv_mr_launch<1>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<2>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<3>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<4>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<5>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<6>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<7>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);
template void k_f32_gemv_mr_launch<8>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*, int64_t,
                                      int64_t);

}  // namespace tolvex

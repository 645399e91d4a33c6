// Kernels of the batched sparse-attention layer and of the attention routes
// over the KV cache (attention/qsa_batched.h). Each route kernel only finds
// its rows' key positions; the flash pass is attn::flash_row for all.
#include <algorithm>
#include <cmath>
#include <vector>

#include "attention/attn_rows.h"
#include "attention/qsa_batched.h"
#include "matmul/launch_glue.h"

namespace tolvex {

using attn::VSource;

namespace {

// One row of a route: its chunk row (-1: nothing to do), its position and its
// list (null: dense).
struct RowJob {
  // Counted from the start of the chunk: it selects the row in q and out, while pos is the place
  // in the sequence that decides which keys the row may see.
  int64_t row = -1;
  int pos = 0;
  const int32_t* list = nullptr;
};

// Runs `n` rows x the KV heads: row_of(i) names the row, the keys come from
// its list (or the union marks through keys_of when given).
template <class T, class RowOf>
void attend_rows(int n, int kv_heads, int heads, int D, const float* q, float* out, const T* kc,
                 const VSource<T>& vs, const int32_t* ptab, int len, const RowOf& row_of) {
  // The job count below is unsigned, so a negative n would wrap to a huge range; an empty launch
  // ends here too.
  if (n <= 0) return;
  // Query heads that share one KV head, which assumes heads is a multiple of kv_heads.
  const int hpk = heads / kv_heads;
  const int64_t stride = int64_t(heads) * D;
  // One job is one row with one KV head. For kv_heads = 4, job 9 is row 2, KV head 1, so a single
  // row can still be spread over several threads.
  mm::parallel_for(0, uint64_t(n) * kv_heads, 1, [&](uint64_t lo, uint64_t hi) {
    // The buffer keeps its capacity between jobs of a thread. The keys are found again for each KV
    // head, because the jobs of one row may land on different threads.
    thread_local std::vector<int> keys;
    for (uint64_t job = lo; job < hi; ++job) {
      const int i = int(job / kv_heads), h = int(job % kv_heads);
      const RowJob r = row_of(i);
      if (r.row < 0) continue;
      attn::row_keys(r.pos, r.list, len, keys);
      attn::flash_row<T>(q + r.row * stride, out + r.row * stride, h, hpk, D, keys.data(), int64_t(keys.size()),
                         kc, vs, ptab);
    }
  });
}

// Row i of a sparse launch: chunk row first - base + i at first + i, or with
// a base word chunk row i at *dbase + i.
RowJob sparse_row(int i, int rows, const int32_t* list, int len, int first, int base, const int* dbase) {
  // In both forms pos - row is the chunk's base position. With first = 12 and base = 8, launch row
  // 0 is chunk row 4 at position 12; with *dbase = 8, launch row 4 is that same row.
  RowJob r;
  r.row = dbase ? i : int64_t(first - base) + i;
  // The grid may cover more rows than the chunk has. The surplus ones get the default job, whose
  // row of -1 makes attend_rows pass over them.
  if (r.row >= rows) return RowJob{};
  r.pos = dbase ? *dbase + i : first + i;
  // Lists are counted by launch row i, not by chunk row, so the caller's list pointer must already
  // stand at the list of the launch's first row.
  r.list = list + int64_t(i) * len;
  return r;
}

// V read from the plain row store, laid out like the K rows: width values per row, with a KV
// head's head_dim values side by side.
template <class T>
VSource<T> rows_source(const T* vc, int width) {
  VSource<T> v;
  v.rows = vc;
  v.width = width;
  return v;
}
// V read from the grouped store, where four rows are interleaved value by value, as
// k_store_kv_bf16_launch writes them: value i of row r is at (r / 4) * width * 4 + 4 * i + r % 4.
// Row 6 thus lies in group 1 at place 2 of every four.
VSource<uint16_t> group_source(const uint16_t* vt, int width) {
  VSource<uint16_t> v;
  v.groups = vt;
  v.width = width;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- preparation

void k_qsa_qsplit_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qg,
                              const float* qnorm_w, float* qs, float* gs, int head_dim, int rot_dims, float eps,
                              const float* cs, const RopeTable* tab) {
  // A null cs turns rotation off for the whole launch and also picks the reported kernel name.
  mm::launch(cs ? "k_qsa_qsplit<true>" : "k_qsa_qsplit<false>", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) {
               const int64_t heads = d.grid.x, rows = d.grid.y;
               mm::parallel_for(0, uint64_t(heads * rows), 8, [&](uint64_t lo, uint64_t hi) {
                 for (uint64_t job = lo; job < hi; ++job) {
                   const int64_t r = int64_t(job) / heads, h = int64_t(job) % heads;
                   // Each head holds 2 * head_dim values in qg, the query half first and the gate
                   // half after it. The output rows have only head_dim per head, hence the
                   // different strides of src and dst.
                   const float* src = qg + (r * heads + h) * 2 * head_dim;
                   float* dst = qs + (r * heads + h) * head_dim;
                   attn::zc_norm(src, qnorm_w, dst, head_dim, eps);
                   // Rotation works in place on the normalized query, so it has to follow the
                   // norm. The rows of cs are spaced by the fixed 2 * kRopeRowPairs floats,
                   // whatever rot_dims is.
                   if (cs) attn::rotate_head_cs(dst, rot_dims, cs + r * 2 * kRopeRowPairs, tab);
                   // gs may be null when the gate half is not wanted separately;
                   // k_sigmoid_gate_bf16_v4_launch, for one, reads the gate straight from qg.
                   if (gs) std::copy(src + head_dim, src + 2 * head_dim, gs + (r * heads + h) * head_dim);
                 }
               });
             });
}

// Normalizes and rotates the keys of a chunk into kout and, with ToCache, also rounds them to bf16
// into the cache. kout is written in both forms, since the cache values are taken from it. The
// cache rows are consecutive: no page table is applied here.
template <bool ToCache>
void k_qsa_kprep_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* kin,
                        const float* knorm_w, float* kout, uint16_t* kcache, float eps, int head_dim, int rot_dims,
                        const float* cs, const int* dbase, const RopeTable* tab) {
  mm::launch(ToCache ? "k_qsa_kprep<true>" : "k_qsa_kprep<false>", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) {
               const int64_t kvh = d.grid.x, rows = d.grid.y;
               const int64_t width = kvh * head_dim;
               // Only the cache row moves with the base word; kin, kout and cs stay counted from
               // the chunk start. Without dbase the offset is 0, so kcache must then point at the
               // chunk's own first row.
               const int64_t off = ToCache && dbase ? int64_t(*dbase) : 0;
               mm::parallel_for(0, uint64_t(kvh * rows), 8, [&](uint64_t lo, uint64_t hi) {
                 for (uint64_t job = lo; job < hi; ++job) {
                   const int64_t r = int64_t(job) / kvh, h = int64_t(job) % kvh;
                   float* dst = kout + r * width + h * head_dim;
                   attn::zc_norm(kin + r * width + h * head_dim, knorm_w, dst, head_dim, eps);
                   attn::rotate_head_cs(dst, rot_dims, cs + r * 2 * kRopeRowPairs, tab);
                   if (ToCache) {
                     // With a base word of 100, chunk row 2 goes to cache row 102. The copy comes
                     // after the rotation, so the cache holds keys ready to be scored.
                     uint16_t* o = kcache + (off + r) * width + h * head_dim;
                     for (int i = 0; i < head_dim; ++i) o[i] = f32_to_bf16(dst[i]);
                   }
                 }
               });
             });
}

template void k_qsa_kprep_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*,
                                        uint16_t*, float, int, int, const float*, const int*, const RopeTable*);
template void k_qsa_kprep_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*,
                                       uint16_t*, float, int, int, const float*, const int*, const RopeTable*);

// Gates the attention output with the gate halves still interleaved in qg and stores bf16, so no
// separate gate buffer is needed.
void k_sigmoid_gate_bf16_v4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a,
                                   const float* qg, uint16_t* out, int64_t n4, int heads, int head_dim) {
  mm::launch("k_sigmoid_gate_bf16_v4", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // n4 and the launch's threads both count groups of four values; the factor 4 turns the smaller
    // of them into single values.
    const int64_t n = std::min<int64_t>(n4, int64_t(d.grid.x) * d.block.x) * 4;
    const int64_t width = int64_t(heads) * head_dim;
    mm::parallel_for(0, uint64_t(n), 4096, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        // Finds the gate of flat output value i. With heads = 2 and head_dim = 4, i = 13 gives r =
        // 1, c = 5, h = 1, j = 1, and the gate is at 16 + 3 * 4 + 1 = 29: row 1 starts at 16, its
        // head 1 at 24, that head's gate half at 28.
        const int64_t r = int64_t(i) / width, c = int64_t(i) % width;
        const int64_t h = c / head_dim, j = c % head_dim;
        const float g = qg[r * 2 * width + (2 * h + 1) * head_dim + j];
        // The f32 gate's expression, then one rounding to bf16.
        out[i] = f32_to_bf16(a[i] * (1.0f / (1.0f + std::exp(-g))));
      }
    });
  });
}

// ---------------------------------------------------------------- attention

template <bool Sparse, bool StagedV, class T>
void k_qsa_flash_rows_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                             const T* vc, float* out, int rows, int head_dim, int kv_heads, int heads,
                             const int32_t* list, int len, int first, int base, const int32_t* ptab,
                             const int* dbase) {
  // Indexed by [Sparse][StagedV][16-bit T]. StagedV matters only for this name: V is read through
  // rows_source in either case.
  static constexpr const char* kNames[2][2][2] = {
      {{"k_qsa_flash<false, false, float, false>", "k_qsa_flash<false, false, u16, false>"},
       {"k_qsa_flash<false, true, float, false>", "k_qsa_flash<false, true, u16, false>"}},
      {{"k_qsa_flash<true, false, float, false>", "k_qsa_flash<true, false, u16, false>"},
       {"k_qsa_flash<true, true, float, false>", "k_qsa_flash<true, true, u16, false>"}}};
  const char* name = kNames[Sparse][StagedV][sizeof(T) == 2];
  mm::launch(name, grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int width = kv_heads * head_dim;
    const VSource<T> vs = rows_source(vc, width);
    if (!Sparse) {
      // 16 rows a block; rows 0..n-1 at B + r, all earlier positions.
      const int n = std::min<int>(rows, 16 * int(d.grid.x));
      // The base word is read inside the launched body, not when the launch function is called, so
      // it must be valid and hold its value when the body runs.
      const int B = dbase ? *dbase : base;
      attend_rows<T>(n, kv_heads, heads, head_dim, q, out, kc, vs, ptab, 0,
                     [&](int i) { return RowJob{i, B + i, nullptr}; });
    } else {
      // One row per grid step here, against sixteen in the dense form; sparse_row drops the steps
      // past the chunk's end.
      attend_rows<T>(int(d.grid.x), kv_heads, heads, head_dim, q, out, kc, vs, ptab, len,
                     [&](int i) { return sparse_row(i, rows, list, len, first, base, dbase); });
    }
  });
}

// The template bodies live in this source file, so a combination can be used elsewhere only if it
// is instantiated in this list.
#define TOLVEX_FLASH_ROWS(S, V, T)                                                                               \
  template void k_qsa_flash_rows_launch<S, V, T>(dim3, dim3, size_t, hipStream_t, const float*, const T*,       \
                                                 const T*, float*, int, int, int, int, const int32_t*, int, int, \
                                                 int, const int32_t*, const int*);
TOLVEX_FLASH_ROWS(false, false, float)
TOLVEX_FLASH_ROWS(true, true, float)
TOLVEX_FLASH_ROWS(true, false, float)
TOLVEX_FLASH_ROWS(false, false, uint16_t)
TOLVEX_FLASH_ROWS(true, false, uint16_t)
#undef TOLVEX_FLASH_ROWS

template <bool Tv, bool Paged, bool Dense>
void k_qsa_wmma_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                       const uint16_t* vc, const uint16_t* vt, float* out, int rows, int head_dim, int kv_heads,
                       int heads, const int32_t* list, int len, int first, int base, const int32_t* ptab,
                       const int* dbase, int mode) {
  static constexpr const char* kNames[2][2][2] = {
      {{"k_qsa_wmma<false, false, false>", "k_qsa_wmma<false, false, true>"},
       {"k_qsa_wmma<false, true, false>", "k_qsa_wmma<false, true, true>"}},
      {{"k_qsa_wmma<true, false, false>", "k_qsa_wmma<true, false, true>"},
       {"k_qsa_wmma<true, true, false>", "k_qsa_wmma<true, true, true>"}}};
  mm::launch(kNames[Tv][Paged][Dense], grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int width = kv_heads * head_dim;
    // Only the chosen store is read: vc goes unused with Tv, vt without it.
    const VSource<uint16_t> vs = Tv ? group_source(vt, width) : rows_source(vc, width);
    // The page table is passed on only in the Paged form; otherwise ptab is ignored even when it
    // is set.
    const int32_t* pt = Paged ? ptab : nullptr;
    if (Dense) {
      // One dense row per grid step, unlike the sixteen per block of k_qsa_flash_rows_launch.
      const int n = std::min<int>(rows, int(d.grid.x));
      const int B = dbase ? *dbase : base;
      attend_rows<uint16_t>(n, kv_heads, heads, head_dim, q, out, kc, vs, pt, 0,
                            [&](int i) { return RowJob{i, B + i, nullptr}; });
      return;
    }
    // Mode 0 is the plain sparse launch, with its rows placed by first and base or by the base
    // word.
    if (mode == 0) {
      attend_rows<uint16_t>(int(d.grid.x), kv_heads, heads, head_dim, q, out, kc, vs, pt, len,
                            [&](int i) { return sparse_row(i, rows, list, len, first, base, dbase); });
      return;
    }
    // Head (2) or tail (1) rows of a union chunk, found from the base word.
    const int B = dbase ? *dbase : base;
    // e4 is the first multiple of four at or after B, t the last one at or before end. For B = 6
    // and rows = 9, end = 15, e4 = 8 and t = 12: the head is 6..7, the tail 12..14, and 8..11 is
    // left to the union kernels.
    const int end = B + rows, e4 = (B + 3) & ~3, t = end & ~3;
    int lo = 0, hi = 0;
    if (mode == 2) {
      lo = B;
      // A chunk that ends before e4 is all head. For B = 5 and rows = 2, end is 7 and e4 is 8, so
      // the head is 5..6. There t = 4 lies below e4, which leaves the tail empty and keeps a row
      // from being computed twice.
      hi = std::min(e4, end);
    } else if (t >= e4) {
      lo = t;
      hi = end;
    }
    // The grid may be larger than the head or tail found from the base word, and an empty range
    // gives n = 0, on which attend_rows returns at once.
    const int n = std::min<int>(std::max(0, hi - lo), int(d.grid.x));
    attend_rows<uint16_t>(n, kv_heads, heads, head_dim, q, out, kc, vs, pt, len, [&](int i) {
      // The list is counted by chunk row here, so list must point at the lists of the chunk's row
      // 0, unlike in sparse_row, where it starts at the launch's first row.
      const int64_t r = int64_t(lo - B) + i;
      return RowJob{r, lo + i, list + r * len};
    });
  });
}

#define TOLVEX_WMMA(Tv, Pg, Dn)                                                                                   \
  template void k_qsa_wmma_launch<Tv, Pg, Dn>(dim3, dim3, size_t, hipStream_t, const float*, const uint16_t*,    \
                                              const uint16_t*, const uint16_t*, float*, int, int, int, int,      \
                                              const int32_t*, int, int, int, const int32_t*, const int*, int);
TOLVEX_WMMA(false, false, false)
TOLVEX_WMMA(false, false, true)
TOLVEX_WMMA(false, true, false)
TOLVEX_WMMA(false, true, true)
TOLVEX_WMMA(true, false, false)
TOLVEX_WMMA(true, false, true)
TOLVEX_WMMA(true, true, false)
TOLVEX_WMMA(true, true, true)
#undef TOLVEX_WMMA

void k_qsa_wmma6_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                        const uint16_t* /*vc*/, const uint16_t* vt, float* out, int rows, int head_dim, int kv_heads,
                        int heads, const int32_t* list, int len, int first, int base) {
  mm::launch("k_qsa_wmma6", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // V comes from the grouped store alone. The rows are placed by first and base, with neither a
    // page table nor a base word.
    const VSource<uint16_t> vs = group_source(vt, kv_heads * head_dim);
    attend_rows<uint16_t>(int(d.grid.x), kv_heads, heads, head_dim, q, out, kc, vs, nullptr, len,
                          [&](int i) { return sparse_row(i, rows, list, len, first, base, nullptr); });
  });
}

// Merges the key lists of four consecutive rows into one ascending list of distinct groups, with a
// mask telling which of the rows asked for each. Grid step j takes positions first + 4j to first +
// 4j + 3 and owns cap entries of ublk and umask. It has to run before k_qsa_wmma_u_launch, which
// reads all three outputs.
void k_qsa_union_merge_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const int32_t* sel, int len,
                              int e4, uint16_t* ublk, uint16_t* umask, int* ucount, int cap, int base, int P,
                              const int* dbase) {
  mm::launch("k_qsa_union_merge", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int B = dbase ? *dbase : base;
    // k_qsa_wmma_u_launch works out its first position in the same way; the two must agree, or
    // rows would be paired with another block's union. A given e4 must be a multiple of four,
    // because the four rows are treated as one group.
    const int first = dbase ? (B + 3) & ~3 : e4;
    const int end = B + P;
    mm::parallel_for(0, d.grid.x, 1, [&](uint64_t lo, uint64_t hi) {
      thread_local std::vector<uint32_t> ent;  // group << 4 | row bit
      for (uint64_t j = lo; j < hi; ++j) {
        const int p0 = first + 4 * int(j);
        // Only complete fours are merged. A count of 0 tells k_qsa_wmma_u_launch to skip the
        // block, and the leftover rows belong to the tail mode of k_qsa_wmma_launch. With base 6
        // and P = 9, block 0 covers 8..11, while block 1 would need position 15 and is skipped.
        if (p0 + 3 >= end) {
          ucount[j] = 0;
          continue;
        }
        const int own = p0 / 4;
        ent.clear();
        for (int i = 0; i < 4; ++i) {
          const int p = p0 + i;
          // The limit is taken for each row's own position. Entries that are negative, not yet
          // complete or equal to the own group are dropped, the same rule as in key_set, and the
          // own group is added once at the end.
          const int64_t nc = attn::complete_groups(p);
          const int32_t* l = sel + int64_t(p - B) * len;
          for (int k = 0; k < len; ++k)
            if (l[k] >= 0 && l[k] < nc && l[k] != own) ent.push_back(uint32_t(l[k]) << 4 | (1u << i));
        }
        // Sorting brings equal groups together in ascending order. Group 5 wanted by rows 0 and 2
        // gives entries 81 and 84, which the loop below joins into group 5 with mask 5. A group
        // repeated within one row sets the same bit again and changes nothing.
        std::sort(ent.begin(), ent.end());
        uint16_t* g = ublk + int64_t(j) * cap;
        uint16_t* m = umask + int64_t(j) * cap;
        int n = 0;
        for (size_t k = 0; k < ent.size(); ++k) {
          // Groups are kept in 16 bits, so a group number has to stay below 65536.
          const uint16_t grp = uint16_t(ent[k] >> 4);
          if (n > 0 && g[n - 1] == grp) {
            // Tested before the capacity, so the last kept group still collects its row bits when
            // the list is full. New groups stop at cap - 1 entries, which holds one place for the
            // own group; what is left out then are the highest-numbered groups.
            m[n - 1] |= uint16_t(ent[k] & 15u);
          } else if (n < cap - 1) {
            g[n] = grp;
            m[n++] = uint16_t(ent[k] & 15u);
          }
        }
        // The rows' own group, after every listed one (all are below it).
        g[n] = uint16_t(own);
        // All four rows use their own group, hence all four bits.
        m[n++] = 15;
        // At least 1 for a complete four, so a count of 0 can only mean a skipped block.
        ucount[j] = n;
      }
    });
  });
}

// Computes the rows merged by k_qsa_union_merge_launch, four per grid step, each from the shared
// group list and its own mask bit. base, e4, cap and the base word must be the same as in the
// merge.
template <bool Paged>
void k_qsa_wmma_u_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const uint16_t* kc,
                         const uint16_t* vt, float* out, int head_dim, int kv_heads, int heads, const uint16_t* ublk,
                         const uint16_t* umask, const int* ucount, int cap, int e4, int base, const int32_t* ptab,
                         int /*P*/, const int* dbase) {
  mm::launch(Paged ? "k_qsa_wmma_u<true>" : "k_qsa_wmma_u<false>", grid, block, shmem, stream,
             [=](const platform::LaunchDims& d) {
               const int B = dbase ? *dbase : base;
               const int first = dbase ? (B + 3) & ~3 : e4;
               const int hpk = heads / kv_heads;
               const int64_t stride = int64_t(heads) * head_dim;
               const VSource<uint16_t> vs = group_source(vt, kv_heads * head_dim);
               const int32_t* pt = Paged ? ptab : nullptr;
               mm::parallel_for(0, uint64_t(d.grid.x) * kv_heads * 4, 1, [&](uint64_t lo, uint64_t hi) {
                 thread_local std::vector<int> keys;
                 for (uint64_t job = lo; job < hi; ++job) {
                   // The KV head varies fastest, then the row in the four, then the block. For
                   // kv_heads = 2, job 13 is block 1, row 2, KV head 1.
                   const int j = int(job / (4 * kv_heads));
                   const int i = int(job / kv_heads % 4), h = int(job % kv_heads);
                   const int n = ucount[j];
                   if (n <= 0) continue;
                   const int p = first + 4 * j + i;
                   // i is also the number of the row's bit in umask, as the merge set it, so the
                   // order of the four rows must be the same in both kernels.
                   attn::row_keys_union(p, ublk + int64_t(j) * cap, umask + int64_t(j) * cap, n, i, keys);
                   // q and out start at the chunk's first row, not at the first merged one, so the
                   // row is counted from B.
                   const int64_t r = p - B;
                   attn::flash_row<uint16_t>(q + r * stride, out + r * stride, h, hpk, head_dim, keys.data(),
                                             int64_t(keys.size()), kc, vs, pt);
                 }
               });
             });
}

template void k_qsa_wmma_u_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const uint16_t*,
                                         const uint16_t*, float*, int, int, int, const uint16_t*, const uint16_t*,
                                         const int*, int, int, int, const int32_t*, int, const int*);
template void k_qsa_wmma_u_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const uint16_t*,
                                        const uint16_t*, float*, int, int, int, const uint16_t*, const uint16_t*,
                                        const int*, int, int, int, const int32_t*, int, const int*);

// Sparse rows over the bf16 cache with V from the row store and no page table. Rows are placed as
// in sparse_row, so both the fixed and the base-word form work.
void k_qsa_flash_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q,
                             const uint16_t* kc, const uint16_t* vc, float* out, int rows, int head_dim, int kv_heads,
                             int heads, const int32_t* list, int len, int first, int base, const int* dbase) {
  mm::launch("k_qsa_flash_bf16<u16>", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const VSource<uint16_t> vs = rows_source(vc, kv_heads * head_dim);
    attend_rows<uint16_t>(int(d.grid.x), kv_heads, heads, head_dim, q, out, kc, vs, nullptr, len,
                          [&](int i) { return sparse_row(i, rows, list, len, first, base, dbase); });
  });
}

// The one-token case as a single row through attend_rows: q and out hold just that row, and the
// grid has no say in the work. The keys thus come from the same row_keys and flash_row calls as in
// the chunk kernels.
template <class T>
void k_qsa_step_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                       const T* vc, float* out, const int* pos, int head_dim, int kv_heads, int heads,
                       const int32_t* list, int len, const int32_t* ptab) {
  mm::launch(sizeof(T) == 2 ? "k_qsa_step<u16>" : "k_qsa_step<float>", grid, block, shmem, stream, [=] {
    const VSource<T> vs = rows_source(vc, kv_heads * head_dim);
    // *pos is read while the kernel runs. A null list makes the row dense; otherwise list holds
    // the len entries of this one row.
    attend_rows<T>(1, kv_heads, heads, head_dim, q, out, kc, vs, ptab, len,
                   [&](int) { return RowJob{0, *pos, list}; });
  });
}

template void k_qsa_step_launch<float>(dim3, dim3, size_t, hipStream_t, const float*, const float*, const float*,
                                       float*, const int*, int, int, int, const int32_t*, int, const int32_t*);
template void k_qsa_step_launch<uint16_t>(dim3, dim3, size_t, hipStream_t, const float*, const uint16_t*,
                                          const uint16_t*, float*, const int*, int, int, int, const int32_t*, int,
                                          const int32_t*);

}  // namespace tolvex

// The attention dispatchers over the KV cache and the batched qsa layer
// (attention/qsa_batched.h).
#include "attention/qsa_batched.h"

#include <algorithm>
#include <stdexcept>

#include "attention/attn_hash.h"
#include "attention/kv_rows.h"
#include "attention/qsa.h"

namespace tolvex {

namespace {

// Ceiling division for grid sizes, for a >= 0 and b > 0: 33 rows at 16 per block give (33 + 15) /
// 16 = 3 blocks.
uint32_t cdiv(int64_t a, int64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Floor division (toward minus infinity).
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The sparse part of a chunk: first sparse position e, row count f and the
// list of its first row.
struct SparsePart {
  // e is a logical position, not a row index in the chunk; f can be zero or negative when the
  // whole chunk lies below the threshold, so callers test it before building a grid.
  int e = 0, f = 0;
  const int32_t* list = nullptr;
};
// With base 100, P 8 and threshold 104: e = 104, f = 4, and the list starts at row 4 of the
// selection. With a device base word the host cannot place the threshold inside the chunk, so all
// P rows and the list of row 0 are passed.
SparsePart sparse_part(const QsaAttendArgs& a) {
  SparsePart s;
  s.e = std::max(a.base, a.threshold);
  s.f = a.dbase ? a.P : a.base + a.P - s.e;
  s.list = a.sel + (a.dbase ? 0 : int64_t(s.e - a.base) * a.len);
  return s;
}

// The arguments carry the cache sections untyped because one struct serves both element types; the
// cast has to match the route that filled the section.
const uint16_t* u16(const void* p) { return static_cast<const uint16_t*>(p); }
const float* f32(const void* p) { return static_cast<const float*>(p); }

// Turns the presence of a page table into a template flag, so callers choose only the V source
// (Tv) and the key set (Dense). Mode 0 is the ordinary launch over the given grid; modes 1 and 2
// are used by the union route with a device base word.
template <bool Tv, bool Dense>
void wmma(const QsaAttendArgs& a, dim3 grid, const uint16_t* vt, int rows, const int32_t* list, int first, int base,
          const int* dbase, int mode) {
  const dim3 block(256);
  if (a.ptab)
    k_qsa_wmma_launch<Tv, true, Dense>(grid, block, 0, a.stream, a.q, u16(a.kc), u16(a.vc), vt, a.out, rows,
                                       a.head_dim, a.kv_heads, a.heads, list, a.len, first, base, a.ptab, dbase, mode);
  else
    k_qsa_wmma_launch<Tv, false, Dense>(grid, block, 0, a.stream, a.q, u16(a.kc), u16(a.vc), vt, a.out, rows,
                                        a.head_dim, a.kv_heads, a.heads, list, a.len, first, base, nullptr, dbase,
                                        mode);
}

// Four neighbouring rows share one pass over the union of their groups;
// rows outside whole 4-row blocks run one by one.
void union_route(const QsaAttendArgs& a, const SparsePart& s) {
  const uint32_t kvh = uint32_t(a.kv_heads);
  // Blocks start at multiples of four, so the first sparse position is rounded up: 105 becomes
  // 108, and 105 to 107 are left as head rows.
  const int e4 = (s.e + 3) & ~3;
  // P consecutive rows hold at most P / 4 whole aligned blocks, which is the bound used when only
  // the device knows the base. With a host base the count is exact, and negative when the chunk
  // ends before e4: e4 = 112 with end 110 gives -1, so no block runs.
  const int nblk = a.dbase ? std::max(0, a.P / 4) : floor_div(a.base + a.P - e4, 4);
  if (nblk > 0) {
    // The merge has to be queued before the attention pass, which takes the ublk, umask and ucount
    // buffers it is given here; stream order is what keeps the two apart.
    k_qsa_union_merge_launch(dim3(uint32_t(nblk)), dim3(128), 0, a.stream, a.sel, a.len, e4, a.ublk, a.umask,
                             a.ucount, a.cap, a.base, a.P, a.dbase);
    if (a.ptab)
      k_qsa_wmma_u_launch<true>(dim3(uint32_t(nblk), kvh), dim3(256), 0, a.stream, a.q, u16(a.kc), a.vt, a.out,
                                a.head_dim, a.kv_heads, a.heads, a.ublk, a.umask, a.ucount, a.cap, e4, a.base, a.ptab,
                                a.P, a.dbase);
    else
      k_qsa_wmma_u_launch<false>(dim3(uint32_t(nblk), kvh), dim3(256), 0, a.stream, a.q, u16(a.kc), a.vt, a.out,
                                 a.head_dim, a.kv_heads, a.heads, a.ublk, a.umask, a.ucount, a.cap, e4, a.base,
                                 nullptr, a.P, a.dbase);
  }
  // At most three rows lie before the first multiple of four and at most three after the last, so
  // a grid of 3 covers either side whatever the base turns out to be.
  if (a.dbase) {
    // Head rows (mode 2), then tail rows (mode 1), found from the base word.
    wmma<true, false>(a, dim3(3, kvh), a.vt, a.P, a.sel, 0, 0, a.dbase, 2);
    wmma<true, false>(a, dim3(3, kvh), a.vt, a.P, a.sel, 0, 0, a.dbase, 1);
    return;
  }
  // `start` is a logical position, so its selection row is start - base.
  auto run = [&](int start, int n) {
    wmma<true, false>(a, dim3(uint32_t(n), kvh), a.vt, a.P, a.sel + int64_t(start - a.base) * a.len, start, a.base,
                      nullptr, 0);
  };
  // From e = 105 to end = 118: head 105 to 107, blocks 108 to 115, and tail 116 to 117, since t =
  // 116.
  const int end = a.base + a.P, t = end & ~3;
  // The minimum handles a chunk that ends before the first boundary: e = 105, end = 107 runs two
  // rows here. Then t = 104 is below e4 = 108, so the tail test fails and those rows are not run
  // twice.
  if (s.e < e4) run(s.e, std::min(e4, end) - s.e);
  if (t >= e4 && end > t) run(t, end - t);
}

}  // namespace

// Counts the leading rows below the threshold: base 100, threshold 104 and P 8 give 4; a base at
// or past the threshold gives 0. sparse_part must use the same threshold, or rows would be skipped
// or attended twice.
int qsa_dense_rows(int P, int base, int threshold, bool dense) {
  if (dense) return P;
  return std::min(P, std::max(0, threshold - base));
}

// Splits the chunk into a dense prefix of m rows and a sparse remainder, each with its own launch
// and grid shape; either part may be empty.
void qsa_attend_f32(const QsaAttendArgs& a) {
  const uint32_t kvh = uint32_t(a.kv_heads);
  // The dense grid has one block per 16 rows and query head, so m = 33 gives three blocks per
  // head, while the sparse grid below has one per row and KV head.
  if (a.m > 0)
    k_qsa_flash_rows_launch<false, false, float>(dim3(cdiv(a.m, 16), uint32_t(a.heads)), dim3(128), 0, a.stream, a.q,
                                                 f32(a.kc), f32(a.vc), a.out, a.m, a.head_dim, a.kv_heads, a.heads,
                                                 nullptr, a.len, 0, a.base, a.ptab, a.dbase);
  const SparsePart s = sparse_part(a);
  // The dense test is needed besides the row count: sparse_part ignores that flag, so a dense
  // chunk past the threshold would otherwise be attended a second time from its lists.
  if (s.f <= 0 || a.dense) return;
  const dim3 grid(uint32_t(s.f), kvh);
  if (a.global_v)
    k_qsa_flash_rows_launch<true, false, float>(grid, dim3(128), 0, a.stream, a.q, f32(a.kc), f32(a.vc), a.out, a.P,
                                                a.head_dim, a.kv_heads, a.heads, s.list, a.len, s.e, a.base, a.ptab,
                                                a.dbase);
  else
    k_qsa_flash_rows_launch<true, true, float>(grid, dim3(128), 0, a.stream, a.q, f32(a.kc), f32(a.vc), a.out, a.P,
                                               a.head_dim, a.kv_heads, a.heads, s.list, a.len, s.e, a.base, a.ptab,
                                               a.dbase);
}

// Same split as the f32 dispatcher, but each part also picks its kernel from the switches and from
// whether transposed-V groups exist.
void qsa_attend_bf16(const QsaAttendArgs& a) {
  const uint32_t kvh = uint32_t(a.kv_heads);
  if (a.m > 0) {
    // The wmma kernels serve only the dense prefix of a sparse configuration; with the dense
    // switch on, the flash kernel takes the rows even when wmma is set.
    if (a.wmma && !a.dense) {
      if (a.vt)
        wmma<true, true>(a, dim3(uint32_t(a.m), kvh), a.vt, a.m, nullptr, a.base, a.base, a.dbase, 0);
      else
        wmma<false, true>(a, dim3(uint32_t(a.m), kvh), nullptr, a.m, nullptr, a.base, a.base, a.dbase, 0);
    } else {
      k_qsa_flash_rows_launch<false, false, uint16_t>(dim3(cdiv(a.m, 16), uint32_t(a.heads)), dim3(128), 0, a.stream,
                                                      a.q, u16(a.kc), u16(a.vc), a.out, a.m, a.head_dim, a.kv_heads,
                                                      a.heads, nullptr, a.len, 0, a.base, a.ptab, a.dbase);
    }
  }
  const SparsePart s = sparse_part(a);
  if (s.f < 1 || a.dense) return;
  const dim3 grid(uint32_t(s.f), kvh);
  // The first match wins, so global_v overrides the group routes, and the union comes before
  // wmma6. When groups exist, the wmma kernel runs even if the wmma switch is off.
  if (a.global_v) {
    k_qsa_flash_rows_launch<true, false, uint16_t>(grid, dim3(128), 0, a.stream, a.q, u16(a.kc), u16(a.vc), a.out,
                                                   a.P, a.head_dim, a.kv_heads, a.heads, s.list, a.len, s.e, a.base,
                                                   a.ptab, a.dbase);
  } else if (a.vt && a.use_union) {
    union_route(a, s);
  } else if (a.vt && a.wmma6) {
    k_qsa_wmma6_launch(grid, dim3(128), 0, a.stream, a.q, u16(a.kc), u16(a.vc), a.vt, a.out, a.P, a.head_dim,
                       a.kv_heads, a.heads, s.list, a.len, s.e, a.base);
  } else if (a.vt) {
    wmma<true, false>(a, grid, a.vt, a.P, s.list, s.e, a.base, a.dbase, 0);
  } else if (a.wmma) {
    wmma<false, false>(a, grid, nullptr, a.P, s.list, s.e, a.base, a.dbase, 0);
  } else {
    k_qsa_flash_bf16_launch(grid, dim3(128), 0, a.stream, a.q, u16(a.kc), u16(a.vc), a.out, a.P, a.head_dim,
                            a.kv_heads, a.heads, s.list, a.len, s.e, a.base, a.dbase);
  }
}

// ---------------------------------------------------------------- the layer

namespace {

// The profiling hook is optional; without one the marks cost only this test.
void mark(const GemmCtx& g, const char* tag) {
  if (g.kprof_mark) g.kprof_mark(tag);
}

// m must come from qsa_dense_rows with this same base and threshold, since the dispatchers derive
// the sparse remainder independently.
QsaAttendArgs attend_args(const QsaBatchArgs& a, int m) {
  const ModelHparams& hp = a.hp;
  QsaAttendArgs t;
  t.stream = a.gemm->stream;
  t.q = a.d_qsb;
  t.out = a.d_attnb;
  t.kc = a.kc;
  t.vc = a.vc;
  // The f32 cache has no transposed-V groups, so the pointer is dropped whatever the caller
  // passed.
  t.vt = a.kv_bf16 ? a.vt : nullptr;
  t.sel = a.d_iselected;
  // Serves as both the list length and the stride between the rows' lists.
  t.len = hp.index_topk;
  t.P = a.P;
  t.m = m;
  t.base = a.base;
  t.dbase = a.dbase;
  t.ptab = a.d_ptab;
  t.heads = hp.qsa_heads;
  t.kv_heads = hp.qsa_kv_heads;
  t.head_dim = hp.qsa_head_dim;
  t.threshold = hp.sparse_threshold();
  t.ublk = a.d_ublk;
  t.umask = a.d_umask;
  t.ucount = a.d_ucount;
  t.cap = hp.union_capacity();
  t.dense = a.dense;
  t.wmma = a.wmma;
  t.wmma6 = a.wmma6;
  t.use_union = a.use_union;
  t.global_v = a.global_v;
  return t;
}

// Holds pointers, not row data, so it may be built before the key preparation rewrites d_kbb in
// place.
KvRowsStore store_args(const QsaBatchArgs& a) {
  KvRowsStore s;
  s.stream = a.gemm->stream;
  s.pages = a.pages;
  s.d_ptab = a.d_ptab;
  s.kc = a.kc;
  s.vc = a.vc;
  s.vt = a.vt;
  s.kbb = a.d_kbb;
  s.vbb = a.d_vbb;
  s.width = int(a.hp.qsa_kv_width());
  s.P = a.P;
  s.base = a.base;
  s.dbase = a.dbase;
  return s;
}

// The per-row form: one-row kernels at the positions of d_posarr.
void loop_rows(const QsaBatchArgs& a) {
  const ModelHparams& hp = a.hp;
  const hipStream_t st = a.gemm->stream;
  const int Hq = hp.qsa_heads, Hkv = hp.qsa_kv_heads, D = hp.qsa_head_dim;
  const int width = Hkv * D;
  // 64-bit so that the row offsets below, r * qw, are computed without int overflow.
  const int64_t qw = int64_t(Hq) * D;
  const int threshold = hp.sparse_threshold();
  // Rows must go in order: each one is stored before the next attends, because later rows have the
  // earlier ones in their key sets.
  for (int r = 0; r < a.P; ++r) {
    // The kernels take the address of a device word, not a host value, so row r needs its own word
    // at base + r.
    const int* pw = a.d_posarr + a.base + r;
    float* qs = a.d_qsb + r * qw;
    float* kb = a.d_kbb + int64_t(r) * width;
    const float* vb = a.d_vbb + int64_t(r) * width;
    // Each row of d_qgb holds queries and gates, hence twice the stride: with qw = 2048, row 3
    // starts at float 12288.
    k_qsa_qsplit_launch(dim3(uint32_t(Hq)), dim3(256), 0, st, a.d_qgb + 2 * r * qw, a.q_norm, qs, a.d_gsb + r * qw, D,
                        hp.norm_eps);
    // Normalises in place; the rotation and then the store read the same buffer, so this order has
    // to stay.
    k_qsa_knorm_launch(dim3(uint32_t(Hkv)), dim3(256), 0, st, kb, a.k_norm, kb, D, hp.norm_eps);
    if (hp.rope_dims >= 2) {
      // Rotation works on pairs of dimensions: 16 heads with 64 rotary dimensions make 512 pairs,
      // or four blocks of 128.
      const int half = hp.rope_dims / 2;
      k_rope_launch(dim3(cdiv(int64_t(Hq) * half, 128)), dim3(128), 0, st, qs, Hq, D, hp.rope_dims, pw,
                    hp.rope_theta, nullptr, a.rope_tab);
      k_rope_launch(dim3(cdiv(int64_t(Hkv) * half, 128)), dim3(128), 0, st, kb, Hkv, D, hp.rope_dims, pw,
                    hp.rope_theta, nullptr, a.rope_tab);
    }
    // Rows below the threshold attend densely and never read their list.
    const bool sparse = !a.dense && a.base + r >= threshold;
    // A null list tells the step kernel to attend densely.
    const int32_t* list = sparse ? a.d_iselected + int64_t(r) * hp.index_topk : nullptr;
    if (a.kv_bf16) {
      // Stored before the step, because the token's key set includes its own position.
      k_store_kv_bf16_launch(dim3(2), dim3(256), 0, st, kb, vb, static_cast<uint16_t*>(a.kc),
                             static_cast<uint16_t*>(a.vc), width, pw, a.vt, a.d_ptab);
      k_qsa_step_launch<uint16_t>(dim3(uint32_t(Hq)), dim3(256), 0, st, qs, static_cast<const uint16_t*>(a.kc),
                                  static_cast<const uint16_t*>(a.vc), a.d_attnb + r * qw, pw, D, Hkv, Hq, list,
                                  hp.index_topk, a.d_ptab);
    } else {
      k_store_kv_launch(dim3(2), dim3(256), 0, st, kb, vb, static_cast<float*>(a.kc), static_cast<float*>(a.vc),
                        width, pw, a.d_ptab);
      k_qsa_step_launch<float>(dim3(uint32_t(Hq)), dim3(256), 0, st, qs, static_cast<const float*>(a.kc),
                               static_cast<const float*>(a.vc), a.d_attnb + r * qw, pw, D, Hkv, Hq, list,
                               hp.index_topk, a.d_ptab);
    }
    k_sigmoid_gate_launch(dim3(cdiv(qw, 256)), dim3(256), 0, st, a.d_attnb + r * qw, a.d_gsb + r * qw,
                          a.d_attnb + r * qw, qw);
  }
}

}  // namespace

// Runs projections, preparation, KV store, attention, gate and output product in stream order;
// each stage reads buffers the previous ones filled, so none can move ahead.
void qsa_batched_layer(const QsaBatchArgs& a) {
  if (!a.gemm) throw std::runtime_error("qsa_batched_layer: no GEMM context");
  if (a.P <= 0) return;
  GemmCtx& g = *a.gemm;
  const hipStream_t st = g.stream;
  const ModelHparams& hp = a.hp;
  const int P = a.P;
  const int Hq = hp.qsa_heads, Hkv = hp.qsa_kv_heads, D = hp.qsa_head_dim;
  const int width = Hkv * D;
  const int64_t qw = int64_t(Hq) * D;

  mark(g, "qsa:proj");
  // A keys-only pass needs K and V alone, so d_qgb keeps its old content.
  if (!a.keys_only) gemm(g, a.q_proj, a.d_xb, a.d_qgb, P);
  gemm(g, a.k_proj, a.d_xb, a.d_kbb, P);
  gemm(g, a.v_proj, a.d_xb, a.d_vbb, P);
  mark(g, "");

  if (!a.rope_tab && hp.rope_dims >= 2) throw std::runtime_error("qsa_batched_layer: no rotary table");
  // The per-row form always attends, so a keys-only pass takes the batched path even with the loop
  // switch set.
  if (a.loop && !a.keys_only) {
    loop_rows(a);
    mark(g, "qsa:oproj");
    gemm(g, a.o_proj, a.d_attnb, a.d_yb, P);
    mark(g, "");
    return;
  }

  mark(g, "qsa:prep");
  if (a.rope) upload_rope_cs(*a.rope, a.rope_dev, a.base, P);
  // The gate writes the bf16 activations of the output product only where
  // that product rounds them to bf16 anyway (its library route).
  const bool gate16 = a.gate_bf16 && P >= 9 && !gemvmr_takes_rows(g, a.o_proj, P);
  // With gate16 no separate gate rows are written, because the bf16 gate kernel reads the gate
  // values straight from d_qgb.
  if (!a.keys_only)
    k_qsa_qsplit_rows_launch(dim3(uint32_t(Hq), uint32_t(P)), dim3(256), 0, st, a.d_qgb, a.q_norm, a.d_qsb,
                             gate16 ? nullptr : a.d_gsb, D, hp.rope_dims, hp.norm_eps, a.d_ropecs, a.rope_tab);
  const int m = qsa_dense_rows(P, a.base, hp.sparse_threshold(), a.dense);
  const KvRowsStore s = store_args(a);
  const dim3 kgrid{uint32_t(Hkv), uint32_t(P)}, kblock{256};
  if (!a.kv_bf16) {
    k_qsa_kprep_launch<false>(kgrid, kblock, 0, st, a.d_kbb, a.k_norm, a.d_kbb, nullptr, hp.norm_eps, D, hp.rope_dims,
                              a.d_ropecs, nullptr, a.rope_tab);
    // Has to follow the preparation, since the store takes d_kbb as it stands.
    kv_store_rows_f32(s);
  } else {
    // Placed ahead of this chunk's store so that it examines the earlier rows; at base 0 there are
    // none.
    if (a.vct_check && a.vt && a.base >= 1)
      vct_check(a.qsa_index, a.base, P, static_cast<const uint16_t*>(a.vc), a.vt, a.d_ptab, a.vt_groups, width,
                a.d_vct_counters, st);
    // Paged rows may be scattered, so the preparation leaves K as f32 and the store converts it
    // through the page table. Unpaged, the preparation writes the bf16 K rows itself.
    if (a.d_ptab) {
      k_qsa_kprep_launch<false>(kgrid, kblock, 0, st, a.d_kbb, a.k_norm, a.d_kbb, nullptr, hp.norm_eps, D,
                                hp.rope_dims, a.d_ropecs, nullptr, a.rope_tab);
      kv_store_rows_bf16_paged(s);
    } else {
      // A host base is added here (base 100, width 512: element 51200); with a device word the
      // pointer stays at the section start and the kernel gets the word, so the base is applied
      // once.
      uint16_t* k0 = static_cast<uint16_t*>(a.kc) + (a.dbase ? 0 : int64_t(a.base) * width);
      k_qsa_kprep_launch<true>(kgrid, kblock, 0, st, a.d_kbb, a.k_norm, a.d_kbb, k0, hp.norm_eps, D, hp.rope_dims,
                               a.d_ropecs, a.dbase, a.rope_tab);
      kv_store_v_bf16_unpaged(s);
    }
    // For base 6 and P 4 the end is 10, so the places of rows 10 and 11 are filled.
    if (a.vt && a.vct_tailzero) vct_tail_fill(a.vt, a.d_ptab, a.base, P, a.vct_tailval, width, st);
  }
  mark(g, "");
  // The cache rows are now queued, but d_attnb and d_yb are not written on this path.
  if (a.keys_only) return;

  mark(g, "qsa:flash");
  // Follows the store because a row attends to itself and to earlier rows of the same chunk.
  const QsaAttendArgs t = attend_args(a, m);
  if (a.kv_bf16)
    qsa_attend_bf16(t);
  else
    qsa_attend_f32(t);
  mark(g, "");

  // Taken before the gate, which on the f32 path overwrites d_attnb in place.
  if (a.kv_bf16 && a.base > 0 && a.attn_hash) {
    AttnHashArgs h;
    h.stream = st;
    h.section = a.qsa_index;
    h.base = a.base;
    h.P = P;
    h.kc = static_cast<const uint16_t*>(a.kc);
    h.vc = static_cast<const uint16_t*>(a.vc);
    h.vt = a.vt;
    h.ptab = a.d_ptab;
    h.width = width;
    h.q = a.d_qsb;
    h.out = a.d_attnb;
    h.q_width = int(qw);
    h.sel = a.d_iselected;
    h.sel_len = hp.index_topk;
    h.threshold = hp.sparse_threshold();
    attn_hash(*a.attn_hash, h);
  }

  mark(g, "qsa:gate");
  // The count is in units of four values: P = 9 and qw = 2048 give 4608 units, or 18 blocks. This
  // relies on P * qw being a multiple of four.
  if (gate16)
    k_sigmoid_gate_bf16_v4_launch(dim3(cdiv(P * qw / 4, 256)), dim3(256), 0, st, a.d_attnb, a.d_qgb, a.d_xbf16b,
                                  P * qw / 4, Hq, D);
  else
    k_sigmoid_gate_launch(dim3(cdiv(P * qw, 256)), dim3(256), 0, st, a.d_attnb, a.d_gsb, a.d_attnb, P * qw);
  mark(g, "");

  mark(g, "qsa:oproj");
  // The last argument passes on the bf16 activations the gate already produced; null leaves the
  // product to work from d_attnb.
  gemm(g, a.o_proj, a.d_attnb, a.d_yb, P, 0, gate16 ? a.d_xbf16b : nullptr);
  mark(g, "");
}

}  // namespace tolvex

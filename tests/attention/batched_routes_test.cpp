// The attention routes over the KV cache for chunks of rows, on the
// miniature shape (6 query heads, 2 KV heads, head dimension 128, 8 selected
// groups: rows from position 35 on are sparse): every route against the
// double reference with the key-set rule, every pair of routes of one cache
// layout bit for bit, paged against unpaged, the device base word against the
// host base, and the one-token split decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attention/qsa.h"
#include "attention/qsa_batched.h"
#include "attn_fixtures.h"
#include "matmul/launch_glue.h"
#include "mini_model.h"
#include "model/kv_pages.h"
#include "ref_attention.h"

using namespace tolvex;
using namespace attntest;

namespace {

const ModelHparams& shape() {
  static const ModelHparams hp = tools::mini_default_hparams();
  return hp;
}

constexpr int kCtx = 1024;  // positions the cache holds

// One cache section filled with random rows for positions 0..kCtx-1, in every
// layout at once: f32 rows, bf16 rows and their transposed groups; paged
// (logical page i on physical page pages - 1 - i) or not.
struct Cache {
  int width = int(shape().qsa_kv_width());
  bool paged;
  int64_t rows;
  std::vector<int32_t> ptab;
  std::vector<float> kf, vf;
  std::vector<uint16_t> kb, vb, vt;
  std::vector<attref::Vec> K, V, Kb, Vb;  // logical rows in double (f32 and bf16 values)

  explicit Cache(bool p) : paged(p) {
    const int pages = kv_pages_for(kCtx);
    rows = paged ? int64_t(pages + 1) * kKvPageTokens : kCtx;
    for (int i = 0; i < pages; ++i) ptab.push_back(pages - 1 - i);
    kf.assign(size_t(rows) * width, 0.0f);
    vf = kf;
    kb.assign(size_t(rows) * width, 0);
    vb = kb;
    vt.assign(size_t((rows + 3) / 4) * width * 4, 0);
    for (int p = 0; p < kCtx; ++p) {
      const auto k = rand_vec(size_t(width), 100000 + p), v = rand_vec(size_t(width), 200000 + p);
      const int64_t r = phys(p);
      attref::Vec kd(width), vd(width), kbd(width), vbd(width);
      for (int c = 0; c < width; ++c) {
        kf[r * width + c] = k[c];
        vf[r * width + c] = v[c];
        kb[r * width + c] = f32_to_bf16(k[c]);
        vb[r * width + c] = f32_to_bf16(v[c]);
        vt[(r / 4) * width * 4 + c * 4 + r % 4] = vb[r * width + c];
        kd[c] = k[c];
        vd[c] = v[c];
        kbd[c] = bf16_to_f32(kb[r * width + c]);
        vbd[c] = bf16_to_f32(vb[r * width + c]);
      }
      K.push_back(kd);
      V.push_back(vd);
      Kb.push_back(kbd);
      Vb.push_back(vbd);
    }
  }
  int64_t phys(int p) const { return paged ? int64_t(ptab[p / 256]) * 256 + p % 256 : p; }
  const int32_t* table() const { return paged ? ptab.data() : nullptr; }
};

const Cache& cache(bool paged) {
  static const Cache unpaged(false), pg(true);
  return paged ? pg : unpaged;
}

// Queries and selection lists of a chunk. Lists hold what a selector may
// write (ascending ids, -1 padding) for half the rows, and for the others
// unsorted ids with duplicates, ids past the complete groups, negative ids
// and the row's own group, which the key-set rule must sort out.
struct Chunk {
  int base, P;
  std::vector<float> q;
  std::vector<int32_t> sel;
  Chunk(int b, int p) : base(b), P(p) {
    const ModelHparams& hp = shape();
    const int topk = hp.index_topk;
    q = rand_vec(size_t(P) * hp.qsa_attn_width(), 31 * b + p, -3.0f, 3.0f);
    sel.assign(size_t(P) * topk, -7);  // rows below the threshold keep junk: never read
    std::mt19937 rng(977 * b + p);
    for (int r = 0; r < P; ++r) {
      const int pos = b + r;
      if (pos < hp.sparse_threshold()) continue;
      const int nc = (pos + 1) / 4;
      int32_t* l = &sel[size_t(r) * topk];
      if (r % 2 == 0) {
        std::vector<int32_t> all(nc);
        for (int g = 0; g < nc; ++g) all[g] = g;
        std::shuffle(all.begin(), all.end(), rng);
        const int k = std::min<int>(topk - int(rng() % 2), nc);
        std::sort(all.begin(), all.begin() + k);
        for (int i = 0; i < topk; ++i) l[i] = i < k ? all[i] : -1;
      } else {
        for (int i = 0; i < topk; ++i) l[i] = int32_t(rng() % (nc + 4)) - 2;
        l[rng() % topk] = pos / 4;
        l[rng() % topk] = l[0];
      }
    }
  }
  bool sparse_row(int r) const { return base + r >= shape().sparse_threshold(); }
};

// Everything one dispatcher call needs; the output starts as NaN so that a
// row no launch wrote shows up.
struct Run {
  std::vector<float> out;
  std::vector<uint16_t> ublk, umask;
  std::vector<int> ucount;
  int dword = 0;
};

struct Route {
  const char* name;
  bool bf16, wmma, btv, wmma6, use_union, global_v;
};

// The routes of each layout (paged forms exclude the two without a page table).
const Route kRoutes[] = {
    {"f32 staged", false, false, false, false, false, false},
    {"f32 global V", false, false, false, false, false, true},
    {"bf16 flash", true, false, false, false, false, false},
    {"bf16 global V", true, false, false, false, false, true},
    {"bf16 wmma", true, true, false, false, false, false},
    {"bf16 btv", true, true, true, false, false, false},
    {"bf16 wmma6", true, true, true, true, false, false},
    {"bf16 union", true, true, true, false, true, false},
};

bool needs_unpaged(const Route& r) {
  return r.bf16 && ((!r.wmma && !r.global_v) || (r.wmma6 && !r.use_union));
}

// Runs a route; host_base is the base the host passes, dbase (when set) the
// word holding the chunk's real base.
std::vector<float> run_route(const Route& rt, bool paged, const Chunk& c, bool dense, bool use_dbase, int host_base) {
  const ModelHparams& hp = shape();
  const Cache& k = cache(paged);
  Run run;
  const int64_t qw = hp.qsa_attn_width();
  run.out.assign(size_t(c.P) * qw, NAN);
  const int nblk = c.P / 4 + 2;
  run.ublk.assign(size_t(nblk) * hp.union_capacity(), 0);
  run.umask = run.ublk;
  run.ucount.assign(nblk, -1);
  run.dword = c.base;
  QsaAttendArgs a;
  a.q = c.q.data();
  a.out = run.out.data();
  a.kc = rt.bf16 ? static_cast<const void*>(k.kb.data()) : k.kf.data();
  a.vc = rt.bf16 ? static_cast<const void*>(k.vb.data()) : k.vf.data();
  a.vt = rt.btv ? k.vt.data() : nullptr;
  a.sel = c.sel.data();
  a.len = hp.index_topk;
  a.P = c.P;
  a.base = use_dbase ? host_base : c.base;
  a.dbase = use_dbase ? &run.dword : nullptr;
  a.m = qsa_dense_rows(c.P, a.base, hp.sparse_threshold(), dense);
  a.ptab = k.table();
  a.heads = hp.qsa_heads;
  a.kv_heads = hp.qsa_kv_heads;
  a.head_dim = hp.qsa_head_dim;
  a.threshold = hp.sparse_threshold();
  a.ublk = run.ublk.data();
  a.umask = run.umask.data();
  a.ucount = run.ucount.data();
  a.cap = hp.union_capacity();
  a.dense = dense;
  a.wmma = rt.wmma;
  a.wmma6 = rt.wmma6;
  a.use_union = rt.use_union;
  a.global_v = rt.global_v;
  if (rt.bf16)
    qsa_attend_bf16(a);
  else
    qsa_attend_f32(a);
  device_sync();
  return run.out;
}

// The double reference of row r of a chunk over the cache values the layout holds.
attref::Vec reference_row(const Chunk& c, int r, bool bf16, bool dense) {
  const ModelHparams& hp = shape();
  const Cache& k = cache(false);
  const int64_t qw = hp.qsa_attn_width();
  const attref::Vec q(c.q.begin() + r * qw, c.q.begin() + (r + 1) * qw);
  const bool sparse = !dense && c.sparse_row(r);
  const auto keys = attref::key_set(c.base + r, sparse ? &c.sel[size_t(r) * hp.index_topk] : nullptr, hp.index_topk);
  return attref::attention(q, bf16 ? k.Kb : k.K, bf16 ? k.Vb : k.V, keys, hp.qsa_heads, hp.qsa_kv_heads,
                           hp.qsa_head_dim);
}

// Outputs are softmax-weighted means of V values in [-1, 1]; the f32 flash
// pass differs from the double sums by rounding over at most ~1,000 terms of
// 128-term dot products: errors stay below 1e-6 (measured ~1e-7), any wrong
// key or weight moves an output by 1e-2 or more.
constexpr double kRefTol = 2e-6;

struct Case {
  int base, P;
};
// Across the threshold (35), around group and page (256) boundaries, a chunk
// that ends mid-group, chunks with head rows, whole union blocks and tail rows.
const Case kCases[] = {{0, 20}, {20, 40}, {33, 8}, {35, 1}, {37, 9}, {100, 3}, {250, 13},
                       {252, 12}, {510, 7}, {640, 64}, {1000, 24}};

}  // namespace

TEST(QsaRoutes, EveryRouteMatchesReferenceAndAgreesBitForBit) {
  const ModelHparams& hp = shape();
  ASSERT_EQ(hp.sparse_threshold(), 35);
  const int64_t qw = hp.qsa_attn_width();
  for (const Case& cs : kCases) {
    const Chunk c(cs.base, cs.P);
    const std::string at = " base=" + std::to_string(cs.base) + " P=" + std::to_string(cs.P);
    std::vector<float> first_f32, first_bf16;
    for (const Route& rt : kRoutes) {
      for (bool paged : {false, true}) {
        if (paged && needs_unpaged(rt)) continue;
        const auto out = run_route(rt, paged, c, false, false, 0);
        std::vector<float>& first = rt.bf16 ? first_bf16 : first_f32;
        const std::string what = std::string(rt.name) + (paged ? " paged" : "") + at;
        if (first.empty()) {
          first = out;
          for (int r = 0; r < c.P; ++r) {
            const auto ref = reference_row(c, r, rt.bf16, false);
            expect_near_all(&out[r * qw], ref.data(), size_t(qw), kRefTol, 0.0, what + " row " + std::to_string(r));
          }
        } else {
          expect_same_bits(first.data(), out.data(), first.size(), what);
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Dense attention over every row (TOLVEX_QSA_DENSE) on both layouts, with and
// without paging; the sparse routes are never launched.
TEST(QsaRoutes, DenseRoutesMatchReference) {
  const ModelHparams& hp = shape();
  const int64_t qw = hp.qsa_attn_width();
  const Route dense_routes[] = {kRoutes[0], kRoutes[2], kRoutes[4], kRoutes[7]};
  for (const Case& cs : {Case{0, 40}, Case{300, 17}}) {
    const Chunk c(cs.base, cs.P);
    for (const Route& rt : dense_routes)
      for (bool paged : {false, true}) {
        std::vector<mm::LaunchRecord> trace;
        mm::set_launch_trace(&trace);
        const auto out = run_route(rt, paged, c, true, false, 0);
        mm::set_launch_trace(nullptr);
        for (const auto& l : trace) ASSERT_EQ(l.name.find("<true"), std::string::npos) << l.name;
        for (int r = 0; r < c.P; ++r) {
          const auto ref = reference_row(c, r, rt.bf16, true);
          expect_near_all(&out[r * qw], ref.data(), size_t(qw), kRefTol, 0.0, std::string(rt.name) + " dense");
        }
        if (HasFailure()) return;
      }
  }
}

// Verify-graph form: the base comes from a device word and the host passes
// the base of another (captured) chunk; every row is computed at the word's
// positions, with the bits of the host-base call.
TEST(QsaRoutes, DeviceBaseWordGivesHostBaseBits) {
  const Route routes[] = {kRoutes[0], kRoutes[1], kRoutes[3], kRoutes[4], kRoutes[5], kRoutes[7]};
  for (const Case& cs : {Case{35, 9}, Case{37, 8}, Case{253, 6}, Case{400, 3}, Case{401, 2}, Case{702, 16}}) {
    const Chunk c(cs.base, cs.P);
    for (const Route& rt : routes)
      for (bool paged : {false, true}) {
        const auto want = run_route(rt, paged, c, false, false, 0);
        for (int host : {41, 998}) {
          const auto got = run_route(rt, paged, c, false, true, host);
          expect_same_bits(want.data(), got.data(), want.size(),
                           std::string(rt.name) + " dbase base=" + std::to_string(cs.base));
        }
        if (HasFailure()) return;
      }
  }
}

// The one-token split decode of each row over the same cache and list: the
// same key set, summed in 32 splits and combined, so equal up to rounding.
TEST(QsaRoutes, ChunkRowsMatchOneTokenDecode) {
  const ModelHparams& hp = shape();
  const int64_t qw = hp.qsa_attn_width();
  const Chunk c(30, 40);
  for (bool bf16 : {false, true}) {
    const auto out = run_route(bf16 ? kRoutes[7] : kRoutes[0], true, c, false, false, 0);
    const Cache& k = cache(true);
    std::vector<float> y(qw), pacc(size_t(kQsaSplits) * qw), pml(size_t(kQsaSplits) * hp.qsa_heads * 2);
    for (int r = 0; r < c.P; ++r) {
      int pos = c.base + r;
      QsaFlashArgs f;
      f.q = &c.q[r * qw];
      f.kc = bf16 ? static_cast<const void*>(k.kb.data()) : k.kf.data();
      f.vc = bf16 ? static_cast<const void*>(k.vb.data()) : k.vf.data();
      f.bf16 = bf16;
      f.out = y.data();
      f.sel = c.sparse_row(r) ? &c.sel[size_t(r) * hp.index_topk] : nullptr;
      f.sel_len = hp.index_topk;
      f.pos = &pos;
      f.ptab = k.table();
      f.pacc = pacc.data();
      f.pml = pml.data();
      f.heads = hp.qsa_heads;
      f.kv_heads = hp.qsa_kv_heads;
      f.head_dim = hp.qsa_head_dim;
      qsa_flash_decode(f, nullptr);
      device_sync();
      // Both are f32 over the same keys in different groupings: 1e-6 covers the
      // reassociation (see kRefTol).
      expect_near_all(&out[r * qw], y.data(), size_t(qw), kRefTol, 0.0, "decode row " + std::to_string(r));
    }
  }
}

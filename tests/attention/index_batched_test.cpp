// The batched indexer: its block schedule and routes, every scorer and
// selector on a score fixture with a margin (the same groups, compared as
// sets), the whole pass against the one-token indexer on the miniature shape
// (queries, group keys, open-group slices, checkpoint copy, snapshot,
// selections), and the fp32 projection with its routes and autotune.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "attention/attn_math.h"
#include "attention/index_batched.h"
#include "attention/indexer.h"
#include "attention/qsa.h"
#include "attn_fixtures.h"
#include "matmul/f16.h"
#include "matmul/gemm.h"
#include "matmul/launch_glue.h"
#include "mini_model.h"
#include "model/kv_pages.h"
#include "model/rope.h"

using namespace tolvex;
using namespace attntest;

namespace {

const ModelHparams& shape() {
  static const ModelHparams hp = tools::mini_default_hparams();
  return hp;
}

// The tests' rotary table for the shape's settings.
const RopeTable* table() {
  static const TestRopeTable t(shape());
  return t.get();
}

int count(const std::vector<mm::LaunchRecord>& t, const std::string& name) {
  return int(std::count_if(t.begin(), t.end(), [&](const mm::LaunchRecord& l) { return l.name == name; }));
}

// A GemmCtx with its buffers, as the model allocates them.
struct Gemm {
  static constexpr uint64_t kCap = 256, kWidth = 1024;
  std::vector<uint16_t> wbf16, xbf16, xbf16b, rhatbf16;
  std::vector<float> xb, rhatb, ltws;
  GemmCtx m;
  Gemm()
      : wbf16(1 << 20), xbf16(kCap * kWidth), xbf16b(kCap * kWidth), rhatbf16(kCap * kWidth), xb(kCap * kWidth),
        rhatb(kCap * kWidth), ltws(1024) {
    m.d_wbf16 = wbf16.data();
    m.d_xbf16 = xbf16.data();
    m.d_xbf16b = xbf16b.data();
    m.d_Rhatbf16 = rhatbf16.data();
    m.d_xb = xb.data();
    m.d_Rhatb = rhatb.data();
    m.rhat_width = kWidth;
    m.xbf16_cap = kCap * kWidth;
    m.xbf16b_cap = kCap * kWidth;
    m.d_ltws = ltws.data();
    m.ltws_bytes = ltws.size() * 4;
    m.maxbatch_cap = int(kCap);
    m.psw = read_product_switches();
    m.shapes = gemm_shapes(shape());
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
  }
  ~Gemm() {
    rocblas_destroy_handle(m.blas);
    hipblasLtDestroy(m.lt);
  }
};

}  // namespace

// Block ends on threshold + 1024 k, with the production threshold and the
// miniature one.
TEST(IndexBatched, BlockSchedule) {
  struct Case {
    int base, P, threshold;
    std::vector<std::pair<int, int>> blocks;
  };
  const Case cases[] = {
      {0, 2051, 2051, {}},
      {2000, 100, 2051, {{2051, 2100}}},
      {2051, 3000, 2051, {{2051, 3075}, {3075, 4099}, {4099, 5051}}},
      {5000, 10, 2051, {{5000, 5010}}},
      {3074, 3, 2051, {{3074, 3075}, {3075, 3077}}},
      {20, 40, 35, {{35, 60}}},
      {1050, 1100, 35, {{1050, 1059}, {1059, 2083}, {2083, 2150}}},
  };
  for (const Case& c : cases) {
    const auto got = index_score_blocks(c.base, c.P, c.threshold);
    std::vector<std::pair<int, int>> g;
    for (const auto& b : got) g.emplace_back(b.first, b.end);
    EXPECT_EQ(g, c.blocks) << "base=" << c.base << " P=" << c.P;
  }
}

TEST(IndexBatched, BlockRoutes) {
  using S = IndexBlockSelector;
  using R = IndexScoreRoute;
  struct Case {
    IndexScoreBlock b;
    IndexRouteSwitches sw;
    R score;
    S select;
  };
  const IndexRouteSwitches fused{.fused2 = true};
  const IndexRouteSwitches f16{.fused2 = true, .f16 = true};
  const Case cases[] = {
      {{5000, 5010}, fused, R::Gemm, S::Launch},  // fewer than 16 rows
      {{5000, 5100}, {}, R::Gemm, S::Launch},     // fused scoring off
      {{5000, 5100}, {.fused2 = true, .oldsel = true}, R::Gemm, S::Launch},
      {{5000, 5100}, f16, R::F16, S::Radix16},
      {{32700, 32772}, f16, R::F16, S::TwoPass16},
      {{32700, 32771}, fused, R::F32T64, S::Radix},
      {{32700, 32800}, fused, R::F32T64, S::TwoPass},
      {{32700, 32800}, {.fused2 = true, .score64 = false}, R::F32Tiled, S::TwoPass},
      {{32700, 32800}, {.fused2 = true, .sel2p = false, .stream_select = true}, R::F32T64, S::Stream},
      {{32700, 32800}, {.fused2 = true, .sel2p = false}, R::F32T64, S::Tile16},
  };
  for (const Case& c : cases) {
    const IndexBlockPlan p = index_block_plan(c.b, c.sw);
    EXPECT_EQ(p.score, c.score) << c.b.first << ".." << c.b.end;
    EXPECT_EQ(p.select, c.select) << c.b.first << ".." << c.b.end;
  }
}

// Scores built with a margin: key g = c_g u with distinct c_g at least 1%
// apart and queries with positive dot products with u, so S(g) = c_g (sum of
// the heads' q . u) orders the groups by c_g in every precision (f16 keeps
// 2^-11).
// Every scorer and selector then picks the same groups: the topk largest c_g
// among each row's complete groups.
TEST(IndexBatched, ScorersAndSelectorsPickTheSameGroups) {
  const int Hi = 2, Di = 32, topk = 8, G = 600, rows = 24, first = 4 * 590;  // rows see 590..600 groups
  std::mt19937 rng(5);
  std::vector<float> u(Di), c(G);
  for (auto& x : u) x = 0.5f + float(rng() % 100) / 200.0f;
  std::vector<int> perm(G);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<float> keys(size_t(G) * Di), q = rand_vec(size_t(rows) * Hi * Di, 9, 0.1f, 1.0f);
  std::vector<uint16_t> keys16(keys.size()), q16(q.size());
  for (int g = 0; g < G; ++g) {
    c[g] = std::exp(0.01f * float(perm[g]));
    for (int i = 0; i < Di; ++i) keys[size_t(g) * Di + i] = c[g] * u[i] / 64.0f;
  }
  for (size_t i = 0; i < keys.size(); ++i) keys16[i] = mm::f32_to_f16(keys[i]);
  for (size_t i = 0; i < q.size(); ++i) q16[i] = mm::f32_to_f16(q[i]);
  // The expected rows.
  std::vector<int32_t> want(size_t(rows) * topk);
  for (int r = 0; r < rows; ++r) {
    const int nc = std::min<int>(G, (first + r + 1) / 4);
    std::vector<int> ids(nc);
    std::iota(ids.begin(), ids.end(), 0);
    std::partial_sort(ids.begin(), ids.begin() + topk, ids.end(), [&](int a, int b) { return c[a] > c[b]; });
    std::sort(ids.begin(), ids.begin() + topk);
    std::copy(ids.begin(), ids.begin() + topk, want.begin() + r * topk);
  }
  std::vector<float> scores(size_t(rows) * G * Hi);
  auto* s16 = reinterpret_cast<uint16_t*>(scores.data());
  const dim3 sg(rows), sb(256);
  struct Route {
    const char* name;
    std::function<void(int32_t*)> run;
  };
  rocblas_handle blas;
  rocblas_create_handle(&blas);
  const Route routes[] = {
      {"gemm + launch", [&](int32_t* out) {
         const float one = 1, zero = 0;
         rocblas_sgemm(blas, rocblas_operation_transpose, rocblas_operation_none, G, Hi * rows, Di, &one, keys.data(),
                       Di, q.data(), Di, &zero, scores.data(), G);
         index_select_launch(scores.data(), G, out, first, rows, nullptr, Hi, topk, false, nullptr);
       }},
      {"gemm + old selectors", [&](int32_t* out) {
         const float one = 1, zero = 0;
         rocblas_sgemm(blas, rocblas_operation_transpose, rocblas_operation_none, G, Hi * rows, Di, &one, keys.data(),
                       Di, q.data(), Di, &zero, scores.data(), G);
         index_select_launch(scores.data(), G, out, first, rows, nullptr, Hi, topk, true, nullptr);
       }},
      {"t64 + radix", [&](int32_t* out) {
         k_index_scores_t64_launch(dim3((G + 255) / 256 * 2, 1), sb, 0, nullptr, q.data(), keys.data(), scores.data(), G, rows, first, Hi, Di);
         k_index_select_rs_scored_launch<float>(sg, sb, 0, nullptr, scores.data(), G, out, first, topk);
       }},
      {"tiled + two-pass", [&](int32_t* out) {
         k_index_scores_tiled_launch(dim3((G + 31) / 32, 2), sb, 0, nullptr, q.data(), keys.data(), scores.data(), G, rows, first, Hi, Di);
         k_index_select_2p_launch<float>(sg, sb, 0, nullptr, scores.data(), G, out, first, kIndexSel2pBudget, topk);
       }},
      {"tiled + two-pass over budget", [&](int32_t* out) {
         k_index_scores_tiled_launch(dim3((G + 31) / 32, 2), sb, 0, nullptr, q.data(), keys.data(), scores.data(), G, rows, first, Hi, Di);
         k_index_select_2p_launch<float>(sg, sb, 0, nullptr, scores.data(), G, out, first, 4, topk);
       }},
      {"t64 + stream", [&](int32_t* out) {
         k_index_scores_t64_launch(dim3((G + 255) / 256 * 2, 1), sb, 0, nullptr, q.data(), keys.data(), scores.data(), G, rows, first, Hi, Di);
         k_index_select_stream_launch(sg, sb, 0, nullptr, scores.data(), G, out, first, topk);
       }},
      {"t64 + tile16", [&](int32_t* out) {
         k_index_scores_t64_launch(dim3((G + 255) / 256 * 2, 1), sb, 0, nullptr, q.data(), keys.data(), scores.data(), G, rows, first, Hi, Di);
         k_index_select16_scored_launch(sg, sb, 0, nullptr, scores.data(), G, out, first, topk);
       }},
      {"wmma16 + radix", [&](int32_t* out) {
         k_index_scores_wmma16_launch(dim3((G + 127) / 128, 2), sb, 0, nullptr, q16.data(), keys16.data(), s16, G, rows, first, Hi, Di);
         k_index_select_rs_scored_launch<uint16_t>(sg, sb, 0, nullptr, s16, G, out, first, topk);
       }},
      {"wmma16 + two-pass", [&](int32_t* out) {
         k_index_scores_wmma16_launch(dim3((G + 127) / 128, 2), sb, 0, nullptr, q16.data(), keys16.data(), s16, G, rows, first, Hi, Di);
         k_index_select_2p_launch<uint16_t>(sg, sb, 0, nullptr, s16, G, out, first, kIndexSel2pBudget, topk);
       }},
  };
  for (const Route& rt : routes) {
    std::vector<int32_t> out(want.size(), -5);
    rt.run(out.data());
    device_sync();
    EXPECT_EQ(out, want) << rt.name;
  }
  rocblas_destroy_handle(blas);
}

namespace {

constexpr int kCtx = 400;

struct IndexWeights {
  Bf16Weight proj;
  std::vector<float> qn, kn;
  IndexWeights() {
    const ModelHparams& hp = shape();
    proj = make_bf16_weight(uint64_t(hp.index_rows()), hp.hidden, 41);
    qn = rand_vec(hp.index_dim, 42, -0.1f, 0.1f);
    kn = rand_vec(hp.index_dim, 43, -0.1f, 0.1f);
  }
};
const IndexWeights& iweights() {
  static const IndexWeights w;
  return w;
}
std::vector<float> input_row(int p) { return rand_vec(size_t(shape().hidden), 9100 + p); }

// The one-token indexer over positions 0..kCtx-1: queries, open-group rows
// and selections per position, the final keys.
struct OneToken {
  std::vector<std::vector<float>> iq, raw;
  std::vector<std::vector<int32_t>> sel;
  std::vector<float> keys;
  std::vector<uint16_t> keys16;
};
const OneToken& one_token() {
  static const OneToken t = [] {
    OneToken o;
    const ModelHparams& hp = shape();
    const int groups = (kCtx + 3) / 4;
    std::vector<float> x(hp.hidden), iproj(hp.index_rows()), iq(size_t(hp.index_heads) * hp.index_dim),
        iraw(size_t(4) * hp.index_dim), iscores(size_t(hp.index_heads) * groups);
    o.keys.assign(size_t(groups) * hp.index_dim, 0.0f);
    o.keys16.assign(o.keys.size(), 0);
    std::vector<int32_t> isel(hp.index_topk);
    int pos = 0;
    ProductCtx ctx;
    QsaDecodeArgs a;
    a.ctx = &ctx;
    a.hp = hp;
    a.index_qk_proj = iweights().proj.view;
    a.index_q_norm = iweights().qn.data();
    a.index_k_norm = iweights().kn.data();
    a.x = x.data();
    a.d_iproj = iproj.data();
    a.d_iq = iq.data();
    a.d_iraw = iraw.data();
    a.d_ik = o.keys.data();
    a.d_ikh = o.keys16.data();
    a.d_iscores = iscores.data();
    a.d_iselected = isel.data();
    a.index_groups = groups;
    a.d_pos = &pos;
    a.rope_tab = table();
    for (int p = 0; p < kCtx; ++p) {
      const auto in = input_row(p);
      std::copy(in.begin(), in.end(), x.begin());
      pos = p;
      qsa_index_decode(a);
      (void)hipDeviceSynchronize();
      o.iq.push_back(iq);
      o.raw.push_back(iraw);
      o.sel.push_back(isel);
    }
    return o;
  }();
  return t;
}

// The batched indexer over chunks, paged, with its own buffers.
struct BatchIndex {
  Gemm g;
  std::vector<float> xb, iproj, iq, ik, ikg, iraw, iscores, ropecs, snap, cut;
  std::vector<uint16_t> iqh, ikh, ikgh;
  std::vector<int32_t> isel, ptab;
  IndexBatchArgs a;
  std::vector<std::vector<float>> q_rows;
  std::vector<std::vector<int32_t>> sel_rows;

  BatchIndex(bool paged, bool f16, const IndexRouteSwitches& sw) {
    const ModelHparams& hp = shape();
    const int cap = int(Gemm::kCap), Di = hp.index_dim, Hi = hp.index_heads;
    const int pages = kv_pages_for(kCtx);
    const int64_t keys = paged ? int64_t(pages + 1) * kKvPageIndexKeys : (kCtx + 3) / 4;
    xb.assign(size_t(cap) * hp.hidden, 0.0f);
    iproj.assign(size_t(cap) * hp.index_rows(), 0.0f);
    iq.assign(size_t(cap) * Hi * Di, 0.0f);
    iqh.assign(iq.size(), 0);
    ik.assign(size_t(keys) * Di, 0.0f);
    ikh.assign(ik.size(), 0);
    ikg.assign(size_t((kCtx + 3) / 4) * Di, 0.0f);
    ikgh.assign(ikg.size(), 0);
    iraw.assign(size_t(4) * Di, 0.0f);
    iscores.assign(size_t(kIndexScoreBlock) * ((kCtx + 3) / 4) * Hi, 0.0f);
    ropecs.assign(size_t(cap) * 2 * kRopeRowPairs, 0.0f);
    snap.assign(size_t(9) * Di, 0.0f);
    cut.assign(size_t(4) * Di, 0.0f);
    isel.assign(size_t(cap) * hp.index_topk, 0);
    for (int i = 0; i < pages; ++i) ptab.push_back(pages - i);  // never adjacent, page 0 unused
    a.gemm = &g.m;
    a.hp = hp;
    a.index_qk_proj = iweights().proj.view;
    a.q_norm = iweights().qn.data();
    a.k_norm = iweights().kn.data();
    a.d_xb = xb.data();
    a.d_iproj = iproj.data();
    a.d_iq = iq.data();
    a.d_iqh = f16 ? iqh.data() : nullptr;
    a.d_ik = ik.data();
    a.d_ikh = f16 ? ikh.data() : nullptr;
    a.d_ikg = ikg.data();
    a.d_ikgh = ikgh.data();
    a.d_iraw = iraw.data();
    a.d_iscores = iscores.data();
    a.d_iselected = isel.data();
    a.d_iproj_snap = snap.data();
    a.d_cut_iraw = cut.data();
    a.d_ropecs = ropecs.data();
    a.rope_tab = table();
    a.d_ptab = paged ? ptab.data() : nullptr;
    a.route = sw;
  }
  int64_t key_entry(int g) const {
    return a.d_ptab ? int64_t(ptab[g / kKvPageIndexKeys]) * kKvPageIndexKeys + g % kKvPageIndexKeys : g;
  }
  void chunk(int base, int P, int cut_row = 0, bool snapshot = false) {
    const ModelHparams& hp = shape();
    for (int r = 0; r < P; ++r) {
      const auto in = input_row(base + r);
      std::copy(in.begin(), in.end(), xb.begin() + size_t(r) * hp.hidden);
    }
    k_rope_cs_launch(dim3(uint32_t((kRopeRowPairs * P + 255) / 256)), dim3(256), 0, nullptr, ropecs.data(), base, P,
                     nullptr, table());
    cut = iraw;  // the checkpoint copy holds the open group before the chunk
    a.P = P;
    a.base = base;
    a.cut_row = cut_row;
    a.verify_snap = snapshot;
    index_batched(a);
    device_sync();
    const int64_t qw = int64_t(hp.index_heads) * hp.index_dim;
    for (int r = 0; r < P; ++r) {
      q_rows.emplace_back(iq.begin() + r * qw, iq.begin() + (r + 1) * qw);
      sel_rows.emplace_back(isel.begin() + r * hp.index_topk, isel.begin() + (r + 1) * hp.index_topk);
    }
  }
};

// A selection row is a valid top-k of the row's scores computed in double
// from its query and the stored keys: all complete groups while they fit,
// else topk distinct ascending ids whose scores are at least those of every
// group left out, up to f32 rounding of the scores (1e-5 of the largest).
void check_selection(const std::vector<int32_t>& sel, const float* q, const BatchIndex& b, int p) {
  const ModelHparams& hp = shape();
  const int topk = hp.index_topk, Hi = hp.index_heads, Di = hp.index_dim;
  const int nc = (p + 1) / 4;
  // Rows below the threshold are not scored: their rows are left as they were.
  if (p < hp.sparse_threshold()) return;
  std::vector<double> S(nc, 0.0);
  double smax = 0;
  for (int g = 0; g < nc; ++g) {
    const float* k = &b.ik[b.key_entry(g) * Di];
    for (int h = 0; h < Hi; ++h) {
      double d = 0;
      for (int i = 0; i < Di; ++i) d += double(q[h * Di + i]) * k[i];
      S[g] += std::max(0.0, d);
    }
    smax = std::max(smax, S[g]);
  }
  std::vector<bool> in(nc, false);
  double worst_in = 1e300, best_out = -1e300;
  for (int i = 0; i < topk; ++i) {
    ASSERT_TRUE(sel[i] >= 0 && sel[i] < nc) << "p=" << p;
    if (i) {
      ASSERT_LT(sel[i - 1], sel[i]) << "p=" << p;
    }
    in[sel[i]] = true;
    worst_in = std::min(worst_in, S[sel[i]]);
  }
  for (int g = 0; g < nc; ++g)
    if (!in[g]) best_out = std::max(best_out, S[g]);
  ASSERT_GE(worst_in, best_out - 1e-5 * std::max(1.0, smax)) << "p=" << p;
}

}  // namespace

// Chunks of at most 8 rows take the multi-row GEMV (the single-row bits), so
// queries, group keys, their f16 twins and the open-group rows equal the
// one-token indexer's bit for bit; selections of the GEMM route are valid
// top-k rows of their scores. The checkpoint copy and the snapshot hold the
// slices the contract names.
TEST(IndexBatched, SmallChunksMatchOneTokenIndexer) {
  const ModelHparams& hp = shape();
  const OneToken& o = one_token();
  const int Di = hp.index_dim;
  for (bool paged : {false, true}) {
    BatchIndex b(paged, true, {});
    int pos = 0;
    const int sizes[] = {7, 8, 1, 4, 3, 8, 5, 2, 8, 8, 6, 8};
    while (pos < 300) {
      for (int P : sizes) {
        const int cut = P > 2 ? P - 1 : 0;
        b.chunk(pos, P, cut, P <= 9);
        if (cut) {
          // The checkpoint copy: the open group after row cut - 1.
          for (int s = 0; s < 4; ++s) {
            if (4 * ((pos + cut - 1) / 4) + s <= pos + cut - 1) {
              ASSERT_TRUE(std::equal(&b.cut[s * Di], &b.cut[(s + 1) * Di], &o.raw[pos + cut - 1][s * Di])) << pos;
            }
          }
        }
        for (int r = 0; r < P; ++r)
          ASSERT_TRUE(std::equal(&b.snap[r * Di], &b.snap[(r + 1) * Di],
                                 &b.iproj[size_t(r) * hp.index_rows() + hp.index_heads * Di]));
        pos += P;
        // The open group's written slots.
        for (int s = 0; s < (pos % 4 == 0 ? 4 : pos % 4); ++s)
          ASSERT_TRUE(std::equal(&b.iraw[s * Di], &b.iraw[(s + 1) * Di], &o.raw[pos - 1][s * Di])) << "raw " << pos;
      }
    }
    for (int p = 0; p < pos; ++p) {
      ASSERT_EQ(b.q_rows[p], o.iq[p]) << "q p=" << p;
      check_selection(b.sel_rows[p], b.q_rows[p].data(), b, p);
      if (p >= hp.sparse_threshold() && b.sel_rows[p] != o.sel[p]) {
        ADD_FAILURE() << "selection differs at " << p;
      }
    }
    for (int g = 0; g < pos / 4; ++g) {
      ASSERT_TRUE(std::equal(&o.keys[g * Di], &o.keys[(g + 1) * Di], &b.ik[b.key_entry(g) * Di])) << "key " << g;
      ASSERT_TRUE(std::equal(&o.keys16[g * Di], &o.keys16[(g + 1) * Di], &b.ikh[b.key_entry(g) * Di])) << g;
    }
  }
}

// Large chunks: the bf16 GEMM route of the projection rounds the inputs, so
// queries and keys differ from the one-token ones by about 2^-9 of their size;
// every route still writes valid selections of its own scores, and the fused
// f32 routes select the GEMM route's groups (as sets, up to near-ties).
TEST(IndexBatched, LargeChunksSelectValidGroupsOnEveryRoute) {
  const ModelHparams& hp = shape();
  const OneToken& o = one_token();
  struct Named {
    const char* name;
    bool paged, f16;
    IndexRouteSwitches sw;
  };
  const Named runs[] = {{"gemm", true, false, {}},
                        {"fused f32 t64", true, false, {.fused2 = true}},
                        {"fused f32 tiled unpaged", false, false, {.fused2 = true, .score64 = false}},
                        {"fused f16", true, true, {.fused2 = true}},
                        {"old selectors", true, true, {.fused2 = true, .oldsel = true}}};
  const int chunks[][2] = {{0, 30}, {30, 10}, {40, 100}, {140, 200}, {340, 60}};
  for (const Named& n : runs) {
    BatchIndex b(n.paged, n.f16, n.sw);
    std::vector<mm::LaunchRecord> trace;
    mm::set_launch_trace(&trace);
    for (const auto& c : chunks) b.chunk(c[0], c[1]);
    mm::set_launch_trace(nullptr);
    if (n.sw.fused2 && !n.sw.oldsel) {
      const char* scorer = n.f16 ? "k_index_scores_wmma16<false>"
                                 : n.sw.score64 ? "k_index_scores_t64" : "k_index_scores_tiled";
      EXPECT_GT(count(trace, scorer), 0) << n.name;
    }
    EXPECT_EQ(count(trace, "k_ik_gather") > 0, n.paged) << n.name;
    for (int p = 0; p < kCtx; ++p) {
      if (n.f16 && n.sw.fused2 && !n.sw.oldsel && p >= 40) continue;  // f16 scores: checked on the fixture
      check_selection(b.sel_rows[p], b.q_rows[p].data(), b, p);
      // Queries within bf16 input rounding of the one-token queries (unit-size rows).
      for (int i = 0; i < hp.index_heads * hp.index_dim; ++i)
        ASSERT_NEAR(b.q_rows[p][i], o.iq[p][i], 2e-2) << n.name << " p=" << p;
      if (HasFailure()) return;
    }
  }
}

// The fp32 projection: routes by row count and switches, values against a
// double product, the autotune once at the first call from 1024 rows.
TEST(IndexBatched, Fp32ProjectionRoutesAndTune) {
  const int N = 48, K = 64;
  const auto W = rand_vec(size_t(N) * K, 71);
  const auto x = rand_vec(size_t(1100) * K, 72);
  std::vector<float> y(size_t(1100) * N);
  rocblas_handle blas;
  rocblas_create_handle(&blas);
  auto check = [&](int P, const std::string& what) {
    for (int r = 0; r < P; r += std::max(1, P / 7)) {
      for (int n = 0; n < N; ++n) {
        double s = 0, mag = 0;
        for (int k = 0; k < K; ++k) {
          s += double(W[n * K + k]) * x[r * K + k];
          mag += std::fabs(double(W[n * K + k]) * x[r * K + k]);
        }
        // f32 sums of 64 products: within 1e-6 of their magnitude.
        ASSERT_NEAR(y[r * N + n], s, 1e-6 * mag + 1e-7) << what << " r=" << r;
      }
    }
  };
  struct Case {
    int P;
    IprojSwitches sw;
    const char* kernel;
  };
  const Case cases[] = {{1, {}, "k_f32_gemv_mr<1>"},
                        {8, {}, "k_f32_gemv_mr<8>"},
                        {9, {}, nullptr},
                        {8, {.gemv = false}, nullptr},
                        {3, {.sgemm = true}, nullptr}};
  for (const Case& c : cases) {
    IprojState st;
    std::vector<mm::LaunchRecord> trace;
    mm::set_launch_trace(&trace);
    iproj(blas, nullptr, st, c.sw, W.data(), x.data(), y.data(), c.P, N, K);
    mm::set_launch_trace(nullptr);
    device_sync();
    EXPECT_EQ(trace.size(), c.kernel ? 1u : 0u) << c.P;
    if (c.kernel && !trace.empty()) {
      EXPECT_EQ(trace[0].name, c.kernel);
    }
    EXPECT_EQ(st.solution, INT_MIN);
    check(c.P, "P=" + std::to_string(c.P));
  }
  IprojState st;
  testing::internal::CaptureStderr();
  iproj(blas, nullptr, st, {}, W.data(), x.data(), y.data(), 1023, N, K);
  device_sync();
  EXPECT_EQ(st.solution, INT_MIN);  // below 1024 rows: never tuned
  iproj(blas, nullptr, st, {}, W.data(), x.data(), y.data(), 1024, N, K);
  iproj(blas, nullptr, st, {}, W.data(), x.data(), y.data(), 1100, N, K);
  device_sync();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(st.solution, INT_MIN);
  EXPECT_EQ(err.rfind("iproj: fp32 indexer projection P=1024 sgemm ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.find("keeping sgemm\n") != std::string::npos || err.find(" ms\n") != std::string::npos) << err;
  check(1100, "tuned");
  rocblas_destroy_handle(blas);
}

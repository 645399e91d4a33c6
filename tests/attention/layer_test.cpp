// The one-token qsa layer over many consecutive positions on a miniature
// shape (4 query heads, 2 KV heads, head dimension 128, 64 rotated dims,
// 2 indexer heads of 128, 8 selected groups: rows from position 35 on are
// sparse), against the double reference and across routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "attention/indexer.h"
#include "attention/qsa.h"
#include "attn_fixtures.h"
#include "matmul/launch_glue.h"
#include "model/kv_pages.h"
#include "model/rope.h"
#include "ref_attention.h"

using namespace tolvex;
using namespace attntest;

namespace {

ModelHparams mini_shape() {
  ModelHparams hp = production_hparams();
  hp.n_layers = 4;
  hp.hidden = 256;
  hp.qsa_heads = 4;
  hp.qsa_kv_heads = 2;
  hp.qsa_head_dim = 128;
  hp.rope_dims = 64;
  hp.index_heads = 2;
  hp.index_dim = 128;
  hp.index_topk = 8;
  return hp;
}

// The layer's weights, shared by every run.
struct Weights : QsaLayerWeights {
  ModelHparams hp = mini_shape();
  Weights() : QsaLayerWeights(mini_shape(), 1) {}
};

const Weights& weights() {
  static const Weights w;
  return w;
}

std::vector<float> input_row(int p) { return rand_vec(size_t(weights().hp.hidden), 7000 + p); }

struct RunConfig {
  int maxctx = 768;
  bool paged = false;
  bool bf16 = false;
  bool btv = false;
  bool dense = false;
  bool oldsel = false;
  int delta = 0;
};

constexpr int kSlot = 1;  // the layer's KV slot; slot 0 must stay untouched

// Every buffer of one layer in one cache configuration.
struct LayerRun {
  RunConfig cfg;
  const Weights& w = weights();
  KvLayout layout;
  std::vector<float> kc, vc, ik;
  std::vector<uint16_t> kcb, vcb, vcbt, ikh;
  std::vector<int32_t> ptab;
  std::vector<float> x, y, qg, qs, gs, kb, vb, attn, pacc, pml;
  std::vector<float> iproj, iq, iraw, iscores;
  std::vector<int32_t> isel;
  int pos = 0, rdelta = 0;
  ProductCtx ctx;
  QsaDecodeArgs args;
  TestRopeTable rope_table{w.hp};

  explicit LayerRun(const RunConfig& c) : cfg(c) {
    args.ctx = &ctx;
    const ModelHparams& hp = w.hp;
    const int Hq = hp.qsa_heads, D = hp.qsa_head_dim, width = hp.qsa_kv_heads * D;
    const int index_groups = (c.maxctx + 3) / 4;
    const int logical_pages = kv_pages_for(c.maxctx);
    const int pool = logical_pages + 1;
    layout.kv_layers = 2;
    layout.attn_slots = 2;
    layout.kv_tokens = c.paged ? int64_t(pool + 1) * kKvPageTokens : c.maxctx;
    layout.vt_groups = (layout.kv_tokens + 3) / 4;
    layout.keys_per_slot = c.paged ? int64_t(pool + 1) * kKvPageIndexKeys : index_groups;
    layout.kv_width = width;
    layout.index_dim = hp.index_dim;
    const size_t rows = size_t(layout.kv_layers) * layout.kv_tokens * width;
    if (c.bf16) {
      kcb.assign(rows, 0);
      vcb.assign(rows, 0);
      layout.d_kcb = kcb.data();
      layout.d_vcb = vcb.data();
      if (c.btv) {
        vcbt.assign(size_t(layout.attn_slots) * layout.vt_groups * width * 4, 0);
        layout.d_vcbt = vcbt.data();
      }
    } else {
      kc.assign(rows, 0.0f);
      vc.assign(rows, 0.0f);
      layout.d_kc = kc.data();
      layout.d_vc = vc.data();
    }
    ik.assign(size_t(layout.kv_layers) * layout.keys_per_slot * hp.index_dim, 0.0f);
    ikh.assign(ik.size(), 0);
    layout.d_ik = ik.data();
    layout.d_ikh = ikh.data();
    // Logical page i on physical page pool - 1 - i: never adjacent in
    // ascending order, physical page pool - 1 ... 0; the guard page is pool.
    for (int i = 0; i < logical_pages; ++i) ptab.push_back(pool - 1 - i);

    x.assign(hp.hidden, 0.0f);
    y.assign(hp.hidden, NAN);
    qg.assign(size_t(2) * Hq * D, 0.0f);
    qs.assign(size_t(Hq) * D, 0.0f);
    gs = qs;
    attn = qs;
    kb.assign(width, 0.0f);
    vb = kb;
    pacc.assign(size_t(kQsaSplits) * Hq * D, 0.0f);
    pml.assign(size_t(kQsaSplits) * Hq * 2, 0.0f);
    iproj.assign(size_t(hp.index_heads + 1) * hp.index_dim, 0.0f);
    iq.assign(size_t(hp.index_heads) * hp.index_dim, 0.0f);
    iraw.assign(size_t(4) * hp.index_dim, 0.0f);
    iscores.assign(size_t(hp.index_heads) * index_groups, 0.0f);
    isel.assign(hp.index_topk, 0);
    rdelta = c.delta;

    const QsaKvSection sec = qsa_kv_section(layout, kSlot, c.bf16);
    QsaDecodeArgs& a = args;
    a.hp = hp;
    w.bind(a);
    a.x = x.data();
    a.y = y.data();
    a.d_qg = qg.data();
    a.d_qs = qs.data();
    a.d_gs = gs.data();
    a.d_kb = kb.data();
    a.d_vb = vb.data();
    a.d_attn = attn.data();
    a.d_pacc = pacc.data();
    a.d_pml = pml.data();
    a.d_iproj = iproj.data();
    a.d_iq = iq.data();
    a.d_iraw = iraw.data();
    a.d_ik = sec.ik;
    a.d_ikh = sec.ikh;
    a.d_iscores = iscores.data();
    a.d_iselected = isel.data();
    a.index_groups = index_groups;
    a.kc = sec.k;
    a.vc = sec.v;
    a.vt = sec.vt;
    a.d_pos = &pos;
    a.d_rdelta = c.delta ? &rdelta : nullptr;
    a.rope_tab = rope_table.get();
    a.d_ptab = c.paged ? ptab.data() : nullptr;
    a.dense = c.dense;
    a.kv_bf16 = c.bf16;
    a.index_oldsel = c.oldsel;
  }

  // One token at position p; returns the output row.
  const std::vector<float>& step(int p) {
    const auto in = input_row(p);
    std::copy(in.begin(), in.end(), x.begin());  // the args hold x's address
    pos = p;
    qsa_decode_layer(args);
    (void)hipDeviceSynchronize();
    return y;
  }

  // The indexer key of group g as stored.
  const float* group_key(int g) const {
    const int64_t e = cfg.paged ? int64_t(ptab[g / kKvPageIndexKeys]) * kKvPageIndexKeys + g % kKvPageIndexKeys : g;
    return args.d_ik + e * w.hp.index_dim;
  }
};

// The double reference of the layer: its own K/V history and indexer keys.
struct RefLayer {
  const Weights& w = weights();
  int delta;
  attref::Vec inv;
  std::vector<attref::Vec> K, V, slices, gkeys;
  attref::Vec y, mag, S;  // output, its error scale, group scores of the last step

  explicit RefLayer(int d) : delta(d), inv(attref::plain_inv(weights().hp.rope_theta, weights().hp.rope_dims)) {}

  // The indexer part: query, slice, group key, scores of the complete groups.
  void index_step(int p, const attref::Vec& xd) {
    const ModelHparams& hp = w.hp;
    const int Hi = hp.index_heads, Di = hp.index_dim;
    const double eps = hp.norm_eps;
    auto proj = w.index_proj.apply(xd.data());
    std::vector<attref::Vec> q(Hi);
    for (int h = 0; h < Hi; ++h) {
      q[h] = attref::zc(&proj[size_t(h) * Di], w.iq_norm.data(), Di, eps);
      attref::rotate(q[h].data(), hp.rope_dims, p + delta, inv.data(), 1.0);
    }
    slices.emplace_back(proj.begin() + size_t(Hi) * Di, proj.end());
    if (p % 4 == 3) {
      std::vector<attref::Vec> four(slices.end() - 4, slices.end());
      gkeys.push_back(attref::group_key(four, w.ik_norm.data(), Di, hp.rope_dims, p / 4, delta, inv.data(), 1.0, eps));
    }
    const int64_t nc = attref::complete_groups(p);
    S.assign(nc, 0.0);
    for (int64_t g = 0; g < nc; ++g) {
      std::vector<double> d(Hi);
      for (int h = 0; h < Hi; ++h) d[h] = attref::dot(q[h].data(), gkeys[g].data(), Di);
      S[g] = attref::group_score(d.data(), Hi);
    }
  }

  // The attention part with the given selection row (null: dense).
  void attn_step(int p, const attref::Vec& xd, const int32_t* sel) {
    const ModelHparams& hp = w.hp;
    const int Hq = hp.qsa_heads, Hkv = hp.qsa_kv_heads, D = hp.qsa_head_dim;
    const double eps = hp.norm_eps;
    auto qg = w.q_proj.apply(xd.data());
    attref::Vec q(size_t(Hq) * D), gate(size_t(Hq) * D);
    for (int h = 0; h < Hq; ++h) {
      auto qh = attref::zc(&qg[size_t(h) * 2 * D], w.q_norm.data(), D, eps);
      attref::rotate(qh.data(), hp.rope_dims, p + delta, inv.data(), 1.0);
      std::copy(qh.begin(), qh.end(), q.begin() + size_t(h) * D);
      std::copy(qg.begin() + size_t(h) * 2 * D + D, qg.begin() + size_t(h + 1) * 2 * D, gate.begin() + size_t(h) * D);
    }
    auto k = w.k_proj.apply(xd.data());
    for (int h = 0; h < Hkv; ++h) {
      auto kh = attref::zc(&k[size_t(h) * D], w.k_norm.data(), D, eps);
      attref::rotate(kh.data(), hp.rope_dims, p + delta, inv.data(), 1.0);
      std::copy(kh.begin(), kh.end(), k.begin() + size_t(h) * D);
    }
    K.push_back(k);
    V.push_back(w.v_proj.apply(xd.data()));
    auto a = attref::attention(q, K, V, attref::key_set(p, sel, hp.index_topk), Hq, Hkv, D);
    for (size_t i = 0; i < a.size(); ++i) a[i] *= attref::sigmoid(gate[i]);
    y = w.o_proj.apply(a.data());
    mag = w.o_proj.magnitude(a.data());
  }
};

// The kernel's selection row against the rule on the reference scores: all
// candidates while they fit; else topk distinct ascending candidates whose
// reference scores are at least those of every group left out, up to the
// f32 rounding of the scores (sums of 128-term dot products of unit-scale
// rows, about 10 in size; their f32 errors stay near 1e-6 of the largest
// score, and 1e-5 of it is allowed).
void check_selection(const std::vector<int32_t>& sel, const attref::Vec& S, int topk, int p) {
  const int64_t nc = int64_t(S.size());
  if (nc <= topk) {
    for (int i = 0; i < topk; ++i) ASSERT_EQ(sel[i], i < nc ? i : -1) << "p=" << p;
    return;
  }
  double smax = 0;
  for (double s : S) smax = std::max(smax, std::fabs(s));
  const double tol = 1e-5 * std::max(1.0, smax);
  std::vector<bool> in(nc, false);
  double worst_in = 1e300, best_out = -1e300;
  for (int i = 0; i < topk; ++i) {
    ASSERT_TRUE(sel[i] >= 0 && sel[i] < nc) << "p=" << p << " slot " << i << " = " << sel[i];
    if (i) {
      ASSERT_LT(sel[i - 1], sel[i]) << "p=" << p;
    }
    in[sel[i]] = true;
    worst_in = std::min(worst_in, S[sel[i]]);
  }
  for (int64_t g = 0; g < nc; ++g)
    if (!in[g]) best_out = std::max(best_out, S[g]);
  ASSERT_GE(worst_in, best_out - tol) << "p=" << p;
}

// Output rows: the f32 routes compute the same sums as the reference in f32,
// over at most a few hundred terms per stage; their errors stay near 1e-7 of
// the summed magnitudes of the output projection (measured), so 2e-6 leaves a
// wide margin while any wrong key, weight or factor shows up at order 1e-2.
constexpr double kOutTol = 2e-6;

void check_output(const std::vector<float>& y, const RefLayer& ref, int p, const std::string& what) {
  for (size_t i = 0; i < y.size(); ++i)
    ASSERT_NEAR(y[i], ref.y[i], kOutTol * ref.mag[i] + 1e-7) << what << " p=" << p << " y[" << i << "]";
}

}  // namespace

// The sparse layer from position 0 to 600: across the sparse threshold (35),
// every group boundary and two page boundaries (256, 512), against the
// reference; the paged run gives the same bits as the unpaged one; the bf16
// cache stays within bf16 rounding of the f32 cache.
TEST(QsaLayer, SparseStepsMatchReferenceAndRoutesAgree) {
  const int steps = 600;
  RefLayer ref(0);
  LayerRun f32({}), paged({.paged = true}), bf16({.paged = true, .bf16 = true, .btv = true});
  const int topk = f32.w.hp.index_topk, Di = f32.w.hp.index_dim;
  double bf16_worst = 0;
  for (int p = 0; p < steps; ++p) {
    const auto in = input_row(p);
    const attref::Vec xd(in.begin(), in.end());
    const auto y = f32.step(p);
    ref.index_step(p, xd);
    check_selection(f32.isel, ref.S, topk, p);
    if (p % 4 == 3)
      expect_near_all(f32.group_key(p / 4), ref.gkeys[p / 4].data(), Di, 2e-6, 2e-5, "group key " + std::to_string(p / 4));
    ref.attn_step(p, xd, f32.isel.data());
    check_output(y, ref, p, "f32");

    const auto yp = paged.step(p);
    expect_same_bits(y.data(), yp.data(), y.size(), "paged y p=" + std::to_string(p));
    ASSERT_EQ(paged.isel, f32.isel) << "p=" << p;

    const auto yb = bf16.step(p);
    for (size_t i = 0; i < y.size(); ++i)
      bf16_worst = std::max(bf16_worst, std::fabs(double(yb[i]) - y[i]) / (ref.mag[i] + 1e-30));
    if (HasFailure()) return;
  }
  // bf16 K and V rows carry a relative error of at most 2^-9 each; through the
  // scores (|s| of a few units) and the weighted V sums that moves the output
  // by a few 1e-3 of its magnitude at most.
  EXPECT_LT(bf16_worst, 4e-3);
  EXPECT_GT(bf16_worst, 0.0);  // the bf16 cache was really used

  // Paged rows went through the page table only: slot 0 is untouched, and the
  // transposed-V groups of the bf16 run hold the V rows' bits.
  for (float v : std::vector<float>(paged.kc.begin(), paged.kc.begin() + paged.layout.kv_tokens * paged.layout.kv_width))
    ASSERT_EQ(v, 0.0f);
  const QsaKvSection sec = qsa_kv_section(bf16.layout, kSlot, true);
  const auto* vrows = static_cast<const uint16_t*>(sec.v);
  const int width = int(bf16.layout.kv_width);
  for (int p = 0; p < steps; ++p) {
    const int64_t r = int64_t(bf16.ptab[p / 256]) * 256 + p % 256;
    for (int c = 0; c < width; ++c)
      ASSERT_EQ(sec.vt[((r / 4) * width + c) * 4 + r % 4], vrows[r * width + c]) << "p=" << p << " c=" << c;
  }
}

// The selector is chosen from the context's group count; whichever runs, the
// layer's output is the same bit for bit.
TEST(QsaLayer, SelectorRoutesGiveIdenticalOutput) {
  const int steps = 300;
  LayerRun base({.maxctx = 768});
  struct Route {
    RunConfig cfg;
    IndexSelector want;
  };
  const Route routes[] = {{{.maxctx = 4096}, IndexSelector::Radix},
                          {{.maxctx = 4400, .oldsel = true}, IndexSelector::Tile8},
                          {{.maxctx = 8400, .oldsel = true}, IndexSelector::Tile16}};
  ASSERT_EQ(index_select_route((768 + 3) / 4, false), IndexSelector::Tile4);
  std::vector<std::unique_ptr<LayerRun>> runs;
  for (const Route& r : routes) {
    ASSERT_EQ(index_select_route((r.cfg.maxctx + 3) / 4, r.cfg.oldsel), r.want);
    runs.push_back(std::make_unique<LayerRun>(r.cfg));
  }
  for (int p = 0; p < steps; ++p) {
    const auto y = base.step(p);
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto yr = runs[i]->step(p);
      ASSERT_EQ(runs[i]->isel, base.isel) << index_selector_name(routes[i].want) << " p=" << p;
      expect_same_bits(y.data(), yr.data(), y.size(), std::string(index_selector_name(routes[i].want)) + " p=" + std::to_string(p));
    }
    if (HasFailure()) return;
  }
}

// Dense attention (no indexer) against the reference with an M-RoPE delta;
// below the sparse threshold the sparse layer gives the dense bits, above it
// the selection changes the output.
TEST(QsaLayer, DenseMatchesReferenceAndSparseBelowThreshold) {
  const int steps = 120, delta = 3;
  RefLayer ref(delta);
  LayerRun dense({.paged = true, .dense = true, .delta = delta}), sparse({.delta = delta});
  const int threshold = dense.w.hp.sparse_threshold();
  ASSERT_EQ(threshold, 35);
  int differing = 0;
  for (int p = 0; p < steps; ++p) {
    const auto in = input_row(p);
    const attref::Vec xd(in.begin(), in.end());
    const auto y = dense.step(p);
    ref.attn_step(p, xd, nullptr);
    check_output(y, ref, p, "dense");
    const auto ys = sparse.step(p);
    if (p < threshold)
      expect_same_bits(y.data(), ys.data(), y.size(), "sparse below threshold p=" + std::to_string(p));
    else
      differing += !std::equal(y.begin(), y.end(), ys.begin());
    if (HasFailure()) return;
  }
  EXPECT_GT(differing, (steps - threshold) / 2);
  // The dense route never touched the indexer.
  for (float v : dense.ik) ASSERT_EQ(v, 0.0f);
  for (int32_t v : dense.isel) ASSERT_EQ(v, 0);
}

// The step captured once into a graph reads its position at replay: replaying
// it at every position gives the eager bits.
TEST(QsaLayer, CapturedGraphReplaysEveryPosition) {
  const int steps = 80;
  LayerRun eager({.paged = true, .bf16 = true, .btv = true}), graph({.paged = true, .bf16 = true, .btv = true});
  // The run's table was filled when it was made; the capture holds its address.
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  graph.ctx.stream = s;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  qsa_decode_layer(graph.args);
  hipGraph_t g = nullptr;
  ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
  graph.ctx.stream = nullptr;
  hipGraphExec_t ge = nullptr;
  ASSERT_EQ(hipGraphInstantiate(&ge, g, nullptr, nullptr, 0), hipSuccess);
  for (int p = 0; p < steps; ++p) {
    const auto y = eager.step(p);
    const auto in = input_row(p);
    std::copy(in.begin(), in.end(), graph.x.begin());
    graph.pos = p;
    ASSERT_EQ(hipGraphLaunch(ge, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    expect_same_bits(y.data(), graph.y.data(), y.size(), "graph p=" + std::to_string(p));
    ASSERT_EQ(graph.isel, eager.isel) << "p=" << p;
    if (HasFailure()) break;
  }
  hipGraphExecDestroy(ge);
  hipGraphDestroy(g);
  hipStreamDestroy(s);
}

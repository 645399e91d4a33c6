// The batched qsa layer on the miniature shape, chunk after chunk, against
// the one-token layer run position by position (which its own tests check
// against the double reference), and its routes against each other: the
// per-row form, both gates, paging, the device base word and every attention
// route of a cache layout give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attention/attn_hash.h"
#include "attention/kv_rows.h"
#include "attention/qsa.h"
#include "attention/qsa_batched.h"
#include "attn_fixtures.h"
#include "matmul/gemm.h"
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

constexpr int kCtx = 512;  // positions of the runs
constexpr int kCap = 128;  // rows of the batched buffers

struct Weights : QsaLayerWeights {
  Weights() : QsaLayerWeights(shape(), 11) {}
};
const Weights& weights() {
  static const Weights w;
  return w;
}

std::vector<float> input_row(int p) { return rand_vec(size_t(shape().hidden), 5000 + p); }

// One KV section in a chosen layout (the layer's slot 1 of two; slot 0 stays zero).
struct Section {
  KvLayout layout;
  std::vector<float> kc, vc, ik;
  std::vector<uint16_t> kcb, vcb, vcbt, ikh;
  std::vector<int32_t> ptab;
  KvPagePool pool;
  KvPageTable table;
  int32_t* d_ptab_word = nullptr;
  KvPageCtx pages;
  QsaKvSection sec;
  bool paged, bf16;

  Section(bool paged_, bool bf16_, bool btv) : paged(paged_), bf16(bf16_) {
    const ModelHparams& hp = shape();
    const int width = int(hp.qsa_kv_width());
    const int lp = kv_pages_for(kCtx);
    const int npool = lp + 1;
    layout.kv_layers = 2;
    layout.attn_slots = 2;
    layout.kv_tokens = paged ? int64_t(npool + 1) * kKvPageTokens : kCtx;
    layout.vt_groups = (layout.kv_tokens + 3) / 4;
    layout.keys_per_slot = paged ? int64_t(npool + 1) * kKvPageIndexKeys : (kCtx + 3) / 4;
    layout.kv_width = width;
    layout.index_dim = hp.index_dim;
    const size_t rows = size_t(layout.kv_layers) * layout.kv_tokens * width;
    if (bf16) {
      kcb.assign(rows, 0);
      vcb.assign(rows, 0);
      layout.d_kcb = kcb.data();
      layout.d_vcb = vcb.data();
      if (btv) {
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
    // Logical page 0 on physical page 1 and page 1 on page 0 (a non-adjacent
    // step), page 2 on 2: chunks crossing 256 take two runs, crossing 512 one.
    ptab = {1, 0, 2};
    ptab.resize(size_t(lp), 0);
    for (int i = 3; i < lp; ++i) ptab[i] = i;
    if (paged) {
      pool.init(npool, 1);
      table.ids = ptab;
      table.mapped = lp;
      pages.pool = &pool;
      pages.table = &table;
      pages.layout = &layout;
      pages.paging = 1;
      pages.pages_per_seq = lp;
    }
    sec = qsa_kv_section(layout, 1, bf16);
  }
  const int32_t* d_ptab() const { return paged ? ptab.data() : nullptr; }
};

// The one-token layer over positions 0..kCtx-1 (f32 cache, unpaged): its
// outputs, gated attention rows and selection rows per position.
struct DecodeTrace {
  std::vector<std::vector<float>> y, attn;
  std::vector<std::vector<int32_t>> sel;
};

const DecodeTrace& decode_trace() {
  static const DecodeTrace t = [] {
    DecodeTrace tr;
    const ModelHparams& hp = shape();
    const Weights& w = weights();
    Section s(false, false, false);
    const int Hq = hp.qsa_heads, D = hp.qsa_head_dim, width = int(hp.qsa_kv_width());
    const int groups = (kCtx + 3) / 4;
    std::vector<float> x(hp.hidden), y(hp.hidden), qg(hp.qsa_q_rows()), qs(size_t(Hq) * D), gs(qs.size()),
        attn(qs.size()), kb(width), vb(width), pacc(size_t(kQsaSplits) * Hq * D), pml(size_t(kQsaSplits) * Hq * 2),
        iproj(hp.index_rows()), iq(size_t(hp.index_heads) * hp.index_dim), iraw(size_t(4) * hp.index_dim),
        iscores(size_t(hp.index_heads) * groups);
    std::vector<int32_t> isel(hp.index_topk);
    int pos = 0;
    ProductCtx ctx;
    QsaDecodeArgs a;
    a.ctx = &ctx;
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
    a.d_ik = s.sec.ik;
    a.d_iscores = iscores.data();
    a.d_iselected = isel.data();
    a.index_groups = groups;
    a.kc = s.sec.k;
    a.vc = s.sec.v;
    a.d_pos = &pos;
    a.rope_tab = table();
    for (int p = 0; p < kCtx; ++p) {
      const auto in = input_row(p);
      std::copy(in.begin(), in.end(), x.begin());
      pos = p;
      qsa_decode_layer(a);
      (void)hipDeviceSynchronize();
      tr.y.push_back(y);
      tr.attn.push_back(attn);
      tr.sel.push_back(isel);
    }
    return tr;
  }();
  return t;
}

// A GemmCtx with its buffers, as the model allocates them.
struct Gemm {
  static constexpr uint64_t kWidth = 1024;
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
    m.maxbatch_cap = kCap;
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

struct Routes {
  bool paged = false, bf16 = false, btv = false;
  bool wmma = false, wmma6 = false, use_union = false, loop = false, global_v = false, gate_bf16 = true;
  bool dbase = false;
};

// The batched layer over chunks, with its own section and buffers.
struct BatchRun {
  Routes rt;
  Section s;
  Gemm g;
  std::vector<float> xb, yb, qgb, qsb, gsb, kbb, vbb, attnb, ropecs;
  std::vector<uint16_t> xbf16b, ublk, umask;
  std::vector<int> ucount, posarr;
  std::vector<int32_t> isel;
  int dword = 0;
  QsaBatchArgs a;
  std::vector<std::vector<float>> y;  // output per position

  explicit BatchRun(const Routes& r) : rt(r), s(r.paged, r.bf16, r.btv) {
    const ModelHparams& hp = shape();
    const Weights& w = weights();
    const int64_t qw = hp.qsa_attn_width(), kw = hp.qsa_kv_width();
    xb.assign(size_t(kCap) * hp.hidden, 0.0f);
    yb = xb;
    qgb.assign(size_t(kCap) * hp.qsa_q_rows(), 0.0f);
    qsb.assign(size_t(kCap) * qw, 0.0f);
    gsb = qsb;
    attnb = qsb;
    kbb.assign(size_t(kCap) * kw, 0.0f);
    vbb = kbb;
    ropecs.assign(size_t(kCap) * 2 * kRopeRowPairs, 0.0f);
    xbf16b.assign(size_t(kCap) * qw, 0);
    ublk.assign(size_t(kCap / 4 + 1) * hp.union_capacity(), 0);
    umask = ublk;
    ucount.assign(kCap / 4 + 1, 0);
    posarr.resize(kCtx);
    for (int i = 0; i < kCtx; ++i) posarr[i] = i;
    isel.assign(size_t(kCap) * hp.index_topk, 0);
    a.gemm = &g.m;
    a.hp = hp;
    a.q_proj = w.q_proj.view;
    a.k_proj = w.k_proj.view;
    a.v_proj = w.v_proj.view;
    a.o_proj = w.o_proj.view;
    a.q_norm = w.q_norm.data();
    a.k_norm = w.k_norm.data();
    a.d_xb = xb.data();
    a.d_yb = yb.data();
    a.d_qgb = qgb.data();
    a.d_qsb = qsb.data();
    a.d_gsb = gsb.data();
    a.d_kbb = kbb.data();
    a.d_vbb = vbb.data();
    a.d_attnb = attnb.data();
    a.d_xbf16b = xbf16b.data();
    a.d_ropecs = ropecs.data();
    a.rope_tab = table();
    a.d_posarr = posarr.data();
    a.d_iselected = isel.data();
    a.kc = s.sec.k;
    a.vc = s.sec.v;
    a.vt = s.sec.vt;
    a.vt_groups = s.layout.vt_groups;
    a.pages = r.paged ? &s.pages : nullptr;
    a.d_ptab = s.d_ptab();
    a.d_ublk = ublk.data();
    a.d_umask = umask.data();
    a.d_ucount = ucount.data();
    a.kv_bf16 = r.bf16;
    a.wmma = r.wmma;
    a.wmma6 = r.wmma6;
    a.use_union = r.use_union;
    a.loop = r.loop;
    a.global_v = r.global_v;
    a.gate_bf16 = r.gate_bf16;
  }

  // One chunk; selection rows from the one-token trace.
  void chunk(int base, int P) {
    const ModelHparams& hp = shape();
    const DecodeTrace& tr = decode_trace();
    for (int r = 0; r < P; ++r) {
      const auto in = input_row(base + r);
      std::copy(in.begin(), in.end(), xb.begin() + size_t(r) * hp.hidden);
      std::copy(tr.sel[base + r].begin(), tr.sel[base + r].end(), isel.begin() + size_t(r) * hp.index_topk);
    }
    k_rope_cs_launch(dim3(uint32_t((kRopeRowPairs * P + 255) / 256)), dim3(256), 0, nullptr, ropecs.data(), base, P,
                     nullptr, table());
    const bool use_word = rt.dbase && base >= hp.sparse_threshold();
    dword = base;
    a.P = P;
    // A captured chunk replays at other bases: the host value is not the one the rows use.
    a.base = use_word ? hp.sparse_threshold() + 1 : base;
    a.dbase = use_word ? &dword : nullptr;
    qsa_batched_layer(a);
    device_sync();
    for (int r = 0; r < P; ++r) y.emplace_back(yb.begin() + size_t(r) * hp.hidden, yb.begin() + size_t(r + 1) * hp.hidden);
  }
};

// Chunks over 0..kCtx: below, across and above the threshold (35), ending
// mid-group and on group boundaries, crossing the non-adjacent page step at
// 256; small chunks (at most 8 rows: the products' multi-row route) and large
// ones (the bf16 GEMM route).
const int kChunks[][2] = {{0, 9},    {9, 20},   {29, 8},   {37, 5},   {42, 3},  {45, 100},
                          {145, 100}, {245, 16}, {261, 7},  {268, 120}, {388, 124}};

void run_all(BatchRun& b) {
  for (const auto& c : kChunks) b.chunk(c[0], c[1]);
}

}  // namespace

// Chunk rows against the one-token layer, with outputs compared relative to
// their magnitude (sum of |W_o||a| over the one-token gated attention row a).
// Chunks of more than 8 rows take the bf16 GEMM route: inputs rounded to bf16
// (relative 2^-9) in all four products, and every later row attends over K
// and V rows made that way, so outputs move by up to a few 1e-3 of their
// magnitude (measured: 1e-3); 4e-3 bounds that (and the bf16 cache's own 2^-9 on K and V)
// while a wrong key set or weight moves outputs by tens of percent.
TEST(QsaBatched, ChunksMatchOneTokenLayer) {
  const ModelHparams& hp = shape();
  const DecodeTrace& tr = decode_trace();
  const Bf16Weight& o = weights().o_proj;
  for (bool bf16 : {false, true}) {
    Routes r;
    r.bf16 = bf16;
    r.paged = true;
    r.wmma = bf16;
    r.btv = bf16;
    r.use_union = bf16;
    BatchRun b(r);
    run_all(b);
    double worst = 0;
    for (int pos = 0; pos < kCtx; ++pos) {
      const std::vector<double> a(tr.attn[pos].begin(), tr.attn[pos].end());
      const auto mag = o.magnitude(a.data());
      for (int n = 0; n < hp.hidden; ++n)
        worst = std::max(worst, std::fabs(double(b.y[pos][n]) - tr.y[pos][n]) / (mag[n] + 1e-30));
    }
    EXPECT_LT(worst, 4e-3) << "bf16=" << bf16;
    EXPECT_GT(worst, 0.0) << "bf16=" << bf16;
  }
}

// Chunks of at most 8 rows take the multi-row GEMV, whose rows have the
// single-row bits, so over the f32 cache the chunk rows differ from the
// one-token rows only by the attention's single pass against its 32 splits:
// within 2e-6 of the output's magnitude (f32 reassociation over a few hundred
// terms), across the threshold and group boundaries.
TEST(QsaBatched, SmallChunksMatchOneTokenLayerClosely) {
  const ModelHparams& hp = shape();
  const DecodeTrace& tr = decode_trace();
  const Bf16Weight& o = weights().o_proj;
  Routes r;
  r.paged = true;
  BatchRun b(r);
  const int chunks[][2] = {{0, 8}, {8, 8}, {16, 3}, {19, 8}, {27, 8}, {35, 1}, {36, 7}, {43, 8}, {51, 2}};
  for (const auto& c : chunks) b.chunk(c[0], c[1]);
  for (int pos = 0; pos < int(b.y.size()); ++pos) {
    const std::vector<double> a(tr.attn[pos].begin(), tr.attn[pos].end());
    const auto mag = o.magnitude(a.data());
    for (int n = 0; n < hp.hidden; ++n)
      ASSERT_NEAR(b.y[pos][n], tr.y[pos][n], 2e-6 * mag[n] + 1e-7) << "p=" << pos << " n=" << n;
  }
}

// Every route of a layout, the per-row form, both gates, paging and the
// device base word give the bits of the first route.
TEST(QsaBatched, RoutesAgreeBitForBit) {
  const ModelHparams& hp = shape();
  struct Named {
    const char* name;
    Routes r;
  };
  const Named f32_routes[] = {
      {"f32 paged", {.paged = true}},
      {"f32", {}},
      {"f32 global V", {.paged = true, .global_v = true}},
      {"f32 loop", {.paged = true, .loop = true}},
      {"f32 f32 gate", {.gate_bf16 = false}},
      {"f32 device base", {.paged = true, .dbase = true}},
  };
  const Named bf16_routes[] = {
      {"bf16 union paged", {.paged = true, .bf16 = true, .btv = true, .wmma = true, .use_union = true}},
      {"bf16 union", {.bf16 = true, .btv = true, .wmma = true, .use_union = true}},
      {"bf16 btv paged", {.paged = true, .bf16 = true, .btv = true, .wmma = true}},
      {"bf16 wmma paged", {.paged = true, .bf16 = true, .wmma = true}},
      {"bf16 wmma6", {.bf16 = true, .btv = true, .wmma = true, .wmma6 = true}},
      {"bf16 flash", {.bf16 = true}},
      {"bf16 global V paged", {.paged = true, .bf16 = true, .btv = true, .wmma = true, .global_v = true}},
      {"bf16 loop", {.paged = true, .bf16 = true, .btv = true, .loop = true}},
      {"bf16 union device base", {.paged = true, .bf16 = true, .btv = true, .wmma = true, .use_union = true, .dbase = true}},
      {"bf16 union device base unpaged", {.bf16 = true, .btv = true, .wmma = true, .use_union = true, .dbase = true}},
      {"bf16 btv device base", {.paged = true, .bf16 = true, .btv = true, .wmma = true, .dbase = true}},
  };
  for (const auto* set : {f32_routes, bf16_routes}) {
    const size_t n = set == f32_routes ? std::size(f32_routes) : std::size(bf16_routes);
    auto first = std::make_unique<BatchRun>(set[0].r);
    run_all(*first);
    for (size_t i = 1; i < n; ++i) {
      BatchRun b(set[i].r);
      run_all(b);
      for (int p = 0; p < int(b.y.size()); ++p)
        expect_same_bits(first->y[p].data(), b.y[p].data(), size_t(hp.hidden),
                         std::string(set[i].name) + " p=" + std::to_string(p));
      // The cache rows agree too (through each layout's addressing).
      const int width = int(hp.qsa_kv_width());
      for (int p = 0; p < kCtx && !HasFailure(); ++p) {
        const int64_t r0 = first->s.paged ? int64_t(first->s.ptab[p / 256]) * 256 + p % 256 : p;
        const int64_t r1 = b.s.paged ? int64_t(b.s.ptab[p / 256]) * 256 + p % 256 : p;
        if (set[0].r.bf16) {
          const auto* k0 = static_cast<const uint16_t*>(first->s.sec.k);
          const auto* k1 = static_cast<const uint16_t*>(b.s.sec.k);
          ASSERT_TRUE(std::equal(k0 + r0 * width, k0 + (r0 + 1) * width, k1 + r1 * width)) << set[i].name << " K p=" << p;
        } else {
          const auto* k0 = static_cast<const float*>(first->s.sec.k);
          const auto* k1 = static_cast<const float*>(b.s.sec.k);
          ASSERT_TRUE(std::equal(k0 + r0 * width, k0 + (r0 + 1) * width, k1 + r1 * width)) << set[i].name << " K p=" << p;
        }
      }
      if (HasFailure()) return;
    }
    // The transposed groups hold the V rows' bits: the check counts no mismatch.
    if (first->s.sec.vt) {
      std::vector<uint32_t> counters(3);
      vct_check(0, kCtx, 0, static_cast<const uint16_t*>(first->s.sec.v), first->s.sec.vt, first->s.d_ptab(),
                first->s.layout.vt_groups, int(hp.qsa_kv_width()), counters.data(), nullptr);
      EXPECT_EQ(counters[0], 0u);
    }
  }
}

// With the hash switch, every chunk over the bf16 cache with base > 0 prints
// one line; the f32 cache and the first chunk print nothing.
TEST(QsaBatched, AttentionHashLinePerChunk) {
  for (bool bf16 : {true, false}) {
    Routes r;
    r.paged = true;
    r.bf16 = bf16;
    r.btv = bf16;
    r.wmma = bf16;
    r.use_union = bf16;
    BatchRun b(r);
    AttnHashState st;
    b.a.attn_hash = &st;
    b.a.qsa_index = 5;
    testing::internal::CaptureStderr();
    b.chunk(0, 9);
    b.chunk(9, 30);
    b.chunk(39, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!bf16) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(err.find("base=0"), std::string::npos) << err;
    EXPECT_EQ(err.find("[ahash] base=9 P=30 qsa5 K="), 0u) << err;
    EXPECT_NE(err.find("\n[ahash] base=39 P=2 qsa5 K="), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
}

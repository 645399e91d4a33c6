// Each kernel of the one-token qsa step and of the indexer against the double
// reference on random data.
//
// Tolerances: inputs are f32 (or bf16 values, exact in f32), every kernel
// accumulates in f32 over at most a few hundred terms, so a result carries a
// relative error of a few 1e-7 of the magnitudes summed. The bounds below
// (about 2e-6 relative to the result or to the summed magnitudes) leave a
// wide margin over that while still catching any misplaced element or wrong
// factor, which show up at order 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "attention/attn_math.h"
#include "attention/indexer.h"
#include "attention/qsa.h"
#include "attn_fixtures.h"
#include "matmul/f16.h"
#include "model/rope.h"
#include "ref_attention.h"

using namespace tolvex;
using namespace attntest;

namespace {

constexpr float kEps = 1e-6f;
constexpr double kTheta = 1e7;

// The tests' own rotary table.
RopeTable& test_table() {
  static RopeTable t{};
  return t;
}

// Fills the tests' table (theta 1e7 over 64 dims, no scaling by default);
// returns the inverse frequencies as the reference reads them.
std::vector<double> init_tables(const RopeScaling& rs = {}) {
  rope_table_fill(&test_table(), kTheta, 64, rs, nullptr);
  (void)hipDeviceSynchronize();
  return std::vector<double>(test_table().inv, test_table().inv + 32);
}

}  // namespace

// ---------------------------------------------------------------- norms and gate

TEST(QsaKernels, QsplitSeparatesQueryAndGateAndNormalisesQuery) {
  for (int D : {128, 256}) {
    const int H = 5;
    auto qg = rand_vec(size_t(2) * H * D, 11 + D, -3.0f, 3.0f);
    auto w = rand_vec(D, 12 + D, -0.1f, 0.1f);
    std::vector<float> qs(size_t(H) * D, NAN), gs(size_t(H) * D, NAN);
    k_qsa_qsplit_launch(dim3(H), dim3(256), 0, nullptr, qg.data(), w.data(), qs.data(), gs.data(), D, kEps);
    device_sync();
    for (int h = 0; h < H; ++h) {
      auto ref = attref::zc(&qg[size_t(h) * 2 * D], w.data(), D, kEps);
      expect_near_all(&qs[size_t(h) * D], ref.data(), D, 1e-6, 2e-6, "query head " + std::to_string(h));
      for (int i = 0; i < D; ++i) ASSERT_EQ(gs[size_t(h) * D + i], qg[size_t(h) * 2 * D + D + i]) << h << " " << i;
    }
  }
}

TEST(QsaKernels, GroupedNormInPlace) {
  const int G = 2, n = 256;
  auto x = rand_vec(size_t(G) * n, 21, -5.0f, 5.0f);
  auto w = rand_vec(n, 22, -0.1f, 0.1f);
  const auto x0 = x;
  k_qsa_knorm_launch(dim3(G), dim3(256), 0, nullptr, x.data(), w.data(), x.data(), n, kEps);
  device_sync();
  for (int g = 0; g < G; ++g) {
    auto ref = attref::zc(&x0[size_t(g) * n], w.data(), n, kEps);
    expect_near_all(&x[size_t(g) * n], ref.data(), n, 1e-6, 2e-6, "group " + std::to_string(g));
  }
}

TEST(QsaKernels, SigmoidGate) {
  // Lengths not a multiple of the block nor of sixteen; the longest is shared
  // among threads. In place too, as the layer runs it.
  for (const int64_t n : {int64_t(1000), int64_t(7), int64_t(40003)}) {
    SCOPED_TRACE(testing::Message() << n << " values");
    auto a = rand_vec(n, 31, -2.0f, 2.0f);
    auto g = rand_vec(n, 32, -12.0f, 12.0f);
    g[0] = -100.0f;  // exp(100) overflows: the gate is 0
    std::vector<float> out(n + 1, 99.0f);
    k_sigmoid_gate_launch(dim3((n + 255) / 256), dim3(256), 0, nullptr, a.data(), g.data(), out.data(), n);
    device_sync();
    std::vector<double> ref(n);
    for (int64_t i = 0; i < n; ++i) ref[i] = a[i] * attref::sigmoid(g[i]);
    expect_near_all(out.data(), ref.data(), n, 1e-7, 1e-6, "gate");
    EXPECT_EQ(out[n], 99.0f);
    // Bit for bit the one-value f32 statement, whatever lanes ran it.
    for (int64_t i = 0; i < n; ++i) {
      const float one = a[i] * (1.0f / (1.0f + std::exp(-g[i])));
      ASSERT_EQ(std::memcmp(&out[i], &one, sizeof one), 0) << i << ": " << out[i] << " vs " << one;
    }
    std::vector<float> inplace(a);
    k_sigmoid_gate_launch(dim3((n + 255) / 256), dim3(256), 0, nullptr, inplace.data(), g.data(), inplace.data(), n);
    device_sync();
    ASSERT_EQ(std::memcmp(inplace.data(), out.data(), sizeof(float) * size_t(n)), 0);
  }
}

// ---------------------------------------------------------------- KV store

// Rows land at ptab[p / 256] * 256 + p % 256 (or p), bf16 rows and their
// transposed-V places carry the same bits, and nothing else is written.
TEST(QsaKernels, StoreRowsF32AndBf16ThroughPageTable) {
  const int width = 256, pages = 4, tokens = (pages + 1) * 256;
  const std::vector<int32_t> ptab = {2, 0, 3};
  for (bool paged : {false, true}) {
    const int32_t* pt = paged ? ptab.data() : nullptr;
    std::vector<float> kc(size_t(tokens) * width, -1.0f), vc(kc);
    std::vector<uint16_t> kcb(size_t(tokens) * width, 0xABCD), vcb(kcb), vt(size_t(tokens) * width, 0xABCD);
    auto ekc = kc, evc = vc;
    auto ekcb = kcb, evcb = vcb, evt = vt;
    uint32_t seed = 40;
    for (int p : {0, 1, 3, 255, 256, 258, 259, 511, 512, 515}) {
      auto k = rand_vec(width, seed++), v = rand_vec(width, seed++);
      k_store_kv_launch(dim3(2), dim3(256), 0, nullptr, k.data(), v.data(), kc.data(), vc.data(), width, &p, pt);
      k_store_kv_bf16_launch(dim3(2), dim3(256), 0, nullptr, k.data(), v.data(), kcb.data(), vcb.data(), width, &p,
                             vt.data(), pt);
      device_sync();  // the kernels read p and the rows when they run
      const int64_t r = paged ? int64_t(ptab[p / 256]) * 256 + p % 256 : p;
      for (int i = 0; i < width; ++i) {
        ekc[r * width + i] = k[i];
        evc[r * width + i] = v[i];
        ekcb[r * width + i] = f32_to_bf16(k[i]);
        evcb[r * width + i] = f32_to_bf16(v[i]);
        evt[((r / 4) * width + i) * 4 + r % 4] = f32_to_bf16(v[i]);
      }
    }
    device_sync();
    const std::string what = paged ? "paged" : "unpaged";
    EXPECT_EQ(kc, ekc) << what;
    EXPECT_EQ(vc, evc) << what;
    EXPECT_EQ(kcb, ekcb) << what;
    EXPECT_EQ(vcb, evcb) << what;
    EXPECT_EQ(vt, evt) << what;
  }
}

// ---------------------------------------------------------------- split flash decode

namespace {

// A cache of random K and V rows at every logical position, stored at their
// physical rows, with the values the reference reads.
struct FlashRig {
  int heads = 4, kv_heads = 2, D = 128;
  int width() const { return kv_heads * D; }
  int tokens = 5 * 256;
  std::vector<int32_t> ptab = {3, 1, 4, 0};
  std::vector<float> kc, vc;
  std::vector<uint16_t> kcb, vcb;
  std::vector<attref::Vec> K, V, Kb, Vb;  // by logical position
  std::vector<float> q;
  std::vector<float> pacc, pml, out;

  explicit FlashRig(int positions) {
    kc.assign(size_t(tokens) * width(), NAN);
    vc = kc;
    kcb.assign(size_t(tokens) * width(), 0x7FC0);
    vcb = kcb;
    q = rand_vec(size_t(heads) * D, 501, -4.0f, 4.0f);
    pacc.assign(size_t(kQsaSplits) * heads * D, NAN);
    pml.assign(size_t(kQsaSplits) * heads * 2, NAN);
    out.assign(size_t(heads) * D, NAN);
    for (int p = 0; p < positions; ++p) {
      auto k = rand_vec(width(), 1000 + 2 * p, -2.0f, 2.0f), v = rand_vec(width(), 1001 + 2 * p);
      K.emplace_back(k.begin(), k.end());
      V.emplace_back(v.begin(), v.end());
      attref::Vec kb(width()), vb(width());
      for (int i = 0; i < width(); ++i) {
        kb[i] = round_bf16(k[i]);
        vb[i] = round_bf16(v[i]);
      }
      Kb.push_back(kb);
      Vb.push_back(vb);
      // Stored at the paged place; `unpaged` gives the logical-order copy.
      const int64_t r = int64_t(ptab[p / 256]) * 256 + p % 256;
      for (int i = 0; i < width(); ++i) {
        kc[r * width() + i] = k[i];
        vc[r * width() + i] = v[i];
        kcb[r * width() + i] = f32_to_bf16(k[i]);
        vcb[r * width() + i] = f32_to_bf16(v[i]);
      }
    }
  }

  // The same rows in logical order (the unpaged layout).
  template <class T>
  std::vector<T> unpaged(const std::vector<T>& a) const {
    std::vector<T> u(a.size());
    for (size_t p = 0; p < K.size(); ++p) {
      const int64_t r = int64_t(ptab[p / 256]) * 256 + int64_t(p % 256);
      std::copy(a.begin() + r * width(), a.begin() + (r + 1) * width(), u.begin() + int64_t(p) * width());
    }
    return u;
  }

  std::vector<float> run(int p, const int32_t* sel, int sel_len, bool bf16, bool paged) {
    std::vector<float> ukc, uvc;
    std::vector<uint16_t> ukcb, uvcb;
    QsaFlashArgs a;
    if (bf16) {
      if (!paged) {
        ukcb = unpaged(kcb);
        uvcb = unpaged(vcb);
      }
      a.kc = paged ? kcb.data() : ukcb.data();
      a.vc = paged ? vcb.data() : uvcb.data();
    } else {
      if (!paged) {
        ukc = unpaged(kc);
        uvc = unpaged(vc);
      }
      a.kc = paged ? kc.data() : ukc.data();
      a.vc = paged ? vc.data() : uvc.data();
    }
    a.q = q.data();
    a.bf16 = bf16;
    a.out = out.data();
    a.sel = sel;
    a.sel_len = sel_len;
    a.pos = &p;
    a.ptab = paged ? ptab.data() : nullptr;
    a.pacc = pacc.data();
    a.pml = pml.data();
    a.heads = heads;
    a.kv_heads = kv_heads;
    a.head_dim = D;
    qsa_flash_decode(a, nullptr);
    (void)hipDeviceSynchronize();
    return out;
  }
};

}  // namespace

// The split decode over the key set against softmax attention in double, for
// dense rows, lists with invalid, repeated, unordered and own-group entries,
// both caches and both layouts. The bf16 cache is compared with the reference
// over the same bf16 values, so the tolerance stays that of f32 arithmetic.
TEST(QsaKernels, FlashDecodeOverKeySetMatchesReference) {
  FlashRig rig(600);
  struct Case {
    int p;
    std::vector<int32_t> list;  // empty: dense
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {}},
      {6, {}},
      {300, {}},
      {599, {}},
      // own group 11 complete and listed: counted once
      {47, {0, 3, 11, -1, -1, -1, -1, -1}},
      // unordered, repeated, own open group 12 and beyond n_c: skipped
      {50, {5, 2, 2, 12, 100, -1, 7, -1}},
      {299, {1, 9, 20, 33, 40, 63, 64, 70}},
      // first row of a page, own group alone in its page
      {256, {0, 10, 63, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases)
    for (bool bf16 : {false, true})
      for (bool paged : {false, true}) {
        const int32_t* sel = c.list.empty() ? nullptr : c.list.data();
        const int len = int(c.list.size());
        auto got = rig.run(c.p, sel, len, bf16, paged);
        auto keys = attref::key_set(c.p, sel, len);
        auto ref = attref::attention(attref::Vec(rig.q.begin(), rig.q.end()), bf16 ? rig.Kb : rig.K,
                                     bf16 ? rig.Vb : rig.V, keys, rig.heads, rig.kv_heads, rig.D);
        const std::string what = "p=" + std::to_string(c.p) + (sel ? " list" : " dense") +
                                 (bf16 ? " bf16" : " f32") + (paged ? " paged" : "");
        // Output values are convex combinations of V values in [-1, 1].
        expect_near_all(got.data(), ref.data(), got.size(), 3e-6, 0.0, what);
      }
}

// At position 0 only the last split has a key; the others are stored empty
// and the combine ignores them.
TEST(QsaKernels, FlashDecodeEmptySplitsAtFirstPosition) {
  FlashRig rig(1);
  auto got = rig.run(0, nullptr, 0, false, true);
  for (int s = 0; s < kQsaSplits - 1; ++s)
    for (int j = 0; j < rig.heads; ++j) {
      EXPECT_EQ(rig.pml[(size_t(s) * rig.heads + j) * 2], -std::numeric_limits<float>::infinity());
      EXPECT_EQ(rig.pml[(size_t(s) * rig.heads + j) * 2 + 1], 0.0f);
    }
  // One key: the output is that key's V row, exactly.
  for (int j = 0; j < rig.heads; ++j)
    for (int i = 0; i < rig.D; ++i)
      ASSERT_EQ(got[size_t(j) * rig.D + i], float(rig.V[0][size_t(j / 2) * rig.D + i])) << j << " " << i;
}

// Below the sparse threshold a row selects every complete group; its key set
// and key order are then the dense ones, so the outputs agree bit for bit.
TEST(QsaKernels, FlashDecodeFullListEqualsDense) {
  FlashRig rig(40);
  for (int p : {3, 4, 29, 30, 31, 34}) {
    const int nc = (p + 1) / 4;
    std::vector<int32_t> list(8, -1);
    for (int g = 0; g < nc && g < 8; ++g) list[g] = g;
    auto dense = rig.run(p, nullptr, 0, false, false);
    auto sparse = rig.run(p, list.data(), 8, false, false);
    expect_same_bits(dense.data(), sparse.data(), dense.size(), "p=" + std::to_string(p));
  }
}

// ---------------------------------------------------------------- indexer kernels

TEST(IndexKernels, QueryNormalisedAndRotatedAtDevicePosition) {
  RopeScaling yarn;
  yarn.factor = 4.0;
  yarn.original_ctx = 4096;
  struct Case {
    RopeScaling rs;
    bool devpos;
    int pos;
    bool delta;
  };
  const Case cases[] = {{{}, true, 0, false}, {{}, true, 777, true}, {{}, false, 300, false}, {yarn, true, 5000, true}};
  const int H = 3, Di = 128, rows = 2, rot = 64;
  const int delta = 13;
  for (const Case& c : cases) {
    const auto inv = init_tables(c.rs);
    const double m = test_table().mscale;
    auto proj = rand_vec(size_t(rows) * (H + 1) * Di, 61, -2.0f, 2.0f);
    auto w = rand_vec(Di, 62, -0.1f, 0.1f);
    std::vector<float> q(size_t(rows) * H * Di, NAN);
    std::vector<uint16_t> q16(q.size(), 0);
    k_index_q_launch(dim3(rows, H), dim3(128), 0, nullptr, proj.data(), w.data(), q.data(), rows, Di, rot, kEps,
                     c.devpos ? &c.pos : nullptr, c.devpos ? 0 : c.pos, c.delta ? &delta : nullptr, q16.data(),
                     &test_table());
    device_sync();
    for (int r = 0; r < rows; ++r)
      for (int h = 0; h < H; ++h) {
        auto ref = attref::zc(&proj[(size_t(r) * (H + 1) + h) * Di], w.data(), Di, kEps);
        attref::rotate(ref.data(), rot, c.pos + r + (c.delta ? delta : 0), inv.data(), m);
        const float* got = &q[(size_t(r) * H + h) * Di];
        expect_near_all(got, ref.data(), Di, 2e-6, 2e-6,
                        "pos " + std::to_string(c.pos) + " row " + std::to_string(r) + " head " + std::to_string(h));
        for (int i = 0; i < Di; ++i) ASSERT_EQ(q16[(size_t(r) * H + h) * Di + i], mm::f32_to_f16(got[i]));
      }
  }
  init_tables();
}

// The key slice goes to its open-group slot; the fourth token of a group forms
// the group key at its paged entry (and its f16 twin); nothing else is written.
TEST(IndexKernels, AppendFormsGroupKeyOnFourthToken) {
  const auto inv = init_tables();
  const int H = 2, Di = 128, rot = 64, delta = 3;
  const std::vector<int32_t> ptab = {3, 1};
  const int entries = 5 * 64;
  std::vector<float> keys(size_t(entries) * Di, 7.0f), raw(4 * Di, NAN);
  std::vector<uint16_t> keys16(keys.size(), 0xFFFF);
  auto w = rand_vec(Di, 71, -0.1f, 0.1f);
  std::vector<attref::Vec> slices(4);
  int formed = 0;
  std::vector<int> positions;
  for (int p = 0; p < 8; ++p) positions.push_back(p);
  for (int p = 248; p < 264; ++p) positions.push_back(p);  // groups 62..65, across the page boundary
  for (int p : positions) {
    auto proj = rand_vec(size_t(H + 1) * Di, 100 + p, -2.0f, 2.0f);
    k_index_append_launch(dim3(1), dim3(128), 0, nullptr, proj.data(), w.data(), raw.data(), keys.data(), &p, kEps,
                          &delta, ptab.data(), keys16.data(), H, Di, rot, &test_table());
    device_sync();
    const float* slice = &proj[size_t(H) * Di];
    for (int i = 0; i < Di; ++i) ASSERT_EQ(raw[size_t(p % 4) * Di + i], slice[i]) << p;
    slices[p % 4] = attref::Vec(slice, slice + Di);
    const int g = p / 4;
    const int64_t at = (int64_t(ptab[g / 64]) * 64 + g % 64) * Di;
    if (p % 4 == 3) {
      ++formed;
      auto ref = attref::group_key(slices, w.data(), Di, rot, g, delta, inv.data(), 1.0, kEps);
      expect_near_all(&keys[at], ref.data(), Di, 2e-6, 2e-6, "group " + std::to_string(g));
      for (int i = 0; i < Di; ++i) ASSERT_EQ(keys16[at + i], mm::f32_to_f16(keys[at + i])) << g;
    } else {
      EXPECT_EQ(keys[at], 7.0f) << "group " << g << " written before its fourth token";
    }
  }
  int written = 0;
  for (int e = 0; e < entries; ++e) written += keys[size_t(e) * Di] != 7.0f;
  EXPECT_EQ(written, formed);
}

// Raw layout of one row for the complete groups only, keys read through the
// page table.
TEST(IndexKernels, ScoresOfCompleteGroupsInRawLayout) {
  const int H = 3, Di = 128, ngroups = 200;
  const std::vector<int32_t> ptab = {4, 2, 0, 3};
  std::vector<float> keys = rand_vec(size_t(6) * 64 * Di, 81);
  auto q = rand_vec(size_t(H) * Di, 82, -3.0f, 3.0f);
  for (bool paged : {false, true})
    for (int pos : {2, 407, 10000}) {
      std::vector<float> scores(size_t(H) * ngroups, NAN);
      k_index_scores_launch(dim3((ngroups + 3) / 4), dim3(128), 0, nullptr, q.data(), keys.data(), scores.data(),
                            ngroups, &pos, paged ? ptab.data() : nullptr, H, Di);
      device_sync();
      const int nc = std::min(ngroups, (pos + 1) / 4);
      for (int h = 0; h < H; ++h)
        for (int g = 0; g < ngroups; ++g) {
          const float got = scores[size_t(h) * ngroups + g];
          if (g >= nc) {
            ASSERT_TRUE(std::isnan(got)) << "group " << g << " beyond the complete ones was written";
            continue;
          }
          const int64_t e = paged ? int64_t(ptab[g / 64]) * 64 + g % 64 : g;
          double ref = 0, mag = 0;
          for (int i = 0; i < Di; ++i) {
            ref += double(q[size_t(h) * Di + i]) * keys[e * Di + i];
            mag += std::fabs(double(q[size_t(h) * Di + i]) * keys[e * Di + i]);
          }
          ASSERT_NEAR(got, ref, 2e-6 * mag) << "pos " << pos << " head " << h << " group " << g;
        }
    }
}

TEST(IndexKernels, TwinBuildThroughPageTable) {
  const int Di = 128, ngroups = 100;
  const std::vector<int32_t> ptab = {2, 0};
  auto keys = rand_vec(size_t(4) * 64 * Di, 91, -70000.0f, 70000.0f);  // some overflow f16
  for (bool paged : {false, true}) {
    std::vector<uint16_t> k16(keys.size(), 0x1234);
    k_ik_twin_build_launch(dim3(ngroups), dim3(128), 0, nullptr, keys.data(), paged ? ptab.data() : nullptr,
                           k16.data(), Di);
    device_sync();
    std::vector<uint16_t> want(keys.size(), 0x1234);
    for (int g = 0; g < ngroups; ++g) {
      const int64_t e = paged ? int64_t(ptab[g / 64]) * 64 + g % 64 : g;
      for (int i = 0; i < Di; ++i) want[e * Di + i] = mm::f32_to_f16(keys[e * Di + i]);
    }
    EXPECT_EQ(k16, want) << (paged ? "paged" : "unpaged");
  }
}

// The batched hyper-connection write and the fused write-read: the fused pass
// against the write followed by the next read, across the scatter kernels and
// row counts; the injection partials alternating between their buffers with
// their owners; a write the MoE already applied; the bf16 injection weights;
// the diagnostic hashes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "hcb_rig.h"
#include "matmul/dequant.h"
#include "model/hc_batch.h"
#include "weights/alloc.h"

using namespace tolvex;
using namespace hcb;

namespace {

// Tolerance of x between routes whose R̂ differ in the last bf16 bit here and
// there (the fused pass sums a stream's squares as a 256-thread block, the
// read's norm as a 1024-thread block), as in the read tests: 4e-3 absolute
// plus 4e-3 relative.
constexpr double kBf16Atol = 4e-3, kBf16Rtol = 4e-3;

const std::string kA = "layers.0.attn_hyper_connection", kB = "layers.0.mlp_hyper_connection",
                  kC = "layers.1.attn_hyper_connection", kD = "layers.1.mlp_hyper_connection",
                  kMixer = "hyper_connection_mixer";

struct Outcome {
  std::vector<float> R, x;
  std::vector<uint16_t> xb;
  std::vector<std::string> kernels;
};

// From streams R0: the read of p (its R̂ is what the write's coefficients
// come from), then either the fused write-read of (p, q) or the write of p
// followed by the read of q.
Outcome run(Rig& rig, const std::vector<float>& R0, const std::vector<float>& y, int P, bool fused) {
  std::vector<float> R = R0;
  rig.put_streams(R);
  std::memcpy(rig.yb.p, y.data(), y.size() * 4);
  rig.st = HcRowState{};
  HcRowsCtx ctx = rig.ctx();
  hc_pre(ctx, rig.site(kA), P);
  hctest::Trace trace;
  if (fused) {
    gr_write_read_b(ctx, kA, rig.site(kA).inject, kB, rig.site(kB), P);
  } else {
    gr_write_b(ctx, kA, rig.site(kA).inject, P);
    hc_pre(ctx, rig.site(kB), P);
  }
  Outcome o{rig.streams(P), rig.x(P), rig.xbf(P), {}};
  for (auto& rec : trace.rec) o.kernels.push_back(rec.name);
  return o;
}

bool has(const Outcome& o, const std::string& k) {
  return std::find(o.kernels.begin(), o.kernels.end(), k) != o.kernels.end();
}

TEST(HcbWrite, WriteReadEqualsWriteThenRead) {
  struct Config {
    const char* name;
    HcRowSwitches sw;
    bool exact_x;          // same norm sums in both: x bit for bit
    const char* kernel;    // the scatter the fused pass launches (P > 8)
    const char* kernel_small;  // and for P ≤ 8
  };
  HcRowSwitches plain16 = switches(true, true, true);
  plain16.hc_inj_fuse = false;
  HcRowSwitches scat4 = switches(true, true, true);
  scat4.gr_scat4 = true;
  const Config configs[] = {
      {"f32 unfused", switches(false, false), true, "k_gr_scatter_norm_b<false>", "k_gr_scatter_norm_b<false>"},
      {"f32 fused", switches(true, false, true), true, "k_gr_scatter_norm_b<true>", "k_gr_scatter_norm_b<true>"},
      {"bf16 plain", plain16, false, "k_gr_scatter_norm_b_hc_bf16", "k_gr_scatter_norm_b_hc_bf16"},
      {"bf16 scat4", scat4, false, "k_gr_scatter_norm_b_hc_bf16_f4", "k_gr_scatter_norm_b_hc_bf16_f4"},
      {"bf16 inject-fused", switches(true, true, true), false, "k_gr_scatter_norm_inj_bf16<4,true>",
       "k_gr_scatter_norm_inj_bf16<1,true>"},
      {"bf16 inject-fused, folded read", switches(true, true, true, true), false,
       "k_gr_scatter_norm_inj_bf16<4,true>", "k_gr_scatter_norm_inj_bf16<1,true>"},
  };
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl);
  for (const int P : {1, 8, 9, 1024}) {
    const auto R0 = random_streams(P, rig.RS, rig.H, 20 + uint32_t(P));
    const auto y = hctest::uniform(size_t(P) * rig.H, -1.0f, 1.0f, 30 + uint32_t(P));
    for (const Config& c : configs) {
      SCOPED_TRACE(testing::Message() << c.name << " P " << P);
      rig.set(c.sw);
      const Outcome f = run(rig, R0, y, P, true);
      const Outcome u = run(rig, R0, y, P, false);
      EXPECT_TRUE(has(f, P > 8 ? c.kernel : c.kernel_small));
      EXPECT_TRUE(same_bits(f.R, u.R)) << "streams";
      const bool folded = c.sw.hc_norhat && P >= kHcWmmaMinRows;
      EXPECT_EQ(has(f, "k_gemm_wmma<64,160,2,2,2,5,64,128,2,1>"), folded);
      if (c.exact_x) {
        EXPECT_TRUE(same_bits(f.x, u.x));
      } else {
        size_t at = 0;
        EXPECT_LE(worst(f.x, u.x, kBf16Atol, kBf16Rtol, &at), 1.0) << at << ": " << f.x[at] << " vs " << u.x[at];
      }
      if (c.sw.prefill_fused) {
        EXPECT_EQ(rig.m.xbf16_key, (XBf16Key{rig.m.d_xb, uint64_t(rig.H), P, rig.H}));
        std::vector<uint16_t> want(f.x.size());
        for (size_t i = 0; i < want.size(); ++i) want[i] = f32_to_bf16(f.x[i]);
        EXPECT_TRUE(same_bits(f.xb, want));
      }
    }
  }
}

// The write itself: R_s += 2·sigmoid(c_s/4)·y with c = J·R̂ of the write
// site's read, against a double reference (f32 streams: the injection GEMM
// of 2048 terms and the update, 1e-5 relative).
TEST(HcbWrite, WriteAddsTheCoefficientTimesTheOutput) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const int P = 5;
  rig.set(switches(true, false));
  const auto R0 = random_streams(P, rig.RS, rig.H, 41);
  const auto y = hctest::uniform(size_t(P) * rig.H, -1.0f, 1.0f, 42);
  const Outcome o = run(rig, R0, y, P, false);
  const TensorInfo& jt = mdl.mm.store->tensor(kA + ".block_inject_weight.weight");
  std::vector<float> J(tensor_count(jt));
  dequant_f32(jt, J.data());
  std::vector<double> norm(size_t(rig.RS));
  {
    const TensorInfo& nt = mdl.mm.store->tensor(kA + ".hc_norm.weight");
    std::vector<float> v(tensor_count(nt));
    dequant_f32(nt, v.data());
    norm.assign(v.begin(), v.end());
  }
  for (int p = 0; p < P; ++p) {
    const std::vector<double> row(R0.begin() + p * rig.RS, R0.begin() + (p + 1) * rig.RS);
    const auto rh = hctest::zc_norm(row, norm, rig.H, double(rig.hp.norm_eps));
    for (int s = 0; s < rig.S; ++s) {
      double c = 0;
      for (int64_t k = 0; k < rig.RS; ++k) c += double(J[size_t(s) * rig.RS + k]) * rh[k];
      const double coef = 2.0 * hctest::sigmoid(c / 4.0);
      for (int j = 0; j < rig.H; ++j) {
        const size_t i = size_t(p) * rig.RS + size_t(s) * rig.H + j;
        const double want = R0[i] + coef * y[size_t(p) * rig.H + j];
        ASSERT_NEAR(o.R[i], want, 1e-5 * (1.0 + std::fabs(want))) << p << " " << s << " " << j;
      }
    }
  }
}

// The reduction of a row's 16 pending partials to its 4 coefficients, as
// k_inj_psum orders it.
std::vector<float> reduce(const std::vector<float>& part, int P) {
  std::vector<float> w(size_t(P) * 4);
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < 4; ++k) {
      const float* q = part.data() + size_t(p) * 16;
      w[size_t(p) * 4 + k] = ((q[k] + q[4 + k]) + q[8 + k]) + q[12 + k];
    }
  return w;
}

TEST(HcbWrite, PartialsAlternateBetweenTheirBuffersWithTheirOwners) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const int P = 9;
  rig.set(switches(true, true));
  auto R = random_streams(P, rig.RS, rig.H, 51);
  rig.put_streams(R);
  auto y = hctest::uniform(size_t(P) * rig.H, -1.0f, 1.0f, 52);
  std::memcpy(rig.yb.p, y.data(), y.size() * 4);
  HcRowsCtx ctx = rig.ctx();
  hc_pre(ctx, rig.site(kA), P);

  // First fused pass: nothing pending, so the write's coefficients come from
  // the GEMM and B's partials go to buffer 0.
  gr_write_read_b(ctx, kA, rig.site(kA).inject, kB, rig.site(kB), P);
  EXPECT_EQ(rig.st.pending, 0);
  EXPECT_EQ(rig.st.pending_owner, kB);
  hctest::dsync();
  const std::vector<float> part0(rig.injp0.p, rig.injp0.p + size_t(P) * 16);
  // They are B's injection products with the R̂ of B's read, by stream block
  // (double reference over the stored bf16 R̂: sums of 512 terms, 1e-5).
  {
    const std::vector<uint16_t> rh(rig.Rhatbf16.p, rig.Rhatbf16.p + size_t(P) * rig.RS);
    const uint16_t* J = reinterpret_cast<const uint16_t*>(rig.site(kB).inject.data);
    for (int p = 0; p < P; ++p)
      for (int blk = 0; blk < 4; ++blk)
        for (int k = 0; k < 4; ++k) {
          double want = 0, mag = 0;
          for (int j = 0; j < rig.H; ++j) {
            const size_t col = size_t(blk) * rig.H + j;
            const double t = double(bf16_to_f32(J[size_t(k) * rig.RS + col])) *
                             double(bf16_to_f32(rh[size_t(p) * rig.RS + col]));
            want += t;
            mag += std::fabs(t);
          }
          ASSERT_NEAR(part0[size_t(p) * 16 + blk * 4 + k], want, 1e-5 * (1.0 + mag)) << p << " " << blk << " " << k;
        }
  }

  // Second pass writes B's output with B's pending partials (buffer 0) and
  // leaves C's in buffer 1.
  const auto before = rig.streams(P);
  y = hctest::uniform(size_t(P) * rig.H, -1.0f, 1.0f, 53);
  std::memcpy(rig.yb.p, y.data(), y.size() * 4);
  // No injection GEMM runs: the coefficients buffer keeps a marker.
  std::fill(rig.w4b.p, rig.w4b.p + size_t(P) * 4, -1234.0f);
  gr_write_read_b(ctx, kB, rig.site(kB).inject, kC, rig.site(kC), P);
  hctest::dsync();
  EXPECT_EQ(rig.w4b.p[0], -1234.0f);
  EXPECT_EQ(rig.st.pending, 1);
  EXPECT_EQ(rig.st.pending_owner, kC);
  const auto after = rig.streams(P);
  const auto w = reduce(part0, P);
  for (int p = 0; p < P; ++p)
    for (int s = 0; s < 4; ++s) {
      const float c = 2.0f / (1.0f + std::exp(-0.25f * w[size_t(p) * 4 + s]));
      for (int j = 0; j < rig.H; ++j) {
        const size_t i = size_t(p) * rig.RS + size_t(s) * rig.H + j;
        ASSERT_EQ(after[i], bf16_to_f32(f32_to_bf16(before[i] + c * y[size_t(p) * rig.H + j]))) << p << " " << s;
      }
    }

  // C's coefficients come from buffer 1 and stay pending; another site's
  // write leaves them; C's own write consumes them.
  hctest::dsync();
  const std::vector<float> part1(rig.injp1.p, rig.injp1.p + size_t(P) * 16);
  inj_psum_b(ctx, kC, rig.site(kC).inject, P);
  hctest::dsync();
  EXPECT_TRUE(same_bits(std::vector<float>(rig.w4b.p, rig.w4b.p + size_t(P) * 4), reduce(part1, P)));
  EXPECT_EQ(rig.st.pending, 1);
  gr_write_b(ctx, kD, rig.site(kD).inject, P);
  EXPECT_EQ(rig.st.pending, 1);
  EXPECT_EQ(rig.st.pending_owner, kC);
  gr_write_b(ctx, kC, rig.site(kC).inject, P);
  EXPECT_EQ(rig.st.pending, -1);

  // A read drops pending partials, and so does a plain scatter (into the
  // mixer, which has no injection weight).
  gr_write_read_b(ctx, kC, rig.site(kC).inject, kD, rig.site(kD), P);
  EXPECT_EQ(rig.st.pending, 0);
  hc_pre(ctx, rig.site(kD), P);
  EXPECT_EQ(rig.st.pending, -1);
  gr_write_read_b(ctx, kC, rig.site(kC).inject, kD, rig.site(kD), P);
  EXPECT_EQ(rig.st.pending, 0);
  gr_write_read_b(ctx, kD, rig.site(kD).inject, kMixer, rig.site(kMixer), P);
  EXPECT_EQ(rig.st.pending, -1);
}

TEST(HcbWrite, AWriteTheMoeAlreadyAppliedIsNotRepeated) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  rig.set(switches(true, true));
  for (const int P : {3, 9}) {
    SCOPED_TRACE(P);
    auto R = random_streams(P, rig.RS, rig.H, 61);
    rig.put_streams(R);
    rig.st = HcRowState{};
    HcRowsCtx ctx = rig.ctx();
    hc_pre(ctx, rig.site(kA), P);
    rig.st.fused_write_done = kA;
    hctest::Trace trace;
    gr_write_read_b(ctx, kA, rig.site(kA).inject, kB, rig.site(kB), P);
    EXPECT_TRUE(launched(trace, "k_gr_scatter_norm_inj_bf16<4,false>"));
    EXPECT_TRUE(rig.st.fused_write_done.empty());
    EXPECT_EQ(rig.st.pending, 0);
    EXPECT_EQ(rig.st.pending_owner, kB);
    EXPECT_TRUE(same_bits(rig.streams(P), R)) << "streams untouched";
    const auto x = rig.x(P);
    hc_pre(ctx, rig.site(kB), P);
    EXPECT_LE(worst(x, rig.x(P), kBf16Atol, kBf16Rtol), 1.0);
  }
  // Into a read site that cannot fold the injection (the mixer has none).
  HcRowsCtx ctx = rig.ctx();
  rig.st.fused_write_done = kD;
  try {
    gr_write_read_b(ctx, kD, rig.site(kD).inject, kMixer, rig.site(kMixer), 3);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gr_write_read_b: fused HC write but read site can't fuse");
  }
}

TEST(HcbWrite, InjectionWeightsInBf16AreMadeOnceAndKept) {
  {
    const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
    Rig rig(mdl, 16);
    rig.set(switches(true, true));
    HcRowsCtx ctx = rig.ctx();
    const WeightView& j = rig.site(kB).inject;
    // Looked up without raising: the mixer has none.
    EXPECT_EQ(hc_inject_lookup(*mdl.mm.store, kMixer).rows, 0u);
    EXPECT_EQ(hc_inject_lookup(*mdl.mm.store, kB).rows, j.rows);
    EXPECT_EQ(hc_inject_lookup(*mdl.mm.store, kB).cols, j.cols);
    // A bf16 weight is its own copy.
    EXPECT_EQ(inject_weight_bf16(ctx, kB, j), reinterpret_cast<const uint16_t*>(j.data));
    // Absent, or of another shape: none, and that is kept too.
    EXPECT_EQ(inject_weight_bf16(ctx, kMixer, rig.site(kMixer).inject), nullptr);
    WeightView wrong = j;
    wrong.rows = 2;
    EXPECT_EQ(inject_weight_bf16(ctx, kC, wrong), nullptr);
    EXPECT_EQ(inject_weight_bf16(ctx, kC, rig.site(kC).inject), nullptr) << "cached";
    EXPECT_EQ(rig.st.inject_bf16.size(), 3u);
  }
  {
    const MiniHc& mdl = mini_hc(tools::DenseFormat::Q8g32);
    Rig rig(mdl, 16);
    rig.set(switches(true, true));
    HcRowsCtx ctx = rig.ctx();
    const WeightView& j = rig.site(kB).inject;
    ASSERT_EQ(j.dtype, int32_t(kDtypeQ8g32));
    const uint16_t* w = inject_weight_bf16(ctx, kB, j);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(static_cast<const void*>(w), static_cast<const void*>(rig.m.d_wbf16)) << "a copy of its own";
    EXPECT_EQ(device_tracker().sizes.count(w), 1u);
    // Its contents are the bf16 expansion, kept when the scratch is reused.
    const size_t n = size_t(j.rows) * j.cols;
    const uint16_t* e = gemm_wbf16(rig.m, j);
    hctest::dsync();
    EXPECT_TRUE(same_bits(w, e, n * 2));
    (void)gemm_wbf16(rig.m, rig.site(kB).up);
    EXPECT_EQ(inject_weight_bf16(ctx, kB, j), w);
  }
}

TEST(HcbWrite, AttentionSideReadNamesTheLayerSites) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  rig.set(switches(true, true));
  const int P = 4;
  auto R = random_streams(P, rig.RS, rig.H, 71);
  rig.put_streams(R);
  HcRowsCtx ctx = rig.ctx();
  hc_pre(ctx, rig.site(kB), P);
  // Deferred: layer 0's MLP write fused with layer 1's attention read.
  hc_attn_pre(ctx, 1, P, kC, rig.site(kC), kB, rig.site(kB).inject, true, false, false);
  EXPECT_EQ(rig.st.pending_owner, kC);
  EXPECT_EQ(rig.st.pending, 0);
  hc_attn_pre(ctx, 1, P, kC, rig.site(kC), kB, WeightView{}, false, false, false);
  EXPECT_EQ(rig.st.pending, -1);
}

std::vector<std::string> lines_of(FILE* f) {
  std::rewind(f);
  std::vector<std::string> out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out.emplace_back(buf);
  return out;
}

TEST(HcbWrite, BufferHashesOnlyForSmallBatchesOutsideCapture) {
  // 64-bit FNV-1a from the engine's own basis.
  EXPECT_EQ(vg_hash("", 0), 0x14650fb0739d0383ull);
  EXPECT_EQ(vg_hash("a", 1), (0x14650fb0739d0383ull ^ 0x61ull) * 0x100000001b3ull);
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 32);
  struct Case {
    int P;
    bool vgdump, capturing;
    int lines;
  };
  const Case cases[] = {{1, true, false, 0},  {2, true, false, 4}, {16, true, false, 4},
                        {17, true, false, 0}, {2, false, false, 0}, {2, true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P " << c.P << " vgdump " << c.vgdump << " capturing " << c.capturing);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    HcRowsCtx ctx = rig.ctx();
    EXPECT_EQ(hc_read_dumps(ctx, 7, c.P, c.vgdump, c.capturing, f), c.lines);
    const auto lines = lines_of(f);
    ASSERT_EQ(int(lines.size()), c.lines);
    if (c.lines) {
      char want[96];
      std::snprintf(want, sizeof want, "[nx7] P=%d bufhash=%016llx\n", c.P,
                    static_cast<unsigned long long>(vg_hash(rig.xb.p, uint64_t(c.P) * rig.H * 4)));
      EXPECT_EQ(lines[0], want);
      EXPECT_EQ(lines[1].rfind("[xn7] ", 0), 0u);
      EXPECT_EQ(lines[2].rfind("[rn7] ", 0), 0u);
      EXPECT_EQ(lines[3].rfind("[gb7] ", 0), 0u);
    }
    std::fclose(f);
  }
}

}  // namespace

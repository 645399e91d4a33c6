// Hyper-connection kernels and the one-token read and write against plain
// double-precision references.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "hc_test_util.h"
#include "mini_model.h"
#include "model/hc.h"

using namespace tolvex;
using namespace hctest;

namespace {

// |got - want| <= atol + rtol·|want| for every element; reports the worst.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double atol, double rtol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(double(got[i]) - want[i]) - rtol * std::fabs(want[i]);
    if (err > worst) {
      worst = err;
      at = i;
    }
  }
  EXPECT_LE(worst, atol) << what << ": element " << at << " is " << got[at] << ", reference " << want[at];
}

// ---- kernels ---------------------------------------------------------------

// The zero-centred norm, per (row, group), with and without the bf16 copy and
// in place. Tolerance: the f32 sum of squares and three f32 roundings per
// value keep the relative error near 1e-6; 1e-5 leaves margin.
TEST(HcKernels, GroupedNormMatchesReference) {
  struct Case {
    int rows, groups, n, lanes;
    bool bf16, in_place;
  };
  const Case cases[] = {
      {1, 4, 512, 1024, false, false},  // one token, four streams
      {3, 4, 2560, 1024, true, false},  // rows of production width
      {5, 2, 96, 256, false, true},     // fewer values than lanes, in place
      {2, 3, 1000, 7, true, true},      // an odd lane count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.groups << "x" << c.n << " lanes " << c.lanes);
    const size_t width = size_t(c.groups) * c.n, total = width * c.rows;
    auto x = uniform(total, -3.0f, 2.0f, 11);
    auto w = uniform(width, -0.05f, 0.05f, 12);
    Dev<float> din(total), dw(width), dout(total);
    Dev<uint16_t> dbf(total);
    din.put(x);
    dw.put(w);
    float* out = c.in_place ? din.p : dout.p;
    const dim3 grid(uint32_t(c.rows * c.groups)), block(uint32_t(c.lanes));
    if (c.bf16)
      k_rmsnorm_zc_grouped_launch<true>(grid, block, 0, nullptr, din, dw, out, c.n, 1e-6f, c.groups, dbf);
    else
      k_rmsnorm_zc_grouped_launch<false>(grid, block, 0, nullptr, din, dw, out, c.n, 1e-6f, c.groups, nullptr);
    dsync();
    const auto got = c.in_place ? din.get() : dout.get();
    expect_near_all(got, zc_norm(widen(x), widen(w), c.n, 1e-6), 1e-6, 1e-5, "norm");
    if (c.bf16) {
      const auto b = dbf.get();
      for (size_t i = 0; i < total; ++i) ASSERT_EQ(b[i], f32_to_bf16(got[i])) << i;
    }
  }
}

// The group's reciprocal rms bit for bit against the documented order written
// out one value at a time (lane t sums the squares of t, t + lanes, ... in
// order; the lanes are reduced pairwise at doubling distances): lane counts
// below, at and above sixteen, odd ones, and rows not a multiple of them.
TEST(HcKernels, GroupSumFollowsTheLaneOrder) {
  struct Case {
    int n, lanes;
  } cases[] = {{1000, 7}, {2560, 1024}, {96, 256}, {2048, 256}, {37, 16}, {100, 48}, {33, 1}, {531, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " values, " << c.lanes << " lanes");
    const auto x = uniform(size_t(c.n), -3.0f, 2.0f, 21);
    std::vector<float> part(size_t(c.lanes), 0.0f);
    for (int i = 0; i < c.n; ++i) part[size_t(i % c.lanes)] += x[size_t(i)] * x[size_t(i)];
    for (int s = 1; s < c.lanes; s *= 2)
      for (int t = 0; t + s < c.lanes; t += 2 * s) part[size_t(t)] += part[size_t(t + s)];
    const float want = 1.0f / std::sqrt(part[0] / float(c.n) + 1e-6f);
    const float got = hc_group_rinv(x.data(), c.n, 1e-6f, c.lanes);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << got << " vs " << want;
  }
}

// Every element of got has the bits of want.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << what << ": element " << i << " is " << got[i] << ", one value at a time " << want[i];
}

// Elementwise kernels: bit for bit the one-value f32 statements they stand
// for (whichever lanes run them), and near double (one or two f32 operations
// and an f32 exp per value: 1e-6 relative). Lengths not a multiple of
// sixteen; the longer one is shared among threads.
TEST(HcKernels, ElementwiseMatchReference) {
  for (const int n : {700, 40003}) {
    SCOPED_TRACE(testing::Message() << n << " values");
    const dim3 grid(hc_blocks256(n)), block(256);
    {
      auto x = uniform(n, -8.0f, 8.0f, 1);
      x[0] = -120.0f;  // exp(120) overflows: the value is -0
      Dev<float> d(n);
      d.put(x);
      k_silu_scale_launch(grid, block, 0, nullptr, d, 0.25f, n);
      std::vector<double> want(n);
      std::vector<float> one(n);
      for (int i = 0; i < n; ++i) {
        want[i] = 0.25 * x[i] * sigmoid(0.25 * x[i]);
        const float v = 0.25f * x[i];
        one[i] = v / (1.0f + std::exp(-v));
      }
      const auto got = d.get();
      expect_bits(got, one, "silu_scale");
      expect_near_all(got, want, 1e-7, 1e-6, "silu_scale");
    }
    {
      auto x = uniform(n, -20.0f, 20.0f, 2);
      x[1] = -110.0f;
      x[2] = 110.0f;
      Dev<float> d(n);
      d.put(x);
      k_sigmoid_inplace_launch(grid, block, 0, nullptr, d, n);
      std::vector<double> want(n);
      std::vector<float> one(n);
      for (int i = 0; i < n; ++i) {
        want[i] = sigmoid(x[i]);
        one[i] = 1.0f / (1.0f + std::exp(-x[i]));
      }
      const auto got = d.get();
      expect_bits(got, one, "sigmoid");
      expect_near_all(got, want, 1e-7, 1e-6, "sigmoid");
    }
    for (int streams : {4, 3}) {
      auto G = uniform(size_t(streams) * n, 0.0f, 1.0f, 3);
      auto Rh = uniform(size_t(streams) * n, -2.0f, 2.0f, 4);
      Dev<float> dG(G.size()), dR(Rh.size()), dx(n);
      dG.put(G);
      dR.put(Rh);
      k_gr_combine_launch(grid, block, 0, nullptr, dG, dR, dx, n, streams);
      std::vector<double> want(n, 0.0);
      std::vector<float> one(n);
      for (int j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (int s = 0; s < streams; ++s) {
          want[j] += double(G[s * n + j]) * Rh[s * n + j];
          acc += G[s * n + j] * Rh[s * n + j];
        }
        want[j] /= streams;
        one[j] = (1.0f / float(streams)) * acc;
      }
      const auto got = dx.get();
      expect_bits(got, one, "gr_combine, streams " + std::to_string(streams));
      expect_near_all(got, want, 1e-7, 1e-6, "gr_combine, streams " + std::to_string(streams));
    }
    {
      const int S = 4;
      auto R = uniform(size_t(S) * n, -2.0f, 2.0f, 5);
      auto y = uniform(n, -1.0f, 1.0f, 6);
      const std::vector<float> w4 = {0.0f, 3.0f, -5.0f, 40.0f};
      Dev<float> dR(R.size()), dy(n), dw(4);
      dR.put(R);
      dy.put(y);
      dw.put(w4);
      k_gr_write_launch(grid, block, 0, nullptr, dw, dR, dy, n, S);
      std::vector<double> want(R.size());
      std::vector<float> one(R);
      for (int s = 0; s < S; ++s) {
        const float c = 2.0f / (1.0f + std::exp(-0.25f * w4[s]));
        for (int j = 0; j < n; ++j) {
          want[s * n + j] = R[s * n + j] + 2.0 * sigmoid(w4[s] / 4.0) * y[j];
          one[s * n + j] += c * y[j];
        }
      }
      const auto got = dR.get();
      expect_bits(got, one, "gr_write");
      expect_near_all(got, want, 1e-7, 1e-6, "gr_write");
    }
  }
}

TEST(HcKernels, RepeatCopiesStreamZero) {
  const int n = 96, rows = 3;
  auto src = uniform(size_t(n), -1.0f, 1.0f, 7);
  Dev<float> dsrc(n), ddst(4 * n);
  dsrc.put(src);
  k_repeat4_launch(dim3(hc_blocks256(n)), dim3(256), 0, nullptr, dsrc, ddst, n);
  auto got = ddst.get();
  for (int s = 0; s < 4; ++s)
    for (int j = 0; j < n; ++j) ASSERT_EQ(got[s * n + j], src[j]);
  // Each row's stream 0 into its four streams, in place.
  auto rowsv = uniform(size_t(4 * n * rows), -1.0f, 1.0f, 8);
  Dev<float> db(rowsv.size());
  db.put(rowsv);
  k_repeat4_b_launch(dim3(hc_blocks256(int64_t(rows) * n)), dim3(256), 0, nullptr, db, db, n, rows);
  got = db.get();
  for (int r = 0; r < rows; ++r)
    for (int s = 0; s < 4; ++s)
      for (int j = 0; j < n; ++j) ASSERT_EQ(got[size_t(4 * n * r + s * n + j)], rowsv[size_t(4 * n * r + j)]);
}

// The grid bounds the work as on the device; a refused configuration skips
// the kernel and leaves the launch error.
TEST(HcKernels, GridBoundsTheWork) {
  const int n = 320;
  std::vector<float> x(n, 1.0f);
  Dev<float> d(n);
  d.put(x);
  k_silu_scale_launch(dim3(1), dim3(64), 0, nullptr, d, 1.0f, n);
  auto got = d.get();
  EXPECT_NE(got[63], 1.0f);
  EXPECT_EQ(got[64], 1.0f);
  (void)hipGetLastError();
  k_sigmoid_inplace_launch(dim3(1), dim3(2048), 0, nullptr, d, n);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(d.get()[100], 1.0f);
}

// ---- one-token read and write ---------------------------------------------

struct Site {
  ModelHparams hp;
  Dev<float> norm;
  Bf16Weight down, up, inject;
  std::vector<double> normv;
  HcSite site;
  Site(const ModelHparams& h, uint32_t seed, float inject_amp = 1.0f)
      : hp(h),
        norm(size_t(h.hc_row())),
        down(uint64_t(h.hc_rank), uint64_t(h.hc_row()), std::sqrt(3.0f / float(h.hc_row())), seed + 1),
        up(uint64_t(h.hc_row()), uint64_t(h.hc_rank), std::sqrt(3.0f / float(h.hc_rank)), seed + 2),
        inject(uint64_t(h.hc_streams), uint64_t(h.hc_row()), inject_amp * std::sqrt(3.0f / float(h.hc_row())),
               seed + 3) {
    auto w = uniform(size_t(h.hc_row()), -0.05f, 0.05f, seed);
    norm.put(w);
    normv = widen(w);
    site.norm = norm;
    site.down = down.view;
    site.up = up.view;
    site.inject = inject.view;
  }
};

struct Scratch {
  Dev<float> Rhat, t, G, w4;
  HcScratch s;
  explicit Scratch(const ModelHparams& hp)
      : Rhat(size_t(hp.hc_row())), t(size_t(hp.hc_rank)), G(size_t(hp.hc_row())), w4(size_t(hp.hc_streams)) {
    s = HcScratch{Rhat, t, G, w4};
  }
};

struct ReadRef {
  std::vector<double> Rhat, x;
};

ReadRef ref_read(const Site& st, const std::vector<double>& R) {
  const ModelHparams& hp = st.hp;
  const int H = hp.hidden, S = hp.hc_streams;
  ReadRef o;
  o.Rhat = zc_norm(R, st.normv, H, double(hp.norm_eps));
  auto t = st.down.mul(o.Rhat);
  for (auto& v : t) v = 0.25 * v * sigmoid(0.25 * v);
  auto G = st.up.mul(t);
  o.x.assign(size_t(H), 0.0);
  for (int j = 0; j < H; ++j) {
    for (int s = 0; s < S; ++s) o.x[j] += sigmoid(G[size_t(s) * H + j]) * o.Rhat[size_t(s) * H + j];
    o.x[j] /= S;
  }
  return o;
}

std::vector<double> ref_write(const Site& st, const std::vector<double>& R, const std::vector<double>& Rhat,
                              const std::vector<double>& y) {
  const int H = st.hp.hidden, S = st.hp.hc_streams;
  const auto c = st.inject.mul(Rhat);
  std::vector<double> out = R;
  for (int s = 0; s < S; ++s)
    for (int j = 0; j < H; ++j) out[size_t(s) * H + j] += 2.0 * sigmoid(c[s] / 4.0) * y[j];
  return out;
}

ModelHparams shape(int hidden, int streams, int rank) {
  ModelHparams hp = tools::mini_default_hparams();
  hp.hidden = hidden;
  hp.hc_streams = streams;
  hp.hc_rank = rank;
  return hp;
}

// Streams of different scales, so each stream's own norm matters.
std::vector<float> streams_of(const ModelHparams& hp, uint32_t seed) {
  auto R = uniform(size_t(hp.hc_row()), -1.0f, 1.0f, seed);
  for (int s = 0; s < hp.hc_streams; ++s)
    for (int j = 0; j < hp.hidden; ++j) R[size_t(s) * hp.hidden + j] *= float(1 + 3 * s);
  return R;
}

// Read, write and mixer read over several shapes. Tolerances: the normalised
// streams carry f32 rounding (1e-5 relative); x and the written streams go
// through two f32 GEMVs of up to 4·1024 terms, an f32 exp and the combine:
// errors stay near 1e-6 on values of order 1, so 2e-5 absolute (plus 1e-5
// relative) has margin without hiding a wrong formula.
TEST(HcReadWrite, MatchReferenceOverShapes) {
  const ModelHparams shapes[] = {tools::mini_default_hparams(), shape(256, 2, 32), shape(1024, 4, 128),
                                 shape(96, 3, 64)};
  for (const ModelHparams& hp : shapes) {
    SCOPED_TRACE(testing::Message() << "hidden " << hp.hidden << " streams " << hp.hc_streams << " rank "
                                    << hp.hc_rank);
    Site st(hp, 100);
    Scratch sc(hp);
    const auto R0 = streams_of(hp, 21);
    Dev<float> R(R0.size()), x(size_t(hp.hidden)), y(size_t(hp.hidden));
    R.put(R0);
    const auto yv = uniform(size_t(hp.hidden), -1.0f, 1.0f, 22);
    y.put(yv);
    {
      // The injection logits the write needs come with the down product, in
      // one launch over R̂ (whole-unit rows only).
      Trace tr;
      hc_read_token(tolvex::ProductCtx{}, hp, st.site, R, sc.s, x);
      dsync();
      EXPECT_EQ(tr.find("k_bf16_gemv_n") != nullptr, hp.hc_row() % 16 == 0);
    }
    const ReadRef ref = ref_read(st, widen(R0));
    expect_near_all(sc.Rhat.get(), ref.Rhat, 1e-6, 1e-5, "Rhat");
    expect_near_all(x.get(), ref.x, 2e-5, 1e-5, "x");
    EXPECT_EQ(R.get(), R0);  // a read never writes the streams

    hc_write_token(tolvex::ProductCtx{}, hp, st.site, R, y, sc.s);
    dsync();
    expect_near_all(R.get(), ref_write(st, widen(R0), ref.Rhat, widen(yv)), 2e-5, 1e-5, "written streams");

    // The mixer: a read of its own site, the streams left as they are.
    Site mixer(hp, 300);
    mixer.site.inject = WeightView{};
    const auto R1 = R.get();
    hc_mixer_read(tolvex::ProductCtx{}, hp, mixer.site, R, sc.s, x);
    dsync();
    expect_near_all(x.get(), ref_read(mixer, widen(R1)).x, 2e-5, 1e-5, "mixer x");
    EXPECT_EQ(R.get(), R1);
    // No write follows the mixer's read: it left no injection logits.
    EXPECT_THROW(hc_write_token(tolvex::ProductCtx{}, hp, mixer.site, R, y, sc.s), std::logic_error);
  }
}

// The behaviours a read and write must show, each on its own site.
TEST(HcReadWrite, Properties) {
  const ModelHparams hp = tools::mini_default_hparams();
  const int H = hp.hidden, S = hp.hc_streams;
  const auto R0 = streams_of(hp, 31);

  // A zero output leaves the streams unchanged, bit for bit.
  {
    Site st(hp, 200);
    Scratch sc(hp);
    Dev<float> R(R0.size()), x{size_t(H)}, y{size_t(H)};
    R.put(R0);
    hc_read_token(tolvex::ProductCtx{}, hp, st.site, R, sc.s, x);
    hc_write_token(tolvex::ProductCtx{}, hp, st.site, R, y, sc.s);
    EXPECT_EQ(R.get(), R0);
  }
  // A raw coefficient of 0 injects y with weight exactly 1 (2·sigmoid(0)).
  {
    Site st(hp, 210);
    st.inject.zero();
    Scratch sc(hp);
    Dev<float> R(R0.size()), x{size_t(H)}, y{size_t(H)};
    R.put(R0);
    const auto yv = uniform(size_t(H), -1.0f, 1.0f, 32);
    y.put(yv);
    hc_read_token(tolvex::ProductCtx{}, hp, st.site, R, sc.s, x);
    hc_write_token(tolvex::ProductCtx{}, hp, st.site, R, y, sc.s);
    const auto got = R.get();
    for (int s = 0; s < S; ++s)
      for (int j = 0; j < H; ++j) ASSERT_EQ(got[size_t(s) * H + j], R0[size_t(s) * H + j] + yv[j]);
  }
  // Norm weights that differ only in stream 2 change only stream 2 of Rhat.
  {
    Site a(hp, 220), b(hp, 220);
    auto w = uniform(size_t(hp.hc_row()), -0.05f, 0.05f, 220);
    for (int j = 0; j < H; ++j) w[size_t(2) * H + j] += 0.01f;
    b.norm.put(w);
    Scratch sa(hp), sb(hp);
    Dev<float> R(R0.size()), x{size_t(H)};
    R.put(R0);
    hc_read_token(tolvex::ProductCtx{}, hp, a.site, R, sa.s, x);
    hc_read_token(tolvex::ProductCtx{}, hp, b.site, R, sb.s, x);
    const auto ra = sa.Rhat.get(), rb = sb.Rhat.get();
    for (int s = 0; s < S; ++s) {
      int differ = 0;
      for (int j = 0; j < H; ++j) differ += ra[size_t(s) * H + j] != rb[size_t(s) * H + j];
      if (s == 2)
        EXPECT_GT(differ, H / 2);
      else
        EXPECT_EQ(differ, 0) << "stream " << s;
    }
  }
  // The coefficients of a write come from the site's read, not from the
  // streams as they are when the write runs.
  {
    Site st(hp, 230);
    Scratch sc(hp);
    Dev<float> R(R0.size()), x{size_t(H)}, y{size_t(H)};
    R.put(R0);
    const auto yv = uniform(size_t(H), -1.0f, 1.0f, 33);
    y.put(yv);
    hc_read_token(tolvex::ProductCtx{}, hp, st.site, R, sc.s, x);
    dsync();
    const auto Rhat = widen(sc.Rhat.get());
    const auto moved = streams_of(hp, 34);  // the streams changed in between
    R.put(moved);
    hc_write_token(tolvex::ProductCtx{}, hp, st.site, R, y, sc.s);
    expect_near_all(R.get(), ref_write(st, widen(moved), Rhat, widen(yv)), 2e-5, 1e-5, "write after a change");
  }
}

// Every launch is sized from the shape: the production shape gives 4 blocks
// of 1024 for the norm, 2, 40 and 10 blocks of 256 for the rank, the gates and
// the columns; the miniature one scales them down.
TEST(HcReadWrite, LaunchesSizedFromTheShape) {
  struct Case {
    ModelHparams hp;
    uint32_t silu, sigmoid, cols;
  };
  const Case cases[] = {{production_hparams(), 2, 40, 10}, {tools::mini_default_hparams(), 1, 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hp.hidden);
    Site st(c.hp, 400);
    Scratch sc(c.hp);
    Dev<float> R(size_t(c.hp.hc_row())), x(size_t(c.hp.hidden)), y(size_t(c.hp.hidden));
    Trace tr;
    hc_read_token(tolvex::ProductCtx{}, c.hp, st.site, R, sc.s, x);
    hc_write_token(tolvex::ProductCtx{}, c.hp, st.site, R, y, sc.s);
    dsync();
    auto geo = [&](const char* name, uint32_t blocks, uint32_t threads) {
      const auto* r = tr.find(name);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_TRUE(r->accepted) << name;
      EXPECT_EQ(r->grid.x, blocks) << name;
      EXPECT_EQ(r->block.x, threads) << name;
    };
    geo("k_rmsnorm_zc_grouped<false>", uint32_t(c.hp.hc_streams), 1024);
    geo("k_silu_scale", c.silu, 256);
    geo("k_sigmoid_inplace", c.sigmoid, 256);
    geo("k_gr_combine", c.cols, 256);
    geo("k_gr_write", c.cols, 256);
  }
}

}  // namespace

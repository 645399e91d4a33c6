// Single-row and multi-row products of every format against a double
// reference, the route choices, and the bit-for-bit agreement of gemv and gemvmr.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cpu_routes.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "matmul/rowdot.h"
#include "mm_fixtures.h"
#include "../thread_runs.h"

using namespace mmtest;
using tolvex::mm::LaunchRecord;

namespace {

void expect_close(const std::vector<double>& W, uint64_t C, uint64_t r, const float* x, float got,
                  const std::string& what) {
  double ref, mag;
  ref_dot(W, C, r, x, &ref, &mag);
  EXPECT_NEAR(got, ref, 2e-6 * mag + 1e-6) << what << " row " << r;
}

struct Shape { int fmt; uint64_t rows, cols, n; };

const Shape kGemvShapes[] = {
    {BF16, 10, 64, 5},     {BF16, 7, 100, 0},    {BF16, 100, 2560, 77},
    {Q4CP, 10, 64, 5},     {Q4CP, 70, 2560, 0},  {Q4CP, 33, 640, 20},
    {Q8G64, 10, 64, 5},    {Q8G64, 50, 2560, 49}, {Q8G64, 9, 1000, 0},
    {Q8G32, 10, 64, 5},    {Q8G32, 40, 992, 0},  {Q8G32, 40, 1024, 39}, {Q8G32, 3, 4096, 0},
    {Q6G64, 10, 64, 5},    {Q6G64, 20, 960, 0},  {Q6G64, 40, 2560, 33}, {Q6G64, 8, 10240, 0},
    {HT, 256, 256, 200},   {HT, 128, 6144, 0},   {HT, 384, 1024, 300},
};

}  // namespace

TEST(Gemv, EveryFormatAgainstReferenceWithSentinelTail) {
  V2Scratch scratch;
  uint32_t seed = 1;
  for (const Shape& s : kGemvShapes) {
    const std::string what = std::string(fmt_name(s.fmt)) + " " + std::to_string(s.rows) + "x" +
                             std::to_string(s.cols) + " n=" + std::to_string(s.n);
    TestWeight t = make_weight(s.fmt, s.rows, s.cols, seed++);
    auto W = decode(t);
    auto x = random_x(s.cols, seed++);
    std::vector<float> y(s.rows, -7.25f);
    t.view.gemv(mmtest::ctx(), x.data(), y.data(), s.n);
    mmtest::sync();
    const uint64_t n = s.n ? s.n : s.rows;
    for (uint64_t r = 0; r < n; ++r) expect_close(W, s.cols, r, x.data(), y[r], what);
    for (uint64_t r = n; r < s.rows; ++r) EXPECT_EQ(y[r], -7.25f) << what << " tail row " << r;
  }
  EXPECT_TRUE(scratch.counters_zero());
}

// One-row and multi-row products give the row dot's own lane order bit for
// bit, whichever body this CPU (and TOLVEX_CPU_CAP) runs: results never depend
// on the instruction set. Every P from 1 to 17 (past 8 through a round's exact
// rows, as a verify pass takes them, ht too); shapes of whole units and with a
// tail past the last whole unit (bf16 adds it after the reduction, q4cp leaves
// it out), single units, rows long enough for the one-row walks' several rows
// at once and for several pieces of the multi-row walk, partial blocks.
TEST(Gemv, EveryFormatFollowsTheLaneOrderBitForBit) {
  struct Case { int fmt; uint64_t rows, cols; };
  const Case cases[] = {
      {BF16, 9, 2056},  {BF16, 13, 40},    {Q4CP, 10, 64},   {Q4CP, 33, 2560}, {Q4CP, 11, 80},   {Q4CP, 7, 32},
      {Q8G32, 7, 992},  {Q8G32, 9, 4096},  {Q8G64, 10, 64},  {Q8G64, 21, 2560}, {Q6G64, 10, 64}, {Q6G64, 17, 960},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    const std::string what = std::string(fmt_name(c.fmt)) + " " + std::to_string(c.rows) + "x" + std::to_string(c.cols);
    TestWeight t = make_weight(c.fmt, c.rows, c.cols, seed++);
    const auto W = decode(t);
    const auto x = random_x(17 * c.cols, seed++);
    std::vector<float> want(17 * c.rows);
    for (int p = 0; p < 17; ++p)
      for (uint64_t r = 0; r < c.rows; ++r) want[p * c.rows + r] = lane_order_dot(c.fmt, W, c.cols, r, x.data() + p * c.cols);
    std::vector<float> y1(c.rows);
    t.view.gemv(mmtest::ctx(), x.data(), y1.data());
    mmtest::sync();
    for (uint64_t r = 0; r < c.rows; ++r)
      ASSERT_EQ(std::bit_cast<uint32_t>(y1[r]), std::bit_cast<uint32_t>(want[r])) << what << " row " << r;
    tolvex::ExactRows round(mmtest::ctx(), 17);
    for (int P = 1; P <= 17; ++P) {
      std::vector<float> yp(P * c.rows);
      ASSERT_TRUE(t.view.gemvmr(mmtest::ctx(), x.data(), yp.data(), P, c.cols, false)) << what << " P " << P;
      mmtest::sync();
      for (int p = 0; p < P; ++p)
        for (uint64_t r = 0; r < c.rows; ++r)
          ASSERT_EQ(std::bit_cast<uint32_t>(yp[p * c.rows + r]), std::bit_cast<uint32_t>(want[p * c.rows + r]))
              << what << " P " << P << " row " << r << " p " << p;
    }
  }
}

// The products of every format, one row and P = 2, 5, 8, 17 (through a
// round's exact rows), give the same bits whatever the pool's size: a child
// of each thread count (TOLVEX_THREADS = 1, 2, 3, 8) prints a hash of all the
// outputs, which must equal this process's.
TEST(Gemv, EveryFormatIsTheSameOnAnyThreadCount) {
  auto outputs_hash = [] {
    V2Scratch scratch;
    struct Case { int fmt; uint64_t rows, cols; };
    const Case cases[] = {{BF16, 300, 520},  {Q4CP, 300, 640}, {Q8G32, 300, 640},
                          {Q8G64, 300, 640}, {Q6G64, 300, 640}, {HT, 256, 512}};
    uint64_t h = 1469598103934665603ull;
    uint32_t seed = 700;
    for (const Case& c : cases) {
      TestWeight t = make_weight(c.fmt, c.rows, c.cols, seed++);
      const auto x = random_x(17 * c.cols, seed++);
      tolvex::ExactRows round(mmtest::ctx(), 17);
      for (int P : {1, 2, 5, 8, 17}) {
        std::vector<float> y(P * c.rows);
        if (P == 1)
          t.view.gemv(mmtest::ctx(), x.data(), y.data());
        else if (!t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), P, c.cols, false))
          return uint64_t(0);
        mmtest::sync();
        for (float v : y) h = (h ^ std::bit_cast<uint32_t>(v)) * 1099511628211ull;
      }
    }
    return h;
  };
  if (std::getenv("TOLVEX_ROWS_HASH_CHILD")) {
    std::printf("ROWS %llx\n", static_cast<unsigned long long>(outputs_hash()));
    return;
  }
  const uint64_t mine = outputs_hash();
  ASSERT_NE(mine, 0u) << "a product declined its rows";
  char want[64];
  std::snprintf(want, sizeof want, "ROWS %llx\n", static_cast<unsigned long long>(mine));
  for (int threads : {1, 2, 3, 8}) {
    const std::string got = tolvex::testing_threads::child_lines(
        "TOLVEX_THREADS=" + std::to_string(threads) + " TOLVEX_ROWS_HASH_CHILD=1",
        "Gemv.EveryFormatIsTheSameOnAnyThreadCount", "ROWS");
    EXPECT_EQ(got, want) << "TOLVEX_THREADS=" << threads;
  }
}

// A row dot's lane sums carried from one run of units to the next (the
// column splits of the multi-row walk's pieces and of split-K products) give
// the bits of one run over all of them: every format's one-row and multi-row
// sums, split at every unit.
TEST(RowDot, SumsCarriedAcrossColumnSplitsAreTheWholeRows) {
  namespace mm = tolvex::mm;
  auto check = [](const auto& f, int fmt, const float* x, uint64_t ldx) {
    constexpr int P = 3;
    const uint64_t n = f.units();
    for (uint64_t r = 0; r < 3; ++r) {
      alignas(64) mm::v16f whole1[2] = {}, wholeP[2 * P] = {};
      f.template accum<1>(r, 0, n, x, ldx, whole1, mm::Ahead{});
      f.template accum<P>(r, 0, n, x, ldx, wholeP, mm::Ahead{});
      for (uint64_t k = 1; k < n; ++k) {
        alignas(64) mm::v16f s1[2] = {}, sP[2 * P] = {};
        f.template accum<1>(r, 0, k, x, ldx, s1, mm::Ahead{});
        f.template accum<1>(r, k, n, x, ldx, s1, mm::Ahead{});
        f.template accum<P>(r, 0, k, x, ldx, sP, mm::Ahead{});
        f.template accum<P>(r, k, n, x, ldx, sP, mm::Ahead{});
        ASSERT_EQ(0, std::memcmp(s1, whole1, sizeof s1)) << fmt_name(fmt) << " row " << r << " split " << k;
        ASSERT_EQ(0, std::memcmp(sP, wholeP, sizeof sP)) << fmt_name(fmt) << " row " << r << " split " << k;
        for (int p = 0; p < P; ++p)
          ASSERT_EQ(std::bit_cast<uint32_t>(f.finish(r, wholeP + 2 * p, x + p * ldx)),
                    std::bit_cast<uint32_t>(f.finish(r, sP + 2 * p, x + p * ldx)));
      }
      // The one-row and multi-row sums of the first activation row agree.
      ASSERT_EQ(std::bit_cast<uint32_t>(f.finish(r, whole1, x)), std::bit_cast<uint32_t>(f.finish(r, wholeP, x)))
          << fmt_name(fmt) << " row " << r;
    }
  };
  const uint64_t C = 640;
  uint32_t seed = 900;
  for (int fmt : {BF16, Q4CP, Q8G32, Q8G64, Q6G64}) {
    TestWeight t = make_weight(fmt, 4, C, seed++);
    const uint8_t* d = t.bytes();
    const auto raw = random_x(3 * C, seed++);
    std::vector<float> xb;
    float* x = mm::aligned_floats(xb, 3 * C);
    if (fmt == Q4CP || fmt == Q6G64)
      mm::split_x(raw.data(), C, 3, C, x);
    else
      std::copy(raw.begin(), raw.end(), x);
    switch (fmt) {
      case BF16: check(mm::RowBf16{reinterpret_cast<const uint16_t*>(d), C}, fmt, x, C); break;
      case Q4CP:
        check(mm::RowQ4cp{d + 64, d + 64 + 4 * C / 2, reinterpret_cast<const float*>(d), C, q4cp_stride(C)}, fmt, x, C);
        break;
      case Q8G32: check(mm::RowQ8g32{reinterpret_cast<const int8_t*>(d), d + 4 * C, C}, fmt, x, C); break;
      case Q8G64: check(mm::RowQ8g64{d, C}, fmt, x, C); break;
      default: check(mm::RowQ6g64{d, C, q6_stride(C)}, fmt, x, C); break;
    }
  }
}

TEST(Gemv, RouteChoice) {
  struct Case { int fmt; uint64_t rows, cols, n; bool flag; const char* kernel; unsigned grid; };
  const Case cases[] = {
      {BF16, 63, 2048, 0, true, "k_bf16_gemv_row", 63},
      {BF16, 64, 2048, 0, true, "k_bf16_gemv", 8},
      {BF16, 10, 2040, 0, true, "k_bf16_gemv", 2},
      {BF16, 10, 2052, 0, true, "k_bf16_gemv", 2},
      {BF16, 63, 2048, 0, false, "k_bf16_gemv", 8},
      {Q8G32, 64, 992, 0, false, "k_q8g32_gemv_lpr<8>", 2},
      {Q8G32, 64, 1024, 0, false, "k_q8g32_gemv_lpr<32>", 8},
      {Q4CP, 100, 64, 50, false, "k_q4cp_gemv", 2},
      {Q8G64, 100, 64, 0, false, "k_q8g64_gemv", 13},
  };
  for (const Case& c : cases) {
    TestWeight t = make_weight(c.fmt, c.rows, c.cols, 3);
    auto x = random_x(c.cols, 4);
    std::vector<float> y(c.rows);
    mmtest::ctx().dense_q8g32 = c.flag;
    Trace tr;
    t.view.gemv(mmtest::ctx(), x.data(), y.data(), c.n);
    mmtest::sync();
    mmtest::ctx().dense_q8g32 = 0;
    ASSERT_EQ(tr.rec.size(), 1u);
    EXPECT_EQ(tr.rec[0].name, c.kernel) << c.rows << "x" << c.cols;
    EXPECT_EQ(tr.rec[0].grid.x, c.grid) << c.kernel;
  }
}

TEST(Gemv, UnsupportedDtypes) {
  TestWeight t = make_weight(BF16, 4, 64, 1);
  std::vector<float> x(64), y(4);
  for (int d : {1, 23, 2, 99}) {
    WeightView v = t.view;
    v.dtype = d;
    try {
      v.gemv(mmtest::ctx(), x.data(), y.data());
      mmtest::sync();
      ADD_FAILURE() << d;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "gemv: unsupported dtype");
    }
  }
}

TEST(Gemv, DeclinedV2ProductIsAnError) {
  // A q6g64 weight whose columns are not a multiple of 64 cannot be computed;
  // y must not be left stale in silence.
  TestWeight t = make_weight(Q6G64, 4, 64, 1);
  WeightView v = t.view;
  v.cols = 96;
  std::vector<float> x(96), y(4);
  EXPECT_THROW(v.gemv(mmtest::ctx(), x.data(), y.data()), std::runtime_error);
}

TEST(EmbedRows, BothFormsAndBothTables) {
  for (int fmt : {Q4CP, Q8G32}) {
    const uint64_t rows = 50, cols = 96;
    TestWeight t = make_weight(fmt, rows, cols, 9);
    auto W = decode(t);
    std::vector<int32_t> ids{3, 0, 49, 3};
    // f32 form with a wide stride: the rest of each row stays untouched.
    const uint64_t ldo = 200;
    std::vector<float> out(ids.size() * ldo, 5.5f);
    t.view.embed_rows(mmtest::ctx(), ids.data(), int(ids.size()), out.data(), ldo, false);
    mmtest::sync();
    for (size_t i = 0; i < ids.size(); ++i) {
      for (uint64_t c = 0; c < cols; ++c)
        EXPECT_EQ(out[i * ldo + c], float(W[ids[i] * cols + c])) << fmt_name(fmt) << " " << i;
      for (uint64_t c = cols; c < ldo; ++c) EXPECT_EQ(out[i * ldo + c], 5.5f);
    }
    // bf16 four-stream form.
    std::vector<uint16_t> hc(ids.size() * 4 * cols, 0);
    t.view.embed_rows(mmtest::ctx(), ids.data(), int(ids.size()), hc.data(), 0, true);
    mmtest::sync();
    for (size_t i = 0; i < ids.size(); ++i)
      for (int st = 0; st < 4; ++st)
        for (uint64_t c = 0; c < cols; ++c)
          EXPECT_EQ(hc[(4 * i + st) * cols + c], tolvex::f32_to_bf16(float(W[ids[i] * cols + c])));
  }
}

TEST(EmbedRows, IdOutsideTableIsAFaultNotARead) {
  TestWeight t = make_weight(Q8G32, 8, 64, 2);
  for (int32_t bad : {8, -1, 1 << 30}) {
    std::vector<int32_t> ids{1, bad};
    std::vector<float> out(2 * 64, 3.0f);
    t.view.embed_rows(mmtest::ctx(), ids.data(), 2, out.data(), 64, false);
    mmtest::sync();
    EXPECT_NE(tolvex::mm::take_kernel_fault().find("outside the table"), std::string::npos);
    for (int c = 0; c < 64; ++c) EXPECT_EQ(out[64 + c], 0.0f);
  }
  EXPECT_EQ(tolvex::mm::take_kernel_fault(), "");
}

TEST(EmbedRows, UnsupportedDtype) {
  TestWeight t = make_weight(BF16, 4, 64, 1);
  int32_t id = 0;
  float out[64];
  try {
    t.view.embed_rows(mmtest::ctx(), &id, 1, out, 0, false);
    mmtest::sync();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "embed: unsupported dtype");
  }
}

// Products of one row in one launch: every output bit for bit its own gemv's,
// over sets whose rows fall across the grabs unevenly (1-row and 16-row
// products beside long ones, rows not a multiple of the 4-row walk); sets it
// cannot take (a non-bf16 weight, columns that differ or are not whole units,
// one product, more than six) run product by product with the same values.
TEST(GemvSharedX, EveryOutputIsItsOwnGemvs) {
  struct Case {
    const char* what;
    std::vector<std::array<uint64_t, 3>> w;  // fmt, rows, cols
    const char* kernel;                      // the one launch, or null
  };
  const Case cases[] = {
      {"gdn-like", {{BF16, 4096, 256}, {BF16, 16, 256}, {BF16, 16, 256}, {BF16, 2048, 256}}, "k_bf16_gemv_n"},
      {"router and shared", {{BF16, 64, 512}, {BF16, 97, 512}, {BF16, 97, 512}, {BF16, 1, 512}}, "k_bf16_gemv_n"},
      {"two", {{BF16, 3, 2048}, {BF16, 1001, 2048}}, "k_bf16_gemv_n"},
      {"six", {{BF16, 5, 64}, {BF16, 7, 64}, {BF16, 1, 64}, {BF16, 33, 64}, {BF16, 2, 64}, {BF16, 300, 64}},
       "k_bf16_gemv_n"},
      {"seven", {{BF16, 5, 64}, {BF16, 7, 64}, {BF16, 1, 64}, {BF16, 3, 64}, {BF16, 2, 64}, {BF16, 9, 64},
                 {BF16, 4, 64}}, nullptr},
      {"one", {{BF16, 40, 256}}, nullptr},
      {"a q4cp weight", {{BF16, 40, 640}, {Q4CP, 40, 640}}, nullptr},
      {"other columns", {{BF16, 40, 256}, {BF16, 40, 512}}, nullptr},
      {"part of a unit", {{BF16, 40, 100}, {BF16, 8, 100}}, nullptr},
  };
  uint32_t seed = 700;
  for (const Case& c : cases) {
    std::vector<TestWeight> ws;
    for (const auto& w : c.w) ws.push_back(make_weight(int(w[0]), w[1], w[2], seed++));
    // As long as the widest weight: with columns that differ, the shorter
    // products read its start only.
    uint64_t cols = 0;
    for (const auto& w : c.w) cols = std::max(cols, w[2]);
    auto x = random_x(cols, seed++);
    std::vector<std::vector<float>> got, want;
    std::vector<tolvex::GemvOut> outs;
    for (size_t i = 0; i < ws.size(); ++i) {
      got.emplace_back(ws[i].view.rows + 1, -7.25f);
      want.emplace_back(ws[i].view.rows, 0.0f);
    }
    for (size_t i = 0; i < ws.size(); ++i) outs.push_back({&ws[i].view, got[i].data()});
    Trace tr;
    switch (outs.size()) {  // the list is fixed at the call, as at the engine's
      case 1: tolvex::gemv_shared_x(mmtest::ctx(), x.data(), {outs[0]}); break;
      case 2: tolvex::gemv_shared_x(mmtest::ctx(), x.data(), {outs[0], outs[1]}); break;
      case 4: tolvex::gemv_shared_x(mmtest::ctx(), x.data(), {outs[0], outs[1], outs[2], outs[3]}); break;
      case 6:
        tolvex::gemv_shared_x(mmtest::ctx(), x.data(), {outs[0], outs[1], outs[2], outs[3], outs[4], outs[5]});
        break;
      case 7:
        tolvex::gemv_shared_x(mmtest::ctx(), x.data(),
                              {outs[0], outs[1], outs[2], outs[3], outs[4], outs[5], outs[6]});
        break;
      default: FAIL() << c.what;
    }
    mmtest::sync();
    if (c.kernel) {
      ASSERT_EQ(tr.rec.size(), 1u) << c.what;
      EXPECT_EQ(tr.rec[0].name, c.kernel) << c.what;
    } else {
      EXPECT_EQ(tr.rec.size(), ws.size()) << c.what;
    }
    for (size_t i = 0; i < ws.size(); ++i) {
      ws[i].view.gemv(mmtest::ctx(), x.data(), want[i].data());
      mmtest::sync();
      for (uint64_t r = 0; r < ws[i].view.rows; ++r)
        ASSERT_EQ(got[i][r], want[i][r]) << c.what << " product " << i << " row " << r;
      EXPECT_EQ(got[i].back(), -7.25f) << c.what << " product " << i << " wrote past its rows";
    }
  }
}

// ---- gemvmr -------------------------------------------------------------------

namespace {

// x rows in a 64-byte aligned buffer, f32 and bf16 copies.
struct XRows {
  std::vector<float> f;
  std::vector<uint16_t> h;
  std::vector<float> hf;  // the bf16 values widened
  XRows(int P, uint64_t ldx, uint32_t seed) {
    f = random_x(uint64_t(P) * ldx + 32, seed);
    h.resize(f.size());
    hf.resize(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
      h[i] = tolvex::f32_to_bf16(f[i]);
      hf[i] = tolvex::bf16_to_f32(h[i]);
    }
  }
};

// gemvmr of P rows of x (its f32 rows, or its bf16 copy), each output row
// checked bit for bit against the gemv of that row alone; the rows, for
// further checks.
std::vector<float> rows_as_gemvs(const TestWeight& t, int fmt, const XRows& x, uint64_t ldx, int P, bool xb) {
  const uint64_t rows = t.view.rows;
  std::vector<float> y(P * rows, 0.0f);
  const void* xp = xb ? static_cast<const void*>(x.h.data()) : x.f.data();
  EXPECT_TRUE(t.view.gemvmr(mmtest::ctx(), xp, y.data(), P, ldx, xb)) << fmt_name(fmt) << " P=" << P << " xb=" << xb;
  mmtest::sync();
  const float* xs = xb ? x.hf.data() : x.f.data();
  std::vector<float> y1(rows);
  int bad = 0;
  for (int p = 0; p < P; ++p) {
    t.view.gemv(mmtest::ctx(), xs + p * ldx, y1.data());
    mmtest::sync();
    for (uint64_t r = 0; r < rows; ++r)
      if (y[p * rows + r] != y1[r] && bad++ < 3)
        ADD_FAILURE() << fmt_name(fmt) << " P=" << P << " p=" << p << " r=" << r << " xb=" << xb << ": "
                      << y[p * rows + r] << " != " << y1[r];
  }
  return y;
}

}  // namespace

TEST(Gemvmr, AcceptsEveryFormatAndAgreesBitForBitWithGemv) {
  V2Scratch scratch;
  struct S { int fmt; uint64_t rows, cols; };
  // Rows in several blocks with a partial last one; long rows in several
  // pieces, for bf16 pieces of an odd number of 16-column units (P = 5: 51)
  // and a tail past the last whole unit (2056 columns).
  const S shapes[] = {{BF16, 40, 256}, {Q4CP, 40, 640}, {Q8G64, 40, 640}, {Q8G32, 40, 640},
                      {Q8G32, 20, 1024}, {Q8G32, 20, 4096}, {Q6G64, 40, 640}, {HT, 256, 512},
                      {BF16, 29, 2056}, {Q4CP, 29, 2560}, {Q8G64, 29, 2560}, {Q6G64, 29, 2560},
                      {Q4CP, 37, 512}, {Q4CP, 6, 32}};
  uint32_t seed = 100;
  for (const S& s : shapes) {
    TestWeight t = make_weight(s.fmt, s.rows, s.cols, seed++);
    auto W = decode(t);
    for (int xb = 0; xb < 2; ++xb) {
      // Past 8 rows, the chunked walk of bf16, q4cp, q8g64 and q8g32 (one
      // launch, chunks of at most 8 rows): 9 = 5 + 4, 17 = 6 + 6 + 5, 24 = 3 x 8.
      const bool chunked = s.fmt == BF16 || s.fmt == Q4CP || s.fmt == Q8G64 || s.fmt == Q8G32;
      for (int P : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 24}) {
        if (P > 8 && !(chunked && P <= tolvex::gemvmr_rows(mmtest::ctx()))) continue;
        const uint64_t ldx = s.cols + 64;
        XRows x(P, ldx, seed++);
        const std::vector<float> y = rows_as_gemvs(t, s.fmt, x, ldx, P, xb);
        const float* xs = xb ? x.hf.data() : x.f.data();
        for (int p = 0; p < P; ++p)
          for (uint64_t r = 0; r < s.rows; r += 7)
            expect_close(W, s.cols, r, xs + p * ldx, y[p * s.rows + r], fmt_name(s.fmt));
      }
    }
  }
  EXPECT_TRUE(scratch.counters_zero());
}

// Through a speculative round (ExactRows) every format takes all the round's
// rows, as many as a verify pass holds (65), each row bit for bit its own
// gemv: no format is left to the library route's bf16 activations. (q8g32
// once stopped at 8 rows and ht / q6g64 at TOLVEX_GEMVMR_MAXP whatever the
// round held.) Outside a round the limits stand.
TEST(Gemvmr, RoundsExactRowsTakeEveryFormat) {
  V2Scratch scratch;
  struct S { int fmt; uint64_t rows, cols; };
  const S shapes[] = {{BF16, 40, 256}, {Q4CP, 40, 640}, {Q8G64, 40, 640}, {Q8G32, 40, 640},
                      {Q8G32, 20, 4096}, {Q6G64, 40, 640}, {HT, 256, 512}};
  uint32_t seed = 400;
  for (const S& s : shapes) {
    TestWeight t = make_weight(s.fmt, s.rows, s.cols, seed++);
    for (int P : {9, 17, 25, 65}) {
      tolvex::ExactRows round(mmtest::ctx(), 65);
      EXPECT_GE(tolvex::gemvmr_most_rows(mmtest::ctx(), t.view.dtype), 65) << fmt_name(s.fmt);
      EXPECT_TRUE(tolvex::gemvmr_takes_rows(mmtest::ctx(), t.view, P)) << fmt_name(s.fmt) << " P=" << P;
      const uint64_t ldx = s.cols + 64;
      const XRows x(P, ldx, seed++);
      for (int xb = 0; xb < 2; ++xb) rows_as_gemvs(t, s.fmt, x, ldx, P, xb);
    }
    // Outside a round: 24 rows (the class's limit, or TOLVEX_GEMVMR_MAXP).
    EXPECT_FALSE(tolvex::gemvmr_takes_rows(mmtest::ctx(), t.view, 25)) << fmt_name(s.fmt);
  }
  EXPECT_TRUE(scratch.counters_zero());
}

TEST(Gemvmr, DeclineTable) {
  struct Case {
    const char* what; int fmt; uint64_t rows, cols; int P; uint64_t ldx; bool xb; size_t xoff;
    bool flag;
  };
  const Case cases[] = {
      {"P=0", Q4CP, 8, 64, 0, 0, false, 0, false},
      {"P<0", Q4CP, 8, 64, -1, 0, false, 0, false},
      {"P past the row limit, q8g32", Q8G32, 8, 64, tolvex::cpu_routes().gemvmr_rows + 1, 0, false, 0, false},
      {"P past the row limit, q4cp", Q4CP, 8, 64, tolvex::cpu_routes().gemvmr_rows + 1, 0, false, 0, false},
      {"P=25 ht", HT, 128, 128, 25, 0, false, 0, false},
      {"f32 ldx 2562", Q4CP, 8, 2560, 1, 2562, false, 0, false},
      {"bf16 ldx 2564", Q4CP, 8, 2560, 1, 2564, true, 0, false},
      {"x misaligned", Q4CP, 8, 64, 1, 0, false, 2, false},
      {"bf16 cols 2564", BF16, 8, 2564, 1, 2568, false, 0, false},
      {"q8g32 cols 1000", Q8G32, 8, 1000, 1, 1000, false, 0, false},
      {"q8g64 cols 2570", Q8G64, 8, 2570, 1, 2572, false, 0, false},
      {"q6g64 cols 96", Q6G64, 8, 96, 1, 96, false, 0, false},
  };
  for (const Case& c : cases) {
    TestWeight t = make_weight(c.fmt, c.rows, c.fmt == Q6G64 ? 64 : c.cols, 5);
    t.view.cols = c.cols;
    mmtest::ctx().dense_q8g32 = c.flag;
    std::vector<float> xbuf(20 * (c.cols + 64) + 64);
    std::vector<float> y(20 * c.rows + 16);
    const uint8_t* x = reinterpret_cast<const uint8_t*>(xbuf.data()) + c.xoff * 4;
    Trace tr;
    EXPECT_FALSE(t.view.gemvmr(mmtest::ctx(), x, y.data(), c.P, c.ldx, c.xb)) << c.what;
    mmtest::sync();
    EXPECT_TRUE(tr.rec.empty()) << c.what << " " << tr.names();
    mmtest::ctx().dense_q8g32 = 0;
  }
  {
    EnvGuard g("TOLVEX_NO_GEMVMR", "0");
    TestWeight t = make_weight(Q4CP, 8, 64, 5);
    std::vector<float> x(64), y(8);
    EXPECT_FALSE(t.view.gemvmr(mmtest::ctx(), x.data(), y.data(), 1, 0, false));
    mmtest::sync();
  }
}

TEST(Gemvmr, RouteChoice) {
  struct Case { int fmt; uint64_t rows, cols; int P; bool xb; bool flag; const char* browr; std::string kernel; unsigned grid; };
  const Case cases[] = {
      {BF16, 63, 2048, 3, true, true, nullptr, "k_bf16_gemv_row_mp<3, true>", 63},
      {BF16, 32, 2560, 2, false, false, nullptr, "k_bf16_gemv_mr<2>", 1},
      {Q8G32, 64, 992, 2, false, false, nullptr, "k_q8g32_gemv_mlpr<2, false, 8>", 2},
      {Q8G32, 64, 1024, 2, false, false, nullptr, "k_q8g32_gemv_mlpr<2, false, 16>", 4},
      {Q8G32, 64, 4096, 2, false, false, nullptr, "k_q8g32_gemv_mlpr<2, false, 32>", 8},
      {Q8G32, 4096, 4096, 4, true, false, nullptr, "k_q8g32_gemv_brow_r<4, 128, 4>", 1024},
      {Q8G32, 4096, 4096, 2, true, false, nullptr, "k_q8g32_gemv_brow<2, true, 128>", 4096},
      {Q8G32, 4097, 4096, 2, true, false, nullptr, "k_q8g32_gemv_mlpr<2, true, 32>", 513},
      {Q8G64, 64, 2560, 5, true, false, nullptr, "k_q8g64_gemv_mr<5, true>", 2},
      {Q4CP, 64, 64, 8, false, false, nullptr, "k_q4cp_gemv_mr<8, false>", 2},
  };
  for (const Case& c : cases) {
    TestWeight t = make_weight(c.fmt, c.rows, c.cols, 5);
    mmtest::ctx().dense_q8g32 = c.flag;
    std::vector<float> xbuf(8 * c.cols + 64);
    std::vector<float> y(8 * c.rows);
    Trace tr;
    EXPECT_TRUE(t.view.gemvmr(mmtest::ctx(), xbuf.data(), y.data(), c.P, 0, c.xb)) << c.kernel;
    mmtest::sync();
    ASSERT_EQ(tr.rec.size(), 1u) << c.kernel;
    EXPECT_EQ(tr.rec[0].name, c.kernel);
    EXPECT_EQ(tr.rec[0].grid.x, c.grid) << c.kernel;
    mmtest::ctx().dense_q8g32 = 0;
  }
}

// TOLVEX_BROW_R is read once per process: check its "0" in a fresh process.
TEST(GemvmrDeathTest, BrowRSwitchOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TOLVEX_BROW_R", "0", 1);
        TestWeight t = make_weight(Q8G32, 4096, 4096, 5);
        std::vector<float> xbuf(4 * 4096 + 64);
        std::vector<float> y(4 * 4096);
        Trace tr;
        bool ok = t.view.gemvmr(mmtest::ctx(), xbuf.data(), y.data(), 4, 0, true);
        mmtest::sync();
        std::exit(ok && tr.rec.size() == 1 && tr.rec[0].name == "k_q8g32_gemv_brow<4, true, 128>" &&
                          tr.rec[0].grid.x == 4096 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

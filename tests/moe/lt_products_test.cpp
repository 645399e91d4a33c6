// The BLAS route's pieces against plain references: the bf16 expansion of
// q4cp rows (bit for bit), the row tiles, and the up and down expert products
// (double sums of the same bf16 operands) on experts with no row, one row,
// one whole tile, a tile and one, and more rows than one product step holds
// (seven tiles, the last partial), in every form: weight rows expanded per
// task or read from bf16 halves, f32 or bf16 products, the bf16 pair-product
// body and the plain one.
//
// Tolerances: the products sum K terms in f32 (the reference in double):
// 1e-5 of the sum of |terms|. A bf16 result adds one rounding (at most 2^-8
// of the value); bf16 products before the SwiGLU add two more, carried to the
// activation at most about 1.1 times each (silu(g)/g and silu' stay below
// 1.1 for the gate values here): 2^-6 of the value.
// A wrong row, column, expert or tile errs by a large share of the value.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "moe/moe_batched.h"
#include "moe/moe_internal.h"
#include "moe_fixtures.h"
#include "weights/scalar.h"

using namespace moetest;

namespace {

constexpr int kH = 256, kF = 64, kSrc = 50;
const std::vector<int> kRows = {0, 1, 16, 17, 0, 100, 5};  // rows per expert
constexpr uint16_t kSentinel = 0x7FC1;

struct LtSetup {
  int E = int(kRows.size());
  std::vector<int> eoff, tokidx;
  int n = 0;
  Weight gate_up, down;
  std::vector<uint16_t> x;  // kSrc x H bf16
  LtSetup() : gate_up(q4cp_weight(uint64_t(kRows.size()) * 2 * kF, kH, 11, 0.1f)),
            down(q4cp_weight(uint64_t(kRows.size()) * kH, kF, 12, 0.1f)) {
    eoff.push_back(0);
    for (int c : kRows) eoff.push_back(eoff.back() + c);
    n = eoff.back();
    std::mt19937 rng(3);
    for (int s = 0; s < n; ++s) tokidx.push_back(int(rng() % kSrc));
    std::normal_distribution<float> nd;
    x.resize(size_t(kSrc) * kH);
    for (uint16_t& v : x) v = tolvex::f32_to_bf16(nd(rng));
  }
  // The weight's element as the route sees it: the exact value rounded to bf16.
  static double wb(const Weight& w, uint64_t r, uint64_t c) {
    return double(tolvex::round_bf16(float(w.at(r, c))));
  }
  // Every weight row as bf16 (the halves of the overlap form).
  static std::vector<uint16_t> expanded(const Weight& w) {
    std::vector<uint16_t> out(w.rows * w.cols);
    for (uint64_t i = 0; i < out.size(); ++i) out[i] = tolvex::f32_to_bf16(float(w.W[i]));
    return out;
  }
};

double bf(uint16_t v) { return double(tolvex::bf16_to_f32(v)); }

TEST(MoeLtProducts, ExpansionMatchesTheScalarDecodeBitForBit) {
  LtSetup S;
  // The fixture's codebook, then one of arbitrary values (roundings with ties
  // and carries into the exponent).
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Weight& w = S.down;
    if (pass == 1) {
      std::mt19937 rng(9);
      std::uniform_real_distribution<float> u(-3.0f, 3.0f);
      for (int k = 0; k < 16; ++k) {
        float v = k == 0 ? 1.0f + 0x1p-8f : k == 1 ? -(1.0f + 3 * 0x1p-8f) : k == 2 ? 0.99999994f : u(rng);
        std::memcpy(w.bytes.data() + 4 * k, &v, 4);
      }
    }
    const tolvex::ExpertQ4 q = tolvex::ExpertQ4::of(w.view);
    const int rows = int(w.rows), cols = int(w.cols);
    std::vector<uint16_t> out(size_t(rows) * cols, kSentinel);
    tolvex::k_moe_deq_bf16_launch(dim3(1), dim3(256), 0, nullptr, q.codes, q.scales, q.codebook, out.data(), rows,
                                  cols, q.stride);
    device_sync();
    const tolvex::moeimpl::Q4Rows ref{q.codes, q.scales, q.codebook, q.stride, 32, uint64_t(cols)};
    std::vector<float> row(static_cast<size_t>(cols));
    int bad = 0;
    for (int r = 0; r < rows; ++r) {
      ref.decode(uint64_t(r), 1, row.data());
      for (int c = 0; c < cols; ++c) bad += out[size_t(r) * cols + c] != tolvex::f32_to_bf16(row[size_t(c)]);
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(MoeLtProducts, RowTilesHoldEachRowOnce) {
  LtSetup S;
  std::vector<uint16_t> tiles(size_t(S.n) * kH + kH, kSentinel);
  tolvex::k_moe_pack_bf16_launch("k_moe_gather_bf16", nullptr, tiles.data(), S.x.data(), S.tokidx.data(),
                                 S.eoff.data(), S.E, kH);
  device_sync();
  int bad = 0;
  for (int e = 0; e < S.E; ++e)
    for (int j = 0; j < kRows[size_t(e)]; ++j) {
      const int t = j / 16, l = j % 16, r = std::min(16, kRows[size_t(e)] - 16 * t);
      const uint16_t* base = tiles.data() + size_t(S.eoff[size_t(e)] + 16 * t) * kH;
      const uint16_t* src = S.x.data() + size_t(S.tokidx[size_t(S.eoff[size_t(e)] + j)]) * kH;
      for (int k = 0; k < kH; ++k) bad += base[(size_t(k / 2) * r + l) * 2 + k % 2] != src[k];
    }
  EXPECT_EQ(bad, 0);
  for (int k = 0; k < kH; ++k) EXPECT_EQ(tiles[size_t(S.n) * kH + k], kSentinel);
}

struct Form {
  const char* name;
  bool halves, y_bf16, plain;
};

TEST(MoeLtProducts, UpAndDownAgainstDoubleSums) {
  LtSetup S;
  const std::vector<uint16_t> half_up = LtSetup::expanded(S.gate_up), half_dn = LtSetup::expanded(S.down);
  const Form forms[] = {{"expanded per task, f32", false, false, false},
                        {"expanded per task, bf16", false, true, false},
                        {"halves, f32", true, false, false},
                        {"halves, bf16", true, true, false},
                        {"plain body, f32", false, false, true},
                        {"plain body halves, bf16", true, true, true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // Up: activations of every sorted row.
    std::vector<uint16_t> xg(size_t(S.n) * kH), hid(size_t(S.n + 1) * kF, kSentinel);
    tolvex::k_moe_pack_bf16_launch("k_moe_gather_bf16", nullptr, xg.data(), S.x.data(), S.tokidx.data(),
                                   S.eoff.data(), S.E, kH);
    tolvex::MoeLtPass up;
    up.half = f.halves ? half_up.data() : nullptr;
    up.w = tolvex::ExpertQ4::of(S.gate_up.view);
    up.x = xg.data();
    up.y = hid.data();
    up.eoff = S.eoff.data();
    up.rpe = 2 * kF;
    up.K = kH;
    up.F = kF;
    up.up = true;
    up.y_bf16 = f.y_bf16;
    up.ne = S.E;
    up.plain = f.plain;
    tolvex::k_moe_lt_bf16_launch(nullptr, up);
    device_sync();
    for (int e = 0; e < S.E; ++e)
      for (int s = S.eoff[size_t(e)]; s < S.eoff[size_t(e) + 1]; ++s) {
        const uint16_t* xr = S.x.data() + size_t(S.tokidx[size_t(s)]) * kH;
        for (int j = 0; j < kF; ++j) {
          double g = 0, u = 0, mg = 0, mu = 0;
          for (int k = 0; k < kH; ++k) {
            const double tg = LtSetup::wb(S.gate_up, uint64_t(e) * 2 * kF + j, k) * bf(xr[k]);
            const double tu = LtSetup::wb(S.gate_up, uint64_t(e) * 2 * kF + kF + j, k) * bf(xr[k]);
            g += tg, u += tu, mg += std::fabs(tg), mu += std::fabs(tu);
          }
          if (f.y_bf16) {
            g = double(tolvex::round_bf16(float(g)));
            u = double(tolvex::round_bf16(float(u)));
          }
          const double h = silu(g) * u;
          const double tol =
              (f.y_bf16 ? 0x1p-6 : 0x1p-8) * std::fabs(h) + 1e-5 * (1.1 * mg * std::fabs(u) + mu * std::fabs(g));
          const double err = std::fabs(bf(hid[size_t(s) * kF + j]) - h);
          ASSERT_LE(err, tol) << "expert " << e << " row " << s << " column " << j;
        }
      }
    for (int j = 0; j < kF; ++j) EXPECT_EQ(hid[size_t(S.n) * kF + j], kSentinel);

    // Down: pair rows from those activations.
    std::vector<uint16_t> hg(size_t(S.n) * kF);
    tolvex::k_moe_pack_bf16_launch("k_moe_pack_bf16", nullptr, hg.data(), hid.data(), nullptr, S.eoff.data(), S.E,
                                   kF);
    std::vector<float> y32(size_t(S.n + 1) * kH, 1e30f);
    std::vector<uint16_t> y16(size_t(S.n + 1) * kH, kSentinel);
    tolvex::MoeLtPass dn = up;
    dn.half = f.halves ? half_dn.data() : nullptr;
    dn.w = tolvex::ExpertQ4::of(S.down.view);
    dn.x = hg.data();
    dn.y = f.y_bf16 ? static_cast<void*>(y16.data()) : static_cast<void*>(y32.data());
    dn.rpe = kH;
    dn.K = kF;
    dn.up = false;
    tolvex::k_moe_lt_bf16_launch(nullptr, dn);
    device_sync();
    for (int e = 0; e < S.E; ++e)
      for (int s = S.eoff[size_t(e)]; s < S.eoff[size_t(e) + 1]; ++s)
        for (int c = 0; c < kH; ++c) {
          double y = 0, m = 0;
          for (int k = 0; k < kF; ++k) {
            const double t = LtSetup::wb(S.down, uint64_t(e) * kH + c, k) * bf(hid[size_t(s) * kF + k]);
            y += t, m += std::fabs(t);
          }
          const double got = f.y_bf16 ? bf(y16[size_t(s) * kH + c]) : double(y32[size_t(s) * kH + c]);
          const double tol = (f.y_bf16 ? 0x1p-8 : 0.0) * std::fabs(y) + 1e-5 * m;
          ASSERT_LE(std::fabs(got - y), tol) << "expert " << e << " row " << s << " column " << c;
        }
    for (int c = 0; c < kH; ++c) {
      EXPECT_EQ(y32[size_t(S.n) * kH + c], 1e30f);
      EXPECT_EQ(y16[size_t(S.n) * kH + c], kSentinel);
    }
  }
}

}  // namespace

// The output head for several rows: each row against the one-token tail
// (mixer read, lm_head, greedy id), chunks of 8 rows and the remainder, and
// the one-row fallback equal to the multi-row products. The greedy ids are
// taken on the host (the device reduction has its own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "hcb_rig.h"
#include "model/head_rows.h"

using namespace tolvex;
using namespace hcb;

namespace {

// The greedy id of a row of logits: the largest, the smallest index on ties.
int greedy(const float* row, uint64_t n) {
  uint64_t best = 0;
  for (uint64_t v = 1; v < n; ++v)
    if (row[v] > row[best]) best = v;
  return int(best);
}

// The one-token tail of each row: the mixer read, lm_head, argmax.
struct Tail {
  std::vector<float> logits;  // rows × vocab
  std::vector<int> ids;
};
Tail token_tails(Rig& rig, const std::vector<float>& R, int n) {
  const HcSite& mixer = rig.site("hyper_connection_mixer");
  const WeightView& head = rig.model.lm_head;
  const uint64_t V = head.rows;
  Tail t{std::vector<float>(size_t(n) * V), std::vector<int>(size_t(n))};
  const auto x = rig.token_reads(mixer, R, n);
  Dev<float> dx{size_t(rig.H)}, lg{size_t(V)};
  for (int r = 0; r < n; ++r) {
    std::memcpy(dx.p, x.data() + size_t(r) * rig.H, size_t(rig.H) * 4);
    head.gemv(rig.m, dx, lg);
    hctest::dsync();
    std::memcpy(t.logits.data() + size_t(r) * V, lg.p, V * 4);
    t.ids[r] = greedy(lg.p, V);
  }
  return t;
}

struct Head {
  std::vector<float> logits;
  std::vector<int> ids;
  std::vector<std::string> kernels;
};
Head run_head(Rig& rig, int n) {
  const uint64_t V = rig.model.lm_head.rows;
  Dev<float> logits{size_t(kHeadMaxRows) * V};
  hctest::Trace trace;
  HcRowsCtx ctx = rig.ctx();
  head_logits(ctx, rig.site("hyper_connection_mixer"), rig.model.lm_head, logits, n);
  hctest::dsync();
  Head h{std::vector<float>(logits.p, logits.p + size_t(n) * V), std::vector<int>(size_t(n)), {}};
  for (int r = 0; r < n; ++r) h.ids[r] = greedy(logits.p + size_t(r) * V, V);
  for (auto& r : trace.rec) h.kernels.push_back(r.name);
  return h;
}

int count_prefix(const std::vector<std::string>& names, const std::string& prefix) {
  int n = 0;
  for (auto& s : names) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(HeadRows, EightRowsEqualTheOneTokenTailBitForBit) {
  // Up to 8 rows every product of the read and of lm_head takes f32
  // activations and shares its row dots with the one-row products.
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const int n = 8;
  auto R = random_streams(n, rig.RS, rig.H, 81);
  rig.put_streams(R);
  const Head h = run_head(rig, n);
  const Tail t = token_tails(rig, R, n);
  EXPECT_TRUE(same_bits(h.logits, t.logits));
  EXPECT_EQ(h.ids, t.ids);
}

TEST(HeadRows, NineRowsAreOneChunkOrEightAndOneAndMatchTheTail) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const int n = 9;
  const uint64_t V = mdl.lm_head.rows;
  for (const bool bf16 : {false, true}) {
    SCOPED_TRACE(bf16 ? "bf16 streams" : "f32 streams");
    rig.set(switches(true, bf16));
    auto R = random_streams(n, rig.RS, rig.H, 82);
    rig.put_streams(R);
    const Head h = run_head(rig, n);
    // lm_head: one multi-row product of the nine rows where the products take
    // that many (a CPU with the wide row dots), else one of 8 rows, then one
    // of 1 row.
    std::vector<std::string> mr;
    for (auto& k : h.kernels)
      if (k.rfind("k_bf16_gemv_mr", 0) == 0) mr.push_back(k);
    if (gemvmr_rows(rig.m) >= n) {
      ASSERT_FALSE(mr.empty());
      EXPECT_EQ(mr.back(), "k_bf16_gemv_mrc");
      EXPECT_EQ(std::count(mr.begin(), mr.end(), "k_bf16_gemv_mr<8>"), 0);
    } else {
      ASSERT_EQ(mr.size(), 2u);
      EXPECT_EQ(mr[0], "k_bf16_gemv_mr<8>");
      EXPECT_EQ(mr[1], "k_bf16_gemv_mr<1>");
    }
    // Nine rows read through bf16 activations: x within a few bf16 steps
    // (about 2e-3, see the read tests), so a logit (a unit-gain row of 512
    // terms: errors of random sign add up to about the error of one x value)
    // within 5e-3 (below 1.5e-3 here). The greedy id is the tail's unless
    // the tail's two best logits are closer than twice that; then it is
    // one of the near-best.
    const Tail t = token_tails(rig, R, n);
    constexpr double kTol = 5e-3;
    size_t at = 0;
    EXPECT_LE(worst(h.logits, t.logits, kTol, 0.0, &at), 1.0) << at << ": " << h.logits[at] << " vs " << t.logits[at];
    for (int r = 0; r < n; ++r) {
      const float* row = t.logits.data() + size_t(r) * V;
      float second = -1e30f;
      for (uint64_t v = 0; v < V; ++v)
        if (int(v) != t.ids[r]) second = std::max(second, row[v]);
      if (row[t.ids[r]] - second > 2 * kTol) {
        EXPECT_EQ(h.ids[r], t.ids[r]) << r;
      } else {
        EXPECT_GE(row[h.ids[r]], row[t.ids[r]] - 2 * kTol) << r;
      }
    }
  }
}

TEST(HeadRows, OneRowFallbackEqualsTheMultiRowProduct) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 16);
  const int n = 9;
  auto R = random_streams(n, rig.RS, rig.H, 83);
  rig.put_streams(R);
  // The mixer read's 9-row products take the library route in both runs, so
  // that the runs differ in lm_head's route alone.
  rig.m.psw.gemvmr_rows = 8;
  const Head multi = run_head(rig, n);
  rig.put_streams(R);
  // The multi-row product declines every chunk under TOLVEX_NO_GEMVMR (the
  // context's switch).
  rig.m.psw.no_gemvmr = true;
  const Head single = run_head(rig, n);
  rig.m.psw.no_gemvmr = false;
  rig.m.psw.gemvmr_rows = -1;
  EXPECT_EQ(count_prefix(single.kernels, "k_bf16_gemv_mr"), 0);
  EXPECT_EQ(count_prefix(single.kernels, "k_bf16_gemv"), n);
  EXPECT_TRUE(same_bits(single.logits, multi.logits));
  EXPECT_EQ(single.ids, multi.ids);
}

TEST(HeadRows, RowCountLimits) {
  const MiniHc& mdl = mini_hc(tools::DenseFormat::Bf16);
  Rig rig(mdl, 80);
  HcRowsCtx ctx = rig.ctx();
  hctest::Trace trace;
  head_logits(ctx, rig.site("hyper_connection_mixer"), mdl.lm_head, nullptr, 0);
  EXPECT_TRUE(trace.rec.empty());
  EXPECT_THROW(head_logits(ctx, rig.site("hyper_connection_mixer"), mdl.lm_head, nullptr, kHeadMaxRows + 1),
               std::out_of_range);
}

}  // namespace

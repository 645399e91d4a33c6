// Perplexity scheduling and scoring, KL-divergence files and statistics, on
// the fake engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cli/eval.h"
#include "fake_engine.h"

using clitest::Capture;
using clitest::FakeEngine;
using tolvex::PplPiece;

namespace {

struct TokenLine {
  size_t pos;
  int next;
  double nll;
};

// The ppl_token lines of an output, after checking the header line.
std::vector<TokenLine> token_lines(const std::string& out) {
  std::vector<TokenLine> v;
  const auto lines = clitest::lines_of(out);
  EXPECT_FALSE(lines.empty());
  // EXPECT_FALSE does not leave the function, so this return is what protects lines[0].
  if (lines.empty()) return v;
  EXPECT_EQ(lines[0], "ppl_token\tpos\tnext_id\tnll");
  for (size_t i = 1; i < lines.size(); ++i) {
    // Skips lines of other kinds, such as ppl_summary, so the result's size is the number of
    // scored tokens.
    if (lines[i].rfind("ppl_token\t", 0) != 0) continue;
    // Zeroing first means that a line sscanf can parse only in part leaves zeros rather than
    // indeterminate values.
    TokenLine t{};
    std::sscanf(lines[i].c_str(), "ppl_token\t%zu\t%d\t%lf", &t.pos, &t.next, &t.nll);
    v.push_back(t);
  }
  return v;
}

// Ids lie in [0, V), so V must be positive. The standard fixes the output of mt19937, and a plain
// remainder keeps the ids equal across standard libraries, which a distribution object would not
// promise.
std::vector<int32_t> random_ids(size_t n, int32_t V, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> ids(n);
  for (auto& id : ids) id = int32_t(rng() % uint32_t(V));
  return ids;
}

// NLL of ids[pos + 1] after ids[0 .. pos], in double, from the fake's rows.
double reference_nll(const FakeEngine& eng, const std::vector<int32_t>& ids, size_t pos) {
  const std::vector<float> x = eng.logits_after(std::vector<int32_t>(ids.begin(), ids.begin() + pos + 1));
  // Subtracting the maximum m before exp keeps large logits from overflowing. For logits {1000,
  // 1000}, m is 1000 and s is 2, so the result is 1000 + ln 2 - 1000 = 0.693. The caller must
  // ensure that pos + 1 is a valid index into ids.
  double m = -INFINITY, s = 0;
  for (float v : x) m = std::max(m, double(v));
  for (float v : x) s += std::exp(double(v) - m);
  return m + std::log(s) - double(x[ids[pos + 1]]);
}

}  // namespace

TEST(PplSchedule, PieceRule) {
  // The computed start of the last piece equals stepping the rule.
  for (int64_t n = 1; n < 60; ++n)
    for (int32_t mb = 1; mb < 9; ++mb)
      for (int32_t cap : {0, 3, 8, 20}) {
        int64_t c = 0;
        for (;;) {
          const int32_t piece = tolvex::prefill_piece(n - c, mb, cap);
          // c stays at the start of the piece that reaches n, which is the value last_piece_start
          // has to compute directly.
          if (c + piece >= n) break;
          c += piece;
        }
        EXPECT_EQ(tolvex::last_piece_start(n, mb, cap), c) << n << " " << mb << " " << cap;
      }
  // With 10 ids left and no cap the piece is the batch size 4. A cap of 10 lets the remainder go
  // in one piece, and a remainder of 3 is shorter than a batch.
  EXPECT_EQ(tolvex::prefill_piece(10, 4, 0), 4);
  EXPECT_EQ(tolvex::prefill_piece(10, 4, 10), 10);  // fits the cap: one piece
  EXPECT_EQ(tolvex::prefill_piece(3, 4, 0), 3);
}

TEST(PplSchedule, WindowsOfFourStrideTwo) {
  // Windows [0, 4), [2, 6), [4, 8), [6, 10): each target 1 .. 9 once, in order.
  const std::vector<PplPiece> expected = {
      {0, false, 0, 0, 4, 0, 3},
      {1, true, 2, 0, 4, 1, 2},
      {2, true, 4, 0, 4, 1, 2},
      {3, true, 6, 0, 4, 1, 2},
  };
  EXPECT_EQ(tolvex::ppl_schedule(10, 4, 2, 64, 0), expected);
  // Without a window, in pieces of 3: the last row of each piece scores the
  // next piece's first id.
  const std::vector<PplPiece> pieces = {
      {0, false, 0, 0, 3, 0, 3},
      {0, false, 3, 3, 3, 0, 3},
      {0, false, 6, 6, 3, 0, 3},
      {0, false, 9, 9, 1, 0, 0},
  };
  // The final piece has length 1 and count 0: the row after id 9 has no following id to score.
  EXPECT_EQ(tolvex::ppl_schedule(10, 0, 0, 3, 0), pieces);
  // Two ids: one row scored.
  EXPECT_EQ(tolvex::ppl_schedule(2, 0, 0, 64, 0), (std::vector<PplPiece>{{0, false, 0, 0, 2, 0, 1}}));
}

TEST(PplSchedule, EveryTargetOnceInOrder) {
  for (int64_t n = 2; n <= 24; ++n)
    for (int32_t w : {0, 2, 3, 5, 8})
      for (int32_t s = 1; s < std::max(w, 2); ++s)
        for (int32_t mb : {1, 2, 3, 7})
          for (int32_t cap : {0, 4}) {
            if (w == 0 && s > 1) continue;
            SCOPED_TRACE(::testing::Message() << "n=" << n << " W=" << w << " S=" << s << " mb=" << mb
                                              << " cap=" << cap);
            // Collects the absolute index of each scored id. Id 0 has no context, so the full list
            // must be 1 to n - 1.
            std::vector<int64_t> targets;
            int32_t last_window = -1;
            for (const PplPiece& p : tolvex::ppl_schedule(n, w, s, mb, cap)) {
              ASSERT_GE(p.len, 1);
              // A piece is either limited by mb or is a remainder that fits cap, so the larger of
              // the two bounds it.
              ASSERT_LE(p.len, std::max(mb, cap));
              ASSERT_LE(p.skip + p.count, p.len);
              if (w > 0) {
                ASSERT_LE(p.pos + p.len, w);  // positions stay inside the window
              }
              // A reset is due on the first piece of each window after window 0. Later pieces of a
              // window must not reset, or they would lose the context built before them.
              EXPECT_EQ(p.reset, p.window != last_window && p.window > 0);
              last_window = p.window;
              // Row i of the counted rows follows the id at start + skip + i and therefore scores
              // the next one. For start 2, skip 1 and i = 0, that is target 4.
              for (int32_t i = 0; i < p.count; ++i) targets.push_back(p.start + p.skip + i + 1);
            }
            // The size is asserted first because the loop below indexes targets up to n - 2.
            ASSERT_EQ(targets.size(), size_t(n - 1));
            for (int64_t i = 0; i < n - 1; ++i) ASSERT_EQ(targets[i], i + 1);
          }
}

TEST(Ppl, TwoIds) {
  FakeEngine eng(11, 64, 16);
  Capture cap;
  EXPECT_EQ(tolvex::run_ppl(eng, {3, 4}, 0, 0, cap.io(), os::MapEnv{}), 0);
  const auto lines = token_lines(cap.out());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].pos, 0u);
  EXPECT_EQ(lines[0].next, 4);
  // Two ids make one target, so the summary must count 1, not the number of ids.
  EXPECT_NE(cap.out().find("ppl_summary\tcount=1\t"), std::string::npos);
}

// Runs the same ids through the batched path and the token path and holds both to reference_nll.
// The reference rows come from one engine, so both fakes must give equal rows for equal ids.
TEST(Ppl, BatchedEqualsTokenByToken) {
  const std::vector<int32_t> ids = random_ids(23, 29, 5);
  FakeEngine batched(29, 64, 4);
  Capture a;
  ASSERT_EQ(tolvex::run_ppl(batched, ids, 0, 0, a.io(), os::MapEnv{}), 0);
  FakeEngine single(29, 64, 4);
  Capture b;
  ASSERT_EQ(tolvex::run_ppl(single, ids, 0, 0, b.io(), os::MapEnv{{"TOLVEX_NOPREFILLBATCH", ""}}), 0);
  // With TOLVEX_NOPREFILLBATCH set, each of the 23 ids is decoded singly, although the last one
  // has no target. No prefill chunk may run.
  EXPECT_EQ(single.decodes, 23);
  EXPECT_EQ(single.chunks, 0);
  const auto la = token_lines(a.out()), lb = token_lines(b.out());
  ASSERT_EQ(la.size(), 22u);
  ASSERT_EQ(lb.size(), 22u);
  double sum = 0;
  for (size_t i = 0; i < la.size(); ++i) {
    EXPECT_EQ(la[i].pos, i);
    EXPECT_EQ(lb[i].pos, i);
    EXPECT_EQ(la[i].next, ids[i + 1]);
    EXPECT_EQ(lb[i].next, ids[i + 1]);
    const double ref = reference_nll(batched, ids, i);
    // The batched NLL is an f32 value; the token path forms it in double.
    EXPECT_NEAR(la[i].nll, ref, 2e-6 * std::max(1.0, ref));
    // The tolerance is relative for values above 1 and absolute below, and much tighter than for
    // the f32 batched value above.
    EXPECT_NEAR(lb[i].nll, ref, 1e-8 * std::max(1.0, ref));
    sum += ref;
  }
  double mean = 0, ppl = 0;
  size_t count = 0;
  const std::string out = b.out();
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("ppl_summary"), "ppl_summary\tcount=%zu\tmean_nll=%lf\tppl=%lf", &count,
                        &mean, &ppl),
            3);
  EXPECT_EQ(count, 22u);
  EXPECT_NEAR(mean, sum / 22, 1e-9);
  // ppl is the exponential of the mean, so a small absolute error in the mean becomes a relative
  // error of the same size here. That is why the tolerance is scaled by the expected value.
  EXPECT_NEAR(ppl, std::exp(sum / 22), 1e-8 * std::exp(sum / 22));
}

TEST(Ppl, PiecesDoNotChangeTheResult) {
  const std::vector<int32_t> ids = random_ids(40, 17, 9);
  struct Setup {
    int32_t window, stride, maxbatch, cap;
  };
  for (const Setup& s : {Setup{0, 0, 64, 0}, Setup{0, 0, 3, 0}, Setup{0, 0, 5, 7}, Setup{0, 0, 1, 0}}) {
    // The reference engine has a batch size of 64, more than the 40 ids, so its run is a single
    // piece. The other setups split the same ids differently.
    FakeEngine one(17, 64, 64);
    Capture ref;
    ASSERT_EQ(tolvex::run_ppl(one, ids, 0, 0, ref.io(), os::MapEnv{}), 0);
    FakeEngine eng(17, 64, s.maxbatch, s.cap);
    Capture got;
    ASSERT_EQ(tolvex::run_ppl(eng, ids, s.window, s.stride, got.io(), os::MapEnv{}), 0);
    // Compares the printed text, so a difference in any printed digit fails, not just one beyond a
    // tolerance.
    EXPECT_EQ(got.out(), ref.out()) << "maxbatch " << s.maxbatch << " cap " << s.cap;
  }
  // Windows: each window from an empty sequence, pieces inside a window.
  FakeEngine w1(17, 64, 64), w2(17, 64, 3);
  Capture a, b;
  ASSERT_EQ(tolvex::run_ppl(w1, ids, 6, 2, a.io(), os::MapEnv{}), 0);
  ASSERT_EQ(tolvex::run_ppl(w2, ids, 6, 2, b.io(), os::MapEnv{}), 0);
  EXPECT_EQ(a.out(), b.out());
  // 40 ids have 39 targets; overlapping windows must not score one twice.
  EXPECT_EQ(token_lines(a.out()).size(), 39u);
  EXPECT_EQ(w1.resets, 17);  // windows after the first end at 8, 10, ..., 40
}

TEST(Ppl, WindowedScoresUseTheWindowContext) {
  // W = 4, S = 2 over 10 ids: target 5 is scored in window [2, 6), so its
  // NLL is that of the context ids[2 .. 4] alone.
  const std::vector<int32_t> ids = random_ids(10, 13, 3);
  FakeEngine eng(13, 64, 64);
  Capture cap;
  ASSERT_EQ(tolvex::run_ppl(eng, ids, 4, 2, cap.io(), os::MapEnv{}), 0);
  const auto lines = token_lines(cap.out());
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<int32_t> ctx(ids.begin() + 2, ids.begin() + 6);
  // ctx holds ids 2 to 5, and position 2 in it means context ids 2 to 4 with id 5 as the target.
  // lines[4] is that same target, as the lines start at target 1.
  EXPECT_NEAR(lines[4].nll, reference_nll(eng, ctx, 2), 1e-5);
  EXPECT_NE(cap.out().find("ppl_summary\tcount=9\t"), std::string::npos);
}

TEST(Ppl, Refusals) {
  const std::vector<int32_t> ids = random_ids(8, 13, 4);
  {
    FakeEngine eng(13, 64, 64);
    eng.nan_at = 3;  // the row after position 3 predicts id 4
    Capture cap;
    EXPECT_EQ(tolvex::run_ppl(eng, ids, 0, 0, cap.io(), os::MapEnv{}), 1);
    EXPECT_EQ(cap.err(), "--ppl non-finite NLL at pos 3\n");
    // The rows at positions 0, 1 and 2 are printed before the bad one stops the run, so partial
    // output is expected, but no summary.
    EXPECT_EQ(token_lines(cap.out()).size(), 3u);
    EXPECT_EQ(cap.out().find("ppl_summary"), std::string::npos);
  }
  {
    FakeEngine eng(13, 64, 64);
    // Same fault on the token path, which must give the same status and message as the batched
    // path.
    eng.nan_at = 3;
    Capture cap;
    EXPECT_EQ(tolvex::run_ppl(eng, ids, 0, 0, cap.io(), os::MapEnv{{"TOLVEX_NOPREFILLBATCH", "1"}}), 1);
    EXPECT_EQ(cap.err(), "--ppl non-finite NLL at pos 3\n");
  }
  {
    FakeEngine eng(13, 64, 64);
    Capture cap;
    EXPECT_EQ(tolvex::run_ppl(eng, ids, 4, 2, cap.io(), os::MapEnv{{"TOLVEX_NOPREFILLBATCH", ""}}), 2);
    // The header is already out when the combination is refused, but no token line follows it.
    EXPECT_EQ(cap.out(), "ppl_token\tpos\tnext_id\tnll\n");
    EXPECT_EQ(cap.err(), "--ppl-window does not support TOLVEX_NOPREFILLBATCH\n");
  }
  {
    Capture cap;
    // 8 ids have 7 targets while the totals count 5, so the summary must fail rather than print a
    // mean over an incomplete set.
    EXPECT_EQ(tolvex::ppl_summary(tolvex::PplTotals{3.0, 5}, 8, cap.io()), 1);
    EXPECT_EQ(cap.err(), "--ppl scored 5 of 7 target tokens\n");
  }
}

TEST(KldThreads, CountAndCoverage) {
  // A reported count of 0 must still give one worker.
  EXPECT_EQ(tolvex::kld_thread_count(0), 1u);
  EXPECT_EQ(tolvex::kld_thread_count(1), 1u);
  EXPECT_EQ(tolvex::kld_thread_count(12), 12u);
  // The counters are atomic because the callback may run on several threads. Counting, rather than
  // setting a flag, also exposes an index that is visited twice.
  std::vector<std::atomic<int>> hits(1000);
  tolvex::kld_parallel_for(1000, [&](int64_t i) { hits[i].fetch_add(1); });
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  tolvex::kld_parallel_for(0, [&](int64_t) { ADD_FAILURE(); });
}

namespace {

struct Fixture {
  std::vector<tolvex::KldRowStats> rows;
};

// 12 rows of exactly representable values (so that sums in any order agree).
Fixture stats_fixture() {
  Fixture f;
  for (int i = 0; i < 12; ++i) {
    tolvex::KldRowStats r;
    r.nll_model = 1.0f + float(i) / 8;
    // 5 and 12 have no common factor, so (i * 5) % 12 takes each value from 0 to 11 once, in mixed
    // order. The factor 7 does the same for kld, so the rows arrive unsorted and the percentiles
    // depend on real sorting.
    r.nll_base = 1.25f + float((i * 5) % 12) / 16;
    r.kld = double((i * 7) % 12 + 1) / 64 + 1.0 / 1024;  // no percentile on a rounding boundary
    r.dp = float(i - 5) / 32;
    // False for i = 0, 3, 6 and 9, which leaves 8 of 12 rows, the 66.667 % checked at the end of
    // the block test.
    r.same_top = i % 3 != 0;
    f.rows.push_back(r);
  }
  return f;
}

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / double(v.size());
}

// Standard error of the mean from the population variance (two passes).
double unc_of(const std::vector<double>& v) {
  // Needs at least two values because of the division by n - 1. For {1, 3} the mean is 2, the
  // population variance is 1, and the result is sqrt(1 / 1) = 1.
  const double m = mean_of(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / double(v.size()) / double(v.size() - 1));
}

// Takes the vector by value, since it sorts it. Interpolates between neighbours: 12 values with q
// = 0.95 give x = 10.45, so 0.55 * v[10] + 0.45 * v[11]. For q = 1 the std::min keeps the upper
// index inside the vector.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double x = double(v.size() - 1) * q;
  const size_t i = size_t(std::floor(x));
  const double f = x - double(i);
  return (1 - f) * v[i] + f * v[std::min(i + 1, v.size() - 1)];
}

}  // namespace

TEST(KldStatistics, BlockAgainstIndependentValues) {
  const Fixture fx = stats_fixture();
  tolvex::KldAccum acc;
  for (const auto& r : fx.rows) acc.add(r);
  const std::string text = tolvex::kld_statistics_text(acc);

  // The expected figures are recomputed from plain vectors, without using KldAccum, so an error in
  // its running sums cannot hide in both sides.
  std::vector<double> m, b, k, d, d2;
  double same = 0;
  for (const auto& r : fx.rows) {
    m.push_back(r.nll_model);
    b.push_back(r.nll_base);
    k.push_back(r.kld);
    d.push_back(r.dp);
    d2.push_back(double(r.dp) * r.dp);
    same += r.same_top;
  }
  const double N = 12;
  const double mu_m = mean_of(m), mu_b = mean_of(b), u_m = unc_of(m), u_b = unc_of(b);
  double cov = 0;
  for (size_t i = 0; i < m.size(); ++i) cov += (m[i] - mu_m) * (b[i] - mu_b);
  // Dividing by N and by N - 1 gives the covariance of the two means, on the same scale as the
  // squares of u_m and u_b. The correlation and the ratio's uncertainty can then use it directly.
  cov = cov / N / (N - 1);
  const double rms = std::sqrt(mean_of(d2));
  const double p = same / N;
  std::vector<double> ks = k;
  std::sort(ks.begin(), ks.end());
  // With 12 rows the median falls halfway between the sixth and seventh sorted values.
  const double median = 0.5 * (ks[5] + ks[6]);

  char buf[4096];
  // Uncertainties are propagated to first order: exp(mu) scales that of the mean, and 0.5 / rms is
  // the derivative of the square root for the RMS. The log-ratio uses the variance of a
  // difference, and the same-top share uses p * (1 - p) / (N - 1).
  std::snprintf(buf, sizeof buf,
                "====== Perplexity statistics ======\n"
                "Mean PPL(Q)                   : %10.6f ± %10.6f\n"
                "Mean PPL(base)                : %10.6f ± %10.6f\n"
                "Cor(ln(PPL(Q)), ln(PPL(base))): %6.2f%%\n"
                "Mean ln(PPL(Q)/PPL(base))     : %10.6f ± %10.6f\n"
                "====== KL divergence statistics ======\n"
                "Mean    KLD: %10.6f ± %10.6f\n"
                "Maximum KLD: %10.6f\n"
                "99.9%%   KLD: %10.6f\n"
                "99.0%%   KLD: %10.6f\n"
                "95.0%%   KLD: %10.6f\n"
                "90.0%%   KLD: %10.6f\n"
                "Median  KLD: %10.6f\n"
                "Minimum KLD: %10.6f\n"
                "====== Token probability statistics ======\n"
                "Mean    Δp: %6.3f ± %5.3f %%\n"
                "Maximum Δp: %6.3f%%\n"
                "99.9%%   Δp: %6.3f%%\n"
                "99.0%%   Δp: %6.3f%%\n"
                "Median  Δp: %6.3f%%\n"
                "1.0%%    Δp: %6.3f%%\n"
                "0.1%%    Δp: %6.3f%%\n"
                "Minimum Δp: %6.3f%%\n"
                "RMS Δp    : %6.3f ± %5.3f %%\n"
                "Same top p: %6.3f ± %5.3f %%\n"
                "kld_summary\tcount=%d\tmean_kld=%.6f\tp999_kld=%.6f\tsame_top=%.3f\tppl_q=%.6f\tppl_base=%.6f\n",
                std::exp(mu_m), std::exp(mu_m) * u_m, std::exp(mu_b), std::exp(mu_b) * u_b, 100 * cov / (u_m * u_b),
                mu_m - mu_b, std::sqrt(u_m * u_m + u_b * u_b - 2 * cov), mean_of(k), unc_of(k), ks.back(),
                pct(k, 0.999), pct(k, 0.99), pct(k, 0.95), pct(k, 0.9), median, ks.front(), 100 * mean_of(d),
                100 * unc_of(d), 100 * pct(d, 1), 100 * pct(d, 0.999), 100 * pct(d, 0.99), 100 * pct(d, 0.5),
                100 * pct(d, 0.01), 100 * pct(d, 0.001), 100 * pct(d, 0), 100 * rms, 100 * unc_of(d2) * 0.5 / rms,
                100 * p, 100 * std::sqrt((1 - p) * p / (N - 1)), 12, mean_of(k), pct(k, 0.999), 100 * p,
                std::exp(mu_m), std::exp(mu_b));
  EXPECT_EQ(text, std::string(buf));
  // The block's own characters, byte for byte.
  EXPECT_NE(text.find("Mean    \xce\x94p: "), std::string::npos);
  // The escaped bytes are the UTF-8 form of the plus-minus sign, so this check does not depend on
  // how the source file is encoded.
  EXPECT_NE(text.find(" \xc2\xb1 "), std::string::npos);
  EXPECT_NE(text.find("Same top p: 66.667 ± "), std::string::npos);
}

TEST(KldStatistics, FewRowsHaveNoUncertainty) {
  tolvex::KldAccum acc;
  for (int i = 0; i < 5; ++i) {
    tolvex::KldRowStats r;
    // The values run from 1.0 to 2.0 with mean 1.5, and exp(1.5) is the 4.481689 expected below.
    r.nll_model = 1.0f + float(i) / 4;
    r.nll_base = 1.5f;
    r.kld = 0.01 * (i + 1);
    r.dp = 0.01f * float(i - 2);
    r.same_top = 1;
    acc.add(r);
  }
  const auto lines = clitest::lines_of(tolvex::kld_statistics_text(acc));
  ASSERT_EQ(lines.size(), 26u);
  // The rows do vary, yet five of them must report an uncertainty of 0. The correlation then
  // divides 0 by 0, which is why lines[3] shows nan.
  EXPECT_EQ(lines[1], "Mean PPL(Q)                   :   4.481689 ±   0.000000");
  EXPECT_NE(lines[3].find("nan%"), std::string::npos) << lines[3];  // 0 / 0
  EXPECT_EQ(lines[6], "Mean    KLD:   0.030000 ±   0.000000");
  EXPECT_EQ(lines[12], "Median  KLD:   0.030000");
  EXPECT_EQ(lines[24], "Same top p: 100.000 ± 0.000 %");
}

// A model compared with itself: the variance of the log-ratio is 0, and with
// these 12 rows its rounded sum comes out a hair below 0 (-1.7e-18); the
// uncertainty prints as 0, never as the square root of a negative number.
TEST(KldStatistics, SelfComparisonHasNoRatioUncertainty) {
  tolvex::KldAccum acc;
  // Five rows print zero uncertainty anyway, as the test above shows, so it takes this larger set
  // to reach the rounded variance.
  for (int i = 0; i < 12; ++i) {
    tolvex::KldRowStats r;
    r.nll_model = r.nll_base = 1.0f + float(i % 4) / 4;
    r.kld = 0;
    r.dp = 0.001f;
    r.same_top = 1;
    acc.add(r);
  }
  const auto lines = clitest::lines_of(tolvex::kld_statistics_text(acc));
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[4], "Mean ln(PPL(Q)/PPL(base))     :   0.000000 ±   0.000000");
}

TEST(KldStatistics, Percentile) {
  const std::vector<float> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_FLOAT_EQ(tolvex::kld_percentile(v, 0.5f), 5.0f);
  // Eleven values put q = 0.95 at index 10 * 0.95 = 9.5, halfway between 9 and 10. An empty input
  // has no value to pick and must give NaN.
  EXPECT_FLOAT_EQ(tolvex::kld_percentile(v, 0.95f), 9.5f);
  EXPECT_FLOAT_EQ(tolvex::kld_percentile(v, 1.0f), 10.0f);
  EXPECT_FLOAT_EQ(tolvex::kld_percentile(v, 0.0f), 0.0f);
  EXPECT_TRUE(std::isnan(tolvex::kld_percentile({}, 0.5f)));
}

namespace {

constexpr int32_t kV = 37;  // odd: every stored row has a padding word

struct SavedFile {
  std::string path;
  std::vector<int32_t> tokens;
};

// Writes a reference file with a fresh engine and returns its path together with the ids used. For
// 3 chunks of 32 it makes 101 ids, and the last 5 fill no chunk.
SavedFile save_reference(const std::string& dir, int32_t chunks, int32_t n_ctx, Capture& cap) {
  SavedFile f;
  f.path = dir + "/ref.kld";
  f.tokens = random_ids(size_t(chunks * n_ctx + 5), kV, 11);  // a remainder that is not evaluated
  FakeEngine eng(kV, 64, 16);
  tolvex::kld::Opts o;
  o.save_path = f.path;
  o.n_ctx = n_ctx;
  EXPECT_EQ(tolvex::kld::run(eng, f.tokens, o, cap.io()), 0) << cap.err();
  // One reset per chunk: each chunk is evaluated from an empty sequence.
  EXPECT_EQ(eng.resets, chunks);
  return f;
}

double summary_field(const std::string& out, const std::string& key) {
  // The tab before the key and the "=" after it make the match exact, so "ppl" does not find
  // "ppl_q". The + 2 below steps over these two characters.
  const size_t at = out.find("\t" + key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? NAN : std::atof(out.c_str() + at + key.size() + 2);
}

}  // namespace

TEST(Kld, SaveThenCompareWithTheSameEngine) {
  const std::string dir = clitest::temp_dir("kld_roundtrip");
  Capture save_cap;
  const SavedFile ref = save_reference(dir, 3, 32, save_cap);
  // 32 ids per chunk, pieces of 16: the scored half (positions 16 .. 30) lies
  // in the second piece.
  EXPECT_EQ(save_cap.err().substr(0, save_cap.err().find("kld chunk")),
            "kld: n_ctx 32 > maxbatch 16 -> multi-chunk prefill, last chunk at 16\n"
            "kld: 3 chunks x 32 ctx, 15 scored/chunk, base=- save=" +
                ref.path + "\n");
  const std::string out = save_cap.out();
  ASSERT_EQ(out.rfind("kld_saved\tchunks=3\tn_ctx=32\tcount=45\tppl=", 0), 0u) << out;
  // The perplexity of the saved rows, from the fake's rows in double.
  FakeEngine probe(kV, 64, 16);
  double sum = 0;
  for (int k = 0; k < 3; ++k) {
    // The context is cut to the chunk's own ids, because nothing from an earlier chunk may
    // influence a score.
    const std::vector<int32_t> chunk(ref.tokens.begin() + k * 32, ref.tokens.begin() + (k + 1) * 32);
    // Positions 16 to 30 score the ids at 17 to 31. Position 31 has no next id within the chunk,
    // so there are 15 rows and not 16.
    for (int a = 0; a < 15; ++a) sum += reference_nll(probe, chunk, size_t(16 + a));
  }
  EXPECT_NEAR(summary_field(out, "ppl"), std::exp(sum / 45), 1e-4);
  const int64_t W16 = tolvex::logits_row_words(kV);
  // The file is a 20-byte header, 96 ids of 4 bytes, then 45 rows of W16 two-byte words.
  EXPECT_EQ(int64_t(std::filesystem::file_size(ref.path)), 20 + 96 * 4 + 3 * 15 * W16 * 2);

  // Read back with the same engine, and save again with a chunk limit.
  FakeEngine eng(kV, 64, 16);
  tolvex::kld::Opts o;
  o.base_path = ref.path;
  o.save_path = dir + "/again.kld";
  o.n_chunks = 2;
  Capture cap;
  // No ids are passed: with a base file set, the run takes them from that file.
  ASSERT_EQ(tolvex::kld::run(eng, {}, o, cap.io()), 0) << cap.err();
  const std::string stats = cap.out();
  EXPECT_EQ(stats.rfind("====== Perplexity statistics ======\n", 0), 0u);
  // The limit of two chunks leaves 2 * 15 rows.
  EXPECT_EQ(summary_field(stats, "count"), 30);
  // The stored log-probabilities are off by up to half a step (8 / 65535)
  // each, and their exponentials no longer sum to exactly 1, so the
  // divergence of a row with itself is that small, of either sign.
  EXPECT_LT(std::fabs(summary_field(stats, "mean_kld")), 1.3e-4);
  EXPECT_EQ(summary_field(stats, "same_top"), 100.0);
  EXPECT_NEAR(summary_field(stats, "ppl_q") / summary_field(stats, "ppl_base"), 1.0, 1.3e-4);
  EXPECT_NE(cap.err().find("kld chunk    2/2  ppl="), std::string::npos) << cap.err();

  // The limited copy: n_chunk 2, and the rows of the first two chunks.
  std::ifstream a(ref.path, std::ios::binary), b(o.save_path, std::ios::binary);
  std::string fa((std::istreambuf_iterator<char>(a)), {}), fb((std::istreambuf_iterator<char>(b)), {});
  int32_t n_chunk = 0;
  // The chunk count is the last four bytes of the 20-byte header.
  std::memcpy(&n_chunk, fb.data() + 16, 4);
  EXPECT_EQ(n_chunk, 2);
  ASSERT_EQ(int64_t(fb.size()), 20 + 64 * 4 + 2 * 15 * W16 * 2);
  EXPECT_EQ(fb.substr(20, 64 * 4), fa.substr(20, 64 * 4));
  // The rows start after 64 ids in the limited copy but after 96 in the full file, hence the
  // different offsets for the same bytes.
  EXPECT_EQ(fb.substr(20 + 64 * 4), fa.substr(20 + 96 * 4, size_t(2 * 15 * W16 * 2)));
}

TEST(Kld, Refusals) {
  const std::string dir = clitest::temp_dir("kld_refusals");
  Capture save_cap;
  const SavedFile ref = save_reference(dir, 2, 32, save_cap);

  // A case with a base file leaves tokens empty and n_ctx at 0, since both come from the file. An
  // empty make_base means that there is no base, and nan_at = -1 leaves the engine's values
  // finite.
  struct Case {
    const char* name;
    std::function<std::string()> make_base;  // path of the base file, empty: none
    std::vector<int32_t> tokens;
    int32_t n_ctx, maxbatch;
    int status;
    std::string err_end;  // the last line(s) of standard error
    std::string save;     // save path
    int64_t nan_at = -1;
  };
  // Works on a copy, so ref.path stays intact for the other cases. cut is in bytes and is part of
  // the name, which the expected message for a short token block repeats.
  auto copy_truncated = [&](size_t cut) {
    const std::string p = dir + "/short" + std::to_string(cut) + ".kld";
    std::filesystem::copy_file(ref.path, p, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(p, std::filesystem::file_size(p) - cut);
    return p;
  };
  auto with_token = [&](int index, int32_t id) {
    const std::string p = dir + "/oov.kld";
    std::filesystem::copy_file(ref.path, p, std::filesystem::copy_options::overwrite_existing);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // Ids follow the 20-byte header. Index 33 is at byte 20 + 132 = 152, in the second chunk, so
    // the check must cover more than the first.
    f.seekp(20 + 4 * index);
    f.write(reinterpret_cast<const char*>(&id), 4);
    return p;
  };
  // A stored row whose scale is NaN: chunk 1, row 3 (after position 19).
  auto with_nan_row = [&] {
    const std::string p = dir + "/nanrow.kld";
    std::filesystem::copy_file(ref.path, p, std::filesystem::copy_options::overwrite_existing);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // Rows are stored chunk after chunk. The 15 rows of chunk 0 come first, and row 3 of chunk 1
    // belongs to position 16 + 3 = 19, the position named in the expected message.
    const size_t row = size_t(15 + 3);
    f.seekp(std::streamoff(20 + 4 * 64 + row * size_t(tolvex::logits_row_words(kV)) * 2));
    const float nan = NAN;
    f.write(reinterpret_cast<const char*>(&nan), 4);
    return p;
  };
  const std::vector<int32_t> ids45 = random_ids(45, kV, 2);
  // The last number is where the final prefill piece starts. For n_ctx 32 and maxbatch 12 the
  // pieces are 12, 12 and 8, so it starts at 24, past the start of the scored half at 16, and the
  // run is refused.
  const std::string need =
      "kld: need n_ctx in [16, maxctx=64] (got %u), its scored half inside the last prefill chunk (maxbatch=%d, last "
      "chunk starts at %d) and >= 1 chunk\n";
  // Bad sizes, ids outside the vocabulary and a short token block expect status 2. Short rows,
  // failed writes and non-finite values expect 1. The n_ctx 16 case is the smallest accepted
  // length and expects 0.
  const Case cases[] = {
      {"n_ctx 15", nullptr, ids45, 15, 16, 2, tolvex::strprintf(need.c_str(), 15u, 16, 0), ""},
      {"n_ctx 16", nullptr, ids45, 16, 16, 0, "", ""},
      {"n_ctx beyond maxctx", nullptr, random_ids(130, kV, 2), 65, 80, 2, tolvex::strprintf(need.c_str(), 65u, 80, 0),
       ""},
      {"scored half not in the last piece", nullptr, ids45, 32, 12, 2,
       tolvex::strprintf(need.c_str(), 32u, 12, 24), ""},
      {"no whole chunk", nullptr, random_ids(31, kV, 2), 32, 16, 2, tolvex::strprintf(need.c_str(), 32u, 16, 16),
       ""},
      {"negative chunk length", nullptr, ids45, -4, 16, 2,
       tolvex::strprintf(need.c_str(), uint32_t(-4), 16, INT32_MAX), ""},
      {"prompt id outside", nullptr, {1, 2, 3, 40, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16, 16, 2,
       "kld: token 3 out of vocabulary: 40\n", ""},
      {"file id outside", [&] { return with_token(33, 99); }, {}, 0, 16, 2, "kld: token 33 out of vocabulary: 99\n",
       ""},
      {"rows of the last chunk short", [&] { return copy_truncated(2); }, {}, 0, 16, 1,
       "kld: base file truncated at chunk 1\n", ""},
      {"token block short", [&] { return copy_truncated(size_t(2 * 15 * tolvex::logits_row_words(kV) * 2 + 8)); },
       {}, 0, 16, 2, "kld: truncated token block in " + dir + "/short" +
                         std::to_string(2 * 15 * tolvex::logits_row_words(kV) * 2 + 8) + ".kld\n",
       ""},
      {"save file cannot be created", nullptr, ids45, 16, 16, 1, "kld: write to " + dir + "/no/such/dir.kld failed: No such file or directory\n",
       dir + "/no/such/dir.kld"},
      {"save path is a folder", nullptr, ids45, 16, 16, 1, "kld: write to " + dir + " failed: Is a directory\n", dir},
      {"non-finite while saving", nullptr, ids45, 16, 16, 1, "kld: non-finite value in chunk 0\n", dir + "/nan.kld",
       12},
      {"non-finite while comparing", [&] { return ref.path; }, {}, 0, 16, 1, "kld: non-finite value in chunk 0\n", "",
       20},
      // A base row that decodes to NaN would score as a divergence of 0.
      {"non-finite base row", with_nan_row, {}, 0, 16, 1,
       "kld: non-finite base row in chunk 1 at position 19 of " + dir + "/nanrow.kld\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine eng(kV, 64, c.maxbatch);
    eng.nan_at = c.nan_at;
    tolvex::kld::Opts o;
    // The damaged file is made here, just before its run. with_token and with_nan_row close their
    // streams on return, so the bytes are written before the file is read.
    if (c.make_base) o.base_path = c.make_base();
    o.save_path = c.save;
    o.n_ctx = c.n_ctx;
    Capture cap;
    EXPECT_EQ(tolvex::kld::run(eng, c.tokens, o, cap.io()), c.status);
    const std::string err = cap.err();
    // The accepted case has no expected message and also skips the check for empty standard
    // output.
    if (c.err_end.empty()) continue;
    // Guards the subtraction below, which would wrap around if the message were shorter than
    // expected.
    ASSERT_GE(err.size(), c.err_end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.err_end.size()), c.err_end) << err;
    // A failed run must leave standard output empty, so a caller cannot mistake part of a report
    // for a result.
    EXPECT_EQ(cap.out(), "");
  }
}

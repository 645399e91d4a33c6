// The chunk pass with bf16 streams (TOLVEX_GR_BF16) against the same pass
// with f32 streams on every format mix the writer makes: the head's logits
// after each chunk, the ring and the one-token streams the pass leaves, and
// the decode steps that continue from it.
// Then one pass over a shape whose hidden rows are wider than its heads, on
// every route that converts them to 16-bit rows, against the token-by-token
// run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

double spread(const std::vector<float>& v) {
  double m = 0, q = 0;
  for (float x : v) m += x;
  m /= double(v.size());
  for (float x : v) q += (double(x) - m) * (double(x) - m);
  return std::sqrt(q / double(v.size()));
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(double(a[i]) - double(b[i])));
  return d;
}

// The streams are rounded to bf16 at the embedding, after the PLE block and
// at every write (about 2^-9 of each value), and that rounding is carried
// through the layers: on the miniature models the logits then differ from
// the f32-stream pass by 1-2% of their spread. A row whose router cut is a
// near-tie may take another expert under that rounding, which moves its
// logits by up to about 20% of the spread (a few rows of each mix here, the
// same ones whatever the chunking); the next rows are back within 1-2%. So
// every row must stay within kFlipTol, and all but a few within kRowTol. A
// wrong stream layout, a missing conversion or a lost PLE sum moves every
// row by the order of the spread.
constexpr double kRowTol = 0.05, kFlipTol = 0.3;

}  // namespace

TEST(PrefillBf16, AgreesWithF32StreamsOnEveryFormatMix) {
  struct M {
    const char* name;
    tools::DenseFormat dense;
    tools::TableFormat table;
    bool overlay;
    tools::ExpertFormat experts;
    bool v2;
  } mixes[] = {
      {"bf16-fp8", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, tools::ExpertFormat::Q4cp, false},
      {"q8g32-iq4nl-overlay", tools::DenseFormat::Q8g32, tools::TableFormat::Iq4nl, true, tools::ExpertFormat::Q4cp,
       false},
      {"bf16-i4r", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, tools::ExpertFormat::I4r, false},
      {"v2", tools::DenseFormat::Bf16, tools::TableFormat::Fp8, false, tools::ExpertFormat::Q4cp, true},
  };
  // One whole chunk; a small tail chunk (the few-row combine route); single
  // rows between larger chunks; chunks that straddle the sparse threshold.
  const std::vector<std::vector<int>> chunkings = {{40}, {37, 3}, {5, 1, 34}, {33, 1, 2, 3, 1}};
  const os::MapEnv f32_env{}, bf16_env{{"TOLVEX_GR_BF16", ""}};
  for (const M& mix : mixes) {
    SCOPED_TRACE(mix.name);
    tools::MiniOptions opt = mini_options();
    opt.dense = mix.dense;
    opt.table = mix.table;
    opt.table_overlay = mix.overlay;
    opt.experts = mix.experts;
    opt.v2 = mix.v2;
    opt.seed = 83;
    MiniModel mm = open_mini(std::string("prefill-bf16-") + mix.name, opt);
    Quiet q;
    const auto ids = prompt(40, int32_t(opt.hp.vocab), 93);
    std::vector<double> ratios;  // logit difference / spread, every row checked
    for (const std::vector<int>& chunks : chunkings) {
      SCOPED_TRACE(::testing::Message() << chunks.size() << " chunks, first " << chunks[0]);
      GpuModel f(mm.store.get(), 64, opt.hp, f32_env);
      GpuModel b(mm.store.get(), 64, opt.hp, bf16_env);
      ASSERT_FALSE(f.sw.gr_bf16);
      ASSERT_TRUE(b.sw.gr_bf16);
      int pos = 0;
      std::vector<float> want, got;
      for (int len : chunks) {
        const std::vector<int32_t> chunk(ids.begin() + pos, ids.begin() + pos + len);
        const int32_t want_next = f.prefill_chunk(chunk, pos, true, true);
        const int32_t next = b.prefill_chunk(chunk, pos, true, true);
        pos += len;
        f.read_logits(want);
        b.read_logits(got);
        const double diff = max_diff(got, want);
        ratios.push_back(diff / spread(want));
        EXPECT_LE(diff, kFlipTol * spread(want)) << "after position " << pos;
        std::vector<float> top = want;
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
        if (top[0] - top[1] > 2 * diff) {
          EXPECT_EQ(next, want_next) << "after position " << pos;
        }
        EXPECT_EQ(b.seq.pos, pos);
        EXPECT_EQ(*b.seq.d_pos, pos);
        EXPECT_EQ(*b.seq.d_ringpos, pos % kPleRingSlots);
        // The one-token streams decode continues from are f32 and close to
        // the f32 pass's (rounded once more than theirs at most per write).
        const int64_t RS = opt.hp.hc_row();
        double worst = 0, scale = 0;
        for (int64_t i = 0; i < RS; ++i) {
          worst = std::max(worst, std::abs(double(b.seq.d_R[i]) - double(f.seq.d_R[i])));
          scale = std::max(scale, std::abs(double(f.seq.d_R[i])));
        }
        EXPECT_LE(worst, 0.1 * scale) << "streams after position " << pos;
        EXPECT_GT(scale, 0.0);
      }
      // Token-by-token continuation: the decode steps after either pass
      // follow each other, both fed the f32 pass's choices.
      int32_t t_f = int32_t(std::max_element(want.begin(), want.end()) - want.begin());
      for (int s = 0; s < 6; ++s) {
        const int32_t nf = f.decode_step(t_f);
        const int32_t nb = b.decode_step(t_f);
        f.read_logits(want);
        b.read_logits(got);
        const double diff = max_diff(got, want);
        ratios.push_back(diff / spread(want));
        EXPECT_LE(diff, kFlipTol * spread(want)) << "decode step " << s;
        std::vector<float> top = want;
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
        if (top[0] - top[1] > 2 * diff) {
          EXPECT_EQ(nb, nf) << "decode step " << s;
        }
        t_f = nf;
      }
      EXPECT_EQ(b.seq.pos, 46);
    }
    const size_t off = size_t(std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > kRowTol; }));
    EXPECT_LE(off * 8, ratios.size()) << off << " of " << ratios.size() << " rows beyond " << kRowTol;
  }
}

// A miniature whose hidden rows are wider than every head (hidden 1024 over
// 768-wide gdn and attention outputs): the routes that convert a pass's
// P x hidden activations into the 16-bit scratch rows (the dense library
// route, the LUT expert route) find room there, and a prompt prefilled in one
// pass agrees with the token-by-token run.
TEST(WideHidden, OnePassOnTheRoutesThatConvertHiddenRows) {
  tools::MiniOptions opt = mini_options();
  opt.hp.hidden = 1024;
  opt.seed = 47;
  ASSERT_GT(opt.hp.hidden, std::max(opt.hp.gdn_z(), opt.hp.qsa_attn_width()));
  MiniModel mm = open_mini("wide-hidden-" + std::to_string(::getpid()), opt);
  remove_at_exit(mm.files);
  Quiet quiet;
  constexpr int kMaxctx = 64, kPrompt = 60;  // one pass of 60 rows, past every exact route
  const std::vector<int32_t> ids = prompt(kPrompt, int32_t(opt.hp.vocab), 61);

  std::vector<float> want;
  {
    GpuModel m(mm.store.get(), kMaxctx, opt.hp, os::MapEnv{});
    for (int32_t t : ids) m.decode_step(t);
    m.read_logits(want);
  }
  const double tol = 0.1 * spread(want);  // the prefill-against-decode bound of the miniatures
  struct Route {
    const char* name;
    os::MapEnv env;
  };
  const Route routes[] = {
      // Past 24 rows the dense products take the library route; the experts
      // keep the GEMV route.
      {"dense library route", {}},
      // Past 16 rows the experts take the q4cp LUT route (f16 activations).
      {"LUT expert route", {{"TOLVEX_MOE_NAIVE_MAX", "16"}, {"TOLVEX_MOE_Q4W", "1"}}},
      // The experts on the library's bf16 kernels.
      {"bf16 expert route", {{"TOLVEX_MOE_NAIVE_MAX", "16"}, {"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT", "1"},
                             {"TOLVEX_MOE_LT_MIN", "17"}}},
      // The class's own route past a lowered limit: the bf16 one on a CPU
      // with AVX-512-BF16 (its f32 pair rows in the pair buffer), else LUT.
      {"class's expert route", {{"TOLVEX_MOE_NAIVE_MAX", "16"}}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    GpuModel m(mm.store.get(), kMaxctx, opt.hp, r.env);
    ASSERT_GE(m.maxbatch_cap, kPrompt);
    int32_t next = -1;
    bool ran = false;
    EXPECT_NO_THROW({
      next = m.prefill_chunk(ids, 0, true, true);
      ran = true;
    });
    if (!ran) continue;
    std::vector<float> got;
    m.read_logits(got);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(max_diff(got, want), tol);
    EXPECT_EQ(next, int32_t(std::max_element(got.begin(), got.end()) - got.begin()));
    EXPECT_EQ(m.seq.pos, kPrompt);
  }
}

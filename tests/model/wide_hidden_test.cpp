// A miniature whose hidden rows are wider than every head (hidden 1024 over
// 768-wide gdn and attention outputs): the routes that convert a pass's
// P x hidden activations into the 16-bit scratch rows (the dense library
// route, the LUT expert route) find room there, and a prompt prefilled in one
// pass agrees with the token-by-token run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

}  // namespace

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

// Binding the hyper-connection sites and the PLE projections of a miniature
// model file, and a read through the bound weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hc_test_util.h"
#include "model/hc.h"
#include "model/ple.h"
#include "model_fixture.h"
#include "weights/formats.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace hctest;

namespace {

// Runs f and hands back the text of the std::runtime_error it throws, or an empty string if it
// returns normally. The callers search the result for a non-empty fragment, so a bind that wrongly
// succeeds yields npos and fails the check. An exception of another type is not caught here.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Decodes a tensor on the host to f32, then widens it, so the reference sums run in double on the
// same weight values the file holds. The buffer is sized to the full element count before the
// decoder writes into it.
std::vector<double> host_values(const TensorInfo& t) {
  std::vector<float> v(tensor_count(t));
  dequant_f32(t, v.data());
  return widen(v);
}

TEST(HcBind, SitesAndPleProjectionsOfAMiniModel) {
  tools::MiniOptions opt = mini_options();
  opt.mtp = false;
  MiniModel mm = open_mini("hc_bind", opt);
  const ModelHparams hp = opt.hp;
  const WeightStore& st = *mm.store;
  const uint64_t R = uint64_t(hp.hc_row()), r = uint64_t(hp.hc_rank);

  // Still without values while the sites are bound, since binding is checked on shapes alone; the
  // weights must be put in before the read below.
  Dev<float> norm(R);
  const std::string site = "layers.1.attn_hyper_connection";
  const HcSite s = hc_site_bind(st, hp, site, norm, true);
  EXPECT_EQ(s.down.rows, r);
  EXPECT_EQ(s.down.cols, R);
  EXPECT_EQ(s.up.rows, R);
  EXPECT_EQ(s.up.cols, r);
  EXPECT_EQ(s.inject.rows, uint64_t(hp.hc_streams));
  // The mixer has no injection weight and is bound without one.
  const HcSite mixer = hc_site_bind(st, hp, "hyper_connection_mixer", norm, false);
  EXPECT_EQ(mixer.inject.rows, 0u);
  EXPECT_NE(error_of([&] {
              (void)hc_site_bind(st, hp, "hyper_connection_mixer", norm, true);
            }).find("tensor not found: hyper_connection_mixer.block_inject_weight.weight"),
            std::string::npos);
  // A shape that does not match the file is refused by name.
  ModelHparams other = hp;
  // Only the expected rank is halved. The file keeps r rows, so the message must quote r as found
  // and r / 2 as expected.
  other.hc_rank = hp.hc_rank / 2;
  EXPECT_NE(error_of([&] { (void)hc_site_bind(st, other, site, norm, true); })
                .find("hyper-connection: " + site + ".input_mix_weight_down.weight is " + std::to_string(r) + " x " +
                      std::to_string(R) + ", " + std::to_string(r / 2) + " x " + std::to_string(R) + " expected"),
            std::string::npos);

  const PleWeights pw = ple_weights_bind(st, hp, nullptr, nullptr);
  EXPECT_EQ(pw.key_proj.rows, R);
  EXPECT_EQ(pw.key_proj.cols, uint64_t(hp.hidden));
  EXPECT_EQ(pw.value_proj.rows, uint64_t(hp.hidden));
  ModelHparams two = hp;
  // Changing the stream count changes the expected row width, while the tensor in the file stays R
  // x hidden.
  two.hc_streams = 2;
  EXPECT_NE(error_of([&] {
              (void)ple_weights_bind(st, two, nullptr, nullptr);
            }).find("PLE: layers.1.ple.key_proj.weight is " + std::to_string(R) + " x " + std::to_string(hp.hidden)),
            std::string::npos);

  // A read and write through the file's weights against the reference built
  // from the host decoder's values (same tolerance reasoning as the kernel
  // tests: f32 products of a few thousand terms, errors near 1e-6).
  const auto nv = host_values(st.tensor(site + ".hc_norm.weight"));
  norm.put(std::vector<float>(nv.begin(), nv.end()));
  const auto D = host_values(st.tensor(site + ".input_mix_weight_down.weight"));
  const auto U = host_values(st.tensor(site + ".input_mix_weight_up.weight"));
  const auto J = host_values(st.tensor(site + ".block_inject_weight.weight"));
  const auto R0 = uniform(R, -1.5f, 1.5f, 91);
  const auto y = uniform(size_t(hp.hidden), -1.0f, 1.0f, 92);
  Dev<float> dR(R), Rhat(R), t(r), G(R), w4(4), x(size_t(hp.hidden)), dy(size_t(hp.hidden));
  dR.put(R0);
  dy.put(y);
  // The read and the write share this scratch: the write takes its injection coefficients from
  // what the read left there, so the read has to come first.
  const HcScratch sc{Rhat, t, G, w4};
  hc_read_token(tolvex::ProductCtx{}, hp, s, dR, sc, x);
  hc_write_token(tolvex::ProductCtx{}, hp, s, dR, dy, sc);
  const int H = hp.hidden, S = hp.hc_streams;
  const auto rh = zc_norm(widen(R0), nv, H, double(hp.norm_eps));
  std::vector<double> tv(r, 0.0), g(R, 0.0), xr(size_t(H), 0.0), c(size_t(S), 0.0);
  // D is row-major, r x R. With v as a quarter of the product, the result is v * sigmoid(v): a
  // product of 4 gives 1 * sigmoid(1), about 0.731.
  for (uint64_t i = 0; i < r; ++i) {
    for (uint64_t k = 0; k < R; ++k) tv[i] += D[i * R + k] * rh[k];
    tv[i] = 0.25 * tv[i] * sigmoid(0.25 * tv[i]);
  }
  for (uint64_t i = 0; i < R; ++i) {
    for (uint64_t k = 0; k < r; ++k) g[i] += U[i * r + k] * tv[k];
    g[i] = sigmoid(g[i]);
  }
  // Each output value is the mean over the S streams of gate times normalised value at column j.
  for (int j = 0; j < H; ++j) {
    for (int q = 0; q < S; ++q) xr[j] += g[size_t(q) * H + j] * rh[size_t(q) * H + j];
    xr[j] /= S;
  }
  // Coefficients come from the normalised streams as read, one per stream.
  for (int q = 0; q < S; ++q)
    for (uint64_t k = 0; k < R; ++k) c[q] += J[q * R + k] * rh[k];
  const auto xg = x.get();
  const auto Rg = dR.get();
  for (int j = 0; j < H; ++j) ASSERT_NEAR(xg[j], xr[j], 2e-5 + 1e-5 * std::fabs(xr[j])) << j;
  for (int q = 0; q < S; ++q)
    for (int j = 0; j < H; ++j) {
      // Starts from R0 because dR was updated in place. The weight lies between 0 and 2; c[q] = 0
      // adds y[j] exactly once.
      const double want = R0[size_t(q) * H + j] + 2.0 * sigmoid(c[q] / 4.0) * y[j];
      ASSERT_NEAR(Rg[size_t(q) * H + j], want, 2e-5 + 1e-5 * std::fabs(want)) << q << " " << j;
    }
}

}  // namespace

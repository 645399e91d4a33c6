// Several models with different rotary settings in one process: each owns its
// rotary table, so each decodes (eagerly or from its captured graphs) exactly
// as it does alone, whatever the others built or ran in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"
#include "ref_model.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// Shape A: the miniature shape's own rotary settings (theta 1e7, no scaling).
// Shape B: another theta with YaRN scaling (factor 4, so the attention scale
// is 0.1 ln 4 + 1 as well).
ModelHparams shape_a() { return use_mini_shape(); }
ModelHparams shape_b() {
  ModelHparams hp = use_mini_shape();
  hp.rope_theta = 1e4;
  hp.rope.factor = 4.0;
  hp.rope.original_ctx = 4096;
  return hp;
}

// One step: the chosen token, then the logits.
std::vector<float> step(GpuModel& m, int32_t token) {
  std::vector<float> out{float(m.decode_step(token))}, row;
  m.read_logits(row);
  out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Every step of a model decoding `ids` alone (graphs captured first).
std::vector<std::vector<float>> alone(WeightStore* store, const ModelHparams& hp, const std::vector<int32_t>& ids) {
  GpuModel m(store, 64, hp, os::MapEnv{});
  m.capture_decode_graphs();
  std::vector<std::vector<float>> steps;
  for (int32_t t : ids) steps.push_back(step(m, t));
  return steps;
}

double spread(const std::vector<double>& v) {
  double m = 0, q = 0;
  for (double x : v) m += x;
  m /= double(v.size());
  for (double x : v) q += (x - m) * (x - m);
  return std::sqrt(q / double(v.size()));
}

}  // namespace

// Two models of different rotary settings built one after the other and
// decoding in turn from their captured graphs give, step for step, the bits
// each gives alone; B's logits follow the reference forward at B's settings
// (so B really rotates with its own table) and differ from A's.
TEST(RopeModels, TwoModelsWithDifferentSettingsDecodeAsAlone) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 83;
  MiniModel mm = open_mini("rope-two-models", opt);
  Quiet q;
  const int n = 40;  // past the first sparse position (35) of the miniature shape
  const auto ids = prompt(n, int32_t(opt.hp.vocab), 29);
  const auto want_a = alone(mm.store.get(), shape_a(), ids);
  const auto want_b = alone(mm.store.get(), shape_b(), ids);
  ASSERT_NE(want_a.back(), want_b.back()) << "the settings must matter";

  ref::RefModel ref_b(*mm.store, shape_b());
  std::vector<double> last;
  for (int32_t t : ids) last = ref_b.step(t);
  double diff = 0;
  for (size_t i = 0; i < last.size(); ++i) diff = std::max(diff, std::abs(double(want_b.back()[i + 1]) - last[i]));
  EXPECT_LE(diff, 2e-4 * spread(last)) << "B alone against the reference at B's settings";

  GpuModel a(mm.store.get(), 64, shape_a(), os::MapEnv{});
  GpuModel b(mm.store.get(), 64, shape_b(), os::MapEnv{});
  a.capture_decode_graphs();
  b.capture_decode_graphs();
  for (int p = 0; p < n; ++p) {
    ASSERT_EQ(step(a, ids[size_t(p)]), want_a[size_t(p)]) << "A, position " << p;
    ASSERT_EQ(step(b, ids[size_t(p)]), want_b[size_t(p)]) << "B, position " << p;
  }
}

// A's decode graphs, captured before B exists, replay the same logits after
// B was built (filling its own table) and decoded, eagerly and from graphs.
TEST(RopeModels, CapturedGraphReplaysAfterAnotherModelWasBuilt) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 89;
  MiniModel mm = open_mini("rope-graph-after", opt);
  Quiet q;
  const int n = 40, half = 20;
  const auto ids = prompt(n, int32_t(opt.hp.vocab), 31);
  const auto want_a = alone(mm.store.get(), shape_a(), ids);

  GpuModel a(mm.store.get(), 64, shape_a(), os::MapEnv{});
  a.capture_decode_graphs();
  for (int p = 0; p < half; ++p) ASSERT_EQ(step(a, ids[size_t(p)]), want_a[size_t(p)]) << "position " << p;
  {
    GpuModel eager(mm.store.get(), 64, shape_b(), os::MapEnv{});
    for (int p = 0; p < 8; ++p) step(eager, ids[size_t(p)]);
    GpuModel graphed(mm.store.get(), 64, shape_b(), os::MapEnv{});
    graphed.capture_decode_graphs();
    for (int p = 0; p < 8; ++p) step(graphed, ids[size_t(p)]);
  }
  for (int p = half; p < n; ++p) ASSERT_EQ(step(a, ids[size_t(p)]), want_a[size_t(p)]) << "position " << p;
}

// A model whose rotary settings change after its graphs were captured refills
// its own table, and the graphs (which hold only the table's address) then
// decode as a model built with the new settings; a second call with the same
// settings refills nothing.
TEST(RopeModels, SettingsChangeReachesTheCapturedGraphs) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 97;
  MiniModel mm = open_mini("rope-settings-change", opt);
  Quiet q;
  const auto ids = prompt(12, int32_t(opt.hp.vocab), 37);
  const auto want_b = alone(mm.store.get(), shape_b(), ids);

  GpuModel m(mm.store.get(), 64, shape_a(), os::MapEnv{});
  m.capture_decode_graphs();
  const ModelHparams b = shape_b();
  m.hp.rope_theta = b.rope_theta;
  m.hp.rope = b.rope;
  EXPECT_TRUE(rope_settings_apply(m.rope, m.rope_dev(), m.hp));
  EXPECT_FALSE(rope_settings_apply(m.rope, m.rope_dev(), m.hp));
  ASSERT_EQ(hipStreamSynchronize(m.stream), hipSuccess);
  for (size_t p = 0; p < ids.size(); ++p) ASSERT_EQ(step(m, ids[p]), want_b[p]) << "position " << p;
}

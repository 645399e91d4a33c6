// The reference forward on the project's miniature models, in several mixes
// of weight formats: it runs, its logits are finite, and it is deterministic
// (a second model and a reset both reproduce every logit bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mini_model.h"
#include "ref_model.h"

namespace tolvex {
namespace {

using tools::DenseFormat;
using tools::ExpertFormat;
using tools::TableFormat;

struct Mix {
  const char* name;
  DenseFormat dense;
  TableFormat table;
  bool table_overlay;
  ExpertFormat experts;
  double rope_factor;
  double attention_factor;
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

// The default miniature shape with a small selection, so that a few tokens
// reach sparse rows: with 2 groups per row, positions from 11 on are sparse.
ModelHparams mini_shape(const Mix& m) {
  ModelHparams hp = tools::mini_default_hparams();
  hp.index_topk = 2;
  hp.rope.factor = m.rope_factor;
  hp.rope.attention_factor = m.attention_factor;
  return hp;
}

struct Opened {
  ModelHparams hp;
  std::unique_ptr<WeightStore> store;
};

Opened open_mix(const Mix& m, uint64_t seed = 7) {
  const auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "reference_test";
  std::filesystem::create_directories(dir);
  tools::MiniOptions opt;
  opt.hp = mini_shape(m);
  opt.seed = seed;
  opt.dense = m.dense;
  opt.table = m.table;
  opt.table_overlay = m.table_overlay;
  opt.experts = m.experts;
  opt.mtp = false;
  const tools::MiniFiles f = tools::write_mini_model((dir / m.name).string(), opt);
  Opened o;
  o.hp = opt.hp;
  o.store = std::make_unique<WeightStore>(f.base);
  if (!f.overlay.empty()) o.store->add_file(f.overlay, true);
  return o;
}

// Positions 0..13: dense rows, then sparse rows from 11 on (11 itself a row
// whose own group has just completed).
const std::vector<int32_t> kTokens = {5, 900, 17, 17, 3, 1023, 250, 8, 64, 700, 12, 999, 5, 42};

std::vector<ref::Vec> run(ref::RefModel& m) {
  std::vector<ref::Vec> out;
  for (int32_t t : kTokens) out.push_back(m.step(t));
  return out;
}

bool same_bits(const std::vector<ref::Vec>& a, const std::vector<ref::Vec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
      return false;
  return true;
}

class MiniMix : public ::testing::TestWithParam<Mix> {};

TEST_P(MiniMix, FiniteDeterministicAndResettable) {
  const Mix& mix = GetParam();
  Opened o = open_mix(mix);
  ref::RefModel a(*o.store, o.hp);
  ASSERT_EQ(a.vocab(), o.hp.vocab);
  const auto first = run(a);
  EXPECT_EQ(a.position(), int64_t(kTokens.size()));
  for (size_t p = 0; p < first.size(); ++p) {
    ASSERT_EQ(int64_t(first[p].size()), o.hp.vocab);
    double spread = 0.0;
    for (double v : first[p]) {
      ASSERT_TRUE(std::isfinite(v)) << "position " << p;
      spread = std::max(spread, std::fabs(v));
    }
    // Unit-gain weights keep logits of order one: neither vanishing nor exploding.
    EXPECT_GT(spread, 0.1) << "position " << p;
    EXPECT_LT(spread, 100.0) << "position " << p;
  }

  // The last row is sparse: two selected groups plus its own open group.
  const ref::QsaTrace& t = a.last_qsa().at(0);
  const int64_t last = int64_t(kTokens.size()) - 1;
  EXPECT_EQ(t.selected.size(), 2u);
  EXPECT_EQ(t.positions.size(), 8u + size_t(last % 4 + 1));
  EXPECT_EQ(t.positions.back(), last);
  // The router chose top_k distinct experts whose weights sum to one.
  const ref::Route& r = a.last_routes().at(1);
  ASSERT_EQ(int(r.ids.size()), o.hp.top_k);
  double wsum = 0.0;
  for (double w : r.weights) wsum += w;
  EXPECT_NEAR(wsum, 1.0, 1e-12);

  a.reset();
  EXPECT_EQ(a.position(), 0);
  EXPECT_TRUE(same_bits(run(a), first)) << "reset does not reproduce the first run";
  ref::RefModel b(*o.store, o.hp);
  EXPECT_TRUE(same_bits(run(b), first)) << "a second model differs";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MiniMix,
    ::testing::Values(Mix{"bf16_fp8_q4cp", DenseFormat::Bf16, TableFormat::Fp8, false, ExpertFormat::Q4cp, 1.0, 0.0},
                      Mix{"q8g32_iq4nl_overlay_i4r_yarn4", DenseFormat::Q8g32, TableFormat::Iq4nl, true,
                          ExpertFormat::I4r, 4.0, 0.0},
                      Mix{"bf16_fp8_overlay_i4r", DenseFormat::Bf16, TableFormat::Fp8, true, ExpertFormat::I4r, 1.0,
                          0.0},
                      Mix{"q8g32_iq4nl_q4cp_yarn2_af", DenseFormat::Q8g32, TableFormat::Iq4nl, false,
                          ExpertFormat::Q4cp, 2.0, 0.9}),
    [](const ::testing::TestParamInfo<Mix>& i) { return std::string(i.param.name); });

// The PLE block and the rotary scaling both reach the logits.
TEST(MiniModel, PleAndRopeScalingChangeTheLogits) {
  const Mix mix{"bf16_fp8_q4cp_switches", DenseFormat::Bf16, TableFormat::Fp8, false, ExpertFormat::Q4cp, 1.0, 0.0};
  Opened o = open_mix(mix);
  ModelHparams yarn = o.hp;
  yarn.rope.factor = 4.0;
  ref::RefModel plain(*o.store, o.hp), no_ple(*o.store, o.hp, false), scaled(*o.store, yarn);
  for (int p = 0; p < 6; ++p) {
    const int32_t tok = kTokens[size_t(p)];
    const ref::Vec a = plain.step(tok), b = no_ple.step(tok), c = scaled.step(tok);
    double dp = 0.0, dr = 0.0;
    for (size_t v = 0; v < a.size(); ++v) {
      dp = std::max(dp, std::fabs(a[v] - b[v]));
      dr = std::max(dr, std::fabs(a[v] - c[v]));
    }
    EXPECT_GT(dp, 1e-3) << "PLE off changes nothing at position " << p;
    // Layer 3 is the only attention layer. At position 0 it attends one key,
    // whatever the rotation; later the angles and the scale m = 1.1386 of the
    // rotated dims change its scores.
    if (p > 0) {
      EXPECT_GT(dr, 1e-6) << "rope factor 4 changes nothing at position " << p;
    }
  }
}

// Tracing keeps every layer's activations; the state grows one row per step
// and a reset empties it.
TEST(MiniModel, TraceAndState) {
  const Mix mix{"bf16_fp8_q4cp_trace", DenseFormat::Bf16, TableFormat::Fp8, false, ExpertFormat::Q4cp, 1.0, 0.0};
  Opened o = open_mix(mix);
  ref::RefModel m(*o.store, o.hp);
  m.set_trace(true);
  for (int p = 0; p < 5; ++p) m.step(kTokens[size_t(p)]);
  const auto& t = m.last_trace();
  const size_t L = size_t(o.hp.n_layers), H = size_t(o.hp.hidden);
  ASSERT_EQ(t.attn_x.size(), L);
  ASSERT_EQ(t.mlp_y.size(), L);
  for (size_t l = 0; l < L; ++l) EXPECT_EQ(t.attn_y[l].size(), H);
  EXPECT_EQ(t.emb.size(), H);
  EXPECT_EQ(t.streams_after_ple.size(), size_t(o.hp.hc_row()));
  EXPECT_EQ(t.final_x.size(), H);
  EXPECT_EQ(m.history(), (std::vector<int64_t>{5, 900, 17, 17, 3}));
  EXPECT_EQ(m.ple_values().size(), 5u);
  EXPECT_EQ(m.qsa_state(0).K.size(), 5u);
  EXPECT_EQ(m.qsa_state(0).group_keys.size(), 1u);  // positions 0..3
  double norm = 0.0;
  for (double v : m.gdn_state(0).S) norm += v * v;
  EXPECT_GT(norm, 0.0);
  m.reset();
  EXPECT_TRUE(m.history().empty());
  EXPECT_TRUE(m.qsa_state(0).K.empty());
  for (double v : m.gdn_state(0).S) ASSERT_EQ(v, 0.0);
  for (double v : m.gdn_state(0).conv) ASSERT_EQ(v, 0.0);
}

}  // namespace
}  // namespace tolvex

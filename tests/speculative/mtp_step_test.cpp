// The draft head's one-token step on a miniature model with the head: finite
// logits, the same bits when the sequence is run again after a reset (under
// each input-stage switch and with paging), the result modes agreeing (logits,
// host id, device-chained ids), the head's writes landing in its own KV
// section and open-group rows only, the group key pooled at a group's last
// position, the stream forms of the input stage, and
// the truncated draft vocabulary; and its logits against the double-precision
// reference of the head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "model/hc.h"
#include "ref_model.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

int32_t host_argmax(const std::vector<float>& v) {
  int32_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[size_t(best)]) best = int32_t(i);
  return best;
}

// A round of `steps` draft steps after a prefill of `prompt`: the first from
// the main model's streams and the prompt's greedy next token, the others
// chained on the head's own streams and the previous draft. Returns every
// step's logits.
std::vector<std::vector<float>> draft_chain(GpuModel& m, const std::vector<int32_t>& prompt, int steps) {
  m.reset_state();
  int32_t tok = m.prefill(prompt, 0, true, true);
  std::vector<std::vector<float>> out;
  const float* hidden = m.seq.d_R;
  for (int s = 0; s < steps; ++s) {
    std::vector<float> logits;
    EXPECT_EQ(m.mtp_step(hidden, tok, &logits, true), -1);
    out.push_back(logits);
    tok = host_argmax(logits);
    hidden = m.mtp.d_mR;
  }
  return out;
}

struct EnvCase {
  const char* name;
  os::MapEnv env;
};

}  // namespace

// Steps cross group completions (positions 4k + 3) and the sparse threshold
// of the head's attention; a second run after reset_state repeats every bit.
TEST(MtpStep, FiniteAndRepeatableUnderEachSwitch) {
  tools::MiniOptions opt = mini_options();
  MiniModel mm = open_mini("mtp-step", opt);
  Quiet q;
  const std::vector<EnvCase> cases = {
      {"default", os::MapEnv{}},
      {"hagg sum", os::MapEnv{{"TOLVEX_MTP_HAGG", "sum"}}},
      {"norm full", os::MapEnv{{"TOLVEX_MTP_NORM", "full"}}},
      {"paged", os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    GpuModel m(mm.store.get(), 256, use_mini_shape(), c.env);
    ASSERT_TRUE(m.mtp.on);
    ASSERT_TRUE(m.weights.mtp.draft_head);
    const int n = 4 * m.hp.index_topk + 6;  // past the sparse threshold 4 topk + 3
    const std::vector<int32_t> p = prompt(9, m.vocab(), 17);
    const auto a = draft_chain(m, p, n);
    EXPECT_EQ(m.seq.mpos, n);
    for (const auto& l : a) {
      ASSERT_EQ(l.size(), size_t(m.vocab()));
      for (float v : l) ASSERT_TRUE(std::isfinite(v));
    }
    const auto b = draft_chain(m, p, n);
    for (size_t s = 0; s < a.size(); ++s)
      ASSERT_EQ(std::memcmp(a[s].data(), b[s].data(), a[s].size() * sizeof(float)), 0) << "step " << s;
  }
}

// The result modes give the same ids: the logits' argmax, the host id, and a
// chain through device words (the first step's id slot is the second step's
// token) with no host round trip.
TEST(MtpStep, ResultModesAgree) {
  MiniModel mm = open_mini("mtp-modes", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  const std::vector<int32_t> p = prompt(7, m.vocab(), 5);
  const int n = 6;
  std::vector<int32_t> by_logits;
  for (const auto& l : draft_chain(m, p, n)) by_logits.push_back(host_argmax(l));

  m.reset_state();
  int32_t tok = m.prefill(p, 0, true, true);
  std::vector<int32_t> by_host;
  const float* hidden = m.seq.d_R;
  for (int s = 0; s < n; ++s) {
    tok = m.mtp_step(hidden, tok, nullptr, true);
    by_host.push_back(tok);
    hidden = m.mtp.d_mR;
  }
  EXPECT_EQ(by_host, by_logits);

  m.reset_state();
  tok = m.prefill(p, 0, true, true);
  int32_t* ids = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&ids), sizeof(int32_t) * n), hipSuccess);
  hidden = m.seq.d_R;
  for (int s = 0; s < n; ++s) {
    EXPECT_EQ(m.mtp_step(hidden, tok, nullptr, true, s > 0 ? ids + s - 1 : nullptr, ids + s), -1);
    hidden = m.mtp.d_mR;
  }
  std::vector<int32_t> by_dev(size_t(n), -1);
  ASSERT_EQ(hipMemcpy(by_dev.data(), ids, sizeof(int32_t) * n, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(by_dev, by_logits);
  EXPECT_EQ(m.seq.mpos, n);
  ASSERT_EQ(hipFree(ids), hipSuccess);
}

// The head writes its own KV section (after the decoder's) and its own
// open-group rows; the decoder layers' KV rows and open-group rows stay as the
// prefill left them.
TEST(MtpStep, WritesOnlyTheHeadsState) {
  MiniModel mm = open_mini("mtp-own", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  m.reset_state();
  const std::vector<int32_t> p = prompt(6, m.vocab(), 9);
  const int32_t tok = m.prefill(p, 0, true, true);
  const int64_t A = m.kv_layout.attn_slots, T = m.kv_layout.kv_tokens, W = m.kv_layout.kv_width;
  const bool f32 = m.kv.d_kc != nullptr;
  const int64_t row = f32 ? 4 * W : 2 * W;
  const void* kbase = f32 ? static_cast<const void*>(m.kv.d_kc) : static_cast<const void*>(m.kv.d_kcb);
  const auto dec_kv = bytes_of(kbase, A * T * row);
  const auto dec_iraw = bytes_of(m.seq.d_iraw, m.ckpt_iraw_bytes);
  const int64_t miraw_bytes = 4 * int64_t(m.hp.index_dim) * 4;
  const auto miraw0 = bytes_of(m.seq.d_miraw, miraw_bytes);
  const auto head0 = bytes_of(static_cast<const uint8_t*>(kbase) + A * T * row, row);

  m.mtp_step(m.seq.d_R, tok, nullptr, true);
  EXPECT_EQ(m.seq.mpos, 1);
  EXPECT_EQ(bytes_of(kbase, A * T * row), dec_kv);
  EXPECT_EQ(bytes_of(m.seq.d_iraw, m.ckpt_iraw_bytes), dec_iraw);
  EXPECT_NE(bytes_of(m.seq.d_miraw, miraw_bytes), miraw0);
  EXPECT_NE(bytes_of(static_cast<const uint8_t*>(kbase) + A * T * row, row), head0);
  const void* mk = f32 ? static_cast<const void*>(m.mtp.mtp_kc) : static_cast<const void*>(m.mtp.mtp_kcb);
  EXPECT_EQ(mk, static_cast<const void*>(static_cast<const uint8_t*>(kbase) + A * T * row));
}

// The input stage: with "sum" the four streams of the head are equal, by
// default they differ per stream.
TEST(MtpStep, InputStageStreams) {
  MiniModel mm = open_mini("mtp-embed", mini_options());
  Quiet q;
  for (const bool sum : {false, true}) {
    SCOPED_TRACE(sum ? "sum" : "per stream");
    os::MapEnv env;
    if (sum) env = os::MapEnv{{"TOLVEX_MTP_HAGG", "sum"}};
    GpuModel m(mm.store.get(), 64, use_mini_shape(), env);
    m.reset_state();
    m.prefill(prompt(5, m.vocab(), 3), 0, true, true);
    const int32_t tok = 1;
    ASSERT_EQ(hipMemcpy(m.mtp.d_mtok, &tok, sizeof tok, hipMemcpyHostToDevice), hipSuccess);
    m.mtp_step_embed(m.seq.d_R);
    const int H = m.hp.hidden;
    std::vector<float> R(size_t(4 * H));
    ASSERT_EQ(hipMemcpy(R.data(), m.mtp.d_mR, R.size() * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
    bool all_equal = true;
    for (int s = 1; s < 4; ++s)
      all_equal = all_equal && std::memcmp(R.data(), R.data() + s * H, size_t(H) * sizeof(float)) == 0;
    EXPECT_EQ(all_equal, sum);
    for (float v : R) ASSERT_TRUE(std::isfinite(v));
  }
}

// A truncated draft vocabulary ranks only its ids; a caller asking for the
// logits gets the whole vocabulary; with no id asked for, the logits past the
// truncation stay as they were.
TEST(MtpStep, DraftVocabulary) {
  MiniModel mm = open_mini("mtp-vocab", mini_options());
  Quiet q;
  GpuModel full(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  const int V = full.vocab();
  const int cut = V / 3;
  GpuModel m(mm.store.get(), 64, use_mini_shape(), os::MapEnv{{"TOLVEX_DRAFT_VOCAB", std::to_string(cut)}});
  ASSERT_EQ(m.sw.draft_vocab, cut);
  const std::vector<int32_t> p = prompt(5, V, 21);

  m.reset_state();
  int32_t tok = m.prefill(p, 0, true, true);
  std::vector<float> logits;
  EXPECT_EQ(m.mtp_step(m.seq.d_R, tok, &logits, true), -1);
  ASSERT_EQ(logits.size(), size_t(V));
  int32_t best_cut = 0;
  for (int i = 1; i < cut; ++i)
    if (logits[size_t(i)] > logits[size_t(best_cut)]) best_cut = i;

  m.reset_state();
  tok = m.prefill(p, 0, true, true);
  EXPECT_EQ(m.mtp_step(m.seq.d_R, tok, nullptr, true), best_cut);

  m.reset_state();
  tok = m.prefill(p, 0, true, true);
  std::vector<float> sentinel(size_t(V), 7.5f);
  ASSERT_EQ(hipMemcpy(m.dec.d_logits, sentinel.data(), sentinel.size() * sizeof(float), hipMemcpyHostToDevice),
            hipSuccess);
  EXPECT_EQ(m.mtp_step(m.seq.d_R, tok, nullptr, false), -1);
  EXPECT_EQ(m.seq.mpos, 1);
  std::vector<float> after(static_cast<size_t>(V), 0.0f);
  ASSERT_EQ(hipMemcpy(after.data(), m.dec.d_logits, after.size() * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  for (int i = 0; i < V; ++i) {
    if (i < cut)
      EXPECT_EQ(after[size_t(i)], logits[size_t(i)]) << i;
    else
      EXPECT_EQ(after[size_t(i)], 7.5f) << i;
  }
}

// The head's logits against the double-precision reference of its math, over
// a chain that crosses group completions and the sparse threshold: the first
// step from the main model's streams after a prefill, the others chained on
// the head's own streams, each fed the engine's draft id. The engine sums in
// f32 where the reference sums in double over the same weights; a tolerance of
// 2e-4 of the logits' spread is wide for that and far below what a wrong
// section, position word, open-group row or norm produces.
TEST(MtpStep, AgreesWithTheReference) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 23;
  MiniModel mm = open_mini("mtp-ref", opt);
  Quiet q;
  GpuModel m(mm.store.get(), 256, opt.hp, os::MapEnv{});
  ref::RefMtp ref(*mm.store, opt.hp);
  m.reset_state();
  const std::vector<int32_t> p = prompt(10, m.vocab(), 31);
  int32_t tok = m.prefill(p, 0, true, true);
  std::vector<float> R(size_t(m.hp.hc_row()));
  ASSERT_EQ(hipMemcpy(R.data(), m.seq.d_R, R.size() * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  const std::vector<double> hidden(R.begin(), R.end());
  const int n = 4 * m.hp.index_topk + 6;
  double worst = 0;
  for (int s = 0; s < n; ++s) {
    std::vector<float> got;
    m.mtp_step(s == 0 ? m.seq.d_R : m.mtp.d_mR, tok, &got, true);
    const std::vector<double> want = ref.step(s == 0 ? &hidden : nullptr, tok);
    ASSERT_EQ(got.size(), want.size());
    double mean = 0, var = 0;
    for (double v : want) mean += v;
    mean /= double(want.size());
    for (double v : want) var += (v - mean) * (v - mean);
    const double spread = std::sqrt(var / double(want.size()));
    const double tol = 2e-4 * spread;
    double diff = 0;
    for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::abs(double(got[i]) - want[i]));
    worst = std::max(worst, diff / spread);
    ASSERT_LE(diff, tol) << "step " << s;
    tok = host_argmax(got);
  }
  EXPECT_EQ(ref.position(), n);
  EXPECT_EQ(m.seq.mpos, n);
  std::printf("mtp step vs reference: worst difference %.3g of the spread\n", worst);
}

// A step at position 4k + 3 pools group k's key into the head's group keys;
// at the other positions only the open-group rows change.
TEST(MtpStep, GroupKeyPooledAtTheGroupsLastPosition) {
  MiniModel mm = open_mini("mtp-group", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  ASSERT_NE(m.mtp.mtp_ik, nullptr);
  m.reset_state();
  int32_t tok = m.prefill(prompt(6, m.vocab(), 13), 0, true, true);
  const int64_t key = int64_t(m.hp.index_dim) * 4, groups = 3;
  const int64_t miraw = 4 * int64_t(m.hp.index_dim) * 4;
  const float* hidden = m.seq.d_R;
  for (int s = 0; s < 4 * groups; ++s) {
    SCOPED_TRACE("position " + std::to_string(s));
    const auto ik0 = bytes_of(m.mtp.mtp_ik, groups * key);
    const auto raw0 = bytes_of(m.seq.d_miraw, miraw);
    tok = m.mtp_step(hidden, tok, nullptr, true);
    hidden = m.mtp.d_mR;
    const auto ik1 = bytes_of(m.mtp.mtp_ik, groups * key);
    EXPECT_NE(bytes_of(m.seq.d_miraw, miraw), raw0);
    for (int64_t g = 0; g < groups; ++g) {
      const bool same = std::equal(ik0.begin() + g * key, ik0.begin() + (g + 1) * key, ik1.begin() + g * key);
      EXPECT_EQ(same, !(s % 4 == 3 && g == s / 4)) << "group " << g;
    }
  }
}

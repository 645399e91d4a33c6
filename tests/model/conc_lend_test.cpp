// Prefill lending: a long chunk hands the device to a waiting sequence
// between its layers. The borrower works in the small workspace, so the
// lender's logits are bit for bit those of an unlent chunk and the
// borrower's those of its work alone.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

os::MapEnv paged_env() { return os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}}; }

// The borrower's work in steps: a small prefill, then decode steps feeding
// back the chosen token. Each step's logits are recorded.
struct Borrower {
  std::vector<int32_t> prompt;
  int steps = 0;
  int done = 0;  // steps run
  int32_t next = 0;
  std::vector<std::vector<float>> logits;
  bool finished() const { return done > steps; }
  void step(GpuModel& m) {
    next = done == 0 ? m.prefill_chunk(prompt, 0, true, true) : m.decode_step(next);
    ++done;
    std::vector<float> row;
    m.read_logits(row);
    logits.push_back(row);
  }
};

}  // namespace

TEST(ConcLend, LenderAndBorrowerMatchTheirWorkAlone) {
  ModelHparams hp = use_mini_shape();
  tools::MiniOptions opt = mini_options();
  opt.seed = 91;
  MiniModel mm = open_mini("conc-lend", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  const std::vector<int32_t> long_prompt = prompt(120, V, 11);
  // The third run keeps the streams in bf16 with the deferred MLP write, so a
  // hyper-connection write is pending across each lend.
  for (int run = 0; run < 3; ++run) {
    const bool graphs = run == 1;
    SCOPED_TRACE(run == 0 ? "eager" : run == 1 ? "graphs" : "bf16 streams");
    os::MapEnv env = paged_env();
    if (run == 2) env.set("TOLVEX_GR_BF16", "1");
    GpuModel m(mm.store.get(), 512, hp, env);
    if (run == 2) {
      ASSERT_TRUE(m.sw.gr_scatter_norm);
    }
    if (graphs) m.capture_decode_graphs();
    m.alloc_ws_small(8);
    ASSERT_TRUE(m.conc_armed);
    m.conc_quantum_ms = 0.0f;  // lend at every layer boundary while someone waits

    // Alone: the lender's chunk, then the borrower's steps on a sequence of its own.
    std::vector<float> lender_alone, lender_lent;
    m.prefill_chunk(long_prompt, 0, true, true);
    m.read_logits(lender_alone);
    Borrower alone{prompt(6, V, 12), 5, 0, 0, {}};
    SeqState b = m.new_sequence();
    m.bind_seq(b);
    while (!alone.finished()) alone.step(m);
    m.bind_seq(b);

    // Lent: fresh sequences; the borrower runs one step per lend.
    SeqState a2 = m.new_sequence();
    SeqState b2 = m.new_sequence();
    m.bind_seq(a2);
    Borrower lent{alone.prompt, alone.steps, 0, 0, {}};
    const float* full_xb = m.ws.d_xb;
    int lends = 0;
    m.hooks.waiting_hook = [&](GpuModel&) { return !lent.finished(); };
    m.hooks.lend_hook = [&](GpuModel& mm2) {
      ++lends;
      EXPECT_TRUE(mm2.ws_small_active);
      EXPECT_NE(mm2.ws.d_xb, full_xb);
      mm2.bind_seq(b2);
      lent.step(mm2);
      mm2.bind_seq(b2);
    };
    m.prefill_chunk(long_prompt, 0, true, true);
    m.read_logits(lender_lent);
    m.hooks = ModelHooks{};
    EXPECT_GE(lends, 1);
    EXPECT_EQ(m.conc_lends, lends);
    EXPECT_EQ(m.ws.d_xb, full_xb);
    EXPECT_FALSE(m.ws_small_active);
    EXPECT_TRUE(lender_lent == lender_alone) << "the lender's logits changed by lending";
    m.bind_seq(b2);
    while (!lent.finished()) lent.step(m);
    ASSERT_EQ(lent.logits.size(), alone.logits.size());
    for (size_t i = 0; i < alone.logits.size(); ++i)
      EXPECT_TRUE(lent.logits[i] == alone.logits[i]) << "borrower step " << i;
  }
}

// No lend without a waiting sequence, for a chunk of at most R rows, or with
// the small workspace bound; an exception out of the lend leaves the model's
// own workspace bound.
TEST(ConcLend, ConditionsAndAbort) {
  ModelHparams hp = use_mini_shape();
  tools::MiniOptions opt = mini_options();
  opt.seed = 92;
  MiniModel mm = open_mini("conc-lend-cond", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 512, hp, paged_env());
  m.alloc_ws_small(16);
  m.conc_quantum_ms = 0.0f;
  int lends = 0;
  bool waiting = false;
  m.hooks.waiting_hook = [&](GpuModel&) { return waiting; };
  m.hooks.lend_hook = [&](GpuModel&) { ++lends; };
  m.prefill_chunk(prompt(40, V, 1), 0, false, true);
  EXPECT_EQ(lends, 0) << "nobody waits";
  waiting = true;
  m.reset_state();
  m.prefill_chunk(prompt(16, V, 1), 0, false, true);
  EXPECT_EQ(lends, 0) << "16 rows with R = 16";
  m.prefill_chunk(prompt(17, V, 2), 16, false, true);
  EXPECT_GE(lends, 1) << "17 rows with R = 16";
  // The lend's line names what is lent on this build: the CPU.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] \\[conc\\] prefill lends the CPU at L[0-9]+ \\(base=16, [0-9]+ ms "
                                                "since last\\)\n")))
      << log;
  EXPECT_EQ(log.find("GPU"), std::string::npos) << log;

  const float* full_xb = m.ws.d_xb;
  m.hooks.lend_hook = [&](GpuModel&) { throw std::runtime_error("aborted: KV pool needed by an earlier request"); };
  m.reset_state();
  EXPECT_THROW(m.prefill_chunk(prompt(40, V, 3), 0, false, true), std::runtime_error);
  EXPECT_EQ(m.ws.d_xb, full_xb);
  EXPECT_FALSE(m.ws_small_active);
  // The model works on after the abort.
  m.hooks = ModelHooks{};
  m.reset_state();
  EXPECT_GE(m.prefill_chunk(prompt(40, V, 3), 0, true, true), 0);
}

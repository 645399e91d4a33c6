// A row of logits with a NaN gives no token: every driver, on every kind of
// round (a verify drafted by the head, an n-gram verify, a plain step), ends
// with NonFiniteLogits naming the position, and leaves the sequence reset,
// instead of committing ids chosen from NaN rows.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "spec_fixture.h"
#include "model/gpu_model.h"
#include "speculative/finite.h"
#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"

using namespace tolvex;
using namespace tolvex::testing_mini;
using namespace tolvex::testing_spec;

TEST(SpecFinite, NonFiniteRowsEndEveryDriver) {
  tools::MiniOptions opt = mini_options();
  opt.seed = 66;
  MiniModel mm = open_mini("spec-finite", opt);
  Quiet q;
  const int32_t V = int32_t(opt.hp.vocab);
  GpuModel m(mm.store.get(), 256, use_mini_shape(), os::MapEnv{});
  // Without the head on, the cases meant to draft with it would not exercise that kind of round.
  ASSERT_TRUE(m.mtp.on);
  m.spec.quiet = true;
  // The prompt picks the kind of round: 30 ids repeating every 7 give the n-gram drafter a match
  // to continue, while the other prompt leaves it none, so a driver turns to the head or to a
  // plain step.
  const std::vector<int32_t> continued = repeating_ids(30, 7, V, 3), plain = testing_mini::prompt(20, V, 4);
  using Run = std::vector<int32_t> (*)(GpuModel&, int32_t);
  struct Case {
    const char* what;
    const std::vector<int32_t>* prompt;
    // A plain function pointer, so the lambdas below capture nothing and each builds its own
    // sampler.
    Run run;
  };
  const Case cases[] = {
      {"spec", &plain, [](GpuModel& g, int32_t l) { return gen_spec(g, l, 8, 3); }},
      {"chain, n-gram round", &continued, [](GpuModel& g, int32_t l) { return gen_chain(g, l, 8, 3); }},
      {"chain, head's round", &plain, [](GpuModel& g, int32_t l) { return gen_chain(g, l, 8, 3); }},
      {"ngram, n-gram round", &continued, [](GpuModel& g, int32_t l) { return gen_ngram(g, l, 8, 8); }},
      {"ngram, plain step", &plain, [](GpuModel& g, int32_t l) { return gen_ngram(g, l, 8, 8); }},
      {"spec-sample", &plain,
       [](GpuModel& g, int32_t l) {
         Sampler s;
         s.top_k = 4;
         return gen_spec_sample(g, l, 8, 3, s);
       }},
      {"chain-sample, n-gram round", &continued,
       [](GpuModel& g, int32_t l) {
         Sampler s;
         s.top_k = 4;
         return gen_chain_sample(g, l, 8, 3, s, true);
       }},
      {"chain-sample, plain step", &plain,
       [](GpuModel& g, int32_t l) {
         Sampler s;
         s.top_k = 4;
         // The last argument keeps the head out; with no n-gram match either, the round is one
         // sampled decode step.
         return gen_chain_sample(g, l, 8, 3, s, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One model serves all the cases, so this must come before the poisoning and replace the NaN
    // state the previous case left.
    const int32_t last = start(m, *c.prompt);
    // Read before the run, because the driver's reset takes the position back to 0; for the
    // repeating prompt it is 30.
    const int32_t at = m.seq.pos;
    // The recurrent state poisoned: every later row's logits are NaN.
    const std::vector<float> nan(size_t(m.ckpt_s_bytes / 4), std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(hipMemcpy(m.seq.d_S, nan.data(), size_t(m.ckpt_s_bytes), hipMemcpyHostToDevice), hipSuccess);
    try {
      c.run(m, last);
      // A non-fatal failure, so the checks below and the remaining cases still run.
      ADD_FAILURE() << "ids committed from NaN rows";
    } catch (const NonFiniteLogits& e) {
      // The very first round has to fail: a later one would report a higher position.
      EXPECT_EQ(e.position, at);
      EXPECT_NE(std::string(e.what()).find("non-finite logits after position " + std::to_string(at)),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(m.seq.pos, 0) << "the sequence is reset";
    EXPECT_EQ(m.round_owner, 0u) << "the round buffers are free";
  }
}

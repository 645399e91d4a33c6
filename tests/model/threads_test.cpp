// A prefill runs on the threads TOLVEX_THREADS gives the engine, the
// libraries' pools included, on both expert routes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/gpu_model.h"
#include "model_fixture.h"
#include "../thread_runs.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

// In a child under TOLVEX_THREADS=2: a 100-token prompt (its dense products
// past the multi-row route, on the library route) through the default expert
// route and the bf16 expert route; at most 2 threads of the process run
// during the two prefills.
TEST(Threads, PrefillRunsWithinTheThreadSetting) {
  if (std::getenv("TOLVEX_PREFILL_THREADS_CHILD")) {
    tools::MiniOptions opt = mini_options();
    opt.seed = 61;
    MiniModel mm = open_mini("threads-" + std::to_string(::getpid()), opt);
    remove_at_exit(mm.files);
    Quiet q;
    const os::MapEnv lt_env{{"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT", "1"}, {"TOLVEX_MOE_LT_MIN", "17"}};
    GpuModel def(mm.store.get(), 256, opt.hp, os::MapEnv{}), lt(mm.store.get(), 256, opt.hp, lt_env);
    const auto ids = prompt(100, def.vocab(), 5);
    const auto before = testing_threads::run_ns();
    def.prefill_chunk(ids, 0, true, true);
    lt.prefill_chunk(ids, 0, true, true);
    const auto after = testing_threads::run_ns();
    std::printf("THREADS ran %d\n", testing_threads::threads_that_ran(before, after));
    return;
  }
  const std::string got = testing_threads::child_lines("TOLVEX_THREADS=2 TOLVEX_PREFILL_THREADS_CHILD=1",
                                                       "Threads.PrefillRunsWithinTheThreadSetting", "THREADS");
  int ran = -1;
  ASSERT_EQ(1, std::sscanf(got.c_str(), "THREADS ran %d", &ran)) << got;
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 2);
}

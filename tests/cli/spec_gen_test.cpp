// Speculative generation from the command line on the fake engine: the
// driver chosen by the environment, the forced ids and sampling settings
// handed over, the gamma clamp, the ids line, and every refusal with its
// message and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/generate.h"
#include "cli/spec_gen.h"
#include "fake_engine.h"

using clitest::Capture;
using clitest::FakeEngine;

namespace {

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// path is returned. The process id keeps test processes running side by side apart; within one
// process each name must differ, or the later file overwrites the earlier. The caller removes the
// file.
std::string ids_file(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("tolvex-spec-" + std::to_string(::getpid()) + name);
  std::ofstream(path) << text;
  return path.string();
}

// What a run leaves behind, copied out because the engine and the capture end with spec_run.
// follow starts as true, so a test that expects false cannot pass on an unfilled result.
struct SpecRun {
  int status = 0;
  std::string out, err;
  std::vector<tolvex::SpecGenRequest> calls;
  bool follow = true;
};

// Runs the prompt 3 1 4 on a new FakeEngine, so no recorded call carries over between cases. Its
// first argument, 50, matches the vocabulary bound [0, 50) in the refusal messages.
SpecRun spec_run(int32_t spec_gen, int32_t gamma, os::MapEnv env) {
  FakeEngine eng(50, 64, 16);
  // Switched on beforehand, so that finding it off afterwards shows that run_generation cleared
  // it.
  eng.follow = true;
  tolvex::CliOptions o;
  o.tokens = {3, 1, 4};
  o.spec_gen = spec_gen;
  o.gamma = gamma;
  Capture cap;
  // Begins as a copy of the prompt, which is also how the expected ids line begins.
  std::vector<int32_t> generated = o.tokens;
  SpecRun r;
  r.status = tolvex::run_generation(eng, o, generated, cap.io(), env);
  r.out = cap.out();
  r.err = cap.err();
  r.calls = eng.spec_calls;
  r.follow = eng.follow;
  return r;
}

}  // namespace

TEST(SpecGen, DriverChoiceAndIdsLine) {
  // Reading stops at the first word that is not a number: 7, 8, 9 and 10 are taken across the line
  // break, and the 11 after "x" is not.
  const std::string force = ids_file("force", "7 8 9\n10 x 11");
  struct Case {
    const char* what;
    os::MapEnv env;
    int32_t gamma, want_gamma;
    bool chain, sample;
    size_t forced;
  };
  // The requested gamma is held between 0 and 8, so 12 becomes 8 and -3 becomes 0. A chain value
  // of "0" counts as off, which is why it can be combined with forced ids, while "2" switches the
  // chain on just as "1" does.
  const Case cases[] = {
      {"mtp", {}, 4, 4, false, false, 0},
      {"gamma above 8", {}, 12, 8, false, false, 0},
      {"gamma 0 adapts", {}, 0, 0, false, false, 0},
      {"negative gamma", {}, -3, 0, false, false, 0},
      {"chain", {{"TOLVEX_SPEC_CHAIN", "1"}}, 4, 4, true, false, 0},
      {"chain 0 is off", {{"TOLVEX_SPEC_CHAIN", "0"}}, 4, 4, false, false, 0},
      {"chain 0 with force", {{"TOLVEX_SPEC_CHAIN", "0"}, {"TOLVEX_SPEC_FORCE", force}}, 4, 4, false, false, 4},
      {"sample", {{"TOLVEX_SPEC_SAMPLE", "0.7"}}, 4, 4, false, true, 0},
      {"sample chain", {{"TOLVEX_SPEC_SAMPLE", "0.5,5,0.9,42,0.1,0.2"}, {"TOLVEX_SPEC_CHAIN", "2"}}, 4, 4, true,
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SpecRun r = spec_run(3, c.gamma, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Has to stop the test on failure, since the next line indexes the first call.
    ASSERT_EQ(r.calls.size(), 1u);
    const tolvex::SpecGenRequest& q = r.calls[0];
    EXPECT_FALSE(r.follow) << "the drivers run without the prefill tap";
    EXPECT_EQ(q.n, 3);
    EXPECT_EQ(q.gamma, c.want_gamma);
    EXPECT_EQ(q.chain, c.chain);
    EXPECT_EQ(q.sample, c.sample);
    EXPECT_EQ(q.force_ids.size(), c.forced);
    // Prompt, the prefill's token (a sampled run's own first draw in its
    // place: the fake draws the greedy one plus the seed), then the committed
    // ones.
    const int32_t last = c.sample ? int32_t((q.last + q.sampling.seed) % 50) : q.last;
    // Four ids follow the prompt: the pending one and the three asked for. In a sampled run the
    // pending id is shifted by the seed, so the default seed 1 gives (q.last + 1) % 50 and seed 42
    // gives (q.last + 42) % 50.
    EXPECT_EQ(r.out, "ids: 3 1 4 " + std::to_string(last) + " " + std::to_string(last + 1) + " " +
                         std::to_string(last + 2) + " " + std::to_string(last + 3) + "\n");
  }
  // The sampling settings: defaults for fields not given.
  SpecRun r = spec_run(2, 4, {{"TOLVEX_SPEC_SAMPLE", "0.7"}});
  ASSERT_EQ(r.calls.size(), 1u);
  tolvex::SpecSampling s = r.calls[0].sampling;
  EXPECT_FLOAT_EQ(s.temp, 0.7f);
  EXPECT_EQ(s.top_k, 20);
  EXPECT_FLOAT_EQ(s.top_p, 0.95f);
  EXPECT_EQ(s.seed, 1u);
  // Searched for rather than compared whole, so other lines on standard error do not matter.
  EXPECT_NE(r.err.find("spec-gen sample: temp=0.7 top_k=20 top_p=0.95 seed=1 presence=0 frequency=0 chain=0\n"),
            std::string::npos)
      << r.err;
  // The fields go by position: temp 0.5, top_k 5, top_p 0.9, seed 42, presence 0.1, frequency 0.2.
  r = spec_run(2, 4, {{"TOLVEX_SPEC_SAMPLE", "0.5,5,0.9,42,0.1,0.2"}});
  s = r.calls[0].sampling;
  EXPECT_EQ(s.top_k, 5);
  EXPECT_EQ(s.seed, 42u);
  EXPECT_FLOAT_EQ(s.frequency, 0.2f);
  r = spec_run(3, 4, {{"TOLVEX_SPEC_FORCE", force}});
  // All four ids are handed over although only three tokens are asked for; the list is not cut to
  // the requested length.
  EXPECT_EQ(r.calls[0].force_ids, (std::vector<int32_t>{7, 8, 9, 10}));
  EXPECT_NE(r.err.find("spec-gen force: 4 ids from " + force + "\n"), std::string::npos);
  std::filesystem::remove(force);
}

// Every refusal has to come before a driver is called and before an ids line is printed.
TEST(SpecGen, Refusals) {
  // Two ids are fewer than the three requested, so this file would be refused for its length
  // alone. The rows that pair it with CHAIN or SAMPLE expect the other message, which shows that
  // the conflict is checked first.
  const std::string short_file = ids_file("short", "1 2");
  // Long enough for three tokens, so it passes the length check. The id 50, at index 2, is the
  // first value outside a vocabulary of 50.
  const std::string bad_id = ids_file("bad", "1 2 50");
  struct Case {
    os::MapEnv env;
    int status;
    std::string err;
  };
  // Leaving out trailing sample fields is allowed, as "0.7" alone shows elsewhere, but an empty
  // field in the middle, a negative seed or a seventh field is refused. Only the unsupported
  // prefill setting gives status 1; bad values give 2.
  const Case cases[] = {
      {{{"TOLVEX_NOPREFILLBATCH", "1"}},
       1,
       "spec-gen: TOLVEX_NOPREFILLBATCH unsupported (no tap capture without prefill_batch)\n"},
      {{{"TOLVEX_SPEC_FORCE", short_file}, {"TOLVEX_SPEC_CHAIN", "1"}},
       2,
       "TOLVEX_SPEC_FORCE: greedy MTP spec only (no CHAIN / SAMPLE)\n"},
      {{{"TOLVEX_SPEC_FORCE", short_file}, {"TOLVEX_SPEC_SAMPLE", "1"}},
       2,
       "TOLVEX_SPEC_FORCE: greedy MTP spec only (no CHAIN / SAMPLE)\n"},
      {{{"TOLVEX_SPEC_FORCE", "/nonexistent/ids"}}, 2, "TOLVEX_SPEC_FORCE: cannot open /nonexistent/ids\n"},
      {{{"TOLVEX_SPEC_FORCE", short_file}}, 2, "TOLVEX_SPEC_FORCE: 2 ids < --spec-gen 3\n"},
      {{{"TOLVEX_SPEC_FORCE", bad_id}}, 2, "TOLVEX_SPEC_FORCE: id 50 (entry 2) outside the vocabulary [0, 50)\n"},
      {{{"TOLVEX_SPEC_SAMPLE", "x"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
      // A typo in a later field is refused too, not left at its default.
      {{{"TOLVEX_SPEC_SAMPLE", "0.7,abc"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
      {{{"TOLVEX_SPEC_SAMPLE", "0.7,5,0.9,4x"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
      {{{"TOLVEX_SPEC_SAMPLE", "0.7,5,0.9,-1"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
      {{{"TOLVEX_SPEC_SAMPLE", "0.7,5,0.9,4,0.1,0.2,9"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
      {{{"TOLVEX_SPEC_SAMPLE", "0.7,,0.9"}}, 2, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const SpecRun r = spec_run(3, 4, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.calls.empty());
    // The message must be the end of standard error, though other lines may come before it. The
    // size test comes first because the unsigned subtraction would wrap around on a shorter text.
    EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
    EXPECT_EQ(r.out.find("ids:"), std::string::npos);
  }
  std::filesystem::remove(short_file);
  std::filesystem::remove(bad_id);
}

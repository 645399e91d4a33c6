// The generation mode's lines on the fake engine: greedy steps, the ids line,
// dumps, the top-five view, the split check and the batched-forward timing.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/generate.h"
#include "fake_engine.h"

using clitest::Capture;
using clitest::FakeEngine;

namespace {

tolvex::CliOptions opts(std::vector<int32_t> prompt, int32_t gen) {
  tolvex::CliOptions o;
  o.tokens = std::move(prompt);
  o.gen = gen;
  return o;
}

// The greedy continuation of `prompt` by `n` tokens, from the fake's rows.
std::vector<int32_t> greedy(const FakeEngine& eng, std::vector<int32_t> seq, int n) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) {
    const int32_t t = FakeEngine::argmax(eng.logits_after(seq));
    out.push_back(t);
    seq.push_back(t);
  }
  return out;
}

}  // namespace

TEST(Top5, OrderAndTies) {
  EXPECT_EQ(tolvex::top5_ids({1, 3, 3, 2, 5, 3, 0}), (std::vector<int32_t>{4, 1, 2, 5, 3}));
  // A later id equal to the smallest member does not displace it.
  EXPECT_EQ(tolvex::top5_ids({5, 4, 3, 2, 1, 1}), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tolvex::top5_ids({0, 2}), (std::vector<int32_t>{1, 0}));
}

TEST(DumpLines, Format) {
  // Six equal logits: every log-probability is -ln 6.
  const std::vector<float> flat(6, 0.0f);
  EXPECT_EQ(tolvex::dump_logits_top(flat, 3, 5),
            "pos\t3\t0,-1.79176;1,-1.79176;2,-1.79176;3,-1.79176;4,-1.79176\tnext=-1.79176\n");
  EXPECT_EQ(tolvex::dump_logits_top(flat, 0, -1),
            "pos\t0\t0,-1.79176;1,-1.79176;2,-1.79176;3,-1.79176;4,-1.79176\n");
  // log(1 + e^2) = 2.126928: the top entry is 2 - 2.126928.
  const std::vector<float> two = {0.0f, 2.0f};
  EXPECT_EQ(tolvex::dump_logits_top(two, 7, 0), "pos\t7\t1,-0.12693;0,-2.12693\tnext=-2.12693\n");
  EXPECT_EQ(tolvex::show_top5(two, 4, 1), "step 4 chosen=1 top5: [1]=-0.1269 [0]=-2.1269\n");
}

TEST(Generation, GreedyLinesAndIds) {
  const std::vector<int32_t> prompt = {3, 1, 4};
  for (int gen : {0, 1, 2, 5}) {
    SCOPED_TRACE(gen);
    FakeEngine eng(23, 64, 16);
    Capture cap;
    std::vector<int32_t> generated = prompt;
    ASSERT_EQ(tolvex::run_generation(eng, opts(prompt, gen), generated, cap.io(), os::MapEnv{}), 0);
    const std::vector<int32_t> cont = greedy(eng, prompt, gen);
    std::string expected;
    for (int i = 0; i < gen; ++i) expected += "step " + std::to_string(i) + " chosen=" + std::to_string(cont[i]) + "\n";
    expected += "ids: 3 1 4";
    for (int32_t t : cont) expected += " " + std::to_string(t);
    expected += "\n";
    EXPECT_EQ(cap.out(), expected);
    EXPECT_EQ(cap.err().find("decode:") != std::string::npos, gen >= 2) << cap.err();
    EXPECT_EQ(eng.decodes, std::max(gen - 1, 0));  // the last token is printed, not run
    EXPECT_EQ(eng.perfs, 1);
  }
}

// A row with a NaN logit gives no token: the run stops at that step with
// status 1 and names the position, instead of printing id 0 as a choice.
TEST(Generation, NonFiniteLogitsStopTheRun) {
  const std::vector<int32_t> prompt = {3, 1, 4};
  struct Case {
    int64_t nan_at;  // position of the row with the NaN
    bool dump;
    int steps_printed;
  };
  for (const Case& c : {Case{2, false, 0}, Case{4, false, 2}, Case{4, true, 2}}) {
    SCOPED_TRACE(c.nan_at);
    FakeEngine eng(23, 64, 16);
    eng.nan_at = c.nan_at;
    Capture cap;
    std::vector<int32_t> generated = prompt;
    tolvex::CliOptions o = opts(prompt, 5);
    o.dump = c.dump;
    EXPECT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 1);
    const std::string out = cap.out();
    EXPECT_EQ(out.find("ids:"), std::string::npos) << out;
    const std::string err = cap.err();
    const std::string want = "tolvex: non-finite logits after position " + std::to_string(c.nan_at) +
                             " (generation step " + std::to_string(c.nan_at - 2) + ", id 0 is nan): no token can be "
                             "chosen\n";
    ASSERT_GE(err.size(), want.size()) << err;
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
    // The dump prints the prompt row first; the steps before the bad row stay.
    EXPECT_EQ(int(clitest::lines_of(out).size()), c.steps_printed + (c.dump ? 1 : 0)) << out;
  }
}

TEST(Generation, TokenByTokenPromptGivesTheSameIds) {
  const std::vector<int32_t> prompt = {7, 2, 9, 9};
  FakeEngine a(19, 64, 16), b(19, 64, 16);
  Capture ca, cb;
  std::vector<int32_t> ga = prompt, gb = prompt;
  ASSERT_EQ(tolvex::run_generation(a, opts(prompt, 4), ga, ca.io(), os::MapEnv{}), 0);
  ASSERT_EQ(tolvex::run_generation(b, opts(prompt, 4), gb, cb.io(), os::MapEnv{{"TOLVEX_NOPREFILLBATCH", ""}}), 0);
  EXPECT_EQ(ca.out(), cb.out());
  EXPECT_EQ(b.prefills, 0);
  EXPECT_EQ(cb.err().substr(0, 48), "\rprefill 1/4\rprefill 2/4\rprefill 3/4\rprefill 4/4");
  EXPECT_EQ(cb.err()[48], '\n');
}

TEST(Generation, DumpLabelsThePromptRowTwice) {
  const std::vector<int32_t> prompt = {5, 6, 7};
  FakeEngine eng(11, 64, 16);
  auto o = opts(prompt, 2);
  o.dump = true;
  Capture cap;
  std::vector<int32_t> generated = prompt;
  ASSERT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 0);
  const auto lines = clitest::lines_of(cap.out());
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<float> last = eng.logits_after(prompt);
  const std::string prompt_dump = tolvex::dump_logits_top(last, 2, -1);
  EXPECT_EQ(lines[0] + "\n", prompt_dump);
  // The first step dumps the same row again, labelled n.
  EXPECT_EQ(lines[1] + "\n", tolvex::dump_logits_top(last, 3, -1));
  std::vector<int32_t> seq = prompt;
  seq.push_back(FakeEngine::argmax(last));
  EXPECT_EQ(lines[2] + "\n", tolvex::dump_logits_top(eng.logits_after(seq), 4, -1));
  EXPECT_EQ(lines[3].rfind("ids: 5 6 7 ", 0), 0u);

  // Token by token: one line per prompt position, with the next prompt id.
  FakeEngine tok(11, 64, 16);
  Capture tcap;
  generated = prompt;
  o.gen = 0;
  ASSERT_EQ(tolvex::run_generation(tok, o, generated, tcap.io(), os::MapEnv{{"TOLVEX_NOPREFILLBATCH", "1"}}), 0);
  const auto tl = clitest::lines_of(tcap.out());
  ASSERT_EQ(tl.size(), 4u);
  EXPECT_EQ(tl[0] + "\n", tolvex::dump_logits_top(tok.logits_after({5}), 0, 6));
  EXPECT_EQ(tl[1] + "\n", tolvex::dump_logits_top(tok.logits_after({5, 6}), 1, 7));
  EXPECT_EQ(tl[2] + "\n", prompt_dump);
  EXPECT_EQ(tl[3], "ids: 5 6 7");
}

TEST(Generation, ShowLines) {
  const std::vector<int32_t> prompt = {1, 2};
  FakeEngine eng(13, 64, 16);
  auto o = opts(prompt, 2);
  o.show = true;
  Capture cap;
  std::vector<int32_t> generated = prompt;
  ASSERT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 0);
  const auto cont = greedy(eng, prompt, 2);
  const auto lines = clitest::lines_of(cap.out());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", tolvex::show_top5(eng.logits_after(prompt), 0, cont[0]));
  EXPECT_EQ(lines[1] + "\n", tolvex::show_top5(eng.logits_after({1, 2, cont[0]}), 1, cont[1]));
}

TEST(Generation, SplitCheck) {
  const std::vector<int32_t> prompt = {4, 8, 15, 16, 23};
  {
    FakeEngine eng(29, 64, 16);
    auto o = opts(prompt, 3);
    o.split = {0, 2, 5, 4};
    Capture cap;
    std::vector<int32_t> generated = prompt;
    ASSERT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 0);
    const std::string out = cap.out();
    EXPECT_NE(out.find("split 2: MATCH\nsplit 4: MATCH\n"), std::string::npos) << out;
    EXPECT_NE(cap.err().find("split 0 out of range\n"), std::string::npos);
    EXPECT_NE(cap.err().find("split 5 out of range\n"), std::string::npos);
  }
  {
    // An engine whose continuation changes after a split prefill.
    FakeEngine eng(29, 64, 16);
    eng.split_bug = true;
    auto o = opts(prompt, 3);
    o.split = {2};
    Capture cap;
    std::vector<int32_t> generated = prompt;
    ASSERT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 0);
    const auto cont = greedy(eng, prompt, 3);
    const std::string out = cap.out();
    // The split run's second token is the fake's deliberate change.
    const std::string expected = "split 2: DIFF\n  first diff at gen step 1: base=" + std::to_string(cont[1]) +
                                 " split=" + std::to_string((cont[1] + 1) % 29) + "\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
  }
  {
    // --gen 0: the split run adds one token, the lists differ only in length.
    FakeEngine eng(29, 64, 16);
    auto o = opts(prompt, 0);
    o.split = {3};
    Capture cap;
    std::vector<int32_t> generated = prompt;
    ASSERT_EQ(tolvex::run_generation(eng, o, generated, cap.io(), os::MapEnv{}), 0);
    EXPECT_EQ(cap.out(), "ids: 4 8 15 16 23\nsplit 3: DIFF\n");
  }
}

TEST(Vbench, Entries) {
  using tolvex::VbenchEntry;
  EXPECT_EQ(tolvex::parse_vbench("64x3,64x1,8,,5x0,7y2"),
            (std::vector<VbenchEntry>{{64, 3}, {64, 1}, {8, 1}, {5, 1}, {7, 1}}));
  EXPECT_EQ(tolvex::parse_vbench(""), (std::vector<VbenchEntry>{}));
}

TEST(Vbench, TimingReplacesGeneration) {
  const std::vector<int32_t> prompt = {1, 2, 3, 4, 5, 6};
  FakeEngine eng(11, 64, 16);
  Capture cap;
  std::vector<int32_t> generated = prompt;
  ASSERT_EQ(tolvex::run_generation(eng, opts(prompt, 4), generated, cap.io(),
                                   os::MapEnv{{"TOLVEX_VBENCH", "64x3,6x4,4x2,3"}}),
            0);
  EXPECT_EQ(cap.out(), "");  // no step lines, no ids line
  const std::string err = cap.err();
  EXPECT_NE(err.find("vbench P=64 segs=3 skip（越界或不整除）\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vbench P=6 segs=4 skip（越界或不整除）\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vbench P=4 segs=2 median="), std::string::npos) << err;
  EXPECT_NE(err.find("vbench P=3 median="), std::string::npos) << err;
  // The prompt prefill, then 20 timed runs per usable entry at position n.
  ASSERT_EQ(eng.prefill_log.size(), 41u);
  EXPECT_EQ(eng.syncs, 40);
  for (size_t i = 1; i < eng.prefill_log.size(); ++i) {
    EXPECT_EQ(eng.prefill_log[i].pos, 6);
    EXPECT_TRUE(eng.prefill_log[i].quiet);
  }
  // Segments of 4x2: ids 1, 2 and 4, 5 (starts 0 and n / 2).
  EXPECT_EQ(std::vector<int32_t>(eng.history().begin() + 6, eng.history().end()), (std::vector<int32_t>{1, 2, 3}));
}

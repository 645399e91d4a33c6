// The benchmark's units on their own: token files (order, reading, bounds),
// the summary, the decode arithmetic, the draft length kept inside the
// context, the engine profile's environment and the weight-set choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <optional>

#include "bench_fixture.h"
#include "bench_main/bench_decode.h"
#include "bench_main/bench_env.h"
#include "bench_main/bench_prefill.h"
#include "bench_main/bench_report.h"
#include "fixture.h"
#include "speculative/round_bound.h"

namespace fs = std::filesystem;
using namespace tolvex;

namespace {

// Turns the outcome of a call into one string, so that a table can check success and failure with
// the same comparison. Only exceptions derived from std::exception are turned into text; another
// type would pass through to the test framework.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Keeps an unset variable (nullopt) apart from one set to an empty string. The profile tests
// depend on that difference: a removed variable must not compare equal to one left empty.
std::optional<std::string> env_of(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Writes the settings into the test's own folder, because relative file names in them are expected
// to resolve against the folder of service.conf: MODEL_FILE=m.zrw becomes dir/m.zrw.
ServiceConf conf_in(const fixture::TempDir& dir, const std::string& text) {
  fixture::write_file(dir.path() / "service.conf", text);
  return load_service_conf(dir.path() / "service.conf");
}

}  // namespace

// The key is the number at the start of the stem, with leading blanks and a sign accepted and
// trailing text ignored, so "7x" gives 7. A stem without a number gets INT64_MAX and sorts last;
// so does 99999999999999999999, which is too large for 64 bits and must not wrap to a small or
// negative key.
TEST(TokenFiles, OrderKey) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2", 2},          {"10", 10},     {"-1", -1},          {"7x", 7},
      {" +3", 3},        {"a", INT64_MAX}, {"", INT64_MAX},   {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}};
  for (const auto& [stem, key] : cases) EXPECT_EQ(token_file_key(stem), key) << stem;
}

// Plain name order would put "10" before "2"; the numeric key puts 2, 7, 10 in sequence. Ties fall
// back to the name: 7 and 7x share the key 7, a and b share INT64_MAX. The files are created in a
// different order from the expected one.
TEST(TokenFiles, ListedByNumericStemThenName) {
  fixture::TempDir dir;
  for (const char* name : {"b.tokens", "10.tokens", "a.tokens", "7x.tokens", "7.tokens", "2.tokens", "-1.tokens",
                           "x.TOKENS", "notes.txt"})
    fixture::write_file(dir.path() / name, "1\n");
  // A folder with the right extension must be left out of the list, since reading it as a token
  // file would fail. x.TOKENS is left out too, because the extension is compared with its case.
  fs::create_directory(dir.path() / "y.tokens");
  std::vector<std::string> names;
  for (const fs::path& p : list_token_files(dir.path())) names.push_back(p.stem().string());
  EXPECT_EQ(names, (std::vector<std::string>{"-1", "2", "7", "7x", "10", "a", "b"}));

  // A folder that exists but holds no matching file is an error, not an empty list, so a benchmark
  // cannot go on with nothing to measure. A folder that is missing gets a different message below.
  fixture::TempDir empty;
  fixture::write_file(empty.path() / "x.TOKENS", "1\n");
  EXPECT_EQ(message_of([&] { list_token_files(empty.path()); }),
            "no .tokens files found in " + empty.path().string());
  EXPECT_EQ(message_of([&] { list_token_files(empty.path() / "missing"); }),
            "cannot list token directory: " + (empty.path() / "missing").string());
}

// Reading is strict: one malformed or out-of-range item refuses the whole file instead of being
// dropped, so a file never yields a shortened or altered list of ids. Vocabulary limits are not
// applied at this stage, which is why -5 and INT32_MIN are read without error.
TEST(TokenFiles, ReadingAndBounds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int32_t> ids;  // empty: the error below
    const char* error;         // prefix of the message, the path follows
  };
  // The NUL case passes its length, 9, because the plain constructor would stop at the NUL and
  // lose the rest. The reader drops what follows the NUL on that line, here the 3, and resumes
  // with 4 on the next line. The limits are tested one step past each end, and 4294967297 catches
  // a reader that narrows to 32 bits before checking.
  const std::vector<Case> cases = {
      {"separators", "1, 2,3\t4\n", {1, 2, 3, 4}, nullptr},
      {"crlf", "5,6\r\n7\r\n", {5, 6, 7}, nullptr},
      {"lines and blanks", "\n , \n8\v9\f10,\n\n", {8, 9, 10}, nullptr},
      {"signs", "+5 -5\n", {5, -5}, nullptr},
      {"32-bit limits", "2147483647 -2147483648\n", {INT32_MAX, INT32_MIN}, nullptr},
      {"nul ends the line", std::string("1 2\0 3\n4\n", 9), {1, 2, 4}, nullptr},
      {"semicolon", "1;2\n", {}, "invalid token in "},
      {"letters after digits", "12abc\n", {}, "invalid token in "},
      {"lone sign", "1 -\n", {}, "invalid token in "},
      {"above 32 bits", "2147483648\n", {}, "invalid token in "},
      {"below 32 bits", "-2147483649\n", {}, "invalid token in "},
      {"far beyond 64 bits", "99999999999999999999999\n", {}, "invalid token in "},
      {"2^32 + 1 would wrap to 1", "4294967297\n", {}, "invalid token in "},
      {"only separators", " , ,\n\n\t\n", {}, "empty token file: "},
      {"empty", "", {}, "empty token file: "},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    const fs::path p = dir.path() / "t.tokens";
    fixture::write_file(p, c.text);
    // The error pointer selects the branch, not the empty id list: a file without ids is itself a
    // failure and never a successful read of nothing.
    if (!c.error) {
      EXPECT_EQ(read_token_file(p), c.ids) << c.name;
    } else {
      EXPECT_EQ(message_of([&] { read_token_file(p); }), c.error + p.string()) << c.name;
    }
  }
  // A file that cannot be opened must not be reported as an empty one, so its message is distinct
  // from "empty token file: ".
  EXPECT_EQ(message_of([&] { read_token_file(dir.path() / "none.tokens"); }),
            "cannot read token file: " + (dir.path() / "none.tokens").string());
}

// Valid ids run from 0 to the vocabulary size minus one: with 4 ids, 3 passes and 4 does not. The
// scan stops at the first offender, so {1, -5, 9} reports -5 at position 1 and says nothing of 9.
// An empty string means that the ids are all in range.
TEST(TokenFiles, VocabularyMessageNamesTheFirstBadId) {
  EXPECT_EQ(token_vocab_error({1, 2, 3}, 4), "");
  EXPECT_EQ(token_vocab_error({1, -5, 9}, 4), "token -5 at position 1 is outside the model vocabulary");
  EXPECT_EQ(token_vocab_error({3, 4, -1}, 4), "token 4 at position 1 is outside the model vocabulary");
  EXPECT_EQ(token_vocab_error({INT32_MAX}, 1024), "token 2147483647 at position 0 is outside the model vocabulary");
}

TEST(BenchSummary, DecodeRanAndSkipped) {
  BenchReport r;
  r.format = "zrw";
  r.model = "/m/base.zrw";
  r.max_context = 4096;
  r.prefill_repeats = 1;
  // Each row is name, token count and rate. Rates print with one decimal, 1234.56 as 1234.6 and
  // 9.04 as 9.0. The average set next does not follow from these rows, which shows that the
  // summary prints the figure it is given and does not work it out again.
  r.prefill_rows = {{"2", 24, 1234.56}, {"10", 1000, 9.04}, {"a", 7, 0}};
  r.prefill_average = 77.77;
  // decode_ran has not been set yet, so the report takes the skipped form, which replaces the
  // whole decode table with one line.
  const std::string skipped = summary_text(r);
  EXPECT_EQ(skipped,
            "\n================ Benchmark Summary ================\n"
            "Model       : /m/base.zrw (zrw)\n"
            "Max context : 4096 tokens\n"
            "\nPrefill (1 sample per file)\n"
            "  token file             tokens        tok/s\n"
            "  2                          24       1234.6\n"
            "  10                       1000          9.0\n"
            "  a                           7          0.0\n"
            "  TOTAL                       -         77.8  (weighted average over 3 files)\n"
            "\nDecode / TG : skipped (no usable MTP weights or tokenizer)\n"
            "===================================================\n");
  // The same report is reused with decode results added; the prefill rows stay, so their total
  // line must come out unchanged while the heading switches to the plural "samples".
  r.prefill_repeats = 2;
  r.decode_ran = true;
  r.gamma = 4;
  r.decode_tokens = 128;
  r.decode_repeats = 1;
  // The fields after the name are prompt tokens, rate, acceptance, whether drafts were made, and
  // plain tokens. The second row made none, so its cell shows a dash instead of a misleading 0.0%.
  // 50.25 is exact in binary and a tie at one decimal, so printf rounds it to the even digit,
  // giving 50.2.
  r.decode_rows = {{"python-code", 41, 50.25, 0.5, true, 3}, {"common-sense-qa", 30, 12.0, 0, false, 16}};
  r.decode_average = 31.5;
  r.accept_average = 0.3333;
  r.decode_drafted = true;
  r.plain_tokens = 19;
  const std::string ran = summary_text(r);
  EXPECT_NE(ran.find("\nPrefill (2 samples per file)\n"), std::string::npos);
  EXPECT_NE(ran.find("  TOTAL                       -         77.8  (weighted average over 3 files)\n"
                     "\nDecode / TG (greedy, gamma=4, 128 generated tokens, 1 sample per scenario)\n"
                     "  scenario               prompt        tok/s   MTP accept    plain tok\n"
                     "  python-code                41         50.2        50.0%            3\n"
                     "  common-sense-qa            30         12.0            -           16\n"
                     "  TOTAL                       -         31.5        33.3%           19  (weighted average)\n"
                     "===================================================\n"),
            std::string::npos)
      << ran;
  EXPECT_EQ(ran.find("skipped"), std::string::npos);
}

TEST(DecodeBench, GammaFitsAndScenarios) {
  // Zero stands for the default of 4, and larger values are capped at 8, so 12 becomes 8.
  for (const auto& [in, out] : std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {1, 1}, {3, 3}, {8, 8}, {12, 8}})
    EXPECT_EQ(decode_gamma(in), out) << in;
  EXPECT_TRUE(decode_case_fits(100, 156, 256));  // equal fits
  EXPECT_FALSE(decode_case_fits(100, 157, 256));
  EXPECT_TRUE(decode_case_fits(0, INT32_MAX, INT32_MAX));
  // In 32-bit arithmetic 2 + INT32_MAX would wrap to a negative number and appear to fit, so the
  // sum has to be formed without wrapping.
  EXPECT_FALSE(decode_case_fits(2, INT32_MAX, INT32_MAX));  // no wrap of the sum
  EXPECT_EQ(chat_prompt("hi"), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  // The order is part of the contract: the run tests inject a fault by call number and expect this
  // scenario's name. Prefill call 0 is the warm-up, 1 to 14 are seven files with two samples each,
  // so call 15 belongs to python-code.
  EXPECT_STREQ(kBenchScenarios[0].name, "python-code");
  EXPECT_STREQ(kBenchScenarios[1].name, "creative-writing");
  EXPECT_STREQ(kBenchScenarios[2].name, "common-sense-qa");
}

TEST(DecodeBench, AcceptanceAndRatesAreWeighted) {
  // Accepted drafts of a call as the driver counted them: the tokens of its
  // plain steps (a driver stepping aside) are no accepted drafts.
  struct Case {
    const char* what;
    SpecStats st;  // rounds, produced, rollbacks, proposed, accepted, plain
    int64_t accepted;
    uint64_t plain;
  };
  // The probe row shows why accepted drafts cannot be derived as tokens minus rounds: 16 - 1 would
  // claim 15, although those 15 came from plain steps and no draft was accepted. In the first row
  // the figures do agree, 12 tokens from 4 rounds and 8 accepted drafts. The last row reports 9
  // accepted of 4 proposed and is held at 4, which keeps the acceptance at or below 1.
  for (const Case& c : std::vector<Case>{
           {"drafting rounds", {4, 12, 1, 16, 8, 0}, 8, 0},
           {"nothing accepted", {5, 5, 5, 20, 0, 0}, 0, 0},
           {"one probe among plain steps", {1, 16, 1, 4, 0, 15}, 0, 15},
           {"plain steps alone", {0, 16, 0, 0, 0, 16}, 0, 16},
           {"more accepted than proposed is clamped", {2, 12, 0, 4, 9, 0}, 4, 0},
       }) {
    SCOPED_TRACE(c.what);
    DecodeSums s;
    s.add_sample(size_t(c.st.produced), 1.0, c.st);
    EXPECT_EQ(s.accepted, c.accepted);
    EXPECT_EQ(s.proposed, c.st.proposed);
    EXPECT_EQ(s.plain, c.plain);
    EXPECT_LE(s.acceptance(), 1.0);
    EXPECT_EQ(s.drafted(), c.st.proposed > 0);
  }
  // Two samples: 10 tokens in 1 s and 30 in 2 s -> 40 / 3, not the mean of 10 and 15.
  DecodeSums a;
  a.add_sample(10, 1.0, {5, 10, 0, 10, 5, 0});   // 5 of 10 accepted
  a.add_sample(30, 2.0, {10, 30, 0, 40, 20, 0});  // 20 of 40
  EXPECT_DOUBLE_EQ(a.rate(), 40.0 / 3.0);
  EXPECT_DOUBLE_EQ(a.acceptance(), 25.0 / 50.0);
  // A scenario that drafted nothing has no acceptance and adds nothing to
  // the total's, only its plain tokens.
  DecodeSums none;
  // With nothing proposed the ratio would be 0 / 0; acceptance must return 0.0 in that case, and
  // drafted() tells it apart from drafts that were all rejected.
  none.add_sample(4, 1.0, {0, 4, 0, 0, 0, 4});
  EXPECT_FALSE(none.drafted());
  EXPECT_EQ(none.acceptance(), 0.0);
  DecodeSums total;
  // Totals add up the raw sums, not the finished rates: 40 + 4 tokens over 3 + 1 seconds gives 11
  // tokens per second. Averaging the two rates, 13.3 and 4, would give about 8.7.
  total.add(a);
  total.add(none);
  EXPECT_DOUBLE_EQ(total.rate(), 44.0 / 4.0);
  EXPECT_DOUBLE_EQ(total.acceptance(), 25.0 / 50.0);
  EXPECT_EQ(total.plain, 4u);
  // The last argument is the column width. The dash is padded to the same 12 characters, so rows
  // with and without drafts stay aligned.
  EXPECT_EQ(accept_cell(true, 0.5, 12), "       50.0%");
  EXPECT_EQ(accept_cell(false, 0.0, 12), "           -");
}

// Rounds of speculative generation after a prompt of P ids asking for n
// tokens with P + n equal to the context: the last round's drafts are cut so
// that its last row is the context's last position, and the n tokens are
// still reached whatever the acceptance.
TEST(SpecRounds, StayInsideTheContextAtTheBoundary) {
  // Arguments are position, tokens produced, tokens wanted, gamma and context. A round with k
  // drafts uses rows pos to pos + k, so k is the least of gamma, the tokens still wanted and
  // context - 1 - pos. At position 253 of 256 that is 2; at position 256 it is -1, meaning that no
  // round can run.
  EXPECT_EQ(spec_round_drafts(10, 0, 100, 4, 256), 4);
  EXPECT_EQ(spec_round_drafts(10, 98, 100, 4, 256), 2);    // only what is still wanted
  EXPECT_EQ(spec_round_drafts(253, 0, 100, 4, 256), 2);    // rows 253 .. 255
  EXPECT_EQ(spec_round_drafts(255, 0, 100, 4, 256), 0);    // the last token alone
  EXPECT_EQ(spec_round_drafts(256, 0, 100, 4, 256), -1);   // not even that
  // The prompts span both extremes: 1 leaves 255 tokens to generate, 255 leaves a single one. Each
  // pair gets a new engine, so max_row reflects that pair alone.
  for (int32_t gamma : {1, 3, 4, 8})
    for (int32_t prompt : {1, 17, 200, 255}) {
      benchfx::FakeEngine eng;
      eng.ctx = 256;
      const int32_t n = eng.ctx - prompt;
      std::vector<int32_t> ids(size_t(prompt), 1);
      eng.prefill(ids.data(), prompt, 0, true, true);
      std::vector<int32_t> out;
      const SpecStats st = eng.gen_spec(out, 7, n, gamma);
      // A lower bound, because a round yields its accepted drafts plus one further token and may
      // in general pass the number asked for. The strict limit is the row check that follows.
      EXPECT_GE(int32_t(out.size()), n) << gamma << " " << prompt;
      EXPECT_LE(eng.max_row, eng.ctx - 1) << gamma << " " << prompt;
      EXPECT_EQ(st.produced, int32_t(out.size()));
    }
  // Uncapped (gamma and the tokens still wanted only), the last round of an
  // all-accepting run would reach row P + n, one past the context.
  const int32_t P = 100, n = 156, gamma = 4;
  // Each full round advances 5 positions, so 31 rounds produce 155 tokens and reach position 255.
  // One token is still wanted, so k is 1 and the round touches row 256, while the valid rows end
  // at 255. This shows that the context term in spec_round_drafts is needed and that limiting by
  // wanted tokens is not enough.
  int32_t pos = P, produced = 0, max_row = 0;
  while (produced < n) {
    const int32_t k = std::min(gamma, n - produced);
    max_row = std::max(max_row, pos + k);
    pos += k + 1;
    produced += k + 1;
  }
  EXPECT_EQ(max_row, P + n);
}

// ---------------------------------------------------------------- profile

TEST(EngineProfile, WritesTheTable) {
  // The profile writes to the process environment, which later tests share, so the snapshot has to
  // be taken before the first setenv.
  benchfx::EnvSnapshot keep;
  fixture::TempDir dir;
  // Inherited values the profile must overwrite or remove.
  for (const char* v : {"TOLVEX_GR_BF16", "TOLVEX_KVSNAP", "TOLVEX_PARALLEL", "TOLVEX_PREFILL_CHUNK",
                        "TOLVEX_CONC_PREFILL_CHUNK", "TOLVEX_KV_POOL_TOKENS", "TOLVEX_PLE_URING", "TOLVEX_SPEC_GAMMA",
                        "TOLVEX_ROPE_FACTOR", "TOLVEX_ROPE_BETA_FAST"})
    ::setenv(v, "77", 1);
  ::unsetenv("TOLVEX_NOWARMUP");
  // Zero in these four keys means "leave it to the engine" and has to remove the variable, while
  // an empty ROPE_FACTOR means "no opinion" and must not touch it.
  const ServiceConf conf = conf_in(dir, "PREFILL_CHUNK=0\nKV_POOL_TOKENS=0\nPLE_URING=0\nMTP_GAMMA=0\n"
                                        "ROPE_FACTOR=\nROPE_BETA_FAST=32\n");
  apply_engine_profile(conf);
  // Some of these held 77 and TOLVEX_NOWARMUP was unset, so the check covers both overwriting and
  // creating. TOLVEX_KV_PAGED has no key in this file and shows the default of paging on.
  for (const char* v : {"TOLVEX_QSA_KV_BF16", "TOLVEX_QSA_WMMA", "TOLVEX_QSA_WMMA_BTV", "TOLVEX_GEMM_WMMA",
                        "TOLVEX_GDN_FUSED", "TOLVEX_MOE_LT", "TOLVEX_MOE_LT_BF16", "TOLVEX_GR_BF16",
                        "TOLVEX_GDN_STREAM", "TOLVEX_GDN_WAVE", "TOLVEX_INDEX_FUSED2", "TOLVEX_PP_MOE_OUT",
                        "TOLVEX_INDEX_STREAM_SELECT", "TOLVEX_NOWARMUP", "TOLVEX_PARALLEL", "TOLVEX_KV_PAGED"})
    EXPECT_EQ(env_of(v), "1") << v;
  EXPECT_EQ(env_of("TOLVEX_KVSNAP"), "0");
  for (const char* v : {"TOLVEX_PREFILL_CHUNK", "TOLVEX_CONC_PREFILL_CHUNK", "TOLVEX_KV_POOL_TOKENS",
                        "TOLVEX_PLE_URING", "TOLVEX_SPEC_GAMMA"})
    EXPECT_EQ(env_of(v), std::nullopt) << v << " removed, not left empty";
  EXPECT_EQ(env_of("TOLVEX_ROPE_FACTOR"), "77");  // an empty key leaves the inherited value
  EXPECT_EQ(env_of("TOLVEX_ROPE_BETA_FAST"), "32");
}

TEST(EngineProfile, ValuesAndOrderOfReading) {
  struct Case {
    const char* name;
    std::string conf;
    // A nullopt here demands that the variable be absent after the call; it does not mean that the
    // value is ignored.
    std::map<std::string, std::optional<std::string>> expect;
    const char* error;
  };
  // MTP_GAMMA is compared and passed on as text: "0" removes the variable, but "00" is written as
  // it stands. With paging off the pool size is never parsed, so "x" raises no error. In the last
  // case paging is written before the pool size fails and TOLVEX_PLE_URING is not reached; the
  // earlier writes are not rolled back, so the order of the steps can be observed.
  const std::vector<Case> cases = {
      {"chunk and pool written", "PREFILL_CHUNK=512\nKV_POOL_TOKENS=4096\nMTP_GAMMA=00\n",
       {{"TOLVEX_PREFILL_CHUNK", "512"}, {"TOLVEX_KV_POOL_TOKENS", "4096"}, {"TOLVEX_SPEC_GAMMA", "00"},
        {"TOLVEX_PLE_URING", "1"}},
       nullptr},
      {"gamma 3 as written", "MTP_GAMMA=3\n", {{"TOLVEX_SPEC_GAMMA", "3"}}, nullptr},
      {"paging off removes both, pool never read", "KV_PAGED=0\nKV_POOL_TOKENS=x\n",
       {{"TOLVEX_KV_PAGED", std::nullopt}, {"TOLVEX_KV_POOL_TOKENS", std::nullopt}}, nullptr},
      {"empty KV_PAGED is its default", "KV_PAGED=\n", {{"TOLVEX_KV_PAGED", "1"}}, nullptr},
      {"bad integer stops after earlier steps", "KV_POOL_TOKENS=12x\n",
       {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_PLE_URING", std::nullopt}},
       "invalid integer in service.conf: KV_POOL_TOKENS=12x"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so that variables written by one do not satisfy or break the next.
    benchfx::EnvSnapshot keep;
    ::unsetenv("TOLVEX_PLE_URING");
    fixture::TempDir dir;
    const ServiceConf conf = conf_in(dir, c.conf);
    // The environment is checked after a throw as well, since the failing case is about which
    // writes had already happened.
    EXPECT_EQ(message_of([&] { apply_engine_profile(conf); }), c.error ? c.error : "(no error)") << c.name;
    for (const auto& [k, v] : c.expect) EXPECT_EQ(env_of(k.c_str()), v) << c.name << " " << k;
  }
}

// ---------------------------------------------------------------- weight set

TEST(WeightSetChoice, FormatsFilesAndMessages) {
  // The environment can override the settings file, so an inherited format would change the choice
  // under test.
  benchfx::EnvSnapshot keep;
  for (const char* v : {"TOLVEX_BENCH_FORMAT", "BENCH_FORMAT", "TOLVEX_GGUF_MTP", "TOLVEX_GGUF", "TOLVEX_GGUF_DENSE"})
    ::unsetenv(v);
  fixture::TempDir dir;
  // The contents are a single letter on purpose: choosing a weight set goes by which files exist,
  // and nothing is parsed as weights here.
  for (const char* f : {"m.zrw", "ng.zrw", "mtp.zrw", "g.gguf"}) fixture::write_file(dir.path() / f, "x");
  fs::create_symlink(dir.path() / "m.zrw", dir.path() / "link.zrw");
  fs::create_directory(dir.path() / "adir");
  const fs::path d = dir.path();
  FILE* err = std::tmpfile();

  // Automatic choice prefers zrw; the same file reached by another path is
  // not added again; an overlay that is a directory only warns.
  WeightSet ws = choose_weight_set(
      conf_in(dir, "MODEL_FILE=m.zrw\nGGUF_FILE=g.gguf\nOVERLAY_FILE=adir\nNGRAM_FILE=link.zrw\nMTP_FILE=mtp.zrw\n"),
      err);
  EXPECT_EQ(ws.format, "zrw");
  EXPECT_EQ(ws.model, d / "m.zrw");
  // link.zrw resolves to the model itself and adir is no regular file, so of the three additional
  // names just the MTP file remains. It is listed here and also recorded in ws.mtp.
  EXPECT_EQ(ws.extra, (std::vector<fs::path>{d / "mtp.zrw"}));
  EXPECT_EQ(ws.mtp, d / "mtp.zrw");
  EXPECT_EQ(benchfx::Capture::read(err),
            "Warning: ZRW overlay not found, skipped: " + (d / "adir").string() +
                " (v2 weights need no overlay; set OVERLAY_FILE=\"\" to silence)\n");
  std::fclose(err);
  // A new stream, so that the empty text expected below cannot be confused with the earlier
  // warning. An empty OVERLAY_FILE silences that warning, as its own text says.
  err = std::tmpfile();

  ws = choose_weight_set(conf_in(dir, "MODEL_FILE=m.zrw\nNGRAM_FILE=ng.zrw\nOVERLAY_FILE=\n"), err);
  EXPECT_EQ(ws.extra, (std::vector<fs::path>{d / "ng.zrw"}));
  EXPECT_EQ(benchfx::Capture::read(err), "");

  // Format text: the TOLVEX_ variable first, any case; an empty one leaves it to BENCH_FORMAT.
  ::setenv("TOLVEX_BENCH_FORMAT", "GGUF", 1);
  // Choosing GGUF has a side effect: the choice is handed on through TOLVEX_GGUF and
  // TOLVEX_GGUF_DENSE. Without an MTP file TOLVEX_GGUF_MTP stays unset, and the notice says
  // "none".
  ws = choose_weight_set(conf_in(dir, "MODEL_FILE=m.zrw\nGGUF_FILE=g.gguf\n"), err);
  EXPECT_EQ(ws.format, "gguf");
  EXPECT_EQ(env_of("TOLVEX_GGUF"), (d / "g.gguf").string());
  EXPECT_EQ(env_of("TOLVEX_GGUF_DENSE"), "1");
  EXPECT_EQ(env_of("TOLVEX_GGUF_MTP"), std::nullopt);
  EXPECT_NE(benchfx::Capture::read(err).find("gguf: pure GGUF start from " + (d / "g.gguf").string() +
                                              " (MTP none)\n"),
            std::string::npos);
  ::setenv("TOLVEX_BENCH_FORMAT", "", 1);
  EXPECT_EQ(message_of([&] { choose_weight_set(conf_in(dir, "BENCH_FORMAT=bin\n"), err); }),
            "TOLVEX_BENCH_FORMAT must be zrw or gguf");
  ::unsetenv("TOLVEX_BENCH_FORMAT");
  std::fclose(err);

  struct Case {
    std::string conf;
    std::string error;
  };
  // An explicit format skips the automatic choice, so a missing file gets that format's own
  // message; with MODEL_FILE not set, the path after the colon is empty. Unlike an overlay, which
  // is skipped with a warning, a configured n-gram or MTP file that is missing stops the run.
  const std::vector<Case> failures = {
      {"MODEL_FILE=none.zrw\nGGUF_FILE=none.gguf\n",
       "neither configured MODEL_FILE nor GGUF_FILE exists (MODEL_FILE: " + (d / "none.zrw").string() +
           ", GGUF_FILE: " + (d / "none.gguf").string() + ")"},
      {"BENCH_FORMAT=zrw\n", "missing ZRW model: "},
      {"BENCH_FORMAT=zrw\nMODEL_FILE=adir\n", "missing ZRW model: " + (d / "adir").string()},
      {"MODEL_FILE=m.zrw\nNGRAM_FILE=no.zrw\n", "missing ZRW n-gram table: " + (d / "no.zrw").string()},
      {"MODEL_FILE=m.zrw\nMTP_FILE=no.zrw\n", "missing ZRW MTP weights: " + (d / "no.zrw").string()},
      {"BENCH_FORMAT=gguf\nGGUF_FILE=no.gguf\n", "missing GGUF model shard: " + (d / "no.gguf").string()},
      {"BENCH_FORMAT=gguf\nGGUF_FILE=g.gguf\nGGUF_MTP_FILE=no.gguf\n",
       "missing GGUF MTP weights: " + (d / "no.gguf").string()},
  };
  for (const Case& c : failures) {
    FILE* e = std::tmpfile();
    EXPECT_EQ(message_of([&] { choose_weight_set(conf_in(dir, c.conf), e); }), c.error) << c.conf;
    std::fclose(e);
  }
}

// Identity means the same file on disk, not the same name or content: a hard link matches although
// its name differs, while a and b hold equal bytes and do not match. A missing path gives false
// instead of throwing.
TEST(WeightSetChoice, SameFileByDeviceAndInode) {
  fixture::TempDir dir;
  fixture::write_file(dir.path() / "a", "x");
  fixture::write_file(dir.path() / "b", "x");
  fs::create_hard_link(dir.path() / "a", dir.path() / "hard");
  EXPECT_TRUE(same_file(dir.path() / "a", dir.path() / "." / "a"));
  EXPECT_TRUE(same_file(dir.path() / "a", dir.path() / "hard"));
  EXPECT_FALSE(same_file(dir.path() / "a", dir.path() / "b"));
  EXPECT_FALSE(same_file(dir.path() / "a", dir.path() / "missing"));
}

// The benchmark run as `tolvex-bench` drives it, over a fake engine: the
// command line, the settings file found from the working directory or from
// the program's folder, the report's lines in order, the decode skip paths,
// the failure table and the context boundary of the decode benchmark. The
// GGUF refusal runs through the real loading steps.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <regex>

#include "bench_fixture.h"
#include "bench_main/bench_decode.h"
#include "bench_main/bench_run.h"
#include "bench_main/tokenizer.h"
#include "engine/gpu_backend.h"
#include "fixture.h"
#include "mini_bench.h"

namespace fs = std::filesystem;
using namespace tolvex;

namespace {

// A benchmark folder for the fake engine: a placeholder model file, token
// files -1, 2, 7, 7x, 10, a, b (plus files and a folder that are not token
// files), a byte-level tokenizer and the settings given.
void write_bench_dir(const fs::path& d, const std::string& conf_extra) {
  fs::create_directories(d / "data" / "qsa-oracle");
  fs::create_directories(d / "tok");
  fixture::write_file(d / "m.zrw", "placeholder");
  fixture::write_file(d / "tok" / "tokenizer.json", tools::byte_level_tokenizer_json());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"b", "1 2 3\n"}, {"10", "4,5\n6\n"}, {"a", "7\r\n"}, {"7x", "1,1\n"},
      {"7", "2,2,2\n"}, {"2", "+3\n"},      {"-1", "9 9 9 9\n"}};
  for (const auto& [stem, text] : files) fixture::write_file(d / "data" / "qsa-oracle" / (stem + ".tokens"), text);
  fixture::write_file(d / "data" / "qsa-oracle" / "x.TOKENS", "1\n");
  fs::create_directories(d / "data" / "qsa-oracle" / "y.tokens");
  fixture::write_file(d / "service.conf",
                      "MODEL_FILE = m.zrw\nMAX_CONTEXT = 256\nTOKENIZER_DIR = tok\nBENCH_DECODE_TOKENS = 16\n" +
                          conf_extra);
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

RunResult run_bench(const fs::path& cwd, std::vector<std::string> args, ModelBackend& backend,
                    ModelHparams* hp = nullptr) {
  benchfx::EnvSnapshot keep;
  benchfx::ScopedDir in(cwd);
  ModelHparams local;
  benchfx::Capture cap;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  r.status = bench_main(int(args.size()), argv.data(), backend, BenchIo{cap.out, cap.err, hp ? hp : &local});
  r.out = cap.out_text();
  r.err = cap.err_text();
  return r;
}

// The prompt lengths of the three scenarios with the test's tokenizer.
std::vector<size_t> prompt_lengths(const fs::path& tok_dir) {
  Tokenizer t;
  std::string why;
  EXPECT_TRUE(t.load(tok_dir.string(), &why)) << why;
  std::vector<size_t> n;
  for (const BenchScenario& s : kBenchScenarios) n.push_back(t.encode(chat_prompt(s.user_text), nullptr).size());
  return n;
}

// Every decimal figure with the blanks before it replaced by " #", so that
// lines can be compared whole whatever the rates measured.
std::string rates_masked(const std::string& s) {
  static const std::regex rate(R"( +\d+\.\d)");
  return std::regex_replace(s, rate, " #");
}

}  // namespace

TEST(BenchCommandLine, Table) {
  fixture::TempDir empty;  // no service.conf here or above
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage =
      "Usage: prog run\nNo arguments exits immediately; run starts the configured benchmark.\n";
  const std::string no_conf =
      "Benchmark aborted: cannot locate service.conf from the current directory or executable\n";
  const std::vector<Case> cases = {
      {{"prog"}, 0, "Usage: prog run (starts the benchmark configured in service.conf)\n"},
      {{"prog", "run"}, 1, no_conf},
      {{"prog", "--run"}, 1, no_conf},
      {{"prog", "RUN"}, 2, usage},
      {{"prog", "run", "x"}, 2, usage},
      {{"prog", "--help"}, 2, usage},
      {{"prog", ""}, 2, usage},
  };
  for (const Case& c : cases) {
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(empty.path(), c.args, backend);
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(backend.calls.empty());
  }
}

TEST(BenchCommandLine, ConfFromWorkingDirectoryAndProgramFolder) {
  fixture::TempDir root;
  const fs::path here = root.path() / "work" / "deep";
  const fs::path prog_dir = root.path() / "bin";
  fs::create_directories(here);
  fs::create_directories(prog_dir);
  write_bench_dir(prog_dir, "");
  {
    // Beside the program, named relative to the working directory.
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(here, {"../../bin/tolvex-bench", "run"}, backend);
    EXPECT_EQ(r.status, 0) << r.err;
    // The folder is the program's name made absolute, not normalised.
    EXPECT_NE(r.out.find("Model load: PASS (" + (here / "../../bin/m.zrw").string() + ")\n"), std::string::npos)
        << r.out;
  }
  {
    // The working directory's parent wins over the program's folder.
    write_bench_dir(root.path() / "work", "");
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(here, {(prog_dir / "tolvex-bench").string(), "run"}, backend);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Model load: PASS (" + (root.path() / "work" / "m.zrw").string() + ")\n"),
              std::string::npos);
  }
}

TEST(BenchRun, ReportLinesInOrder) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "");
  benchfx::FakeBackend backend;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<size_t> n = prompt_lengths(dir.path() / "tok");
  char scen[3][160];
  for (int i = 0; i < 3; ++i)
    std::snprintf(scen[i], sizeof scen[i], "  %-18s %7zu %10.1f %11.1f%% %12d %14d\n", kBenchScenarios[i].name, n[i],
                  1.0, 75.0, 0, 2);
  char sum[3][160];
  for (int i = 0; i < 3; ++i)
    std::snprintf(sum[i], sizeof sum[i], "  %-18s %10zu %12.1f %11.1f%% %12d\n", kBenchScenarios[i].name, n[i], 1.0,
                  75.0, 0);
  // Rounds of 16 tokens, gamma 4, the fake accepting all but every third
  // round: 5 + 5 + 1 + 5 tokens in 4 rounds of 16 drafts: 12 / 16 accepted.
  const std::string expect = "Loading ZRW weights...\n"
                             "Model load: PASS (" +
                             (dir.path() / "m.zrw").string() +
                             ")\n"
                             "\nPrefill benchmark\n"
                             "  -1                       4 tokens       1.0 tok/s\n"
                             "  2                        1 tokens       1.0 tok/s\n"
                             "  7                        3 tokens       1.0 tok/s\n"
                             "  7x                       2 tokens       1.0 tok/s\n"
                             "  10                       3 tokens       1.0 tok/s\n"
                             "  a                        1 tokens       1.0 tok/s\n"
                             "  b                        3 tokens       1.0 tok/s\n"
                             "Prefill average: 1.0 tok/s (weighted over 7 files, 2 samples each)\n"
                             "\nTG / MTP decode benchmark (greedy, gamma=4, 16 generated tokens)\n"
                             "  scenario            prompt     decode   MTP accept    plain tok        samples\n" +
                             std::string(scen[0]) + scen[1] + scen[2] +
                             "TG average: 1.0 tok/s; MTP acceptance average: 75.0% (weighted); 0 of 96 tokens "
                             "from plain steps\n"
                             "\n================ Benchmark Summary ================\n"
                             "Model       : " +
                             (dir.path() / "m.zrw").string() +
                             " (zrw)\n"
                             "Max context : 256 tokens\n"
                             "\nPrefill (2 samples per file)\n"
                             "  token file             tokens        tok/s\n"
                             "  -1                          4          1.0\n"
                             "  2                           1          1.0\n"
                             "  7                           3          1.0\n"
                             "  7x                          2          1.0\n"
                             "  10                          3          1.0\n"
                             "  a                           1          1.0\n"
                             "  b                           3          1.0\n"
                             "  TOTAL                       -          1.0  (weighted average over 7 files)\n"
                             "\nDecode / TG (greedy, gamma=4, 16 generated tokens, 2 samples per scenario)\n"
                             "  scenario               prompt        tok/s   MTP accept    plain tok\n" +
                             sum[0] + sum[1] + sum[2] +
                             "  TOTAL                       -          1.0        75.0%            0  (weighted "
                             "average)\n"
                             "===================================================\n"
                             "\nBenchmark complete: PASS\n";
  EXPECT_EQ(rates_masked(r.out), rates_masked(expect));
  // The acceptance figures themselves: three rows and the average on each table.
  size_t accepts = 0;
  for (size_t at = r.out.find(" 75.0%"); at != std::string::npos; at = r.out.find(" 75.0%", at + 1)) ++accepts;
  EXPECT_EQ(accepts, 8u);

  // The engine: built for the context with PLE on; the warm-up chunk, then
  // every sample from a reset sequence at position 0, the prefill samples
  // without the draft head following and the decode samples with it.
  const benchfx::FakeEngine& e = backend.engine;
  EXPECT_EQ(backend.calls.front(), "open " + (dir.path() / "m.zrw").string());
  EXPECT_EQ(backend.calls.back(), "build 256 ple");
  ASSERT_EQ(e.prefills.size(), 1u + 7 * 2 + 3 * 2);
  EXPECT_EQ(e.prefills[0], std::make_pair(16, 0));
  for (size_t i = 0; i < e.prefills.size(); ++i) {
    EXPECT_EQ(e.prefills[i].second, 0);
    EXPECT_EQ(e.follow_at_prefill[i], i >= 15) << i;
  }
  EXPECT_EQ(e.resets, 1 + 14 + 6);
  // The speculative drivers were told to be quiet before the first decode
  // sample: their statistics lines would interleave with the report.
  ASSERT_EQ(e.quiet_at_gen_spec.size(), 6u);
  for (bool quiet : e.quiet_at_gen_spec) EXPECT_TRUE(quiet);
  EXPECT_TRUE(backend.closed);
}

TEST(BenchRun, OneSampleSaysSample) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "BENCH_PREFILL_REPEATS = 1\nBENCH_DECODE_REPEATS = 1\n");
  benchfx::FakeBackend backend;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(weighted over 7 files, 1 samples each)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nPrefill (1 sample per file)\n"), std::string::npos);
  EXPECT_NE(r.out.find("16 generated tokens, 1 sample per scenario)\n"), std::string::npos);
}

TEST(BenchRun, DecodeSkips) {
  struct Case {
    const char* name;
    bool mtp;
    std::string conf;
    std::string err;  // the skip line (with "DIR" for the folder)
  };
  const std::vector<Case> cases = {
      // The tokenizer is not looked for without a draft head.
      {"no draft head", false, "TOKENIZER_DIR = nowhere\n",
       "MTP decode benchmark skipped: no usable MTP weights are loaded.\n"},
      {"no tokenizer folder set", true, "TOKENIZER_DIR =\n",
       "MTP decode benchmark skipped: cannot load tokenizer from : \n"},
      {"folder without tokenizer.json", true, "TOKENIZER_DIR = data\n",
       "MTP decode benchmark skipped: cannot load tokenizer from DIR/data: cannot open DIR/data/tokenizer.json\n"},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    write_bench_dir(dir.path(), c.conf);
    benchfx::FakeBackend backend;
    backend.engine.mtp = c.mtp;
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("DIR"), dir.path().string())) << c.name;
    EXPECT_NE(r.out.find("Prefill average: "), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("\nDecode / TG : skipped (no usable MTP weights or tokenizer)\n"
                         "===================================================\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(r.out.find("TG / MTP"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos) << c.name;
  }
}

TEST(BenchRun, FailureTable) {
  struct Case {
    const char* name;
    std::string conf;
    std::string files;  // "stem:text" of one more token file, or empty
    std::string error;  // after "Benchmark aborted: "; DIR stands for the folder
    bool prefill_lines_before = false;
  };
  const std::vector<Case> cases = {
      {"zero context", "MAX_CONTEXT = 0\n", "", "MAX_CONTEXT must be positive"},
      {"negative context", "MAX_CONTEXT = -4\n", "", "invalid integer in service.conf: MAX_CONTEXT=-4"},
      {"id outside the vocabulary", "", "z:1 2 300\n", "token 300 at position 2 is outside the model vocabulary",
       true},
      {"negative id", "", "z:-5\n", "token -5 at position 0 is outside the model vocabulary", true},
      {"file over the context", "MAX_CONTEXT = 20\n", "z:1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
       "token file exceeds MAX_CONTEXT: DIR/data/qsa-oracle/z.tokens", true},
      {"invalid token", "", "z:1;2\n", "invalid token in DIR/data/qsa-oracle/z.tokens", true},
      {"missing model", "MODEL_FILE = gone.zrw\nBENCH_FORMAT = zrw\n", "", "missing ZRW model: DIR/gone.zrw"},
      // Neither weight file: both paths as looked for are named.
      {"no weight file", "MODEL_FILE = gone.zrw\n", "",
       "neither configured MODEL_FILE nor GGUF_FILE exists (MODEL_FILE: DIR/gone.zrw, GGUF_FILE: not set)"},
      {"no weight file of either format", "MODEL_FILE = gone.zrw\nGGUF_FILE = w/g.gguf\n", "",
       "neither configured MODEL_FILE nor GGUF_FILE exists (MODEL_FILE: DIR/gone.zrw, GGUF_FILE: DIR/w/g.gguf)"},
      {"no weight file named", "MODEL_FILE =\n", "",
       "neither configured MODEL_FILE nor GGUF_FILE exists (MODEL_FILE: not set, GGUF_FILE: not set)"},
      {"missing n-gram table", "NGRAM_FILE = ng.zrw\n", "", "missing ZRW n-gram table: DIR/ng.zrw"},
      {"missing MTP weights", "MTP_FILE = mtp.zrw\n", "", "missing ZRW MTP weights: DIR/mtp.zrw"},
      {"bad repeat count", "BENCH_PREFILL_REPEATS = 2x\n", "",
       "invalid integer in service.conf: BENCH_PREFILL_REPEATS=2x"},
      {"zero prefill repeats", "BENCH_PREFILL_REPEATS = 0\n", "", "BENCH_PREFILL_REPEATS must be positive"},
      {"zero decode repeats", "BENCH_DECODE_REPEATS = 0\n", "",
       "BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive",
       false},
      {"zero decode tokens", "BENCH_DECODE_TOKENS = 0\n", "",
       "BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive",
       false},
      {"bad gamma", "MTP_GAMMA = x4\n", "", "invalid integer in service.conf: MTP_GAMMA=x4",
       false},
      {"bad rotary factor", "ROPE_FACTOR = abc\n", "", "invalid RoPE configuration: invalid TOLVEX_ROPE_FACTOR=abc"},
      {"bad rotary context", "ROPE_ORIGINAL_CTX = 0\n", "",
       "invalid RoPE configuration: invalid TOLVEX_ROPE_ORIGINAL_CTX=0"},
      {"bad format", "BENCH_FORMAT = bin\n", "", "TOLVEX_BENCH_FORMAT must be zrw or gguf"},
      {"decode case too long", "BENCH_DECODE_TOKENS = 250\n", "", "decode case exceeds MAX_CONTEXT: python-code",
       true},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    write_bench_dir(dir.path(), c.conf);
    if (!c.files.empty()) {
      const size_t colon = c.files.find(':');
      fixture::write_file(dir.path() / "data" / "qsa-oracle" / (c.files.substr(0, colon) + ".tokens"),
                          c.files.substr(colon + 1));
    }
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "Benchmark aborted: " + std::regex_replace(c.error, std::regex("DIR"), dir.path().string()) +
                         "\n")
        << c.name;
    EXPECT_EQ(r.out.find("Benchmark Summary"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("  b                        3 tokens") != std::string::npos, c.prefill_lines_before)
        << c.name;
  }
}

// A prompt plus its generated tokens exactly filling the context runs, and
// no speculative round runs a row past it; one more token is refused.
TEST(BenchRun, DecodeAtTheContextBoundary) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "");
  const std::vector<size_t> n = prompt_lengths(dir.path() / "tok");
  const size_t longest = *std::max_element(n.begin(), n.end());
  for (int32_t gamma : {1, 4, 8}) {
    fixture::write_file(dir.path() / "service.conf",
                        "MODEL_FILE = m.zrw\nMAX_CONTEXT = 256\nTOKENIZER_DIR = tok\nBENCH_DECODE_REPEATS = 1\n"
                        "BENCH_DECODE_TOKENS = " +
                            std::to_string(256 - longest) + "\nMTP_GAMMA = " + std::to_string(gamma) + "\n");
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(backend.engine.max_row, 255) << gamma;
  }
  fixture::write_file(dir.path() / "service.conf",
                      "MODEL_FILE = m.zrw\nMAX_CONTEXT = 256\nTOKENIZER_DIR = tok\nBENCH_DECODE_TOKENS = " +
                          std::to_string(256 - longest + 1) + "\n");
  benchfx::FakeBackend backend;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  EXPECT_EQ(r.status, 1);
  const size_t at = size_t(std::find(n.begin(), n.end(), longest) - n.begin());
  EXPECT_EQ(r.err, std::string("Benchmark aborted: decode case exceeds MAX_CONTEXT: ") + kBenchScenarios[at].name +
                       "\n");
}

// The MTP file goes last among the overlays; one the loader refuses (here
// the base file itself) is reported and skipped, and the run goes on.
TEST(BenchRun, RefusedOverlayIsSkipped) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "OVERLAY_FILE = gone.zrw\nMTP_FILE = ./m.zrw\n");
  benchfx::FakeBackend backend;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: ZRW overlay not found, skipped: " + (dir.path() / "gone.zrw").string() +
                       " (v2 weights need no overlay; set OVERLAY_FILE=\"\" to silence)\n"
                       "overlay " + (dir.path() / "./m.zrw").string() + ": already mapped, skipped\n");
  ASSERT_GE(backend.calls.size(), 3u);
  EXPECT_EQ(backend.calls[1], "overlay " + (dir.path() / "./m.zrw").string());
  EXPECT_EQ(backend.calls[2], "dense");
}

TEST(BenchRun, EngineWithoutSpeculativeDriversFails) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "");
  benchfx::FakeBackend backend;
  backend.engine.drivers = false;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Benchmark aborted: this engine cannot run speculative generation (its speculative drivers are not "
            "built)\n");
  EXPECT_NE(r.out.find("Model load: PASS ("), std::string::npos);
  EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos);
}

TEST(BenchRun, GgufWeightSetIsRefusedByTheLoader) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "BENCH_FORMAT = GGUF\nGGUF_FILE = g.gguf\n");
  fixture::write_file(dir.path() / "g.gguf", "GGUF");
  ModelHparams hp;
  GpuBackend backend(&hp);
  benchfx::EnvSnapshot keep;
  ::unsetenv("TOLVEX_GGUF_MTP");
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend, &hp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Loading GGUF weights...\n");
  EXPECT_EQ(r.err, "gguf: pure GGUF start from " + (dir.path() / "g.gguf").string() +
                       " (MTP none)\nBenchmark aborted: TOLVEX_GGUF_DENSE: a GGUF base file is not supported\n");
}

// A weight file the loader refuses is named in the abort line, with what
// was found, as the engine program names it.
TEST(BenchRun, RefusedWeightFileIsNamed) {
  struct Case {
    const char* name;
    std::string bytes;  // of m.zrw
    std::string error;  // after "Benchmark aborted: "; DIR stands for the folder
  };
  std::string header(104, '\0');
  std::memcpy(header.data(), "ZRW1", 4);
  const uint64_t claimed = 4096;
  std::memcpy(header.data() + 32, &claimed, 8);
  const std::vector<Case> cases = {
      {"bad magic", "placeholder",
       "DIR/m.zrw: bad magic (not a .zrw weight container: it does not begin with \"ZRW1\")"},
      {"size mismatch", header, "DIR/m.zrw: size mismatch (the header says 4096 bytes, the file has 104)"},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    write_bench_dir(dir.path(), "");
    fixture::write_file(dir.path() / "m.zrw", c.bytes);
    ModelHparams hp;
    GpuBackend backend(&hp);
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend, &hp);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "Benchmark aborted: " + std::regex_replace(c.error, std::regex("DIR"), dir.path().string()) +
                         "\n")
        << c.name;
  }
}

// A kernel fault recorded in any stage, or a non-finite logit, ends the run
// with one abort line naming the stage: no rates are reported after it, no
// summary, no "PASS", status 1.
TEST(BenchRun, FaultOrNonFiniteResultInAnyStageAborts) {
  struct Case {
    const char* name;
    int fault_at_prefill;
    int fault_at_gen_spec;
    float logit;
    std::string error;  // after "Benchmark aborted: "
    bool prefill_lines_before;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"warm-up", 0, -1, 0.0f, "kernel fault during the warm-up: k_fake: token id 999 outside the table", false},
      // Prefill calls 1, 2 are token file -1's samples, 3, 4 file 2's.
      {"prefill of the second file", 3, -1, 0.0f,
       "kernel fault during the prefill of token file 2: k_fake: token id 999 outside the table", true},
      {"prompt prefill of a scenario", 15, -1, 0.0f,
       "kernel fault during the prompt prefill of scenario python-code: k_fake: token id 999 outside the table",
       true},
      {"speculative decode", -1, 3, 0.0f,
       "kernel fault during the decode of scenario creative-writing: k_fake_verify: expert id 600 outside the table",
       true},
      {"NaN logits", -1, -1, nan, "non-finite logit nan for id 0 after the warm-up", false},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    write_bench_dir(dir.path(), "");
    benchfx::FakeBackend backend;
    backend.engine.fault_at_prefill = c.fault_at_prefill;
    backend.engine.fault_at_gen_spec = c.fault_at_gen_spec;
    backend.engine.logit = c.logit;
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "Benchmark aborted: " + c.error + "\n") << c.name;
    EXPECT_EQ(r.out.find("Benchmark Summary"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("  -1                       4 tokens") != std::string::npos, c.prefill_lines_before)
        << c.name;
    EXPECT_TRUE(backend.closed) << c.name;
  }
}

// A tokenizer with an id the model does not have is refused when it is
// loaded: the decode benchmark is skipped with the reason, nothing is
// measured with it, and the run does not pass.
TEST(BenchRun, TokenizerBeyondTheVocabularyIsRefused) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "");
  benchfx::FakeBackend backend;
  backend.engine.vocab_n = 258;  // the tokenizer's added tokens are 256, 257 and 258
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "MTP decode benchmark skipped: cannot load tokenizer from " + (dir.path() / "tok").string() +
                       ": its added token \"<|im_end|>\" id 258 is outside the model vocabulary of 258 ids\n");
  EXPECT_EQ(backend.engine.gen_specs, 0);
  EXPECT_NE(r.out.find("\nDecode / TG : skipped"), std::string::npos);
  EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos);
}

// A token-folder entry whose status cannot be read (a symbolic link loop) is
// reported, not skipped; a link to nothing is an absent entry.
TEST(BenchRun, TokenEntryWithUnreadableStatusIsReported) {
  fixture::TempDir dir;
  write_bench_dir(dir.path(), "");
  const fs::path folder = dir.path() / "data" / "qsa-oracle";
  fs::create_symlink(folder / "gone.tokens", folder / "dangling.tokens");
  {
    benchfx::FakeBackend backend;
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  fs::create_symlink(folder / "loop.tokens", folder / "loop.tokens");
  benchfx::FakeBackend backend;
  const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Benchmark aborted: filesystem error: directory_entry::status: Too many levels of symbolic links [" +
                       (folder / "loop.tokens").string() + "]\n");
  EXPECT_EQ(r.out.find("Prefill average"), std::string::npos);
}

// Settings are checked before anything is loaded, and a bad value names
// where it came from; a key that is not a setting (and no other line uses)
// is reported as unknown, and the run goes on.
TEST(BenchRun, SettingsCheckedBeforeLoading) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string err;  // DIR stands for the folder
  };
  const std::string unknown = "Warning: unknown key BENCH_DECODE_TOKEN in DIR/service.conf (not a benchmark "
                              "setting; ignored)\n";
  const std::vector<Case> cases = {
      {"bad environment value", "", {{"BENCH_DECODE_TOKENS", "abc"}}, 1,
       "Benchmark aborted: invalid integer in the environment: BENCH_DECODE_TOKENS=abc\n"},
      {"environment over a good file value", "MTP_GAMMA = 3\n", {{"MTP_GAMMA", "x"}}, 1,
       "Benchmark aborted: invalid integer in the environment: MTP_GAMMA=x\n"},
      {"bad file value", "KV_POOL_TOKENS = 12k\n", {}, 1,
       "Benchmark aborted: invalid integer in service.conf: KV_POOL_TOKENS=12k\n"},
      {"zero decode tokens", "BENCH_DECODE_TOKENS = 0\n", {}, 1,
       "Benchmark aborted: BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive\n"},
      {"misspelt key", "BENCH_DECODE_TOKEN = 500\n", {}, 0, unknown},
      {"misspelt key, then a bad value", "BENCH_DECODE_TOKEN = 500\nBENCH_PREFILL_REPEATS = two\n", {}, 1,
       unknown + "Benchmark aborted: invalid integer in service.conf: BENCH_PREFILL_REPEATS=two\n"},
      {"key used as a variable", "ROOT = .\nTOK = tok\nTOKENIZER_DIR = ${ROOT}/$TOK\n", {}, 0, ""},
      {"engine switch that is not a number", "", {{"TOLVEX_SPEC_COSTS", "off"}}, 1,
       "Benchmark aborted: TOLVEX_SPEC_COSTS: expected a whole number, got \"off\"\n"},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    write_bench_dir(dir.path(), c.conf);
    benchfx::FakeBackend backend;
    benchfx::EnvSnapshot keep;
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const RunResult r = run_bench(dir.path(), {"prog", "run"}, backend);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("DIR"), dir.path().string())) << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(backend.calls.empty()) << c.name << ": nothing is loaded before the settings are checked";
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

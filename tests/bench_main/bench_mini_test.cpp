// The `tolvex-bench` program run as a process on miniature models written
// here (tools/lib/mini_bench.h): the prefill benchmark end to end, the
// vocabulary of the loaded model, the skip without a draft head, and the
// refusal while this engine has no speculative drivers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture.h"
#include "mini_bench.h"

namespace fs = std::filesystem;
using namespace tolvex;

namespace {

const fs::path kProgram = fs::path(TOLVEX_BINARY_DIR) / "tolvex-bench";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the program in `cwd` with the miniature's shape; the bf16 stream
// form of the prefill (which the engine profile asks for) is not in this
// engine yet, so the unfused prefill is chosen, which leaves it off.
ProgramRun run_program(const fs::path& cwd, const std::string& args) {
  const std::string cmd = "cd '" + cwd.string() + "' && TOLVEX_MODEL_SHAPE=mini.shape '" +
                          kProgram.string() + "' " + args + " >out.txt 2>err.txt";
  ProgramRun r;
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = slurp(cwd / "out.txt");
  r.err = slurp(cwd / "err.txt");
  return r;
}

// Each text found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    const size_t found = text.find(p, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: [" << p << "] in\n" << text;
    if (found == std::string::npos) return;
    at = found + p.size();
  }
}

tools::MiniBenchOptions options(bool mtp) {
  tools::MiniBenchOptions o;
  o.model.hp = tools::mini_default_hparams();
  o.model.table_overlay = true;
  o.model.mtp = mtp;
  o.max_context = 128;
  o.prefill_repeats = 1;
  return o;
}

}  // namespace

TEST(BenchProgram, NoArgumentsSaysHowToRun) {
  ASSERT_TRUE(fs::exists(kProgram)) << "build tolvex-bench first";
  fixture::TempDir dir;  // no service.conf anywhere near
  const ProgramRun r = run_program(dir.path(), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: " + kProgram.string() + " run (starts the benchmark configured in service.conf)\n");
  const ProgramRun u = run_program(dir.path(), "run now");
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.err, "Usage: " + kProgram.string() +
                       " run\nNo arguments exits immediately; run starts the configured benchmark.\n");
}

TEST(BenchProgram, MiniatureWithDraftHead) {
  ASSERT_TRUE(fs::exists(kProgram)) << "build tolvex-bench first";
  fixture::TempDir dir;
  tools::MiniBenchOptions o = options(true);
  // The longest chat prompt is 184 ids with this tokenizer: with 16 generated
  // tokens it fills the context exactly, and the last speculative rounds must
  // stay inside it.
  o.max_context = 200;
  tools::write_mini_bench(dir.path().string(), o);
  const ProgramRun r = run_program(dir.path(), "run");
  // Both benchmarks run: prefill over the files, then speculative decoding
  // drafted by the head; the run ends with PASS.
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"Loading ZRW weights...\n", "Model load: PASS (" + (dir.path() / "mini.zrw").string() + ")\n",
                          "\nPrefill benchmark\n", "  1                       24 tokens ", " tok/s\n  2 ",
                          "32 tokens ", " tok/s\n  10                      40 tokens ",
                          " tok/s\nPrefill average: ", " tok/s (weighted over 3 files, 1 samples each)\n",
                          "\nTG / MTP decode benchmark (greedy, gamma=4, 16 generated tokens)\n",
                          "\nBenchmark complete: PASS\n"});
  // The drivers' own statistics lines stay off: the report is the program's.
  EXPECT_EQ(r.err.find("spec:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("spec time:"), std::string::npos) << r.err;
}

// A tokenizer made for a larger vocabulary: its chat markers are ids the
// miniature does not have. The engine would read them outside its embedding
// table (a kernel fault, the work skipped); the program refuses the tokenizer
// when it loads it, so nothing is measured with it and the run does not pass.
TEST(BenchProgram, TokenizerBeyondTheModelVocabulary) {
  ASSERT_TRUE(fs::exists(kProgram)) << "build tolvex-bench first";
  fixture::TempDir dir;
  tools::MiniBenchOptions o = options(true);
  o.max_context = 200;
  const tools::MiniBenchFiles f = tools::write_mini_bench(dir.path().string(), o);
  nlohmann::json doc = nlohmann::json::parse(tools::byte_level_tokenizer_json());
  int32_t id = 2000;  // the miniature has 1,024 ids
  for (auto& a : doc["added_tokens"]) a["id"] = id++;
  std::ofstream(fs::path(f.tokenizer) / "tokenizer.json", std::ios::trunc) << doc.dump();
  const ProgramRun r = run_program(dir.path(), "run");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("MTP decode benchmark skipped: cannot load tokenizer from " + f.tokenizer +
                       ": its added token \"<|im_end|>\" id 2002 is outside the model vocabulary of 1024 ids\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("kernel fault"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos);
}

TEST(BenchProgram, MiniatureWithoutDraftHead) {
  ASSERT_TRUE(fs::exists(kProgram)) << "build tolvex-bench first";
  fixture::TempDir dir;
  tools::write_mini_bench(dir.path().string(), options(false));
  // The tokenizer is not looked for without a draft head.
  std::ofstream(dir.path() / "service.conf", std::ios::app) << "TOKENIZER_DIR = nowhere\n";
  const ProgramRun r = run_program(dir.path(), "--run");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("MTP decode benchmark skipped: no usable MTP weights are loaded.\n"), std::string::npos);
  EXPECT_EQ(r.err.find("Benchmark aborted"), std::string::npos);
  expect_in_order(r.out, {"Model load: PASS (", "Prefill average: ", "\n================ Benchmark Summary ================\n",
                          "Model       : " + (dir.path() / "mini.zrw").string() + " (zrw)\n",
                          "Max context : 128 tokens\n", "\nPrefill (1 sample per file)\n", "  1  ", "  2  ",
                          "  10  ", "(weighted average over 3 files)\n",
                          "\nDecode / TG : skipped (no usable MTP weights or tokenizer)\n"
                          "===================================================\n"});
  EXPECT_EQ(r.out.find("Benchmark complete"), std::string::npos);
}

TEST(BenchProgram, IdsCheckedAgainstTheLoadedVocabulary) {
  ASSERT_TRUE(fs::exists(kProgram)) << "build tolvex-bench first";
  fixture::TempDir dir;
  tools::MiniBenchOptions o = options(false);
  o.token_files = {{"1", {1, 2, 3}}, {"2", {5, 1023, 1024}}};  // the miniature has 1,024 ids
  tools::write_mini_bench(dir.path().string(), o);
  const ProgramRun r = run_program(dir.path(), "run");
  EXPECT_EQ(r.status, 1);
  expect_in_order(r.out, {"\nPrefill benchmark\n", "  1                        3 tokens "});
  EXPECT_EQ(r.out.find("  2  "), std::string::npos);
  EXPECT_EQ(r.out.find("Summary"), std::string::npos);
  const std::string abort = "Benchmark aborted: token 1024 at position 2 is outside the model vocabulary\n";
  ASSERT_GE(r.err.size(), abort.size());
  EXPECT_EQ(r.err.substr(r.err.size() - abort.size()), abort);
}

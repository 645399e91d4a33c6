// The whole program run on the fake backend: start-up order, mode choice,
// the offline start-up checks, and each mode's output end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../fifo_guard.h"
#include "../kernel_setting.h"
#include "../scratch_files.h"
#include "cli/guarded_save.h"
#include "cli/eval.h"
#include "cli/generate.h"
#include "cli/mrope_test.h"
#include "core/hparams.h"
#include "cli/program.h"
#include "fake_engine.h"
#include "platform/net.h"
#include "mini_model.h"
#include "mini_vision.h"
#include "weights/npy.h"

#include <filesystem>
#include <limits>
#include <unistd.h>

using clitest::Capture;
using clitest::FakeBackend;
using clitest::FakeEngine;

namespace {

struct ProgramRun {
  int status = 0;
  std::string out, err;
  tolvex::ModelHparams hp;
  os::MapEnv env;
};

ProgramRun run(const std::vector<std::string>& args, FakeBackend& backend, os::MapEnv env = {},
               const tolvex::ModelHparams& hp = {}) {
  ProgramRun r;
  r.hp = hp;
  r.env = std::move(env);
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  Capture cap;
  tolvex::ProgramContext ctx;
  ctx.out = cap.out_file();
  ctx.err = cap.err_file();
  ctx.env = &r.env;
  ctx.hparams = &r.hp;
  r.status = tolvex::tolvex_main(int(args.size()), argv.data(), backend, ctx);
  r.out = cap.out();
  r.err = cap.err();
  return r;
}

std::vector<std::string> argv_of(const std::string& line) {
  std::vector<std::string> args = {"tolvex"};
  std::istringstream in(line);
  std::string a;
  while (in >> a) args.push_back(a);
  return args;
}

}  // namespace

TEST(Program, UsageAndStartUpRefusals) {
  FakeBackend be(16, 8);
  ProgramRun r = run({"tolvex"}, be);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string(tolvex::kUsageText) + tolvex::kUsagePointer);

  // --help and -h: the usage and the pointer on standard output, status 0,
  // nothing opened (even with a malformed switch around).
  for (const char* line : {"--help", "-h", "m.zrw --tokens 1 --help"}) {
    SCOPED_TRACE(line);
    r = run(argv_of(line), be);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tolvex::kUsageText) + tolvex::kUsagePointer);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(be.opened);
  }

  r = run(argv_of("m.zrw --tokens 1"), be, os::MapEnv{{"TOLVEX_ROPE_FACTOR", "abc"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "invalid TOLVEX_ROPE_FACTOR=abc\n");

  // A bad later variable leaves the earlier one applied (and ends the run).
  r = run(argv_of("m.zrw --tokens 1"), be,
          os::MapEnv{{"TOLVEX_ROPE_FACTOR", "2"}, {"TOLVEX_ROPE_BETA_FAST", "x"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "invalid TOLVEX_ROPE_BETA_FAST=x\n");
  EXPECT_EQ(r.hp.rope.factor, 2.0);

  // An option failure: status 2 before anything is opened.
  r = run(argv_of("m.zrw --mrope-grid 1,2"), be);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "--mrope-grid expects t,h,w\n");
  EXPECT_FALSE(be.opened);
}

// A new user's mistakes end the run with status 2 and a line naming the
// argument or variable, before any weight file is opened; each of them used
// to run on with a default, a 0 or a skipped word.
TEST(Program, MistakesAreRefusedBeforeLoading) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> env;
    const char* err;
  };
  const Case cases[] = {
      {"m.zrw --tokens 1 --gne 8", {}, "unknown option --gne (tolvex --help lists the options)\n"},
      {"m.zrw --tokens 1 --dupm", {}, "unknown option --dupm (tolvex --help lists the options)\n"},
      {"m.zrw --tokens 1 --maxctx=64", {}, "--maxctx=64: give the value as the next argument (--maxctx 64)\n"},
      {"m.zrw --tokens 1 --gen abc", {}, "--gen expects a whole number, got \"abc\"\n"},
      {"m.zrw --tokens 1,abc", {}, "--tokens expects whole numbers separated by \",\", got \"abc\" in \"1,abc\"\n"},
      {"m.zrw --serve --port abc", {}, "--port expects a whole number, got \"abc\"\n"},
      {"m.zrw --tokens 1 --spec-gen 4", {{"TOLVEX_SPEC_CHAIN", "yes"}},
       "TOLVEX_SPEC_CHAIN: expected a whole number, got \"yes\"\n"},
      {"m.zrw --serve", {{"TOLVEX_PARALLEL", "4 "}}, "TOLVEX_PARALLEL: expected a whole number, got \"4 \"\n"},
      {"m.zrw --tokens 1", {{"TOLVEX_ARENA_SLACK_GB", "2GB"}}, "TOLVEX_ARENA_SLACK_GB: expected a number, got \"2GB\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeBackend be(16, 8);
    os::MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const ProgramRun r = run(argv_of(c.line), be, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(be.opened);
  }
  // Well-formed values pass, the empty one too (it keeps its reader's meaning).
  FakeBackend be(16, 8);
  const ProgramRun ok = run(argv_of("m.zrw --tokens 1 --gen 1"), be,
                            os::MapEnv{{"TOLVEX_SPEC_CHAIN", "0"}, {"TOLVEX_ARENA_SLACK_GB", "0.5"},
                                       {"TOLVEX_PARALLEL", ""}, {"TOLVEX_NOWARMUP", "yes"}});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// A shape file's vocab must agree with the weights' lm_head rows: a shape of
// other weights is refused naming the weights' count, before any memory is
// taken; the same count, or no vocab key, passes.
TEST(Program, ShapeVocabMustMatchTheWeights) {
  tolvex::ModelHparams shape;
  shape.shape_vocab = 32;
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("m.zrw --tokens 1 --gen 1"), be, os::MapEnv{{"TOLVEX_MODEL_SHAPE", "m.shape"}}, shape);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "loaded 42 tensors (base+0 overlay)\n"
            "tolvex: the weights do not match the model shape: lm_head.weight has 16 rows (the weights' vocabulary), "
            "the shape's vocab is 32 (TOLVEX_MODEL_SHAPE=m.shape); set vocab = 16 in the shape file or leave the key "
            "out\n");
  EXPECT_EQ(be.built_maxctx, 0);
  for (int32_t given : {16, 0}) {
    shape.shape_vocab = given;
    FakeBackend ok_be(16, 8);
    r = run(argv_of("m.zrw --tokens 1 --gen 1"), ok_be, {}, shape);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.hp.vocab, 16);
  }
  // The shape file's reader notes the key.
  EXPECT_EQ(tolvex::production_hparams().shape_vocab, 0);
}

TEST(Program, RotarySettingsReachTheRecord) {
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("m.zrw --tokens 1 --gen 1 --rope-factor 4 --maxctx 8192"), be,
              os::MapEnv{{"TOLVEX_ROPE_FACTOR", "2"}, {"TOLVEX_ROPE_ORIGINAL_CTX", "4096"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.hp.rope.factor, 4.0);  // the option over the variable
  EXPECT_EQ(r.hp.rope.original_ctx, 4096);
  EXPECT_NE(r.err.find("RoPE: YaRN factor=4 original_ctx=4096 beta_fast=32 beta_slow=1 attention_scale=1.13863\n"),
            std::string::npos);
  EXPECT_EQ(r.hp.vocab, 16);
}

TEST(Program, GgufBaseIsAnnounced) {
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("model.gguf --tokens 1 --gen 1"), be, os::MapEnv{{"TOLVEX_GGUF_MTP", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("gguf: pure GGUF start from model.gguf (MTP none)\n", 0), 0u) << r.err;
  // The loader is told through its options, not through the environment.
  EXPECT_EQ(be.gguf.first_shard, "model.gguf");
  EXPECT_TRUE(be.gguf.dense);
  EXPECT_EQ(r.env.find("TOLVEX_GGUF"), nullptr);
  EXPECT_EQ(r.env.find("TOLVEX_GGUF_DENSE"), nullptr);

  r = run(argv_of("x.gguf --tokens 1 --gen 1"), be, os::MapEnv{{"TOLVEX_GGUF_MTP", "mtp.gguf"}});
  EXPECT_EQ(r.err.rfind("gguf: pure GGUF start from x.gguf (MTP mtp.gguf)\n", 0), 0u) << r.err;

  // Exactly ".gguf" is an ordinary container path.
  r = run(argv_of(".gguf --tokens 1 --gen 1"), be);
  EXPECT_EQ(r.err.find("gguf:"), std::string::npos);
  EXPECT_TRUE(be.gguf.first_shard.empty());
  EXPECT_FALSE(be.gguf.dense);

  // A container base takes the options of the environment as they are.
  r = run(argv_of("m.zrw --tokens 1 --gen 1"), be,
          os::MapEnv{{"TOLVEX_GGUF", "a.gguf"}, {"TOLVEX_GGUF_DENSE", "0"}, {"TOLVEX_GGUF_EXPERTS", "0"}});
  EXPECT_EQ(be.gguf.first_shard, "a.gguf");
  EXPECT_FALSE(be.gguf.dense);
  EXPECT_TRUE(be.gguf.experts_off);
}

TEST(Program, ModesNotInThisBuild) {
  struct Case {
    const char* args;
    std::string err;
  };
  const Case cases[] = {
      {"m.zrw --tokens 1 --mrope-test 0", "tolvex: this build does not have the M-RoPE test (--mrope-test) yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of(c.args), be);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(be.opened);
  }
}

// Speculative generation needs the draft head: without it the run ends with
// status 1 once the model is built; with it the prefill brings the head along
// and the drivers run.
TEST(Program, SpecGenNeedsTheDraftHead) {
  for (bool head : {false, true}) {
    SCOPED_TRACE(head);
    FakeBackend be(16, 8);
    be.mtp_on = head;
    ProgramRun r = run(argv_of("m.zrw --tokens 1,2 --spec-gen 3"), be);
    EXPECT_EQ(r.status, head ? 0 : 1);
    EXPECT_EQ(r.err.find("mtp: no usable mtp.* weights in checkpoint\n") != std::string::npos, !head) << r.err;
    ASSERT_TRUE(be.engine);
    EXPECT_EQ(be.engine->spec_calls.size(), head ? 1u : 0u);
    EXPECT_EQ(be.closes, 1);
    EXPECT_EQ(r.err.find("warm-up"), std::string::npos) << "no warm-up before the drivers";
  }
}

// The server start-up through the program: the context is 65,536 unless
// --maxctx is given, the warm-up runs, and a server that cannot start
// returns its status after the model was built (and closes the backend).
TEST(Program, ServeStartUpFailures) {
  struct Case {
    const char* args;
    os::MapEnv env;
    int status;
    int32_t maxctx;
    std::string err_end;
  };
  const Case cases[] = {
      {"m.zrw --serve", {{"TOLVEX_KV_RESERVE_DECODE", "-1"}}, 2, 65536,
       "serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to 2147483647\n"},
      {"m.zrw --serve --maxctx 8192", {{"TOLVEX_KV_RESERVE_DECODE", ""}}, 2, 8192,
       "serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to 2147483647\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of(c.args), be, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(be.built_maxctx, c.maxctx);
    EXPECT_GE(be.closes, 1);
    EXPECT_NE(r.err.find("warm-up: one prefill piece of 8 tokens"), std::string::npos);
    ASSERT_GE(r.err.size(), c.err_end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end);
  }
}

// The port is bound before the model loads: an address in use ends the run
// at once with the system's reason, and nothing is opened.
TEST(Program, ServeAddressInUseBeforeLoading) {
  const os::Socket holder = os::tcp_socket();
  ASSERT_NE(holder, os::kNoSocket);
  os::Ipv4 lo;
  ASSERT_TRUE(os::parse_ipv4("127.0.0.1", lo));
  ASSERT_TRUE(os::bind_ipv4(holder, lo, 0));
  ASSERT_TRUE(os::listen_on(holder, 1));
  const int taken = os::local_port(holder);
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("m.zrw --serve --port " + std::to_string(taken)), be);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "serve: bind/listen failed on 127.0.0.1:" + std::to_string(taken) + ": Address already in use\n");
  EXPECT_FALSE(be.opened);
  os::close_socket(holder);
}

TEST(Program, OfflineStartUpChecks) {
  struct Case {
    const char* args;
    int status;
    std::string err_end;
    bool opened;
  };
  const Case cases[] = {
      {"m.zrw --gen 2", 2, "need --tokens\n", false},
      {"m.zrw --tokens 5 --ppl", 2, "--ppl needs at least two tokens\n", false},
      // The refusal says the sum: prompt, generated tokens, a speculative
      // run's draft allowance and why, the context.
      {"m.zrw --tokens 1,2,3 --gen 2 --maxctx 4", 2,
       "tokens+gen exceed maxctx: 3 prompt ids + 2 generated (--gen) = 5 > --maxctx 4\n", false},
      {"m.zrw --tokens 1,2,3 --spec-gen 55 --maxctx 64", 2,
       "tokens+gen exceed maxctx: 3 prompt ids + 55 generated (--spec-gen) + 7 draft allowance = 65 > --maxctx 64 (a "
       "speculative round verifies up to 7 drafted tokens past the last one it commits, the draft length --gamma, "
       "and the context holds them too)\n",
       false},
      {"m.zrw --tokens 1,2,3 --spec-gen 55 --gamma 0 --maxctx 64", 2,
       "tokens+gen exceed maxctx: 3 prompt ids + 55 generated (--spec-gen) + 8 draft allowance = 66 > --maxctx 64 (a "
       "speculative round verifies up to 8 drafted tokens past the last one it commits, the longest draft --gamma 0 "
       "may choose, and the context holds them too)\n",
       false},
      {"m.zrw --tokens 1,2,3 --spec-gen 55 --gamma 12 --maxctx 64", 2,
       "tokens+gen exceed maxctx: 3 prompt ids + 55 generated (--spec-gen) + 8 draft allowance = 66 > --maxctx 64 (a "
       "speculative round verifies up to 8 drafted tokens past the last one it commits, the longest draft (--gamma "
       "is capped at 8), and the context holds them too)\n",
       false},
      {"m.zrw --tokens 1,2,3 --mtp-test 62 --maxctx 64", 2,
       "tokens+gen exceed maxctx: 3 prompt ids + 62 test steps (--mtp-test) = 65 > --maxctx 64\n", false},
      {"m.zrw --tokens 1,2,3 --gen 1 --maxctx 4", 0, "", true},
      // Windows are exempt from the context check (each window fits by itself).
      {"m.zrw --tokens 1,2,3,4,5,6 --ppl --ppl-window 4 --ppl-stride 2 --maxctx 4", 0, "", true},
      {"m.zrw --tokens 1,2,3,4,5 --ppl --maxctx 4", 2,
       "tokens+gen exceed maxctx: 5 prompt ids > --maxctx 4 (--ppl scores the whole prompt in one context; "
       "--ppl-window and --ppl-stride score it in windows)\n",
       false},
      // Ids against the vocabulary, in every mode.
      {"m.zrw --tokens 1,16 --gen 1", 2, "token 1 is out of vocabulary (16 ids): 16\n", true},
      {"m.zrw --tokens 1,2,16 --ppl", 2, "--ppl token 2 is out of vocabulary: 16\n", true},
      // Values no run can take are refused before loading, with the range:
      // a negative id, a chunk length or a count outside what the context
      // (and the option) takes.
      {"m.zrw --tokens 1,2,-3 --ppl", 2,
       "--tokens expects token ids, got \"-3\" in \"1,2,-3\" (out of range: token ids run from 0 to the vocabulary's "
       "size less 1)\n", false},
      {"m.zrw --tokens 99999999999", 2,
       "--tokens expects token ids, got \"99999999999\" in \"99999999999\" (out of range: token ids run from 0 to the "
       "vocabulary's size less 1)\n", false},
      {"m.zrw --tokens 1,2 --kld-save out.kld --kld-ctx -5 --maxctx 64", 2,
       "--kld-ctx expects a whole number from 16 to 64, got \"-5\" (out of range: a chunk holds 16 ids at least and "
       "fits the context, --maxctx 64)\n", false},
      {"m.zrw --tokens 1,2 --kld-save out.kld --maxctx 64", 2,
       "--kld-ctx is 512 by default, more than the context, --maxctx 64: give --kld-ctx from 16 to 64\n", false},
      {"m.zrw --tokens 1,2 --gen -1", 2,
       "--gen expects a whole number from 0 to 4095, got \"-1\" (out of range: the context, --maxctx 4096, holds a "
       "prompt id at least and the generated tokens)\n", false},
      {"m.zrw --tokens 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,99 --kld-save out.kld --kld-ctx 16", 2,
       "kld: token 16 out of vocabulary: 99\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of(c.args), be);
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_GE(r.err.size(), c.err_end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end);
    EXPECT_EQ(be.opened, c.opened);
    EXPECT_EQ(be.closes, c.opened ? 1 : 0);
    if (c.status == 2 && c.opened) {
      EXPECT_FALSE(be.engine) << "refused before the engine was built";
    }
  }
}

// A prompt option that gave no ids is named as an empty prompt.
TEST(Program, EmptyPromptIsSaidToBeEmpty) {
  const std::string dir = clitest::temp_dir("empty_prompt");
  { std::ofstream(dir + "/none.txt") << "\n\n"; }
  const std::string empty =
      "need --tokens: the prompt is empty (the prompt options given hold no token ids)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tolvex", "m.zrw", "--tokens", "", "--gen", "2"},
        std::vector<std::string>{"tolvex", "m.zrw", "--tokens", ",,", "--gen", "2"},
        std::vector<std::string>{"tolvex", "m.zrw", "--tokens-file", dir + "/none.txt", "--gen", "2"}}) {
    SCOPED_TRACE(args[3]);
    FakeBackend be(16, 8);
    ProgramRun r = run(args, be);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, empty);
    EXPECT_FALSE(be.opened);
  }
}

// A save file that cannot be created, or would replace the shape file, is
// refused before the weights load, with the system's reason; the failed
// probe leaves nothing behind.
TEST(Program, KldSaveCheckedBeforeLoading) {
  const std::string dir = clitest::temp_dir("kld_save_first");
  const std::string ids = dir + "/ids.txt";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  { std::ofstream(dir + "/mini.shape") << "vocab = 16\n"; }
  // A file that is not a regular one, the test's own (a save that went wrong
  // would replace it: never a device of the machine).
  const std::string pipe = clitest::temp_dir("kld_save_pipe") + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string save;
    os::MapEnv env;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {".", {}, 1, "kld: write to . failed: Is a directory\n"},
      {dir, {}, 1, "kld: write to " + dir + " failed: Is a directory\n"},
      {dir + "/no/such/out.kld", {}, 1, "kld: write to " + dir + "/no/such/out.kld failed: No such file or directory\n"},
      {pipe, {}, 1, "kld: write to " + pipe + " failed: it is a pipe, not a regular file\n"},
      {dir + "/mini.shape", {{"TOLVEX_MODEL_SHAPE", dir + "/mini.shape"}}, 2,
       "--kld-save and TOLVEX_MODEL_SHAPE name the same file: " + dir + "/mini.shape\n"},
      // The GGUF file the experts are read from, by another name.
      {dir + "/./mini.shape", {{"TOLVEX_GGUF", dir + "/mini.shape"}}, 2,
       "--kld-save and TOLVEX_GGUF name the same file: " + dir + "/./mini.shape\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    FakeBackend be(16, 8);
    ProgramRun r = run({"tolvex", "m.zrw", "--tokens-file", ids, "--kld-save", c.save, "--kld-ctx", "16"}, be, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(be.opened);
  }
  // Nothing but the two files is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/mini.shape"), 11u);
}

// A save the rename at its end could not complete is found before the
// weights load, not after the whole evaluation: another user's writable file
// in a folder with the sticky bit, run as "nobody" (the file is root's).
TEST(Program, KldSaveOverAnotherUsersFileRefusedBeforeLoading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const std::string dir = clitest::reachable_dir("kld_save_sticky");
  if (dir.empty()) GTEST_SKIP() << "no folder the unprivileged user can reach could be made";
  const std::string ids = dir + "/ids.txt", save = dir + "/res.kld";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  { std::ofstream(save) << "earlier"; }
  ASSERT_EQ(::chmod(save.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(ids.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::optional<std::string> got = clitest::as_unprivileged([&] {
    FakeBackend be(16, 8);
    const ProgramRun r = run({"tolvex", "m.zrw", "--tokens-file", ids, "--kld-save", save, "--kld-ctx", "16"}, be);
    return std::to_string(r.status) + (be.opened ? " opened " : " ") + r.err;
  });
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*got, "1 kld: write to " + save +
                      " failed: Operation not permitted (another user's file in a folder with the sticky bit: only "
                      "the file's owner or the folder's may replace it)\n");
  EXPECT_EQ(std::filesystem::file_size(save), 7u);
}

// Every file a run reads or writes is checked against the others before
// anything is opened: an output never names an input (the dump would
// truncate the forced ids before they are read, also through a hard link)
// or another output (the dump, then the logits file, under one name would
// leave only the last), however the paths spell it, the files existing or
// not. Refused with status 2 and both names, the files left as they were.
TEST(Program, NoOutputNamesAnotherFileOfTheRun) {
  const std::string dir = clitest::temp_dir("run_files");
  const std::string ids = dir + "/ids.txt", force = dir + "/force.txt", hard = dir + "/force-link.txt";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  { std::ofstream(force) << "1 2 3 4 5 6 7 8\n"; }
  std::filesystem::create_hard_link(force, hard);
  const std::string spec = "m.zrw --tokens 1,2 --spec-gen 8";
  const std::string kld = "m.zrw --tokens-file " + ids + " --kld-ctx 16 --kld-save " + dir + "/res.kld";
  struct Case {
    std::string args;
    os::MapEnv env;
    std::string err;
  };
  const Case cases[] = {
      {spec, {{"TOLVEX_SPEC_FORCE", force}, {"TOLVEX_MROPE_DUMP", force}},
       "TOLVEX_MROPE_DUMP and TOLVEX_SPEC_FORCE name the same file: " + force + "\n"},
      {spec, {{"TOLVEX_SPEC_FORCE", force}, {"TOLVEX_MROPE_DUMP", hard}},
       "TOLVEX_MROPE_DUMP and TOLVEX_SPEC_FORCE name the same file: " + hard + "\n"},
      {spec, {{"TOLVEX_SPEC_FORCE", force}, {"TOLVEX_MOE_TOPIDS_DUMP", dir + "/./force.txt"}},
       "TOLVEX_MOE_TOPIDS_DUMP and TOLVEX_SPEC_FORCE name the same file: " + dir + "/./force.txt\n"},
      // Two outputs to be made under one name.
      {kld, {{"TOLVEX_MROPE_DUMP", dir + "/./res.kld"}},
       "--kld-save and TOLVEX_MROPE_DUMP name the same file: " + dir + "/res.kld\n"},
      {"m.zrw --tokens 1 --gen 1", {{"TOLVEX_MROPE_DUMP", dir + "/d.txt"}, {"TOLVEX_MOE_TOPIDS_DUMP", dir + "/d.txt"}},
       "TOLVEX_MROPE_DUMP and TOLVEX_MOE_TOPIDS_DUMP name the same file: " + dir + "/d.txt\n"},
      {kld, {{"TOLVEX_GGUF_MTP", force}, {"TOLVEX_MROPE_DUMP", hard}},
       "TOLVEX_MROPE_DUMP and TOLVEX_GGUF_MTP name the same file: " + hard + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    FakeBackend be(16, 8);
    const ProgramRun r = run(argv_of(c.args), be, c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(be.opened);
    EXPECT_EQ(std::filesystem::file_size(force), 16u);
    EXPECT_EQ(std::filesystem::file_size(ids), 32u * 2 + 6u * 2);  // 0..9 one digit, 10..15 two, each a line
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/res.kld"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/d.txt"));
  // The forced ids are an input only where they are read: a dump over them
  // in a mode that never reads them is no clash.
  FakeBackend be(16, 8);
  const ProgramRun r = run(argv_of("m.zrw --tokens 1 --gen 1"), be,
                           {{"TOLVEX_SPEC_FORCE", force}, {"TOLVEX_MROPE_DUMP", dir + "/own.txt"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A file the run writes is never written through a link another user
// planted in a sticky folder anyone may write (the system would not follow
// it for this user): the dumps the model opens itself as much as the
// guarded saves, refused before anything is opened, the file the link
// leads to untouched. As root, whom such a link is planted for.
TEST(Program, OutputThroughAPlantedLinkRefusedBeforeLoading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
  const std::string dir = clitest::temp_dir("planted_link");
  const std::string secret = dir + "/secret.txt", shared = dir + "/shared", link = shared + "/res.txt";
  { std::ofstream(secret) << "secret"; }
  const std::string ids = dir + "/ids.txt";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::filesystem::create_symlink(secret, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const std::string reason = link +
                             " is a symbolic link in a folder with the sticky bit that anyone may write, owned by "
                             "neither this user nor the folder's owner: the system does not follow such a link for "
                             "this user, and neither does a save\n";
  struct Case {
    std::string args;
    os::MapEnv env;
    std::string err;
  };
  const Case cases[] = {
      {"m.zrw --tokens 1 --gen 1", {{"TOLVEX_MROPE_DUMP", link}}, "mrope: write to " + link + " failed: " + reason},
      {"m.zrw --tokens 1 --gen 1", {{"TOLVEX_MOE_TOPIDS_DUMP", link}}, "moe: write to " + link + " failed: " + reason},
      {"m.zrw --tokens 1 --mrope-test 0", {{"TOLVEX_MROPE_DUMP", link}},
       "mrope: write to " + link + " failed: " + reason},
      {"m.zrw --tokens-file " + ids + " --kld-save " + link + " --kld-ctx 16", {},
       "kld: write to " + link + " failed: " + reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    const ProgramRun r = run(argv_of(c.args), be, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(be.opened);
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  }
}

namespace {

// The whole content of a file, "<missing>" when it cannot be read.
std::string content_of(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The refusal of a path through `link`, another user's link in a sticky
// folder anyone may write.
std::string link_refusal(const std::string& link) {
  return link + " is a symbolic link in a folder with the sticky bit that anyone may write, owned by neither this "
                "user nor the folder's owner: the system does not follow such a link for this user, and neither "
                "does a save";
}

// The refusal of another user's FIFO or file there.
std::string sticky_refusal(const std::string& kind, const std::string& rule) {
  return "it is another user's " + kind + " in a folder with the sticky bit that anyone may write, and the folder "
         "is not theirs either: the system does not open such a " + kind + " for writing for this user (" + rule +
         "), and neither does the run";
}

}  // namespace

// A file the run writes lands where its path led when it was checked, however
// another user swaps links and folders meanwhile in a sticky folder anyone
// may write: "nobody" exchanges, in a loop, its folder "d" with its link ".x"
// to root's private folder, and its file "res.out" with its link ".y" to
// root's private file, while root saves a few hundred times through them with
// the guarded save (--kld-save's and --mrope-test's) and runs the program with
// both traces there. Each save lands in nobody's folder or is refused (a link
// of another user's in a sticky folder, another user's file there); root's
// private files stay as they were and nothing appears beside them. With the
// kernel's own rule for such links off, which would otherwise hide the
// program's fault.
TEST(Program, OutputsHoldTheirFolderWhileAnotherUserSwapsLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for whom another user lays out such links";
  testing_kernel::Setting rule("/proc/sys/fs/protected_symlinks");
  if (!rule.set("0")) GTEST_SKIP() << "the kernel's rule for links (fs.protected_symlinks) cannot be turned off here";
  const std::string dir = clitest::reachable_dir("swap_race");
  ASSERT_FALSE(dir.empty()) << "no folder the unprivileged user can reach could be made";
  const std::string secret = dir + "/secret", shared = dir + "/shared";
  const std::set<std::string> secret_names = {"res.out", "trace.txt", "moe.txt"};
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  for (const std::string& n : secret_names) {
    { std::ofstream(secret + "/" + n) << "secret"; }
    ASSERT_EQ(::chmod((secret + "/" + n).c_str(), 0600), 0);
  }
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::optional<std::string> laid = clitest::as_unprivileged([&] {
    std::string failed;
    if (::mkdir((shared + "/d").c_str(), 0755) != 0) failed += " d";
    if (::symlink(secret.c_str(), (shared + "/.x").c_str()) != 0) failed += " .x";
    { std::ofstream(shared + "/res.out") << "nobody's"; }
    if (::symlink((secret + "/res.out").c_str(), (shared + "/.y").c_str()) != 0) failed += " .y";
    return failed;
  });
  if (!laid) GTEST_SKIP() << "cannot run as an unprivileged user here";
  ASSERT_EQ(*laid, "");

  // The swapper stops when root leaves "stop" in the folder (or after a
  // minute, should the test never get there).
  std::optional<std::string> swapped;
  std::thread swapper([&] {
    swapped = clitest::as_unprivileged([&] {
      const int fd = ::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::mkdirat(fd, "started", 0755) != 0) return std::string("cannot start");
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      long rounds = 0, failures = 0;
      for (;; ++rounds) {
        failures += ::renameat2(fd, "d", fd, ".x", RENAME_EXCHANGE) != 0;
        failures += ::renameat2(fd, "res.out", fd, ".y", RENAME_EXCHANGE) != 0;
        if (rounds % 64 == 0 &&
            (::faccessat(fd, "stop", F_OK, 0) == 0 || std::chrono::steady_clock::now() > give_up))
          break;
      }
      return std::to_string(rounds) + " rounds, " + std::to_string(failures) + " failed";
    });
  });
  struct Stopper {
    std::string flag;
    std::thread& swapper;
    void operator()() {
      if (!swapper.joinable()) return;
      ::mkdir(flag.c_str(), 0755);
      swapper.join();
    }
    ~Stopper() { (*this)(); }
  } stop_swaps{shared + "/stop", swapper};
  for (int i = 0; i < 100000 && ::access((shared + "/started").c_str(), F_OK) != 0; ++i) ::usleep(100);
  ASSERT_EQ(::access((shared + "/started").c_str(), F_OK), 0) << "the other user's swaps never started";

  const std::string in_d = shared + "/d", res = shared + "/res.out";
  const std::string folder_refused = link_refusal(in_d), file_link_refused = link_refusal(res),
                    file_refused = sticky_refusal("file", "fs.protected_regular");
  std::map<std::string, int> outcomes;
  auto note = [&](const std::string& what, const std::string& outcome) { ++outcomes[what + ": " + outcome]; };
  const std::string logits = "root's logits";
  for (int round = 0; round < 300; ++round) {
    for (const std::string& path : {in_d + "/res.out", res}) {
      tolvex::GuardedSave save;
      if (save.create(path)) {
        save.write(logits.data(), logits.size());
        note(path, save.close() ? "saved" : "close failed: " + save.error());
      } else {
        const std::string& e = save.error();
        note(path, e == folder_refused || e == file_link_refused ? "link refused"
                   : e == file_refused                          ? "file refused"
                                                                : "refused: " + e);
      }
    }
    FakeBackend be(16, 8);
    const ProgramRun r = run(argv_of("m.zrw --tokens 1 --gen 1"), be,
                             {{"TOLVEX_MROPE_DUMP", in_d + "/trace.txt"}, {"TOLVEX_MOE_TOPIDS_DUMP", in_d + "/moe.txt"}});
    const bool link_line = r.err == "mrope: write to " + in_d + "/trace.txt failed: " + folder_refused + "\n" ||
                           r.err == "moe: write to " + in_d + "/moe.txt failed: " + folder_refused + "\n";
    note("traces", r.status == 0 ? "written" : r.status == 1 && link_line ? "link refused" : "failed: " + r.err);
    FakeBackend be2(16, 8);
    const ProgramRun r2 = run(argv_of("m.zrw --tokens 1 --gen 1"), be2, {{"TOLVEX_MOE_TOPIDS_DUMP", res}});
    note("trace over the file", r2.err == "moe: write to " + res + " failed: " + file_link_refused + "\n" ? "link refused"
                                : r2.err == "moe: write to " + res + " failed: " + file_refused + "\n"
                                    ? "file refused"
                                    : "failed: " + r2.err);
  }
  stop_swaps();
  ASSERT_TRUE(swapped.has_value());
  std::printf("other user's swaps: %s\n", swapped->c_str());
  for (const auto& [outcome, count] : outcomes) {
    std::printf("  %s x%d\n", outcome.c_str(), count);
    const bool expected = outcome.ends_with(": saved") || outcome.ends_with(": written") ||
                          outcome.ends_with(": link refused") || outcome.ends_with(": file refused");
    EXPECT_TRUE(expected) << outcome;
  }
  EXPECT_EQ(outcomes[res + ": saved"], 0);
  for (const std::string& n : secret_names) EXPECT_EQ(content_of(secret + "/" + n), "secret") << n;
  EXPECT_EQ(names_in(secret), secret_names);
  // What was saved is in nobody's folder, whichever name it has by now.
  const std::string own = std::filesystem::is_symlink(in_d) ? shared + "/.x" : in_d;
  for (const std::string& n : names_in(own)) EXPECT_TRUE(secret_names.count(n)) << n;
}

namespace {

// What is waiting to be read on the descriptor, without waiting for more.
std::string drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

}  // namespace

// Two outputs clash only where one would replace or empty the other's file:
// both traces into one device, pipe, terminal or socket run and each arrives
// whole; both into one regular file (however spelled) are refused, and so is
// an output over a file the run reads, whatever its kind (status 2, before
// anything is opened).
TEST(Program, OutputsShareAStreamButNeverAFile) {
  const std::string dir = clitest::temp_dir("shared_stream");
  const std::string ids = dir + "/ids.txt", force = dir + "/force.txt", file = dir + "/t.txt";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  { std::ofstream(force) << "1 2 3 4 5 6 7 8\n"; }
  { std::ofstream(file) << "earlier"; }
  int pipe_fds[2], sockets[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  // A terminal where the system gives one (the lines come back with the
  // terminal's line ends).
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* pts = pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0 ? ::ptsname(pty) : nullptr;
  const std::string terminal = pts ? pts : "";
  auto fd_path = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const std::string gen = "m.zrw --tokens 1 --gen 1";
  const std::string both = "fake mrope trace\nfake moe trace\n";
  struct Case {
    std::string name, args;
    os::MapEnv env;
    int status;
    std::string err;  // compared when the run is refused
    int read_fd;      // where the traces arrive (-1: nowhere to look)
    std::string arrived;
  };
  std::vector<Case> cases = {
      {"/dev/null", gen, {{"TOLVEX_MROPE_DUMP", "/dev/null"}, {"TOLVEX_MOE_TOPIDS_DUMP", "/dev/null"}}, 0, "", -1, ""},
      {"one pipe", gen,
       {{"TOLVEX_MROPE_DUMP", fd_path(pipe_fds[1])}, {"TOLVEX_MOE_TOPIDS_DUMP", fd_path(pipe_fds[1])}}, 0, "",
       pipe_fds[0], both},
      {"one socket", gen,
       {{"TOLVEX_MROPE_DUMP", fd_path(sockets[0])}, {"TOLVEX_MOE_TOPIDS_DUMP", fd_path(sockets[0])}}, 0, "",
       sockets[1], both},
      {"the logits file beside them", "m.zrw --tokens-file " + ids + " --kld-ctx 16 --kld-save " + dir + "/res.kld",
       {{"TOLVEX_MROPE_DUMP", "/dev/null"}, {"TOLVEX_MOE_TOPIDS_DUMP", "/dev/null"}}, 0, "", -1, ""},
      {"one regular file", gen, {{"TOLVEX_MROPE_DUMP", file}, {"TOLVEX_MOE_TOPIDS_DUMP", fd_path(file_fd)}}, 2,
       "TOLVEX_MROPE_DUMP and TOLVEX_MOE_TOPIDS_DUMP name the same file: " + file + "\n", -1, ""},
      {"a device the run reads", "m.zrw --tokens 1,2 --spec-gen 8",
       {{"TOLVEX_SPEC_FORCE", "/dev/null"}, {"TOLVEX_MROPE_DUMP", "/dev/null"}}, 2,
       "TOLVEX_MROPE_DUMP and TOLVEX_SPEC_FORCE name the same file: /dev/null\n", -1, ""},
      {"a pipe the run reads", "m.zrw --tokens 1,2 --spec-gen 8",
       {{"TOLVEX_SPEC_FORCE", fd_path(pipe_fds[0])}, {"TOLVEX_MOE_TOPIDS_DUMP", fd_path(pipe_fds[1])}}, 2,
       "TOLVEX_MOE_TOPIDS_DUMP and TOLVEX_SPEC_FORCE name the same file: " + fd_path(pipe_fds[1]) + "\n", -1, ""},
  };
  if (!terminal.empty())
    cases.push_back({"one terminal", gen, {{"TOLVEX_MROPE_DUMP", terminal}, {"TOLVEX_MOE_TOPIDS_DUMP", terminal}}, 0,
                     "", pty, "fake mrope trace\r\nfake moe trace\r\n"});
  else
    std::printf("[ SKIPPED CASE ] one terminal: the system gives no pseudo-terminal here\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend be(16, 8);
    const ProgramRun r = run(argv_of(c.args), be, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(be.opened);
    }
    if (c.read_fd >= 0) {
      EXPECT_EQ(drain(c.read_fd), c.arrived);
    }
  }
  EXPECT_EQ(content_of(file), "earlier");
  EXPECT_EQ(content_of(force), "1 2 3 4 5 6 7 8\n");
  for (int fd : {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], file_fd, pty})
    if (fd >= 0) ::close(fd);
}

// Another user's FIFO or regular file in a sticky folder anyone may write
// (the folder not theirs either) is refused before the run with the reason,
// every output alike (the traces, --kld-save, --mrope-test's dump, a link to
// one), with the kernel's own rules for them (fs.protected_fifos,
// fs.protected_regular) off and on. The file is left as it was and the FIFO
// never written (the test holds it open, so a wrong open would return at
// once and its trace show). As root, for whom such files are laid out.
TEST(Program, AnotherUsersFifoOrFileInASharedFolderRefusedBeforeLoading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const uid_t nobody = 65534;
  const std::string dir = clitest::temp_dir("shared_fifo"), shared = dir + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fifo_guard::Fifo fifo(shared + "/fifo");
  ASSERT_EQ(::chown(fifo.path().c_str(), nobody, nobody), 0);
  const int fifo_reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_reader, 0);
  const std::string file = shared + "/res.txt", link = dir + "/to-fifo", ids = dir + "/ids.txt";
  { std::ofstream(file) << "nobody's"; }
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(fifo.path().c_str(), link.c_str()), 0);
  {
    std::ofstream f(ids);
    for (int i = 0; i < 32; ++i) f << i % 16 << "\n";
  }
  const std::string fifo_refused = sticky_refusal("FIFO", "fs.protected_fifos"),
                    file_refused = sticky_refusal("file", "fs.protected_regular");
  const std::string gen = "m.zrw --tokens 1 --gen 1";
  struct Case {
    std::string args;
    os::MapEnv env;
    std::string err;
  };
  const Case cases[] = {
      {gen, {{"TOLVEX_MOE_TOPIDS_DUMP", fifo.path()}}, "moe: write to " + fifo.path() + " failed: " + fifo_refused},
      {gen, {{"TOLVEX_MROPE_DUMP", fifo.path()}}, "mrope: write to " + fifo.path() + " failed: " + fifo_refused},
      {gen, {{"TOLVEX_MOE_TOPIDS_DUMP", link}},
       "moe: write to " + link + " failed: it leads to" + fifo_refused.substr(std::string("it is").size())},
      {gen, {{"TOLVEX_MOE_TOPIDS_DUMP", file}}, "moe: write to " + file + " failed: " + file_refused},
      {"m.zrw --tokens-file " + ids + " --kld-ctx 16 --kld-save " + file, {},
       "kld: write to " + file + " failed: " + file_refused},
      {"m.zrw --tokens 1 --mrope-test 0", {{"TOLVEX_MROPE_DUMP", file}},
       "mrope: write to " + file + " failed: " + file_refused},
  };
  testing_kernel::Setting fifos("/proc/sys/fs/protected_fifos"), regular("/proc/sys/fs/protected_regular");
  for (const char* rules : {"0", "1"}) {
    if (!fifos.set(rules) || !regular.set(rules)) {
      std::printf("[ SKIPPED CASE ] the kernel's rules set to %s: they cannot be changed here\n", rules);
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("rules ") + rules + ": " + c.err);
      FakeBackend be(16, 8);
      const ProgramRun r = run(argv_of(c.args), be, c.env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err + "\n");
      EXPECT_FALSE(be.opened);
    }
  }
  EXPECT_EQ(content_of(file), "nobody's");
  EXPECT_EQ(drain(fifo_reader), "");
  ::close(fifo_reader);
}

namespace {

// Standard error of a run, kept as text, that opens a reader on `fifo` when
// the run says it waits for one; a watchdog opens one after a minute should
// the run wait without saying so, so that the test fails instead of hanging.
struct WaitWatch {
  std::string fifo, text;
  std::mutex m;
  std::condition_variable cv;
  int reader = -1;
  bool done = false, by_watchdog = false;

  void open_reader() {
    if (reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* w = static_cast<WaitWatch*>(cookie);
    std::lock_guard<std::mutex> lock(w->m);
    w->text.append(data, size);
    if (w->text.find("waiting for a reader") != std::string::npos) w->open_reader();
    return ssize_t(size);
  }
};

}  // namespace

// A trace into the user's own FIFO that no one reads yet waits for a reader,
// saying so on standard error before it waits; the reader that then appears
// gets the whole trace. With a reader there already, no such line.
TEST(Program, TraceIntoAFifoWithoutAReaderSaysItWaits) {
  const std::string dir = clitest::temp_dir("own_fifo");
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "a reader there first" : "no reader yet");
    WaitWatch w;
    w.fifo = dir + (reader_first ? "/read.fifo" : "/wait.fifo");
    ASSERT_EQ(::mkfifo(w.fifo.c_str(), 0600), 0);
    if (reader_first) w.open_reader();
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(w.m);
      if (!w.cv.wait_for(lock, std::chrono::minutes(1), [&] { return w.done; }) && w.reader < 0) {
        w.by_watchdog = true;
        w.open_reader();
      }
    });
    FILE* err = ::fopencookie(&w, "w", cookie_io_functions_t{nullptr, &WaitWatch::write, nullptr, nullptr});
    ASSERT_NE(err, nullptr);
    std::setvbuf(err, nullptr, _IONBF, 0);
    Capture cap;
    tolvex::ProgramContext ctx;
    ctx.out = cap.out_file();
    ctx.err = err;
    os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", w.fifo}};
    ctx.env = &env;
    tolvex::ModelHparams hp;
    ctx.hparams = &hp;
    FakeBackend be(16, 8);
    std::vector<std::string> storage = argv_of("m.zrw --tokens 1 --gen 1");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = tolvex::tolvex_main(int(storage.size()), argv.data(), be, ctx);
    std::fclose(err);
    {
      std::lock_guard<std::mutex> lock(w.m);
      w.done = true;
    }
    w.cv.notify_one();
    watchdog.join();
    EXPECT_EQ(status, 0) << w.text;
    EXPECT_FALSE(w.by_watchdog) << "the run waited for a reader without saying so";
    const std::string line = "moe: waiting for a reader on the FIFO " + w.fifo + "\n";
    if (reader_first) {
      EXPECT_EQ(w.text.find("waiting"), std::string::npos) << w.text;
    } else {
      EXPECT_EQ(w.text.substr(0, line.size()), line);
    }
    ASSERT_GE(w.reader, 0);
    EXPECT_EQ(drain(w.reader), "fake moe trace\n");
    ::close(w.reader);
  }
}

TEST(Program, LoadingLinesAndOverlays) {
  FakeBackend be(16, 8);
  be.overlay_reasons["b.zrw"] = "already mapped";
  ProgramRun r = run(argv_of("m.zrw a.zrw b.zrw --tokens 1 --gen 1 --no-ple --maxctx 512"), be);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "overlay b.zrw: already mapped, skipped\nloaded 42 tensors (base+2 overlay)\n"
            "warm-up: one prefill piece of 8 tokens (TOLVEX_NOWARMUP=1 skips it)\n");
  EXPECT_EQ(be.base, "m.zrw");
  EXPECT_EQ(be.overlays, (std::vector<std::string>{"a.zrw", "b.zrw"}));
  EXPECT_EQ(be.dense_checks, 1);
  EXPECT_EQ(be.built_maxctx, 512);
  EXPECT_FALSE(be.built_ple);
}

TEST(Program, LoaderErrorsEndWithStatusOne) {
  FakeBackend be(16, 8);
  be.throw_on_open = true;
  ProgramRun r = run(argv_of("missing.zrw --tokens 1"), be);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tolvex: cannot open missing.zrw\n");
  EXPECT_EQ(be.closes, 1);
}

// A run that recorded a kernel fault, or whose results could not be
// written, does not end with status 0.
TEST(Program, KernelFaultAndFailedOutputEndWithStatusOne) {
  {
    FakeBackend be(16, 8);
    be.fault_on_decode = true;
    ProgramRun r = run(argv_of("m.zrw --tokens 1,2 --gen 3"), be);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tolvex: a kernel fault was recorded during the run (fake: token id "), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("ids: 1 2 "), std::string::npos);  // the results are there, but the status says no
    // The next run in the same process starts clean.
    FakeBackend ok(16, 8);
    EXPECT_EQ(run(argv_of("m.zrw --tokens 1,2 --gen 3"), ok).status, 0);
  }
  {
    // Standard output on a full disk.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    FakeBackend be(16, 8);
    std::vector<std::string> storage = argv_of("m.zrw --tokens 1,2 --gen 3");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    Capture cap;
    os::MapEnv env;
    tolvex::ModelHparams hp;
    tolvex::ProgramContext ctx;
    ctx.out = full;
    ctx.err = cap.err_file();
    ctx.env = &env;
    ctx.hparams = &hp;
    EXPECT_EQ(tolvex::tolvex_main(int(argv.size()), argv.data(), be, ctx), 1);
    EXPECT_NE(cap.err().find("tolvex: writing the results to standard output failed"), std::string::npos)
        << cap.err();
    std::fclose(full);
  }
}

// A --kld-base file that cannot be used is refused before the weights load.
TEST(Program, KldBaseCheckedBeforeLoading) {
  const std::string dir = clitest::temp_dir("kld_base_first");
  { std::ofstream(dir + "/junk.kld") << "not a logits file at all"; }
  {
    // The header promises 4 x 16 ids; the file holds none of them.
    std::ofstream f(dir + "/short.kld", std::ios::binary);
    const uint32_t n_ctx = 16;
    const int32_t n_vocab = 16, n_chunk = 4;
    f.write("_logits_", 8);
    f.write(reinterpret_cast<const char*>(&n_ctx), 4);
    f.write(reinterpret_cast<const char*>(&n_vocab), 4);
    f.write(reinterpret_cast<const char*>(&n_chunk), 4);
  }
  struct Case {
    std::string file, err;
  };
  const Case cases[] = {
      {dir + "/missing.kld", "kld: " + dir + "/missing.kld does not exist\n"},
      {dir + "/junk.kld", "kld: " + dir + "/junk.kld is not a llama.cpp logits file\n"},
      {dir + "/short.kld", "kld: truncated token block in " + dir + "/short.kld\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of("m.zrw --kld-base " + c.file), be);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(be.opened);
  }
}

TEST(Program, WarmUp) {
  struct Case {
    const char* args;
    os::MapEnv env;
    bool warm;
  };
  const Case cases[] = {
      {"m.zrw --tokens 1,2 --gen 1", {}, true},
      {"m.zrw --tokens 1,2 --gen 1", {{"TOLVEX_NOWARMUP", "0"}}, false},
      {"m.zrw --tokens 1,2 --gen 1 --mtp-test 0 --spec-gen 0", {}, true},
      // A negative value selects ordinary generation but skips the warm-up.
      {"m.zrw --tokens 1,2 --gen 1 --mtp-test -1", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of(c.args), be, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto& log = be.engine->prefill_log;
    ASSERT_EQ(log.size(), c.warm ? 2u : 1u);
    if (c.warm) {
      EXPECT_EQ(log[0].n, 8);  // one piece of id 0
      EXPECT_EQ(log[0].pos, 0);
      EXPECT_TRUE(log[0].head);
      EXPECT_FALSE(log[0].quiet);
      EXPECT_EQ(be.engine->resets, 1);
    }
    EXPECT_EQ(log.back().n, 2);  // the prompt, from an empty sequence
    EXPECT_EQ(r.out.rfind("step 0 chosen=", 0), 0u);
  }
}

TEST(Program, MropeGrids) {
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("m.zrw --tokens 1,2 --gen 1 --mrope-grid 1,2,2"), be);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(be.engine->mrope_grids, (std::vector<tolvex::MropeGrid>{{1, 2, 2}}));
  FakeBackend bad(16, 8);
  bad.mrope_ok = false;
  r = run(argv_of("m.zrw --tokens 1,2 --gen 1 --mrope-grid 1,2,2"), bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.size() - 47), "mrope: grids do not match the image token runs\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(bad.closes, 1);
}

TEST(Program, GenerationEndToEnd) {
  FakeBackend be(16, 8);
  ProgramRun r = run(argv_of("m.zrw --tokens 3,1,4 --gen 3"), be);
  ASSERT_EQ(r.status, 0) << r.err;
  FakeEngine probe(16, 4096, 8);
  std::vector<int32_t> seq = {3, 1, 4};
  std::string expected, ids = "ids: 3 1 4";
  for (int i = 0; i < 3; ++i) {
    const int32_t t = FakeEngine::argmax(probe.logits_after(seq));
    expected += "step " + std::to_string(i) + " chosen=" + std::to_string(t) + "\n";
    ids += " " + std::to_string(t);
    seq.push_back(t);
  }
  EXPECT_EQ(r.out, expected + ids + "\n");
  EXPECT_EQ(be.closes, 1);
}

TEST(Program, PerplexityEndToEnd) {
  FakeBackend be(16, 3);
  ProgramRun r = run(argv_of("m.zrw --tokens 1,5,9,2,6,10,3,7 --ppl"), be);
  ASSERT_EQ(r.status, 0) << r.err;
  FakeEngine eng(16, 4096, 64);
  Capture cap;
  ASSERT_EQ(tolvex::run_ppl(eng, {1, 5, 9, 2, 6, 10, 3, 7}, 0, 0, cap.io(), os::MapEnv{}), 0);
  EXPECT_EQ(r.out, cap.out());
  EXPECT_NE(r.out.find("ppl_summary\tcount=7\t"), std::string::npos);
}

TEST(Program, KldSaveThenCompareEndToEnd) {
  const std::string dir = clitest::temp_dir("program_kld");
  const std::string ids = dir + "/ids.txt";
  {
    std::ofstream f(ids);
    for (int i = 0; i < 40; ++i) f << (i * 7 + 3) % 16 << (i % 5 == 4 ? "\n" : ",");
  }
  FakeBackend be(16, 8, 16);
  ProgramRun r = run(argv_of("m.zrw --tokens-file " + ids + " --kld-save " + dir + "/ref.kld --kld-ctx 20"), be);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("kld_saved\tchunks=2\tn_ctx=20\tcount=18\tppl=", 0), 0u) << r.out;

  FakeBackend be2(16, 8, 16);
  r = run(argv_of("m.zrw --kld-base " + dir + "/ref.kld"), be2);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("kld_summary\tcount=18\tmean_kld=");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(std::fabs(std::atof(r.out.c_str() + at + 30)), 1.3e-4);  // half a stored step
  EXPECT_NE(r.out.find("\tsame_top=100.000\t"), std::string::npos) << r.out;

  // The same file under both options is refused before it is truncated.
  const auto size = std::filesystem::file_size(dir + "/ref.kld");
  r = run(argv_of("m.zrw --kld-base " + dir + "/ref.kld --kld-save " + dir + "/../program_kld/ref.kld"), be2);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(std::filesystem::file_size(dir + "/ref.kld"), size);
}

namespace {

class FakeMrope : public tolvex::MropeTestTarget {
 public:
  explicit FakeMrope(bool with_dump) {
    if (with_dump) dump_ = open_memstream(&buf_, &len_);
  }
  ~FakeMrope() override {
    if (dump_) std::fclose(dump_);
    std::free(buf_);
  }
  void open_base(const std::string& path) override { base = path; }
  const char* add_overlay(const std::string& path) override {
    return path == "dup.zrw" ? "already mapped" : nullptr;
  }
  void build(int32_t maxctx) override { built = maxctx; }
  bool build_mrope_positions(const std::vector<int32_t>&, const std::vector<tolvex::MropeGrid>& g) override {
    grids = g;
    return grids_ok;
  }
  void rope_tables(int32_t n) override { table_rows = n; }
  void dump_step(int32_t position) override { steps.push_back(position); }
  // The stream the program gives takes the dump's place while it is given.
  FILE* dump_file() override { return given_ ? given_ : dump_; }
  void dump_into(FILE* f) override { given_ = f; }
  void rope_check(std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t rot, int32_t position) override {
    EXPECT_EQ(rows.size(), size_t(heads * head_dim));
    EXPECT_EQ(rot, 4);
    check_position = position;
    for (float& v : rows) v = -v;  // a visible change
    if (mid_run) mid_run();
  }
  int32_t heads() const override { return 3; }
  int32_t head_dim() const override { return 8; }
  int32_t rot_dims() const override { return 4; }
  void close() override { ++closes; }
  std::string dumped() {
    if (!dump_) return {};
    std::fflush(dump_);
    return std::string(buf_, len_);
  }

  std::string base;
  int32_t built = 0, table_rows = 0, check_position = -1;
  std::vector<int32_t> steps;
  std::vector<tolvex::MropeGrid> grids;
  bool grids_ok = true;
  int closes = 0;
  std::function<void()> mid_run;  // called while the dump is being written

 private:
  FILE* dump_ = nullptr;
  FILE* given_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

}  // namespace

TEST(MropeTest, KropeInput) {
  const std::vector<float> v = tolvex::krope_input(4);
  EXPECT_EQ(v[0], -1.0f);
  // s_1 = 0x9E3779B1, >> 9 = 0x4F1BBC; s_2 = 0x3C6EF362 (mod 2^32), >> 9 = 0x1E3779.
  EXPECT_EQ(v[1], float(0x4F1BBC) * 0x1p-23f - 1.0f);
  EXPECT_EQ(v[2], float(0x1E3779) * 0x1p-23f - 1.0f);
  for (float x : tolvex::krope_input(6144)) {
    EXPECT_GE(x, -1.0f);
    EXPECT_LT(x, 0.0f);
  }
  EXPECT_EQ(tolvex::krope_lines({0.5f, 1.0f, -2.0f, 0.25f}, 2, 2, 1), "KROPE 0 0x1p-1\nKROPE 1 -0x1p+1\n");
}

TEST(MropeTest, Run) {
  FakeMrope target(true);
  FakeBackend be(16, 8);
  be.mrope = &target;
  ProgramRun r = run(argv_of("m.zrw dup.zrw --tokens 1,2,3 --mrope-test 2 --mrope-grid 1,2,2"), be);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "overlay dup.zrw: already mapped, skipped\n");
  EXPECT_FALSE(be.opened);  // the test keeps its own store
  EXPECT_EQ(target.base, "m.zrw");
  EXPECT_EQ(target.built, 4096);
  EXPECT_EQ(target.table_rows, 3);
  EXPECT_EQ(target.steps, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(target.check_position, 3);
  std::vector<float> expect = tolvex::krope_input(24);
  for (float& v : expect) v = -v;
  EXPECT_EQ(target.dumped(), tolvex::krope_lines(expect, 3, 8, 4));
  EXPECT_EQ(clitest::lines_of(target.dumped()).size(), 3u);
  EXPECT_EQ(target.closes, 1);

  FakeMrope no_dump(false);
  be.mrope = &no_dump;
  r = run(argv_of("m.zrw --tokens 1 --mrope-test 0"), be);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(no_dump.steps.empty());
  EXPECT_EQ(no_dump.check_position, -1);

  FakeMrope empty(true);
  be.mrope = &empty;
  r = run(argv_of("m.zrw --mrope-test 1"), be);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "need --tokens\n");
  EXPECT_EQ(empty.built, 0);

  FakeMrope mismatch(true);
  mismatch.grids_ok = false;
  be.mrope = &mismatch;
  r = run(argv_of("m.zrw --tokens 1 --mrope-test 1 --mrope-grid 1,2,2"), be);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mrope: grids do not match the image token runs\n");

  // A grid that cannot place its run is refused with status 2, naming the
  // grid, before the model is built: a product that wraps to the run length
  // in 64 bits, an odd side, a zero member, more positions than the context
  // (whether the grids fit the runs is the model's judgment, above).
  const std::string img = std::to_string(tolvex::hparams().image_token);
  const std::string run4 = " --tokens 1," + img + "," + img + "," + img + "," + img;
  const struct {
    const char* grid;
    const char* why;
  } bad[] = {
      {"968973220,98954,769546",
       "grid 0 (t=968973220 h=98954 w=769546): t*(h/2)*(w/2) exceeds the context of 4096 positions"},
      {"1,3,4", "grid 0 (t=1 h=3 w=4): h and w must be even"},
      {"1,0,4", "grid 0 (t=1 h=0 w=4): every member must be at least 1"},
      {"1,2,2 --mrope-grid 1,-2,2", "grid 1 (t=1 h=-2 w=2): every member must be at least 1"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.grid);
    FakeMrope target2(true);
    be.mrope = &target2;
    r = run(argv_of(std::string("m.zrw") + run4 + " --mrope-test 0 --mrope-grid " + b.grid), be);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("mrope: bad --mrope-grid: ") + b.why + "\n");
    EXPECT_EQ(target2.built, 0);
  }
  FakeMrope small(true);
  be.mrope = &small;
  r = run(argv_of(std::string("m.zrw") + run4 + " --mrope-test 0 --maxctx 3 --mrope-grid 1,4,4"), be);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mrope: bad --mrope-grid: grid 0 (t=1 h=4 w=4): t*(h/2)*(w/2) exceeds the context of 3 positions\n");
}

// TOLVEX_MROPE_DUMP gets the guards of a --kld-save path: never a file the
// run reads, however named (status 2, in every mode that builds the model),
// a path that cannot take it reported before the weights load (status 1),
// and the dump written as a new file of its own, taking its name when whole.
TEST(MropeTest, DumpIsAGuardedSave) {
  const std::string dir = clitest::temp_dir("mrope_dump_guard");
  const std::string base = dir + "/m.zrw", overlay = dir + "/o.zrw", ids = dir + "/ids.txt", shape = dir + "/s.shape";
  for (const std::string& f : {base, overlay, shape}) std::ofstream(f) << "input";
  { std::ofstream(ids) << "1 2 3\n"; }
  const std::string test = base + " " + overlay + " --tokens-file " + ids + " --mrope-test 2";
  struct Case {
    std::string args, dump;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {test, base, 2, "TOLVEX_MROPE_DUMP and the base weight file name the same file: " + base + "\n"},
      {test, dir + "/./o.zrw", 2, "TOLVEX_MROPE_DUMP and the overlay file name the same file: " + dir + "/./o.zrw\n"},
      {test, ids, 2, "TOLVEX_MROPE_DUMP and --tokens-file name the same file: " + ids + "\n"},
      {test, shape, 2, "TOLVEX_MROPE_DUMP and TOLVEX_MODEL_SHAPE name the same file: " + shape + "\n"},
      {test, ".", 1, "mrope: write to . failed: Is a directory\n"},
      {test, dir + "/no/d.txt", 1, "mrope: write to " + dir + "/no/d.txt failed: No such file or directory\n"},
      // The model writes the dump in the other modes too.
      {base + " " + overlay + " --tokens-file " + ids + " --gen 1", overlay, 2,
       "TOLVEX_MROPE_DUMP and the overlay file name the same file: " + overlay + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump + " / " + c.args);
    FakeMrope target(false);
    FakeBackend be(16, 8);
    be.mrope = &target;
    const ProgramRun r = run(argv_of(c.args), be, {{"TOLVEX_MROPE_DUMP", c.dump}, {"TOLVEX_MODEL_SHAPE", shape}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(target.base, "");  // refused before anything was opened
    EXPECT_FALSE(be.opened);
    for (const std::string& f : {base, overlay, shape}) EXPECT_EQ(std::filesystem::file_size(f), 5u) << f;
  }

  const std::string dump = dir + "/dump.txt";
  auto names = [&] {
    std::set<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
  };
  // Meanwhile the new dump has no name (an unnamed file), or its temporary
  // name (on a file system without unnamed files).
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed until final" : "named from the start");
    const clitest::SaveFiles way(unnamed);
    { std::ofstream(dump) << "earlier"; }
    const std::set<std::string> before = names();
    FakeMrope target(false);
    FakeBackend be(16, 8);
    be.mrope = &target;
    size_t partial_during = 0;
    std::string dump_during;
    target.mid_run = [&] {
      for (const std::string& n : names()) partial_during += !before.count(n) && n.rfind("dump.txt.", 0) == 0;
      std::ifstream in(dump);
      dump_during.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const ProgramRun r = run(argv_of(test), be, {{"TOLVEX_MROPE_DUMP", dump}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(partial_during, unnamed ? 0u : 1u);
    EXPECT_EQ(dump_during, "earlier");
    std::vector<float> expect = tolvex::krope_input(24);
    for (float& v : expect) v = -v;
    std::ifstream in(dump);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              tolvex::krope_lines(expect, 3, 8, 4));
    EXPECT_EQ(names(), before);
  }
}

// The vision test runs the tower alone: the base path is never opened, only
// the first grid counts, and the tower's dumps land under PREFIX.layers/.
TEST(Program, VisionTestMode) {
  namespace fs = std::filesystem;
  const std::string dir =
      (fs::path(TOLVEX_BINARY_DIR) / "cli_test" / ("vision-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  tolvex::testing_scratch::remove_at_exit(dir);
  const tolvex::ModelHparams hp = tolvex::tools::mini_default_hparams();
  tolvex::tools::ZrwWriter w;
  tolvex::tools::add_mini_tower(w, hp, 3);
  const std::string tower = dir + "/tower.zrw";
  w.write(tower);
  auto patches = [&](const std::string& name, int64_t rows, uint64_t cols) {
    const std::vector<float> v(size_t(rows) * cols, 0.25f);
    tolvex::npy_write_f32(dir + "/" + name, v.data(), uint64_t(rows), cols);
    return dir + "/" + name;
  };
  const std::string p4 = patches("p4.npy", 4, 1536), p12 = patches("p12.npy", 12, 1536),
                    narrow = patches("narrow.npy", 4, 100);
  // Values the tower's split products cannot hold: refused before the tower.
  auto spoiled = [&](const std::string& name, float v) {
    std::vector<float> x(4 * 1536, 0.25f);
    x[3000] = v;
    tolvex::npy_write_f32(dir + "/" + name, x.data(), 4, 1536);
    return dir + "/" + name;
  };
  const std::string pnan = spoiled("nan.npy", std::numeric_limits<float>::quiet_NaN()),
                    pinf = spoiled("inf.npy", -std::numeric_limits<float>::infinity()),
                    pbig = spoiled("big.npy", 70000.0f);
  struct Case {
    std::string args;
    int status;
    std::string err;  // start of the front end's output
  };
  const std::string pre = dir + "/run";
  const Case cases[] = {
      {"--patches " + narrow + " --mrope-grid 1,2,2", 1, "tolvex: patches npy must be <f4 (P,1536)\n"},
      {"--patches " + p4 + " --mrope-grid 1,2,4", 2, "--vision-test: grid 1,2,4 vs patches P=4\n"},
      {"--patches " + p4 + " --mrope-grid 2,2,2", 2, "--vision-test: grid 2,2,2 vs patches P=4\n"},
      {"--patches " + p12 + " --mrope-grid 1,3,4", 1, ""},  // the tower's bad-grid line
      {"--patches " + pnan + " --mrope-grid 1,2,2", 1, "--vision-test: patch value 3000 (nan) is not finite or beyond +-65504\n"},
      {"--patches " + pinf + " --mrope-grid 1,2,2", 1, "--vision-test: patch value 3000 (-inf) is not finite or beyond +-65504\n"},
      {"--patches " + pbig + " --mrope-grid 1,2,2", 1, "--vision-test: patch value 3000 (70000) is not finite or beyond +-65504\n"},
      {"--patches " + p4 + " --mrope-grid 1,2,2 --mrope-grid 1,9,9", 0, "vision-test: P=4 M=1 total "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    fs::remove_all(pre + ".layers");
    testing::internal::CaptureStderr();
    ProgramRun r = run(argv_of("never-read.zrw --vision-test " + pre + " --vision-tower " + tower + " " + c.args), be,
                       {}, hp);
    const std::string tower_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(be.opened);
    if (c.status == 1 && c.err.empty()) {
      EXPECT_NE(tower_err.find("vision: bad grid (3,4) for P=12\n"), std::string::npos);
    }
    if (c.status == 0) {
      EXPECT_NE(r.err.find("ms (load+forward, dumps at " + pre + ".layers/)\n"), std::string::npos) << r.err;
      size_t files = 0;
      for (auto& e : fs::directory_iterator(pre + ".layers")) files += e.is_regular_file();
      EXPECT_EQ(files, size_t(hp.vit_layers + 8));
    }
  }
}

// The MTP acceptance test on the fake engine (whose head misses every third
// guess): the head follows the prompt's prefill, no warm-up runs, the prompt's
// rows are fed again with the ids after them, and N guesses against N decode
// steps give the progress lines (after every 32nd and the last step) and the
// result line; nothing goes to standard output.
TEST(Program, MtpTest) {
  struct Case {
    const char* args;
    int32_t N, hits;
    std::vector<std::string> progress;  // the steps of the progress lines
  };
  const Case cases[] = {
      {"m.zrw --tokens 3,1,4 --mtp-test 1", 1, 1, {"1/1 acc=1.0000"}},
      {"m.zrw --tokens 3,1,4 --mtp-test 2", 2, 2, {"2/2 acc=1.0000"}},
      {"m.zrw --tokens 3,1,4 --mtp-test 3", 3, 2, {"3/3 acc=0.6667"}},
      {"m.zrw --tokens 3,1,4 --mtp-test 64", 64, 43, {"32/64 acc=0.6875", "64/64 acc=0.6719"}},
      // Asked for together with speculative generation, the test runs.
      {"m.zrw --tokens 3,1,4 --mtp-test 5 --spec-gen 5", 5, 4, {"5/5 acc=0.8000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    ProgramRun r = run(argv_of(std::string(c.args) + " --maxctx 128"), be);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const FakeEngine& e = *be.engine;
    ASSERT_EQ(e.prefill_log.size(), 1u);  // no warm-up
    EXPECT_EQ(e.prefill_log[0].n, 3);
    EXPECT_TRUE(e.prefill_log[0].follow);
    ASSERT_EQ(e.tap_log.size(), 1u);
    EXPECT_EQ(e.tap_log[0].ids, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(e.tap_log[0].base, 0);
    EXPECT_EQ(e.decodes, c.N);
    EXPECT_EQ(e.drafts, c.N);
    EXPECT_EQ(be.closes, 1);
    std::string want;
    for (const std::string& p : c.progress) want += "\rmtp-test " + p + " (";
    std::string got;
    for (size_t at = r.err.find("\rmtp-test "); at != std::string::npos; at = r.err.find("\rmtp-test ", at + 1))
      got += r.err.substr(at, r.err.find('(', at) + 1 - at);
    EXPECT_EQ(got, want);
    char result[128];
    std::snprintf(result, sizeof result, "\nmtp-test: top-1 acceptance %d/%d = %.4f (norm=branch hagg=branch)\n",
                  c.hits, c.N, double(c.hits) / c.N);
    ASSERT_GE(r.err.size(), std::strlen(result));
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(result)), result);
  }
}

// The test's refusals: a prompt longer than one prefill piece (after the
// prompt was processed), no usable draft head, M-RoPE grids (both before the
// prompt runs, with the engine released); a prompt of exactly one piece runs.
// TOLVEX_VBENCH takes the place of the test and the head stops following.
TEST(Program, MtpTestRefusals) {
  struct Case {
    const char* args;
    bool mtp_on;
    os::MapEnv env;
    int status;
    const char* err_tail;  // "" when the run goes through
    size_t prefills;
  };
  const Case cases[] = {
      {"m.zrw --tokens 1,2,3,4,5,6,7,8 --mtp-test 2", true, {}, 0, "", 1},
      {"m.zrw --tokens 1,2,3,4,5,6,7,8,9 --mtp-test 2", true, {}, 1, "mtp-test: prompt 9 > maxbatch 8\n", 1},
      {"m.zrw --tokens 1,2 --mtp-test 2", false, {}, 1, "mtp: no usable mtp.* weights in checkpoint\n", 0},
      {"m.zrw --tokens 1,2 --mtp-test 2 --mrope-grid 1,2,2", true, {}, 1,
       "mrope: mtp-test not supported (acceptance harness measures text only)\n", 0},
      {"m.zrw --tokens 1,2 --mtp-test 2", true, {{"TOLVEX_VBENCH", "2"}}, 0, "", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FakeBackend be(16, 8);
    be.mtp_on = c.mtp_on;
    ProgramRun r = run(argv_of(std::string(c.args) + " --maxctx 64"), be, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(be.closes, 1);
    ASSERT_TRUE(be.engine);
    EXPECT_EQ(be.engine->prefill_log.size(), c.prefills);
    if (*c.err_tail) {
      ASSERT_GE(r.err.size(), std::strlen(c.err_tail));
      EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.err_tail)), c.err_tail);
      EXPECT_TRUE(be.engine->tap_log.empty());
      EXPECT_EQ(be.engine->decodes, 0);
    }
    if (c.env.find("TOLVEX_VBENCH")) {
      EXPECT_FALSE(be.engine->follow);
      EXPECT_FALSE(be.engine->prefill_log.back().follow);
      EXPECT_EQ(r.err.find("mtp-test"), std::string::npos);
    }
  }
}

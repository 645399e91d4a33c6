/*
 * Tests how a model shape is read from "key = value" text, which sizes are derived from it and
 * which shapes are refused. Most parsing cases start from the valid text kMini and alter one line
 * through with_line or append one, so a failure points to that line. The process-wide record
 * behind hparams() is read once, which is why its tests run in forked children that report through
 * their exit codes. The last test gives the file reader a pipe and a device and expects an error
 * instead of a wait.
 */
#include "core/hparams.h"

#include <gtest/gtest.h>

#include "mini_model.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "../fifo_guard.h"

using namespace tolvex;

namespace {

// A miniature shape in which the gdn convolution width (2*2*32 + 4*32 = 256)
// differs from the hyper-connection row (4 * 128 = 512).
const char* kMini =
    "# miniature shape\n"
    "n_layers = 4\n"
    "hidden = 128\n"
    "hc_streams = 4\n"
    "hc_rank = 32\n"
    "gdn_key_heads = 2\n"
    "gdn_value_heads = 4\n"
    "gdn_key_dim = 32\n"
    "gdn_value_dim = 32\n"
    "gdn_conv_width = 4\n"
    "qsa_heads = 4\n"
    "qsa_kv_heads = 2\n"
    "qsa_head_dim = 32\n"
    "rope_dims = 16\n"
    "index_heads = 2\n"
    "index_dim = 32\n"
    "n_experts = 8\n"
    "top_k = 2\n"
    "expert_width = 64\n"
    "ple_heads = 16\n"
    "vocab = 300\n";

// Returns kMini with the line of one key replaced. An empty value drops the line, which is how the
// "missing key" case is made, and a key that kMini lacks, such as norm_eps, is appended at the
// end.
std::string with_line(const std::string& key, const std::string& value) {
  std::string text = kMini, out;
  size_t pos = 0;
  bool replaced = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Each line of kMini ends in a newline, so the search above finds one as long as pos is inside
    // the text.
    std::string line = text.substr(pos, nl - pos);
    // Matching the key together with " =" at the start of the line keeps a key from matching a
    // longer one that begins with the same letters.
    if (line.rfind(key + " =", 0) == 0) {
      if (!value.empty()) out += key + " = " + value + "\n";
      replaced = true;
    } else {
      out += line + "\n";
    }
    pos = nl + 1;
  }
  if (!replaced) out += key + " = " + value + "\n";
  return out;
}

}  // namespace

TEST(Hparams, ProductionRecordAndDerivedSizes) {
  const ModelHparams hp = production_hparams();
  EXPECT_EQ(hp.n_layers, 48);
  EXPECT_EQ(hp.n_qsa(), 12);
  EXPECT_EQ(hp.n_gdn(), 36);
  EXPECT_EQ(hp.hc_row(), 10240);
  EXPECT_EQ(hp.gdn_conv_channels(), 10240);
  EXPECT_EQ(hp.gdn_z(), 6144);
  // The factor 4 turns a count of floats into bytes: 786432 floats are 3145728 bytes.
  EXPECT_EQ(hp.gdn_state_floats() * 4, 3145728);
  EXPECT_EQ(hp.gdn_conv_state_floats() * 4, 122880);
  EXPECT_EQ(hp.qsa_q_rows(), 12288);
  EXPECT_EQ(hp.qsa_kv_width(), 512);
  EXPECT_EQ(hp.index_rows(), 640);
  EXPECT_EQ(hp.ple_width(), 160);
  EXPECT_EQ(hp.vocab, 248320);
  EXPECT_FLOAT_EQ(hp.norm_eps, 1e-6f);
  EXPECT_EQ(hp.rope_theta, 1e7);
  EXPECT_EQ(hp.rope.original_ctx, 262144);
  EXPECT_EQ(hp.rope.beta_fast, 32.0);
  // Every fourth layer is a qsa layer, which gives 12 of 48. Layer 3 is the first, so layer 4 is
  // preceded by the gdn layers 0, 1 and 2 and gets gdn index 3.
  EXPECT_TRUE(hp.is_qsa(3) && !hp.is_qsa(4));
  EXPECT_EQ(hp.gdn_index(4), 3);
  EXPECT_NO_THROW(hparams_validate(hp));
}

TEST(Hparams, MiniatureFileParses) {
  const ModelHparams hp = hparams_from_text(kMini, "mini.shape");
  EXPECT_EQ(hp.n_layers, 4);
  EXPECT_EQ(hp.hc_row(), 512);
  EXPECT_EQ(hp.gdn_conv_channels(), 256);
  // Both widths are 10240 in the production shape, so only a shape like this one shows when code
  // uses one in place of the other.
  EXPECT_NE(hp.hc_row(), hp.gdn_conv_channels());
  EXPECT_EQ(hp.vocab, 300);
  EXPECT_EQ(hp.rope_theta, 1e7);  // optional keys keep their production values
  const ModelHparams hp2 = hparams_from_text(with_line("norm_eps", "1e-5") + "rope_factor = 2.5\n", "x");
  EXPECT_FLOAT_EQ(hp2.norm_eps, 1e-5f);
  EXPECT_EQ(hp2.rope.factor, 2.5);
}

TEST(Hparams, BadFilesAreRefusedWithAClearMessage) {
  // The values are picked to get past the neighbouring rules: top_k 17 breaks the limit of 16 and
  // also exceeds the 8 experts, and the limit is what must be reported, while 9 passes the limit
  // and fails on the experts. Likewise ple_heads 3 does not divide 128, but 8 does and so reaches
  // the "must be 16" rule.
  struct Case { std::string text; const char* needle; } cases[] = {
      {with_line("n_layers", "6"), "n_layers must be a multiple of 4"},
      {with_line("n_layers", "0"), "n_layers must be positive"},
      {with_line("hidden", ""), "missing key 'hidden'"},
      {with_line("hidden", "12x"), "'hidden' needs an integer, got '12x'"},
      {with_line("hidden", "-128"), "hidden must be positive"},
      {with_line("hidden", "100"), "hidden must be a multiple of 32"},
      {with_line("hidden", "8192"), "at most 4096"},
      {with_line("ple_heads", "3"), "multiple of ple_heads"},
      {with_line("ple_heads", "8"), "ple_heads must be 16"},
      {with_line("hc_streams", "2"), "hc_streams must be 4"},
      {with_line("gdn_value_heads", "3"), "gdn_value_heads must be a multiple of gdn_key_heads"},
      {with_line("qsa_kv_heads", "3"), "qsa_heads must be a multiple of qsa_kv_heads"},
      {with_line("rope_dims", "64"), "rope_dims must not exceed"},
      {with_line("rope_dims", "15"), "rope_dims must be even"},
      {with_line("top_k", "17"), "top_k must be at most 16"},
      {with_line("top_k", "9"), "top_k must not exceed n_experts"},
      {with_line("expert_width", "48"), "expert_width must be a multiple of 32"},
      {with_line("norm_eps", "-1"), "norm_eps must be positive"},
      {with_line("rope_theta", "abc"), "'rope_theta' needs a number"},
      {std::string(kMini) + "hidden = 128\n", "key 'hidden' given twice"},
      {std::string(kMini) + "colour = blue\n", "unknown key 'colour'"},
      {std::string(kMini) + "just words\n", "expected key = value"},
      {std::string(kMini) + "vocab_extra =\n", "no value for 'vocab_extra'"},
  };
  for (const auto& c : cases) {
    try {
      hparams_from_text(c.text, "mini.shape");
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted: " << c.needle;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("mini.shape"), std::string::npos) << e.what();
    }
  }
}

// The process-wide record reads TOLVEX_MODEL_SHAPE once; run it in a child so
// the test's own process keeps the production shape.
TEST(Hparams, SharedMiniatureShapeIsValidAndRoundTrips) {
  // The shape goes from record to text, through the parser and back to text. Comparing the two
  // texts covers whatever hparams_to_text writes without listing the fields here.
  const ModelHparams hp = hparams_from_text(tools::hparams_to_text(tools::mini_default_hparams()), "mini");
  EXPECT_EQ(tools::hparams_to_text(hp), tools::hparams_to_text(tools::mini_default_hparams()));
  EXPECT_EQ(hp.n_layers, 4);
  EXPECT_EQ(hp.top_k, 10);
  EXPECT_EQ(hp.sparse_threshold(), 35);
  EXPECT_NE(hp.gdn_conv_channels(), hp.hc_row());
  EXPECT_EQ(hp.hidden % 128, 0);
  EXPECT_EQ(hp.ple_width() % 32, 0);
}

TEST(Hparams, EnvironmentSwitchSelectsTheMiniatureOnce) {
  const std::string path = std::string(TOLVEX_BINARY_DIR) + "/hparams_test_mini.shape";
  { std::ofstream(path) << kMini; }
  // The child inherits the parent's memory, including a record that has already been read, so this
  // works only while nothing in this process has called hparams() before the fork.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TOLVEX_MODEL_SHAPE", path.c_str(), 1);
    int code = 0;
    if (hparams().hidden != 128) code = 1;
    setenv("TOLVEX_MODEL_SHAPE", "/nonexistent/shape", 1);
    if (hparams().n_layers != 4) code = 2;  // read once: later changes have no effect
    // _exit ends the child at once, without running the remaining tests or the parent's exit
    // handlers in it. Code 1 means the file was not used, 2 that the variable was read again.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TOLVEX_MODEL_SHAPE", "/nonexistent/shape", 1);
    try {
      hparams();
    } catch (const std::runtime_error& e) {
      // Code 0 stands for the exact message, 3 for another text, and 4 below for no exception at
      // all.
      _exit(std::string(e.what()) == "model shape: cannot open /nonexistent/shape" ? 0 : 3);
    }
    _exit(4);
  }
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Hparams, SpecialFilesAreRefusedWithoutWaiting) {
  char tmpl[] = "/tmp/tolvex-shape-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    fifo_guard::Fifo fifo(dir + "/pipe.shape");
    std::string err;
    EXPECT_TRUE(fifo.run([&] {
      // The exception is caught inside the callback, and its text leaves through err to be
      // compared after the run.
      try {
        hparams_from_file(fifo.path());
      } catch (const std::runtime_error& e) {
        err = e.what();
      }
    })) << "waited on the pipe";
    EXPECT_EQ(err, "model shape: cannot open " + fifo.path());
  }
  // rmdir removes only an empty directory, so it has to come after the block in which the pipe
  // lives.
  rmdir(dir.c_str());
  if (access("/dev/zero", F_OK) == 0) {  // a device that would feed the reader without end
    try {
      hparams_from_file("/dev/zero");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "model shape: cannot open /dev/zero");
    }
  }
}

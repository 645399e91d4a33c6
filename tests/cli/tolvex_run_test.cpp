// The `tolvex` program run as a process on miniature models written here:
// the result lines of generation, dumps and split checks, the start-up lines,
// every exit status, perplexity and KL divergence end to end, and the M-RoPE
// test. Expected ids and logits come from a GpuModel built in this process on
// the same files.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fifo_guard.h"
#include "../server/line_client.h"
#include "cli/eval.h"
#include "cli/generate.h"
#include "cli/logits_file.h"
#include "cli/mrope_test.h"
#include "engine/gpu_backend.h"
#include "mini_model.h"
#include "model/arena_estimate.h"
#include "model/gpu_model.h"
#include "platform/file_io.h"
#include "server/kvsnap_store.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

namespace fs = std::filesystem;
using namespace tolvex;

namespace {

constexpr int32_t kMaxctx = 64;

// Files of this test process, removed when the tests end.
fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(TOLVEX_BINARY_DIR) / "test_cli_tmp" / ("tolvex_run." + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

class CleanUp : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(TOLVEX_BINARY_DIR) / "test_cli_tmp" / ("tolvex_run." + std::to_string(::getpid())), ec);
  }
};
[[maybe_unused]] ::testing::Environment* const clean_up = ::testing::AddGlobalTestEnvironment(new CleanUp);

// The miniature model the runs load: base file, n-gram table overlay, shape.
struct Mini {
  tools::MiniFiles files;
  ModelHparams hp;
};

const Mini& mini() {
  static const Mini m = [] {
    Mini r;
    tools::MiniOptions opt;
    opt.hp = tools::mini_default_hparams();
    opt.seed = 17;
    opt.table_overlay = true;
    r.files = tools::write_mini_model((work_dir() / "mini").string(), opt);
    r.hp = opt.hp;
    return r;
  }();
  return m;
}

// The same model in this process (built once, never torn down), as the
// program builds it: base, overlay, upload, side vectors, graphs.
GpuModel& model() {
  static GpuModel* m = [] {
    const Mini& mm = mini();
    WeightStore* store = weights_open(mm.files.base).release();
    EXPECT_EQ(check_overlay(*store, mm.files.overlay), nullptr);
    static ModelHparams hp = mm.hp;
    hp.vocab = int32_t(store->tensor("lm_head.weight").dims[0]);
    ::testing::internal::CaptureStderr();
    weights_upload(*store);
    v2_planes_load(*store);
    auto* g = new GpuModel(store, kMaxctx, hp, os::MapEnv{});
    g->capture_decode_graphs();
    ::testing::internal::GetCapturedStderr();
    return g;
  }();
  return *m;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Proc {
  int status = -1;
  std::string out, err;
};

// Runs the program with the miniature shape selected and the variables the
// tests set removed from the inherited environment first; `vars` are extra
// NAME=value words. No warm-up unless asked for.
Proc run_tolvex(const std::string& args, const std::string& vars = "", bool warmup = false) {
  const std::string bin = std::string(TOLVEX_BINARY_DIR) + "/tolvex";
  Proc p;
  if (!fs::exists(bin)) {
    ADD_FAILURE() << bin << " is missing: build the tolvex target before this test";
    return p;
  }
  const std::string err_path = (work_dir() / "stderr.txt").string();
  std::string cmd = "env -u TOLVEX_NOWARMUP -u TOLVEX_NOPREFILLBATCH -u TOLVEX_MROPE_DUMP -u TOLVEX_PREFILL_CHUNK"
                    " -u TOLVEX_VBENCH -u TOLVEX_NOGRAPH TOLVEX_MODEL_SHAPE=" +
                    quote(mini().files.shape) + " TOLVEX_ARENA_SLACK_GB=0.1 ";
  if (!warmup) cmd += "TOLVEX_NOWARMUP=1 ";
  cmd += vars + " " + quote(bin) + " " + args + " 2>" + quote(err_path);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "cannot run " << cmd;
    return p;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) p.out.append(buf, n);
  const int st = pclose(f);
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err_path, std::ios::binary);
  p.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return p;
}

// The model files as the command line names them.
std::string files() { return quote(mini().files.base) + " " + quote(mini().files.overlay); }

std::string id_list(const std::vector<int32_t>& ids, const char* sep) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? sep : "") + std::to_string(ids[i]);
  return s;
}

// A deterministic prompt of n ids inside the vocabulary.
std::vector<int32_t> prompt(int n, uint32_t seed) {
  std::vector<int32_t> ids;
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    ids.push_back(int32_t((s >> 8) % uint32_t(mini().hp.vocab)));
  }
  return ids;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Index of the first line at or after `from` containing `what`, or -1.
int find_line(const std::vector<std::string>& ls, const std::string& what, int from = 0) {
  for (int i = std::max(from, 0); i < int(ls.size()); ++i)
    if (ls[size_t(i)].find(what) != std::string::npos) return i;
  return -1;
}

// Logits after every id of `ids` from an empty sequence, token by token.
std::vector<std::vector<float>> decode_rows(const std::vector<int32_t>& ids) {
  GpuModel& m = model();
  m.reset_state();
  std::vector<std::vector<float>> rows;
  for (int32_t id : ids) {
    m.decode_step(id);
    rows.emplace_back();
    m.read_logits(rows.back());
  }
  return rows;
}

// The NLL of `target` under a logits row, as the token-by-token path forms it.
double row_nll(const std::vector<float>& x, int32_t target) {
  float mx = x[0];
  for (float v : x) mx = std::max(mx, v);
  double s = 0;
  for (float v : x) s += std::exp(double(v) - double(mx));
  return double(mx) + std::log(s) - double(x[size_t(target)]);
}

// A copy of the base file named `name` in which `edit` changed the directory
// entry of tensor `tensor`.
std::string patched_base(const std::string& name, const std::string& tensor,
                         const std::function<void(WeightFileEntry&)>& edit) {
  std::ifstream in(mini().files.base, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WeightFileHeader hdr;
  std::memcpy(&hdr, bytes.data(), sizeof hdr);
  bool found = false;
  for (uint32_t i = 0; i < hdr.count; ++i) {
    char* at = bytes.data() + hdr.dir_offset + uint64_t(i) * sizeof(WeightFileEntry);
    WeightFileEntry e;
    std::memcpy(&e, at, sizeof e);
    if (tensor != e.name) continue;
    edit(e);
    std::memcpy(at, &e, sizeof e);
    found = true;
  }
  EXPECT_TRUE(found) << tensor;
  const std::string path = (work_dir() / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}


// Standard deviation of a logits row (the scale logit tolerances are stated in).
double spread(const std::vector<float>& x) {
  double m = 0, q = 0;
  for (float v : x) m += v;
  m /= double(x.size());
  for (float v : x) q += (double(v) - m) * (double(v) - m);
  return std::sqrt(q / double(x.size()));
}

// Logits of rows first .. first + count - 1 of one piece of `ids` prefilled
// from an empty sequence through the program's engine adapter (the batched
// pass and the head on every row).
std::vector<std::vector<float>> piece_rows(const std::vector<int32_t>& ids, int32_t first, int32_t count) {
  GpuModel& m = model();
  GpuEngine eng(m);
  eng.reset_state();
  ::testing::internal::CaptureStderr();
  eng.prefill_chunk(ids.data(), int32_t(ids.size()), 0);
  ::testing::internal::GetCapturedStderr();
  std::vector<float> flat;
  eng.kld_logits(int32_t(ids.size()), first, count, flat);
  const size_t V = size_t(eng.vocab());
  std::vector<std::vector<float>> rows;
  for (int32_t r = 0; r < count; ++r) rows.emplace_back(flat.begin() + r * V, flat.begin() + (r + 1) * V);
  return rows;
}

// Logits of rows first .. first + count - 1 of `ids` prefilled from an empty
// sequence in two pieces, the second starting at `cut` (all wanted rows in it).
std::vector<std::vector<float>> split_piece_rows(const std::vector<int32_t>& ids, int32_t cut, int32_t first,
                                                 int32_t count) {
  GpuModel& m = model();
  GpuEngine eng(m);
  eng.reset_state();
  ::testing::internal::CaptureStderr();
  eng.prefill_chunk(ids.data(), cut, 0);
  eng.prefill_chunk(ids.data() + cut, int32_t(ids.size()) - cut, cut);
  ::testing::internal::GetCapturedStderr();
  std::vector<float> flat;
  eng.kld_logits(int32_t(ids.size()) - cut, first - cut, count, flat);
  const size_t V = size_t(eng.vocab());
  std::vector<std::vector<float>> rows;
  for (int32_t r = 0; r < count; ++r) rows.emplace_back(flat.begin() + r * V, flat.begin() + (r + 1) * V);
  return rows;
}

// The bound on an NLL of the batched pass against the token-by-token one.
// Pieces of more than 8 rows run their products with bf16 activations where
// decoding keeps f32, and the logits differ by that rounding carried through
// the layers, within 10% of the row's spread (the model's prefill-against-
// decode bound; about 1% on most rows). A NLL is a log-sum-exp less one
// logit, so it moves by at most twice the largest logit difference.
double nll_bound(const std::vector<float>& decode_row) { return 2 * 0.1 * spread(decode_row); }

}  // namespace

// Greedy generation: the step lines and the ids line for --gen 0, 1 and 3,
// the ids being those the same model gives in this process (prompt prefilled,
// then one decode step per further token).
TEST(TolvexRun, GreedyGenerationLines) {
  const std::vector<int32_t> ids = prompt(6, 3);
  GpuModel& m = model();
  m.reset_state();
  std::vector<int32_t> next = {m.prefill(ids, 0, true, true)};
  for (int i = 0; i < 2; ++i) next.push_back(m.decode_step(next.back()));

  for (int gen : {0, 1, 3}) {
    SCOPED_TRACE("--gen " + std::to_string(gen));
    const Proc p = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --gen " + std::to_string(gen) +
                              " --maxctx " + std::to_string(kMaxctx));
    ASSERT_EQ(p.status, 0) << p.err;
    std::string want;
    std::vector<int32_t> all = ids;
    for (int s = 0; s < gen; ++s) {
      want += "step " + std::to_string(s) + " chosen=" + std::to_string(next[size_t(s)]) + "\n";
      all.push_back(next[size_t(s)]);
    }
    want += "ids: " + id_list(all, " ") + "\n";
    EXPECT_EQ(p.out, want);
    // The timing line only when at least one token came from a decode step.
    EXPECT_EQ(p.err.find("decode: ") != std::string::npos, gen >= 2) << p.err;
    EXPECT_NE(p.err.find("prefill: 6 tokens in "), std::string::npos) << p.err;
  }
}

// --spec-gen with TOLVEX_SPEC_SAMPLE: with top_k 1 the sampled drivers
// commit the greedy drivers' ids; with a wider top_k a seed fixes the ids and
// another seed changes them; both drivers print their statistics lines.
TEST(TolvexRun, SampledSpeculativeGeneration) {
  const std::vector<int32_t> ids = prompt(7, 5);
  const std::string args = files() + " --tokens " + id_list(ids, ",") + " --spec-gen 8 --gamma 3 --maxctx " +
                           std::to_string(kMaxctx);
  const auto ids_line = [](const Proc& p) {
    const size_t at = p.out.find("ids:");
    return at == std::string::npos ? std::string() : p.out.substr(at);
  };
  for (const char* chain : {"0", "1"}) {
    SCOPED_TRACE(std::string("chain ") + chain);
    const std::string c = std::string("TOLVEX_SPEC_CHAIN=") + chain + " ";
    const Proc greedy = run_tolvex(args, c);
    ASSERT_EQ(greedy.status, 0) << greedy.err;
    const Proc one = run_tolvex(args, c + "TOLVEX_SPEC_SAMPLE=0.8,1,0.9,3");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ids_line(one), ids_line(greedy));
    EXPECT_NE(one.err.find(chain[0] == '1' ? " chain-sample: " : "spec-sample: "), std::string::npos) << one.err;
    const Proc a = run_tolvex(args, c + "TOLVEX_SPEC_SAMPLE=1.5,8,0.95,11");
    const Proc b = run_tolvex(args, c + "TOLVEX_SPEC_SAMPLE=1.5,8,0.95,11");
    const Proc other = run_tolvex(args, c + "TOLVEX_SPEC_SAMPLE=1.5,8,0.95,12");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(ids_line(a), ids_line(b));
    EXPECT_NE(ids_line(a), ids_line(other));
    // The prompt, the pending token and at least 8 sampled ids.
    std::istringstream words(ids_line(a).substr(4));
    int n = 0;
    for (int32_t id; words >> id;) ++n;
    EXPECT_GE(n, int(ids.size()) + 1 + 8);
  }
}

// A sampled run draws the token after the prompt with its own sampler too:
// over a few seeds at a high temperature that token is not always the greedy
// one (it was, whatever the seed, while the prefill's greedy token led every
// sampled run).
TEST(TolvexRun, SampledRunDrawsItsFirstToken) {
  const std::vector<int32_t> ids = prompt(7, 5);
  const std::string args = files() + " --tokens " + id_list(ids, ",") + " --spec-gen 1 --gamma 1 --maxctx " +
                           std::to_string(kMaxctx);
  auto first_after_prompt = [&](const Proc& p) {
    const size_t at = p.out.find("ids:");
    std::istringstream words(at == std::string::npos ? std::string() : p.out.substr(at + 4));
    std::vector<int32_t> got;
    for (int32_t id; words >> id;) got.push_back(id);
    EXPECT_GT(got.size(), ids.size()) << p.out;
    return got.size() > ids.size() ? got[ids.size()] : -1;
  };
  const Proc greedy = run_tolvex(args);
  ASSERT_EQ(greedy.status, 0) << greedy.err;
  const int32_t greedy_first = first_after_prompt(greedy);
  std::set<int32_t> firsts;
  for (int seed = 1; seed <= 6; ++seed) {
    const Proc p = run_tolvex(args, "TOLVEX_SPEC_SAMPLE=4,0,1," + std::to_string(seed));
    ASSERT_EQ(p.status, 0) << p.err;
    firsts.insert(first_after_prompt(p));
  }
  EXPECT_GT(firsts.size(), 1u);
  firsts.erase(greedy_first);
  EXPECT_FALSE(firsts.empty());
}

// --dump: the prompt's last row, then one line per step; with the prompt fed
// token by token (TOLVEX_NOPREFILLBATCH) one line per prompt position with the
// next id's log-probability, and the same generated ids as the prefill path.
TEST(TolvexRun, DumpLinesPrefillAndTokenByToken) {
  const std::vector<int32_t> ids = prompt(5, 7);
  const auto rows = decode_rows(ids);
  // The continuation: two steps after the prompt.
  GpuModel& m = model();
  m.reset_state();
  const int32_t a = m.prefill(ids, 0, true, true);
  std::vector<float> la, lb;
  m.read_logits(la);
  const int32_t b = m.decode_step(a);
  m.read_logits(lb);
  const int32_t n = int32_t(ids.size());

  const Proc p = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --gen 2 --dump --maxctx 64");
  ASSERT_EQ(p.status, 0) << p.err;
  const std::string ids_line = "ids: " + id_list(ids, " ") + " " + std::to_string(a) + " " + std::to_string(b) + "\n";
  EXPECT_EQ(p.out, dump_logits_top(la, n - 1, -1) + dump_logits_top(la, n, -1) + dump_logits_top(lb, n + 1, -1) +
                       ids_line);
  // The line's own form: position, then five "id,log-probability" pairs.
  const std::regex form(R"(pos\t\d+\t(\d+,-?\d+\.\d{5};){4}\d+,-?\d+\.\d{5}(\tnext=-?\d+\.\d{5})?)");
  for (const std::string& l : lines(p.out))
    if (l.rfind("pos", 0) == 0) { EXPECT_TRUE(std::regex_match(l, form)) << l; }

  const Proc q = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --gen 2 --dump --maxctx 64",
                            "TOLVEX_NOPREFILLBATCH=1");
  ASSERT_EQ(q.status, 0) << q.err;
  // Token by token, the continuation follows the token-by-token state (the
  // batched prefill's state differs from it by float reassociation).
  m.reset_state();
  for (int32_t t : ids) m.decode_step(t);
  m.decode_step(a);
  std::vector<float> lb_steps;
  m.read_logits(lb_steps);
  std::string want;
  for (int32_t j = 0; j < n; ++j) want += dump_logits_top(rows[size_t(j)], j, j + 1 < n ? ids[size_t(j + 1)] : -1);
  want += dump_logits_top(rows.back(), n, -1) + dump_logits_top(lb_steps, n + 1, -1) + ids_line;
  EXPECT_EQ(q.out, want);
  EXPECT_NE(q.err.find("\rprefill 5/5\n"), std::string::npos);
}

// --split: the prompt prefilled in two pieces continues as the whole one did;
// points outside 1 .. n - 1 are skipped with a message.
TEST(TolvexRun, SplitPointsMatch) {
  const std::vector<int32_t> ids = prompt(7, 11);
  const Proc p = run_tolvex(files() + " --tokens " + id_list(ids, ",") +
                            " --gen 4 --split 1 --split 4 --split 6 --split 7 --split 0 --maxctx 64");
  ASSERT_EQ(p.status, 0) << p.err;
  const auto out = lines(p.out);
  ASSERT_EQ(out.size(), 8u) << p.out;  // 4 steps, ids, 3 split lines
  EXPECT_EQ(out[5], "split 1: MATCH");
  EXPECT_EQ(out[6], "split 4: MATCH");
  EXPECT_EQ(out[7], "split 6: MATCH");
  EXPECT_NE(p.err.find("split 7 out of range\n"), std::string::npos);
  EXPECT_NE(p.err.find("split 0 out of range\n"), std::string::npos);
}

// Start-up: overlays with their lines (a file already mapped; a v1 overlay on
// a v2 base), the tensor count, the arena, the model, the graphs, the warm-up
// piece, then the mode.
TEST(TolvexRun, StartUpLinesInOrder) {
  const Mini& mm = mini();
  const Proc p = run_tolvex(files() + " " + quote(mm.files.base) + " --tokens 5,6,7 --gen 1 --maxctx 32", "", true);
  ASSERT_EQ(p.status, 0) << p.err;
  const auto ls = lines(p.err);
  const size_t tensors = model().store->tensors.size();
  const char* const order[] = {
      "", "", "devarena: ", "pload done", "tolvex: state allocated (maxctx=32)", "decode graphs captured (ple=1)",
      "warm-up: one prefill piece of 32 tokens (TOLVEX_NOWARMUP=1 skips it)",
      "prefill: 32 tokens in ",  // the warm-up: one full piece
      "prefill: 3 tokens in ",   // the prompt
  };
  std::vector<std::string> want(std::begin(order), std::end(order));
  want[0] = "overlay " + mm.files.base + ": already mapped, skipped";
  want[1] = "loaded " + std::to_string(tensors) + " tensors (base+2 overlay)";
  int at = 0;
  for (const std::string& w : want) {
    const int i = find_line(ls, w, at);
    ASSERT_GE(i, 0) << "missing or out of order: " << w << "\n" << p.err;
    at = i + 1;
  }
  EXPECT_EQ(ls.front(), want[0]);
  EXPECT_EQ(ls[1], want[1]);

  // --no-ple goes into the captured graphs.
  const Proc q = run_tolvex(files() + " --tokens 5 --gen 1 --no-ple --maxctx 32");
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.err.find("decode graphs captured (ple=0)\n"), std::string::npos) << q.err;

  // A v2 base refuses a v1 overlay that would replace its tensors; the run
  // goes on without it.
  tools::MiniOptions opt;
  opt.hp = mm.hp;
  opt.seed = 5;
  opt.v2 = true;
  const tools::MiniFiles v2 = tools::write_mini_model((work_dir() / "mini-v2").string(), opt);
  const Proc r = run_tolvex(quote(v2.base) + " " + quote(mm.files.base) + " --tokens 5 --gen 0 --maxctx 32");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rl = lines(r.err);
  ASSERT_FALSE(rl.empty());
  EXPECT_EQ(rl[0], "overlay " + mm.files.base + ": would replace zrw v2 tensors (v1 overlay on a v2 base), skipped");
  EXPECT_EQ(rl[1].rfind("loaded ", 0), 0u);
  EXPECT_EQ(rl[1].substr(rl[1].size() - 16), "(base+1 overlay)") << rl[1];
}

// Every way the program ends early, with its status and message.
TEST(TolvexRun, ExitStatuses) {
  const Mini& mm = mini();
  struct Case {
    std::string args, vars;
    int status;
    std::string err;  // a line of standard error (whole)
  };
  const Case cases[] = {
      {"", "", 2, "usage: tolvex <base.zrw> [overlay.zrw ...] --tokens 1,2,3"},
      {files() + " --tokens 1 --maxctx 0", "", 2, "--maxctx must be at least 1 (got 0)"},
      {files() + " --gen 2", "", 2, "need --tokens"},
      {files() + " --tokens 1,2 --gen 63 --maxctx 64", "", 2, "tokens+gen exceed maxctx"},
      {quote((work_dir() / "missing.zrw").string()) + " --tokens 1", "", 1,
       "tolvex: open " + (work_dir() / "missing.zrw").string() + ": No such file or directory"},
      {files() + " " + quote((work_dir() / "missing-overlay.zrw").string()) + " --tokens 1", "", 1,
       "tolvex: open " + (work_dir() / "missing-overlay.zrw").string() + ": No such file or directory"},
      // The n-gram table is in the overlay: the base alone cannot build a model.
      {quote(mm.files.base) + " --tokens 1 --gen 1", "", 1,
       "tolvex: PLE n-gram table (layers.1.ple.ngram_embedding.weight) not found"},
      {files() + " --tokens 1,1024 --gen 1", "", 2, "token 1 is out of vocabulary (1024 ids): 1024"},
      {files() + " --tokens 3,1024 --ppl", "", 2, "--ppl token 1 is out of vocabulary: 1024"},
      // Values no run can take, refused before the weights load with the
      // option's range.
      {files() + " --tokens 3,-1 --ppl", "", 2,
       "--tokens expects token ids, got \"-1\" in \"3,-1\" (out of range: token ids run from 0 to the vocabulary's "
       "size less 1)"},
      {files() + " --tokens 1,2 --kld-save x.kld --kld-ctx -5 --maxctx 64", "", 2,
       "--kld-ctx expects a whole number from 16 to 64, got \"-5\""},
      {files() + " --tokens 1,2 --gen -1", "", 2, "--gen expects a whole number from 0 to "},
      {files() + " --tokens 1,2 --kld-save x.kld --vision-tower " + quote(mini().files.base), "", 2,
       "--kld-* is text-only and cannot be combined with ppl, serve, vision, MTP, M-RoPE, dump or split modes"},
      // A server that cannot start ends with its start-up status.
      {files() + " --serve --maxctx 64", "TOLVEX_KV_RESERVE_DECODE=12x", 2,
       "serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to 2147483647"},
      {files() + " --tokens 1 --spec-gen 4", "TOLVEX_SPEC_FORCE=" + (work_dir() / "no-such-ids.txt").string(), 2,
       "TOLVEX_SPEC_FORCE: cannot open " + (work_dir() / "no-such-ids.txt").string()},
      {quote((work_dir() / "m.gguf").string()) + " --tokens 1", "", 1,
       "tolvex: TOLVEX_GGUF_DENSE: a GGUF base file is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Proc p = run_tolvex(c.args, c.vars);
    EXPECT_EQ(p.status, c.status) << p.err;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    if (c.status != 0) { EXPECT_EQ(p.out, ""); }
  }
}

// A save path that is a link writes the file it leads to, in that file's
// folder: a link in a folder of the test's own, and standard output's name
// in /proc when it is a file. Standard output on a pipe is refused, the pipe
// left as it was.
TEST(TolvexRun, KldSaveThroughLinks) {
  const fs::path dir = work_dir() / "kld-links";
  fs::remove_all(dir);
  fs::create_directories(dir / "runs");
  fs::create_symlink("runs/x.kld", dir / "latest.kld");
  const std::string tail = " --tokens " + id_list(prompt(32, 5), ",") + " --kld-ctx 32 --maxctx 64";
  auto is_logits_file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    return std::string(magic, 8) == "_logits_";
  };
  const Proc link = run_tolvex(files() + " --kld-save " + quote((dir / "latest.kld").string()) + tail);
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_TRUE(fs::is_symlink(dir / "latest.kld"));
  EXPECT_TRUE(is_logits_file(dir / "runs/x.kld"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // the link and its target's folder

  const fs::path out = dir / "runs/stdout.kld";
  const Proc fd = run_tolvex(files() + " --kld-save /proc/self/fd/1" + tail + " >" + quote(out.string()));
  ASSERT_EQ(fd.status, 0) << fd.err;
  EXPECT_TRUE(is_logits_file(out));

  const Proc pipe = run_tolvex(files() + " --kld-save /proc/self/fd/1" + tail);
  EXPECT_EQ(pipe.status, 1);
  EXPECT_EQ(pipe.err, "kld: write to /proc/self/fd/1 failed: it leads to a pipe, not a regular file\n");
}

// Perplexity: every target's NLL agrees with the token-by-token value of the
// same model within the batched route's bound, whole or cut into prefill
// pieces, and the summary agrees with the lines; the token-by-token path
// prints the token-by-token values. (The rows of a piece depend on the
// piece's length through its products' routes, so pieces of different
// lengths are compared with the token-by-token values, not with each other.)
TEST(TolvexRun, PerplexityMatchesTokenByToken) {
  const std::vector<int32_t> ids = prompt(40, 23);
  const auto rows = decode_rows(ids);
  std::vector<double> want;
  for (size_t j = 0; j + 1 < ids.size(); ++j) want.push_back(row_nll(rows[j], ids[j + 1]));

  struct Run {
    const char* vars;
    bool batched;  // the batched path: its own f32 values, within nll_bound
  };
  for (const Run& r : {Run{"", true}, Run{"TOLVEX_PREFILL_CHUNK=16", true}, Run{"TOLVEX_NOPREFILLBATCH=1", false}}) {
    SCOPED_TRACE(r.vars);
    const Proc p = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --ppl --maxctx 64", r.vars);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto ls = lines(p.out);
    ASSERT_EQ(ls.size(), ids.size() + 1);
    EXPECT_EQ(ls[0], "ppl_token\tpos\tnext_id\tnll");
    double sum = 0, worst = 0, mean_abs = 0;
    for (size_t j = 0; j + 1 < ids.size(); ++j) {
      size_t pos = 0;
      int next = 0;
      double nll = 0;
      ASSERT_EQ(std::sscanf(ls[j + 1].c_str(), "ppl_token\t%zu\t%d\t%lf", &pos, &next, &nll), 3) << ls[j + 1];
      EXPECT_EQ(pos, j);
      EXPECT_EQ(next, ids[j + 1]);
      if (r.batched) {
        EXPECT_LE(std::abs(nll - want[j]), nll_bound(rows[j])) << "pos " << j;
        worst = std::max(worst, std::abs(nll - want[j]));
        mean_abs += std::abs(nll - want[j]) / double(ids.size() - 1);
      } else {
        EXPECT_NEAR(nll, want[j], 1e-7 * want[j]) << "pos " << j;  // printed with 9 digits
      }
      sum += nll;
    }
    if (r.batched) {
      RecordProperty(std::string(r.vars[0] ? "chunk16" : "whole") + "_nll_max_abs_diff", std::to_string(worst));
      RecordProperty(std::string(r.vars[0] ? "chunk16" : "whole") + "_nll_mean_abs_diff", std::to_string(mean_abs));
    }
    double mean = 0, ppl = 0;
    size_t count = 0;
    ASSERT_EQ(std::sscanf(ls.back().c_str(), "ppl_summary\tcount=%zu\tmean_nll=%lf\tppl=%lf", &count, &mean, &ppl), 3);
    EXPECT_EQ(count, ids.size() - 1);
    EXPECT_NEAR(mean, sum / double(count), 1e-7 * mean);
    EXPECT_NEAR(ppl, std::exp(mean), 1e-8 * ppl);
  }

  // Windows: each target once, in order; the first window's targets as
  // token by token within the bound (both start from an empty sequence).
  const Proc w = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --ppl --ppl-window 16 --ppl-stride 8 --maxctx 64");
  ASSERT_EQ(w.status, 0) << w.err;
  const auto wl = lines(w.out);
  ASSERT_EQ(wl.size(), ids.size() + 1);
  for (size_t j = 0; j + 1 < ids.size(); ++j) {
    size_t pos = 0;
    int next = 0;
    double nll = 0;
    ASSERT_EQ(std::sscanf(wl[j + 1].c_str(), "ppl_token\t%zu\t%d\t%lf", &pos, &next, &nll), 3);
    EXPECT_EQ(pos, j);
    if (j < 15) { EXPECT_LE(std::abs(nll - want[j]), nll_bound(rows[j])) << "pos " << j; }
  }
}

// KL divergence: a saved file holds the header, the ids and, for every chunk,
// the rows of the model's own logits after positions n_ctx/2 .. n_ctx - 2 (the
// batched pass's, which agree with the token-by-token rows within the batched
// route's bound); read back with the same model (in pieces of another size)
// it gives KLD ~ 0 and the same top token everywhere.
TEST(TolvexRun, KlDivergenceSaveThenCompare) {
  const std::vector<int32_t> ids = prompt(70, 31);  // two chunks of 32, six ids left over
  const std::string tokens = (work_dir() / "kld-tokens.txt").string();
  {
    std::ofstream f(tokens);
    f << id_list(ids, " ") << "\n";
  }
  const std::string ref = (work_dir() / "ref.kld").string();
  const Proc s = run_tolvex(files() + " --tokens-file " + quote(tokens) + " --kld-save " + quote(ref) +
                            " --kld-ctx 32 --maxctx 64");
  ASSERT_EQ(s.status, 0) << s.err;

  // The file against the model's rows.
  const int32_t V = mini().hp.vocab;
  LogitsFileReader in;
  std::string msg;
  ASSERT_EQ(in.open(ref, V, msg), 0) << msg;
  EXPECT_EQ(in.header().n_ctx, 32u);
  EXPECT_EQ(in.header().n_chunk, 2);
  EXPECT_EQ(in.tokens(), std::vector<int32_t>(ids.begin(), ids.begin() + 64));
  const size_t W = size_t(logits_row_words(V));
  std::vector<uint16_t> got(15 * W), want(15 * W);
  double sum = 0;
  // For the comparison below: the NLL of the rows the comparing run computes
  // (its pieces of 16) less that of the saved rows, and half a stored step.
  double split_shift = 0, half_steps = 0;
  // The comparing run's statistics are those of its own rows (its second
  // pieces of 16) against the stored ones: the divergence between a piece of
  // 32 and pieces of 16 is whatever their products' rounding makes it on the
  // machine at hand, so the bounds come from these rows, not from a figure.
  KldAccum split;
  for (int k = 0; k < 2; ++k) {
    const std::vector<int32_t> chunk(ids.begin() + 32 * k, ids.begin() + 32 * (k + 1));
    const auto rows = piece_rows(chunk, 16, 15);  // one piece of 32 rows, as the program runs it
    const auto halves = split_piece_rows(chunk, 16, 16, 15);
    const auto stepped = decode_rows(chunk);
    for (int a = 0; a < 15; ++a) {
      const std::vector<float>& d = stepped[size_t(16 + a)];
      double diff = 0;
      for (size_t v = 0; v < d.size(); ++v) diff = std::max(diff, std::abs(double(rows[size_t(a)][v]) - double(d[v])));
      EXPECT_LE(diff, 0.1 * spread(d)) << "chunk " << k << " row " << a;
      const int32_t target = chunk[size_t(17 + a)];
      const double nll = logits_row_encode(rows[size_t(a)].data(), V, target, want.data() + size_t(a) * W);
      sum += nll;
      split_shift += row_nll(halves[size_t(a)], target) - nll;
      split.add(kld_compare_row(halves[size_t(a)].data(), want.data() + size_t(a) * W, V, target));
      float scale = 0;
      std::memcpy(&scale, want.data() + size_t(a) * W, sizeof scale);
      half_steps += 0.5 * double(scale);
    }
    ASSERT_TRUE(in.read_rows(got.data(), got.size()));
    EXPECT_TRUE(got == want) << "chunk " << k;
  }
  char saved[128];
  std::snprintf(saved, sizeof saved, "kld_saved\tchunks=2\tn_ctx=32\tcount=30\tppl=%.6f\n", std::exp(sum / 30));
  EXPECT_EQ(s.out, saved);

  const Proc c = run_tolvex(files() + " --kld-base " + quote(ref) + " --maxctx 64",
                            "TOLVEX_PREFILL_CHUNK=16");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("kld: n_ctx 32 > maxbatch 16 -> multi-chunk prefill, last chunk at 16\n"), std::string::npos)
      << c.err;
  const auto ls = lines(c.out);
  ASSERT_FALSE(ls.empty());
  size_t count = 0;
  double mean_kld = 1, p999 = 1, same = 0, ppl_q = 0, ppl_b = 0;
  ASSERT_EQ(std::sscanf(ls.back().c_str(), "kld_summary\tcount=%zu\tmean_kld=%lf\tp999_kld=%lf\tsame_top=%lf\tppl_q=%lf\tppl_base=%lf",
                        &count, &mean_kld, &p999, &same, &ppl_q, &ppl_b),
            6)
      << ls.back();
  EXPECT_EQ(count, 30u);
  // The mean and the 99.9th percentile of the rows computed here, each
  // printed with six decimals. The stored rows hold the logits at 16-bit
  // resolution over a 16-nat range, so part of each divergence is that
  // rounding (about 1e-6); the rest is the two computations' own difference.
  const std::string want_summary = kld_statistics_text(split);
  size_t want_count = 0;
  double want_mean = 1, want_p999 = 1, want_same = 0;
  ASSERT_EQ(std::sscanf(want_summary.substr(want_summary.find("kld_summary")).c_str(),
                        "kld_summary\tcount=%zu\tmean_kld=%lf\tp999_kld=%lf\tsame_top=%lf", &want_count, &want_mean,
                        &want_p999, &want_same),
            4)
      << want_summary;
  EXPECT_EQ(want_count, 30u);
  EXPECT_NEAR(mean_kld, want_mean, 1.01e-6);
  EXPECT_NEAR(p999, want_p999, 1.01e-6);
  EXPECT_EQ(same, want_same);
  EXPECT_EQ(same, 100.0);  // rows of one model over the same ids
  // The two perplexities are of different rows: PPL(Q) of the comparing
  // run's, whose scored rows come from a second piece of 16 (products with
  // f32 activations in the multi-row GEMV, attending to keys the first piece
  // wrote), PPL(base) of the saved run's one piece of 32 (bf16 activations
  // in the GEMM), stored at 16-bit resolution. So ln PPL(Q) - ln PPL(base) is
  // the mean NLL shift between those two sets of rows (about 1e-4 here, its
  // sign and size set by how the products round on the machine at hand),
  // give or take half a stored step per row (the rounding of a stored value)
  // and the f32 forming of each NLL.
  EXPECT_NEAR(std::log(ppl_q) - std::log(ppl_b), split_shift / 30, half_steps / 30 + 1e-5);
  EXPECT_NE(find_line(ls, "Same top p: 100.000 ± 0.000 %"), -1) << c.out;
}

// The M-RoPE test: the dump file holds the prompt's rows, one line per decode
// position and, per attention head, the first rotary dimensions of a fixed
// input rotated by the kernel at the prompt's length.
TEST(TolvexRun, MropeTestDump) {
  const std::string dump = (work_dir() / "mrope.txt").string();
  const Proc p = run_tolvex(files() + " --tokens 4,5,6 --mrope-test 2 --maxctx 64", "TOLVEX_MROPE_DUMP=" + quote(dump));
  ASSERT_EQ(p.status, 0) << p.err;
  std::ifstream f(dump);
  std::stringstream text;
  text << f.rdbuf();
  const auto ls = lines(text.str());
  const ModelHparams& hp = mini().hp;
  int rows = 0, dec = 0, krope = 0;
  const std::vector<float> input = krope_input(size_t(hp.qsa_heads) * size_t(hp.qsa_head_dim));
  const int half = hp.rope_dims / 2;
  for (const std::string& l : ls) {
    if (l.rfind("ROW ", 0) == 0) ++rows;
    if (l.rfind("DEC ", 0) == 0) { EXPECT_EQ(l.rfind("DEC " + std::to_string(3 + dec++) + " ", 0), 0u) << l; }
    if (l.rfind("KROPE ", 0) != 0) continue;
    std::istringstream in(l.substr(6));
    int h = -1;
    in >> h;
    EXPECT_EQ(h, krope++);
    std::vector<double> v;
    std::string word;
    while (in >> word) v.push_back(std::strtod(word.c_str(), nullptr));
    ASSERT_EQ(int(v.size()), hp.rope_dims) << l;
    // Pairs (k, k + half) turned by 3 * theta^(-2k/dims); f32 cos, sin and
    // products leave a few units of 2^-24 on values below 2.
    const float* x = input.data() + size_t(h) * size_t(hp.qsa_head_dim);
    for (int k = 0; k < half; ++k) {
      const double angle = 3.0 * std::pow(hp.rope_theta, -2.0 * k / hp.rope_dims);
      const double c = std::cos(angle), s = std::sin(angle);
      EXPECT_NEAR(v[size_t(k)], x[k] * c - x[k + half] * s, 1e-6) << "head " << h << " pair " << k;
      EXPECT_NEAR(v[size_t(k + half)], x[k + half] * c + x[k] * s, 1e-6) << "head " << h << " pair " << k;
    }
  }
  EXPECT_EQ(ls.at(0), "# tolvex-mrope-dump v1");
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(dec, 2);
  EXPECT_EQ(krope, hp.qsa_heads);
}

// TOLVEX_MROPE_DUMP naming the overlay the same command line loads is
// refused before anything is opened, the overlay left as it was; a path that
// cannot take the dump ends the run with status 1 and a line, not status 0
// without a dump.
TEST(TolvexRun, MropeDumpIsGuarded) {
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string overlay = mini().files.overlay, before = bytes(overlay);
  const std::string missing = (work_dir() / "no-such-folder" / "mrope.txt").string();
  struct Case {
    std::string dump;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {overlay, 2, "TOLVEX_MROPE_DUMP and the overlay file name the same file: " + overlay + "\n"},
      {".", 1, "mrope: write to . failed: Is a directory\n"},
      {missing, 1, "mrope: write to " + missing + " failed: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    const Proc p =
        run_tolvex(files() + " --tokens 4,5,6 --mrope-test 2 --maxctx 64", "TOLVEX_MROPE_DUMP=" + quote(c.dump));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.out, "");
  }
  EXPECT_TRUE(bytes(overlay) == before) << "the overlay was changed";
}

// Root saving over a user's file (mode 640, owned by "nobody") leaves it the
// user's, with its mode, as a shell's ">" would: its owner can still read it.
TEST(TolvexRun, KldSaveByRootKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path save = work_dir() / "owned.kld";
  { std::ofstream(save) << "earlier"; }
  ASSERT_EQ(::chown(save.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(save.c_str(), 0640), 0);
  const Proc p = run_tolvex(files() + " --kld-save " + quote(save.string()) + " --tokens " +
                            id_list(prompt(32, 9), ",") + " --kld-ctx 32 --maxctx 64");
  ASSERT_EQ(p.status, 0) << p.err;
  struct stat st;
  ASSERT_EQ(::stat(save.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_GT(st.st_size, 20);
}

// The adapter itself: a piece's rows are the batched pass's rows (an 8-row
// piece reads and multiplies in f32, so its last row is the prefill head's
// logits bit for bit, and every row is within the batched bound of the
// token-by-token row); the NLL of a row is the host's NLL of those logits; a
// piece at an earlier position rebuilds the sequence up to it first; rows
// outside the last piece are refused.
TEST(GpuEngine, PieceRowsAreTokenByTokenRows) {
  const std::vector<int32_t> ids = prompt(12, 41);
  const auto rows = decode_rows(ids);
  GpuModel& m = model();
  GpuEngine eng(m);
  eng.reset_state();
  ::testing::internal::CaptureStderr();
  eng.prefill_chunk(ids.data(), 8, 0);
  eng.prefill_chunk(ids.data() + 4, 8, 4);  // back to position 4
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(eng.ids(), ids);
  EXPECT_EQ(m.seq.pos, 12);
  const int32_t V = eng.vocab();
  std::vector<float> out, last;
  eng.read_logits(last);
  eng.kld_logits(8, 2, 6, out);
  ASSERT_EQ(out.size(), size_t(6 * V));
  for (int r = 0; r < 6; ++r) {
    const std::vector<float>& d = rows[size_t(4 + 2 + r)];
    double diff = 0;
    for (int32_t v = 0; v < V; ++v) diff = std::max(diff, std::abs(double(out[size_t(r * V + v)]) - double(d[size_t(v)])));
    EXPECT_LE(diff, 0.1 * spread(d)) << "row " << r;
  }
  EXPECT_TRUE(std::equal(out.begin() + 5 * V, out.end(), last.begin())) << "the piece's last row";
  std::vector<float> nll;
  const int32_t targets[3] = {ids[9], ids[10], ids[11]};
  eng.batch_nll(8, 4, 3, targets, nll);
  ASSERT_EQ(nll.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::vector<float> row(out.begin() + (2 + i) * V, out.begin() + (3 + i) * V);
    EXPECT_EQ(nll[size_t(i)], float(row_nll(row, targets[i]))) << i;
    EXPECT_LE(std::abs(nll[size_t(i)] - row_nll(rows[size_t(8 + i)], targets[i])), nll_bound(rows[size_t(8 + i)]));
  }
  EXPECT_THROW(eng.kld_logits(7, 0, 1, out), std::runtime_error);
  EXPECT_THROW(eng.batch_nll(8, 7, 2, targets, nll), std::runtime_error);
  const int32_t outside[1] = {V};
  EXPECT_THROW(eng.batch_nll(8, 0, 1, outside, nll), std::runtime_error);
  EXPECT_THROW(eng.prefill_chunk(ids.data(), 1, 13), std::runtime_error);  // past the sequence
}

// Weights that do not fit their own directory, the other tensors or the
// model shape are refused at load, naming the tensor and the file, before any
// memory is reserved: no generation over bytes past a tensor's data, no ids
// outside the vocabulary reported with status 0.
TEST(TolvexRun, BadWeightsAreRefusedAtLoad) {
  const Mini& mm = mini();
  const std::string overlay = quote(mm.files.overlay);
  const TensorInfo& head = model().store->tensor("lm_head.weight");
  const uint64_t V = head.dims[0], H = head.dims[1];
  // The head claims more rows than its bytes hold.
  const std::string rows1028 = patched_base("rows1028.zrw", "lm_head.weight", [](WeightFileEntry& e) { e.dims[0] = 1028; });
  const std::string rows65536 =
      patched_base("rows65536.zrw", "lm_head.weight", [](WeightFileEntry& e) { e.dims[0] = 65536; });
  // A consistent head of half the vocabulary: the embedding has more rows.
  const std::string half = patched_base("half.zrw", "lm_head.weight", [&](WeightFileEntry& e) {
    e.dims[0] = V / 2;
    e.nbytes = *tensor_bytes_expected(e.dtype, e.ndim, e.dims);
  });
  const std::string dtype99 = patched_base("dtype99.zrw", "lm_head.weight", [](WeightFileEntry& e) { e.dtype = 99; });
  const std::string as_f32 =
      patched_base("asf32.zrw", "lm_head.weight", [](WeightFileEntry& e) { e.dtype = kDtypeF32; });
  struct Case {
    std::string file, err;
  };
  const Case cases[] = {
      {rows1028, "tolvex: zrw: " + rows1028 + ": tensor lm_head.weight holds " + std::to_string(head.nbytes) +
                     " bytes, but "},
      {rows65536, "tolvex: zrw: " + rows65536 + ": tensor lm_head.weight holds "},
      {half, "tolvex: lm_head.weight (" + half + ") has " + std::to_string(V / 2) + " rows, but embed_tokens.weight (" +
                 half + ") has " + std::to_string(V)},
      {dtype99, "tolvex: zrw: " + dtype99 + ": tensor lm_head.weight has unknown dtype 99"},
      {as_f32, "tolvex: zrw: " + as_f32 + ": tensor lm_head.weight holds " + std::to_string(head.nbytes) +
                   " bytes, but f32 dims [" + std::to_string(V) + ", " + std::to_string(H) + "] need " +
                   std::to_string(V * H * 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Proc p = run_tolvex(quote(c.file) + " " + overlay + " --tokens 1,2 --gen 4 --maxctx 32");
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("devarena:"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("HIP error"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

// Weights made for another shape: the production shape (no shape file) or a
// shape file with another layer count. The refusal comes before the arena is
// reserved and says how to select the right shape.
TEST(TolvexRun, WeightsAgainstTheModelShape) {
  const std::string other = (work_dir() / "eight-layers.shape").string();
  {
    ModelHparams hp = mini().hp;
    hp.n_layers = 8;
    std::ofstream(other) << tools::hparams_to_text(hp);
  }
  struct Case {
    std::string var, err;
  };
  const Case cases[] = {
      {"TOLVEX_MODEL_SHAPE=", "embed_tokens.weight has 512 columns, the shape's hidden width is 2560 (the production "
                              "shape: TOLVEX_MODEL_SHAPE is not set)"},
      {"TOLVEX_MODEL_SHAPE=" + quote(other), "the weights have 4 layers, the shape 8 (TOLVEX_MODEL_SHAPE=" + other + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    const Proc p = run_tolvex(files() + " --tokens 1,2 --gen 2 --maxctx 32", c.var);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find("tolvex: the weights do not match the model shape: " + c.err +
                         "; for a miniature model set TOLVEX_MODEL_SHAPE to the .shape file tvx-mkmini wrote"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(p.err.find("devarena:"), std::string::npos) << p.err;
  }
}

// Loader errors name the file; a size mismatch gives both sizes.
TEST(TolvexRun, LoaderErrorsNameTheFile) {
  const std::string empty = (work_dir() / "empty.zrw").string();
  std::ofstream(empty).close();
  const std::string text = (work_dir() / "notes.zrw").string();
  std::ofstream(text) << "these are not weights\n";
  const std::string longer = (work_dir() / "longer.zrw").string();
  fs::copy_file(mini().files.base, longer, fs::copy_options::overwrite_existing);
  const uint64_t size = fs::file_size(longer);
  fs::resize_file(longer, size + 1);
  const std::string overlay = quote(mini().files.overlay);
  struct Case {
    std::string args, err;
  };
  const Case cases[] = {
      {quote(empty) + " --tokens 1", "tolvex: " + empty + ": mmap (the file is empty, not a weight container)\n"},
      {quote(text) + " --tokens 1", "tolvex: " + text + ": bad magic (not a .zrw weight container: it does not begin with \"ZRW1\")\n"},
      {quote(longer) + " " + overlay + " --tokens 1",
       "tolvex: " + longer + ": size mismatch (the header says " + std::to_string(size) + " bytes, the file has " +
           std::to_string(size + 1) + ")\n"},
      // An overlay's error names the overlay.
      {quote(mini().files.base) + " " + quote(text) + " --tokens 1", "tolvex: " + text + ": bad magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Proc p = run_tolvex(c.args);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
  }
}

// The quick start's miniature does not take gigabytes it never uses: without
// a slack setting the slack is a quarter of the estimate (not 4 GiB), so the
// run fits the device a machine with 4 GiB of memory reports (3 GiB).
TEST(TolvexRun, MiniatureArenaWithoutSlackSetting) {
  const Proc p = run_tolvex(files() + " --tokens 1,2 --gen 1 --maxctx 256",
                            "TOLVEX_DEVICE_MEM_MB=3072 env -u TOLVEX_ARENA_SLACK_GB");
  ASSERT_EQ(p.status, 0) << p.err;
  double request = -1, estimate = -1, slack = -1;
  const size_t at = p.err.find("devarena: requesting ");
  ASSERT_NE(at, std::string::npos) << p.err;
  ASSERT_EQ(std::sscanf(p.err.c_str() + at, "devarena: requesting %lf GiB (estimate %lf + slack %lf GiB)", &request,
                        &estimate, &slack),
            3);
  EXPECT_NEAR(slack, estimate / 4, 0.01);
  EXPECT_LT(request, 3.0);
  // A device too small even for that: the reservation's text ends with what
  // to change on this build.
  const Proc small = run_tolvex(files() + " --tokens 1,2 --gen 1 --maxctx 256", "TOLVEX_DEVICE_MEM_MB=64");
  EXPECT_EQ(small.status, 1);
  // It speaks of system memory and of this build's settings, not of another
  // platform's video memory.
  EXPECT_NE(small.err.find("of system memory failed: "), std::string::npos) << small.err;
  EXPECT_NE(small.err.find("  Lower --maxctx, set TOLVEX_ARENA_SLACK_GB (GiB beyond the estimate) lower, or\n"
                           "  TOLVEX_DEVICE_MEM_MB (device capacity in MiB) higher, within the memory installed.\n"),
            std::string::npos)
      << small.err;
  for (const char* other : {"VRAM", "BIOS", "System32", "browsers", "DLL"})
    EXPECT_EQ(small.err.find(other), std::string::npos) << other;
  // The production estimate keeps the 4 GiB.
  EXPECT_EQ(arena_default_slack_gib(uint64_t(90) << 30), 4.0);
  EXPECT_EQ(arena_default_slack_gib(uint64_t(16) << 30), 4.0);
  EXPECT_EQ(arena_default_slack_gib(uint64_t(2) << 30), 0.5);
}

// A reservation that does not fit ends the run with status 1 and a last
// line in this build's terms (the device is the machine's own memory: what
// could not be reserved, the capacity, the way out), not a failed call's
// "HIP error" line: the arena itself (a small device, a context of two
// billion positions) and an allocation after it (an arena capped small).
TEST(TolvexRun, OutOfMemoryIsSaidInThisBuildsTerms) {
  struct Case {
    std::string vars, maxctx;
    std::vector<std::string> parts;  // in the last line of standard error
  };
  const Case cases[] = {
      {"TOLVEX_DEVICE_MEM_MB=64", "256",
       {"of which it takes 64 MiB (set by TOLVEX_DEVICE_MEM_MB), 0 MiB of it reserved already; lower --maxctx, "
        "which sizes the largest reservations, or raise TOLVEX_DEVICE_MEM_MB within the "}},
      {"TOLVEX_DEVICE_MEM_MB=100 TOLVEX_ARENA_CAP_GB=95", "2000000000",
       {"out of memory: 97280 MiB could not be reserved", "lower --maxctx, which sizes the largest reservations"}},
      {"TOLVEX_DEVICE_MEM_MB=60 TOLVEX_ARENA_CAP_GB=0.05", "64",
       {" could not be reserved: this build's device is the machine's own memory, of which it takes 60 MiB (set by "
        "TOLVEX_DEVICE_MEM_MB)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vars + " --maxctx " + c.maxctx);
    const Proc p = run_tolvex(files() + " --tokens 1,2 --gen 1 --maxctx " + c.maxctx, c.vars);
    EXPECT_EQ(p.status, 1) << p.err;
    const std::vector<std::string> ls = lines(p.err);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back().rfind("out of memory: ", 0), 0u) << p.err;
    for (const std::string& part : c.parts) EXPECT_NE(ls.back().find(part), std::string::npos) << part << "\n" << p.err;
    EXPECT_EQ(p.err.find("HIP error"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

// Results that cannot be written, and a --kld-base that cannot be read, end
// the run with a non-zero status; the latter before anything is loaded.
TEST(TolvexRun, FullDiskAndUnusableKldBase) {
  const Proc full = run_tolvex(files() + " --tokens 1,2 --gen 2 --maxctx 32 >/dev/full");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("tolvex: writing the results to standard output failed"), std::string::npos) << full.err;

  const std::string missing = (work_dir() / "no-such.kld").string();
  const Proc k = run_tolvex(files() + " --kld-base " + quote(missing) + " --maxctx 64");
  EXPECT_EQ(k.status, 2);
  EXPECT_EQ(k.err, "kld: " + missing + " does not exist\n");
}

// --tokens-file on a device or a FIFO is refused at once instead of reading
// without end or waiting for a writer.
TEST(TolvexRun, TokensFileOnSpecialFiles) {
  fifo_guard::Fifo fifo((work_dir() / "ids.fifo").string());
  for (const std::string& f : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo.path()}) {
    SCOPED_TRACE(f);
    Proc p;
    EXPECT_TRUE(fifo.run([&] { p = run_tolvex(files() + " --tokens-file " + quote(f) + " --gen 1 --maxctx 32"); },
                         std::chrono::seconds(60)));
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, "--tokens-file " + f + " cannot be read: not a regular file\n");
  }
}

// A --kld-base that is a pipe, named or behind /dev/stdin, is refused at
// once with the reason, before the weights load, instead of waiting in open
// for a writer or reading the stream's header twice; so is a TOLVEX_SPEC_FORCE
// file that is a pipe.
TEST(TolvexRun, PipesAsInputFilesAreRefusedAtOnce) {
  const std::string fifo = (work_dir() / "base.fifo").string();
  struct Case {
    std::string args, vars, err;
    bool whole;  // err is the whole of standard error
  };
  const Case cases[] = {
      {" --kld-base " + quote(fifo) + " --maxctx 64", "",
       "kld: " + fifo + " cannot be read: it is a pipe, not a regular file\n", true},
      {" --kld-base /dev/stdin --maxctx 64 <" + quote(fifo), "",
       "kld: /dev/stdin cannot be read: it leads to a pipe, not a regular file\n", true},
      {" --tokens 1 --spec-gen 2 --maxctx 32", "TOLVEX_SPEC_FORCE=" + quote(fifo),
       "TOLVEX_SPEC_FORCE: cannot open " + fifo + ": not a regular file\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.vars);
    fifo_guard::Fifo guard(fifo);  // one per run: a released one could not keep the next from waiting
    Proc p;
    EXPECT_TRUE(guard.run([&] { p = run_tolvex(files() + c.args, c.vars); }, std::chrono::seconds(60)));
    EXPECT_EQ(p.status, 2);
    if (c.whole) {
      EXPECT_EQ(p.err, c.err);
    } else {
      EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
    EXPECT_EQ(p.out, "");
  }
}

// --kld-chunks limits a long --tokens-file as it limits inline ids: 40 ids
// with one chunk of 16 save the same chunk either way, the file's other ids
// ignored. No chunk at all is refused before the weights load.
TEST(TolvexRun, KldChunksLimitATokensFile) {
  const std::vector<int32_t> ids = prompt(40, 23);
  const fs::path dir = work_dir() / "kld-chunks";
  fs::create_directories(dir);
  const std::string file = (dir / "ids.txt").string();
  { std::ofstream(file) << id_list(ids, "\n") << "\n"; }
  const std::string tail = " --kld-ctx 16 --kld-chunks 1 --maxctx 64";
  const std::string from_file = (dir / "file.kld").string(), from_inline = (dir / "inline.kld").string();
  const Proc f = run_tolvex(files() + " --tokens-file " + quote(file) + " --kld-save " + quote(from_file) + tail);
  const Proc i = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --kld-save " + quote(from_inline) + tail);
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(f.out.rfind("kld_saved\tchunks=1\tn_ctx=16\tcount=7\t", 0), 0u) << f.out;
  EXPECT_EQ(f.out, i.out);
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(bytes(from_file), bytes(from_inline));
  EXPECT_EQ(bytes(from_file).size(), 20u + 16u * 4u + 7u * size_t(logits_row_words(mini().hp.vocab)) * 2u);

  const Proc none = run_tolvex(files() + " --tokens-file " + quote(file) + " --kld-save " +
                               quote((dir / "none.kld").string()) + " --kld-ctx 16 --kld-chunks 0 --maxctx 64");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "--kld-chunks expects a whole number, the most chunks evaluated: 1 or more, or below 0 for all of them; "
            "got \"0\" (out of range: 0 chunks evaluate nothing)\n");
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(dir / "none.kld"));
}

// NaN weights: the head's first scale is a NaN, so id 0's logit is NaN at
// every position. Every mode that chooses tokens stops at the first row with
// status 1 and names the position, instead of printing ids chosen from NaN
// rows or an acceptance measured on them.
TEST(TolvexRun, NanWeightsStopGeneration) {
  // Where the head's first NaN goes, from the file's own directory entry.
  uint64_t at = 0;
  uint16_t nan_bits = 0;
  (void)patched_base("nan-head.zrw", "lm_head.weight", [&](WeightFileEntry& e) {
    uint64_t count = 1;
    for (uint32_t i = 0; i < e.ndim; ++i) count *= e.dims[i];
    if (e.dtype == kDtypeQ8g32) {
      at = e.data_offset + count;  // the first group's f16 scale
      nan_bits = 0x7E00;
    } else {
      ASSERT_EQ(e.dtype, kDtypeBf16);
      at = e.data_offset;  // the first element
      nan_bits = 0x7FC0;
    }
  });
  const std::string nan = (work_dir() / "nan-head.zrw").string();
  {
    std::fstream f(nan, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(reinterpret_cast<const char*>(&nan_bits), 2);
  }
  // One rule for every mode that chooses tokens: greedy generation, each
  // speculative driver and the MTP test.
  struct Case {
    const char* args;
    const char* vars;
    const char* err;
  };
  const Case cases[] = {
      {"--gen 4", "", "tolvex: non-finite logits after position 2 (generation step 0, id 0 is "},
      {"--spec-gen 6", "", "tolvex: non-finite logits after position 2 (spec-gen, id 0 is "},
      {"--spec-gen 6", "TOLVEX_SPEC_CHAIN=1", "tolvex: non-finite logits after position 2 (spec-gen, id 0 is "},
      {"--spec-gen 6", "TOLVEX_SPEC_SAMPLE=0.8,1,1,3", "tolvex: non-finite logits after position 2 (spec-gen, id 0 is "},
      {"--mtp-test 6", "", "tolvex: non-finite logits after position 2 (mtp-test step 0, id 0 is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.vars);
    const Proc p = run_tolvex(quote(nan) + " " + quote(mini().files.overlay) + " --tokens 1,2,3 " + c.args +
                              " --maxctx 32", c.vars);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    EXPECT_EQ(p.out.find("ids:"), std::string::npos) << p.out;
    EXPECT_EQ(p.err.find("acceptance"), std::string::npos) << p.err;
  }
}

// ---------------------------------------------------------------- the server

namespace {

// `tolvex --serve` as a child process on a port of the system's choice; its
// standard error goes to a file the test reads for the listening line.
struct ServerProcess {
  pid_t pid = -1;
  int port = -1;
  std::string err_path;

  explicit ServerProcess(const std::string& vars = "") {
    const std::string bin = std::string(TOLVEX_BINARY_DIR) + "/tolvex";
    static int started = 0;  // one log file per server, also with several at once
    err_path = (work_dir() / ("serve." + std::to_string(::getpid()) + "." + std::to_string(++started) + ".txt")).string();
    const std::string cmd = "exec env -u TOLVEX_NOPREFILLBATCH -u TOLVEX_PREFILL_CHUNK -u TOLVEX_NOGRAPH "
                            "-u TOLVEX_DRAFTER -u TOLVEX_PARALLEL TOLVEX_MODEL_SHAPE=" +
                            quote(mini().files.shape) + " TOLVEX_ARENA_SLACK_GB=0.1 TOLVEX_NOWARMUP=1 " + vars + " " +
                            quote(bin) + " " + files() + " --serve --port 0 --maxctx " + std::to_string(kMaxctx) +
                            " 2>" + quote(err_path) + " >/dev/null";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The listening line, flushed as soon as it is printed.
    const std::regex listening("serve: listening on 127\\.0\\.0\\.1:([0-9]+) \\(maxctx 64, 1 slot\\)\n");
    for (int i = 0; i < 1200 && port < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::smatch m;
      const std::string e = err();
      if (std::regex_search(e, m, listening)) port = std::stoi(m[1]);
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        break;
      }
    }
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  std::string err() const {
    std::ifstream in(err_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

std::string gen_request(int64_t id, int max, const std::vector<int32_t>& p) {
  return "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(p.size()) + " " +
         id_list(p, " ") + " 0\n";
}

// The generated ids of `tolvex --gen` for the prompt.
std::vector<int32_t> offline_ids(const std::vector<int32_t>& p, int n) {
  const Proc r = run_tolvex(files() + " --tokens " + id_list(p, ",") + " --gen " + std::to_string(n) +
                            " --maxctx " + std::to_string(kMaxctx));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int32_t> all;
  for (const std::string& l : lines(r.out))
    if (l.rfind("ids:", 0) == 0) {
      std::istringstream in(l.substr(4));
      int32_t x;
      while (in >> x) all.push_back(x);
    }
  if (all.size() < p.size()) return {};
  return std::vector<int32_t>(all.begin() + p.size(), all.end());
}

std::vector<int32_t> served_ids(const std::vector<std::string>& reply, int64_t id) {
  std::vector<int32_t> out;
  const std::string pre = "T " + std::to_string(id) + " ";
  for (const std::string& l : reply)
    if (l.rfind(pre, 0) == 0) out.push_back(std::stoi(l.substr(pre.size())));
  return out;
}

}  // namespace

// Greedy GEN replies equal `tolvex --gen` on the same model and prompt; a
// prompt extending the previous one resumes from the slot's state and still
// gives the ids of a fresh run.
TEST(TolvexServe, GreedyRepliesEqualOfflineGeneration) {
  // The snapshot store in a folder of the test's own (default: on).
  const std::filesystem::path snaps = work_dir() / ("kvsnap." + std::to_string(::getpid()));
  std::filesystem::remove_all(snaps);
  ServerProcess srv("TOLVEX_KVSNAP_DIR=" + quote(snaps.string()));
  ASSERT_GT(srv.port, 0) << srv.err();
  tolvex::testing_server::LineClient c(srv.port, 60000);
  ASSERT_TRUE(c.connected());
  c.send("PING\r\n");
  EXPECT_EQ(c.line(), "PONG");
  // The store is opened (empty) after the listening line.
  c.send("KVSYNC\n");
  EXPECT_EQ(c.line(), "K 0 0 0 0");
  EXPECT_NE(srv.err().find("kvsnap: dir " + snaps.string() + ", cap 20.0 GB, min 4096 tokens\n"), std::string::npos)
      << srv.err();
  EXPECT_NE(srv.err().find("kvsnap: index 0 checkpoints, 0 pages, 0 mtp sections, 0.00 GB (cap 20.0 GB, queue 1024 MB)"),
            std::string::npos)
      << srv.err();

  const std::vector<int32_t> p = prompt(12, 5);
  c.send(gen_request(1, 6, p));
  std::vector<std::string> rep = c.reply();
  const std::vector<int32_t> got = served_ids(rep, 1);
  EXPECT_EQ(got, offline_ids(p, 6));
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 1 length 12 6 [0-9.]+ [0-9.]+ 0 0 0 0 0"))) << rep.back();

  std::vector<int32_t> p2 = p;
  p2.insert(p2.end(), got.begin(), got.end());
  p2.push_back(prompt(1, 9)[0]);
  c.send(gen_request(2, 5, p2));
  rep = c.reply();
  EXPECT_EQ(served_ids(rep, 2), offline_ids(p2, 5));
  // The prompt and the five generated tokens that were run are reused.
  EXPECT_TRUE(std::regex_match(rep.back(), std::regex("D 2 length 19 5 [0-9.]+ [0-9.]+ 0 0 0 17 0"))) << rep.back();

  // Bad input leaves it answering.
  c.send("GEN 3 2 0 2 1 " + std::to_string(mini().hp.vocab) + "\nPING\n");
  EXPECT_EQ(c.line(), "D 3 error 2 0 0 0");
  EXPECT_EQ(c.line(), "PONG");
  std::filesystem::remove_all(snaps);
}

// Two servers started on one snapshot folder: the second says in one line
// that the folder is in use (naming it and the setting that chooses
// another) and serves with its snapshots off, so the first one's store and
// cap stay its own. A server killed with SIGKILL leaves no stale lock: the
// next one on the folder has the store.
TEST(TolvexServe, SecondServerOnOneSnapshotFolder) {
  const std::filesystem::path snaps = work_dir() / ("kvsnap-two." + std::to_string(::getpid()));
  std::filesystem::remove_all(snaps);
  const std::string var = "TOLVEX_KVSNAP_DIR=" + quote(snaps.string());
  const std::string in_use = "kvsnap: " + snaps.string() +
                             " is in use by another server: snapshots are off for this server; "
                             "TOLVEX_KVSNAP_DIR chooses another folder\n";
  const std::string index_line = "kvsnap: index 0 checkpoints";
  // Whether the server has the store: its KVSYNC answer (once the store is
  // open, or at once without it) and its start-up lines.
  auto check_store = [&](const ServerProcess& s, bool has_store) {
    tolvex::testing_server::LineClient c(s.port, 60000);
    ASSERT_TRUE(c.connected());
    c.send("KVSYNC\n");
    EXPECT_EQ(c.line(), "K 0 0 0 0");
    const std::string e = s.err();
    EXPECT_EQ(e.find(index_line) != std::string::npos, has_store) << e;
    EXPECT_EQ(e.find(in_use) != std::string::npos, !has_store) << e;
  };
  auto first = std::make_unique<ServerProcess>(var);
  ASSERT_GT(first->port, 0) << first->err();
  check_store(*first, true);
  {
    ServerProcess second(var);
    ASSERT_GT(second.port, 0) << second.err();
    check_store(second, false);
    // It still serves requests, without the store.
    tolvex::testing_server::LineClient c(second.port, 60000);
    c.send(gen_request(1, 3, prompt(8, 3)));
    EXPECT_EQ(c.reply().size(), 4u);
  }
  check_store(*first, true);

  first.reset();  // SIGKILL
  ServerProcess third(var);
  ASSERT_GT(third.port, 0) << third.err();
  check_store(third, true);
  std::filesystem::remove_all(snaps);
}

// The lock is the folder's own, not a file's in it: with every file of the
// folder deleted while the first server runs (a user clearing a "stale"
// lock or the mark), or a file renamed over one of them, a second server on
// the folder still finds it in use and leaves the first one's file in the
// making alone.
TEST(TolvexServe, SnapshotFolderLockSurvivesItsFiles) {
  namespace fs = std::filesystem;
  const fs::path snaps = work_dir() / ("kvsnap-lock." + std::to_string(::getpid()));
  fs::remove_all(snaps);
  const std::string var = "TOLVEX_KVSNAP_DIR=" + quote(snaps.string());
  const std::string in_use = "kvsnap: " + snaps.string() +
                             " is in use by another server: snapshots are off for this server; "
                             "TOLVEX_KVSNAP_DIR chooses another folder\n";
  auto sync = [](const ServerProcess& s) {
    tolvex::testing_server::LineClient c(s.port, 60000);
    c.send("KVSYNC\n");
    return c.line();
  };
  ServerProcess first(var);
  ASSERT_GT(first.port, 0) << first.err();
  ASSERT_EQ(sync(first), "K 0 0 0 0");
  const fs::path writing = snaps / ("tmp_" + tolvex::kvsnap::page_name(0xabc, false));
  ASSERT_TRUE(fs::exists(snaps / "kvsnap.store"));
  for (const std::string how : {"replaced", "deleted"}) {
    SCOPED_TRACE(how);
    if (how == "replaced") {
      // As a copy or rsync puts a file in place (the lock file earlier
      // versions locked included).
      for (const char* n : {"kvsnap.store", "kvsnap.lock"}) {
        std::ofstream(snaps / "copied") << "from elsewhere";
        fs::rename(snaps / "copied", snaps / n);
      }
    } else {
      for (const auto& e : fs::directory_iterator(snaps)) fs::remove(e.path());
    }
    std::ofstream(writing) << "half written";
    ServerProcess second(var);
    ASSERT_GT(second.port, 0) << second.err();
    EXPECT_EQ(sync(second), "K 0 0 0 0");
    EXPECT_NE(second.err().find(in_use), std::string::npos) << second.err();
    EXPECT_TRUE(fs::exists(writing));
  }
  EXPECT_EQ(sync(first), "K 0 0 0 0");
  fs::remove_all(snaps);
}

// A snapshot folder moved while its server runs stays that server's store:
// renamed, it takes the server's next snapshot under its new name; removed
// and made again, the server's saves fail and land nowhere. Either way a
// second server started on the old name has a store of its own there, and
// none of the first server's files appear in it.
TEST(TolvexServe, SnapshotFolderMovedUnderItsServer) {
  namespace fs = std::filesystem;
  auto sync = [](const ServerProcess& s) {
    tolvex::testing_server::LineClient c(s.port, 60000);
    c.send("KVSYNC\n");
    return c.line();
  };
  auto names = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed and made again" : "renamed");
    const fs::path snaps = work_dir() / ("kvsnap-moved." + std::to_string(::getpid()));
    const fs::path moved = snaps.string() + "-old";
    fs::remove_all(snaps);
    fs::remove_all(moved);
    const std::string var = "TOLVEX_KVSNAP_MIN=8 TOLVEX_KVSNAP_DIR=" + quote(snaps.string());
    {
      ServerProcess first(var);
      ASSERT_GT(first.port, 0) << first.err();
      ASSERT_EQ(sync(first), "K 0 0 0 0");
      if (removed) {
        fs::remove_all(snaps);
        fs::create_directories(snaps);
      } else {
        fs::rename(snaps, moved);
      }
      ServerProcess second(var);
      ASSERT_GT(second.port, 0) << second.err();
      EXPECT_EQ(second.err().find("in use"), std::string::npos) << second.err();
      {
        tolvex::testing_server::LineClient c(first.port, 60000);
        c.send(gen_request(1, 3, prompt(8, 5)));
        EXPECT_EQ(c.reply().size(), 4u);
      }
      const std::string k = sync(first);
      EXPECT_EQ(k.rfind(removed ? "K 0 0 0 0" : "K 1 0 0 ", 0), 0u) << k << "\n" << first.err();
      EXPECT_EQ(sync(second), "K 0 0 0 0");
      EXPECT_EQ(names(snaps), std::vector<std::string>{"kvsnap.store"});
      if (!removed) {
        const auto there = names(moved);
        ASSERT_EQ(there.size(), 2u);
        EXPECT_EQ(there[0].rfind("k_", 0), 0u) << there[0];
        EXPECT_EQ(there[1], "kvsnap.store");
      }
    }
    fs::remove_all(snaps);
    fs::remove_all(moved);
  }
}

// A folder that is not a store (a project folder named by
// TOLVEX_KVSNAP_DIR) keeps every file: the server says in one line why its
// snapshots are off and serves on; an empty folder becomes a store.
TEST(TolvexServe, SnapshotFolderOfUserFilesIsLeftAlone) {
  namespace fs = std::filesystem;
  const fs::path project = work_dir() / ("kvsnap-project." + std::to_string(::getpid()));
  fs::remove_all(project);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tmp_results/run1.csv", "1,2\n"}, {"s_scans/img1.txt", "scan"}, {"tmp_notes.txt", "notes"},
      {"c_budget.kvc", "budget"},        {"k_list.kck", "list"}};
  for (const auto& [name, text] : files) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name) << text;
  }
  {
    ServerProcess srv("TOLVEX_KVSNAP_DIR=" + quote(project.string()));
    ASSERT_GT(srv.port, 0) << srv.err();
    tolvex::testing_server::LineClient c(srv.port, 60000);
    c.send("KVSYNC\n");
    EXPECT_EQ(c.line(), "K 0 0 0 0");
    EXPECT_NE(srv.err().find("kvsnap: " + project.string() +
                             " is not a snapshot store (it holds other files: c_budget.kvc, k_list.kck, s_scans and 2 "
                             "more): snapshots are off for this server; TOLVEX_KVSNAP_DIR chooses another folder\n"),
              std::string::npos)
        << srv.err();
    EXPECT_EQ(srv.err().find("removed"), std::string::npos) << srv.err();
  }
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, files.size() + 2);  // the files and their two folders, nothing more
  for (const auto& [name, text] : files) {
    std::ifstream in(project / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), text) << name;
  }
  fs::remove_all(project);
  fs::create_directories(project);
  {
    ServerProcess srv("TOLVEX_KVSNAP_DIR=" + quote(project.string()));
    ASSERT_GT(srv.port, 0) << srv.err();
    tolvex::testing_server::LineClient c(srv.port, 60000);
    c.send("KVSYNC\n");
    EXPECT_EQ(c.line(), "K 0 0 0 0");
    EXPECT_NE(srv.err().find("kvsnap: index 0 checkpoints"), std::string::npos) << srv.err();
    EXPECT_TRUE(fs::is_regular_file(project / "kvsnap.store"));
  }
  fs::remove_all(project);
}

// The MTP acceptance test run by the program: its acceptance equals that of
// the same steps on the model in this process (prefill following the prompt,
// the prompt's tap rows fed again, then N guesses against N decode steps);
// the progress lines for N = 1 and 64; a prompt of one whole prefill piece
// runs and one more id is refused; a model without the head is refused.
TEST(TolvexRun, MtpTest) {
  // A prompt after which the head's guess matches once in the 40 steps (a
  // random miniature model's head seldom agrees with its trunk): the count
  // is not the 0 that a head fed the wrong rows or positions would also give.
  const std::vector<int32_t> p = prompt(6, 10);
  const int N = 40;
  int hits = 0;
  {
    GpuModel& m = model();
    m.reset_state();
    m.seq.mtp_follow = true;
    ::testing::internal::CaptureStderr();
    int32_t a = m.prefill(p, 0, true, true);
    m.mtp_ingest(m.ws.d_mtap, p.data() + 1, int(p.size()) - 1, 0);
    for (int i = 0; i < N; ++i) {
      const int32_t h = m.mtp_step(m.seq.d_R, a, nullptr, true);
      a = m.decode_step(a);
      hits += h == a;
    }
    ::testing::internal::GetCapturedStderr();
    m.seq.mtp_follow = false;
    m.reset_state();
  }
  EXPECT_GE(hits, 1);
  char want[128];
  std::snprintf(want, sizeof want, "\nmtp-test: top-1 acceptance %d/%d = %.4f (norm=branch hagg=branch)\n", hits, N,
                double(hits) / N);
  Proc r = run_tolvex(files() + " --tokens " + id_list(p, ",") + " --mtp-test " + std::to_string(N));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_GE(r.err.size(), std::strlen(want));
  EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(want)), want) << r.err;
  EXPECT_NE(r.err.find("\rmtp-test 32/40 acc="), std::string::npos);
  EXPECT_NE(r.err.find("\rmtp-test 40/40 acc="), std::string::npos);
  EXPECT_EQ(r.err.find("warm-up"), std::string::npos);

  struct Case {
    int n, N;
    std::string vars;
    int status;
    std::vector<std::string> finds;  // in standard error
  };
  const Case cases[] = {
      {6, 1, "", 0, {"\rmtp-test 1/1 acc=", "\nmtp-test: top-1 acceptance "}},
      {6, 64, "", 0, {"\rmtp-test 32/64 acc=", "\rmtp-test 64/64 acc=", "acceptance "}},
      {8, 3, "", 0, {"\rmtp-test 3/3 acc="}},
      {9, 3, "", 1, {"mtp-test: prompt 9 > maxbatch 8\n"}},
      // A prompt run token by token leaves no rows in the head's tap: refused
      // rather than feeding the head whatever the buffer holds.
      {5, 3, "TOLVEX_NOPREFILLBATCH=1", 1, {"tolvex: mtp: the draft head's tap does not hold rows 0..3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " N " + std::to_string(c.N) + " " + c.vars);
    const Proc q = run_tolvex(files() + " --tokens " + id_list(prompt(c.n, 53), ",") + " --mtp-test " +
                                  std::to_string(c.N) + " --maxctx 80",
                              "TOLVEX_PREFILL_CHUNK=8 " + c.vars);
    EXPECT_EQ(q.status, c.status) << q.err;
    for (const std::string& f : c.finds) EXPECT_NE(q.err.find(f), std::string::npos) << f << "\n" << q.err;
    if (c.N == 64) {
      // Progress after steps 32 and 64 only.
      size_t lines = 0;
      for (size_t at = q.err.find("\rmtp-test "); at != std::string::npos; at = q.err.find("\rmtp-test ", at + 1))
        ++lines;
      EXPECT_EQ(lines, 2u);
    }
    if (c.status != 0) { EXPECT_EQ(q.err.find("\rmtp-test"), std::string::npos); }
  }

  // A model without the draft head.
  tools::MiniOptions opt;
  opt.hp = tools::mini_default_hparams();
  opt.seed = 17;
  opt.table_overlay = true;
  opt.mtp = false;
  const tools::MiniFiles headless = tools::write_mini_model((work_dir() / "headless").string(), opt);
  const Proc h = run_tolvex(quote(headless.base) + " " + quote(headless.overlay) + " --tokens 1,2 --mtp-test 2");
  EXPECT_EQ(h.status, 1);
  EXPECT_NE(h.err.find("mtp: no usable mtp.* weights in checkpoint\n"), std::string::npos) << h.err;
  EXPECT_EQ(h.out, "");
}

// --spec-gen through the program on the q8g32 miniature, drafting in every
// round: the head's driver and the chain driver at 8 drafts (verify passes of
// 9 rows) print greedy generation's ids on a prompt that repeats. (While
// q8g32 verify rows past 8 took the library route, both parted from greedy
// decoding at the 30th token of this prompt.)
TEST(TolvexRun, SpecGenOnQ8g32GivesGreedyIds) {
  tools::MiniOptions opt;
  opt.hp = tools::mini_default_hparams();
  opt.seed = 66;
  opt.dense = tools::DenseFormat::Q8g32;
  const tools::MiniFiles q8 = tools::write_mini_model((work_dir() / "mini-q8g32").string(), opt);
  const std::string model = quote(q8.base);
  std::vector<int32_t> phrase = prompt(6, 1), ids;
  for (int i = 0; i < 24; ++i) ids.push_back(phrase[size_t(i % 6)]);
  const int N = 32;
  const Proc g = run_tolvex(model + " --tokens " + id_list(ids, ",") + " --gen " + std::to_string(N + 1));
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string greedy_ids = g.out.substr(g.out.find("ids:"));
  const std::string head = greedy_ids.substr(0, greedy_ids.rfind(' '));
  for (const char* vars : {"TOLVEX_SPEC_COSTS=0", "TOLVEX_SPEC_COSTS=0 TOLVEX_SPEC_CHAIN=1"}) {
    SCOPED_TRACE(vars);
    const Proc p = run_tolvex(model + " --tokens " + id_list(ids, ",") + " --spec-gen " + std::to_string(N) +
                                  " --gamma 8",
                              vars);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.substr(0, head.size()), head);
  }
}

// --spec-gen through the program: the MTP driver (fixed and adaptive draft
// lengths) and the chain driver print greedy generation's ids; forced
// verifier ids are committed as they stand, whatever the head drafts.
TEST(TolvexRun, SpecGenPrintsGreedyIds) {
  const std::vector<int32_t> ids = prompt(6, 3);
  const int N = 12;
  const Proc g = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --gen " + std::to_string(N + 1));
  ASSERT_EQ(g.status, 0) << g.err;
  const size_t at = g.out.find("ids:");
  ASSERT_NE(at, std::string::npos);
  const std::string greedy_ids = g.out.substr(at);
  struct Case {
    std::string args, vars;
  };
  const Case cases[] = {{"--gamma 3", ""}, {"--gamma 0", ""}, {"--gamma 8", ""}, {"--gamma 2", "TOLVEX_SPEC_CHAIN=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.vars);
    const Proc p =
        run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --spec-gen " + std::to_string(N) + " " + c.args,
                   c.vars);
    ASSERT_EQ(p.status, 0) << p.err;
    // The driver may commit one token more than asked (the last round's bonus).
    ASSERT_GE(p.out.size(), greedy_ids.size() - 1);
    const std::string head = greedy_ids.substr(0, greedy_ids.rfind(' '));
    EXPECT_EQ(p.out.substr(0, head.size()), head) << p.out;
    EXPECT_EQ(p.err.find("warm-up: "), std::string::npos) << "the prefill warm-up";
  }
  // Forced verifier ids: exactly those are committed.
  const std::vector<int32_t> forced = {5, 9, 5, 9, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string path = (work_dir() / "forced-ids.txt").string();
  std::ofstream(path) << id_list(forced, " ") << "\n";
  const Proc f = run_tolvex(files() + " --tokens " + id_list(ids, ",") + " --spec-gen " + std::to_string(N) +
                                " --gamma 4",
                            "TOLVEX_SPEC_FORCE=" + path);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find("spec-gen force: 14 ids from " + path + "\n"), std::string::npos) << f.err;
  const std::string prompt_and_last = greedy_ids.substr(0, greedy_ids.find(' ', 5 + id_list(ids, " ").size() + 1));
  EXPECT_EQ(f.out.substr(0, prompt_and_last.size()), prompt_and_last);
  const std::string tail = f.out.substr(prompt_and_last.size());
  EXPECT_EQ(tail.substr(0, id_list({5, 9, 5, 9, 7, 1, 2, 3, 4, 5, 6, 7}, " ").size() + 1),
            " " + id_list({5, 9, 5, 9, 7, 1, 2, 3, 4, 5, 6, 7}, " "));
}

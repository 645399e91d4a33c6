// A process killed while the writer is writing: the next start on the same
// folder removes the "tmp_" leftovers, and every checkpoint it keeps restores
// exactly the state it was saved from (or is refused).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/kvsnap.h"
#include "server/kvsnap_keys.h"
#include "server/snap_model.h"
#include "server_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_server;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildDir = "TOLVEX_TEST_KVSNAP_CRASH_DIR";
// Where the child notes the hash of each captured state, by checkpoint key:
// model instances may round differently (each times its own product plans),
// so the checking process compares with what the writing process held.
constexpr const char* kChildRefs = "TOLVEX_TEST_KVSNAP_CRASH_REFS";
constexpr uint64_t kFp = 0xC0FFEE;  // the same in the writing and the checking process
constexpr int kLen = 520, kPrompt = 560;

std::vector<int32_t> crash_prompt(int k) { return prompt(kPrompt, 1000, uint32_t(1000 + k)); }

bool open_store(kvsnap::Store& st, const std::string& dir, GpuModel& m) {
  kvsnap::Cfg cfg;
  cfg.dir = dir;
  const SnapShape s = snap_shape(m);
  return kvsnap_open(st, cfg, kvsnap::Geometry{s.kv_width, s.index_dim}, kFp, 0);
}

size_t count_prefix(const std::string& dir, const char* prefix) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace

// The writing process: captures new prefixes until it is killed.
TEST(KvsnapCrash, ChildWritesUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesUsableStore";
  auto m = make_model(1024);
  kvsnap::Store st;
  ASSERT_TRUE(open_store(st, dir, *m));
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10); ++k) {
    const auto ids = crash_prompt(k % 64);
    const std::vector<int32_t> pre(ids.begin(), ids.begin() + kLen);
    m->reset_state();
    m->prefill(pre, 0, true, true);
    std::vector<kvsnap::Cap> caps;
    kvsnap_capture(st, *m, pre, false, caps);
    ASSERT_EQ(caps.size(), 1u);
    const std::vector<uint8_t> state = state_bytes(*m, kLen);
    const std::string ref = std::string(std::getenv(kChildRefs)) + "/" + std::to_string(caps[0].entry->key);
    std::ofstream(ref + ".tmp") << hash64(state.data(), state.size());
    fs::rename(ref + ".tmp", ref);
    kvsnap_capture_pages_for(st, *m, pre, caps);
  }
}

TEST(KvsnapCrash, KilledWriterLeavesUsableStore) {
  TempDir dir("crash"), refs("crash-refs");
  size_t leftovers = 0;
  for (int round = 0; round < 3; ++round) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls.
    std::vector<std::string> env_text{std::string(kChildDir) + "=" + dir.path,
                                      std::string(kChildRefs) + "=" + refs.path};
    for (char** e = environ; *e; ++e) env_text.push_back(*e);
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      dup2(null, 1);
      dup2(null, 2);
      execle("/proc/self/exe", "test_server", "--gtest_filter=KvsnapCrash.ChildWritesUntilKilled", nullptr,
             envp.data());
      _exit(127);
    }
    ::close(null);
    // Let it store a few checkpoints, then kill it at an arbitrary moment.
    const auto t0 = std::chrono::steady_clock::now();
    while (count_prefix(dir.path, "k_") < size_t(2 * round + 2) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Rounds 0 and 1 kill while a file is being written (a "tmp_" file is
    // there), round 2 at an arbitrary moment.
    const auto t1 = std::chrono::steady_clock::now();
    while (round < 2 && count_prefix(dir.path, "tmp_") == 0 &&
           std::chrono::steady_clock::now() - t1 < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (round == 2) std::this_thread::sleep_for(std::chrono::milliseconds(13));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The killed child leaves its own model files behind.
    for (const std::string& stem : {"server-" + std::to_string(pid), "mini-" + std::to_string(pid) + "."})
      for (auto& e : fs::directory_iterator(fs::path(TOLVEX_BINARY_DIR) / "model_test"))
        if (e.path().filename().string().rfind(stem, 0) == 0) fs::remove(e.path());
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    leftovers += count_prefix(dir.path, "tmp_");
  }
  RecordProperty("tmp_leftovers_at_kills", int(leftovers));

  Quiet q;
  auto m = make_model(1024);
  kvsnap::Store st;
  ASSERT_TRUE(open_store(st, dir.path, *m));
  EXPECT_EQ(count_prefix(dir.path, "tmp_"), 0u);
  std::vector<std::shared_ptr<kvsnap::CkEnt>> entries;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    entries = st.index;
  }
  ASSERT_GE(entries.size(), 1u);
  int checked = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e->name);
    int k = 0;
    while (k < 64 && !std::equal(e->tail_ids.begin(), e->tail_ids.end(), crash_prompt(k).begin() + 256 * e->pages)) ++k;
    ASSERT_LT(k, 64) << "a checkpoint of no prompt the child wrote";
    const auto ids = crash_prompt(k);
    auto found = kvsnap_find(st, ids, false, 0, {});
    ASSERT_TRUE(found == e);
    std::vector<int32_t> live;
    bool mtp = false;
    if (!kvsnap_restore(st, *m, found, ids, live, &mtp)) {
      EXPECT_EQ(m->seq.pos, 0) << "a refused restore leaves a reset sequence";
      continue;  // refused: allowed
    }
    ++checked;
    std::ifstream ref(refs.path + "/" + std::to_string(e->key));
    uint64_t want = 0;
    ASSERT_TRUE(ref >> want) << "the writer noted every state it captured";
    const std::vector<uint8_t> state = state_bytes(*m, e->tokens);
    EXPECT_EQ(hash64(state.data(), state.size()), want);
  }
  EXPECT_GE(checked, 1);
  RecordProperty("checkpoints_after_kill", int(entries.size()));
}

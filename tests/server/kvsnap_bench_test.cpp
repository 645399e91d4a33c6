// The snapshot benchmark's store folder: the program itself is run (when the
// benchmarks are built), on the benchmarks' miniature model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"

using namespace tolvex::testing_server;
namespace fs = std::filesystem;

namespace {

// Starts the program with these variables added to the environment, its
// output (both streams) into `log`.
pid_t start(const std::string& prog, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

int finish(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each run of the snapshot benchmark keeps its store in a folder of its own
// under the temporary folder and removes it when it ends: a folder already
// there under the name every run once shared (another run's store) stays as
// it is, and two runs at once both restore their snapshot and leave nothing
// behind.
TEST(KvsnapBench, EachRunHasItsOwnStoreFolder) {
  const std::string prog = std::string(TOLVEX_BINARY_DIR) + "/tvx-bench-kvsnap_restore";
  if (!fs::exists(prog)) GTEST_SKIP() << "the benchmarks are not built";
  TempDir top("bench-store");
  const std::string tmp = top.path + "/tmp";
  fs::create_directories(tmp + "/tolvex_kvsnap_bench");
  std::ofstream(tmp + "/tolvex_kvsnap_bench/k_300_0000000000000001.kck") << "another run's";
  const auto before = listing(tmp);
  // One model folder for every run: the one the environment names (kept
  // from run to run), else a new one that the first run writes.
  const char* kept = std::getenv("TOLVEX_BENCH_MODEL_DIR");
  const std::string model = kept && *kept ? std::string(kept) : top.path + "/model";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TMPDIR", tmp}, {"TOLVEX_BENCH_MODEL_DIR", model}, {"TOLVEX_BENCH_KVSNAP_P", "300"}};
  auto ran_well = [&](const std::string& log, int status) {
    const std::string out = text_of(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("P=300 "), std::string::npos) << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  };
  {
    SCOPED_TRACE("one run");
    const std::string log = top.path + "/first.log";
    ran_well(log, finish(start(prog, env, log)));
    EXPECT_EQ(listing(tmp), before);
  }
  {
    SCOPED_TRACE("two runs at once");
    const std::string a = top.path + "/a.log", b = top.path + "/b.log";
    const pid_t pa = start(prog, env, a), pb = start(prog, env, b);
    const int sa = finish(pa), sb = finish(pb);
    ran_well(a, sa);
    ran_well(b, sb);
    EXPECT_EQ(listing(tmp), before);
  }
}

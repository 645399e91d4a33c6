// The snapshot benchmark's store folder, its end on a signal and its status:
// the program itself is run (it is built with the tests), on the benchmarks'
// miniature model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

using namespace tolvex::testing_server;
namespace fs = std::filesystem;

namespace {

// A variable's value in start()'s list that removes it instead.
const std::string kUnset = "\x01unset";

// Starts the program with these variables added to the environment (or
// removed: kUnset), its output (both streams) into `log`; `in_child` runs in
// the new process last before the program (its folder, limits, signals).
pid_t start(const std::string& prog, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log, const std::function<void()>& in_child = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (in_child) in_child();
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

namespace {

// Waits until `ready` holds or the program has ended (then false); polled,
// with a bound that only keeps a broken run from hanging the suite.
bool wait_for(pid_t pid, const std::function<bool()>& ready) {
  for (int i = 0; i < 36000; ++i) {
    if (ready()) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether a folder holds an entry whose name begins with `prefix` and has
// anything in it.
bool holds_begun(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0 && !fs::is_empty(e.path(), ec)) return true;
  return false;
}

}  // namespace

// A run of the snapshot benchmark stopped by Ctrl-C or SIGTERM removes what
// it made and ends with the signal: stopped while it writes its model
// (without TOLVEX_BENCH_MODEL_DIR, a temporary folder of its own), and
// stopped once its store holds files; the temporary folder is then as it
// was. A model folder the environment names is kept.
TEST(KvsnapBench, AStoppedRunRemovesWhatItMade) {
  const std::string prog = std::string(TOLVEX_BINARY_DIR) + "/tvx-bench-kvsnap_restore";
  if (!fs::exists(prog)) GTEST_SKIP() << "the benchmarks are not built";
  TempDir top("bench-stop");
  const std::string tmp = top.path + "/tmp";
  fs::create_directories(tmp);
  const char* kept = std::getenv("TOLVEX_BENCH_MODEL_DIR");
  const std::string model = kept && *kept ? std::string(kept) : top.path + "/model";
  struct Case {
    const char* name;
    int sig;
    std::string model_dir;  // kUnset: the run writes its own
    std::string made;       // the folder whose files mark the moment to stop
  };
  const Case cases[] = {
      {"SIGINT while writing the model", SIGINT, kUnset, "tolvex_bench"},
      {"SIGTERM with a store", SIGTERM, model, "tolvex_kvsnap_bench"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = top.path + "/stop.log";
    const pid_t pid = start(prog, {{"TMPDIR", tmp}, {"TOLVEX_BENCH_MODEL_DIR", c.model_dir}, {"TOLVEX_BENCH_KVSNAP_P",
                                   "300"}}, log);
    const bool began = wait_for(pid, [&] { return holds_begun(tmp, c.made); });
    EXPECT_TRUE(began) << text_of(log);
    ::kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (began) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status << " " << text_of(log);
    }
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
  }
  if (!(kept && *kept)) {
    EXPECT_TRUE(fs::exists(model));
  }
}

namespace {

// The model folder the runs of a test share: the one the environment names
// (kept from run to run), else one under the test's folder, which the first
// run writes and keeps.
std::string shared_model(const TempDir& top) {
  const char* kept = std::getenv("TOLVEX_BENCH_MODEL_DIR");
  return kept && *kept ? std::string(kept) : top.path + "/model";
}

// Fills a pipe, so that the next write to it waits for a reader.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "x", 1) == 1) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// In the new process: a core file, were one written, is allowed (up to 1 MiB,
// so that a run that wrongly dumps one says so without filling the disk).
void allow_core_files() {
  rlimit r{};
  if (::getrlimit(RLIMIT_CORE, &r) != 0) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : std::min<rlim_t>(r.rlim_max, rlim_t(1) << 20);
  ::setrlimit(RLIMIT_CORE, &r);
}

}  // namespace

// A run of the snapshot benchmark stopped by any signal that would end it (a
// closed terminal's SIGHUP, Ctrl-\, SIGALRM, the user and real-time signals, the CPU-time and file-size limits, a reader of its output gone)
// once its store has opened removes what it made and ends with that signal
// (the status a shell shows as 128 + its number), without a core file: the
// temporary folder and the run's working folder are then as they were. One
// run writes its own model, which goes with it; the others share a model
// folder, which is kept. The last run's output is a pipe whose reader is gone,
// as when it is piped into `head`: its first line stops it.
TEST(KvsnapBench, EverySignalThatWouldEndARunRemovesWhatItMade) {
  const std::string prog = std::string(TOLVEX_BINARY_DIR) + "/tvx-bench-kvsnap_restore";
  if (!fs::exists(prog)) GTEST_SKIP() << "the benchmarks are not built";
  TempDir top("bench-signals");
  const std::string tmp = top.path + "/tmp", work = top.path + "/work";
  fs::create_directories(tmp);
  fs::create_directories(work);
  const std::string model = shared_model(top);
  struct Case {
    const char* name;
    int sig;
    bool own_model = false;    // the run writes its model into a temporary folder of its own
    bool reader_gone = false;  // not sent: the run's output is a pipe without a reader
  };
  const Case cases[] = {
      {"SIGUSR1", SIGUSR1},  // first: writes the shared model
      {"SIGHUP, with the model it wrote", SIGHUP, true},
      {"SIGHUP", SIGHUP},
      {"SIGINT", SIGINT},
      {"SIGQUIT", SIGQUIT},
      {"SIGTERM", SIGTERM},
      {"SIGPIPE", SIGPIPE},
      {"SIGALRM", SIGALRM},
      {"SIGUSR2", SIGUSR2},
      {"SIGXCPU", SIGXCPU},
      {"SIGXFSZ", SIGXFSZ},
      {"SIGPOLL", SIGPOLL},
      {"SIGPWR", SIGPWR},
      {"SIGSTKFLT", SIGSTKFLT},
      {"SIGRTMIN", SIGRTMIN},
      {"SIGRTMAX", SIGRTMAX},
      {"a reader gone from its output", SIGPIPE, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = top.path + "/stop.log";
    // The run's standard output: a pipe already full, where its first line
    // (after every measurement) waits, so that the run cannot end before the
    // signal comes; or, for the last case, a pipe without a reader.
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe(out), 0);
    if (c.reader_gone)
      ::close(out[0]);
    else
      fill(out[1]);
    const pid_t pid = start(prog,
                            {{"TMPDIR", tmp},
                             {"TOLVEX_BENCH_MODEL_DIR", c.own_model ? kUnset : model},
                             {"TOLVEX_BENCH_KVSNAP_P", "2"}},  // the shortest prefix it takes
                            log, [&] {
                              if (::chdir(work.c_str()) != 0) ::_exit(126);
                              allow_core_files();
                              // As a terminal's program gets them, whatever
                              // started this test (a background job ignores
                              // SIGINT and SIGQUIT).
                              ::signal(c.sig, SIG_DFL);
                              sigset_t none;
                              sigemptyset(&none);
                              ::sigprocmask(SIG_SETMASK, &none, nullptr);
                              ::dup2(out[1], 1);
                              ::close(out[0]);
                              ::close(out[1]);
                            });
    ::close(out[1]);
    int status = 0;
    if (c.reader_gone) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_NE(text_of(log).find("kvsnap: saved 2 tokens"), std::string::npos) << text_of(log);
    } else {
      const bool began = wait_for(pid, [&] { return holds_begun(tmp, "tolvex_kvsnap_bench"); });
      EXPECT_TRUE(began) << text_of(log);
      ::kill(pid, c.sig);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ::close(out[0]);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status << " " << text_of(log);
    EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core file was written";
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
    EXPECT_TRUE(listing(work).empty()) << testing::PrintToString(listing(work));
    // What a failed case left must not stand for the next run's folders.
    for (const std::string& dir : {tmp, work})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }
  EXPECT_TRUE(fs::exists(model));
}

// A run whose snapshots cannot be written (every file of the run past 1 MiB
// fails, as on a full disk: RLIMIT_FSIZE, with SIGXFSZ ignored as it is when
// the run starts) prints the line of every prefix length, each disk restore
// FAILED, and exits with status 1; it removes its folders all the same. The
// same run with room to write passes (status 0): the status is the
// measurement's.
TEST(KvsnapBench, ARunWithAFailedMeasurementExitsNonzero) {
  const std::string prog = std::string(TOLVEX_BINARY_DIR) + "/tvx-bench-kvsnap_restore";
  if (!fs::exists(prog)) GTEST_SKIP() << "the benchmarks are not built";
  TempDir top("bench-failed");
  const std::string tmp = top.path + "/tmp";
  fs::create_directories(tmp);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TMPDIR", tmp}, {"TOLVEX_BENCH_MODEL_DIR", shared_model(top)}, {"TOLVEX_BENCH_KVSNAP_P", "2,3"}};
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  {
    SCOPED_TRACE("room to write");  // also writes the model, unlimited
    const std::string log = top.path + "/room.log";
    const int status = finish(start(prog, env, log));
    const std::string out = text_of(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count(out, "FAILED"), 0) << out;
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
  }
  {
    SCOPED_TRACE("no room to write");
    const std::string log = top.path + "/full.log";
    const int status = finish(start(prog, env, log, [] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit r{rlim_t(1) << 20, rlim_t(1) << 20};
      ::setrlimit(RLIMIT_FSIZE, &r);
    }));
    const std::string out = text_of(log);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("P=2 "), std::string::npos) << out;
    EXPECT_NE(out.find("P=3 "), std::string::npos) << out;
    EXPECT_EQ(count(out, "| disk restore"), 2) << out;
    EXPECT_EQ(count(out, "FAILED"), 2) << out;  // the disk restores; the memory restores hold
    EXPECT_NE(out.find("save of 2 tokens failed"), std::string::npos) << out;
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
  }
}

// A run of the snapshot benchmark under a sampling profiler armed before
// main() (a preloaded stand-in: its own handlers of SIGPROF and SIGVTALRM,
// ITIMER_PROF and ITIMER_VIRTUAL every millisecond of CPU time) is measured
// as any run: status 0, its lines printed, and the profiler's ticks counted
// (the stop handler took none of them); a SIGTERM during the same kind of
// run still removes what it made and ends it with the signal.
TEST(KvsnapBench, AProfiledRunIsMeasuredAndProfiled) {
  const std::string prog = std::string(TOLVEX_BINARY_DIR) + "/tvx-bench-kvsnap_restore";
  const std::string sampler = std::string(TOLVEX_BINARY_DIR) + "/tvx-test-prof-sampler.so";
  if (!fs::exists(prog)) GTEST_SKIP() << "the benchmarks are not built";
  if (!fs::exists(sampler)) GTEST_SKIP() << "the profiler's stand-in is not built";
  TempDir top("bench-profiled");
  const std::string tmp = top.path + "/tmp", ticks = top.path + "/ticks.txt";
  fs::create_directories(tmp);
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tmp},
                                                                {"TOLVEX_BENCH_MODEL_DIR", shared_model(top)},
                                                                {"TOLVEX_BENCH_KVSNAP_P", "300"},
                                                                {"LD_PRELOAD", sampler},
                                                                {"TVX_TEST_SAMPLER_OUT", ticks}};
  // As a terminal's program gets them, whatever started this test.
  auto defaults = [] {
    for (int sig : {SIGPROF, SIGVTALRM, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  };
  {
    SCOPED_TRACE("a whole run");
    const std::string log = top.path + "/run.log";
    const pid_t pid = start(prog, env, log, defaults);
    const int status = finish(pid);
    const std::string out = text_of(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("P=300 "), std::string::npos) << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
    // The stand-in's line for this process: its ticks.
    long prof = -1, virt = -1;
    std::istringstream lines(text_of(ticks));
    for (std::string line; std::getline(lines, line);) {
      long p = 0, a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%ld prof %ld virtual %ld", &p, &a, &b) == 3 && p == long(pid)) {
        prof = a;
        virt = b;
      }
    }
    EXPECT_GT(prof, 0) << "the profiler's ticks: " << text_of(ticks);
    EXPECT_GT(virt, 0) << "the profiler's ticks: " << text_of(ticks);
  }
  {
    SCOPED_TRACE("a run stopped by SIGTERM");
    const std::string log = top.path + "/stop.log";
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe(out), 0);
    fill(out[1]);  // its first line waits: the run cannot end before the signal
    const pid_t pid = start(prog, env, log, [&] {
      defaults();
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
    });
    ::close(out[1]);
    const bool began = wait_for(pid, [&] { return holds_begun(tmp, "tolvex_kvsnap_bench"); });
    EXPECT_TRUE(began) << text_of(log);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " " << text_of(log);
    EXPECT_TRUE(listing(tmp).empty()) << testing::PrintToString(listing(tmp));
  }
}

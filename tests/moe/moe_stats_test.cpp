// The expert-use report and the top-id dump: which calls count, what a line
// holds, and that nothing is read back while capturing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../fifo_guard.h"
#include "../kernel_setting.h"
#include "../unprivileged.h"
#include "moe/moe_batched.h"
#include "platform/held_path.h"

using tolvex::kTopkSlots;

namespace {

std::vector<int> rows_of(const std::vector<std::vector<int>>& rows) {
  std::vector<int> ids(rows.size() * kTopkSlots, 999);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t j = 0; j < rows[r].size(); ++j) ids[r * kTopkSlots + j] = rows[r][j];
  return ids;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What was written to a stream of tmpfile(), which is closed.
std::string said_on(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Whatever waits in the pipe read through `fd`, without waiting for more.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  return text;
}

}  // namespace

TEST(MoeStats, UnionCountsDistinctExpertsOfSmallBatches) {
  tolvex::MoeStats s;
  s.union_on = true;
  s.register_exit = false;
  EXPECT_EQ(tolvex::moe_union_report(s), "");  // nothing counted, no report
  // Two rows sharing experts 1 and 2 (K = 3 here): 4 distinct of 6 slots.
  auto ids = rows_of({{1, 2, 3}, {2, 1, 4}});
  tolvex::moe_stats_record(s, nullptr, ids.data(), 0, 2, 3, 16, false);
  EXPECT_EQ(s.layers, 1);
  EXPECT_EQ(s.union_sum, 4);
  EXPECT_EQ(s.slot_sum, 6);
  // P = 9 is past the small-batch limit: not counted.
  auto nine = rows_of(std::vector<std::vector<int>>(9, {5, 6, 7}));
  tolvex::moe_stats_record(s, nullptr, nine.data(), 0, 9, 3, 16, false);
  EXPECT_EQ(s.layers, 1);
  // P = 8, all rows alike: 3 distinct of 24.
  auto eight = rows_of(std::vector<std::vector<int>>(8, {5, 6, 7}));
  tolvex::moe_stats_record(s, nullptr, eight.data(), 0, 8, 3, 16, false);
  // Capturing: nothing read, nothing counted.
  tolvex::moe_stats_record(s, nullptr, eight.data(), 0, 8, 3, 16, true);
  EXPECT_EQ(s.layers, 2);
  EXPECT_EQ(s.union_sum, 7);
  EXPECT_EQ(s.slot_sum, 30);
  EXPECT_EQ(tolvex::moe_union_report(s), "moe-union: layers=2 avg_union=3.50 avg_slots=15.00 union/slots=0.233\n");
}

TEST(MoeStats, DumpWritesBatchesOfTwoToThirtyTwoRows) {
  // In a folder of this run's own: a file another run (another user's) left
  // under a shared name would not be this run's to write.
  const std::string dir = tolvex::testing_unprivileged::reachable_dir("moe_rows");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/moe_topids_dump.txt";
  os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", path}};
  tolvex::MoeStats s;
  s.register_exit = false;
  tolvex::moe_stats_open(s, env);
  ASSERT_NE(s.dump, nullptr);
  EXPECT_FALSE(s.union_on);
  s.prefill_base = 128;
  for (int P : {1, 2, 32, 33}) {
    std::vector<std::vector<int>> rows;
    for (int r = 0; r < P; ++r) rows.push_back({r % 16, (r + 1) % 16});
    auto ids = rows_of(rows);
    tolvex::moe_stats_record(s, nullptr, ids.data(), 5, P, 2, 16, false);
    tolvex::moe_stats_record(s, nullptr, ids.data(), 6, P, 2, 16, true);  // capturing: skipped
  }
  os::close_shared_trace(path);
  const std::string text = read_file(path);
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "L 5 B 128 P 2 0 1 1 2");
  EXPECT_EQ(lines[1].substr(0, 15), "L 5 B 128 P 32 ");
  EXPECT_EQ(s.layers, 0);  // the union switch is off
}

// A path that cannot take the dump costs the dump, not the run: said once on
// the error stream, the other switches taken as set.
TEST(MoeStats, OpeningFailsWithTheReason) {
  os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", "/nonexistent-dir/x/y.txt"}, {"TOLVEX_MOE_UNION_LOG", ""}};
  tolvex::MoeStats s;
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  tolvex::moe_stats_open(s, env, err);
  EXPECT_EQ(s.dump, nullptr);
  EXPECT_TRUE(s.union_on);  // set, even empty
  EXPECT_EQ(said_on(err), "moe: write to /nonexistent-dir/x/y.txt failed: No such file or directory\n");
  os::close_shared_trace("/nonexistent-dir/x/y.txt");
}

// The dump the model opens itself (in every program that hands it no stream)
// is opened as every trace is: a path of the user's own takes it; a link
// another user planted in a sticky folder anyone may write, and that user's
// FIFO or file there, are refused with the reason on the error stream, and
// the run goes on without the dump: the file the link leads to and the other
// user's file keep what they held, nothing goes into the FIFO and nothing
// waits for its reader (the test holds the FIFO open, so a wrong open would
// return at once). With the kernel's own rules for such links and files off,
// which would otherwise hide a fault, and on. As root, for whom another user
// lays them out.
TEST(MoeStats, DumpOpenedAsEveryTrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for whom another user lays out links, FIFOs and files";
  using tolvex::testing_unprivileged::as_unprivileged;
  const std::string dir = tolvex::testing_unprivileged::reachable_dir("moe_dump");
  ASSERT_FALSE(dir.empty()) << "no folder the unprivileged user can reach could be made";
  const std::string shared = dir + "/shared", secret = dir + "/secret.txt", own = dir + "/ids.txt";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  { std::ofstream(secret) << "secret"; }
  const std::string link = shared + "/ids.txt", fifo_path = shared + "/ids.fifo", file = shared + "/res.txt";
  const std::optional<std::string> laid = as_unprivileged([&]() -> std::string {
    if (::symlink(secret.c_str(), link.c_str()) != 0) return "symlink failed";
    if (::mkfifo(fifo_path.c_str(), 0666) != 0 || ::chmod(fifo_path.c_str(), 0666) != 0) return "mkfifo failed";
    { std::ofstream(file) << "nobody's"; }
    if (::chmod(file.c_str(), 0666) != 0) return "the file was not made";
    return "";
  });
  ASSERT_TRUE(laid.has_value()) << "could not run as the unprivileged user";
  ASSERT_EQ(*laid, "");
  fifo_guard::Fifo fifo(fifo_path, false);
  const int reader = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  const std::string link_refused =
      link + " is a symbolic link in a folder with the sticky bit that anyone may write, owned by neither this user "
             "nor the folder's owner: the system does not follow such a link for this user, and neither does a save";
  auto sticky_refused = [](const std::string& kind, const std::string& rule) {
    return "it is another user's " + kind + " in a folder with the sticky bit that anyone may write, and the "
           "folder is not theirs either: the system does not open such a " + kind + " for writing for this user (" +
           rule + "), and neither does the run";
  };
  struct Case {
    const char* what;
    std::string path;
    std::string refusal;  // "": the dump is written
  };
  const Case cases[] = {
      {"the user's own file", own, ""},
      {"another user's link", link, link_refused},
      {"another user's FIFO", fifo_path, sticky_refused("FIFO", "fs.protected_fifos")},
      {"another user's file", file, sticky_refused("file", "fs.protected_regular")},
  };
  testing_kernel::Setting links("/proc/sys/fs/protected_symlinks"), fifos("/proc/sys/fs/protected_fifos"),
      regular("/proc/sys/fs/protected_regular");
  for (const char* rules : {"0", "1"}) {
    if (!links.set(rules) || !fifos.set(rules) || !regular.set(rules)) {
      std::printf("[ SKIPPED CASE ] the kernel's rules set to %s: they cannot be changed here\n", rules);
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("rules ") + rules + ": " + c.what);
      os::MapEnv env{{"TOLVEX_MOE_TOPIDS_DUMP", c.path}};
      tolvex::MoeStats s;
      s.register_exit = false;
      FILE* err = std::tmpfile();
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(fifo.run([&] { tolvex::moe_stats_open(s, env, err); })) << "the open waited on the FIFO";
      const std::string said = said_on(err);
      if (c.refusal.empty()) {
        ASSERT_NE(s.dump, nullptr) << said;
        EXPECT_EQ(said, "");
        auto ids = rows_of({{1, 2}, {3, 4}});
        tolvex::moe_stats_record(s, nullptr, ids.data(), 3, 2, 2, 16, false);
        os::close_shared_trace(c.path);
        EXPECT_EQ(read_file(c.path), "L 3 B -1 P 2 1 2 3 4\n");
      } else {
        EXPECT_EQ(s.dump, nullptr);
        os::close_shared_trace(c.path);  // the next rules' case opens it anew
        EXPECT_EQ(said, "moe: write to " + c.path + " failed: " + c.refusal + "\n");
      }
    }
  }
  EXPECT_EQ(read_file(secret), "secret");
  EXPECT_EQ(read_file(file), "nobody's");
  EXPECT_EQ(drain(reader), "");
  ::close(reader);
}

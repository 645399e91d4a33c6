// Saves and traces on a machine others share: a save's new file closed to
// every other user until it is final, the kernel's rule for files in sticky
// folders at each of its settings, and a trace to /dev/stdout whatever folder
// standard output's file lies in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/guarded_save.h"
#include "fake_engine.h"
#include "platform/held_path.h"

namespace {

using tolvex::testing_unprivileged::as_user;

// Saves `text` to `path` through a GuardedSave; its error, "" when saved.
std::string save_text(const std::string& path, const std::string& text) {
  tolvex::GuardedSave save;
  if (!save.create(path)) return save.error();
  save.write(text.data(), text.size());
  return save.close() ? "" : save.error();
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A default ACL in the kernel's form giving user `uid` read and write on
// every new file of the folder (and others read): what `setfacl -d -m
// u:<uid>:rw,o:r` leaves.
std::string default_acl_naming(uid_t uid) { return clitest::acl_bytes(6, uint32_t(uid), 4); }

// Another user watching a folder with inotify, in a process of their own:
// every name that appears, is renamed into it or changes there is opened at
// once, as they would open it, for reading and for writing.
class Watcher {
 public:
  Watcher(uid_t uid, const std::string& dir) : dir_(dir) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(stop_) != 0 || ::pipe(report_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop_[1]);
      ::close(report_[0]);
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
      const int in = dropped ? ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1;
      const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE;
      const bool watching = in >= 0 && ::inotify_add_watch(in, dir.c_str(), mask) >= 0;
      (void)!::write(ready[1], watching ? "1" : "0", 1);
      ::close(ready[1]);
      if (watching) watch(in);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    ::close(report_[1]);
    char b = 0;
    ready_ = ::read(ready[0], &b, 1) == 1 && b == '1';
    ::close(ready[0]);
  }
  bool ready() const { return ready_; }
  // Stops the watch: "<events> <opens tried> <opens that succeeded> <the
  // first names opened>".
  std::string finish() {
    ::close(stop_[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(report_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    return text;
  }

 private:
  void watch(int in) {
    long events = 0, tries = 0, opened = 0;
    std::string names;
    auto attempt = [&](const std::string& name) {
      for (int flags : {O_RDONLY, O_WRONLY}) {
        ++tries;
        const int fd = ::open((dir_ + "/" + name).c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          if (++opened <= 8) names += " " + name;  // the first few, for the message
          ::close(fd);
        }
      }
    };
    for (bool stopping = false;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      alignas(inotify_event) char buf[65536];
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        ++events;
        if (e->len > 0) attempt(e->name);
      }
      if (stopping && n <= 0) break;
      if (fds[1].revents != 0) stopping = true;  // the saves are over: what is queued, then the report
    }
    const std::string text =
        std::to_string(events) + " " + std::to_string(tries) + " " + std::to_string(opened) + names;
    (void)!::write(report_[1], text.data(), text.size());
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1}, report_[2] = {-1, -1};
  bool ready_ = false;
};

}  // namespace

// Another user watching the folder (inotify) opens every file that appears
// in it at once, for reading and for writing, while saves replace a file of
// mode 600 without an ACL in that folder, whose default ACL names the
// watcher (read and write) and lets others read: not one open reaches a
// save's file, whether it was made unnamed and named once final (O_TMPFILE)
// or made under its temporary name with no access for anyone (the way of a
// file system without unnamed files); the saved file keeps mode 600 and no
// ACL. Saved by root and by an ordinary user, the watcher a third user.
TEST(HeldOutputs, NoOtherUserReachesASaveBeforeItIsFinal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to save as root and as another user, and to watch as a third";
  const uid_t watcher = 65533;
  struct Case {
    const char* name;
    uid_t saver;
    bool unnamed;
  };
  const Case cases[] = {
      {"root, unnamed file", 0, true},
      {"root, named file without access", 0, false},
      {"ordinary user, unnamed file", 65534, true},
      {"ordinary user, named file without access", 65534, false},
  };
  constexpr int kSaves = 200;
  const std::string acl = default_acl_naming(watcher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = clitest::reachable_dir(std::string("watched-") + (c.saver ? "user" : "root"));
    ASSERT_FALSE(dir.empty()) << "no folder other users can reach could be made";
    const std::string out = dir + "/out", file = out + "/res.txt";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::chown(out.c_str(), c.saver, c.saver), 0);
    if (::setxattr(out.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "the file system keeps no default ACL: " << std::strerror(errno);
    { std::ofstream(file) << "secret 0"; }
    (void)::removexattr(file.c_str(), "system.posix_acl_access");
    ASSERT_EQ(::chown(file.c_str(), c.saver, c.saver), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const clitest::SaveFiles way(c.unnamed);
    Watcher w(watcher, out);
    ASSERT_TRUE(w.ready()) << "the watcher could not watch the folder";
    const std::optional<std::string> saved = as_user(c.saver, [&] {
      std::string errors;
      for (int i = 1; i <= kSaves; ++i) errors += save_text(file, "secret " + std::to_string(i));
      return errors;
    });
    const std::string report = w.finish();
    ASSERT_TRUE(saved.has_value()) << "could not save as the user";
    EXPECT_EQ(*saved, "");
    long events = 0, tries = 0, opened = -1;
    std::istringstream(report) >> events >> tries >> opened;
    std::printf("[ WATCHED  ] %s: %ld events, %ld opens tried, %ld succeeded\n", c.name, events, tries, opened);
    EXPECT_EQ(opened, 0) << "the watcher's opens: " << report;
    EXPECT_GE(events, kSaves) << "the watcher saw too few of the saves: " << report;
    EXPECT_GT(tries, 0) << report;
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, c.saver);
    EXPECT_LT(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0) << "the saved file has an ACL";
    EXPECT_EQ(bytes_of(file), "secret " + std::to_string(kSaves));
  }
}

namespace {

// The kernel's settings a test puts in place of the machine's.
class FixedSettings : public os::StickySettingsSource {
 public:
  explicit FixedSettings(int value) : value_{value, value} {}
  os::StickySettings read() const override { return value_; }

 private:
  os::StickySettings value_;
};

// The kernel's may_create_in_sticky, as fs/namei.c has it: whether an open
// with O_CREAT of an existing FIFO or regular file owned by `owner`, by user
// `opener`, in a sticky folder of `dir_owner` and mode `dir_mode`, is
// refused at the setting `setting` for that kind of file.
bool kernel_refuses(int setting, mode_t dir_mode, uid_t dir_owner, uid_t owner, uid_t opener) {
  if ((dir_mode & S_ISVTX) == 0 || setting == 0 || owner == dir_owner || owner == opener) return false;
  return (dir_mode & S_IWOTH) != 0 || ((dir_mode & S_IWGRP) != 0 && setting >= 2);
}

struct StickyRow {
  std::string path;
  bool fifo;
  uid_t owner;
};

// A sticky folder `dir` of user `dir_owner` and mode `mode` holding a file
// and a FIFO of each owner (mode 0666, each file "theirs").
std::vector<StickyRow> lay_out(const std::string& dir, uid_t dir_owner, mode_t mode, const std::vector<uid_t>& owners) {
  std::vector<StickyRow> rows;
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (uid_t owner : owners) {
    const std::string base = dir + "/of-" + std::to_string(owner);
    { std::ofstream(base + ".txt") << "theirs"; }
    EXPECT_EQ(::mkfifo((base + ".fifo").c_str(), 0666), 0);
    for (const std::string& p : {base + ".txt", base + ".fifo"}) {
      EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
      EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
    }
    rows.push_back({base + ".txt", false, owner});
    rows.push_back({base + ".fifo", true, owner});
  }
  EXPECT_EQ(::chown(dir.c_str(), dir_owner, dir_owner), 0);
  EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  return rows;
}

// As user `opener`: for each row "T" or "-" (the trace opened or refused)
// and, for a file, "S" or "-" (the save checked, or refused), and "K" or "-"
// (the kernel's own O_CREAT open for writing, refused with EACCES or not).
std::string outcomes(const std::vector<StickyRow>& rows) {
  std::string text;
  for (const StickyRow& r : rows) {
    // A reader holds each FIFO, so that an open for writing never waits.
    const int reader = r.fifo ? ::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    FILE* err = std::tmpfile();
    FILE* trace = os::open_trace(r.path, "moe", err);
    if (trace) std::fclose(trace);
    std::fclose(err);
    text += trace ? "T" : "-";
    std::string reason;
    text += r.fifo ? "" : tolvex::save_precheck(r.path, reason) ? "S" : "-";
    const int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    text += fd < 0 && errno == EACCES ? "-" : "K";
    if (fd >= 0) ::close(fd);
    if (reader >= 0) ::close(reader);
    text += " ";
  }
  return text;
}

}  // namespace

// The kernel's rule for files in sticky folders at each of its settings:
// folders of an ordinary user with modes 1777 and 1775, each holding a file
// and a FIFO of root, of the folder's owner and of another user, opened for
// a trace and checked for a save by root and by a third user. The program
// refuses wherever the kernel refuses an open with O_CREAT at that setting
// (at setting 0, where the kernel's rule is off, wherever it would refuse at
// 1); as root (whom nothing else refuses) exactly there. The setting is the
// test's (the machine's is not changed); the kernel's own opens, at the
// machine's setting, agree with the rule the table follows.
TEST(HeldOutputs, StickyFolderRuleAtEachSetting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files and FIFOs of other users";
  const uid_t folder_owner = 65534, other = 65533, third = 65532;
  const os::StickySettings machine = os::machine_sticky_settings().read();
  const std::string base = clitest::reachable_dir("sticky-table");
  ASSERT_FALSE(base.empty()) << "no folder other users can reach could be made";
  int checked = 0;
  for (int setting : {0, 1, 2}) {
    const FixedSettings fixed(setting);
    const os::StickySettingsSource& before = os::use_sticky_settings(fixed);
    for (mode_t mode : {mode_t(01777), mode_t(01775)}) {
      for (uid_t opener : {uid_t(0), third}) {
        SCOPED_TRACE("setting " + std::to_string(setting) + ", folder " + (mode == 01777 ? "1777" : "1775") +
                     ", opened by " + (opener == 0 ? "root" : "a third user"));
        const std::string dir = base + "/" + std::to_string(setting) + "-" + std::to_string(mode) + "-" +
                                std::to_string(opener);
        const std::vector<StickyRow> rows = lay_out(dir, folder_owner, mode, {0, folder_owner, other});
        const std::optional<std::string> got =
            opener == 0 ? std::optional<std::string>(outcomes(rows)) : as_user(opener, [&] { return outcomes(rows); });
        ASSERT_TRUE(got.has_value()) << "could not run as the third user";
        std::istringstream in(*got);
        for (const StickyRow& r : rows) {
          SCOPED_TRACE(r.path);
          std::string o;
          in >> o;
          ASSERT_EQ(o.size(), r.fifo ? 2u : 3u) << *got;
          const bool refused_trace = o[0] == '-', refused_save = !r.fifo && o[1] == '-';
          const bool kernel_open_refused = o.back() == '-';
          const int machine_setting = r.fifo ? machine.fifos : machine.regular;
          // The kernel's own open at the machine's setting, against the rule.
          EXPECT_EQ(kernel_open_refused, kernel_refuses(machine_setting, mode, folder_owner, r.owner, opener));
          const bool refuse = kernel_refuses(setting == 0 ? 1 : setting, mode, folder_owner, r.owner, opener);
          if (refuse) {
            EXPECT_TRUE(refused_trace) << "the trace was opened where the kernel refuses";
            if (!r.fifo) {
              EXPECT_TRUE(refused_save) << "the save was allowed where the kernel refuses";
              EXPECT_EQ(bytes_of(r.path), "theirs");
            }
          } else if (opener == 0) {
            EXPECT_FALSE(refused_trace) << "root's trace refused where the kernel allows it";
            if (!r.fifo) {
              EXPECT_FALSE(refused_save) << "root's save refused where the kernel allows it";
            }
          }
          ++checked;
        }
      }
    }
    os::use_sticky_settings(before);
  }
  EXPECT_EQ(checked, 3 * 2 * 2 * 6);
}

namespace {

// A chain of folders under `top` longer than the system gives a name of
// (4,096 bytes), made and removed through their descriptors (no path of it
// can be named whole); `bottom` is the deepest folder's descriptor.
class DeepFolder {
 public:
  explicit DeepFolder(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.push_back(fd);
    const std::string name(200, 'd');
    for (int depth = 0; fd >= 0 && depth < 24; ++depth) {  // 24 x 201 bytes
      if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
      fd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fds_.push_back(fd);
    }
    deep_ = fds_.size() == 25 && fd >= 0;
  }
  ~DeepFolder() {
    ::unlinkat(bottom(), "out.txt", 0);
    const std::string name(200, 'd');
    for (size_t i = fds_.size(); i-- > 1;) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }
  bool deep() const { return deep_; }
  int bottom() const { return fds_.back(); }

 private:
  std::vector<int> fds_;
  bool deep_ = false;
};

// As the process whose standard output is `out`: a trace opened on
// /dev/stdout and a line written to it ("written" or the refusal), then a
// save to /dev/stdout checked ("saved" or the refusal), joined by "|".
std::string dump_to_stdout(int out) {
  if (::dup2(out, 1) != 1) return "no dup";
  FILE* err = std::tmpfile();
  FILE* trace = os::open_trace("/dev/stdout", "moe", err);
  std::string text;
  if (trace) {
    const bool ok = std::fputs("L 1 B 0 P 2 3 4\n", trace) >= 0 && std::fclose(trace) == 0;
    text = ok ? "written" : "not written";
  } else {
    std::fflush(err);
    std::rewind(err);
    char buf[4096];
    text.assign(buf, std::fread(buf, 1, sizeof buf, err));
  }
  std::fclose(err);
  std::string reason;
  return text + "|" + (tolvex::save_precheck("/dev/stdout", reason) ? "saved" : reason);
}

std::string read_whole(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off_t(text.size()))) > 0;) text.append(buf, size_t(n));
  return text;
}

}  // namespace

// A trace to /dev/stdout (a link of /proc to standard output's file) is
// written whatever folder that file lies in: one deeper than the system
// gives a name of (4,096 bytes), whose link text the system cannot give, and
// one the user cannot enter. A save there, which puts its new file in that
// folder, is refused saying the folder cannot be entered.
TEST(HeldOutputs, TraceToStandardOutputFromAnyFolder) {
  const std::string top = clitest::reachable_dir("deep-stdout");
  ASSERT_FALSE(top.empty());
  {
    SCOPED_TRACE("a folder deeper than 4,096 bytes");
    DeepFolder deep(top);
    ASSERT_TRUE(deep.deep()) << "the folders could not be made";
    const int out = ::openat(deep.bottom(), "out.txt", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const std::optional<std::string> got = as_user(::geteuid(), [&] { return dump_to_stdout(out); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got,
              "written|it leads to a file whose folder cannot be entered: File name too long (a save makes its new "
              "file in that folder)");
    EXPECT_EQ(read_whole(out), "L 1 B 0 P 2 3 4\n");
    ::close(out);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder the user cannot enter";
  {
    SCOPED_TRACE("the user's own file in a folder the user cannot enter");
    const std::string locked = top + "/locked", file = locked + "/out.txt";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    const int out = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::fchown(out, 65534, 65534), 0);
    const std::optional<std::string> got = as_user(65534, [&] { return dump_to_stdout(out); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "written|it leads to a file whose folder cannot be entered (" + file +
                        "): Permission denied (a save makes its new file in that folder)");
    EXPECT_EQ(read_whole(out), "L 1 B 0 P 2 3 4\n");
    ::close(out);
  }
}

// Runs a piece of a test as an ordinary user: permissions, sticky folders
// and owners apply to a root process only in part, and the suite runs as
// root on CI machines.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch_files.h"

namespace tolvex::testing_unprivileged {

// Runs `job` in a child process as the user `uid` (its group the same
// number, no other groups) when this process is root, as itself otherwise,
// and returns the text it returned; nothing when the child could not drop to
// that user. A number no account has (65533, 65532) serves as another user.
inline std::optional<std::string> as_user(uid_t uid, const std::function<std::string()>& job) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(report[0]);
    const bool root = ::geteuid() == 0;
    std::string text = "\x01no drop";
    if (!root || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) text = job();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(report[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(report[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  if (text == "\x01no drop") return std::nullopt;
  return text;
}

// `as_user` as the unprivileged user "nobody" (uid and gid 65534).
inline std::optional<std::string> as_unprivileged(const std::function<std::string()>& job) {
  return as_user(65534, job);
}

// A fresh folder `name` of the test's own that the unprivileged user can
// reach: the build folder may lie where that user may not enter (a clone in
// root's home, mode 0700), so it is made in the system's temporary folder
// ($TMPDIR when every folder above it lets others pass, else /tmp), mode
// 0755, and removed when the test process ends. Empty when none can be made
// there (the caller skips, saying so).
inline std::string reachable_dir(const std::string& name) {
  auto passable = [](std::filesystem::path p) {
    for (p = std::filesystem::absolute(p); !p.empty(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
      if (p == p.root_path()) break;
    }
    return true;
  };
  std::vector<std::string> bases;
  if (const char* t = std::getenv("TMPDIR"); t && *t) bases.push_back(t);
  bases.push_back("/tmp");
  for (const std::string& base : bases) {
    if (!passable(base)) continue;
    std::string dir = base + "/tolvex-" + name + "-XXXXXX";
    if (!::mkdtemp(dir.data()) || ::chmod(dir.c_str(), 0755) != 0) continue;
    tolvex::testing_scratch::remove_at_exit(dir);
    return dir;
  }
  return {};
}

}  // namespace tolvex::testing_unprivileged

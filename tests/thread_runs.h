// Which threads of this process ran, for the tests that bound the engine's
// threads (TOLVEX_THREADS): each thread's time on a CPU from
// /proc/self/task/<id>/schedstat, read before and after the work. A count of
// threads, never a duration, decides such a test. The thread setting is read
// once a process, so the work runs in a child: this test program again, with
// the setting in its environment.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace tolvex::testing_threads {

// Every thread of this process and the nanoseconds it has run so far.
inline std::map<long, uint64_t> run_ns() {
  std::map<long, uint64_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (f >> ns) out[std::atol(e->d_name)] = ns;
  }
  ::closedir(d);
  return out;
}

// Threads that ran between two readings (one started since counts if it ran).
inline int threads_that_ran(const std::map<long, uint64_t>& before, const std::map<long, uint64_t>& after) {
  int n = 0;
  for (const auto& [tid, ns] : after) {
    const auto it = before.find(tid);
    if (ns > (it == before.end() ? 0 : it->second)) ++n;
  }
  return n;
}

// Runs test `filter` of this program in a child whose environment has
// `assignments` ("NAME=value ...") on top, and returns the child's standard
// output lines that begin with `tag`.
inline std::string child_lines(const std::string& assignments, const std::string& filter, const std::string& tag) {
  const std::string cmd = assignments + " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=" + filter +
                          " 2>/dev/null | grep '^" + tag + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string got;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) got.append(buf, n);
  ::pclose(p);
  return got;
}

}  // namespace tolvex::testing_threads

// Files and folders a test process makes under a name of its own (its pid),
// removed when the process ends: one set per test process would otherwise
// pile up in the build tree run after run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvex::testing_scratch {

inline std::vector<std::string>& paths() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

inline void remove_at_exit(const std::string& path) {
  static const bool once = [] {
    std::atexit([] {
      std::error_code ec;
      for (const std::string& p : paths()) std::filesystem::remove_all(p, ec);
    });
    return true;
  }();
  (void)once;
  if (!path.empty()) paths().push_back(path);
}

}  // namespace tolvex::testing_scratch

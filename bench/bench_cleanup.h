// The folders a benchmark run makes for itself (its model, its store),
// removed also when the run is stopped with Ctrl-C (SIGINT) or SIGTERM: the
// run's own destructors remove them on every other way out.
//
// `remove_on_stop()`, called first in main() before any thread starts,
// blocks the two signals in every thread of the run and leaves them to one
// thread of its own, which on either signal removes every folder given to
// `made_by_run()` and then ends the process with that signal, as the signal
// would have (the status a shell shows as 130 or 143). A folder whose
// removal the run did itself is taken back with `removed_by_run()`.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvex::bench {

struct RunFolders {
  std::mutex mu;
  std::vector<std::string> paths;
  std::atomic<bool> stopping{false};
};

inline RunFolders& run_folders() {
  static auto* f = new RunFolders;  // never destroyed: the stop thread may use it to the end
  return *f;
}

inline void made_by_run(const std::string& path) {
  RunFolders& f = run_folders();
  std::lock_guard<std::mutex> lock(f.mu);
  f.paths.push_back(path);
}

inline void removed_by_run(const std::string& path) {
  RunFolders& f = run_folders();
  std::lock_guard<std::mutex> lock(f.mu);
  f.paths.erase(std::remove(f.paths.begin(), f.paths.end(), path), f.paths.end());
}

inline void remove_on_stop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return;
  std::thread([stop] {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) return;
    RunFolders& f = run_folders();
    f.stopping = true;
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      paths = f.paths;
    }
    // The run's other threads may still be writing into a folder: a file
    // made while it was being emptied only means another pass (bounded).
    for (const std::string& p : paths) {
      std::error_code ec;
      for (int pass = 0; pass < 100 && std::filesystem::exists(p, ec); ++pass) {
        std::filesystem::remove_all(p, ec);
        if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the signal ends the process
  }).detach();
}

// The status main() returns: when a stop is under way, the run's end (an
// error from a folder removed under it) waits for the stop to end the
// process with its signal.
inline int run_status(int status) {
  while (run_folders().stopping) ::pause();
  return status;
}

}  // namespace tolvex::bench

// The folders a benchmark run makes for itself (its model, its store),
// removed also when the run is stopped with Ctrl-C (SIGINT) or SIGTERM: the
// run's own destructors remove them on every other way out.
//
// `remove_on_stop()`, called first in main(), hands the two signals to one
// thread of its own, which on either signal removes every folder given to
// `made_by_run()` and then ends the process with that signal, as the signal
// would have (the status a shell shows as 130 or 143). A folder whose
// removal the run did itself is taken back with `removed_by_run()`.
#pragma once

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

namespace detail {
inline int stop_pipe[2] = {-1, -1};
// Any thread of the process may take the signal (threads started before
// main() too): it only tells the stop thread, as a signal handler may.
inline void on_stop_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &b, 1);
}
}  // namespace detail

inline void remove_on_stop() {
  if (::pipe(detail::stop_pipe) != 0) return;
  std::thread([] {
    unsigned char b = 0;
    while (::read(detail::stop_pipe[0], &b, 1) != 1) {
    }
    const int sig = b;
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
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the signal ends the process
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = detail::on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The status main() returns: when a stop is under way, the run's end (an
// error from a folder removed under it) waits for the stop to end the
// process with its signal.
inline int run_status(int status) {
  while (run_folders().stopping) ::pause();
  return status;
}

}  // namespace tolvex::bench

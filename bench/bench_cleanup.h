// The folders a benchmark run makes for itself (its model, its store, its
// scratch files), removed also when a signal would end the run: the run's own
// destructors remove them on every other way out.
//
// `remove_on_stop()`, called first in main() (`run_guarded` calls it), catches
// every signal whose default action ends the process and that stops a run
// from outside (kStopSignals: a closed terminal's or lost session's SIGHUP,
// Ctrl-C, Ctrl-\, SIGTERM, a reader of its output gone (SIGPIPE), SIGALRM,
// the user and real-time signals, the CPU-time and file-size limits, SIGPOLL,
// SIGPWR and SIGSTKFLT). The handler only tells one thread of its own, which
// removes every folder given to `made_by_run()` and then ends the process with
// that signal, as the signal would have (the status a shell shows as 128 + the
// signal's number). That ending leaves no core file, even for the signals
// whose default action writes one (SIGQUIT, SIGXCPU, SIGXFSZ): the run was
// asked to stop, it did not crash, and the core of a run that holds gigabytes
// of weights would take the room the removal has just freed, in the user's
// working folder.
//
// A signal is caught only where its disposition at start is the default one:
// one ignored when the run starts (`nohup`, a shell's `trap ''`) stays
// ignored, and one whose handler was installed before main() (a profiler
// loaded with the program or preloaded, a sanitizer) keeps that handler.
// SIGPROF and SIGVTALRM are never caught: they are the ticks of a sampling
// profiler's timers inside the process (ITIMER_PROF, ITIMER_VIRTUAL: the
// gperftools CPU profiler, a gprof build), not someone stopping the run. The
// signals of a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT) keep their default action: the process cannot go
// on after them to remove anything.
//
// A folder whose removal the run did itself is taken back with
// `removed_by_run()`.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvex::bench {

// The signals caught, besides the real-time ones (SIGRTMIN .. SIGRTMAX, known
// only at run time).
inline constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                                       SIGUSR2, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,  SIGSTKFLT};

struct RunFolders {
  std::mutex mu;
  std::vector<std::string> paths;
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
// The signal that stops the run (0: none yet); lock-free, so the handler may
// set it. Set before the handler returns, so that the thread that took the
// signal (a write to a closed pipe takes SIGPIPE in the writing thread) sees
// a stop under way as soon as it goes on.
inline std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Any thread of the process may take the signal (threads started before
// main() too): it only tells the stop thread, as a signal handler may. The
// first signal decides the run's end; later ones have nothing to add.
inline void on_stop_signal(int sig) {
  int none = 0;
  if (!stop_signal.compare_exchange_strong(none, sig)) return;
  const int saved = errno;
  const unsigned char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &b, 1);
  errno = saved;
}

// Ends the process with `sig` by its default action, without a core file.
[[noreturn]] inline void end_with(int sig) {
  // Either alone may not do: a core_pattern that pipes to a program is not
  // bound by RLIMIT_CORE, and a process that is not dumpable writes no core
  // at all.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit none{};
  ::getrlimit(RLIMIT_CORE, &none);
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal ends the process
}

// Catches `sig` where its disposition is the default one: an ignored signal
// stays ignored, and a handler already installed (before main()) is left
// alone.
inline void catch_stop_signal(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}
}  // namespace detail

// Whether a signal is ending the run (its folders being removed).
inline bool stopping() { return detail::stop_signal.load() != 0; }

inline void remove_on_stop() {
  if (::pipe2(detail::stop_pipe, O_CLOEXEC) != 0) return;
  // The handler never waits on a full pipe (it writes one byte in all).
  ::fcntl(detail::stop_pipe[1], F_SETFL, O_NONBLOCK);
  (void)run_folders();  // made now, not first in the stop thread
  std::thread([] {
    unsigned char b = 0;
    while (::read(detail::stop_pipe[0], &b, 1) != 1) {
    }
    RunFolders& f = run_folders();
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
    detail::end_with(detail::stop_signal.load());
  }).detach();
  for (int sig : kStopSignals) detail::catch_stop_signal(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) detail::catch_stop_signal(sig);
}

// The status main() returns. The output still buffered is written first: a
// reader gone from the pipe (SIGPIPE) stops the run here as anywhere else.
// When a stop is under way, the run's end (an error from a folder removed
// under it) waits for the stop to end the process with its signal.
inline int run_status(int status) {
  std::fflush(nullptr);
  while (stopping()) ::pause();
  return status;
}

// A benchmark's main(): `body` (the run, its status) with the stop signals
// caught. An exception ends the run with status 1 and its message on standard
// error (none when it comes from a folder that a stop is removing).
template <class Body>
int run_guarded(const char* program, Body&& body) {
  remove_on_stop();
  try {
    return run_status(body());
  } catch (const std::exception& e) {
    if (!stopping()) std::fprintf(stderr, "%s: %s\n", program, e.what());
    return run_status(1);
  }
}

}  // namespace tolvex::bench

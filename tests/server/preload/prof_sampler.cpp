// A sampling profiler's stand-in for the benchmarks' signal tests, preloaded
// into a benchmark (LD_PRELOAD): before main() it installs its handlers of
// SIGPROF and SIGVTALRM and arms ITIMER_PROF and ITIMER_VIRTUAL, as the
// gperftools CPU profiler or a gprof build does, and counts the ticks. When
// the process ends by returning from main() or exit(), it appends the line
// "<pid> prof <ticks> virtual <ticks>" to the file TVX_TEST_SAMPLER_OUT names
// (nothing is armed without it). Built as its own module, not into a test
// program.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> g_prof{0}, g_virtual{0};
const char* g_out = nullptr;

void on_prof(int) { g_prof.fetch_add(1, std::memory_order_relaxed); }
void on_virtual(int) { g_virtual.fetch_add(1, std::memory_order_relaxed); }

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

__attribute__((constructor)) void arm() {
  g_out = std::getenv("TVX_TEST_SAMPLER_OUT");
  if (!g_out || !*g_out) return;
  install(SIGPROF, on_prof);
  install(SIGVTALRM, on_virtual);
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_PROF, &every_ms, nullptr);
  ::setitimer(ITIMER_VIRTUAL, &every_ms, nullptr);
}

__attribute__((destructor)) void report() {
  if (!g_out || !*g_out) return;
  const itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  ::setitimer(ITIMER_VIRTUAL, &off, nullptr);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%ld prof %ld virtual %ld\n", long(::getpid()), g_prof.load(),
                              g_virtual.load());
  const int fd = ::open(g_out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0) (void)!::write(fd, line, size_t(n));
  ::close(fd);
}

}  // namespace

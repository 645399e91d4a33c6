// The server's log: whole lines, one writer at a time, flushed at once (a
// supervisor waits for the listening line).
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace tolvex::serve {

// System-clock milliseconds since 1970 (the progress record's stamps).
inline uint64_t now_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class ServerLog {
 public:
  explicit ServerLog(FILE* f) : f_(f) {}
  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(mu_);
    std::fputs(buf, f_);
    std::fflush(f_);
  }
  FILE* file() const { return f_; }

 private:
  FILE* f_;
  std::mutex mu_;
};

}  // namespace tolvex::serve

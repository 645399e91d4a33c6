/*
 * Splits a system-clock time into whole seconds and a non-negative fraction, so localtime_r can
 * break down the seconds while the milliseconds are printed separately.
 */
#include "platform/timestamp.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace os {

std::size_t format_local_timestamp(std::chrono::system_clock::time_point t, char* out, std::size_t n) {
  if (!out || n == 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long sec = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero: -1 ns gives sec 0 and frac -1, corrected here to sec -1 and
  // .999.
  if (frac < 0) {  // before 1970: the second starts earlier
    frac += 1000000000;
    sec -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) {
    out[0] = '\0';
    return 0;
  }
  int len = std::snprintf(out, n, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000000));
  if (len < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the untruncated length: a 25-character stamp with n = 10 leaves 9 characters,
  // so 9 is returned.
  return static_cast<std::size_t>(len) < n ? static_cast<std::size_t>(len) : n - 1;
}

const char* local_timestamp() {
  thread_local char buf[32];
  format_local_timestamp(std::chrono::system_clock::now(), buf, sizeof buf);
  return buf;
}

// isatty gives 0 on errors too, so a closed descriptor counts as no terminal.
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool stderr_is_terminal() { return is_terminal(STDERR_FILENO); }

}  // namespace os

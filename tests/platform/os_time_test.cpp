/*
 * Checks the timestamp formatter and the terminal test of os::. Fixed points in time are formatted
 * under a temporary TZ setting, so the expected text does not depend on the machine's zone. TZ
 * belongs to the whole process, so ScopedTz must be destroyed before code that relies on the
 * previous zone runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/timestamp.h"

namespace {

using std::chrono::system_clock;

system_clock::time_point at_ns(long long ns) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Runs with TZ set to `tz`, restoring the previous zone afterwards.
struct ScopedTz {
  // Empty means TZ was not set, and the destructor then removes it. The value is copied because
  // setenv may invalidate the pointer from getenv.
  std::optional<std::string> old;
  explicit ScopedTz(const char* tz) {
    if (const char* v = std::getenv("TZ")) old = v;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old) ::setenv("TZ", old->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

std::string stamp(system_clock::time_point t) {
  char buf[32];
  std::size_t n = os::format_local_timestamp(t, buf, sizeof buf);
  // The returned length leaves out the terminator: 25 for a full stamp.
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

}  // namespace

TEST(OsTime, StampFormat) {
  const long long s = 1797256741LL;  // 2026-12-14 13:59:01 UTC
  {
    ScopedTz utc("UTC0");
    EXPECT_EQ(stamp(at_ns(s * 1000000000LL + 987654321)), "[2026-12-14 13:59:01.987]");
    EXPECT_EQ(stamp(at_ns(s * 1000000000LL + 999999)), "[2026-12-14 13:59:01.000]");  // truncated
    EXPECT_EQ(stamp(at_ns(s * 1000000000LL + 5000000)), "[2026-12-14 13:59:01.005]");
    EXPECT_EQ(stamp(at_ns(0)), "[1970-01-01 00:00:00.000]");
    // One millisecond before the epoch must round down to second -1 plus 999 ms; truncating
    // towards zero would give the wrong second.
    EXPECT_EQ(stamp(at_ns(-1000000)), "[1969-12-31 23:59:59.999]");
  }
  {
    // POSIX zone strings count westwards, so -2 lies east of UTC and 13:59 becomes 15:59.
    ScopedTz east("XYZ-2");  // two hours ahead of UTC: local time, not UTC
    EXPECT_EQ(stamp(at_ns(s * 1000000000LL + 42000000)), "[2026-12-14 15:59:01.042]");
  }
  // A short buffer gets a terminated prefix.
  char small[8];
  // The result is the length written, 7 characters plus the terminator, not the length a full
  // stamp would need.
  EXPECT_EQ(os::format_local_timestamp(at_ns(0), small, sizeof small), 7u);
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(OsTime, StampPerThread) {
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])");
  const char* mine = os::local_timestamp();
  EXPECT_TRUE(std::regex_match(mine, shape)) << mine;
  EXPECT_EQ(os::local_timestamp(), mine);  // same thread, same buffer
  const char* theirs = nullptr;
  std::string their_text;
  std::thread([&] {
    theirs = os::local_timestamp();
    // The text is copied while the thread still runs, since its buffer may not outlive it;
    // afterwards only the address is compared.
    their_text = theirs;
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(std::regex_match(their_text, shape)) << their_text;
}

TEST(OsTime, TerminalDetection) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(os::is_terminal(p[1]));  // standard error redirected: plain lines
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(os::is_terminal(-1));

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(os::is_terminal(slave));
  ::close(slave);
  ::close(master);
}

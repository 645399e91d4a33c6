// Local time stamps for log lines and the terminal test for progress lines.
#pragma once

#include <chrono>
#include <cstddef>

namespace os {

// "[YYYY-MM-DD hh:mm:ss.mmm]" of the current system time in the local time zone,
// milliseconds truncated. The text lives in a buffer of the calling thread and
// stays valid until that thread asks again, so no lock is needed.
const char* local_timestamp();

// The same stamp for a given time into out (at most n bytes with the NUL);
// returns the length written.
std::size_t format_local_timestamp(std::chrono::system_clock::time_point t, char* out, std::size_t n);

// Whether standard error is a terminal: progress lines then redraw themselves
// with a carriage return instead of adding a line each.
bool stderr_is_terminal();
bool is_terminal(int fd);

}  // namespace os

/*
 * Formats printf arguments into strings or straight to a stream. The string functions share
 * append_vprintf, which appends after any existing text; emit writes without flushing, while emitf
 * flushes at once.
 */
#include "cli/text.h"

#include <cstdio>

namespace tolvex {

void append_vprintf(std::string& out, const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  // Formatting consumes a va_list, so the first pass uses a copy and leaves ap for the second.
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  const size_t at = out.size();
  // Results of 256 characters or more come here; the extra byte takes the terminator and is cut
  // off afterwards.
  out.resize(at + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
  out.resize(at + static_cast<size_t>(n));
}

void append_printf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  append_vprintf(out, fmt, ap);
  va_end(ap);
}

void emit(FILE* f, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

void emitf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fflush(f);
}

std::string strprintf(const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  append_vprintf(out, fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace tolvex

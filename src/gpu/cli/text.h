// printf-style formatting into std::string, for messages that are built
// first and written later (so that pure functions can return them), and the
// two streams the modes write to.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tolvex {

// Where a mode writes: results to `out`, messages, timing and progress to `err`.
struct CliIo {
  FILE* out = stdout;
  FILE* err = stderr;
};

// Writes the whole text (nothing for an empty one).
void emit(FILE* f, const std::string& text);
// printf to a stream, then flush it.
void emitf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void append_printf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_vprintf(std::string& out, const char* fmt, va_list ap);

}  // namespace tolvex

/*
 * Reads numeric settings within bounds and keeps the count of frame bytes under a mutex.
 */
#include "server/conn_limits.h"

#include <cerrno>
#include <cstdlib>

namespace tolvex::serve {

bool parse_bound(const char* text, uint64_t lo, uint64_t hi, uint64_t& out) {
  if (!text) return true;
  // strtoull would skip blanks and take a sign, wrapping "-1" to a huge value, so a digit must
  // come first.
  if (!(*text >= '0' && *text <= '9')) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool FrameBudget::take(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  // With bytes <= cap_ known, the subtraction cannot wrap, as used_ + bytes could.
  if (bytes > cap_ || used_ > cap_ - bytes) return false;
  used_ += bytes;
  return true;
}

void FrameBudget::give(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  used_ -= bytes;
}

uint64_t FrameBudget::used() {
  std::lock_guard<std::mutex> lk(mu_);
  return used_;
}

}  // namespace tolvex::serve

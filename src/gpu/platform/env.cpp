/*
 * Turns the text of environment variables into flags and numbers. The readers fetch the text from
 * the EnvSource they are given, and the numeric ones pass it to the lenient parsers, which map any
 * text to a value; the strict parse_whole_ forms report failure instead. No value is cached, so
 * each call looks the variable up again. env_assign changes the process environment alone,
 * whatever source the readers use.
 */
#include "platform/env.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace os {

namespace {

class ProcessEnv : public EnvSource {
 public:
  const char* find(const char* name) const override { return std::getenv(name); }
};

// A fixed ASCII set, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading decimal integer, clamped to [lo, hi].
std::int64_t parse_clamped(const char* text, std::int64_t lo, std::int64_t hi) {
  if (!text) return 0;
  const char* p = text;
  while (is_space(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  // Accumulate toward the sign's side so that the most negative value fits.
  std::int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    if (neg) {
      // The bound is tested before multiplying, so v * 10 - d cannot overflow. With lo =
      // -2147483648 and v = -214748364, digit 8 gives exactly lo, while digit 9 makes the bound
      // -214748363 and v stops at lo. Further digits keep it there.
      v = (v < (lo + d) / 10) ? lo : v * 10 - d;
      if (v < lo) v = lo;
    } else {
      v = (v > (hi - d) / 10) ? hi : v * 10 + d;
      if (v > hi) v = hi;
    }
  }
  return v;
}

}  // namespace

const EnvSource& process_env() {
  // Built on first call, so readers that default to it also work during static initialization.
  static const ProcessEnv env;
  return env;
}

std::int32_t parse_int(const char* text) {
  return static_cast<std::int32_t>(parse_clamped(text, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

std::int64_t parse_int64(const char* text) {
  return parse_clamped(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

double parse_decimal(const char* text) {
  if (!text) return 0.0;
  double v = std::strtod(text, nullptr);
  // Only NaN is replaced: "inf" and overflowing text such as "1e999" come back as infinity.
  return std::isnan(v) ? 0.0 : v;
}

bool parse_whole_int64(const char* text, std::int64_t& out) {
  if (!text) return false;
  const char* p = text;
  const bool neg = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  std::uint64_t mag = 0;
  // The negative side reaches one further, to 2^63, which fits the unsigned magnitude.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned d = unsigned(*p - '0');
    if (mag > (limit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  if (*p != '\0') return false;
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  out = neg ? (mag == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(mag)) : std::int64_t(mag);
  return true;
}

bool parse_whole_int(const char* text, std::int32_t& out) {
  std::int64_t v = 0;
  if (!parse_whole_int64(text, v) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    return false;
  out = std::int32_t(v);
  return true;
}

bool parse_whole_decimal(const char* text, double& out) {
  // strtod skips leading white space itself, so a blank must be refused before the call.
  if (!text || !*text || is_space(*text)) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

const char* env_value(const char* name, const EnvSource& env) { return env.find(name); }

bool env_set(const char* name, const EnvSource& env) { return env.find(name) != nullptr; }

bool env_unless_zero(const char* name, bool unset_value, const EnvSource& env) {
  const char* v = env.find(name);
  if (!v) return unset_value;
  return std::strcmp(v, "0") != 0;
}

bool env_starts_with_zero(const char* name, const EnvSource& env) {
  const char* v = env.find(name);
  return v && v[0] == '0';
}

bool env_nonempty(const char* name, const EnvSource& env) {
  const char* v = env.find(name);
  return v && v[0] != '\0';
}

bool env_equals(const char* name, const char* word, const EnvSource& env) {
  const char* v = env.find(name);
  return v && std::strcmp(v, word) == 0;
}

std::int32_t env_int(const char* name, std::int32_t unset_value, const EnvSource& env) {
  const char* v = env.find(name);
  // A variable set to empty text gives 0 here, not unset_value.
  return v ? parse_int(v) : unset_value;
}

std::int64_t env_int64(const char* name, std::int64_t unset_value, const EnvSource& env) {
  const char* v = env.find(name);
  return v ? parse_int64(v) : unset_value;
}

double env_decimal(const char* name, double unset_value, const EnvSource& env) {
  const char* v = env.find(name);
  return v ? parse_decimal(v) : unset_value;
}

std::int32_t env_int_limited(const char* name, std::int32_t unset_value, std::int32_t below,
                             std::int32_t below_value, std::int32_t at_most, const EnvSource& env) {
  const char* v = env.find(name);
  if (!v) return unset_value;
  std::int32_t x = parse_int(v);
  // Text without digits parses to 0 and is limited like any number: with limits 2, 1, 64, "abc"
  // gives 1 and "100" gives 64.
  if (x < below) return below_value;
  if (x > at_most) return at_most;
  return x;
}

bool env_assign(const char* name, const char* value) {
  if (!name || !*name || std::strchr(name, '=') || !value) return false;
  return ::setenv(name, value, 1) == 0;
}

}  // namespace os

/*
 * The table ties each variable to a field key, and the environment reader walks it, handing each
 * value it finds to the setter, which picks the integer or the decimal parser by key. Parsing goes
 * into a local first, so a refused text leaves its field as it was. Both parsers accept a text
 * only when the number runs up to its terminating zero.
 */
#include "core/rope_env.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tolvex {

namespace {

struct RopeVariable {
  const char* key;
  const char* variable;
};

// The order of this table is the order the variables are read in.
constexpr RopeVariable kRopeVariables[] = {
    {"factor", "TOLVEX_ROPE_FACTOR"},
    {"original_ctx", "TOLVEX_ROPE_ORIGINAL_CTX"},
    {"beta_fast", "TOLVEX_ROPE_BETA_FAST"},
    {"beta_slow", "TOLVEX_ROPE_BETA_SLOW"},
    {"attention_factor", "TOLVEX_ROPE_ATTN_SCALE"},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A whole base-10 integer of 32 bits.
bool whole_int32(const char* text, int32_t& out) {
  // strtoll reports overflow through errno but does not clear it on success, so an older ERANGE
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  // 3000000000 fits long long and raises no ERANGE, so it is refused here, before the cast could
  // change it.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A whole finite decimal number. strtod also reads hexadecimal numbers; they
// are not decimal text and are refused.
bool whole_decimal(const char* text, double& out) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  // Blanks and sign are stepped over as strtod does, so " -0x10" is caught at its "0x" while "0.5"
  // goes on.
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod reads "inf" and "nan" without a range error, hence the separate finite test.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool set_rope_scaling(RopeScaling& rs, const std::string& key, const char* text) {
  if (!text || !*text) return false;
  if (key == "original_ctx") {
    int32_t v = 0;
    if (!whole_int32(text, v) || v <= 0) return false;
    rs.original_ctx = v;
    return true;
  }
  double* field = nullptr;
  if (key == "factor") field = &rs.factor;
  else if (key == "beta_fast") field = &rs.beta_fast;
  else if (key == "beta_slow") field = &rs.beta_slow;
  else if (key == "attention_factor") field = &rs.attention_factor;
  if (!field) return false;
  double v = 0;
  if (!whole_decimal(text, v)) return false;
  *field = v;
  return true;
}

bool rope_scaling_from_env(RopeScaling& rs, std::string& message, const os::EnvSource& env) {
  for (const RopeVariable& s : kRopeVariables) {
    const char* v = env.find(s.variable);
    // Null leaves the field's present value; an empty string goes on to the setter and is refused.
    if (!v) continue;
    if (!set_rope_scaling(rs, s.key, v)) {
      message = std::string("invalid ") + s.variable + "=" + v;
      return false;
    }
  }
  return true;
}

}  // namespace tolvex

#include "cli/rope_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cli/text.h"

namespace tolvex {

namespace {

struct RopeSource {
  const char* key;
  const char* variable;
  const char* option;
};

// The order of this table is the order the variables are read in.
constexpr RopeSource kRopeSources[] = {
    {"factor", "TOLVEX_ROPE_FACTOR", "--rope-factor"},
    {"original_ctx", "TOLVEX_ROPE_ORIGINAL_CTX", "--rope-original-ctx"},
    {"beta_fast", "TOLVEX_ROPE_BETA_FAST", "--rope-beta-fast"},
    {"beta_slow", "TOLVEX_ROPE_BETA_SLOW", "--rope-beta-slow"},
    {"attention_factor", "TOLVEX_ROPE_ATTN_SCALE", "--rope-attn-scale"},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A whole base-10 integer of 32 bits.
bool whole_int32(const char* text, int32_t& out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A whole finite decimal number. strtod also reads hexadecimal numbers; they
// are not decimal text and are refused.
bool whole_decimal(const char* text, double& out) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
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

std::optional<std::string> rope_option_key(const std::string& option) {
  for (const RopeSource& s : kRopeSources)
    if (option == s.option) return std::string(s.key);
  return std::nullopt;
}

bool rope_scaling_from_env(RopeScaling& rs, std::string& message, const os::EnvSource& env) {
  for (const RopeSource& s : kRopeSources) {
    const char* v = env.find(s.variable);
    if (!v) continue;
    if (!set_rope_scaling(rs, s.key, v)) {
      message = std::string("invalid ") + s.variable + "=" + v;
      return false;
    }
  }
  return true;
}

double rope_effective_attention_scale(const RopeScaling& rs) {
  if (rs.attention_factor > 0) return rs.attention_factor;
  if (rs.factor > 1) return 0.1 * std::log(rs.factor) + 1.0;
  return 1.0;
}

int rope_final_checks(const RopeScaling& rs, int32_t maxctx, std::string& text) {
  const double scale = rope_effective_attention_scale(rs);
  // Written as positive conditions so that a NaN fails each of them.
  const bool valid = std::isfinite(rs.factor) && rs.factor >= 1 && std::isfinite(rs.attention_factor) &&
                     rs.attention_factor >= 0 && std::isfinite(scale) && rs.original_ctx >= 1 &&
                     std::isfinite(rs.beta_fast) && std::isfinite(rs.beta_slow) && rs.beta_fast >= rs.beta_slow &&
                     rs.beta_slow > 0;
  if (!valid) {
    text += "invalid YaRN config: factor>=1, original_ctx>0, beta_fast>=beta_slow>0, attention_scale>=0\n";
    return 2;
  }
  if (rs.factor > 1) {
    const double range = rs.factor * static_cast<double>(rs.original_ctx);
    if (!(range >= static_cast<double>(maxctx))) {
      append_printf(text,
                    "maxctx %d exceeds YaRN range factor %.6g x original_ctx %d = %.0f; lower --maxctx or raise "
                    "--rope-factor\n",
                    maxctx, rs.factor, rs.original_ctx, range);
      return 2;
    }
  } else if (maxctx > rs.original_ctx) {
    append_printf(text,
                  "warning: maxctx %d exceeds native context %d without YaRN; positions beyond it are unvalidated "
                  "(set --rope-factor to extend)\n",
                  maxctx, rs.original_ctx);
  }
  if (rs.factor > 1)
    append_printf(text, "RoPE: YaRN factor=%.6g original_ctx=%d beta_fast=%.6g beta_slow=%.6g attention_scale=%.6g\n",
                  rs.factor, rs.original_ctx, rs.beta_fast, rs.beta_slow, scale);
  return 0;
}

}  // namespace tolvex

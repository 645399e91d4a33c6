/*
 * Maps YaRN command-line options to setting keys and judges a finished rotary setting against the
 * context length. The checks derive the attention scale first, then test the values, and only then
 * compare the context range. Message lines are appended to the caller's text, and the settings
 * record is never changed.
 */
#include "cli/rope_settings.h"

#include <cmath>

#include "cli/text.h"

namespace tolvex {

namespace {

struct RopeOption {
  const char* key;
  const char* option;
};

// The key cannot be had by trimming the option's prefix: --rope-attn-scale sets attention_factor.
constexpr RopeOption kRopeOptions[] = {
    {"factor", "--rope-factor"},
    {"original_ctx", "--rope-original-ctx"},
    {"beta_fast", "--rope-beta-fast"},
    {"beta_slow", "--rope-beta-slow"},
    {"attention_factor", "--rope-attn-scale"},
};

}  // namespace

std::optional<std::string> rope_option_key(const std::string& option) {
  for (const RopeOption& s : kRopeOptions)
    if (option == s.option) return std::string(s.key);
  return std::nullopt;
}

// An attention_factor of 0 means derive it: factor 4 gives 0.1 * 1.386 + 1, about 1.139. A
// negative one falls through the same way, so rope_final_checks tests the raw field too.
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
    // The limit is inclusive: factor 4 with original_ctx 32768 accepts maxctx 131072 and refuses
    // 131073.
    if (!(range >= static_cast<double>(maxctx))) {
      append_printf(text,
                    "maxctx %d exceeds YaRN range factor %.6g x original_ctx %d = %.0f; lower --maxctx or raise "
                    "--rope-factor\n",
                    maxctx, rs.factor, rs.original_ctx, range);
      return 2;
    }
  } else if (maxctx > rs.original_ctx) {
    // Factor is exactly 1 here, as smaller values were refused above; the run may continue, so the
    // status stays 0.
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

// YaRN rotary-scaling settings of the programs: the five TOLVEX_ROPE_
// variables, the five --rope- options and the checks of the finished setting
// against the context length.
//
// The variables are applied first and the options afterwards, so an option
// overrides its variable. Every value is tested on its own as it is applied;
// the combination is tested once, after the last option. All functions here
// are pure: they read the given environment and write the given record and
// texts, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hparams.h"
#include "platform/env.h"

namespace tolvex {

// Stores `text` into the field named `key` ("factor", "original_ctx",
// "beta_fast", "beta_slow", "attention_factor"). "original_ctx" takes a whole
// base-10 integer (leading blanks and a sign allowed, nothing after the
// digits) that fits 32 bits and is above 0; the others a whole decimal
// floating-point number (leading blanks allowed, nothing after it, no range
// error) that is finite. False, storing nothing, for a null or empty text, a
// refused text or an unknown key.
bool set_rope_scaling(RopeScaling& rs, const std::string& key, const char* text);

// "--rope-factor" -> "factor" and so on; nothing for any other text.
std::optional<std::string> rope_option_key(const std::string& option);

// Applies the set variables among TOLVEX_ROPE_FACTOR, TOLVEX_ROPE_ORIGINAL_CTX,
// TOLVEX_ROPE_BETA_FAST, TOLVEX_ROPE_BETA_SLOW and TOLVEX_ROPE_ATTN_SCALE, in
// this order. The first refused value stops the reading: `message` becomes
// "invalid NAME=VALUE" (no newline) and the result is false; the values
// applied before it stay applied.
bool rope_scaling_from_env(RopeScaling& rs, std::string& message,
                           const os::EnvSource& env = os::process_env());

// The attention scale the rotary tables use: attention_factor when above 0;
// else 0.1 ln(factor) + 1 when factor is above 1; else 1.
double rope_effective_attention_scale(const RopeScaling& rs);

// The checks of the finished setting for a context of `maxctx` positions.
// Appends its lines (refusal, warning, information; each ending in a newline)
// to `text` and returns 2 for a refusal, else 0.
int rope_final_checks(const RopeScaling& rs, int32_t maxctx, std::string& text);

}  // namespace tolvex

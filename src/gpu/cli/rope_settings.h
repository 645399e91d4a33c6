// YaRN rotary-scaling settings of the programs: the five TOLVEX_ROPE_
// variables, the five --rope- options and the checks of the finished setting
// against the context length.
//
// The variables are applied first and the options afterwards, so an option
// overrides its variable. Every value is tested on its own as it is applied;
// the combination is tested once, after the last option. All functions here
// are pure: they read the given environment and write the given record and
// texts, nothing else. The variables' reader itself is the engine's
// (core/rope_env.h), shared with the benchmark program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hparams.h"
#include "core/rope_env.h"
#include "platform/env.h"

namespace tolvex {

// "--rope-factor" -> "factor" and so on; nothing for any other text.
std::optional<std::string> rope_option_key(const std::string& option);

// The attention scale the rotary tables use: attention_factor when above 0;
// else 0.1 ln(factor) + 1 when factor is above 1; else 1.
double rope_effective_attention_scale(const RopeScaling& rs);

// The checks of the finished setting for a context of `maxctx` positions.
// Appends its lines (refusal, warning, information; each ending in a newline)
// to `text` and returns 2 for a refusal, else 0.
int rope_final_checks(const RopeScaling& rs, int32_t maxctx, std::string& text);

}  // namespace tolvex

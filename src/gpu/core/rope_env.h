// The rotary-scaling variables of the programs: TOLVEX_ROPE_FACTOR,
// TOLVEX_ROPE_ORIGINAL_CTX, TOLVEX_ROPE_BETA_FAST, TOLVEX_ROPE_BETA_SLOW and
// TOLVEX_ROPE_ATTN_SCALE, read into a model shape's `RopeScaling`. Both
// programs (the command line and the benchmark) read them the same way.
#pragma once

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

// Applies the set variables among TOLVEX_ROPE_FACTOR, TOLVEX_ROPE_ORIGINAL_CTX,
// TOLVEX_ROPE_BETA_FAST, TOLVEX_ROPE_BETA_SLOW and TOLVEX_ROPE_ATTN_SCALE, in
// this order. The first refused value stops the reading: `message` becomes
// "invalid NAME=VALUE" (no newline) and the result is false; the values
// applied before it stay applied.
bool rope_scaling_from_env(RopeScaling& rs, std::string& message,
                           const os::EnvSource& env = os::process_env());

}  // namespace tolvex

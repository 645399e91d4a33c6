// Whether the MoE route keeps its gate/up pair outputs (`d_guvb`) as f16
// instead of f32. Only the element width of that buffer depends on it (2 or
// 4 bytes); the arena estimate and the model constructor both ask.
#pragma once

#include "model/hparams.h"
#include "platform/env.h"

namespace tolvex {

// Reads the environment on every call. False when TOLVEX_W4B_PAIRS_F16 or
// TOLVEX_V2_PAIRS_F16 is exactly "0", when TOLVEX_MOE_Q4W starts with '0',
// when any of TOLVEX_MOE_NAIVE, TOLVEX_MOE_ATOMIC, TOLVEX_MOE_HOST_ROUTE,
// TOLVEX_MOE_ORDERED, TOLVEX_MOE_UNTILED, TOLVEX_GGUF is set, or when
// TOLVEX_MOE_NAIVE_MAX is above 16; otherwise true exactly when top-k is 10
// and the expert width is a multiple of 64.
bool moe_w4_pairs_f16_enabled();
bool moe_w4_pairs_f16_enabled(const ModelHparams& hp, const os::EnvSource& env);

}  // namespace tolvex

/*
 * Predicts from environment and model shape whether pairs can be 16 bits wide, vetoing first and
 * testing the shape last.
 */
#include "moe/pairs_f16.h"

namespace tolvex {

bool moe_w4_pairs_f16_enabled(const ModelHparams& hp, const os::EnvSource& env) {
  // Weight format is unknown here, so either format's opt-out widens the buffer for both.
  if (os::env_equals("TOLVEX_W4B_PAIRS_F16", "0", env) || os::env_equals("TOLVEX_V2_PAIRS_F16", "0", env))
    return false;
  if (os::env_starts_with_zero("TOLVEX_MOE_Q4W", env)) return false;
  for (const char* name : {"TOLVEX_MOE_NAIVE", "TOLVEX_MOE_ATOMIC", "TOLVEX_MOE_HOST_ROUTE", "TOLVEX_MOE_ORDERED",
                           "TOLVEX_MOE_UNTILED", "TOLVEX_GGUF"})
    if (os::env_set(name, env)) return false;
  // A limit of 16 still passes; 17 forces f32.
  if (os::env_set("TOLVEX_MOE_NAIVE_MAX", env) && os::env_int("TOLVEX_MOE_NAIVE_MAX", 0, env) > 16) return false;
  // The f16 pair kernels are written for ten routed experts and 64-column groups.
  return hp.top_k == 10 && hp.expert_width % 64 == 0;
}

bool moe_w4_pairs_f16_enabled() { return moe_w4_pairs_f16_enabled(hparams(), os::process_env()); }

}  // namespace tolvex

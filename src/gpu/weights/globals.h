// The switches the engine reads once at program start, before the entry point
// runs; they live until exit.
//
// The allocation trackers live in weights/alloc.h. What the loading steps
// record about the weights (placement, side vectors, the int4 table, the GGUF
// expert records, the table file, the base lm_head descriptor) belongs to each
// store (weights/container.h).
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace tolvex {

// Switches read once at program start; later changes of the environment have
// no effect on them.
struct EngineSwitches {
  bool kprof = false;       // TOLVEX_KPROF: on when set, unless exactly "0"
  bool argmax_old = false;  // TOLVEX_ARGMAX_OLD: on when set
  int32_t rckpt_max = 8;    // TOLVEX_RCKPT_MAX: below 1 gives 0
  bool rckpt_on = true;     // TOLVEX_RCKPT: unset or non-zero; off whenever rckpt_max is 0
  int32_t rckpt_min = 4096; // TOLVEX_RCKPT_MIN: fewest prompt tokens for a checkpoint
  bool arena_debug = false; // TOLVEX_ARENA_DEBUG set: one line per arena allocation
};

EngineSwitches read_engine_switches(const os::EnvSource& env);
// The values of the process environment at program start.
const EngineSwitches& engine_switches();

}  // namespace tolvex

// The engine switches of the process environment, read once at program start
// (before the entry point runs); they live until exit. The record and its
// reading rules are in core/switches.h.
//
// The allocation trackers live in weights/alloc.h. What the loading steps
// record about the weights (placement, side vectors, the int4 table, the GGUF
// expert records, the table file, the base lm_head descriptor) belongs to each
// store (weights/container.h).
#pragma once

#include <cstdint>

#include "core/switches.h"

namespace tolvex {

// The values of the process environment at program start.
const EngineSwitches& engine_switches();

}  // namespace tolvex

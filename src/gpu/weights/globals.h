// Process-wide objects of the engine that exist before the entry point runs
// and live until exit: the switches read once at program start, and the name
// maps of the weight placement (filled at load on the main thread, read-only
// afterwards, so readers on any thread need no lock).
//
// The allocation trackers live in weights/alloc.h, the table file in
// weights/async_file.h and the base lm_head descriptor in weights/container.h.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
};

EngineSwitches read_engine_switches(const os::EnvSource& env);
// The values of the process environment at program start.
const EngineSwitches& engine_switches();

// Where each uploaded tensor went: name -> device pointer in the weight block.
std::unordered_map<std::string, uint8_t*>& arena_map();

// The f32 side vectors of one ht or i4r weight.
struct WeightPlanes {
  const float* su = nullptr;  // one value per column
  const float* sv = nullptr;  // one value per row of the last-but-one dimension
};
// Weight name -> its side vectors, filled by v2_planes_load.
std::unordered_map<std::string, WeightPlanes>& plane_map();

// Experts that the MoE layer would read straight from a GGUF file instead of
// the arena. Nothing in this engine fills these tables: they stay empty, and
// every expert tensor is uploaded.
struct GgufExpertRecord {
  bool set = false;
  const uint8_t* gate_up = nullptr;
  const uint8_t* down = nullptr;
  uint32_t ggml_type = 0;
};
std::vector<GgufExpertRecord>& gguf_expert_layers();
GgufExpertRecord& mtp_gguf_experts();

}  // namespace tolvex

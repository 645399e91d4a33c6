// The device arena: one block reserved at start-up, before any other large
// allocation, so that it lands in device memory as one piece. Its size is an
// estimate of the weights and of every buffer the model will take from it
// (model/arena_estimate.h), plus a slack and clamped to a cap. `arena_alloc` carves 256-byte-aligned pieces
// from it and falls back to a separate tracked allocation when the block is
// full or was never reserved, so an estimate that is too small is not fatal.
// Nothing is ever returned to the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hip_runtime.h"
#include "weights/globals.h"

namespace tolvex {

class WeightStore;

struct DevArena {
  uint8_t* base = nullptr;  // null until reserved
  uint64_t capacity = 0;
  uint64_t used = 0;        // end of the last piece, from base
  bool exhausted = false;   // the capacity line has been printed
  // One "arena-debug:" line per allocation (the engine switch read at start;
  // a test may set it).
  bool debug = engine_switches().arena_debug;
};
DevArena& dev_arena();

// Reserves the block: the estimate plus the slack (GiB), clamped to the cap
// (GiB), with the lines that say so; ends the process with status 1 when the
// reservation fails. Called once, before weights_upload.
void devarena_reserve_bytes(uint64_t estimate, double slack_gb, double cap_gb);

// Converts a slack or cap in GiB to bytes, saturating at the top of the range.
uint64_t arena_gib_to_bytes(double gib);

// The next 256-byte-aligned piece of the arena, or a tracked fallback
// allocation. The tag names the buffer in the debug lines. A fallback
// allocation is also appended to `fallbacks` when given, so that its owner
// can free it (arena pieces are never returned).
// Not thread-safe: one thread allocates from the arena at a time.
hipError_t arena_alloc(void** out, size_t bytes, const char* tag, std::vector<void*>* fallbacks = nullptr);

// Test hook: frees the reserved block and forgets the arena (fallback
// allocations stay), so that a test can reserve again.
void devarena_reset_for_tests();

}  // namespace tolvex

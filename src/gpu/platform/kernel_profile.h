// The kernel profile: where the device's time goes, kernel by kernel.
//
// While the profile is on, every stream operation that runs (eagerly or as a
// node of a replayed graph) is timed and its time added to its kernel's
// record; a kernel is named by the function that launched it
// ("k_repeat4_launch" gives "k_repeat4"), copies, fills and event records
// share one record. Each record also counts the thread pool's parallel
// regions the kernel opened (spread over the pool, or run whole on the caller
// because the work was too small to split) and the time the caller spent at
// the ends of the spread regions waiting for the other threads. Off, running
// an operation costs one relaxed load more. A benchmark switches it on; the
// engine never does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream_op.h"

namespace tolvex::platform {

struct KernelStat {
  std::string name;
  uint64_t calls = 0;
  double ms = 0;               // wall time inside the kernel's body
  uint64_t regions = 0;        // parallel regions spread over the pool
  uint64_t inline_regions = 0; // regions run whole on the calling thread
  double wait_ms = 0;          // the caller's wait at the ends of spread regions
  // Thread time working on the kernel: its wall time outside spread regions
  // (the caller alone) plus every thread's time in the regions' steps.
  // busy_ms / ms is the number of threads the kernel kept at work.
  double busy_ms = 0;
  // Helpers that joined its spread regions, and their mean delay from the
  // region's post to their joining (what filling a region costs).
  uint64_t joins = 0;
  double join_us = 0;
};

void kernel_profile_enable(bool on);
bool kernel_profile_on();
// The records gathered since the last call, the largest time first; the
// records are emptied.
std::vector<KernelStat> kernel_profile_take();

// The name a launch function's signature gives its kernel.
std::string kernel_name(const char* function_signature);

// Runs one stream operation, timed into its record when the profile is on.
void run_profiled(const StreamOp& op);

// The pool's notes about one parallel region opened by the calling thread
// (counted only while the thread runs a profiled operation): for a spread
// region the caller's wait at its end, its wall time, its steps' time summed
// over the threads, and the helpers that joined with their summed delay.
bool region_profiled();
void note_region(bool spread, uint64_t wait_ns, uint64_t wall_ns = 0, uint64_t steps_ns = 0, uint64_t joins = 0,
                 uint64_t join_ns = 0);

// The tag a replayed graph's own operation carries: its nodes are timed one
// by one, the graph as a whole is not.
extern const char kGraphTag[];

}  // namespace tolvex::platform

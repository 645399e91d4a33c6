// Device and pinned memory accounting.
//
// Every device allocation that does not come from the arena, the arena block
// itself and every pinned host allocation is entered in a tracker, so the
// engine can say at any time how much it holds and its peaks. One mutex (the
// tracker mutex) guards all three trackers. Released pinned float buffers wait
// in one process-wide free list (its own mutex, never nested with the tracker
// mutex) and are reused only for an identical float count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/hip_runtime.h"

namespace tolvex {

struct AllocTracker {
  std::unordered_map<const void*, uint64_t> sizes;  // address -> bytes
  uint64_t total = 0;
  uint64_t peak = 0;
};

AllocTracker& device_tracker();  // hipMalloc, the arena block, arena fallbacks
AllocTracker& pinned_tracker();  // hipHostMalloc
AllocTracker& mapped_tracker();  // registered mappings: nothing fills it

// Records (or re-records with a new size) one allocation; the peak follows
// the total upwards only.
void alloc_track_add(AllocTracker& tracker, const void* address, uint64_t bytes);
// Forgets one allocation; an unknown address changes nothing.
void alloc_track_remove(AllocTracker& tracker, const void* address);
// Snapshot of a tracker's total and peak, under the tracker mutex.
void alloc_track_figures(const AllocTracker& tracker, uint64_t& total, uint64_t& peak);

// The runtime calls, tracked on success; an error status leaves the trackers alone.
hipError_t dev_malloc(void** out, size_t bytes);
hipError_t dev_free(void* ptr);
hipError_t host_malloc_pinned(void** out, size_t bytes);

// A pinned host buffer of floats, reused through the free list.
struct PinnedBuf {
  float* data = nullptr;
  uint64_t count = 0;

  PinnedBuf() = default;
  PinnedBuf(const PinnedBuf&) = delete;
  PinnedBuf& operator=(const PinnedBuf&) = delete;
  PinnedBuf(PinnedBuf&& o) noexcept : data(o.data), count(o.count) { o.data = nullptr; o.count = 0; }
  PinnedBuf& operator=(PinnedBuf&& o) noexcept {
    if (this != &o) {
      release();
      data = o.data;
      count = o.count;
      o.data = nullptr;
      o.count = 0;
    }
    return *this;
  }
  ~PinnedBuf() { release(); }

  // Releases what it holds, then takes the oldest free buffer of exactly n
  // floats, else allocates 4n pinned bytes. False (HIP error cleared, buffer
  // empty) when that allocation fails. Contents are not cleared.
  bool acquire(uint64_t n);
  // Back to the free list, or freed when the list already keeps the cache
  // limit of buffers of this count.
  void release();
};

// Most buffers of one float count that the free list keeps (initially 10).
uint32_t pinned_cache_limit();
void set_pinned_cache_limit(uint32_t limit);
// Appends a buffer made elsewhere (already in the pinned tracker) to the end
// of the free list, without the cache-limit check. For the checkpoint
// pre-allocation thread.
void pinned_free_list_push(float* data, uint64_t count);
// Buffers of exactly n floats waiting in the free list.
size_t pinned_free_count(uint64_t n);

// The resident size of this process as the system reports it, 0 when it
// cannot be read.
uint64_t process_resident_bytes();

struct MemStats {
  uint64_t device = 0;
  uint64_t device_peak = 0;
  uint64_t registered_mmap = 0;  // always 0
  uint64_t pinned = 0;
  uint64_t pinned_peak = 0;
  uint64_t committed = 0;        // device + pinned
  uint64_t hip_free = 0;
  uint64_t hip_total = 0;
  uint64_t taken_since_start = 0;
  uint64_t process_rss = 0;      // resident size of the process (/proc/self/statm), 0 when unknown
  uint64_t reserved = 0;         // always 0
};

// Fills the tracker figures, then asks the runtime for free and total memory;
// returns that query's status (its fields stay 0 on failure).
hipError_t mem_stats(MemStats& out);
// One "memory[tag]: ..." line on standard error.
void memory_report(const char* tag);
// Notes free device memory at start-up (unchanged when the query fails).
void snapshot_vram_free();
uint64_t vram_free_at_start();
void set_vram_free_at_start_for_tests(uint64_t bytes);

// "[YYYY-MM-DD hh:mm:ss.mmm]" local time, in a buffer of the calling thread
// that stays valid until the same thread asks again.
const char* timestamp_now();

}  // namespace tolvex

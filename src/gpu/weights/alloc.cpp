/*
 * Counts the device and pinned memory the process holds and recycles pinned float buffers.
 * Allocation wrappers call the HIP runtime first and enter the result in a tracker only on
 * success; mem_stats later reads all trackers and adds the runtime's own figures. PinnedBuf takes
 * buffers from a process-wide free list and returns them there, falling back to the runtime when
 * no buffer of the same count waits. Trackers, free list and start-up snapshot each have their own
 * mutex, and none is held while another is taken.
 */
#include "weights/alloc.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/timestamp.h"

namespace tolvex {
namespace {

// The trackers and the free list live until the very end of the process:
// buffers held by other process-wide objects are handed back during exit, so
// these are never destroyed.
struct Trackers {
  std::mutex mu;
  AllocTracker device;
  AllocTracker pinned;
  AllocTracker mapped;
};
Trackers& trackers() {
  static Trackers* t = new Trackers;
  return *t;
}

struct PinnedPool {
  std::mutex mu;
  std::vector<std::pair<float*, uint64_t>> free;  // release order, oldest first
  // Applies to each float count separately, not to the list as a whole.
  uint32_t limit = 10;
};
PinnedPool& pinned_pool() {
  static PinnedPool* p = new PinnedPool;
  return *p;
}

std::mutex& snapshot_mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Guarded by snapshot_mu. It stays 0 until a snapshot succeeds, and mem_stats then reports nothing
// taken since start.
uint64_t g_vram_free_at_start = 0;

constexpr double kGiB = 1073741824.0;

}  // namespace

// Handing out the reference takes no lock. Other threads may be changing the tracker, so its
// figures should be read through alloc_track_figures.
AllocTracker& device_tracker() { return trackers().device; }
AllocTracker& pinned_tracker() { return trackers().pinned; }
AllocTracker& mapped_tracker() { return trackers().mapped; }

void alloc_track_add(AllocTracker& tracker, const void* address, uint64_t bytes) {
  std::lock_guard<std::mutex> lk(trackers().mu);
  auto [it, inserted] = tracker.sizes.emplace(address, bytes);
  // A known address has its old size taken out before the new one is added: with a total of 500,
  // re-recording a 100-byte entry as 300 gives 500 - 100 + 300 = 700. The peak is compared only
  // after both steps, so it does not count the block twice.
  if (!inserted) {
    tracker.total -= it->second;
    it->second = bytes;
  }
  tracker.total += bytes;
  if (tracker.total > tracker.peak) tracker.peak = tracker.total;
}

void alloc_track_remove(AllocTracker& tracker, const void* address) {
  std::lock_guard<std::mutex> lk(trackers().mu);
  auto it = tracker.sizes.find(address);
  if (it == tracker.sizes.end()) return;
  // Only the total goes down; the peak keeps its highest value.
  tracker.total -= it->second;
  tracker.sizes.erase(it);
}

void alloc_track_figures(const AllocTracker& tracker, uint64_t& total, uint64_t& peak) {
  std::lock_guard<std::mutex> lk(trackers().mu);
  total = tracker.total;
  peak = tracker.peak;
}

hipError_t dev_malloc(void** out, size_t bytes) {
  hipError_t e = hipMalloc(out, bytes);
  if (e != hipSuccess) return e;
  if (*out) alloc_track_add(device_tracker(), *out, bytes);
  return hipSuccess;
}

hipError_t dev_free(void* ptr) {
  // The entry is dropped only once the runtime has accepted the free, so a block it refused to
  // free still counts as held.
  hipError_t e = hipFree(ptr);
  if (e != hipSuccess) return e;
  if (ptr) alloc_track_remove(device_tracker(), ptr);
  return hipSuccess;
}

hipError_t host_malloc_pinned(void** out, size_t bytes) {
  hipError_t e = hipHostMalloc(out, bytes, hipHostMallocDefault);
  if (e != hipSuccess) return e;
  if (*out) alloc_track_add(pinned_tracker(), *out, bytes);
  return hipSuccess;
}

bool PinnedBuf::acquire(uint64_t n) {
  // The old buffer goes back first, so it can itself satisfy this request when the counts match
  // and no older buffer of that count is waiting.
  release();
  {
    PinnedPool& pool = pinned_pool();
    std::lock_guard<std::mutex> lk(pool.mu);
    // The scan from the front finds the oldest match. The tracker is not touched on reuse, because
    // buffers in the free list stay counted as pinned memory.
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
      if (it->second == n) {
        data = it->first;
        count = n;
        pool.free.erase(it);
        return true;
      }
    }
  }
  // Allocation happens outside the pool mutex: the two mutexes never nest.
  void* p = nullptr;
  if (host_malloc_pinned(&p, static_cast<size_t>(n) * sizeof(float)) != hipSuccess) {
    (void)hipGetLastError();  // a later call must not see this stale error
    return false;
  }
  data = static_cast<float*>(p);
  count = n;
  return true;
}

void PinnedBuf::release() {
  if (!data) return;
  bool keep = false;
  {
    PinnedPool& pool = pinned_pool();
    std::lock_guard<std::mutex> lk(pool.mu);
    // Counts only waiting buffers of this size. With a limit of 10, the eleventh is freed instead
    // of kept; a limit of 0 keeps none.
    uint32_t same = 0;
    for (const auto& f : pool.free)
      if (f.second == count) ++same;
    if (same < pool.limit) {
      pool.free.emplace_back(data, count);
      keep = true;
    }
  }
  // The runtime call is made after the pool mutex is released. If it fails, the tracker entry
  // stays, but this object still lets go of the pointer.
  if (!keep && hipHostFree(data) == hipSuccess) alloc_track_remove(pinned_tracker(), data);
  data = nullptr;
  count = 0;
}

uint32_t pinned_cache_limit() {
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  return pool.limit;
}

// Lowering the limit does not trim the list; buffers already waiting stay, and the new value
// counts from the next release on.
void set_pinned_cache_limit(uint32_t limit) {
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  pool.limit = limit;
}

void pinned_free_list_push(float* data, uint64_t count) {
  if (!data) return;
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  pool.free.emplace_back(data, count);
}

size_t pinned_free_count(uint64_t n) {
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  size_t c = 0;
  for (const auto& f : pool.free)
    if (f.second == n) ++c;
  return c;
}

uint64_t process_resident_bytes() {
  // Second field of statm: resident pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  // Both fields must parse. The value is in pages, so 1000 resident pages of 4096 bytes give
  // 4,096,000 bytes.
  const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  const long page = sysconf(_SC_PAGESIZE);
  return ok && page > 0 ? uint64_t(resident) * uint64_t(page) : 0;
}

hipError_t mem_stats(MemStats& out) {
  // Cleared up front because the early return on a failed query would otherwise leave old values
  // in a reused MemStats.
  out.hip_free = out.hip_total = out.taken_since_start = out.process_rss = out.reserved = 0;
  {
    Trackers& t = trackers();
    // One lock over all five reads makes the figures belong to the same moment. It ends before
    // vram_free_at_start takes the snapshot mutex.
    std::lock_guard<std::mutex> lk(t.mu);
    out.device = t.device.total;
    out.device_peak = t.device.peak;
    out.registered_mmap = t.mapped.total;
    out.pinned = t.pinned.total;
    out.pinned_peak = t.pinned.peak;
  }
  out.committed = out.device + out.pinned;
  size_t free_bytes = 0, total_bytes = 0;
  hipError_t e = hipMemGetInfo(&free_bytes, &total_bytes);
  if (e != hipSuccess) return e;
  out.hip_free = free_bytes;
  out.hip_total = total_bytes;
  uint64_t start = vram_free_at_start();
  // The test prevents unsigned wrap-around: a start of 10 GiB with 7 free gives 3 GiB taken, while
  // 11 free leaves the field at 0.
  if (out.hip_free < start) out.taken_since_start = start - out.hip_free;
  out.process_rss = process_resident_bytes();
  return hipSuccess;
}

void memory_report(const char* tag) {
  MemStats s;
  (void)mem_stats(s);  // the line is printed even when the query failed
  std::fprintf(stderr,
               "memory[%s]: device %.2f GiB (peak %.2f), registered mmap %.2f, pinned host %.2f (peak %.2f), "
               "device + pinned %.2f; CPU device (system memory) free %.2f/%.2f GiB, process RSS %.2f GiB\n",
               tag, s.device / kGiB, s.device_peak / kGiB, s.registered_mmap / kGiB, s.pinned / kGiB,
               s.pinned_peak / kGiB, s.committed / kGiB, s.hip_free / kGiB, s.hip_total / kGiB,
               s.process_rss / kGiB);
}

void snapshot_vram_free() {
  size_t free_bytes = 0, total_bytes = 0;
  // A failed query returns before the lock, so an earlier snapshot survives.
  if (hipMemGetInfo(&free_bytes, &total_bytes) != hipSuccess) return;
  std::lock_guard<std::mutex> lk(snapshot_mu());
  g_vram_free_at_start = free_bytes;
}

uint64_t vram_free_at_start() {
  std::lock_guard<std::mutex> lk(snapshot_mu());
  return g_vram_free_at_start;
}

void set_vram_free_at_start_for_tests(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(snapshot_mu());
  g_vram_free_at_start = bytes;
}

const char* timestamp_now() { return os::local_timestamp(); }

}  // namespace tolvex

/*
 * Reserves one large device block and hands out pieces of it by moving an offset forward.
 * devarena_reserve_bytes must run first for the block to be used; until then arena_alloc sends
 * each request to hipMalloc, as it also does when a piece does not fit. Pieces are not freed one
 * by one: the block is released as a whole. The device tracker sees the block as a single entry
 * and each fallback as its own.
 */
#include "weights/arena.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// Rounds up to a multiple of 256: 1 becomes 256, 256 stays, 257 becomes 512.
constexpr uint64_t up256(uint64_t x) { return (x + 255) & ~uint64_t(255); }

// The machine's memory in bytes (0 when the system does not say).
double installed_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? double(pages) * double(page) : 0.0;
}

}  // namespace

DevArena& dev_arena() {
  static DevArena arena;
  return arena;
}

uint64_t arena_gib_to_bytes(double gib) {
  // Written as a negated comparison so that NaN is caught along with zero and negatives. Infinity
  // also gives 0, not the maximum.
  if (!(gib > 0) || !std::isfinite(gib)) return 0;
  double bytes = std::floor(gib * kGiB);
  // The constant is 2^64. Converting a double that large to uint64_t is undefined, so the result
  // saturates instead; 1.5 GiB passes through as 1610612736.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

void devarena_reserve_bytes(uint64_t estimate, double slack_gb, double cap_gb) {
  const uint64_t S = estimate;
  const uint64_t slack = arena_gib_to_bytes(slack_gb);
  const uint64_t limit = arena_gib_to_bytes(cap_gb);
  // The sum saturates, because a wrapped one would look small and slip under the cap check.
  uint64_t request = S > UINT64_MAX - slack ? UINT64_MAX : S + slack;
  if (request > limit) {
    // This build's device is the host's memory: the cap is a setting, and
    // what does not fit the arena is allocated from host memory piece by
    // piece, within the device capacity.
    size_t dev_free = 0, dev_total = 0;
    (void)hipMemGetInfo(&dev_free, &dev_total);
    std::fprintf(stderr,
                 "arena: estimate %.2f + slack %.2f GiB exceeds cap %.2f GiB (TOLVEX_ARENA_CAP_GB); clamping "
                 "(overflow falls back to separate blocks of host memory, this build's device: %.2f GiB installed, "
                 "device capacity %.2f GiB)\n",
                 S / kGiB, slack_gb, cap_gb, installed_memory() / kGiB, dev_total / kGiB);
    request = limit;
  }
  std::fprintf(stderr, "devarena: requesting %.2f GiB (estimate %.2f + slack %.2f GiB)\n", request / kGiB, S / kGiB,
               slack_gb);
  DevArena& a = dev_arena();
  void* base = nullptr;
  hipError_t e = hipMalloc(&base, static_cast<size_t>(request));
  if (e != hipSuccess) {
    // The device is this machine's system memory: say how much there is and
    // which settings bound the reservation.
    size_t dev_free = 0, dev_total = 0;
    (void)hipMemGetInfo(&dev_free, &dev_total);
    const double phys = installed_memory();
    std::fprintf(stderr,
                 "devarena: reserving %.2f GiB of system memory failed: %s\n"
                 "  the device arena is the process's first large allocation and is taken in one block\n"
                 "  from system memory (%.2f GiB installed; device capacity %.2f GiB, %.2f GiB free).\n"
                 "  It is the estimate (%.2f GiB, grows with --maxctx) plus a slack of %.2f GiB.\n"
                 "  Lower --maxctx, set TOLVEX_ARENA_SLACK_GB (GiB beyond the estimate) lower, or\n"
                 "  TOLVEX_DEVICE_MEM_MB (device capacity in MiB) higher, within the memory installed.\n",
                 request / kGiB, hipGetErrorString(e), phys / kGiB, dev_total / kGiB, dev_free / kGiB, S / kGiB,
                 slack_gb);
    platform::hip_check_failed(e, TOLVEX_HIP_CHECK_FILE, __LINE__);
  }
  // A null base leaves the arena off, and arena_alloc then goes straight to hipMalloc. The debug
  // flag is not reset here, so a value set before the reservation holds.
  a.base = static_cast<uint8_t*>(base);
  a.capacity = request;
  a.used = 0;
  a.exhausted = false;
  // The whole request is recorded once. Pieces cut from it must not be tracked again, or they
  // would be counted twice.
  if (a.base) alloc_track_add(device_tracker(), a.base, request);
  std::fprintf(stderr, "devarena: %.2f GiB reserved (estimate %.2f GiB)\n", request / kGiB, S / kGiB);
}

// Nothing locks the offset, so calls must not overlap. Only blocks made by hipMalloc are added to
// fallbacks; those may be freed singly, whereas a pointer into the arena must not go to hipFree.
hipError_t arena_alloc(void** out, size_t bytes, const char* tag, std::vector<void*>* fallbacks) {
  if (!tag) tag = "";
  DevArena& a = dev_arena();
  const bool debug = a.debug;
  if (a.base) {
    // Only the start is aligned. With used at 1000, a 300-byte piece lies at 1024 and leaves used
    // at 1324; the next one starts at 1536.
    const uint64_t offset = up256(a.used);
    // Rounding can push the offset past the end (capacity 1000, used 900 gives 1024), so that is
    // tested before the subtraction, which would otherwise wrap. Comparing with the remainder also
    // avoids overflow in offset + bytes.
    if (offset <= a.capacity && bytes <= a.capacity - offset) {
      if (debug)
        std::fprintf(stderr, "arena-debug: %-16s %10.2f MiB @ %.2f GiB\n", tag, bytes / kMiB, offset / kGiB);
      *out = a.base + offset;
      a.used = offset + bytes;
      return hipSuccess;
    }
    // The flag only limits the message to one. The offset has not moved, so a later, smaller
    // request can still fit in the arena.
    if (!a.exhausted) {
      a.exhausted = true;
      std::fprintf(stderr, "arena: capacity %.2f GiB exhausted at +%zu B; further allocations fall back to separate blocks "
                   "of host memory\n",
                   a.capacity / kGiB, bytes);
    }
  }
  if (debug) std::fprintf(stderr, "arena-debug: %-16s %10.2f MiB @ n/a (hipMalloc fallback)\n", tag, bytes / kMiB);
  hipError_t e = hipMalloc(out, bytes);
  if (e != hipSuccess) return e;
  if (*out) {
    alloc_track_add(device_tracker(), *out, bytes);
    if (fallbacks) fallbacks->push_back(*out);
  }
  return hipSuccess;
}

void devarena_reset_for_tests() {
  DevArena& a = dev_arena();
  if (a.base) {
    (void)hipFree(a.base);
    alloc_track_remove(device_tracker(), a.base);
  }
  // Clears the debug flag too. Pointers handed out from the block are invalid from here on, while
  // fallback blocks remain allocated and tracked.
  a = DevArena{};
}

}  // namespace tolvex

/*
 * Ends the process on a failed device call, with a separate, longer message when the failure is a
 * lack of memory. That message is put together from three sources: the calling thread's last
 * refused allocation, the runtime's capacity counters and the physical memory the system reports.
 * Since the refusal is kept per thread, the text has to be built on the thread whose allocation
 * failed.
 */
#include "platform/hip_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tolvex::platform {

namespace {

// A size in MiB, with decimals where it is small; bytes below one MiB.
std::string mib(double bytes) {
  // Worked values: 1572864 bytes give "1.50 MiB", 12582912 give "12 MiB", 512 give "512 bytes",
  // and zero takes the MiB branch as "0 MiB".
  const double m = bytes / 1048576.0;
  char buf[64];
  if (bytes > 0 && m < 1)
    std::snprintf(buf, sizeof buf, "%.0f bytes", bytes);
  else
    std::snprintf(buf, sizeof buf, m >= 10 || m == 0 ? "%.0f MiB" : "%.2f MiB", m);
  return buf;
}

}  // namespace

std::string out_of_memory_text() {
  const RefusedAlloc refused = last_refused_alloc();
  // Both stay zero if the query fails, so the subtraction for the used amount below still gives
  // zero.
  size_t free_bytes = 0, total = 0;
  (void)hipMemGetInfo(&free_bytes, &total);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  const double installed = pages > 0 && page > 0 ? double(pages) * double(page) : 0.0;
  const double used = double(total - free_bytes);
  const std::string what = refused.bytes ? mib(double(refused.bytes)) : std::string("memory");
  char buf[1024];
  // Three causes are told apart because each needs different advice: the system refused the
  // mapping, the request exceeds the machine, or it exceeds the configured capacity. With 32 GiB
  // installed and 2 GiB reserved, a refused 31 GiB takes the second branch, since 33 exceeds 32.
  if (refused.bytes && !refused.over_capacity) {
    // Within the capacity: the system itself had no more to give.
    std::snprintf(buf, sizeof buf,
                  "out of memory: the system did not give %s to this build's device, which is the machine's own "
                  "memory (%s of it reserved already, %s installed); lower --maxctx, which sizes the largest "
                  "reservations, or leave the run more of the machine's memory\n",
                  what.c_str(), mib(used).c_str(), mib(installed).c_str());
  } else if (refused.bytes && installed > 0 && double(refused.bytes) + used > installed) {
    // No capacity setting can make room for more than the machine has.
    std::snprintf(buf, sizeof buf,
                  "out of memory: %s could not be reserved, more than this machine has: this build's device is the "
                  "machine's own memory, %s installed (%s of it reserved already); lower --maxctx, which sizes the "
                  "largest reservations\n",
                  what.c_str(), mib(installed).c_str(), mib(used).c_str());
  } else {
    // Also the branch for a thread with no recorded refusal, whose text then says "memory" in
    // place of a size.
    std::snprintf(buf, sizeof buf,
                  "out of memory: %s could not be reserved: this build's device is the machine's own memory, of "
                  "which it takes %s (set by TOLVEX_DEVICE_MEM_MB), %s of it reserved already; lower --maxctx, "
                  "which sizes the largest reservations, or raise TOLVEX_DEVICE_MEM_MB within the %s installed\n",
                  what.c_str(), mib(double(total)).c_str(), mib(used).c_str(), mib(installed).c_str());
  }
  return buf;
}

void hip_check_failed(hipError_t error, const char* file, int line) {
  if (error == hipErrorOutOfMemory)
    std::fputs(out_of_memory_text().c_str(), stderr);
  else
    std::fprintf(stderr, "HIP error %s at %s:%d\n", hipGetErrorString(error), file, line);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace tolvex::platform

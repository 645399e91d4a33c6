/*
 * Appends launches to an optional trace and holds the first kernel fault, under a mutex, until it
 * is taken.
 */
#include "matmul/launch_glue.h"

#include <cstdio>
#include <mutex>

namespace tolvex::mm {

namespace {
// Borrowed, so the vector must outlive its tracing; null turns tracing off.
std::vector<LaunchRecord>* g_trace = nullptr;
std::mutex g_fault_m;
std::string g_fault;
}  // namespace

void set_launch_trace(std::vector<LaunchRecord>* trace) { g_trace = trace; }

void trace_launch(const char* name, Dim3 grid, Dim3 block, size_t shmem) {
  if (g_trace)
    g_trace->push_back(
        {name, grid, block, shmem, tolvex::platform::check_launch(grid, block, shmem) == hipSuccess});
}


void kernel_fault(const std::string& what) {
  std::lock_guard<std::mutex> l(g_fault_m);
  // A non-empty string marks a pending fault; later ones are dropped, unprinted.
  if (g_fault.empty()) {
    g_fault = what;
    std::fprintf(stderr, "kernel fault: %s\n", what.c_str());
  }
}

std::string take_kernel_fault() {
  std::lock_guard<std::mutex> l(g_fault_m);
  std::string f;
  // Leaves g_fault empty, so the next fault is recorded and printed again.
  f.swap(g_fault);
  return f;
}

}  // namespace tolvex::mm

// Kernel launch and parallel work for the product kernels, over the platform
// layer's launch helper and thread pool.
//
// Every kernel has a host launch function taking (grid, block, dynamic shared
// memory, stream, arguments); the platform checks the configuration as the
// GPU would and skips a refused launch. The CPU body of a kernel computes what
// the kernel computes and splits its work over the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "platform/thread_pool.h"

namespace tolvex::mm {

using Dim3 = dim3;
using Stream = hipStream_t;

// Test hook: when set, every launch (accepted or refused) appends a record.
struct LaunchRecord {
  std::string name;
  Dim3 grid, block;
  size_t shmem;
  bool accepted;
};
void set_launch_trace(std::vector<LaunchRecord>* trace);
void trace_launch(const char* name, Dim3 grid, Dim3 block, size_t shmem);

// Puts the body on the stream in order; `name` is the kernel (with its
// instance) as the launch trace records it.
template <class Body>
void launch(const char* name, Dim3 grid, Dim3 block, size_t shmem, Stream stream, Body&& body,
            std::source_location where = std::source_location::current()) {
  trace_launch(name, grid, block, shmem);
  tolvex::platform::launch_kernel(grid, block, shmem, stream, std::forward<Body>(body), where);
}

// Calls fn(b, e) over [begin, end) in pieces of at least `grain`, on the pool.
template <class Fn>
void parallel_for(uint64_t begin, uint64_t end, uint64_t grain, Fn&& fn) {
  tolvex::parallel_for(int64_t(begin), int64_t(end), int64_t(grain ? grain : 1),
                       [&fn](int64_t b, int64_t e) { fn(uint64_t(b), uint64_t(e)); });
}

// A kernel met input it must not read (an index outside its table). The work
// item is skipped (its output zeroed); the fault is reported on standard error
// once and kept until `take_kernel_fault`.
void kernel_fault(const std::string& what);
std::string take_kernel_fault();

}  // namespace tolvex::mm

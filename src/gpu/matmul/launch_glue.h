// Kernel launch and parallel work for the product kernels.
//
// Every kernel has a host launch function taking (grid, block, dynamic shared
// memory, stream, arguments); the launch checks the configuration as the GPU
// would (no zero dimension, at most 1024 threads a block, at most 64 KiB of
// shared memory) and skips a refused launch silently. The CPU body of a kernel
// computes what the kernel computes and splits its work over the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvex::mm {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  Dim3() = default;
  Dim3(unsigned a, unsigned b = 1, unsigned c = 1) : x(a), y(b), z(c) {}
};
using Stream = void*;

// True when the configuration would be accepted by the device.
bool launch_ok(Dim3 grid, Dim3 block, size_t shmem);

// Runs the body in stream order (the product kernels are enqueued on the
// current stream); a refused configuration skips it. `name` is the kernel's
// name (with its instance), kept by the launch trace.
void launch(const char* name, Dim3 grid, Dim3 block, size_t shmem, Stream stream,
            std::function<void()> body);

// Test hook: when set, every launch (accepted or refused) appends a record.
struct LaunchRecord {
  std::string name;
  Dim3 grid, block;
  size_t shmem;
  bool accepted;
};
void set_launch_trace(std::vector<LaunchRecord>* trace);

// A kernel met input it must not read (an index outside its table). The work
// item is skipped and the fault is kept until `take_kernel_fault`; it is
// reported on standard error once.
void kernel_fault(const std::string& what);
std::string take_kernel_fault();

// Calls fn(b, e) over [begin, end) in pieces of at least `grain`, on the pool.
void parallel_for(uint64_t begin, uint64_t end, uint64_t grain,
                  const std::function<void(uint64_t, uint64_t)>& fn);

// The stream products are queued on when no stream is passed: the model's
// current stream (swapped for a capture stream while graphs are recorded).
Stream& current_stream();

// Counts launches whose configuration was refused (tests look at it).
uint64_t refused_launches();

}  // namespace tolvex::mm

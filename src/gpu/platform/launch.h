// Kernel launch: the one path by which every k_ kernel's host launch function
// puts its CPU body on a stream.
//
// The configuration is checked as the device checks it: no zero dimension, at
// most 1024 threads a block (1024 in each block dimension), grid dimensions
// within the device's limits, at most 64 KiB of dynamic shared memory. A
// refused launch is skipped: it sets the calling thread's last error
// (hipErrorInvalidConfiguration), which the next synchronising call also
// reports, and invalidates a capture in progress. An accepted launch is a
// stream operation like any other: it runs in stream order, or is recorded
// with its arguments frozen while the stream captures.
//
// The body is a callable holding the kernel's arguments by value. It computes
// what the whole grid computes, splitting the work over the thread pool in
// whatever grain suits the CPU; it is called with the launch geometry when it
// accepts a `const LaunchDims&`, else with no arguments. A host launch
// function follows this pattern:
//
//   void k_scale_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream,
//                       const float* x, float* y, float a, int n) {
//     tolvex::platform::launch_kernel(grid, block, shmem, stream, [=] {
//       tolvex::parallel_for(0, n, 4096, [&](int64_t b, int64_t e) {
//         for (int64_t i = b; i < e; ++i) y[i] = a * x[i];
//       });
//     });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/hip_runtime.h"
#include "platform/stream_op.h"

struct dim3 {
  uint32_t x, y, z;
  constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
};

namespace tolvex::platform {

struct LaunchDims {
  dim3 grid;
  dim3 block;
  size_t shmem;
};

// Threads a launch runs (grid times block), and how many of n work items it
// reaches: a grid too small leaves the rest untouched, as on the device.
inline int64_t launch_threads(const LaunchDims& d) {
  return int64_t(d.grid.x) * d.grid.y * d.grid.z * int64_t(d.block.x) * d.block.y * d.block.z;
}
inline int64_t launch_reach(const LaunchDims& d, int64_t n) { return launch_threads(d) < n ? launch_threads(d) : n; }

// Device limits the launch checks against.
constexpr uint32_t kMaxThreadsPerBlock = 1024;
constexpr uint32_t kMaxBlockDim = 1024;                 // each of x, y, z
constexpr uint32_t kMaxGridDim[3] = {2147483647u, 65535u, 65535u};
constexpr size_t kMaxDynamicShared = 64 * 1024;

// hipSuccess, or hipErrorInvalidConfiguration when the device would refuse it.
hipError_t check_launch(dim3 grid, dim3 block, size_t shmem);

// Enqueues the body on the stream; returns hipSuccess or the launch's error.
// `where` names the kernel in the kernel profile (kernel_profile.h): the
// function that launches it.
template <class Body>
hipError_t launch_kernel(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, Body&& body,
                         std::source_location where = std::source_location::current()) {
  if (hipError_t e = check_launch(grid, block, shmem); e != hipSuccess) {
    refuse_launch(stream, e);
    return e;
  }
  using B = std::decay_t<Body>;
  if constexpr (std::is_invocable_v<const B&, const LaunchDims&>) {
    StreamOp op([dims = LaunchDims{grid, block, shmem}, b = B(std::forward<Body>(body))] { b(dims); });
    op.set_tag(where.function_name());
    return submit(stream, std::move(op));
  } else {
    static_assert(std::is_invocable_v<const B&>,
                  "a kernel body takes no arguments or the launch geometry");
    StreamOp op(std::forward<Body>(body));
    op.set_tag(where.function_name());
    return submit(stream, std::move(op));
  }
}

}  // namespace tolvex::platform

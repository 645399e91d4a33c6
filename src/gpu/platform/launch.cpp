/*
 * Tests a launch's geometry and shared memory against the device limits, stopping at the first one
 * broken.
 */
#include "platform/launch.h"

namespace tolvex::platform {

hipError_t check_launch(dim3 grid, dim3 block, size_t shmem) {
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z)
    return hipErrorInvalidConfiguration;
  if (block.x > kMaxBlockDim || block.y > kMaxBlockDim || block.z > kMaxBlockDim)
    return hipErrorInvalidConfiguration;
  // Each dimension can pass while the product fails: 32 x 32 x 1 is 1024 and accepted, 32 x 32 x 2
  // is refused.
  if (uint64_t(block.x) * block.y * block.z > kMaxThreadsPerBlock) return hipErrorInvalidConfiguration;
  if (grid.x > kMaxGridDim[0] || grid.y > kMaxGridDim[1] || grid.z > kMaxGridDim[2])
    return hipErrorInvalidConfiguration;
  if (shmem > kMaxDynamicShared) return hipErrorInvalidConfiguration;
  return hipSuccess;
}

}  // namespace tolvex::platform

#include "platform/hip_check.h"

#include <cstdio>
#include <cstdlib>

namespace tolvex::platform {

void hip_check_failed(hipError_t error, const char* file, int line) {
  std::fprintf(stderr, "HIP error %s at %s:%d\n", hipGetErrorString(error), file, line);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace tolvex::platform

// The engine's rule for device runtime results on the load and compute paths:
// a failed call prints "HIP error <text> at <file>:<line>" on standard error
// and ends the process with status 1. Running out of memory is no fault of a
// call on this build, whose device is the machine's own memory: it prints
// what could not be reserved and how to get it instead (status 1 too).
#pragma once

#include <string>

#include "platform/hip_runtime.h"

namespace tolvex::platform {
[[noreturn]] void hip_check_failed(hipError_t error, const char* file, int line);
// The line for the last allocation of this thread that did not fit: its
// size, the device's capacity and use, the memory installed, and the
// settings that make room.
std::string out_of_memory_text();
}

#if defined(__FILE_NAME__)
#define TOLVEX_HIP_CHECK_FILE __FILE_NAME__
#else
#define TOLVEX_HIP_CHECK_FILE __FILE__
#endif

#define HIP_CHECK(call)                                                                    \
  do {                                                                                     \
    const hipError_t hip_check_err_ = (call);                                              \
    if (hip_check_err_ != hipSuccess)                                                      \
      ::tolvex::platform::hip_check_failed(hip_check_err_, TOLVEX_HIP_CHECK_FILE, __LINE__); \
  } while (0)

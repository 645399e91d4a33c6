// Device radix sort of int key/value pairs, in place of the GPU sort library
// the MoE route sort calls.
//
// Called as the library is: first with temp == nullptr, which only stores the
// temporary-storage size needed for `size` pairs in temp_bytes; then with a
// buffer of at least that size, which enqueues the sort on the stream (it
// runs in stream order and can be recorded into a graph like any device
// work; pointers are read when it runs).
//
// The sort is stable and orders keys as signed integers, looking only at the
// key bits [begin_bit, end_bit) of the key with its sign bit flipped (for
// non-negative keys below 2^end_bit: the key itself). Inputs are left
// unchanged; the sorted pairs go to keys_out and values_out.
//
// Results: hipErrorInvalidValue for a bit range beyond 32 bits, a null array
// with size > 0, or temporary storage smaller than the query reports.
#pragma once

#include <cstddef>

#include "platform/hip_runtime.h"

namespace tolvex::platform {

hipError_t radix_sort_pairs(void* temp, size_t& temp_bytes, const int* keys_in, int* keys_out,
                            const int* values_in, int* values_out, size_t size, unsigned begin_bit,
                            unsigned end_bit, hipStream_t stream);

}  // namespace tolvex::platform

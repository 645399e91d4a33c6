// The MoE route sort's device scratch, owned by the model: routed pairs
// (expert key, pair value) are sorted by expert with the device radix sort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

struct RouteSort {
  int* keys_in = nullptr;
  int* keys_out = nullptr;
  int* vals_in = nullptr;
  int* vals_out = nullptr;
  void* temp = nullptr;     // the sort's temporary storage
  size_t temp_bytes = 0;
  int32_t end_bit = 0;      // key bits the sort looks at: bit length of (experts - 1)
  int32_t capacity = 0;     // pairs each array holds
};

// Allocates the four arrays of `capacity` pairs and the temporary storage the
// sort reports for that many pairs, each a tracked device allocation outside
// the arena. A failure prints the HIP error line and ends the process.
void route_sort_init(RouteSort& rs, int capacity, int experts);
// Releases what route_sort_init allocated (and untracks it).
void route_sort_free(RouteSort& rs);

}  // namespace tolvex

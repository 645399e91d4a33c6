/*
 * Sets up and releases the scratch for sorting routed pairs by expert. Init sizes four equal
 * arrays from the capacity, then has the sort report its temporary storage for that many pairs
 * before allocating it. Init overwrites the record's pointers, so a record in use must go through
 * free first.
 */
#include "model/route_sort.h"

#include <bit>

#include "platform/hip_check.h"
#include "platform/hip_runtime.h"
#include "platform/radix_sort.h"
#include "weights/alloc.h"

namespace tolvex {

namespace {

template <class T>
void alloc_array(T*& p, size_t bytes) {
  void* v = nullptr;
  HIP_CHECK(dev_malloc(&v, bytes));
  p = static_cast<T*>(v);
}

template <class T>
void free_array(T*& p) {
  // Skipping null and clearing the pointer afterwards lets free run on a record that was never set
  // up, or run twice.
  if (!p) return;
  HIP_CHECK(dev_free(p));
  p = nullptr;
}

}  // namespace

void route_sort_init(RouteSort& rs, int capacity, int experts) {
  // The largest key is experts - 1: 64 experts give 63 and 6 bits, 65 give 64 and 7 bits.
  rs.end_bit = experts > 1 ? static_cast<int32_t>(std::bit_width(static_cast<unsigned>(experts - 1))) : 0;
  rs.capacity = capacity > 0 ? capacity : 0;
  const size_t bytes = static_cast<size_t>(rs.capacity) * sizeof(int);
  alloc_array(rs.keys_in, bytes);
  alloc_array(rs.keys_out, bytes);
  alloc_array(rs.vals_in, bytes);
  alloc_array(rs.vals_out, bytes);
  // The size the sort needs for the capacity, asked of the sort itself.
  size_t temp_bytes = 0;
  HIP_CHECK(platform::radix_sort_pairs(nullptr, temp_bytes, rs.keys_in, rs.keys_out, rs.vals_in, rs.vals_out,
                                       static_cast<size_t>(rs.capacity), 0, static_cast<unsigned>(rs.end_bit),
                                       nullptr));
  alloc_array(rs.temp, temp_bytes);
  rs.temp_bytes = temp_bytes;
}

void route_sort_free(RouteSort& rs) {
  free_array(rs.keys_in);
  free_array(rs.keys_out);
  free_array(rs.vals_in);
  free_array(rs.vals_out);
  free_array(rs.temp);
  rs.temp_bytes = 0;
}

}  // namespace tolvex

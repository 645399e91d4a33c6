// One rule for every token the speculative drivers choose: a row of logits
// that holds a NaN or an infinity gives no token (its argmax or draw means
// nothing), so the run ends with NonFiniteLogits instead of committing one.
// The front end reports it with status 1; the server answers the request
// with an error line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

struct GpuModel;

// A row of logits a token was to be chosen from held a non-finite value.
// The sequence has been reset (position 0) when this is raised.
class NonFiniteLogits : public std::runtime_error {
 public:
  NonFiniteLogits(int32_t position, int64_t id, float value);
  int32_t position;  // the row's position: the token chosen would follow it
  int64_t id;        // the first non-finite column
  float value;
};

// The first non-finite value of `rows` (at most kHeadMaxRows) rows of `cols` floats as row * cols +
// column into *out, or -1 when every value is finite.
void k_rows_finite_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* logits,
                          int64_t cols, int rows, int64_t* out);

// Checks `rows` rows of logits on the device (row r follows position
// base + r); on a non-finite value resets the sequence and raises
// NonFiniteLogits. One small blocking copy.
void require_finite_rows(GpuModel& m, const float* d_logits, int rows, int32_t base);

// The same for logits already on the host.
void require_finite_host(GpuModel& m, const float* logits, int64_t cols, int rows, int32_t base);

}  // namespace tolvex

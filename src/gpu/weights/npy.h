// NumPy .npy files: little-endian float32 arrays in row-major order are read
// (header versions 1, 2 and 3); two-dimensional float32 arrays are written as
// version 1.0 with the preamble padded to a multiple of 64 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

struct NpyArray {
  std::vector<int64_t> shape;  // outermost first; empty for a scalar
  std::string descr;           // always "<f4" in a returned array
  std::vector<float> data;     // product of shape values (1 for a scalar)
};

// Raises std::runtime_error: "open <path>", "bad npy magic", "npy ver",
// "npy hlen", "npy hdr", "npy descr", "fortran order unsupported",
// "npy dtype must be <f4", "npy shape" (a negative dimension or a product too
// large to hold), "npy data short".
NpyArray npy_read_f32(const std::string& path);

// Writes rows x cols values. Raises "write <path>" when the file cannot be
// created, written or closed.
void npy_write_f32(const std::string& path, const float* data, uint64_t rows, uint64_t cols);

}  // namespace tolvex

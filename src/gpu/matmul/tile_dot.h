// The inner product block of the own GEMM kernels on the CPU: C (m x n) of
// dot products between m packed rows of A and n packed rows of B (length K,
// f32), four by four in registers, sixteen lanes each, lanes reduced pairwise.
#pragma once

#include <cstdint>

namespace tolvex::mm {

// C[i*ldc + j] = (add ? C[i*ldc + j] : 0) + sum_k A[i*K + k] B[j*K + k].
void tile_dot(const float* A, int m, const float* B, int n, int K, float* C, uint64_t ldc,
              bool add, int c_rows_valid);

}  // namespace tolvex::mm

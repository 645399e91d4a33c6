/*
 * Computes dot products in tiles of at most 4 x 4 entries. tile_dot walks A and B tile by tile,
 * block fills a local out array, and the last loop stores it in C or adds it there.
 */
#include "matmul/tile_dot.h"

#include "matmul/simd.h"

namespace tolvex::mm {

namespace {

template <int R, int S>
inline void block(const float* A, const float* B, int K, float out[4][4]) {
  v16f acc[R][S] = {};
  int k = 0;
  for (; k + 16 <= K; k += 16) {
    v16f a[R], b[S];
    for (int i = 0; i < R; ++i) a[i] = loadf(A + uint64_t(i) * K + k);
    for (int j = 0; j < S; ++j) b[j] = loadf(B + uint64_t(j) * K + k);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < S; ++j) acc[i][j] += a[i] * b[j];
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < S; ++j) {
      float s = hsum(acc[i][j]);
      // K need not be a multiple of 16: with K = 35 the vector loop stops at k = 32, and these
      // last 3 products join the reduced sum one by one.
      for (int t = k; t < K; ++t) s += A[uint64_t(i) * K + t] * B[uint64_t(j) * K + t];
      out[i][j] = s;
    }
}

}  // namespace

void tile_dot(const float* A, int m, const float* B, int n, int K, float* C, uint64_t ldc,
              bool add, int c_rows_valid) {
  for (int i0 = 0; i0 < m && i0 < c_rows_valid; i0 += 4) {
    const int r = m - i0 < 4 ? m - i0 : 4;
    for (int j0 = 0; j0 < n; j0 += 4) {
      const int s = n - j0 < 4 ? n - j0 : 4;
      float out[4][4];
      const float* a = A + uint64_t(i0) * K;
      const float* b = B + uint64_t(j0) * K;
      if (r == 4 && s == 4) block<4, 4>(a, b, K, out);
      else {
        for (int i = 0; i < r; ++i)
          for (int j = 0; j < s; ++j) {
            float o[4][4];
            block<1, 1>(a + uint64_t(i) * K, b + uint64_t(j) * K, K, o);
            out[i][j] = o[0][0];
          }
      }
      // With m = 8 and c_rows_valid = 6, the second tile computes four rows but writes only rows 4
      // and 5.
      for (int i = 0; i < r && i0 + i < c_rows_valid; ++i)
        for (int j = 0; j < s; ++j) {
          float& c = C[uint64_t(i0 + i) * ldc + j0 + j];
          c = add ? c + out[i][j] : out[i][j];
        }
    }
  }
}

}  // namespace tolvex::mm

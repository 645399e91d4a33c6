// CPU bodies of the tower's kernels: what the whole grid computes, split over
// the engine's pool, with the device's rounding points (fp16 conversions round
// to nearest even, sums in f32).
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/thread_pool.h"
#include "vision/vit_kernels.h"
#include "vision/vit_math.h"
#include "vision/vit_simd.h"

namespace tolvex {

using platform::LaunchDims;
using platform::launch_kernel;
using platform::launch_reach;

namespace {
// Grain that the elementwise kernels hand to parallel_for. The row kernels derive theirs from the
// row width or use small fixed ones.
constexpr int64_t kGrain = 16384;
}

// Tanh form of GELU. At v = 1 the argument is 0.79788 * 1.044715 = 0.8336, its tanh 0.6824, and
// the result 0.8412; the erf form gives 0.8413, so the two are not interchangeable where bits
// matter.
float vit_gelu_tanh(float v) {
  const float c = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
}

// The constant is 1 / sqrt(2), which makes the bracket twice the normal distribution function: the
// result is v times the share of a standard normal below v.
float vit_gelu_erf(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.7071067811865476f)); }

// Elements left over after a chunk's last full 16 go through the scalar vit_fp16. It has to round
// exactly as the vector to_fp16 does, or results would depend on where the pool cuts the range.
void k_vit_f32_to_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                              uint16_t* dst, uint64_t n) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, launch_reach(d, int64_t(n)), kGrain, [&](int64_t b, int64_t e) {
      int64_t i = b;
      for (; i + 16 <= e; i += 16) vit::store_h(dst + i, vit::to_fp16(mm::loadf(src + i)));
      for (; i < e; ++i) dst[i] = vit_fp16(src[i]);
    });
  });
}

// Stores a float as two halves: hi is the rounded value, lo the rounded remainder, so that hi + lo
// keeps more bits than one half can. For 2049, a tie between 2048 and 2050, hi takes the even 2048
// and lo the missing 1.
void k_vit_f32_split_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                 uint16_t* hi, uint16_t* lo, uint64_t n) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, launch_reach(d, int64_t(n)), kGrain, [&](int64_t b, int64_t e) {
      int64_t i = b;
      for (; i + 16 <= e; i += 16) {
        const mm::v16f x = mm::loadf(src + i);
        const mm::v16h h = vit::to_fp16(x);
        vit::store_h(hi + i, h);
        // The remainder is measured from hi widened back to f32, since that is the value a reader
        // of hi will see.
        vit::store_h(lo + i, vit::to_fp16(x - vit::from_fp16(h)));
      }
      for (; i < e; ++i) {
        const uint16_t h = vit_fp16(src[i]);
        hi[i] = h;
        lo[i] = vit_fp16(src[i] - vit_fp16_to_f32(h));
      }
    });
  });
}

// Adds one bias row to the rows of x in place. A chunk may start in the middle of a row, so the
// column is recovered from the flat index: with cols = 4, element 6 is row 1, column 2 and takes
// bias[2]. This relies on rows being packed without padding.
void k_vit_bias_add_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* bias,
                           int32_t rows, int32_t cols) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    const int64_t n = launch_reach(d, int64_t(rows) * cols);
    parallel_for(0, n, kGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) x[i] += bias[i % cols];
    });
  });
}

// Bias add and residual add in one pass: x is the residual stream and is updated in place, y is
// the branch output and stays unchanged.
void k_vit_bias_resadd_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const float* y,
                              const float* bias, int32_t rows, int32_t cols) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    const int64_t n = launch_reach(d, int64_t(rows) * cols);
    parallel_for(0, n, kGrain, [&](int64_t b, int64_t e) {
      // The bias joins y first and their sum then joins x. Regrouping as (x + y) + bias could
      // round differently in f32.
      for (int64_t i = b; i < e; ++i) x[i] += y[i] + bias[i % cols];
    });
  });
}

// Normalizes each row to zero mean and unit variance, then applies the scale w and shift b. The
// variance divides by n, not n - 1: a row {1, 3} has mean 2 and variance 1, giving about -1 and 1
// before w and b. The row count comes from the grid alone, with no argument to clamp it, so the
// launch must use one grid step per row of x.
void k_vit_layernorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* y,
                            const float* w, const float* b, int32_t n, float eps) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    const int64_t rows = d.grid.x;
    // Aims at about 8192 values per chunk: n = 1024 gives 8 rows. The inner max avoids a division
    // by zero, the outer one keeps the grain at 1 or more for rows wider than 8192.
    parallel_for(0, rows, std::max<int64_t>(1, 8192 / std::max(n, 1)), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const float* xr = x + r * n;
        float* yr = y + r * n;
        // Eight interleaved partial sums, then their tree: the order of a
        // strided block reduction.
        float s[8] = {};
        for (int32_t c = 0; c < n; ++c) s[c & 7] += xr[c];
        // Joins sums four lanes apart, then two, then one. Float addition is not associative, so
        // the grouping is part of the result; the variance below uses the same tree.
        const float mean = (((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]))) / float(n);
        float v[8] = {};
        for (int32_t c = 0; c < n; ++c) {
          const float dv = xr[c] - mean;
          v[c & 7] += dv * dv;
        }
        const float var = (((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]))) / float(n);
        // With a positive eps inside the root, a row of equal values does not divide by zero.
        const float rs = 1.0f / std::sqrt(var + eps);
        for (int32_t c = 0; c < n; ++c) yr[c] = (xr[c] - mean) * rs * w[c] + b[c];
      }
    });
  });
}

// Adds to each patch row a weighted blend of four rows of the fp16 table pos, as bilinear
// interpolation needs. Entries 4p to 4p + 3 of idx and wts belong to patch p. The indices are not
// range-checked, and a row is read even when its weight is 0, so they must all name existing rows.
void k_vit_pos_embed_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, const uint16_t* pos,
                            const int32_t* idx, const float* wts, int32_t P, int32_t cols) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    const int64_t rows = std::min<int64_t>(d.grid.x, P);
    parallel_for(0, rows, std::max<int64_t>(1, 8192 / std::max(cols, 1)), [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        float* xr = x + p * cols;
        const uint16_t* r[4];
        float wt[4];
        for (int j = 0; j < 4; ++j) {
          r[j] = pos + int64_t(idx[4 * p + j]) * cols;
          wt[j] = wts[4 * p + j];
        }
        // The blend is summed on its own, in the order of j, and reaches x in a single addition;
        // adding the four terms to x one by one would round differently.
        for (int32_t c = 0; c < cols; ++c) {
          float s = 0.0f;
          for (int j = 0; j < 4; ++j) s += wt[j] * vit_fp16_to_f32(r[j][c]);
          xr[c] += s;
        }
      }
    });
  });
}

// Splits the joint projection into q, k and v in fp16 and rotates q and k by position. A row of
// qkv holds H values of q, then H of k, then H of v, with the heads side by side inside each part;
// the outputs keep that head order in rows of H.
void k_vit_rope_qkv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qkv,
                           const float* cos_t, const float* sin_t, uint16_t* q, uint16_t* k, uint16_t* v, int32_t P,
                           int32_t heads, int32_t head_dim) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    const int64_t rows = std::min<int64_t>(d.grid.x, P);
    const int32_t H = heads * head_dim, half = head_dim / 2;
    const int32_t hs = std::min<int32_t>(int32_t(d.grid.y), heads);
    // A block thread stands for one rotated pair, so block.x must be at least head_dim / 2: with a
    // smaller block the remaining pairs of q and k are left unwritten. The copy of v covers the
    // full head_dim regardless.
    const int32_t pairs = std::min<int32_t>(int32_t(d.block.x), half);
    parallel_for(0, rows, 16, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const float* row = qkv + p * 3 * int64_t(H);
        // The angle tables advance by head_dim per patch, though the loop reads just the first
        // half of a row. The heads of a patch share the same angles.
        const float* cs = cos_t + p * head_dim;
        const float* sn = sin_t + p * head_dim;
        for (int32_t h = 0; h < hs; ++h) {
          const int64_t o = int64_t(h) * head_dim;
          for (int which = 0; which < 2; ++which) {
            const float* x = row + which * H + o;
            uint16_t* out = (which == 0 ? q : k) + p * H + o;
            for (int32_t j = 0; j < pairs; ++j) {
              const float c = cs[j], s = sn[j];
              // Element j rotates with element j + half, not with its neighbour: c = 0, s = 1
              // turns the pair (1, 0) into (0, 1). In both lines the sine product is rounded to
              // f32 first and the cosine product enters the fma unrounded; swapping them could
              // change the last bit.
              out[j] = vit_fp16(std::fma(x[j], c, -(x[j + half] * s)));
              out[j + half] = vit_fp16(std::fma(x[j + half], c, x[j] * s));
            }
          }
          const float* xv = row + 2 * H + o;
          uint16_t* ov = v + p * H + o;
          for (int32_t j = 0; j < head_dim; ++j) ov[j] = vit_fp16(xv[j]);
        }
      }
    });
  });
}

// Softmax attention without a mask: within a head, each query is scored against all P keys, and
// the output is the weighted mean of the values, written as f32 rows of H. q, k and v have the
// layout that k_vit_rope_qkv_launch writes.
void k_vit_flash_wmma_db_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* q,
                                const uint16_t* k, const uint16_t* v, float* out, int32_t P, float scale,
                                int32_t heads, int32_t head_dim) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    using vit::v16f;
    const int32_t H = heads * head_dim, D = head_dim;
    // Rounds up: P = 300 gives 3 tiles, the last holding queries 256 to 299. Pp below rounds the
    // same P up to 304 keys.
    const int64_t tiles = std::min<int64_t>(d.grid.x, (P + 127) / 128);
    const int32_t hs = std::min<int32_t>(int32_t(d.grid.y), heads);
    const int32_t Pp = (P + 15) / 16 * 16;  // keys padded to whole vectors
    constexpr int kQ = 4;                   // queries sharing each key and value load
    // One work item: 128 queries of one head. The head's keys and values widen to
    // f32 once per item, transposed (channel-major) so that 16 keys form one
    // vector. Products are of fp16 values with f32 sums, as on the matrix
    // units; the probabilities enter the value product as fp16.
    parallel_for(0, tiles * hs, 1, [&](int64_t t0, int64_t t1) {
      static thread_local std::vector<float> kt, vt, sc;
      // The buffers outlive the call on their thread, so they are zeroed here; the key loop writes
      // columns below P and leaves the padding at 0.
      kt.assign(size_t(D) * Pp, 0.0f);
      vt.assign(size_t(D) * Pp, 0.0f);
      sc.resize(size_t(kQ) * Pp);
      // The buffers may still hold another launch's keys, so no head counts as loaded at the start
      // of a chunk.
      int32_t loaded = -1;
      for (int64_t t = t0; t < t1; ++t) {
        // Tiles of one head are consecutive items, so a chunk widens a head's keys once and reuses
        // them: with 3 tiles, item 7 is tile 1 of head 2.
        const int32_t h = int32_t(t / tiles);
        const int64_t tile = t % tiles;
        if (h != loaded) {
          for (int32_t j = 0; j < P; ++j) {
            const uint16_t* kr = k + int64_t(j) * H + int64_t(h) * D;
            const uint16_t* vr = v + int64_t(j) * H + int64_t(h) * D;
            for (int32_t c = 0; c < D; ++c) {
              kt[size_t(c) * Pp + j] = vit_fp16_to_f32(kr[c]);
              vt[size_t(c) * Pp + j] = vit_fp16_to_f32(vr[c]);
            }
          }
          loaded = h;
        }
        const int64_t i_end = std::min<int64_t>(int64_t(P), (tile + 1) * 128);
        for (int64_t i0 = tile * 128; i0 < i_end; i0 += kQ) {
          const int nq = int(std::min<int64_t>(kQ, i_end - i0));
          static thread_local std::vector<float> qv;
          qv.assign(size_t(kQ) * D, 0.0f);  // missing queries of the last group stay 0
          for (int a = 0; a < nq; ++a) {
            const uint16_t* qr = q + (i0 + a) * H + int64_t(h) * D;
            for (int32_t c = 0; c < D; ++c) qv[size_t(a) * D + c] = vit_fp16_to_f32(qr[c]);
          }
          // Scores of kQ queries against 16 keys at a time.
          for (int32_t j0 = 0; j0 < Pp; j0 += 16) {
            v16f acc[kQ] = {};
            for (int32_t c = 0; c < D; ++c) {
              const v16f kv = mm::loadf(kt.data() + size_t(c) * Pp + j0);
              for (int a = 0; a < kQ; ++a) acc[a] += qv[size_t(a) * D + c] * kv;
            }
            for (int a = 0; a < kQ; ++a) mm::storef(sc.data() + size_t(a) * Pp + j0, acc[a] * scale);
          }
          float inv[kQ];
          for (int a = 0; a < kQ; ++a) {
            float* s = sc.data() + size_t(a) * Pp;
            // Zero keys score 0, which would claim a real share of the softmax; minus infinity
            // takes the padding out of it.
            for (int32_t j = P; j < Pp; ++j) s[j] = -INFINITY;
            float mx = -INFINITY;
            // Subtracting the largest score keeps the exponent arguments at or below 0, so the
            // exponentials cannot overflow. Scores 2 and 0 become weights 1 and 0.135, with sum
            // 1.135 and shares 0.881 and 0.119.
            for (int32_t j = 0; j < P; ++j) mx = std::max(mx, s[j]);
            v16f sum = {};
            for (int32_t j0 = 0; j0 < Pp; j0 += 16) {
              const v16f p = vit::from_fp16(vit::to_fp16(vit::exp_neg(mm::loadf(s + j0) - mx)));
              mm::storef(s + j0, p);
              sum += p;
            }
            // The weights stay unnormalized in sc; the division by their sum is applied once per
            // output, after the value product.
            inv[a] = 1.0f / vit::hsum(sum);
          }
          // Values: per channel, a dot product over the keys.
          for (int32_t c = 0; c < D; ++c) {
            const float* vc = vt.data() + size_t(c) * Pp;
            v16f acc[kQ] = {};
            for (int32_t j0 = 0; j0 < Pp; j0 += 16) {
              const v16f vv = mm::loadf(vc + j0);
              for (int a = 0; a < kQ; ++a) acc[a] += mm::loadf(sc.data() + size_t(a) * Pp + j0) * vv;
            }
            // Stops at nq, not kQ: the zero queries that fill up the last group are computed along
            // with the rest, but writing them would run past the tile's rows.
            for (int a = 0; a < nq; ++a) out[(i0 + a) * H + int64_t(h) * D + c] = vit::hsum(acc[a]) * inv[a];
          }
        }
      }
    });
  });
}

// Applies the activation in f32 and splits the result into hi and lo as
// k_vit_f32_split_fp16_launch does, so no rounding happens between the two steps.
void k_vit_gelu_tanh_split_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                  uint16_t* hi, uint16_t* lo, uint64_t n) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, launch_reach(d, int64_t(n)), kGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const float g = vit_gelu_tanh(src[i]);
        const uint16_t h = vit_fp16(g);
        hi[i] = h;
        lo[i] = vit_fp16(g - vit_fp16_to_f32(h));
      }
    });
  });
}

// The activation is evaluated in f32 and rounded once, on the store.
void k_vit_gelu_erf_fp16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                                uint16_t* dst, uint64_t n) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, launch_reach(d, int64_t(n)), kGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) dst[i] = vit_fp16(vit_gelu_erf(src[i]));
    });
  });
}

// Elements are independent of each other, so the way the pool divides the range cannot change the
// output.
void k_vit_f32_to_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src,
                              uint16_t* dst, uint64_t n) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, launch_reach(d, int64_t(n)), kGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) dst[i] = vit_bf16_bits(src[i]);
    });
  });
}

}  // namespace tolvex

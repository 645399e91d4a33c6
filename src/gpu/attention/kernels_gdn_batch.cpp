// P-row gdn kernels outside the scans: the convolution of all rows, its
// state (snapshots, checkpoint copy, live update), the L2 norm, the
// recurrent-state snapshots, the per-row verify scan and the gated norm
// (routes in attention/gdn.h).
#include <algorithm>

#include "attention/gdn.h"
#include "attention/gdn_core.h"
#include "matmul/launch_glue.h"
#include "platform/thread_pool.h"
#include "platform/vec_math.h"

namespace tolvex {

using mm::launch;

namespace {

// Convolution output of row r, channel c, over P input rows (stride C) that
// follow the history in state: input index r - (Kc - 1) + j, negative ones
// from the history.
inline float conv_row_channel(const float* in, const float* w, const float* state, int64_t C, int width, int64_t r,
                              int64_t c) {
  // The history is only read, so any row can be computed independently of the others. At width 4,
  // row 1 has indices -2, -1, 0, 1: state rows 1 and 2, then input rows 0 and 1.
  const int64_t keep = width - 1;
  return gdn::conv_channel(w + c * width, width, [&](int j) {
    const int64_t idx = r - keep + j;
    return idx >= 0 ? in[idx * C + c] : state[(keep + idx) * C + c];
  });
}

// The history after input n - 1 of in (n >= 1) into dst: input n - Kc + 1 + j
// at j. dst may be state: slot j reads slot j + n or a new input, never a
// slot already rewritten.
inline void history_after(const float* in, const float* state, float* dst, int64_t C, int width, int64_t n,
                          int64_t c) {
  // At width 4 and n = 1 the new history is state rows 1 and 2 followed by input 0. With n = 5 it
  // is inputs 2, 3 and 4, and nothing of the old history remains.
  const int64_t keep = width - 1;
  for (int64_t j = 0; j < keep; ++j) {
    const int64_t idx = n - keep + j;
    dst[j * C + c] = idx >= 0 ? in[idx * C + c] : state[(keep + idx) * C + c];
  }
}

// Work is split by channel because channels never read each other's inputs or history.
constexpr int64_t kChannelGrain = 1024;

// Channels [c0, c1) of conv_row_channel for row r into o[0 .. c1 - c0):
// sixteen channels per step on the wide lanes (products and sums in the
// scalar order, SiLU through the lanes' expf, which gives the library's
// values), the rest one by one.
#if defined(TVX_EXPF_WIDE_BODY)
TVX_EXPF_WIDE void conv_row_wide(const float* in, const float* w, const float* state, float* o, int64_t C, int width,
                                 int64_t r, int64_t c0, int64_t c1) {
  const int64_t keep = width - 1;
  // Lane l holds l * width, the distance from the first channel's weights to channel c + l's. Only
  // the gather for widths other than 4 uses it.
  const __m512i lane_w = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                            _mm512_set1_epi32(width));
  // Four taps (the model's width): the sixteen channels' 64 weights in four
  // loads, rearranged into one vector per tap (gathers cost more).
  const __m512i pick01 = _mm512_set_epi32(29, 25, 21, 17, 13, 9, 5, 1, 28, 24, 20, 16, 12, 8, 4, 0);
  // Arguments run from lane 15 down to lane 0, and indices 16 to 31 select from the second
  // register. The low half therefore takes tap 2 of eight channels (2, 6, .. 30) and the high half
  // tap 3 (3, 7, .. 31).
  const __m512i pick23 = _mm512_set_epi32(31, 27, 23, 19, 15, 11, 7, 3, 30, 26, 22, 18, 14, 10, 6, 2);
  int64_t c = c0;
  // Only full groups of sixteen enter. For channels 0 to 40 (end excluded) this takes two steps,
  // and the scalar loop does 32 to 39.
  for (; c + 16 <= c1; c += 16) {
    // Filled only at width 4; other widths gather their weights in the tap loop and never read
    // this array.
    __m512 taps[4];
    if (width == 4) {
      // Weights are stored channel by channel, tap j of channel c at w[c * width + j], so sixteen
      // channels of four taps are 64 adjacent floats.
      const float* wc = w + c * 4;
      const __m512 a0 = _mm512_loadu_ps(wc), a1 = _mm512_loadu_ps(wc + 16), a2 = _mm512_loadu_ps(wc + 32),
                   a3 = _mm512_loadu_ps(wc + 48);
      // Channels 0-7 and 8-15: taps 0|1 and 2|3 in the halves.
      const __m512 p01 = _mm512_permutex2var_ps(a0, pick01, a1), p23 = _mm512_permutex2var_ps(a0, pick23, a1);
      const __m512 q01 = _mm512_permutex2var_ps(a2, pick01, a3), q23 = _mm512_permutex2var_ps(a2, pick23, a3);
      // 0x44 joins the low halves of its two sources and 0xEE the high halves. taps[0] thus gets
      // tap 0 of channels 0-7 from p01 and of channels 8-15 from q01. The mask 0xFFFF keeps every
      // lane.
      taps[0] = _mm512_maskz_shuffle_f32x4(0xFFFF, p01, q01, 0x44);
      taps[1] = _mm512_maskz_shuffle_f32x4(0xFFFF, p01, q01, 0xEE);
      taps[2] = _mm512_maskz_shuffle_f32x4(0xFFFF, p23, q23, 0x44);
      taps[3] = _mm512_maskz_shuffle_f32x4(0xFFFF, p23, q23, 0xEE);
    }
    __m512 acc = _mm512_setzero_ps();
    for (int j = 0; j < width; ++j) {
      const int64_t idx = r - keep + j;
      // The row depends on r and j alone, so all sixteen lanes read adjacent channels of one row,
      // either from the input or from the history.
      const float* src = idx >= 0 ? in + idx * C + c : state + (keep + idx) * C + c;
      const __m512 wv =
          width == 4 ? taps[j] : _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, lane_w, w + c * width + j, 4);
      // Multiply and add stay separate steps: a fused operation rounds once instead of twice and
      // could change the last bit against the scalar path.
      acc = _mm512_add_ps(acc, _mm512_mul_ps(wv, _mm512_loadu_ps(src)));
    }
    // o is indexed from c0, not from channel 0, since a caller may pass a buffer that holds just
    // this range.
    _mm512_storeu_ps(o + (c - c0), platform::silu16(acc));
  }
  for (; c < c1; ++c) o[c - c0] = conv_row_channel(in, w, state, C, width, r, c);
}

// gdn::gated_norm_head with the products sixteen values per step and SiLU
// through the lanes' expf: the same values.
TVX_EXPF_WIDE void gated_norm_head_wide(const float* o, const float* z, const float* w, int d, float eps, float* out,
                                        uint16_t* out_bf16) {
  // The squares are summed one at a time, left to right. Summing in lanes would change the
  // rounding order, and with it r and every output.
  float ss = 0.0f;
  for (int j = 0; j < d; ++j) ss = ss + o[j] * o[j];
  // eps is added to the mean square inside the root, so a positive eps keeps r finite for an
  // all-zero head. For o = {3, 4} and a negligible eps the mean is 12.5 and r is about 0.283.
  const float r = 1.0f / std::sqrt(ss / float(d) + eps);
  const __m512 vr = _mm512_set1_ps(r);
  int j = 0;
  for (; j + 16 <= d; j += 16) {
    // r is already fixed and each step loads its sixteen values before storing them, so out may be
    // the same array as o.
    const __m512 silu = platform::silu16(_mm512_loadu_ps(z + j));
    const __m512 y =
        _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(o + j), vr), _mm512_loadu_ps(w + j)), silu);
    if (out) _mm512_storeu_ps(out + j, y);
    if (out_bf16) {
      // The lanes are spilled so that the same scalar conversion serves both this loop and the
      // tail.
      alignas(64) float t[16];
      _mm512_store_ps(t, y);
      for (int l = 0; l < 16; ++l) out_bf16[j + l] = f32_to_bf16(t[l]);
    }
  }
  // The factors are multiplied in the same order as in the lanes, so a value does not depend on
  // whether its index falls in the tail.
  for (; j < d; ++j) {
    const float y = o[j] * r * w[j] * gdn::silu(z[j]);
    if (out) out[j] = y;
    if (out_bf16) out_bf16[j] = f32_to_bf16(y);
  }
}
#endif

}  // namespace

// Shared by the one-token and P-row gated norms, so both take the same path on a given machine.
// The wide version needs both the compile-time body and the run-time check.
void gdn::gated_norm_row(const float* o, const float* z, const float* w, int d, float eps, float* out,
                         uint16_t* out_bf16) {
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return gated_norm_head_wide(o, z, w, d, eps, out, out_bf16);
#endif
  gdn::gated_norm_head(o, z, w, d, eps, out, out_bf16);
}

// Writes c1 - c0 values from o[0] on. It neither changes state nor moves the history; callers do
// that afterwards.
void gdn::conv_row(const float* in, const float* w, const float* state, float* o, int64_t C, int width, int64_t r,
                   int64_t c0, int64_t c1) {
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return conv_row_wide(in, w, state, o, C, width, r, c0, c1);
#endif
  for (int64_t c = c0; c < c1; ++c) o[c - c0] = conv_row_channel(in, w, state, C, width, r, c);
}

// Combines the convolution and the norm, so each row is finished by one thread. Rows run in
// parallel and read up to width - 1 earlier input rows, so out must not overlap in or state.
void k_gdn_conv_l2n_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                             const float* w, const float* state, float* out, int P, int channels, int key_heads,
                             float scale, int key_dim, int width) {
  launch("k_gdn_conv_l2n_b", grid, block, shmem, stream, [=] {
    const int64_t C = channels;
    parallel_for(0, P, 1, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        float* o = out + r * C;
        gdn::conv_row(in, w, state, o, C, width, r, 0, C);
        // Only the first 2 * key_heads * key_dim values of the row are normalised, queries with
        // scale and keys with 1. The values after them stay as convolved.
        for (int h = 0; h < key_heads; ++h) {
          gdn::l2norm_head(o + int64_t(h) * key_dim, key_dim, scale);
          gdn::l2norm_head(o + int64_t(key_heads + h) * key_dim, key_dim, 1.0f);
        }
      }
    });
  });
}

// Convolution without the norm, split into pieces of a row so that a few wide rows still occupy
// many threads. As rows read earlier inputs, out must not overlap in.
void k_gdn_conv_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in, const float* w,
                         const float* state, float* out, int P, int channels, int width) {
  launch("k_gdn_conv_b", grid, block, shmem, stream, [=] {
    const int64_t C = channels, pieces = (C + kChannelGrain - 1) / kChannelGrain;
    parallel_for(0, int64_t(P) * pieces, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        // With 2500 channels a row has 3 pieces: i = 4 is row 1, channels 1024 to 2047, and i = 5
        // covers the remaining 2048 to 2499.
        const int64_t r = i / pieces, c0 = (i % pieces) * kChannelGrain, c1 = std::min(C, c0 + kChannelGrain);
        for (int64_t c = c0; c < c1; ++c) out[r * C + c] = conv_row_channel(in, w, state, C, width, r, c);
      }
    });
  });
}

// Snapshot r is the history as it stands after inputs 0 to r, hence the count r + 1. Every
// snapshot is derived from the untouched live state, not from the previous snapshot, so rows can
// run in parallel.
void k_convst_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                          const float* state, float* snap, int P, int channels, int64_t row_stride, int width) {
  launch("k_convst_snap", grid, block, shmem, stream, [=] {
    const int64_t C = channels;
    parallel_for(0, P, 1, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = 0; c < C; ++c) history_after(in, state, snap + r * row_stride, C, width, r + 1, c);
    });
  });
}

// Advances the live history by the first n rows of in. Kernels that need the history from before
// these rows must run earlier, because it is overwritten here.
void k_convst_update_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* state, const float* in,
                            int n, int channels, int width) {
  launch("k_convst_update", grid, block, shmem, stream, [=] {
    // A negative n would make history_after read before the start of state; zero inputs leave the
    // history as it is.
    if (n <= 0) return;
    const int64_t C = channels;
    // Splitting by channel keeps the in-place update valid: the ascending slot order matters only
    // within one channel, and one thread handles that channel entirely.
    parallel_for(0, C, kChannelGrain, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) history_after(in, state, state, C, width, n, c);
    });
  });
}

// Here heads counts key heads. The keys of a row begin heads * head_dim values after its queries,
// and the row count comes from grid.y.
void k_l2norm_qk_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, int head_dim,
                          float scale, int64_t row_stride, int heads) {
  launch("k_l2norm_qk_b", grid, block, shmem, stream, [=] {
    const int64_t P = grid.y;
    parallel_for(0, P * heads, 8, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t r = i / heads, h = i % heads;
        gdn::l2norm_head(rows + r * row_stride + h * head_dim, head_dim, scale);
        gdn::l2norm_head(rows + r * row_stride + (heads + h) * head_dim, head_dim, 1.0f);
      }
    });
  });
}

// Rebuilds the recurrent state after each row without touching the live S. Rows of one head form a
// chain and must run in order; separate heads share no state and run in parallel.
void k_gdn_snap_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* rows, const float* gate,
                       const float* beta, const float* S, float* snap, int P, int64_t row_stride, int64_t snap_stride,
                       const GdnDims& d) {
  // Capturing by value copies the whole GdnDims object although d is a reference. The pointers are
  // copied too, but not their buffers, which must live until the body has run.
  launch("k_gdn_snap", grid, block, shmem, stream, [=] {
    const int64_t hs = d.head_state();
    parallel_for(0, d.value_heads, 1, [&](int64_t b, int64_t e) {
      float* kv = gdn::scratch(0, 2 * int64_t(d.value_dim));
      for (int64_t h = b; h < e; ++h) {
        const int64_t kh = h / d.group();
        // Row r starts from row r - 1 (the live state for row 0) and takes
        // one step, the arithmetic of k_gdn_step.
        for (int64_t r = 0; r < P; ++r) {
          float* dst = snap + r * snap_stride + h * hs;
          const float* src = r == 0 ? S + h * hs : snap + (r - 1) * snap_stride + h * hs;
          // The previous state is copied first because the step then updates dst in place.
          std::memcpy(dst, src, sizeof(float) * size_t(hs));
          const float* row = rows + r * row_stride;
          // The null query and null output leave only the state update to be done.
          gdn::step_head(nullptr, row + d.k_offset() + kh * d.key_dim, row + d.v_offset() + h * d.value_dim,
                         gate[r * d.value_heads + h], beta[r * d.value_heads + h], dst, nullptr, d.key_dim,
                         d.value_dim, kv);
        }
      }
    });
  });
}

// Runs the rows in order on the live S, so afterwards S includes all P rows. Outputs use the row
// layout of the input, at the value offset.
void k_gdn_verify_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* rows, const float* gate,
                         const float* beta, float* S, float* out, int P, int64_t row_stride, const GdnDims& d,
                         float* snap, int64_t snap_stride) {
  launch("k_gdn_verify", grid, block, shmem, stream, [=] {
    const int64_t hs = d.head_state();
    parallel_for(0, d.value_heads, 1, [&](int64_t b, int64_t e) {
      float* kv = gdn::scratch(0, 2 * int64_t(d.value_dim));
      for (int64_t h = b; h < e; ++h) {
        const int64_t kh = h / d.group();
        for (int64_t r = 0; r < P; ++r) {
          const float* row = rows + r * row_stride;
          gdn::step_head(row + kh * d.key_dim, row + d.k_offset() + kh * d.key_dim,
                         row + d.v_offset() + h * d.value_dim, gate[r * d.value_heads + h],
                         beta[r * d.value_heads + h], S + h * hs, out + r * row_stride + d.v_offset() + h * d.value_dim,
                         d.key_dim, d.value_dim, kv);
          // Taken after the step, so snapshot r includes row r: the state after keeping n rows is
          // snapshot n - 1. The layout is that of k_gdn_snap.
          if (snap) std::memcpy(snap + r * snap_stride + h * hs, S + h * hs, sizeof(float) * size_t(hs));
        }
      }
    });
  });
}

// The row count is the argument P, not grid.y. The f32 output keeps the stride of o, while the
// bf16 rows are packed at i * head_dim.
template <bool Bf16>
void k_gdn_gatednorm_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* o,
                              const float* z, const float* w, float* out, float eps, int64_t o_stride,
                              int64_t z_stride, uint16_t* out_bf16, int P, int head_dim) {
  launch(Bf16 ? "k_gdn_gatednorm_b<true>" : "k_gdn_gatednorm_b<false>", grid, block, shmem, stream, [=] {
    const int64_t heads = grid.x;
    parallel_for(0, int64_t(P) * heads, 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t r = i / heads, h = i % heads;
        const int64_t at = r * o_stride + h * head_dim;
        gdn::gated_norm_row(o + at, z + r * z_stride + h * head_dim, w, head_dim, eps, out ? out + at : nullptr,
                       Bf16 && out_bf16 ? out_bf16 + i * head_dim : nullptr);
      }
    });
  });
}

template void k_gdn_gatednorm_b_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                             const float*, float*, float, int64_t, int64_t, uint16_t*, int, int);
template void k_gdn_gatednorm_b_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                              const float*, float*, float, int64_t, int64_t, uint16_t*, int, int);

}  // namespace tolvex

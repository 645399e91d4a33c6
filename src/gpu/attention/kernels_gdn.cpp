// One-token gdn kernels and the one-token layer (routes and conventions in
// attention/gdn.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "attention/gdn.h"

#include <stdexcept>
#include "attention/gdn_core.h"
#include "matmul/launch_glue.h"
#include "platform/thread_pool.h"

namespace tolvex {

// The root is taken in double and rounded to float once. A key_dim of 64 gives 0.125. The factor
// goes on the queries only; the norm calls pass 1.0 for the keys.
float GdnDims::q_scale() const { return float(1.0 / std::sqrt(double(key_dim))); }

// The step kernels divide value_heads by key_heads and then divide by that quotient, so a model
// needs at least one key head and no more key heads than value heads. Nothing is checked here.
GdnDims gdn_dims(const ModelHparams& hp) {
  GdnDims d;
  d.key_heads = hp.gdn_key_heads;
  d.value_heads = hp.gdn_value_heads;
  d.key_dim = hp.gdn_key_dim;
  d.value_dim = hp.gdn_value_dim;
  d.conv_width = hp.gdn_conv_width;
  d.eps = hp.norm_eps;
  return d;
}

namespace gdn {

// Each thread has its own four buffers, so slot must be 0 to 3. A buffer only grows and keeps old
// values, so callers must not expect zeros. A later request for more room in the same slot, on the
// same thread, can move the data and leave earlier pointers dangling.
float* scratch(int slot, int64_t n) {
  thread_local std::vector<float> bufs[4];
  std::vector<float>& b = bufs[slot];
  if (int64_t(b.size()) < n) b.resize(size_t(n));
  return b.data();
}

}  // namespace gdn

using mm::launch;

// Channels the grid reaches: a grid too small for the channels leaves the
// rest untouched, as on the device.
static int64_t reach(dim3 g, dim3 b, int64_t n) {
  // The first factor is widened so that the product is formed in 64 bits. With 700 channels, a
  // grid of 3 and a block of 256 reach 768, and the result is 700.
  return std::min<int64_t>(n, int64_t(g.x) * g.y * g.z * b.x * b.y * b.z);
}

// state holds width - 1 rows of `channels` inputs, oldest first. Each call consumes one input row
// and leaves the history ready for the next token, so calls must follow token order.
void k_gdn_conv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in, const float* w,
                       float* state, float* out, int channels, int width) {
  launch("k_gdn_conv", grid, block, shmem, stream, [=] {
    const int64_t C = channels, n = reach(grid, block, C);
    const int keep = width - 1;
    // A few taps a channel: one token's channels are done on the caller.
    // Pieces of channels: their outputs (out may be in), then the history
    // moved on by one input.
    constexpr int64_t kPiece = 512;
    parallel_for(0, n, 8192, [&](int64_t b, int64_t e) {
      float y[kPiece];
      for (int64_t c0 = b; c0 < e; c0 += kPiece) {
        const int64_t c1 = std::min(e, c0 + kPiece);
        // Row index 0 makes the last tap read in and the earlier ones the history. At width 4 the
        // taps see state rows 0, 1, 2 and then the new input.
        gdn::conv_row(in, w, state, y, C, width, 0, c0, c1);
        // Rows move down in ascending order, so each is read before it is overwritten. At width 4,
        // row 0 takes row 1, row 1 takes row 2, and the new input then fills row 2.
        for (int j = 0; j + 1 < keep; ++j)
          std::copy(state + (j + 1) * C + c0, state + (j + 1) * C + c1, state + j * C + c0);
        // This must come before y is copied to out: when out is in, the history would otherwise
        // receive outputs instead of inputs. Width 1 has no history to store.
        if (keep > 0) std::copy(in + c0, in + c1, state + (keep - 1) * C + c0);
        std::copy(y, y + (c1 - c0), out + c0);
      }
    });
  });
}

// Normalises in place. Both q and k use the same row stride, and the head and row counts come from
// the grid, not from arguments.
void k_l2norm_qk_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* q, float* k,
                        int head_dim, float scale, int64_t row_stride) {
  launch("k_l2norm_qk", grid, block, shmem, stream, [=] {
    const int64_t heads = grid.x, rows = grid.y;
    parallel_for(0, heads * rows, 8, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        // The flat index lets threads split heads across rows: with 16 heads, i = 35 is head 3 of
        // row 2.
        const int64_t r = i / heads, h = i % heads;
        gdn::l2norm_head(q + r * row_stride + h * head_dim, head_dim, scale);
        gdn::l2norm_head(k + r * row_stride + h * head_dim, head_dim, 1.0f);
      }
    });
  });
}

// grid.x is the number of rows. A_log and dt_bias hold one value a head and are shared by all
// rows, while the inputs and outputs step by stride.
void k_gdn_gates_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a, const float* b,
                        const float* A_log, const float* dt_bias, float* gate_out, float* beta_out, int heads,
                        int stride) {
  launch("k_gdn_gates", grid, block, shmem, stream, [=] {
    parallel_for(0, grid.x, 64, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        for (int h = 0; h < heads; ++h) {
          const int64_t i = r * stride + h;
          // Results go through locals because the outputs may be the input arrays, as in the
          // one-token layer; both inputs are read before either is replaced.
          float g, beta;
          gdn::gates(a[i], b[i], A_log[h], dt_bias[h], g, beta);
          gate_out[i] = g;
          beta_out[i] = beta;
        }
    });
  });
}

// Several value heads share one key head. With 32 value heads and 16 key heads the group is 2, so
// value heads 6 and 7 both use key head 3. Each value head owns its dk x dv block of S, so heads
// can run in parallel.
void k_gdn_step_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const float* k,
                       const float* v, const float* gate, const float* beta, float* S, float* out, int dk, int dv,
                       int value_heads, int key_heads) {
  launch("k_gdn_step", grid, block, shmem, stream, [=] {
    const int group = value_heads / key_heads;
    const int64_t heads = std::min<int64_t>(grid.x, value_heads);
    parallel_for(0, heads, 1, [&](int64_t b, int64_t e) {
      float* kv = gdn::scratch(0, 2 * int64_t(dv));
      for (int64_t h = b; h < e; ++h) {
        const int64_t kh = h / group;
        gdn::step_head(q + kh * dk, k + kh * dk, v + h * dv, gate[h], beta[h], S + h * int64_t(dk) * dv,
                       out + h * dv, dk, dv, kv);
      }
    });
  });
}

// The f32 output follows the stride of o, but the bf16 output is packed without gaps. With 32
// heads of 128 values, head 2 of row 1 starts at 34 * 128 = 4352 in out_bf16. Either output may be
// null, and the false variant ignores out_bf16.
template <bool Bf16>
void k_gdn_gatednorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* o,
                            const float* z, const float* w, float* out, int head_dim, float eps, int64_t o_stride,
                            int64_t z_stride, uint16_t* out_bf16) {
  launch(Bf16 ? "k_gdn_gatednorm<true>" : "k_gdn_gatednorm<false>", grid, block, shmem, stream, [=] {
    const int64_t heads = grid.x, rows = grid.y;
    parallel_for(0, heads * rows, 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t r = i / heads, h = i % heads;
        const int64_t at = r * o_stride + h * head_dim;
        const int64_t packed = (r * heads + h) * head_dim;
        gdn::gated_norm_row(o + at, z + r * z_stride + h * head_dim, w, head_dim, eps, out ? out + at : nullptr,
                            Bf16 && out_bf16 ? out_bf16 + packed : nullptr);
      }
    });
  });
}

// The template body is in this source file, so these two instantiations are what other source
// files can link against.
template void k_gdn_gatednorm_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                            const float*, float*, int, float, int64_t, int64_t, uint16_t*);
template void k_gdn_gatednorm_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                           const float*, float*, int, float, int64_t, int64_t, uint16_t*);

// ---- the one-token layer -------------------------------------------------------

void gdn_decode_layer(const GdnDecodeArgs& a) {
  const GdnDims& d = a.dims;
  if (!a.ctx) throw std::runtime_error("gdn_decode: no product context");
  const ProductCtx& ctx = *a.ctx;
  const hipStream_t s = ctx.stream;
  const int C = int(d.channels());
  // One row holds queries, keys and values in turn; q, k and v are views into it, not separate
  // buffers.
  float* q = a.qkv;
  float* k = a.qkv + d.k_offset();
  float* v = a.qkv + d.v_offset();
  // Only the block size is capped at 1024. The norm bodies loop over the full head dimension, so
  // larger heads are still processed whole.
  const uint32_t dk_block = uint32_t(std::min(d.key_dim, 1024));
  const uint32_t dv_block = uint32_t(std::min(d.value_dim, 1024));

  // The four products of x in one launch (each output its own product's).
  gemv_shared_x(ctx, a.x, {{&a.w.qkv, a.qkv}, {&a.w.a, a.g}, {&a.w.b, a.beta}, {&a.w.z, a.z}});
  // Runs in place over the whole row, and must precede the norm, which has to see convolved
  // queries and keys.
  k_gdn_conv_launch(dim3((C + 255) / 256), dim3(256), 0, s, a.qkv, a.w.conv_w, a.convst, a.qkv, C, d.conv_width);
  k_l2norm_qk_launch(dim3(d.key_heads), dim3(dk_block), 0, s, q, k, d.key_dim, d.q_scale());
  k_gdn_gates_launch(dim3(1), dim3(64), 0, s, a.g, a.beta, a.w.A_log, a.w.dt_bias, a.g, a.beta, d.value_heads,
                     d.value_heads);
  // Needs the normalised q and k and the finished gates. The output replaces the values in v,
  // which nothing later in the layer reads as values.
  k_gdn_step_launch(dim3(d.value_heads), dim3(512), 0, s, q, k, v, a.g, a.beta, a.S, v, d.key_dim, d.value_dim,
                    d.value_heads, d.key_heads);
  // Normalises the step's output in place, gated by z; the output projection then reads v.
  k_gdn_gatednorm_launch<false>(dim3(d.value_heads), dim3(dv_block), 0, s, v, a.z, a.w.norm, v, d.value_dim, d.eps,
                                d.channels(), d.z_width(), nullptr);
  a.w.out.gemv(ctx, v, a.y);
}

}  // namespace tolvex

// Hyper-connection kernels and the one-token read and write (model/hc.h).
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "matmul/launch_glue.h"
#include "matmul/simd.h"
#include "model/hc.h"
#include "platform/vec_math.h"
#include "weights/bind.h"
#include "weights/container.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::launch;

namespace {

inline float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Elements each share of a light elementwise kernel gets at least (a few
// microseconds of work): below this a kernel runs on the caller alone.
constexpr int64_t kSmallWork = 16384;

}  // namespace

float hc_group_rinv(const float* x, int n, float eps, int lanes) {
  float part[platform::kMaxThreadsPerBlock];
  lanes = std::clamp(lanes, 1, int(platform::kMaxThreadsPerBlock));
  for (int t = 0; t < lanes; ++t) part[t] = 0.0f;
  // Lane t walks t, t + lanes, ...; walking the row once keeps the reads in
  // order. Sixteen lanes at a time: each lane's sum is the same.
  for (int i0 = 0; i0 < n; i0 += lanes) {
    const int m = std::min(lanes, n - i0);
    int t = 0;
    for (; t + 16 <= m; t += 16) {
      const mm::v16f v = mm::loadf(x + i0 + t);
      mm::storef(part + t, mm::loadf(part + t) + v * v);
    }
    for (; t < m; ++t) part[t] += x[i0 + t] * x[i0 + t];
  }
  // The pairwise rounds at distances 1, 2, 4, ...: round after round the
  // surviving partial sums are packed to the front (sum i of a round is the
  // packed pair 2i, 2i + 1 of the round before; a last odd one moves on
  // alone), the same additions in the same pairs, sixteen a step.
  for (int len = lanes; len > 1;) {
    const int pairs = len / 2;
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
      const mm::v16f a = mm::loadf(part + 2 * i), b = mm::loadf(part + 2 * i + 16);
      mm::storef(part + i, mm::even_of(a, b) + mm::odd_of(a, b));
    }
    for (; i < pairs; ++i) part[i] = part[2 * i] + part[2 * i + 1];
    if (len % 2) part[pairs] = part[len - 1];
    len = pairs + len % 2;
  }
  return 1.0f / std::sqrt(part[0] / float(n) + eps);
}

template <bool kBf16>
void k_rmsnorm_zc_grouped_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* in,
                                 const float* w, float* out, int n, float eps, int groups, uint16_t* out_bf16) {
  launch(kBf16 ? "k_rmsnorm_zc_grouped<true>" : "k_rmsnorm_zc_grouped<false>", grid, block, shmem, stream,
         [=](const platform::LaunchDims& d) {
           if (groups <= 0 || n <= 0) return;
           const int64_t blocks = int64_t(d.grid.x) * d.grid.y;
           const int lanes = int(d.block.x);
           // A few groups of one token are done on the caller: spreading
           // microseconds of work costs more than the work.
           parallel_for(0, blocks, std::max<int64_t>(1, kSmallWork / n), [&](int64_t lo, int64_t hi) {
             for (int64_t b = lo; b < hi; ++b) {
               const int64_t g = b % groups;
               const int64_t at = b * int64_t(n);  // (row · groups + g) · n
               const float r = hc_group_rinv(in + at, n, eps, lanes);
               const float* wg = w + g * n;
               int i = 0;
               for (; i + 16 <= n; i += 16) {
                 const mm::v16f v = mm::loadf(in + at + i) * r * (1.0f + mm::loadf(wg + i));
                 mm::storef(out + at + i, v);
                 if constexpr (kBf16)
                   for (int l = 0; l < 16; ++l) out_bf16[at + i + l] = f32_to_bf16(v[l]);
               }
               for (; i < n; ++i) {
                 const float v = in[at + i] * r * (1.0f + wg[i]);
                 out[at + i] = v;
                 if constexpr (kBf16) out_bf16[at + i] = f32_to_bf16(v);
               }
             }
           });
         });
}

template void k_rmsnorm_zc_grouped_launch<false>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*,
                                                 int, float, int, uint16_t*);
template void k_rmsnorm_zc_grouped_launch<true>(dim3, dim3, size_t, hipStream_t, const float*, const float*, float*,
                                                int, float, int, uint16_t*);

namespace {

// x[i] = v / (1 + exp(−v)) with v = s · x[i] (kSilu), or x[i] = sigmoid(x[i]),
// for i in [lo, hi): sixteen values per step through the lanes' expf when it
// gives the library's values, the same operations one value at a time
// otherwise.
template <bool kSilu>
void gate_range(float* x, float s, int64_t lo, int64_t hi);

#if defined(TVX_EXPF_WIDE_BODY)
template <bool kSilu>
TVX_EXPF_WIDE void gate_range_wide(float* x, float s, int64_t lo, int64_t hi) {
  const __m512 vs = _mm512_set1_ps(s);
  int64_t i = lo;
  for (; i + 16 <= hi; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    _mm512_storeu_ps(x + i, kSilu ? platform::silu16(_mm512_mul_ps(vs, v)) : platform::sigmoid16(v));
  }
  for (; i < hi; ++i) {
    if constexpr (kSilu) {
      const float v = s * x[i];
      x[i] = v / (1.0f + std::exp(-v));
    } else {
      x[i] = sigmoidf(x[i]);
    }
  }
}
#endif

template <bool kSilu>
void gate_range(float* x, float s, int64_t lo, int64_t hi) {
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return gate_range_wide<kSilu>(x, s, lo, hi);
#endif
  for (int64_t i = lo; i < hi; ++i) {
    if constexpr (kSilu) {
      const float v = s * x[i];
      x[i] = v / (1.0f + std::exp(-v));
    } else {
      x[i] = sigmoidf(x[i]);
    }
  }
}

}  // namespace

void k_silu_scale_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, float s, int n) {
  launch("k_silu_scale", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, n);
    // An exponential each: worth splitting at a quarter of the light grain
    // (one token's few hundred values stay on the caller).
    parallel_for(0, m, kSmallWork / 8, [&](int64_t lo, int64_t hi) { gate_range<true>(x, s, lo, hi); });
  });
}

void k_sigmoid_inplace_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* x, int n) {
  launch("k_sigmoid_inplace", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, n);
    // An exponential each, sixteen a step: one token's gates (a few thousand)
    // take less than opening a parallel region costs.
    parallel_for(0, m, kSmallWork, [&](int64_t lo, int64_t hi) { gate_range<false>(x, 0.0f, lo, hi); });
  });
}

void k_gr_combine_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* G, const float* Rhat,
                         float* x, int n, int streams) {
  launch("k_gr_combine", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // The divisor comes from the int argument, so a stream count other than
    // four still gives the mean.
    hc_combine_cols(G, Rhat, x, platform::launch_reach(d, n), n, streams);
  });
}

void k_gr_write_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4, float* R,
                       const float* y, int n, int streams) {
  launch("k_gr_write", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, n);
    for (int s = 0; s < streams; ++s) mm::axpy(hc_inject_coef(w4[s]), y, R + int64_t(s) * n, m);
  });
}

void k_acc_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, float* y, const float* x, int n) {
  launch("k_acc", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, n);
    for (int64_t i = 0; i < m; ++i) y[i] += x[i];
  });
}

void k_acc_broadcast4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* R,
                             int n) {
  launch("k_acc_broadcast4", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    if (n <= 0) return;
    // Each row takes whole blocks (ceil(n / block) of them); a thread past n
    // within its row's blocks writes nothing.
    const int64_t per_row = (int64_t(n) + d.block.x - 1) / d.block.x * d.block.x;
    const int64_t threads = platform::launch_threads(d);
    for (int64_t t = 0; t < threads; ++t) {
      const int64_t r = t / per_row, i = t % per_row;
      if (i >= n) continue;
      for (int s = 0; s < 4; ++s) R[4 * n * r + int64_t(s) * n + i] += x[n * r + i];
    }
  });
}

void k_row_head_copy_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x, float* R,
                            int n) {
  launch("k_row_head_copy", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    if (n <= 0) return;
    const int64_t per_row = (int64_t(n) + d.block.x - 1) / d.block.x * d.block.x;
    const int64_t rows = platform::launch_threads(d) / per_row;
    parallel_for(0, rows, 4, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) std::copy(x + n * r, x + n * (r + 1), R + 4 * n * r);
    });
  });
}

void k_repeat4_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src, float* dst, int n) {
  launch("k_repeat4", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = platform::launch_reach(d, n);
    for (int s = 0; s < 4; ++s)
      for (int64_t j = 0; j < m; ++j) dst[int64_t(s) * n + j] = src[j];
  });
}

void k_repeat4_b_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* src, float* dst, int n,
                        int rows_in) {
  launch("k_repeat4_b", grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    if (n <= 0 || rows_in <= 0) return;
    // The grid's threads cover whole rows only when n is a multiple of the
    // block; the row count bounds the copy so a partial last block never
    // writes past the buffer.
    const int64_t m = platform::launch_reach(d, int64_t(rows_in) * n);
    const int64_t rows = (m + n - 1) / n;
    parallel_for(0, rows, 4, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) {
        const int64_t len = std::min<int64_t>(n, m - r * n);
        const float* x = src + 4 * int64_t(n) * r;
        float* o = dst + 4 * int64_t(n) * r;
        // Stream 0 last: in place it is the source of the other three.
        for (int s = 3; s >= 0; --s)
          for (int64_t j = 0; j < len; ++j) o[int64_t(s) * n + j] = x[j];
      }
    });
  });
}

// ---- one-token read and write ----------------------------------------------

namespace {

void check_shape(const TensorInfo& t, const WeightView& v, uint64_t rows, uint64_t cols) {
  if (v.rows != rows || v.cols != cols)
    throw std::runtime_error("hyper-connection: " + t.name + " is " + std::to_string(v.rows) + " x " +
                             std::to_string(v.cols) + ", " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " expected");
}

}  // namespace

HcSite hc_site_bind(const WeightStore& store, const ModelHparams& hp, const std::string& prefix, const float* norm,
                    bool with_inject) {
  const uint64_t R = uint64_t(hp.hc_row()), r = uint64_t(hp.hc_rank), S = uint64_t(hp.hc_streams);
  HcSite site;
  site.norm = norm;
  auto bind = [&](const char* suffix, WeightView& v, uint64_t rows, uint64_t cols) {
    const TensorInfo& t = store.tensor(prefix + suffix);
    bind_weight(v, store, t);
    check_shape(t, v, rows, cols);
  };
  bind(".input_mix_weight_down.weight", site.down, r, R);
  bind(".input_mix_weight_up.weight", site.up, R, r);
  if (with_inject) bind(".block_inject_weight.weight", site.inject, S, R);
  return site;
}

WeightView hc_inject_lookup(const WeightStore& store, const std::string& prefix) {
  WeightView v;
  auto it = store.tensors.find(prefix + ".block_inject_weight.weight");
  if (it != store.tensors.end()) bind_weight(v, store, it->second);
  return v;
}

void hc_read_token(const ProductCtx& ctx, const ModelHparams& hp, const HcSite& site, const float* R, const HcScratch& s, float* out) {
  const int H = hp.hidden, S = hp.hc_streams, r = hp.hc_rank;
  const int64_t RS = hp.hc_row();
  hipStream_t st = ctx.stream;
  k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(S)), dim3(kHcNormThreads), 0, st, R, site.norm, s.Rhat, H,
                                     hp.norm_eps, S, nullptr);
  // The write's injection logits (J·R̂) come from the same R̂: one launch with
  // the down product where the site has them.
  if (site.inject.rows)
    gemv_shared_x(ctx, s.Rhat, {{&site.down, s.t}, {&site.inject, s.w4}});
  else
    site.down.gemv(ctx, s.Rhat, s.t);
  k_silu_scale_launch(dim3(hc_blocks256(r)), dim3(256), 0, st, s.t, 0.25f, r);
  site.up.gemv(ctx, s.t, s.G);
  k_sigmoid_inplace_launch(dim3(hc_blocks256(RS)), dim3(256), 0, st, s.G, int(RS));
  k_gr_combine_launch(dim3(hc_blocks256(H)), dim3(256), 0, st, s.G, s.Rhat, out, H, S);
}

void hc_write_token(const ProductCtx& ctx, const ModelHparams& hp, const HcSite& site, float* R, const float* y, const HcScratch& s) {
  // Its read left no injection logits for a site without the weight (the mixer).
  if (!site.inject.rows) throw std::logic_error("hc_write_token: the site has no injection weight");
  const int H = hp.hidden, S = hp.hc_streams;
  k_gr_write_launch(dim3(hc_blocks256(H)), dim3(256), 0, ctx.stream, s.w4, R, y, H, S);
}

}  // namespace tolvex

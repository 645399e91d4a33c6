// The inject-fused write-and-norm of consecutive hyper-connection sites on
// bf16 streams (model/hc_batch.h): one pass over the streams writes the
// sublayer output with the write site's coefficients, normalises the updated
// streams for the read site, and folds the read site's 4-row injection
// product into 16 partial sums per row, so the next write needs only the
// reduction of k_inj_psum instead of a GEMM.
#include <algorithm>
#include <cmath>
#include <string>

#include "matmul/launch_glue.h"
#include "model/hc.h"
#include "model/hc_batch.h"
#include "weights/scalar.h"

namespace tolvex {

using mm::launch;

namespace {

// The four streams and four coefficients the kernels are laid out for: a
// row's 16 partials are (stream block, coefficient) pairs.
constexpr int kStreams = 4;

inline float inject_coef(float w) { return 2.0f / (1.0f + std::exp(-0.25f * w)); }

// The four dot products Σ_j W[k][j]·v[j] (W rows of stride ldw, bf16) as a
// block of `lanes` threads forms them: lane t adds j = t, t + lanes, ... in
// order, then the lanes are reduced pairwise at doubling distances.
void lane_dot4(const uint16_t* W, uint64_t ldw, const float* v, int n, int lanes, float out[4]) {
  float part[4][platform::kMaxThreadsPerBlock];
  lanes = std::clamp(lanes, 1, int(platform::kMaxThreadsPerBlock));
  for (int k = 0; k < 4; ++k)
    for (int t = 0; t < lanes; ++t) part[k][t] = 0.0f;
  for (int i0 = 0; i0 < n; i0 += lanes) {
    const int m = std::min(lanes, n - i0);
    for (int k = 0; k < 4; ++k) {
      const uint16_t* w = W + uint64_t(k) * ldw + i0;
      for (int t = 0; t < m; ++t) part[k][t] += bf16_to_f32(w[t]) * v[i0 + t];
    }
  }
  for (int k = 0; k < 4; ++k) {
    for (int s = 1; s < lanes; s *= 2)
      for (int t = 0; t + s < lanes; t += 2 * s) part[k][t] += part[k][t + s];
    out[k] = part[k][0];
  }
}

struct InjArgs {
  const float* w4;
  const float* partials;
  uint16_t* R;
  const float* y;
  const float* wnorm;
  uint16_t* Rhat_bf16;
  const uint16_t* Winj;
  float* partials_out;
  int n, P;
  float eps;
  float* hcsc;
};

// Stream s of row p.
template <bool kWrite>
void inj_unit(const InjArgs& a, int64_t p, int s, int lanes, float* tmp) {
  const int n = a.n;
  const int64_t width = int64_t(kStreams) * n;
  uint16_t* Rs = a.R + p * width + int64_t(s) * n;
  if constexpr (kWrite) {
    float w;
    if (a.w4) {
      w = a.w4[p * kStreams + s];
    } else {
      const float* part = a.partials + p * 16;
      w = ((part[s] + part[4 + s]) + part[8 + s]) + part[12 + s];
    }
    const float c = inject_coef(w);
    const float* yp = a.y + p * n;
    for (int j = 0; j < n; ++j) Rs[j] = f32_to_bf16(bf16_to_f32(Rs[j]) + c * yp[j]);
  }
  for (int j = 0; j < n; ++j) tmp[j] = bf16_to_f32(Rs[j]);
  const float r = hc_group_rinv(tmp, n, a.eps, lanes);
  const float* ws = a.wnorm + int64_t(s) * n;
  uint16_t* out = a.Rhat_bf16 ? a.Rhat_bf16 + p * width + int64_t(s) * n : nullptr;
  for (int j = 0; j < n; ++j) {
    const uint16_t v = f32_to_bf16(tmp[j] * r * (1.0f + ws[j]));
    if (out) out[j] = v;
    tmp[j] = bf16_to_f32(v);
  }
  if (a.hcsc) a.hcsc[p * kStreams + s] = r;
  float d[4];
  lane_dot4(a.Winj + int64_t(s) * n, uint64_t(width), tmp, n, lanes, d);
  float* po = a.partials_out + p * 16 + s * 4;
  for (int k = 0; k < 4; ++k) po[k] = d[k];
}

template <bool kWrite>
void inj_body(const platform::LaunchDims& d, int rows_per_block, const InjArgs& a) {
  if (a.n <= 0 || a.n > kHcInjMaxWidth || a.P <= 0) return;
  const int64_t groups = (int64_t(a.P) + rows_per_block - 1) / rows_per_block;
  const int64_t blocks = std::min<int64_t>(int64_t(d.grid.x) * d.grid.y, groups * kStreams);
  const int lanes = int(d.block.x);
  parallel_for(0, blocks, 1, [&](int64_t lo, int64_t hi) {
    float tmp[kHcInjMaxWidth];
    for (int64_t b = lo; b < hi; ++b) {
      const int s = int(b % kStreams);
      const int64_t p0 = (b / kStreams) * rows_per_block;
      const int64_t p1 = std::min<int64_t>(a.P, p0 + rows_per_block);
      for (int64_t p = p0; p < p1; ++p) inj_unit<kWrite>(a, p, s, lanes, tmp);
    }
  });
}

std::string inj_name(const char* base, int rows, bool write) {
  return std::string(base) + "<" + std::to_string(rows) + "," + (write ? "true" : "false") + ">";
}

}  // namespace

template <int kRows, bool kWrite>
void k_gr_scatter_norm_inj_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                       const float* partials, uint16_t* R, const float* y, const float* wnorm,
                                       uint16_t* Rhat_bf16, const uint16_t* Winj, float* partials_out, int n, int P,
                                       float eps, float* hcsc) {
  static const std::string name = inj_name("k_gr_scatter_norm_inj_bf16", kRows, kWrite);
  const InjArgs a{w4, partials, R, y, wnorm, Rhat_bf16, Winj, partials_out, n, P, eps, hcsc};
  launch(name.c_str(), grid, block, shmem, stream,
         [=](const platform::LaunchDims& d) { inj_body<kWrite>(d, kRows, a); });
}

template <int kRows, bool kWrite>
void k_gr_scatter_norm_inj_bf16_v2_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* w4,
                                          const float* partials, uint16_t* R, const float* y, const float* wnorm,
                                          uint16_t* Rhat_bf16, const uint16_t* Winj, float* partials_out, int P,
                                          float eps, float* hcsc) {
  static const std::string name = inj_name("k_gr_scatter_norm_inj_bf16_v2", kRows, kWrite);
  const InjArgs a{w4, partials, R, y, wnorm, Rhat_bf16, Winj, partials_out, kHcInjV2Width, P, eps, hcsc};
  launch(name.c_str(), grid, block, shmem, stream,
         [=](const platform::LaunchDims& d) { inj_body<kWrite>(d, kRows, a); });
}

#define TVX_INJ_INST(R, W)                                                                                           \
  template void k_gr_scatter_norm_inj_bf16_launch<R, W>(dim3, dim3, size_t, hipStream_t, const float*, const float*, \
                                                        uint16_t*, const float*, const float*, uint16_t*,            \
                                                        const uint16_t*, float*, int, int, float, float*);
TVX_INJ_INST(1, true)
TVX_INJ_INST(4, true)
TVX_INJ_INST(4, false)
#undef TVX_INJ_INST
#define TVX_INJ_V2_INST(R, W)                                                                                   \
  template void k_gr_scatter_norm_inj_bf16_v2_launch<R, W>(dim3, dim3, size_t, hipStream_t, const float*,       \
                                                           const float*, uint16_t*, const float*, const float*, \
                                                           uint16_t*, const uint16_t*, float*, int, float, float*);
TVX_INJ_V2_INST(4, true)
TVX_INJ_V2_INST(4, false)
TVX_INJ_V2_INST(8, true)
TVX_INJ_V2_INST(8, false)
#undef TVX_INJ_V2_INST

}  // namespace tolvex

// Kernels and host sequence of the one-token MoE MLP (routes in moe/moe.h).
//
//   k_router_topk               one block a row, k block-wide max rounds
//   k_router_topk_w32<10>       one 32-lane wave a row, lane-sorted heads
//   k_q4cp_gemv_gg<0>           gate_up rows of the chosen experts, per pair
//   k_silu_mul_g                SwiGLU of every pair's gate_up row
//   k_q4cp_gemv_gd<0>           down rows, weighted, accumulated into the sum
//   k_q4cp_gemv_gd_topk_h16<10, 0>      down rows, ten slots summed in order, one write
//   k_q4cp_gemv_gd_topk_h16_sg<10, 0>   the same, with the gated shared expert added
//   k_silu_mul, k_axpy_sg       shared expert SwiGLU and its gated add
//
// The expert products compute every weight row with the q4cp row dot of
// matmul/rowdot.h, the routine of `gemv` and `gemvmr`: an expert row gives the
// same bits here as in a plain product of the whole tensor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "matmul/rowdot.h"
#include "core/hparams.h"
#include "moe/moe.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"
#include "platform/hip_check.h"
#include "platform/vec_math.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/sidevec.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Expert formats, as the bound view's dtype.
constexpr int32_t kQ4cp = int32_t(kDtypeQ4cp), kI4r = int32_t(kDtypeI4r);

// silu(g) = g / (1 + e^-g) and sigmoid(t) = 1 / (1 + e^-t), in f32. The fused
// and unfused shared-gate routes both call sigmoid_f32, so they round alike.
inline float silu_f32(float g) { return g / (1.0f + std::exp(-g)); }
inline float sigmoid_f32(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// out[i] = silu(g[i]) · u[i] for i in [0, n): sixteen values a step through
// the lanes' expf when it gives the library's values (the same operations,
// so the same bits), one value at a time otherwise.
#if defined(TVX_EXPF_WIDE_BODY)
TVX_EXPF_WIDE void silu_mul_wide(const float* g, const float* u, float* out, uint64_t n) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, _mm512_mul_ps(platform::silu16(_mm512_loadu_ps(g + i)), _mm512_loadu_ps(u + i)));
  for (; i < n; ++i) out[i] = silu_f32(g[i]) * u[i];
}
#endif

void silu_mul_span(const float* g, const float* u, float* out, uint64_t n) {
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return silu_mul_wide(g, u, out, n);
#endif
  for (uint64_t i = 0; i < n; ++i) out[i] = silu_f32(g[i]) * u[i];
}

// Elementwise kernels of one token (a few thousand values) run on the caller:
// spreading them costs more than the work.
constexpr uint64_t kElementGrain = 16384;

inline int key_id(uint64_t key) { return int(~uint32_t(key)); }

// Writes the chosen ids and their weights for one row from its keys in slot order.
void finish_row(const float* row, const uint64_t* keys, int n, int* ids, float* weights) {
  float top[kTopkSlots];
  for (int s = 0; s < n; ++s) {
    ids[s] = key_id(keys[s]);
    top[s] = row[ids[s]];
  }
  router_weights(top, n, weights);
}

// The expert row dot of format V: 0 q4cp, 2 i4r (codes u - 8 through the
// value table, one f16 scale per 128 columns).
template <int V>
auto expert_row(const uint8_t* codes, const uint8_t* scales, const float* codebook, uint64_t cols, uint64_t stride) {
  static_assert(V == 0 || V == 2, "expert formats: 0 (q4cp), 2 (i4r)");
  if constexpr (V == 0)
    return mm::RowQ4cp{codes, scales, codebook, cols, stride};
  else
    return moeimpl::RowI4r{codes, scales, codebook, cols, stride};
}

// A kernel instance's name for the launch trace: "fam<V>" or "fam<K, V>".
std::string inst_name(const char* fam, int a) { return std::string(fam) + "<" + std::to_string(a) + ">"; }
std::string inst_name(const char* fam, int a, int b) {
  return std::string(fam) + "<" + std::to_string(a) + ", " + std::to_string(b) + ">";
}

// Activation rows rearranged for the row dot (see mm::split_x), into the body
// thread's grow-only scratch, starting on a cache line (a load that straddles
// two lines costs two). Row p of the result starts at p * 32 * (K / 32).
const float* split_rows(const float* x, uint64_t ldx, uint64_t nrows, uint64_t K) {
  static thread_local std::vector<float> xs;
  float* out = mm::aligned_floats(xs, nrows * (K / 32 * 32) + 16);
  mm::split_x(x, ldx, int(nrows), K, out);
  return out;
}

// Values of weight rows [r0, r1) against one split activation row into
// v[0 .. r1 - r0): the format's row dot (`dot<1>`), walked several rows at a
// time where the format has the blocked walk (the same sums, interleaved).
template <class F>
void expert_rows(const F& f, uint64_t r0, uint64_t r1, const float* xs, float* v) {
  if constexpr (std::is_same_v<F, mm::RowQ4cp>) {
    mm::walk_rows<1>(f, r0, r1, 0, f.units(), xs, 32 * (f.K / 32),
                     [&](uint64_t r, int, float val) { v[r - r0] = val; });
  } else {
    for (uint64_t r = r0; r < r1; ++r) f.template dot<1>(r, xs, v + (r - r0));
  }
}

// Rows of `grain` for a parallel walk over weight rows of `row_bytes` each.
inline uint64_t row_grain(uint64_t row_bytes) { return row_bytes >= 32768 ? 1 : 32768 / (row_bytes ? row_bytes : 1); }

void bad_expert(const char* kernel, int e) {
  mm::kernel_fault(std::string(kernel) + ": expert id " + std::to_string(e) + " outside the table");
}

// The pairs of a call grouped by expert: pos lists the pair indices expert by
// expert (ascending within one expert), group g owns pos[first[g] ..
// first[g + 1]) and reads expert[g]. Pairs with an invalid id join no group.
// Grow-only, per body thread.
struct ExpertGroups {
  std::vector<uint64_t> keys;
  std::vector<int> pos, first, expert;
  // Pairs [q0, q1); pair q (row q / k, slot q % k) reads ids[row * id_stride + slot].
  void build(const int* ids, int q0, int q1, int k, int id_stride) {
    keys.clear();
    for (int q = q0; q < q1; ++q) {
      const int e = ids[uint64_t(q / k) * uint64_t(id_stride) + uint64_t(q % k)];
      if (e >= 0) keys.push_back((uint64_t(uint32_t(e)) << 32) | uint32_t(q));
    }
    std::sort(keys.begin(), keys.end());
    pos.resize(keys.size());
    first.clear();
    expert.clear();
    for (size_t s = 0; s < keys.size(); ++s) {
      const int e = int(keys[s] >> 32);
      pos[s] = int(uint32_t(keys[s]));
      if (expert.empty() || expert.back() != e) {
        first.push_back(int(s));
        expert.push_back(e);
      }
    }
    first.push_back(int(keys.size()));
  }
  int count() const { return int(expert.size()); }
};

// Weight rows [r0, r1) against P split activation rows (row stride ldx) through
// the format's multi-row walk: out(r, p, value). Each row's value is the one the
// single-row walk gives (the multi-row tiles keep every sum's order).
template <int P, class F, class Out>
void rows_p(const F& f, uint64_t r0, uint64_t r1, const float* xs, uint64_t ldx, Out&& out) {
  if constexpr (std::is_same_v<F, mm::RowQ4cp>) {
    mm::walk_rows<P>(f, r0, r1, 0, f.units(), xs, ldx, out);
  } else {
    for (uint64_t r = r0; r < r1; ++r) {
      float o[P];
      f.template dot<P>(r, xs, o);
      for (int p = 0; p < P; ++p) out(r, p, o[p]);
    }
  }
}

// The same for n activation rows, eight at a time: the weight rows, a few
// tens of KiB, stay in the caches between the chunks.
template <class F, class Out>
void group_rows(const F& f, int n, uint64_t r0, uint64_t r1, const float* xs, uint64_t ldx, Out&& out) {
  if constexpr (std::is_same_v<F, mm::RowQ4cp>) {
    if (!mm::wide_unit() && n > 1) {
      // The same chunks of 8 (as even as the count allows), three at a time
      // over each piece of weight rows dequantised once.
      mm::walk_rows_any(f, r0, r1, xs, ldx, n, out);
      return;
    }
  }
  for (int p0 = 0; p0 < n; p0 += 8) {
    const float* xp = xs + uint64_t(p0) * ldx;
    auto o = [&](uint64_t r, int p, float v) { out(r, p0 + p, v); };
    switch (std::min(8, n - p0)) {
      case 1: rows_p<1>(f, r0, r1, xp, ldx, o); break;
      case 2: rows_p<2>(f, r0, r1, xp, ldx, o); break;
      case 3: rows_p<3>(f, r0, r1, xp, ldx, o); break;
      case 4: rows_p<4>(f, r0, r1, xp, ldx, o); break;
      case 5: rows_p<5>(f, r0, r1, xp, ldx, o); break;
      case 6: rows_p<6>(f, r0, r1, xp, ldx, o); break;
      case 7: rows_p<7>(f, r0, r1, xp, ldx, o); break;
      default: rows_p<8>(f, r0, r1, xp, ldx, o); break;
    }
  }
}

// Weight rows of each expert in blocks of this many: the unit of work of the
// grouped walks.
constexpr uint64_t kGroupBlockRows = 64;
// Input rows grouped at once: bounds the grouped walks' scratch (the split
// activations and, for the down rows, every pair's values) whatever the batch.
constexpr int kGroupSlabRows = 256;

// out[(q - q0) * N + j] = row j of pair q's expert against activation row
// src(q), for every grouped pair: each expert's rows are read once for all the
// pairs that chose it. The activation rows are split in group order into xg first.
template <class F, class Src>
void grouped_products(const F& f, const ExpertGroups& gr, uint64_t N, uint64_t cols, Src&& src, float* out,
                      int q0, std::vector<float>& xg_buf) {
  const uint64_t xw = cols / 32 * 32, n = gr.pos.size();
  float* xg = mm::aligned_floats(xg_buf, n * xw + 16);
  mm::parallel_for(0, n, 16, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t s = lo; s < hi; ++s) mm::split_x(src(gr.pos[s]), 0, 1, cols, xg + s * xw);
  });
  const uint64_t nb = (N + kGroupBlockRows - 1) / kGroupBlockRows;
  mm::parallel_for(0, uint64_t(gr.count()) * nb, 1, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t u = lo; u < hi; ++u) {
      const uint64_t g = u / nb, ja = (u % nb) * kGroupBlockRows, jb = std::min(N, ja + kGroupBlockRows);
      const int s0 = gr.first[g], c = gr.first[g + 1] - s0;
      const uint64_t base = uint64_t(gr.expert[g]) * N;
      group_rows(f, c, base + ja, base + jb, xg + uint64_t(s0) * xw, xw, [&](uint64_t r, int p, float v) {
        out[uint64_t(gr.pos[size_t(s0 + p)] - q0) * N + (r - base)] = v;
      });
    }
  });
}

}  // namespace

// ---- routing rule --------------------------------------------------------------------

uint64_t router_key(float logit, int id) {
  uint32_t b;
  std::memcpy(&b, &logit, 4);
  uint32_t ord;
  if (logit != logit) {
    ord = 0;  // NaN below every number, -inf included (its order bits are 0x007FFFFF)
  } else {
    if (logit == 0.0f) b = 0;  // -0 ties with +0
    ord = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  }
  return (uint64_t(ord) << 32) | uint64_t(~uint32_t(id));
}

void router_weights(const float* top, int k, float* w) {
  float e[kTopkSlots];
  float sum = 0.0f;
  for (int s = 0; s < k; ++s) {
    e[s] = std::exp(top[s] - top[0]);
    sum += e[s];
  }
  for (int s = 0; s < k; ++s) w[s] = e[s] / sum;
}

bool router_w32_fits(int E, int k) { return E == kRouterW32Experts && k == 10; }

// ---- router kernels ------------------------------------------------------------------

void k_router_topk_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* logits, int* ids, float* weights,
                          int E, int k) {
  mm::launch("k_router_topk", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const int64_t rows = d.grid.x;
    const int n = std::min(std::min(k, E), kTopkSlots);
    // Round s: every thread offers its largest key below the last winner
    // (the keys already taken), and the block keeps the largest offer: the
    // largest key below the last winner, whatever the thread count (a maximum
    // is the same in any grouping). The keys are formed once a row.
    parallel_for(0, rows, 8, [&](int64_t lo, int64_t hi) {
      static thread_local std::vector<uint64_t> keys;
      if (int64_t(keys.size()) < E) keys.resize(size_t(E));
      for (int64_t r = lo; r < hi; ++r) {
        const float* row = logits + r * E;
        for (int c = 0; c < E; ++c) keys[c] = router_key(row[c], c);
        uint64_t chosen[kTopkSlots];
        uint64_t below = ~uint64_t(0);
        for (int sl = 0; sl < n; ++sl) {
          uint64_t best = 0;
          for (int c = 0; c < E; ++c) {
            const uint64_t key = keys[c];
            best = key < below && key > best ? key : best;
          }
          chosen[sl] = below = best;
        }
        finish_row(row, chosen, n, ids + r * kTopkSlots, weights + r * kTopkSlots);
      }
    });
  });
}

template <int K>
void k_router_topk_w32_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* logits, int* ids, float* weights,
                              int rows) {
  static_assert(K >= 1 && K <= kTopkSlots);
  static const std::string name = "k_router_topk_w32<" + std::to_string(K) + ">";
  mm::launch(name.c_str(), g, b, sh, s, [=](const platform::LaunchDims& d) {
    constexpr int L = kRouterW32Lanes, M = kRouterW32PerLane, E = kRouterW32Experts;
    const int64_t waves = int64_t(d.grid.x) * (d.block.x / L);
    const int64_t active = std::min<int64_t>(waves, rows);
    parallel_for(0, active, 8, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) {
        const float* row = logits + r * E;
        // Lane l holds columns l, l + 32, ...; it sorts its sixteen keys, so its
        // offer in each round is the head of its list.
        uint64_t held[L][M];
        int head[L];
        for (int l = 0; l < L; ++l) {
          for (int j = 0; j < M; ++j) {
            const uint64_t key = router_key(row[l + L * j], l + L * j);
            int p = j;
            while (p > 0 && held[l][p - 1] < key) {
              held[l][p] = held[l][p - 1];
              --p;
            }
            held[l][p] = key;
          }
          head[l] = 0;
        }
        uint64_t chosen[K];
        for (int sl = 0; sl < K; ++sl) {
          // Butterfly maximum across the wave: every lane ends with the largest offer.
          uint64_t v[L];
          for (int l = 0; l < L; ++l) v[l] = head[l] < M ? held[l][head[l]] : 0;
          for (int off = L / 2; off >= 1; off /= 2) {
            uint64_t nv[L];
            for (int l = 0; l < L; ++l) nv[l] = std::max(v[l], v[l ^ off]);
            std::memcpy(v, nv, sizeof v);
          }
          chosen[sl] = v[0];
          // The owner of the winning column (lane = column mod 32) moves on.
          ++head[key_id(v[0]) % L];
        }
        finish_row(row, chosen, K, ids + r * kTopkSlots, weights + r * kTopkSlots);
      }
    });
  });
}

template void k_router_topk_w32_launch<10>(Dim3, Dim3, size_t, Stream, const float*, int*, float*, int);

// ---- expert kernels --------------------------------------------------------------------

template <int V>
void k_q4cp_gemv_gg_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
                           const float* codebook, const float* x, float* out, const int* ids,
                           uint64_t rows_per_expert, uint64_t cols, uint64_t stride, int pairs, uint64_t ldx,
                           int id_stride, int k, const int* order) {
  static const std::string sname = inst_name("k_q4cp_gemv_gg", V);
  const char* name = sname.c_str();
  mm::launch(name, g, b, sh, s, [=](const platform::LaunchDims& d) {
    if (pairs <= 0 || k <= 0) return;
    const auto f = expert_row<V>(codes, scales, codebook, cols, stride);
    const uint64_t N = rows_per_expert, xw = cols / 32 * 32;
    // Several pairs of one expert: its rows are read once for all of them
    // (the same values as one pair at a time).
    if (ldx != 0 && pairs > k && uint64_t(pairs) * N <= uint64_t(d.grid.x) * 32) {
      static thread_local ExpertGroups gr;
      static thread_local std::vector<float> xg;
      for (int q = 0; q < pairs; ++q)
        if (ids[uint64_t(q / k) * uint64_t(id_stride) + uint64_t(q % k)] < 0) {
          bad_expert(name, ids[uint64_t(q / k) * uint64_t(id_stride) + uint64_t(q % k)]);
          std::fill(out + uint64_t(q) * N, out + uint64_t(q + 1) * N, 0.0f);
        }
      for (int q0 = 0; q0 < pairs; q0 += kGroupSlabRows * k) {
        gr.build(ids, q0, std::min(pairs, q0 + kGroupSlabRows * k), k, id_stride);
        grouped_products(
            f, gr, N, cols, [&](int q) { return x + uint64_t(q / k) * ldx; }, out + uint64_t(q0) * N, q0, xg);
      }
      return;
    }
    // Every pair of a call with x row stride 0 reads the one input row.
    const uint64_t xrows = ldx == 0 ? 1 : cdiv(uint64_t(pairs), uint64_t(k));
    const float* xs = split_rows(x, ldx, xrows, cols);
    // 32 output rows a block: the grid reaches rows [0, 32 grid.x) of the
    // pairs' outputs laid end to end.
    const uint64_t total = std::min<uint64_t>(uint64_t(d.grid.x) * 32, uint64_t(pairs) * N);
    mm::parallel_for(0, total, row_grain(cols / 2), [&](uint64_t lo, uint64_t hi) {
      // A run of consecutive rows of one pair's expert at a time.
      for (uint64_t u = lo; u < hi;) {
        const uint64_t q = u / N, ja = u % N, jb = std::min(N, ja + (hi - u));
        const uint64_t i = order ? uint64_t(order[q]) : q;
        const uint64_t r = i / uint64_t(k), sl = i % uint64_t(k);
        const int e = ids[r * uint64_t(id_stride) + sl];
        if (e < 0) {
          bad_expert(name, e);
          std::fill(out + i * N + ja, out + i * N + jb, 0.0f);
        } else {
          expert_rows(f, uint64_t(e) * N + ja, uint64_t(e) * N + jb, xs + (ldx ? r : 0) * xw, out + i * N + ja);
        }
        u += jb - ja;
      }
    });
  });
}

void k_silu_mul_g_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* gate_up, float* out, int F, int pairs) {
  mm::launch("k_silu_mul_g", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t total = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(pairs) * uint64_t(F));
    mm::parallel_for(0, total, kElementGrain, [&](uint64_t lo, uint64_t hi) {
      // The run of each pair's row within [lo, hi).
      for (uint64_t t = lo; t < hi;) {
        const uint64_t i = t / uint64_t(F), j = t % uint64_t(F), len = std::min(hi - t, uint64_t(F) - j);
        const float* gu = gate_up + i * 2 * uint64_t(F);
        silu_mul_span(gu + j, gu + uint64_t(F) + j, out + t, len);
        t += len;
      }
    });
  });
}

template <int V>
void k_q4cp_gemv_gd_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
                           const float* codebook, const float* hid, float* sum, const int* ids,
                           const float* weights, uint64_t rows_per_expert, uint64_t cols, uint64_t stride,
                           uint64_t ldh, int pairs, int id_stride, uint64_t lds, int k) {
  static const std::string sname = inst_name("k_q4cp_gemv_gd", V);
  const char* name = sname.c_str();
  mm::launch(name, g, b, sh, s, [=](const platform::LaunchDims& d) {
    if (pairs <= 0 || k <= 0) return;
    const auto f = expert_row<V>(codes, scales, codebook, cols, stride);
    const uint64_t N = rows_per_expert, NP = (N + 1) / 2, xw = cols / 32 * 32;
    const float* xs = split_rows(hid, ldh, uint64_t(pairs), cols);
    // Units (pair, column pair), 16 a block: the grid reaches units [0, 16 grid.x).
    const uint64_t reach = std::min<uint64_t>(uint64_t(d.grid.x) * 16, uint64_t(pairs) * NP);
    // On the device every unit adds with atomics, in no fixed order. Here
    // each output is owned by one worker, which adds the pairs in pair order:
    // one of the orders the device may take.
    mm::parallel_for(0, NP, std::max<uint64_t>(1, row_grain(uint64_t(pairs) * cols) / 2),
                     [&](uint64_t lo, uint64_t hi) {
      for (uint64_t cp = lo; cp < hi; ++cp)
        for (uint64_t q = 0; q < uint64_t(pairs) && q * NP + cp < reach; ++q) {
          const uint64_t r = q / uint64_t(k), sl = q % uint64_t(k);
          const int e = ids[r * uint64_t(id_stride) + sl];
          const float w = weights[r * uint64_t(id_stride) + sl];
          if (e < 0) {
            bad_expert(name, e);
            continue;
          }
          for (uint64_t o = 2 * cp; o < std::min(N, 2 * cp + 2); ++o) {
            float v;
            f.template dot<1>(uint64_t(e) * N + o, xs + q * xw, &v);
            float& dst = sum[r * lds + o];
            dst = dst + w * v;
          }
        }
    });
  });
}

namespace {

template <int K, int V>
void topk_h16(const char* name, Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
              const float* codebook, const float* hid, float* out, const int* ids, const float* weights,
              uint64_t rows_per_expert, uint64_t cols, uint64_t stride, uint64_t ldh, int rows, int id_stride,
              uint64_t ldo, const float* shared, const float* gate) {
  mm::launch(name, g, b, sh, s, [=](const platform::LaunchDims& d) {
    if (rows <= 0) return;
    const auto f = expert_row<V>(codes, scales, codebook, cols, stride);
    const uint64_t N = rows_per_expert, NP = (N + 1) / 2, xw = cols / 32 * 32;
    // Several pairs of one expert: every pair's values first, each expert's
    // rows read once for all its pairs, then each output summed over the
    // slots in slot order (the same sums as below).
    if (rows > 1 && uint64_t(rows) * NP <= uint64_t(d.grid.x) * 4) {
      static thread_local ExpertGroups gr;
      static thread_local std::vector<float> xg, vals;
      float* pv = mm::aligned_floats(vals, uint64_t(std::min(rows, kGroupSlabRows)) * K * N);
      for (int r0 = 0; r0 < rows; r0 += kGroupSlabRows) {
        const int r1 = std::min(rows, r0 + kGroupSlabRows);
        gr.build(ids, r0 * K, r1 * K, K, id_stride);
        grouped_products(
            f, gr, N, cols, [&](int q) { return hid + uint64_t(q) * ldh; }, pv, r0 * K, xg);
        mm::parallel_for(uint64_t(r0), uint64_t(r1), 1, [&](uint64_t lo, uint64_t hi) {
          for (uint64_t r = lo; r < hi; ++r) {
            const int* rid = ids + r * uint64_t(id_stride);
            const float* rw = weights + r * uint64_t(id_stride);
            const float sg = shared ? sigmoid_f32(gate[r]) : 0.0f;
            for (int sl = 0; sl < K; ++sl)
              if (rid[sl] < 0) bad_expert(name, rid[sl]);
            constexpr uint64_t kBlock = 64;
            float acc[kBlock];
            for (uint64_t oa = 0; oa < N; oa += kBlock) {
              const uint64_t nb = std::min(N - oa, kBlock);
              std::fill(acc, acc + nb, 0.0f);
              for (int sl = 0; sl < K; ++sl) {
                if (rid[sl] < 0) continue;
                const float w = rw[sl];
                const float* v = pv + ((r - uint64_t(r0)) * K + uint64_t(sl)) * N + oa;
                for (uint64_t j = 0; j < nb; ++j) acc[j] = acc[j] + w * v[j];
              }
              if (shared)
                for (uint64_t j = 0; j < nb; ++j) acc[j] = acc[j] + sg * shared[r * ldo + oa + j];
              std::copy(acc, acc + nb, out + r * ldo + oa);
            }
          }
        });
      }
      return;
    }
    const float* xs = split_rows(hid, ldh, uint64_t(rows) * K, cols);
    // Units (row, column pair), 4 a block (a 32-lane wave each).
    const uint64_t reach = std::min<uint64_t>(uint64_t(d.grid.x) * 4, uint64_t(rows) * NP);
    mm::parallel_for(0, reach, std::max<uint64_t>(1, row_grain(K * cols) / 2), [&](uint64_t lo, uint64_t hi) {
      // Outputs in blocks: each slot's rows of a block walked as one run of
      // its expert, then every output summed over the slots in slot order.
      constexpr uint64_t kBlock = 64;
      float v[K][kBlock];
      for (uint64_t u = lo; u < hi;) {
        const uint64_t r = u / NP, ca = u % NP, cb = std::min(NP, ca + (hi - u));
        const int* rid = ids + r * uint64_t(id_stride);
        const float* rw = weights + r * uint64_t(id_stride);
        const float sg = shared ? sigmoid_f32(gate[r]) : 0.0f;
        const uint64_t oz = std::min(N, 2 * cb);
        for (uint64_t oa = 2 * ca; oa < oz; oa += kBlock) {
          const uint64_t ob = std::min(oz, oa + kBlock);
          for (int sl = 0; sl < K; ++sl) {
            if (rid[sl] < 0) {
              bad_expert(name, rid[sl]);
              continue;
            }
            const uint64_t base = uint64_t(rid[sl]) * N;
            expert_rows(f, base + oa, base + ob, xs + (r * K + uint64_t(sl)) * xw, v[sl]);
          }
          for (uint64_t o = oa; o < ob; ++o) {
            float acc = 0.0f;
            for (int sl = 0; sl < K; ++sl)
              if (rid[sl] >= 0) acc = acc + rw[sl] * v[sl][o - oa];
            if (shared) acc = acc + sg * shared[r * ldo + o];
            out[r * ldo + o] = acc;
          }
        }
        u += cb - ca;
      }
    });
  });
}

}  // namespace

template <int K, int V>
void k_q4cp_gemv_gd_topk_h16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                                    const uint8_t* scales, const float* codebook, const float* hid, float* out,
                                    const int* ids, const float* weights, uint64_t rows_per_expert, uint64_t cols,
                                    uint64_t stride, uint64_t ldh, int rows, int id_stride, uint64_t ldo) {
  static const std::string name = inst_name("k_q4cp_gemv_gd_topk_h16", K, V);
  topk_h16<K, V>(name.c_str(), g, b, sh, s, codes, scales, codebook, hid, out, ids,
                 weights, rows_per_expert, cols, stride, ldh, rows, id_stride, ldo, nullptr, nullptr);
}

template <int K, int V>
void k_q4cp_gemv_gd_topk_h16_sg_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes,
                                       const uint8_t* scales, const float* codebook, const float* hid, float* out,
                                       const int* ids, const float* weights, uint64_t rows_per_expert,
                                       uint64_t cols, uint64_t stride, uint64_t ldh, int rows, int id_stride,
                                       uint64_t ldo, const float* shared, const float* gate) {
  static const std::string name = inst_name("k_q4cp_gemv_gd_topk_h16_sg", K, V);
  topk_h16<K, V>(name.c_str(), g, b, sh, s, codes, scales, codebook, hid, out, ids,
                 weights, rows_per_expert, cols, stride, ldh, rows, id_stride, ldo, shared, gate);
}

#define TOLVEX_MOE_GEMV_INSTANCES(V)                                                                          \
  template void k_q4cp_gemv_gg_launch<V>(Dim3, Dim3, size_t, Stream, const uint8_t*, const uint8_t*, const float*,  \
                                         const float*, float*, const int*, uint64_t, uint64_t, uint64_t, int,       \
                                         uint64_t, int, int, const int*);                                           \
  template void k_q4cp_gemv_gd_launch<V>(Dim3, Dim3, size_t, Stream, const uint8_t*, const uint8_t*, const float*,  \
                                         const float*, float*, const int*, const float*, uint64_t, uint64_t,        \
                                         uint64_t, uint64_t, int, int, uint64_t, int);                              \
  template void k_q4cp_gemv_gd_topk_h16_launch<10, V>(Dim3, Dim3, size_t, Stream, const uint8_t*, const uint8_t*,   \
                                                      const float*, const float*, float*, const int*,               \
                                                      const float*, uint64_t, uint64_t, uint64_t, uint64_t, int,    \
                                                      int, uint64_t);
TOLVEX_MOE_GEMV_INSTANCES(0)
TOLVEX_MOE_GEMV_INSTANCES(2)
#undef TOLVEX_MOE_GEMV_INSTANCES
template void k_q4cp_gemv_gd_topk_h16_sg_launch<10, 0>(Dim3, Dim3, size_t, Stream, const uint8_t*,
                                                       const uint8_t*, const float*, const float*, float*,
                                                       const int*, const float*, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, int, int, uint64_t, const float*, const float*);

// ---- shared expert kernels -------------------------------------------------------------

void k_silu_mul_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* gate, const float* up, float* out, int n) {
  mm::launch("k_silu_mul", g, b, sh, s, [=](const platform::LaunchDims& d) {
    const uint64_t total = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(std::max(n, 0)));
    mm::parallel_for(0, total, kElementGrain,
                     [&](uint64_t lo, uint64_t hi) { silu_mul_span(gate + lo, up + lo, out + lo, hi - lo); });
  });
}

void k_axpy_sg_launch(Dim3 g, Dim3 b, size_t sh, Stream s, float* sum, const float* shared, const float* gate, int n,
                      int total) {
  mm::launch("k_axpy_sg", g, b, sh, s, [=](const platform::LaunchDims& d) {
    if (n <= 0) return;
    const uint64_t reach = std::min<uint64_t>(uint64_t(d.grid.x) * d.block.x, uint64_t(std::max(total, 0)));
    // Row i / n's gate is one value: its sigmoid is formed once a run.
    mm::parallel_for(0, reach, kElementGrain, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi;) {
        const uint64_t row = i / uint64_t(n), len = std::min(hi, (row + 1) * uint64_t(n)) - i;
        mm::axpy(sigmoid_f32(gate[row]), shared + i, sum + i, int64_t(len));
        i += len;
      }
    });
  });
}

// ---- host functions -----------------------------------------------------------------------

MoeShape MoeShape::of(const ModelHparams& hp) {
  return MoeShape{hp.hidden, hp.n_experts, hp.top_k, hp.expert_width};
}

void router_topk_rows(hipStream_t st, const float* logits, int* ids, float* weights, int P, int E, int k,
                      bool w32_on) {
  if (P <= 0) return;  // a zero grid would be refused
  if (w32_on && router_w32_fits(E, k))
    return k_router_topk_w32_launch<10>(Dim3(uint32_t((P + 7) / 8)), Dim3(256), 0, st, logits, ids, weights, P);
  k_router_topk_launch(Dim3(uint32_t(P)), Dim3(512), 0, st, logits, ids, weights, E, k);
}

bool moe_down_ordered(int k, uint64_t down_cols, int F, bool down_atomic) {
  return k == 10 && !down_atomic && down_cols == uint64_t(F);
}

void moe_gemv_gd(hipStream_t st, int k, const WeightView& down, const int* ids, const float* weights,
                 const float* hid, float* sum, int H, int F, bool down_atomic, const float* shared,
                 const float* gate, const float* int4_codebook) {
  const uint64_t pairs_h = (uint64_t(H) + 1) / 2;  // output column pairs
  if (down.dtype == kI4r) {
    if (shared) throw std::logic_error("moe_gemv_gd: the gated shared add is not fused on i4r experts");
    if (!int4_codebook) throw std::logic_error("moe_gemv_gd: i4r down experts need the value table");
    const uint8_t* codes = down.data;
    const uint8_t* scales = down.data + down.rows * down.cols / 2;
    if (moe_down_ordered(k, down.cols, F, down_atomic))
      return k_q4cp_gemv_gd_topk_h16_launch<10, 2>(Dim3(uint32_t(cdiv(pairs_h, 4))), Dim3(128), 0, st, codes,
                                                   scales, int4_codebook, hid, sum, ids, weights, uint64_t(H),
                                                   down.cols, down.aux, uint64_t(F), 1, kTopkSlots, uint64_t(H));
    return k_q4cp_gemv_gd_launch<2>(Dim3(uint32_t(cdiv(uint64_t(k) * pairs_h, 16))), Dim3(512), 0, st, codes,
                                    scales, int4_codebook, hid, sum, ids, weights, uint64_t(H), down.cols, down.aux,
                                    uint64_t(F), k, kTopkSlots, 0, k);
  }
  const uint8_t* codes = down.data + 64;
  const uint8_t* scales = down.data + 64 + down.rows * down.cols / 2;
  const float* codebook = reinterpret_cast<const float*>(down.data);
  if (moe_down_ordered(k, down.cols, F, down_atomic)) {
    const Dim3 g(uint32_t(cdiv(pairs_h, 4))), b(128);
    if (shared)
      return k_q4cp_gemv_gd_topk_h16_sg_launch<10, 0>(g, b, 0, st, codes, scales, codebook, hid, sum, ids, weights,
                                                      uint64_t(H), down.cols, down.aux, uint64_t(F), 1, kTopkSlots,
                                                      uint64_t(H), shared, gate);
    return k_q4cp_gemv_gd_topk_h16_launch<10, 0>(g, b, 0, st, codes, scales, codebook, hid, sum, ids, weights,
                                                 uint64_t(H), down.cols, down.aux, uint64_t(F), 1, kTopkSlots,
                                                 uint64_t(H));
  }
  if (shared) throw std::logic_error("moe_gemv_gd: the gated shared add needs the ordered down route");
  k_q4cp_gemv_gd_launch<0>(Dim3(uint32_t(cdiv(uint64_t(k) * pairs_h, 16))), Dim3(512), 0, st, codes, scales,
                           codebook, hid, sum, ids, weights, uint64_t(H), down.cols, down.aux, uint64_t(F), k,
                           kTopkSlots, 0, k);
}

namespace {

// The shared expert after its products of x: SwiGLU of guv into hid, the down
// product into ey.
void shared_expert_tail(const ProductCtx& ctx, const SharedExpertWeights& w, const float* guv, float* hid, float* ey,
                        int F) {
  k_silu_mul_launch(Dim3(uint32_t(cdiv(uint64_t(F), 256))), Dim3(256), 0, ctx.stream, guv, guv + F, hid, F);
  w.down_proj.gemv(ctx, hid, ey);
}

}  // namespace

void shared_expert_decode(const ProductCtx& ctx, const SharedExpertWeights& w, const float* x, float* guv,
                          float* hid, float* ey, float* sg, int F) {
  w.gate_proj.gemv(ctx, x, guv);
  w.up_proj.gemv(ctx, x, guv + F);
  shared_expert_tail(ctx, w, guv, hid, ey, F);
  w.gate.gemv(ctx, x, sg, 1);
}

namespace {

[[noreturn]] void refuse(const MoeDecodeArgs& a, const std::string& what) {
  throw std::runtime_error("moe_decode: layer " + std::to_string(a.layer) + ": " + what);
}

std::string dims(uint64_t rows, uint64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

void check_view(const MoeDecodeArgs& a, const WeightView& w, const char* what, uint64_t rows, uint64_t cols) {
  if (!w.data || w.rows != rows || w.cols != cols)
    refuse(a, std::string(what) + " is " + dims(w.rows, w.cols) + ", expected " + dims(rows, cols));
}

}  // namespace

void moe_decode_validate(const MoeDecodeArgs& in) {
  const MoeDecodeArgs& a = in;
  const MoeShape& m = a.shape;
  if (m.hidden <= 0 || m.n_experts <= 0 || m.expert_width <= 0 || m.top_k < 1 || m.top_k > kTopkSlots ||
      m.top_k > m.n_experts)
    refuse(a, "bad sizes (hidden " + std::to_string(m.hidden) + ", experts " + std::to_string(m.n_experts) +
                  ", top-k " + std::to_string(m.top_k) + ", width " + std::to_string(m.expert_width) + ")");
  const MoeDecodeBuffers& b = a.buf;
  if (!a.ctx) refuse(a, "no product context");
  if (!a.x || !a.y || !b.router || !b.topids || !b.topw || !b.guv || !b.hid || !b.ey || !b.moeacc || !b.sg)
    refuse(a, "a row or work buffer is missing");
  // Routed experts: q4cp, or i4r (recognised, not built yet). Nothing else is
  // read as q4cp.
  for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
    if (w->dtype != kQ4cp && w->dtype != kI4r)
      refuse(a, std::string(what) + " has dtype " + std::to_string(w->dtype) +
                    "; routed experts must be q4cp (5) or i4r (23)");
  // An i4r gate_up needs the down tensor's input-side vector, which only an
  // i4r down tensor carries: the batched path's refusal, word for word.
  if (a.gate_up.dtype == kI4r && a.down.dtype != kI4r)
    throw std::runtime_error("moe_b_v2: unexpected i4r expert shapes");
  // Rotated down weights would multiply an unrotated SwiGLU row.
  if (a.down.dtype == kI4r && a.gate_up.dtype != kI4r)
    refuse(a, "experts.down_proj is i4r under a q4cp experts.gate_up_proj; rotated down weights need rotated "
              "gate_up weights");
  const uint64_t H = uint64_t(m.hidden), E = uint64_t(m.n_experts), F = uint64_t(m.expert_width);
  check_view(a, a.router, "mlp.gate", E, H);
  if (a.gate_up.dtype == kI4r) {
    if (!a.int4_codebook) refuse(a, "i4r experts need the int4 value table");
    moe_v2_check_shapes(a.gate_up, a.down, m);
    for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
      if (w->aux != i4r_scale_stride(w->cols))
        refuse(a, std::string(what) + ": scale stride " + std::to_string(w->aux) + ", expected " +
                      std::to_string(i4r_scale_stride(w->cols)));
    check_view(a, a.shared.gate_proj, "shared_expert.gate_proj", F, H);
    check_view(a, a.shared.up_proj, "shared_expert.up_proj", F, H);
    check_view(a, a.shared.down_proj, "shared_expert.down_proj", H, F);
    check_view(a, a.shared.gate, "shared_expert_gate", 1, H);
    return;
  }
  check_view(a, a.gate_up, "experts.gate_up_proj", E * 2 * F, H);
  // The down product reads the first `cols` values of each F-wide hidden row.
  if (!a.down.data || a.down.rows != E * H || a.down.cols == 0 || a.down.cols > F)
    refuse(a, "experts.down_proj is " + dims(a.down.rows, a.down.cols) + ", expected " + dims(E * H, F));
  for (const auto& [w, what] : {std::pair{&a.gate_up, "experts.gate_up_proj"}, {&a.down, "experts.down_proj"}})
    if (w->aux < 2 * (w->cols / 32))
      refuse(a, std::string(what) + ": scale stride " + std::to_string(w->aux) + " too small");
  check_view(a, a.shared.gate_proj, "shared_expert.gate_proj", F, H);
  check_view(a, a.shared.up_proj, "shared_expert.up_proj", F, H);
  check_view(a, a.shared.down_proj, "shared_expert.down_proj", H, F);
  check_view(a, a.shared.gate, "shared_expert_gate", 1, H);
}

void moe_decode_layer(const MoeDecodeArgs& in) {
  const MoeDecodeArgs& a = in;
  moe_decode_validate(a);
  const int H = a.shape.hidden, E = a.shape.n_experts, K = a.shape.top_k, F = a.shape.expert_width;
  const MoeDecodeBuffers& b = a.buf;
  const ProductCtx& ctx = *a.ctx;
  const Stream st = ctx.stream;

  // Router and top-k. The shared expert's products of x join the router's
  // launch where a slot of guv the routed rows leave free holds its gate and
  // up rows (they are the same values either way).
  float* sguv = nullptr;
  if (a.gate_up.dtype != kI4r && K < kTopkSlots && a.shared.gate.rows == 1)
    sguv = b.guv + uint64_t(kTopkSlots - 1) * 2 * uint64_t(F);
  if (sguv)
    gemv_shared_x(ctx, a.x,
                  {{&a.router, b.router}, {&a.shared.gate_proj, sguv}, {&a.shared.up_proj, sguv + F}, {&a.shared.gate, b.sg}});
  else
    a.router.gemv(ctx, a.x, b.router);
  k_router_topk_launch(Dim3(1), Dim3(512), 0, st, b.router, b.topids, b.topw, E, K);

  if (a.debug_topk && !a.capturing) {
    int ids[kTopkSlots];
    float w[kTopkSlots];
    HIP_CHECK(hipMemcpyAsync(ids, b.topids, sizeof(int) * K, hipMemcpyDeviceToHost, st));
    HIP_CHECK(hipMemcpyAsync(w, b.topw, sizeof(float) * K, hipMemcpyDeviceToHost, st));
    HIP_CHECK(hipStreamSynchronize(st));
    std::string line;
    char part[64];
    std::snprintf(part, sizeof part, "gpu L%02d moe topk:", a.layer);
    line += part;
    for (int s = 0; s < K; ++s) {
      std::snprintf(part, sizeof part, " %d:%.5f", ids[s], double(w[s]));
      line += part;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }

  if (a.gate_up.dtype == kI4r) {
    // Rotated experts: the sum is rotated back after the down product, so the
    // shared expert is added afterwards, never inside the down write.
    moe_i4r_decode(st, K, a.gate_up, a.down, a.int4_codebook, a.x, b.topids, b.topw, b.ey, b.guv, b.hid, b.moeacc, H,
                   F, a.down_atomic);
    shared_expert_decode(ctx, a.shared, a.x, b.guv, b.hid, b.ey, b.sg, F);
    k_axpy_sg_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256))), Dim3(256), 0, st, b.moeacc, b.ey, b.sg, H, H);
    HIP_CHECK(hipMemcpyAsync(a.y, b.moeacc, sizeof(float) * size_t(H), hipMemcpyDeviceToDevice, st));
    return;
  }

  const bool ordered = moe_down_ordered(K, a.down.cols, F, a.down_atomic);
  // The fused gate needs the shared expert's row and logit before the down
  // write, and the shared expert borrows guv and hid: it runs first.
  const bool fused = a.shared_gate_fused && ordered;
  const auto shared_expert = [&] {
    if (sguv) return shared_expert_tail(ctx, a.shared, sguv, b.hid, b.ey, F);
    shared_expert_decode(ctx, a.shared, a.x, b.guv, b.hid, b.ey, b.sg, F);
  };
  if (fused) shared_expert();

  // The accumulating down kernel adds into the sum; the ordered one overwrites it.
  if (!ordered) HIP_CHECK(hipMemsetAsync(b.moeacc, 0, sizeof(float) * size_t(H), st));

  const WeightView& gu = a.gate_up;
  k_q4cp_gemv_gg_launch<0>(Dim3(uint32_t(cdiv(uint64_t(K) * uint64_t(F), 16))), Dim3(512), 0, st, gu.data + 64,
                           gu.data + 64 + gu.rows * gu.cols / 2, reinterpret_cast<const float*>(gu.data), a.x, b.guv,
                           b.topids, 2 * uint64_t(F), gu.cols, gu.aux, K, 0, kTopkSlots, K, nullptr);
  k_silu_mul_g_launch(Dim3(uint32_t(cdiv(uint64_t(K) * uint64_t(F), 256))), Dim3(256), 0, st, b.guv, b.hid, F, K);
  moe_gemv_gd(st, K, a.down, b.topids, b.topw, b.hid, b.moeacc, H, F, a.down_atomic, fused ? b.ey : nullptr,
              fused ? b.sg : nullptr);

  if (!fused) {
    shared_expert();
    k_axpy_sg_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256))), Dim3(256), 0, st, b.moeacc, b.ey, b.sg, H, H);
  }

  HIP_CHECK(hipMemcpyAsync(a.y, b.moeacc, sizeof(float) * size_t(H), hipMemcpyDeviceToDevice, st));
}

}  // namespace tolvex

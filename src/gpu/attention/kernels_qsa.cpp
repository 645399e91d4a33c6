// Sparse-attention kernels of the one-token step (routes and key set in
// attention/qsa.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "attention/attn_math.h"
#include "attention/qsa.h"
#include "platform/thread_pool.h"
#include "platform/vec_math.h"

namespace tolvex {

using attn::kv_phys_row;

// ---------------------------------------------------------------- norms, gate

void k_qsa_qsplit_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* qg,
                         const float* qnorm_w, float* qs, float* gs, int head_dim, float eps) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    parallel_for(0, int64_t(d.grid.x), 4, [&](int64_t b, int64_t e) {
      for (int64_t h = b; h < e; ++h) {
        const float* src = qg + h * 2 * head_dim;
        attn::zc_norm(src, qnorm_w, qs + h * head_dim, head_dim, eps);
        std::copy(src + head_dim, src + 2 * head_dim, gs + h * head_dim);
      }
    });
  });
}

void k_qsa_knorm_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* x,
                                 const float* w, float* y, int n, float eps) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    for (int64_t g = 0; g < int64_t(d.grid.x); ++g) attn::zc_norm(x + g * n, w, y + g * n, n, eps);
  });
}

namespace {

inline float gated(float a, float g) { return a * (1.0f / (1.0f + std::exp(-g))); }

// out[i] = a[i] · sigmoid(gate[i]) for i in [lo, hi): sixteen values a step
// through the lanes' expf when it gives the library's values (the same
// operations, so the same bits), one at a time otherwise.
#if defined(TVX_EXPF_WIDE_BODY)
TVX_EXPF_WIDE void sigmoid_gate_wide(const float* a, const float* gate, float* out, int64_t lo, int64_t hi) {
  int64_t i = lo;
  for (; i + 16 <= hi; i += 16)
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(a + i), platform::sigmoid16(_mm512_loadu_ps(gate + i))));
  for (; i < hi; ++i) out[i] = gated(a[i], gate[i]);
}
#endif

void sigmoid_gate_range(const float* a, const float* gate, float* out, int64_t lo, int64_t hi) {
#if defined(TVX_EXPF_WIDE_BODY)
  if (platform::wide_expf_ok()) return sigmoid_gate_wide(a, gate, out, lo, hi);
#endif
  for (int64_t i = lo; i < hi; ++i) out[i] = gated(a[i], gate[i]);
}

}  // namespace

void k_sigmoid_gate_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* a,
                           const float* gate, float* out, int64_t n) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int64_t m = std::min<int64_t>(n, int64_t(d.grid.x) * d.block.x);
    // One token's few thousand values stay on the caller; a pass's rows are shared.
    parallel_for(0, m, 16384, [&](int64_t lo, int64_t hi) { sigmoid_gate_range(a, gate, out, lo, hi); });
  });
}

// ---------------------------------------------------------------- KV row store

void k_store_kv_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* k, const float* v,
                       float* kc, float* vc, int width, const int* pos, const int32_t* ptab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Block 0 writes the K row, block 1 the V row.
    const int64_t row = kv_phys_row(*pos, ptab) * width;
    std::copy(k, k + width, kc + row);
    if (d.grid.x > 1) std::copy(v, v + width, vc + row);
  });
}

void k_store_kv_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* k,
                            const float* v, uint16_t* kc, uint16_t* vc, int width, const int* pos, uint16_t* vt,
                            const int32_t* ptab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Block 0 writes the K row, block 1 the V row and its group place.
    const int64_t r = kv_phys_row(*pos, ptab);
    const int64_t row = r * width;
    for (int i = 0; i < width; ++i) kc[row + i] = f32_to_bf16(k[i]);
    if (d.grid.x > 1) {
      // The group place gets the very bits of the V row.
      uint16_t* group = vt ? vt + (r / 4) * int64_t(width) * 4 + (r % 4) : nullptr;
      for (int i = 0; i < width; ++i) {
        const uint16_t b = f32_to_bf16(v[i]);
        vc[row + i] = b;
        if (group) group[int64_t(i) * 4] = b;
      }
    }
  });
}

// ---------------------------------------------------------------- split flash decode

namespace {

constexpr int kFlashTile = 16;  // keys scored together before the running maximum moves

// The key set of the token at p in position order: the listed groups (valid,
// each once, the own group left out), then the own group's positions.
struct KeySet {
  const int32_t* groups = nullptr;
  int64_t m = 0;      // listed groups taken
  int own_first = 0;  // first position after them (0 when dense)
  int p = 0;
  int64_t count() const { return 4 * m + (p - own_first + 1); }
  int at(int64_t i) const { return i < 4 * m ? 4 * groups[i >> 2] + int(i & 3) : own_first + int(i - 4 * m); }
};

KeySet key_set(int p, const int32_t* sel, int sel_len, std::vector<int32_t>& store) {
  KeySet ks;
  ks.p = p;
  if (!sel) return ks;
  const int64_t nc = attn::complete_groups(p);
  const int own = p / 4;
  store.clear();
  store.reserve(size_t(std::max(sel_len, 0)));
  bool ascending = true;
  for (int i = 0; i < sel_len; ++i) {
    const int32_t g = sel[i];
    if (g < 0 || g >= nc || g == own) continue;
    if (!store.empty() && g <= store.back()) ascending = false;
    store.push_back(g);
  }
  if (!ascending) {
    std::sort(store.begin(), store.end());
    store.erase(std::unique(store.begin(), store.end()), store.end());
  }
  ks.groups = store.data();
  ks.m = int64_t(store.size());
  ks.own_first = 4 * own;
  return ks;
}

// One block (split, KV head h): keys [lo, hi) of the set for the query heads
// of h, in tiles; per head the running maximum m, the sum l of exp(s - m) and
// the exp-weighted V sum, rescaled whenever m grows.
template <class T>
void flash_block(const float* q, const T* kc, const T* vc, int D, int width, int h, int hpk, const KeySet& ks,
                 int64_t lo, int64_t hi, const int32_t* ptab, float scale, float* pacc, float* pml) {
  thread_local std::vector<float> scratch;
  scratch.resize(size_t(hpk) * (D + kFlashTile + 2));
  float* acc = scratch.data();
  float* sc = acc + int64_t(hpk) * D;
  float* m = sc + int64_t(hpk) * kFlashTile;
  float* l = m + hpk;
  std::fill(acc, acc + int64_t(hpk) * D, 0.0f);
  std::fill(m, m + hpk, -std::numeric_limits<float>::infinity());
  std::fill(l, l + hpk, 0.0f);
  const T* krow[kFlashTile];
  const T* vrow[kFlashTile];
  for (int64_t i0 = lo; i0 < hi; i0 += kFlashTile) {
    const int nt = int(std::min<int64_t>(kFlashTile, hi - i0));
    for (int t = 0; t < nt; ++t) {
      const int64_t r = kv_phys_row(ks.at(i0 + t), ptab) * width + int64_t(h) * D;
      krow[t] = kc + r;
      vrow[t] = vc + r;
    }
    for (int j = 0; j < hpk; ++j) {
      const float* qj = q + int64_t(h * hpk + j) * D;
      float* s = sc + j * kFlashTile;
      for (int t = 0; t < nt; ++t) s[t] = attn::dot8(qj, krow[t], D) * scale;
      attn::flash_tile(s, nt, m[j], l[j], acc + int64_t(j) * D, D, [&](int t) { return vrow[t]; });
    }
  }
  for (int j = 0; j < hpk; ++j) {
    const int64_t head = int64_t(h) * hpk + j;
    std::copy(acc + int64_t(j) * D, acc + int64_t(j + 1) * D, pacc + head * D);
    pml[2 * head] = m[j];
    pml[2 * head + 1] = l[j];
  }
}

}  // namespace

size_t qsa_flash_shmem(int heads_per_kv, int head_dim) {
  return size_t(4) * size_t(heads_per_kv) * size_t(2 * head_dim + 8);
}

template <class T>
void k_qsa_flash_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* q, const T* kc,
                        const T* vc, int head_dim, int kv_heads, int heads, const int32_t* sel, int sel_len,
                        const int* pos, float* pacc, float* pml, const int32_t* ptab) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int splits = int(d.grid.x);
    const int hkv = std::min<int>(kv_heads, int(d.grid.y));
    const int hpk = heads / kv_heads;
    const int width = kv_heads * head_dim;
    // 1/sqrt(head_dim) rounded to f32 (exactly 1/16 for 256).
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
    thread_local std::vector<int32_t> store;
    const KeySet ks = key_set(*pos, sel, sel_len, store);
    const int64_t n = ks.count();
    parallel_for(0, int64_t(splits) * hkv, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t s = job / hkv;
        const int h = int(job % hkv);
        flash_block<T>(q, kc, vc, head_dim, width, h, hpk, ks, s * n / splits, (s + 1) * n / splits, ptab,
                       scale, pacc + s * heads * int64_t(head_dim), pml + s * heads * 2);
      }
    });
  });
}

template void k_qsa_flash_launch<float>(dim3, dim3, size_t, hipStream_t, const float*, const float*,
                                        const float*, int, int, int, const int32_t*, int, const int*, float*,
                                        float*, const int32_t*);
template void k_qsa_flash_launch<uint16_t>(dim3, dim3, size_t, hipStream_t, const float*, const uint16_t*,
                                           const uint16_t*, int, int, int, const int32_t*, int, const int*,
                                           float*, float*, const int32_t*);

void k_qsa_flash_combine_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const float* pml,
                                const float* pacc, float* out, int heads_per_kv, int head_dim, int splits) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    const int hpk = std::min<int>(heads_per_kv, int(d.grid.x));
    const int64_t heads = int64_t(heads_per_kv) * d.grid.y;
    parallel_for(0, int64_t(d.grid.y) * hpk, 1, [&](int64_t b, int64_t e) {
      for (int64_t job = b; job < e; ++job) {
        const int64_t head = (job / hpk) * heads_per_kv + job % hpk;
        // An empty split (m = -inf) takes no part: its weight would be exp(-inf - M).
        float M = -std::numeric_limits<float>::infinity();
        for (int s = 0; s < splits; ++s) {
          const float ms = pml[(s * heads + head) * 2];
          if (ms != -std::numeric_limits<float>::infinity()) M = std::max(M, ms);
        }
        float* o = out + head * head_dim;
        std::fill(o, o + head_dim, 0.0f);
        float den = 0.0f;
        for (int s = 0; s < splits; ++s) {
          const float ms = pml[(s * heads + head) * 2];
          if (ms == -std::numeric_limits<float>::infinity()) continue;
          const float w = std::exp(ms - M);
          den += w * pml[(s * heads + head) * 2 + 1];
          const float* a = pacc + (s * heads + head) * head_dim;
          for (int i = 0; i < head_dim; ++i) o[i] += w * a[i];
        }
        for (int i = 0; i < head_dim; ++i) o[i] /= den;
      }
    });
  });
}

}  // namespace tolvex

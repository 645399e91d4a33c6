// The attention core shared by every batched route over the KV cache (and by
// the per-row step of the loop form), and the rotation of a head from a
// cos/sin row of `d_ropecs`.
//
// Every route reduces a row to the same thing: the row's key positions in
// ascending order, then one flash pass over them per KV head. The routes
// differ only in how they find those positions (all earlier positions, the
// row's own selection list, or a 4-row union list with per-row marks), where
// the base position comes from (host value or device word), how positions map
// to physical rows (page table or not) and where V is read (V rows or the
// transposed 4-token groups, which hold the very bits of the V rows). So every
// route gives a row the same keys in the same order and the same bits.
//
// Key set of a row at p (n_c = (p + 1) / 4 complete groups, own group
// o = p / 4): dense, positions 0..p; with a list, the four positions of every
// listed group g with 0 <= g < n_c and g != o (each once), then the own
// group's positions 4o..p, attended whether it is open or just complete.
//
// Flash pass: keys in tiles of 16; per query head the scores
// s = dot8(q, k) * (1/sqrt(D) rounded to f32), the running maximum m (moved
// once per tile), the sum l of exp(s - m) and the exp-weighted V sum, both
// rescaled by exp(m_old - m) when m grows; the output is acc / l.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "attention/attn_math.h"
#include "model/rope.h"

namespace tolvex::attn {

constexpr int kRowTile = 16;  // keys scored together before the running maximum moves

// Rotates dims [0, rot_dims) of one head with the row's (cos, sin) pairs,
// scaled by the table's attention scale exactly as `rotate_head` does (tab is
// read only when there is a pair).
inline void rotate_head_cs(float* x, int rot_dims, const float* cs, const RopeTable* tab) {
  const int half = rot_dims / 2;
  if (half <= 0) return;
  const float m = tab->mscale;
  for (int k = 0; k < half; ++k) rope_rotate(x[k], x[k + half], cs[2 * k], cs[2 * k + 1], m);
}

// The key positions of a row at p (list null: dense), ascending.
inline void row_keys(int p, const int32_t* list, int len, std::vector<int>& out) {
  out.clear();
  if (p < 0) return;
  if (!list) {
    out.resize(size_t(p) + 1);
    for (int i = 0; i <= p; ++i) out[size_t(i)] = i;
    return;
  }
  const int64_t nc = complete_groups(p);
  const int own = p / 4;
  thread_local std::vector<int32_t> groups;
  groups.clear();
  bool ascending = true;
  for (int i = 0; i < len; ++i) {
    const int32_t g = list[i];
    if (g < 0 || g >= nc || g == own) continue;
    if (!groups.empty() && g <= groups.back()) ascending = false;
    groups.push_back(g);
  }
  if (!ascending) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  }
  out.reserve(groups.size() * 4 + 4);
  for (int32_t g : groups)
    for (int j = 0; j < 4; ++j) out.push_back(4 * g + j);
  for (int i = 4 * own; i <= p; ++i) out.push_back(i);
}

// The key positions of row `bit` (0..3) of a union block: the groups of the
// block's ascending union list that the row's mark selects, with the row's
// own group (the last entry, marked for every row) cut at p.
inline void row_keys_union(int p, const uint16_t* groups, const uint16_t* mask, int n, int bit,
                           std::vector<int>& out) {
  out.clear();
  if (p < 0) return;
  const int own = p / 4;
  for (int i = 0; i < n; ++i) {
    if (!((mask[i] >> bit) & 1u)) continue;
    const int g = groups[i];
    const int last = g == own ? p : 4 * g + 3;
    for (int q = 4 * g; q <= last; ++q) out.push_back(q);
  }
}

// Where a V value is read: V rows, or the transposed 4-token groups.
template <class T>
struct VSource {
  const T* rows = nullptr;           // V rows (width a row), when groups is null
  const uint16_t* groups = nullptr;  // transposed groups ([width][4] a group), bf16 only
  int width = 0;
  // The D values of KV head h at physical row r, into dst.
  void load(int64_t r, int h, int D, float* dst) const {
    if (groups) {
      const uint16_t* g = groups + (r / 4) * int64_t(width) * 4 + int64_t(h) * D * 4 + (r % 4);
      for (int i = 0; i < D; ++i) dst[i] = bf16_to_f32(g[int64_t(i) * 4]);
    } else {
      const T* v = rows + r * width + int64_t(h) * D;
      for (int i = 0; i < D; ++i) dst[i] = to_f32(v[i]);
    }
  }
};

// One row and one KV head: the query heads h*hpk .. h*hpk + hpk - 1 of q
// (D values each, head-major) over the keys, into the same heads of out.
template <class T>
void flash_row(const float* q, float* out, int h, int hpk, int D, const int* keys, int64_t n, const T* kc,
               const VSource<T>& vs, const int32_t* ptab) {
  const int width = vs.width;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  thread_local std::vector<float> scratch;
  scratch.resize(size_t(hpk) * (D + kRowTile + 2) + size_t(kRowTile) * D);
  float* acc = scratch.data();
  float* sc = acc + int64_t(hpk) * D;
  float* m = sc + int64_t(hpk) * kRowTile;
  float* l = m + hpk;
  float* vt = l + hpk;  // the tile's V values as f32
  std::fill(acc, acc + int64_t(hpk) * D, 0.0f);
  std::fill(m, m + hpk, -std::numeric_limits<float>::infinity());
  std::fill(l, l + hpk, 0.0f);
  const T* krow[kRowTile];
  for (int64_t i0 = 0; i0 < n; i0 += kRowTile) {
    const int nt = int(std::min<int64_t>(kRowTile, n - i0));
    for (int t = 0; t < nt; ++t) {
      const int64_t r = kv_phys_row(keys[i0 + t], ptab);
      krow[t] = kc + r * width + int64_t(h) * D;
      vs.load(r, h, D, vt + int64_t(t) * D);
    }
    for (int j = 0; j < hpk; ++j) {
      const float* qj = q + int64_t(h * hpk + j) * D;
      float* s = sc + j * kRowTile;
      for (int t = 0; t < nt; ++t) s[t] = dot8(qj, krow[t], D) * scale;
      attn::flash_tile(s, nt, m[j], l[j], acc + int64_t(j) * D, D,
                       [&](int t) { return vt + int64_t(t) * D; });
    }
  }
  for (int j = 0; j < hpk; ++j) {
    float* o = out + int64_t(h * hpk + j) * D;
    const float* a = acc + int64_t(j) * D;
    for (int i = 0; i < D; ++i) o[i] = a[i] / l[j];
  }
}

}  // namespace tolvex::attn

/*
 * Turns a patch grid of h x w into the per-patch tables the tower needs: rotary cosines and sines,
 * and the four indices and weights of the position interpolation. Both table builders walk the
 * patches through vit_patch_rc, so row i of each table belongs to the same patch in merge-group
 * order, not raster order. They resize and overwrite the caller's vectors and share no state.
 * Angles and weights are computed in double and rounded to f32 at the end.
 */
#include "vision/vit_math.h"

#include <algorithm>
#include <cmath>

namespace tolvex {

VitDims vit_dims(const ModelHparams& hp) {
  VitDims d;
  d.layers = hp.vit_layers;
  d.hidden = hp.vit_hidden;
  d.heads = hp.vit_heads;
  d.head_dim = hp.vit_head_dim();
  d.ffn = hp.vit_ffn;
  d.pos_side = hp.vit_pos_side;
  d.out = hp.hidden;
  return d;
}

void vit_rope_tables(const VitDims& d, int32_t h, int32_t w, std::vector<float>& cos_t, std::vector<float>& sin_t) {
  const int64_t P = int64_t(h) * w;
  const int32_t D = d.head_dim, F = d.freqs(), half = d.rot_pairs();
  cos_t.resize(size_t(P) * D);
  sin_t.resize(size_t(P) * D);
  std::vector<double> f(static_cast<size_t>(F));
  // With F=16 and half=32, f[0] is 1 and f[1] is 1 / 10000^(2/32), about 0.562.
  for (int32_t k = 0; k < F; ++k) f[size_t(k)] = 1.0 / std::pow(10000.0, 2.0 * k / double(half));
  std::vector<float> a(static_cast<size_t>(half));
  for (int64_t i = 0; i < P; ++i) {
    int32_t row, col;
    vit_patch_rc(i, w, &row, &col);
    for (int32_t k = 0; k < F; ++k) {
      // The row fills the first F angles and the column the next F. For w=4, patch 5 sits at row
      // 0, column 3, so its first F angles are all 0.
      a[size_t(k)] = float(double(row) * f[size_t(k)]);
      a[size_t(F + k)] = float(double(col) * f[size_t(k)]);
    }
    float* c = cos_t.data() + i * D;
    float* s = sin_t.data() + i * D;
    for (int32_t j = 0; j < half; ++j) {
      // Entries j and j + half hold the same angle because the rotary step rotates those two
      // elements as a pair.
      c[j] = c[j + half] = std::cos(a[size_t(j)]);
      s[j] = s[j + half] = std::sin(a[size_t(j)]);
    }
  }
}

void vit_pos_interp(const VitDims& d, int32_t h, int32_t w, std::vector<int32_t>& idx, std::vector<float>& wts) {
  const int64_t P = int64_t(h) * w;
  const int32_t S = d.pos_side, last = S - 1;
  idx.resize(size_t(P) * 4);
  wts.resize(size_t(P) * 4);
  for (int64_t i = 0; i < P; ++i) {
    int32_t row, col;
    vit_patch_rc(i, w, &row, &col);
    // Maps the first row to 0 and the last to S - 1. With S=16 and h=8, row 1 gives 15/7, about
    // 2.143, so y0=2, y1=3 and dy is about 0.143. The max keeps the divisor from being zero when a
    // side is 1.
    const double fy = double(row) * last / double(std::max(h - 1, 1));
    const double fx = double(col) * last / double(std::max(w - 1, 1));
    const double y0f = std::floor(fy), x0f = std::floor(fx);
    const double dy = fy - y0f, dx = fx - x0f;
    auto clamp = [&](double v) { return int32_t(std::clamp(v, 0.0, double(last))); };
    // On the last row or column the upper neighbour would be S, outside the grid; the clamp brings
    // it back to S - 1, where its weight is 0 anyway.
    const int32_t y0 = clamp(y0f), y1 = clamp(y0f + 1), x0 = clamp(x0f), x1 = clamp(x0f + 1);
    int32_t* ix = idx.data() + 4 * i;
    float* wt = wts.data() + 4 * i;
    ix[0] = y0 * S + x0;
    ix[1] = y0 * S + x1;
    ix[2] = y1 * S + x0;
    ix[3] = y1 * S + x1;
    wt[0] = float((1.0 - dy) * (1.0 - dx));
    wt[1] = float((1.0 - dy) * dx);
    wt[2] = float(dy * (1.0 - dx));
    wt[3] = float(dy * dx);
  }
}

}  // namespace tolvex

// Plain double-precision reference of the sparse-attention layer and its key
// indexer, written from the model's math rules without regard to how the
// kernels split or order their work.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

namespace attref {

using Vec = std::vector<double>;

// Zero-centred RMSNorm: x * r * (1 + w), r = 1/sqrt(mean(x^2) + eps).
inline Vec zc(const double* x, const float* w, int n, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  const double r = 1.0 / std::sqrt(ss / n + eps);
  Vec y(n);
  for (int i = 0; i < n; ++i) y[i] = x[i] * r * (1.0 + double(w[i]));
  return y;
}
inline Vec zc(const float* x, const float* w, int n, double eps) {
  Vec d(x, x + n);
  return zc(d.data(), w, n, eps);
}

// Rotation of dims [0, rot) of one head at position P: pairs (k, k + rot/2),
// angle P * inv[k], cos and sin scaled by m.
inline void rotate(double* x, int rot, int P, const double* inv, double m) {
  const int half = rot / 2;
  for (int k = 0; k < half; ++k) {
    const double a = double(P) * inv[k];
    const double c = std::cos(a) * m, s = std::sin(a) * m;
    const double x0 = x[k], x1 = x[k + half];
    x[k] = x0 * c - x1 * s;
    x[k + half] = x1 * c + x0 * s;
  }
}

inline Vec plain_inv(double theta, int rot) {
  Vec inv(rot / 2);
  for (int k = 0; k < rot / 2; ++k) inv[k] = std::pow(theta, -2.0 * k / rot);
  return inv;
}

inline double dot(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// ---------------------------------------------------------------- key set

inline int64_t complete_groups(int p) { return (p + 1) / 4; }

// The positions a token at p attends to: all of 0..p without a list; with a
// list, the positions of the listed groups g with 0 <= g < (p + 1) / 4 and the
// positions of its own group 4 (p / 4) .. p, each once.
inline std::vector<int> key_set(int p, const int32_t* list, int len) {
  std::set<int> s;
  if (!list) {
    for (int i = 0; i <= p; ++i) s.insert(i);
  } else {
    const int64_t nc = complete_groups(p);
    for (int i = 0; i < len; ++i)
      if (list[i] >= 0 && list[i] < nc)
        for (int j = 0; j < 4; ++j) s.insert(4 * list[i] + j);
    for (int i = 4 * (p / 4); i <= p; ++i) s.insert(i);
  }
  return {s.begin(), s.end()};
}

// Softmax attention of every query head over the key positions. q: heads x D;
// K, V: one row of kv_heads x D per position; head j reads KV head
// j / (heads / kv_heads); scores scaled by 1/sqrt(D).
inline Vec attention(const Vec& q, const std::vector<Vec>& K, const std::vector<Vec>& V,
                     const std::vector<int>& keys, int heads, int kv_heads, int D) {
  Vec out(size_t(heads) * D, 0.0);
  const int hpk = heads / kv_heads;
  for (int j = 0; j < heads; ++j) {
    const int h = j / hpk;
    Vec s(keys.size());
    double mx = -std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < keys.size(); ++t) {
      s[t] = dot(&q[size_t(j) * D], &K[keys[t]][size_t(h) * D], D) / std::sqrt(double(D));
      mx = std::max(mx, s[t]);
    }
    double den = 0;
    for (size_t t = 0; t < keys.size(); ++t) {
      const double e = std::exp(s[t] - mx);
      den += e;
      for (int i = 0; i < D; ++i) out[size_t(j) * D + i] += e * V[keys[t]][size_t(h) * D + i];
    }
    for (int i = 0; i < D; ++i) out[size_t(j) * D + i] /= den;
  }
  return out;
}

inline double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// ---------------------------------------------------------------- indexer

// Group key: the mean of the four slices, each normalised and rotated at its
// own position 4g + j (+ delta).
inline Vec group_key(const std::vector<Vec>& slices4, const float* knorm, int dim, int rot, int g, int delta,
                     const double* inv, double m, double eps) {
  Vec key(dim, 0.0);
  for (int j = 0; j < 4; ++j) {
    Vec t = zc(slices4[j].data(), knorm, dim, eps);
    rotate(t.data(), rot, 4 * g + j + delta, inv, m);
    for (int i = 0; i < dim; ++i) key[i] += 0.25 * t[i];
  }
  return key;
}

// Group score from per-head dot products: sum of max(0, d), where a NaN d
// counts 0 (IEEE maxNum).
inline double group_score(const double* d, int heads) {
  double s = 0;
  for (int h = 0; h < heads; ++h) s += std::fmax(0.0, d[h]);
  return s;
}

// The selection row: with at most topk candidates all of them; else the first
// topk by score descending (NaN below every number, both zeros equal), then
// id ascending. Ids ascending, -1 in the unused slots.
inline std::vector<int32_t> select(const Vec& S, int topk) {
  const int64_t n = int64_t(S.size());
  std::vector<int32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  if (n > topk) {
    std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
      const bool na = std::isnan(S[a]), nb = std::isnan(S[b]);
      if (na || nb) return !na && nb;
      return S[a] > S[b];
    });
    ids.resize(topk);
    std::sort(ids.begin(), ids.end());
  }
  ids.resize(topk, -1);
  return ids;
}

}  // namespace attref

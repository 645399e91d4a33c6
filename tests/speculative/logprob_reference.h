// The log-probability of a sampled token by its definition, computed from a
// row's logits without the sampler's code: log p[token] - log (sum of p over
// the support), p the distribution after bias, presence and frequency
// penalties, temperature, top-k, top-p and min-p.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "speculative/sampler.h"

namespace tolvex::testing_logprob {

// log p[t] - log sum(p over the support) for the row `x` (ids[i] carries
// x[i]; `corrected`: bias and penalties already applied, as the device path
// delivers its candidates), in double precision, from the definition.
inline double reference_logprob(const std::vector<int32_t>& ids, std::vector<float> x, const Sampler& s,
                         const std::unordered_map<int, int>& counts, bool corrected, int32_t t) {
  const size_t n = x.size();
  if (!corrected) {
    for (size_t i = 0; i < n; ++i) {
      for (const LogitBias& b : s.bias)
        if (b.token == ids[i]) x[i] += b.value;
      const auto c = counts.find(ids[i]);
      if (c != counts.end()) x[i] -= float(c->second) * s.frequency + s.presence;
    }
  }
  float m = -std::numeric_limits<float>::infinity();
  for (float v : x) m = std::max(m, v);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return x[a] != x[b] ? x[a] > x[b] : ids[a] < ids[b];
  });
  if (s.top_k > 0 && size_t(s.top_k) < n) order.resize(size_t(s.top_k));
  std::vector<size_t> sup;
  std::vector<double> w;
  for (size_t i : order) {
    const float wi = std::exp((x[i] - m) / s.temp);
    if (wi > 0.0f) sup.push_back(i), w.push_back(wi);
  }
  // top-p: the largest threshold (bisected 50 times in [0, 1]) whose kept
  // weights still reach top_p of the whole.
  double S = 0;
  for (double v : w) S += v;
  double lo = 0, hi = 1;
  for (int step = 0; step < 50; ++step) {
    const double mid = (lo + hi) / 2;
    double T = 0;
    for (double v : w)
      if (float(v) >= float(mid)) T += v;
    (T >= S * s.top_p ? lo : hi) = mid;
  }
  std::vector<size_t> kept;
  std::vector<double> kw;
  for (size_t j = 0; j < sup.size(); ++j)
    if (float(w[j]) >= float(lo)) kept.push_back(sup[j]), kw.push_back(w[j]);
  // min-p relative to the largest kept weight.
  const double M = *std::max_element(kw.begin(), kw.end());
  std::vector<size_t> fin;
  std::vector<double> fw;
  for (size_t j = 0; j < kept.size(); ++j)
    if (float(kw[j]) >= float(s.min_p) * float(M)) fin.push_back(kept[j]), fw.push_back(kw[j]);
  double mass = 0, wt = 0;
  for (size_t j = 0; j < fin.size(); ++j) {
    mass += fw[j];
    if (ids[fin[j]] == t) wt = fw[j];
  }
  EXPECT_GT(wt, 0.0) << "token " << t << " is outside the support";
  return std::log(wt) - std::log(mass);
}

}  // namespace tolvex::testing_logprob

// Dense and sparse sampling distributions and their draws (rules in
// speculative/sampler.h).
#include "speculative/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvex {

namespace {

// Weight of a corrected logit; NaN (from inf - inf or a NaN temperature)
// counts as 0.
inline float weight_of(float logit, float m, float temp) {
  const float w = std::exp((logit - m) / temp);
  return w > 0.0f ? w : 0.0f;
}

// The cuts after the weights: top-p, min-p, then normalisation, over the
// parallel lists ids/w (every weight > 0), keeping their order.
void cut_and_normalise(std::vector<int>& ids, std::vector<float>& w, float top_p, float min_p) {
  if (top_p > 0.0f && top_p < 1.0f && !ids.empty()) {
    double S = 0.0;
    for (float x : w) S += x;
    // The largest threshold whose kept mass still reaches top_p of the whole,
    // bisected in exactly 50 steps.
    double lo = 0.0, hi = 1.0;
    for (int step = 0; step < 50; ++step) {
      const double mid = (hi + lo) * 0.5;
      const float t = static_cast<float>(mid);
      double T = 0.0;
      for (float x : w)
        if (x >= t) T += x;
      if (T >= S * top_p) lo = mid;
      else hi = mid;
    }
    const float t = static_cast<float>(lo);
    size_t o = 0;
    for (size_t j = 0; j < ids.size(); ++j)
      if (w[j] >= t) {
        ids[o] = ids[j];
        w[o] = w[j];
        ++o;
      }
    ids.resize(o);
    w.resize(o);
  }
  if (min_p > 0.0f && !ids.empty()) {
    const float M = *std::max_element(w.begin(), w.end());
    const float t = min_p * M;
    // Only a cut that leaves something is made (min_p above 1 cuts nothing).
    if (std::any_of(w.begin(), w.end(), [&](float x) { return x >= t; })) {
      size_t o = 0;
      for (size_t j = 0; j < ids.size(); ++j)
        if (w[j] >= t) {
          ids[o] = ids[j];
          w[o] = w[j];
          ++o;
        }
      ids.resize(o);
      w.resize(o);
    }
  }
  if (!ids.empty()) {
    double S = 0.0;
    for (float x : w) S += x;
    for (float& x : w) x = static_cast<float>(static_cast<double>(x) / S);
  }
}

// Drops the ids whose weight is 0 (they can never be drawn), keeping order.
void drop_zero_weights(std::vector<int>& ids, std::vector<float>& w) {
  size_t o = 0;
  for (size_t j = 0; j < ids.size(); ++j)
    if (w[j] > 0.0f) {
      ids[o] = ids[j];
      w[o] = w[j];
      ++o;
    }
  ids.resize(o);
  w.resize(o);
}

}  // namespace

void Sampler::probs(std::vector<float>& logits, int64_t n_in) {
  const int64_t size = static_cast<int64_t>(logits.size());
  const int64_t n = std::clamp<int64_t>(n_in, 0, size);
  float* x = logits.data();

  for (const LogitBias& b : bias)
    if (b.token >= 0 && b.token < n) x[b.token] += b.value;
  // A NaN penalty counts as set, as any other non-zero value.
  if (!(presence == 0.0f) || !(frequency == 0.0f))
    for (const auto& [token, c] : counts)
      if (token >= 0 && token < n) x[token] -= static_cast<float>(c) * frequency + presence;

  // The largest corrected logit, NaN skipped; its smallest id is the fallback.
  int64_t best = -1;
  for (int64_t i = 0; i < n; ++i)
    if (x[i] == x[i] && (best < 0 || x[i] > x[best])) best = i;
  fallback = best < 0 ? 0 : static_cast<int32_t>(best);
  const float m = best < 0 ? -std::numeric_limits<float>::infinity() : x[best];

  support.clear();
  kept.clear();
  if (!(temp > 0.0f)) {
    // Greedy: the fallback alone, unless no logit is above minus infinity.
    if (m > -std::numeric_limits<float>::infinity()) {
      support.push_back(fallback);
      kept.push_back(1.0f);
    }
  } else if (top_k > 0 && top_k < n) {
    // The top_k ids in ranking order, then their weights.
    support.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) support[static_cast<size_t>(i)] = static_cast<int>(i);
    const auto before = [x](int a, int b) { return sample_ranks_before(x[a], a, x[b], b); };
    std::nth_element(support.begin(), support.begin() + top_k, support.end(), before);
    support.resize(static_cast<size_t>(top_k));
    std::sort(support.begin(), support.end(), before);
    kept.resize(support.size());
    for (size_t j = 0; j < support.size(); ++j) kept[j] = weight_of(x[support[j]], m, temp);
    drop_zero_weights(support, kept);
    cut_and_normalise(support, kept, top_p, min_p);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const float w = weight_of(x[i], m, temp);
      if (w > 0.0f) {
        support.push_back(static_cast<int>(i));
        kept.push_back(w);
      }
    }
    cut_and_normalise(support, kept, top_p, min_p);
  }

  std::fill(logits.begin(), logits.end(), 0.0f);
  for (size_t j = 0; j < support.size(); ++j) x[support[j]] = kept[j];
}

int32_t Sampler::draw(const float* p, float* logprob, bool count) {
  double S = 0.0;
  for (int id : support) S += p[id];
  const double u = splitmix_uniform(rng);
  int32_t token = fallback;
  float lp = 0.0f;
  if (!support.empty()) {
    const int j = walk_position(static_cast<int>(support.size()), [&](int i) { return p[support[i]]; }, u * S);
    token = support[static_cast<size_t>(j)];
    lp = static_cast<float>(std::log(static_cast<double>(p[token])) - std::log(S));
  }
  if (logprob) *logprob = lp;
  if (count) ++counts[token];
  return token;
}

void sparse_probs(Sampler& s, const int32_t* ids, const float* logits, int k, SparseDist& out) {
  int best = -1;
  for (int j = 0; j < k; ++j)
    if (logits[j] == logits[j] && (best < 0 || sample_ranks_before(logits[j], ids[j], logits[best], ids[best])))
      best = j;
  s.fallback = best < 0 ? 0 : ids[best];
  const float m = best < 0 ? -std::numeric_limits<float>::infinity() : logits[best];

  s.support.clear();
  s.kept.clear();
  if (!(s.temp > 0.0f)) {
    if (m > -std::numeric_limits<float>::infinity()) {
      s.support.push_back(s.fallback);
      s.kept.push_back(1.0f);
    }
  } else {
    s.support.assign(ids, ids + std::max(k, 0));
    s.kept.resize(s.support.size());
    for (int j = 0; j < k; ++j) s.kept[static_cast<size_t>(j)] = weight_of(logits[j], m, s.temp);
    drop_zero_weights(s.support, s.kept);
    cut_and_normalise(s.support, s.kept, s.top_p, s.min_p);
  }
  out.ids.assign(s.support.begin(), s.support.end());
  out.p.assign(s.kept.begin(), s.kept.end());
  out.fallback = s.fallback;
}

int32_t sample_sparse(Sampler& s, const SparseDist& dist, float* logprob, bool count) {
  double S = 0.0;
  for (float x : dist.p) S += x;
  const double u = splitmix_uniform(s.rng);
  int32_t token = dist.fallback;
  float lp = 0.0f;
  if (!dist.ids.empty()) {
    const int j = walk_position(static_cast<int>(dist.ids.size()), [&](int i) { return dist.p[static_cast<size_t>(i)]; }, u * S);
    token = dist.ids[static_cast<size_t>(j)];
    lp = static_cast<float>(std::log(static_cast<double>(dist.p[static_cast<size_t>(j)])) - std::log(S));
  }
  if (logprob) *logprob = lp;
  if (count) ++s.counts[token];
  return token;
}

void sparse_to_dense(const SparseDist& dist, std::vector<float>& row, int64_t n) {
  row.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0f);
  for (size_t j = 0; j < dist.ids.size(); ++j)
    if (dist.ids[j] >= 0 && dist.ids[j] < n) row[static_cast<size_t>(dist.ids[j])] = dist.p[j];
}

}  // namespace tolvex

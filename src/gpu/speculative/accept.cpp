// Sampled acceptance and residual draws (rules in speculative/accept.h).
#include "speculative/accept.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvex {

namespace {

// Probability of id in a sparse list, 0 when absent.
float sparse_p(const SparseDist& d, int id) {
  // The first match wins, so a repeated id keeps the probability of its first entry.
  for (size_t j = 0; j < d.ids.size(); ++j)
    if (d.ids[j] == id) return d.p[j];
  return 0.0f;
}

// The walk over a collected list with its sum; -1 when it is empty or its sum
// is not positive.
int32_t walk_collected(const std::vector<int>& ids, const std::vector<float>& w, double sum, double u) {
  // The negated comparison also turns away a NaN sum.
  if (ids.empty() || !(sum > 0.0)) return -1;
  // Scaling u by the sum spares normalising the weights: a sum of 0.4 and u = 0.5 aim at 0.2 along
  // the running total.
  const int j = walk_position(static_cast<int>(ids.size()), [&](int i) { return w[static_cast<size_t>(i)]; }, u * sum);
  return ids[static_cast<size_t>(j)];
}

inline float target_logprob(float p) {
  return p > 0.0f ? std::log(p) : -std::numeric_limits<float>::infinity();
}

}  // namespace

bool accept_draft(float p, float q, double u) {
  // Written as negations so that a NaN on either side rejects the draft.
  if (!(q > 0.0f) || !(p > 0.0f)) return false;
  // With p = 0.3 and q = 0.6 the draft passes for u below 0.5; with p at or above q the bound is
  // 1, which u never reaches, so it always passes.
  const double a = std::min(1.0, static_cast<double>(p) / static_cast<double>(q));
  return u < a;
}

double acceptance_chance(Sampler& s, std::vector<float>& model_logits, std::vector<float>& head_logits,
                         int64_t draft_cols) {
  s.probs(model_logits);
  s.probs(head_logits, draft_cols);
  // Ids beyond the shorter row add nothing, as if the other side gave them probability 0.
  const int64_t n = int64_t(std::min(model_logits.size(), head_logits.size()));
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += double(std::min(model_logits[size_t(i)], head_logits[size_t(i)]));
  // Rounding in the float probabilities can lift the sum slightly above 1.
  return std::min(sum, 1.0);
}

int32_t residual_pick_dense(const float* p, const float* q, int64_t n, double u, int32_t fallback,
                            std::vector<int>& ids, std::vector<float>& w) {
  ids.clear();
  w.clear();
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    // With p = {0.5, 0.3, 0.2} and q = {0.2, 0.6, 0.2} only id 0 stays, with weight 0.3.
    const float r = p[i] - q[i];
    if (r > 0.0f) {
      ids.push_back(static_cast<int>(i));
      w.push_back(r);
      sum += r;
    }
  }
  int32_t t = walk_collected(ids, w, sum, u);
  if (t >= 0) return t;
  // The second walk, over p itself, reuses the same u, so the fallback costs no further step of
  // the random stream.
  ids.clear();
  w.clear();
  sum = 0.0;
  for (int64_t i = 0; i < n; ++i)
    if (p[i] > 0.0f) {
      ids.push_back(static_cast<int>(i));
      w.push_back(p[i]);
      sum += p[i];
    }
  t = walk_collected(ids, w, sum, u);
  return t >= 0 ? t : fallback;
}

int32_t residual_pick_sparse(const SparseDist& p, const SparseDist& q, double u, std::vector<int>& ids,
                             std::vector<float>& w) {
  ids.assign(p.ids.begin(), p.ids.end());
  std::sort(ids.begin(), ids.end());
  // An id left in twice would be weighed twice, since sparse_p gives its full probability for each
  // copy.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // r of every target id, in increasing id order; then keep the positive ones.
  w.resize(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    const float r = sparse_p(p, ids[j]) - sparse_p(q, ids[j]);
    w[j] = r > 0.0f ? r : 0.0f;
  }
  double sum = 0.0;
  // Compacts in place: o never passes j, so no entry is overwritten before it is read.
  size_t o = 0;
  for (size_t j = 0; j < ids.size(); ++j)
    if (w[j] > 0.0f) {
      ids[o] = ids[j];
      w[o] = w[j];
      sum += w[j];
      ++o;
    }
  ids.resize(o);
  w.resize(o);
  int32_t t = walk_collected(ids, w, sum, u);
  if (t >= 0) return t;
  // The first pass cut ids down to the positive residuals, so the list is rebuilt from p.
  ids.assign(p.ids.begin(), p.ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  w.resize(ids.size());
  sum = 0.0;
  o = 0;
  for (size_t j = 0; j < ids.size(); ++j) {
    const float x = sparse_p(p, ids[j]);
    if (x > 0.0f) {
      ids[o] = ids[j];
      w[o] = x;
      sum += x;
      ++o;
    }
  }
  ids.resize(o);
  w.resize(o);
  t = walk_collected(ids, w, sum, u);
  return t >= 0 ? t : p.fallback;
}

int32_t sample_residual_sparse(Sampler& s, const SparseDist& p, const SparseDist& q, float* logprob) {
  const double u = splitmix_uniform(s.rng);
  const int32_t t = residual_pick_sparse(p, q, u, s.support, s.kept);
  // A fallback id that p does not list reads as 0 and reports minus infinity.
  if (logprob) *logprob = target_logprob(sparse_p(p, t));
  return t;
}

int32_t sample_residual_dense(Sampler& s, const float* p, const float* q, int64_t n, float* logprob) {
  const double u = splitmix_uniform(s.rng);
  const int32_t t = residual_pick_dense(p, q, n, u, s.fallback, s.support, s.kept);
  // The fallback may lie outside the row, so the index is checked before p is read.
  if (logprob) *logprob = target_logprob(t >= 0 && t < n ? p[t] : 0.0f);
  return t;
}

}  // namespace tolvex

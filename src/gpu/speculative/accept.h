// Sampled acceptance of a drafted token and the residual draw after a
// rejection, the rule that keeps speculative sampling exact: a token t drawn
// from the draft distribution q is accepted with probability min(1, p/q)
// under the target distribution p; at the first rejection the replacement is
// drawn from max(0, p - q), normalised. The output then follows p exactly.
//
// The mathematics lives in pure functions of (p, q, u), u a uniform number in
// [0, 1), so it can be checked apart from the model; the draws on a
// `Sampler` feed them one step of the sampler's stream.
//
// Residual lists are walked in increasing id order. When max(0, p - q) has no
// positive entry (p equal to q where p lives) the draw falls back to p itself;
// when p has no positive entry either, the answer is p's fallback id with
// log-probability minus infinity. Every residual draw advances the stream by
// exactly one step and counts nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "speculative/sampler.h"

namespace tolvex {

// True when the draft is accepted: u < min(1, p / q) in f64. A draft with
// q not above 0 (it could not have been drawn) or p not above 0 is rejected.
bool accept_draft(float p, float q, double u);

// The chance that a draft is accepted, before it is drawn: the sum over ids
// of min(p, q), with p the target's distribution over the model's logits
// and q the draft's over the head's first `draft_cols` logits, each under
// the sampler's settings (its counts as they stand). Both rows are turned
// into probabilities in place; of `s` only the scratch that `probs` fills
// changes.
double acceptance_chance(Sampler& s, std::vector<float>& model_logits, std::vector<float>& head_logits,
                         int64_t draft_cols);

// The residual pick over dense rows of n entries. ids and w are scratch (the
// collected list). Returns the token, or `fallback` when p has no positive
// entry among the first n.
int32_t residual_pick_dense(const float* p, const float* q, int64_t n, double u, int32_t fallback,
                            std::vector<int>& ids, std::vector<float>& w);

// The same over sparse distributions (an id missing from a list has
// probability 0); the fallback is p's.
int32_t residual_pick_sparse(const SparseDist& p, const SparseDist& q, double u, std::vector<int>& ids,
                             std::vector<float>& w);

// The draws: one step of the sampler's stream, the pick above, and the
// token's log-probability under the target (logf(p) when p > 0, else minus
// infinity). The dense fallback is the sampler's (left by its last `probs` of
// the target row); the sampler's `support` and `kept` are the scratch.
int32_t sample_residual_sparse(Sampler& s, const SparseDist& p, const SparseDist& q, float* logprob);
int32_t sample_residual_dense(Sampler& s, const float* p, const float* q, int64_t n, float* logprob);
inline int32_t sample_residual_dense(Sampler& s, const std::vector<float>& p, const std::vector<float>& q,
                                     float* logprob) {
  return sample_residual_dense(s, p.data(), q.data(),
                               static_cast<int64_t>(p.size() < q.size() ? p.size() : q.size()), logprob);
}

}  // namespace tolvex

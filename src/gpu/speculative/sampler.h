// Sampling a token from one row of vocabulary logits.
//
// `Sampler` carries a generation's settings (temperature, top-k, top-p,
// min-p, presence and frequency penalties, logit bias), its random stream
// (splitmix64) and the per-token occurrence counts that drive the penalties.
// Two ways lead to a distribution, and they give identical probabilities
// whenever top-k is active and the penalties are 0:
//  - dense: `Sampler::probs` over the whole row on the host;
//  - sparse: `sparse_probs` over the top-k candidates that the device
//    selected and corrected (speculative/sms.h), held as a `SparseDist`.
//
// Rules both ways share:
//  - ranking: corrected logit (after bias and penalties) descending, the
//    smaller id first among equal logits, NaN below every number and both
//    zeros alike (`sample_key`); the top-k survivors keep that order and the
//    draw walks it, so both ways turn one uniform number into the same token;
//  - weights expf((logit - max) / temp), a NaN weight counting as 0; only ids
//    with a positive weight stay in the support;
//  - a temperature that is not above 0 is greedy: the support is the
//    fallback id alone (when its logit is above minus infinity);
//  - the fallback id: the smallest id among the largest corrected logits
//    (NaN skipped), 0 when no logit is a number. A draw on an empty support
//    still advances the stream by one step, returns the fallback, reports
//    log-probability 0 and counts the token as any draw does.
//
// Every function takes the row length n explicitly: a row may be ranked over
// fewer columns than it holds (a draft head that refreshes only part of its
// row); entries from n on carry no probability.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tolvex {

// ---- splitmix64

inline constexpr uint64_t kSplitmixIncrement = 0x9e3779b97f4a7c15ull;

// The finaliser alone (no increment).
inline uint64_t splitmix_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Advances the state by one step and returns the step's output.
inline uint64_t splitmix_next(uint64_t& state) {
  state += kSplitmixIncrement;
  return splitmix_mix(state);
}

// A uniform number in [0, 1) from the top 53 bits of one step.
inline double splitmix_uniform(uint64_t& state) {
  return static_cast<double>(splitmix_next(state) >> 11) * 0x1.0p-53;
}

// ---- ranking

// Unsigned key that orders corrected logits as sampling ranks them: larger
// logit, larger key; -0 and +0 alike; NaN below every number (key 0, where
// minus infinity has 0x007fffff).
inline uint32_t sample_key(float v) {
  if (v != v) return 0;
  if (v == 0.0f) v = 0.0f;
  uint32_t b;
  __builtin_memcpy(&b, &v, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// True when id a with logit va ranks before id b with logit vb.
inline bool sample_ranks_before(float va, int32_t a, float vb, int32_t b) {
  const uint32_t ka = sample_key(va), kb = sample_key(vb);
  return ka != kb ? ka > kb : a < b;
}

// The walk of a draw: d = target; subtract each weight in order and stop at
// the first position where d <= 0; the last position when the walk ends.
// Returns the position (-1 for no entries).
template <class Weight>
inline int walk_position(int count, const Weight& weight, double target) {
  double d = target;
  for (int j = 0; j < count; ++j) {
    d -= weight(j);
    if (d <= 0.0) return j;
  }
  return count - 1;
}

struct LogitBias {
  int32_t token = 0;
  float value = 0.0f;
};

struct Sampler {
  float temp = 1.0f;   // logits are divided by it; not above 0: greedy
  float top_p = 1.0f;  // active when 0 < top_p < 1
  float min_p = 0.0f;  // active when > 0
  int32_t top_k = 0;   // active when 0 < top_k < n
  uint64_t rng = 0;    // splitmix64 state, the seed at creation
  float presence = 0.0f;
  float frequency = 0.0f;
  std::vector<LogitBias> bias;           // ids outside [0, n) are ignored
  std::unordered_map<int, int> counts;   // occurrences per token
  std::vector<int> support;              // ids carrying probability, in draw order
  std::vector<float> kept;               // scratch
  int32_t fallback = 0;                  // the draw's answer on an empty support

  // Turns the first n entries of the row into probabilities in place
  // (support entries sum to 1, every other entry 0) and fills `support`;
  // entries from n on become 0. n is clamped to [0, size]; without n the
  // whole row.
  void probs(std::vector<float>& logits, int64_t n);
  void probs(std::vector<float>& logits) { probs(logits, static_cast<int64_t>(logits.size())); }

  // Draws from the probabilities that `probs` left (it walks `support`).
  // logprob: log(p[token]) - log(sum of p over support). count: the token's
  // entry in `counts` goes up by one.
  int32_t draw(const std::vector<float>& p, float* logprob, bool count) { return draw(p.data(), logprob, count); }
  int32_t draw(const float* p, float* logprob, bool count);

  // Deep copy of settings, stream, bias, counts and scratch.
  void copy(const Sampler& src) { *this = src; }
};

// A distribution over a few ids, in the candidates' order.
struct SparseDist {
  std::vector<int> ids;
  std::vector<float> p;
  int32_t fallback = 0;  // the draw's answer when ids is empty
};

// The distribution of k candidates (ids with their corrected logits, ranked
// as `sample_ranks_before` orders them) under the sampler's temperature,
// top-p and min-p; no top-k, bias or penalty step (the candidates are the top
// k and already corrected). Uses and leaves the sampler's `support`, `kept`
// and `fallback` as `probs` does.
void sparse_probs(Sampler& s, const int32_t* ids, const float* logits, int k, SparseDist& out);

// One draw from a sparse distribution, walking its entries in order (one
// stream step); logprob log(p) - log(sum); count as in Sampler::draw.
int32_t sample_sparse(Sampler& s, const SparseDist& dist, float* logprob, bool count);

// The sparse distribution written into a dense row of n floats (others 0).
void sparse_to_dense(const SparseDist& dist, std::vector<float>& row, int64_t n);

}  // namespace tolvex

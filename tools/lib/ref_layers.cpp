// The model's pieces as plain double loops (see ref_model.h).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include "ref_model.h"
#include "weights/formats.h"
#include "weights/gguf_dequant.h"
#include "weights/scalar.h"

namespace tolvex::ref {

namespace {

// Reports a broken precondition as an exception instead of an assert, so the checks also run in
// builds with NDEBUG. The message string is built before the test, so even a passing call pays for
// it.
void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("ref: " + what);
}

double dot(const double* a, const double* b, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Weight decoding

std::vector<float> decode_tensor(const TensorInfo& t) {
  const uint64_t n = tensor_count(t);
  std::vector<float> out(n, 0.0f);
  switch (t.dtype) {
    case kDtypeBf16:
    case kDtypeF32:
    case kDtypeQ4cp:
    case kDtypeQ8g64:
    case kDtypeQ8g32:
    case kDtypeFp8:
      dequant_f32(t, out.data());
      return out;
    case kDtypeI4r: {
      // Codes from the start (even column in the low nibble, code u is u - 8),
      // then one f16 scale per 128 columns of each row.
      need(t.ndim >= 2, t.name + ": i4r needs two dimensions");
      // All leading dimensions fold into rows, so a tensor with three dimensions decodes like one
      // tall matrix.
      const uint64_t cols = t.dims[t.ndim - 1], rows = n / cols, stride = i4r_scale_stride(cols);
      // A multiple of 128 gives each row an even number of codes, so every row starts on a byte
      // boundary and every scale covers a full block.
      need(cols % 128 == 0, t.name + ": i4r columns off the 128 grid");
      // The exact byte count ties both sections to the tensor, which keeps the code and scale
      // offsets below inside the data.
      need(t.nbytes == rows * cols / 2 + rows * stride, t.name + ": i4r size mismatch");
      const uint8_t* codes = t.data;
      const uint8_t* scales = t.data + rows * cols / 2;
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c) {
          const uint64_t e = r * cols + c;
          // For the byte 0x3A the even element reads 0xA = 10 and becomes 2, the odd one reads 3
          // and becomes -5, both before scaling.
          const unsigned u = (e % 2 == 0) ? (codes[e / 2] & 0xF) : (codes[e / 2] >> 4);
          uint16_t h;
          // Column 200 takes the second scale of its row, 2 bytes into that row's block. The copy
          // avoids reading a uint16_t through a byte pointer that may not be aligned.
          std::memcpy(&h, scales + r * stride + 2 * (c / 128), 2);
          out[e] = float(int(u) - 8) * half_to_f32(h);
        }
      return out;
    }
    default:
      throw std::runtime_error("ref: no host decoder for dtype " + std::to_string(t.dtype) + " (" + t.name + ")");
  }
}

// The last dimension gives the columns and everything before it folds into rows; a tensor with one
// dimension becomes a single row. expert_forward depends on this folding to find an expert as a
// run of consecutive rows.
Mat load_mat(const WeightStore& store, const std::string& name) {
  const TensorInfo& t = store.tensor(name);
  need(t.ndim >= 1 && t.dims[t.ndim - 1] > 0, name + ": no columns");
  Mat m;
  m.cols = int64_t(t.dims[t.ndim - 1]);
  m.rows = int64_t(tensor_count(t)) / m.cols;
  m.w = decode_tensor(t);
  return m;
}

// Only the number of values is compared, not the shape, so a convolution weight with several
// dimensions loads as a flat vector. The count is tested before the decoding work starts.
Vec load_vec(const WeightStore& store, const std::string& name, int64_t n) {
  const TensorInfo& t = store.tensor(name);
  need(int64_t(tensor_count(t)) == n,
       name + ": " + std::to_string(tensor_count(t)) + " values, expected " + std::to_string(n));
  const std::vector<float> f = decode_tensor(t);
  return Vec(f.begin(), f.end());
}

// ---------------------------------------------------------------------------
// Shared pieces

double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }
double silu(double t) { return t * sigmoid(t); }
// Above 20 the exact value exceeds t by only about 2e-9, so t itself is returned; this also keeps
// exp from overflowing for large inputs.
double softplus(double t) { return t > 20.0 ? t : std::log1p(std::exp(t)); }

Vec matvec(const Mat& m, const Vec& x) {
  need(int64_t(x.size()) == m.cols, "matvec: input of " + std::to_string(x.size()) + " values for " +
                                        std::to_string(m.cols) + " columns");
  return matvec_rows(m, 0, m.rows, x.data());
}

// Multiplies a run of rows only, which lets one matrix hold the weights of many experts. The
// length behind x is not known here: the caller must supply m.cols values. Sums run in double
// although the weights are float.
Vec matvec_rows(const Mat& m, int64_t first, int64_t count, const double* x) {
  need(first >= 0 && count >= 0 && first + count <= m.rows, "matvec_rows: rows out of range");
  Vec y(size_t(count), 0.0);
  for (int64_t r = 0; r < count; ++r) {
    const float* w = m.row(first + r);
    double s = 0.0;
    for (int64_t c = 0; c < m.cols; ++c) s += double(w[c]) * x[c];
    y[size_t(r)] = s;
  }
  return y;
}

// Scales each group to unit root mean square, then multiplies by 1 + w, so a zero weight leaves
// the plain normalisation. With eps near 0, the group (3, 4) has mean square 12.5 and becomes
// about (0.85, 1.13).
Vec rmsnorm_zc(const Vec& x, const Vec& w, int64_t group, double eps) {
  need(group > 0 && x.size() % size_t(group) == 0, "rmsnorm_zc: row not a whole number of groups");
  need(!w.empty() && (w.size() == x.size() || w.size() == size_t(group)), "rmsnorm_zc: weight length");
  Vec out(x.size());
  for (size_t g0 = 0; g0 < x.size(); g0 += size_t(group)) {
    double ss = 0.0;
    for (int64_t i = 0; i < group; ++i) ss += x[g0 + i] * x[g0 + i];
    // eps sits inside the root, so with a positive eps a group of zeros gives zeros instead of a
    // division by zero.
    const double r = 1.0 / std::sqrt(ss / double(group) + eps);
    for (int64_t i = 0; i < group; ++i) {
      const size_t k = g0 + size_t(i);
      // The modulo serves both permitted weight lengths: a full-length weight is indexed by k
      // itself, a weight of one group is reused for every group.
      out[k] = x[k] * r * (1.0 + w[k % w.size()]);
    }
  }
  return out;
}

// NaN entries are skipped, and the strict comparison makes the lowest index win a tie. An empty
// vector, or one holding only NaN, yields 0 and not -1.
int32_t argmax(const Vec& v) {
  int32_t best = -1;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (best < 0 || v[i] > v[size_t(best)]) best = int32_t(i);
  }
  return best < 0 ? 0 : best;
}

// ---------------------------------------------------------------------------
// Rotary position embedding

double rope_mscale(const RopeScaling& s) {
  // A positive attention_factor overrides the formula. Otherwise a factor of 8 gives 0.1 * ln 8 +
  // 1, about 1.208, and a factor of 1 or less gives 1.
  if (s.attention_factor > 0.0) return s.attention_factor;
  if (s.factor > 1.0) return 0.1 * std::log(s.factor) + 1.0;
  return 1.0;
}

// Builds one inverse frequency per rotated pair. With a factor above 1, early pairs keep their
// frequency, late pairs have it divided by the factor, and pairs between low and high blend the
// two.
Rope rope_table(double theta, int rope_dims, const RopeScaling& s) {
  Rope r;
  r.mscale = rope_mscale(s);
  const int half = rope_dims / 2;
  r.inv_freq.resize(size_t(half));
  const double n = rope_dims;
  const double two_pi = 2.0 * std::numbers::pi;
  double low = std::floor(n * std::log(s.original_ctx / (two_pi * s.beta_fast)) / (2.0 * std::log(theta)));
  double high = std::ceil(n * std::log(s.original_ctx / (two_pi * s.beta_slow)) / (2.0 * std::log(theta)));
  // The limits are clipped to the range of dimension indices, while the loop index below counts
  // pairs and stops at half.
  low = std::max(low, 0.0);
  high = std::min(high, n - 1.0);
  // Equal limits would make the ramp divide by zero, so the upper one is moved slightly.
  const double d = (low == high) ? high + 0.001 : high;
  for (int i = 0; i < half; ++i) {
    const double g = std::pow(theta, double(i) * -2.0 / n);
    if (s.factor <= 1.0) {
      r.inv_freq[size_t(i)] = g;
      continue;
    }
    const double ramp = std::clamp((double(i) - low) / (d - low), 0.0, 1.0);
    // With ramp 0.5 and factor 4 the result is 0.5 g + 0.125 g = 0.625 g.
    r.inv_freq[size_t(i)] = (1.0 - ramp) * g + (g / s.factor) * ramp;
  }
  return r;
}

// Rotates one head in place. Pairs lie half the rotated width apart and are not neighbours: with
// rope_dims 4 they are (0, 2) and (1, 3). Values from rope_dims onward are neither rotated nor
// multiplied by mscale.
void rotate(double* head, int rope_dims, double pos, const Rope& rope) {
  const int half = rope_dims / 2;
  need(int(rope.inv_freq.size()) >= half, "rotate: table shorter than the rotated pairs");
  for (int k = 0; k < half; ++k) {
    const double a = pos * rope.inv_freq[size_t(k)];
    const double c = std::cos(a) * rope.mscale, s = std::sin(a) * rope.mscale;
    // Both values are saved first because the second assignment still needs the old first one.
    const double x0 = head[k], x1 = head[k + half];
    head[k] = x0 * c - x1 * s;
    head[k + half] = x1 * c + x0 * s;
  }
}

// ---------------------------------------------------------------------------
// Hyper-connections

HcRead hc_read(const HcSite& site, const Vec& R, int streams, double eps) {
  // R holds the streams one after another, so element j of stream st is at st * H + j.
  need(streams > 0 && R.size() % size_t(streams) == 0, "hc_read: streams");
  const int64_t H = int64_t(R.size()) / streams;
  HcRead out;
  // Each stream is normalised as its own group. The result is returned with x because hc_write
  // derives its coefficients from this same vector, taken before the block's output is added.
  out.rhat = rmsnorm_zc(R, site.norm, H, eps);
  Vec t = matvec(site.down, out.rhat);
  for (double& v : t) v = silu(0.25 * v);
  Vec G = matvec(site.up, t);
  need(G.size() == R.size(), "hc_read: up projection rows");
  out.x.assign(size_t(H), 0.0);
  for (int64_t j = 0; j < H; ++j) {
    double s = 0.0;
    // Every element of every stream has its own gate, and the gates are independent of one
    // another, not a softmax across streams. With all G at 0 each gate is 0.5, so x is half the
    // mean of the normalised streams.
    for (int st = 0; st < streams; ++st) s += sigmoid(G[size_t(st * H + j)]) * out.rhat[size_t(st * H + j)];
    out.x[size_t(j)] = s / double(streams);
  }
  return out;
}

// Adds the block output y to every stream in place, scaled by one coefficient per stream. The sum
// goes onto the raw streams in R, not onto the normalised copy.
void hc_write(const HcSite& site, const Vec& rhat, const Vec& y, Vec& R, int streams) {
  const Vec c = matvec(site.inject, rhat);
  need(int64_t(c.size()) == streams, "hc_write: injection rows");
  const size_t H = y.size();
  need(R.size() == H * size_t(streams), "hc_write: stream length");
  for (int s = 0; s < streams; ++s) {
    // The coefficient lies between 0 and 2 and equals 1 when the injection value is 0, which is a
    // plain residual addition.
    const double coef = 2.0 * sigmoid(c[size_t(s)] / 4.0);
    for (size_t j = 0; j < H; ++j) R[size_t(s) * H + j] += coef * y[j];
  }
}

// ---------------------------------------------------------------------------
// Gated delta net

GdnState gdn_state_zero(const ModelHparams& hp) {
  // Zero convolution state makes the first tokens see zeros as their predecessors.
  GdnState st;
  st.S.assign(size_t(hp.gdn_state_floats()), 0.0);
  st.conv.assign(size_t(hp.gdn_conv_state_floats()), 0.0);
  return st;
}

// Runs one token through a separate causal filter per channel, followed by silu. The state keeps
// the last width - 1 inputs as rows of C values, oldest first, while the weights are stored
// channel by channel.
Vec gdn_conv_step(const Vec& in, const Vec& w, int width, Vec& state) {
  const size_t C = in.size();
  need(width >= 1 && w.size() == C * size_t(width) && state.size() == C * size_t(width - 1), "gdn_conv_step: sizes");
  Vec out(C);
  for (size_t c = 0; c < C; ++c) {
    double z = 0.0;
    for (int j = 0; j < width; ++j) {
      // The current input pairs with the last weight and the oldest stored one with the first. The
      // state must therefore still be unshifted here. At width 4, weights 0 to 2 read state rows 0
      // to 2 and weight 3 reads in.
      const double xin = (j == width - 1) ? in[c] : state[size_t(j) * C + c];
      z += w[c * size_t(width) + size_t(j)] * xin;
    }
    out[c] = silu(z);
  }
  // Oldest input drops out; the new one becomes the most recent.
  for (int j = 0; j + 1 < width - 1; ++j)
    for (size_t c = 0; c < C; ++c) state[size_t(j) * C + c] = state[size_t(j + 1) * C + c];
  if (width > 1)
    for (size_t c = 0; c < C; ++c) state[size_t(width - 2) * C + c] = in[c];
  return out;
}

// Divides by the root of the sum of squares, not of the mean as in rmsnorm_zc, so each head ends
// with a length of about scale.
void l2norm_heads(double* x, int heads, int dim, double scale, double eps) {
  for (int h = 0; h < heads; ++h) {
    double* v = x + int64_t(h) * dim;
    const double r = 1.0 / std::sqrt(dot(v, v, dim) + eps);
    for (int i = 0; i < dim; ++i) v[i] = v[i] * r * scale;
  }
}

// g is never positive, since it is minus a product of two non-negative terms; its exponential in
// gdn_delta_head is then a decay factor between 0 and 1. beta is a write strength in the same
// range.
void gdn_gates(const Vec& a, const Vec& b, const Vec& A_log, const Vec& dt_bias, Vec& g, Vec& beta) {
  const size_t n = a.size();
  need(b.size() == n && A_log.size() == n && dt_bias.size() == n, "gdn_gates: sizes");
  g.resize(n);
  beta.resize(n);
  for (size_t h = 0; h < n; ++h) {
    g[h] = -std::exp(A_log[h]) * softplus(a[h] + dt_bias[h]);
    beta[h] = sigmoid(b[h]);
  }
}

// Updates one head's dk x dv state, then reads it. After the decay, the value stored under k is
// moved towards v by the fraction beta: for a unit-length k and beta 1, reading with k afterwards
// returns v.
void gdn_delta_head(double* S, const double* q, const double* k, const double* v, double g, double beta, int dk,
                    int dv, double* o) {
  const double decay = std::exp(g);
  for (int i = 0; i < dk * dv; ++i) S[i] *= decay;
  for (int j = 0; j < dv; ++j) {
    double sk = 0.0;
    // The current content is read after the decay, so the error refers to the decayed state. Each
    // column j touches only its own entries, so the update can be done in place.
    for (int i = 0; i < dk; ++i) sk += S[i * dv + j] * k[i];
    const double e = beta * (v[j] - sk);
    for (int i = 0; i < dk; ++i) S[i * dv + j] += k[i] * e;
  }
  // The read comes after the write, so the output already includes the current token.
  for (int j = 0; j < dv; ++j) {
    double s = 0.0;
    for (int i = 0; i < dk; ++i) s += S[i * dv + j] * q[i];
    o[j] = s;
  }
}

// Normalises each head by its root mean square and multiplies by the weight directly, without the
// 1 + w of rmsnorm_zc. One weight of dim values serves all heads, and silu of z gates each
// element.
void gdn_gated_norm(double* o, const double* z, const Vec& w, int heads, int dim, double eps) {
  need(int(w.size()) == dim, "gdn_gated_norm: weight length");
  for (int h = 0; h < heads; ++h) {
    double* v = o + int64_t(h) * dim;
    const double* zh = z + int64_t(h) * dim;
    const double r = 1.0 / std::sqrt(dot(v, v, dim) / double(dim) + eps);
    for (int i = 0; i < dim; ++i) v[i] = v[i] * r * w[size_t(i)] * silu(zh[i]);
  }
}

// Advances the layer by one token and changes both parts of st. Queries, keys and values pass
// through the convolution, while the decay, write strength and output gate come straight from x.
Vec gdn_step(const ModelHparams& hp, const GdnWeights& w, const Vec& x, GdnState& st) {
  const int Hk = hp.gdn_key_heads, Hv = hp.gdn_value_heads, Dk = hp.gdn_key_dim, Dv = hp.gdn_value_dim;
  const double eps = double(hp.norm_eps);
  Vec qkv = matvec(w.qkv, x);
  need(int64_t(qkv.size()) == hp.gdn_conv_channels(), "gdn_step: qkv rows");
  Vec u = gdn_conv_step(qkv, w.conv, hp.gdn_conv_width, st.conv);
  double* q = u.data();
  // The convolved vector holds Hk * Dk query values, then as many key values, then Hv * Dv values.
  // The pointers stay valid because u is not resized.
  double* k = u.data() + int64_t(Hk) * Dk;
  const double* v = u.data() + 2 * int64_t(Hk) * Dk;
  // Queries get length 1/sqrt(Dk) and keys length 1; the unit key is what makes beta act as a
  // fraction in gdn_delta_head.
  l2norm_heads(q, Hk, Dk, 1.0 / std::sqrt(double(Dk)), eps);
  l2norm_heads(k, Hk, Dk, 1.0, eps);
  Vec g, beta;
  gdn_gates(matvec(w.a, x), matvec(w.b, x), w.A_log, w.dt_bias, g, beta);
  Vec o(size_t(hp.gdn_z()));
  const int per_key = Hv / Hk;
  for (int h = 0; h < Hv; ++h) {
    // Consecutive value heads share a query and key head. With 8 value heads and 4 key heads,
    // value head 5 uses key head 2. Hv must be a multiple of Hk.
    const int kh = h / per_key;
    gdn_delta_head(st.S.data() + int64_t(h) * Dk * Dv, q + int64_t(kh) * Dk, k + int64_t(kh) * Dk,
                   v + int64_t(h) * Dv, g[size_t(h)], beta[size_t(h)], Dk, Dv, o.data() + int64_t(h) * Dv);
  }
  const Vec z = matvec(w.z, x);
  gdn_gated_norm(o.data(), z.data(), w.norm, Hv, Dv, eps);
  return matvec(w.out, o);
}

// ---------------------------------------------------------------------------
// Top-k key indexer

Vec indexer_query(const double* proj, const Vec& q_ln, int heads, int dim, int rope_dims, double pos,
                  const Rope& rope, double eps) {
  // Only the first heads * dim values of the projection form the query; qsa_step stores the rest
  // as the token's key slice.
  Vec q(proj, proj + int64_t(heads) * dim);
  q = rmsnorm_zc(q, q_ln, dim, eps);
  for (int h = 0; h < heads; ++h) rotate(q.data() + int64_t(h) * dim, rope_dims, pos, rope);
  return q;
}

// Turns the slices of four consecutive tokens into one key by averaging them.
Vec indexer_group_key(const Vec& raw, int64_t group, const Vec& k_ln, int dim, int rope_dims, const Rope& rope,
                      double eps) {
  need(raw.size() == size_t(4 * dim), "indexer_group_key: four slices expected");
  Vec key(size_t(dim), 0.0);
  for (int j = 0; j < 4; ++j) {
    Vec s(raw.begin() + int64_t(j) * dim, raw.begin() + int64_t(j + 1) * dim);
    s = rmsnorm_zc(s, k_ln, dim, eps);
    // Each slice is rotated at its own token position before averaging: group 2 uses positions 8
    // to 11.
    rotate(s.data(), rope_dims, double(4 * group + j), rope);
    for (int i = 0; i < dim; ++i) key[size_t(i)] += 0.25 * s[size_t(i)];
  }
  return key;
}

Vec indexer_scores(const Vec& q, const std::vector<Vec>& keys, int heads, int dim) {
  need(q.size() == size_t(heads) * size_t(dim), "indexer_scores: query length");
  Vec s(keys.size(), 0.0);
  for (size_t g = 0; g < keys.size(); ++g) {
    double total = 0.0;
    // One group key is compared with every query head, and only positive products count, so a
    // strong mismatch in one head cannot cancel a match in another. With 0.0 as the first argument
    // of std::max, a NaN product counts as 0 too.
    for (int h = 0; h < heads; ++h) total += std::max(0.0, dot(q.data() + int64_t(h) * dim, keys[g].data(), dim));
    s[g] = total;
  }
  return s;
}

// Returns the chosen groups in ascending order, filled up with -1 to topk entries. With 3 complete
// groups and topk 5 the result is 0, 1, 2, -1, -1.
std::vector<int32_t> indexer_select(const Vec& scores, int64_t n_complete, int topk) {
  need(n_complete >= 0 && int64_t(scores.size()) >= n_complete, "indexer_select: fewer scores than groups");
  std::vector<int32_t> ids;
  for (int64_t g = 0; g < n_complete; ++g) ids.push_back(int32_t(g));
  if (n_complete > topk) {
    // Score descending, NaN below every number, then id ascending.
    auto before = [&](int32_t a, int32_t b) {
      const double sa = scores[size_t(a)], sb = scores[size_t(b)];
      const bool na = std::isnan(sa), nb = std::isnan(sb);
      // NaN needs its own rule because plain comparisons with it would break the strict ordering
      // std::sort requires.
      if (na != nb) return nb;
      if (!na && sa != sb) return sa > sb;
      return a < b;
    };
    std::sort(ids.begin(), ids.end(), before);
    ids.resize(size_t(topk));
    std::sort(ids.begin(), ids.end());
  }
  ids.resize(size_t(std::max<int64_t>(topk, int64_t(ids.size()))), -1);
  return ids;
}

// Lists the token positions that position p attends to, ascending and without duplicates. A null
// list means all of 0 to p.
std::vector<int64_t> key_set(int64_t p, const std::vector<int32_t>* list) {
  std::vector<int64_t> out;
  if (!list) {
    for (int64_t q = 0; q <= p; ++q) out.push_back(q);
    return out;
  }
  const int64_t n_complete = (p + 1) / 4;
  std::vector<bool> in(size_t(p + 1), false);
  for (int32_t g : *list)
    if (g >= 0 && g < n_complete)
      for (int64_t q = 4 * int64_t(g); q < 4 * int64_t(g) + 4; ++q) in[size_t(q)] = true;
  // The group containing p is added whether it was selected or not, so a token can always attend
  // to itself. For p = 9 and a list of group 0 the result is 0, 1, 2, 3, 8, 9.
  for (int64_t q = 4 * (p / 4); q <= p; ++q) in[size_t(q)] = true;
  for (int64_t q = 0; q <= p; ++q)
    if (in[size_t(q)]) out.push_back(q);
  return out;
}

// ---------------------------------------------------------------------------
// Sparse attention

Vec attend(const Vec& q, const std::vector<Vec>& K, const std::vector<Vec>& V, const std::vector<int64_t>& positions,
           int q_heads, int kv_heads, int head_dim) {
  // K and V are indexed by absolute token position, so they need a row for every entry of
  // positions.
  need(q.size() == size_t(q_heads) * size_t(head_dim), "attend: query length");
  need(!positions.empty(), "attend: empty key set");
  const int per_kv = q_heads / kv_heads;
  const double scale = 1.0 / std::sqrt(double(head_dim));
  Vec out(q.size(), 0.0);
  std::vector<double> s(positions.size());
  for (int h = 0; h < q_heads; ++h) {
    // Neighbouring query heads share a key and value head: with 8 query and 2 key-value heads,
    // query heads 4 to 7 use head 1.
    const int kh = h / per_kv;
    const double* qh = q.data() + int64_t(h) * head_dim;
    double m = -INFINITY;
    for (size_t j = 0; j < positions.size(); ++j) {
      const Vec& k = K.at(size_t(positions[j]));
      s[j] = dot(qh, k.data() + int64_t(kh) * head_dim, head_dim) * scale;
      m = std::max(m, s[j]);
    }
    double l = 0.0;
    double* oh = out.data() + int64_t(h) * head_dim;
    for (size_t j = 0; j < positions.size(); ++j) {
      // Subtracting the maximum leaves the softmax unchanged but keeps exponents at or below 0.
      // For finite scores the largest term is 1, so l is at least 1 and the division below is well
      // defined.
      const double e = std::exp(s[j] - m);
      l += e;
      const double* v = V.at(size_t(positions[j])).data() + int64_t(kh) * head_dim;
      for (int i = 0; i < head_dim; ++i) oh[i] += e * v[i];
    }
    for (int i = 0; i < head_dim; ++i) oh[i] /= l;
  }
  return out;
}

QsaState qsa_state_empty(const ModelHparams& hp) {
  QsaState st;
  // Room for four key slices, one for each token of a group being filled.
  st.raw.assign(size_t(4 * hp.index_dim), 0.0);
  return st;
}

Vec qsa_step(const ModelHparams& hp, const QsaWeights& w, const Rope& rope, const Vec& x, int64_t pos, QsaState& st,
             QsaTrace* trace) {
  const int Hq = hp.qsa_heads, Hkv = hp.qsa_kv_heads, Dh = hp.qsa_head_dim, Dr = hp.rope_dims;
  const int Hi = hp.index_heads, Di = hp.index_dim;
  const double eps = double(hp.norm_eps);
  // The cache has one row per earlier token, so steps must come in order, with none skipped or
  // repeated.
  need(int64_t(st.K.size()) == pos, "qsa_step: the cache holds " + std::to_string(st.K.size()) +
                                        " rows at position " + std::to_string(pos));

  // Indexer: query, the token's key slice, the group it completes, the selection.
  const Vec proj = matvec(w.index_proj, x);
  need(int64_t(proj.size()) == hp.index_rows(), "qsa_step: indexer projection rows");
  const Vec iq = indexer_query(proj.data(), w.q_ln, Hi, Di, Dr, double(pos), rope, eps);
  // The slot is the position inside the group, and slices of the previous group are overwritten
  // one by one. At pos 7 slot 3 is filled, which completes group 1.
  std::copy(proj.begin() + int64_t(Hi) * Di, proj.end(), st.raw.begin() + (pos % 4) * Di);
  // The new group key is stored before scoring, so a token that completes a group can select that
  // group.
  if (pos % 4 == 3) st.group_keys.push_back(indexer_group_key(st.raw, pos / 4, w.k_ln, Di, Dr, rope, eps));
  const int64_t n_complete = (pos + 1) / 4;
  need(int64_t(st.group_keys.size()) == n_complete, "qsa_step: group key count");
  const std::vector<int32_t> selected =
      indexer_select(indexer_scores(iq, st.group_keys, Hi, Di), n_complete, hp.index_topk);

  // Query heads with their gates, the token's K and V rows.
  const Vec qg = matvec(w.q, x);
  need(int64_t(qg.size()) == hp.qsa_q_rows(), "qsa_step: q_proj rows");
  Vec q(size_t(Hq) * Dh), gate(size_t(Hq) * Dh);
  for (int h = 0; h < Hq; ++h)
    for (int i = 0; i < Dh; ++i) {
      // Each head owns 2 * Dh consecutive rows, first the query and then its gate; they are
      // separated here because only the query is normalised and rotated.
      q[size_t(h * Dh + i)] = qg[size_t(h * 2 * Dh + i)];
      gate[size_t(h * Dh + i)] = qg[size_t(h * 2 * Dh + Dh + i)];
    }
  q = rmsnorm_zc(q, w.q_norm, Dh, eps);
  Vec k = rmsnorm_zc(matvec(w.k, x), w.k_norm, Dh, eps);
  for (int h = 0; h < Hq; ++h) rotate(q.data() + int64_t(h) * Dh, Dr, double(pos), rope);
  for (int h = 0; h < Hkv; ++h) rotate(k.data() + int64_t(h) * Dh, Dr, double(pos), rope);
  // The token's own rows must be in the cache before attend runs, because its position is in the
  // key set.
  st.K.push_back(std::move(k));
  st.V.push_back(matvec(w.v, x));

  const std::vector<int64_t> positions = key_set(pos, &selected);
  Vec a = attend(q, st.K, st.V, positions, Hq, Hkv, Dh);
  // The gate acts on the attention result element by element, before the output projection mixes
  // the heads.
  for (size_t i = 0; i < a.size(); ++i) a[i] *= sigmoid(gate[i]);
  if (trace) {
    trace->selected = selected;
    trace->positions = positions;
  }
  return matvec(w.o, a);
}

// ---------------------------------------------------------------------------
// Mixture of experts

Route route(const Vec& logits, int k) {
  // Picks the k highest logits and applies a softmax to those alone, so the weights sum to 1
  // whatever the other experts scored. Logits (1, 3, 2) with k = 2 give experts 1 and 2 with
  // weights of about 0.73 and 0.27.
  need(k >= 1 && size_t(k) <= logits.size(), "route: top-k larger than the expert count");
  std::vector<int32_t> ids(logits.size());
  for (size_t e = 0; e < ids.size(); ++e) ids[e] = int32_t(e);
  auto before = [&](int32_t a, int32_t b) {
    const double la = logits[size_t(a)], lb = logits[size_t(b)];
    const bool na = std::isnan(la), nb = std::isnan(lb);
    // NaN logits sort last and equal logits go to the lower expert id, which makes the choice
    // deterministic.
    if (na != nb) return nb;
    if (!na && la != lb) return la > lb;
    return a < b;
  };
  std::stable_sort(ids.begin(), ids.end(), before);
  Route r;
  r.ids.assign(ids.begin(), ids.begin() + k);
  r.weights.resize(size_t(k));
  // The first id has the highest logit, so no exponent is above 0 and exp cannot overflow.
  const double l0 = logits[size_t(r.ids[0])];
  double sum = 0.0;
  for (int s = 0; s < k; ++s) {
    r.weights[size_t(s)] = std::exp(logits[size_t(r.ids[size_t(s)])] - l0);
    sum += r.weights[size_t(s)];
  }
  for (double& w : r.weights) w /= sum;
  return r;
}

// Applies a normalised Hadamard transform to every block of 128 values in place. With this scaling
// the matrix is symmetric and orthogonal, so a second application restores the input up to
// rounding.
void hadamard128(double* x, int64_t n) {
  need(n % 128 == 0, "hadamard128: length off the 128 grid");
  const double norm = 1.0 / std::sqrt(128.0);
  double y[128];
  for (int64_t g = 0; g < n; g += 128) {
    for (int a = 0; a < 128; ++a) {
      double s = 0.0;
      // The sign is negative when a and b share an odd number of set bits: a = 3, b = 1 gives
      // minus, a = 3, b = 3 gives plus.
      for (int b = 0; b < 128; ++b) s += (std::popcount(unsigned(a & b)) % 2 ? -x[g + b] : x[g + b]);
      y[a] = s * norm;
    }
    // Results are collected in y first because every output of the block reads all 128 inputs.
    std::copy(y, y + 128, x + g);
  }
}

// Multiplies by the side vector first and transforms afterwards; rotate_out uses the opposite
// order. Swapping the two steps would give a different result.
Vec rotate_in(const Vec& x, const Vec& su) {
  need(su.size() == x.size(), "rotate_in: side vector length");
  Vec v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = su[i] * x[i];
  hadamard128(v.data(), int64_t(v.size()));
  return v;
}

Vec rotate_out(const Vec& y, const Vec& sv) {
  need(sv.size() == y.size(), "rotate_out: side vector length");
  Vec v = y;
  hadamard128(v.data(), int64_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) v[i] *= sv[i];
  return v;
}

// Computes one expert from matrices that hold all experts in sequence. With i4r weights, each
// matrix product is wrapped between rotate_in and rotate_out.
Vec expert_forward(const ExpertWeights& w, int expert, int F, const Vec& x) {
  const int64_t H = int64_t(x.size());
  need(w.gate_up.cols == H && w.down.cols == F, "expert_forward: expert shapes");
  const Vec xin = w.i4r ? rotate_in(x, w.gu_su) : x;
  // An expert takes 2F rows here. With F = 256, expert 3 starts at row 1536.
  Vec gu = matvec_rows(w.gate_up, int64_t(expert) * 2 * F, 2 * F, xin.data());
  // The rotation is undone before silu, because the elementwise product does not commute with the
  // transform.
  if (w.i4r) gu = rotate_out(gu, w.gu_sv);
  Vec h(size_t(F), 0.0);
  // The first F values are the gate and the next F are the values it multiplies.
  for (int j = 0; j < F; ++j) h[size_t(j)] = silu(gu[size_t(j)]) * gu[size_t(F + j)];
  if (w.i4r) h = rotate_in(h, w.dn_su);
  Vec y = matvec_rows(w.down, int64_t(expert) * H, H, h.data());
  if (w.i4r) y = rotate_out(y, w.dn_sv);
  return y;
}

Vec shared_expert(const SharedExpert& w, const Vec& x) {
  const Vec g = matvec(w.gate, x), u = matvec(w.up, x);
  Vec h(g.size());
  for (size_t j = 0; j < g.size(); ++j) h[j] = silu(g[j]) * u[j];
  Vec y = matvec(w.down, h);
  const Vec logit = matvec(w.gate_logit, x);
  need(logit.size() == 1, "shared_expert: gate logit rows");
  // A single logit from x scales the whole output, unlike the elementwise gate inside the expert.
  const double s = sigmoid(logit[0]);
  for (double& v : y) v *= s;
  return y;
}

Vec moe_step(const ModelHparams& hp, const MoeWeights& w, const Vec& x, Route* route_out) {
  const Vec logits = matvec(w.router, x);
  need(int64_t(logits.size()) == hp.n_experts, "moe_step: router rows");
  Route r = route(logits, hp.top_k);
  // The shared expert contributes for every token and lies outside the routing weights. The routed
  // outputs are then added to it.
  Vec y = shared_expert(w.shared, x);
  for (int s = 0; s < hp.top_k; ++s) {
    const Vec e = expert_forward(w.experts, r.ids[size_t(s)], hp.expert_width, x);
    for (size_t i = 0; i < y.size(); ++i) y[i] += r.weights[size_t(s)] * e[i];
  }
  // The route is moved out only after the loop has finished using it.
  if (route_out) *route_out = std::move(r);
  return y;
}

// ---------------------------------------------------------------------------
// PLE block

std::vector<int64_t> ple_rows(const PleHash& h, const std::vector<int64_t>& history, int64_t i, int64_t pad,
                              int heads) {
  need(i >= 0 && i < int64_t(history.size()), "ple_rows: history index out of range");
  need(heads >= 1 && heads <= 16, "ple_rows: 1 to 16 heads");
  const int64_t t0 = history[size_t(i)];
  // Positions before the start of the history count as the pad token, so the first tokens still
  // have a full context.
  const int64_t t1 = i >= 1 ? history[size_t(i - 1)] : pad;
  const int64_t t2 = i >= 2 ? history[size_t(i - 2)] : pad;
  // Wrapping signed products: multiply as unsigned, read back as signed.
  auto mul = [](int64_t a, int64_t b) { return uint64_t(a) * uint64_t(b); };
  std::vector<int64_t> rows(size_t(heads), 0);
  for (int j = 0; j < heads; ++j) {
    // Heads 0 to 7 hash the current and previous token; heads 8 to 15 add the one before.
    // Multipliers 3 and 5 with tokens 2 and 4 give 6 ^ 20 = 18.
    uint64_t v = mul(h.mult[0], t0) ^ mul(h.mult[1], t1);
    if (j >= 8) v ^= mul(h.mult[2], t2);
    need(h.mod[j] != 0, "ple_rows: head with no rows");
    // The offset moves the head into its own part of the table: 18 with modulus 7 and offset 100
    // gives row 104.
    rows[size_t(j)] = int64_t(v) % h.mod[j] + h.off[j];
  }
  return rows;
}

std::vector<float> decode_ple_table(const TensorInfo& table, int width) {
  need(width > 0, "decode_ple_table: width");
  if (table.dtype == kDtypeIq4nl) {
    need(width % 32 == 0, "decode_ple_table: an IQ4_NL row needs a multiple of 32 values");
    // Each 32 values take 18 bytes, so a width of 64 means 36 bytes per row. The next check
    // rejects a table with a partial row.
    const uint64_t row_bytes = uint64_t(width) / 32 * 18, rows = table.nbytes / row_bytes;
    need(rows * row_bytes == table.nbytes, "decode_ple_table: IQ4_NL table size");
    std::vector<float> out(rows * uint64_t(width));
    constexpr uint32_t kGgufIq4nl = 20;
    for (uint64_t r = 0; r < rows; ++r)
      dequant_row(kGgufIq4nl, table.data + r * row_bytes, out.data() + r * uint64_t(width), uint64_t(width));
    return out;
  }
  // Every other code is read as fp8 rows: the elements, then one f32 scale.
  const uint64_t n = tensor_count(table);
  need(n % uint64_t(width) == 0 && table.nbytes >= n + 4, "decode_ple_table: fp8 table size");
  float scale;
  // Elements take one byte each, so the scale starts at byte n, which need not be aligned for a
  // float. The whole table shares this scale.
  std::memcpy(&scale, table.data + n, 4);
  std::vector<float> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = scale * e4m3_to_f32(table.data[i]);
  return out;
}

// Joins the looked-up rows in head order, so the result has heads * width values. ple_block takes
// its hidden size from that length.
Vec ple_input(const std::vector<float>& table, const std::vector<int64_t>& rows, int width) {
  const int64_t n_rows = int64_t(table.size()) / width;
  Vec e(rows.size() * size_t(width));
  for (size_t j = 0; j < rows.size(); ++j) {
    need(rows[j] >= 0 && rows[j] < n_rows, "ple_input: row " + std::to_string(rows[j]) + " outside the table");
    for (int i = 0; i < width; ++i) e[j * size_t(width) + size_t(i)] = table[size_t(rows[j] * width + i)];
  }
  return e;
}

// Squashes the scaled dot product with a square root that keeps its sign, then applies sigmoid. A
// value of 4 gives sigmoid(2), about 0.88, and -4 gives about 0.12.
double ple_gate(const double* k, const double* q, int64_t n) {
  const double x = dot(k, q, n) / std::sqrt(double(n));
  // The floor of 1e-6 keeps the magnitude of s at 0.001 or more, so x = 0 gives slightly over 0.5.
  double s = std::sqrt(std::max(std::fabs(x), 1e-6));
  if (x < 0) s = -s;
  return sigmoid(s);
}

void ple_block(const PleWeights& w, const Vec& e, Vec& R, int64_t pos, std::vector<Vec>& u_hist, int streams,
               double eps) {
  const int64_t H = int64_t(e.size()), RS = int64_t(R.size());
  need(RS == H * streams, "ple_block: stream length");
  // One vector per earlier position must be present, because the lookups below use the position as
  // an index.
  need(int64_t(u_hist.size()) == pos, "ple_block: history of the normalised values out of step");
  const Vec kn = rmsnorm_zc(matvec(w.key, e), w.norm_key, H, eps);
  const Vec qn = rmsnorm_zc(R, w.norm_query, H, eps);
  const Vec v = matvec(w.value, e);
  Vec U(size_t(RS), 0.0);
  for (int s = 0; s < streams; ++s) {
    // Each stream has its own gate, but all streams share the one value vector v.
    const double gate = ple_gate(kn.data() + s * H, qn.data() + s * H, H);
    for (int64_t i = 0; i < H; ++i) U[size_t(s * H + i)] = gate * v[size_t(i)];
  }
  // Must be appended before the convolution, which reads the entry for pos.
  u_hist.push_back(rmsnorm_zc(U, w.norm_conv, H, eps));
  // Positions before the first token read as 0, so the history needs no padding entries.
  auto u_at = [&](int64_t p, int64_t i) { return p < 0 ? 0.0 : u_hist[size_t(p)][size_t(i)]; };
  for (int64_t i = 0; i < RS; ++i) {
    const double* t = w.conv.data() + 4 * i;
    const double z = t[0] * u_at(pos, i) + t[1] * u_at(pos - 6, i) + t[2] * u_at(pos - 3, i) + t[3] * u_at(pos, i);
    // The gated value is added as it is; only the convolution path uses the normalised copy.
    R[size_t(i)] += U[size_t(i)] + silu(z);
  }
}

}  // namespace tolvex::ref

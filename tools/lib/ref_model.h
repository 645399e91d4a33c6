// A plain double-precision forward of the whole model, one token at a time.
//
// This is the oracle the engine's kernels and decode path are checked
// against. It shares no code with them: every weight is decoded once on the
// host into f32 (the exact values the formats hold), and every layer is a few
// straightforward loops accumulating in double. Nothing here is fast and
// nothing tries to be; it only tries to be obviously right.
//
// The free functions below are the model's pieces on double vectors, so that
// a kernel test can compute what one kernel should produce from the same
// inputs. `RefModel` strings them together into the decode step: embedding,
// the decoder layers with their hyper-connection reads and writes, the PLE
// block after layer 0, the final mixer and lm_head.
//
// Shapes come from `ModelHparams`; every production literal of the model's
// arithmetic that is really a shape term is taken from it (1/S in the stream
// mix, 1/sqrt(Dk) on the gdn queries, 1/sqrt(Dh) on attention scores,
// 1/sqrt(H) in the PLE gate, Hq/Hkv query heads per KV head, Hv/Hk value heads
// per key head, index_topk selected groups). Not covered: the MTP head, the
// vision tower, M-RoPE (the rotary position is the token position).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "weights/container.h"

namespace tolvex::ref {

using Vec = std::vector<double>;

// A weight matrix used as y = W x: rows x cols values in row order. The values
// are kept as f32 (every container format decodes exactly to f32); products
// accumulate in double.
struct Mat {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<float> w;
  const float* row(int64_t r) const { return w.data() + r * cols; }
};

// ---------------------------------------------------------------------------
// Weight decoding

// Decodes a tensor to f32 values in element order: bf16, f32, q4cp, q8g64,
// q8g32 and fp8 through the container's host decoder, i4r by its layout (the
// stored, rotated values, without side vectors). Raises std::runtime_error
// "ref: no host decoder for dtype <n> (<name>)" for any other format.
std::vector<float> decode_tensor(const TensorInfo& t);
// The tensor as a matrix whose columns are its last dimension.
Mat load_mat(const WeightStore& store, const std::string& name);
// A small weight as doubles; raises when its element count is not n.
Vec load_vec(const WeightStore& store, const std::string& name, int64_t n);

// ---------------------------------------------------------------------------
// Shared pieces

double sigmoid(double t);
double silu(double t);
// t for t > 20, else log1p(exp(t)).
double softplus(double t);

// All rows of m times x (x.size() == m.cols).
Vec matvec(const Mat& m, const Vec& x);
// Rows [first, first + count) of m times x[0 .. m.cols).
Vec matvec_rows(const Mat& m, int64_t first, int64_t count, const double* x);

// Zero-centred RMSNorm over consecutive groups of `group` values:
// out[k] = x[k] * r * (1 + w[k mod w.size()]), r = 1 / sqrt(mean of the
// group's squares + eps). w may cover the whole row (one weight per value) or
// one group (shared by every group).
Vec rmsnorm_zc(const Vec& x, const Vec& w, int64_t group, double eps);

// Largest value, smallest index on ties (NaN never wins over a number).
int32_t argmax(const Vec& v);

// ---------------------------------------------------------------------------
// Rotary position embedding

// The inverse frequencies of the rotated pairs and the attention scale m.
struct Rope {
  std::vector<double> inv_freq;  // rope_dims / 2 values
  double mscale = 1.0;
};
// m = attention_factor when > 0; else 0.1 ln(factor) + 1 when factor > 1; else 1.
double rope_mscale(const RopeScaling& s);
// theta^(-2i/n) for factor <= 1, else the YaRN blend between g and g / factor.
Rope rope_table(double theta, int rope_dims, const RopeScaling& s);
// Rotates one head in place at position pos: pair k (k < rope_dims / 2) is
// (x[k], x[k + rope_dims / 2]); c = m cos(pos * inv[k]), s = m sin(...);
// x0' = x0 c - x1 s, x1' = x1 c + x0 s. Dims from rope_dims on are unchanged.
void rotate(double* head, int rope_dims, double pos, const Rope& rope);

// ---------------------------------------------------------------------------
// Hyper-connections

struct HcSite {
  Vec norm;    // S * H zero-centred norm weights, stream s at s * H
  Mat down;    // r x S*H
  Mat up;      // S*H x r
  Mat inject;  // S x S*H; empty for the final mixer
};
struct HcRead {
  Vec x;     // H values: the sublayer input
  Vec rhat;  // S * H normalised streams, kept for the write
};
// Rhat_s = zc(R_s; norm_s); t' = SiLU(0.25 * down Rhat); G = sigmoid(up t');
// x[j] = (1/S) sum_s G[sH + j] Rhat_s[j].
HcRead hc_read(const HcSite& site, const Vec& R, int streams, double eps);
// c = inject Rhat (S values); R_s += 2 sigmoid(c_s / 4) y.
void hc_write(const HcSite& site, const Vec& rhat, const Vec& y, Vec& R, int streams);

// ---------------------------------------------------------------------------
// Gated delta net

struct GdnWeights {
  Mat qkv, a, b, z, out;
  Vec conv;     // C channels x Kc taps, the taps of a channel consecutive
  Vec A_log;    // Hv
  Vec dt_bias;  // Hv
  Vec norm;     // Dv, applied as stored
};
struct GdnState {
  Vec S;     // Hv x Dk x Dv: S[h][i][j], i the key index, j the value index
  Vec conv;  // (Kc - 1) x C previous inputs, oldest first
};
GdnState gdn_state_zero(const ModelHparams& hp);

// Causal depthwise convolution of one new input row with SiLU:
// u[c] = SiLU(sum_j w[Kc c + j] x_{t-(Kc-1)+j}[c]), j = Kc - 1 the new input.
// Shifts `state` ((Kc - 1) x C, oldest first) by one.
Vec gdn_conv_step(const Vec& in, const Vec& w, int width, Vec& state);
// Each of `heads` heads of `dim` values: x <- x / sqrt(sum x^2 + eps) * scale.
void l2norm_heads(double* x, int heads, int dim, double scale, double eps);
// g = -exp(A_log) softplus(a + dt_bias); beta = sigmoid(b), per value head.
void gdn_gates(const Vec& a, const Vec& b, const Vec& A_log, const Vec& dt_bias, Vec& g, Vec& beta);
// One value head: S <- e^g S; e[j] = beta (v[j] - sum_i S[i][j] k[i]);
// S[i][j] += k[i] e[j]; o[j] = sum_i S[i][j] q[i] (with the updated S).
void gdn_delta_head(double* S, const double* q, const double* k, const double* v, double g, double beta, int dk,
                    int dv, double* o);
// Per head: o <- o / sqrt(mean o^2 + eps) * w * SiLU(z).
void gdn_gated_norm(double* o, const double* z, const Vec& w, int heads, int dim, double eps);
// The whole layer for one token: x (H) -> y (H), advancing the state.
Vec gdn_step(const ModelHparams& hp, const GdnWeights& w, const Vec& x, GdnState& st);

// ---------------------------------------------------------------------------
// Top-k key indexer

// Normalised (zc with q_ln, per head of `dim`) and rotated query heads, from
// the first heads * dim values of the projection.
Vec indexer_query(const double* proj, const Vec& q_ln, int heads, int dim, int rope_dims, double pos,
                  const Rope& rope, double eps);
// The key of group g from its four raw slices (4 x dim, slot j = position
// 4g + j): K = 0.25 sum_j rot_{4g+j}(zc(slice_j; k_ln)).
Vec indexer_group_key(const Vec& raw, int64_t group, const Vec& k_ln, int dim, int rope_dims, const Rope& rope,
                      double eps);
// S(g) = sum_h max(0, q_h . K_g) for every group key given.
Vec indexer_scores(const Vec& q, const std::vector<Vec>& keys, int heads, int dim);
// The selection row of a query with n_complete complete groups (scores of at
// least that many groups given): all of them when n_complete <= topk, else the
// first topk under (score descending, NaN below every number, id ascending).
// Written in ascending id order and padded with -1 to topk entries.
std::vector<int32_t> indexer_select(const Vec& scores, int64_t n_complete, int topk);
// The positions a row at position p attends, ascending, each once. Without a
// list: 0..p. With a list: the four positions of every listed group g with
// 0 <= g < (p + 1) / 4, plus the row's own group 4 floor(p / 4) .. p.
std::vector<int64_t> key_set(int64_t p, const std::vector<int32_t>* list);

// ---------------------------------------------------------------------------
// Sparse attention

// Softmax attention of Hq query heads (q: Hq x Dh) over the cached rows at
// `positions` (K and V rows of Hkv x Dh per position); query head h reads
// KV head h / (Hq / Hkv); scores scaled by 1/sqrt(Dh). Returns Hq x Dh.
Vec attend(const Vec& q, const std::vector<Vec>& K, const std::vector<Vec>& V, const std::vector<int64_t>& positions,
           int q_heads, int kv_heads, int head_dim);

struct QsaWeights {
  Mat q, k, v, o, index_proj;
  Vec q_norm, k_norm;  // Dh each, zero-centred
  Vec q_ln, k_ln;      // Di each, zero-centred
};
struct QsaState {
  std::vector<Vec> K, V;        // one row per processed position
  std::vector<Vec> group_keys;  // one per complete group
  Vec raw;                      // 4 x Di key slices of the open group, slot p mod 4
};
// What one step decided, for tests and diagnostics.
struct QsaTrace {
  std::vector<int32_t> selected;   // the indexer's selection row
  std::vector<int64_t> positions;  // the key set attended
};
QsaState qsa_state_empty(const ModelHparams& hp);
// The whole layer for one token at position pos (= the number of rows held).
Vec qsa_step(const ModelHparams& hp, const QsaWeights& w, const Rope& rope, const Vec& x, int64_t pos, QsaState& st,
             QsaTrace* trace = nullptr);

// ---------------------------------------------------------------------------
// Mixture of experts

struct Route {
  std::vector<int32_t> ids;  // k experts, slot order
  Vec weights;               // their mixing weights
};
// Experts by logit descending, ties to the smaller id, NaN last; the first k.
// w_s = e^{l_s - l_0} / sum_t e^{l_t - l_0}.
Route route(const Vec& logits, int k);

// The normalised 128-point Walsh-Hadamard transform (Sylvester order, divided
// by sqrt(128)) of every group of 128 consecutive values, in place.
void hadamard128(double* x, int64_t n);
// rotate_in(x; su) = H(su * x) and rotate_out(y; sv) = sv * H(y), per group of 128.
Vec rotate_in(const Vec& x, const Vec& su);
Vec rotate_out(const Vec& y, const Vec& sv);

struct ExpertWeights {
  Mat gate_up;  // E * 2F x H: expert e's F gate rows, then its F up rows
  Mat down;     // E * H x F
  bool i4r = false;
  Vec gu_su, gu_sv, dn_su, dn_sv;  // side vectors (i4r only): H, 2F, F, H
};
// One expert's SwiGLU MLP: down_e (SiLU(g) * u), (g, u) = gate_up_e x; for
// i4r the logical weight W x = rotate_out(W' rotate_in(x; su); sv).
Vec expert_forward(const ExpertWeights& w, int expert, int F, const Vec& x);

struct SharedExpert {
  Mat gate, up, down, gate_logit;
};
// sigmoid(gate_logit x) * down (SiLU(gate x) * up x).
Vec shared_expert(const SharedExpert& w, const Vec& x);

struct MoeWeights {
  Mat router;
  ExpertWeights experts;
  SharedExpert shared;
};
Vec moe_step(const ModelHparams& hp, const MoeWeights& w, const Vec& x, Route* route_out = nullptr);

// ---------------------------------------------------------------------------
// PLE block

struct PleHash {
  int64_t mult[3] = {0, 0, 0};
  int64_t mod[16] = {};
  int64_t off[16] = {};
};
// The table rows of the token at history index i: head j hashes
// (mult0 t0) ^ (mult1 t1), ^ (mult2 t2) for j >= 8, in wrapping signed 64-bit
// arithmetic, row = (v rem mod[j]) + off[j] (remainder truncating toward
// zero). Tokens before index 0 are pad.
std::vector<int64_t> ple_rows(const PleHash& h, const std::vector<int64_t>& history, int64_t i, int64_t pad,
                              int heads);
// The whole n-gram table as f32 rows of `width` values: fp8 (scale * E4M3,
// the scale being the f32 after the elements) or iq4nl (IQ4_NL blocks of 32).
std::vector<float> decode_ple_table(const TensorInfo& table, int width);
// The token's input: the given rows of the decoded table, row j at j * width.
Vec ple_input(const std::vector<float>& table, const std::vector<int64_t>& rows, int width);

struct PleWeights {
  Mat key;    // S*H x H
  Mat value;  // H x H
  Vec conv;   // S*H x 4 taps
  Vec norm_key, norm_query, norm_conv;  // S*H each, zero-centred
};
// The gate of one stream from its normalised key and query (H values each):
// x = k.q / sqrt(H); sigmoid(sign(x) sqrt(max(|x|, 1e-6))), +0.001 when x = 0.
double ple_gate(const double* k, const double* q, int64_t n);
// The block for the token at position pos with input e (H): adds U + C to the
// streams R and records this position's normalised gated value in u_hist
// (one S*H row per position; the convolution reads p, p - 3 and p - 6, absent
// positions count 0).
void ple_block(const PleWeights& w, const Vec& e, Vec& R, int64_t pos, std::vector<Vec>& u_hist, int streams,
               double eps);

// ---------------------------------------------------------------------------
// One decoder layer's weights

struct RefLayer {
  HcSite attn_site, mlp_site;
  bool qsa = false;
  GdnWeights gdn;
  QsaWeights att;
  MoeWeights moe;
};
// The layer under `prefix` ("layers.3", "mtp.layers.0"; no trailing dot).
RefLayer load_layer(const WeightStore& store, const ModelHparams& hp, const std::string& prefix, bool qsa);

// ---------------------------------------------------------------------------
// The whole model

class RefModel {
 public:
  // Decodes every tensor the forward reads (the store is not needed
  // afterwards). The vocabulary is the row count of lm_head.weight (hp.vocab
  // is not used). With ple_on false the PLE block is skipped.
  RefModel(const WeightStore& store, const ModelHparams& hp, bool ple_on = true);

  // Runs `token` at the next position and returns its logits.
  Vec step(int32_t token);
  // Back to position 0 with zero state.
  void reset();

  int64_t position() const { return pos_; }
  int32_t vocab() const { return int32_t(lm_head_.rows); }
  const ModelHparams& hparams() const { return hp_; }
  // Decisions of the last step: the selection and key set of each qsa layer
  // (in layer order), the route of each layer.
  const std::vector<QsaTrace>& last_qsa() const { return last_qsa_; }
  const std::vector<Route>& last_routes() const { return last_routes_; }

  // The activations of a step, kept while tracing is on (off by default).
  struct StepTrace {
    Vec emb;                                    // the token's embedding row (H)
    std::vector<Vec> attn_x, attn_y;            // per layer: attention-side input and output (H)
    std::vector<Vec> mlp_x, mlp_y;              // per layer: MoE input and output (H)
    Vec streams_after_ple;                      // the S*H streams after the PLE block
    Vec final_x;                                // the mixer's read, lm_head's input (H)
  };
  void set_trace(bool on) { tracing_ = on; }
  const StepTrace& last_trace() const { return trace_; }

  // State after the last step.
  const GdnState& gdn_state(int gdn_index) const { return gdn_.at(size_t(gdn_index)); }
  const QsaState& qsa_state(int slot) const { return qsa_.at(size_t(slot)); }
  const std::vector<int64_t>& history() const { return history_; }
  // The PLE block's normalised gated value of every position so far (what the
  // engine's 9-slot ring holds for the last nine).
  const std::vector<Vec>& ple_values() const { return ple_u_; }

 private:
  ModelHparams hp_;
  bool ple_on_;
  Rope rope_;
  Mat embed_, lm_head_;
  HcSite mixer_;
  std::vector<RefLayer> layers_;
  PleWeights ple_;
  PleHash ple_hash_;
  std::vector<float> ple_table_;

  int64_t pos_ = 0;
  std::vector<int64_t> history_;
  std::vector<Vec> ple_u_;
  std::vector<GdnState> gdn_;
  std::vector<QsaState> qsa_;
  std::vector<QsaTrace> last_qsa_;
  std::vector<Route> last_routes_;
  bool tracing_ = false;
  StepTrace trace_;
};

// The draft head ("mtp.") one token at a time, with the per-stream input
// norm and per-stream fc_hidden products: its input at position p is the
// main model's streams after p and the token at p + 1; its logits guess the
// token at p + 2.
class RefMtp {
 public:
  RefMtp(const WeightStore& store, const ModelHparams& hp);
  // One step at the head's position: `hidden` the main model's S x H streams
  // (a round's first draft), or null to chain on the head's own output streams.
  Vec step(const Vec* hidden, int32_t token);
  // Position 0, empty KV and indexer state.
  void reset();
  int64_t position() const { return pos_; }
  const Vec& streams() const { return mR_; }

 private:
  ModelHparams hp_;
  Rope rope_;
  Mat embed_, lm_head_, fc_embedding_, fc_hidden_;
  Vec norm_e_, norm_h_;
  RefLayer layer_;
  HcSite mixer_;
  int64_t pos_ = 0;
  QsaState state_;
  Vec mR_;
};

}  // namespace tolvex::ref

// RefModel: the decode step of the whole model from the pieces of ref_layers.cpp.
#include "ref_model.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "weights/formats.h"

namespace tolvex::ref {

namespace {

void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("ref: " + what);
}

// Loads a matrix and insists on the exact shape, so a mismatch between weights and hyperparameters
// stops at load time with the tensor's name and not later in a product.
Mat mat(const WeightStore& store, const std::string& name, int64_t rows, int64_t cols) {
  Mat m = load_mat(store, name);
  need(m.rows == rows && m.cols == cols, name + " is " + std::to_string(m.rows) + " x " + std::to_string(m.cols) +
                                             ", the shape asks for " + std::to_string(rows) + " x " +
                                             std::to_string(cols));
  return m;
}

// Loads the weights of one hyper-connection. The inject matrix is needed only where hc_write
// follows; the final mixers are only read from, so they pass false.
HcSite hc_site(const WeightStore& store, const ModelHparams& hp, const std::string& p, bool inject) {
  const int64_t R = hp.hc_row();
  HcSite s;
  s.norm = load_vec(store, p + ".hc_norm.weight", R);
  s.down = mat(store, p + ".input_mix_weight_down.weight", hp.hc_rank, R);
  s.up = mat(store, p + ".input_mix_weight_up.weight", R, hp.hc_rank);
  if (inject) s.inject = mat(store, p + ".block_inject_weight.weight", hp.hc_streams, R);
  return s;
}

// The side vector of a v2 tensor: "<base>.suh" (or the shared "<prefix>.su")
// and "<base>.svh", base being the name without ".weight".
Vec side_vector(const WeightStore& store, const std::string& name, const char* kind, uint64_t n) {
  std::string base = name;
  const std::string suffix = ".weight";
  // The length test comes first because the subtraction in the compare would wrap around for a
  // name shorter than the suffix.
  if (base.size() > 7 && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  // For "x.down_proj.weight" and kind "su" this gives "x.down_proj.suh".
  std::string side = base + "." + kind + "h";
  if (!store.tensors.count(side) && std::strcmp(kind, "su") == 0) {
    const auto dot = base.rfind('.');
    // Only "su" has a fallback, the vector shared under the parent prefix: "x.down_proj" then
    // leads to "x.su". An "sv" vector must exist under the tensor's own name.
    if (dot != std::string::npos) side = base.substr(0, dot) + ".su";
  }
  need(store.tensors.count(side) != 0, "missing side vector of " + name);
  const std::vector<float> f = sidecar_f32(store.tensor(side), n);
  return Vec(f.begin(), f.end());
}

// Loads both matrices with all experts stacked as rows, in the order expert_forward computes its
// row offsets from.
ExpertWeights experts(const WeightStore& store, const ModelHparams& hp, const std::string& p) {
  const int64_t E = hp.n_experts, H = hp.hidden, F = hp.expert_width;
  const std::string gu = p + ".mlp.experts.gate_up_proj.weight", dn = p + ".mlp.experts.down_proj.weight";
  ExpertWeights w;
  w.gate_up = mat(store, gu, E * 2 * F, H);
  w.down = mat(store, dn, E * H, F);
  // The type of gate_up decides for the whole layer, since expert_forward has a single flag for
  // both matrices.
  w.i4r = store.tensor(gu).dtype == kDtypeI4r;
  if (w.i4r) {
    // A layer with rotated gate_up weights needs rotated down weights too:
    // the down input is rotated with the down tensor's own side vector.
    if (store.tensor(dn).dtype != kDtypeI4r) throw std::runtime_error("moe_b_v2: unexpected i4r expert shapes");
    // The "su" lengths match a matrix's input and the "sv" lengths its output for one expert. The
    // vectors have no expert dimension, so all experts of the layer share them.
    w.gu_su = side_vector(store, gu, "su", uint64_t(H));
    w.gu_sv = side_vector(store, gu, "sv", uint64_t(2 * F));
    w.dn_su = side_vector(store, dn, "su", uint64_t(F));
    w.dn_sv = side_vector(store, dn, "sv", uint64_t(H));
  } else {
    // The opposite mix is refused too, because without the flag no rotation would be applied
    // around the down product.
    need(store.tensor(dn).dtype != kDtypeI4r, dn + ": rotated down weights under plain gate_up weights");
  }
  return w;
}

void read_i64(const WeightStore& store, const std::string& name, int64_t* out, int n) {
  const TensorInfo& t = store.tensor(name);
  // Only a minimum size is required, and the bytes are copied as they are without looking at the
  // dtype.
  need(t.nbytes >= uint64_t(8 * n), name + ": fewer than " + std::to_string(n) + " int64 values");
  std::memcpy(out, t.data, size_t(8 * n));
}

}  // namespace

// Fills either the attention weights or the gated delta net weights, depending on qsa; the other
// set stays as constructed, so L.qsa must be consulted before using one. The prefix p lets the
// main layers and the extra head share this loader.
RefLayer load_layer(const WeightStore& store, const ModelHparams& hp, const std::string& p, bool qsa) {
  const int64_t H = hp.hidden;
  RefLayer L;
  L.qsa = qsa;
  L.attn_site = hc_site(store, hp, p + ".attn_hyper_connection", true);
  L.mlp_site = hc_site(store, hp, p + ".mlp_hyper_connection", true);
  if (L.qsa) {
    const int64_t Dh = hp.qsa_head_dim, Di = hp.index_dim;
    QsaWeights& a = L.att;
    a.q = mat(store, p + ".self_attn.q_proj.weight", hp.qsa_q_rows(), H);
    a.k = mat(store, p + ".self_attn.k_proj.weight", hp.qsa_kv_width(), H);
    a.v = mat(store, p + ".self_attn.v_proj.weight", hp.qsa_kv_width(), H);
    a.o = mat(store, p + ".self_attn.o_proj.weight", H, hp.qsa_attn_width());
    a.q_norm = load_vec(store, p + ".self_attn.q_norm.weight", Dh);
    a.k_norm = load_vec(store, p + ".self_attn.k_norm.weight", Dh);
    a.index_proj = mat(store, p + ".self_attn.indexer.index_qk_proj.weight", hp.index_rows(), H);
    a.q_ln = load_vec(store, p + ".self_attn.indexer.q_layernorm.weight", Di);
    a.k_ln = load_vec(store, p + ".self_attn.indexer.k_layernorm.weight", Di);
  } else {
    const int64_t C = hp.gdn_conv_channels(), Hv = hp.gdn_value_heads;
    GdnWeights& g = L.gdn;
    g.qkv = mat(store, p + ".linear_attn.in_proj_qkv.weight", C, H);
    g.a = mat(store, p + ".linear_attn.in_proj_a.weight", Hv, H);
    g.b = mat(store, p + ".linear_attn.in_proj_b.weight", Hv, H);
    g.z = mat(store, p + ".linear_attn.in_proj_z.weight", hp.gdn_z(), H);
    g.out = mat(store, p + ".linear_attn.out_proj.weight", H, hp.gdn_z());
    // Flat order is channel by channel with the filter taps running fastest, as gdn_conv_step
    // indexes it.
    g.conv = load_vec(store, p + ".linear_attn.conv1d.weight", C * hp.gdn_conv_width);
    g.A_log = load_vec(store, p + ".linear_attn.A_log", Hv);
    g.dt_bias = load_vec(store, p + ".linear_attn.dt_bias", Hv);
    g.norm = load_vec(store, p + ".linear_attn.norm.weight", hp.gdn_value_dim);
  }
  const int64_t F = hp.expert_width;
  L.moe.router = mat(store, p + ".mlp.gate.weight", hp.n_experts, H);
  L.moe.experts = experts(store, hp, p);
  L.moe.shared.gate = mat(store, p + ".mlp.shared_expert.gate_proj.weight", F, H);
  L.moe.shared.up = mat(store, p + ".mlp.shared_expert.up_proj.weight", F, H);
  L.moe.shared.down = mat(store, p + ".mlp.shared_expert.down_proj.weight", H, F);
  L.moe.shared.gate_logit = mat(store, p + ".mlp.shared_expert_gate.weight", 1, H);
  return L;
}

RefModel::RefModel(const WeightStore& store, const ModelHparams& hp, bool ple_on) : hp_(hp), ple_on_(ple_on) {
  // step finds the attention state of layer l at l / 4, so layers are counted in blocks of four.
  need(hp.n_layers >= 4 && hp.n_layers % 4 == 0, "the layer count must be a positive multiple of 4");
  // attend and gdn_step map heads by integer division, which covers the heads evenly only if the
  // ratios are whole.
  need(hp.qsa_heads % hp.qsa_kv_heads == 0 && hp.gdn_value_heads % hp.gdn_key_heads == 0, "head ratios");
  // rotate works on pairs, hence the even count, and it must stay inside both the attention heads
  // and the indexer heads.
  need(hp.rope_dims % 2 == 0 && hp.rope_dims <= hp.qsa_head_dim && hp.rope_dims <= hp.index_dim, "rotary dims");
  const int64_t H = hp.hidden, R = hp.hc_row();
  rope_ = rope_table(hp.rope_theta, hp.rope_dims, hp.rope);

  // The row count is taken from the tensor, and step uses it as the limit for token ids.
  embed_ = load_mat(store, "embed_tokens.weight");
  need(embed_.cols == H, "embed_tokens.weight needs " + std::to_string(H) + " columns");
  lm_head_ = load_mat(store, "lm_head.weight");
  need(lm_head_.cols == H, "lm_head.weight needs " + std::to_string(H) + " columns");
  mixer_ = hc_site(store, hp, "hyper_connection_mixer", false);

  // The PLE weights are loaded only when the block is switched on, so a store without them works
  // otherwise.
  if (ple_on_) {
    const std::string p = "layers.1.ple.";
    ple_.key = mat(store, p + "key_proj.weight", R, H);
    ple_.value = mat(store, p + "value_proj.weight", H, H);
    ple_.conv = load_vec(store, p + "conv1d.weight", 4 * R);
    ple_.norm_key = load_vec(store, p + "norm_key.weight", R);
    ple_.norm_query = load_vec(store, p + "norm_query.weight", R);
    ple_.norm_conv = load_vec(store, p + "norm_conv.weight", R);
    read_i64(store, p + "ple_embedding.layer_multipliers", ple_hash_.mult, 3);
    read_i64(store, p + "ple_embedding.ngram_heads_vocab_sizes", ple_hash_.mod, 16);
    read_i64(store, p + "ple_embedding.ngram_heads_offsets", ple_hash_.off, 16);
    // ple_rows reads one modulus and offset per head, and 16 of each were loaded above.
    need(hp.ple_heads >= 1 && hp.ple_heads <= 16 && H % hp.ple_heads == 0, "PLE heads");
    ple_table_ = decode_ple_table(store.tensor(p + "ngram_embedding.weight"), hp.ple_width());
  }

  for (int l = 0; l < hp.n_layers; ++l)
    layers_.push_back(load_layer(store, hp, "layers." + std::to_string(l), hp.is_qsa(l)));
  // Creates the per-layer states, which step indexes without creating them itself.
  reset();
}

// Returns to position 0 with empty caches and keeps the weights. Everything that depends on
// earlier tokens has to be cleared together, since qsa_step and ple_block compare their history
// lengths with the position.
void RefModel::reset() {
  pos_ = 0;
  history_.clear();
  ple_u_.clear();
  gdn_.assign(size_t(hp_.n_gdn()), gdn_state_zero(hp_));
  qsa_.assign(size_t(hp_.n_qsa()), qsa_state_empty(hp_));
  last_qsa_.clear();
  last_routes_.clear();
  trace_ = StepTrace{};
}

// Feeds one token at the current position and returns its logits. Each layer runs two rounds of
// read, block and write on the streams, first attention or gated delta net, then experts.
Vec RefModel::step(int32_t token) {
  // Checked before anything is stored, so a rejected token leaves the model unchanged.
  need(token >= 0 && token < embed_.rows, "token " + std::to_string(token) + " has no embedding row");
  const int S = hp_.hc_streams;
  const int64_t H = hp_.hidden;
  const double eps = double(hp_.norm_eps);
  // ple_rows reads the entry at pos_, so the token must be recorded before the layers run.
  history_.push_back(token);
  // Sized up front because the layers write their traces through pointers into these vectors.
  last_qsa_.assign(size_t(hp_.n_qsa()), QsaTrace{});
  last_routes_.assign(size_t(hp_.n_layers), Route{});

  // The embedding row becomes every stream.
  Vec R(size_t(S * H));
  for (int s = 0; s < S; ++s)
    for (int64_t j = 0; j < H; ++j) R[size_t(s * H + j)] = double(embed_.row(token)[j]);
  if (tracing_) {
    trace_ = StepTrace{};
    trace_.emb.assign(R.begin(), R.begin() + H);
  }

  for (int l = 0; l < hp_.n_layers; ++l) {
    RefLayer& L = layers_[size_t(l)];
    HcRead rd = hc_read(L.attn_site, R, S, eps);
    // With 8 layers, layer 7 uses attention state 1. The gated delta net layers have their own
    // numbering through gdn_index.
    const Vec y = L.qsa ? qsa_step(hp_, L.att, rope_, rd.x, pos_, qsa_[size_t(l / 4)], &last_qsa_[size_t(l / 4)])
                        : gdn_step(hp_, L.gdn, rd.x, gdn_[size_t(hp_.gdn_index(l))]);
    hc_write(L.attn_site, rd.rhat, y, R, S);
    if (tracing_) {
      trace_.attn_x.push_back(rd.x);
      trace_.attn_y.push_back(y);
    }

    // The second read comes after the first write, so the experts see the streams with the
    // attention output included.
    rd = hc_read(L.mlp_site, R, S, eps);
    const Vec m = moe_step(hp_, L.moe, rd.x, &last_routes_[size_t(l)]);
    hc_write(L.mlp_site, rd.rhat, m, R, S);
    if (tracing_) {
      trace_.mlp_x.push_back(rd.x);
      trace_.mlp_y.push_back(m);
    }

    // Runs once per token, after layer 0 is complete and before layer 1 reads the streams.
    if (l == 0 && ple_on_) {
      const auto rows = ple_rows(ple_hash_, history_, pos_, hp_.pad_token, hp_.ple_heads);
      ple_block(ple_, ple_input(ple_table_, rows, hp_.ple_width()), R, pos_, ple_u_, S, eps);
      if (tracing_) trace_.streams_after_ple = R;
    }
  }

  const HcRead tail = hc_read(mixer_, R, S, eps);
  if (tracing_) trace_.final_x = tail.x;
  // Advanced last, because every layer of this step must see the same position.
  ++pos_;
  return matvec(lm_head_, tail.x);
}

// Loads the embedding and output matrices under the same names as RefModel, and one attention
// layer with its own mixer. Its position and cache are separate from the main model's.
RefMtp::RefMtp(const WeightStore& store, const ModelHparams& hp) : hp_(hp) {
  const int64_t H = hp.hidden, R = hp.hc_row();
  rope_ = rope_table(hp.rope_theta, hp.rope_dims, hp.rope);
  embed_ = load_mat(store, "embed_tokens.weight");
  lm_head_ = load_mat(store, "lm_head.weight");
  fc_embedding_ = mat(store, "mtp.fc_embedding.weight", H, H);
  fc_hidden_ = mat(store, "mtp.fc_hidden.weight", H, H);
  norm_e_ = load_vec(store, "mtp.pre_fc_norm_embedding.weight", H);
  norm_h_ = load_vec(store, "mtp.pre_fc_norm_hidden.weight", R);
  layer_ = load_layer(store, hp, "mtp.layers.0", true);
  mixer_ = hc_site(store, hp, "mtp.hyper_connection_mixer", false);
  reset();
}

void RefMtp::reset() {
  pos_ = 0;
  state_ = qsa_state_empty(hp_);
  // Zero streams are what a first step without a hidden input would start from.
  mR_.assign(size_t(hp_.hc_row()), 0.0);
}

// Runs the head for one token. A null hidden means the streams left by the previous step are used,
// which lets the head continue from its own output; otherwise the caller supplies all S * H
// values.
Vec RefMtp::step(const Vec* hidden, int32_t token) {
  need(token >= 0 && token < embed_.rows, "token " + std::to_string(token) + " has no embedding row");
  const int S = hp_.hc_streams;
  const int64_t H = hp_.hidden;
  const double eps = double(hp_.norm_eps);
  // A copy, so mR_ can be replaced at the end without affecting this step's input.
  const Vec in = hidden ? *hidden : mR_;
  need(int64_t(in.size()) == S * H, "the head's input needs S x hidden values");
  Vec e(static_cast<size_t>(H), 0.0);
  for (int64_t j = 0; j < H; ++j) e[size_t(j)] = double(embed_.row(token)[j]);
  const Vec eo = matvec(fc_embedding_, rmsnorm_zc(e, norm_e_, H, eps));
  // Each stream normalised with its own slice of the weight, then its own
  // fc_hidden product plus the embedding's.
  const Vec rhat = rmsnorm_zc(in, norm_h_, H, eps);
  Vec R(size_t(S * H));
  for (int s = 0; s < S; ++s) {
    // One H x H matrix serves all streams; the offset s * H selects the stream. The embedding part
    // eo is the same for each.
    const Vec h = matvec_rows(fc_hidden_, 0, H, rhat.data() + s * H);
    for (int64_t j = 0; j < H; ++j) R[size_t(s * H + j)] = h[size_t(j)] + eo[size_t(j)];
  }
  HcRead rd = hc_read(layer_.attn_site, R, S, eps);
  const Vec y = qsa_step(hp_, layer_.att, rope_, rd.x, pos_, state_);
  hc_write(layer_.attn_site, rd.rhat, y, R, S);
  rd = hc_read(layer_.mlp_site, R, S, eps);
  const Vec m = moe_step(hp_, layer_.moe, rd.x);
  hc_write(layer_.mlp_site, rd.rhat, m, R, S);
  const HcRead tail = hc_read(mixer_, R, S, eps);
  // Keeps the streams after the last write but before the mixer reduces them to one vector,
  // because the next step needs the full S * H layout.
  mR_ = R;
  ++pos_;
  return matvec(lm_head_, tail.x);
}

}  // namespace tolvex::ref

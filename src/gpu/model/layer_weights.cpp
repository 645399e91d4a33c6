/*
 * Fills one layer's weight record in two passes. The bind pass looks up the tensors under a name
 * prefix and returns the record by value. The upload pass then takes that record, reads its prefix
 * and attention kind to choose tensors and table slices, and stores the slice addresses back in
 * it, so it has to run second. Until then the pointers into the f32 tables stay null.
 */
#include "model/layer_weights.h"

#include "weights/bind.h"
#include "weights/container.h"
#include "weights/globals.h"

namespace tolvex {

// Probes a single tensor for the whole store: it has to be listed and its name has to have an
// arena entry. A store that lacks it counts as not uploaded.
bool weights_uploaded(const WeightStore& store) {
  const auto it = store.tensors.find("lm_head.weight");
  return it != store.tensors.end() && arena_map().count(it->second.name) != 0;
}

std::string layer_prefix(int layer) { return "layers." + std::to_string(layer) + "."; }

LayerWeights bind_layer_weights(const LayerBindCtx& c, const std::string& prefix, int layer, bool qsa, int slot) {
  const WeightStore& store = *c.store;
  const ModelHparams& hp = *c.hp;
  auto view = [&](const std::string& name) {
    WeightView v;
    bind_weight(v, store.tensor(name));
    return v;
  };
  LayerWeights w;
  w.layer = layer;
  w.qsa = qsa;
  w.slot = slot;
  w.prefix = prefix;
  w.attn_site = prefix + "attn_hyper_connection";
  w.mlp_site = prefix + "mlp_hyper_connection";
  // Stops with names, kind and slot set, all views empty and all weight pointers null. The two
  // norm callbacks are not called on this path, so they may be unset.
  if (!c.bind_views) return w;
  w.attn_hc = hc_site_bind(store, hp, w.attn_site, c.hc_norm(w.attn_site), true);
  w.mlp_hc = hc_site_bind(store, hp, w.mlp_site, c.hc_norm(w.mlp_site), true);
  if (qsa) {
    const std::string a = prefix + "self_attn.";
    w.attn.q_proj = view(a + "q_proj.weight");
    w.attn.k_proj = view(a + "k_proj.weight");
    w.attn.v_proj = view(a + "v_proj.weight");
    w.attn.o_proj = view(a + "o_proj.weight");
    w.attn.q_norm = c.norm(a + "q_norm.weight");
    w.attn.k_norm = c.norm(a + "k_norm.weight");
    // With dense attention the name is not even looked up, so a store without indexer tensors
    // still binds.
    if (!c.dense_attention) w.attn.index_qk_proj = view(a + "indexer.index_qk_proj.weight");
  } else {
    const std::string g = prefix + "linear_attn.";
    w.gdn.qkv = view(g + "in_proj_qkv.weight");
    w.gdn.a = view(g + "in_proj_a.weight");
    w.gdn.b = view(g + "in_proj_b.weight");
    w.gdn.z = view(g + "in_proj_z.weight");
    w.gdn.out = view(g + "out_proj.weight");
  }
  const std::string m = prefix + "mlp.";
  w.moe.router = view(m + "gate.weight");
  w.moe.gate_up = view(m + "experts.gate_up_proj.weight");
  w.moe.down = view(m + "experts.down_proj.weight");
  w.moe.shared_gate_proj = view(m + "shared_expert.gate_proj.weight");
  w.moe.shared_up_proj = view(m + "shared_expert.up_proj.weight");
  w.moe.shared_down_proj = view(m + "shared_expert.down_proj.weight");
  w.moe.shared_gate = view(m + "shared_expert_gate.weight");
  return w;
}

void upload_layer_tables(SmallUploader& up, const ModelHparams& hp, const LayerTables& t, bool dense_attention,
                         int64_t index, LayerWeights& w) {
  const uint64_t g = uint64_t(index);
  if (!w.qsa) {
    const uint64_t C = uint64_t(hp.gdn_conv_channels()), Kc = uint64_t(hp.gdn_conv_width);
    const uint64_t Hv = uint64_t(hp.gdn_value_heads), Dv = uint64_t(hp.gdn_value_dim);
    const std::string p = w.prefix + "linear_attn.";
    // Slice g starts g times the slice length into its table: with Hv = 8, index 2 begins at float
    // 16. Distinct indexes therefore never overlap.
    w.gdn.conv_w = t.convw + g * C * Kc;
    w.gdn.A_log = t.Alog + g * Hv;
    w.gdn.dt_bias = t.dtbias + g * Hv;
    w.gdn.norm = t.gdnnorm + g * Dv;
    // The record keeps const pointers for its readers; the cast restores write access to the
    // caller's writable table for this upload.
    upload_f32(up, p + "conv1d.weight", const_cast<float*>(w.gdn.conv_w), C * Kc, nullptr);
    upload_f32(up, p + "A_log", const_cast<float*>(w.gdn.A_log), Hv, nullptr);
    upload_f32(up, p + "dt_bias", const_cast<float*>(w.gdn.dt_bias), Hv, nullptr);
    upload_f32(up, p + "norm.weight", const_cast<float*>(w.gdn.norm), Dv, nullptr);
    return;
  }
  if (dense_attention) return;
  const uint64_t Di = uint64_t(hp.index_dim), Iw = uint64_t(hp.index_rows()) * uint64_t(hp.hidden);
  const std::string p = w.prefix + "self_attn.indexer.";
  // Each slot holds its query norm, then its key norm. With Di = 128, slot 3 starts at float 768
  // and its key norm at 896.
  float* qn = t.inorm + g * 2 * Di;
  w.attn.index_q_norm = qn;
  w.attn.index_k_norm = qn + Di;
  upload_f32(up, p + "q_layernorm.weight", qn, Di, nullptr);
  upload_f32(up, p + "k_layernorm.weight", qn + Di, Di, nullptr);
  if (t.iw) {
    float* iw = t.iw + g * Iw;
    w.attn.index_w_f32 = iw;
    upload_f32(up, p + "index_qk_proj.weight", iw, Iw, nullptr);
  }
}

}  // namespace tolvex

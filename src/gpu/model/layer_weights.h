// Every weight of one decoder layer bound once, at construction, from the
// layer's name prefix ("layers.N." or the draft head's "mtp.layers.0."): the
// two hyper-connection sites, the sparse-attention or gated-delta-net
// projections with their f32 small-weight slices, and the MoE with its shared
// expert. The sublayer adapters take the record, so no weight name is formed
// after construction and the draft head runs the same layer code as the
// decoder layers.
//
// Views hold device addresses only (arena pieces and small-weight copies that
// never move), so a record stays valid for the model's life and decode graphs
// may keep what it points to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/hc.h"
#include "model/small_weights.h"
#include "weights/weight_view.h"

namespace tolvex {

class WeightStore;

// A sparse-attention layer: projections, head norms, the indexer.
struct QsaLayerBinding {
  WeightView q_proj, k_proj, v_proj, o_proj;
  const float* q_norm = nullptr;  // f32 copies of the head-dimension norms
  const float* k_norm = nullptr;
  WeightView index_qk_proj;       // empty with dense attention
  const float* index_q_norm = nullptr;  // f32 indexer norms (index_dim values each)
  const float* index_k_norm = nullptr;
  const float* index_w_f32 = nullptr;   // f32 indexer projection (the f32 indexer route), else null
};

// A gated-delta-net layer: projections and its slices of the f32 tables.
struct GdnLayerBinding {
  WeightView qkv, a, b, z, out;
  const float* conv_w = nullptr;
  const float* A_log = nullptr;
  const float* dt_bias = nullptr;
  const float* norm = nullptr;
};

// The MoE MLP and its gated shared expert.
struct MoeLayerBinding {
  WeightView router, gate_up, down;
  WeightView shared_gate_proj, shared_up_proj, shared_down_proj, shared_gate;
};

struct LayerWeights {
  int layer = 0;            // decoder layer index (0 for the draft head)
  bool qsa = false;         // sparse attention, else gated delta net
  int slot = 0;             // attention slot (KV section) or gdn state index
  // The draft head's layer: its indexer open-group rows are the sequence's
  // `d_miraw` and its position word `d_mpos` (the decoder layers use their
  // slice of `d_iraw` and `d_pos`).
  bool draft_head = false;
  std::string prefix;       // "layers.N." or "mtp.layers.0."
  std::string attn_site;    // "<prefix>attn_hyper_connection": the site's name, also its key in the row state
  std::string mlp_site;
  HcSite attn_hc, mlp_hc;   // both bound with their inject weight
  QsaLayerBinding attn;
  GdnLayerBinding gdn;
  MoeLayerBinding moe;
};

// What binding needs besides the store: the f32 copies of norms, made once
// per name by the model's small-weight cache.
struct LayerBindCtx {
  const WeightStore* store = nullptr;
  const ModelHparams* hp = nullptr;
  bool dense_attention = false;  // no indexer
  bool bind_views = true;        // false: the store was never uploaded; names and kinds only
  // f32 copy of a site's hc_norm (S x hidden floats), by site name.
  std::function<const float*(const std::string& site)> hc_norm;
  // f32 copy of a head-dimension norm weight, by tensor name.
  std::function<const float*(const std::string& name)> norm;
};

// Binds the layer at `prefix` ("layers.3.", "mtp.layers.0."). `qsa` chooses
// the attention kind, `slot` is the attention slot (KV section) or the gdn
// state index. The f32 table slices are filled by upload_layer_tables. Raises
// "tensor not found: <name>" or the hyper-connection shape error for a missing
// or misshapen weight.
LayerWeights bind_layer_weights(const LayerBindCtx& c, const std::string& prefix, int layer, bool qsa, int slot);

// The model's f32 tables of small layer weights: gdn convolution taps, A_log,
// dt_bias and norm per gdn layer; indexer norms (two index_dim rows) and, with
// the f32 indexer route, the indexer projection per attention slot.
struct LayerTables {
  float* convw = nullptr;
  float* Alog = nullptr;
  float* dtbias = nullptr;
  float* gdnnorm = nullptr;
  float* inorm = nullptr;
  float* iw = nullptr;  // null unless the f32 indexer route
};

// Uploads the layer's small weights as f32 into its slice `index` of the
// tables (the gdn state index, or the attention slot; the draft head passes
// its own one-slot tables and 0) and points the record at them.
void upload_layer_tables(SmallUploader& up, const ModelHparams& hp, const LayerTables& t, bool dense_attention,
                         int64_t index, LayerWeights& w);

// Whether the store's weights were uploaded (bound views need their device
// copies).
bool weights_uploaded(const WeightStore& store);

// "layers.N." for decoder layer N.
std::string layer_prefix(int layer);

}  // namespace tolvex

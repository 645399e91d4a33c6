// The model's one-token attention sublayers: the layer's weights bound by name
// on every call (inside the decode graphs the binding is fixed at capture),
// the model's work rows, this layer's state slices and device words.
#include <string>

#include "attention/gdn.h"
#include "attention/model_weights.h"
#include "attention/qsa.h"
#include "model/gpu_model.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

void GpuModel::qsa_decode(int layer, int slot, const float* x, float* y) {
  QsaDecodeArgs a;
  a.ctx = this;
  a.hp = hp;
  a.q_proj = bound_weight(*store, "layers.%d.self_attn.q_proj.weight", layer);
  a.k_proj = bound_weight(*store, "layers.%d.self_attn.k_proj.weight", layer);
  a.v_proj = bound_weight(*store, "layers.%d.self_attn.v_proj.weight", layer);
  a.o_proj = bound_weight(*store, "layers.%d.self_attn.o_proj.weight", layer);
  a.q_norm = norm_dev(layer_name("layers.%d.self_attn.q_norm.weight", layer));
  a.k_norm = norm_dev(layer_name("layers.%d.self_attn.k_norm.weight", layer));
  a.dense = sw.qsa_dense;
  a.kv_bf16 = !sw.kv_f32;
  a.index_oldsel = sw.index_oldsel;
  if (!a.dense) {
    a.index_qk_proj = bound_weight(*store, "layers.%d.self_attn.indexer.index_qk_proj.weight", layer);
    const int64_t Di = hp.index_dim;
    a.index_q_norm = d_inorm + int64_t(slot) * 2 * Di;
    a.index_k_norm = a.index_q_norm + Di;
    a.d_iproj = ws.d_iproj;
    a.d_iq = ws.d_iq;
    a.d_iraw = seq.d_iraw + int64_t(slot) * 4 * Di;
    a.d_iscores = ws.d_iscores;
    a.d_iselected = ws.d_iselected;
    a.index_groups = groups_per_seq;
  }
  a.x = x;
  a.y = y;
  a.d_qg = d_qg;
  a.d_qs = d_qs;
  a.d_gs = d_gs;
  a.d_kb = d_kb;
  a.d_vb = d_vb;
  a.d_attn = d_attn;
  a.d_pacc = d_pacc;
  a.d_pml = d_pml;
  const QsaKvSection kv_slot = qsa_kv_section(kv_layout, slot, a.kv_bf16);
  a.kc = kv_slot.k;
  a.vc = kv_slot.v;
  a.vt = kv_slot.vt;
  a.d_ik = kv_slot.ik;
  a.d_ikh = kv_slot.ikh;
  a.d_pos = seq.d_pos;
  a.d_rdelta = seq.d_rdelta;
  a.rope_tab = d_rope_tab;
  a.d_ptab = kv_paged ? seq.d_ptab : nullptr;
  qsa_decode_layer(a);
}

void GpuModel::gdn_decode(int layer, int index, const float* x, float* y) {
  GdnDecodeArgs a;
  a.ctx = this;
  a.dims = gdn_dims(hp);
  a.w = gdn_layer_weights(*this, a.dims, layer, index);
  const int64_t g = index;
  a.S = seq.d_S + g * a.dims.state_floats();
  a.convst = seq.d_convst + g * a.dims.conv_state_floats();
  a.qkv = d_qkv;
  a.g = d_g48;
  a.beta = d_beta48;
  a.z = d_z;
  a.x = x;
  a.y = y;
  gdn_decode_layer(a);
}

}  // namespace tolvex

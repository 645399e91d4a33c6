// The model's one-token attention sublayers: the layer's weights from its
// record (bound at construction), the model's work rows, this layer's state
// slices and device words.
#include <string>

#include "attention/gdn.h"
#include "attention/model_weights.h"
#include "attention/qsa.h"
#include "model/gpu_model.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

// Only gathers pointers and switches, then passes them to qsa_decode_layer; decoder layers and the
// draft head share this path and differ only in the open group and position word chosen below.
void GpuModel::qsa_decode(const LayerWeights& L, const float* x, float* y) {
  const int slot = L.slot;
  QsaDecodeArgs a;
  a.ctx = this;
  a.hp = hp;
  a.q_proj = L.attn.q_proj;
  a.k_proj = L.attn.k_proj;
  a.v_proj = L.attn.v_proj;
  a.o_proj = L.attn.o_proj;
  a.q_norm = L.attn.q_norm;
  a.k_norm = L.attn.k_norm;
  a.dense = sw.qsa_dense;
  a.kv_bf16 = !sw.kv_f32;
  a.index_oldsel = sw.index_oldsel;
  // In the dense case the indexer fields keep their null and zero defaults.
  if (!a.dense) {
    a.index_qk_proj = L.attn.index_qk_proj;
    const int64_t Di = hp.index_dim;
    a.index_q_norm = L.attn.index_q_norm;
    a.index_k_norm = L.attn.index_k_norm;
    a.d_iproj = ws.d_iproj;
    a.d_iq = ws.d_iq;
    // Each decoder slot owns 4 x Di floats here: with Di = 128, slot 3 starts at float 1536. The
    // draft head has its own group and takes no slot offset.
    a.d_iraw = L.draft_head ? seq.d_miraw : seq.d_iraw + int64_t(slot) * 4 * Di;
    a.d_iscores = ws.d_iscores;
    a.d_iselected = ws.d_iselected;
    a.index_groups = groups_per_seq;
  }
  a.x = x;
  a.y = y;
  a.d_qg = dec.d_qg;
  a.d_qs = dec.d_qs;
  a.d_gs = dec.d_gs;
  a.d_kb = dec.d_kb;
  a.d_vb = dec.d_vb;
  a.d_attn = dec.d_attn;
  a.d_pacc = dec.d_pacc;
  a.d_pml = dec.d_pml;
  // Uses the kv_bf16 flag set above, so the section's element type and the layer's route cannot
  // disagree.
  const QsaKvSection kv_slot = qsa_kv_section(kv_layout, slot, a.kv_bf16);
  a.kc = kv_slot.k;
  a.vc = kv_slot.v;
  a.vt = kv_slot.vt;
  a.d_ik = kv_slot.ik;
  a.d_ikh = kv_slot.ikh;
  a.d_pos = L.draft_head ? seq.d_mpos : seq.d_pos;
  a.d_rdelta = seq.d_rdelta;
  a.rope_tab = tabs.d_rope_tab;
  a.d_ptab = kv_paged ? seq.d_ptab : nullptr;
  qsa_decode_layer(a);
}

void GpuModel::gdn_decode(const LayerWeights& L, const float* x, float* y) {
  GdnDecodeArgs a;
  a.ctx = this;
  a.dims = gdn_dims(hp);
  a.w = gdn_layer_weights(L);
  const int64_t g = L.slot;
  // Both states use the same slot g but different per-layer sizes, so each offset needs its own
  // stride.
  a.S = seq.d_S + g * a.dims.state_floats();
  a.convst = seq.d_convst + g * a.dims.conv_state_floats();
  a.qkv = dec.d_qkv;
  a.g = dec.d_g48;
  a.beta = dec.d_beta48;
  a.z = dec.d_z;
  a.x = x;
  a.y = y;
  gdn_decode_layer(a);
}

}  // namespace tolvex

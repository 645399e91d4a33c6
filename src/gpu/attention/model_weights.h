// What the model's attention adapters share: a gdn layer's bound projections
// and its slices of the model's f32 small weights.
#pragma once

#include "attention/gdn.h"
#include "model/gpu_model.h"
#include "weights/bind.h"

namespace tolvex {

inline GdnLayerWeights gdn_layer_weights(const GpuModel& m, const GdnDims& d, int layer, int index) {
  GdnLayerWeights w;
  w.qkv = bound_weight(*m.store, "layers.%d.linear_attn.in_proj_qkv.weight", layer);
  w.a = bound_weight(*m.store, "layers.%d.linear_attn.in_proj_a.weight", layer);
  w.b = bound_weight(*m.store, "layers.%d.linear_attn.in_proj_b.weight", layer);
  w.z = bound_weight(*m.store, "layers.%d.linear_attn.in_proj_z.weight", layer);
  w.out = bound_weight(*m.store, "layers.%d.linear_attn.out_proj.weight", layer);
  const int64_t g = index;
  w.conv_w = m.d_convw + g * d.channels() * d.conv_width;
  w.A_log = m.d_Alog + g * d.value_heads;
  w.dt_bias = m.d_dtbias + g * d.value_heads;
  w.norm = m.d_gdnnorm + g * d.value_dim;
  return w;
}

}  // namespace tolvex

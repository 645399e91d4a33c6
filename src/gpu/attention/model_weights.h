// What the model's attention adapters share: a gdn layer's weights from the
// layer record as the gdn layer functions take them.
#pragma once

#include "attention/gdn.h"
#include "model/layer_weights.h"

namespace tolvex {

inline GdnLayerWeights gdn_layer_weights(const LayerWeights& L) {
  GdnLayerWeights w;
  w.qkv = L.gdn.qkv;
  w.a = L.gdn.a;
  w.b = L.gdn.b;
  w.z = L.gdn.z;
  w.out = L.gdn.out;
  w.conv_w = L.gdn.conv_w;
  w.A_log = L.gdn.A_log;
  w.dt_bias = L.gdn.dt_bias;
  w.norm = L.gdn.norm;
  return w;
}

}  // namespace tolvex

// What the model's MoE adapters share: a layer record's MoE weights placed in
// the argument record of the one-token or the batched layer.
#pragma once

#include "model/layer_weights.h"

namespace tolvex {

template <class Args>
void set_moe_weights(Args& a, const LayerWeights& L) {
  a.router = L.moe.router;
  a.gate_up = L.moe.gate_up;
  a.down = L.moe.down;
  a.shared.gate_proj = L.moe.shared_gate_proj;
  a.shared.up_proj = L.moe.shared_up_proj;
  a.shared.down_proj = L.moe.shared_down_proj;
  a.shared.gate = L.moe.shared_gate;
}

}  // namespace tolvex

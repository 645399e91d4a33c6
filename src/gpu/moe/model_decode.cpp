// The model's one-token MoE sublayer: the layer's weights bound by name on
// every call, the model's decode work rows, routes from the switch record.
#include <string>

#include "model/gpu_model.h"
#include "moe/moe.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

void GpuModel::moe_decode(int layer, const float* x, float* y) {
  MoeDecodeArgs a;
  a.ctx = this;
  a.layer = layer;
  a.shape = MoeShape::of(hp);
  a.router = bound_weight(*store, "layers.%d.mlp.gate.weight", layer);
  a.gate_up = bound_weight(*store, "layers.%d.mlp.experts.gate_up_proj.weight", layer);
  a.down = bound_weight(*store, "layers.%d.mlp.experts.down_proj.weight", layer);
  a.shared.gate_proj = bound_weight(*store, "layers.%d.mlp.shared_expert.gate_proj.weight", layer);
  a.shared.up_proj = bound_weight(*store, "layers.%d.mlp.shared_expert.up_proj.weight", layer);
  a.shared.down_proj = bound_weight(*store, "layers.%d.mlp.shared_expert.down_proj.weight", layer);
  a.shared.gate = bound_weight(*store, "layers.%d.mlp.shared_expert_gate.weight", layer);
  a.int4_codebook = store->int4_codebook;
  a.x = x;
  a.y = y;
  a.buf = MoeDecodeBuffers{d_router, d_topids, d_topw, d_guv, d_hid, d_ey, d_moeacc, d_sg};
  a.down_atomic = !sw.moe_down_no_atomic;
  a.debug_topk = sw.debug;
  moe_decode_layer(a);
}

}  // namespace tolvex

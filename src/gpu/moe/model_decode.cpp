// The model's one-token MoE sublayer: the layer's weights from its record,
// the model's decode work rows, routes from the switch record.
#include <string>

#include "model/gpu_model.h"
#include "moe/moe.h"
#include "moe/model_weights.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

void GpuModel::moe_decode(const LayerWeights& L, const float* x, float* y) {
  const int layer = L.layer;
  MoeDecodeArgs a;
  a.ctx = this;
  a.layer = layer;
  a.shape = MoeShape::of(hp);
  set_moe_weights(a, L);
  a.int4_codebook = store->int4_codebook;
  a.x = x;
  a.y = y;
  a.buf = MoeDecodeBuffers{dec.d_router, dec.d_topids, dec.d_topw, dec.d_guv, dec.d_hid, dec.d_ey, dec.d_moeacc, dec.d_sg};
  a.down_atomic = !sw.moe_down_no_atomic;
  a.debug_topk = sw.debug;
  moe_decode_layer(a);
}

}  // namespace tolvex

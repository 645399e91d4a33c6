// The model's batched MoE sublayer over the P rows of a chunk: the layer's
// weights from its record, the model's batched workspace and route-sort
// scratch, the routes from the switch record, and the state the routes keep
// between calls (the BLAS route's plans and events, the diagnostics), which
// lives here and is owned by the model through a type-erased pointer.
#include <memory>
#include <string>

#include "model/gpu_model.h"
#include "moe/moe.h"
#include "moe/model_weights.h"
#include "moe/moe_batched.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

struct MoeBatchState {
  MoeBatchedSwitches sw;
  MoeStats stats;
  MoeLtState lt;
};

bool GpuModel::moe_b(const LayerWeights& L, int P, bool fuse) {
  const int layer = L.layer;
  if (!moe_state) {
    auto st = std::make_shared<MoeBatchState>();
    st->sw = moe_batched_switches(sw, sw.run);
    st->stats.dump = moe_trace;  // when given, the path is not opened
    moe_stats_open(st->stats, sw.run);
    moe_state = st;
  }
  MoeBatchState& st = *moe_state;
  MoeBatchedArgs a;
  a.gemm = this;
  a.layer = layer;
  a.shape = MoeShape::of(hp);
  a.hc_streams = hp.hc_streams;
  a.P = P;
  a.cap = ws.cap;
  a.fuse_hc = fuse;
  a.capturing = verify_capture;
  set_moe_weights(a, L);
  a.int4_codebook = store->int4_codebook;
  MoeBatchedBuffers& b = a.buf;
  b.xb = d_xb;
  b.routerb = ws.d_routerb;
  b.topidsb = ws.d_topidsb;
  b.topwb = ws.d_topwb;
  b.slot_order = ws.d_slot_order;
  b.guvb = ws.d_guvb;
  b.guvb_bytes = ws.guvb_bytes;
  b.hidb = ws.d_hidb;
  b.moeaccb = ws.d_moeaccb;
  b.yb = ws.d_yb;
  b.eyb = ws.d_eyb;
  b.sgb = ws.d_sgb;
  b.w4b = ws.d_w4b;
  b.Rb = reinterpret_cast<uint16_t*>(ws.d_Rb);
  b.tokidx = ws.d_tokidx;
  b.pweight = ws.d_pweight;
  b.eoff = ws.d_eoff;
  b.pairids = ws.d_pairids;
  b.tiles = ws.d_moetiles;
  b.ntiles = ws.d_moentiles;
  b.moexg = ws.d_moexg;
  b.moewup = ws.d_moewup;
  b.moewdn = ws.d_moewdn;
  b.hidb2 = ws.d_hidb2;
  b.pairs2 = ws.d_pairs2;
  b.cmpi = ws.d_cmpi;
  a.rs = route_sort.capacity > 0 ? &route_sort : nullptr;
  a.sw = st.sw;
  st.stats.prefill_base = chunk_base;
  a.stats = &st.stats;
  a.lt = &st.lt;
  a.prof = sw.prof;
  return moe_batched_layer(a);
}

}  // namespace tolvex

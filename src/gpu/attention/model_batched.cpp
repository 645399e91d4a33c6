// The model's batched attention sublayers over the P rows of a chunk: the
// layer's weights bound by name, the model's batched workspace, this layer's
// state and KV section, routes from the switch record.
#include <string>

#include "attention/gdn.h"
#include "attention/model_weights.h"
#include "attention/index_batched.h"
#include "attention/qsa.h"
#include "attention/qsa_batched.h"
#include "model/gpu_model.h"
#include "model/round_state.h"
#include "platform/hip_check.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

void GpuModel::gdn_b(const LayerWeights& L, int P) {
  GdnBatchArgs a;
  a.stream = stream;
  a.dims = gdn_dims(hp);
  a.w = gdn_layer_weights(L);
  const int64_t g = L.slot;
  a.P = P;
  a.maxbatch_cap = maxbatch_cap;
  a.S = seq.d_S + g * a.dims.state_floats();
  a.convst = seq.d_convst + g * a.dims.conv_state_floats();
  a.xb = d_xb;
  a.qkvb = ws.d_qkvb;
  a.zb = ws.d_zb;
  a.gb = ws.d_g48b;
  a.betab = ws.d_beta48b;
  a.convb = ws.d_convb;
  a.xbf16b = d_xbf16b;
  a.yb = ws.d_yb;
  a.ws = ws.d_gdn_ws;
  a.split_ws = ws.d_gdn_split_ws;
  // A speculative verify scans row by row (the one-token arithmetic), so the
  // per-row snapshots it leaves and the state after the pass agree bit for bit
  // with a shorter pass over the accepted rows.
  a.routes = gdn_routes(sw, sw.run.gdn_convl2, seq.ngram_verify || seq.row_snapshots);
  if (seq.row_snapshots && mtp.d_Ssnap && mtp.d_csnap && P <= kSnapshotRows) {
    check_round_state(*this, "per-row snapshots");
    const int64_t G = hp.n_gdn();
    a.verify_snap = true;
    a.Ssnap = mtp.d_Ssnap + g * a.dims.state_floats();
    a.csnap = mtp.d_csnap + g * a.dims.conv_state_floats();
    a.Ssnap_stride = G * a.dims.state_floats();
    a.csnap_stride = G * a.dims.conv_state_floats();
  }
  if (seq.cut_off > 0 && cut.d_S) {
    check_cut_owner(*this);
    a.cut_row = seq.cut_off;
    a.cut_S = cut.d_S + g * a.dims.state_floats();
    a.cut_convst = cut.d_convst + g * a.dims.conv_state_floats();
  }
  gdn_batch_layer(*this, a);
}

namespace {

// The batched indexer's arguments for layer L over P rows at base: the
// layer's weights and KV section, its open group (the decoder layers' slice
// of d_iraw, the draft head's d_miraw), the model's workspace and routes.
IndexBatchArgs index_args(GpuModel& m, const LayerWeights& L, int P, int base, IprojState* tuned) {
  const int slot = L.slot;
  const ModelHparams& hp = m.hp;
  const Switches& sw = m.sw;
  IndexBatchArgs a;
  a.gemm = &m;
  a.hp = hp;
  a.P = P;
  a.base = base;
  a.index_qk_proj = L.attn.index_qk_proj;
  const int64_t Di = hp.index_dim;
  if (sw.index_f32) a.d_iw = L.attn.index_w_f32;
  a.iproj_state = tuned;
  a.iproj_sw.sgemm = sw.run.iproj_sgemm;
  a.iproj_sw.gemv = sw.run.iproj_gemv;
  a.q_norm = L.attn.index_q_norm;
  a.k_norm = L.attn.index_k_norm;
  a.d_xb = m.d_xb;
  a.d_iproj = m.ws.d_iproj;
  a.d_iq = m.ws.d_iq;
  a.d_iqh = m.ws.d_iqh;
  const QsaKvSection kv_slot = qsa_kv_section(m.kv_layout, slot, !sw.kv_f32);
  a.d_ik = kv_slot.ik;
  a.d_ikh = kv_slot.ikh;
  a.d_ikg = m.kv.d_ikg;
  a.d_ikgh = m.kv.d_ikgh;
  a.d_iraw = L.draft_head ? m.seq.d_miraw : m.seq.d_iraw + int64_t(slot) * 4 * Di;
  a.d_iscores = m.ws.d_iscores;
  a.d_iselected = m.ws.d_iselected;
  a.d_ropecs = m.ws.d_ropecs;
  a.rope_tab = m.tabs.d_rope_tab;
  a.rope = &m.rope;
  a.rope_dev = m.rope_dev();
  a.d_rdelta = m.seq.d_rdelta;
  a.d_ptab = m.kv_paged ? m.seq.d_ptab : nullptr;
  a.dense = sw.qsa_dense;
  a.index_f32 = sw.index_f32;
  a.route.fused2 = sw.index_fused2;
  a.route.oldsel = sw.index_oldsel;
  a.route.score64 = sw.index_score64;
  a.route.sel2p = sw.index_sel2p;
  a.route.stream_select = sw.index_stream_select;
  return a;
}

}  // namespace

void GpuModel::index_b(const LayerWeights& L, int P, int base) {
  if (sw.qsa_dense) return;
  IprojState tuned{index_solution};  // tuned once, kept by the model
  IndexBatchArgs a = index_args(*this, L, P, base, &tuned);
  const int64_t Di = hp.index_dim;
  const int slot = L.slot;
  // The backup holds the decoder's attention layers (not the draft head's).
  if (!L.draft_head && seq.cut_off > 0 && cut.d_iraw &&
      (int64_t(slot) + 1) * 4 * Di * int64_t(sizeof(float)) <= ckpt_iraw_bytes) {
    check_cut_owner(*this);
    a.cut_row = seq.cut_off;
    a.d_cut_iraw = cut.d_iraw + int64_t(slot) * 4 * Di;
  }
  // A speculative verify keeps each row's key slice, from which a rollback
  // rebuilds the open group.
  if (!L.draft_head && seq.row_snapshots && mtp.d_iproj_snap && P <= kSnapshotRows) {
    check_round_state(*this, "per-row snapshots");
    a.verify_snap = true;
    a.d_iproj_snap = mtp.d_iproj_snap + int64_t(slot) * kSnapshotRows * Di;
  }
  index_batched(a);
  index_solution = tuned.solution;
}

void GpuModel::qsa_b(const LayerWeights& L, int P, int base, const int* base_word, bool keys_only) {
  const int slot = L.slot;
  QsaBatchArgs a;
  a.gemm = this;
  a.hp = hp;
  a.P = P;
  a.base = base;
  a.dbase = base_word;
  a.qsa_index = slot;
  a.q_proj = L.attn.q_proj;
  a.k_proj = L.attn.k_proj;
  a.v_proj = L.attn.v_proj;
  a.o_proj = L.attn.o_proj;
  a.q_norm = L.attn.q_norm;
  a.k_norm = L.attn.k_norm;
  a.d_xb = d_xb;
  a.d_yb = ws.d_yb;
  a.d_qgb = ws.d_qgb;
  a.d_qsb = ws.d_qsb;
  a.d_gsb = ws.d_gsb;
  a.d_kbb = ws.d_kbb;
  a.d_vbb = ws.d_vbb;
  a.d_attnb = ws.d_attnb;
  a.d_xbf16b = d_xbf16b;
  a.d_ropecs = ws.d_ropecs;
  a.rope_tab = tabs.d_rope_tab;
  a.rope = &rope;
  a.rope_dev = rope_dev();
  a.d_posarr = tabs.d_posarr;
  a.d_iselected = ws.d_iselected;
  const QsaKvSection kv_slot = qsa_kv_section(kv_layout, slot, !sw.kv_f32);
  a.kc = kv_slot.k;
  a.vc = kv_slot.v;
  a.vt = kv_slot.vt;
  a.vt_groups = vt_groups;
  a.pages = nullptr;
  a.d_ptab = kv_paged ? seq.d_ptab : nullptr;
  a.d_ublk = kv.d_ublk;
  a.d_umask = kv.d_umask;
  a.d_ucount = kv.d_ucount;
  a.dense = sw.qsa_dense;
  a.kv_bf16 = !sw.kv_f32;
  a.wmma = sw.qsa_wmma;
  a.wmma6 = sw.qsa_wmma6;
  a.use_union = sw.qsa_union;
  a.loop = sw.qsa_loop;
  a.global_v = sw.qsa_global_v;
  a.gate_bf16 = sw.run.qsa_gate_bf16;
  a.keys_only = keys_only;
  // The draft head's batched attention always takes the batched kernels.
  if (L.draft_head) a.loop = false;
  KvPageCtx pages;
  if (kv_paged) {
    pages = kv_page_ctx();
    a.pages = &pages;
  }
  qsa_batched_layer(a);
}

void GpuModel::mtp_attn_b(int P, int base, bool keys_only) {
  const LayerWeights& L = weights.mtp;
  if (P < 1) return;
  if (!sw.qsa_dense) {
    IprojState tuned{index_solution};
    IndexBatchArgs a = index_args(*this, L, P, base, &tuned);
    a.keys_only = keys_only;
    if (sw.mtp_index_sgemm) a.route.fused2 = false;  // scoring by the SGEMM route
    // An armed checkpoint that this ingest reaches: the head's open group as
    // of its entry cut_pos - 2, which is its state once the main model holds
    // cut_pos tokens (the copy is queued before the ring below changes it).
    const int end = base + P;
    if (seq.cut_pos > 0 && cut.d_miraw && seq.d_miraw && base < seq.cut_pos && seq.cut_pos <= end + 1) {
      check_cut_owner(*this);
      HIP_CHECK(hipMemcpyAsync(cut.d_miraw, seq.d_miraw, size_t(4 * hp.index_dim) * sizeof(float),
                               hipMemcpyDeviceToDevice, stream));
      a.cut_row = seq.cut_pos - base - 1;
      a.d_cut_iraw = cut.d_miraw;
      seq.cut_mtp_taken = true;
    }
    index_batched(a);
    index_solution = tuned.solution;
  }
  qsa_b(L, P, base, nullptr, keys_only);
}

}  // namespace tolvex

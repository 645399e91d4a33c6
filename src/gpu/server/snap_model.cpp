/*
 * Copies the sizes, device addresses and host-side positions of a GpuModel's live sequence into
 * plain records, and writes back the fields a restore changes. The readers fill fresh records,
 * except for the few that hand out references into the model. The setters keep three things in
 * step: the numbers in m.seq, their copies in device memory, and the token history, whose length
 * is the position. In a restore, snap_set_mpos comes before snap_set_head_rows, because it clears
 * the pending rows and fixes the position that the kept rows start from.
 */
#include "server/snap_model.h"

#include "model/buffer_plan.h"
#include "model/gpu_model.h"
#include "platform/hip_check.h"

namespace tolvex {

SnapShape snap_shape(const GpuModel& m) {
  SnapShape s;
  const ModelHparams& hp = m.hp;
  s.layers = hp.n_layers;
  s.attn_layers = hp.n_qsa();
  s.gdn_layers = hp.n_gdn();
  s.kv_layers = m.kv_layers;
  s.kv_width = hp.qsa_kv_width();
  s.index_dim = hp.index_dim;
  s.elem = m.sw.kv_f32 ? 4 : 2;
  s.indexer = m.kv.d_ik != nullptr;
  s.mtp = m.kv_layers > s.attn_layers;
  s.has_miraw = m.seq.d_miraw != nullptr;
  s.paged = m.kv_paged;
  s.maxctx = m.maxctx;
  s.image_token = hp.image_token;
  s.video_token = hp.video_token;
  s.s_bytes = uint64_t(s.gdn_layers) * gdn_state_bytes(hp);
  s.conv_bytes = uint64_t(s.gdn_layers) * gdn_conv_state_bytes(hp);
  s.ring_bytes = ple_ring_bytes(hp);
  // The buffer holds floats, so the last factor is bytes per float: 12 attention layers with
  // index_dim 128 take 12 x 4 x 128 x 4 = 24576 bytes. A null buffer counts as 0 bytes.
  s.iraw_bytes = m.seq.d_iraw ? uint64_t(s.attn_layers) * 4 * uint64_t(hp.index_dim) * 4 : 0;
  s.r_bytes = uint64_t(hp.hc_row()) * 4;
  s.miraw_bytes = m.seq.d_miraw ? 4 * uint64_t(hp.index_dim) * 4 : 0;
  return s;
}

SnapDev snap_dev(GpuModel& m) {
  SnapDev d;
  d.d_S = m.seq.d_S;
  d.d_convst = m.seq.d_convst;
  d.d_ring = m.seq.d_ring;
  d.d_iraw = m.seq.d_iraw;
  d.d_R = m.seq.d_R;
  d.d_miraw = m.seq.d_miraw;
  d.d_pos = m.seq.d_pos;
  d.d_ringpos = m.seq.d_ringpos;
  d.d_mpos = m.seq.d_mpos;
  // The test must match the one behind SnapShape::elem: the byte pointers drop the element type,
  // so row offsets are right only when both pick the same cache.
  if (m.sw.kv_f32) {
    d.k = reinterpret_cast<uint8_t*>(m.kv.d_kc);
    d.v = reinterpret_cast<uint8_t*>(m.kv.d_vc);
  } else {
    d.k = reinterpret_cast<uint8_t*>(m.kv.d_kcb);
    d.v = reinterpret_cast<uint8_t*>(m.kv.d_vcb);
  }
  d.ik = reinterpret_cast<uint8_t*>(m.kv.d_ik);
  d.ikh = m.kv.d_ikh;
  d.vcb = m.kv.d_vcb;
  d.vcbt = m.kv.d_vcbt;
  d.d_ptab = m.seq.d_ptab;
  d.kv_rows = m.kv_tokens;
  d.ik_rows = m.keys_per_slot;
  d.vt_groups = m.vt_groups;
  d.stream = m.stream;
  return d;
}

SnapSeq snap_seq(const GpuModel& m) { return SnapSeq{m.seq.pos, m.seq.ringpos, m.seq.mpos, m.seq.head_tracks}; }

SnapImages snap_images(const GpuModel& m) {
  SnapImages im;
  im.mrope = m.seq.mrope.mrope_active;
  im.img_hash = m.seq.img_key;
  im.grids = m.seq.mrope.grids;
  im.ids = m.seq.img_ids;
  return im;
}

void snap_set_image_ids(GpuModel& m, const std::vector<uint64_t>& ids) { m.seq.img_ids = ids; }

const std::vector<int64_t>& snap_history(const GpuModel& m) { return m.seq.history; }

const ModelHparams& snap_hparams(const GpuModel& m) { return m.hp; }
bool snap_ple_on(const GpuModel& m) { return m.ple_on; }

KvPageCtx snap_page_ctx(GpuModel& m) {
  KvPageCtx c = m.kv_page_ctx();
  if (!m.kv_paged) c.paging = 0;
  return c;
}

KvPagePool& snap_pool(GpuModel& m) { return m.kv_pool; }

void snap_set_evict_hook(GpuModel& m, bool (*hook)(GpuModel&)) { m.hooks.evict_hook = hook; }

void snap_reset(GpuModel& m) { m.reset_state(); }

void snap_set_seq(GpuModel& m, const std::vector<int32_t>& ids, int32_t ringpos) {
  m.seq.pos = int32_t(ids.size());
  m.seq.ringpos = ringpos;
  // The history must end up exactly pos entries long; chain_round_draft throws when the two
  // differ.
  m.seq.history.assign(ids.begin(), ids.end());
  // The cached bf16 copy of the batched activations belongs to the state
  // that was replaced.
  m.xbf16_key = XBf16Key{};
  HIP_CHECK(hipMemcpy(m.seq.d_pos, &m.seq.pos, sizeof(int32_t), hipMemcpyHostToDevice));
  HIP_CHECK(hipMemcpy(m.seq.d_ringpos, &m.seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice));
}

void snap_set_mpos(GpuModel& m, int32_t mpos) {
  m.seq.mpos = mpos;
  m.seq.mpend_n = 0;  // the restored head replaces whatever rows were kept
  if (m.seq.d_mpos) HIP_CHECK(hipMemcpy(m.seq.d_mpos, &mpos, sizeof(int32_t), hipMemcpyHostToDevice));
}

bool snap_head_rows(const GpuModel& m, SnapHeadRows& out, int64_t max_rows) {
  const SeqState& q = m.seq;
  // The head lacks pos - 1 - mpos positions, and the gap plus the kept rows must cover exactly
  // those: at pos 100 and mpos 90, a gap of 2 with 7 rows gives the 9 required.
  if (q.mpend_n > 0 || int64_t(q.kept_gap) + q.kept_n != int64_t(q.pos) - 1 - q.mpos) return false;
  // Dropped rows move into the gap, so the total stays the same: 7 rows with max_rows 5 skip 2,
  // and a gap of 2 becomes 4. A negative max_rows counts as 0.
  const int64_t n = q.kept_n, skip = std::max<int64_t>(n - std::max<int64_t>(max_rows, 0), 0);
  out.gap = int32_t(q.kept_gap + skip);
  out.turns = q.turns;
  out.turn_tokens = q.turn_tokens;
  out.rows.clear();
  out.ids.clear();
  out.small.clear();
  if (n - skip <= 0) return true;
  const int64_t R = m.hp.hc_row();
  // The CPU reads h_kept directly below, so work already queued on the stream has to finish first.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  const float* from = q.h_kept + (int64_t(q.kept_from) + skip) * R;
  out.rows.assign(from, from + (n - skip) * R);
  out.ids.assign(q.kept_ids.begin() + q.kept_from + skip, q.kept_ids.begin() + q.kept_from + n);
  out.small.assign(q.kept_small.begin() + q.kept_from + skip, q.kept_small.begin() + q.kept_from + n);
  return true;
}

void snap_set_head_rows(GpuModel& m, const SnapHeadRows& in) {
  m.seq.turns = in.turns;
  m.seq.turn_tokens = in.turn_tokens;
  // The count comes from the ids alone, so rows must hold count x hc_row floats and small one
  // entry per id, as snap_head_rows fills them.
  m.mtp_kept_restore(in.gap, in.rows.data(), in.ids.data(), in.small.data(), in.count());
}

}  // namespace tolvex

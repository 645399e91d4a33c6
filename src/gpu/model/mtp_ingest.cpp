// The draft head's batched ingest of committed rows: the head's layer over P
// rows at once, through the decoder layers' batched code (hyper-connection
// rows, indexer, sparse attention, MoE) on the head's own streams
// `ws.d_mRb`, KV section, open group `seq.d_miraw` and position.
//
// By default only what later drafts read is computed: the input stage, the
// attention-side read and the attention's keys and values (key-only). The
// switches extend it step by step to the whole layer (mtp_rest_level).
//
// The ingest uses the batched workspace of the main passes (and borrows
// d_qnb, d_Unb, d_convoutb of the PLE block and the gated delta net), so it
// runs between main-model passes, never during one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "matmul/dequant.h"
#include "model/gpu_model.h"
#include "model/hc.h"
#include "model/hc_rows.h"
#include "model/mtp_hash.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

namespace {

// The batched hyper-connection context of the head: the workspace's scratch
// over the head's f32 streams, with a row state of its own (no pending
// injection partials of the trunk's sites are touched).
struct HeadRows {
  HcRowBufs bufs;
  HcRowSwitches sw;
  HcRowState state;
  HcRowsCtx ctx;
  explicit HeadRows(GpuModel& m)
      : bufs(head_bufs(m)), sw(head_switches(m)), ctx{m, m.hp, sw, bufs, state} {}
  static HcRowBufs head_bufs(GpuModel& m) {
    HcRowBufs b = m.hc_row_bufs();
    b.Rb = m.ws.d_mRb;
    return b;
  }
  static HcRowSwitches head_switches(const GpuModel& m) {
    HcRowSwitches s = m.hc_sw;
    s.gr_bf16 = false;  // the head's streams are f32
    return s;
  }
};

// fc_hidden over the 4P stream rows of d_mRhatb into d_mRb: multi-row GEMVs
// of at most 8 stream rows for up to 32 rows, else one GEMM over their bf16
// copy in d_xbf16.
void fc_hidden_streams(GpuModel& m, int P) {
  const int H = m.hp.hidden;
  const WeightView& w = m.weights.mtp_fc_hidden;
  const int rows = 4 * P;
  if (rows <= 32) {
    bool handled = true;
    for (int k = 0; k * 8 < rows && handled; ++k) {
      const int n = std::min(8, rows - 8 * k);
      const int64_t off = int64_t(8) * k * H;
      handled = w.gemvmr(m, m.ws.d_mRhatb + off, m.ws.d_mRb + off, n, uint64_t(H), false);
    }
    if (handled) return;
  }
  const uint64_t values = uint64_t(rows) * uint64_t(H);
  if (values > m.ws.xbf16_cap)
    throw std::runtime_error("mtp_ingest: " + std::to_string(rows) + " stream rows exceed the bf16 scratch");
  k_f32_to_bf16_v4_launch(mm::Dim3(hc_blocks256(int64_t(values) / 4)), mm::Dim3(256), 0, m.stream, m.ws.d_mRhatb,
                          m.ws.d_xbf16, uint64_t(H), rows, H, nullptr);
  gemm(m, w, m.ws.d_mRhatb, m.ws.d_mRb, rows, uint64_t(H), m.ws.d_xbf16);
  // d_xbf16 no longer holds the rows its record names.
  m.xbf16_key = XBf16Key{};
}

}  // namespace

void GpuModel::mtp_embed_fc(const float* rows, int P) {
  const int H = hp.hidden;
  const int64_t R = hp.hc_row();
  const float eps = hp.norm_eps;
  const dim3 b256(256);
  const dim3 row_grid(hc_blocks256(H) * uint32_t(P));
  const dim3 flat_grid(hc_blocks256(int64_t(H) * P));
  weights.embed.embed_rows(*this, ws.d_tokarr, P, ws.d_eb, uint64_t(H), false);
  k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(P)), dim3(kHcNormThreads), 0, stream, ws.d_eb, mtp.d_mnorm_e,
                                     ws.d_eb, H, eps, 1, nullptr);
  gemm(*this, weights.mtp_fc_embedding, ws.d_eb, ws.d_qnb, P);
  // Per stream (the default) each stream is normalised with its own slice of
  // the weight; "full" normalises a row's four streams as one vector.
  if (sw.mtp_norm)
    k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(4 * P)), dim3(kHcNormThreads), 0, stream, rows, mtp.d_mnorm_h,
                                       ws.d_mRhatb, H, eps, 4, nullptr);
  else
    k_rmsnorm_zc_grouped_launch<false>(dim3(uint32_t(P)), dim3(kHcNormThreads), 0, stream, rows, mtp.d_mnorm_h,
                                       ws.d_mRhatb, int(R), eps, 1, nullptr);
  if (sw.mtp_hagg) {
    // Each stream keeps its own fc_hidden product, plus its row's embedding's.
    fc_hidden_streams(*this, P);
    k_acc_broadcast4_launch(row_grid, b256, 0, stream, ws.d_qnb, ws.d_mRb, H);
    return;
  }
  // The four products of a row summed, the same sum in every stream.
  const WeightView& w = weights.mtp_fc_hidden;
  gemm(*this, w, ws.d_mRhatb, ws.d_Unb, P, uint64_t(R));
  for (int s = 1; s < 4; ++s) {
    gemm(*this, w, ws.d_mRhatb + int64_t(s) * H, ws.d_convoutb, P, uint64_t(R));
    k_acc_launch(flat_grid, b256, 0, stream, ws.d_Unb, ws.d_convoutb, H * P);
  }
  k_acc_launch(flat_grid, b256, 0, stream, ws.d_Unb, ws.d_qnb, H * P);
  k_row_head_copy_launch(row_grid, b256, 0, stream, ws.d_Unb, ws.d_mRb, H);
  k_repeat4_b_launch(row_grid, b256, 0, stream, ws.d_mRb, ws.d_mRb, H, P);
}

namespace {

// Rows the kept buffer grows by at least. A growth copies the rows kept, so
// it at least doubles the buffer while the bound allows.
constexpr int64_t kKeptGrowRows = 256;

// Room for `need` rows from the first kept one: the kept rows are moved to
// the front of the buffer (after a catch-up stopped midway) or to a larger
// buffer. False when the bound or the host memory refuses it.
bool kept_room(GpuModel& m, int64_t need) {
  SeqState& q = m.seq;
  const int64_t bound = m.kept_bound;
  if (need > bound) return false;
  if (int64_t(q.kept_from) + need <= q.kept_cap) return true;
  const int64_t R = m.hp.hc_row();
  // The device writes and reads the pinned rows in place: its queued work
  // ends before the host moves them.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  if (need <= q.kept_cap) {
    std::memmove(q.h_kept, q.h_kept + int64_t(q.kept_from) * R, size_t(int64_t(q.kept_n) * R) * sizeof(float));
    std::copy(q.kept_ids.begin() + q.kept_from, q.kept_ids.begin() + q.kept_from + q.kept_n, q.kept_ids.begin());
    q.kept_from = 0;
    return true;
  }
  int64_t rows = std::max({need, 2 * int64_t(q.kept_cap), kKeptGrowRows});
  rows = std::min(bound, (rows + kKeptGrowRows - 1) / kKeptGrowRows * kKeptGrowRows);
  const size_t bytes = size_t(rows * R) * sizeof(float);
  void* p = nullptr;
  if (hipHostMalloc(&p, bytes, 0) != hipSuccess) {
    (void)hipGetLastError();
    return false;
  }
  alloc_track_add(pinned_tracker(), p, bytes);
  float* rows_to = static_cast<float*>(p);
  if (q.kept_n > 0)
    std::memcpy(rows_to, q.h_kept + int64_t(q.kept_from) * R, size_t(int64_t(q.kept_n) * R) * sizeof(float));
  std::vector<int32_t> ids(size_t(rows), 0);
  std::copy(q.kept_ids.begin() + q.kept_from, q.kept_ids.begin() + q.kept_from + q.kept_n, ids.begin());
  const int32_t n = q.kept_n;
  mtp_kept_free(q);
  q.h_kept = rows_to;
  q.kept_ids = std::move(ids);
  q.kept_cap = int32_t(rows);
  q.kept_n = n;
  return true;
}

void kept_lose(SeqState& q) {
  mtp_kept_free(q);
  q.kept_lost = true;
}

}  // namespace

void mtp_kept_free(SeqState& q) {
  if (q.h_kept) {
    alloc_track_remove(pinned_tracker(), q.h_kept);
    // Frees after the work queued on the device, which may still use it.
    (void)hipHostFree(q.h_kept);
  }
  q.h_kept = nullptr;
  q.kept_ids = {};
  q.kept_cap = 0;
  q.kept_from = 0;
  q.kept_n = 0;
}

// Rows handed to the head while it stands aside: kept in order after the
// ones kept before (the head's position onwards). A row handed again (the
// same position) replaces it and the ones after it.
void GpuModel::mtp_keep(const float* rows, const int32_t* ids, int P, int base) {
  SeqState& q = seq;
  if (P < 1 || q.kept_lost) return;
  // Rows deferred before the head stood aside are kept first, in order.
  if (q.mpend_n > 0) mtp_catch_up();
  const int64_t at = int64_t(base) - q.mpos;
  if (at < 0 || at > q.kept_n) return kept_lose(q);
  q.kept_n = int32_t(at);
  if (!kept_room(*this, int64_t(q.kept_n) + P)) return kept_lose(q);
  const int64_t R = hp.hc_row();
  const int64_t end = int64_t(q.kept_from) + q.kept_n;
  // The pinned buffer is read and written by the device in place.
  HIP_CHECK(hipMemcpyAsync(q.h_kept + end * R, rows, size_t(int64_t(P) * R) * sizeof(float), hipMemcpyDeviceToDevice,
                           stream));
  std::copy(ids, ids + P, q.kept_ids.begin() + end);
  q.kept_n += P;
}

int64_t GpuModel::mtp_rows_behind() const {
  if (!mtp.on) return -1;
  if (seq.pos <= 0) return 0;
  if (seq.kept_lost) return -1;
  const int64_t behind = int64_t(seq.pos) - 1 - seq.mpos;
  // Deferred rows are the head's next ingest: it is level with them.
  if (seq.kept_n == 0 && behind == seq.mpend_n) return 0;
  return behind == seq.kept_n ? behind : -1;
}

int64_t GpuModel::mtp_take_kept(const std::function<bool()>& between) {
  SeqState& q = seq;
  const bool keeps = q.head_keeps;
  q.head_keeps = false;
  const int64_t R = hp.hc_row();
  int64_t taken = 0;
  while (q.kept_n > 0) {
    // The pieces a stop waits for at most, as a prompt's.
    const int P = std::min(q.kept_n, std::max(int32_t(1), std::min(ws.cap, stop_piece)));
    const int32_t from = q.kept_from;
    mtp_ingest_now(q.h_kept + int64_t(from) * R, q.kept_ids.data() + from, P, q.mpos);
    q.kept_from += P;
    q.kept_n -= P;
    taken += P;
    if (q.kept_n > 0 && between && between()) break;
  }
  // The head is level: the buffer goes back until rows are kept again.
  if (q.kept_n == 0) mtp_kept_free(q);
  q.head_keeps = keeps;
  return taken;
}

void GpuModel::mtp_kept_reset(bool level) {
  mtp_kept_free(seq);
  seq.kept_lost = !level;
}

void GpuModel::mtp_follow_later(const float* row, int32_t id, int base) {
  if (seq.head_keeps) return mtp_keep(row, &id, 1, base);
  if (!seq.d_mpend) return mtp_ingest(row, &id, 1, base);
  if (seq.mpend_n > 0 && base != seq.mpend_base + seq.mpend_n) mtp_catch_up();
  if (seq.mpend_n == 0) seq.mpend_base = base;
  const int64_t R = hp.hc_row();
  HIP_CHECK(hipMemcpyAsync(seq.d_mpend + int64_t(seq.mpend_n) * R, row, size_t(R) * sizeof(float),
                           hipMemcpyDeviceToDevice, stream));
  seq.mpend_ids[seq.mpend_n++] = id;
  if (seq.mpend_n == kHeadPendingRows) mtp_catch_up();
}

void GpuModel::mtp_catch_up() {
  const int n = seq.mpend_n;
  if (n < 1) return;
  // Taken before the ingest (which catches up first itself); an ingest that
  // throws leaves a sequence its caller resets.
  seq.mpend_n = 0;
  const int64_t R = hp.hc_row();
  const int piece = std::max(1, std::min(n, int(ws.cap)));
  for (int i = 0; i < n; i += piece)
    mtp_ingest(seq.d_mpend + int64_t(i) * R, seq.mpend_ids + i, std::min(piece, n - i), seq.mpend_base + i);
}

void GpuModel::mtp_ingest(const float* rows, const int32_t* ids, int P, int base) {
  if (P < 1) return;
  if (seq.head_keeps) return mtp_keep(rows, ids, P, base);
  // Rows the head was handed earlier go first.
  mtp_catch_up();
  if (seq.kept_n > 0) mtp_take_kept();
  mtp_ingest_now(rows, ids, P, base);
}

void GpuModel::mtp_ingest_now(const float* rows, const int32_t* ids, int P, int base) {
  if (P > ws.cap)
    throw std::runtime_error("mtp_ingest: P=" + std::to_string(P) + " exceeds the bound workspace's " +
                             std::to_string(ws.cap) + " rows");
  const LayerWeights& L = weights.mtp;
  const int end = base + P;
  if (kv_paged) {
    // Pages of the ingested positions shared with another sequence are
    // copied before the head writes into them.
    const KvPageCtx c = kv_page_ctx();
    const int last = std::min((end + kKvPageTokens - 1) / kKvPageTokens, seq.page_table.mapped);
    for (int k = std::max(base, 0) / kKvPageTokens; k < last; ++k)
      if (kv_pool.refs[size_t(seq.page_table.ids[size_t(k)])] >= 2) kvpage_cow(c, k);
    kvpage_ensure(c, end);
  }
  HIP_CHECK(hipMemcpyAsync(ws.d_tokarr, ids, size_t(P) * sizeof(int32_t), hipMemcpyHostToDevice, stream));
  mtp_embed_fc(rows, P);
  xbf16_key = XBf16Key{};

  HeadRows head(*this);
  hc_pre(head.ctx, L.attn_hc, P);
  mtp_attn_b(P, base, sw.mtp_kvo_qsa);
  const int rest = mtp_rest_level(sw);
  // Key-only attention leaves d_yb as it was: the steps after it then read
  // whatever it holds (no draft reads their results).
  if (rest >= 1) gr_write_b(head.ctx, L.attn_site, L.attn_hc.inject, P);
  if (rest >= 2) hc_pre(head.ctx, L.mlp_hc, P);
  if (rest >= 3) moe_b(L, P, false);
  if (rest >= 4) gr_write_b(head.ctx, L.mlp_site, L.mlp_hc.inject, P);

  if (sw.mtp_hash) std::fputs(mtp_hash_line(base, P, mtp_digests(*this, base, P)).c_str(), stderr);
  xbf16_key = XBf16Key{};
  seq.mpos = end;
  HIP_CHECK(hipMemcpyAsync(seq.d_mpos, &seq.mpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
}

}  // namespace tolvex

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
#include "model/argmax.h"
#include "model/head_rows.h"
#include "model/mtp_hash.h"
#include "weights/arena.h"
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

// The kept rows (with their ids and kinds) moved to the front of the
// buffer, or to `to` when given.
void kept_move(GpuModel& m, float* to, std::vector<int32_t>& ids, std::vector<uint8_t>& small) {
  SeqState& q = m.seq;
  const int64_t R = m.hp.hc_row(), n = q.kept_n, from = q.kept_from;
  if (n > 0) {
    float* dst = to ? to : q.h_kept;
    std::memmove(dst, q.h_kept + from * R, size_t(n * R) * sizeof(float));
    std::copy(q.kept_ids.begin() + from, q.kept_ids.begin() + from + n, ids.begin());
    std::copy(q.kept_small.begin() + from, q.kept_small.begin() + from + n, small.begin());
  }
  q.kept_from = 0;
}

// Room for `need` rows from the first kept one: the kept rows are moved to
// the front of the buffer (after a catch-up stopped midway) or to a larger
// buffer. False when the bound or the host memory refuses it.
bool kept_room(GpuModel& m, int64_t need) {
  SeqState& q = m.seq;
  const int64_t bound = m.kept_bound;
  if (need > bound) return false;
  if (int64_t(q.kept_from) + need <= q.kept_cap) return true;
  // The device writes and reads the pinned rows in place: its queued work
  // ends before the host moves them.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  if (need <= q.kept_cap) {
    kept_move(m, nullptr, q.kept_ids, q.kept_small);
    return true;
  }
  const int64_t R = m.hp.hc_row();
  int64_t rows = std::max({need, 2 * int64_t(q.kept_cap), kKeptGrowRows});
  rows = std::min(bound, (rows + kKeptGrowRows - 1) / kKeptGrowRows * kKeptGrowRows);
  const size_t bytes = size_t(rows * R) * sizeof(float);
  void* p = nullptr;
  if (hipHostMalloc(&p, bytes, 0) != hipSuccess) {
    (void)hipGetLastError();
    return false;
  }
  alloc_track_add(pinned_tracker(), p, bytes);
  // Written a row a step and moved whole when it grows: large pages spare it
  // a page fault at nearly every row (microseconds each on a virtual
  // machine; a move of 8 MiB of rows took 20 ms in 4 KiB pages).
  platform::pinned_large_pages(p);
  std::vector<int32_t> ids(size_t(rows), 0);
  std::vector<uint8_t> small(size_t(rows), 0);
  kept_move(m, static_cast<float*>(p), ids, small);
  const int32_t n = q.kept_n;
  mtp_kept_free(q);
  q.h_kept = static_cast<float*>(p);
  q.kept_ids = std::move(ids);
  q.kept_small = std::move(small);
  q.kept_cap = int32_t(rows);
  q.kept_n = n;
  return true;
}

// The oldest n kept rows join the gap.
void kept_to_gap(SeqState& q, int64_t n) {
  n = std::min<int64_t>(n, q.kept_n);
  q.kept_from += int32_t(n);
  q.kept_n -= int32_t(n);
  q.kept_gap += int32_t(n);
  if (q.kept_n == 0) q.kept_from = 0;
}

// The head's position and its device word.
void set_mpos(GpuModel& m, int32_t mpos) {
  m.seq.mpos = mpos;
  HIP_CHECK(hipMemcpyAsync(m.seq.d_mpos, &m.seq.mpos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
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
  q.kept_small = {};
  q.kept_cap = 0;
  q.kept_from = 0;
  q.kept_n = 0;
}

void GpuModel::head_run_begins(bool drafts) { seq.head_keeps = mtp.on && seq.head_tracks && !drafts; }

// Rows handed to the head while it stands aside: kept in order after the
// ones kept before. A row handed again (the same position) replaces it and
// the ones after it; a row before the head's position takes the head back
// to it (what the head ingested from there on is written again); a row
// past the kept ones leaves the positions between them without a row.
void GpuModel::mtp_keep(const float* rows, const int32_t* ids, int P, int base) {
  SeqState& q = seq;
  if (P < 1 || base < 0) return;
  const uint8_t small = P <= kHeadPendingRows ? 1 : 0;
  // Rows deferred before the head stood aside are kept first, in order.
  if (q.mpend_n > 0) mtp_catch_up();
  if (base < q.mpos) {
    // Rewinding over a whole indexer group leaves that group's open rows
    // from later positions: only the drafts read them.
    set_mpos(*this, base);
    q.kept_n = q.kept_gap = q.kept_from = 0;
  }
  const int64_t start = int64_t(q.mpos) + q.kept_gap;  // the position of kept row 0
  if (base < start) {
    q.kept_gap = base - q.mpos;
    q.kept_n = q.kept_from = 0;
  } else if (base - start > q.kept_n) {
    q.kept_gap = base - q.mpos;
    q.kept_n = q.kept_from = 0;
  } else {
    q.kept_n = int32_t(base - start);
  }
  // Past the bound the oldest rows join the gap, the new ones' first among
  // them when they alone pass it.
  const int64_t over = int64_t(q.kept_n) + P - kept_bound;
  if (over > 0) {
    const int64_t old = std::min<int64_t>(over, q.kept_n);
    kept_to_gap(q, old);
    const int64_t fresh = over - old;
    q.kept_gap += int32_t(fresh);
    rows += fresh * hp.hc_row();
    ids += fresh;
    P -= int(fresh);
  }
  if (P < 1) return;
  if (!kept_room(*this, int64_t(q.kept_n) + P)) {
    // No host memory for them: the positions are the gap's.
    q.kept_gap += q.kept_n + P;
    mtp_kept_free(q);
    return;
  }
  const int64_t R = hp.hc_row();
  const int64_t end = int64_t(q.kept_from) + q.kept_n;
  // The pinned buffer is read and written by the device in place.
  HIP_CHECK(hipMemcpyAsync(q.h_kept + end * R, rows, size_t(int64_t(P) * R) * sizeof(float), hipMemcpyDeviceToDevice,
                           stream));
  std::copy(ids, ids + P, q.kept_ids.begin() + end);
  std::fill(q.kept_small.begin() + end, q.kept_small.begin() + end + P, small);
  q.kept_n += P;
}

void GpuModel::mtp_align() {
  if (!mtp.on) return;
  if (seq.mpend_n > 0) mtp_catch_up();
  const int64_t last = std::max(seq.pos - 1, 0);
  if (seq.mpos > last) {
    // A prompt stopped after its head took the row of its last position:
    // the row waits for its token again.
    set_mpos(*this, int32_t(last));
    seq.kept_n = seq.kept_gap = seq.kept_from = 0;
    return;
  }
  // Rows kept for positions the sequence no longer holds go; positions
  // after the kept rows that nothing handed to the head (a path run without
  // its rows) join the gap, with the kept rows before them.
  const int64_t behind = last - seq.mpos;
  if (seq.kept_gap > behind) {
    seq.kept_gap = int32_t(behind);
    seq.kept_n = 0;
  } else if (seq.kept_gap + int64_t(seq.kept_n) > behind) {
    seq.kept_n = int32_t(behind - seq.kept_gap);
  } else if (seq.kept_gap + int64_t(seq.kept_n) < behind) {
    seq.kept_gap = int32_t(behind);
    seq.kept_n = 0;
  }
  if (seq.kept_n == 0) seq.kept_from = 0;
}

int64_t GpuModel::mtp_rows_behind() const {
  if (!mtp.on) return -1;
  if (seq.pos <= 0) return 0;
  const int64_t behind = int64_t(seq.pos) - 1 - seq.mpos;
  // Deferred rows are the head's next ingest: it is level with them. A head
  // one row ahead (a prompt stopped after the head took its last row) takes
  // that row again with its token.
  if (seq.kept_n == 0 && seq.kept_gap == 0 && (behind == seq.mpend_n || behind < 0)) return 0;
  return std::max<int64_t>(behind, 0);
}

int64_t GpuModel::mtp_rows_missing() const {
  if (!mtp.on || seq.pos <= 0) return 0;
  const int64_t behind = int64_t(seq.pos) - 1 - seq.mpos - seq.mpend_n;
  return std::max<int64_t>(behind - seq.kept_n, 0);
}

namespace {

// Zero rows for positions without a row: made once, as many as a piece of
// the gap takes (the workspace's rows, at most kGapPieceRows).
constexpr int kGapPieceRows = 256;
const float* zero_rows(GpuModel& m, int& rows) {
  rows = std::max(1, std::min({int(m.ws.cap), int(m.catch_piece), kGapPieceRows}));
  if (!m.mtp.d_zero_rows) {
    const size_t bytes = size_t(int64_t(rows) * m.hp.hc_row()) * sizeof(float);
    void* p = nullptr;
    HIP_CHECK(arena_alloc(&p, bytes, "d_zero_rows", &m.own_device));
    HIP_CHECK(hipMemsetAsync(p, 0, bytes, m.stream));
    m.mtp.d_zero_rows = static_cast<float*>(p);
  }
  return m.mtp.d_zero_rows;
}

// n positions from the head's own on, from their tokens alone, in pieces;
// piece_done(rows) after each, a true return stops there.
void ingest_zero_rows(GpuModel& m, int64_t n, const std::function<bool(int64_t)>& piece_done) {
  int cap = 0;
  const float* zeros = zero_rows(m, cap);
  std::vector<int32_t>& ids = m.mtp.gap_ids;
  for (int64_t taken = 0; taken < n;) {
    const int P = int(std::min<int64_t>(n - taken, cap));
    const int32_t base = m.seq.mpos;
    if (m.seq.history.size() < size_t(base) + size_t(P) + 1)
      throw std::runtime_error("mtp catch-up: the history lacks the tokens of positions " + std::to_string(base) +
                               ".. the head has no row for");
    ids.resize(size_t(P));
    for (int i = 0; i < P; ++i) ids[size_t(i)] = int32_t(m.seq.history[size_t(base + i + 1)]);
    m.mtp_ingest_now(zeros, ids.data(), P, base);
    taken += P;
    if (piece_done(P)) return;
  }
}

}  // namespace

namespace {

// The kept rows the catch-up's next piece takes: the run of rows of one
// kind from the first on (kept_small), rows handed in small batches a
// small batch at a time, the others in pieces of the workspace (a stop's
// piece at most), the last two sharing their rows where the last alone
// would be a small batch.
int kept_piece(const GpuModel& m) {
  const SeqState& q = m.seq;
  const size_t from = size_t(q.kept_from), end = from + size_t(q.kept_n);
  const uint8_t kind = q.kept_small[from];
  size_t run = 1;
  while (from + run < end && q.kept_small[from + run] == kind) ++run;
  // The catch-up's pieces: a stop waits for one at most.
  const int cap = std::max(int32_t(1), std::min(m.ws.cap, m.catch_piece));
  if (kind) return int(std::min<size_t>({run, size_t(kHeadPendingRows), size_t(cap)}));
  if (int64_t(run) <= cap) return int(run);
  // Whole pieces, but for the last two where the last alone would be a
  // small batch: they share the rows.
  if (int64_t(run) - cap > kHeadPendingRows) return cap;
  return int((run + 1) / 2);
}

}  // namespace

int64_t GpuModel::mtp_take_kept(const std::function<bool()>& between) {
  SeqState& q = seq;
  const bool keeps = q.head_keeps;
  q.head_keeps = false;
  const int64_t R = hp.hc_row();
  int64_t taken = 0;
  bool stop = false;
  // After each piece: stop when `between` says so (never after the last).
  auto piece_done = [&](int64_t rows) {
    taken += rows;
    stop = (q.kept_gap > 0 || q.kept_n > 0) && between && between();
    return stop;
  };
  // The gap's positions are the head's next: the gap shrinks as they go.
  if (q.kept_gap > 0)
    ingest_zero_rows(*this, q.kept_gap, [&](int64_t rows) {
      q.kept_gap -= int32_t(rows);
      return piece_done(rows);
    });
  while (!stop && q.kept_n > 0) {
    const int P = kept_piece(*this);
    const int32_t from = q.kept_from;
    mtp_ingest_now(q.h_kept + int64_t(from) * R, q.kept_ids.data() + from, P, q.mpos);
    q.kept_from += P;
    q.kept_n -= P;
    if (piece_done(P)) break;
  }
  // The head has every kept row: the buffer goes back until rows are kept again.
  if (q.kept_n == 0) mtp_kept_free(q);
  q.head_keeps = keeps;
  return taken;
}

namespace {

// The argmax of each of the n rows of logits (`vocab` floats each) over
// their first `n_ids` ids, into ids on the host.
void rows_argmax(GpuModel& m, int vocab, int n_ids, int n, int32_t* ids) {
  if (n_ids >= vocab) {
    argmax_rows(m.dec.d_logits_b, vocab, n, m.dec.d_amx_cand, m.dec.d_argmax_arr, m.stream, m.argmax_one_block);
  } else {
    for (int r = 0; r < n; ++r)
      argmax_rows(m.dec.d_logits_b + int64_t(r) * vocab, n_ids, 1, m.dec.d_amx_cand, m.dec.d_argmax_arr + r,
                  m.stream, m.argmax_one_block);
  }
  HIP_CHECK(hipGetLastError());
  HIP_CHECK(hipMemcpyAsync(ids, m.dec.d_argmax_arr, size_t(n) * sizeof(int32_t), hipMemcpyDeviceToHost, m.stream));
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

}  // namespace

GpuModel::HeadScore GpuModel::mtp_score_kept(int max_rows, HeadScoreRows* rows) {
  HeadScore s;
  SeqState& q = seq;
  if (!mtp.on) return s;
  mtp_catch_up();
  if (q.kept_gap > 0 || q.kept_n < 2) return s;
  const int want = std::clamp(max_rows, 1, kHeadMaxRows - 1);
  const int64_t R = hp.hc_row(), H = hp.hidden;
  if (!mtp.d_score_x) {
    void* p = nullptr;
    HIP_CHECK(arena_alloc(&p, size_t(int64_t(kHeadMaxRows) * H) * sizeof(float), "d_score_x", &own_device));
    mtp.d_score_x = static_cast<float*>(p);
  }
  // The model's own token after each row's next position: its output head
  // on the kept rows from the second on (f32 streams), taken before the
  // pieces go (the buffer goes with the last of them).
  const int most = std::min(want, q.kept_n - 1);
  int32_t model_ids[kHeadMaxRows] = {}, head_ids[kHeadMaxRows] = {};
  {
    HcRowBufs b = hc_row_bufs();
    b.Rb = q.h_kept + int64_t(q.kept_from + 1) * R;
    HcRowSwitches rs = hc_sw;
    rs.gr_bf16 = false;
    HcRowState st;
    HcRowsCtx c{*this, hp, rs, b, st};
    head_logits(c, weights.mixer, weights.lm_head, dec.d_logits_b, most);
    rows_argmax(*this, vocab(), vocab(), most, model_ids);
    if (rows) {
      rows->model.resize(size_t(int64_t(most) * vocab()));
      HIP_CHECK(hipMemcpy(rows->model.data(), dec.d_logits_b, rows->model.size() * sizeof(float),
                          hipMemcpyDeviceToHost));
    }
  }
  // The pieces, each one's first rows through the rest of the layer and
  // the head's mixer; the mixed rows wait for one product of the output head.
  while (s.scored < most && q.kept_n >= 2) {
    const int P = kept_piece(*this);
    const int n = std::min({P, most - s.scored, q.kept_n - 1});
    // Half the guesses asked for are enough where the next piece would be
    // ingested mostly for rows it does not score (a prompt's piece).
    if (2 * s.scored >= want && P > 2 * n) break;
    const int32_t from = q.kept_from;
    mtp_ingest_now(q.h_kept + int64_t(from) * R, q.kept_ids.data() + from, P, q.mpos, n);
    HeadRows head(*this);
    hc_pre(head.ctx, weights.mtp_mixer, n);
    HIP_CHECK(hipMemcpyAsync(mtp.d_score_x + int64_t(s.scored) * H, d_xb, size_t(int64_t(n) * H) * sizeof(float),
                             hipMemcpyDeviceToDevice, stream));
    q.kept_from += P;
    q.kept_n -= P;
    s.ingested += P;
    s.scored += n;
  }
  if (q.kept_n == 0) mtp_kept_free(q);
  // The head's guesses, ranked as its drafts are (a truncated draft
  // vocabulary ranks only its first ids).
  const WeightView& lm = draft_lm_head_on ? draft_lm_head : weights.lm_head;
  head_rows_logits(*this, lm, mtp.d_score_x, uint64_t(H), dec.d_logits_b, s.scored);
  const int V = int(lm.rows);
  const int drafts_from = sw.draft_vocab >= 1 ? std::min(V, int(sw.draft_vocab)) : V;
  rows_argmax(*this, V, drafts_from, s.scored, head_ids);
  for (int i = 0; i < s.scored; ++i) s.agreed += head_ids[i] == model_ids[i] ? 1 : 0;
  if (rows) {
    rows->model.resize(size_t(int64_t(s.scored) * vocab()));
    rows->head.resize(size_t(int64_t(s.scored) * V));
    rows->head_cols = V;
    rows->draft_cols = drafts_from;
    HIP_CHECK(hipMemcpy(rows->head.data(), dec.d_logits_b, rows->head.size() * sizeof(float), hipMemcpyDeviceToHost));
  }
  return s;
}

void GpuModel::mtp_kept_restore(int32_t gap, const float* rows, const int32_t* ids, const uint8_t* small,
                                int64_t n) {
  SeqState& q = seq;
  q.kept_n = q.kept_from = 0;
  q.kept_gap = std::max(gap, int32_t(0));
  if (n <= 0) return;
  mtp_kept_free(q);
  if (!kept_room(*this, n)) {
    q.kept_gap += int32_t(n);
    return;
  }
  const int64_t R = hp.hc_row();
  HIP_CHECK(hipStreamSynchronize(stream));
  std::memcpy(q.h_kept, rows, size_t(n * R) * sizeof(float));
  std::copy(ids, ids + n, q.kept_ids.begin());
  std::copy(small, small + n, q.kept_small.begin());
  q.kept_n = int32_t(n);
}

void GpuModel::mtp_kept_reset(bool level) {
  mtp_kept_free(seq);
  seq.kept_gap = 0;
  if (level || !mtp.on) return;
  // Nothing of the head came with the sequence: every position is the
  // head's from its token alone, and the last row, which the streams hold
  // for the head, is a zero row too.
  set_mpos(*this, 0);
  seq.kept_gap = std::max(seq.pos - 1, 0);
  HIP_CHECK(hipMemsetAsync(seq.d_R, 0, size_t(hp.hc_row()) * sizeof(float), stream));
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
  if (seq.kept_n > 0 || seq.kept_gap > 0) mtp_take_kept();
  mtp_ingest_now(rows, ids, P, base);
}

void GpuModel::mtp_ingest_now(const float* rows, const int32_t* ids, int P, int base, int out_rows) {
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
  const bool out = out_rows > 0;
  mtp_attn_b(P, base, !out && sw.mtp_kvo_qsa);
  // The rest of the layer writes none of the head's state: for the output
  // of the first out_rows rows it runs over those alone.
  const int rest = out ? 4 : mtp_rest_level(sw);
  const int Q = out ? std::min(out_rows, P) : P;
  // Key-only attention leaves d_yb as it was: the steps after it then read
  // whatever it holds (no draft reads their results).
  if (rest >= 1) gr_write_b(head.ctx, L.attn_site, L.attn_hc.inject, Q);
  if (rest >= 2) hc_pre(head.ctx, L.mlp_hc, Q);
  if (rest >= 3) moe_b(L, Q, false);
  if (rest >= 4) gr_write_b(head.ctx, L.mlp_site, L.mlp_hc.inject, Q);

  if (sw.mtp_hash) std::fputs(mtp_hash_line(base, P, mtp_digests(*this, base, P)).c_str(), stderr);
  xbf16_key = XBf16Key{};
  seq.mpos = end;
  HIP_CHECK(hipMemcpyAsync(seq.d_mpos, &seq.mpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
}

}  // namespace tolvex

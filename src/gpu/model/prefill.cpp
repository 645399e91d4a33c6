// The prefill driver and the chunk pass: a prompt cut into chunks, each run
// through the model as matrix products over its P rows at once (embedding
// into the batched streams, layer 0, the PLE block, layers 1.., then the last
// row's streams handed to the one-token state and, when asked, its head),
// leaving the model ready to decode after the chunk's last token.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "model/gpu_model.h"
#include "model/img_inject.h"
#include "model/round_state.h"
#include "model/hc.h"
#include "model/hc_rows.h"
#include "matmul/dequant.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

int prefill_chunk_len(int rest, int maxbatch, int maxbatch_cap) {
  // A remainder that fits the largest batch is taken whole, so a prompt a
  // little longer than one chunk never leaves a tiny tail.
  return rest <= maxbatch_cap ? rest : std::min(rest, maxbatch);
}

std::vector<PrefillPiece> prefill_schedule(int n, int maxbatch, int maxbatch_cap) {
  std::vector<PrefillPiece> out;
  for (int done = 0; done < n;) {
    const int c = prefill_chunk_len(n - done, maxbatch, maxbatch_cap);
    // Each row's next token feeds the draft head; the prompt's last row has none yet.
    out.push_back({c, std::min(n - done - 1, c)});
    done += c;
  }
  return out;
}

BatchLimits GpuModel::prefill_limits() const {
  if (!seq.stop_prefill || stop_piece >= maxbatch) return BatchLimits{maxbatch, maxbatch_cap};
  return BatchLimits{stop_piece, std::min(maxbatch_cap, stop_piece + std::max(0, sw.tail_slack))};
}

int32_t GpuModel::prefill(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet) {
  const int n = int(tokens.size());
  int done = 0;
  int32_t result = -1;
  const BatchLimits lim = prefill_limits();
  const std::vector<PrefillPiece> pieces = prefill_schedule(n, lim.maxbatch, lim.maxbatch_cap);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int c = pieces[i].rows;
    // A round never gives the device up: it waited for room before it began.
    while (c > conc_rmax && round_owner == 0 && hooks.chunk_hook && g_gpu_lenders.load() > 0) hooks.chunk_hook(*this);
    std::vector<int32_t> next;
    if (i + 1 < pieces.size())
      next.assign(tokens.begin() + done + c, tokens.begin() + done + c + pieces[i + 1].rows);
    const std::vector<int32_t> chunk(tokens.begin() + done, tokens.begin() + done + c);
    // A long piece of a stoppable prompt reads the stop between its layers
    // too, and is undone when it stops there: the model is then what the
    // pieces before left (the head took their rows, the last one with this
    // piece's first id: one position ahead, which the next turn puts back).
    const bool undoable = seq.stop_prefill && piece_stops && c > kStopPieceRows && piece_backup_take(*this);
    try {
      result = prefill_chunk(chunk, base + done, want_head, quiet, next.empty() ? nullptr : &next, undoable);
    } catch (...) {
      piece_stoppable = piece_stopped = false;
      if (undoable) piece_backup_release(*this);
      throw;
    }
    if (undoable) piece_backup_release(*this);
    if (result == kPieceStopped) return -1;
    // A stop is read once a piece is done and before the head takes its
    // rows: the prefill then ends as a prompt does, the head one position
    // behind, its last row waiting for the id after it (the next piece's
    // first, when the prompt goes on). A stop raised while the turn is
    // offered to the others below is read after the next piece.
    const bool stop = done + c < n && seq.stop_prefill && seq.stop_prefill->load();
    // The head follows: each row with its next token (the prompt's last row
    // has none yet, so the head stays one position behind).
    const int m = stop ? c - 1 : pieces[i].ingest;
    if (seq.mtp_follow && mtp.on && m > 0) mtp_tap_ingest(tokens.data() + done + 1, m, base + done);
    // A stopped prefill leaves the model ready to decode after the pieces
    // done (no head row computed).
    if (stop) return -1;
    if (done + c < n && seq.prog_total > 0 && round_owner == 0 && hooks.round_hook) hooks.round_hook(*this);
    done += c;
  }
  return result;
}

void GpuModel::mtp_tap_ingest(const int32_t* ids, int P, int32_t base) {
  if (!sw.prof) return mtp_ingest(ws.d_mtap, ids, P, base);
  HIP_CHECK(hipStreamSynchronize(stream));
  const auto t0 = std::chrono::steady_clock::now();
  mtp_ingest(ws.d_mtap, ids, P, base);
  HIP_CHECK(hipStreamSynchronize(stream));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "prof-mtp: P=%d ingest=%.1fms\n", P, ms);
}

void GpuModel::mtp_tap_rows(int P) {
  const int64_t n = int64_t(P) * hp.hc_row();
  if (sw.gr_bf16) {
    k_bf16_to_f32_launch(dim3(hc_blocks256(n)), dim3(256), 0, stream, rb_bf16(), ws.d_mtap, uint64_t(n));
    return;
  }
  HIP_CHECK(hipMemcpyAsync(ws.d_mtap, ws.d_Rb, size_t(n) * sizeof(float), hipMemcpyDeviceToDevice, stream));
}

void GpuModel::batch_row_to_f32(int row, float* dst) {
  const int64_t RS = hp.hc_row();
  if (sw.gr_bf16) {
    k_bf16_to_f32_launch(dim3(hc_blocks256(RS)), dim3(256), 0, stream, rb_bf16() + int64_t(row) * RS, dst,
                         uint64_t(RS));
    return;
  }
  HIP_CHECK(hipMemcpyAsync(dst, ws.d_Rb + int64_t(row) * RS, size_t(RS) * sizeof(float), hipMemcpyDeviceToDevice,
                           stream));
}

HcRowBufs GpuModel::hc_row_bufs() {
  HcRowBufs b;
  b.Rb = ws.d_Rb;
  b.hcsc = ws.d_hcsc;
  b.t320b = ws.d_t320b;
  b.Gb = ws.d_Gb;
  b.yb = ws.d_yb;
  b.w4b = ws.d_w4b;
  b.injp[0] = ws.d_injp[0];
  b.injp[1] = ws.d_injp[1];
  return b;
}

void GpuModel::prefill_embed(const int32_t* ids, int P) {
  HIP_CHECK(hipMemcpyAsync(ws.d_tokarr, ids, size_t(P) * sizeof(int32_t), hipMemcpyHostToDevice, stream));
  if (sw.gr_bf16) {
    // Each row's embedding rounded once to bf16, straight into its four streams.
    weights.embed.embed_rows(*this, ws.d_tokarr, P, ws.d_Rb, 0, true);
    return;
  }
  // Row r's embedding at stream 0 of row r, then copied into the other streams.
  weights.embed.embed_rows(*this, ws.d_tokarr, P, ws.d_Rb, uint64_t(hp.hc_row()), false);
  k_repeat4_b_launch(dim3(hc_blocks256(int64_t(P) * hp.hidden)), dim3(256), 0, stream, ws.d_Rb, ws.d_Rb, hp.hidden, P);
}

void GpuModel::prefill_layer_read(int i, int P, bool fused_read, int base) {
  const HcRowBufs bufs = hc_row_bufs();
  HcRowsCtx c{*this, hp, hc_sw, bufs, hc_rows};
  const LayerWeights& L = weights.layers[size_t(i)];
  const LayerWeights* prev = fused_read && i > 0 ? &weights.layers[size_t(i - 1)] : nullptr;
  hc_attn_pre(c, i, P, L.attn_site, L.attn_hc, prev ? prev->mlp_site : std::string(),
              prev ? prev->mlp_hc.inject : WeightView{}, fused_read, false, verify_capture);
  if (L.qsa) index_b(L, P, base);
}

void GpuModel::prefill_layer(int i, int P, bool fused_read, bool write_now, int base, const int* base_word,
                             bool skip_read) {
  if (!skip_read) prefill_layer_read(i, P, fused_read, base);
  const HcRowBufs bufs = hc_row_bufs();
  HcRowsCtx c{*this, hp, hc_sw, bufs, hc_rows};
  const LayerWeights& L = weights.layers[size_t(i)];
  const HcSite& attn = L.attn_hc;
  if (L.qsa) {
    qsa_b(L, P, base, base_word);
  } else {
    gdn_b(L, P);
  }
  dbg_rms("gpu", i, "attn-x", d_xb + int64_t(P - 1) * hp.hidden, hp.hidden);
  dbg_rms("gpu", i, "attn-y", ws.d_yb + int64_t(P - 1) * hp.hidden, hp.hidden);
  const HcSite& mlp = L.mlp_hc;
  if (sw.gr_scatter_norm) {
    gr_write_read_b(c, L.attn_site, attn.inject, L.mlp_site, mlp, P);
  } else {
    gr_write_b(c, L.attn_site, attn.inject, P);
    hc_pre(c, mlp, P);
  }
  // A stop read here, between the layer's halves, leaves the rest of the
  // chunk to the caller's undo.
  if (piece_stop_read()) return;
  const bool wrote = moe_b(L, P, false);
  if (write_now && !wrote) gr_write_b(c, L.mlp_site, mlp.inject, P);
}

bool GpuModel::piece_stop_read() {
  if (!piece_stoppable) return false;
  if (piece_stopped) return true;
  HIP_CHECK(hipStreamSynchronize(stream));
  piece_stopped = seq.stop_prefill && seq.stop_prefill->load();
  return piece_stopped;
}

bool GpuModel::prefill_fused_read(int i) const { return i >= 2 && sw.gr_scatter_norm; }

void GpuModel::prefill_layers(int first, int end, int P, int base, const int* base_word, bool first_read_done) {
  const int L = hp.n_layers;
  for (int i = first; i < end; ++i)
    prefill_layer(i, P, prefill_fused_read(i), i == L - 1 || !sw.gr_scatter_norm, base, base_word,
                  first_read_done && i == first);
}

void GpuModel::kv_rows_ready(int base, int P) {
  if (!kv_paged) return;
  const KvPageCtx c = kv_page_ctx();
  const int last = std::min((base + P + kKvPageTokens - 1) / kKvPageTokens, seq.page_table.mapped);
  for (int k = std::max(base, 0) / kKvPageTokens; k < last; ++k)
    if (kv_pool.refs[size_t(seq.page_table.ids[size_t(k)])] >= 2) kvpage_cow(c, k);
  kvpage_ensure(c, base + P);
}

void GpuModel::prefill_ple(int P, int base, const int* base_word) {
  const int cur = ple_rows_cur;
  ple_rows_dequant(stream, hp, reinterpret_cast<const uint8_t*>(ple_rows_dev[cur]), ws.d_eb, P, ple.iq4nl,
                   ple.scale);
  const PleWeights& w = weights.ple;
  const PleChunkBufs b{ws.d_keysb, ws.d_plevb, ws.d_qnb, ws.d_Ub, ws.d_Unb, ws.d_convoutb};
  // The block works on f32 streams: with bf16 streams it runs on an f32
  // copy in d_Rhatb (free until the next read) and the sum is rounded back
  // to bf16 once.
  const int64_t n = int64_t(P) * hp.hc_row();
  float* R = ws.d_Rb;
  if (sw.gr_bf16) {
    R = ws.d_Rhatb;
    k_bf16_to_f32_launch(dim3(hc_blocks256(n)), dim3(256), 0, stream, rb_bf16(), R, uint64_t(n));
  }
  ple_block_chunk(*this, hp, w, b, ws.d_eb, R, seq.d_ring, P, base, base_word, seq.cut_off ? cut.d_ring : nullptr,
                  seq.cut_off);
  if (sw.gr_bf16) {
    // d_Rhatb now holds these rows, not a norm: no bf16 copy keyed to it stands.
    if (xbf16_key.x == ws.d_Rhatb) xbf16_key = XBf16Key{};
    k_f32_to_bf16_v4_launch(mm::Dim3(hc_blocks256(n / 4)), mm::Dim3(256), 0, stream, R, rb_bf16(),
                            uint64_t(hp.hc_row()), P, int(hp.hc_row()), nullptr);
  }
  // The host rows of the next chunk go to the other buffer, so they may be
  // written while this chunk's are still being read.
  ple_rows_cur = 1 - cur;
}

int32_t GpuModel::prefill_chunk(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet,
                                const std::vector<int32_t>* /*next*/, bool stoppable) {
  const int P = int(tokens.size());
  if (P < 1 || base < 0 || int64_t(base) + P > maxctx || P > maxbatch_cap) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "prefill_chunk: base=%d P=%d out of range (maxctx=%d maxbatch_cap=%d)", base, P,
                  maxctx, maxbatch_cap);
    throw std::runtime_error(msg);
  }
  if (P > ws.cap)
    throw std::runtime_error("prefill_chunk: P=" + std::to_string(P) + " exceeds the bound workspace's " +
                             std::to_string(ws.cap) + " rows");
  const auto t0 = std::chrono::steady_clock::now();
  chunk_base = base;
  kv_rows_ready(base, P);
  {
    RopeDev rd = rope_dev();
    rope_base_upload(rope, rd, base);
  }
  // An armed cut inside this chunk: the state before it goes to the backup,
  // which the layers bring forward to the cut row.
  prefill_ckpt_copy(*this, base, P);
  xbf16_key = XBf16Key{};

  // The chunk's PLE rows: hashed from its tokens and the history before it,
  // fetched on the host (the table lives there), decoded on the device.
  const int cur = ple_rows_cur;
  if (ple_on) {
    std::vector<int64_t> rows(size_t(P) * size_t(ple_src.heads));
    ple_chunk_prepare(ple_src, ple_reader.get(), tokens.data(), P, seq.history.data(), seq.history.size(),
                      rows.data(), reinterpret_cast<uint8_t*>(ple_rows_host[cur]));
  }
  // The history holds every token whose state the model holds, PLE or not
  // (the drafters and the server's prefix lookup read it).
  for (int32_t t : tokens) seq.history.push_back(t);

  prefill_embed(tokens.data(), P);
  prefill_inject_images(*this, base, P);
  if (!sw.gr_bf16) dbg_rms("gpu", -1, "emb", ws.d_Rb + int64_t(P - 1) * hp.hc_row(), hp.hidden);
  // A stop read after a layer or between its halves (the work queued so far
  // done: the stop then waits for half a layer at most) undoes the chunk;
  // after the last layer's end the chunk is done and the caller reads the
  // stop. A stop read inside a layer skipped the rest of it.
  piece_stoppable = stoppable;
  piece_stopped = false;
  auto undone = [&](int layers_done, bool read) {
    if (!piece_stoppable) return false;
    if (read && !piece_stopped && layers_done < hp.n_layers) piece_stop_read();
    if (!piece_stopped) return false;
    piece_stoppable = piece_stopped = false;
    piece_undo(*this, P);
    return true;
  };
  prefill_layer(0, P, false, true, base, nullptr, false);
  if (undone(1, false)) return kPieceStopped;
  if (ple_on) prefill_ple(P, base, nullptr);
  // The lending quantum counts from here (or from the last lend).
  if (conc_armed && !ws_small_active) HIP_CHECK(hipEventRecord(conc_ref_ev, stream));
  const bool progress = seq.prog_total > 0 && hooks.progress_hook;
  if (progress) hooks.progress_hook(*this, P, 1);
  if (undone(1, true)) return kPieceStopped;
  for (int i = 1; i < hp.n_layers; ++i) {
    prefill_layers(i, i + 1, P, base, nullptr, false);
    if (undone(i + 1, false)) return kPieceStopped;
    conc_prefill_lend(base, P, i);
    if (progress) hooks.progress_hook(*this, P, i + 1);
    if (undone(i + 1, true)) return kPieceStopped;
  }
  piece_stoppable = false;

  // The head follows the prefill: every row's final streams as f32 for its
  // ingest after the chunk.
  if (seq.mtp_follow && mtp.on) mtp_tap_rows(P);
  // The cut row's streams complete the backup.
  if (seq.cut_off > 0) {
    check_cut_owner(*this);
    batch_row_to_f32(seq.cut_off - 1, cut.d_R);
    seq.cut_taken = true;
    seq.cut_off = 0;
  }
  // The last row's streams become the one-token state decode continues from
  // (always f32 there).
  batch_row_to_f32(P - 1, seq.d_R);
  seq.pos = base + P;
  seq.ringpos = seq.pos % kPleRingSlots;
  HIP_CHECK(hipMemcpyAsync(seq.d_pos, &seq.pos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  HIP_CHECK(hipMemcpyAsync(seq.d_ringpos, &seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  int32_t result = -1;
  if (want_head) {
    tail_decode();
    HIP_CHECK(hipMemcpy(&result, dec.d_argmax, sizeof(int32_t), hipMemcpyDeviceToHost));
  } else {
    HIP_CHECK(hipStreamSynchronize(stream));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (seq.prog_total > 0) {
    seq.prog_done += P;
  } else if (!quiet) {
    std::fprintf(stderr, "\n%s prefill: %d tokens in %.2f s = %.1f tok/s\n", timestamp_now(), P, wall, P / wall);
  }
  return result;
}

}  // namespace tolvex

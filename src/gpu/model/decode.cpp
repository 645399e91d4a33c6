// The one-token forward pass: the decode step, its two captured graphs, the
// forward pieces they are cut into (embedding with layer 0, PLE block and
// layers 1.., mixer and head), the sequence reset and the draft lm_head.
//
// Graph A holds the token word, the embedding and layer 0; the host then
// computes the token's PLE rows (the table lives on the host) while graph A
// runs; graph B holds the PLE block, the other layers, the mixer, lm_head,
// argmax and the advance of the device position words. Without graphs the
// same pieces run eagerly, in the same order.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "model/argmax.h"
#include "model/capture.h"
#include "model/gpu_model.h"
#include "model/hc.h"
#include "platform/hip_check.h"
#include "platform/launch.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/bind.h"
#include "weights/container.h"

namespace tolvex {

namespace {

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

double ms_since(uint64_t t0) { return double(now_ns() - t0) / 1e6; }

}  // namespace

// *pos += 1, *ringpos = (*ringpos + 1) mod 9: the graph's own position advance.
void k_step_incr_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, int* pos, int* ringpos) {
  platform::launch_kernel(grid, block, shmem, stream, [=] {
    *pos = *pos + 1;
    *ringpos = (*ringpos + 1) % kPleRingSlots;
  });
}

// ---- forward pieces -----------------------------------------------------------

void GpuModel::embed_decode() {
  weights.embed.embed_rows(*this, dec.d_token, 1, dec.d_emb, 0, false);
  k_repeat4_launch(dim3(hc_blocks256(hp.hidden)), dim3(256), 0, stream, dec.d_emb, seq.d_R, hp.hidden);
  dbg_rms("gpu", -1, "emb", dec.d_emb, hp.hidden);
}

void GpuModel::hc_pre_decode(const HcSite& site, float* out) {
  const HcScratch s{dec.d_Rhat, dec.d_t320, dec.d_G, dec.d_w4};
  hc_read_token(*this, hp, site, seq.d_R, s, out);
}

void GpuModel::gr_write(const HcSite& site, const float* y) {
  const HcScratch s{dec.d_Rhat, dec.d_t320, dec.d_G, dec.d_w4};
  hc_write_token(*this, hp, site, seq.d_R, y, s);
}

void GpuModel::layer_decode(int i) {
  const int H = hp.hidden;
  const LayerWeights& L = weights.layers[size_t(i)];
  uint64_t t0 = 0;
  perf_begin(t0);
  hc_pre_decode(L.attn_hc, dec.d_x);
  if (L.qsa)
    qsa_decode(L, dec.d_x, dec.d_y);
  else
    gdn_decode(L, dec.d_x, dec.d_y);
  dbg_rms("gpu", i, "attn-x", dec.d_x, H);
  dbg_rms("gpu", i, "attn-y", dec.d_y, H);
  gr_write(L.attn_hc, dec.d_y);
  perf_end(2, t0);

  perf_begin(t0);
  hc_pre_decode(L.mlp_hc, dec.d_x);
  moe_decode(L, dec.d_x, dec.d_y);
  dbg_rms("gpu", i, "mlp-x", dec.d_x, H);
  dbg_rms("gpu", i, "mlp-y", dec.d_y, H);
  gr_write(L.mlp_hc, dec.d_y);
  perf_end(3, t0);
}

void GpuModel::tail_decode() {
  hc_pre_decode(weights.mixer, dec.d_x);
  weights.lm_head.gemv(*this, dec.d_x, dec.d_logits);
  argmax_rows(dec.d_logits, vocab_rows, 1, dec.d_amx_cand, dec.d_argmax, stream, argmax_one_block);
}

void GpuModel::ple_decode() {
  const PleWeights& w = weights.ple;
  const PleRowBufs b{dec.d_keys, dec.d_v, dec.d_kn, dec.d_qn, dec.d_U, dec.d_convout};
  ple_block_decode(*this, hp, w, b, ple_row_host, dec.d_e, seq.d_R, seq.d_ring, seq.d_ringpos);
}

void GpuModel::ple_rows_token(size_t index, float* out) {
  tolvex::ple_rows_token(ple_src, ple_reader.get(), seq.history.data(), index, out);
}

// ---- diagnostics ----------------------------------------------------------------

void GpuModel::dbg_rms(const char* tag, int layer, const char* what, const float* values, int n) {
  // A graph being recorded takes no synchronous copy.
  if (!sw.debug || verify_capture) return;
  std::vector<float> host(size_t(std::max(n, 4)), 0.0f);
  HIP_CHECK(hipMemcpy(host.data(), values, size_t(n) * sizeof(float), hipMemcpyDeviceToHost));
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += double(host[size_t(i)]) * double(host[size_t(i)]);
  const double rms = std::sqrt(sum / n);
  std::fprintf(stderr, "%s L%02d %s rms=%.4f [0..3]=%.5f %.5f %.5f %.5f\n", tag, layer, what, rms, double(host[0]),
               double(host[1]), double(host[2]), double(host[3]));
}

void GpuModel::perf_begin(uint64_t& t0) {
  if (!sw.perf) {
    t0 = 0;
    return;
  }
  HIP_CHECK(hipDeviceSynchronize());
  t0 = now_ns();
}

void GpuModel::perf_end(int bucket, uint64_t t0) {
  if (!sw.perf) return;
  HIP_CHECK(hipDeviceSynchronize());
  perf_acc[bucket] += ms_since(t0);
}

void GpuModel::print_perf() {
  if (!sw.perf || decoded == 0) return;
  const double n = decoded;
  const double total = (perf_acc[0] + perf_acc[1] + perf_acc[2] + perf_acc[3] + perf_acc[4]) / n;
  std::fprintf(stderr, "PERF ms/token: embed=%.2f ple=%.2f attn=%.2f moe=%.2f head=%.2f total=%.2f (%d tokens)\n",
               perf_acc[0] / n, perf_acc[1] / n, perf_acc[2] / n, perf_acc[3] / n, perf_acc[4] / n, total, decoded);
}

// ---- graphs -----------------------------------------------------------------------

void GpuModel::capture_decode_graphs() {
  if (sw.debug || sw.perf || sw.run.nograph) return;
  // Every small-weight copy the graphs read was made when the layers were
  // bound: no allocation or synchronous copy happens inside the capture.
  hipStream_t cs = nullptr;
  HIP_CHECK(hipStreamCreate(&cs));
  const hipStream_t saved = stream;
  stream = cs;
  g_capturing = true;
  hipGraph_t ga = nullptr, gb = nullptr;
  HIP_CHECK(hipStreamBeginCapture(cs, hipStreamCaptureModeGlobal));
  HIP_CHECK(hipMemcpyAsync(dec.d_token, token_host, sizeof(int32_t), hipMemcpyHostToDevice, cs));
  embed_decode();
  layer_decode(0);
  HIP_CHECK(hipStreamEndCapture(cs, &ga));
  HIP_CHECK(hipStreamBeginCapture(cs, hipStreamCaptureModeGlobal));
  if (ple_on) ple_decode();
  for (int i = 1; i < hp.n_layers; ++i) layer_decode(i);
  tail_decode();
  k_step_incr_launch(dim3(1), dim3(1), 0, cs, seq.d_pos, seq.d_ringpos);
  HIP_CHECK(hipStreamEndCapture(cs, &gb));
  stream = saved;
  g_capturing = false;
  HIP_CHECK(hipGraphInstantiate(&seq.graph_a, ga, nullptr, nullptr, 0));
  HIP_CHECK(hipGraphInstantiate(&seq.graph_b, gb, nullptr, nullptr, 0));
  HIP_CHECK(hipStreamDestroy(cs));
  // The graphs read the position from the device words and advance them
  // themselves; an eager step writes the word before it runs and leaves it one
  // behind, so a sequence that ran eager steps is brought level here.
  HIP_CHECK(hipMemcpy(seq.d_pos, &seq.pos, sizeof(int32_t), hipMemcpyHostToDevice));
  HIP_CHECK(hipMemcpy(seq.d_ringpos, &seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice));
  graphs_ready = true;
  std::fprintf(stderr, "decode graphs captured (ple=%d)\n", ple_on ? 1 : 0);
}

// ---- the step ------------------------------------------------------------------------

int32_t GpuModel::decode_step(int32_t token) {
  // The token is written at row pos of every cache: a full sequence has no
  // such row (unpaged, it would land in the next slot's rows).
  if (seq.pos < 0 || seq.pos >= maxctx)
    throw std::runtime_error("decode: position " + std::to_string(seq.pos) + " is past the context of " +
                             std::to_string(maxctx) + " tokens");
  if (kv_paged) {
    const KvPageCtx c = kv_page_ctx();
    const int slot = std::max(seq.pos, 0) / kKvPageTokens;
    if (slot < seq.page_table.mapped && kv_pool.refs[size_t(seq.page_table.ids[size_t(slot)])] >= 2)
      kvpage_cow(c, slot);
    kvpage_ensure(c, seq.pos + 1);
  }
  const bool timing = sw.run.timing;
  int32_t next = 0;
  if (graphs_ready) {
    *token_host = token;
    const uint64_t t0 = now_ns();
    HIP_CHECK(hipGraphLaunch(seq.graph_a, nullptr));
    RopeDev rd = rope_dev();
    mrope_dump_step(rope, rd, seq.pos);
    double ple_host = 0;
    seq.history.push_back(token);  // with PLE off too: history follows the state
    if (ple_on) {
      ple_rows_token(seq.history.size() - 1, ple_row_host);
      ple_host = ms_since(t0);
    }
    HIP_CHECK(hipGraphLaunch(seq.graph_b, nullptr));
    seq.pos += 1;
    const uint64_t t1 = now_ns();
    HIP_CHECK(hipMemcpy(&next, dec.d_argmax, sizeof(int32_t), hipMemcpyDeviceToHost));
    if (timing) {
      time_acc[0] += ple_host;
      time_acc[1] += ms_since(t1);
      if (decoded % 16 == 15)
        std::fprintf(stderr, "TIME: ple_host=%.2f ms/tok g2_sync=%.2f ms/tok\n", time_acc[0] / (decoded + 1),
                     time_acc[1] / (decoded + 1));
    }
    decoded += 1;
    return next;
  }
  HIP_CHECK(hipMemcpyAsync(dec.d_token, &token, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  HIP_CHECK(hipMemcpyAsync(seq.d_pos, &seq.pos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  HIP_CHECK(hipMemcpyAsync(seq.d_ringpos, &seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  uint64_t pt = 0;
  perf_begin(pt);
  embed_decode();
  perf_end(0, pt);
  layer_decode(0);
  RopeDev rd = rope_dev();
  mrope_dump_step(rope, rd, seq.pos);
  seq.history.push_back(token);  // with PLE off too: history follows the state
  if (ple_on) {
    perf_begin(pt);
    ple_rows_token(seq.history.size() - 1, ple_row_host);
    perf_end(1, pt);
    ple_decode();
    seq.ringpos = (seq.ringpos + 1) % kPleRingSlots;
  }
  for (int i = 1; i < hp.n_layers; ++i) layer_decode(i);
  perf_begin(pt);
  const uint64_t t0 = now_ns();
  tail_decode();
  seq.pos += 1;
  const uint64_t t1 = now_ns();
  const uint64_t t2 = now_ns();
  HIP_CHECK(hipMemcpy(&next, dec.d_argmax, sizeof(int32_t), hipMemcpyDeviceToHost));
  if (timing) {
    time_acc[0] += double(t1 - t0) / 1e6;
    time_acc[1] += ms_since(t2);
    if (decoded % 16 == 15)
      std::fprintf(stderr, "TIME: enq=%.2f ms/tok sync=%.2f ms/tok\n", time_acc[0] / (decoded + 1),
                   time_acc[1] / (decoded + 1));
  }
  perf_end(4, pt);
  decoded += 1;
  return next;
}

void GpuModel::read_logits(std::vector<float>& out) {
  out.resize(size_t(vocab_rows));
  HIP_CHECK(hipMemcpy(out.data(), dec.d_logits, out.size() * sizeof(float), hipMemcpyDeviceToHost));
}

void GpuModel::reset_state() {
  seq.pos = 0;
  seq.ringpos = 0;
  seq.mpos = 0;  // the draft head starts over with the sequence
  seq.mpend_n = 0;
  mtp_kept_free(seq);
  seq.kept_gap = 0;
  seq.turns = 0;
  seq.turn_tokens = 0;
  seq.history.clear();
  xbf16_key = XBf16Key{};
  RopeDev rd = rope_dev();
  mrope_reset(rope, rd);
  HIP_CHECK(hipMemsetAsync(seq.d_pos, 0, sizeof(int32_t), nullptr));
  HIP_CHECK(hipMemsetAsync(seq.d_ringpos, 0, sizeof(int32_t), nullptr));
  HIP_CHECK(hipMemsetAsync(seq.d_S, 0, size_t(ckpt_s_bytes), nullptr));
  HIP_CHECK(hipMemsetAsync(seq.d_convst, 0, size_t(ckpt_conv_bytes), nullptr));
  HIP_CHECK(hipMemsetAsync(seq.d_ring, 0, size_t(ckpt_ring_bytes), nullptr));
  HIP_CHECK(hipDeviceSynchronize());
  if (kv_paged) kvpage_trim(kv_page_ctx(), 0);
  if (sw.kv_zero && !kv_paged) zero_kv(kv_layout, sw.run.kv_zero_letters.c_str());
}

void GpuModel::setup_draft_lm_head(const TensorInfo* base) {
  if (!sw.run.draft_lm_q4 || !base || base->dtype != kDtypeQ4cp) return;
  const TensorInfo& active = store->tensor("lm_head.weight");
  if (active.data == base->data) return;
  const uint64_t cols = base->dims[base->ndim - 1];
  const uint64_t rows = tensor_count(*base) / cols;
  // The draft head reads hidden-wide rows of the whole vocabulary.
  if (rows != uint64_t(vocab_rows) || cols != uint64_t(hp.hidden)) return;
  void* p = nullptr;
  HIP_CHECK(arena_alloc(&p, base->nbytes, "&p", &own_device));
  HIP_CHECK(hipMemcpy(p, base->data, base->nbytes, hipMemcpyHostToDevice));
  draft_lm_head = WeightView{};
  draft_lm_head.dtype = int32_t(kDtypeQ4cp);
  draft_lm_head.data = static_cast<const uint8_t*>(p);
  draft_lm_head.rows = rows;
  draft_lm_head.cols = cols;
  draft_lm_head.aux = q4cp_scale_stride(cols);
  draft_lm_head_on = true;
  std::fprintf(stderr, "draft lm_head: base q4cp %.0f MiB (overlay dtype %d skipped for drafts)\n",
               double(base->nbytes) / 1048576.0, int(active.dtype));
}

}  // namespace tolvex

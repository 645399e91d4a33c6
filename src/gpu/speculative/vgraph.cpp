#include "speculative/vgraph.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "model/argmax.h"
#include "model/capture.h"
#include "model/gpu_model.h"
#include "model/round_state.h"
#include "model/head_rows.h"
#include "model/hc_rows.h"
#include "model/kprof.h"
#include "model/ple.h"
#include "model/rope.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

namespace {

constexpr int kVerifyMaxRows = kVerifyMinRows + kVerifyWidths - 1;

VGraphSet& set_for(GpuModel& m, int P) { return m.seq.vgraphs[size_t(P - kVerifyMinRows)]; }

VGraphHostState host_state(const GpuModel& m) {
  VGraphHostState h;
  h.pending = m.hc_rows.pending;
  h.pending_owner = m.hc_rows.pending_owner;
  h.fused_write_done = m.hc_rows.fused_write_done;
  h.xbf16_key = m.xbf16_key;
  return h;
}

void set_host_state(GpuModel& m, const VGraphHostState& h) {
  m.hc_rows.pending = h.pending;
  m.hc_rows.pending_owner = h.pending_owner;
  m.hc_rows.fused_write_done = h.fused_write_done;
  m.xbf16_key = h.xbf16_key;
}

// One group of indexer rows of one sparse-attention layer: the bytes the
// round's hash lines cover.
uint64_t iraw_hash_bytes(const GpuModel& m) {
  return std::min<uint64_t>(uint64_t(m.ckpt_iraw_bytes), 16ull * uint64_t(m.hp.index_dim));
}

void iraw_hash(GpuModel& m, const char* tag) {
  if (!m.seq.d_iraw || m.ckpt_iraw_bytes <= 0) return;
  vg_bufhash(m.stream, m.sw.run.vgdump, m.verify_capture, tag, 2, m.seq.d_iraw, iraw_hash_bytes(m));
}

// The P rows of the batched streams.
void rows_hash(GpuModel& m, const char* tag, int P) {
  const uint64_t bytes = uint64_t(P) * uint64_t(m.hp.hc_row()) * (m.sw.gr_bf16 ? 2u : 4u);
  vg_bufhash(m.stream, m.sw.run.vgdump, m.verify_capture, tag, P, m.ws.d_Rb, bytes);
}

// Row P - 1 of the streams into the one-token state, the head over P rows
// and their argmax (no host synchronisation).
void verify_tail(GpuModel& m, int P) {
  m.batch_row_to_f32(P - 1, m.seq.d_R);
  const HcRowBufs bufs = m.hc_row_bufs();
  HcRowsCtx c{m, m.hp, m.hc_sw, bufs, m.hc_rows};
  head_logits(c, m.weights.mixer, m.weights.lm_head, m.dec.d_logits_b, P);
  argmax_rows(m.dec.d_logits_b, m.vocab(), P, m.dec.d_amx_cand, m.dec.d_argmax_arr, m.stream, m.argmax_one_block);
}

// The first layer of the segment following segment 0: the first sparse-
// attention layer (the whole model when there is none).
int first_qsa(const ModelHparams& hp) {
  for (int i = 0; i < hp.n_layers; ++i)
    if (hp.is_qsa(i)) return i;
  return hp.n_layers;
}

// The parts of segment 0 that the switches leave out, in forward order, with
// the host base position; the tokens come from the pinned list.
void run_left_out(GpuModel& m, int P, int32_t base) {
  const RunSwitches& rs = m.sw.run;
  const int end = vgraph_plan(m.hp, 1)[0].end;
  if (rs.vgraph_noemb) m.prefill_embed(m.vg_tokens, P);
  if (rs.vgraph_nogdn && end > 0) m.prefill_layer(0, P, false, true, base, nullptr, false);
  if (m.ple_on && rs.vgraph_nople) m.prefill_ple(P, base, nullptr);
  if (rs.vgraph_nogdn) m.prefill_layers(1, end, P, base, nullptr, false);
}

void destroy_execs(VGraphSet& set) {
  for (hipGraphExec_t& x : set.exec) {
    if (x) (void)hipGraphExecDestroy(x);
    x = nullptr;
  }
}

// Ends the capture on `cs`, instantiates the graph and keeps it as the next
// segment of `set`; false when either step fails.
bool finish_segment(GpuModel& m, VGraphSet& set, hipStream_t cs, int P) {
  if (m.hooks.vgraph_capture_hook) m.hooks.vgraph_capture_hook(m, P, set.segments);
  hipGraph_t g = nullptr;
  if (hipStreamEndCapture(cs, &g) != hipSuccess || !g) return false;
  hipGraphExec_t x = nullptr;
  const hipError_t e = hipGraphInstantiate(&x, g, nullptr, nullptr, 0);
  (void)hipGraphDestroy(g);
  if (e != hipSuccess || !x) return false;
  set.exec[size_t(set.segments)] = x;
  set.after[size_t(set.segments)] = host_state(m);
  set.segments += 1;
  return true;
}

bool ensure_pinned(int32_t*& p, size_t bytes) {
  if (p) return true;
  void* q = nullptr;
  if (host_malloc_pinned(&q, bytes) != hipSuccess || !q) return false;
  p = static_cast<int32_t*>(q);
  return true;
}

// The keep-copy of the indexer rows, grown (freed and reallocated) when the
// rows are larger than it.
bool ensure_iraw_keep(GpuModel& m) {
  check_round_state(m, "verify graphs' keep-copy");
  if (m.vg_iraw_keep_bytes >= m.ckpt_iraw_bytes) return true;
  if (m.vg_iraw_keep) {
    HIP_CHECK(dev_free(m.vg_iraw_keep));
    m.vg_iraw_keep = nullptr;
    m.vg_iraw_keep_bytes = 0;
  }
  void* p = nullptr;
  if (dev_malloc(&p, size_t(m.ckpt_iraw_bytes)) != hipSuccess || !p) {
    (void)hipGetLastError();
    return false;
  }
  m.vg_iraw_keep = p;
  m.vg_iraw_keep_bytes = m.ckpt_iraw_bytes;
  return true;
}

}  // namespace

std::vector<VGraphSegment> vgraph_plan(const ModelHparams& hp, int cap) {
  const int L = hp.n_layers;
  const int limit = std::clamp(cap, 1, kVerifySegments);
  std::vector<VGraphSegment> out;
  const int q0 = first_qsa(hp);
  out.push_back({0, q0, q0 == L});
  for (int j = q0; j < L && int(out.size()) < limit;) {
    int next = j + 1;
    while (next < L && !hp.is_qsa(next)) ++next;
    out.push_back({j, next, next == L});
    j = next;
  }
  return out;
}

VGraphRefusal vgraph_refusal(const GpuModel& m, int P, int32_t base) {
  const Switches& sw = m.sw;
  if (!sw.run.vgraph || !sw.run.vbase) return VGraphRefusal::kSwitchedOff;
  if ((sw.debug && !sw.run.vgraph_dbg) || sw.perf || g_kprof_on) return VGraphRefusal::kDiagnostics;
  if (P < kVerifyMinRows || P > kVerifyMaxRows || P > m.ws.cap || P > m.maxbatch_cap) return VGraphRefusal::kWidth;
  if (base < m.hp.sparse_threshold()) return VGraphRefusal::kBase;
  if (int64_t(base) + P > m.maxctx) return VGraphRefusal::kContext;
  if (m.seq.mrope.mrope_active || m.seq.cut_pos >= 0) return VGraphRefusal::kPositions;
  if (sw.qsa_dense || sw.qsa_loop || sw.qsa_wmma6 || (m.ple_on && sw.ple_loop)) return VGraphRefusal::kRoutes;
  if (m.seq.ngram_verify || m.ws_swapped || m.seq.prog_total > 0 || m.n_slots > 1) return VGraphRefusal::kRunMode;
  if (m.hc_rows.pending >= 0 || !m.hc_rows.fused_write_done.empty()) return VGraphRefusal::kPendingWrite;
  if (sw.run.vct_check || sw.run.attn_hash || sw.run.vct_tailzero) return VGraphRefusal::kAttnChecks;
  if (m.conc_armed && m.hooks.waiting_hook && !sw.moe_lt && P > m.conc_rmax) return VGraphRefusal::kLending;
  return VGraphRefusal::kNone;
}

bool vgraph_eligible(const GpuModel& m, int P, int32_t base) { return vgraph_refusal(m, P, base) == VGraphRefusal::kNone; }

int64_t vgraph_warmups(const GpuModel& m) { return m.seq.vgraph_warmups; }

// Every segment of the verify pass captured on `cs` in turn (segment 0 with
// the embedding, layer 0 and the PLE block). False at the first failure; a
// capture it leaves open is the caller's to end.
bool capture_segments(GpuModel& m, VGraphSet& set, hipStream_t cs, int P, int32_t base) {
  const RunSwitches& rs = m.sw.run;
  const int* vbase = m.dec.d_vbase;
  const std::vector<VGraphSegment> plan = vgraph_plan(m.hp, rs.vgraph_segs);
  set.segments = 0;
  set.row_snapshots = m.seq.row_snapshots;
  bool ok = hipStreamBeginCapture(cs, hipStreamCaptureModeGlobal) == hipSuccess;
  if (ok) {
    const VGraphSegment& s0 = plan[0];
    if (rs.vgraph_noemb)
      HIP_CHECK(hipMemcpyAsync(m.ws.d_tokarr, m.vg_tokens, size_t(P) * sizeof(int32_t), hipMemcpyHostToDevice, cs));
    else
      m.prefill_embed(m.vg_tokens, P);
    if (!rs.vgraph_nogdn && s0.end > 0) m.prefill_layer(0, P, false, true, base, vbase, false);
    if (m.ple_on && !rs.vgraph_nople) m.prefill_ple(P, base, vbase);
    if (!rs.vgraph_nogdn) m.prefill_layers(1, s0.end, P, base, vbase, false);
    if (s0.tail) verify_tail(m, P);
    ok = finish_segment(m, set, cs, P);
  }
  if (ok && (rs.vgraph_noemb || rs.vgraph_nogdn || (m.ple_on && rs.vgraph_nople))) {
    // The replay runs the parts left out of segment 0 eagerly, and the read
    // before segment 1 decides from the host state they leave. Recording
    // them into a graph that is then dropped runs exactly their host side,
    // so that read is captured from the same state.
    ok = hipStreamBeginCapture(cs, hipStreamCaptureModeGlobal) == hipSuccess;
    if (ok) {
      run_left_out(m, P, base);
      hipGraph_t g = nullptr;
      ok = hipStreamEndCapture(cs, &g) == hipSuccess && g;
      if (g) (void)hipGraphDestroy(g);
    }
  }
  for (size_t k = 1; ok && k < plan.size(); ++k) {
    const VGraphSegment& s = plan[k];
    // The read and the indexer of the segment's first layer run for real,
    // here on rows the uncaptured layers never produced.
    m.prefill_layer_read(s.first, P, m.prefill_fused_read(s.first), base);
    ok = hipStreamBeginCapture(cs, hipStreamCaptureModeGlobal) == hipSuccess;
    if (!ok) break;
    m.prefill_layers(s.first, s.end, P, base, vbase, true);
    if (s.tail) verify_tail(m, P);
    ok = finish_segment(m, set, cs, P);
  }
  return ok;
}

bool vgraph_capture(GpuModel& m, int P, int32_t base) {
  VGraphSet& set = set_for(m, P);
  if (!ensure_pinned(m.vg_tokens, kVerifyMaxRows * sizeof(int32_t)) || !ensure_pinned(m.vg_base, sizeof(int32_t))) {
    (void)hipGetLastError();
    return false;
  }
  m.kv_rows_ready(base, P);
  {
    RopeDev rd = m.rope_dev();
    rope_base_upload(m.rope, rd, base);
  }
  const bool keep_iraw = m.seq.d_iraw && m.ckpt_iraw_bytes > 0;
  if (keep_iraw) {
    if (!ensure_iraw_keep(m)) return false;
    HIP_CHECK(hipMemcpyAsync(m.vg_iraw_keep, m.seq.d_iraw, size_t(m.ckpt_iraw_bytes), hipMemcpyDeviceToDevice,
                             m.stream));
  }
  hipStream_t cs = nullptr;
  if (hipStreamCreate(&cs) != hipSuccess || !cs) {
    (void)hipGetLastError();
    return false;
  }
  // Work queued on the main stream before the capture comes first.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  const hipStream_t saved = m.stream;
  const VGraphHostState saved_host = host_state(m);
  const int saved_ple_cur = m.ple_rows_cur;
  m.stream = cs;
  g_capturing = true;
  m.verify_capture = true;
  // The captured chunk starts as an eager one does: nothing cached in the
  // bf16 activation copy, the PLE rows in staging buffer 0.
  m.xbf16_key = XBf16Key{};
  m.ple_rows_cur = 0;

  bool ok = capture_segments(m, set, cs, P, base);
  // A capture left open by a failure is ended and dropped.
  hipStreamCaptureStatus status = hipStreamCaptureStatusNone;
  if (hipStreamIsCapturing(cs, &status) == hipSuccess && status != hipStreamCaptureStatusNone) {
    hipGraph_t g = nullptr;
    if (hipStreamEndCapture(cs, &g) == hipSuccess && g) (void)hipGraphDestroy(g);
  }
  m.stream = saved;
  g_capturing = false;
  m.verify_capture = false;
  (void)hipGetLastError();
  HIP_CHECK(hipStreamSynchronize(cs));
  HIP_CHECK(hipStreamDestroy(cs));
  // The eager parts ran on rows the uncaptured layers never produced: the
  // indexer rows they advanced are put back, and the host keeps what it held
  // before (the replay that follows sets it from the segments).
  if (keep_iraw)
    HIP_CHECK(hipMemcpyAsync(m.seq.d_iraw, m.vg_iraw_keep, size_t(m.ckpt_iraw_bytes), hipMemcpyDeviceToDevice,
                             m.stream));
  set_host_state(m, saved_host);
  m.ple_rows_cur = saved_ple_cur;
  if (ok && set.segments > 0) return true;
  destroy_execs(set);
  set.segments = 0;
  (void)hipGetLastError();
  return false;
}

void vgraph_replay(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids) {
  const int P = int(tokens.size());
  VGraphSet& set = set_for(m, P);
  const RunSwitches& rs = m.sw.run;
  const std::vector<VGraphSegment> plan = vgraph_plan(m.hp, std::max(set.segments, 1));
  iraw_hash(m, "irH0");
  m.kv_rows_ready(base, P);
  // The pinned words and staging rows the graphs read are rewritten below:
  // the previous pass must be done with them.
  HIP_CHECK(hipStreamSynchronize(m.stream));
  *m.vg_base = base;
  HIP_CHECK(hipMemcpyAsync(m.dec.d_vbase, m.vg_base, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
  m.xbf16_key = XBf16Key{};
  if (m.ple_on) {
    std::vector<int64_t> rows(size_t(P) * size_t(m.ple_src.heads));
    ple_chunk_prepare(m.ple_src, m.ple_reader.get(), tokens.data(), P, m.seq.history.data(), m.seq.history.size(),
                      rows.data(), reinterpret_cast<uint8_t*>(m.ple_rows_host[0]));
  }
  m.ple_rows_cur = 0;
  // As in the chunk pass, the history holds every token whose state the
  // model holds, PLE or not.
  for (int32_t t : tokens) m.seq.history.push_back(t);
  std::copy(tokens.begin(), tokens.end(), m.vg_tokens);
  iraw_hash(m, "irH1");

  HIP_CHECK(hipGraphLaunch(set.exec[0], m.stream));
  set_host_state(m, set.after[0]);
  if (m.ple_on && !rs.vgraph_nople) m.ple_rows_cur = 1;  // the state the captured block leaves
  iraw_hash(m, "irH2");
  if (rs.vgdump) {
    HIP_CHECK(hipStreamSynchronize(m.stream));
    int32_t got[kVerifyMaxRows] = {};
    HIP_CHECK(hipMemcpy(got, m.ws.d_tokarr, size_t(std::min(P, kVerifyMaxRows)) * sizeof(int32_t),
                        hipMemcpyDeviceToHost));
    std::fprintf(stderr, "[vgr] P=%d base=%d tok=%d,%d,%d,%d\n", P, base, got[0], P > 1 ? got[1] : -1,
                 P > 2 ? got[2] : -1, P > 3 ? got[3] : -1);
    rows_hash(m, "vgs", P);
  }
  const VGraphSegment& s0 = plan[0];
  run_left_out(m, P, base);

  bool done = s0.tail;
  int next = s0.end;
  for (int k = 1; k < set.segments && !done; ++k) {
    const VGraphSegment& s = plan[size_t(k)];
    m.prefill_layer_read(s.first, P, m.prefill_fused_read(s.first), base);
    HIP_CHECK(hipGraphLaunch(set.exec[size_t(k)], m.stream));
    set_host_state(m, set.after[size_t(k)]);
    char tag[16];
    std::snprintf(tag, sizeof tag, "vgS%d", k);
    rows_hash(m, tag, P);
    next = s.end;
    done = s.tail;
  }
  if (!done) {
    // The layers past the captured segments, as the chunk pass runs them.
    for (int i = next; i < m.hp.n_layers; ++i) {
      m.prefill_layers(i, i + 1, P, base, nullptr, false);
      char tag[16];
      std::snprintf(tag, sizeof tag, "rL%d", i);
      rows_hash(m, tag, P);
    }
    verify_tail(m, P);
  }
  m.seq.pos = base + P;
  m.seq.ringpos = m.seq.pos % kPleRingSlots;
  HIP_CHECK(hipMemcpyAsync(m.seq.d_pos, &m.seq.pos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
  HIP_CHECK(hipMemcpyAsync(m.seq.d_ringpos, &m.seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice, m.stream));
  HIP_CHECK(hipMemcpyAsync(ids, m.dec.d_argmax_arr, size_t(P) * sizeof(int32_t), hipMemcpyDeviceToHost, m.stream));
  HIP_CHECK(hipStreamSynchronize(m.stream));
}

bool vgraph_verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, int32_t* ids) {
  const int P = int(tokens.size());
  if (!vgraph_eligible(m, P, base)) return false;
  VGraphSet& set = set_for(m, P);
  if (set.segments < 0) return false;
  if (set.segments > 0 && set.row_snapshots != m.seq.row_snapshots) return false;
  if (set.segments == 0) {
    const int n = set.calls++;
    m.seq.vgraph_warmups += 1;
    if (n <= 0) return false;
    if (!vgraph_capture(m, P, base)) {
      set.segments = -1;
      std::fprintf(stderr, "verify graphs: capture failed for P=%d, staying eager\n", P);
      return false;
    }
    std::fprintf(stderr, "verify graphs captured (P=%d, %d segments)\n", P, set.segments);
    if (m.sw.run.vgraph_nolaunch) {
      destroy_execs(set);
      set.segments = -1;
      return false;
    }
  }
  vgraph_replay(m, tokens, base, ids);
  return true;
}

}  // namespace tolvex

// The prefill driver: a prompt cut into chunks, each run through the model,
// leaving the model ready to decode after its last token.
//
// The chunk pass here runs the chunk's rows one after another through the
// one-token pieces (embedding, layers, PLE block), with the head on the last
// row only; the batched pass over all P rows at once replaces it row for row.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"

namespace tolvex {

int32_t GpuModel::prefill(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet) {
  const int n = int(tokens.size());
  int done = 0;
  int32_t result = -1;
  // A remainder that fits the largest batch is taken whole, so a prompt a
  // little longer than one chunk never leaves a tiny tail.
  auto chunk_len = [&](int rest) { return rest <= maxbatch_cap ? rest : std::min(rest, maxbatch); };
  while (done < n) {
    const int c = chunk_len(n - done);
    while (c > conc_rmax && hooks.chunk_hook && g_gpu_lenders.load() > 0) hooks.chunk_hook(*this);
    std::vector<int32_t> next;
    if (done + c < n) {
      const int nc = chunk_len(n - done - c);
      next.assign(tokens.begin() + done + c, tokens.begin() + done + c + nc);
    }
    const std::vector<int32_t> chunk(tokens.begin() + done, tokens.begin() + done + c);
    result = prefill_chunk(chunk, base + done, want_head, quiet, next.empty() ? nullptr : &next);
    if (done + c < n && seq.prog_total > 0 && hooks.round_hook) hooks.round_hook(*this);
    done += c;
  }
  return result;
}

int32_t GpuModel::prefill_chunk(const std::vector<int32_t>& tokens, int32_t base, bool want_head, bool quiet,
                                const std::vector<int32_t>* /*next*/) {
  const int P = int(tokens.size());
  if (P < 1 || base < 0 || int64_t(base) + P > maxctx || P > maxbatch_cap) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "prefill_chunk: base=%d P=%d out of range (maxctx=%d maxbatch_cap=%d)", base, P,
                  maxctx, maxbatch_cap);
    throw std::runtime_error(msg);
  }
  const auto t0 = std::chrono::steady_clock::now();
  chunk_base = base;
  if (kv_paged) {
    const KvPageCtx c = kv_page_ctx();
    const int last = std::min((base + P + kKvPageTokens - 1) / kKvPageTokens, seq.page_table.mapped);
    for (int k = base / kKvPageTokens; k < last; ++k)
      if (kv_pool.refs[size_t(seq.page_table.ids[size_t(k)])] >= 2) kvpage_cow(c, k);
    kvpage_ensure(c, base + P);
  }
  xbf16_key = XBf16Key{};
  for (int r = 0; r < P; ++r) {
    const int32_t p = base + r;
    const int32_t ring = p % kPleRingSlots;
    HIP_CHECK(hipMemcpyAsync(d_token, &tokens[size_t(r)], sizeof(int32_t), hipMemcpyHostToDevice, stream));
    HIP_CHECK(hipMemcpyAsync(seq.d_pos, &p, sizeof(int32_t), hipMemcpyHostToDevice, stream));
    HIP_CHECK(hipMemcpyAsync(seq.d_ringpos, &ring, sizeof(int32_t), hipMemcpyHostToDevice, stream));
    embed_decode();
    layer_decode(0);
    if (ple_on) {
      seq.history.push_back(tokens[size_t(r)]);
      ple_rows_token(seq.history.size() - 1, ple_row_host);
      ple_decode();
    }
    for (int i = 1; i < hp.n_layers; ++i) layer_decode(i);
    // The copies above read their host words when they run; the next row
    // rewrites them.
    HIP_CHECK(hipStreamSynchronize(stream));
  }
  seq.pos = base + P;
  seq.ringpos = seq.pos % kPleRingSlots;
  HIP_CHECK(hipMemcpyAsync(seq.d_pos, &seq.pos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  HIP_CHECK(hipMemcpyAsync(seq.d_ringpos, &seq.ringpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  int32_t result = -1;
  if (want_head) {
    tail_decode();
    HIP_CHECK(hipMemcpy(&result, d_argmax, sizeof(int32_t), hipMemcpyDeviceToHost));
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

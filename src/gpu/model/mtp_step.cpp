// The draft head's one-token step. The head is one more decoder layer (bound
// at construction as `weights.mtp`) fed with the main model's streams at a
// position and the token that follows it; its output guesses the token after
// that. The layer runs through the same attention and MoE adapters as the
// decoder layers, on its own KV section, open-group indexer rows (`d_miraw`)
// and position word (`d_mpos`), and on its own four streams `mtp.d_mR`.
//
// The step reuses the one-token pass's scratch (work rows, attention and MoE
// buffers, logits, argmax), so it runs between decode steps, never during one.
#include <algorithm>
#include <vector>

#include "model/argmax.h"
#include "model/gpu_model.h"
#include "model/hc.h"
#include "platform/hip_check.h"

namespace tolvex {

void GpuModel::mtp_hc_read(const HcSite& site, float* out) {
  const HcScratch s{mtp.d_mRhat, dec.d_t320, dec.d_G, dec.d_w4};
  hc_read_token(*this, hp, site, mtp.d_mR, s, out);
}

void GpuModel::mtp_hc_write(const HcSite& site, const float* y) {
  const HcScratch s{mtp.d_mRhat, dec.d_t320, dec.d_G, dec.d_w4};
  hc_write_token(*this, hp, site, mtp.d_mR, y, s);
}

// The head's streams from the normalised embedding of the token in
// `mtp.d_mtok` and the normalised input streams `hidden`.
void GpuModel::mtp_step_embed(const float* hidden) {
  const int H = hp.hidden;
  const float eps = hp.norm_eps;
  const dim3 row_grid(hc_blocks256(H)), b256(256);
  weights.embed.embed_rows(*this, mtp.d_mtok, 1, dec.d_emb, 0, false);
  k_rmsnorm_zc_grouped_launch<false>(dim3(1), dim3(kHcNormThreads), 0, stream, dec.d_emb, mtp.d_mnorm_e, mtp.d_me,
                                     H, eps, 1, nullptr);
  weights.mtp_fc_embedding.gemv(*this, mtp.d_me, mtp.d_meo);
  // Per stream (the default) each stream is normalised with its own slice of
  // the weight; "full" normalises the four streams as one vector.
  if (sw.mtp_norm)
    k_rmsnorm_zc_grouped_launch<false>(dim3(4), dim3(kHcNormThreads), 0, stream, hidden, mtp.d_mnorm_h, mtp.d_mRhat,
                                       H, eps, 4, nullptr);
  else
    k_rmsnorm_zc_grouped_launch<false>(dim3(1), dim3(kHcNormThreads), 0, stream, hidden, mtp.d_mnorm_h, mtp.d_mRhat,
                                       4 * H, eps, 1, nullptr);
  if (sw.mtp_hagg) {
    // Each stream keeps its own fc_hidden product, plus the embedding's.
    gemm(*this, weights.mtp_fc_hidden, mtp.d_mRhat, mtp.d_mR, 4, uint64_t(H));
    k_acc_broadcast4_launch(row_grid, b256, 0, stream, mtp.d_meo, mtp.d_mR, H);
  } else {
    // The four products summed, the same sum in every stream.
    weights.mtp_fc_hidden.gemv(*this, mtp.d_mRhat, mtp.d_mh);
    for (int s = 1; s < 4; ++s) {
      weights.mtp_fc_hidden.gemv(*this, mtp.d_mRhat + int64_t(s) * H, mtp.d_mt);
      k_acc_launch(row_grid, b256, 0, stream, mtp.d_mh, mtp.d_mt, H);
    }
    k_acc_launch(row_grid, b256, 0, stream, mtp.d_mh, mtp.d_meo, H);
    k_repeat4_launch(row_grid, b256, 0, stream, mtp.d_mh, mtp.d_mR, H);
  }
}

int32_t GpuModel::mtp_step(const float* hidden, int32_t token, std::vector<float>* logits_out, bool want_id,
                           const int32_t* dev_token, int32_t* dev_id_out) {
  mtp_catch_up();
  // Rows kept while the head stood aside go first, as deferred ones do.
  if (!seq.head_keeps && (seq.kept_n > 0 || seq.kept_gap > 0)) mtp_take_kept();
  const LayerWeights& L = weights.mtp;
  if (kv_paged) {
    // The head's entry at mpos lives in the sequence's page of that position:
    // a page shared with another sequence is copied before the write.
    const KvPageCtx c = kv_page_ctx();
    const int page = std::max(seq.mpos, 0) / kKvPageTokens;
    if (page < seq.page_table.mapped && kv_pool.refs[size_t(seq.page_table.ids[size_t(page)])] >= 2)
      kvpage_cow(c, page);
    kvpage_ensure(c, seq.mpos + 1);
  }
  if (dev_token)
    HIP_CHECK(hipMemcpyAsync(mtp.d_mtok, dev_token, sizeof(int32_t), hipMemcpyDeviceToDevice, stream));
  else
    HIP_CHECK(hipMemcpyAsync(mtp.d_mtok, &token, sizeof(int32_t), hipMemcpyHostToDevice, stream));
  HIP_CHECK(hipMemcpyAsync(seq.d_mpos, &seq.mpos, sizeof(int32_t), hipMemcpyHostToDevice, stream));

  mtp_step_embed(hidden);
  mtp_hc_read(L.attn_hc, dec.d_x);
  qsa_decode(L, dec.d_x, dec.d_y);
  mtp_hc_write(L.attn_hc, dec.d_y);
  mtp_hc_read(L.mlp_hc, dec.d_x);
  moe_decode(L, dec.d_x, dec.d_y);
  mtp_hc_write(L.mlp_hc, dec.d_y);
  mtp_hc_read(weights.mtp_mixer, dec.d_x);

  const WeightView& head = draft_lm_head_on ? draft_lm_head : weights.lm_head;
  // A truncated head ranks only the first draft_vocab ids; a caller asking for
  // the logits always gets the whole vocabulary.
  int n = vocab_rows;
  if (!logits_out && sw.draft_vocab >= 1 && vocab_rows > 0) n = std::min(vocab_rows, sw.draft_vocab);
  head.gemv(*this, dec.d_x, dec.d_logits, n == vocab_rows ? 0 : uint64_t(n));

  int32_t result = -1;
  if (logits_out) {
    logits_out->resize(size_t(vocab_rows));
    HIP_CHECK(hipMemcpyAsync(logits_out->data(), dec.d_logits, size_t(vocab_rows) * sizeof(float),
                             hipMemcpyDeviceToHost, stream));
    HIP_CHECK(hipStreamSynchronize(stream));
  } else if (want_id && dev_id_out) {
    argmax_rows(dec.d_logits, n, 1, dec.d_amx_cand, dev_id_out, stream, argmax_one_block);
  } else if (want_id) {
    argmax_rows(dec.d_logits, n, 1, dec.d_amx_cand, dec.d_argmax, stream, argmax_one_block);
    HIP_CHECK(hipMemcpyAsync(&result, dec.d_argmax, sizeof(int32_t), hipMemcpyDeviceToHost, stream));
    HIP_CHECK(hipStreamSynchronize(stream));
  }
  seq.mpos += 1;
  return result;
}

}  // namespace tolvex

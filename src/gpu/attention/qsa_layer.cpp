// The one-token sequence of a qsa layer (attention/qsa.h) and of its indexer
// (attention/indexer.h): every launch on the current product stream, sizes
// from the model shape, positions from the device words.
#include "attention/indexer.h"
#include "attention/qsa.h"
#include <stdexcept>

#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "model/rope.h"

namespace tolvex {

namespace {

// Rounds the quotient up so that a partly filled last block is still launched: cdiv(130, 128) is
// 257 / 128 = 2. It expects a non-negative a and a positive b; the sum is formed in 64 bits and
// narrowed to the grid type only at the end.
uint32_t cdiv(int64_t a, int64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// The kernels go to the stream the products use, so that every step of the
// layer runs in order (and is captured together).
const ProductCtx& product(const QsaDecodeArgs& a) {
  if (!a.ctx) throw std::runtime_error("qsa_decode: no product context");
  return *a.ctx;
}
void project(const QsaDecodeArgs& a, const WeightView& w, const float* x, float* y) { w.gemv(product(a), x, y); }
// Every rotation reads the model's table; a missing one is a binding fault.
void need_table(const QsaDecodeArgs& a) {
  if (!a.rope_tab && a.hp.rope_dims >= 2) throw std::runtime_error("qsa_decode: no rotary table");
}

}  // namespace

// Offsets count elements, not bytes, so the same row offset serves the f32 and the bf16 cache once
// the pointer has its type. With slot 2, 1000 tokens a slot and width 512 the section starts at
// element 1,024,000. Slot is widened before the first multiplication, which keeps the whole
// product in 64 bits. A null base gives a null section pointer, never an offset from null.
QsaKvSection qsa_kv_section(const KvLayout& l, int slot, bool bf16) {
  QsaKvSection s;
  const int64_t rows = int64_t(slot) * l.kv_tokens * l.kv_width;
  if (bf16) {
    s.k = l.d_kcb ? static_cast<uint16_t*>(l.d_kcb) + rows : nullptr;
    s.v = l.d_vcb ? static_cast<uint16_t*>(l.d_vcb) + rows : nullptr;
    // Only the attention slots have groups (the MTP slot does not).
    if (l.d_vcbt && slot < l.attn_slots)
      s.vt = static_cast<uint16_t*>(l.d_vcbt) + int64_t(slot) * l.vt_groups * l.kv_width * 4;
  } else {
    s.k = l.d_kc ? static_cast<float*>(l.d_kc) + rows : nullptr;
    s.v = l.d_vc ? static_cast<float*>(l.d_vc) + rows : nullptr;
  }
  // The index keys have their own stride and do not depend on the bf16 flag. The two key buffers
  // are tested separately, so a section may have one without the other.
  const int64_t keys = int64_t(slot) * l.keys_per_slot * l.index_dim;
  if (l.d_ik) s.ik = static_cast<float*>(l.d_ik) + keys;
  if (l.d_ikh) s.ikh = static_cast<uint16_t*>(l.d_ikh) + keys;
  return s;
}

// Attention for one row takes two launches: the first fills the partial results in pacc and pml
// over kQsaSplits by kv_heads blocks, the second reduces them into out. Both go to the same
// stream, so the reduction starts only once the partials are complete. The second grid has hpk x
// kv_heads blocks, which covers every query head only if heads is a multiple of kv_heads: 16 and 4
// give hpk 4 and 16 blocks.
void qsa_flash_decode(const QsaFlashArgs& a, hipStream_t stream) {
  const int hpk = a.heads / a.kv_heads;
  const dim3 grid(kQsaSplits, uint32_t(a.kv_heads)), block(128);
  const size_t shmem = qsa_flash_shmem(hpk, a.head_dim);
  if (a.bf16)
    k_qsa_flash_launch<uint16_t>(grid, block, shmem, stream, a.q, static_cast<const uint16_t*>(a.kc),
                                 static_cast<const uint16_t*>(a.vc), a.head_dim, a.kv_heads, a.heads, a.sel,
                                 a.sel_len, a.pos, a.pacc, a.pml, a.ptab);
  else
    k_qsa_flash_launch<float>(grid, block, shmem, stream, a.q, static_cast<const float*>(a.kc),
                              static_cast<const float*>(a.vc), a.head_dim, a.kv_heads, a.heads, a.sel, a.sel_len,
                              a.pos, a.pacc, a.pml, a.ptab);
  k_qsa_flash_combine_launch(dim3(uint32_t(hpk), uint32_t(a.kv_heads)), dim3(64), 0, stream, a.pml, a.pacc, a.out,
                             hpk, a.head_dim, kQsaSplits);
}

// One projection, d_iproj, feeds both the query preparation and the key append, so it must stay
// intact until both have run. The result is the selection in d_iselected, which the layer's sparse
// attention reads.
void qsa_index_decode(const QsaDecodeArgs& a) {
  const hipStream_t st = product(a).stream;
  const ModelHparams& hp = a.hp;
  need_table(a);
  project(a, a.index_qk_proj, a.x, a.d_iproj);
  k_index_q_launch(dim3(1, uint32_t(hp.index_heads)), dim3(128), 0, st, a.d_iproj, a.index_q_norm, a.d_iq, 1,
                   hp.index_dim, hp.rope_dims, hp.norm_eps, a.d_pos, 0, a.d_rdelta, nullptr, a.rope_tab);
  // Comes before the scoring because the scores read d_ik, which this launch updates for the
  // current position.
  k_index_append_launch(dim3(1), dim3(128), 0, st, a.d_iproj, a.index_k_norm, a.d_iraw, a.d_ik, a.d_pos,
                        hp.norm_eps, a.d_rdelta, a.d_ptab, a.d_ikh, hp.index_heads, hp.index_dim, hp.rope_dims,
                        a.rope_tab);
  // The block count is the group count divided by four, rounded up: 10 groups give 3 blocks.
  k_index_scores_launch(dim3(cdiv(a.index_groups, 4)), dim3(128), 0, st, a.d_iq, a.d_ik, a.d_iscores,
                        a.index_groups, a.d_pos, a.d_ptab, hp.index_heads, hp.index_dim);
  index_select_launch(a.d_iscores, a.index_groups, a.d_iselected, 0, 1, a.d_pos, hp.index_heads, hp.index_topk,
                      a.index_oldsel, st);
}

void qsa_decode_layer(const QsaDecodeArgs& a) {
  const hipStream_t st = product(a).stream;
  const ModelHparams& hp = a.hp;
  const int Hq = hp.qsa_heads, Hkv = hp.qsa_kv_heads, D = hp.qsa_head_dim;
  const int width = Hkv * D;

  need_table(a);
  // The selection has to be queued before the attention that reads it. A dense layer skips the
  // indexer altogether, so d_iselected is then neither refreshed nor read.
  if (!a.dense) qsa_index_decode(a);

  gemv_shared_x(product(a), a.x, {{&a.q_proj, a.d_qg}, {&a.k_proj, a.d_kb}, {&a.v_proj, a.d_vb}});

  k_qsa_qsplit_launch(dim3(uint32_t(Hq)), dim3(256), 0, st, a.d_qg, a.q_norm, a.d_qs, a.d_gs, D, hp.norm_eps);
  k_qsa_knorm_launch(dim3(uint32_t(Hkv)), dim3(256), 0, st, a.d_kb, a.k_norm, a.d_kb, D, hp.norm_eps);
  // Rotation works on pairs of dimensions, so fewer than two leave nothing to rotate. The grid
  // counts pairs: 16 heads with 64 rotated dimensions have 512 pairs, or 4 blocks of 128. Queries
  // and keys are both rotated in place.
  if (hp.rope_dims >= 2) {
    const int half = hp.rope_dims / 2;
    k_rope_launch(dim3(cdiv(int64_t(Hq) * half, 128)), dim3(128), 0, st, a.d_qs, Hq, D, hp.rope_dims, a.d_pos,
                  hp.rope_theta, a.d_rdelta, a.rope_tab);
    k_rope_launch(dim3(cdiv(int64_t(Hkv) * half, 128)), dim3(128), 0, st, a.d_kb, Hkv, D, hp.rope_dims, a.d_pos,
                  hp.rope_theta, a.d_rdelta, a.rope_tab);
  }

  // The store follows the key norm and rotation, so cached keys are already rotated for their own
  // position. It precedes the attention launches, which read the cache and not d_kb or d_vb.
  if (a.kv_bf16)
    k_store_kv_bf16_launch(dim3(2), dim3(256), 0, st, a.d_kb, a.d_vb, static_cast<uint16_t*>(a.kc),
                           static_cast<uint16_t*>(a.vc), width, a.d_pos, a.vt, a.d_ptab);
  else
    k_store_kv_launch(dim3(2), dim3(256), 0, st, a.d_kb, a.d_vb, static_cast<float*>(a.kc),
                      static_cast<float*>(a.vc), width, a.d_pos, a.d_ptab);

  QsaFlashArgs f;
  f.q = a.d_qs;
  f.kc = a.kc;
  f.vc = a.vc;
  f.bf16 = a.kv_bf16;
  f.out = a.d_attn;
  f.sel = a.dense ? nullptr : a.d_iselected;
  f.sel_len = hp.index_topk;
  f.pos = a.d_pos;
  f.ptab = a.d_ptab;
  f.pacc = a.d_pacc;
  f.pml = a.d_pml;
  f.heads = Hq;
  f.kv_heads = Hkv;
  f.head_dim = D;
  qsa_flash_decode(f, st);

  const int64_t n = int64_t(Hq) * D;
  // The gate overwrites d_attn, and the output projection then reads the gated values from it, so
  // these two steps cannot be swapped.
  k_sigmoid_gate_launch(dim3(cdiv(n, 256)), dim3(256), 0, st, a.d_attn, a.d_gs, a.d_attn, n);
  project(a, a.o_proj, a.d_attn, a.y);
}

}  // namespace tolvex

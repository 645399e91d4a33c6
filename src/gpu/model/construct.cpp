// GpuModel construction: switches, batch limits, rotary tables, the device
// buffers of the plan carved from the arena in plan order, KV geometry and
// pool, library handles, small-weight uploads, the PLE table and the MTP head.
// Everything runs on the default stream with synchronous copies, so every
// buffer is ready on return.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "model/gpu_model.h"
#include "weights/bind.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/async_file.h"
#include "weights/container.h"
#include "weights/globals.h"

namespace tolvex {

namespace {

constexpr int kHostCandidates = 65 * 512;

void say(const std::string& text) {
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

}  // namespace

namespace {

// Carves every entry of one plan group, in plan order.
void carve(GpuModel& m, BufGroup group) {
  for (BufSpec& b : m.plan) {
    if (b.group != group) continue;
    if (b.place == BufPlace::Separate) {
      // The route-sort scratch: separate tracked allocations sized by the sort.
      route_sort_init(m.route_sort, m.maxbatch_cap * m.hp.top_k, m.hp.n_experts);
      b.bytes = route_sort_bytes(m.route_sort.capacity, m.route_sort.temp_bytes);
      continue;
    }
    void* discard = nullptr;
    void** slot = b.slot ? b.slot(m) : &discard;
    if (b.place == BufPlace::Pinned) {
      HIP_CHECK(hipHostMalloc(slot, b.bytes, 0));
      alloc_track_add(pinned_tracker(), *slot, b.bytes);
      m.own_pinned.push_back(*slot);
      continue;
    }
    HIP_CHECK(arena_alloc(slot, b.bytes, b.tag.c_str(), &m.own_device));
    if (b.zeroed) HIP_CHECK(hipMemset(*slot, 0, b.bytes));
  }
}

}  // namespace

GpuModel::GpuModel(WeightStore* store_, int32_t maxctx_, const os::EnvSource& env_)
    : GpuModel(store_, maxctx_, hparams(), env_) {}

GpuModel::GpuModel(WeightStore* store_, int32_t maxctx_, const ModelHparams& shape, const os::EnvSource& env_)
    : store(store_), hp(shape), ple_on(true), maxctx(maxctx_) {
  init_switches(env_);
  // The whole plan is fixed here: every later step carves its group from it.
  const bool mtp_tensor = store->tensors.count("mtp.fc_hidden.weight") != 0;
  PlanInputs in = plan_inputs(hp, sw, maxctx, mtp_tensor);
  const KvGeometry geo = kv_geometry(in);
  plan = plan_buffers(in);
  rhat_width = uint64_t(hp.hc_row());
  uploader.store = store;

  carve(*this, BufGroup::Decode);
  carve(*this, BufGroup::GdnState);
  carve(*this, BufGroup::Pad);

  try {
    init_workspace();
    init_kv(geo);
    init_buffers(geo);
    init_ple();
    if (mtp_tensor) init_mtp(geo, env_);
    // Last, every layer's weights bound (with their f32 small weights), so a
    // refusal above leaves no small-weight copy behind.
    bind_layers();
    if (mtp.on) bind_mtp_layer();
  } catch (...) {
    // Host members go with the unwinding; the route-sort scratch is the one
    // separate allocation to give back. Arena pieces stay taken.
    route_sort_free(route_sort);
    throw;
  }

  char line[96];
  std::snprintf(line, sizeof line, "tolvex: state allocated (maxctx=%d)\n", maxctx);
  say(line);
}

// ---- construction steps, in the order the constructor runs them

// Switches (then the union rule: its block ids are 16-bit), the products'
// context, the vocabulary, the rotary table, the batch limits. Nothing reads
// the environment after construction.
void GpuModel::init_switches(const os::EnvSource& env_) {
  sw = read_switches(hp, env_);
  seq.drafter = NgramDrafter(sw.run);
  rope.seq = &seq.mrope;
  rope.vbase = sw.run.vbase;
  rope.dump_path = sw.run.mrope_dump_path;
  say(apply_union_rule(sw, maxctx));
  say(apply_vgraph_split_rule(sw.run));
  prefill_fused = sw.prefill_fused;
  hc_sw = hc_row_switches(sw);
  argmax_one_block = sw.run.argmax_old;
  prof = sw.prof;
  // The products' context: the default stream until graphs are captured, the
  // store's split-K scratch and dense flag, the product switches.
  static_cast<ProductCtx&>(*this) = product_ctx(*store, nullptr, sw.products);
  // The logits are as wide as lm_head has rows.
  {
    const TensorInfo& head = store->tensor("lm_head.weight");
    const uint64_t cols = head.ndim ? head.dims[head.ndim - 1] : 0;
    vocab_rows = cols ? int32_t(tensor_count(head) / cols) : 0;
    if (vocab_rows != hp.vocab)
      throw std::runtime_error("lm_head.weight has " + std::to_string(vocab_rows) +
                               " rows but the model shape's vocabulary is " + std::to_string(hp.vocab));
  }
  shapes = gemm_shapes(hp);

  const BatchLimits limits = batch_limits(maxctx, conc_prefill_chunk, sw);
  maxbatch = limits.maxbatch;
  maxbatch_cap = limits.maxbatch_cap;
  const bool piece_set = conc_prefill_chunk > 0 || sw.prefill_chunk_set;
  stop_piece = piece_set ? maxbatch : int32_t(std::min<int64_t>(maxbatch, int64_t(kStopPieceRows) * hp.n_layers));
  catch_piece = piece_set ? maxbatch : std::min(maxbatch, kStopPieceRows);
  kept_bound = int32_t(std::min<int64_t>(maxctx, kHeadKeptBytes / (hp.hc_row() * int64_t(sizeof(float)))));

}

// The batched workspace with the GEMM context's view of it, the constant
// position arrays, the BLAS handles and their workspace.
void GpuModel::init_workspace() {
  carve(*this, BufGroup::Batched);
  for (int i = 0; i < 2; ++i) {
    HIP_CHECK(hipHostGetDevicePointer(reinterpret_cast<void**>(&ple_rows_dev[i]), ple_rows_host[i], 0));
    HIP_CHECK(hipEventCreateWithFlags(&ple_rows_ev[i], hipEventDisableTiming));
  }
  ws.cap = maxbatch_cap;
  if (const BufSpec* b = plan_find(plan, "&d_xbf16")) ws.xbf16_cap = b->bytes / 2;
  if (const BufSpec* b = plan_find(plan, "&d_xbf16b")) ws.xbf16b_cap = b->bytes / 2;
  if (const BufSpec* b = plan_find(plan, "&d_guvb")) ws.guvb_bytes = b->bytes;
  sync_gemm_view();
  {
    std::vector<int32_t> idx(static_cast<size_t>(maxctx));
    for (int32_t i = 0; i < maxctx; ++i) idx[size_t(i)] = i;
    HIP_CHECK(hipMemcpy(tabs.d_posarr, idx.data(), idx.size() * 4, hipMemcpyHostToDevice));
    for (int32_t i = 0; i < maxctx; ++i) idx[size_t(i)] = i % 9;
    HIP_CHECK(hipMemcpy(tabs.d_ringarr, idx.data(), idx.size() * 4, hipMemcpyHostToDevice));
  }

  if (rocblas_create_handle(&blas) != rocblas_status_success) {
    std::fputs("rocblas_create_handle failed\n", stderr);
    std::exit(1);
  }
  if (hipblasLtCreate(&lt) != HIPBLAS_STATUS_SUCCESS) {
    std::fputs("hipblasLtCreate failed\n", stderr);
    std::exit(1);
  }
  ltws_bytes = 67108864;
  carve(*this, BufGroup::Library);

}

// KV geometry, the page pool and the live page table, the indexer keys and
// the KV arrays with their layout.
void GpuModel::init_kv(const KvGeometry& geo) {
  kv_layers = has_mtp_fc_hidden() ? geo.attn_slots + 1 : geo.attn_slots;
  const KvPaging paging = kv_paging_rule(sw);
  say(paging.message);
  kv_paged = paging.paged;
  kv_page_mode = paging.mode;
  pages_per_seq = geo.pages_per_seq;
  pool_pages = geo.pool_pages;
  kv_tokens = geo.kv_tokens;
  if (kv_paged) {
    kv_pool.init(pool_pages, kv_page_mode == 2 ? 2 : 1);
    seq.page_table.ids.assign(size_t(pages_per_seq), pool_pages);
    seq.page_table.mapped = 0;
    carve(*this, BufGroup::PageTable);
    HIP_CHECK(hipMemcpy(seq.d_ptab, seq.page_table.ids.data(), size_t(pages_per_seq) * 4, hipMemcpyHostToDevice));
    char line[256];
    std::snprintf(line, sizeof line,
                  "[kvpage] paged QSA KV on: %d pages x %d tokens (+1 guard), on-demand alloc=%s, kv=%s\n",
                  pool_pages, 256, kv_page_mode == 2 ? "scrambled+fifo(self-test)" : "lowest-first",
                  sw.kv_f32 ? "fp32" : (sw.qsa_wmma_btv ? "bf16+btv" : "bf16"));
    say(line);
    if (pool_pages > pages_per_seq) {
      std::snprintf(line, sizeof line,
                    "[kvpage] pool enlarged: %d pages = %.2fx one sequence (TOLVEX_KV_POOL_TOKENS)\n", pool_pages,
                    double(pool_pages) / double(pages_per_seq));
      say(line);
    }
  }

  // Attention state.
  groups_per_seq = geo.groups_per_seq;
  keys_per_slot = geo.keys_per_slot;
  vt_groups = geo.vt_groups;
  carve(*this, BufGroup::Indexer);
  carve(*this, BufGroup::KvCache);
  kv_layout.kv_layers = kv_layers;
  kv_layout.attn_slots = geo.attn_slots;
  kv_layout.kv_tokens = kv_tokens;
  kv_layout.vt_groups = vt_groups;
  kv_layout.keys_per_slot = keys_per_slot;
  kv_layout.kv_width = hp.qsa_kv_width();
  kv_layout.index_dim = hp.index_dim;
  kv_layout.d_kc = kv.d_kc;
  kv_layout.d_vc = kv.d_vc;
  kv_layout.d_kcb = kv.d_kcb;
  kv_layout.d_vcb = kv.d_vcb;
  kv_layout.d_vcbt = kv.d_vcbt;
  kv_layout.d_ik = kv.d_ik;
  kv_layout.d_ikh = kv.d_ikh;
  if (kv_paged) clear_kv_page(kv_layout, pool_pages);

}

// The one-token pass's buffers, words, PLE rows, head and tail, and the
// rotary state.
void GpuModel::init_buffers(const KvGeometry& geo) {
  carve(*this, BufGroup::QsaDecode);
  carve(*this, BufGroup::MoeDecode);
  carve(*this, BufGroup::Words);
  carve(*this, BufGroup::Ple);
  carve(*this, BufGroup::Head);
  sm_cand_ids_host.assign(kHostCandidates, 0);
  sm_cand_vals_host.assign(kHostCandidates, 0.0f);
  ckpt_s_bytes = geo.ckpt_s_bytes;
  ckpt_conv_bytes = geo.ckpt_conv_bytes;
  ckpt_ring_bytes = geo.ckpt_ring_bytes;
  ckpt_iraw_bytes = geo.ckpt_iraw_bytes;
  carve(*this, BufGroup::Tail);

  rope_state_init(rope, hp, maxbatch_cap);
  rope_settings_apply(rope, rope_dev(), hp);  // the model's own table, filled once
  HIP_CHECK(hipStreamSynchronize(stream));
  rope.on_reset = [this] {
    seq.img_inj.clear();
    seq.img_tokens = 0;
    seq.img_key = 0;
  };

}

// The PLE block's and the mixer's f32 norms, and the n-gram table.
void GpuModel::init_ple() {
  const uint64_t R = uint64_t(hp.hc_row());
  upload_f32(uploader, "hyper_connection_mixer.hc_norm.weight", tabs.d_hnorm_mixer, R, nullptr);
  upload_f32(uploader, "layers.1.ple.conv1d.weight", tabs.d_ple_convw, 4 * R, nullptr);
  upload_f32(uploader, "layers.1.ple.norm_key.weight", tabs.d_ple_nk, R, nullptr);
  upload_f32(uploader, "layers.1.ple.norm_query.weight", tabs.d_ple_nk + R, R, nullptr);
  upload_f32(uploader, "layers.1.ple.norm_conv.weight", tabs.d_ple_nk + 2 * R, R, nullptr);

  // PLE n-gram table.
  {
    std::string log;
    ple_table_setup(*store, ple, store->table_file, log);
    say(log);
    ple_src = ple_row_source(ple, hp, ple.disk ? &store->table_file.file : nullptr, ple.file_offset);
    ple_reader = std::make_unique<PleReader>();
  }

}

// The draft head: its buffers, norms and KV section, when the switches allow it.
void GpuModel::init_mtp(const KvGeometry& geo, const os::EnvSource& env_) {
  const uint64_t Di = uint64_t(hp.index_dim);
  const uint64_t R = uint64_t(hp.hc_row());
  if (!mtp_allowed(sw)) {
    say("mtp: disabled (moe_default=0)\n");
    return;
  }
  read_mtp_switches(sw, env_);
  carve(*this, BufGroup::Mtp);
  upload_f32(uploader, "mtp.pre_fc_norm_embedding.weight", mtp.d_mnorm_e, uint64_t(hp.hidden), nullptr);
  upload_f32(uploader, "mtp.pre_fc_norm_hidden.weight", mtp.d_mnorm_h, R, nullptr);
  const uint64_t A = uint64_t(geo.attn_slots), kvw = uint64_t(hp.qsa_kv_width());
  if (sw.kv_f32) {
    mtp.mtp_kc = kv.d_kc + A * uint64_t(kv_tokens) * kvw;
    mtp.mtp_vc = kv.d_vc + A * uint64_t(kv_tokens) * kvw;
  } else {
    mtp.mtp_kcb = kv.d_kcb + A * uint64_t(kv_tokens) * kvw;
    mtp.mtp_vcb = kv.d_vcb + A * uint64_t(kv_tokens) * kvw;
  }
  if (!sw.qsa_dense) mtp.mtp_ik = kv.d_ik + A * Di * uint64_t(keys_per_slot);
  mtp.on = true;
  char line[256];
  std::snprintf(line, sizeof line, "mtp: draft head enabled (norm=%s hagg=%s kv=%s fc_hidden dtype=%d)\n",
                sw.mtp_norm ? "branch" : "full", sw.mtp_hagg ? "branch" : "sum", sw.kv_f32 ? "fp32" : "bf16",
                int(store->tensor("mtp.fc_hidden.weight").dtype));
  say(line);
}


LayerBindCtx GpuModel::layer_bind_ctx() {
  LayerBindCtx c;
  c.store = store;
  c.hp = &hp;
  c.dense_attention = sw.qsa_dense;
  // A store that was never uploaded (the M-RoPE test builds the model over
  // one) has nothing to bind: its records keep their names and tables only.
  c.bind_views = weights_uploaded(*store);
  c.hc_norm = [this](const std::string& site) { return hc_norm_dev(site); };
  c.norm = [this](const std::string& name) { return norm_dev(name); };
  return c;
}

void GpuModel::bind_layers() {
  const LayerBindCtx c = layer_bind_ctx();
  const bool views = c.bind_views;
  weights.tables = LayerTables{tabs.d_convw, tabs.d_Alog, tabs.d_dtbias, tabs.d_gdnnorm, tabs.d_inorm, sw.index_f32 ? tabs.d_iw : nullptr};
  weights.layers.clear();
  weights.layers.reserve(size_t(hp.n_layers));
  for (int l = 0; l < hp.n_layers; ++l) {
    const bool qsa = hp.is_qsa(l);
    LayerWeights w = bind_layer_weights(c, layer_prefix(l), l, qsa, qsa ? l / 4 : hp.gdn_index(l));
    upload_layer_tables(uploader, hp, weights.tables, sw.qsa_dense, w.slot, w);
    weights.layers.push_back(std::move(w));
  }
  if (!views) return;
  weights.mixer = hc_site_bind(*store, hp, "hyper_connection_mixer", hc_norm_dev("hyper_connection_mixer"), false);
  bind_weight(weights.embed, *store, store->tensor("embed_tokens.weight"));
  bind_weight(weights.lm_head, *store, store->tensor("lm_head.weight"));
  weights.ple = ple_weights_bind(*store, hp, tabs.d_ple_convw, tabs.d_ple_nk);
}

void GpuModel::bind_mtp_layer() {
  // The draft head's layer is a sparse-attention layer in the KV section after
  // the decoder's; its indexer tables are its own.
  const int slot = hp.n_layers / 4;
  const LayerBindCtx c = layer_bind_ctx();
  LayerWeights w = bind_layer_weights(c, "mtp.layers.0.", 0, true, slot);
  w.draft_head = true;
  const LayerTables t{nullptr, nullptr, nullptr, nullptr, mtp.d_minorm, sw.index_f32 ? mtp.d_miw : nullptr};
  upload_layer_tables(uploader, hp, t, sw.qsa_dense, 0, w);
  weights.mtp = std::move(w);
  if (c.bind_views) {
    weights.mtp_mixer = hc_site_bind(*store, hp, "mtp.hyper_connection_mixer",
                                     hc_norm_dev("mtp.hyper_connection_mixer"), false);
    bind_weight(weights.mtp_fc_embedding, *store, store->tensor("mtp.fc_embedding.weight"));
    bind_weight(weights.mtp_fc_hidden, *store, store->tensor("mtp.fc_hidden.weight"));
  }
  weights.mtp_bound = true;
}

bool GpuModel::has_mtp_fc_hidden() const { return tolvex::has_mtp_fc_hidden(*store, sw); }

const float* GpuModel::hc_norm_dev(const std::string& prefix) {
  return small_cache_get(small_cache, *store, prefix, prefix + ".hc_norm.weight", uint64_t(hp.hc_row()));
}

RopeDev GpuModel::rope_dev() {
  RopeDev d;
  d.d_ropecs = ws.d_ropecs;
  d.d_vbase = dec.d_vbase;
  d.d_rdelta = seq.d_rdelta;
  d.d_pos = seq.d_pos;
  d.d_cs1 = dec.d_cs1;
  d.d_rpos1 = dec.d_rpos1;
  d.rope_base_ring = rope_base_ring;
  d.tab = tabs.d_rope_tab;
  d.stream = stream;
  return d;
}

KvPageCtx GpuModel::kv_page_ctx() {
  KvPageCtx c;
  c.evict = [this] { return hooks.evict_hook && hooks.evict_hook(*this); };
  c.pool_dry = [this] { return hooks.pool_dry_hook && hooks.pool_dry_hook(*this); };
  c.pool = &kv_pool;
  c.table = &seq.page_table;  // the live sequence, whichever a hook binds
  c.d_ptab = &seq.d_ptab;
  c.layout = &kv_layout;
  c.paging = kv_page_mode;
  c.pages_per_seq = pages_per_seq;
  c.kv_zero = sw.kv_zero;
  c.kv_zero_letters = sw.run.kv_zero_letters.c_str();
  return c;
}

const float* GpuModel::norm_dev(const std::string& name) {
  return small_cache_get(small_cache, *store, name, name, uint64_t(hp.qsa_head_dim));
}

}  // namespace tolvex

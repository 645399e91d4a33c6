// GpuModel construction: switches, batch limits, rotary tables, the device
// buffers of the plan carved from the arena in plan order, KV geometry and
// pool, library handles, small-weight uploads, the PLE table and the MTP head.
// Everything runs on the default stream with synchronous copies, so every
// buffer is ready on return.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/async_file.h"
#include "weights/container.h"

namespace tolvex {

namespace {

constexpr int kHostCandidates = 65 * 512;

void say(const std::string& text) {
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

}  // namespace

void** GpuModel::buffer_slot(const std::string& tag) {
#define TVX_SLOT(m) {"&" #m, reinterpret_cast<void**>(&m)}
  const std::unordered_map<std::string, void**> slots_by_tag = {
      TVX_SLOT(d_R), TVX_SLOT(d_Rhat), TVX_SLOT(d_x), TVX_SLOT(d_y), TVX_SLOT(d_emb), TVX_SLOT(d_t320),
      TVX_SLOT(d_G), TVX_SLOT(d_w4), TVX_SLOT(d_qkv), TVX_SLOT(d_g48), TVX_SLOT(d_beta48), TVX_SLOT(d_z),
      TVX_SLOT(d_S), TVX_SLOT(d_convst), TVX_SLOT(d_convw), TVX_SLOT(d_Alog), TVX_SLOT(d_dtbias),
      TVX_SLOT(d_gdnnorm), TVX_SLOT(d_Rb), TVX_SLOT(d_Rhatb), TVX_SLOT(d_xb), TVX_SLOT(d_yb), TVX_SLOT(d_Gb),
      TVX_SLOT(d_t320b), TVX_SLOT(d_w4b), {"&d_injp[0]", reinterpret_cast<void**>(&d_injp[0])},
      {"&d_injp[1]", reinterpret_cast<void**>(&d_injp[1])}, TVX_SLOT(d_qkvb), TVX_SLOT(d_zb), TVX_SLOT(d_g48b),
      TVX_SLOT(d_beta48b), TVX_SLOT(d_qgb), TVX_SLOT(d_qsb), TVX_SLOT(d_gsb), TVX_SLOT(d_kbb), TVX_SLOT(d_vbb),
      TVX_SLOT(d_ropecs), TVX_SLOT(d_attnb), TVX_SLOT(d_routerb), TVX_SLOT(d_topidsb), TVX_SLOT(d_topwb),
      TVX_SLOT(d_slot_order), TVX_SLOT(d_guvb), TVX_SLOT(d_hidb), TVX_SLOT(d_moeaccb), TVX_SLOT(d_eyb),
      TVX_SLOT(d_sgb), TVX_SLOT(d_eb), {"&ple_rows_host[0]", reinterpret_cast<void**>(&ple_rows_host[0])},
      {"&ple_rows_host[1]", reinterpret_cast<void**>(&ple_rows_host[1])}, TVX_SLOT(d_wbf16), TVX_SLOT(d_xbf16),
      TVX_SLOT(d_xbf16b), TVX_SLOT(d_skx), TVX_SLOT(d_Rhatbf16), TVX_SLOT(d_hcsc), TVX_SLOT(d_tokidx),
      TVX_SLOT(d_pweight), TVX_SLOT(d_eoff), TVX_SLOT(d_pairids), TVX_SLOT(d_moetiles), TVX_SLOT(d_moentiles),
      TVX_SLOT(d_moexg), TVX_SLOT(d_moewup), TVX_SLOT(d_moewdn), TVX_SLOT(d_hidb2), TVX_SLOT(d_pairs2),
      TVX_SLOT(d_cmpi), TVX_SLOT(d_convb), TVX_SLOT(d_gdn_ws), TVX_SLOT(d_gdn_split_ws), TVX_SLOT(d_keysb),
      TVX_SLOT(d_plevb), TVX_SLOT(d_qnb), TVX_SLOT(d_Ub), TVX_SLOT(d_Unb), TVX_SLOT(d_convoutb),
      TVX_SLOT(d_posarr), TVX_SLOT(d_ringarr), TVX_SLOT(d_tokarr), TVX_SLOT(d_img_inj), TVX_SLOT(d_ltws),
      TVX_SLOT(d_dlut_tiles), TVX_SLOT(d_dlut_nt), TVX_SLOT(d_ptab), TVX_SLOT(d_iproj), TVX_SLOT(d_iq),
      TVX_SLOT(d_ik), TVX_SLOT(d_ikg), TVX_SLOT(d_iqh), TVX_SLOT(d_ikh), TVX_SLOT(d_ikgh), TVX_SLOT(d_iraw),
      TVX_SLOT(d_inorm), TVX_SLOT(d_iw), TVX_SLOT(d_iscores), TVX_SLOT(d_iselected), TVX_SLOT(d_kc),
      TVX_SLOT(d_vc), TVX_SLOT(d_kcb), TVX_SLOT(d_vcb), TVX_SLOT(d_vcbt), TVX_SLOT(d_ublk), TVX_SLOT(d_umask),
      TVX_SLOT(d_ucount), TVX_SLOT(d_qg), TVX_SLOT(d_qs), TVX_SLOT(d_gs), TVX_SLOT(d_kb), TVX_SLOT(d_vb),
      TVX_SLOT(d_attn), TVX_SLOT(d_pacc), TVX_SLOT(d_pml), TVX_SLOT(d_router), TVX_SLOT(d_topids),
      TVX_SLOT(d_topw), TVX_SLOT(d_guv), TVX_SLOT(d_hid), TVX_SLOT(d_ey), TVX_SLOT(d_moeacc), TVX_SLOT(d_sg),
      TVX_SLOT(d_e), TVX_SLOT(ple_row_host), TVX_SLOT(d_token), TVX_SLOT(d_pos), TVX_SLOT(d_ringpos),
      TVX_SLOT(d_rdelta), TVX_SLOT(d_vbase), TVX_SLOT(d_cs1), TVX_SLOT(d_rpos1), TVX_SLOT(token_host),
      TVX_SLOT(rope_base_ring), TVX_SLOT(d_keys), TVX_SLOT(d_v), TVX_SLOT(d_kn), TVX_SLOT(d_qn), TVX_SLOT(d_U),
      TVX_SLOT(d_ring), TVX_SLOT(d_convout), TVX_SLOT(d_ple_convw), TVX_SLOT(d_ple_nk), TVX_SLOT(d_logits),
      TVX_SLOT(d_logits_b), TVX_SLOT(d_argmax_arr), TVX_SLOT(d_amx_cand), TVX_SLOT(d_sm_ctrl),
      TVX_SLOT(d_sm_hist), TVX_SLOT(d_sm_cand_ids), TVX_SLOT(d_sm_cand_vals), TVX_SLOT(d_sm_cand_n),
      TVX_SLOT(d_sm_bids), TVX_SLOT(d_sm_bvals), TVX_SLOT(d_sm_hids), TVX_SLOT(d_sm_hvals), TVX_SLOT(d_sm_pids),
      TVX_SLOT(d_sm_pvals), TVX_SLOT(d_sm_pn), TVX_SLOT(d_ckpt), TVX_SLOT(d_argmax), TVX_SLOT(d_hnorm_mixer),
      TVX_SLOT(d_mR), TVX_SLOT(d_mRhat), TVX_SLOT(d_mh), TVX_SLOT(d_me), TVX_SLOT(d_meo), TVX_SLOT(d_mt),
      TVX_SLOT(d_mtok), TVX_SLOT(d_mpos), TVX_SLOT(d_mnorm_e), TVX_SLOT(d_mnorm_h), TVX_SLOT(d_mRb),
      TVX_SLOT(d_mRhatb), TVX_SLOT(d_mtap), TVX_SLOT(d_mring_ckpt), TVX_SLOT(d_Ssnap), TVX_SLOT(d_csnap),
      TVX_SLOT(d_iproj_snap), TVX_SLOT(d_miraw), TVX_SLOT(d_minorm), TVX_SLOT(d_miw),
  };
#undef TVX_SLOT
  auto it = slots_by_tag.find(tag);
  return it == slots_by_tag.end() ? nullptr : it->second;
}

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
    void** slot = b.tag == "&pad_dummy" ? &discard : m.buffer_slot(b.tag);
    if (!slot) throw std::logic_error("buffer plan: no member for " + b.tag);
    if (b.place == BufPlace::Pinned) {
      HIP_CHECK(hipHostMalloc(slot, b.bytes, 0));
      alloc_track_add(pinned_tracker(), *slot, b.bytes);
      continue;
    }
    HIP_CHECK(arena_alloc(slot, b.bytes, b.tag.c_str()));
    if (b.zeroed) HIP_CHECK(hipMemset(*slot, 0, b.bytes));
  }
}

}  // namespace

GpuModel::GpuModel(WeightStore* store_, int32_t maxctx_, const os::EnvSource& env_)
    : store(store_), hp(hparams()), ple_on(true), maxctx(maxctx_), pos(0), drafter(env_), env(&env_) {
  // Switches, then the union rule (its block ids are 16-bit).
  sw = read_switches(hp, env_);
  say(apply_union_rule(sw, maxctx));
  prefill_fused = sw.prefill_fused;
  prof = sw.prof;
  // The products' context: the default stream until graphs are captured, the
  // store's split-K scratch and dense flag, the product switches.
  static_cast<ProductCtx&>(*this) = product_ctx(*store, nullptr, sw.products);

  rope_tables_init(hp.rope_theta, hp.rope_dims, hp.rope, nullptr);
  HIP_CHECK(hipStreamSynchronize(nullptr));

  const BatchLimits limits = batch_limits(maxctx, conc_prefill_chunk, sw);
  maxbatch = limits.maxbatch;
  maxbatch_cap = limits.maxbatch_cap;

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
    carve(*this, BufGroup::Batched);
    for (int i = 0; i < 2; ++i) {
      HIP_CHECK(hipHostGetDevicePointer(reinterpret_cast<void**>(&ple_rows_dev[i]), ple_rows_host[i], 0));
      HIP_CHECK(hipEventCreateWithFlags(&ple_rows_ev[i], hipEventDisableTiming));
    }
    if (const BufSpec* b = plan_find(plan, "&d_xbf16")) xbf16_cap = b->bytes / 2;
    if (const BufSpec* b = plan_find(plan, "&d_xbf16b")) xbf16b_cap = b->bytes / 2;
    {
      std::vector<int32_t> idx(static_cast<size_t>(maxctx));
      for (int32_t i = 0; i < maxctx; ++i) idx[size_t(i)] = i;
      HIP_CHECK(hipMemcpy(d_posarr, idx.data(), idx.size() * 4, hipMemcpyHostToDevice));
      for (int32_t i = 0; i < maxctx; ++i) idx[size_t(i)] = i % 9;
      HIP_CHECK(hipMemcpy(d_ringarr, idx.data(), idx.size() * 4, hipMemcpyHostToDevice));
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

    // KV geometry and pool.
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
      page_table.ids.assign(size_t(pages_per_seq), pool_pages);
      page_table.mapped = 0;
      carve(*this, BufGroup::PageTable);
      HIP_CHECK(hipMemcpy(d_ptab, page_table.ids.data(), size_t(pages_per_seq) * 4, hipMemcpyHostToDevice));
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
    kv_layout.d_kc = d_kc;
    kv_layout.d_vc = d_vc;
    kv_layout.d_kcb = d_kcb;
    kv_layout.d_vcb = d_vcb;
    kv_layout.d_vcbt = d_vcbt;
    kv_layout.d_ik = d_ik;
    kv_layout.d_ikh = d_ikh;
    if (kv_paged) clear_kv_page(kv_layout, pool_pages);

    // The remaining groups.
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
    rope.on_reset = [this] {
      img_inj.clear();
      img_tokens = 0;
      img_key = 0;
    };

    // Small weights as f32, layer by layer (names carry the layer index).
    const uint64_t C = uint64_t(hp.gdn_conv_channels()), Kc = uint64_t(hp.gdn_conv_width);
    const uint64_t Hv = uint64_t(hp.gdn_value_heads), Dv = uint64_t(hp.gdn_value_dim);
    const uint64_t Di = uint64_t(hp.index_dim), Iw = uint64_t(hp.index_rows()) * uint64_t(hp.hidden);
    const uint64_t R = uint64_t(hp.hc_row());
    char name[160];
    auto up = [&](const char* fmt, int l, float* dst, uint64_t count) {
      std::snprintf(name, sizeof name, fmt, l);
      upload_f32(uploader, name, dst, count, nullptr);
    };
    for (int l = 0; l < hp.n_layers; ++l) {
      if (!hp.is_qsa(l)) {
        const uint64_t g = uint64_t(hp.gdn_index(l));
        up("layers.%d.linear_attn.conv1d.weight", l, d_convw + g * C * Kc, C * Kc);
        up("layers.%d.linear_attn.A_log", l, d_Alog + g * Hv, Hv);
        up("layers.%d.linear_attn.dt_bias", l, d_dtbias + g * Hv, Hv);
        up("layers.%d.linear_attn.norm.weight", l, d_gdnnorm + g * Dv, Dv);
      } else if (!sw.qsa_dense) {
        const uint64_t a = uint64_t(l / 4);
        up("layers.%d.self_attn.indexer.q_layernorm.weight", l, d_inorm + a * 2 * Di, Di);
        up("layers.%d.self_attn.indexer.k_layernorm.weight", l, d_inorm + a * 2 * Di + Di, Di);
        if (sw.index_f32) up("layers.%d.self_attn.indexer.index_qk_proj.weight", l, d_iw + a * Iw, Iw);
      }
    }
    upload_f32(uploader, "hyper_connection_mixer.hc_norm.weight", d_hnorm_mixer, R, nullptr);
    upload_f32(uploader, "layers.1.ple.conv1d.weight", d_ple_convw, 4 * R, nullptr);
    upload_f32(uploader, "layers.1.ple.norm_key.weight", d_ple_nk, R, nullptr);
    upload_f32(uploader, "layers.1.ple.norm_query.weight", d_ple_nk + R, R, nullptr);
    upload_f32(uploader, "layers.1.ple.norm_conv.weight", d_ple_nk + 2 * R, R, nullptr);

    // PLE n-gram table.
    {
      std::string log;
      ple_table_setup(*store, ple, table_file(), log);
      say(log);
    }

    // MTP draft head.
    if (mtp_tensor) {
      if (!mtp_allowed(sw)) {
        say("mtp: disabled (moe_default=0)\n");
      } else {
        read_mtp_switches(sw, env_);
        carve(*this, BufGroup::Mtp);
        upload_f32(uploader, "mtp.pre_fc_norm_embedding.weight", d_mnorm_e, uint64_t(hp.hidden), nullptr);
        upload_f32(uploader, "mtp.pre_fc_norm_hidden.weight", d_mnorm_h, R, nullptr);
        const uint64_t A = uint64_t(geo.attn_slots), kvw = uint64_t(hp.qsa_kv_width());
        if (sw.kv_f32) {
          mtp_kc = d_kc + A * uint64_t(kv_tokens) * kvw;
          mtp_vc = d_vc + A * uint64_t(kv_tokens) * kvw;
        } else {
          mtp_kcb = d_kcb + A * uint64_t(kv_tokens) * kvw;
          mtp_vcb = d_vcb + A * uint64_t(kv_tokens) * kvw;
        }
        if (!sw.qsa_dense) {
          mtp_ik = d_ik + A * Di * uint64_t(keys_per_slot);
          upload_f32(uploader, "mtp.layers.0.self_attn.indexer.q_layernorm.weight", d_minorm, Di, nullptr);
          upload_f32(uploader, "mtp.layers.0.self_attn.indexer.k_layernorm.weight", d_minorm + Di, Di, nullptr);
          if (sw.index_f32) upload_f32(uploader, "mtp.layers.0.self_attn.indexer.index_qk_proj.weight", d_miw, Iw,
                                       nullptr);
        }
        mtp_on = true;
        char line[256];
        std::snprintf(line, sizeof line, "mtp: draft head enabled (norm=%s hagg=%s kv=%s fc_hidden dtype=%d)\n",
                      sw.mtp_norm ? "branch" : "full", sw.mtp_hagg ? "branch" : "sum", sw.kv_f32 ? "fp32" : "bf16",
                      int(store->tensor("mtp.fc_hidden.weight").dtype));
        say(line);
      }
    }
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

bool GpuModel::has_mtp_fc_hidden() const { return tolvex::has_mtp_fc_hidden(*store, *env); }

const float* GpuModel::hc_norm_dev(const std::string& prefix) {
  return small_cache_get(small_cache, *store, prefix, prefix + ".hc_norm.weight", uint64_t(hp.hc_row()));
}

const float* GpuModel::norm_dev(const std::string& name) {
  return small_cache_get(small_cache, *store, name, name, uint64_t(hp.qsa_head_dim));
}

}  // namespace tolvex

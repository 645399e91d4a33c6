// GpuModel: the engine object. It holds the model's shape, its switches, every
// device buffer of the forward passes, the live sequence's state (position,
// KV pages, recurrent state, PLE ring), the BLAS handles, the PLE n-gram table
// description, the MTP draft head's state and the slots that the server, the
// speculative drivers and the vision tower fill.
//
// Declared once here; each subsystem defines its own methods in its folder.
// The device buffers are carved from the arena in the order of the buffer
// plan (model/buffer_plan.h); a buffer whose condition is false stays null.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "matmul/gemm.h"
#include "model/buffer_plan.h"
#include "core/hparams.h"
#include "model/kv_pages.h"
#include "model/ple_table.h"
#include "model/rope.h"
#include "model/route_sort.h"
#include "model/small_weights.h"
#include "core/switches.h"
#include "platform/env.h"
#include "platform/hip_runtime.h"
#include "server/slot_state.h"
#include "speculative/drafter.h"
#include "vision/vision_tower.h"

namespace tolvex {

class WeightStore;

struct GpuModel : GemmCtx {
  // Builds the model on the default stream from an uploaded store. `env` is
  // where the switches are read (the process environment in the programs).
  GpuModel(WeightStore* store, int32_t maxctx, const os::EnvSource& env = os::process_env());
  ~GpuModel();
  GpuModel(const GpuModel&) = delete;
  GpuModel& operator=(const GpuModel&) = delete;

  // ---- shape, switches, limits
  WeightStore* store = nullptr;
  ModelHparams hp;
  Switches sw;
  bool ple_on = true;  // the front end clears it for --no-ple after construction
  int32_t maxctx = 0;
  int32_t maxbatch = 0;  // the prefill chunk (maxbatch_cap lives in GemmCtx)

  // ---- KV geometry and pool
  bool kv_paged = false;
  int32_t kv_page_mode = 0;
  int32_t kv_layers = 0;
  int32_t pages_per_seq = 0;
  int32_t pool_pages = 0;
  int64_t kv_tokens = 0;
  int32_t groups_per_seq = 0;
  int64_t keys_per_slot = 0;
  int64_t vt_groups = 0;
  int64_t ckpt_s_bytes = 0, ckpt_conv_bytes = 0, ckpt_ring_bytes = 0, ckpt_iraw_bytes = 0;
  KvPagePool kv_pool;
  KvPageTable page_table;
  KvLayout kv_layout;

  // ---- live sequence
  int32_t pos = 0;
  int32_t ple_ring_pos = 0;
  int32_t pad_token = 248044;  // stands for positions before the first token in the PLE hash
  std::vector<int64_t> history;
  NgramDrafter drafter;

  // ---- markers owned by other parts (-1: none yet)
  int32_t hc_state = -1;        // hyper-connection state marker
  int32_t chunk_base = -1;      // base of the current prefill chunk
  int32_t ple_pf_base = -1;     // base of the prefetched PLE chunk
  int32_t prog_marker = -1;     // prompt-progress marker
  int32_t ckpt_row = -1;        // checkpoint row
  int32_t ckpt_pos = 0;         // the server's checkpoint position
  int32_t index_solution = INT32_MIN;  // tuned solution of the indexer projection
  int32_t prog_total = 0;       // prompt length of the running server request
  int64_t prog_done = 0;        // tokens prefilled of it

  // ---- concurrent-prefill lending
  bool conc_armed = false;
  hipEvent_t conc_ref_ev = nullptr;
  int32_t conc_rmax = 32;
  float conc_quantum_ms = 300.0f;

  // ---- hooks, slots, graphs
  ModelHooks hooks;
  std::vector<SlotState> slots;
  int32_t n_slots = 1;
  hipGraphExec_t graph_a = nullptr, graph_b = nullptr;
  bool graphs_ready = false;
  bool verify_capture = false;
  std::array<VGraphSet, kVerifyWidths> vgraphs;

  // ---- rotary state, small weights, PLE table, sampling
  RopeState rope;
  SmallUploader uploader;
  SmallWeightCache small_cache;
  PleTable ple;
  std::vector<int32_t> sm_cand_ids_host;
  std::vector<float> sm_cand_vals_host;

  // ---- vision member and the staged images (cleared by mrope_reset)
  VisionTower vision;
  bool images_staged = false;
  std::vector<std::pair<int32_t, int32_t>> img_inj;  // {embedding row, absolute position}
  uint16_t* d_img_emb = nullptr;
  int64_t img_tokens = 0;
  uint64_t img_key = 0;

  // ---- MTP draft head
  bool mtp_on = false;
  float* mtp_kc = nullptr;
  float* mtp_vc = nullptr;
  uint16_t* mtp_kcb = nullptr;
  uint16_t* mtp_vcb = nullptr;
  float* mtp_ik = nullptr;

  // ---- route-sort scratch (separate tracked allocations)
  RouteSort route_sort;

  // ---- pinned host buffers
  int32_t* token_host = nullptr;
  int32_t* rope_base_ring = nullptr;
  float* ple_rows_host[2] = {nullptr, nullptr};
  float* ple_rows_dev[2] = {nullptr, nullptr};
  hipEvent_t ple_rows_ev[2] = {nullptr, nullptr};
  bool ple_rows_recorded[2] = {false, false};
  int32_t ple_rows_cur = 0;
  float* ple_row_host = nullptr;

  // ---- device buffers, in plan order (d_xb, d_Rhatb, d_wbf16, d_xbf16,
  // d_xbf16b, d_skx, d_Rhatbf16, d_ltws, d_dlut_tiles, d_dlut_nt: GemmCtx)
  float *d_R = nullptr, *d_Rhat = nullptr, *d_x = nullptr, *d_y = nullptr, *d_emb = nullptr, *d_t320 = nullptr,
        *d_G = nullptr, *d_w4 = nullptr, *d_qkv = nullptr, *d_g48 = nullptr, *d_beta48 = nullptr, *d_z = nullptr;
  float *d_S = nullptr, *d_convst = nullptr, *d_convw = nullptr, *d_Alog = nullptr, *d_dtbias = nullptr,
        *d_gdnnorm = nullptr;
  float *d_Rb = nullptr, *d_yb = nullptr, *d_Gb = nullptr, *d_t320b = nullptr, *d_w4b = nullptr;
  float* d_injp[2] = {nullptr, nullptr};
  float *d_qkvb = nullptr, *d_zb = nullptr, *d_g48b = nullptr, *d_beta48b = nullptr, *d_qgb = nullptr,
        *d_qsb = nullptr, *d_gsb = nullptr, *d_kbb = nullptr, *d_vbb = nullptr, *d_ropecs = nullptr,
        *d_attnb = nullptr, *d_routerb = nullptr;
  int32_t* d_topidsb = nullptr;
  float* d_topwb = nullptr;
  int32_t* d_slot_order = nullptr;
  void* d_guvb = nullptr;
  float *d_hidb = nullptr, *d_moeaccb = nullptr, *d_eyb = nullptr, *d_sgb = nullptr, *d_eb = nullptr;
  float* d_hcsc = nullptr;
  int32_t* d_tokidx = nullptr;
  float* d_pweight = nullptr;
  int32_t *d_eoff = nullptr, *d_pairids = nullptr;
  MoeTile* d_moetiles = nullptr;
  int32_t* d_moentiles = nullptr;
  uint16_t *d_moexg = nullptr, *d_moewup = nullptr, *d_moewdn = nullptr, *d_hidb2 = nullptr;
  float* d_pairs2 = nullptr;
  int32_t* d_cmpi = nullptr;
  float *d_convb = nullptr, *d_gdn_ws = nullptr, *d_gdn_split_ws = nullptr;
  float *d_keysb = nullptr, *d_plevb = nullptr, *d_qnb = nullptr, *d_Ub = nullptr, *d_Unb = nullptr,
        *d_convoutb = nullptr;
  int32_t *d_posarr = nullptr, *d_ringarr = nullptr, *d_tokarr = nullptr, *d_img_inj = nullptr;
  int32_t* d_ptab = nullptr;
  // indexer
  float *d_iproj = nullptr, *d_iq = nullptr, *d_ik = nullptr, *d_ikg = nullptr;
  uint16_t *d_iqh = nullptr, *d_ikh = nullptr, *d_ikgh = nullptr;
  float *d_iraw = nullptr, *d_inorm = nullptr, *d_iw = nullptr, *d_iscores = nullptr;
  int32_t* d_iselected = nullptr;
  // KV cache
  float *d_kc = nullptr, *d_vc = nullptr;
  uint16_t *d_kcb = nullptr, *d_vcb = nullptr, *d_vcbt = nullptr, *d_ublk = nullptr, *d_umask = nullptr;
  int32_t* d_ucount = nullptr;
  // sparse-attention decode
  float *d_qg = nullptr, *d_qs = nullptr, *d_gs = nullptr, *d_kb = nullptr, *d_vb = nullptr, *d_attn = nullptr,
        *d_pacc = nullptr, *d_pml = nullptr;
  // MoE decode, shared expert, PLE row
  float* d_router = nullptr;
  int32_t* d_topids = nullptr;
  float *d_topw = nullptr, *d_guv = nullptr, *d_hid = nullptr, *d_ey = nullptr, *d_moeacc = nullptr,
        *d_sg = nullptr, *d_e = nullptr;
  // decode words
  int32_t *d_token = nullptr, *d_pos = nullptr, *d_ringpos = nullptr, *d_rdelta = nullptr, *d_vbase = nullptr;
  float* d_cs1 = nullptr;
  int32_t* d_rpos1 = nullptr;
  // PLE block
  float *d_keys = nullptr, *d_v = nullptr, *d_kn = nullptr, *d_qn = nullptr, *d_U = nullptr, *d_ring = nullptr,
        *d_convout = nullptr, *d_ple_convw = nullptr, *d_ple_nk = nullptr;
  // head and sampling
  float *d_logits = nullptr, *d_logits_b = nullptr;
  int32_t* d_argmax_arr = nullptr;
  uint64_t* d_amx_cand = nullptr;
  void* d_sm_ctrl = nullptr;
  int32_t *d_sm_hist = nullptr, *d_sm_cand_ids = nullptr;
  float* d_sm_cand_vals = nullptr;
  int32_t *d_sm_cand_n = nullptr, *d_sm_bids = nullptr;
  float* d_sm_bvals = nullptr;
  int32_t* d_sm_hids = nullptr;
  float* d_sm_hvals = nullptr;
  int32_t* d_sm_pids = nullptr;
  float* d_sm_pvals = nullptr;
  int32_t* d_sm_pn = nullptr;
  // checkpoint and tail
  uint8_t* d_ckpt = nullptr;
  int32_t* d_argmax = nullptr;
  float* d_hnorm_mixer = nullptr;
  // MTP draft head
  float *d_mR = nullptr, *d_mRhat = nullptr, *d_mh = nullptr, *d_me = nullptr, *d_meo = nullptr, *d_mt = nullptr;
  int32_t *d_mtok = nullptr, *d_mpos = nullptr;
  float *d_mnorm_e = nullptr, *d_mnorm_h = nullptr, *d_mRb = nullptr, *d_mRhatb = nullptr, *d_mtap = nullptr,
        *d_mring_ckpt = nullptr, *d_Ssnap = nullptr, *d_csnap = nullptr, *d_iproj_snap = nullptr,
        *d_miraw = nullptr, *d_minorm = nullptr, *d_miw = nullptr;

  // ---- methods defined here (model/)
  // "mtp.fc_hidden.weight" present and no MoE switch forbids the head.
  bool has_mtp_fc_hidden() const;
  // f32 copy of a site's "%s.hc_norm.weight" (4 x hidden floats), made once.
  const float* hc_norm_dev(const std::string& prefix);
  // f32 copy of a head-dimension norm weight (q_norm, k_norm), made once.
  const float* norm_dev(const std::string& name);
  // The member a plan tag names ("&d_R" -> &d_R), null for an unknown tag.
  void** buffer_slot(const std::string& tag);

  // The environment the constructor read (kept for has_mtp_fc_hidden).
  const os::EnvSource* env = nullptr;
  // The plan the buffers were carved from.
  std::vector<BufSpec> plan;
};

}  // namespace tolvex

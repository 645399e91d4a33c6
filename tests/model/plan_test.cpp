/*
 * Checks the buffer planner by arithmetic: a model shape, a context length, an MTP request and a
 * set of environment switches become PlanInputs, plan_buffers turns those into a list of BufSpec
 * entries, and the tests look sizes up by tag or read page counts from kv_geometry. The switches
 * travel in a MapEnv built for each configuration, so no setting carries over from one case to the
 * next. The expected sizes are written out here as numbers and products, so a changed sizing
 * formula needs its rows changed with it. The last two tests also hand the same shape and switches
 * to arena_estimate and compare its total with the planned arena bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/buffer_plan.h"
#include "model/arena_estimate.h"
#include "mini_model.h"
#include "weights/arena.h"

using namespace tolvex;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Inputs for the production shape with just the listed variables set. A variable set to the empty
// string still counts as set: most on/off switches in the tables below are turned on that way,
// while others take "0" or "1".
PlanInputs prod_inputs(int maxctx, bool mtp, const Vars& vars = {}) {
  os::MapEnv env;
  for (auto& [k, v] : vars) env.set(k, v);
  return plan_inputs_from_env(production_hparams(), maxctx, mtp, env);
}

// An absent buffer reads as UINT64_MAX rather than 0, so a table row can expect absence with the
// same comparison it uses for a size, and a missing tag cannot pass for an empty buffer.
uint64_t bytes_of(const std::vector<BufSpec>& plan, const std::string& tag) {
  const BufSpec* b = plan_find(plan, tag);
  return b ? b->bytes : UINT64_MAX;
}

}  // namespace

// The buffer table's figures at the production shape, computed, never allocated.
TEST(Plan, ProductionFigures) {
  PlanInputs in = prod_inputs(4096, true);
  // The figures below hold for these three inputs only, so a different default stops the test here
  // instead of failing dozens of rows.
  ASSERT_EQ(in.maxbatch_cap, 4096);
  ASSERT_TRUE(in.mtp_on);
  ASSERT_TRUE(in.pairs_f16);
  auto plan = plan_buffers(in);
  // P is the batch row cap asserted above, and G and A multiply the sizes kept once per gdn layer
  // and once per attention layer. Some figures tie together: d_ckpt is the sum of d_iraw (A *
  // 2048), d_S and d_convst (G * (3145728 + 122880) = G * 3268608) and d_ring (368640).
  const uint64_t P = 4096, G = 36, A = 12, V = 248320;
  // Products with P grow with the batch cap, while plain numbers are totals at this shape and
  // context. Expert pair buffers hold 10 entries a row, so d_pairids is P * 10 * 4 bytes.
  // d_moetiles rounds the pairs up to blocks of 64: 40960 pairs give 640, plus 512, times 12
  // bytes, or 13824. d_kc is 13 * 4096 * 2048 = 109051904, where 13 is the 12 attention layers and
  // one more for MTP.
  const std::vector<std::pair<const char*, uint64_t>> figures = {
      {"&d_R", 40960}, {"&d_Rhat", 40960}, {"&d_x", 40960}, {"&d_y", 40960}, {"&d_emb", 10240},
      {"&d_t320", 1280}, {"&d_G", 40960}, {"&d_w4", 16}, {"&d_qkv", 40960}, {"&d_g48", 192},
      {"&d_beta48", 192}, {"&d_z", 24576},
      {"&d_S", G * 3145728}, {"&d_convst", G * 122880}, {"&d_convw", G * 163840}, {"&d_Alog", G * 192},
      {"&d_dtbias", G * 192}, {"&d_gdnnorm", G * 512},
      {"&d_Rb", P * 40960}, {"&d_xb", P * 10240}, {"&d_Gb", P * 40960}, {"&d_t320b", P * 1280},
      {"&d_w4b", P * 16}, {"&d_injp[0]", P * 64}, {"&d_injp[1]", P * 64}, {"&d_qkvb", P * 40960},
      {"&d_zb", P * 24576}, {"&d_g48b", P * 192}, {"&d_qgb", P * 49152}, {"&d_qsb", P * 24576},
      {"&d_kbb", P * 2048}, {"&d_ropecs", P * 256}, {"&d_attnb", P * 24576}, {"&d_routerb", P * 2048},
      {"&d_topidsb", P * 64}, {"&d_topwb", P * 64}, {"&d_slot_order", 1024},
      {"&d_guvb", P * 10 * 2560 * 2}, {"&d_hidb", P * 10 * 2560}, {"&d_moeaccb", P * 10240},
      {"&d_eyb", P * 10240}, {"&d_sgb", P * 4}, {"&d_eb", P * 10240}, {"&ple_rows_host[0]", P * 10240},
      {"&d_wbf16", 67108864}, {"&d_xbf16", P * 20480}, {"&d_xbf16b", P * 12288}, {"&d_Rhatbf16", P * 20480},
      {"&d_hcsc", P * 16}, {"&d_tokidx", P * 40}, {"&d_pweight", P * 40}, {"&d_eoff", 2052},
      {"&d_pairids", P * 40}, {"&d_moetiles", 12 * (512 + (P * 10 + 63) / 64)}, {"&d_moentiles", 4},
      {"&d_convb", P * 40960}, {"&d_gdn_ws", 3145728}, {"&d_gdn_split_ws", 64 * 3944448},
      {"&d_keysb", P * 40960}, {"&d_plevb", P * 10240}, {"&d_convoutb", P * 40960}, {"&d_posarr", 4096 * 4},
      {"&d_ringarr", 4096 * 4}, {"&d_tokarr", P * 4}, {"&d_img_inj", P * 8}, {"&d_ltws", 67108864},
      {"&d_dlut_tiles", 64 * 12 + 24}, {"&d_dlut_nt", 4},
      {"&d_iproj", P * 2560}, {"&d_iq", P * 2048}, {"&d_ik", 6815744}, {"&d_iqh", P * 1024},
      {"&d_ikh", 13 * 1024 * 256}, {"&d_iraw", A * 2048}, {"&d_inorm", A * 1024},
      {"&d_iscores", 1024ull * 1024 * 16}, {"&d_iselected", P * 2048},
      {"&d_kc", 109051904}, {"&d_vc", 109051904},
      {"&d_qg", 49152}, {"&d_qs", 24576}, {"&d_kb", 2048}, {"&d_attn", 24576}, {"&d_pacc", 786432},
      {"&d_pml", 6144}, {"&d_router", 2048}, {"&d_topids", 64}, {"&d_guv", 81920}, {"&d_hid", 40960},
      {"&d_ey", 10240}, {"&d_sg", 4}, {"&d_e", 10240}, {"&ple_row_host", 10240},
      {"&d_token", 4}, {"&d_pos", 4}, {"&d_rope_tab", 520}, {"&token_host", 4}, {"&rope_base_ring", 16},
      {"&d_keys", 40960}, {"&d_v", 10240}, {"&d_ring", 368640}, {"&d_ple_convw", 163840}, {"&d_ple_nk", 122880},
      {"&d_logits", V * 4}, {"&d_logits_b", V * 260}, {"&d_argmax_arr", 260}, {"&d_amx_cand", 20800},
      {"&d_sm_ctrl", 2080}, {"&d_sm_hist", 1064960}, {"&d_sm_cand_ids", 133120}, {"&d_sm_cand_n", 260},
      {"&d_sm_bids", 81920}, {"&d_sm_hids", 480000}, {"&d_sm_pids", 16640}, {"&d_sm_pn", 260},
      {"&d_ckpt", A * 2048 + G * 3268608 + 368640}, {"&d_argmax", 4}, {"&d_hnorm_mixer", 40960},
      {"&d_mR", 40960}, {"&d_mpend", 8 * 40960}, {"&d_mh", 10240}, {"&d_mnorm_e", 10240}, {"&d_mnorm_h", 40960},
      {"&d_mRb", P * 40960}, {"&d_mtap", P * 40960}, {"&d_mring_ckpt", 2048}, {"&d_Ssnap", G * 28311552},
      {"&d_csnap", G * 1105920}, {"&d_iproj_snap", A * 4608}, {"&d_miraw", 2048}, {"&d_minorm", 1024},
  };
  for (auto& [tag, bytes] : figures) EXPECT_EQ(bytes_of(plan, tag), bytes) << tag;
  // Absent under the defaults.
  for (const char* tag : {"&d_skx", "&d_iw", "&d_miw", "&d_kcb", "&d_vcbt", "&d_ublk", "&d_ptab", "&d_ikg",
                          "&d_moexg", "&d_cs1", "&pad_dummy"})
    EXPECT_EQ(plan_find(plan, tag), nullptr) << tag;
  // Tags are unique and the route-sort scratch is the one separate allocation.
  std::set<std::string> tags;
  int separate = 0;
  for (auto& b : plan) {
    EXPECT_TRUE(tags.insert(b.tag).second) << b.tag;
    separate += b.place == BufPlace::Separate;
  }
  EXPECT_EQ(separate, 1);
  // About 0.85 MiB of batched rows per row of P with the defaults (MTP rows included).
  uint64_t per_row = 0;
  for (auto& b : plan)
    if (b.workspace) per_row += b.bytes;
  EXPECT_NEAR(double(per_row) / P / (1 << 20), 0.85, 0.01);
}

TEST(Plan, GeometryEdges) {
  struct Case {
    Vars vars;
    int maxctx;
    int pages_per_seq, pool_pages, groups;
    int64_t kv_tokens, keys;
  };
  // A page covers 256 tokens and a group 4. Context 1000 needs 4 pages, since 3 reach only 768,
  // and 250 groups. Unpaged, the cache holds exactly the context; paged, it holds one page more
  // than the pool, (4 + 1) * 256 = 1280 tokens and 5 * 64 = 320 keys. A pool of 10000 tokens
  // rounds up to 40 pages, hence 41 in the third row. The last row shows that pool tokens without
  // paging change pool_pages but not the cache size.
  const std::vector<Case> cases = {
      {{}, 1000, 4, 4, 250, 1000, 250},
      {{{"TOLVEX_KV_PAGED", "1"}}, 1000, 4, 4, 250, 1280, 320},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "10000"}}, 4096, 16, 40, 1024, 41 * 256, 41 * 64},
      {{{"TOLVEX_KV_POOL_TOKENS", "10000"}}, 4096, 16, 40, 1024, 4096, 1024},
  };
  for (auto& c : cases) {
    auto in = prod_inputs(c.maxctx, false, c.vars);
    auto g = kv_geometry(in);
    EXPECT_EQ(g.kv_layers, 12);
    EXPECT_EQ(g.pages_per_seq, c.pages_per_seq);
    EXPECT_EQ(g.pool_pages, c.pool_pages);
    EXPECT_EQ(g.groups_per_seq, c.groups);
    EXPECT_EQ(g.kv_tokens, c.kv_tokens);
    EXPECT_EQ(g.keys_per_slot, c.keys);
  }
  // bf16 cache with BTV, paged with 16 pool pages.
  auto in = prod_inputs(4096, true,
                        {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""},
                         {"TOLVEX_QSA_WMMA_BTV", ""}});
  auto g = kv_geometry(in);
  // 16 pool pages and the extra one give 17 * 256 = 4352 tokens, and 4352 / 4 = 1088 groups.
  EXPECT_EQ(g.kv_tokens, 4352);
  EXPECT_EQ(g.vt_groups, 1088);
  auto plan = plan_buffers(in);
  // d_vcbt is counted in groups over 12 layers, d_kcb in tokens over 13, although MTP is on for
  // both.
  EXPECT_EQ(bytes_of(plan, "&d_vcbt"), 12ull * 1088 * 4096);
  EXPECT_EQ(bytes_of(plan, "&d_kcb"), 13ull * 4352 * 1024);
  EXPECT_EQ(bytes_of(plan, "&d_ptab"), 16u * 4);
  // One entry more than the 1024 groups of the context, for d_ublk and d_ucount alike.
  EXPECT_EQ(bytes_of(plan, "&d_ublk"), (4096 / 4 + 1) * 4104ull);
  EXPECT_EQ(bytes_of(plan, "&d_ucount"), (4096 / 4 + 1) * 4ull);
  // With the bf16 cache, d_kcb takes the place of d_kc, so a plan holding both would count the key
  // cache twice.
  EXPECT_EQ(plan_find(plan, "&d_kc"), nullptr);
}

// Each row sets a few switches and looks at one tag, so a row says nothing about what else those
// switches change.
TEST(Plan, SwitchDependentSizes) {
  struct Case {
    Vars vars;
    int maxctx;
    const char* tag;
    uint64_t bytes;  // UINT64_MAX: absent
  };
  // d_gdn_split_ws takes 3944448 bytes per started block of 64 rows: a chunk of 100 needs 2, or
  // 7888896, which TOLVEX_GDN_PIPE doubles and a one-chunk stream window cuts to 1. d_dlut_tiles
  // counts full blocks instead, 12 bytes each plus 24, so 63 rows give 24 and 64 give 36. The
  // TOLVEX_MOE_ATOMIC size of d_guvb equals the default, as 1280 * 4 = 2560 * 2. A pad size that
  // is zero, negative or not a number plans no pad buffer.
  const std::vector<Case> cases = {
      {{{"TOLVEX_PREFILL_CHUNK", "100"}}, 4096, "&d_gdn_split_ws", 7888896},
      {{{"TOLVEX_PREFILL_CHUNK", "100"}, {"TOLVEX_GDN_PIPE", ""}}, 4096, "&d_gdn_split_ws", 15777792},
      {{{"TOLVEX_PREFILL_CHUNK", "100"}, {"TOLVEX_GDN_STREAM", ""}, {"TOLVEX_GDN_WINDOW_CHUNKS", "1"}}, 4096,
       "&d_gdn_split_ws", 3944448},
      {{{"TOLVEX_GDN_FUSED", ""}}, 4096, "&d_gdn_split_ws", UINT64_MAX},
      {{{"TOLVEX_PREFILL_CHUNK", "63"}}, 4096, "&d_dlut_tiles", 24},
      {{{"TOLVEX_PREFILL_CHUNK", "64"}}, 4096, "&d_dlut_tiles", 36},
      {{{"TOLVEX_MOE_ATOMIC", ""}}, 4096, "&d_guvb", 4096ull * 10 * 1280 * 4},
      {{{"TOLVEX_MOE_ATOMIC", ""}}, 4096, "&d_pairids", UINT64_MAX},
      {{{"TOLVEX_W4B_PAIRS_F16", "0"}}, 4096, "&d_guvb", 4096ull * 10 * 2560 * 4},
      {{{"TOLVEX_PREFILL_UNFUSED", ""}}, 4096, "&d_Rhatbf16", UINT64_MAX},
      {{{"TOLVEX_MOE_ORDERED", ""}}, 4096, "&route_sort", UINT64_MAX},
      {{{"TOLVEX_MOE_UNTILED", ""}}, 4096, "&d_moetiles", UINT64_MAX},
      {{{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}}, 4096, "&d_moewup", 26214400},
      {{{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT_OVL", ""}}, 4096, "&d_moewdn", 26214400},
      {{{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT_CMP", ""}}, 4096, "&d_cmpi", 8},
      {{{"TOLVEX_MOE_LT", ""}}, 4096, "&d_moexg", UINT64_MAX},
      {{{"TOLVEX_GEMM_WMMA", ""}}, 4096, "&d_skx", 4096ull * 12288},
      {{{"TOLVEX_GEMM_WMMA", ""}, {"TOLVEX_GEMM_SPLITK", "0"}}, 4096, "&d_skx", UINT64_MAX},
      {{{"TOLVEX_INDEX_F32", ""}}, 4096, "&d_iw", 12ull * 6553600},
      {{{"TOLVEX_INDEX_F32", ""}}, 4096, "&d_miw", 6553600},
      {{{"TOLVEX_INDEX_OLDSEL", ""}}, 4096, "&d_iqh", UINT64_MAX},
      {{{"TOLVEX_INDEX_F16", "0"}}, 4096, "&d_ikh", UINT64_MAX},
      {{{"TOLVEX_MROPE_DUMP", ""}}, 4096, "&d_cs1", 256},
      {{{"TOLVEX_PAD_BATCH", "1000"}}, 4096, "&pad_dummy", 1000},
      {{{"TOLVEX_PAD_BATCH", "0"}}, 4096, "&pad_dummy", UINT64_MAX},
      {{{"TOLVEX_PAD_BATCH", "-5"}}, 4096, "&pad_dummy", UINT64_MAX},
      {{{"TOLVEX_PAD_BATCH", "many"}}, 4096, "&pad_dummy", UINT64_MAX},
      {{{"TOLVEX_KV_PAGED", "1"}}, 4096, "&d_ikg", 1024ull * 512},
  };
  for (auto& c : cases) {
    // MTP is requested for each row, because tags such as d_miw belong to the MTP layer and could
    // not be expected without it.
    auto plan = plan_buffers(prod_inputs(c.maxctx, true, c.vars));
    EXPECT_EQ(bytes_of(plan, c.tag), c.bytes) << c.tag << " " << (c.vars.empty() ? "" : c.vars[0].first);
  }
}

TEST(Plan, DenseAttentionDropsIndexer) {
  // MTP and TOLVEX_INDEX_F32 are on so that d_miraw, d_minorm and d_miw would be planned if
  // attention were not dense; their absence below is then due to TOLVEX_QSA_DENSE alone.
  auto in = prod_inputs(4096, true, {{"TOLVEX_QSA_DENSE", ""}, {"TOLVEX_INDEX_F32", ""}});
  auto plan = plan_buffers(in);
  for (auto& b : plan) EXPECT_NE(b.group, BufGroup::Indexer) << b.tag;
  for (const char* tag : {"&d_miraw", "&d_minorm", "&d_miw"}) EXPECT_EQ(plan_find(plan, tag), nullptr) << tag;
  EXPECT_EQ(kv_geometry(in).ckpt_iraw_bytes, 0);
  // The production d_ckpt figure less its indexer part, 12 * 2048 = 24576 bytes.
  EXPECT_EQ(bytes_of(plan, "&d_ckpt"), 36ull * 3268608 + 368640);
}

TEST(Plan, MtpGroupFollowsTheRule) {
  auto with = plan_buffers(prod_inputs(4096, true));
  auto without = plan_buffers(prod_inputs(4096, false));
  std::string msg;
  os::MapEnv env{{"TOLVEX_MOE_ATOMIC", ""}};
  // MTP is asked for here but conflicts with TOLVEX_MOE_ATOMIC. The planner clears mtp_on and
  // reports the reason through msg instead of failing, so callers must read mtp_on and not their
  // own request.
  auto forbidden = plan_inputs_from_env(production_hparams(), 4096, true, env, &msg);
  EXPECT_FALSE(forbidden.mtp_on);
  EXPECT_EQ(msg, "mtp: disabled (moe_default=0)\n");
  for (auto* plan : {&without}) {
    for (auto& b : *plan) EXPECT_NE(b.group, BufGroup::Mtp) << b.tag;
    // Without MTP the key cache covers the 12 attention layers; the 13th layer's share appears
    // only in the plan with it.
    EXPECT_EQ(bytes_of(*plan, "&d_kc"), 12ull * 4096 * 2048);
  }
  EXPECT_EQ(bytes_of(with, "&d_kc"), 13ull * 4096 * 2048);
  // The bound is the size of d_Ssnap alone, 36 * 27 MiB = 972 MiB, so the MTP plan must grow by
  // more than its largest snapshot.
  EXPECT_EQ(plan_arena_bytes(with) - plan_arena_bytes(without) > 36ull * 28311552, true);
}

// Ordering: the groups come in the constructor's order and every Q member
// and zeroed buffer is one the table marks.
TEST(Plan, OrderAndSets) {
  // Paging and padding are switched on because d_ptab and pad_dummy are absent under the defaults,
  // and the checks below name both.
  auto plan = plan_buffers(prod_inputs(4096, true, {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_PAD_BATCH", "7"}}));
  // Equal neighbours are allowed, as a group holds many buffers; only a step back to an earlier
  // group fails. The comparison relies on BufGroup's enumerators being declared in plan order.
  for (size_t i = 1; i < plan.size(); ++i) EXPECT_LE(plan[i - 1].group, plan[i].group) << plan[i].tag;
  std::set<std::string> q, z;
  for (auto& b : plan) {
    if (b.per_seq) q.insert(b.tag);
    if (b.zeroed) z.insert(b.tag);
  }
  // Whole sets are compared, so a buffer newly marked per_seq fails the test until it is listed
  // here, just as a lost mark does.
  EXPECT_EQ(q, (std::set<std::string>{"&d_R", "&d_S", "&d_convst", "&d_ptab", "&d_iraw", "&d_pos", "&d_ringpos",
                                      "&d_rdelta", "&d_ring", "&d_mpos", "&d_mpend", "&d_miraw"}));
  // The zeroed buffers are a subset of the per-sequence ones: d_R, d_ptab, d_mpos and d_mpend
  // belong to a sequence but are not marked zeroed.
  EXPECT_EQ(z, (std::set<std::string>{"&d_S", "&d_convst", "&d_iraw", "&d_pos", "&d_ringpos", "&d_rdelta", "&d_ring",
                                      "&d_miraw"}));
  EXPECT_EQ(plan_find(plan, "&pad_dummy")->group, BufGroup::Pad);
}

// The 16-bit scratch rows (d_xbf16b, and d_skx of the K64 GEMM) hold the
// widest row converted there: the gdn and attention outputs, and the hidden
// and expert rows that the dense library route and the LUT expert route
// convert (P x hidden values on those routes), whichever the shape makes
// widest. The arena estimate counts them as wide.
TEST(Plan, SixteenBitScratchHoldsTheWidestConvertedRow) {
  // The expected width is the largest of 768, hidden and expert_width. Each row lets a different
  // one win, and at 2 bytes a value a 1024-wide row takes 2048 bytes.
  struct Case {
    const char* name;
    int32_t hidden, expert_width;
    uint64_t width;  // values a row
  };
  // The miniature's gdn and attention outputs are 768 wide.
  const Case cases[] = {
      {"heads widest", 512, 128, 768},
      {"hidden widest", 1024, 128, 1024},
      {"expert rows widest", 512, 1024, 1024},
  };
  const os::MapEnv k64{{"TOLVEX_GEMM_WMMA", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelHparams hp = tools::mini_default_hparams();
    // The first case expects 768 from these outputs; if the miniature's defaults moved, the
    // table's widths would no longer follow from its columns.
    ASSERT_EQ(hp.gdn_z(), 768);
    ASSERT_EQ(hp.qsa_attn_width(), 768);
    hp.hidden = c.hidden;
    hp.expert_width = c.expert_width;
    // A null pointer stands for the default switches. The cast gives both list elements one type,
    // which the braced list needs in order to compile.
    for (const os::MapEnv* env : {static_cast<const os::MapEnv*>(nullptr), &k64}) {
      const PlanInputs in = plan_inputs_from_env(hp, 64, false, env ? *env : os::MapEnv{});
      const auto plan = plan_buffers(in);
      // The row count is taken from the plan's own cap rather than assumed, since the context here
      // is only 64.
      const uint64_t P = uint64_t(in.maxbatch_cap);
      ASSERT_GT(P, 0u);
      EXPECT_EQ(bytes_of(plan, "&d_xbf16b"), P * c.width * 2);
      EXPECT_EQ(in.gemm_k64, env != nullptr);
      EXPECT_EQ(bytes_of(plan, "&d_skx"), env ? P * c.width * 2 : UINT64_MAX);
      const ArenaEstimate est =
          arena_estimate(hp, 0, false, 64, read_arena_switches(hp, env ? *env : os::MapEnv{}));
      EXPECT_GE(est.total, plan_arena_bytes(plan)) << (env ? "K64" : "defaults");
    }
  }
}

// The arena estimate sums the buffer plan's terms among its own: it is never
// below the planned arena bytes, over a matrix of switch settings, at the
// production shape and a miniature one.
TEST(Plan, ArenaEstimateCoversThePlan) {
  const ModelHparams mini = tools::mini_default_hparams();
  const std::vector<Vars> settings = {
      {},
      {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "20000"}},
      {{"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_WMMA_BTV", ""}},
      {{"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_WMMA_BTV", ""}, {"TOLVEX_KV_PAGED", "2"}},
      {{"TOLVEX_QSA_DENSE", ""}, {"TOLVEX_KV_PAGED", "1"}},
      {{"TOLVEX_INDEX_F32", ""}, {"TOLVEX_GEMM_WMMA", ""}, {"TOLVEX_PAD_BATCH", "0"}},
      {{"TOLVEX_MOE_ATOMIC", ""}, {"TOLVEX_PREFILL_UNFUSED", ""}, {"TOLVEX_GDN_PIPE", ""}},
      {{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}, {"TOLVEX_MOE_LT_CMP", ""}, {"TOLVEX_MOE_LT_OVL", ""}},
      {{"TOLVEX_MOE_ORDERED", ""}, {"TOLVEX_MOE_UNTILED", ""}, {"TOLVEX_GDN_FUSED", ""}},
      {{"TOLVEX_PREFILL_CHUNK", "100"}, {"TOLVEX_PREFILL_TAIL_SLACK", "28"}, {"TOLVEX_GDN_STREAM", ""}},
      {{"TOLVEX_INDEX_OLDSEL", ""}, {"TOLVEX_MROPE_DUMP", ""}},
  };
  // Null selects the production shape here, and also picks the word printed on failure.
  for (const ModelHparams* hp : {static_cast<const ModelHparams*>(&mini), static_cast<const ModelHparams*>(nullptr)}) {
    const ModelHparams shape = hp ? *hp : production_hparams();
    // 1000 is not a whole number of 256-token pages, 4096 is exactly 16, and 40000 goes far past
    // the 4096 batch rows seen above. With two shapes, two MTP settings and 11 switch sets this
    // makes 132 plans.
    for (int maxctx : {1000, 4096, 40000}) {
      for (bool mtp : {false, true}) {
        for (const auto& vars : settings) {
          os::MapEnv env;
          for (auto& [k, v] : vars) env.set(k, v);
          const auto plan = plan_buffers(plan_inputs_from_env(shape, maxctx, mtp, env));
          // The estimate gets the MTP request as given, while the planner may turn it off, as it
          // does under TOLVEX_MOE_ATOMIC. The two totals can therefore differ, and only the lower
          // bound is checked.
          const ArenaEstimate est = arena_estimate(shape, 0, mtp, maxctx, read_arena_switches(shape, env));
          // The message names just the first variable of a set, so the two sets that begin with
          // TOLVEX_QSA_KV_BF16 print alike.
          EXPECT_GE(est.total, plan_arena_bytes(plan))
              << (hp ? "mini" : "production") << " maxctx " << maxctx << " mtp " << mtp << " "
              << (vars.empty() ? "defaults" : vars[0].first);
        }
      }
    }
  }
}

/*
 * Checks how text in environment variables becomes switch records, and what the rules built on
 * those records decide: union, batch limits, paging, the MTP gate and the drafter's lengths. Most
 * tests are tables whose rows list variables; make_env puts them in a fresh os::MapEnv, a reader
 * turns that into a record, and the row's predicate or numbers judge the result. Rows therefore
 * share no settings. The MTP fields need a second step, because read_mtp_switches fills them into
 * a record that read_gpu_switches has already returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/switches.h"
#include "speculative/drafter.h"

using tolvex::GpuSwitches;

namespace {

// One row of the GPU switch table. An empty env stands for a process with none of the variables
// set.
struct SwitchCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;
  // Holds the whole expectation of a row, so a failure names the row through its text but not the
  // field that differed. The rows' generic lambdas fit here because auto deduces the const record
  // type.
  std::function<bool(const GpuSwitches&)> expect;
};

// A variable left out of the list stays unset, which is not the same as one set to "":
// TOLVEX_INDEX_F32 set to "" turns index_f32 on, while leaving it out keeps it off.
os::MapEnv make_env(const std::vector<std::pair<std::string, std::string>>& vars) {
  os::MapEnv env;
  for (auto& [k, v] : vars) env.set(k, v);
  return env;
}

}  // namespace

// Every parse rule and dependency of the record, one row each.
TEST(Switches, Table) {
  // The route defaults of this CPU.
  static const tolvex::MoeRouteDefaults kMoe = tolvex::moe_route_defaults();
  // The rows pin several ways to read a value. The index switches that default to on go off at
  // exactly "0", so "00" and "false" leave them on. q4w is off at "0x" as well, yet on when empty.
  // Presence flags are on whatever the text, even "0". Numbers take the leading digits: "+1234x"
  // gives 1234 and "abc" gives 0. Only some numbers have a floor: a window of 0 or -5 becomes 1,
  // while a naive max of -7 is kept.
  const std::vector<SwitchCase> cases = {
      {"defaults", {}, [](const GpuSwitches& s) {
         // The expert-route values are compared with moe_route_defaults because they depend on the
         // CPU running the test; without the bf16 route the minimum is 4096. kMoe is static, so
         // the lambda can use it without a capture.
         return !s.index_f32 && s.index_score64 && s.index_sel2p && s.kv_f32 && !s.qsa_wmma_btv &&
                !s.qsa_union && s.prefill_fused && !s.gr_bf16 && s.moe_no_atomic && s.moe_down_no_atomic &&
                s.moe_q4w && !s.moe_lt && s.moe_naive_max == kMoe.naive_max &&
                s.moe_lt_auto == kMoe.bf16_route && s.moe_lt_min == (kMoe.bf16_route ? kMoe.bf16_min : 4096) &&
                s.gdn_window_chunks == 4 && s.draft_desync && s.draft_vocab == 0 && s.mtp_norm == 1 &&
                s.mtp_hagg == 1;
       }},
      {"score64 empty stays on", {{"TOLVEX_INDEX_SCORE64", ""}}, [](auto& s) { return s.index_score64; }},
      {"score64 0 is off", {{"TOLVEX_INDEX_SCORE64", "0"}}, [](auto& s) { return !s.index_score64; }},
      {"score64 00 is on", {{"TOLVEX_INDEX_SCORE64", "00"}}, [](auto& s) { return s.index_score64; }},
      {"sel2p 'false' is on", {{"TOLVEX_INDEX_SEL2P", "false"}}, [](auto& s) { return s.index_sel2p; }},
      {"q4w 0x is off", {{"TOLVEX_MOE_Q4W", "0x"}}, [](auto& s) { return !s.moe_q4w; }},
      {"q4w empty is on", {{"TOLVEX_MOE_Q4W", ""}}, [](auto& s) { return s.moe_q4w; }},
      {"lt with q4w on stays off", {{"TOLVEX_MOE_LT", "1"}}, [](auto& s) { return !s.moe_lt; }},
      {"lt with q4w off", {{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}}, [](auto& s) { return s.moe_lt; }},
      {"index_f32 set empty", {{"TOLVEX_INDEX_F32", ""}}, [](auto& s) { return s.index_f32; }},
      {"index_f32 from BF16=0", {{"TOLVEX_INDEX_BF16", "0"}}, [](auto& s) { return s.index_f32; }},
      {"index_f32 not from BF16=00", {{"TOLVEX_INDEX_BF16", "00"}}, [](auto& s) { return !s.index_f32; }},
      {"btv without bf16 cache", {{"TOLVEX_QSA_WMMA_BTV", "1"}, {"TOLVEX_QSA_WMMA", "1"}, {"TOLVEX_QSA_WMMA6", ""}},
       [](auto& s) { return !s.qsa_wmma_btv && !s.qsa_wmma6 && !s.qsa_union && s.qsa_wmma; }},
      {"btv without wmma", {{"TOLVEX_QSA_WMMA_BTV", "1"}, {"TOLVEX_QSA_KV_BF16", ""}},
       [](auto& s) { return !s.qsa_wmma_btv && !s.kv_f32; }},
      {"btv on gives union", {{"TOLVEX_QSA_WMMA_BTV", ""}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}},
       [](auto& s) { return s.qsa_wmma_btv && s.qsa_union && !s.qsa_wmma6; }},
      {"btv with union 0",
       {{"TOLVEX_QSA_WMMA_BTV", ""}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_UNION", "0"},
        {"TOLVEX_QSA_WMMA6", "0"}},
       [](auto& s) { return s.qsa_wmma_btv && !s.qsa_union && s.qsa_wmma6; }},
      {"gr_bf16 with unfused", {{"TOLVEX_GR_BF16", ""}, {"TOLVEX_PREFILL_UNFUSED", ""}},
       [](auto& s) { return !s.gr_bf16 && !s.gr_scatter_norm && !s.prefill_fused; }},
      {"gr_bf16 forces scatter norm", {{"TOLVEX_GR_BF16", ""}}, [](auto& s) { return s.gr_bf16 && s.gr_scatter_norm; }},
      {"scatter norm alone", {{"TOLVEX_GR_SCATTER_NORM", "0"}, {"TOLVEX_PREFILL_UNFUSED", ""}},
       [](auto& s) { return s.gr_scatter_norm; }},
      {"atomic hides down_atomic", {{"TOLVEX_MOE_ATOMIC", "0"}},
       [](auto& s) { return !s.moe_no_atomic && !s.moe_down_no_atomic; }},
      {"down atomic alone", {{"TOLVEX_MOE_DOWN_ATOMIC", ""}},
       [](auto& s) { return s.moe_no_atomic && !s.moe_down_no_atomic; }},
      // Either expert-route switch set is an explicit choice: no bf16 route by default.
      {"q4w 1 keeps the LUT route", {{"TOLVEX_MOE_Q4W", "1"}},
       [](auto& s) { return s.moe_q4w && !s.moe_lt && !s.moe_lt_auto && s.moe_lt_min == 4096; }},
      {"lt alone stays off", {{"TOLVEX_MOE_LT", ""}}, [](auto& s) { return !s.moe_lt && !s.moe_lt_auto; }},
      {"lt with q4w 0", {{"TOLVEX_MOE_LT", ""}, {"TOLVEX_MOE_Q4W", "0"}},
       [](auto& s) { return s.moe_lt && !s.moe_lt_auto && s.moe_lt_min == 4096; }},
      {"naive max set", {{"TOLVEX_MOE_NAIVE_MAX", "16"}}, [](auto& s) { return s.moe_naive_max == 16; }},
      {"naive max negative kept", {{"TOLVEX_MOE_NAIVE_MAX", "-7"}}, [](auto& s) { return s.moe_naive_max == -7; }},
      {"lt min text is 0", {{"TOLVEX_MOE_LT_MIN", "abc"}}, [](auto& s) { return s.moe_lt_min == 0; }},
      {"window 1", {{"TOLVEX_GDN_WINDOW_CHUNKS", "1"}}, [](auto& s) { return s.gdn_window_chunks == 1; }},
      {"window 0", {{"TOLVEX_GDN_WINDOW_CHUNKS", "0"}}, [](auto& s) { return s.gdn_window_chunks == 1; }},
      {"window -5", {{"TOLVEX_GDN_WINDOW_CHUNKS", "-5"}}, [](auto& s) { return s.gdn_window_chunks == 1; }},
      {"window 2", {{"TOLVEX_GDN_WINDOW_CHUNKS", "2"}}, [](auto& s) { return s.gdn_window_chunks == 2; }},
      {"desync 0 off", {{"TOLVEX_DRAFT_DESYNC", "0"}}, [](auto& s) { return !s.draft_desync; }},
      {"desync text off", {{"TOLVEX_DRAFT_DESYNC", "yes"}}, [](auto& s) { return !s.draft_desync; }},
      {"desync 3 on", {{"TOLVEX_DRAFT_DESYNC", " 3"}}, [](auto& s) { return s.draft_desync; }},
      {"draft vocab", {{"TOLVEX_DRAFT_VOCAB", "+1234x"}}, [](auto& s) { return s.draft_vocab == 1234; }},
      {"fork dump", {{"TOLVEX_FORK_DUMP", "2"}}, [](auto& s) { return s.fork_dump == 2; }},
      {"plain flags",
       {{"TOLVEX_INDEX_FUSED2", ""}, {"TOLVEX_QSA_DENSE", "0"}, {"TOLVEX_GDN_PIPE", ""}, {"TOLVEX_GR_SCAT4", ""},
        {"TOLVEX_KV_ZERO", ""}, {"TOLVEX_PROF", ""}, {"TOLVEX_PLE_LOOP", ""}, {"TOLVEX_DEBUG", "0"},
        {"TOLVEX_MOE_LT_OVL", ""}, {"TOLVEX_GDN_STREAM", ""}, {"TOLVEX_NGRAM_LEGACY_FINAL", ""}},
       [](auto& s) {
         // TOLVEX_QSA_DENSE and TOLVEX_DEBUG are set to "0" in this row and must still read as on.
         // The perf check is the counterpart: its switch must stay off while TOLVEX_PROF is set.
         return s.index_fused2 && s.qsa_dense && s.gdn_pipe && s.gr_scat4 && s.kv_zero && s.prof && s.ple_loop &&
                s.debug && s.moe_lt_ovl && s.gdn_stream && s.ngram_legacy_final && !s.perf;
       }},
  };
  for (const auto& c : cases) {
    auto env = make_env(c.env);
    // One call both parses and settles dependencies. With BTV, KV_BF16 and WMMA all set,
    // qsa_wmma_btv stays on and qsa_union follows it unless TOLVEX_QSA_UNION is "0"; without
    // KV_BF16 both end off, although qsa_wmma itself stays on.
    GpuSwitches s = tolvex::read_gpu_switches(env);
    EXPECT_TRUE(c.expect(s)) << c.what;
  }
}

// The two words are matched exactly: "full" and "sum" give 0, while a capital letter, a trailing
// space or an empty value leaves the default 1.
TEST(Switches, MtpPairReadOnDemand) {
  struct Case { const char* norm; const char* hagg; int n, h; };
  for (auto c : std::vector<Case>{{"full", "sum", 0, 0}, {"Full", "sum ", 1, 1}, {"", "", 1, 1}}) {
    auto env = make_env({{"TOLVEX_MTP_NORM", c.norm}, {"TOLVEX_MTP_HAGG", c.hagg}});
    GpuSwitches s = tolvex::read_gpu_switches(env);
    // The first row gives this check its force: its norm is "full", which would already show 0
    // here if the first reader had parsed it.
    EXPECT_EQ(s.mtp_norm, 1);  // not read with the rest
    tolvex::read_mtp_switches(s, env);
    EXPECT_EQ(s.mtp_norm, c.n) << c.norm;
    EXPECT_EQ(s.mtp_hagg, c.h) << c.hagg;
  }
}

// The ingest's switches, read with the MTP pair: key-only attention and the
// rest level as the variables combine (TOLVEX_MTP_INGEST_FULL turns both
// key-only switches off; an explicit rest level wins over both).
TEST(Switches, MtpIngestSwitches) {
  // Expected results of one combination. The level is what mtp_rest_level works out from several
  // switches, not a field read straight from a variable.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool kvo_qsa;
    int level;
    bool sgemm, hash;
  };
  // A set TOLVEX_MTP_INGEST_FULL counts even as "0": with rest level 2 beside it, key-only
  // attention is off and the level is 2 instead of 4. TOLVEX_MTP_KVO_QSA goes off at "0" but not
  // at "00". A rest level of "3x" reads as 3, while -5 counts as not given, so TOLVEX_MTP_KVO_REST
  // at "0" decides and the level is 4.
  const std::vector<Case> cases = {
      {{}, true, 0, false, false},
      {{{"TOLVEX_MTP_INGEST_FULL", ""}}, false, 4, false, false},
      {{{"TOLVEX_MTP_INGEST_FULL", "0"}, {"TOLVEX_MTP_REST_LVL", "2"}}, false, 2, false, false},
      {{{"TOLVEX_MTP_KVO_QSA", "0"}}, false, 0, false, false},
      {{{"TOLVEX_MTP_KVO_QSA", "00"}, {"TOLVEX_MTP_KVO_REST", "0"}}, true, 4, false, false},
      {{{"TOLVEX_MTP_REST_LVL", "3x"}}, true, 3, false, false},
      {{{"TOLVEX_MTP_REST_LVL", "-5"}, {"TOLVEX_MTP_KVO_REST", "0"}}, true, 4, false, false},
      {{{"TOLVEX_MTP_INDEX_SGEMM", "0"}, {"TOLVEX_MTP_HASH", ""}}, true, 0, true, true},
  };
  for (const Case& c : cases) {
    auto env = make_env(c.env);
    GpuSwitches s = tolvex::read_gpu_switches(env);
    // Has to run before the checks below, since the MTP fields hold only their defaults until
    // then.
    tolvex::read_mtp_switches(s, env);
    EXPECT_EQ(s.mtp_kvo_qsa, c.kvo_qsa);
    EXPECT_EQ(tolvex::mtp_rest_level(s), c.level);
    EXPECT_EQ(s.mtp_index_sgemm, c.sgemm);
    EXPECT_EQ(s.mtp_hash, c.hash);
  }
}

// The limit is inclusive: 262144, which is 256 * 1024, keeps the union and one more turns it off.
// The rule edits the record in place and returns the text to report, empty when it changed
// nothing.
TEST(Switches, UnionRule) {
  GpuSwitches s;
  s.qsa_union = true;
  EXPECT_EQ(tolvex::apply_union_rule(s, 262144), "");
  EXPECT_TRUE(s.qsa_union);
  EXPECT_EQ(tolvex::apply_union_rule(s, 262145),
            "qsa: disabling TOLVEX_QSA_UNION above 256K because its block ids are uint16\n");
  EXPECT_FALSE(s.qsa_union);
  // The switch is already off from the call before, so a repeated call stays silent and the
  // message is given once.
  EXPECT_EQ(tolvex::apply_union_rule(s, 262145), "");  // nothing to turn off
}

TEST(Switches, BatchLimits) {
  // One setup with its expected limits. A conc of 0 means there is no concurrent chunk to
  // consider.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int maxctx, conc, maxbatch, cap;
  };
  // The default batch is 8192, cut to the context: 1000 gives 1000. Chunks of 0, -4 or "abc" do
  // not shrink it, so a 4096 context gives 4096. Tail slack raises only the cap: 8192 + 5 = 8197
  // fits in 9000, 8192 + 64 = 8256 is cut to a context of 8200, and a slack of -3 adds nothing. A
  // concurrent chunk of 512 is cut to the context as well, giving 300 in the last row.
  const std::vector<Case> cases = {
      {{{"TOLVEX_PREFILL_CHUNK", "0"}}, 4096, 0, 4096, 4096},
      {{{"TOLVEX_PREFILL_CHUNK", "-4"}}, 4096, 0, 4096, 4096},
      {{{"TOLVEX_PREFILL_CHUNK", "abc"}}, 4096, 0, 4096, 4096},
      {{{"TOLVEX_PREFILL_CHUNK", "100"}}, 4096, 0, 100, 100},
      {{{"TOLVEX_PREFILL_CHUNK", "4096"}}, 4096, 0, 4096, 4096},
      {{}, 32768, 0, 8192, 8192},
      {{}, 1000, 0, 1000, 1000},
      {{{"TOLVEX_PREFILL_TAIL_SLACK", "64"}}, 8200, 0, 8192, 8200},
      {{{"TOLVEX_PREFILL_TAIL_SLACK", "5"}}, 9000, 0, 8192, 8197},
      {{{"TOLVEX_PREFILL_TAIL_SLACK", "-3"}}, 9000, 0, 8192, 8192},
      {{{"TOLVEX_PREFILL_CHUNK", "100"}}, 4096, 512, 512, 512},  // the concurrent chunk wins
      {{}, 300, 512, 300, 300},
  };
  for (const auto& c : cases) {
    auto env = make_env(c.env);
    auto b = tolvex::batch_limits(c.maxctx, c.conc, tolvex::read_switches(tolvex::production_hparams(), env));
    EXPECT_EQ(b.maxbatch, c.maxbatch) << c.maxctx;
    EXPECT_EQ(b.maxbatch_cap, c.cap) << c.maxctx;
  }
}

TEST(Switches, PagingRule) {
  // Compared as a whole, final newline included, so any rewording of the rule's message has to be
  // made here too.
  const std::string refusal =
      "[kvpage] TOLVEX_KV_PAGED ignored: with TOLVEX_QSA_KV_BF16, paging needs TOLVEX_QSA_WMMA (with or without "
      "_BTV) and no TOLVEX_QSA_WMMA6 / TOLVEX_QSA_UNION\n";
  // When paged is false the mode is 0 too. The refused flag separates a request that was turned
  // down, which carries the message, from one that was never made.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool paged;
    int mode;
    bool refused;
  };
  // Without the bf16 cache a nonzero number turns paging on and is kept as the mode, even -1; "x"
  // reads as 0 and counts as no request, so it brings no message. With TOLVEX_QSA_KV_BF16 set,
  // paging is refused unless TOLVEX_QSA_WMMA or TOLVEX_QSA_DENSE is set too, and adding
  // TOLVEX_QSA_WMMA6 to the WMMA and BTV pair refuses it again.
  const std::vector<Case> cases = {
      {{}, false, 0, false},
      {{{"TOLVEX_KV_PAGED", "1"}}, true, 1, false},
      {{{"TOLVEX_KV_PAGED", "2"}}, true, 2, false},
      {{{"TOLVEX_KV_PAGED", "-1"}}, true, -1, false},
      {{{"TOLVEX_KV_PAGED", "x"}}, false, 0, false},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}}, false, 0, true},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_DENSE", ""}}, true, 1, false},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}}, true, 1, false},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_WMMA_BTV", ""}},
       true, 1, false},
      {{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", ""}, {"TOLVEX_QSA_WMMA_BTV", ""},
        {"TOLVEX_QSA_WMMA6", ""}},
       false, 0, true},
  };
  for (const auto& c : cases) {
    auto env = make_env(c.env);
    auto p = tolvex::kv_paging_rule(tolvex::read_switches(tolvex::production_hparams(), env));
    EXPECT_EQ(p.paged, c.paged);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.message, c.refused ? refusal : "");
  }
}

TEST(Switches, MtpRule) {
  // Each of these is tried alone, so a single one must be enough to rule MTP out.
  const char* forbid[] = {"TOLVEX_MOE_ATOMIC", "TOLVEX_MOE_ORDERED", "TOLVEX_MOE_HOST_ROUTE", "TOLVEX_MOE_UNTILED",
                          "TOLVEX_MOE_FP32_IO"};
  EXPECT_TRUE(tolvex::mtp_allowed(tolvex::read_gpu_switches(os::MapEnv{})));
  for (const char* name : forbid) {
    auto env = make_env({{name, "0"}});  // set, even to "0"
    EXPECT_FALSE(tolvex::mtp_allowed(tolvex::read_gpu_switches(env))) << name;
  }
}

// The live sequence's drafter reads its three lengths with their limits.
TEST(Switches, NgramDrafterLengths) {
  struct Case { const char* var; const char* value; int match, min, max; };
  // The match length is held to 4 through 64: 2 becomes 4 and 100 becomes 64. The minimum has a
  // floor of 1, and the maximum is held to 1 through 64, so "x" reads as 0 and ends as 1. Each
  // limit applies on its own: in that row the maximum is 1 while the minimum stays 8. The
  // unrelated variable shows the defaults 8, 8 and 64.
  const std::vector<Case> cases = {
      {"TOLVEX_NGRAM_MATCH", "2", 4, 8, 64},   {"TOLVEX_NGRAM_MATCH", "5", 5, 8, 64},
      {"TOLVEX_NGRAM_MATCH", "100", 64, 8, 64}, {"TOLVEX_NGRAM_MIN", "1", 8, 1, 64},
      {"TOLVEX_NGRAM_MIN", "-4", 8, 1, 64},    {"TOLVEX_NGRAM_MAX", "65", 8, 8, 64},
      {"TOLVEX_NGRAM_MAX", "x", 8, 8, 1},      {"TOLVEX_UNRELATED", "", 8, 8, 64},
  };
  for (const auto& c : cases) {
    tolvex::NgramDrafter d(tolvex::read_run_switches(make_env({{c.var, c.value}})));
    EXPECT_EQ(d.match_len, c.match) << c.var << "=" << c.value;
    EXPECT_EQ(d.min_len, c.min) << c.var << "=" << c.value;
    EXPECT_EQ(d.max_len, c.max) << c.var << "=" << c.value;
    EXPECT_EQ(d.indexed, 0);
  }
  tolvex::NgramDrafter d(tolvex::read_run_switches(make_env({})));
  // Stops the test on a wrong size, since the count below proves that every entry is -1 only if
  // the table has exactly this many entries.
  ASSERT_EQ(d.table.size(), size_t(tolvex::kNgramTableEntries));
  EXPECT_EQ(std::count(d.table.begin(), d.table.end(), -1), tolvex::kNgramTableEntries);
}

// The verify graphs' switches and the attention checks that keep them off.
TEST(Switches, VerifyGraphSwitches) {
  using tolvex::RunSwitches;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<bool(const RunSwitches&)> expect;
  };
  // vgraph and vbase default to on and go off at "0"; for vgraph, "00" and an empty value leave it
  // on. The segment count has no floor or ceiling here: "none" gives 0 and -2 stays -2.
  const std::vector<Case> cases = {
      {"defaults", {}, [](const RunSwitches& s) {
         return s.vgraph && s.vbase && !s.vgraph_dbg && s.vgraph_segs == 999 && !s.vgraph_nolaunch &&
                !s.vgraph_noemb && !s.vgraph_nogdn && !s.vgraph_nople && !s.vct_check && !s.attn_hash &&
                !s.vct_tailzero && !s.vgdump;
       }},
      {"vgraph 0 is off", {{"TOLVEX_VGRAPH", "0"}}, [](auto& s) { return !s.vgraph; }},
      {"vgraph 00 stays on", {{"TOLVEX_VGRAPH", "00"}}, [](auto& s) { return s.vgraph; }},
      {"vgraph empty stays on", {{"TOLVEX_VGRAPH", ""}}, [](auto& s) { return s.vgraph; }},
      {"vbase 0 is off", {{"TOLVEX_VBASE", "0"}}, [](auto& s) { return !s.vbase; }},
      {"segs as atol", {{"TOLVEX_VGRAPH_SEGS", "3x"}}, [](auto& s) { return s.vgraph_segs == 3; }},
      {"segs text is 0", {{"TOLVEX_VGRAPH_SEGS", "none"}}, [](auto& s) { return s.vgraph_segs == 0; }},
      {"segs negative kept", {{"TOLVEX_VGRAPH_SEGS", "-2"}}, [](auto& s) { return s.vgraph_segs == -2; }},
      {"set flags, even 0",
       {{"TOLVEX_VGRAPH_DBG", "0"}, {"TOLVEX_VGRAPH_NOLAUNCH", ""}, {"TOLVEX_VGRAPH_NOEMB", "0"},
        {"TOLVEX_VGRAPH_NOGDN", ""}, {"TOLVEX_VGRAPH_NOPLE", "1"}, {"TOLVEX_VCT_CHECK", "0"},
        {"TOLVEX_ATTN_HASH", ""}, {"TOLVEX_VCT_TAILZERO", "0"}, {"TOLVEX_VGDUMP", "0"}},
       [](auto& s) {
         // Five of these variables are set to "0" and must still read as on, because being set is
         // what counts for them.
         return s.vgraph_dbg && s.vgraph_nolaunch && s.vgraph_noemb && s.vgraph_nogdn && s.vgraph_nople &&
                s.vct_check && s.attn_hash && s.vct_tailzero && s.vgdump;
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.expect(tolvex::read_run_switches(make_env(c.env)))) << c.what;
}

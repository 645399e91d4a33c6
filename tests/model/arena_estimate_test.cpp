/*
 * Checks arena_estimate against a second calculation that uses fixed byte counts in place of the
 * shape record. Each row of kCases becomes a MapEnv, read_arena_switches turns that into an
 * ArenaSwitches, and both calculations take the same switches. A parsing mistake would therefore
 * reach both alike, which is why ReadingRules looks at parsing by itself. The other tests pin
 * absolute figures, a smaller shape, odd switch values and the conditions for 16-bit pairs.
 */
#include "model/arena_estimate.h"
#include "weights/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "core/switches.h"
#include "platform/hip_runtime.h"
#include "weights/alloc.h"
#include "weights/container.h"

using namespace tolvex;

namespace {

// ---------------------------------------------------------------------------
// The production estimate written out with its literal byte counts, term by
// term, exactly as the engine's buffer table gives them for the compiled-in
// shape. The engine computes the same terms from ModelHparams; at the
// production shape both must agree to the byte.
uint64_t up(uint64_t x) { return (x + 255) / 256 * 256; }

// Slots keep the engine's term numbers, with slot 0 left unused. Everything starts at zero, so a
// term that the switches rule out is compared as 0 and the engine must report 0 for it too.
struct Literal {
  uint64_t terms[kArenaTerms] = {};
  uint64_t total = 0;
};

// Only T, V, has_mtp, maxctx and the switches vary; layer counts and widths are constants, so the
// result fits the production shape alone. V enters term 6 and nothing else.
Literal literal_estimate(uint64_t T, uint64_t V, bool has_mtp, uint64_t maxctx, const ArenaSwitches& sw) {
  Literal L;
  uint64_t* t = L.terms;
  const uint64_t Lq = 12, Lg = 36, H = 2560, M = 10240, E = 512, K = 10, W = 640;
  uint64_t chunk;
  // A concurrent chunk wins over a prefill chunk, and both are held to maxctx. A set prefill chunk
  // that is zero, negative or at least maxctx means the whole context: 99999 with maxctx 5000
  // gives 5000. With neither, the chunk is at most 8192.
  if (sw.concurrent_chunk > 0)
    chunk = std::min<uint64_t>(sw.concurrent_chunk, maxctx);
  else if (sw.prefill_chunk_set)
    chunk = (sw.prefill_chunk > 0 && uint64_t(sw.prefill_chunk) < maxctx) ? sw.prefill_chunk : maxctx;
  else
    chunk = std::min<uint64_t>(maxctx, 8192);
  // Slack is added after the limit, so P may exceed maxctx, while m may not. Chunk 3000 with slack
  // 17 gives P = 3017 and G = 30170.
  const uint64_t P = chunk + sw.tail_slack, G = K * P, m = std::min(P, maxctx);
  const bool btv = sw.qsa_wmma_btv;
  bool admits;
  // Whether the KV mode allows paging: dense does; without btv, bf16 needs qsa_wmma; with btv,
  // either wmma6 or union refuses it. A refused request falls back to the unpaged sizes below.
  if (sw.qsa_dense) admits = true;
  else if (!btv) admits = !sw.kv_bf16 || sw.qsa_wmma;
  else admits = sw.qsa_wmma6 ? false : !sw.qsa_union;
  const bool paged = sw.kv_paged && admits;
  const uint64_t pool = sw.pool_tokens > 0 ? sw.pool_tokens : 0;
  // The larger of context and pool in whole 256-token pages, plus one page. With maxctx 32768 and
  // a pool of 300000 that is max(128, 1172) + 1 = 1173, so Ck is 300288 and Cq, a quarter of it,
  // 75072.
  const uint64_t pages = std::max((maxctx + 255) / 256, (pool + 255) / 256) + 1;
  const uint64_t Q4 = (maxctx + 3) / 4;
  const uint64_t Ck = paged ? pages * 256 : maxctx, Cq = paged ? pages * 64 : Q4;
  const uint64_t D = up(4 * ((maxctx + 255) / 256));
  const bool tiled = !(sw.moe_atomic || sw.moe_ordered || sw.moe_host_route || sw.moe_untiled || sw.moe_fp32_io);
  // has_mtp alone is not enough: an untiled expert path also drops the extra layer in A and term
  // 27, as in the atomic case.
  const bool mtp = tiled && has_mtp;
  const uint64_t A = Lq + (mtp ? 1 : 0);
  const bool lt = sw.moe_lt && sw.moe_q4w_zero && !sw.moe_atomic && K == 10 && !sw.moe_host_route && !sw.moe_ordered;
  const bool split = !(sw.gdn_nosplit || sw.gdn_loop || sw.gdn_fused);
  t[1] = T;
  t[2] = 70623232;
  if (!sw.qsa_dense) t[3] = Lq * 2048;
  t[4] = Lg * 6701056;
  if (paged) t[5] = D;
  t[6] = up(260 * V);
  if (split) {
    // Rows are counted in 64-row chunks, rounded up, so 1001 rows take 16. Streaming caps the
    // count at the window, and the pipe variant doubles the bytes per chunk.
    uint64_t n = (P + 63) / 64;
    if (sw.gdn_stream) n = std::min<uint64_t>(n, sw.gdn_window_chunks);
    t[7] = (sw.gdn_pipe ? 7888896 : 3944448) * n;
  }
  t[8] = 134217728;
  if (!sw.qsa_dense) {
    t[9] = m * 4608 + A * Cq * 512 + (paged ? Q4 * 512 : 0);
    if (sw.index_f16 && sw.index_score64 && sw.index_sel2p && !sw.index_oldsel)
      t[10] = m * 1024 + A * Cq * 256 + (paged ? Q4 * 256 : 0);
    t[11] = m * 2048 + Lq * 3072 + (sw.index_bf16 ? 0 : Lq * 6553600) + up(16 * std::min<uint64_t>(maxctx, 1024) * Q4);
  }
  if (sw.kv_bf16) {
    // Either term 12 or term 15 is filled, bf16 at half the f32 bytes. Term 13 counts Lq layers,
    // not A, so the MTP layer adds nothing to it.
    t[12] = A * Ck * 2048;
    if (btv) t[13] = Lq * ((Ck + 3) / 4) * 4096;
    if (btv && sw.qsa_union) t[14] = up(8212 * (P / 4 + 1));
  } else {
    t[15] = A * Ck * 4096;
  }
  t[16] = up(8 * maxctx) + up(384 * P) + up(148 * P) + up(128 * P) + P * 658944 + G * 2560;
  t[17] = (sw.moe_atomic ? 1280 : 2560) * G * (sw.pairs_f16 ? 2 : 4);
  if (sw.gemm_wmma && !sw.gemm_no_k64 && !sw.gemm_rb && sw.gemm_splitk) t[18] = 3 * P * 4096;
  t[19] = sw.prefill_unfused ? 256 : P * 20480 + 256;
  t[20] = up(8 * G) + up(16 * G) + 8388608 + up(4 * (E + 1));
  if (!sw.moe_atomic) t[21] = up(4 * G);
  // Multiplication and division run left to right here, so this term rounds down to 256, unlike
  // up(). For G = 30170, 12 * (472 + 512) = 11808 becomes 11776.
  t[22] = 12 * ((G + 63) / 64 + E) / 256 * 256;
  if (lt) {
    const uint64_t o = sw.moe_lt_ovl ? 2 : 1;
    t[23] = up(2 * G * H) + up(16 * H * W * o) + up(8 * H * W * o);
    if (sw.moe_lt_cmp) t[24] = up(2 * G * W) + up(4 * G * H) + 256;
  }
  t[25] = up(12 * P);
  // The terms above already cover the first slot, so N slots add N - 1 shares, with N held to 8.
  // Without paging, extra slots cost nothing here.
  if (paged && sw.parallel >= 2) {
    const uint64_t N = std::min(sw.parallel, 8);
    const uint64_t X = mtp ? (sw.qsa_dense ? 369664 : 371712) : 369408;
    t[26] = (N - 1) * (Lg * 3268608 + (sw.qsa_dense ? 0 : Lq * 2048) + up(4 * M) + D + X);
  }
  if (mtp)
    t[27] = up(20 * H + 12 * M + 4) + P * 122880 + Lq * 4608 + Lg * 29417472 + 2048 +
            (sw.qsa_dense ? 0 : 3072 + (sw.index_bf16 ? 0 : 6553600));
  t[28] = 1610612736;
  for (int i = 1; i < kArenaTerms; ++i) L.total += t[i];
  return L;
}

struct EstimateCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;
  int64_t maxctx;
  bool mtp;
  // Written into the switches after the environment has been read; 0 leaves the chunk to the
  // prefill rules.
  int32_t concurrent = 0;
};

const EstimateCase kCases[] = {
    {"defaults", {}, 262144, true},
    {"defaults without mtp", {}, 262144, false},
    {"short context", {}, 4096, true},
    {"odd context", {}, 1001, true},
    {"bf16 kv, btv, union", {{"TOLVEX_QSA_KV_BF16", ""}, {"TOLVEX_QSA_WMMA", "1"}, {"TOLVEX_QSA_WMMA_BTV", "1"},
                             {"TOLVEX_QSA_UNION", "1"}}, 65536, true},
    {"paged, pool, slots", {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "300000"}, {"TOLVEX_PARALLEL", "20"}},
     32768, true},
    {"paged, dense, slots", {{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_DENSE", ""}, {"TOLVEX_PARALLEL", "3"}}, 8192, true},
    {"paged, slots, no mtp", {{"TOLVEX_KV_PAGED", "2"}, {"TOLVEX_PARALLEL", "2"}}, 8192, false},
    {"atomic moe", {{"TOLVEX_MOE_ATOMIC", ""}}, 16384, true},
    {"lt experts", {{"TOLVEX_MOE_LT", "1"}, {"TOLVEX_MOE_Q4W", "0x"}, {"TOLVEX_MOE_LT_CMP", "1"},
                    {"TOLVEX_MOE_LT_OVL", "1"}}, 16384, true},
    {"gdn pipe stream", {{"TOLVEX_GDN_PIPE", ""}, {"TOLVEX_GDN_STREAM", ""}, {"TOLVEX_GDN_WINDOW_CHUNKS", "0"}},
     100000, true},
    {"gdn fused", {{"TOLVEX_GDN_FUSED", ""}}, 100000, true},
    {"prefill chunk and slack", {{"TOLVEX_PREFILL_CHUNK", "3000"}, {"TOLVEX_PREFILL_TAIL_SLACK", "17"},
                                 {"TOLVEX_PREFILL_UNFUSED", ""}}, 50000, true},
    {"prefill chunk too big", {{"TOLVEX_PREFILL_CHUNK", "99999"}}, 5000, true},
    {"index switches", {{"TOLVEX_INDEX_F16", "0"}, {"TOLVEX_INDEX_BF16", ""}}, 20000, true},
    {"gemm k64", {{"TOLVEX_GEMM_WMMA", ""}}, 20000, true},
    {"pairs f32", {{"TOLVEX_V2_PAIRS_F16", "0"}}, 20000, true},
    {"concurrent chunk", {}, 20000, true, 512},
};

}  // namespace

TEST(ArenaEstimate, ReproducesTheProductionFiguresTermByTerm) {
  const ModelHparams hp = production_hparams();
  for (const EstimateCase& c : kCases) {
    SCOPED_TRACE(c.what);
    os::MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    ArenaSwitches sw = read_arena_switches(hp, env);
    sw.concurrent_chunk = c.concurrent;
    const uint64_t T = 123456789ull * 256;
    const ArenaEstimate e = arena_estimate(hp, T, c.mtp, c.maxctx, sw);
    const Literal l = literal_estimate(T, uint64_t(hp.vocab), c.mtp, uint64_t(c.maxctx), sw);
    // Terms are compared one at a time, so two errors that cancel out in the total still show.
    for (int i = 1; i < kArenaTerms; ++i) EXPECT_EQ(e.terms[i], l.terms[i]) << "term " << i;
    EXPECT_EQ(e.total, l.total);
  }
}

TEST(ArenaEstimate, DefaultProductionTotal) {
  // 262,144 tokens of context, default switches, MTP head present, 40 GiB of
  // tensors: the figure the production start-up prints as its estimate.
  const ModelHparams hp = production_hparams();
  os::MapEnv env;
  const ArenaSwitches sw = read_arena_switches(hp, env);
  const ArenaEstimate e = arena_estimate(hp, 40ull << 30, true, 262144, sw);
  EXPECT_EQ(e.P, 8192);
  EXPECT_TRUE(e.mtp);
  EXPECT_FALSE(e.paged);
  EXPECT_EQ(e.terms[15], 13ull * 262144 * 4096);          // f32 KV cache of 12 + 1 layers
  EXPECT_EQ(e.terms[7], 128ull * 3944448);                // 8192 rows in 64-row chunks
  EXPECT_EQ(e.terms[17], 2560ull * 81920 * 2);            // f16 pairs
  // The 248320 here must equal the record's vocab, since term 6 takes 260 bytes per entry and
  // would throw the total off.
  EXPECT_EQ(e.total, literal_estimate(40ull << 30, 248320, true, 262144, sw).total);
}

TEST(ArenaEstimate, MiniatureShapeScalesWithTheRecord) {
  ModelHparams hp = production_hparams();
  hp.n_layers = 8;
  hp.hidden = 256;
  hp.n_experts = 16;
  hp.vocab = 1000;
  os::MapEnv env;
  const ArenaSwitches sw = read_arena_switches(hp, env);
  const ArenaEstimate e = arena_estimate(hp, 0, false, 1024, sw);
  EXPECT_EQ(e.terms[6], up(260 * 1000));
  EXPECT_EQ(e.terms[4], 6ull * 6701056);  // the gdn layers keep their production widths here
  // The literal side keeps the production widths, so an engine term that ignored the reduced shape
  // would come out equal and fail here.
  EXPECT_LT(e.terms[16], literal_estimate(0, 1000, false, 1024, sw).terms[16]);
}

TEST(ArenaSwitches, ReadingRules) {
  const ModelHparams hp = production_hparams();
  {
    os::MapEnv env{{"TOLVEX_PREFILL_TAIL_SLACK", "-5"}, {"TOLVEX_GDN_WINDOW_CHUNKS", "1"}};
    ArenaSwitches s = read_arena_switches(hp, env);
    EXPECT_EQ(s.tail_slack, 0);
    EXPECT_EQ(s.gdn_window_chunks, 1);
  }
  {
    // A window of 0 is raised to 1; left at 0, it would bring term 7 down to zero bytes when
    // streaming.
    os::MapEnv env{{"TOLVEX_GDN_WINDOW_CHUNKS", "0"}, {"TOLVEX_MOE_Q4W", "0x"}, {"TOLVEX_MOE_LT", ""}};
    ArenaSwitches s = read_arena_switches(hp, env);
    EXPECT_EQ(s.gdn_window_chunks, 1);
    EXPECT_TRUE(arena_estimate(hp, 0, false, 4096, s).lt);  // only the first character counts
  }
  {
    os::MapEnv env{{"TOLVEX_QSA_WMMA_BTV", "1"}, {"TOLVEX_QSA_KV_BF16", "1"}};
    EXPECT_FALSE(read_arena_switches(hp, env).qsa_wmma_btv);  // needs TOLVEX_QSA_WMMA too
  }
  // Paging is asked for but the KV mode does not admit it.
  {
    os::MapEnv env{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_QSA_KV_BF16", ""}};
    EXPECT_FALSE(arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).paged);
    // The same env is extended step by step: bf16 alone is refused, wmma admits it, then btv
    // together with union refuses it again.
    env.set("TOLVEX_QSA_WMMA", "");
    EXPECT_TRUE(arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).paged);
    env.set("TOLVEX_QSA_WMMA_BTV", "");
    env.set("TOLVEX_QSA_UNION", "");
    EXPECT_FALSE(arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).paged);
  }
  // One slot adds nothing; 20 count as 8.
  {
    os::MapEnv env{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_PARALLEL", "1"}};
    EXPECT_EQ(arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).terms[26], 0u);
    env.set("TOLVEX_PARALLEL", "20");
    const uint64_t t20 = arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).terms[26];
    env.set("TOLVEX_PARALLEL", "8");
    EXPECT_EQ(arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).terms[26], t20);
    env.set("TOLVEX_PARALLEL", "2");
    EXPECT_EQ(t20, 7 * arena_estimate(hp, 0, true, 4096, read_arena_switches(hp, env)).terms[26]);
  }
}

TEST(ArenaSwitches, SlackAndCapAreNeverNegativeOrNonFinite) {
  const ModelHparams hp = production_hparams();
  struct Case {
    const char* value;
    double expect;
  };
  // Unreadable, negative and non-finite text gives 0, not the defaults of 4 and 95 that apply when
  // the variable is absent.
  const Case cases[] = {{"2.5", 2.5}, {"-3", 0.0}, {"nan", 0.0}, {"inf", 0.0}, {"-inf", 0.0}, {"abc", 0.0}, {"0", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    os::MapEnv env{{"TOLVEX_ARENA_SLACK_GB", c.value}, {"TOLVEX_ARENA_CAP_GB", c.value}};
    // gtest allows one stderr capture at a time, so each must be collected before the next pass.
    // The text is dropped unchecked.
    testing::internal::CaptureStderr();
    const ArenaSwitches s = read_arena_switches(hp, env);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.slack_gb, c.expect);
    EXPECT_EQ(s.cap_gb, c.expect);
  }
  os::MapEnv none;
  const ArenaSwitches d = read_arena_switches(hp, none);
  EXPECT_EQ(d.slack_gb, 4.0);
  EXPECT_EQ(d.cap_gb, 95.0);
  EXPECT_EQ(arena_gib_to_bytes(1.5), 1610612736u);
  EXPECT_EQ(arena_gib_to_bytes(1e30), UINT64_MAX);
  EXPECT_EQ(arena_gib_to_bytes(-1), 0u);
}

TEST(MoePairsF16, SwitchRules) {
  const ModelHparams hp = production_hparams();
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool expect;
  };
  // Values are not all read alike: "00" for TOLVEX_W4B_PAIRS_F16 leaves the pairs on, while "0x"
  // for TOLVEX_MOE_Q4W turns them off. TOLVEX_MOE_NAIVE and TOLVEX_GGUF turn them off even when
  // set to an empty string.
  const Case cases[] = {
      {{}, true},
      {{{"TOLVEX_W4B_PAIRS_F16", "0"}}, false},
      {{{"TOLVEX_W4B_PAIRS_F16", "00"}}, true},
      {{{"TOLVEX_V2_PAIRS_F16", "0"}}, false},
      {{{"TOLVEX_MOE_Q4W", "0x"}}, false},
      {{{"TOLVEX_MOE_Q4W", "1"}}, true},
      {{{"TOLVEX_MOE_NAIVE", ""}}, false},
      {{{"TOLVEX_MOE_UNTILED", "0"}}, false},
      {{{"TOLVEX_GGUF", ""}}, false},
      // A lowered limit lets batches through to the class's expert route:
      // the bf16 one (AVX-512-BF16) keeps f32 pairs, the LUT one 16-bit pairs.
      {{{"TOLVEX_MOE_NAIVE_MAX", "16"}}, !moe_route_defaults().bf16_route},
      {{{"TOLVEX_MOE_NAIVE_MAX", "16"}, {"TOLVEX_MOE_Q4W", "1"}}, true},
      {{{"TOLVEX_MOE_NAIVE_MAX", "17"}}, false},
  };
  for (const Case& c : cases) {
    os::MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(moe_w4_pairs_f16_enabled(hp, env), c.expect) << (c.env.empty() ? "" : c.env[0].first);
  }
  os::MapEnv env;
  ModelHparams odd = hp;
  // The empty environment gave true for the production shape in the first case, so the shape alone
  // decides here. Resetting odd to hp keeps the two changes apart.
  odd.top_k = 8;
  EXPECT_FALSE(moe_w4_pairs_f16_enabled(odd, env));
  odd = hp;
  odd.expert_width = 96;
  EXPECT_FALSE(moe_w4_pairs_f16_enabled(odd, env));
}


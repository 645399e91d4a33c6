// In-pass checkpoints on the miniature model: the state a prefill leaves in
// the backup at a cut inside a chunk, saved and restored, is the state an
// ordinary checkpoint at the cut holds and continues the same way; a cut at
// a chunk's first position is taken by the chunk before; a cut no chunk
// covers is "missed"; the save leaves the live sequence as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "server/inpass.h"
#include "server/kvsnap.h"
#include "server/rckpt.h"
#include "server_fixture.h"

using namespace tolvex;
using namespace tolvex::testing_server;

namespace {

struct RckptScope {
  RckptScope() {
    RckptCfg c;
    c.max = 8;
    c.min = 16;
    c.sync = true;
    rckpt_configure(c);
  }
  ~RckptScope() { rckpt_clear(); }
};

// The switches under which the layers can take a cut in the pass, and the
// products on routes that choose no algorithm by timing (the tuned routes
// may pick another algorithm, which rounds differently, from one pass to
// the next, so bit-for-bit comparisons need fixed ones).
os::MapEnv inpass_env(bool paged) {
  os::MapEnv e{{"TOLVEX_GR_BF16", ""}, {"TOLVEX_GDN_FUSED", ""}, {"TOLVEX_GEMM_RB", ""}, {"TOLVEX_IPROJ_SGEMM", ""}};
  if (paged)
    e = os::MapEnv{{"TOLVEX_GR_BF16", ""},
                   {"TOLVEX_GDN_FUSED", ""},
                   {"TOLVEX_GEMM_RB", ""},
                   {"TOLVEX_IPROJ_SGEMM", ""},
                   {"TOLVEX_KV_PAGED", "1"}};
  return e;
}

// Runs ids[first, last) as chunks of the given lengths from position first
// (the last chunk cut short at `last`).
void run_chunks(GpuModel& m, const std::vector<int32_t>& ids, int first, int last, const std::vector<int>& chunks) {
  int pos = first;
  for (int len : chunks) {
    if (pos >= last) break;
    const int n = std::min(len, last - pos);
    m.prefill_chunk(std::vector<int32_t>(ids.begin() + pos, ids.begin() + pos + n), pos, true, true);
    pos += n;
  }
  ASSERT_EQ(pos, last);
}

// Restores the checkpoint of ids[0, c) from the store into m. Unpaged, the
// live sequence must still begin with those ids (the cache holds their rows);
// paged, the entry's pages come back through their references.
void restore_prefix(GpuModel& m, const std::vector<int32_t>& ids, int c) {
  const int idx = rckpt_find_prefix(ids, m.seq.history, {}, {});
  ASSERT_GE(idx, 0);
  ASSERT_EQ(rckpt_entry(size_t(idx)).ids.size(), size_t(c));
  std::vector<int32_t> live;
  bool mtp = false;
  ASSERT_TRUE(rckpt_restore(m, idx, live, &mtp));
  ASSERT_EQ(live.size(), size_t(c));
}

}  // namespace

// The largest logit difference of two continuations (logit rows and the
// chosen ids between them), as a fraction of the spread of the first row.
double continuation_gap(const std::vector<float>& a, const std::vector<float>& b, size_t vocab) {
  if (a.size() != b.size() || a.size() < vocab) return 1e30;
  double mean = 0, q = 0, worst = 0;
  for (size_t i = 0; i < vocab; ++i) mean += b[i];
  mean /= double(vocab);
  for (size_t i = 0; i < vocab; ++i) q += (b[i] - mean) * (b[i] - mean);
  for (size_t i = 0; i < a.size(); ++i)
    if (i % (vocab + 1) != vocab) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
  return worst / std::sqrt(q / double(vocab));
}

// The checkpoint saved from the pass against an ordinary checkpoint at the
// cut (the prefill stopped there, the chunks starting at the same
// positions). A cut at a chunk's last row, or at the next chunk's first
// position, has the same chunks in both runs: the restored state bytes and
// the continuation after them (prompt rest and decode steps) agree bit for
// bit. A cut inside a chunk computes the rows before it in a larger batch
// than the ordinary run's last chunk, whose products may take other routes
// and round differently; there the continuations agree within the batched
// pass's tolerance (10% of the logit spread, as the prefill tests bound
// chunkings against each other), far below what a state one row off or a
// section left before the chunk gives. The armed pass itself ends as an
// unarmed pass does: bit for bit when the cut is at a chunk's end; within
// the same tolerance when it is inside (the gdn scan, which runs in blocks
// of rows, then runs the rows before and after the cut as two scans, whose
// blocks round differently).
TEST(Inpass, CheckpointInThePassEqualsOrdinaryCheckpoint) {
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "unpaged");
    Quiet q;
    auto m = make_model(1024, inpass_env(paged));
    ASSERT_TRUE(inpass_cut_route(m->sw));
    const int n = 300;
    const auto ids = prompt(n, 1000, 41);
    const std::vector<int> chunks = {96, 112, 92};
    const size_t V = size_t(m->vocab());
    // The unarmed pass over the whole prompt.
    run_chunks(*m, ids, 0, n, chunks);
    std::vector<float> unarmed;
    m->read_logits(unarmed);
    struct Case {
      const char* what;
      int cut;
      bool exact;
    } cases[] = {
        {"inside the second chunk", 150, false},
        {"inside, a group of four open", 131, false},
        {"the first chunk's last row", 96, true},
        {"the second chunk's first row", 97, false},
        {"inside the last chunk", 250, false},
        {"the second chunk's last row", 208, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      RckptScope scope;
      const std::vector<int32_t> pre(ids.begin(), ids.begin() + c.cut);
      const std::vector<int32_t> rest(ids.begin() + c.cut, ids.end());
      // The ordinary checkpoint at the cut.
      m->reset_state();
      run_chunks(*m, ids, 0, c.cut, chunks);
      ASSERT_TRUE(rckpt_save(*m, pre, false));
      if (paged) m->reset_state();
      restore_prefix(*m, ids, c.cut);
      const auto want_state = state_bytes(*m, c.cut);
      const auto want = continuation(*m, rest, 3);
      rckpt_clear();
      // The same checkpoint taken in one pass over the whole prompt.
      m->reset_state();
      ASSERT_TRUE(inpass_arm(*m, c.cut));
      run_chunks(*m, ids, 0, n, chunks);
      EXPECT_TRUE(m->seq.cut_taken);
      EXPECT_EQ(m->seq.cut_off, 0);
      std::vector<float> after;
      m->read_logits(after);
      if (c.exact) {
        EXPECT_TRUE(after == unarmed);
      } else {
        EXPECT_LE(continuation_gap(after, unarmed, V), 0.1);
      }
      const InpassCtx ctx{&pre, nullptr, nullptr};
      EXPECT_EQ(inpass_finish(*m, false, ctx, 1), InpassOutcome::kSaved);
      EXPECT_FALSE(m->cut_armed);
      EXPECT_EQ(m->seq.cut_pos, -1);
      // The live sequence is untouched by the save.
      EXPECT_EQ(m->seq.pos, n);
      std::vector<float> again;
      m->read_logits(again);
      EXPECT_TRUE(after == again);
      if (paged) m->reset_state();
      restore_prefix(*m, ids, c.cut);
      EXPECT_EQ(m->seq.pos, c.cut);
      if (c.exact) {
        EXPECT_TRUE(state_bytes(*m, c.cut) == want_state);
        EXPECT_TRUE(continuation(*m, rest, 3) == want);
      } else {
        EXPECT_LE(continuation_gap(continuation(*m, rest, 3), want, V), 0.1);
      }
    }
  }
}

// A cut at a chunk's first position belongs to the chunk before (its last
// row, cut_off = P there); the chunk that starts at it takes nothing. The
// backup of the cut row's streams is then exactly the one-token streams the
// earlier chunk handed to decode.
TEST(Inpass, CutAtAChunkStartBelongsToThePreviousChunk) {
  Quiet q;
  auto m = make_model(1024, inpass_env(false));
  const auto ids = prompt(200, 1000, 43);
  ASSERT_TRUE(inpass_arm(*m, 100));
  prefill_ckpt_copy(*m, 0, 100);
  EXPECT_EQ(m->seq.cut_off, 100);
  m->seq.cut_off = 0;
  prefill_ckpt_copy(*m, 100, 100);
  EXPECT_EQ(m->seq.cut_off, 0);
  m->prefill_chunk(std::vector<int32_t>(ids.begin(), ids.begin() + 100), 0, true, true);
  EXPECT_TRUE(m->seq.cut_taken);
  const std::vector<float> row(m->seq.d_R, m->seq.d_R + m->hp.hc_row());
  EXPECT_TRUE(std::vector<float>(m->cut.d_R, m->cut.d_R + m->hp.hc_row()) == row);
  m->seq.cut_taken = false;
  m->prefill_chunk(std::vector<int32_t>(ids.begin() + 100, ids.end()), 100, true, true);
  EXPECT_FALSE(m->seq.cut_taken);
  // The table of cut_off values for a chunk [start, start + P).
  struct Row {
    int cut, start, P, off;
  } rows[] = {{100, 0, 100, 100}, {100, 100, 50, 0}, {101, 100, 50, 1}, {150, 100, 50, 50},
              {151, 100, 50, 0},  {0, 0, 10, 0},     {-1, 0, 10, 0}};
  for (const Row& r : rows) {
    m->seq.cut_pos = r.cut;
    prefill_ckpt_copy(*m, r.start, r.P);
    EXPECT_EQ(m->seq.cut_off, r.off) << r.cut << " in [" << r.start << ", " << r.start + r.P << ")";
  }
  m->seq.cut_off = 0;
  m->seq.cut_pos = -1;
  m->cut_armed = false;
}

// A cut that no chunk covers is missed: at or before the position the
// prefill starts from, past the prompt, or under routes that cannot take a
// cut in the pass. Nothing is saved, the line names the cut and the
// request, and the cut is disarmed. A second arming reuses the backup.
TEST(Inpass, UncoveredCutIsMissed) {
  RckptScope scope;
  Quiet q;
  auto m = make_model(1024, inpass_env(false));
  auto plain = make_model(1024);  // the split scan: no cut in the pass
  EXPECT_FALSE(inpass_cut_route(plain->sw));
  const auto ids = prompt(200, 1000, 47);
  struct Case {
    const char* what;
    GpuModel* model;
    int from, cut;
  } cases[] = {
      {"at the prefill's first position", m.get(), 60, 60},
      {"before it", m.get(), 60, 20},
      {"past the prompt", m.get(), 0, 230},
      {"split scan", plain.get(), 0, 150},
  };
  float* backup = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GpuModel& g = *c.model;
    g.reset_state();
    if (c.from > 0) g.prefill(std::vector<int32_t>(ids.begin(), ids.begin() + c.from), 0, true, true);
    q.take();
    ASSERT_TRUE(inpass_arm(g, c.cut));
    EXPECT_FALSE(inpass_arm(g, c.cut + 1));  // one armed cut at a time
    if (&g == m.get()) {
      if (backup) {
        EXPECT_EQ(g.cut.d_S, backup);
      }
      backup = g.cut.d_S;
    }
    g.prefill(std::vector<int32_t>(ids.begin() + c.from, ids.end()), c.from, true, true);
    EXPECT_FALSE(g.seq.cut_taken);
    const std::vector<int32_t> pre(ids.begin(), ids.begin() + std::min<int>(c.cut, 200));
    const InpassCtx ctx{&pre, nullptr, nullptr};
    EXPECT_EQ(inpass_finish(g, false, ctx, 7), InpassOutcome::kMissed);
    const std::string err = q.take();
    EXPECT_NE(err.find("cut: in-pass snapshot at " + std::to_string(c.cut) + " missed (req 7)"), std::string::npos)
        << err;
    EXPECT_FALSE(g.cut_armed);
    EXPECT_EQ(g.seq.cut_pos, -1);
    EXPECT_EQ(rckpt_count(), 0u);
  }
}

// The save exchanges only pointers and puts every one back, with the
// positions; ids that do not name the cut save nothing.
TEST(Inpass, SaveLeavesTheLiveSequenceAsItWas) {
  RckptScope scope;
  Quiet q;
  auto m = make_model(1024, inpass_env(false));
  const auto ids = prompt(200, 1000, 53);
  ASSERT_TRUE(inpass_arm(*m, 150));
  m->prefill(ids, 0, true, true);
  ASSERT_TRUE(m->seq.cut_taken);
  const SeqState& s = m->seq;
  const auto ptrs = std::vector<const void*>{s.d_S, s.d_convst, s.d_ring, s.d_iraw, s.d_R, s.d_miraw,
                                             m->cut.d_S, m->cut.d_R};
  const int32_t pos = s.pos, ringpos = s.ringpos, mpos = s.mpos;
  const std::vector<int32_t> wrong(ids.begin(), ids.begin() + 149);
  EXPECT_FALSE(kvsnap_capture_mtp(*m, false, InpassCtx{&wrong, nullptr, nullptr}));
  EXPECT_EQ(rckpt_count(), 0u);
  const std::vector<int32_t> pre(ids.begin(), ids.begin() + 150);
  EXPECT_TRUE(kvsnap_capture_mtp(*m, false, InpassCtx{&pre, nullptr, nullptr}));
  EXPECT_EQ(rckpt_count(), 1u);
  EXPECT_EQ(rckpt_entry(0).pos, 150);
  EXPECT_EQ(rckpt_entry(0).ringpos, 150 % kPleRingSlots);
  EXPECT_TRUE((std::vector<const void*>{s.d_S, s.d_convst, s.d_ring, s.d_iraw, s.d_R, s.d_miraw, m->cut.d_S,
                                        m->cut.d_R}) == ptrs);
  EXPECT_EQ(s.pos, pos);
  EXPECT_EQ(s.ringpos, ringpos);
  EXPECT_EQ(s.mpos, mpos);
  EXPECT_EQ(inpass_finish(*m, false, InpassCtx{&pre, nullptr, nullptr}, 2), InpassOutcome::kSaved);
}

// A snapshot captured in the pass (cut at a chunk's last row and inside a
// chunk), written by the store's writer and restored into a fresh model:
// the restored state is byte for byte the backup the pass took, which at a
// chunk's end is the state an ordinary prefill stopped at the cut holds.
TEST(Inpass, SnapshotInThePassRestoresIntoAFreshModel) {
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "unpaged");
    Quiet q;
    auto m = make_model(1024, inpass_env(paged));
    const int n = 300;
    const auto ids = prompt(n, 1000, 59);
    const std::vector<int> chunks = {96, 112, 92};
    for (int cut : {96, 150}) {
      SCOPED_TRACE(cut);
      RckptScope scope;
      TempDir dir("inpass-snap");
      kvsnap::Store st;
      kvsnap::Cfg cfg;
      cfg.dir = dir.path;
      ASSERT_TRUE(kvsnap_open_model(st, cfg, *m, {mini().files.base}, ""));
      const std::vector<int32_t> pre(ids.begin(), ids.begin() + cut);
      // The ordinary state at the cut (exact reference at a chunk's end).
      m->reset_state();
      run_chunks(*m, ids, 0, cut, chunks);
      const auto ordinary = state_bytes(*m, cut);
      // The pass with the cut armed, saved with a capture.
      m->reset_state();
      ASSERT_TRUE(inpass_arm(*m, cut));
      run_chunks(*m, ids, 0, n, chunks);
      std::vector<kvsnap::Cap> caps;
      EXPECT_EQ(inpass_finish(*m, false, InpassCtx{&pre, &st, &caps}, 3), InpassOutcome::kSaved);
      ASSERT_EQ(caps.size(), 1u);
      // At the request's end, for the whole live sequence.
      kvsnap_capture_pages_for(st, *m, ids, caps);
      kvsnap_sync(st);
      // The checkpoint of the same pass restored in this model: the reference
      // bytes of the backup.
      if (paged) m->reset_state();
      restore_prefix(*m, ids, cut);
      const auto backup = state_bytes(*m, cut);
      if (cut == 96) {
        EXPECT_TRUE(backup == ordinary);
      }
      auto fresh = make_model(1024, inpass_env(paged));
      auto e = kvsnap_find(st, ids, false, 0, {});
      ASSERT_TRUE(e != nullptr);
      std::vector<int32_t> live;
      bool mtp = false;
      ASSERT_TRUE(kvsnap_restore(st, *fresh, e, ids, live, &mtp));
      EXPECT_EQ(live, pre);
      EXPECT_TRUE(state_bytes(*fresh, cut) == backup);
    }
  }
}

// The in-pass choice as a table over the environment: on with the fused
// gdn scan and bf16 streams by default; off when any condition fails.
TEST(Inpass, ChoiceTable) {
  const os::MapEnv base{{"TOLVEX_GDN_FUSED", ""}, {"TOLVEX_GR_BF16", ""}};
  auto with = [&](const char* name, const char* value) {
    os::MapEnv env = base;
    env.set(name, value);
    return env;
  };
  struct Case {
    const char* what;
    os::MapEnv env;
    bool mrope, armed, want;
  } cases[] = {
      {"fused scan and bf16 streams", base, false, false, true},
      {"TOLVEX_CUT_INPASS=0", with("TOLVEX_CUT_INPASS", "0"), false, false, false},
      {"TOLVEX_CUT_INPASS=00", with("TOLVEX_CUT_INPASS", "00"), false, false, true},
      {"no fused scan", os::MapEnv{{"TOLVEX_GR_BF16", ""}}, false, false, false},
      {"per-row scan", with("TOLVEX_GDN_LOOP", ""), false, false, false},
      {"unsplit scan", with("TOLVEX_GDN_NOSPLIT", ""), false, false, false},
      {"f32 streams", os::MapEnv{{"TOLVEX_GDN_FUSED", ""}}, false, false, false},
      {"unfused prefill", with("TOLVEX_PREFILL_UNFUSED", ""), false, false, false},
      {"per-row PLE", with("TOLVEX_PLE_LOOP", ""), false, false, false},
      {"M-RoPE prompt", base, true, false, false},
      {"already armed", base, false, true, false},
  };
  for (const Case& c : cases) {
    const Switches sw = read_switches(hparams(), c.env);
    const SnapSwitches ss = read_snap_switches(c.env);
    EXPECT_EQ(inpass_choice(sw, ss.cut_inpass, c.mrope, c.armed), c.want) << c.what;
  }
}

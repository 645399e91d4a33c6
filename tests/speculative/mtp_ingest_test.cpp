// The draft head's batched ingest on a miniature model with the head: an
// ingest of P rows then one step leaves the head's state as P + 1 one-token
// steps do (KV section, group keys, open group, position); P = 0 changes
// nothing; a group completed from the open-group rows; the whole layer
// (TOLVEX_MTP_INGEST_FULL) and the rest levels; the in-pass checkpoint's copy
// of the open group; the digest line with paging on and off; and the
// prefill's tap with `mtp_follow` set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"
#include "model/inpass.h"
#include "model/kv_pages.h"
#include "model/mtp_hash.h"
#include "weights/alloc.h"

using namespace tolvex;
using namespace tolvex::testing_mini;

namespace {

// The main model's final streams of every row of a prompt prefilled in one
// piece, as f32 device rows (the head's inputs), and its greedy next token.
struct Rows {
  float* d = nullptr;
  int n = 0;
  std::vector<int32_t> ids;  // ids[i]: the token after row i (the prompt's, then the greedy one)
  Rows() = default;
  Rows(const Rows&) = delete;
  ~Rows() {
    if (d) {
      EXPECT_EQ(hipFree(d), hipSuccess);
    }
  }
};

void main_rows(GpuModel& m, const std::vector<int32_t>& p, Rows& r) {
  m.reset_state();
  const int32_t last = m.prefill(p, 0, true, true);
  r.n = int(p.size());
  const int64_t R = m.hp.hc_row();
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&r.d), size_t(r.n * R) * sizeof(float)), hipSuccess);
  for (int i = 0; i < r.n; ++i) m.batch_row_to_f32(i, r.d + i * R);
  ASSERT_EQ(hipStreamSynchronize(m.stream), hipSuccess);
  r.ids.assign(p.begin() + 1, p.end());
  r.ids.push_back(last);
}

const float* row(const GpuModel& m, const Rows& r, int i) { return r.d + int64_t(i) * m.hp.hc_row(); }

// The head's state as the drafts read it: K and V rows of positions
// 0 .. n - 1 (unpaged f32 cache), the group keys of the groups those complete,
// the open-group rows, the position and its device word.
struct HeadState {
  std::vector<float> k, v, ik, miraw;
  int32_t mpos = -1, d_mpos = -1;
};

std::vector<float> floats(const float* d, int64_t n) {
  std::vector<float> h(size_t(std::max<int64_t>(n, 0)));
  if (n > 0) {
    EXPECT_EQ(hipMemcpy(h.data(), d, size_t(n) * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  }
  return h;
}

HeadState head_state(GpuModel& m, int n) {
  EXPECT_EQ(hipStreamSynchronize(m.stream), hipSuccess);
  HeadState s;
  const int64_t W = m.kv_layout.kv_width;
  s.k = floats(m.mtp.mtp_kc, n * W);
  s.v = floats(m.mtp.mtp_vc, n * W);
  s.ik = floats(m.mtp.mtp_ik, int64_t(n / 4) * m.hp.index_dim);
  s.miraw = floats(m.seq.d_miraw, 4 * int64_t(m.hp.index_dim));
  s.mpos = m.seq.mpos;
  EXPECT_EQ(hipMemcpy(&s.d_mpos, m.seq.d_mpos, sizeof(int32_t), hipMemcpyDeviceToHost), hipSuccess);
  return s;
}

// Largest |a - b| relative to the largest |b| (0 when both are empty).
double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0, s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    s = std::max(s, std::fabs(double(b[i])));
  }
  return s > 0 ? d / s : d;
}

// The head's state bit for bit as `want`'s, its position n (host and device).
void expect_level_at(const HeadState& got, const HeadState& want, int n) {
  EXPECT_EQ(got.k, want.k);
  EXPECT_EQ(got.v, want.v);
  EXPECT_EQ(got.ik, want.ik);
  EXPECT_EQ(got.miraw, want.miraw);
  EXPECT_EQ(got.mpos, n);
  EXPECT_EQ(got.d_mpos, n);
}

// Positions 0 .. base - 1 by one-token steps, then the P rows at base by one
// ingest (or by P more steps), then one step at base + P.
void run_head(GpuModel& m, const Rows& r, int base, int P, bool ingest) {
  m.seq.mpos = 0;
  for (int i = 0; i < base; ++i) m.mtp_step(row(m, r, i), r.ids[size_t(i)], nullptr, false);
  if (ingest) {
    m.mtp_ingest(row(m, r, base), r.ids.data() + base, P, base);
    EXPECT_EQ(m.seq.mpos, base + P);
  } else {
    for (int i = base; i < base + P; ++i) m.mtp_step(row(m, r, i), r.ids[size_t(i)], nullptr, false);
  }
  m.mtp_step(row(m, r, base + P), r.ids[size_t(base + P)], nullptr, true);
}

}  // namespace

// An ingest of P rows at base b and one step at b + P against b + P + 1
// one-token steps. Up to 8 rows the ingest's products are multi-row GEMVs
// over f32 rows, which give each row the one-row product's bits: the K and V
// rows, group keys and open group are bit-exact. From 9 rows on the batched
// products take bf16 activations where the step keeps f32, so they agree
// within 1e-2 of their largest magnitude (about 2e-3 seen; a wrong position,
// row, id or rotation moves them by their whole size). Cases: rows inside one
// group, a group completed from slices of the open group (4k + 2, 3 rows:
// slot 0 then holds position 4k + 4), many groups, a batch straddling the
// sparse threshold.
TEST(MtpIngest, IngestThenStepEqualsSteps) {
  MiniModel mm = open_mini("mtp-ingest", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  const int thr = m.hp.sparse_threshold();
  struct Case {
    int base, P;
  };
  const Case cases[] = {{0, 1}, {0, 2}, {4, 3}, {6, 3}, {1, 13}, {thr - 5, 11}};
  Rows r;
  main_rows(m, prompt(thr + 12, m.vocab(), 41), r);
  for (const Case& c : cases) {
    SCOPED_TRACE("base " + std::to_string(c.base) + " P " + std::to_string(c.P));
    const int n = c.base + c.P + 1;
    ASSERT_LE(n, r.n);
    run_head(m, r, c.base, c.P, false);
    const HeadState want = head_state(m, n);
    run_head(m, r, c.base, c.P, true);
    const HeadState got = head_state(m, n);
    if (c.P <= 8) {
      EXPECT_EQ(got.k, want.k);
      EXPECT_EQ(got.v, want.v);
      EXPECT_EQ(got.ik, want.ik);
      EXPECT_EQ(got.miraw, want.miraw);
    }
    EXPECT_LE(rel_diff(got.k, want.k), 1e-2);
    EXPECT_LE(rel_diff(got.v, want.v), 1e-2);
    EXPECT_LE(rel_diff(got.ik, want.ik), 1e-2);
    EXPECT_LE(rel_diff(got.miraw, want.miraw), 1e-2);
    EXPECT_EQ(got.mpos, n);
    EXPECT_EQ(got.d_mpos, n - 1);  // the step's word, written before it advanced
    if (c.base == 6) {
      // Group 1 (positions 4..7) is complete; the open group's slot 0 is
      // position 8's slice, the step at 9 wrote slot 1.
      const int64_t Di = m.hp.index_dim;
      const std::vector<float> slot0(got.miraw.begin(), got.miraw.begin() + Di);
      const std::vector<float> want0(want.miraw.begin(), want.miraw.begin() + Di);
      EXPECT_EQ(slot0, want0);
      ASSERT_EQ(got.ik.size(), size_t(2 * Di));
    }
  }
}

// Ingesting the same rows twice in a fresh sequence repeats every bit; P = 0
// (and a negative count) changes nothing, the position included.
TEST(MtpIngest, RepeatableAndEmpty) {
  MiniModel mm = open_mini("mtp-ingest-empty", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  Rows r;
  main_rows(m, prompt(12, m.vocab(), 7), r);
  m.mtp_ingest(row(m, r, 0), r.ids.data(), 10, 0);
  const HeadState a = head_state(m, 10);
  EXPECT_EQ(a.mpos, 10);
  EXPECT_EQ(a.d_mpos, 10);
  for (const int P : {0, -1}) {
    m.mtp_ingest(row(m, r, 0), r.ids.data(), P, 3);
    const HeadState b = head_state(m, 10);
    EXPECT_EQ(b.k, a.k);
    EXPECT_EQ(b.v, a.v);
    EXPECT_EQ(b.ik, a.ik);
    EXPECT_EQ(b.miraw, a.miraw);
    EXPECT_EQ(b.mpos, 10);
    EXPECT_EQ(b.d_mpos, 10);
  }
  m.mtp_ingest(row(m, r, 0), r.ids.data(), 10, 0);
  const HeadState c = head_state(m, 10);
  EXPECT_EQ(c.k, a.k);
  EXPECT_EQ(c.ik, a.ik);
  EXPECT_EQ(c.miraw, a.miraw);
}

// Rows kept for the head (mtp_follow_later) and taken later in batches leave
// the head's state as ingesting each row at once does, bit for bit: the kept
// rows fill up and are taken on their own, a direct ingest and a draft step
// take them first, a row that does not continue them has them taken first,
// and the end's catch-up takes the rest. A reset drops kept rows.
TEST(MtpIngest, RowsKeptForLaterEqualRowsIngestedAtOnce) {
  MiniModel mm = open_mini("mtp-follow-later", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  ASSERT_NE(m.seq.d_mpend, nullptr);
  Rows r;
  main_rows(m, prompt(m.hp.sparse_threshold() + 12, m.vocab(), 43), r);
  // Rows 14 .. n - 1 are kept ones after the direct ingest; a few are left
  // for the end's catch-up.
  int n = r.n - 1;
  if ((n - 14) % kHeadPendingRows == 0) --n;
  ASSERT_GT(n, 2 * kHeadPendingRows + 14);
  // Rows 0 .. n - 1 one by one; row 7 by a draft step, rows 12 and 13 by one
  // direct ingest; the same through kept rows.
  auto run = [&](bool later) {
    m.seq.mpos = 0;
    for (int i = 0; i < n; ++i) {
      if (i == 7) {
        m.mtp_step(row(m, r, i), r.ids[size_t(i)], nullptr, false);
      } else if (i == 12) {
        m.mtp_ingest(row(m, r, i), r.ids.data() + i, 2, i);
        ++i;
      } else if (later) {
        m.mtp_follow_later(row(m, r, i), r.ids[size_t(i)], i);
        EXPECT_LT(m.seq.mpend_n, kHeadPendingRows);
      } else {
        m.mtp_ingest(row(m, r, i), r.ids.data() + i, 1, i);
      }
    }
    if (later) {
      EXPECT_GT(m.seq.mpend_n, 0);
      m.mtp_catch_up();
      EXPECT_EQ(m.seq.mpend_n, 0);
    }
    return head_state(m, n);
  };
  const HeadState want = run(false), got = run(true);
  expect_level_at(got, want, n);

  // Rows at 30.. after kept rows at 20..22: the kept ones are taken first.
  m.seq.mpos = 0;
  for (int i = 20; i < 23; ++i) m.mtp_follow_later(row(m, r, i), r.ids[size_t(i)], i);
  m.mtp_follow_later(row(m, r, 30), r.ids[30], 30);
  EXPECT_EQ(m.seq.mpend_n, 1);
  EXPECT_EQ(m.seq.mpend_base, 30);
  EXPECT_EQ(m.seq.mpos, 23);
  m.reset_state();
  EXPECT_EQ(m.seq.mpend_n, 0);
  EXPECT_EQ(m.seq.mpos, 0);
}

// Rows the head is handed while it stands aside (seq.head_keeps) are kept
// with the sequence, and the catch-up that takes them later leaves the head
// as following every hand-off would have, bit for bit, whatever mix of
// ingests, deferred rows and single rows handed them (the catch-up ingests
// rows handed in small batches in small batches, the others in the
// workspace's pieces, 16 rows here); a row handed again replaces the kept
// ones from its position. A catch-up stopped between its pieces keeps the
// rest, and the rows kept after it continue them. Where rows are gone, the
// head is never left behind: the catch-up takes those positions from their
// tokens alone, a zero row each, in pieces of the workspace.
namespace {

void kept_rows_bring_the_head_level(const std::string& name, const tools::MiniOptions& opt) {
  MiniModel mm = open_mini(name, opt);
  Quiet q;
  // The rows from a prompt prefilled in one piece; the head's work on a
  // model of the same weights whose workspace holds 16 rows.
  GpuModel whole(mm.store.get(), 128, use_mini_shape(), os::MapEnv{});
  Rows r;
  main_rows(whole, prompt(whole.hp.sparse_threshold() + 12, whole.vocab(), 47), r);
  GpuModel m(mm.store.get(), 128, use_mini_shape(), os::MapEnv{{"TOLVEX_PREFILL_CHUNK", "16"}});
  ASSERT_TRUE(m.mtp.on);
  ASSERT_EQ(m.ws.cap, 16);
  const int n = r.n - 1;  // rows 0 .. n - 1; the last waits for its token
  ASSERT_GT(n, 2 * 16 + 9);
  // The positions' tokens: what the catch-up takes a position without a row from.
  std::vector<int64_t> history(size_t(n) + 1, 0);
  for (int i = 0; i < n; ++i) history[size_t(i) + 1] = r.ids[size_t(i)];
  // The head level at 0 with a sequence of n + 1 positions.
  auto fresh = [&] {
    m.seq.mpos = 0;
    m.mtp_kept_reset(true);
    m.seq.pos = n + 1;
    m.seq.history = history;
  };
  // Rows handed in calls of `piece` rows from `from` on, as a prefill's pieces are.
  auto hand = [&](int from, int piece) {
    for (int i = from; i < n; i += piece) m.mtp_ingest(row(m, r, i), r.ids.data() + i, std::min(piece, n - i), i);
  };

  // A prefill's rows (an ingest of 9), single rows of plain steps (deferred
  // first, then kept), a verify pass's rows (an ingest of 3), a row handed
  // twice, a prefill's pieces; with `keeps` the head stands aside after the
  // first row, else it follows.
  auto hand_all = [&](bool keeps) {
    fresh();
    m.mtp_follow_later(row(m, r, 0), r.ids[0], 0);  // deferred before the head stood aside
    m.seq.head_keeps = keeps;
    m.mtp_ingest(row(m, r, 1), r.ids.data() + 1, 9, 1);
    for (int i = 10; i < 20; ++i) m.mtp_follow_later(row(m, r, i), r.ids[size_t(i)], i);
    m.mtp_ingest(row(m, r, 17), r.ids.data() + 17, 3, 17);  // 17..19 again
    hand(20, 16);
    m.seq.head_keeps = false;
  };
  hand_all(false);
  m.mtp_catch_up();
  const HeadState want = head_state(m, n);
  hand_all(true);
  EXPECT_EQ(m.seq.mpos, 0) << "nothing of the head ran";
  EXPECT_EQ(m.seq.mpend_n, 0);
  EXPECT_EQ(m.seq.kept_n, n);
  EXPECT_EQ(m.mtp_rows_behind(), n);
  EXPECT_EQ(m.mtp_take_kept(), n);
  EXPECT_EQ(m.mtp_rows_behind(), 0);
  expect_level_at(head_state(m, n), want, n);

  // A probe's scoring takes the kept rows' first pieces through the head's
  // whole layer and output head, piece by piece while two rows are kept: the
  // head's state is the catch-up's all the same.
  hand_all(true);
  int64_t scored = 0;
  for (GpuModel::HeadScore s; (s = m.mtp_score_kept(16)).scored > 0;) {
    EXPECT_LE(s.scored, s.ingested);
    EXPECT_LE(s.scored, 16);
    EXPECT_LE(s.agreed, s.scored);
    scored += s.ingested;
    EXPECT_EQ(m.mtp_rows_behind(), n - scored);
  }
  EXPECT_GE(scored, n - 1);
  EXPECT_EQ(m.mtp_take_kept(), n - scored);
  {
    SCOPED_TRACE("scored piece by piece");
    expect_level_at(head_state(m, n), want, n);
  }
  {
    // A prompt's 40 rows in one piece of a larger workspace: the probe takes
    // the whole piece, 16 of its rows through the whole layer.
    GpuModel w(mm.store.get(), 128, use_mini_shape(), os::MapEnv{{"TOLVEX_PREFILL_CHUNK", "64"}});
    ASSERT_GE(w.ws.cap, 40);
    ASSERT_GE(n, 44);
    std::vector<int64_t> h44(history.begin(), history.begin() + 45);
    auto fresh40 = [&] {
      w.seq.mpos = 0;
      w.mtp_kept_reset(true);
      w.seq.pos = 45;
      w.seq.history = h44;
    };
    fresh40();
    w.mtp_ingest(row(w, r, 0), r.ids.data(), 40, 0);
    w.mtp_ingest(row(w, r, 40), r.ids.data() + 40, 4, 40);
    const HeadState ref = head_state(w, 44);
    fresh40();
    w.seq.head_keeps = true;
    w.mtp_ingest(row(w, r, 0), r.ids.data(), 40, 0);
    w.mtp_ingest(row(w, r, 40), r.ids.data() + 40, 4, 40);
    w.seq.head_keeps = false;
    const GpuModel::HeadScore s = w.mtp_score_kept(16);
    EXPECT_EQ(s.ingested, 40);
    EXPECT_EQ(s.scored, 16);
    EXPECT_EQ(w.mtp_take_kept(), 4);
    {
      SCOPED_TRACE("16 of a 40-row piece scored");
      expect_level_at(head_state(w, 44), ref, 44);
    }
    // Nothing to score with positions lacking a row before the kept ones.
    fresh40();
    w.seq.head_keeps = true;
    w.mtp_ingest(row(w, r, 5), r.ids.data() + 5, 39, 5);
    w.seq.head_keeps = false;
    EXPECT_EQ(w.mtp_score_kept(16).scored, 0);
    EXPECT_EQ(w.seq.mpos, 0);
    w.reset_state();
  }

  // A catch-up stopped after its first piece: the rest stays kept and rows
  // kept after it continue them (the last row handed again, alone, as a
  // following head would ingest it again).
  hand_all(false);
  m.mtp_catch_up();
  m.mtp_ingest(row(m, r, n - 1), r.ids.data() + n - 1, 1, n - 1);
  const HeadState want_again = head_state(m, n);
  hand_all(true);
  int pieces = 0;
  const int64_t first = m.mtp_take_kept([&] { return ++pieces == 1; });
  EXPECT_EQ(first, 1) << "the deferred row's small batch";
  EXPECT_EQ(m.seq.mpos, 1);
  EXPECT_EQ(m.mtp_rows_behind(), n - 1);
  m.seq.head_keeps = true;
  m.mtp_ingest(row(m, r, n - 1), r.ids.data() + n - 1, 1, n - 1);  // the last again
  m.seq.head_keeps = false;
  EXPECT_EQ(m.mtp_take_kept(), n - 1);
  expect_level_at(head_state(m, n), want_again, n);

  // Where rows are gone (handed out of order, past the bound, a sequence
  // restored without the head), the head still comes level: the positions
  // without a row from their tokens alone, the kept rows as following them
  // would have left it. The reference ingests zero rows for the gap in the
  // catch-up's pieces, then follows the surviving hand-offs.
  float* zeros = nullptr;
  const int64_t R = m.hp.hc_row();
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&zeros), size_t(n * R) * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMemset(zeros, 0, size_t(n * R) * sizeof(float)), hipSuccess);
  auto zero_rows = [&](int gap) {
    for (int i = 0; i < gap; i += 16) m.mtp_ingest(zeros + int64_t(i) * R, r.ids.data() + i, std::min(16, gap - i), i);
  };
  // The last of the 16-row calls from 7 holds the six rows that survive the
  // bound below, a small batch.
  const int last_call = n - (7 + ((n - 7 - 1) / 16) * 16);
  ASSERT_GE(last_call, 6);
  ASSERT_LE(last_call, 8);
  const struct {
    const char* what;
    int gap;                              // positions left without a row
    std::function<void(bool)> hand;       // with the head keeping (true) or following
    std::function<void()> survivors;      // the reference's hand-offs after the gap
  } gone[] = {
      {"rows past a gap", 5, [&](bool) { hand(5, 16); }, [&] { hand(5, 16); }},
      {"rows from before the head's position (the head goes back)", 0,
       [&](bool keeps) {
         m.seq.head_keeps = false;
         hand(0, 16);
         m.seq.head_keeps = keeps;
         hand(14, 16);
       },
       [&] {
         hand(0, 16);
         hand(14, 16);
       }},
      {"rows past the bound", n - 6,
       [&](bool) {
         m.mtp_ingest(row(m, r, 0), r.ids.data(), 4, 0);
         m.kept_bound = 6;  // as if the bound were 6 rows
         m.mtp_ingest(row(m, r, 4), r.ids.data() + 4, 3, 4);
         hand(7, 16);
       },
       [&] { m.mtp_ingest(row(m, r, n - 6), r.ids.data() + n - 6, 6, n - 6); }},
      {"a sequence restored without the head", n, [&](bool) { m.mtp_kept_reset(false); }, [] {}},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.what);
    fresh();
    zero_rows(c.gap);
    c.survivors();
    m.mtp_catch_up();
    const HeadState ref = head_state(m, n);
    fresh();
    const int32_t bound = m.kept_bound;
    m.seq.head_keeps = true;
    c.hand(true);
    m.seq.head_keeps = false;
    m.kept_bound = bound;
    EXPECT_EQ(m.mtp_rows_behind(), n - m.seq.mpos);
    EXPECT_EQ(m.mtp_rows_missing(), c.gap);
    const int64_t lacked = m.mtp_rows_behind();
    EXPECT_EQ(m.mtp_take_kept(), lacked) << "every position the head lacked";
    EXPECT_EQ(m.seq.h_kept, nullptr) << "the head took every row: their memory goes back";
    EXPECT_EQ(m.mtp_rows_behind(), 0);
    expect_level_at(head_state(m, n), ref, n);
  }
  EXPECT_EQ(hipFree(zeros), hipSuccess);
  m.reset_state();
  EXPECT_EQ(m.seq.kept_gap, 0);
  EXPECT_EQ(m.mtp_rows_behind(), 0);
}

}  // namespace

// The head's weights in every dense format (bf16; q8g32; the v2 formats ht
// and q6g64), the experts in both (q4cp, i4r) and the n-gram tables in both
// (fp8, iq4nl): the rows kept are the trunk's f32 streams and the catch-up is
// the head's own ingest, so the promise holds whatever the products read.
TEST(MtpIngest, RowsKeptWhileTheHeadStandsAsideBringItLevel) {
  const struct {
    const char* name;
    tools::DenseFormat dense;
    bool v2;
    tools::ExpertFormat experts;
    tools::TableFormat table;
  } formats[] = {
      {"mtp-kept-rows", tools::DenseFormat::Bf16, false, tools::ExpertFormat::Q4cp, tools::TableFormat::Fp8},
      {"mtp-kept-rows-q8", tools::DenseFormat::Q8g32, false, tools::ExpertFormat::I4r, tools::TableFormat::Iq4nl},
      {"mtp-kept-rows-v2", tools::DenseFormat::Bf16, true, tools::ExpertFormat::Q4cp, tools::TableFormat::Iq4nl},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    tools::MiniOptions opt = mini_options();
    opt.dense = f.dense;
    opt.v2 = f.v2;
    opt.experts = f.experts;
    opt.table = f.table;
    kept_rows_bring_the_head_level(f.name, opt);
  }
}

// The kept rows' memory follows the rows kept: none before the first, then
// grown as they come (at least 256 rows at a time, at least doubling, never
// past the bound) with the rows and their ids carried over in order; the
// process's pinned bytes are exactly the buffer's. It goes back once the head
// has taken every row (not after a catch-up stopped midway), and when the
// sequence starts over, or another sequence is restored in its place; past
// the bound the oldest rows leave it for the positions without a row.
TEST(MtpIngest, KeptRowsMemoryFollowsTheRowsKept) {
  MiniModel mm = open_mini("mtp-kept-memory", mini_options());
  Quiet q;
  constexpr int kCtx = 1024;
  GpuModel m(mm.store.get(), kCtx, use_mini_shape(), os::MapEnv{});
  ASSERT_TRUE(m.mtp.on);
  ASSERT_EQ(m.kept_bound, kCtx);
  ASSERT_EQ(m.catch_piece, kStopPieceRows);
  const int64_t R = m.hp.hc_row();
  // Row i holds the value i in every float; its id is i + 1.
  constexpr int kRows = kCtx + 1;
  float* d = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&d), size_t(kRows * R) * sizeof(float)), hipSuccess);
  {
    std::vector<float> h(size_t(kRows * R));
    for (int i = 0; i < kRows; ++i) std::fill(h.begin() + i * R, h.begin() + (i + 1) * R, float(i));
    ASSERT_EQ(hipMemcpy(d, h.data(), h.size() * sizeof(float), hipMemcpyHostToDevice), hipSuccess);
  }
  std::vector<int32_t> ids(kRows);
  for (int i = 0; i < kRows; ++i) ids[size_t(i)] = (i + 1) % m.vocab();
  auto pinned = [] {
    uint64_t total = 0, peak = 0;
    alloc_track_figures(pinned_tracker(), total, peak);
    return total;
  };
  const uint64_t base = pinned();
  const uint64_t row_bytes = uint64_t(R) * sizeof(float);
  auto keep = [&](int from, int n) {
    m.seq.head_keeps = true;
    m.mtp_ingest(d + int64_t(from) * R, ids.data() + from, n, from);
    m.seq.head_keeps = false;
  };
  auto expect_rows_in_order = [&] {
    ASSERT_EQ(hipStreamSynchronize(m.stream), hipSuccess);
    const SeqState& s = m.seq;
    for (int i = 0; i < s.kept_n; ++i) {
      const int pos = s.mpos + s.kept_gap + i;
      EXPECT_EQ(s.h_kept[int64_t(s.kept_from + i) * R + R / 2], float(pos)) << i;
      EXPECT_EQ(s.kept_ids[size_t(s.kept_from + i)], ids[size_t(pos)]) << i;
    }
  };
  m.reset_state();
  EXPECT_EQ(m.seq.h_kept, nullptr);
  EXPECT_EQ(pinned(), base);
  const struct {
    int rows;     // rows kept next, at the next position
    int32_t cap;  // the buffer's rows after them
  } grow[] = {{1, 256}, {255, 256}, {1, 512}, {300, 1024}, {467, 1024}};
  int kept = 0;
  for (const auto& g : grow) {
    keep(kept, g.rows);
    kept += g.rows;
    SCOPED_TRACE(kept);
    EXPECT_EQ(m.seq.kept_n, kept);
    EXPECT_EQ(m.seq.kept_cap, g.cap);
    EXPECT_EQ(pinned(), base + uint64_t(g.cap) * row_bytes);
    expect_rows_in_order();
  }
  // Past the bound: the oldest row joins the positions without a row, the
  // memory stays the bound's.
  keep(kept, 1);
  EXPECT_EQ(m.seq.kept_gap, 1);
  EXPECT_EQ(m.seq.kept_n, kept);
  EXPECT_EQ(pinned(), base + uint64_t(kCtx) * row_bytes);
  expect_rows_in_order();

  // A catch-up in pieces of kStopPieceRows: stopped after the first, the rest
  // stays kept in the buffer; taken whole, the buffer goes.
  m.reset_state();
  keep(0, 600);
  EXPECT_EQ(m.seq.kept_cap, 768);
  int pieces = 0;
  EXPECT_EQ(m.mtp_take_kept([&] { return ++pieces == 1; }), kStopPieceRows);
  EXPECT_EQ(m.seq.kept_n, 600 - kStopPieceRows);
  EXPECT_EQ(pinned(), base + uint64_t(m.seq.kept_cap) * row_bytes);
  expect_rows_in_order();
  // Rows kept after it continue them, moved to the buffer's front.
  keep(600, 200);
  EXPECT_EQ(m.seq.kept_from, 0);
  EXPECT_EQ(m.seq.kept_cap, 768) << "the 600 rows' buffer holds them";
  expect_rows_in_order();
  EXPECT_EQ(m.mtp_take_kept(), 600 + 200 - kStopPieceRows);
  EXPECT_EQ(m.seq.mpos, 800);
  EXPECT_EQ(m.seq.h_kept, nullptr);
  EXPECT_EQ(pinned(), base);

  // The sequence starting over, or another restored in its place.
  const struct {
    const char* what;
    std::function<void()> replace;
  } replaced[] = {
      {"started over", [&] { m.reset_state(); }},
      {"a sequence restored with the head level", [&] { m.mtp_kept_reset(true); }},
      {"a sequence restored without the head", [&] { m.mtp_kept_reset(false); }},
  };
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.what);
    m.reset_state();
    keep(0, 40);
    EXPECT_EQ(pinned(), base + 256 * row_bytes);
    c.replace();
    EXPECT_EQ(m.seq.h_kept, nullptr);
    EXPECT_EQ(m.seq.kept_n, 0);
    EXPECT_EQ(pinned(), base);
  }
  EXPECT_EQ(hipFree(d), hipSuccess);
}

// The whole layer (TOLVEX_MTP_INGEST_FULL) writes the same KV rows and group
// keys as the key-only default, and leaves the MoE output of the rows in
// d_yb; the rest levels: 2 runs the attention-side write and the MLP-side
// read but no MoE (d_yb untouched by a key-only attention), 3 and above the
// MoE. Each level's switches as the record reads them.
TEST(MtpIngest, FullLayerAndRestLevels) {
  MiniModel mm = open_mini("mtp-ingest-full", mini_options());
  Quiet q;
  const int P = 40, base = 0;  // straddles the sparse threshold (35): the full layer scores rows 35..39
  GpuModel def(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  EXPECT_EQ(mtp_rest_level(def.sw), 0);
  EXPECT_TRUE(def.sw.mtp_kvo_qsa);
  Rows r;
  main_rows(def, prompt(P + 2, def.vocab(), 13), r);
  def.mtp_ingest(row(def, r, 0), r.ids.data(), P, base);
  const HeadState want = head_state(def, P);

  struct Case {
    const char* name;
    os::MapEnv env;
    int level;
    bool kvo_qsa;
    bool moe;  // d_yb holds new rows after the call
  };
  const std::vector<Case> cases = {
      {"full", os::MapEnv{{"TOLVEX_MTP_INGEST_FULL", "1"}}, 4, false, true},
      {"kvo rest 0", os::MapEnv{{"TOLVEX_MTP_KVO_REST", "0"}}, 4, true, true},
      {"level 2", os::MapEnv{{"TOLVEX_MTP_REST_LVL", "2"}}, 2, true, false},
      {"level 3", os::MapEnv{{"TOLVEX_MTP_REST_LVL", "3"}}, 3, true, true},
      {"level 7", os::MapEnv{{"TOLVEX_MTP_REST_LVL", "7"}}, 7, true, true},
      {"full, level 1", os::MapEnv{{"TOLVEX_MTP_INGEST_FULL", ""}, {"TOLVEX_MTP_REST_LVL", "1"}}, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuModel m(mm.store.get(), 64, use_mini_shape(), c.env);
    EXPECT_EQ(mtp_rest_level(m.sw), c.level);
    EXPECT_EQ(m.sw.mtp_kvo_qsa, c.kvo_qsa);
    Rows rm;
    main_rows(m, prompt(P + 2, m.vocab(), 13), rm);
    const int64_t n = int64_t(P) * m.hp.hidden;
    std::vector<float> sentinel(size_t(n), 1234.5f);
    ASSERT_EQ(hipMemcpy(m.ws.d_yb, sentinel.data(), size_t(n) * sizeof(float), hipMemcpyHostToDevice), hipSuccess);
    m.mtp_ingest(row(m, rm, 0), rm.ids.data(), P, base);
    const HeadState got = head_state(m, P);
    EXPECT_EQ(got.k, want.k);
    EXPECT_EQ(got.v, want.v);
    EXPECT_EQ(got.ik, want.ik);
    EXPECT_EQ(got.miraw, want.miraw);
    const std::vector<float> yb = floats(m.ws.d_yb, n);
    if (c.moe) {
      EXPECT_NE(yb, sentinel);
      for (float v : yb) ASSERT_TRUE(std::isfinite(v));
    } else {
      EXPECT_EQ(yb, sentinel);
    }
  }
}

// An armed in-pass checkpoint that the ingest reaches gets the head's open
// group as of the checkpoint: at base + 1 the group before the ingest (no
// row), at base + P + 1 the group after all P rows, in between the slices of
// the rows before it; outside the range nothing is copied or marked.
TEST(MtpIngest, InPassCheckpointOfTheOpenGroup) {
  MiniModel mm = open_mini("mtp-ingest-cut", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 64, use_mini_shape(), os::MapEnv{});
  alloc_state_backup(m);
  ASSERT_NE(m.cut.d_miraw, nullptr);
  const int base = 5, P = 6;
  Rows r;
  main_rows(m, prompt(base + P + 2, m.vocab(), 29), r);
  const int64_t Di = m.hp.index_dim;
  // The open group after ingesting the rows up to position p - 1 (p > base).
  auto group_after = [&](int p) {
    m.seq.mpos = 0;
    m.mtp_ingest(row(m, r, 0), r.ids.data(), base, 0);
    m.mtp_ingest(row(m, r, base), r.ids.data() + base, p - base, base);
    return head_state(m, 0).miraw;
  };
  struct Case {
    int cut;
    bool taken;
  };
  const Case cases[] = {{base + 1, true}, {base + 3, true}, {base + P + 1, true}, {base, false}, {base + P + 2, false}};
  const std::vector<float> sentinel(size_t(4 * Di), -7.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE("cut " + std::to_string(c.cut));
    m.seq.mpos = 0;
    m.mtp_ingest(row(m, r, 0), r.ids.data(), base, 0);
    const std::vector<float> before = head_state(m, 0).miraw;
    ASSERT_EQ(hipMemcpy(m.cut.d_miraw, sentinel.data(), sentinel.size() * sizeof(float), hipMemcpyHostToDevice),
              hipSuccess);
    m.seq.cut_pos = c.cut;
    m.seq.cut_mtp_taken = false;
    m.mtp_ingest(row(m, r, base), r.ids.data() + base, P, base);
    m.seq.cut_pos = -1;
    EXPECT_EQ(m.seq.cut_mtp_taken, c.taken);
    const std::vector<float> cut = floats(m.cut.d_miraw, 4 * Di);
    if (!c.taken) {
      EXPECT_EQ(cut, sentinel);
    } else if (c.cut == base + 1) {
      EXPECT_EQ(cut, before);
    } else {
      EXPECT_EQ(cut, group_after(c.cut - 1));
    }
  }
}

// The digest line after every ingest (TOLVEX_MTP_HASH): the same rows give
// the same K, V, key and open-group digests with paging on and off; rows
// inside one group print the start value for the keys.
TEST(MtpIngest, DigestWithPagingOnAndOff) {
  MiniModel mm = open_mini("mtp-ingest-hash", mini_options());
  std::vector<std::string> runs;
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "unpaged");
    os::MapEnv env{{"TOLVEX_MTP_HASH", "1"}};
    if (paged) {
      env = os::MapEnv{{"TOLVEX_MTP_HASH", "1"}, {"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}};
    }
    ::testing::internal::CaptureStderr();
    std::string err;
    {
      GpuModel m(mm.store.get(), 512, use_mini_shape(), env);
      EXPECT_EQ(m.kv_paged, paged);
      ::testing::internal::GetCapturedStderr();
      Rows r;
      main_rows(m, prompt(300, m.vocab(), 3), r);
      ::testing::internal::CaptureStderr();
      m.mtp_ingest(row(m, r, 0), r.ids.data(), 249, 0);
      m.mtp_ingest(row(m, r, 249), r.ids.data() + 249, 2, 249);  // inside group 62
      m.mtp_ingest(row(m, r, 251), r.ids.data() + 251, 20, 251);  // into the next page
      err = ::testing::internal::GetCapturedStderr();
    }
    runs.push_back(err);
  }
  const std::regex line(R"(\[mtp-hash\] base=(\d+) P=(\d+) K=[0-9a-f]{16} V=[0-9a-f]{16} ik=([0-9a-f]{16}) ring=[0-9a-f]{16}\n)");
  for (const std::string& e : runs) {
    auto it = std::sregex_iterator(e.begin(), e.end(), line);
    std::vector<std::smatch> ms(it, std::sregex_iterator());
    ASSERT_EQ(ms.size(), 3u) << e;
    EXPECT_EQ(ms[1][1].str(), "249");
    EXPECT_EQ(ms[1][3].str(), "14650fb0739d0383");
    EXPECT_NE(ms[0][3].str(), "14650fb0739d0383");
  }
  EXPECT_EQ(runs[0], runs[1]);
}

// The prefill with `mtp_follow` set: each chunk's rows go to the head, which
// stays one position behind the model (mpos = n - 1), and its section equals
// that of ingests of the same rows (the same pieces) after a prefill that did
// not follow.
TEST(MtpIngest, PrefillTapFollowsEachChunk) {
  MiniModel mm = open_mini("mtp-ingest-tap", mini_options());
  Quiet q;
  for (const bool bf16_streams : {false, true}) {
    SCOPED_TRACE(bf16_streams ? "bf16 streams" : "f32 streams");
    os::MapEnv env{{"TOLVEX_PREFILL_CHUNK", "8"}};
    if (bf16_streams) env = os::MapEnv{{"TOLVEX_PREFILL_CHUNK", "8"}, {"TOLVEX_GR_BF16", "1"}};
    GpuModel m(mm.store.get(), 128, use_mini_shape(), env);
    ASSERT_EQ(m.maxbatch, 8);
    ASSERT_EQ(m.sw.gr_bf16, bf16_streams);
    const std::vector<int32_t> p = prompt(21, m.vocab(), 37);
    const std::vector<PrefillPiece> pieces = prefill_schedule(int(p.size()), m.maxbatch, m.maxbatch_cap);
    ASSERT_EQ(pieces.size(), 3u);

    m.reset_state();
    m.seq.mtp_follow = true;
    const int32_t last = m.prefill(p, 0, true, true);
    m.seq.mtp_follow = false;
    EXPECT_EQ(m.seq.mpos, int(p.size()) - 1);
    const HeadState followed = head_state(m, int(p.size()) - 1);

    // The same pieces prefilled one by one without following, each piece's
    // rows kept, then ingested piece by piece.
    m.reset_state();
    const int64_t R = m.hp.hc_row();
    float* rows = nullptr;
    ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&rows), p.size() * size_t(R) * sizeof(float)), hipSuccess);
    int done = 0;
    int32_t last2 = -1;
    for (const PrefillPiece& pc : pieces) {
      last2 = m.prefill(std::vector<int32_t>(p.begin() + done, p.begin() + done + pc.rows), done, true, true);
      for (int i = 0; i < pc.rows; ++i) m.batch_row_to_f32(i, rows + (done + i) * R);
      done += pc.rows;
    }
    EXPECT_EQ(last2, last);
    EXPECT_EQ(m.seq.mpos, 0);
    done = 0;
    for (const PrefillPiece& pc : pieces) {
      m.mtp_ingest(rows + done * R, p.data() + done + 1, pc.ingest, done);
      done += pc.rows;
    }
    const HeadState fed = head_state(m, int(p.size()) - 1);
    EXPECT_EQ(fed.k, followed.k);
    EXPECT_EQ(fed.v, followed.v);
    EXPECT_EQ(fed.ik, followed.ik);
    EXPECT_EQ(fed.miraw, followed.miraw);
    EXPECT_EQ(fed.mpos, followed.mpos);
    ASSERT_EQ(hipFree(rows), hipSuccess);
  }
}

// With the profiler switch the prefill times each ingest of its tap: one line
// per chunk with the rows ingested (the last chunk one row short).
TEST(MtpIngest, ProfilerLinePerChunk) {
  MiniModel mm = open_mini("mtp-ingest-prof", mini_options());
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    GpuModel m(mm.store.get(), 128, use_mini_shape(),
               os::MapEnv{{"TOLVEX_PREFILL_CHUNK", "8"}, {"TOLVEX_PROF", "1"}});
    ::testing::internal::GetCapturedStderr();
    m.reset_state();
    m.seq.mtp_follow = true;
    ::testing::internal::CaptureStderr();
    m.prefill(prompt(21, m.vocab(), 5), 0, true, true);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.seq.mpos, 20);
  }
  const std::regex line(R"(prof-mtp: P=(\d+) ingest=\d+\.\dms\n)");
  std::vector<std::string> P;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
    P.push_back((*it)[1].str());
  EXPECT_EQ(P, (std::vector<std::string>{"8", "8", "4"})) << err;
}

// Paged KV: a sequence that shares the page of the ingested positions with
// another one gets its own copy before the head writes; the other sequence's
// head entries stay as they were.
TEST(MtpIngest, SharedPageIsCopiedBeforeTheWrite) {
  MiniModel mm = open_mini("mtp-ingest-cow", mini_options());
  Quiet q;
  GpuModel m(mm.store.get(), 256, use_mini_shape(),
             os::MapEnv{{"TOLVEX_KV_PAGED", "1"}, {"TOLVEX_KV_POOL_TOKENS", "2048"}});
  ASSERT_TRUE(m.kv_paged);
  Rows a;
  main_rows(m, prompt(12, m.vocab(), 61), a);
  m.mtp_ingest(row(m, a, 0), a.ids.data(), 10, 0);
  const MtpDigests before = mtp_digests(m, 0, 10);
  const MtpDigests before_mid = mtp_digests(m, 4, 3);

  // A second sequence on the same pages, which ingests other rows over
  // positions 4..6.
  const std::vector<int32_t> shared = kvpage_pin(m.kv_page_ctx(), 10);
  SeqState other = m.new_sequence();
  m.bind_seq(other);
  kvpage_adopt(m.kv_page_ctx(), shared);
  ASSERT_GE(m.kv_pool.refs[size_t(m.seq.page_table.ids[0])], 2);
  Rows b;
  {
    // Rows of another prompt, kept in the second sequence's own state.
    SeqState scratch = m.new_sequence();
    m.bind_seq(scratch);
    main_rows(m, prompt(8, m.vocab(), 67), b);
    m.bind_seq(scratch);  // back to the sharing sequence
  }
  m.mtp_ingest(row(m, b, 4), b.ids.data() + 4, 3, 4);
  EXPECT_NE(m.seq.page_table.ids[0], shared[0]);
  EXPECT_NE(mtp_digests(m, 4, 3).k, before_mid.k);  // its own rows were written

  m.bind_seq(other);  // the first sequence again
  const MtpDigests after = mtp_digests(m, 0, 10);
  EXPECT_EQ(after.k, before.k);
  EXPECT_EQ(after.v, before.v);
  EXPECT_EQ(after.ik, before.ik);
}

#include "speculative/round.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "speculative/chain_round.h"
#include "speculative/finite.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"
#include "speculative/rounds.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

// The tokens of one verification: the pending token and c draft tokens.
std::vector<int32_t> verify_tokens(int32_t last, const int32_t* draft, int c) {
  std::vector<int32_t> tokens(size_t(c) + 1);
  tokens[0] = last;
  std::copy(draft, draft + c, tokens.begin() + 1);
  return tokens;
}

// "[fork]" line of a verify row: its two largest logits (ties keep the
// earlier index).
void fork_line(GpuModel& m, int row, int32_t position) {
  const int V = m.vocab();
  std::vector<float> v(static_cast<size_t>(V));
  HIP_CHECK(hipMemcpy(v.data(), m.dec.d_logits_b + int64_t(row) * V, size_t(V) * sizeof(float),
                      hipMemcpyDeviceToHost));
  int top1 = 0, top2 = V > 1 ? 1 : 0;
  for (int i = 0; i < V; ++i) {
    if (v[size_t(i)] > v[size_t(top1)]) {
      top2 = top1;
      top1 = i;
    } else if (top2 == top1 || v[size_t(i)] > v[size_t(top2)]) {
      top2 = i;
    }
  }
  std::fprintf(stderr, "[fork] pos=%d row=%d top1=%d %.4f top2=%d %.4f margin=%.6f\n", position, row, top1,
               double(v[size_t(top1)]), top2, double(v[size_t(top2)]), double(v[size_t(top1)] - v[size_t(top2)]));
}

// The front end's aids on a verify of g drafts at base: forced verifier ids
// (from the committed count on) and the fork lines near TOLVEX_FORK_DUMP.
void verify_aids(GpuModel& m, int g, int32_t base, size_t committed, int32_t* ver) {
  const std::vector<int32_t>& force = m.spec.force_ids;
  for (int r = 0; r <= g; ++r)
    if (committed + size_t(r) < force.size()) ver[r] = force[committed + size_t(r)];
  if (m.sw.fork_dump != 0)
    for (int r = 0; r <= g; ++r)
      if (base + r >= m.sw.fork_dump - 4 && base + r <= m.sw.fork_dump + 4) fork_line(m, r, base + r);
}

}  // namespace

GreedyAcceptance::GreedyAcceptance(const TokenCallback& on_token, int max_rows)
    : on_token_(on_token), ids_(size_t(std::max(max_rows, 1)) + 1) {}

void GreedyAcceptance::read_rows(GpuModel& m, const std::vector<int32_t>&, int, int rows) {
  head_argmax(m, rows, ids_.data());
}

Verdict GreedyAcceptance::accept(const int32_t* dd, int c, RoundIo& io) {
  int agreed = 0;
  while (agreed < c && dd[agreed] == ids_[size_t(agreed)]) ++agreed;
  const int a = commit_draft(on_token_, dd, agreed, ids_[size_t(agreed)], io.out, io.stop);
  Verdict v{a, true, ids_[size_t(a)]};
  v.agreed = agreed;
  if (agreed == c) v.after = ids_[size_t(c)];
  return v;
}

NgramRound ngram_round(GpuModel& m, const std::vector<int32_t>& d, int chunk, bool head_follows,
                       NgramAcceptance& policy, RoundIo& io) {
  NgramRound r;
  const int k = int(d.size());
  const size_t out0 = io.out.size();
  if (head_follows) tap_row0(m);
  policy.begin_round();
  for (int o = 0; o < k;) {
    const int c = std::min(chunk, k - o);
    const int32_t base = m.seq.pos;
    const size_t H0 = m.seq.history.size();
    snapshot_state(m);
    std::vector<int32_t> tokens = verify_tokens(io.last, d.data() + o, c);
    auto t = Clock::now();
    ngram_pass(m, tokens, base);
    policy.read_rows(m, d, o, c + 1);
    r.verify_ms += ms_since(t);
    const Verdict v = policy.accept(d.data() + o, c, io);
    if (v.kept < c) {
      t = Clock::now();
      ngram_replay(m, tokens, v.kept + 1, base, H0);
      r.replay_ms += ms_since(t);
      r.rollbacks += 1;
      r.clean = false;
    }
    if (head_follows) catch_up(m, tokens, v.kept, base);
    // The verifier's token after a chunk it accepted whole, equal to the next
    // draft token, accepts that draft token too (whether or not the caller
    // took it).
    r.accepted += v.agreed + (v.agreed == c && o + c < k && v.after == d[size_t(o + c)] ? 1 : 0);
    io.last = v.has_final ? v.final_tok : d[size_t(o + v.kept)];
    // A final token equal to the next draft token is that token, committed:
    // the next chunk starts after it.
    const bool next_matches = v.has_final && o + c < k && v.final_tok == d[size_t(o + c)];
    if (r.clean && !io.stop && next_matches) {
      if (head_follows) tap_row0(m);
      o += c + 1;
      continue;
    }
    if (o + c < k && !next_matches) r.clean = false;
    break;
  }
  policy.end_round(io, out0);
  return r;
}

namespace {

// The greedy policy: drafts the head's argmax ids, verifies through the
// verify graphs when they may be used, keeps the longest prefix equal to the
// verifier's ids and offers the verifier's id after it.
class GreedyMtpPolicy final : public MtpPolicy {
 public:
  GreedyMtpPolicy(const TokenCallback& on_token, bool aids) : on_token_(on_token), aids_(aids) {}
  void draft(GpuModel& m, int32_t last, int g) override {
    g_ = g;
    if (g > 0) draft_mtp(m, last, g, draft_);
  }
  const int32_t* drafts() const override { return draft_; }
  int verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, size_t committed) override {
    verify_rows(m, tokens, base, ver_);
    if (aids_) verify_aids(m, g_, base, committed, ver_);
    int acc = 0;
    while (acc < g_ && draft_[acc] == ver_[acc]) ++acc;
    return acc;
  }
  int commit(int acc, RoundIo& io) override { return commit_draft(on_token_, draft_, acc, ver_[acc], io.out, io.stop); }
  // A refused bonus leaves c = g: the next token is ver[g] either way.
  int32_t next(int c) const override { return ver_[c]; }

 private:
  const TokenCallback& on_token_;
  bool aids_;
  int g_ = 0;
  int32_t draft_[8] = {}, ver_[kSnapshotRows] = {};
};

}  // namespace

MtpRound run_mtp_round(GpuModel& m, int g, MtpPolicy& policy, const std::function<void(int acc)>& accepted,
                       RoundIo& io) {
  MtpRound r;
  const int32_t base = m.seq.pos;
  const size_t H0 = m.seq.history.size();
  backup_ring_iraw(m);
  auto t = Clock::now();
  policy.draft(m, io.last, g);
  r.ms_draft = ms_since(t);

  t = Clock::now();
  r.acc = policy.verify(m, verify_tokens(io.last, policy.drafts(), g), base, io.out.size());
  r.ms_verify = ms_since(t);
  if (accepted) accepted(r.acc);
  r.c = policy.commit(r.acc, io);
  const RoundEnd e = end_mtp_round(m, base, r.c, g, H0, policy.drafts(), io.stop);
  io.last = policy.next(r.c);
  r.rolled_back = e.rolled_back;
  r.ms_rollback = e.ms_rollback;
  r.ms_ingest = e.ms_ingest;
  return r;
}

MtpRound mtp_round(GpuModel& m, int g, const TokenCallback& on_token, bool aids,
                   const std::function<void(int acc)>& accepted, RoundIo& io) {
  GreedyMtpPolicy greedy(on_token, aids);
  return run_mtp_round(m, g, greedy, accepted, io);
}

void plain_step(GpuModel& m, const TokenCallback& on_token, bool head_follows, RoundIo& io) {
  int32_t next = 0;
  try {
    if (head_follows) m.mtp_follow_later(m.seq.d_R, io.last, m.seq.pos - 1);
    next = m.decode_step(io.last);
    require_finite_rows(m, m.dec.d_logits, 1, m.seq.pos - 1);
  } catch (...) {
    m.reset_state();
    throw;
  }
  m.seq.ringpos = m.seq.pos % kPleRingSlots;
  if (on_token && !on_token(next)) {
    io.stop = true;
  } else {
    io.out.push_back(next);
    io.last = next;
  }
}

void timed_plain_step(GpuModel& m, DriverCosts& costs, const TokenCallback& on_token, bool head_follows, RoundIo& io,
                      bool timed) {
  RoundScope scope(m, 1);
  const auto t = Clock::now();
  plain_step(m, on_token, head_follows, io);
  if (timed) costs.add_plain(ms_since(t));
}

bool glance_step(GpuModel& m, DriverCosts& costs, const TokenCallback& on_token, RoundIo& io, bool timed) {
  m.mtp_catch_up();
  int32_t draft = -1;
  {
    RoundScope scope(m, 1);
    draft_mtp(m, io.last, 1, &draft);
  }
  // The model's token judges the glance even when the caller refuses it (a
  // checkpoint id, a stop id, the request's limit): the probe is then taken
  // all the same, and a run resumed after it does not probe again.
  int32_t model = -1;
  const TokenCallback seen = [&](int32_t t) {
    model = t;
    return !on_token || on_token(t);
  };
  timed_plain_step(m, costs, seen, false, io, timed);
  return model == draft;
}

bool glance_due(const DriverCosts& costs) { return !costs.head_switch.drafting && !costs.head_switch.glanced; }

void probe_glance(GpuModel& m, DriverCosts& costs, const SpecAdapt& adapt, const TokenCallback& on_token, RoundIo& io,
                  bool timed) {
  const size_t before = io.out.size();
  const bool agreed = glance_step(m, costs, on_token, io, timed);
  m.seq.run_stats.plain += int32_t(io.out.size() - before);
  head_glance(costs, adapt, agreed);
}

void begin_counts(GpuModel& m) {
  m.seq.run_stats = DraftCounts{};
  std::fill(std::begin(m.seq.spec_stats), std::end(m.seq.spec_stats), 0);
}

void end_counts(GpuModel& m, int produced, int rollbacks) {
  const DraftCounts& c = m.seq.run_stats;
  int32_t* s = m.seq.spec_stats;
  s[0] = c.rounds;
  s[1] = produced;
  s[2] = rollbacks;
  s[3] = c.proposed;
  s[4] = c.accepted;
  s[5] = c.plain;
}

RoundEnd end_mtp_round(GpuModel& m, int32_t base, int c, int g, size_t H0, const int32_t* draft, bool stop) {
  RoundEnd e;
  auto t = Clock::now();
  if (c < g || stop) {
    e.rolled_back = true;
    rollback_rows(m, base, c, g, H0);
  }
  e.ms_rollback = ms_since(t);
  t = Clock::now();
  mtp_repair(m, base, c, g, draft);
  e.ms_ingest = ms_since(t);
  return e;
}

}  // namespace tolvex

#include "speculative/sample_round.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "model/gpu_model.h"
#include "model/round_state.h"
#include "platform/hip_check.h"
#include "speculative/accept.h"
#include "speculative/finite.h"
#include "speculative/mtp_round.h"
#include "speculative/round_costs.h"
#include "speculative/round.h"
#include "speculative/rounds.h"

namespace tolvex {

namespace {

constexpr uint64_t kDraftStream = 0xd1b54a32d192ed03ull;
constexpr uint64_t kAcceptStream = 0x3c6ef372fe94f82aull;

float sparse_prob(const SparseDist& d, int32_t id) {
  for (size_t j = 0; j < d.ids.size(); ++j)
    if (d.ids[j] == id) return d.p[j];
  return 0.0f;
}

float dense_prob(const std::vector<float>& row, int32_t id) {
  return id >= 0 && size_t(id) < row.size() ? row[size_t(id)] : 0.0f;
}

// A copy of the request sampler on its own stream, scratch emptied.
Sampler stream_copy(const Sampler& req, uint64_t rng) {
  Sampler s;
  s.copy(req);
  s.rng = rng;
  s.support.clear();
  s.kept.clear();
  return s;
}

}  // namespace

SmsScope::SmsScope(GpuModel& model) : m(model), b(sms_buffers(model)) {
  st.gpu_on = m.sw.run.sms_gpu;
  st.check = m.sw.run.sms_check;
  st.d_scratch = m.smp.d_sm_scratch;
}

SmsScope::~SmsScope() { m.smp.d_sm_scratch = st.d_scratch; }

bool SmsScope::ready(const Sampler& s) {
  check_round_state(m, "sampling buffers");
  return sms_gpu_ok(st, s, b.vocab) && sms_upload(st, b, s);
}

int64_t draft_row_columns(const GpuModel& m) {
  const int64_t V = m.vocab();
  return m.sw.draft_vocab >= 1 ? std::min<int64_t>(V, m.sw.draft_vocab) : V;
}

namespace {

// g drafts from the head's distributions, drawn with the draft copy `dc`
// (device candidates when the path serves the round, else whole rows); each
// depth's q is kept in bufs for the acceptance.
void draw_drafts(GpuModel& m, SmsScope& sms, bool ready, const Sampler& req, Sampler& dc, int32_t last, int g,
                 SampleRoundBufs& bufs) {
  const int64_t V = m.vocab();
  const int64_t n_draft = draft_row_columns(m);
  int32_t* draft = bufs.draft;
  const float* hidden = m.seq.d_R;
  int32_t tok = last;
  for (int i = 0; i < g; ++i) {
    std::vector<float>& q = bufs.dense_q[i];
    bufs.q_sparse[i] = false;
    bool dense = true;
    if (ready) {
      // The head's logits stay on the device (over the ids it refreshed).
      m.mtp_step(hidden, tok, nullptr, false);
      if (sms_topk(sms.st, sms.b, m.dec.d_logits, n_draft, 1, req.top_k, false)) {
        sms_row_dist(sms.st, sms.b, dc, 0, true, bufs.sparse_q[i]);
        draft[i] = sample_sparse(dc, bufs.sparse_q[i], nullptr, false);
        bufs.q_sparse[i] = true;
        dense = false;
      } else {
        // The whole row again, as the dense step computes it.
        const WeightView& head = m.draft_lm_head_on ? m.draft_lm_head : m.weights.lm_head;
        head.gemv(m, m.dec.d_x, m.dec.d_logits, 0);
        q.resize(size_t(V));
        HIP_CHECK(hipMemcpyAsync(q.data(), m.dec.d_logits, size_t(V) * sizeof(float), hipMemcpyDeviceToHost,
                                 m.stream));
        HIP_CHECK(hipStreamSynchronize(m.stream));
      }
    } else {
      m.mtp_step(hidden, tok, &q, false);
    }
    if (dense) {
      dc.probs(q);
      draft[i] = dc.draw(q, nullptr, false);
    }
    if (i == 0) keep_head_group(m);
    hidden = m.mtp.d_mR;
    tok = draft[i];
  }
}

// The outcome of the sampled acceptance: the drafts kept and the final token
// (the residual draw at the first rejection, else the bonus) with its
// log-probability.
struct SampledVerdict {
  int acc = 0;
  int32_t final_tok = 0;
  float final_lp = 0.0f;
};

// After the verify pass of g + 1 rows: each draft stays with probability
// min(1, p/q) (uniforms of the accept copy `ac`); the final draws use the
// request's stream, which then advances by exactly one step.
SampledVerdict accept_drafts(GpuModel& m, SmsScope& sms, bool ready, Sampler& req, Sampler& ac, int g,
                             SampleRoundBufs& bufs) {
  const int64_t V = m.vocab();
  const int P = g + 1;
  const int32_t* draft = bufs.draft;
  const bool corr = ready && sms_row_corr(sms.st, sms.b, req, draft, 0, P);
  head_rows(m, P);
  const bool sparse_v = ready && sms_topk(sms.st, sms.b, m.dec.d_logits_b, V, P, req.top_k, corr);
  if (!sparse_v) logits_rows_to_host(sms.b, P, bufs.rows);

  Sampler tc;
  tc.copy(req);
  std::vector<float>& p_row = bufs.p_row;
  SparseDist& sp = bufs.sparse_p;
  // Row i's target distribution: sparse into sp, or dense into p_row.
  const auto target_row = [&](int i) {
    if (sparse_v) {
      sms_row_dist(sms.st, sms.b, tc, i, false, sp);
    } else {
      p_row.assign(bufs.rows.begin() + int64_t(i) * V, bufs.rows.begin() + int64_t(i + 1) * V);
      tc.probs(p_row);
    }
  };

  SampledVerdict v;
  v.acc = g;
  for (int i = 0; i < g; ++i) {
    const int32_t d = draft[i];
    target_row(i);
    const float p = sparse_v ? sparse_prob(sp, d) : dense_prob(p_row, d);
    const bool both_sparse = sparse_v && bufs.q_sparse[i];
    if (!both_sparse) {
      if (bufs.q_sparse[i]) {
        sparse_to_dense(bufs.sparse_q[i], bufs.dense_q[i], V);
        bufs.q_sparse[i] = false;
      }
      if (sparse_v) sparse_to_dense(sp, p_row, V);
    }
    const float q = both_sparse ? sparse_prob(bufs.sparse_q[i], d) : dense_prob(bufs.dense_q[i], d);
    bufs.draft_lp[i] = p > 0.0f ? std::log(p) : -std::numeric_limits<float>::infinity();
    const double u = splitmix_uniform(ac.rng);
    if (accept_draft(p, q, u)) {
      ++tc.counts[d];
      continue;
    }
    v.acc = i;
    tc.rng = req.rng;
    v.final_tok = both_sparse ? sample_residual_sparse(tc, sp, bufs.sparse_q[i], &v.final_lp)
                              : sample_residual_dense(tc, p_row.data(), bufs.dense_q[i].data(), V, &v.final_lp);
    break;
  }
  if (v.acc == g) {
    tc.rng = req.rng;
    target_row(g);
    v.final_tok = sparse_v ? sample_sparse(tc, sp, &v.final_lp, false) : tc.draw(p_row, &v.final_lp, false);
  }
  req.rng = tc.rng;
  return v;
}

// The commit: the kept drafts, then the final token, each offered with its
// log-probability and counted in the request sampler. Returns the drafts
// committed; `final_offered` is false when a draft was refused.
int commit_sampled(const SampleCallback& on_token, Sampler& req, const SampleRoundBufs& bufs,
                   const SampledVerdict& v, std::vector<int32_t>& out, bool& stop, bool& final_offered) {
  final_offered = true;
  for (int i = 0; i < v.acc; ++i) {
    if (on_token && !on_token(bufs.draft[i], bufs.draft_lp[i])) {
      stop = true;
      final_offered = false;
      return i;
    }
    out.push_back(bufs.draft[i]);
    ++req.counts[bufs.draft[i]];
  }
  if (on_token && !on_token(v.final_tok, v.final_lp)) {
    stop = true;
  } else {
    out.push_back(v.final_tok);
    ++req.counts[v.final_tok];
  }
  return v.acc;
}

// The sampled policy: drafts drawn from the head's distributions with the
// draft copy, an eager verify, the p/q acceptance with the accept copy, and
// the commit with log-probabilities and the request's counts. Both copies are
// seeded from the round's position and the request's stream.
class SampledMtpPolicy final : public MtpPolicy {
 public:
  SampledMtpPolicy(SmsScope& sms, bool ready, Sampler& req, const SampleCallback& on_token, SampleRoundBufs& bufs)
      : sms_(sms), ready_(ready), req_(req), on_token_(on_token), bufs_(bufs) {}
  void draft(GpuModel& m, int32_t last, int g) override {
    g_ = g;
    const uint64_t base64 = uint64_t(int64_t(m.seq.pos));
    Sampler dc = stream_copy(req_, splitmix_mix(base64 ^ req_.rng ^ kDraftStream));
    ac_ = stream_copy(req_, splitmix_mix(base64 ^ req_.rng ^ kAcceptStream));
    draw_drafts(m, sms_, ready_, req_, dc, last, g, bufs_);
  }
  const int32_t* drafts() const override { return bufs_.draft; }
  int verify(GpuModel& m, const std::vector<int32_t>& tokens, int32_t base, size_t) override {
    verify_rows_eager(m, tokens, base);
    verdict_ = accept_drafts(m, sms_, ready_, req_, ac_, g_, bufs_);
    return verdict_.acc;
  }
  int commit(int, RoundIo& io) override {
    return commit_sampled(on_token_, req_, bufs_, verdict_, io.out, io.stop, final_offered_);
  }
  // After a refused draft the run ends with that draft pending.
  int32_t next(int c) const override { return final_offered_ ? verdict_.final_tok : bufs_.draft[c]; }

 private:
  SmsScope& sms_;
  bool ready_;
  Sampler& req_;
  const SampleCallback& on_token_;
  SampleRoundBufs& bufs_;
  int g_ = 0;
  Sampler ac_;
  SampledVerdict verdict_;
  bool final_offered_ = true;
};

}  // namespace

SampleRound sampled_mtp_round(GpuModel& m, SmsScope& sms, bool ready, Sampler& req, int32_t last, int g,
                              const SampleCallback& on_token, std::vector<int32_t>& out, bool& stop,
                              SampleRoundBufs& bufs) {
  SampledMtpPolicy policy(sms, ready, req, on_token, bufs);
  RoundIo io{last, out, stop};
  const MtpRound mr = run_mtp_round(m, g, policy, {}, io);
  stop = io.stop;
  SampleRound r;
  r.acc = mr.acc;
  r.c = mr.c;
  r.rolled_back = mr.rolled_back;
  r.next = io.last;
  r.ms_draft = mr.ms_draft;
  r.ms_verify = mr.ms_verify;
  r.ms_rollback = mr.ms_rollback;
  r.ms_ingest = mr.ms_ingest;
  return r;
}

void plain_sampled_step(GpuModel& m, Sampler& sampler, const SampleCallback& on_token, std::vector<float>& row,
                        bool head_follows, RoundIo& io) {
  if (head_follows) m.mtp_follow_later(m.seq.d_R, io.last, m.seq.pos - 1);
  m.decode_step(io.last);
  m.read_logits(row);
  require_finite_host(m, row.data(), int64_t(row.size()), 1, m.seq.pos - 1);
  sampler.probs(row);
  float lp = 0.0f;
  const int32_t t = sampler.draw(row, &lp, false);
  if (on_token && !on_token(t, lp)) {
    io.stop = true;
  } else {
    io.out.push_back(t);
    ++sampler.counts[t];
    io.last = t;
  }
}

bool sampled_head_rows(GpuModel& m, bool use_head, bool drafting) {
  if (use_head) m.seq.head_keeps = m.mtp.on && !drafting;
  return use_head || m.seq.head_keeps;
}

void sampled_head_ends(GpuModel& m, bool use_head) {
  const bool kept = m.seq.kept_n > 0 || m.seq.kept_gap > 0;
  if (!use_head) return m.mtp_catch_up();
  // A server's sequence keeps them for its next turn that drafts (its head
  // rows are its state); elsewhere the head is level when the run ends.
  m.seq.head_keeps = kept && m.seq.head_tracks;
  m.mtp_catch_up();
  m.seq.head_keeps = false;
  if (kept && !m.seq.head_tracks) m.mtp_take_kept();
}

namespace {

// The summed chances that the head's scored guesses are accepted under
// sampler `s`, guess by guess.
double scored_chance(const Sampler& s, const GpuModel::HeadScoreRows& rows, int scored, int64_t vocab) {
  std::vector<float> p, q;
  Sampler t = s;
  double sum = 0;
  for (int64_t i = 0; i < scored; ++i) {
    p.assign(rows.model.begin() + i * vocab, rows.model.begin() + (i + 1) * vocab);
    q.assign(rows.head.begin() + i * rows.head_cols, rows.head.begin() + (i + 1) * rows.head_cols);
    sum += acceptance_chance(t, p, q, rows.draft_cols);
  }
  return sum;
}

}  // namespace

bool sampled_probe_scores(GpuModel& m, const Sampler& s, DriverCosts& c) {
  const SeqState& q = m.seq;
  if (!m.mtp.on || q.kept_gap > 0 || q.mpend_n > 0 || q.kept_n <= kScoredRows / 2) return false;
  const auto t0 = std::chrono::steady_clock::now();
  GpuModel::HeadScoreRows rows;
  const GpuModel::HeadScore h = m.mtp_score_kept(kScoredRows, &rows);
  if (h.scored <= 0) return false;
  const double chance = scored_chance(s, rows, h.scored, m.vocab());
  const bool on = sampled_scored(c, h.scored, int(std::lround(chance)));
  DraftCounts& st = m.seq.run_stats;
  st.scored += 1;
  st.guesses += h.scored;
  st.chance += chance;
  st.scored_on = on;
  st.scored_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

void sampled_switch_begins(GpuModel& m, const Sampler& s, DriverCosts& c, SpecAdapt& a, int n_gen) {
  resume_sampled_switch(m, c, a);
  choose_at_start(c, a);
  if (n_gen >= 2 && c.head_switch.enabled && !c.head_switch.last.measured) sampled_probe_scores(m, s, c);
}

void sampled_head_ready(GpuModel& m) {
  m.seq.head_keeps = false;
  m.mtp_catch_up();
  if (m.seq.kept_n > 0 || m.seq.kept_gap > 0) m.mtp_take_kept();
}

}  // namespace tolvex

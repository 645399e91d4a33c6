// Token delivery: the plain loop, the drafting drivers and the plain step
// after a driver stopped before a checkpoint id, each token's line queued
// for the connection's writer, and the progress lines.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "model/gpu_model.h"
#include "platform/timestamp.h"
#include "server/drivers.h"
#include "server/rckpt.h"
#include "server/serve.h"

namespace tolvex::serve {

using Clock = Request::Clock;

Server::Sent Server::send_token(Request& d, int32_t t, float lp, bool in_round) {
  const std::string line = token_line(d.r.id, t, d.r.sample && d.r.logprobs, lp);
  Outbox::Put p = d.c.out.try_put(line);
  if (p == Outbox::Put::full) {
    if (in_round) return Sent::full;
    p = put_without_turn(d, line) ? Outbox::Put::ok : Outbox::Put::closed;
  }
  if (p != Outbox::Put::ok) {
    d.send_failed = true;
    return Sent::failed;
  }
  ++d.sent;
  return Sent::ok;
}

// The client reads slower than the request generates: the request waits for
// room in its connection's queue without the GPU turn, so the others run
// meanwhile; past the send time-out it ends.
bool Server::put_without_turn(Request& d, const std::string& line) {
  const bool ok = sched_.without_turn([&] { return d.c.out.put(line, tuning.send_timeout_ms); });
  if (!ok)
    log_("%s serve: req %lld: its client reads no replies (send time-out %d ms); ending the request\n",
        os::local_timestamp(), (long long)d.r.id, tuning.send_timeout_ms);
  return ok;
}

// At most one line a second (the tuning's interval) while a request's prompt
// is processed: tokens of finished chunks plus the current chunk's share of
// the layers done.
void Server::prompt_progress(GpuModel& m, int P, int layers) {
  SeqState& q = m.seq;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (now - q.prog_last < tuning.progress_interval_ms * 1000000 || q.prog_total <= 0) return;
  const int64_t done = q.prog_done + int64_t(P) * layers / std::max(m.hp.n_layers, 1);
  const double elapsed = double(now - q.prog_t0) / 1e9;
  const double since = double(now - q.prog_last) / 1e9;
  const double avg = elapsed > 0 ? double(done) / elapsed : 0.0;
  const double rate = since > 0 ? double(done - q.prog_logged) / since : 0.0;
  log_("%s req %lld | prompt processing | n_tokens = %lld/%d (%.0f%%) | t = %.1f s | %.0f tok/s (avg %.0f)\n",
      os::local_timestamp(), (long long)q.prog_req, (long long)done, q.prog_total, double(done) * 100.0 / q.prog_total,
      elapsed, rate, avg);
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.phase = 1;
    progress_.req = uint64_t(q.prog_req);
    progress_.prompt_tps = rate;
    progress_.prompt_done = uint64_t(done);
    progress_.prompt_total = uint64_t(q.prog_total);
    progress_.stamp_ms = now_ms();
  }
  q.prog_last = now;
  q.prog_logged = done;
}

// At most one progress line a second while a request decodes.
void Server::log_perf(Request& d) {
  const auto now = Clock::now();
  if (now - d.last_progress < std::chrono::seconds(1)) return;
  const double el = ms_between(d.t_decode, now) / 1000.0;
  const double rate = double(d.sent - d.sent_at_last) / (ms_between(d.last_progress, now) / 1000.0);
  const double avg = el > 0 ? d.sent / el : 0.0;
  // The request's drafting so far: its finished driver runs and the running
  // one (nothing without a driver).
  DraftCounts c;
  if (d.drafted && facts_.model) {
    c = d.counts;
    c.add(facts_.model->seq.run_stats);
  }
  const double pct = accept_percent(c.accepted, c.proposed);
  if (c.rounds < 1)
    log_("%s req %lld | n_decoded = %d | t = %.0f s | tg = %.1f tok/s (avg %.1f)\n", os::local_timestamp(),
        (long long)d.r.id, d.sent, el, rate, avg);
  else
    log_("%s req %lld | n_decoded = %d | t = %.0f s | tg = %.1f tok/s (avg %.1f) | accept %.1f%% (%d/%d) | "
         "plain %d\n",
        os::local_timestamp(), (long long)d.r.id, d.sent, el, rate, avg, pct < 0 ? 0.0 : pct, c.accepted, c.proposed,
        c.plain);
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.phase = 2;
    progress_.req = uint64_t(d.r.id);
    progress_.decode_tps = rate;
    progress_.decode_avg = avg;
    progress_.accept_pct = c.rounds >= 1 ? pct : -1;
    progress_.stamp_ms = now_ms();
  }
  d.last_progress = now;
  d.sent_at_last = d.sent;
}

// The logits of the row just run: a non-finite value ends the request with
// an error line (a greedy choice over it means nothing; the failure handler
// logs the reason and resets the slot).
void Server::check_row(Request& d) {
  eng_.read_logits(d.logits);
  for (size_t v = 0; v < d.logits.size(); ++v)
    if (!std::isfinite(d.logits[v])) {
      char why[160];
      std::snprintf(why, sizeof why, "non-finite logits after %zu tokens (id %zu is %f)", d.s->live.size(), v,
                    double(d.logits[v]));
      throw std::runtime_error(why);
    }
}

// The token after the row just run: the model's greedy choice stands, or
// one is drawn when sampling; the row is checked either way.
void Server::take_row(Request& d) {
  check_row(d);
  if (!d.r.sample) return;
  d.smp.probs(d.logits);
  d.cur = d.smp.draw(d.logits, &d.lp, true);
}

// The plain loop: one model step per token after the first, the turn offered
// to the others after each token.
void Server::decode_plain(Request& d) {
  d.s->mtp_live = 0;
  for (int32_t i = 0; i < d.r.max_tokens;) {
    if (d.stop.count(d.cur)) {
      d.stopped = true;
      break;
    }
    if (send_token(d, d.cur, d.lp) != Sent::ok) return;
    ++i;
    if (i < d.r.max_tokens) {
      const int32_t prev = d.cur;
      // The row before the step pairs with the token it runs.
      if (d.keep) facts_.model->mtp_follow_later(facts_.model->seq.d_R, prev, facts_.model->seq.pos - 1);
      d.cur = eng_.decode_step(prev);
      aside_token(d);
      d.s->live.push_back(prev);
      if (d.ckpt.count(prev) && rckpt_save(*facts_.model, d.s->live, d.keep))
        log_("%s ckpt: saved %zu tokens (after token %d, req %lld)\n", os::local_timestamp(), d.s->live.size(), prev,
            (long long)d.r.id);
      take_row(d);
    }
    log_perf(d);
    if (d.c.cancel.load()) break;
    if (sched_.hooks_on() && i < d.r.max_tokens) sched_.round_yield();
  }
}

// A drafting driver: the first token is delivered here, the driver commits
// the rest through the callback (which enforces the limit, the stop ids and
// cancelling). The slot's live ids are then the model's history.
void Server::decode_driver(Request& d) {
  const GenRoute route = d.route;
  GpuModel& m = *facts_.model;
  d.drafted = true;
  d.kind = route == GenRoute::spec || route == GenRoute::spec_sample       ? 1
                 : route == GenRoute::chain || (route == GenRoute::chain_sample && d.chain_mtp) ? 4
                                                                                                : 3;
  if (d.stop.count(d.cur)) {
    d.stopped = true;
    return;
  }
  if (send_token(d, d.cur, d.lp) != Sent::ok) return;
  // A first token that is a checkpoint id is run by a plain step, as one the
  // driver stops before.
  bool go = !d.ckpt.count(d.cur) || d.r.max_tokens < 2 || step_after_stop(d, d.cur);
  // Runs the driver again after each checkpoint id it stopped before.
  while (go && d.r.max_tokens > 1 && !d.c.cancel.load()) {
    d.pending = -1;
    run_driver(d);
    // The drivers' own check aside: a row the model ended on that is not
    // finite means the committed ids meant nothing.
    check_row(d);
    // The run's counts join the request's; the running ones start afresh for
    // the next run (progress adds the two).
    d.counts.add(m.seq.run_stats);
    m.seq.run_stats = DraftCounts{};
    if (d.pending < 0 || d.send_failed || d.c.cancel.load() || d.stopped || d.failed) break;
    if (!checkpoint_step(d)) break;
  }
  std::lock_guard<std::mutex> lk(sched_.table_mutex());
  d.s->live.assign(m.seq.history.begin(), m.seq.history.end());
}

// Each token a driver commits, in order; false stops the driver before it.
bool Server::commit_token(Request& d, int32_t tok, float lp) {
  if (d.sent >= d.r.max_tokens) return false;
  aside_token(d);
  if (d.stop.count(tok)) {
    d.stopped = true;
    return false;
  }
  if (d.ckpt.count(tok)) {
    d.pending = tok;
    d.pending_lp = lp;
    return false;
  }
  // Inside the round the request never waits for its client: a full queue
  // stops the driver before the token, delivered after the round like a
  // checkpoint id.
  const Sent st = send_token(d, tok, lp, true);
  if (st == Sent::full) {
    d.pending = tok;
    d.pending_lp = lp;
  }
  if (st != Sent::ok) return false;
  log_perf(d);
  return !d.c.cancel.load();
}

// One run of the route's driver (the seam of the drafting drivers: one entry
// per route).
void Server::run_driver(Request& d) {
  GpuModel& m = *facts_.model;
  const DriverTable& t = driver_table();
  // The greedy drivers of the head take the request's hand-off (a probe
  // handed to its first run; the switch its previous run left) and leave
  // their switch there; the pointer never outlives the run.
  struct Handoff {
    GpuModel& m;
    ~Handoff() { m.seq.head_handoff = nullptr; }
  } handoff{m};
  if (d.route == GenRoute::chain || d.route == GenRoute::spec) m.seq.head_handoff = &d.handoff;
  const TokenCallback greedy_cb = [&](int32_t tok) { return commit_token(d, tok, 0.0f); };
  const SampledCallback sampled_cb = [&](int32_t tok, float lp) { return commit_token(d, tok, lp); };
  // The tokens left after those sent (the first run's: all but the
  // prefill's; a run after a checkpoint id: fewer), so that no run computes
  // a step past the request's limit.
  const int n_gen = d.r.max_tokens - d.sent;
  switch (d.route) {
    case GenRoute::ngram: {
      // With lending armed, a verify pass stays within the lending rows:
      // a larger one would wait for a lender between taking the state
      // backup and restoring it, and the backup is shared by all slots.
      int cap = m.seq.drafter.max_len;
      if (m.conc_armed) cap = std::max(1, std::min(cap, m.conc_rmax - 1));
      t.ngram(m, d.cur, n_gen, cap, greedy_cb);
      break;
    }
    case GenRoute::spec:
      t.spec(m, d.cur, n_gen, d.gamma, greedy_cb);
      break;
    case GenRoute::chain:
      t.chain(m, d.cur, n_gen, d.gamma, greedy_cb);
      break;
    case GenRoute::spec_sample:
      t.spec_sample(m, d.cur, n_gen, d.gamma, d.smp, sampled_cb);
      break;
    case GenRoute::chain_sample:
      t.chain_sample(m, d.cur, n_gen, d.gamma, d.smp, d.chain_mtp, sampled_cb);
      break;
    default:
      break;
  }
}

// A driver stopped before a checkpoint id (or a token whose line found no
// room): the id is delivered and, short of the limit, run by a plain step,
// and the driver resumes after it.
bool Server::checkpoint_step(Request& d) {
  if (send_token(d, d.pending, d.pending_lp) != Sent::ok) return false;
  if (d.r.sample) ++d.smp.counts[d.pending];
  log_perf(d);
  // As in the plain loop, the request's last token is not run.
  if (d.sent >= d.r.max_tokens) return false;
  return step_after_stop(d, d.pending);
}

// The plain step that runs `tok`, delivered, after a driver stopped before
// it; at a checkpoint id the state after it is saved, at the position the
// plain loop saves it, so a conversation resumed there computes what mode 0's
// computes. False when the request ends here.
bool Server::step_after_stop(Request& d, int32_t tok) {
  GpuModel& m = *facts_.model;
  d.s->live.assign(m.seq.history.begin(), m.seq.history.end());
  // The plain step keeps the head level: the streams before it pair with the
  // token it runs.
  if (d.head || d.keep) m.mtp_ingest(m.seq.d_R, &tok, 1, m.seq.pos - 1);
  d.cur = eng_.decode_step(tok);
  aside_token(d);
  d.s->live.push_back(tok);
  if (d.ckpt.count(tok) && rckpt_save(m, d.s->live, d.head || d.keep))
    log_("%s ckpt: saved %zu tokens (after token %d, req %lld)\n", os::local_timestamp(), d.s->live.size(), tok,
        (long long)d.r.id);
  take_row(d);
  if (sched_.hooks_on()) sched_.round_yield();
  if (d.stop.count(d.cur)) {
    d.stopped = true;
    return false;
  }
  if (d.sent < d.r.max_tokens) return send_token(d, d.cur, d.lp) == Sent::ok;
  return false;
}

}  // namespace tolvex::serve

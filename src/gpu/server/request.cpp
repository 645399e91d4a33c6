// The road of one GEN request on its own thread: image checks, admission,
// binding, the prefix, the route, images, decoding options, the prompt's
// prefill, generation and the end of the request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "model/gpu_model.h"
#include "platform/timestamp.h"
#include "speculative/drafter.h"
#include "speculative/round_costs.h"
#include "server/drivers.h"
#include "server/image_identity.h"
#include "server/inpass.h"
#include "server/rckpt.h"
#include "server/serve.h"

namespace tolvex::serve {

using Clock = Request::Clock;

void Server::gen_one(Conn& c, GenReq r, std::vector<std::vector<float>> images, FrameHold frames) {
  // KVSYNC waits for requests in flight; every way out lowers the count.
  prefixes_.add_inflight();
  struct Inflight {
    PrefixStore& p;
    ~Inflight() { p.release_inflight(); }
  } inflight{prefixes_};
  Request d(c, std::move(r), std::move(images), std::move(frames));
  d.serial = ++req_serials_;
  try {
    if (!images_acceptable(d) || !mode_available(d)) return;
    std::optional<SlotLease> lease;
    if (!admit_request(d, lease)) return;
    try {
      if (!sched_.bind(d.slot, c.id, d.r.id)) {
        fail(d, nullptr);  // the scheduler logged why
        return;
      }
      run_admitted(d);
      return;
    } catch (const std::exception& e) {
      log_("%s serve: req %lld failed: %s\n", os::local_timestamp(), (long long)d.r.id, e.what());
    } catch (...) {
      log_("%s serve: req %lld failed: unknown exception\n", os::local_timestamp(), (long long)d.r.id);
    }
    reset_failed_slot(d);
    conn_finish(c, error_line(d.r));
    progress_idle();
  } catch (const std::exception& e) {
    // Nothing a request meets may end the process; the client hears of it,
    // the log says why.
    log_("%s serve: req %lld failed: %s\n", os::local_timestamp(), (long long)d.r.id, e.what());
    conn_finish(c, error_line(d.r));
    progress_idle();
  } catch (...) {
    log_("%s serve: req %lld failed: unknown exception\n", os::local_timestamp(), (long long)d.r.id);
    conn_finish(c, error_line(d.r));
    progress_idle();
  }
}

// The steps of an admitted request, in order.
void Server::run_admitted(Request& d) {
  resume_prefix(d);
  // The head's run flags belong to this request: they go with it (the slot
  // is bound again whenever the request holds the turn).
  struct RunFlags {
    GpuModel* m;
    ~RunFlags() {
      if (!m) return;
      m->seq.head_keeps = false;
      m->seq.stop_prefill = nullptr;
    }
  } flags{facts_.model};
  choose_generation_route(d);
  // A request handed the head's probe holds it until its generation ends,
  // whichever way (the turn is still held here, exceptions included): its
  // last driver run has kept its verdict by then, before the final line. A
  // request standing aside counts the tokens it served then.
  struct HeadHold {
    Server& s;
    Request& d;
    ~HeadHold() { s.head_released(d); }
  } hold{*this, d};
  if (!stage_positions_and_images(d)) return;
  set_decoding_options(d);
  prefill_prompt(d);
  if (!d.prompt_stopped) generate_tokens(d);
  head_released(d);
  finish_request(d);
}

// The end of the request's part in the head's switch (once; the turn is
// held): the probe it held is released, and a request that stood aside gives
// back the tokens it reserved and did not serve.
void Server::head_released(Request& d) {
  MachineCosts* k = d.head_record.get();
  GpuModel* m = facts_.model;
  if (m && facts_.mtp && !d.failed && !d.turn_counted) {
    m->seq.turns += 1;
    m->seq.turn_tokens += d.sent;
    d.turn_counted = true;
    keep_conversation_turns(*m);
  }
  if (k && d.holds_probe) head_probe_released(*k);
  if (k) head_aside_ends(*k, d.aside);
  d.holds_probe = false;
  d.aside = HeadAside{};
  d.head_record.reset();
}

// One token a request standing aside computed: it counts towards the head's
// next probe at once.
void Server::aside_token(Request& d) {
  if (d.aside.on && d.head_record) head_aside_step(*d.head_record, d.aside);
}

// Image checks, before any slot or model work.
bool Server::images_acceptable(Request& d) {
  const GenReq& r = d.r;
  const char* why = nullptr;
  if (r.vimg >= 1) {
    if (!facts_.vision || !facts_.model || !facts_.stage_images)
      why = "vision tower not loaded (start the engine with --vision-tower <sidecar.zrw>)";
    else if (size_t(r.vimg) != r.mrope.size() || d.images.size() != r.mrope.size())
      why = "VIMG frame count != MROPE grid count";
    else
      for (size_t i = 0; i < r.mrope.size() && !why; ++i) {
        const Grid& g = r.mrope[i];
        if (g.t != 1 || !frame_fits_grid(g.h, g.w, d.images[i].size()))
          why = "patches/grid size mismatch (or t != 1)";
      }
    if (why) log_("vision: req %lld rejected: %s\n", (long long)r.id, why);
    if (!why) why = frames_rejected(r.id, serve::frames_problem(d.images));
  } else if (r.mrope.empty()) {
    for (size_t i = 0; i < r.prompt.size() && !why; ++i)
      if (r.prompt[i] == facts_.image_token || r.prompt[i] == facts_.video_token) {
        why = "image placeholder id without MROPE/VIMG";
        log_("vision: req %lld rejected: image placeholder id %d at prompt pos %zu without MROPE/VIMG\n",
            (long long)r.id, r.prompt[i], i);
      }
  }
  // Every grid is checked before a position is formed from it.
  if (!why)
    why = frames_rejected(r.id, serve::request_grid_problem(r.prompt, r.mrope, facts_.image_token,
                                                            facts_.video_token, eng_.maxctx()));
  if (!why) return true;
  // The frames' bytes go back before the client hears of it: its next
  // request (or another client's) may count on them.
  d.frames.release();
  conn_finish(d.c, error_line(r));
  return false;
}

// Null when `problem` is empty, else the reason, after its log line.
const char* Server::frames_rejected(int64_t id, const std::string& problem) {
  if (problem.empty()) return nullptr;
  log_("vision: req %lld rejected: %s\n", (long long)id, problem.c_str());
  return "image frames or grids refused";
}

// Mode 1 without a draft head is refused before any slot is taken.
bool Server::mode_available(Request& d) {
  RouteInput ri;
  ri.mode = d.r.mode;
  ri.sample = d.r.sample;
  ri.mtp_loaded = facts_.mtp;
  ri.mtp_usable = facts_.mtp;
  if (choose_route(ri).route != GenRoute::error) return true;
  log_("%s serve: req %lld failed: decode mode 1 needs the draft head, which the model has not\n",
      os::local_timestamp(), (long long)d.r.id);
  conn_finish(d.c, error_line(d.r));
  return false;
}

// Waits in the admission queue; the lease then holds the slot and the turn.
bool Server::admit_request(Request& d, std::optional<SlotLease>& lease) {
  const Scheduler::Admission a = sched_.admit(d.c.cancel, d.r.prompt, d.r.max_tokens, d.r.id, on_admission_turn);
  if (a.kind == Scheduler::Admit::cancelled) {
    conn_finish(d.c, cancel_line(d.r.id));
    return false;
  }
  if (a.kind == Scheduler::Admit::no_room) {
    log_("%s serve: req %lld failed: KV pool cannot fit it alongside the running request(s)\n", os::local_timestamp(),
        (long long)d.r.id);
    conn_finish(d.c, error_line(d.r));
    return false;
  }
  lease.emplace(sched_, a.slot);
  d.slot = a.slot;
  d.s = &sched_.slot(a.slot);
  return true;
}

// An error line for a request that holds its slot, after a log line giving
// the reason.
void Server::fail(Request& d, const char* why) {
  if (why) log_("%s serve: req %lld failed: %s\n", os::local_timestamp(), (long long)d.r.id, why);
  d.failed = true;
  d.frames.release();
  conn_finish(d.c, error_line(d.r));
  progress_idle();
}

// The request failed with the turn held: its slot's state is undefined, so
// the slot starts over.
void Server::reset_failed_slot(Request& d) {
  try {
    eng_.bind_slot(d.slot);
    eng_.reset_state();
    eng_.clear_run_flags();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lk(sched_.table_mutex());
  d.s->live.clear();
  d.s->mtp_live = 0;
}

void Server::resume_prefix(Request& d) {
  PrefixQuery q;
  q.id = d.r.id;
  q.prompt = &d.r.prompt;
  q.mrope = &d.r.mrope;
  q.images = &d.images;
  q.image_token = facts_.image_token;
  q.video_token = facts_.video_token;
  q.vision_nocont = env_.find("TOLVEX_VISION_NOCONT") != nullptr;
  d.reused = prefixes_.resume(eng_, facts_.model, q, *d.s);
}

// A sampled request's sampler, as its first token finds it.
static Sampler sampler_of(const GenReq& r) {
  Sampler s;
  s.temp = r.temp;
  s.top_p = r.top_p;
  s.min_p = r.min_p;
  s.top_k = r.top_k;
  s.rng = r.seed;
  s.presence = r.presence;
  s.frequency = r.frequency;
  for (const BiasEntry& b : r.bias) s.bias.push_back({b.token, b.bias});
  return s;
}

// Whether a route drafts with the head.
static bool route_drafts_with_head(const RouteChoice& rc) {
  return rc.route == GenRoute::spec || rc.route == GenRoute::spec_sample || rc.route == GenRoute::chain ||
         (rc.route == GenRoute::chain_sample && rc.chain_mtp);
}

// The route: the mode table, then what this build and engine can run.
void Server::choose_generation_route(Request& d) {
  RouteInput ri;
  ri.mode = d.r.mode;
  ri.sample = d.r.sample;
  ri.mtp_loaded = facts_.mtp;
  GpuModel* m = facts_.model;
  // The head's rows are part of the slot's sequence: every turn either
  // drafts with the head or keeps the rows it computes, whatever its mode.
  // Where the head stands against the sequence: level (a fresh sequence, or
  // a conversation whose last turn drafted with it), or behind by the
  // positions a catch-up takes.
  const bool head_loaded = facts_.mtp && m;
  if (head_loaded) {
    m->seq.head_tracks = true;
    m->mtp_align();
  }
  const int64_t behind = head_loaded ? m->mtp_rows_behind() : -1;
  ri.mtp_usable = head_loaded;
  ri.nospec = env_.find("TOLVEX_NOSPEC") != nullptr;
  ri.nospec_sample = env_.find("TOLVEX_NOSPEC_SAMPLE") != nullptr;
  d.handoff = HeadHandoff{};
  d.holds_probe = false;
  d.aside = HeadAside{};
  d.keep = false;
  d.head_waits = false;
  if (m) d.head_record = m->spec.machine_costs;
  // A turn whose route would draft with a level head meets the head's part
  // (head_takes_turn): it may first bring the head level.
  if (head_loaded && route_drafts_with_head(choose_route(ri))) ri.mtp_usable = head_takes_turn(d, ri, behind);
  const RouteChoice rc = choose_route(ri);
  d.route = m ? effective_route(rc.route, driver_table()) : GenRoute::plain;
  d.chain_mtp = rc.chain_mtp;
  d.head = m && route_drafts_with_head(RouteChoice{d.route, rc.chain_mtp});
  if (m) {
    m->head_run_begins(d.head && !d.head_waits);
    d.keep = m->seq.head_keeps;
  }
  // The n-gram modes start from an empty table (the driver indexes the whole
  // history again).
  if (m && (d.r.mode == 3 || d.r.mode == 4)) {
    ngram_clear(m->seq.drafter);
  }
  d.s->mtp_live = 0;
}

// A turn that would draft with the head: whether it does (true), after
// bringing the head level where it is behind. A greedy chain turn meets the
// head's switch (choose_head_turn): while the head's drafts do not pay on
// this machine, a request the probe does not fall within is served without
// it, and its tokens count towards the probe, a conversation's turns as
// much as fresh prompts; the request that takes the probe holds it until it
// ends. Every other turn weighs only the catch-up. A turn served without
// the head keeps its rows; while the head's drafts do not pay it first
// spends the budget set aside on bringing the head nearer.
bool Server::head_takes_turn(Request& d, const RouteInput& ri, int64_t behind) {
  GpuModel& m = *facts_.model;
  MachineCosts* k = d.head_record.get();
  const bool switch_turn = ri.mode == 4 && !ri.sample && !ri.nospec && m.sw.run.spec_costs;
  if (ri.sample && m.sw.run.spec_costs) return sampled_head_takes_turn(d, behind);
  if (!switch_turn && behind == 0) return true;
  const CatchUpCost cost = head_catch_up_cost(m);
  HeadTurnInput in;
  in.record = k;
  in.switch_turn = switch_turn;
  in.n_gen = d.r.max_tokens - 1;
  in.behind = behind;
  in.cost = cost.of(behind);
  in.win_tokens = head_win_tokens(in.n_gen, m.seq.turns, m.seq.turn_tokens);
  HeadTurn t = choose_head_turn(in);
  if (t.score && head_scores(d)) {
    behind = m.mtp_rows_behind();
    if (head_switch_off(k)) {
      t.score = false;
      t.why = HeadWhy::scored;
    } else {
      // Drafting came on: the catch-up is weighed as for any turn while the
      // head's drafts pay.
      in.behind = behind;
      in.cost = cost.of(behind);
      t = choose_head_turn(in);
    }
  }
  if (!t.head) {
    head_stands_aside(d, t, behind);
    if (k && head_switch_off(k)) head_nears(d, cost, behind);
    return false;
  }
  if (t.probe) {
    d.handoff.probe = true;
    d.handoff.aside_mark = head_probe_taken(*k);
    d.holds_probe = true;
    log_("%s serve: req %lld: the head takes the probe (its drafts have not paid so far)\n", os::local_timestamp(),
         (long long)d.r.id);
  }
  if (!t.catch_up) return true;
  if (k && head_switch_off(k)) head_level_spend(*k, in.cost);
  // A catch-up a cancel stopped leaves the rest kept: the turn goes on
  // without the head.
  return head_catches_up(d, behind);
}

// A sampled turn that would draft with the head. Which rounds draft changes
// the draws, so every choice here follows the conversation's own switch
// (kept by its history) and the fixed table, never timing or the greedy
// runs' record: the same seeds give the same tokens whatever the load and
// the other clients. Until the switch has the head's drafts on (a fresh
// conversation starts from the table), the head keeps the turn's rows: the
// run's probe scores the head's guesses over them, or its first round
// catches up on them, and a turn with neither leaves them for a later one.
// With the drafts on, a catch-up is weighed against drafting over the
// conversation's coming turns at the switch's verdict.
bool Server::sampled_head_takes_turn(Request& d, int64_t behind) {
  GpuModel& m = *facts_.model;
  const MachineCosts record = sampled_switch_record(m, d.r.prompt);
  if (!record.head_kept || !record.head_switch.drafting) {
    d.head_waits = true;
    return true;
  }
  if (behind == 0) return true;
  HeadTurnInput in;
  in.record = &record;
  in.switch_turn = false;
  in.n_gen = d.r.max_tokens - 1;
  in.behind = behind;
  in.cost = head_catch_up_cost(m, false).of(behind);
  in.win_tokens = head_win_tokens(in.n_gen, m.seq.turns, m.seq.turn_tokens);
  const HeadTurn t = choose_head_turn(in);
  if (!t.head) {
    head_stands_aside(d, t, behind);
    return false;
  }
  return !t.catch_up || head_catches_up(d, behind);
}

// A turn standing aside while the head's drafts do not pay: the head takes
// as many of the positions it lacks as the budget covers, so that the next
// probe finds it level.
void Server::head_nears(Request& d, const CatchUpCost& cost, int64_t behind) {
  MachineCosts& k = *d.head_record;
  const int64_t rows = head_level_rows(k, cost, behind);
  if (rows <= 0 || (rows < cost.piece_rows && rows < behind)) return;
  head_level_spend(k, cost.of(rows));
  head_catches_up(d, rows);
}

// The turn the probe falls within, when the serving cannot afford bringing
// the head level: the head's guesses on the first rows it lacks stand for
// the probe's round (the rows are ingested, as a catch-up's first piece
// would be). False when nothing could be scored (positions without a row
// come first): the probe then waits for the budget.
bool Server::head_scores(Request& d) {
  GpuModel& m = *facts_.model;
  MachineCosts& k = *d.head_record;
  if (d.c.cancel.load()) return false;
  const auto t0 = Clock::now();
  const GpuModel::HeadScore s = m.mtp_score_kept(kScoredRows);
  if (s.scored <= 0) return false;
  d.caught_rows += s.ingested;
  d.caught_ms += ms_between(t0, Clock::now());
  const FixedRoundCosts fixed = fixed_round_costs(m);
  const bool on = head_scored_probe(k, m.sw.run.spec_costs_fixed ? &fixed : nullptr, s.scored, s.agreed);
  log_("%s serve: req %lld: the head takes the probe on %d of its %lld kept rows (%d of %d guesses were the "
       "model's tokens; drafting %s; %.1f ms)\n",
       os::local_timestamp(), (long long)d.r.id, int(s.ingested), (long long)(m.mtp_rows_behind() + s.ingested),
       int(s.agreed), int(s.scored), on ? "on" : "stays off", ms_between(t0, Clock::now()));
  return true;
}

// A turn served without the head: its tokens count towards the probe while
// the head's drafts do not pay (reserved until it has served them).
void Server::head_stands_aside(Request& d, const HeadTurn& t, int64_t behind) {
  MachineCosts* k = d.head_record.get();
  if (t.counts && k) d.aside = head_aside_begins(*k, d.r.max_tokens - 1);
  const bool off = t.counts;
  char why[200];
  switch (t.why) {
    case HeadWhy::not_due:
      std::snprintf(why, sizeof why, "next probe in %d plain steps", int(k ? head_probe_in(*k) : 0));
      break;
    case HeadWhy::pending:
      std::snprintf(why, sizeof why, "a probe's verdict is pending");
      break;
    case HeadWhy::scored:
      return;  // the probe's own line said why
    case HeadWhy::cannot_draft:
      std::snprintf(why, sizeof why, "the turn's limit leaves no drafting round");
      break;
    default:
      if (off)
        std::snprintf(why, sizeof why,
                      "the probe waits: catching up on %lld kept rows costs more than the serving has set aside",
                      (long long)behind);
      else
        std::snprintf(why, sizeof why,
                      "catching up on %lld kept rows costs more than drafting over the conversation wins",
                      (long long)behind);
      break;
  }
  log_("%s serve: req %lld: the head stands aside (%s%s)\n", os::local_timestamp(), (long long)d.r.id,
       off ? "its drafts have not paid; " : "", why);
}

// The head missed positions of the conversation (turns served without it,
// their rows kept; positions whose rows are gone): it ingests up to `rows` of
// them now, at its own cost (a share of its ingest of a prompt's rows,
// nothing of the model's), in pieces of the prefill's workspace with the
// turn offered to the others between pieces. A cancel or a client gone
// stops it between pieces: false (what is left stays, and the turn goes on
// without the head). Each piece's time (without the others' turns) is the
// head's measured cost of a catch-up.
bool Server::head_catches_up(Request& d, int64_t rows) {
  GpuModel& m = *facts_.model;
  const int64_t gone = std::min(m.mtp_rows_missing(), rows);
  log_("%s serve: req %lld: the head catches up on the conversation (its %lld kept rows ingested%s; nothing "
       "computed again)\n",
       os::local_timestamp(), (long long)d.r.id, (long long)rows,
       gone > 0 ? (", " + std::to_string(gone) + " of them from their tokens alone").c_str() : "");
  if (d.c.cancel.load()) return false;
  const int64_t behind0 = m.mtp_rows_behind();
  int64_t before = behind0;
  const auto t0 = Clock::now();
  auto t = t0;
  auto piece_timed = [&] {
    eng_.synchronize();
    const int64_t now_behind = m.mtp_rows_behind();
    if (d.head_record) head_piece_timed(*d.head_record, before - now_behind, ms_between(t, Clock::now()));
    before = now_behind;
  };
  m.mtp_take_kept([&] {
    piece_timed();
    if (behind0 - before >= rows) return true;
    if (sched_.hooks_on()) sched_.round_yield();
    t = Clock::now();
    return d.c.cancel.load();
  });
  piece_timed();
  const int64_t taken = behind0 - before;
  // The others' turn after the last piece too: the prompt's first piece
  // does not follow it at once.
  if (taken > 0 && !d.c.cancel.load() && sched_.hooks_on()) sched_.round_yield();
  d.caught_rows += taken;
  d.caught_ms += ms_between(t0, Clock::now());
  return m.mtp_rows_behind() == 0;
}

// M-RoPE positions and the images' embedding rows (image runs inside the
// reused prefix are not computed again); the frames are freed before the
// prefill.
bool Server::stage_positions_and_images(Request& d) {
  GpuModel* m = facts_.model;
  const GenReq& r = d.r;
  if (r.mrope.empty()) {
    if (m) {
      RopeDev rd = m->rope_dev();
      mrope_reset(m->rope, rd);
    }
  } else {
    std::vector<MropeGrid> eg;
    std::vector<MropeTriple> grids;
    for (const Grid& g : r.mrope) {
      eg.push_back({g.t, g.h, g.w});
      grids.push_back({g.t, g.h, g.w});
    }
    if (!eng_.build_mrope_positions(r.prompt, eg)) {
      log_("vision: req %lld rejected: grids do not cover the image token runs\n", (long long)r.id);
      fail(d, nullptr);
      return false;
    }
    if (!d.images.empty() && !facts_.stage_images(*m, r.prompt, grids, d.images, int(d.reused))) {
      fail(d, nullptr);  // the staging logged why
      return false;
    }
  }
  d.images.clear();
  d.images.shrink_to_fit();
  d.frames.release();
  return true;
}

void Server::set_decoding_options(Request& d) {
  const GenReq& r = d.r;
  d.stop.insert(r.stop.begin(), r.stop.end());
  // Decode checkpoints at the requested ids (never at a stop id).
  if (facts_.model && rckpt_enabled() && !ckpt_tokens_off_)
    for (int32_t x : r.ckpt)
      if (!d.stop.count(x)) d.ckpt.insert(x);
  if (r.sample) d.smp = sampler_of(r);
  d.gamma = draft_gamma(r.sample, env_.find("TOLVEX_SPEC_GAMMA"), env_.find("TOLVEX_SPEC_ADAPT"),
                        env_.find("TOLVEX_SPEC_ADAPT_GREEDY"));
  announce_gamma(d);
  d.t_start = Clock::now();
}

// The first request of each kind (greedy, sampling) says where its draft
// length comes from, whatever its mode.
void Server::announce_gamma(const Request& d) {
  if (env_.find("TOLVEX_SPEC_GAMMA")) return;
  std::atomic<bool>& said = d.r.sample ? gamma_said_sample_ : gamma_said_greedy_;
  if (said.exchange(true)) return;
  const char* kind = d.r.sample ? "采样" : "greedy";
  if (d.gamma == 0)
    std::fprintf(stderr, "[gamma] TOLVEX_SPEC_GAMMA 未设：%s 请求自适应 gamma（起点 %d）\n", kind, d.r.sample ? 3 : 4);
  else
    std::fprintf(stderr, "[gamma] TOLVEX_SPEC_GAMMA 未设：%s 请求默认 gamma=%d\n", kind, d.gamma);
}

// Prefill of the rest of the prompt in segments ending at the cut points
// (each end kept as a checkpoint and a snapshot capture), the last cut
// possibly taken inside the final pass; its last row gives the first token.
// While it runs with others waiting, it yields the turn between chunks.
void Server::prefill_prompt(Request& d) {
  GpuModel* m = facts_.model;
  const int64_t n = int64_t(d.r.prompt.size());
  if (m) {
    m->seq.prog_req = d.r.id;
    m->seq.req_serial = int64_t(d.serial);
    m->seq.prog_t0 = m->seq.prog_last =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    m->seq.prog_logged = 0;
  }
  eng_.set_prompt_progress(int32_t(n - d.reused));
  std::vector<int64_t> cuts;
  if (m && (rckpt_enabled() || prefixes_.snapshots_on())) cuts = prefixes_.cut_points(d.r, d.reused);
  // Phase timing (TOLVEX_PROF): the milliseconds since the previous mark,
  // after waiting for the device's queued work.
  auto mark = d.t_start;
  const std::function<void(const char*)> cutprof = [&](const char* label) {
    if (!prof_) return;
    eng_.synchronize();
    const auto now = Clock::now();
    log_("cutprof: %-12s %8.1f ms\n", label, ms_between(mark, now));
    mark = now;
  };
  cutprof("pre-cuts");
  // A route that drafts with the head keeps it level with the prompt; one
  // that keeps its rows keeps those of the prompt. A cancel stops the prompt
  // between its pieces.
  eng_.set_mtp_follow(d.head || d.keep);
  if (m) m->seq.stop_prefill = &d.c.cancel;
  // The last cut may be taken inside the final prefill instead of ending a
  // segment, so a long prompt keeps its full chunks.
  int64_t inpass_cut = 0;
  if (!cuts.empty() &&
      inpass_choice(m->sw, prefixes_.switches().cut_inpass, !d.r.mrope.empty(), m->cut_armed)) {
    inpass_cut = cuts.back();
    cuts.pop_back();
  }
  // A cancel come before the prompt's first piece (during the head's
  // catch-up) computes none of it.
  const bool before = d.c.cancel.load() && prefill_stopped(d, n);
  const int64_t at = before ? d.reused : prefill_segments(d, cuts, cutprof);
  if (!d.prompt_stopped) prefill_last(d, at, inpass_cut, cutprof);
  eng_.set_mtp_follow(false);
  eng_.set_prompt_progress(0);
  if (m) m->seq.stop_prefill = nullptr;
  if (d.prompt_stopped) {
    d.t_prefill_end = d.t_decode = Clock::now();
    return;
  }
  d.s->live = d.r.prompt;
  first_token(d, cutprof);
}

// Whether a cancel stopped the prefill short of `upto`: the slot then holds
// the prompt's ids up to where it stopped.
bool Server::prefill_stopped(Request& d, int64_t upto) {
  GpuModel* m = facts_.model;
  if (!m || m->seq.pos >= upto) return false;
  d.prompt_stopped = true;
  const int64_t at = std::clamp<int64_t>(m->seq.pos, 0, int64_t(d.r.prompt.size()));
  d.stopped_at = at;
  log_("%s serve: req %lld: prompt processing stopped after %lld of %zu tokens (cancelled)\n", os::local_timestamp(),
       (long long)d.r.id, (long long)at, d.r.prompt.size());
  std::lock_guard<std::mutex> lk(sched_.table_mutex());
  d.s->live.assign(d.r.prompt.begin(), d.r.prompt.begin() + at);
  return true;
}

// The head joins each prefill piece: the row before it (the reused prefix's
// last, a segment's last) is paired with the piece's first token.
void Server::head_joins(Request& d, int64_t from) {
  GpuModel* m = facts_.model;
  if ((d.head || d.keep) && from > 0) m->mtp_ingest(m->seq.d_R, d.r.prompt.data() + from, 1, int(from - 1));
}

// The segments before the final prefill; returns where the final one starts.
int64_t Server::prefill_segments(Request& d, const std::vector<int64_t>& cuts,
                                 const std::function<void(const char*)>& cutprof) {
  GpuModel* m = facts_.model;
  int64_t at = d.reused;
  for (int64_t cut : cuts) {
    head_joins(d, at);
    eng_.prefill(d.r.prompt.data() + at, int32_t(cut - at), int32_t(at), false, true);
    if (prefill_stopped(d, cut)) return cut;
    cutprof("seg-prefill");
    d.s->live.assign(d.r.prompt.begin(), d.r.prompt.begin() + cut);
    // Snapshot captures wait in host memory until the request ends; an early
    // end drops them.
    prefixes_.save_cut(*m, d.s->live, d.head || d.keep, d.caps, cutprof);
    if (sched_.hooks_on()) sched_.round_yield();
    cutprof("mtp+yield");
    at = cut;
  }
  return at;
}

void Server::prefill_last(Request& d, int64_t at, int64_t inpass_cut,
                          const std::function<void(const char*)>& cutprof) {
  GpuModel* m = facts_.model;
  const int64_t n = int64_t(d.r.prompt.size());
  head_joins(d, at);
  // Disarmed on every way out: the backup is shared by all slots.
  struct Disarm {
    GpuModel* m;
    bool on = false;
    ~Disarm() {
      if (on) inpass_disarm(*m);
    }
  } disarm{m};
  if (inpass_cut > 0) disarm.on = inpass_arm(*m, int32_t(inpass_cut));
  d.cur = eng_.prefill(d.r.prompt.data() + at, int32_t(n - at), int32_t(at), true, true);
  if (prefill_stopped(d, n)) return;
  cutprof("last-prefill");
  if (!disarm.on) return;
  const std::vector<int32_t> upto(d.r.prompt.begin(), d.r.prompt.begin() + inpass_cut);
  InpassCtx ctx;
  ctx.ids = &upto;
  ctx.store = prefixes_.store_for_captures();
  ctx.caps = &d.caps;
  if (inpass_finish(*m, d.head && !d.head_waits, ctx, d.r.id, nullptr) == InpassOutcome::kMissed)
    log_("%s cut: in-pass snapshot at %zu missed (req %lld)\n", os::local_timestamp(), size_t(inpass_cut),
        (long long)d.r.id);
  disarm.on = false;
  cutprof("cut-save");
}

// The prompt's last row: its token (drawn when sampling), then the
// post-prefill checkpoint that the next turn of a conversation resumes from.
void Server::first_token(Request& d, const std::function<void(const char*)>& cutprof) {
  take_row(d);
  if (d.r.sample) cutprof("sample");
  d.t_prefill_end = Clock::now();
  if (facts_.model) rckpt_save(*facts_.model, d.s->live, d.head || d.keep);
  d.t_decode = d.last_progress = Clock::now();
}

void Server::generate_tokens(Request& d) {
  if (d.route == GenRoute::plain)
    decode_plain(d);
  else
    decode_driver(d);
  // The head's drivers leave it level with the sequence for the next turn.
  if (d.head && !d.head_waits && !d.send_failed && !d.failed) d.s->mtp_live = 1;
}

// The final line, the summary lines, and with snapshots on the captures of
// the sequence the slot holds. A client that is gone or stopped reading gets
// no final line; the slot keeps what the model holds.
void Server::finish_request(Request& d) {
  if (d.failed) return;
  if (d.send_failed) {
    progress_idle();
    d.c.busy.store(false);
    os::shutdown_both(d.c.sock);
    return;
  }
  const double prompt_ms = ms_between(d.t_start, d.t_prefill_end) + d.caught_ms;
  const double decode_ms = ms_between(d.t_decode, Clock::now());
  const bool cancelled = d.c.cancel.load();
  const size_t n = d.r.prompt.size();
  std::string fin;
  if (cancelled) {
    fin = cancel_line(d.r.id);
  } else if (d.drafted && d.counts.rounds > 0) {
    DriverStats st;
    st.kind = d.kind;
    st.rounds = d.counts.rounds;
    st.accepted = d.counts.accepted;
    st.committed = d.counts.committed;
    st.proposed = d.counts.proposed;
    st.plain = d.counts.plain;
    st.reused = d.reused;
    fin = done_line_long(d.r.id, d.stopped, n, d.sent, prompt_ms, decode_ms, st);
  }
  else
    fin = done_line_short(d.r.id, d.stopped, n, d.sent, prompt_ms, decode_ms, d.reused);
  conn_finish(d.c, fin);
  log_summary(d, prompt_ms, decode_ms, cancelled);
  progress_idle();
  if (facts_.model) prefixes_.capture_end(*facts_.model, *d.s, d.caps);
}

void Server::log_summary(const Request& d, double prompt_ms, double decode_ms, bool cancelled) {
  const long long id = (long long)d.r.id;
  // The prompt's ids computed: those up to a stop when one cut it short.
  const int64_t upto = d.prompt_stopped ? d.stopped_at : int64_t(d.r.prompt.size());
  const size_t e = size_t(std::max<int64_t>(upto - d.reused, 0));
  char caught[96] = "";
  if (d.caught_rows > 0)
    std::snprintf(caught, sizeof caught, " | head catch-up = %.1f ms / %lld rows", d.caught_ms,
                  (long long)d.caught_rows);
  log_("%s req %lld | prompt eval = %.1f ms / %zu tokens (%.2f ms/token, %.1f tok/s)%s%s%s\n", os::local_timestamp(),
      id, prompt_ms, e, e ? prompt_ms / double(e) : 0.0, prompt_ms > 0 ? double(e) * 1000.0 / prompt_ms : 0.0,
      d.prompt_stopped ? " | stopped" : "", caught, d.reused > 0 ? " | cached" : "");
  const char* why = cancelled ? "cancel" : d.stopped ? "done" : "length";
  if (d.sent == 0)
    log_("%s req %lld | decode eval = no tokens | %s\n", os::local_timestamp(), id, why);
  else
    log_("%s req %lld | decode eval = %.1f ms / %d tokens (%.2f ms/token, %.1f tok/s) | %s\n", os::local_timestamp(),
        id, decode_ms, d.sent, decode_ms / d.sent, decode_ms > 0 ? d.sent * 1000.0 / decode_ms : 0.0, why);
  if (d.counts.scored > 0)
    log_("%s serve: req %lld: the head took %d probe%s on the rows it kept (%.1f of %d guesses accepted at the "
         "request's sampling; drafting %s; %.1f ms)\n",
         os::local_timestamp(), id, int(d.counts.scored), d.counts.scored > 1 ? "s" : "", d.counts.chance,
         int(d.counts.guesses), d.counts.scored_on ? "on" : "stays off", d.counts.scored_ms);
  if (d.drafted && d.counts.rounds > 0) {
    // The request's drafting rounds: acceptance over their drafts, mean len
    // the tokens a round committed; the plain steps taken instead of rounds
    // are a figure of their own.
    const DraftCounts& c = d.counts;
    const double pct = accept_percent(c.accepted, c.proposed);
    const char* drafter = d.kind == 1 ? "mtp" : d.kind == 4 ? "chain" : "ngram";
    log_("%s req %lld | draft acceptance = %.3f (%d accepted / %d proposed), mean len = %.2f, drafter %s, "
         "plain steps = %d\n",
        os::local_timestamp(), id, pct < 0 ? 0.0 : pct / 100.0, c.accepted, c.proposed,
        double(c.round_tokens()) / c.rounds, drafter, c.plain);
  }
}

}  // namespace tolvex::serve

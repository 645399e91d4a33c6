#include "server/scheduler.h"

#include <chrono>
#include <cstdio>

#include "platform/timestamp.h"
#include "server/slot_state.h"

namespace tolvex::serve {

namespace {

// The slot held by the calling request thread, -1 when none: the turn hooks,
// called from model code on that thread, read it.
thread_local int t_my_slot = -1;

}  // namespace

AdmitStep admit_step(const AdmitView& v) {
  if (v.cancelled) return AdmitStep::cancelled;
  if (v.at_head && v.free_slot >= 0) return AdmitStep::take_turn;
  return AdmitStep::wait;
}

bool may_lend(const LendView& v) { return v.others_waiting && !v.in_round; }

std::string closest_prefix_note(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& prompt, int chosen,
                                int64_t id) {
  const ServeSlot& c = slots[size_t(chosen)];
  if (!c.live.empty() && c.live.size() < prompt.size() && std::equal(c.live.begin(), c.live.end(), prompt.begin()))
    return {};
  int best = -1;
  size_t best_m = 0;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& s = slots[size_t(i)];
    if ((s.busy && i != chosen) || s.live.empty()) continue;
    size_t m = 0;
    while (m < s.live.size() && m < prompt.size() && s.live[m] == prompt[m]) ++m;
    if (best < 0 || m > best_m) {
      best = i;
      best_m = m;
    }
  }
  if (best < 0) return {};
  const ServeSlot& s = slots[size_t(best)];
  std::string why;
  if (best_m >= s.live.size() || best_m >= prompt.size()) {
    why = "prompt ends within the live tokens";
  } else {
    why = "first mismatch at " + std::to_string(best_m) + ": live";
    for (size_t k = best_m; k < s.live.size() && k < best_m + 4; ++k) why += " " + std::to_string(s.live[k]);
    why += " vs prompt";
    for (size_t k = best_m; k < prompt.size() && k < best_m + 4; ++k) why += " " + std::to_string(prompt[k]);
  }
  char head[256];
  std::snprintf(head, sizeof head, "%s req %lld: no live prefix; closest slot %d matches %zu of %zu live tokens (prompt %zu), ",
                os::local_timestamp(), (long long)id, best, best_m, s.live.size(), prompt.size());
  return head + why + "\n";
}


void Scheduler::init(int n, int32_t kv_reserve, std::function<bool()> in_round) {
  slots_.assign(size_t(std::max(n, 1)), ServeSlot{});
  kv_reserve_ = kv_reserve;
  in_round_ = std::move(in_round);
  if (n > 1) {
    SlotHooks h;
    h.pool_dry = [this] { return on_pool_dry(); };
    h.round = [this] { round_yield(); };
    h.waiting = [this] { return lend_allowed(); };
    h.lend = [this] { lend_yield(); };
    h.chunk = [this] { chunk_yield(); };
    eng_.set_slot_hooks(h);
    hooks_on_ = true;
  }
}

void Scheduler::shutdown() {
  // The hooks name this scheduler: they leave the engine with it.
  if (hooks_on_) eng_.set_slot_hooks(SlotHooks{});
  hooks_on_ = false;
}

Scheduler::Admission Scheduler::admit(const std::atomic<bool>& cancel, const std::vector<int32_t>& prompt,
                                      int32_t max_tokens, int64_t id, const std::function<void()>& at_turn) {
  std::unique_lock<std::mutex> lk(mu_);
  // The queue place and the GPU turn are given back on every way out,
  // exceptions included, unless the request is admitted (its slot then holds
  // the turn until it is released).
  QueuePlace place(lk, queue_, cv_, ++admit_counter_);
  TurnHold turn(turn_);
  int slot = -1;
  for (;;) {
    AdmitView v;
    v.cancelled = cancel.load();
    v.at_head = place.at_head();
    v.free_slot = v.at_head && !v.cancelled ? slot_choose(slots_, prompt) : -1;
    const AdmitStep step = admit_step(v);
    if (step == AdmitStep::cancelled) {
      place.leave();
      lk.unlock();
      turn.pass();
      return {Admit::cancelled, -1};
    }
    if (step == AdmitStep::wait) {
      if (turn.held()) {
        // The slot went to another request meanwhile: the turn goes back.
        lk.unlock();
        turn.pass();
        lk.lock();
        continue;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(50));
      continue;
    }
    if (!turn.held()) {
      // The turn is waited for without the table's lock.
      lk.unlock();
      turn.take();
      lk.lock();
      if (at_turn) at_turn();
      continue;  // cancel and the slot are looked at again with the turn held
    }
    slot = v.free_slot;
    break;
  }
  // The page budget of a shared pool: the request must fit beside the
  // running ones, or it would only push them out.
  if (slots_.size() >= 2 && eng_.pool_pages() > 0) {
    std::vector<int32_t> pages(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) pages[i] = eng_.slot_pages(int32_t(i));
    const PageBudget b = page_budget(slots_, pages, slot, prompt, max_tokens, kv_reserve_, eng_.maxctx(),
                                     eng_.pool_pages());
    if (!b.fits()) {
      log_("%s req %lld rejected at admission: needs %d pages (%zu prompt tokens + %d reserved decode), only %lld of "
          "%d pool pages available to it\n",
          os::local_timestamp(), (long long)id, b.needed, prompt.size(), b.reserve, (long long)b.available,
          eng_.pool_pages());
      place.leave();
      lk.unlock();
      turn.pass();
      return {Admit::no_room, -1};
    }
    slots_[size_t(slot)].reserved_pages = b.need_pages;
  }
  const std::string note = closest_prefix_note(slots_, prompt, slot, id);
  if (!note.empty()) log_("%s", note.c_str());
  // From here nothing throws: the slot is committed and holds the turn.
  place.leave();
  ServeSlot& s = slots_[size_t(slot)];
  s.busy = 1;
  s.aborted = 0;
  s.admit_seq = ++admit_stamp_;
  turn.hand_to_slot();
  return {Admit::admitted, slot};
}

bool Scheduler::bind(int slot, uint64_t conn, int64_t id) {
  // The pool-dry handler and the turn hooks read the thread's slot.
  t_my_slot = slot;
  eng_.bind_slot(slot);
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ServeSlot& s = slots_[size_t(slot)];
    aborted = s.aborted != 0;
    // One slot: a prefix is never carried across connections.
    if (slots_.size() == 1 && s.owner != conn) {
      s.live.clear();
      s.mtp_live = 0;
    }
    s.owner = conn;
    if (aborted) {
      s.live.clear();
      s.mtp_live = 0;
    }
  }
  if (aborted) {
    log_("%s serve: req %lld aborted: KV pool needed by an earlier request\n", os::local_timestamp(), (long long)id);
    return false;
  }
  if (slots_.size() > 1)
    log_("%s req %lld -> slot %d (%zu live tokens)\n", os::local_timestamp(), (long long)id, slot,
         slots_[size_t(slot)].live.size());
  return true;
}

void Scheduler::forget_owner(uint64_t conn) {
  std::lock_guard<std::mutex> lk(mu_);
  for (ServeSlot& s : slots_)
    if (s.owner == conn) s.owner = 0;
}

bool Scheduler::without_turn(const std::function<bool()>& wait) {
  const int me = t_my_slot;
  const bool give = hooks_on_ && me >= 0;
  if (give) turn_.pass();
  const bool ok = wait();
  if (give) {
    turn_.take();
    eng_.bind_slot(me);
    check_aborted();
  }
  return ok;
}

void Scheduler::check_aborted() {
  const int me = t_my_slot;
  if (me < 0) return;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    aborted = slots_[size_t(me)].aborted != 0;
  }
  if (aborted) throw KvOverflow("aborted: KV pool needed by an earlier request");
}

void Scheduler::round_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  if (turn_.waiting() >= 1) {
    turn_.pass();
    turn_.take();
    eng_.bind_slot(me);
  }
  check_aborted();
}

// Never inside a round: a borrower would bind another sequence while the
// round's state is still the turn holder's.
bool Scheduler::lend_allowed() {
  LendView v;
  v.others_waiting = turn_.others_waiting();
  v.in_round = in_round_ && in_round_();
  return may_lend(v);
}

void Scheduler::lend_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  g_gpu_lenders.fetch_add(1);
  turn_.pass();
  turn_.take();
  g_gpu_lenders.fetch_sub(1);
  eng_.bind_slot(me);
  check_aborted();
}

void Scheduler::chunk_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  turn_.pass();
  turn_.take();
  eng_.bind_slot(me);
  check_aborted();
}

// Called from model code on the thread that holds the turn, when the KV pool
// has no free page left and the checkpoint store had nothing to give back.
bool Scheduler::on_pool_dry() {
  const int me = t_my_slot;
  if (me < 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<int32_t> pages(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) pages[i] = eng_.slot_pages(int32_t(i));
  const PoolDryVictim v = pool_dry_victim(slots_, pages, me);
  if (v.kind == VictimKind::none) throw KvOverflow("KV pool exhausted: concurrent contexts exceed the shared pool");
  ServeSlot& vs = slots_[size_t(v.slot)];
  if (v.kind == VictimKind::idle)
    log_("%s [kvpage] pool dry: dropped idle slot %d (%zu tokens, %d pages)\n", os::local_timestamp(), v.slot,
        vs.live.size(), pages[size_t(v.slot)]);
  else
    log_("%s [kvpage] pool dry: aborting the later request on slot %d (%d pages) for slot %d\n",
        os::local_timestamp(), v.slot, pages[size_t(v.slot)], me);
  eng_.bind_slot(v.slot);
  eng_.reset_state();
  eng_.clear_run_flags();
  eng_.bind_slot(me);
  vs.live.clear();
  vs.mtp_live = 0;
  if (v.kind == VictimKind::later) vs.aborted = 1;
  return true;
}

void Scheduler::release(int slot) {
  t_my_slot = -1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ServeSlot& s = slots_[size_t(slot)];
    s.busy = 0;
    s.reserved_pages = 0;
    s.lru_stamp = ++lru_clock_;
  }
  cv_.notify_all();
  turn_.pass();
}

}  // namespace tolvex::serve

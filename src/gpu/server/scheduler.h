// The server's scheduler: the admission queue, the choice of a slot, the GPU
// turns and the lending decisions. Its choices are pure functions of plain
// state (tested as tables); the holders below give a queue place and a GPU
// turn back on every way out, exceptions included.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "server/server_log.h"
#include "server/slots.h"

namespace tolvex::serve {

// What the head of the admission queue does next, from plain state.
enum class AdmitStep { cancelled, wait, take_turn };
struct AdmitView {
  bool cancelled = false;  // the connection asked to stop
  bool at_head = false;    // the request's ticket heads the queue
  int free_slot = -1;      // slot_choose's answer for its prompt
};
AdmitStep admit_step(const AdmitView& v);

// Whether a long prefill may lend the device now. Never inside a round
// (draft, verify, accept, commit or roll back): the round's state is the
// sequence's until the round ends, and a borrower binds another sequence.
struct LendView {
  bool others_waiting = false;  // another request holds a ticket
  bool in_round = false;        // the turn holder is inside a speculative round
};
bool may_lend(const LendView& v);

// A request's place in the admission queue (guarded by the caller's lock).
// Unless admitted, the place is left on every way out, and the waiting
// requests are woken to look again.
class QueuePlace {
 public:
  QueuePlace(std::unique_lock<std::mutex>& lk, std::deque<uint64_t>& queue, std::condition_variable& cv,
             uint64_t ticket)
      : lk_(lk), queue_(queue), cv_(cv), ticket_(ticket) {
    queue_.push_back(ticket_);
  }
  ~QueuePlace() { leave(); }
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;

  bool at_head() const { return !queue_.empty() && queue_.front() == ticket_; }
  // Leaves the queue (the lock is taken when not held).
  void leave() {
    if (!queued_) return;
    if (!lk_.owns_lock()) lk_.lock();
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket_));
    queued_ = false;
    cv_.notify_all();
  }

 private:
  std::unique_lock<std::mutex>& lk_;
  std::deque<uint64_t>& queue_;
  std::condition_variable& cv_;
  uint64_t ticket_;
  bool queued_ = true;
};

// The GPU turn while a request is being admitted: passed on when the holder
// leaves without handing it to its slot (the slot's release passes it then).
class TurnHold {
 public:
  explicit TurnHold(TurnLock& t) : t_(t) {}
  ~TurnHold() { pass(); }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;

  void take() {
    t_.take();
    held_ = true;
  }
  void pass() {
    if (!held_) return;
    held_ = false;
    t_.pass();
  }
  // The admitted slot holds the turn from here on.
  void hand_to_slot() { held_ = false; }
  bool held() const { return held_; }

 private:
  TurnLock& t_;
  bool held_ = false;
};

// The closest live sequence to a prompt that no slot continues, for the log
// (empty when the chosen slot continues it or no slot holds anything).
std::string closest_prefix_note(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& prompt, int chosen,
                                int64_t id);

// The slot table, the admission queue and the GPU turn of one server. Only
// the thread that holds the turn touches the model; it binds its own slot
// whenever it gets the turn back.
class Scheduler {
 public:
  Scheduler(Engine& eng, ServerLog& log) : eng_(eng), log_(log) {}

  // The table of `n` slots; the turn-taking hooks go into the engine with
  // more than one (`in_round` says whether the turn holder is inside a
  // speculative round; empty: never).
  void init(int n, int32_t kv_reserve, std::function<bool()> in_round);
  // Takes the hooks out of the engine again.
  void shutdown();
  size_t slot_count() const { return slots_.size(); }
  bool hooks_on() const { return hooks_on_; }

  // The way a request leaves admission.
  enum class Admit { admitted, cancelled, no_room };
  struct Admission {
    Admit kind = Admit::cancelled;
    int slot = -1;
  };
  // Waits for the head of the queue, a slot and the GPU turn. Admitted: the
  // slot is busy and the calling thread holds the turn until `release`.
  // `at_turn` runs each time the turn was taken inside admission.
  Admission admit(const std::atomic<bool>& cancel, const std::vector<int32_t>& prompt, int32_t max_tokens,
                  int64_t id, const std::function<void()>& at_turn);
  // Binds the admitted slot for the calling thread and records its owner;
  // false (after its log line) when the request must give way: the slot was
  // aborted for an earlier one.
  bool bind(int slot, uint64_t conn, int64_t id);
  // Frees the calling thread's slot and passes the GPU turn on.
  void release(int slot);
  // The connection is gone: its slots lose their owner.
  void forget_owner(uint64_t conn);
  // The slot's record; its live ids are the request's while it holds it.
  ServeSlot& slot(int i) { return slots_[size_t(i)]; }
  std::mutex& table_mutex() { return mu_; }

  // The turn-taking hooks (run on the thread that holds the turn).
  void round_yield();
  bool lend_allowed();
  void lend_yield();
  void chunk_yield();
  void check_aborted();
  bool on_pool_dry();
  // Runs `wait` (which must not touch the model) with the turn given to the
  // others when any may take it; the slot is bound again afterwards.
  bool without_turn(const std::function<bool()>& wait);

 private:
  Engine& eng_;
  ServerLog& log_;
  std::mutex mu_;  // the table and the queue
  std::condition_variable cv_;
  std::vector<ServeSlot> slots_;
  std::deque<uint64_t> queue_;
  uint64_t admit_counter_ = 0, admit_stamp_ = 0, lru_clock_ = 0;
  TurnLock turn_;
  int32_t kv_reserve_ = 4096;
  bool hooks_on_ = false;
  std::function<bool()> in_round_;
};

// The slot and GPU turn of an admitted request, released on every way out.
class SlotLease {
 public:
  SlotLease(Scheduler& s, int slot) : s_(s), slot_(slot) {}
  ~SlotLease() { s_.release(slot_); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  int slot() const { return slot_; }

 private:
  Scheduler& s_;
  int slot_;
};

}  // namespace tolvex::serve

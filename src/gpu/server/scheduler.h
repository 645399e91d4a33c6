// The server's scheduler: the admission queue, the choice of a slot, the GPU
// turns and the lending decisions. Its choices are pure functions of plain
// state (tested as tables); the holders below give a queue place and a GPU
// turn back on every way out, exceptions included.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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

}  // namespace tolvex::serve

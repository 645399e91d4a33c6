// The server's sequence slots and the GPU turn: the slot table entries, the
// choice of a slot for a prompt (a pure function of the table), and the
// first-in, first-out ticket lock that lets one request at a time drive the
// model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvex::serve {

struct ServeSlot {
  uint8_t busy = 0;
  uint8_t aborted = 0;
  uint8_t mtp_live = 0;
  std::vector<int32_t> live;  // ids whose state the slot holds
  uint64_t admit_seq = 0;
  uint64_t lru_stamp = 0;
  uint64_t owner = 0;         // connection id, 0 for none
  int32_t reserved_pages = 0;
};

// A free slot for the prompt, or -1: the longest live proper prefix of the
// prompt first, then the first empty slot, then the least recently used
// unowned slot, then the least recently used slot.
int slot_choose(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& prompt);

// Tickets served in the order they were drawn.
class TurnLock {
 public:
  // Draws a ticket and waits until it is served.
  uint64_t take();
  // Passes the turn to the next ticket.
  void pass();
  // Whether a ticket other than the one being served is waiting.
  bool others_waiting();
  // Tickets drawn and not yet served, the one being served not counted.
  uint64_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

}  // namespace tolvex::serve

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

// Whom a dry KV pool takes pages from, on behalf of the slot `me` (its
// request holds the turn). `pages[i]` is slot i's page count.
enum class VictimKind { none, idle, later };
struct PoolDryVictim {
  VictimKind kind = VictimKind::none;
  int slot = -1;
};
// An idle slot holding pages, least recently used first; else the latest
// admitted running request (not aborted, admitted after `me`) holding pages;
// else none. Ties go to the lowest index.
PoolDryVictim pool_dry_victim(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& pages, int me);

// The pages a request needs at admission on slot `slot` when the pool is
// shared: its prompt plus the decode reserve (bounded by the context), or
// what the slot already holds when its live ids are reused, whichever is
// larger. `need_pages` is the count without the held pages (the slot's
// reservation); `available` what the other running requests leave.
struct PageBudget {
  int32_t need_pages = 0;
  int32_t needed = 0;
  int64_t available = 0;
  int32_t reserve = 0;
  bool fits() const { return available >= needed; }
};
PageBudget page_budget(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& pages, int slot,
                       const std::vector<int32_t>& prompt, int32_t max_tokens, int32_t kv_reserve, int32_t maxctx,
                       int32_t pool_pages);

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

#include "server/slots.h"

#include <algorithm>

namespace tolvex::serve {

int slot_choose(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& prompt) {
  int first_empty = -1, prefix = -1, lru = -1, lru_unowned = -1;
  size_t best_len = 0;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& s = slots[size_t(i)];
    if (s.busy) continue;
    if (s.live.empty()) {
      if (first_empty < 0) first_empty = i;
      continue;
    }
    if (s.live.size() < prompt.size() && s.live.size() > best_len &&
        std::equal(s.live.begin(), s.live.end(), prompt.begin())) {
      prefix = i;
      best_len = s.live.size();
    }
    if (lru < 0 || s.lru_stamp < slots[size_t(lru)].lru_stamp) lru = i;
    if (s.owner == 0 && (lru_unowned < 0 || s.lru_stamp < slots[size_t(lru_unowned)].lru_stamp)) lru_unowned = i;
  }
  if (prefix >= 0) return prefix;
  if (first_empty >= 0) return first_empty;
  if (lru_unowned >= 0) return lru_unowned;
  return lru;
}

uint64_t TurnLock::take() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t t = next_ticket_++;
  cv_.wait(lk, [&] { return now_serving_ == t; });
  return t;
}

void TurnLock::pass() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++now_serving_;
  }
  cv_.notify_all();
}

bool TurnLock::others_waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return next_ticket_ > now_serving_ + 1;
}

uint64_t TurnLock::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return next_ticket_ > now_serving_ ? next_ticket_ - now_serving_ - 1 : 0;
}

}  // namespace tolvex::serve

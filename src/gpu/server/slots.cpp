/*
 * Picks the slot a request runs in, works out whether its pages fit the pool, names a victim when
 * the pool is dry, and hands out turns in ticket order. The slot functions only read the table and
 * take no lock, so it must not change during a call. Each take() needs exactly one pass(), or
 * later tickets wait forever.
 */
#include "server/slots.h"

#include <algorithm>

namespace tolvex::serve {

// Gives -1 when every slot is busy.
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
    // Strictly shorter, so at least one prompt token is left to run; the size test also keeps
    // std::equal inside the prompt.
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

PoolDryVictim pool_dry_victim(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& pages, int me) {
  PoolDryVictim v;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& s = slots[size_t(i)];
    if (i == me || s.busy || pages[size_t(i)] <= 0) continue;
    if (v.slot < 0 || s.lru_stamp < slots[size_t(v.slot)].lru_stamp) v = {VictimKind::idle, i};
  }
  if (v.slot >= 0) return v;
  const uint64_t mine = me >= 0 && me < int(slots.size()) ? slots[size_t(me)].admit_seq : 0;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& s = slots[size_t(i)];
    // Only requests admitted after this one qualify, so two requests can never pick each other.
    if (i == me || !s.busy || s.aborted || s.admit_seq <= mine || pages[size_t(i)] <= 0) continue;
    if (v.slot < 0 || s.admit_seq > slots[size_t(v.slot)].admit_seq) v = {VictimKind::later, i};
  }
  return v;
}

PageBudget page_budget(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& pages, int slot,
                       const std::vector<int32_t>& prompt, int32_t max_tokens, int32_t kv_reserve, int32_t maxctx,
                       int32_t pool_pages) {
  PageBudget b;
  const int64_t n = int64_t(prompt.size());
  b.reserve = std::max<int32_t>(0, std::min(max_tokens, kv_reserve));
  // A prompt of 1000 with a reserve of 500 and maxctx 8192 needs 1500 tokens, rounded up to 6
  // pages of 256.
  const int64_t need_tokens = std::min<int64_t>(maxctx, std::min<int64_t>(n, maxctx) + b.reserve);
  b.need_pages = int32_t((need_tokens + 255) / 256);
  const ServeSlot& s = slots[size_t(slot)];
  const bool reuse = !s.live.empty() && int64_t(s.live.size()) < n &&
                     std::equal(s.live.begin(), s.live.end(), prompt.begin());
  b.needed = reuse ? std::max(b.need_pages, pages[size_t(slot)]) : b.need_pages;
  int64_t avail = pool_pages;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& o = slots[size_t(i)];
    if (i == slot || !o.busy || o.aborted) continue;
    // The larger count covers pages promised but not yet taken; idle slots' pages stay counted as
    // available.
    avail -= std::max(pages[size_t(i)], o.reserved_pages);
  }
  b.available = avail;
  return b;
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
  // Each waiter checks its own ticket, so waking just one could miss the next in line.
  cv_.notify_all();
}

bool TurnLock::others_waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return next_ticket_ > now_serving_ + 1;
}

uint64_t TurnLock::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  // With next 8 and serving 5, tickets 6 and 7 wait; the test stops unsigned wrap-around when
  // nobody holds the turn.
  return next_ticket_ > now_serving_ ? next_ticket_ - now_serving_ - 1 : 0;
}

}  // namespace tolvex::serve

/*
 * Guesses a sequence's next ids from its own earlier ids, through a table that maps a hashed run
 * to the id that followed it. Indexing resumes where it last stopped, proposing only reads the
 * table, and clearing undoes the recorded writes. History must be indexed before a proposal can
 * draw on it.
 */
#include "speculative/drafter.h"

#include <algorithm>

namespace tolvex {

uint64_t ngram_key(const int64_t* ids, int n) {
  uint64_t h = 0;
  for (int i = 0; i < n; ++i) h = h * 0x5851F42D4C957F2DULL + static_cast<uint64_t>(static_cast<uint32_t>(ids[i]));
  return h;
}

void ngram_index_history(NgramDrafter& d, const std::vector<int64_t>& history) {
  const int64_t S = static_cast<int64_t>(history.size());
  const int n = d.match_len;
  // With match_len 3 and five ids, L is 2: starts 0 and 1 store history[3] and history[4].
  if (S <= n || d.table.empty()) return;
  const int64_t L = S - n;
  // Past an eighth of the table the clear resets all of it: the list stops.
  const size_t list_max = d.table.size() / 8;
  for (int64_t i = std::max<int64_t>(d.indexed, 0); i < L; ++i) {
    const int32_t e = ngram_entry(ngram_key(history.data() + i, n));
    d.table[size_t(e)] = static_cast<int32_t>(history[i + n]);
    // The list can reach list_max + 1 entries, one more than ngram_clear accepts as a complete
    // record, so an overflow leads to the full reset.
    if (d.written.size() <= list_max) d.written.push_back(e);
  }
  d.indexed = L;
}

std::vector<int32_t> ngram_propose(const NgramDrafter& d, const std::vector<int64_t>& history, int32_t last,
                                   int budget) {
  std::vector<int32_t> draft;
  const int64_t S = static_cast<int64_t>(history.size());
  const int n = d.match_len;
  if (S + 1 < n || d.table.empty()) return draft;
  const int limit = std::min(d.max_len, budget);
  if (limit <= 0) return draft;
  std::vector<int64_t> window(history.end() - (n - 1), history.end());
  window.push_back(last);
  for (int i = 0; i < limit; ++i) {
    const int32_t e = d.table[ngram_entry(ngram_key(window.data(), n))];
    // With min_len 3, a miss at i = 2 drops both ids found, while a miss at i = 3 keeps all three.
    if (e == -1) {
      if (i < d.min_len) draft.clear();
      break;
    }
    draft.push_back(e);
    window.erase(window.begin());
    window.push_back(e);
  }
  return draft;
}

void ngram_clear(NgramDrafter& d) {
  if (d.written.size() <= d.table.size() / 8) {
    for (int32_t e : d.written) d.table[size_t(e)] = -1;
  } else {
    std::fill(d.table.begin(), d.table.end(), -1);
  }
  d.written.clear();
  d.indexed = 0;
}

int ngram_gate_value(const os::EnvSource& env) {
  const char* v = env.find("TOLVEX_NGRAM_GATE");
  return v ? os::parse_int(v) : 1;
}

int ngram_gate() {
  static const int g = ngram_gate_value(os::process_env());
  return g;
}

}  // namespace tolvex

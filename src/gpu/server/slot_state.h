// What the model core needs of the server's sequence slots: the exception its
// hooks raise, the lender counter, and the per-slot saved state (filled by the
// server's slot set-up; the model starts with none).
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvex {

// Raised through model code when the shared KV pool cannot serve a request.
class KvOverflow : public std::runtime_error {
 public:
  explicit KvOverflow(const std::string& what) : std::runtime_error(what) {}
};

// Sequences that lent the GPU from inside a long prefill and wait for it back.
inline std::atomic<int> g_gpu_lenders{0};

// One extra slot's saved live state. Its host arrays go with it.
struct SlotState {
  std::vector<int64_t> history;
};

}  // namespace tolvex

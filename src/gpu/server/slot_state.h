// What the server adds to the model's sequence slots: the lender counter. A
// slot's saved state is the model's sequence record (`SlotState`, model/seq_state.h)
// and the exception its hooks raise is `KvOverflow` (model/kv_pages.h).
#pragma once

#include <atomic>

#include "model/kv_pages.h"
#include "model/seq_state.h"

namespace tolvex {

// Sequences that lent the GPU from inside a long prefill and wait for it back.
inline std::atomic<int> g_gpu_lenders{0};

}  // namespace tolvex

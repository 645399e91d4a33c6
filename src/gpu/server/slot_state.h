// What the server builds its sequence slots on: a slot's saved state is the
// model's sequence record (`SlotState`, model/seq_state.h), the exception its
// hooks raise is `KvOverflow` (model/kv_pages.h), and the lender counter
// `g_gpu_lenders` lives with the sequence record, since the prefill driver
// reads it.
#pragma once

#include "model/kv_pages.h"
#include "model/seq_state.h"

namespace tolvex {

}  // namespace tolvex

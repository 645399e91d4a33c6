#include "model/seq_state.h"

namespace tolvex {

NgramDrafter::NgramDrafter(const os::EnvSource& env)
    : match_len(os::env_int_limited("TOLVEX_NGRAM_MATCH", 8, 5, 4, 64, env)),
      min_len(os::env_int_limited("TOLVEX_NGRAM_MIN", 8, 2, 1, 64, env)),
      max_len(os::env_int_limited("TOLVEX_NGRAM_MAX", 64, 2, 1, 64, env)),
      table(kNgramTableEntries, -1) {}

}  // namespace tolvex

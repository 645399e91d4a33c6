/*
 * Copies the n-gram lengths as given, without clamping, and fills the table with -1.
 */
#include "model/seq_state.h"

namespace tolvex {

NgramDrafter::NgramDrafter(const RunSwitches& run)
    : match_len(run.ngram_match),
      min_len(run.ngram_min),
      max_len(run.ngram_max),
      table(kNgramTableEntries, -1) {}

}  // namespace tolvex

// The speculative drivers' view of the n-gram drafter and the verify graphs.
// Both are records of the model (the drafter is part of each sequence's state);
// the drivers that use them live beside this header.
//
// The n-gram drafter remembers, for every run of `match_len` consecutive ids
// of the sequence's history, the id that followed it, in one flat table of
// 2^22 entries selected by the run's key (no keys are stored: a later write
// to an entry replaces the earlier one, collisions included). A draft is a
// chain of look-ups starting from the last match_len - 1 history ids and the
// pending token.
#pragma once

#include <cstdint>
#include <vector>

#include "model/graph_sets.h"
#include "model/seq_state.h"
#include "platform/env.h"

namespace tolvex {

// Key of a run of ids: h = h * 0x5851F42D4C957F2D + (low 32 bits of id),
// wrapping, from 0.
uint64_t ngram_key(const int64_t* ids, int n);
inline int32_t ngram_entry(uint64_t key) { return static_cast<int32_t>(key & (kNgramTableEntries - 1)); }

// Enters the history's start positions from `indexed` up to S - match_len - 1
// (each key maps to the id that follows its run), then sets `indexed` to
// S - match_len. A history not longer than match_len changes nothing.
void ngram_index_history(NgramDrafter& d, const std::vector<int64_t>& history);

// The draft continuing the history followed by `last`: at most
// min(max_len, budget) ids. A chain that meets an empty entry before
// min_len ids yields nothing; one cut by the limit is kept whatever its length.
std::vector<int32_t> ngram_propose(const NgramDrafter& d, const std::vector<int64_t>& history, int32_t last,
                                   int budget);

// Every entry empty and nothing indexed.
void ngram_clear(NgramDrafter& d);

// TOLVEX_NGRAM_GATE: leading integer, 1 when unset (non-zero = the chain
// drivers' acceptance gate on). ngram_gate() reads the process's value once.
int ngram_gate_value(const os::EnvSource& env);
int ngram_gate();

}  // namespace tolvex

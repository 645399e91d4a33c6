// What every stage of the benchmark checks before it reports a figure: the
// engine's kernel-fault record and that its results are finite numbers. A
// kernel that meets an index outside its table skips that work item and the
// run goes on, so without these checks a faulty computation would be timed
// and reported like a sound one. Each check raises std::runtime_error naming
// the stage; the driver turns it into "Benchmark aborted: ..." and status 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tolvex {

// Forgets a fault recorded before the run (it is not this run's).
void clear_stage_faults();

// The fault record (taken, so the next stage starts clean).
void check_no_fault(const std::string& stage);

// The fault record, then the logits of the last row the engine ran: each must
// be a finite number.
void check_stage(Engine& eng, const std::string& stage);

// A measured figure (a rate, an acceptance) must be finite.
void check_finite(double value, const std::string& what);

// Generated ids must lie in the model's vocabulary.
void check_ids(const std::vector<int32_t>& ids, int32_t vocab, const std::string& stage);

}  // namespace tolvex

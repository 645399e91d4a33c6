// The whole run of the `tolvex-bench` program: its command line, the
// settings, the engine profile and weight set, the load stage, the warm-up,
// the prefill and decode benchmarks, the summary and the exit status. The
// program's entry point only builds the real `ModelBackend` and calls
// `bench_main`.
//
// Exit status: 0 with no argument (one line on standard error says how to
// run it; nothing is read) and after a run whose decode benchmark ran; 1 when
// the decode benchmark was skipped or the run failed ("Benchmark aborted:
// ..." on standard error), a kernel fault or a non-finite result in any stage
// included; 2 for any other command line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bench_main/bench_env.h"
#include "core/hparams.h"
#include "engine/engine.h"

namespace tolvex {

struct BenchIo {
  FILE* out = stdout;
  FILE* err = stderr;
  // The record the rotary settings and the vocabulary size go into; null:
  // the process-wide hparams().
  ModelHparams* hparams = nullptr;
};

// The load stage: base file, overlays (each refused one reported and
// skipped), the "Loading ... weights" line, the dense check, the vocabulary
// size, then the engine for `maxctx` positions with PLE on.
Engine& load_model(ModelBackend& backend, const WeightSet& ws, int32_t maxctx, ModelHparams& hp, const BenchIo& io);

int bench_main(int argc, char** argv, ModelBackend& backend, const BenchIo& io = {});

}  // namespace tolvex

// The whole run of the `tolvex` program: start-up order, choice of the mode,
// the offline start-up around the loading steps, the modes and the exit
// status. The program's entry point only builds the real `ModelBackend` and
// calls `tolvex_main`.
//
// Start-up: network start, usage (fewer than two arguments), rotary
// variables, GGUF base announcement, options and their checks; then the mode,
// first match wins: vision test, M-RoPE test (--mrope-test >= 0), server,
// the offline modes (KL divergence, perplexity, generation). Modes this build
// does not have yet are refused plainly with status 2 once chosen.
//
// Errors raised by the loading services (std::exception) end the run with
// "tolvex: <what>" on standard error and status 1, after the engine and the
// store are released; a container error names its file.
//
// At the end of every run: a kernel fault recorded during it, or standard
// output that could not be written, turns status 0 into 1.
#pragma once

#include <cstdio>
#include <functional>

#include "cli/options.h"
#include "core/hparams.h"
#include "engine/engine.h"
#include "platform/env.h"

namespace tolvex {

struct ProgramContext {
  FILE* out = stdout;
  FILE* err = stderr;
  // Where the switches are read; null: the process environment.
  const os::EnvSource* env = nullptr;
  // The record the rotary settings and the vocabulary size go into; null:
  // the process-wide hparams().
  ModelHparams* hparams = nullptr;
  // Reads --tokens-file files; null: read_id_file.
  IdFileReader read_ids;
};

int tolvex_main(int argc, char** argv, ModelBackend& backend, const ProgramContext& ctx = {});

}  // namespace tolvex

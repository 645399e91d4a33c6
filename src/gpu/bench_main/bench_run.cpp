/*
 * Runs the whole benchmark from command line to exit code. bench_main checks the arguments and
 * turns exceptions into an abort line, while run does the work in a fixed order: settings,
 * environment, weight files, model load, warm-up, prefill, decode, summary. The environment and
 * the hyperparameters must be complete before load_model builds the engine. One BenchReport is
 * passed through both stages and printed at the end.
 */
#include "bench_main/bench_run.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_main/bench_check.h"
#include "bench_main/bench_decode.h"
#include "bench_main/bench_prefill.h"
#include "bench_main/bench_report.h"
#include "bench_main/service_conf.h"
#include "core/rope_env.h"
#include "core/switches.h"
#include "weights/container.h"

namespace tolvex {

// The base file is opened first and the overlays follow in the order of `ws.extra`. An overlay the
// backend refuses with a reason is reported and skipped, and the load goes on without it.
Engine& load_model(ModelBackend& backend, const WeightSet& ws, int32_t maxctx, ModelHparams& hp, const BenchIo& io) {
  backend.open_base(ws.model.string(), read_gguf_load_options());
  for (const auto& path : ws.extra)
    if (const char* reason = backend.add_overlay(path.string()))
      std::fprintf(io.err, "overlay %s: %s, skipped\n", path.string().c_str(), reason);
  std::fprintf(io.out, "Loading %s weights...\n", ws.format == "zrw" ? "ZRW" : "GGUF");
  std::fflush(io.out);
  backend.check_dense();
  // The vocabulary size comes from the loaded weights and has to be in `hp` before the engine is
  // built.
  hp.vocab = backend.vocab_rows();
  return backend.build_engine(maxctx, true);
}

namespace {

// One full prefill chunk of id 0, untimed, then a clean sequence; the drivers
// stay quiet from here on (the program prints its own lines).
void warm_up(Engine& eng, const WeightSet& ws, const BenchIo& io) {
  // The clamp turns a negative batch size into an empty vector instead of a huge allocation.
  // Nothing is prefilled then, and check_no_fault replaces check_stage below.
  const std::vector<int32_t> warm(size_t(std::max(eng.maxbatch(), 0)), 0);
  eng.set_mtp_follow(false);
  eng.set_quiet(true);
  if (!warm.empty()) eng.prefill(warm.data(), int32_t(warm.size()), 0, true, true);
  eng.synchronize();
  if (!warm.empty()) check_stage(eng, "the warm-up");
  else check_no_fault("the warm-up");
  eng.reset_state();
  std::fprintf(io.out, "Model load: PASS (%s)\n", ws.model.string().c_str());
}

int run(char* argv0, ModelBackend& backend, const BenchIo& io) {
  clear_stage_faults();
  const ServiceConf conf = load_service_conf(find_service_conf(argv0));
  check_settings(conf, io.err);
  apply_engine_profile(conf);
  // A numeric engine switch holding other text would read as 0 and quietly
  // change what is measured (the profile above sets only well-formed ones).
  std::string bad_switch = check_switch_numbers();
  if (!bad_switch.empty()) {
    // The message may end in a newline, and the abort line in bench_main adds its own.
    if (bad_switch.back() == '\n') bad_switch.pop_back();
    throw std::runtime_error(bad_switch);
  }
  // Besides choosing files, this writes the TOLVEX_GGUF variables for a GGUF start, so it has to
  // come before load_model.
  const WeightSet ws = choose_weight_set(conf, io.err);
  ModelHparams& hp = io.hparams ? *io.hparams : hparams();
  std::string why;
  // The ROPE settings arrive by way of the environment: apply_engine_profile has written them
  // there, and this call reads them into `hp.rope`. Moving it above the profile would miss the
  // values of service.conf.
  if (!rope_scaling_from_env(hp.rope, why)) throw std::runtime_error("invalid RoPE configuration: " + why);
  const int32_t maxctx = conf_int(conf, "MAX_CONTEXT", 262144);
  if (maxctx == 0) throw std::runtime_error("MAX_CONTEXT must be positive");

  Engine& eng = load_model(backend, ws, maxctx, hp, io);
  warm_up(eng, ws, io);

  BenchReport report;
  report.format = ws.format;
  report.model = ws.model.string();
  report.max_context = maxctx;
  std::fprintf(io.out, "\nPrefill benchmark\n");
  std::fflush(io.out);
  run_prefill_bench(conf, eng, maxctx, report, io.out);
  const bool decode_ran = run_decode_bench(conf, eng, maxctx, report, io.out, io.err);
  std::fputs(summary_text(report).c_str(), io.out);
  if (decode_ran) std::fprintf(io.out, "\nBenchmark complete: PASS\n");
  std::fflush(io.out);
  // Closes the backend on the normal path; when something above throws, the inner handler in
  // bench_main does it.
  backend.close();
  // A skipped decode stage gives exit code 1 although the summary is printed, so a script can tell
  // a partial run from a complete one.
  return decode_ran ? 0 : 1;
}

}  // namespace

// Exit codes: 0 for a complete run or a call without arguments, 1 for an aborted or partial run, 2
// for wrong arguments.
int bench_main(int argc, char** argv, ModelBackend& backend, const BenchIo& io) {
  if (argc == 1) {
    std::fprintf(io.err, "Usage: %s run (starts the benchmark configured in service.conf)\n", argv[0]);
    return 0;
  }
  if (argc != 2 || (std::string(argv[1]) != "run" && std::string(argv[1]) != "--run")) {
    // argc can be 0, and argv[0] is then null, hence the fixed name.
    std::fprintf(io.err, "Usage: %s run\n", argc > 0 ? argv[0] : "tolvex-bench");
    std::fprintf(io.err, "No arguments exits immediately; run starts the configured benchmark.\n");
    return 2;
  }
  try {
    // The inner try only closes the backend and passes the exception on; the outer handlers choose
    // the message.
    try {
      return run(argv[0], backend, io);
    } catch (...) {
      // The engine goes before its store, both before the abort line.
      backend.close();
      throw;
    }
  } catch (const std::bad_alloc&) {
    // `out` may be buffered; flushing it first keeps the results printed so far ahead of the abort
    // line when both streams go to one place.
    std::fflush(io.out);
    std::fprintf(io.err, "Benchmark aborted: host memory allocation failed.\n");
    return 1;
  } catch (const std::exception& e) {
    std::fflush(io.out);
    // A weight file's error names the file, as the engine program's does.
    std::fprintf(io.err, "Benchmark aborted: %s\n", load_error_text(e).c_str());
    return 1;
  }
}

}  // namespace tolvex

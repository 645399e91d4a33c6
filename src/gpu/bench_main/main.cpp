// The `tolvex-bench` program: the benchmark run over the real engine.
#include "bench_main/bench_run.h"
#include "engine/gpu_backend.h"
#include "speculative/spec_engine.h"

int main(int argc, char** argv) {
  tolvex::GpuBackend backend;
  backend.set_engine_factory(tolvex::make_spec_engine);
  return tolvex::bench_main(argc, argv, backend);
}

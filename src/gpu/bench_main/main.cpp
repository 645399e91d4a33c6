// The `tolvex-bench` program: the benchmark run over the real engine.
#include "bench_main/bench_run.h"
#include "engine/gpu_backend.h"

int main(int argc, char** argv) {
  tolvex::GpuBackend backend;
  return tolvex::bench_main(argc, argv, backend);
}

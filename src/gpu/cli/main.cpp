// The `tolvex` program: the front end over the real engine.
#include <cstdio>
#include <exception>

#include "cli/program.h"
#include "engine/gpu_backend.h"
#include "speculative/spec_engine.h"

int main(int argc, char** argv) {
  try {
    tolvex::GpuBackend backend;
    backend.set_engine_factory(tolvex::make_spec_engine);
    return tolvex::tolvex_main(argc, argv, backend);
  } catch (const std::exception& e) {
    // What the run itself does not catch (the engine's teardown, say).
    std::fflush(stdout);
    std::fprintf(stderr, "tolvex: %s\n", e.what());
    return 1;
  }
}

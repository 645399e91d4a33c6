// Cost of the device layer's hot paths: an empty kernel launch (inline and on
// a stream worker), a graph replay of many small kernels, and parallel_for
// over a small and a large range.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "gbench_main.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"
#include "platform/thread_pool.h"

namespace {

using tolvex::platform::launch_kernel;

void BM_LaunchEmpty(benchmark::State& state) {
  tolvex::platform::set_stream_async_for_tests(state.range(0) != 0);
  hipStream_t s;
  (void)hipStreamCreate(&s);
  int sink = 0;
  int* p = &sink;
  // Nothing waits inside the loop, so the async case times handing over the launch, not the
  // kernel's completion. The kernel writes to the local sink, hence the synchronise before
  // returning.
  for (auto _ : state) launch_kernel(dim3(1), dim3(256), 0, s, [p] { ++*p; });
  (void)hipStreamSynchronize(s);
  (void)hipStreamDestroy(s);
  tolvex::platform::set_stream_async_for_tests(false);
  state.SetLabel(state.range(0) ? "async" : "inline");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LaunchEmpty)->Arg(0)->Arg(1);

void BM_GraphReplay(benchmark::State& state) {
  const int nodes = int(state.range(0));
  hipStream_t s;
  (void)hipStreamCreate(&s);
  std::vector<float> buf(nodes, 0.f);
  float* b = buf.data();
  (void)hipStreamBeginCapture(s, hipStreamCaptureModeGlobal);
  // During capture these launches are recorded as graph nodes instead of run. Each node keeps its
  // own copy of b and i, so buf must outlive the last replay.
  for (int i = 0; i < nodes; ++i) launch_kernel(dim3(1), dim3(64), 0, s, [b, i] { b[i] += 1.f; });
  hipGraph_t g;
  hipGraphExec_t x;
  (void)hipStreamEndCapture(s, &g);
  (void)hipGraphInstantiate(&x, g, nullptr, nullptr, 0);
  for (auto _ : state) (void)hipGraphLaunch(x, nullptr);
  (void)hipDeviceSynchronize();
  (void)hipGraphExecDestroy(x);
  (void)hipGraphDestroy(g);
  (void)hipStreamDestroy(s);
  // Items are nodes, so the rate gives the cost per kernel rather than per replay.
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_GraphReplay)->Arg(500);

void BM_ParallelFor(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<float> v(size_t(n), 1.f);
  float* d = v.data();
  for (auto _ : state) {
    tolvex::parallel_for(0, n, 4096, [d](int64_t b, int64_t e) {
      // The update tends to 2 (1, 1.5, 1.75, ...), so values stay bounded however many iterations
      // run.
      for (int64_t i = b; i < e; ++i) d[i] = d[i] * 0.5f + 1.f;
    });
    // Makes the compiler treat the stored values as observed, so the writes are kept.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Real time is used because pool threads' work would not show in the calling thread's processor
// time.
BENCHMARK(BM_ParallelFor)->Arg(1 << 13)->Arg(1 << 16)->Arg(1 << 22)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

// Speed of the model-core reductions: argmax over a vocabulary-wide row by
// both routes, the route sort of a full batch of routed pairs, and the cos/sin
// rows of a prefill chunk.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gbench_main.h"
#include "model/argmax.h"
#include "model/rope.h"
#include "platform/hip_runtime.h"
#include "platform/radix_sort.h"

namespace {

using namespace tolvex;

// Returns a new allocation of exactly the vector's size holding a copy of its elements. The caller
// owns it and must release it with hipFree, as each benchmark here does after its timed loop.
template <class T>
T* upload(const std::vector<T>& host) {
  T* p = nullptr;
  (void)hipMalloc(&p, host.size() * sizeof(T));
  (void)hipMemcpy(p, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice);
  return p;
}

void BM_ArgmaxRows(benchmark::State& state) {
  const int n = 248320;
  const int rows = static_cast<int>(state.range(0));
  const bool old = state.range(1) != 0;
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  std::vector<float> host(size_t(n) * rows);
  for (float& v : host) v = nd(rng);
  float* logits = upload(host);
  // Sized for kArgmaxMaxRows whatever the row count of this run, with 8 bytes per slice of a row.
  uint64_t* partials = nullptr;
  int* out = nullptr;
  (void)hipMalloc(&partials, size_t(kArgmaxMaxRows) * kArgmaxSlices * 8);
  (void)hipMalloc(&out, size_t(rows) * 4);
  // The synchronize belongs inside the timed loop: a launch may return before its work is done,
  // and the time would then miss part of it.
  for (auto _ : state) {
    argmax_rows(logits, n, rows, partials, out, nullptr, old);
    (void)hipDeviceSynchronize();
  }
  // Widened before multiplying: 16 rows are 3,973,120 elements, so a 32-bit count would overflow
  // after 540 iterations.
  state.SetItemsProcessed(int64_t(state.iterations()) * n * rows);
  state.SetLabel(old ? "one block per row" : "two passes");
  (void)hipFree(logits);
  (void)hipFree(partials);
  (void)hipFree(out);
}
BENCHMARK(BM_ArgmaxRows)->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1})->UseRealTime();

void BM_RouteSort(benchmark::State& state) {
  const size_t pairs = size_t(state.range(0));
  std::mt19937 rng(2);
  std::vector<int> keys(pairs), vals(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    // Keys stay in 0..511, which is what the sort's bit range 0 to 9 covers; a larger key range
    // needs a higher end bit.
    keys[i] = int(rng() % 512);
    vals[i] = int(i);
  }
  int* ki = upload(keys);
  int* vi = upload(vals);
  // Uploaded only to get output buffers of the right size; the sort writes its results here.
  int* ko = upload(keys);
  int* vo = upload(vals);
  // The first sort call, with a null scratch pointer, fills in the scratch size that is then
  // allocated, so it must come before the loop.
  size_t bytes = 0;
  (void)platform::radix_sort_pairs(nullptr, bytes, ki, ko, vi, vo, pairs, 0, 9, nullptr);
  void* temp = nullptr;
  (void)hipMalloc(&temp, bytes);
  for (auto _ : state) {
    (void)platform::radix_sort_pairs(temp, bytes, ki, ko, vi, vo, pairs, 0, 9, nullptr);
    (void)hipDeviceSynchronize();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pairs));
  for (void* p : {(void*)ki, (void*)vi, (void*)ko, (void*)vo, temp}) (void)hipFree(p);
}
BENCHMARK(BM_RouteSort)->Arg(160)->Arg(81920)->UseRealTime();

void BM_RopeRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  float* cs = nullptr;
  RopeTable* tab = nullptr;
  (void)hipMalloc(&cs, size_t(rows) * 256);
  (void)hipMalloc(&tab, sizeof(RopeTable));
  rope_table_fill(tab, 1e7, 64, RopeScaling{}, nullptr);
  for (auto _ : state) {
    // Each row takes 32 work items and 256 bytes (64 floats) of output. The block count rounds up
    // to blocks of 256: 8192 rows give 262,144 items, or 1024 blocks.
    k_rope_cs_launch(dim3((32 * rows + 255) / 256), dim3(256), 0, nullptr, cs, 0, rows, nullptr, tab);
    (void)hipDeviceSynchronize();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rows);
  (void)hipFree(tab);
  (void)hipFree(cs);
}
BENCHMARK(BM_RopeRows)->Arg(8192)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

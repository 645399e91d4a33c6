// Throughput of the parallel weight upload over one container file (1 GiB by
// default, TOLVEX_BENCH_PLOAD_MB to change it): 60 tensors of unequal sizes
// at unaligned offsets, read by the four upload workers through the
// unbuffered handles and copied into a fresh device block each iteration.
// The file lives in a temporary folder that is removed at exit, also when a
// signal stops the run (bench_cleanup.h).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gbench_main.h"
#include "platform/env.h"
#include "weights/alloc.h"
#include "weights/arena.h"
#include "weights/container.h"
#include "weights/globals.h"
#include "weights/upload.h"
#include "zrw_writer.h"

namespace {

using namespace tolvex;

struct Fixture {
  std::string dir;
  std::string path;
  std::unique_ptr<WeightStore> store;
  uint64_t bytes = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    const int64_t mb = os::env_int64("TOLVEX_BENCH_PLOAD_MB", 1024);
    std::string dir = std::filesystem::temp_directory_path() / "tolvex_ploadXXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    bench::made_by_run(dir);
    fx->dir = dir;
    fx->path = dir + "/weights.zrw";
    tools::ZrwWriter w(/*align=*/1, /*gap=*/7);
    const uint64_t total = uint64_t(mb > 0 ? mb : 1) << 20;
    const int n = 60;
    tools::Rng rng(7);
    uint64_t left = total;
    for (int i = 0; i < n && left > 0; ++i) {
      // Sizes from 1/120 to 3/120 of the file, the last tensor takes the rest.
      uint64_t size = i == n - 1 ? left : std::min(left, total / 120 * (1 + rng.next() % 3) + 13);
      tools::Bytes b(size);
      for (uint64_t k = 0; k < size; k += 4096) b[k] = uint8_t(rng.next());
      w.add("t" + std::to_string(i) + ".weight", kDtypeBf16, {size}, std::move(b));
      left -= size;
      fx->bytes += size;
    }
    w.write(fx->path);
    // The fixture's pages go to disk now, not during the first timed upload.
    ::sync();
    fx->store = std::make_unique<WeightStore>(fx->path);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fixture().dir, ec);
      bench::removed_by_run(fixture().dir);
    });
    return fx;
  }();
  return *f;
}

void BM_WeightsUpload(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.store->arena_map.clear();
    weights_upload(*f.store);
    state.PauseTiming();
    uint8_t* block = nullptr;
    for (const auto& [name, p] : f.store->arena_map)
      if (!block || p < block) block = p;
    (void)dev_free(block);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
  state.counters["cache_bypassed"] = f.store->files[0].handle.cache_bypassed() ? 1 : 0;
}
BENCHMARK(BM_WeightsUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

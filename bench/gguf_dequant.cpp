// Row decoding speed of dequant_row per GGUF type: a 4608-element row (the
// width of the vision merger's matrices) and the 160-element IQ4_NL row of the
// n-gram table.
#include "weights/gguf.h"
#include "weights/gguf_dequant.h"

#include "gbench_main.h"
#include "gguf_writer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_DequantRow(benchmark::State& state) {
  const uint32_t type = uint32_t(state.range(0));
  const uint64_t n = uint64_t(state.range(1));
  const std::vector<uint8_t> src = tolvex::tools::gguf_random_data(type, n, 1);
  std::vector<float> dst(n);
  for (auto _ : state) {
    tolvex::dequant_row(type, src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
  state.SetLabel(tolvex::gguf_type_name(type));
}

using namespace tolvex::gguf;
BENCHMARK(BM_DequantRow)
    ->ArgsProduct({{kTypeF32, kTypeF16, kTypeBF16, kTypeQ5_1, kTypeQ8_0, kTypeIQ4_NL, kTypeQ4_K, kTypeQ5_K,
                    kTypeIQ4_XS},
                   {4608}})
    ->Args({kTypeIQ4_NL, 160});

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

// The vision tower's forward on a 32 x 32 patch grid (P = 1,024, M = 256):
// the miniature tower (2 blocks of width 64) and a tower of production width
// (1,152 in 16 heads of 72, MLP 4,304, 48 x 48 positions, output 2,560) with
// 1 and 2 blocks, so that the difference is the time of one block. Counters:
// forward milliseconds, and the GEMMs' share of it (each product then waits
// for the stream before and after, so the share is of a serialised run).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/hparams.h"
#include "gbench_main.h"
#include "mini_model.h"
#include "mini_vision.h"
#include "platform/hip_runtime.h"
#include "vision/vision_tower.h"
#include "weights/alloc.h"

namespace {

using namespace tolvex;

ModelHparams shape(bool production, int layers) {
  ModelHparams hp = production ? production_hparams() : tools::mini_default_hparams();
  hp.vit_layers = layers;
  return hp;
}

std::unique_ptr<VisionTower> tower(const ModelHparams& hp, const std::string& name) {
  static hipblasLtHandle_t lt = nullptr;
  static rocblas_handle rb = nullptr;
  static void* ws = nullptr;
  if (!lt) {
    hipblasLtCreate(&lt);
    rocblas_create_handle(&rb);
    dev_malloc(&ws, 67108864);
  }
  // The tower's file goes into a folder of the run's own (runs at once never
  // share it), removed once the tower is loaded, also when a signal stops the
  // run (bench_cleanup.h).
  std::string dir = (std::filesystem::temp_directory_path() / "tolvex_vision_benchXXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  bench::made_by_run(dir);
  const std::string path = dir + "/" + name + ".zrw";
  tools::ZrwWriter w;
  tools::add_mini_tower(w, hp, 1);
  w.write(path);
  auto t = std::make_unique<VisionTower>();
  t->lt = lt;
  t->rb = rb;
  t->lt_ws = ws;
  t->lt_ws_bytes = 67108864;
  t->dims = vit_dims(hp);
  t->load(path.c_str());
  std::filesystem::remove_all(dir);
  bench::removed_by_run(dir);
  return t;
}

void forward(benchmark::State& state, bool production, int layers) {
  const ModelHparams hp = shape(production, layers);
  auto t = tower(hp, std::string(production ? "prod" : "tiny") + std::to_string(layers));
  const int h = 32, w = 32, P = h * w;
  const std::vector<float> patches = tools::mini_patches(P, 2);
  vision_forward(*t, patches.data(), P, h, w, nullptr);  // tunes the GEMM plans
  hipStreamSynchronize(t->stream);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vision_forward(*t, patches.data(), P, h, w, nullptr);
    hipStreamSynchronize(t->stream);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  t->time_gemms = true;
  vision_forward(*t, patches.data(), P, h, w, nullptr);
  state.counters["forward_ms"] = total / n;
  state.counters["gemm_share"] = t->last_gemm_ms / t->last_forward_ms;
}

void BM_VitForwardTiny(benchmark::State& s) { forward(s, false, 2); }
void BM_VitForwardProdWidth1Block(benchmark::State& s) { forward(s, true, 1); }
void BM_VitForwardProdWidth2Blocks(benchmark::State& s) { forward(s, true, 2); }

BENCHMARK(BM_VitForwardTiny)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VitForwardProdWidth1Block)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VitForwardProdWidth2Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }

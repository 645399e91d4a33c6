// Shared parts of the vision tests: the miniature tower's shape, files under
// the build tree, a tower set up with its own BLAS handles and workspace.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/hparams.h"
#include "mini_model.h"
#include "../scratch_files.h"
#include "mini_vision.h"
#include "platform/blas_hipblaslt.h"
#include "platform/blas_rocblas.h"
#include "vision/vision_tower.h"
#include "weights/alloc.h"

namespace tolvex::vtest {

// The miniature shape: a tower of 2 blocks, width 64, 4 heads of 16, MLP 96,
// a 10 x 10 position grid, output 512.
inline ModelHparams tiny_hp() { return tools::mini_default_hparams(); }

inline std::string out_dir() {
  auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "vision_test" / std::to_string(::getpid());
  static const bool registered = [&] {
    testing_scratch::remove_at_exit(dir.string());
    return true;
  }();
  (void)registered;
  std::filesystem::create_directories(dir);
  return dir.string();
}

struct Handles {
  hipblasLtHandle_t lt = nullptr;
  rocblas_handle rb = nullptr;
  void* ws = nullptr;
  static constexpr uint64_t kWs = 67108864;
};
inline const Handles& handles() {
  static Handles h = [] {
    Handles x;
    hipblasLtCreate(&x.lt);
    rocblas_create_handle(&x.rb);
    dev_malloc(&x.ws, Handles::kWs);
    return x;
  }();
  return h;
}

inline std::unique_ptr<VisionTower> make_tower(const ModelHparams& hp) {
  auto t = std::make_unique<VisionTower>();
  t->lt = handles().lt;
  t->rb = handles().rb;
  t->lt_ws = handles().ws;
  t->lt_ws_bytes = Handles::kWs;
  t->dims = vit_dims(hp);
  return t;
}

// The tiny tower written once per process: its container and its mmproj GGUF.
struct TowerFiles {
  std::string zrw, gguf;
};
inline const TowerFiles& tiny_files(uint64_t seed = 7) {
  static TowerFiles f = [seed] {
    TowerFiles x;
    const std::string dir = out_dir();
    tools::ZrwWriter w;
    tools::add_mini_tower(w, tiny_hp(), seed);
    x.zrw = dir + "/tiny-vision.zrw";
    w.write(x.zrw);
    x.gguf = dir + "/tiny-mmproj.gguf";
    tools::write_mini_tower_gguf(x.gguf, tiny_hp(), seed);
    return x;
  }();
  return f;
}

struct Quiet {
  Quiet() { ::testing::internal::CaptureStderr(); }
  ~Quiet() { ::testing::internal::GetCapturedStderr(); }
};

}  // namespace tolvex::vtest

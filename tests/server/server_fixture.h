// Shared pieces of the checkpoint and snapshot tests: the miniature model
// (written once per process), deterministic prompts, temporary store folders
// and the continuation that two sequences must agree on bit for bit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "model/gpu_model.h"

namespace tolvex::testing_server {

// Collects standard error. Captures do not nest, so an inner Quiet shares the
// outer one's: take() returns what was written since the last take().
struct Quiet {
  static int& depth() {
    static int d = 0;
    return d;
  }
  Quiet() {
    if (depth()++ == 0) ::testing::internal::CaptureStderr();
  }
  ~Quiet() {
    if (--depth() == 0) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    std::string s = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return s;
  }
};

inline std::vector<int32_t> prompt(int n, int32_t vocab, uint32_t seed) {
  std::vector<int32_t> ids;
  uint32_t s = seed * 2654435761u + 7;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    ids.push_back(int32_t((s >> 8) % uint32_t(vocab)));
  }
  return ids;
}

// The miniature model of this test program, with the MTP head's tensors.
inline testing_mini::MiniModel& mini() {
  static testing_mini::MiniModel* m = [] {
    tools::MiniOptions opt = testing_mini::mini_options();
    opt.seed = 5;
    return new testing_mini::MiniModel(
        testing_mini::open_mini("server-" + std::to_string(::getpid()), opt));
  }();
  return *m;
}

inline std::unique_ptr<GpuModel> make_model(int maxctx, const os::MapEnv& env = os::MapEnv{}) {
  testing_mini::MiniModel& mm = mini();
  return std::make_unique<GpuModel>(mm.store.get(), maxctx, hparams(), env);
}

// A fresh folder under the build tree, removed by the destructor.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& name) {
    path = (std::filesystem::path(TOLVEX_BINARY_DIR) / "server_test" /
            (name + "-" + std::to_string(::getpid())))
               .string();
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Prefills `rest` after the model's current position, then runs `steps`
// greedy decode steps: every chosen token and every logit row.
inline std::vector<float> continuation(GpuModel& m, const std::vector<int32_t>& rest, int steps) {
  std::vector<float> out, row;
  int32_t t = m.prefill(rest, m.seq.pos, true, true);
  m.read_logits(row);
  out.insert(out.end(), row.begin(), row.end());
  for (int i = 0; i < steps; ++i) {
    out.push_back(float(t));
    t = m.decode_step(t);
    m.read_logits(row);
    out.insert(out.end(), row.begin(), row.end());
  }
  out.push_back(float(t));
  return out;
}

}  // namespace tolvex::testing_server

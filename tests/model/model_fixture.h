// Miniature models for the GpuModel tests: written at test time by the
// miniature-model writer, opened as the front end opens them (base file,
// then overlays), uploaded, with the process-wide shape switched to the
// miniature one before anything reads it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mini_model.h"
#include "../scratch_files.h"
#include "core/hparams.h"
#include "model/gpu_model.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

namespace tolvex::testing_mini {

// Selects the default miniature shape for this process; call before anything
// reads hparams().
inline const ModelHparams& use_mini_shape() {
  static const bool once = [] {
    auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "model_test";
    std::filesystem::create_directories(dir);
    ModelHparams hp = tools::mini_default_hparams();
    // One file per process: test programs run in parallel, and a file another
    // process is rewriting could be read half written.
    const std::string path = (dir / ("mini-" + std::to_string(::getpid()) + ".shape")).string();
    const std::string text = tools::hparams_to_text(hp);
    tools::write_file(path, tools::Bytes(text.begin(), text.end()));
    testing_scratch::remove_at_exit(path);
    setenv("TOLVEX_MODEL_SHAPE", path.c_str(), 1);
    return true;
  }();
  (void)once;
  return hparams();
}

// Captures standard error for the object's life (start-up lines of models
// built in a test).
struct Quiet {
  Quiet() { ::testing::internal::CaptureStderr(); }
  ~Quiet() { ::testing::internal::GetCapturedStderr(); }
};

// A deterministic prompt of n ids below the vocabulary.
inline std::vector<int32_t> prompt(int n, int32_t vocab, uint32_t seed) {
  std::vector<int32_t> ids;
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    ids.push_back(int32_t((s >> 8) % uint32_t(vocab)));
  }
  return ids;
}

// n bytes of device memory, copied to the host.
inline std::vector<uint8_t> bytes_of(const void* d, int64_t n) {
  std::vector<uint8_t> h(size_t(n > 0 ? n : 0));
  if (n > 0) {
    EXPECT_EQ(hipMemcpy(h.data(), d, size_t(n), hipMemcpyDeviceToHost), hipSuccess);
  }
  return h;
}

// The live sequence's recurrent state: streams, gdn state, convolution
// history, PLE ring, the indexer's open group, the position words.
inline std::vector<uint8_t> live_state(GpuModel& m) {
  std::vector<uint8_t> out;
  auto add = [&](const void* d, int64_t n) {
    if (!d) return;
    const auto b = bytes_of(d, n);
    out.insert(out.end(), b.begin(), b.end());
  };
  add(m.seq.d_R, int64_t(m.hp.hc_row()) * 4);
  add(m.seq.d_S, m.ckpt_s_bytes);
  add(m.seq.d_convst, m.ckpt_conv_bytes);
  add(m.seq.d_ring, m.ckpt_ring_bytes);
  add(m.seq.d_iraw, m.ckpt_iraw_bytes);
  add(m.seq.d_pos, 4);
  add(m.seq.d_ringpos, 4);
  return out;
}

inline tools::MiniOptions mini_options() {
  tools::MiniOptions opt;
  opt.hp = use_mini_shape();
  return opt;
}

struct MiniModel {
  tools::MiniFiles files;
  std::unique_ptr<WeightStore> store;
};

// Writes the model under the build tree, opens it with its overlay (unless
// told not to) and uploads it.
// The files of a model written under a per-process name go when the process ends.
inline void remove_at_exit(const tools::MiniFiles& f) {
  for (const std::string* p : {&f.base, &f.overlay, &f.shape, &f.vision, &f.mmproj}) testing_scratch::remove_at_exit(*p);
}

inline MiniModel open_mini(const std::string& name, const tools::MiniOptions& opt, bool add_overlay = true) {
  auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "model_test";
  std::filesystem::create_directories(dir);
  MiniModel m;
  m.files = tools::write_mini_model((dir / name).string(), opt);
  m.store = weights_open(m.files.base);
  if (add_overlay && !m.files.overlay.empty()) m.store->add_file(m.files.overlay, true);
  hparams().vocab = int32_t(m.store->tensor("lm_head.weight").dims[0]);
  weights_upload(*m.store);
  v2_planes_load(*m.store);
  return m;
}

}  // namespace tolvex::testing_mini

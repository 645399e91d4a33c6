// Shared helpers of the checkpoint and snapshot tests: the miniature model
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
#include "engine/engine.h"
#include "model/gpu_model.h"
#include "server/kvsnap.h"
#include "server/snap_model.h"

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
    auto* mm = new testing_mini::MiniModel(testing_mini::open_mini("server-" + std::to_string(::getpid()), opt));
    testing_mini::remove_at_exit(mm->files);
    return mm;
  }();
  return *m;
}

// The same miniature with a draft head that agrees with the model (its
// lm_head all zeros: both choose id 0 everywhere), as tvx-mkmini
// --agreeing-head writes it.
inline testing_mini::MiniModel& mini_agreeing() {
  static testing_mini::MiniModel* m = [] {
    tools::MiniOptions opt = testing_mini::mini_options();
    opt.seed = 5;
    opt.agreeing_head = true;
    auto* mm =
        new testing_mini::MiniModel(testing_mini::open_mini("server-agree-" + std::to_string(::getpid()), opt));
    testing_mini::remove_at_exit(mm->files);
    return mm;
  }();
  return *m;
}

inline std::unique_ptr<GpuModel> make_model(int maxctx, const os::MapEnv& env = os::MapEnv{},
                                            bool agreeing_head = false) {
  testing_mini::MiniModel& mm = agreeing_head ? mini_agreeing() : mini();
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
  // The store's files (its mark file left out: it stays with the store).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path))
      if (e.path().filename() != kvsnap::kMarkName) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Their bytes.
  uint64_t bytes() const {
    uint64_t b = 0;
    for (const std::string& n : names()) b += std::filesystem::file_size(path + "/" + n);
    return b;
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

// The saved state of the live sequence's first n tokens, read back from the
// device: the recurrent sections, then per attention layer (and the MTP
// layer when asked) its K and V rows and its complete indexer groups, found
// through the page table, then the positions. Two sequences with equal bytes
// continue identically on one model.
//
// (Two model instances do not in general agree bit for bit on a computation:
// each times its own product plans and may choose other algorithms, which
// round differently. Continuations are therefore compared on one model, and a
// restore into another model is checked through these bytes.)
inline std::vector<uint8_t> state_bytes(GpuModel& m, int n, bool mtp_layer = false) {
  const SnapShape s = snap_shape(m);
  const SnapDev d = snap_dev(m);
  const KvPageCtx pc = snap_page_ctx(m);
  EXPECT_EQ(hipStreamSynchronize(d.stream), hipSuccess);
  std::vector<uint8_t> out;
  auto add = [&](const void* dev, uint64_t bytes) {
    const size_t at = out.size();
    out.resize(at + bytes);
    if (bytes) {
      EXPECT_EQ(hipMemcpy(out.data() + at, dev, bytes, hipMemcpyDeviceToHost), hipSuccess);
    }
  };
  add(d.d_S, s.s_bytes);
  add(d.d_convst, s.conv_bytes);
  add(d.d_ring, s.ring_bytes);
  add(d.d_iraw, s.iraw_bytes);
  const int layers = s.attn_layers + (mtp_layer ? 1 : 0);
  for (int j = 0; j < layers; ++j) {
    for (uint8_t* base : {d.k, d.v}) {
      std::vector<uint8_t> rows(size_t(n) * size_t(s.row_bytes()));
      EXPECT_TRUE(kv_runs_copy(pc, 0, base + int64_t(j) * d.kv_rows * s.row_bytes(), rows.data(), 0, n, 256,
                               s.row_bytes()));
      out.insert(out.end(), rows.begin(), rows.end());
    }
    if (s.indexer) {
      std::vector<uint8_t> g(size_t(n / 4) * size_t(s.group_bytes()));
      EXPECT_TRUE(kv_runs_copy(pc, 0, d.ik + int64_t(j) * d.ik_rows * s.group_bytes(), g.data(), 0, n / 4, 64,
                               s.group_bytes()));
      out.insert(out.end(), g.begin(), g.end());
    }
  }
  const SnapSeq q = snap_seq(m);
  for (int32_t v : {q.pos, q.ringpos}) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
  }
  return out;
}

// The offline greedy generation a server's reply is compared with: n tokens
// after the prompt, from a reset state that is reset again afterwards. With a
// cut, the prompt is prefilled in two parts split there, as a request that
// resumes a stored prefix at the cut runs it (a pass's rounding depends on
// its row count, so the whole-prompt run may part from it at a near tie).
inline std::vector<int32_t> offline_greedy(Engine& eng, const std::vector<int32_t>& p, int n, int cut = 0) {
  eng.reset_state();
  std::vector<int32_t> out;
  if (cut > 0) eng.prefill(p.data(), cut, 0, false, true);
  int32_t t = eng.prefill(p.data() + cut, int32_t(p.size()) - cut, cut, true, true);
  for (int i = 0; i < n; ++i) {
    out.push_back(t);
    if (i + 1 < n) t = eng.decode_step(t);
  }
  eng.reset_state();
  return out;
}

}  // namespace tolvex::testing_server

// The benchmarks' miniature model: weights larger than the last-level cache
// (about 1.6 GB: 8 layers, hidden 2048 in 4 streams, 64 experts of width 512
// with 10 per token, vocabulary 32,768; bf16 projections, q4cp experts),
// written to a temporary folder that is removed when the value goes.
//
// TOLVEX_BENCH_MODEL_DIR names a folder that keeps the written model instead:
// a later run finds it there and skips the writing (the folder is not
// removed). A temporary folder goes also when a signal that would end the
// run stops it (bench_cleanup.h).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench_cleanup.h"
#include "mini_model.h"
#include "platform/env.h"
#include "weights/container.h"
#include "weights/sidevec.h"
#include "weights/upload.h"

namespace tolvex::bench {

inline ModelHparams bench_shape() {
  ModelHparams hp = tools::mini_default_hparams();
  hp.n_layers = 8;
  hp.hidden = 2048;
  hp.hc_rank = 256;
  hp.gdn_key_heads = 8;
  hp.gdn_value_heads = 16;
  hp.qsa_heads = 16;
  hp.qsa_kv_heads = 2;
  hp.qsa_head_dim = 128;
  hp.index_heads = 4;
  hp.n_experts = 64;
  hp.top_k = 10;
  hp.expert_width = 512;
  hp.vocab = 32768;
  return hp;
}

struct BenchModel {
  std::string dir;
  bool keep = false;  // a kept folder outlives the value
  ModelHparams hp;
  std::unique_ptr<WeightStore> store;
  uint64_t file_bytes = 0;
  ~BenchModel() {
    store.reset();
    if (!dir.empty() && !keep) {
      // Also when a stop is removing the folder at the same time.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      removed_by_run(dir);
    }
  }
};

// Writes, opens and uploads the model (with the draft head when asked;
// `agreeing`: lm_head all zeros, so the model and its head agree on every
// token and every draft is accepted).
inline std::unique_ptr<BenchModel> open_bench_model(bool mtp = false, bool agreeing = false) {
  auto m = std::make_unique<BenchModel>();
  const char* kept = os::env_value("TOLVEX_BENCH_MODEL_DIR");
  std::string dir;
  if (kept && *kept) {
    dir = kept;
    std::filesystem::create_directories(dir);
    m->keep = true;
  } else {
    dir = (std::filesystem::temp_directory_path() / "tolvex_benchXXXXXX").string();
    if (!::mkdtemp(dir.data())) return nullptr;
    made_by_run(dir);  // removed also when the run is stopped (remove_on_stop)
  }
  m->dir = dir;
  m->hp = bench_shape();
  tools::MiniOptions opt;
  opt.hp = m->hp;
  opt.mtp = mtp;
  opt.agreeing_head = agreeing;
  opt.seed = 3;
  // The model with its draft head is another file set (a kept folder may hold all).
  const std::string stem = dir + (mtp ? "/bench-mtp" : "/bench") + (agreeing ? "-agree" : "");
  std::string base = stem + ".zrw";
  if (!m->keep || !std::filesystem::exists(stem + ".done")) {
    const auto t0 = std::chrono::steady_clock::now();
    const tools::MiniFiles files = tools::write_mini_model(stem, opt);
    std::fprintf(stderr, "model written in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    base = files.base;
    // Marks a complete model: an interrupted write is redone next time.
    if (m->keep) std::fclose(std::fopen((stem + ".done").c_str(), "w"));
  }
  m->store = weights_open(base);
  for (const auto& [name, t] : m->store->tensors) m->file_bytes += t.nbytes;
  weights_upload(*m->store);
  v2_planes_load(*m->store);
  return m;
}

}  // namespace tolvex::bench

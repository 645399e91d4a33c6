// A stand-in engine for the front end's tests: logits that are a fixed
// function of the whole history (so a prompt fed in any pieces, or token by
// token, gives the same rows), and a loading backend that records its calls.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/text.h"
#include "engine/engine.h"
#include "matmul/launch_glue.h"
#include "platform/held_path.h"
#include "../unprivileged.h"

namespace clitest {

inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class FakeEngine : public tolvex::Engine {
 public:
  FakeEngine(int32_t V, int32_t maxctx, int32_t maxbatch, int32_t cap = 0, uint64_t seed = 7)
      : V_(V), maxctx_(maxctx), maxbatch_(maxbatch), cap_(cap), seed_(seed) {}

  // The history hash after one more id.
  uint64_t next_hash(uint64_t h, int32_t id) const { return mix64(h ^ (uint64_t(uint32_t(id)) + 1) * 0x100000001B3ull); }
  uint64_t start_hash() const { return mix64(seed_); }

  // Logits of the row whose history hash is h: spread over about [-6, 6).
  std::vector<float> row(uint64_t h, int64_t position) const {
    std::vector<float> x(static_cast<size_t>(V_));
    for (int32_t v = 0; v < V_; ++v) {
      const uint64_t r = mix64(h + uint64_t(v) * 0xD1B54A32D192ED03ull);
      x[v] = static_cast<float>(double(r >> 11) * 0x1p-53 * 12.0 - 6.0);
    }
    if (position == nan_at) x[0] = NAN;
    return x;
  }
  // The logits after the whole of `ids` (from an empty sequence).
  std::vector<float> logits_after(const std::vector<int32_t>& ids) const {
    uint64_t h = start_hash();
    for (int32_t id : ids) h = next_hash(h, id);
    return row(h, int64_t(ids.size()) - 1);
  }
  static int32_t argmax(const std::vector<float>& x) {
    int32_t best = 0;
    for (int32_t i = 1; i < int32_t(x.size()); ++i)
      if (x[i] > x[best]) best = i;
    return best;
  }

  int32_t vocab() const override { return V_; }
  int32_t maxctx() const override { return maxctx_; }
  int32_t maxbatch() const override { return maxbatch_; }
  int32_t maxbatch_cap() const override { return cap_; }

  void reset_state() override {
    hist_.clear();
    hashes_.clear();
    ++resets;
  }
  int32_t prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool quiet) override {
    ++prefills;
    prefill_log.push_back({pos, n, head, quiet, follow});
    feed(ids, n, pos);
    if (!head) return -1;
    return argmax(last_);
  }
  void prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) override {
    ++chunks;
    EXPECT_LE(n, std::max(maxbatch_, cap_)) << "a prefill piece larger than the engine takes";
    chunk_rows_ = feed(ids, n, pos);
    chunk_len_ = n;
  }
  int32_t decode_step(int32_t token) override {
    ++decodes;
    // What a product kernel does with an id it cannot use: one line, a
    // recorded fault, and the computation goes on.
    if (fault_on_decode) tolvex::mm::kernel_fault("fake: token id " + std::to_string(token) + " outside the table");
    feed(&token, 1, int32_t(hist_.size()));
    // A deliberately different continuation after a second prefill at a
    // later position (the split check must notice).
    if (split_bug && prefills >= 2 && prefill_log.back().pos > 0) return (argmax(last_) + 1) % V_;
    return argmax(last_);
  }
  void read_logits(std::vector<float>& out) override { out = last_; }
  void batch_nll(int32_t P, int32_t first, int32_t count, const int32_t* targets, std::vector<float>& out) override {
    EXPECT_EQ(P, chunk_len_);
    EXPECT_LE(first + count, P);
    out.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
      const float* x = chunk_rows_.data() + size_t(first + i) * V_;
      double m = -INFINITY;
      for (int32_t v = 0; v < V_; ++v) m = std::max(m, double(x[v]));
      double s = 0;
      for (int32_t v = 0; v < V_; ++v) s += std::exp(double(x[v]) - m);
      out[i] = static_cast<float>(m + std::log(s) - double(x[targets[i]]));
    }
  }
  void kld_logits(int32_t P, int32_t first, int32_t count, std::vector<float>& out) override {
    EXPECT_EQ(P, chunk_len_);
    EXPECT_LE(first + count, P);
    out.assign(chunk_rows_.begin() + size_t(first) * V_, chunk_rows_.begin() + size_t(first + count) * V_);
  }
  void synchronize() override { ++syncs; }
  bool build_mrope_positions(const std::vector<int32_t>&, const std::vector<tolvex::MropeGrid>& grids) override {
    mrope_grids = grids;
    return mrope_ok;
  }
  void print_perf() override { ++perfs; }
  // Speculative generation: records the request and commits ids last + 1,
  // last + 2, ... (modulo the vocabulary).
  std::vector<int32_t> spec_generate(const tolvex::SpecGenRequest& r) override {
    spec_calls.push_back(r);
    std::vector<int32_t> out;
    // A sampled run draws its first token itself: here the greedy one plus
    // the seed.
    const int32_t first = r.sample ? int32_t((uint64_t(r.last) + r.sampling.seed) % uint64_t(V_)) : r.last;
    if (r.sample) out.push_back(first);
    for (int32_t i = 1; i <= r.n; ++i) out.push_back((first + i) % V_);
    return out;
  }

  // The draft head: its guess for the token after `token` is the model's
  // next token, except at every third guess (the third, sixth, ...), where it
  // is one more (mod V).
  bool mtp_ready() const override { return mtp_on; }
  bool has_draft_head() const override { return mtp_on; }
  void set_mtp_follow(bool on) override { follow = on; }
  void mtp_ingest_tap(const int32_t* ids, int32_t n, int32_t base) override {
    tap_log.push_back({std::vector<int32_t>(ids, ids + n), base});
  }
  int32_t mtp_draft(int32_t token) override {
    EXPECT_TRUE(mtp_on);
    const uint64_t h = next_hash(hashes_.empty() ? start_hash() : hashes_.back(), token);
    const int32_t next = argmax(row(h, int64_t(hist_.size())));
    return ++drafts % 3 == 0 ? (next + 1) % V_ : next;
  }

  const std::vector<int32_t>& history() const { return hist_; }

  struct PrefillCall {
    int32_t pos, n;
    bool head, quiet;
    bool follow;  // the draft head followed this prefill
  };
  struct TapCall {
    std::vector<int32_t> ids;
    int32_t base;
  };
  bool mtp_on = true;
  bool follow = false;
  int drafts = 0;
  std::vector<TapCall> tap_log;
  int resets = 0, prefills = 0, chunks = 0, decodes = 0, syncs = 0, perfs = 0;
  std::vector<PrefillCall> prefill_log;
  std::vector<tolvex::MropeGrid> mrope_grids;
  bool mrope_ok = true;
  bool split_bug = false;
  int64_t nan_at = -1;  // position whose row gets a NaN logit
  bool fault_on_decode = false;
  std::vector<tolvex::SpecGenRequest> spec_calls;

 private:
  // Appends ids at pos (cutting the history back to pos first); the rows of
  // the new ids, the last one kept for read_logits.
  std::vector<float> feed(const int32_t* ids, int32_t n, int32_t pos) {
    EXPECT_GE(pos, 0);
    EXPECT_LE(size_t(pos), hist_.size());
    EXPECT_LE(pos + n, maxctx_);
    hist_.resize(size_t(pos));
    hashes_.resize(size_t(pos));
    std::vector<float> rows;
    rows.reserve(size_t(n) * V_);
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t h = next_hash(hashes_.empty() ? start_hash() : hashes_.back(), ids[i]);
      hist_.push_back(ids[i]);
      hashes_.push_back(h);
      last_ = row(h, int64_t(hist_.size()) - 1);
      rows.insert(rows.end(), last_.begin(), last_.end());
    }
    return rows;
  }

  int32_t V_, maxctx_, maxbatch_, cap_;
  uint64_t seed_;
  std::vector<int32_t> hist_;
  std::vector<uint64_t> hashes_;
  std::vector<float> last_;
  std::vector<float> chunk_rows_;
  int32_t chunk_len_ = 0;
};

// A backend over a FakeEngine; records what the program asked of it.
class FakeBackend : public tolvex::ModelBackend {
 public:
  FakeBackend(int32_t V, int32_t maxbatch, int32_t cap = 0) : V_(V), maxbatch_(maxbatch), cap_(cap) {}

  void open_base(const std::string& path, const tolvex::GgufLoadOptions& g) override {
    if (throw_on_open) throw std::runtime_error("cannot open " + path);
    base = path;
    gguf = g;
    opened = true;
  }
  const char* add_overlay(const std::string& path) override {
    overlays.push_back(path);
    auto it = overlay_reasons.find(path);
    return it == overlay_reasons.end() ? nullptr : it->second.c_str();
  }
  size_t tensor_count() const override { return 42; }
  void check_dense() override { ++dense_checks; }
  int32_t vocab_rows() override { return V_; }
  tolvex::Engine& build_engine(int32_t maxctx, bool ple_on) override {
    built_maxctx = maxctx;
    built_ple = ple_on;
    // Like the engine, a piece is never longer than the context.
    engine = std::make_unique<FakeEngine>(V_, maxctx, std::min(maxbatch_, maxctx), cap_);
    engine->split_bug = split_bug;
    engine->nan_at = nan_at;
    engine->fault_on_decode = fault_on_decode;
    engine->mrope_ok = mrope_ok;
    engine->mtp_on = mtp_on;
    if (traces.first) std::fputs("fake mrope trace\n", traces.first);
    if (traces.second) std::fputs("fake moe trace\n", traces.second);
    return *engine;
  }
  void close() override { ++closes; }
  tolvex::MropeTestTarget* mrope_test_target() override { return mrope; }
  // Each trace the program hands over gets one line when the model is
  // built, as the model's first rows would go there.
  void set_trace_streams(FILE* mrope_trace, FILE* moe_trace) override {
    traces = {mrope_trace, moe_trace};
  }

  int32_t V_, maxbatch_, cap_;
  std::string base;
  tolvex::GgufLoadOptions gguf;  // as handed to open_base
  bool opened = false;
  bool throw_on_open = false;
  std::vector<std::string> overlays;
  std::map<std::string, std::string> overlay_reasons;
  int dense_checks = 0;
  int closes = 0;
  int32_t built_maxctx = 0;
  bool built_ple = false;
  bool split_bug = false;
  bool mrope_ok = true;
  bool mtp_on = true;  // the engine has a usable draft head
  int64_t nan_at = -1;
  bool fault_on_decode = false;
  std::unique_ptr<FakeEngine> engine;
  tolvex::MropeTestTarget* mrope = nullptr;
  std::pair<FILE*, FILE*> traces{nullptr, nullptr};  // as handed over: M-RoPE, MoE
};

// Standard output and standard error of one call, captured in memory.
class Capture {
 public:
  Capture() {
    out_ = open_memstream(&out_buf_, &out_len_);
    err_ = open_memstream(&err_buf_, &err_len_);
  }
  ~Capture() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  tolvex::CliIo io() const { return {out_, err_}; }
  FILE* out_file() const { return out_; }
  FILE* err_file() const { return err_; }
  std::string out() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  size_t out_len_ = 0, err_len_ = 0;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

// A fresh directory under the build tree for files a test writes.
inline std::string temp_dir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "test_cli_tmp" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// An ACL in the kernel's form (as system.posix_acl_access or _default hold
// it): USER_OBJ rw-, user `uid` with `user_perm`, GROUP_OBJ r--, MASK rw-,
// OTHER `other_perm`.
inline std::string acl_bytes(uint16_t user_perm, uint32_t uid, uint16_t other_perm) {
  std::string b;
  auto u16 = [&b](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  u32(2);  // the format's version
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, user_perm, uid}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, other_perm, ~0u}};
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.perm);
    u32(e.id);
  }
  return b;
}

// The way saves make their new file while it lives: unnamed until it is
// final (where the file system can), or under its temporary name from the
// start (a file system without unnamed files); put back as it was.
class SaveFiles {
 public:
  explicit SaveFiles(bool unnamed) : before_(os::use_unnamed_files(unnamed)) {}
  ~SaveFiles() { os::use_unnamed_files(before_); }
  SaveFiles(const SaveFiles&) = delete;
  SaveFiles& operator=(const SaveFiles&) = delete;

 private:
  bool before_;
};

using tolvex::testing_unprivileged::as_unprivileged;
using tolvex::testing_unprivileged::reachable_dir;

// Lines of a text (without their newlines).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace clitest

// Helpers of the benchmark-run tests: the process environment saved and
// restored around a test (the engine profile writes it), the working
// directory changed for a test, captured output streams, and a fake engine
// and backend with deterministic behaviour.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "matmul/launch_glue.h"
#include "speculative/round_bound.h"

extern char** environ;

namespace benchfx {

// The whole process environment, put back as it was on destruction.
class EnvSnapshot {
 public:
  EnvSnapshot() {
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) saved_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  ~EnvSnapshot() {
    std::vector<std::string> now;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      now.push_back(kv.substr(0, kv.find('=')));
    }
    for (const std::string& k : now)
      if (!saved_.count(k)) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  EnvSnapshot(const EnvSnapshot&) = delete;
  EnvSnapshot& operator=(const EnvSnapshot&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

struct ScopedDir {
  explicit ScopedDir(const std::filesystem::path& p) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~ScopedDir() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

// A pair of temporary files standing for standard output and error.
struct Capture {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ~Capture() {
    std::fclose(out);
    std::fclose(err);
  }
  static std::string read(FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::string out_text() { return read(out); }
  std::string err_text() { return read(err); }
};

// A model of `vocab` ids whose prefill returns 7 and whose speculative
// rounds accept the drafts by a fixed pattern: round r accepts all its
// drafts unless r % 3 == 2, when it accepts none. Every row run is checked
// against the context.
class FakeEngine : public tolvex::Engine {
 public:
  int32_t vocab_n = 300;
  int32_t ctx = 256;
  bool mtp = true;
  bool drivers = true;  // false: the base class's refusal
  int32_t pos = 0;
  int32_t max_row = -1;  // the highest row ever run
  std::vector<std::pair<int32_t, int32_t>> prefills;  // (ids, base)
  std::vector<bool> follow_at_prefill;
  bool follow = false;
  int resets = 0;
  bool quiet = false;
  std::vector<bool> quiet_at_gen_spec;
  // Faults, as a kernel records them: at the prefill call of this index
  // (0 is the warm-up), in the gen_spec call of this index; -1: never.
  int fault_at_prefill = -1;
  int fault_at_gen_spec = -1;
  float logit = 0.0f;  // every logit read_logits gives
  int gen_specs = 0;

  int32_t vocab() const override { return vocab_n; }
  int32_t maxctx() const override { return ctx; }
  int32_t maxbatch() const override { return std::min(ctx, 16); }
  int32_t maxbatch_cap() const override { return 8; }
  void reset_state() override {
    pos = 0;
    ++resets;
  }
  int32_t prefill(const int32_t*, int32_t n, int32_t base, bool head, bool) override {
    if (int(prefills.size()) == fault_at_prefill) tolvex::mm::kernel_fault("k_fake: token id 999 outside the table");
    run_rows(base, n);
    prefills.push_back({n, base});
    follow_at_prefill.push_back(follow);
    pos = base + n;
    return head ? 7 : -1;
  }
  void prefill_chunk(const int32_t*, int32_t, int32_t) override {}
  int32_t decode_step(int32_t) override {
    run_rows(pos, 1);
    ++pos;
    return 7;
  }
  void read_logits(std::vector<float>& out) override { out.assign(size_t(vocab_n), logit); }
  void batch_nll(int32_t, int32_t, int32_t, const int32_t*, std::vector<float>&) override {}
  void kld_logits(int32_t, int32_t, int32_t, std::vector<float>&) override {}
  void synchronize() override {}
  bool build_mrope_positions(const std::vector<int32_t>&, const std::vector<tolvex::MropeGrid>&) override {
    return true;
  }
  void print_perf() override {}
  bool mtp_ready() const override { return mtp; }
  void set_mtp_follow(bool on) override { follow = on; }
  void set_quiet(bool on) override { quiet = on; }

  tolvex::SpecStats gen_spec(std::vector<int32_t>& out, int32_t last, int32_t n, int32_t gamma) override {
    if (!drivers) return Engine::gen_spec(out, last, n, gamma);
    quiet_at_gen_spec.push_back(quiet);
    if (gen_specs++ == fault_at_gen_spec) tolvex::mm::kernel_fault("k_fake_verify: expert id 600 outside the table");
    out.clear();
    tolvex::SpecStats st;
    while (int32_t(out.size()) < n) {
      const int32_t k = tolvex::spec_round_drafts(pos, int32_t(out.size()), n, gamma, ctx);
      if (k < 0) throw std::runtime_error("no room for a verify round");
      run_rows(pos, k + 1);  // the last token and its k drafts
      const int32_t accepted = st.rounds % 3 == 2 ? 0 : k;
      if (accepted < k) ++st.rollbacks;
      for (int32_t i = 0; i < accepted + 1; ++i) out.push_back(1);
      pos += accepted + 1;
      st.proposed += k;
      st.accepted += accepted;
      ++st.rounds;
    }
    st.produced = int32_t(out.size());
    return st;
  }

 private:
  void run_rows(int32_t base, int32_t n) {
    if (base < 0 || int64_t(base) + n > ctx)
      throw std::runtime_error("row " + std::to_string(base + n - 1) + " outside the context of " +
                               std::to_string(ctx));
    max_row = std::max(max_row, base + n - 1);
  }
};

// The loading steps over a fake engine: a base path that does not exist is
// refused as the container reader would.
class FakeBackend : public tolvex::ModelBackend {
 public:
  FakeEngine engine;
  std::vector<std::string> calls;
  std::string base;
  int32_t built_ctx = 0;
  bool closed = false;

  void open_base(const std::string& path, const tolvex::GgufLoadOptions&) override {
    calls.push_back("open " + path);
    if (!std::filesystem::exists(path)) throw std::runtime_error("open " + path + ": No such file or directory");
    base = path;
  }
  const char* add_overlay(const std::string& path) override {
    calls.push_back("overlay " + path);
    return std::filesystem::equivalent(path, base) ? "already mapped" : nullptr;
  }
  size_t tensor_count() const override { return 1; }
  void check_dense() override { calls.push_back("dense"); }
  int32_t vocab_rows() override { return engine.vocab_n; }
  tolvex::Engine& build_engine(int32_t maxctx, bool ple_on) override {
    calls.push_back(std::string("build ") + std::to_string(maxctx) + (ple_on ? " ple" : ""));
    built_ctx = maxctx;
    engine.ctx = maxctx;
    return engine;
  }
  void close() override { closed = true; }
  void set_trace_streams(FILE*, FILE*) override {}
};

}  // namespace benchfx

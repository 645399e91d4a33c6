// A stand-in engine with sequence slots of its own, for the server's
// scheduling tests: each slot keeps its own history, the next id is a fixed
// function of the whole history, and the turn-taking hooks are kept so the
// server's yields happen as with the real model. A gate can hold decode
// steps, and a row of logits can be made non-finite.
#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "../cli/fake_engine.h"

namespace tolvex::testing_server {

class SlotEngine : public tolvex::Engine {
 public:
  SlotEngine(int32_t V, int32_t maxctx) : V_(V), maxctx_(maxctx), hist_(1) {}

  int32_t vocab() const override { return V_; }
  int32_t maxctx() const override { return maxctx_; }
  int32_t maxbatch() const override { return 64; }
  int32_t maxbatch_cap() const override { return 64; }
  void reset_state() override { hist_[size_t(live_)].clear(); }
  int32_t prefill(const int32_t* ids, int32_t n, int32_t pos, bool head, bool) override {
    std::vector<uint64_t>& h = hist_[size_t(live_)];
    h.resize(size_t(pos));
    for (int32_t i = 0; i < n; ++i) h.push_back(step(h.empty() ? 7 : h.back(), ids[i]));
    return head ? of_hash(h.back()) : -1;
  }
  void prefill_chunk(const int32_t* ids, int32_t n, int32_t pos) override { prefill(ids, n, pos, false, true); }
  int32_t decode_step(int32_t token) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return !hold; });
    }
    ++decodes;
    std::vector<uint64_t>& h = hist_[size_t(live_)];
    h.push_back(step(h.empty() ? 7 : h.back(), token));
    return of_hash(h.back());
  }
  void read_logits(std::vector<float>& out) override {
    const std::vector<uint64_t>& h = hist_[size_t(live_)];
    out.assign(size_t(V_), 0.0f);
    out[size_t(of_hash(h.empty() ? 7 : h.back()))] = 1.0f;
    if (int64_t(h.size()) == nan_at) out[0] = NAN;
  }
  void batch_nll(int32_t, int32_t, int32_t, const int32_t*, std::vector<float>&) override {}
  void kld_logits(int32_t, int32_t, int32_t, std::vector<float>&) override {}
  void synchronize() override {}
  bool build_mrope_positions(const std::vector<int32_t>&, const std::vector<tolvex::MropeGrid>&) override {
    return true;
  }
  void print_perf() override {}
  int32_t init_slots(const tolvex::SlotSetup& s, FILE*) override {
    hist_.resize(size_t(s.slots));
    return s.slots;
  }
  void bind_slot(int32_t i) override { live_ = i; }
  void set_slot_hooks(const tolvex::SlotHooks& h) override { hooks = h; }

  // The greedy continuation of a prompt: n ids.
  std::vector<int32_t> greedy(std::vector<int32_t> h, int n) const {
    std::vector<int32_t> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(next_of(h));
      h.push_back(out.back());
    }
    return out;
  }
  int32_t next_of(const std::vector<int32_t>& h) const {
    uint64_t x = 7;
    for (int32_t id : h) x = step(x, id);
    return of_hash(x);
  }
  static uint64_t step(uint64_t x, int32_t id) { return clitest::mix64(x ^ uint64_t(uint32_t(id))); }
  int32_t of_hash(uint64_t x) const { return int32_t(x % uint64_t(V_)); }

  void close_gate() {
    std::lock_guard<std::mutex> lk(mu);
    hold = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lk(mu);
      hold = false;
    }
    cv.notify_all();
  }

  tolvex::SlotHooks hooks;
  std::atomic<int64_t> decodes{0};
  int64_t nan_at = -1;  // history length whose logits get a NaN
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;

 private:
  int32_t V_, maxctx_;
  int32_t live_ = 0;
  std::vector<std::vector<uint64_t>> hist_;  // per slot: the history's hash after each id
};

}  // namespace tolvex::testing_server

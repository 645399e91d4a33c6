// Helpers of the hyper-connection and PLE tests: device buffers, random bf16
// weights with their exact values, and the launch trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "matmul/launch_glue.h"
#include "platform/hip_runtime.h"
#include "weights/scalar.h"
#include "weights/weight_view.h"

namespace hctest {

inline void dsync() { ASSERT_EQ(hipDeviceSynchronize(), hipSuccess); }

// A zeroed device buffer of n elements.
template <class T>
struct Dev {
  T* p = nullptr;
  size_t n = 0;
  explicit Dev(size_t count = 0) { resize(count); }
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  ~Dev() { (void)hipFree(p); }
  void resize(size_t count) {
    (void)hipFree(p);
    p = nullptr;
    n = count;
    if (!n) return;
    EXPECT_EQ(hipMalloc(&p, n * sizeof(T)), hipSuccess);
    std::memset(p, 0, n * sizeof(T));
  }
  void put(const std::vector<T>& v) {
    ASSERT_LE(v.size(), n);
    std::memcpy(p, v.data(), v.size() * sizeof(T));
  }
  std::vector<T> get() const {
    sync_quiet();
    return std::vector<T>(p, p + n);
  }
  static void sync_quiet() { (void)hipDeviceSynchronize(); }
  operator T*() const { return p; }
};

inline std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Values a bf16 copy holds exactly (so a bf16 activation route is exact too).
inline std::vector<float> uniform_bf16(size_t n, float lo, float hi, uint32_t seed) {
  auto v = uniform(n, lo, hi, seed);
  for (auto& x : v) x = tolvex::round_bf16(x);
  return v;
}

// A bf16 weight (rows × cols) with the exact values it holds.
struct Bf16Weight {
  Dev<uint16_t> words;
  std::vector<double> val;  // rows × cols, the bf16 values
  tolvex::WeightView view;
  Bf16Weight(uint64_t rows, uint64_t cols, float amp, uint32_t seed) : words(rows * cols), val(rows * cols) {
    auto x = uniform(rows * cols, -amp, amp, seed);
    std::vector<uint16_t> w(rows * cols);
    for (size_t i = 0; i < w.size(); ++i) {
      w[i] = tolvex::f32_to_bf16(x[i]);
      val[i] = tolvex::bf16_to_f32(w[i]);
    }
    words.put(w);
    view.dtype = 0;
    view.data = reinterpret_cast<const uint8_t*>(words.p);
    view.rows = rows;
    view.cols = cols;
  }
  // All-zero weight of the same shape.
  void zero() {
    std::memset(words.p, 0, words.n * 2);
    std::fill(val.begin(), val.end(), 0.0);
  }
  // y = W x in double.
  std::vector<double> mul(const std::vector<double>& x) const {
    const uint64_t R = view.rows, C = view.cols;
    std::vector<double> y(R, 0.0);
    for (uint64_t r = 0; r < R; ++r) {
      double a = 0;
      for (uint64_t c = 0; c < C; ++c) a += val[r * C + c] * x[c];
      y[r] = a;
    }
    return y;
  }
};

// Records the kernel launches made while it lives.
struct Trace {
  std::vector<tolvex::mm::LaunchRecord> rec;
  Trace() { tolvex::mm::set_launch_trace(&rec); }
  ~Trace() { tolvex::mm::set_launch_trace(nullptr); }
  const tolvex::mm::LaunchRecord* find(const std::string& name, int nth = 0) const {
    for (auto& r : rec)
      if (r.name == name && nth-- == 0) return &r;
    return nullptr;
  }
};

inline std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Zero-centred RMSNorm of each group of n values (weights w by position).
inline std::vector<double> zc_norm(const std::vector<double>& x, const std::vector<double>& w, int n, double eps) {
  std::vector<double> out(x.size());
  for (size_t g0 = 0; g0 < x.size(); g0 += size_t(n)) {
    double ss = 0;
    for (int i = 0; i < n; ++i) ss += x[g0 + i] * x[g0 + i];
    const double r = 1.0 / std::sqrt(ss / n + eps);
    for (int i = 0; i < n; ++i) out[g0 + i] = x[g0 + i] * r * (1.0 + w[(g0 + i) % w.size()]);
  }
  return out;
}

}  // namespace hctest

// Shared pieces of the gdn tests: device buffers, random data, bf16 weights,
// the shapes the kernels are run on, and comparison helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/gdn.h"
#include "matmul/launch_glue.h"
#include "platform/hip_runtime.h"
#include "ref_gdn.h"
#include "weights/scalar.h"
#include "weights/weight_view.h"

namespace gdntest {

using tolvex::GdnDims;

inline void wait_idle() { ASSERT_EQ(hipDeviceSynchronize(), hipSuccess); }

// Device memory (host memory here, readable once the streams are idle).
template <class T>
struct Dev {
  T* p = nullptr;
  size_t n = 0;
  explicit Dev(size_t count = 0) { resize(count); }
  void resize(size_t count) {
    if (p) (void)hipFree(p);
    p = nullptr;
    n = count;
    if (count) {
      EXPECT_EQ(hipMalloc(&p, count * sizeof(T)), hipSuccess);
    }
    if (p) std::memset(p, 0, count * sizeof(T));
  }
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  ~Dev() {
    if (p) (void)hipFree(p);
  }
  T& operator[](size_t i) { return p[i]; }
  const T& operator[](size_t i) const { return p[i]; }
  T* get() { return p; }
  std::vector<T> copy() const { return std::vector<T>(p, p + n); }
  void fill(const std::vector<T>& v) { std::copy(v.begin(), v.end(), p); }
};

struct Rng {
  std::mt19937 g;
  explicit Rng(uint32_t seed) : g(seed) {}
  float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g); }
  std::vector<float> vec(size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (auto& x : v) x = uni(lo, hi);
    return v;
  }
};

// A bf16 weight of rows x cols, its view and its values.
struct Bf16Weight {
  Dev<uint16_t> bits;
  std::vector<double> val;
  tolvex::WeightView view;
  Bf16Weight(uint64_t rows, uint64_t cols, Rng& r, float range) : bits(rows * cols), val(rows * cols) {
    for (uint64_t i = 0; i < rows * cols; ++i) {
      bits[i] = tolvex::f32_to_bf16(r.uni(-range, range));
      val[i] = tolvex::bf16_to_f32(bits[i]);
    }
    view.dtype = 0;
    view.data = reinterpret_cast<const uint8_t*>(bits.get());
    view.rows = rows;
    view.cols = cols;
  }
  // y = W x in double.
  std::vector<double> apply(const double* x) const {
    std::vector<double> y(view.rows, 0.0);
    for (uint64_t r = 0; r < view.rows; ++r)
      for (uint64_t c = 0; c < view.cols; ++c) y[r] += val[r * view.cols + c] * x[c];
    return y;
  }
};

// Shapes: the miniature model's, a 64-wide one, unequal key and value widths
// with three taps, and widths that leave a vector tail.
struct Shape {
  const char* name;
  int hk, hv, dk, dv, kc;
  GdnDims dims() const {
    GdnDims d;
    d.key_heads = hk;
    d.value_heads = hv;
    d.key_dim = dk;
    d.value_dim = dv;
    d.conv_width = kc;
    d.eps = 1e-6f;
    return d;
  }
};
inline const Shape kShapes[] = {
    {"mini", 2, 4, 128, 128, 4},
    {"d64", 2, 6, 64, 64, 4},
    {"dk64dv128", 1, 3, 64, 128, 3},
    {"tails", 2, 4, 40, 24, 2},
};
inline std::string shape_name(const ::testing::TestParamInfo<Shape>& i) { return i.param.name; }

// Largest |a - b| relative to the largest |b| (at least `floor`).
inline double rel_err(const float* a, const double* b, size_t n, double floor = 1e-30) {
  double m = floor, e = 0;
  for (size_t i = 0; i < n; ++i) {
    m = std::max(m, std::fabs(b[i]));
    e = std::max(e, std::fabs(double(a[i]) - b[i]));
  }
  return e / m;
}
inline double rel_err(const std::vector<float>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  return rel_err(a.data(), b.data(), std::min(a.size(), b.size()));
}
inline bool all_finite(const float* a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}
inline bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

inline std::vector<double> widen(const float* a, size_t n) { return std::vector<double>(a, a + n); }

// The layer's small weights, kept in range for any convention: conv taps
// +-0.5, A_log in [-1, 0.5], dt_bias +-1, norm weight near 1.
struct SmallWeights {
  Dev<float> conv_w, A_log, dt_bias, norm;
  SmallWeights(const GdnDims& d, Rng& r, float alog_lo = -1.0f, float alog_hi = 0.5f)
      : conv_w(size_t(d.channels() * d.conv_width)), A_log(d.value_heads), dt_bias(d.value_heads), norm(d.value_dim) {
    conv_w.fill(r.vec(conv_w.n, -0.5f, 0.5f));
    A_log.fill(r.vec(A_log.n, alog_lo, alog_hi));
    dt_bias.fill(r.vec(dt_bias.n, -1.0f, 1.0f));
    norm.fill(r.vec(norm.n, 0.5f, 1.5f));
  }
  gdnref::Small ref() const { return {conv_w.p, A_log.p, dt_bias.p, norm.p}; }
};

// Traces the launches made while alive.
struct Trace {
  std::vector<tolvex::mm::LaunchRecord> rec;
  Trace() { tolvex::mm::set_launch_trace(&rec); }
  ~Trace() { tolvex::mm::set_launch_trace(nullptr); }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (auto& r : rec) n.push_back(r.name);
    return n;
  }
  int count(const std::string& name) const {
    int c = 0;
    for (auto& r : rec) c += r.name == name;
    return c;
  }
  const tolvex::mm::LaunchRecord* find(const std::string& name) const {
    for (auto& r : rec)
      if (r.name == name) return &r;
    return nullptr;
  }
};

}  // namespace gdntest

// Test inputs for the attention kernels: random rows, small bf16 weights with
// their exact values in double, and comparison helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/qsa.h"
#include "core/hparams.h"
#include "model/rope.h"
#include "platform/hip_runtime.h"
#include "weights/scalar.h"
#include "weights/weight_view.h"

namespace attntest {

// Waits for the queued device work.
inline void device_sync() { ASSERT_EQ(hipDeviceSynchronize(), hipSuccess); }

// A rotary table of the tests' own (a model owns its table), filled for the
// given settings on the default stream and ready on return.
struct TestRopeTable {
  tolvex::RopeTable tab{};
  explicit TestRopeTable(const tolvex::ModelHparams& hp) { fill(hp); }
  void fill(const tolvex::ModelHparams& hp) {
    tolvex::rope_table_fill(&tab, hp.rope_theta, hp.rope_dims, hp.rope, nullptr);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  }
  const tolvex::RopeTable* get() const { return &tab; }
};

inline std::vector<float> rand_vec(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// A bf16 weight (64-byte aligned, as the arena places weights), its view and
// its values in double.
struct Bf16Weight {
  std::vector<uint8_t> buf;
  tolvex::WeightView view;
  std::vector<double> W;
  uint64_t rows = 0, cols = 0;

  // y = W x in double.
  std::vector<double> apply(const double* x) const {
    std::vector<double> y(rows, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
      double s = 0;
      for (uint64_t c = 0; c < cols; ++c) s += W[r * cols + c] * x[c];
      y[r] = s;
    }
    return y;
  }
  // Sum of |W||x| per row, the scale of a row's rounding error.
  std::vector<double> magnitude(const double* x) const {
    std::vector<double> y(rows, 0.0);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = 0; c < cols; ++c) y[r] += std::fabs(W[r * cols + c] * x[c]);
    return y;
  }
};

// Values uniform in +-scale / sqrt(cols), so that products of unit rows stay
// near unit size.
inline Bf16Weight make_bf16_weight(uint64_t rows, uint64_t cols, uint32_t seed, double scale = 1.0) {
  Bf16Weight t;
  t.rows = rows;
  t.cols = cols;
  t.buf.assign(2 * rows * cols + 64, 0);
  const size_t pad = (64 - reinterpret_cast<uintptr_t>(t.buf.data()) % 64) % 64;
  uint8_t* d = t.buf.data() + pad;
  std::mt19937 rng(seed);
  const float a = float(scale / std::sqrt(double(cols)));
  std::uniform_real_distribution<float> u(-a, a);
  t.W.resize(rows * cols);
  for (uint64_t i = 0; i < rows * cols; ++i) {
    const uint16_t h = tolvex::f32_to_bf16(u(rng));
    std::memcpy(d + 2 * i, &h, 2);
    t.W[i] = tolvex::bf16_to_f32(h);
  }
  t.view.dtype = 0;
  t.view.data = d;
  t.view.rows = rows;
  t.view.cols = cols;
  return t;
}

inline std::vector<double> to_double(const float* p, size_t n) { return std::vector<double>(p, p + n); }

// |got - ref| <= atol + rtol * |ref| for every element; reports the first few failures.
template <class G, class R>
void expect_near_all(const G* got, const R* ref, size_t n, double atol, double rtol, const std::string& what) {
  int bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const double g = double(got[i]), r = double(ref[i]);
    if (!(std::fabs(g - r) <= atol + rtol * std::fabs(r))) {
      if (++bad <= 5) ADD_FAILURE() << what << " [" << i << "] got " << g << " want " << r;
    }
  }
  if (bad > 5) ADD_FAILURE() << what << ": " << bad << " elements out of tolerance";
}

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Bit-for-bit equality of two float rows.
inline void expect_same_bits(const float* a, const float* b, size_t n, const std::string& what) {
  for (size_t i = 0; i < n; ++i)
    if (bits(a[i]) != bits(b[i])) {
      ADD_FAILURE() << what << " differs at " << i << ": " << a[i] << " vs " << b[i];
      return;
    }
}

// One sparse-attention layer's weights (projections and norms) for shape hp,
// seeded from seed .. seed + 8, and their binding into the one-token record.
struct QsaLayerWeights {
  Bf16Weight q_proj, k_proj, v_proj, o_proj, index_proj;
  std::vector<float> q_norm, k_norm, iq_norm, ik_norm;
  QsaLayerWeights(const tolvex::ModelHparams& hp, uint32_t seed) {
    const uint64_t H = uint64_t(hp.hidden);
    q_proj = make_bf16_weight(uint64_t(hp.qsa_q_rows()), H, seed);
    k_proj = make_bf16_weight(uint64_t(hp.qsa_kv_width()), H, seed + 1);
    v_proj = make_bf16_weight(uint64_t(hp.qsa_kv_width()), H, seed + 2);
    o_proj = make_bf16_weight(H, uint64_t(hp.qsa_attn_width()), seed + 3);
    index_proj = make_bf16_weight(uint64_t(hp.index_rows()), H, seed + 4);
    q_norm = rand_vec(hp.qsa_head_dim, seed + 5, -0.1f, 0.1f);
    k_norm = rand_vec(hp.qsa_head_dim, seed + 6, -0.1f, 0.1f);
    iq_norm = rand_vec(hp.index_dim, seed + 7, -0.1f, 0.1f);
    ik_norm = rand_vec(hp.index_dim, seed + 8, -0.1f, 0.1f);
  }
  void bind(tolvex::QsaDecodeArgs& a) const {
    a.q_proj = q_proj.view;
    a.k_proj = k_proj.view;
    a.v_proj = v_proj.view;
    a.o_proj = o_proj.view;
    a.index_qk_proj = index_proj.view;
    a.q_norm = q_norm.data();
    a.k_norm = k_norm.data();
    a.index_q_norm = iq_norm.data();
    a.index_k_norm = ik_norm.data();
  }
};

}  // namespace attntest

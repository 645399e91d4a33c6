// A miniature MoE layer (random weights, quantised by the project's own
// quantiser) and a plain double-precision reference of the one-token MoE MLP.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "matmul/launch_glue.h"
#include "moe/moe.h"
#include "platform/hip_runtime.h"
#include "quantise.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/weight_view.h"

namespace moetest {

using tolvex::WeightView;
using tolvex::tools::Bytes;

inline void device_sync() { (void)hipDeviceSynchronize(); }

// ---- weights --------------------------------------------------------------------------

// One weight: its bytes, its bound view, and its values decoded by the host
// decoder (`dequant_f32`) into double.
struct Weight {
  Bytes bytes;
  WeightView view;
  std::vector<double> W;  // rows x cols
  uint64_t rows = 0, cols = 0;
  double at(uint64_t r, uint64_t c) const { return W[r * cols + c]; }
};

inline void decode_into(Weight& w, const char* name) {
  tolvex::TensorInfo t;
  t.name = name;
  t.dtype = uint32_t(w.view.dtype);
  t.ndim = 2;
  t.dims[0] = w.rows;
  t.dims[1] = w.cols;
  t.data = w.bytes.data();
  t.nbytes = w.bytes.size();
  std::vector<float> f(w.rows * w.cols, 0.0f);
  tolvex::dequant_f32(t, f.data());
  w.W.assign(f.begin(), f.end());
}

// q4cp with a codebook of multiples of 1/8 in [-1, 7/8]: codebook x f16 scale
// then has at most 15 significant bits, so every element value is exact in f32
// and the host decoder's values are the kernels' values exactly.
inline Weight q4cp_weight(uint64_t rows, uint64_t cols, uint64_t seed, float scale) {
  Weight w;
  w.rows = rows;
  w.cols = cols;
  w.bytes = tolvex::tools::quant_q4cp(tolvex::tools::random_floats(rows * cols, seed, scale), rows, cols);
  for (int k = 0; k < 16; ++k) {
    const float v = float(k - 8) / 8.0f;
    std::memcpy(w.bytes.data() + 4 * k, &v, 4);
  }
  w.view.dtype = tolvex::kDtypeQ4cp;
  w.view.data = w.bytes.data();
  w.view.rows = rows;
  w.view.cols = cols;
  w.view.aux = tolvex::q4cp_scale_stride(cols);
  decode_into(w, "q4cp");
  return w;
}

inline Weight bf16_weight(uint64_t rows, uint64_t cols, uint64_t seed, float scale) {
  Weight w;
  w.rows = rows;
  w.cols = cols;
  w.bytes = tolvex::tools::encode_bf16(tolvex::tools::random_floats(rows * cols, seed, scale));
  w.view.dtype = tolvex::kDtypeBf16;
  w.view.data = w.bytes.data();
  w.view.rows = rows;
  w.view.cols = cols;
  decode_into(w, "bf16");
  return w;
}

// Device buffers (freed at scope exit).
template <class T>
struct DevBuf {
  T* p = nullptr;
  size_t n = 0;
  explicit DevBuf(size_t count) : n(count) {
    (void)hipMalloc(reinterpret_cast<void**>(&p), sizeof(T) * count);
  }
  ~DevBuf() { (void)hipFree(p); }
  DevBuf(const DevBuf&) = delete;
  DevBuf& operator=(const DevBuf&) = delete;
  void fill(T v) { std::fill(p, p + n, v); }
  std::vector<T> host() const { return std::vector<T>(p, p + n); }
};

// A layer's weights and the one-token workspace.
struct Layer {
  tolvex::MoeShape shape;
  Weight router, gate_up, down, sh_gate, sh_up, sh_down, sh_gatew;
  DevBuf<float> x, y, router_out, topw, guv, hid, ey, moeacc, sg;
  DevBuf<int> topids;

  // down_cols: the down tensor's columns (the expert width unless a test says otherwise).
  Layer(int H, int E, int K, int F, uint64_t down_cols, uint64_t seed)
      : x(H), y(H), router_out(E), topw(tolvex::kTopkSlots), guv(tolvex::kTopkSlots * 2 * F),
        hid(tolvex::kTopkSlots * F), ey(H), moeacc(H), sg(1), topids(tolvex::kTopkSlots) {
    shape = {H, E, K, F};
    router = bf16_weight(E, H, seed + 1, 0.1f);
    gate_up = q4cp_weight(uint64_t(E) * 2 * F, H, seed + 2, 0.1f);
    down = q4cp_weight(uint64_t(E) * H, down_cols, seed + 3, 0.1f);
    sh_gate = q4cp_weight(F, H, seed + 4, 0.1f);
    sh_up = q4cp_weight(F, H, seed + 5, 0.1f);
    sh_down = q4cp_weight(H, F, seed + 6, 0.1f);
    sh_gatew = bf16_weight(1, H, seed + 7, 0.1f);
    const auto xv = tolvex::tools::random_floats(H, seed + 8, 1.0f);
    std::copy(xv.begin(), xv.end(), x.p);
  }

  tolvex::ProductCtx ctx;  // the default stream unless a test moves it

  tolvex::MoeDecodeArgs args(bool atomic, bool fused) {
    tolvex::MoeDecodeArgs a;
    a.ctx = &ctx;
    a.layer = 3;
    a.shape = shape;
    a.router = router.view;
    a.gate_up = gate_up.view;
    a.down = down.view;
    a.shared = {sh_gate.view, sh_up.view, sh_down.view, sh_gatew.view};
    a.x = x.p;
    a.y = y.p;
    a.buf = {router_out.p, topids.p, topw.p, guv.p, hid.p, ey.p, moeacc.p, sg.p};
    a.down_atomic = atomic;
    a.shared_gate_fused = fused;
    return a;
  }
};

// ---- reference ------------------------------------------------------------------------

// The routing rule over f32 logits: order by logit, largest first, equal
// logits to the smaller id, NaN last; weights e^(l_s - l_0) / sum, in double.
inline void ref_route(const float* logits, int E, int k, std::vector<int>& ids, std::vector<double>& w) {
  std::vector<int> order(E);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const float la = logits[a], lb = logits[b];
    if (std::isnan(la) || std::isnan(lb)) return !std::isnan(la) && std::isnan(lb);
    return la > lb;  // stable: equal logits keep id order
  });
  ids.assign(order.begin(), order.begin() + k);
  w.assign(k, 0.0);
  double sum = 0.0;
  for (int s = 0; s < k; ++s) sum += w[s] = std::exp(double(logits[ids[s]]) - double(logits[ids[0]]));
  for (int s = 0; s < k; ++s) w[s] /= sum;
}

inline double silu(double g) { return g / (1.0 + std::exp(-g)); }
inline double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// Row r of W times x: value and magnitude sum (sum of |W x|), over the row's
// columns (x may be longer).
inline void dot(const Weight& w, uint64_t r, const double* x, double* v, double* mag) {
  double s = 0, m = 0;
  for (uint64_t c = 0; c < w.cols; ++c) {
    s += w.at(r, c) * x[c];
    m += std::fabs(w.at(r, c) * x[c]);
  }
  *v = s;
  *mag = m;
}

// The layer's output for given chosen experts and weights. `mag` receives,
// per output, the magnitude sum of the final products (sum over slots of
// w_s |W_down| |h_s|, plus sigmoid(gate) |W_shared_down| |h_shared|), the
// scale of the f32 accumulation error.
inline std::vector<double> ref_layer(const Layer& L, const std::vector<int>& ids, const std::vector<double>& w,
                                     std::vector<double>* mag) {
  const int H = L.shape.hidden, F = L.shape.expert_width, K = int(ids.size());
  std::vector<double> x(L.x.p, L.x.p + H), y(H, 0.0), m(H, 0.0), h(F), hs(F);
  double v, mg;
  for (int s = 0; s < K; ++s) {
    for (int j = 0; j < F; ++j) {
      double g, u;
      dot(L.gate_up, uint64_t(ids[s]) * 2 * F + j, x.data(), &g, &mg);
      dot(L.gate_up, uint64_t(ids[s]) * 2 * F + F + j, x.data(), &u, &mg);
      h[j] = silu(g) * u;
    }
    for (int o = 0; o < H; ++o) {
      dot(L.down, uint64_t(ids[s]) * H + o, h.data(), &v, &mg);
      y[o] += w[s] * v;
      m[o] += w[s] * mg;
    }
  }
  for (int j = 0; j < F; ++j) {
    double g, u;
    dot(L.sh_gate, j, x.data(), &g, &mg);
    dot(L.sh_up, j, x.data(), &u, &mg);
    hs[j] = silu(g) * u;
  }
  double gl;
  dot(L.sh_gatew, 0, x.data(), &gl, &mg);
  const double sg = sigmoid(gl);
  for (int o = 0; o < H; ++o) {
    dot(L.sh_down, o, hs.data(), &v, &mg);
    y[o] += sg * v;
    m[o] += sg * mg;
  }
  if (mag) *mag = m;
  return y;
}

// Records the launches while in scope.
struct Trace {
  std::vector<tolvex::mm::LaunchRecord> rec;
  Trace() { tolvex::mm::set_launch_trace(&rec); }
  ~Trace() { tolvex::mm::set_launch_trace(nullptr); }
  int count(const std::string& name) const {
    int n = 0;
    for (auto& r : rec) n += r.name == name;
    return n;
  }
  std::string names() const {
    std::string s;
    for (auto& r : rec) s += r.name + (r.accepted ? "" : "(refused)") + ";";
    return s;
  }
};

}  // namespace moetest

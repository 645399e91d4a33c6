// Random weights of every product format and a plain double-precision decoder
// written from the format descriptions, for checking the kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "matmul/f16.h"
#include "matmul/launch_glue.h"
#include "matmul/products.h"
#include "platform/hip_runtime.h"
#include "weights/scalar.h"
#include "weights/weight_view.h"

namespace mmtest {

// Waits for the queued device work (streams may run on worker threads).
inline void sync() { (void)hipDeviceSynchronize(); }

using tolvex::WeightView;

enum Fmt { BF16 = 0, Q4CP = 5, Q8G64 = 7, Q8G32 = 8, HT = 16, Q6G64 = 24 };

inline const char* fmt_name(int f) {
  switch (f) {
    case BF16: return "bf16";
    case Q4CP: return "q4cp";
    case Q8G64: return "q8g64";
    case Q8G32: return "q8g32";
    case HT: return "ht";
    case Q6G64: return "q6g64";
  }
  return "?";
}

inline uint16_t h16(float f) { return tolvex::mm::f32_to_f16(f); }
inline double hd(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return tolvex::half_to_f32(h);
}

// A weight with its bytes (64-byte aligned) and side vectors.
struct TestWeight {
  std::vector<uint8_t> buf;
  std::vector<float> su, sv;
  WeightView view;
  uint8_t* bytes() { return buf.data() + pad; }
  size_t pad = 0;
};

inline uint64_t q4cp_stride(uint64_t cols) { return ((cols / 16) + 14) & ~uint64_t(15); }
inline uint64_t q6_stride(uint64_t cols) { return (13 * cols / 16 + 15) & ~uint64_t(15); }

inline uint64_t fmt_bytes(int f, uint64_t rows, uint64_t cols) {
  switch (f) {
    case BF16: return 2 * rows * cols;
    case Q4CP: return 64 + rows * cols / 2 + rows * q4cp_stride(cols);
    case Q8G64: return rows * (cols + 4 * (cols / 64));
    case Q8G32: return rows * cols + 2 * (rows * cols / 32);
    case HT: return rows * cols / 2;
    case Q6G64: return rows * q6_stride(cols);
  }
  return 0;
}

inline TestWeight make_weight(int f, uint64_t rows, uint64_t cols, uint32_t seed) {
  TestWeight t;
  const uint64_t nb = fmt_bytes(f, rows, cols);
  t.buf.assign(nb + 128, 0);
  t.pad = (64 - reinterpret_cast<uintptr_t>(t.buf.data()) % 64) % 64;
  uint8_t* d = t.bytes();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto put16 = [](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
  switch (f) {
    case BF16:
      for (uint64_t i = 0; i < rows * cols; ++i) put16(d + 2 * i, tolvex::f32_to_bf16(u(rng)));
      break;
    case Q4CP: {
      for (int k = 0; k < 16; ++k) {
        float v = u(rng) * 2.0f;
        std::memcpy(d + 4 * k, &v, 4);
      }
      for (uint64_t i = 0; i < rows * cols / 2; ++i) d[64 + i] = uint8_t(byte(rng));
      uint8_t* sc = d + 64 + rows * cols / 2;
      const uint64_t st = q4cp_stride(cols);
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t g = 0; g < cols / 32; ++g) put16(sc + r * st + 2 * g, h16(0.01f + 0.05f * std::fabs(u(rng))));
      break;
    }
    case Q8G64: {
      const uint64_t rb = cols + 4 * (cols / 64);
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) d[r * rb + c] = uint8_t(byte(rng));
        for (uint64_t g = 0; g < cols / 64; ++g) {
          const float s = 0.001f + 0.01f * std::fabs(u(rng));
          put16(d + r * rb + cols + 4 * g, h16(s));
          put16(d + r * rb + cols + 4 * g + 2, h16(-128.0f * s + 0.1f * u(rng)));
        }
      }
      break;
    }
    case Q8G32:
      for (uint64_t i = 0; i < rows * cols; ++i) d[i] = uint8_t(byte(rng));
      for (uint64_t g = 0; g < rows * cols / 32; ++g) put16(d + rows * cols + 2 * g, h16(0.001f + 0.01f * std::fabs(u(rng))));
      break;
    case HT:
      for (uint64_t i = 0; i < rows * cols / 2; ++i) d[i] = uint8_t(byte(rng));
      t.su.resize(cols);
      t.sv.resize(rows);
      for (auto& v : t.su) v = 0.5f + 0.5f * std::fabs(u(rng));
      for (auto& v : t.sv) v = 0.01f + 0.02f * std::fabs(u(rng));
      break;
    case Q6G64: {
      const uint64_t st = q6_stride(cols);
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t i = 0; i < 3 * cols / 4; ++i) d[r * st + i] = uint8_t(byte(rng));
        for (uint64_t g = 0; g < cols / 64; ++g) {
          const float s = 0.002f + 0.02f * std::fabs(u(rng));
          put16(d + r * st + 3 * cols / 4 + 4 * g, h16(s));
          put16(d + r * st + 3 * cols / 4 + 4 * g + 2, h16(-32.0f * s + 0.05f * u(rng)));
        }
      }
      break;
    }
  }
  t.view.dtype = f;
  t.view.data = d;
  t.view.rows = rows;
  t.view.cols = cols;
  t.view.aux = f == Q4CP ? q4cp_stride(cols) : f == Q6G64 ? q6_stride(cols) : 0;
  t.view.su = f == HT ? t.su.data() : nullptr;
  t.view.sv = f == HT ? t.sv.data() : nullptr;
  return t;
}

// ---- plain decoders (double) ---------------------------------------------------

// Nearest f16 value (ties to even) of a double inside the f16 normal range.
inline double f16_round_ref(double v) {
  if (v == 0) return v;
  int e = std::ilogb(v);
  if (e < -14) e = -14;
  const double ulp = std::ldexp(1.0, e - 10);
  return std::nearbyint(v / ulp) * ulp;
}

inline double ht_code_ref(uint32_t s) {
  uint32_t y = s * 0x83DCD12Du;
  int b = int(y & 255) + int((y >> 8) & 255) + int((y >> 16) & 255) + int(y >> 24);
  return f16_round_ref((1774.0 * b - 905216.0) / 262144.0);
}

// The 16-bit state of element (i, j) of an ht tile (matmul/ht.h).
inline uint32_t ht_state_ref(const uint8_t* tile, int i, int j) {
  const uint8_t* chunk = tile + 1024 * (j / 16) + 128 * (i / 16);
  const int l = i % 16 + 16 * ((j % 16) / 8), k = j % 8;
  uint32_t a, b;
  std::memcpy(&a, chunk + 4 * ((l + 31) % 32), 4);
  std::memcpy(&b, chunk + 4 * l, 4);
  return uint32_t(((uint64_t(a) << 32 | b) >> (28 - 4 * k)) & 0xFFFF);
}

// Dense W (rows x cols) in double.
inline std::vector<double> decode(const TestWeight& t) {
  const WeightView& w = t.view;
  const uint64_t R = w.rows, C = w.cols;
  const uint8_t* d = w.data;
  std::vector<double> W(R * C, 0.0);
  switch (w.dtype) {
    case BF16:
      for (uint64_t i = 0; i < R * C; ++i) {
        uint16_t h;
        std::memcpy(&h, d + 2 * i, 2);
        W[i] = tolvex::bf16_to_f32(h);
      }
      break;
    case Q4CP: {
      float cb[16];
      std::memcpy(cb, d, 64);
      for (uint64_t r = 0; r < R; ++r)
        for (uint64_t c = 0; c < C / 32 * 32; ++c) {
          uint8_t byte = d[64 + r * (C / 2) + c / 2];
          int code = (c % 2) ? byte >> 4 : byte & 15;
          W[r * C + c] = double(cb[code]) * hd(d + 64 + R * C / 2 + r * w.aux + 2 * (c / 32));
        }
      break;
    }
    case Q8G64: {
      const uint64_t rb = C + 4 * (C / 64);
      for (uint64_t r = 0; r < R; ++r)
        for (uint64_t c = 0; c < C / 64 * 64; ++c) {
          const uint8_t* p = d + r * rb + C + 4 * (c / 64);
          W[r * C + c] = double(d[r * rb + c]) * hd(p) + hd(p + 2);
        }
      break;
    }
    case Q8G32:
      for (uint64_t i = 0; i < R * C; ++i) W[i] = double(int8_t(d[i])) * hd(d + R * C + 2 * (i / 32));
      break;
    case Q6G64:
      for (uint64_t r = 0; r < R; ++r)
        for (uint64_t c = 0; c < C; ++c) {
          const uint8_t* row = d + r * w.aux;
          int lo = (c % 2) ? row[c / 2] >> 4 : row[c / 2] & 15;
          int hi = (row[C / 2 + c / 4] >> (2 * (c % 4))) & 3;
          const uint8_t* p = row + 3 * C / 4 + 4 * (c / 64);
          W[r * C + c] = double(lo + 16 * hi) * hd(p) + hd(p + 2);
        }
      break;
    case HT: {
      std::vector<double> T(128 * 128), Y(128 * 128);
      for (uint64_t tr = 0; tr < R / 128; ++tr)
        for (uint64_t tc = 0; tc < C / 128; ++tc) {
          const uint8_t* tile = d + (tr * (C / 128) + tc) * 8192;
          for (int i = 0; i < 128; ++i)
            for (int j = 0; j < 128; ++j) T[i * 128 + j] = ht_code_ref(ht_state_ref(tile, i, j));
          // Y = H T H with H[a][b] = (-1)^popcount(a & b).
          std::vector<double> HT1(128 * 128, 0.0);
          for (int a = 0; a < 128; ++a)
            for (int j = 0; j < 128; ++j) {
              double s = 0;
              for (int b = 0; b < 128; ++b) s += ((__builtin_popcount(a & b) & 1) ? -1.0 : 1.0) * T[b * 128 + j];
              HT1[a * 128 + j] = s;
            }
          for (int i = 0; i < 128; ++i)
            for (int b = 0; b < 128; ++b) {
              double s = 0;
              for (int j = 0; j < 128; ++j) s += HT1[i * 128 + j] * ((__builtin_popcount(j & b) & 1) ? -1.0 : 1.0);
              Y[i * 128 + b] = s;
            }
          for (int i = 0; i < 128; ++i)
            for (int j = 0; j < 128; ++j)
              W[(tr * 128 + i) * C + tc * 128 + j] =
                  double(t.sv[tr * 128 + i]) * Y[i * 128 + j] / 128.0 * double(t.su[tc * 128 + j]);
        }
      break;
    }
  }
  return W;
}

inline std::vector<float> random_x(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  return x;
}

// Reference y = W x (x taken as given) and the scale sum |W||x| for the tolerance.
inline void ref_dot(const std::vector<double>& W, uint64_t C, uint64_t r, const float* x,
                    double* y, double* mag) {
  double s = 0, m = 0;
  for (uint64_t c = 0; c < C; ++c) {
    s += W[r * C + c] * double(x[c]);
    m += std::fabs(W[r * C + c] * double(x[c]));
  }
  *y = s;
  *mag = m;
}

// The row dot's own order in f32, lane by lane (matmul/rowdot.h): element
// values as the format forms them (float(W): each is one f32 rounding of the
// exact value), sixteen-column chunks alternating between two sets of sixteen
// lane sums (for the nibble formats the even then the odd columns of each 32,
// lane = column / 2 within them), one fused multiply-add per element, then the
// two sets added and the lanes reduced pairwise; bf16's columns past the last
// 16 are added one by one after. Every body of every CPU gives these bits.
inline float lane_order_dot(int fmt, const std::vector<double>& W, uint64_t C, uint64_t r, const float* x) {
  const bool nibbles = fmt == Q4CP || fmt == Q6G64;
  const uint64_t unit = fmt == BF16 ? 16 : (fmt == Q8G64 || fmt == Q6G64) ? 64 : 32;
  const uint64_t whole = C / unit * unit;
  float a[2][16] = {};
  for (uint64_t c = 0; c < whole; ++c) {
    const uint64_t chunk = nibbles ? (c / 32) * 2 + (c % 2) : c / 16;
    const uint64_t lane = nibbles ? (c % 32) / 2 : c % 16;
    float& s = a[chunk % 2][lane];
    s = std::fma(float(W[r * C + c]), x[c], s);
  }
  float v[16], t[8], u[4];
  for (int l = 0; l < 16; ++l) v[l] = a[0][l] + a[1][l];
  for (int i = 0; i < 8; ++i) t[i] = v[i] + v[i + 8];
  for (int i = 0; i < 4; ++i) u[i] = t[i] + t[i + 4];
  float s = (u[0] + u[2]) + (u[1] + u[3]);
  if (fmt == BF16)
    for (uint64_t c = whole; c < C; ++c) s += float(W[r * C + c]) * x[c];
  return s;
}

// Records the product kernels' launches while in scope.
struct Trace {
  std::vector<tolvex::mm::LaunchRecord> rec;
  Trace() { tolvex::mm::set_launch_trace(&rec); }
  ~Trace() { tolvex::mm::set_launch_trace(nullptr); }
  std::string names() const {
    std::string s;
    for (auto& r : rec) s += r.name + (r.accepted ? "" : "(refused)") + ";";
    return s;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (auto& r : rec) n += r.name == name;
    return n;
  }
};

// Sets (or, with null, removes) one environment variable; removes it at scope exit.
struct EnvGuard {
  std::string name;
  EnvGuard(const char* n, const char* v) : name(n) {
    if (v) setenv(n, v, 1); else unsetenv(n);
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// The product context of the tests: the default stream, no scratch, no dense
// flag, and the product switches of the environment as it is at each call (so
// an EnvGuard takes effect at once).
inline tolvex::ProductCtx& ctx() {
  static tolvex::ProductCtx c;
  c.psw = tolvex::read_product_switches();
  return c;
}

// Scratch for the v2 products, as the side-vector loader makes it, installed
// in the tests' context while it lives.
struct V2Scratch {
  std::vector<float> ht, q6;
  std::vector<int32_t> ctr;
  V2Scratch() : ht(tolvex::kHtPartials), q6(tolvex::kQ6Partials), ctr(tolvex::kHtCounters, 0) {
    auto& s = ctx().scratch;
    s.ht_partials = ht.data();
    s.q6_partials = q6.data();
    s.ht_counters = ctr.data();
  }
  ~V2Scratch() { ctx().scratch = {}; }
  bool counters_zero() const {
    for (auto c : ctr) if (c) return false;
    return true;
  }
};

}  // namespace mmtest

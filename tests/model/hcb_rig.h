// The rig of the batched hyper-connection tests: a miniature model (bf16 or
// q8g32 dense weights) with its sites bound, a GEMM context and the batched
// buffers as the model allocates them, and the one-token read as reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "hc_test_util.h"
#include "matmul/gemm.h"
#include "matmul/products.h"
#include "model/hc.h"
#include "model/hc_rows.h"
#include "model_fixture.h"
#include "weights/bind.h"
#include "weights/formats.h"

namespace hcb {

using namespace tolvex;
using hctest::Dev;

// The sites the tests use.
inline const char* const kSites[] = {"layers.0.attn_hyper_connection", "layers.0.mlp_hyper_connection",
                                     "layers.1.attn_hyper_connection", "layers.1.mlp_hyper_connection",
                                     "hyper_connection_mixer"};

// One miniature model, opened once per process and format, with every site
// of kSites bound (the mixer without an injection weight) and lm_head.
struct MiniHc {
  testing_mini::MiniModel mm;
  ModelHparams hp;
  std::map<std::string, std::unique_ptr<Dev<float>>> norms;
  std::map<std::string, HcSite> sites;
  WeightView lm_head;

  const HcSite& site(const std::string& name) const { return sites.at(name); }
};

// The process-wide shape, read once and kept, must be the miniature one
// before anything reads it (the model writer does, and later tests of the
// same process build models from it). Parallel test processes each write
// their own shape file for it; a shape already selected is kept.
inline void select_mini_shape() {
  static const bool once = [] {
    if (!std::getenv("TOLVEX_MODEL_SHAPE")) {
      auto dir = std::filesystem::path(TOLVEX_BINARY_DIR) / "model_test";
      std::filesystem::create_directories(dir);
      const std::string path = (dir / ("hcb_" + std::to_string(::getpid()) + ".shape")).string();
      const std::string text = tools::hparams_to_text(tools::mini_default_hparams());
      tools::write_file(path, tools::Bytes(text.begin(), text.end()));
      setenv("TOLVEX_MODEL_SHAPE", path.c_str(), 1);
      (void)hparams();
      std::filesystem::remove(path);
    }
    return true;
  }();
  (void)once;
}

inline const MiniHc& mini_hc(tools::DenseFormat format) {
  static std::map<int, std::unique_ptr<MiniHc>> models;
  auto& slot = models[int(format)];
  if (slot) return *slot;
  auto m = std::make_unique<MiniHc>();
  select_mini_shape();
  tools::MiniOptions opt;
  opt.hp = tools::mini_default_hparams();
  opt.mtp = false;
  opt.dense = format;
  // Tests run as parallel processes: each writes its own files and removes
  // them once uploaded (the store keeps its mappings).
  const std::string name = std::string(format == tools::DenseFormat::Bf16 ? "hcb_bf16_" : "hcb_q8_") +
                           std::to_string(::getpid());
  m->mm = testing_mini::open_mini(name, opt);
  for (const std::string& f : {m->mm.files.base, m->mm.files.overlay, m->mm.files.shape})
    if (!f.empty()) std::filesystem::remove(f);
  m->hp = opt.hp;
  const WeightStore& st = *m->mm.store;
  for (const char* name : kSites) {
    const std::string s = name;
    const TensorInfo& t = st.tensor(s + ".hc_norm.weight");
    std::vector<float> v(tensor_count(t));
    dequant_f32(t, v.data());
    auto d = std::make_unique<Dev<float>>(v.size());
    d->put(v);
    m->sites[s] = hc_site_bind(st, m->hp, s, d->p, s != "hyper_connection_mixer");
    m->norms[s] = std::move(d);
  }
  bind_weight(m->lm_head, st, st.tensor("lm_head.weight"));
  slot = std::move(m);
  return *slot;
}

// Switches with the fused WMMA routes allowed or not.
inline HcRowSwitches switches(bool fused, bool bf16, bool wmma = false, bool norhat = false) {
  HcRowSwitches s;
  s.prefill_fused = fused;
  s.gr_bf16 = bf16;
  s.gemm_wmma = wmma;
  s.hc_norhat = norhat;
  return s;
}

// The GEMM context and batched buffers for up to `cap` rows.
struct Rig {
  const MiniHc& model;
  ModelHparams hp;
  int cap, H, S, r;
  int64_t RS;
  Dev<uint16_t> wbf16, xbf16, Rhatbf16, xbf16b;
  Dev<float> xb, Rhatb, ltws;
  Dev<float> Rb, hcsc, t320b, Gb, yb, w4b, injp0, injp1;
  GemmCtx m;
  HcRowSwitches sw;
  HcRowBufs b;
  HcRowState st;

  explicit Rig(const MiniHc& mdl, int rows = 1024)
      : model(mdl),
        hp(mdl.hp),
        cap(rows),
        H(hp.hidden),
        S(hp.hc_streams),
        r(hp.hc_rank),
        RS(hp.hc_row()),
        wbf16(size_t(1) << 20),
        xbf16(size_t(rows) * RS),
        Rhatbf16(size_t(rows) * RS),
        xbf16b(size_t(rows) * RS),
        xb(size_t(rows) * H),
        Rhatb(size_t(rows) * RS),
        ltws(1 << 16),
        Rb(size_t(rows) * RS),
        hcsc(size_t(rows) * S),
        t320b(size_t(rows) * r),
        Gb(size_t(rows) * RS),
        yb(size_t(rows) * H),
        w4b(size_t(rows) * S),
        injp0(size_t(rows) * 16),
        injp1(size_t(rows) * 16) {
    static_cast<ProductCtx&>(m) = product_ctx(*mdl.mm.store, nullptr, ProductSwitches{});
    m.d_wbf16 = wbf16;
    m.d_xb = xb;
    m.d_Rhatb = Rhatb;
    m.d_xbf16 = xbf16;
    m.d_Rhatbf16 = Rhatbf16;
    m.d_xbf16b = xbf16b;
    m.rhat_width = uint64_t(RS);
    m.xbf16_cap = xbf16.n;
    m.xbf16b_cap = xbf16b.n;
    m.d_ltws = ltws;
    m.ltws_bytes = ltws.n * 4;
    m.maxbatch_cap = rows;
    m.shapes = gemm_shapes(hp);
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
    b.Rb = Rb.p;
    b.hcsc = hcsc;
    b.t320b = t320b;
    b.Gb = Gb;
    b.yb = yb;
    b.w4b = w4b;
    b.injp[0] = injp0;
    b.injp[1] = injp1;
    set(switches(true, false));
  }
  ~Rig() {
    rocblas_destroy_handle(m.blas);
    hipblasLtDestroy(m.lt);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The switches, mirrored into the GEMM context as the model does.
  void set(const HcRowSwitches& s) {
    sw = s;
    m.prefill_fused = s.prefill_fused;
    m.psw.gemm_wmma = s.gemm_wmma;
    m.psw.gemm_no_k64 = s.gemm_no_k64;
    m.prof = s.prof;
  }
  HcRowsCtx ctx() { return HcRowsCtx{m, hp, sw, b, st}; }
  const HcSite& site(const std::string& name) const { return model.site(name); }

  // P rows of streams into Rb: f32 values, stored as bf16 when the streams
  // are bf16 (then rounded first, so that both forms hold the same values).
  void put_streams(std::vector<float>& R) {
    if (sw.gr_bf16) {
      std::vector<uint16_t> w(R.size());
      for (size_t i = 0; i < R.size(); ++i) {
        w[i] = f32_to_bf16(R[i]);
        R[i] = bf16_to_f32(w[i]);
      }
      std::memcpy(Rb.p, w.data(), w.size() * 2);
    } else {
      std::memcpy(Rb.p, R.data(), R.size() * 4);
    }
  }
  // The P rows of streams, widened to f32.
  std::vector<float> streams(int P) const {
    hctest::dsync();
    std::vector<float> out(size_t(P) * RS);
    if (sw.gr_bf16) {
      const uint16_t* w = reinterpret_cast<const uint16_t*>(Rb.p);
      for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32(w[i]);
    } else {
      std::memcpy(out.data(), Rb.p, out.size() * 4);
    }
    return out;
  }
  std::vector<float> x(int P) const {
    hctest::dsync();
    return std::vector<float>(xb.p, xb.p + size_t(P) * H);
  }
  std::vector<uint16_t> xbf(int P) const {
    hctest::dsync();
    return std::vector<uint16_t>(xbf16.p, xbf16.p + size_t(P) * H);
  }

  // The one-token read of `site` applied to each of the P rows of R.
  std::vector<float> token_reads(const HcSite& site, const std::vector<float>& R, int P) const {
    Dev<float> row{size_t(RS)}, Rh{size_t(RS)}, t{size_t(r)}, G{size_t(RS)}, w4{size_t(S)}, out{size_t(H)};
    const HcScratch sc{Rh, t, G, w4};
    std::vector<float> x(size_t(P) * H);
    for (int p = 0; p < P; ++p) {
      std::memcpy(row.p, R.data() + size_t(p) * RS, size_t(RS) * 4);
      hc_read_token(m, hp, site, row, sc, out);
      hctest::dsync();
      std::memcpy(x.data() + size_t(p) * H, out.p, size_t(H) * 4);
    }
    return x;
  }
};

// Random streams of P rows: each stream of each row has its own scale, so
// the per-stream norm matters.
inline std::vector<float> random_streams(int P, int64_t RS, int H, uint32_t seed) {
  auto v = hctest::uniform(size_t(P) * RS, -1.0f, 1.0f, seed);
  auto scale = hctest::uniform(size_t(P) * (RS / H), 0.25f, 3.0f, seed + 1);
  for (size_t i = 0; i < v.size(); ++i) v[i] *= scale[i / size_t(H)];
  return v;
}

// Largest |a − b| / (atol + rtol·|b|); ≤ 1 means within tolerance.
inline double worst(const std::vector<float>& a, const std::vector<float>& b, double atol, double rtol,
                    size_t* at = nullptr) {
  double w = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double e = std::fabs(double(a[i]) - double(b[i])) / (atol + rtol * std::fabs(double(b[i])));
    if (!(e <= w)) {
      w = e;
      if (at) *at = i;
    }
  }
  return w;
}

inline bool same_bits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), a.size() * sizeof(T));
}

// The kernel names of a trace, for route checks.
inline bool launched(const hctest::Trace& t, const std::string& name) { return t.find(name) != nullptr; }

}  // namespace hcb

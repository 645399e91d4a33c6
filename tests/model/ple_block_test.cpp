// The PLE block on the device: its three forms (decode token, per-row, batched
// chunk) against a double-precision reference and against each other, the
// ring of the last nine positions, the checkpoint ring, graph replay and the
// launch sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hc_test_util.h"
#include "matmul/gemm.h"
#include "mini_model.h"
#include "model/hc.h"
#include "model/ple.h"

using namespace tolvex;
using namespace hctest;

namespace {

constexpr int kN = 23;  // positions of a sequence

// A GemmCtx with its buffers, as the model allocates them (the batched form's
// two products go through it).
struct Gemm {
  static constexpr int kCap = 64;
  std::vector<uint16_t> xbf16, xbf16b;
  std::vector<float> ltws;
  GemmCtx m;
  explicit Gemm(uint64_t width) : xbf16(kCap * width), xbf16b(kCap * width), ltws(1024) {
    m.d_xbf16 = xbf16.data();
    m.d_xbf16b = xbf16b.data();
    m.xbf16_cap = xbf16.size();
    m.xbf16b_cap = xbf16b.size();
    m.d_ltws = ltws.data();
    m.ltws_bytes = ltws.size() * 4;
    m.maxbatch_cap = kCap;
    rocblas_create_handle(&m.blas);
    hipblasLtCreate(&m.lt);
  }
  ~Gemm() {
    rocblas_destroy_handle(m.blas);
    hipblasLtDestroy(m.lt);
  }
};

// The block's weights, buffers and a sequence of inputs: position p has the
// input row E[p] (values a bf16 copy holds exactly, so the batched products'
// bf16 activations lose nothing) and the streams R0[p] before the block.
struct Rig {
  ModelHparams hp;
  int H, S;
  int64_t RS;
  Bf16Weight key, val;
  std::vector<float> convv, normv, E, R0;
  Dev<float> convw, norms;
  PleWeights w;
  Dev<float> keys, v, kn, qn, U, convout, d_e;
  Dev<float> keysb, plevb, qnb, Ub, Unb, convoutb;
  Dev<float> ring, eb, Rb;
  Dev<int> ringpos, ringarr, vbase;
  float* host_row = nullptr;
  Gemm g;
  PleRowBufs rb;
  PleChunkBufs cb;

  explicit Rig(const ModelHparams& h, int n = kN)
      : hp(h),
        H(h.hidden),
        S(h.hc_streams),
        RS(h.hc_row()),
        key(uint64_t(h.hc_row()), uint64_t(h.hidden), std::sqrt(3.0f / float(h.hidden)), 71),
        val(uint64_t(h.hidden), uint64_t(h.hidden), std::sqrt(3.0f / float(h.hidden)), 72),
        convv(uniform(size_t(4 * h.hc_row()), -0.5f, 0.5f, 73)),
        normv(uniform(size_t(3 * h.hc_row()), -0.05f, 0.05f, 74)),
        E(uniform_bf16(size_t(n) * h.hidden, -1.0f, 1.0f, 75)),
        R0(uniform(size_t(n) * h.hc_row(), -2.0f, 2.0f, 76)),
        convw(convv.size()),
        norms(normv.size()),
        keys(size_t(RS)),
        v(size_t(H)),
        kn(size_t(RS)),
        qn(size_t(RS)),
        U(size_t(RS)),
        convout(size_t(RS)),
        d_e(size_t(H)),
        keysb(size_t(n) * RS),
        plevb(size_t(n) * H),
        qnb(size_t(n) * RS),
        Ub(size_t(n) * RS),
        Unb(size_t(n) * RS),
        convoutb(size_t(n) * RS),
        ring(size_t(kPleRingSlots) * RS),
        eb(size_t(n) * H),
        Rb(size_t(n) * RS),
        ringpos(1),
        ringarr(size_t(n) + 16),
        vbase(1),
        g(uint64_t(h.hc_row())) {
    convw.put(convv);
    norms.put(normv);
    w.key_proj = key.view;
    w.value_proj = val.view;
    w.convw = convw;
    w.norms = norms;
    rb = PleRowBufs{keys, v, kn, qn, U, convout};
    cb = PleChunkBufs{keysb, plevb, qnb, Ub, Unb, convoutb};
    for (size_t p = 0; p < ringarr.n; ++p) ringarr.p[p] = int(p % kPleRingSlots);
    EXPECT_EQ(hipHostMalloc(&host_row, size_t(H) * 4), hipSuccess);
    reset();
  }
  ~Rig() { (void)hipHostFree(host_row); }

  void reset() {
    dsync();
    std::memset(ring.p, 0, ring.n * 4);
    eb.put(E);
    Rb.put(R0);
  }
  void decode(int p) {
    std::memcpy(host_row, E.data() + size_t(p) * H, size_t(H) * 4);
    *ringpos.p = p % kPleRingSlots;
    ple_block_decode(tolvex::ProductCtx{}, hp, w, rb, host_row, d_e, Rb.p + p * RS, ring, ringpos);
    dsync();  // the host row and the position word are reused by the next token
  }
  void layer(int base, int P) {
    for (int r = 0; r < P; ++r)
      ple_block_layer(tolvex::ProductCtx{}, hp, w, rb, eb.p + int64_t(base) * H, Rb.p + base * RS, ring, ringarr, r, base);
  }
  void chunk(int base, int P, bool word, float* ckpt = nullptr, int ckpt_rows = 0) {
    *vbase.p = base;
    ple_block_chunk(g.m, hp, w, cb, eb.p + int64_t(base) * H, Rb.p + base * RS, ring, P, base, word ? vbase.p : nullptr,
                    ckpt, ckpt_rows);
  }
};

// The block in double precision, position by position, with absent earlier
// positions left out of the convolution.
std::vector<double> reference(const Rig& g, int n) {
  const int H = g.H, S = g.S;
  const int64_t RS = g.RS;
  const double eps = double(g.hp.norm_eps);
  const auto nv = widen(g.normv);
  const std::vector<double> nk(nv.begin(), nv.begin() + RS), nq(nv.begin() + RS, nv.begin() + 2 * RS),
      nc(nv.begin() + 2 * RS, nv.end());
  std::vector<std::vector<double>> uhat;
  std::vector<double> out;
  for (int p = 0; p < n; ++p) {
    const std::vector<double> e(g.E.begin() + size_t(p) * H, g.E.begin() + size_t(p + 1) * H);
    const std::vector<double> R(g.R0.begin() + p * RS, g.R0.begin() + (p + 1) * RS);
    const auto kh = zc_norm(g.key.mul(e), nk, H, eps);
    const auto v = g.val.mul(e);
    const auto qh = zc_norm(R, nq, H, eps);
    std::vector<double> U(static_cast<size_t>(RS));
    for (int s = 0; s < S; ++s) {
      double dot = 0;
      for (int i = 0; i < H; ++i) dot += kh[size_t(s) * H + i] * qh[size_t(s) * H + i];
      const double x = dot / std::sqrt(double(H));
      const double sg = (x < 0 ? -1.0 : 1.0) * std::sqrt(std::max(std::fabs(x), 1e-6));
      for (int i = 0; i < H; ++i) U[size_t(s) * H + i] = sigmoid(sg) * v[i];
    }
    uhat.push_back(zc_norm(U, nc, H, eps));
    for (int64_t k = 0; k < RS; ++k) {
      const double w0 = g.convv[4 * k], w1 = g.convv[4 * k + 1], w2 = g.convv[4 * k + 2], w3 = g.convv[4 * k + 3];
      double z = w0 * uhat[p][k] + w3 * uhat[p][k];
      if (p >= 6) z += w1 * uhat[p - 6][k];
      if (p >= 3) z += w2 * uhat[p - 3][k];
      out.push_back(R[k] + (U[k] + z * sigmoid(z)));
    }
  }
  return out;
}

// Every stream value of every position within atol + rtol·|want|.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double atol, double rtol,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(double(got[i]) - want[i]) - rtol * std::fabs(want[i]);
    if (err > worst) {
      worst = err;
      at = i;
    }
  }
  EXPECT_LE(worst, atol) << what << ": value " << at << " is " << got[at] << ", reference " << want[at];
}

// One way through a sequence: segments of decode tokens ('d'), per-row chunks
// ('l') and batched chunks ('b').
struct Segment {
  char kind;
  int P;
};

std::vector<float> run(Rig& g, const std::vector<Segment>& plan, bool word = true) {
  g.reset();
  int p = 0;
  for (const Segment& s : plan) {
    if (s.kind == 'd')
      for (int i = 0; i < s.P; ++i) g.decode(p + i);
    else if (s.kind == 'l')
      g.layer(p, s.P);
    else
      g.chunk(p, s.P, word);
    p += s.P;
  }
  EXPECT_EQ(p, kN);
  return g.Rb.get();
}

// Every form over several chunkings (positions 0 to 8 fall in every kind of
// segment) against the reference. Tolerance: the block forms the stream
// update from two f32 products of 512 terms, three f32 norms, an f32 dot of
// 512 terms whose square root feeds the gate, and a four-tap fma chain; the
// errors stay near 1e-6 on values of order 1. 1e-5 absolute plus 1e-5
// relative leaves margin without passing a wrong tap or a wrong position.
// The decode and per-row forms run the same kernels on the same values and
// agree bit for bit; the batched form differs from them by the order of the
// GEMM's sums only.
TEST(PleBlock, FormsAgreeOverChunkings) {
  Rig g(tools::mini_default_hparams());
  const auto ref = reference(g, kN);
  const auto decoded = run(g, {{'d', kN}});
  expect_close(decoded, ref, 1e-5, 1e-5, "decode tokens");
  const std::vector<std::vector<Segment>> plans = {
      {{'l', kN}},
      {{'l', 5}, {'l', 4}, {'l', 14}},
      {{'b', kN}},
      {{'b', 5}, {'b', 4}, {'b', 14}},
      {{'b', 1}, {'b', 1}, {'b', 1}, {'b', 20}},
      {{'b', 9}, {'b', 9}, {'b', 5}},
      {{'b', 2}, {'b', 7}, {'b', 3}, {'b', 11}},
      {{'b', 3}, {'d', 2}, {'b', 10}, {'d', 1}, {'l', 4}, {'d', 3}},
      {{'d', 7}, {'b', 8}, {'d', 8}},
  };
  for (const auto& plan : plans) {
    std::string name;
    bool rows_only = true;
    for (const Segment& s : plan) {
      name += s.kind + std::to_string(s.P) + " ";
      rows_only = rows_only && s.kind != 'b';
    }
    SCOPED_TRACE(name);
    const auto got = run(g, plan);
    expect_close(got, ref, 1e-5, 1e-5, "against the reference");
    expect_close(got, widen(decoded), 1e-5, 1e-5, "against the decode form");
    if (rows_only) {
      EXPECT_EQ(std::memcmp(got.data(), decoded.data(), got.size() * 4), 0);
    }
    // The base from the device word or from the host gives the same values.
    if (!rows_only) {
      const auto by_host = run(g, plan, false);
      EXPECT_EQ(std::memcmp(got.data(), by_host.data(), got.size() * 4), 0);
    }
  }
}

// After a chunk the ring holds, in slot q mod 9, each of the chunk's last
// min(P, 9) positions q; every other slot keeps what it held.
TEST(PleBlock, ChunkLeavesItsLastNinePositionsInTheRing) {
  // Inputs for every position the chunks cover (5 + 4 + 14 + 2 + 9).
  Rig g(tools::mini_default_hparams(), 34);
  g.reset();
  const int64_t RS = g.RS;
  int base = 0;
  for (int P : {5, 4, 14, 2, 9}) {
    SCOPED_TRACE(P);
    const auto before = g.ring.get();
    g.chunk(base, P, true);
    const auto after = g.ring.get();
    const auto un = g.Unb.get();
    for (int s = 0; s < kPleRingSlots; ++s) {
      // The most recent position of the chunk in slot s, if any.
      int q = -1;
      for (int r = 0; r < P; ++r)
        if ((base + r) % kPleRingSlots == s) q = r;
      const float* want = q >= 0 ? un.data() + q * RS : before.data() + s * RS;
      EXPECT_EQ(std::memcmp(after.data() + s * RS, want, size_t(RS) * 4), 0) << "slot " << s;
    }
    base += P;
  }
}

// The checkpoint ring, a copy of the ring before the chunk, receives the ring
// as of position base + d − 1: slots of rows d − 9 .. d − 1 of the chunk, the
// rest left as copied.
TEST(PleBlock, CheckpointRingHoldsTheRingAtItsRow) {
  Rig g(tools::mini_default_hparams());
  const int64_t RS = g.RS;
  for (int d : {3, 12}) {
    SCOPED_TRACE(d);
    g.reset();
    g.chunk(0, 6, true);
    Dev<float> ckpt(g.ring.n);
    ckpt.put(g.ring.get());
    const auto copied = ckpt.get();
    const int base = 6, P = 15;
    g.chunk(base, P, true, ckpt, d);
    const auto got = ckpt.get();
    const auto un = g.Unb.get();
    for (int s = 0; s < kPleRingSlots; ++s) {
      int q = -1;
      for (int r = std::max(0, d - 9); r < d; ++r)
        if ((base + r) % kPleRingSlots == s) q = r;
      const float* want = q >= 0 ? un.data() + q * RS : copied.data() + s * RS;
      EXPECT_EQ(std::memcmp(got.data() + s * RS, want, size_t(RS) * 4), 0) << "slot " << s;
    }
  }
}

// The decode form captured once and replayed at every position: the ring
// slot comes from the device word when the graph runs, so the replays equal
// the eager tokens bit for bit.
TEST(PleBlock, CapturedDecodeReplaysAtEveryPosition) {
  Rig g(tools::mini_default_hparams());
  const auto eager = run(g, {{'d', kN}});
  g.reset();
  const int64_t RS = g.RS;
  Dev<float> R{size_t(RS)};
  hipStream_t s = nullptr;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  tolvex::ProductCtx ctx;
  ctx.stream = s;
  hipGraph_t graph = nullptr;
  hipGraphExec_t exec = nullptr;
  ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeGlobal), hipSuccess);
  ple_block_decode(ctx, g.hp, g.w, g.rb, g.host_row, g.d_e, R, g.ring, g.ringpos);
  ASSERT_EQ(hipStreamEndCapture(s, &graph), hipSuccess);
  ASSERT_EQ(hipGraphInstantiate(&exec, graph, nullptr, nullptr, 0), hipSuccess);
  for (int p = 0; p < kN; ++p) {
    std::memcpy(g.host_row, g.E.data() + size_t(p) * g.H, size_t(g.H) * 4);
    std::memcpy(R.p, g.R0.data() + p * RS, size_t(RS) * 4);
    *g.ringpos.p = p % kPleRingSlots;
    ASSERT_EQ(hipGraphLaunch(exec, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    EXPECT_EQ(std::memcmp(R.p, eager.data() + p * RS, size_t(RS) * 4), 0) << "position " << p;
  }
  (void)hipGraphExecDestroy(exec);
  (void)hipGraphDestroy(graph);
  (void)hipStreamDestroy(s);
}

// Every launch is sized from the shape: at the production shape the one-row
// form launches 4 blocks of 1024 per norm and gate and 40 blocks of 256 over
// the 10,240 stream values; the batched form scales with P.
TEST(PleBlock, LaunchesSizedFromTheShape) {
  struct Case {
    ModelHparams hp;
    uint32_t values_blocks;  // ceil(S·H / 256)
  };
  const Case cases[] = {{production_hparams(), 40}, {tools::mini_default_hparams(), 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hp.hidden);
    const int P = 3;
    Rig g(c.hp, P);
    Trace tr;
    g.decode(0);
    g.chunk(1, P - 1, true);
    dsync();
    auto geo = [&](const char* name, int nth, dim3 grid, uint32_t threads) {
      const auto* r = tr.find(name, nth);
      ASSERT_NE(r, nullptr) << name << " #" << nth;
      EXPECT_TRUE(r->accepted) << name;
      EXPECT_EQ(r->grid.x, grid.x) << name << " #" << nth;
      EXPECT_EQ(r->grid.y, grid.y) << name << " #" << nth;
      EXPECT_EQ(r->block.x, threads) << name << " #" << nth;
    };
    const uint32_t S = uint32_t(c.hp.hc_streams), V = c.values_blocks;
    geo("k_rmsnorm_zc_grouped<false>", 0, dim3(S), 1024);
    geo("k_rmsnorm_zc_grouped<false>", 1, dim3(S), 1024);
    geo("k_ple_gate", 0, dim3(S), 1024);
    geo("k_rmsnorm_zc_ring", 0, dim3(S), 1024);
    geo("k_ple_conv", 0, dim3(V), 256);
    geo("k_add2", 0, dim3(V), 256);
    // The chunk of P − 1 = 2 rows.
    geo("k_rmsnorm_zc_grouped<false>", 2, dim3(2 * S), 1024);
    geo("k_ple_gate_b", 0, dim3(S, 2), 1024);
    geo("k_ple_conv_b", 0, dim3(2 * V), 256);
    geo("k_add2", 1, dim3(2 * V), 256);
    geo("k_ple_ring_wr", 0, dim3(9), 256);
  }
}

}  // namespace

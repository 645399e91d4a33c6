// The BLAS expert route for very large batches: q4cp experts dequantised to
// bf16 four at a time, each expert's sorted rows multiplied by the library.
//
//   k_moe_gather_bf16       input rows by sorted position
//   k_moe_deq_bf16          four experts' rows to bf16 (a group)
//   moe_lt                  one expert's product (plan cache keyed by shape)
//   k_moe_silu_(f32_)bf16   SwiGLU of the gate_up rows into bf16 activations
//   k_cmp_absmax_*          optional comparisons against the tile kernels
//
// The host waits once per call, for the expert offsets. The library writes
// f32 products (the only output it takes here); with bf16 products asked for,
// each expert's rows go through f32 rows in the upper half of the pair
// buffer (an expert owns at most P of the P x K rows) and are rounded to bf16.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matmul/dequant.h"
#include "matmul/launch_glue.h"
#include "moe/moe_batched.h"
#include "moe/moe_internal.h"
#include "platform/hip_check.h"

namespace tolvex {

using mm::Dim3;
using mm::Stream;

namespace {

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void k_moe_gather_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, uint16_t* out, const uint16_t* x,
                              const int* tokidx, int H) {
  mm::launch("k_moe_gather_bf16", g, b, sh, s, [=](const platform::LaunchDims& d) {
    mm::parallel_for(0, d.grid.x, 64, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t sp = lo; sp < hi; ++sp)
        std::memcpy(out + sp * uint64_t(H), x + uint64_t(tokidx[sp]) * uint64_t(H), sizeof(uint16_t) * size_t(H));
    });
  });
}

void k_moe_deq_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint8_t* codes, const uint8_t* scales,
                           const float* codebook, uint16_t* out, int rows, int cols, uint64_t stride) {
  mm::launch("k_moe_deq_bf16", g, b, sh, s, [=] {
    const moeimpl::Q4Rows wr{codes, scales, codebook, stride, 32, uint64_t(cols)};
    mm::parallel_for(0, uint64_t(rows), 16, [&](uint64_t lo, uint64_t hi) {
      std::vector<float> row(static_cast<size_t>(cols));
      for (uint64_t r = lo; r < hi; ++r) {
        wr.decode(r, 1, row.data());
        for (int c = 0; c < cols; ++c) out[r * uint64_t(cols) + uint64_t(c)] = f32_to_bf16(row[size_t(c)]);
      }
    });
  });
}

// SwiGLU of rows of 2F (f32 or bf16) into bf16 rows of F.
void k_moe_silu_launch(Dim3 g, Dim3 b, size_t sh, Stream s, bool in_bf16, const void* gu, uint16_t* out, int F,
                       int rows) {
  mm::launch(in_bf16 ? "k_moe_silu_bf16" : "k_moe_silu_f32_bf16", g, b, sh, s, [=] {
    mm::parallel_for(0, uint64_t(rows), 16, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t r = lo; r < hi; ++r)
        for (int j = 0; j < F; ++j) {
          const uint64_t at = r * 2 * uint64_t(F) + uint64_t(j);
          const float gg = in_bf16 ? bf16_to_f32(static_cast<const uint16_t*>(gu)[at]) : static_cast<const float*>(gu)[at];
          const float uu = in_bf16 ? bf16_to_f32(static_cast<const uint16_t*>(gu)[at + uint64_t(F)])
                                   : static_cast<const float*>(gu)[at + uint64_t(F)];
          out[r * uint64_t(F) + uint64_t(j)] = f32_to_bf16(moeimpl::silu_f32(gg) * uu);
        }
    });
  });
}

void k_f32_rows_to_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* in, uint16_t* out, uint64_t n) {
  mm::launch("k_f32_to_bf16", g, b, sh, s, [=] {
    mm::parallel_for(0, n, 8192, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) out[i] = f32_to_bf16(in[i]);
    });
  });
}

// Largest |test - ref| and largest |ref| as float bits in out2[0], out2[1].
void k_cmp_absmax_bf16_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const uint16_t* test, const uint16_t* ref,
                              uint64_t count, int* out2) {
  mm::launch("k_cmp_absmax_bf16", g, b, sh, s, [=] {
    float md = 0.0f, mr = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      md = std::max(md, std::fabs(bf16_to_f32(test[i]) - bf16_to_f32(ref[i])));
      mr = std::max(mr, std::fabs(bf16_to_f32(ref[i])));
    }
    std::memcpy(out2, &md, 4);
    std::memcpy(out2 + 1, &mr, 4);
  });
}
void k_cmp_absmax_pw_launch(Dim3 g, Dim3 b, size_t sh, Stream s, const float* ref, const uint16_t* test,
                            const float* pweight, uint64_t pairs, int H, int* out2) {
  mm::launch("k_cmp_absmax_pw", g, b, sh, s, [=] {
    float md = 0.0f, mr = 0.0f;
    for (uint64_t i = 0; i < pairs * uint64_t(H); ++i) {
      const float t = pweight[i / uint64_t(H)] * bf16_to_f32(test[i]);
      md = std::max(md, std::fabs(t - ref[i]));
      mr = std::max(mr, std::fabs(ref[i]));
    }
    std::memcpy(out2, &md, 4);
    std::memcpy(out2 + 1, &mr, 4);
  });
}

[[noreturn]] void lt_die(const char* fmt, int a0, int a1, int a2, int a3) {
  std::fprintf(stderr, fmt, a0, a1, a2, a3);
  std::exit(1);
}

// Y (M x N f32, leading N) = X (M x K bf16) W^T (W: N x K bf16).
void moe_lt(GemmCtx& g, MoeLtState& s, const uint16_t* W, const uint16_t* X, float* Y, int N, int K, int M) {
  const uint64_t key = (uint64_t(N) << 40) ^ (uint64_t(K) << 20) ^ uint64_t(M) ^ (uint64_t(1) << 62);
  auto it = s.plans.find(key);
  if (it == s.plans.end()) {
    LtPlan plan;
    hipblasLtMatmulDescCreate(&plan.desc, HIPBLAS_COMPUTE_32F, HIP_R_32F);
    const hipblasOperation_t ta = HIPBLAS_OP_T, tb = HIPBLAS_OP_N;
    hipblasLtMatmulDescSetAttribute(plan.desc, HIPBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta);
    hipblasLtMatmulDescSetAttribute(plan.desc, HIPBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb);
    hipblasLtMatrixLayoutCreate(&plan.a, HIP_R_16BF, uint64_t(K), uint64_t(N), K);
    hipblasLtMatrixLayoutCreate(&plan.b, HIP_R_16BF, uint64_t(K), uint64_t(M), K);
    hipblasLtMatrixLayoutCreate(&plan.c, HIP_R_32F, uint64_t(N), uint64_t(M), N);
    hipblasLtMatrixLayoutCreate(&plan.d, HIP_R_32F, uint64_t(N), uint64_t(M), N);
    hipblasLtMatmulPreference_t pref = nullptr;
    hipblasLtMatmulPreferenceCreate(&pref);
    const size_t limit = g.ltws_bytes;
    hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &limit, sizeof limit);
    hipblasLtMatmulHeuristicResult_t res[8];
    int count = 0;
    hipblasLtMatmulAlgoGetHeuristic(g.lt, plan.desc, plan.a, plan.b, plan.c, plan.d, pref, 8, res, &count);
    hipblasLtMatmulPreferenceDestroy(pref);
    if (count <= 0) lt_die("moe_lt: no algo for N=%d K=%d P=%d\n", N, K, M, 0);
    const bool fifth = count >= 5 && res[4].state == HIPBLAS_STATUS_SUCCESS && res[4].workspaceSize <= limit;
    plan.algo = res[fifth ? 4 : 0].algo;
    it = s.plans.emplace(key, plan).first;
  }
  const LtPlan& pl = it->second;
  const float alpha = 1.0f, beta = 0.0f;
  const hipblasStatus_t r = hipblasLtMatmul(g.lt, pl.desc, &alpha, W, pl.a, X, pl.b, &beta, Y, pl.c, Y, pl.d,
                                            &pl.algo, g.d_ltws, g.ltws_bytes, g.stream);
  if (r != HIPBLAS_STATUS_SUCCESS) lt_die("moe_lt: hipblasLtMatmul failed: %d (N=%d K=%d P=%d)\n", int(r), N, K, M);
}

}  // namespace

MoeLtState::~MoeLtState() {
  for (auto& [k, pl] : plans) {
    (void)k;
    hipblasLtMatrixLayoutDestroy(pl.a);
    hipblasLtMatrixLayoutDestroy(pl.b);
    hipblasLtMatrixLayoutDestroy(pl.c);
    hipblasLtMatrixLayoutDestroy(pl.d);
    hipblasLtMatmulDescDestroy(pl.desc);
  }
  for (int i = 0; i < 2; ++i) {
    if (ready[i]) (void)hipEventDestroy(ready[i]);
    if (freed[i]) (void)hipEventDestroy(freed[i]);
  }
  if (offsets_ready) (void)hipEventDestroy(offsets_ready);
  if (side) (void)hipStreamDestroy(side);
  if (offsets_host) (void)hipHostFree(offsets_host);
}

void route_lt(MoeBatchedArgs& a, const MoePlan& p, float* sum, int) {
  if (!a.lt) throw std::runtime_error("moe_b: the lt route has no state");
  MoeLtState& s = *a.lt;
  GemmCtx& g = *a.gemm;
  const MoeBatchedBuffers& b = a.buf;
  const Stream st = g.stream;
  const MoeShape& m = a.shape;
  const int P = a.P, E = m.n_experts, H = m.hidden, F = m.expert_width, K = m.top_k;
  const uint64_t n = uint64_t(P) * uint64_t(K);
  const bool bf16 = p.pairs16;
  const bool ovl = a.sw.lt_ovl;
  if (!b.moexg || !b.moewup || !b.moewdn) throw std::runtime_error("moe_b: the lt route buffers are missing");

  // 1. Offsets to the host.
  if (!s.offsets_host) {
    HIP_CHECK(hipHostMalloc(&s.offsets_host, sizeof(int) * size_t(E + 1)));
    HIP_CHECK(hipEventCreateWithFlags(&s.offsets_ready, hipEventDisableTiming));
  }
  HIP_CHECK(hipMemcpyAsync(s.offsets_host, b.eoff, sizeof(int) * size_t(E + 1), hipMemcpyDeviceToHost, st));
  HIP_CHECK(hipEventRecord(s.offsets_ready, st));
  // 2. bf16 input rows, gathered by sorted position.
  {
    const XBf16Key key{b.xb, uint64_t(H), P, H};
    if (!(g.xbf16_key == key)) {
      if (uint64_t(P) * uint64_t(H) > g.xbf16_cap) throw std::runtime_error("moe_b: the bf16 input scratch is too small");
      k_f32_to_bf16_v4_launch(Dim3(uint32_t(cdiv(uint64_t(P) * uint64_t(H) / 4, 256))), Dim3(256), 0, st, b.xb,
                              g.d_xbf16, uint64_t(H), P, H, nullptr);
      g.xbf16_key = key;
    }
  }
  k_moe_gather_bf16_launch(Dim3(uint32_t(n)), Dim3(256), 0, st, b.moexg, g.d_xbf16, b.tokidx, H);
  // 3. The one host wait.
  HIP_CHECK(hipEventSynchronize(s.offsets_ready));
  std::vector<int> off(s.offsets_host, s.offsets_host + E + 1);
  if (ovl && !s.side) {
    HIP_CHECK(hipStreamCreateWithFlags(&s.side, hipStreamNonBlocking));
    for (int i = 0; i < 2; ++i) {
      HIP_CHECK(hipEventCreateWithFlags(&s.ready[i], hipEventDisableTiming));
      HIP_CHECK(hipEventCreateWithFlags(&s.freed[i], hipEventDisableTiming));
    }
  }
  const int groups = (E + 3) / 4;
  const ExpertQ4 gw = ExpertQ4::of(a.gate_up), dw = ExpertQ4::of(a.down);
  // Products land as f32; bf16 products go through the upper half of the pair buffer.
  float* f32_rows = bf16 ? reinterpret_cast<float*>(static_cast<uint8_t*>(b.guvb) +
                                                    n * uint64_t(std::max(H, 2 * F)) * 2)
                         : nullptr;

  auto pass = [&](bool up) {
    const int rpe = up ? 2 * F : H;         // rows per expert
    const int cols = up ? H : F;
    uint16_t* half0 = up ? b.moewup : b.moewdn;
    const uint64_t half_elems = 4 * uint64_t(rpe) * uint64_t(cols);
    const ExpertQ4& w = up ? gw : dw;
    auto deq = [&](int grp, Stream on) {
      const int e0 = 4 * grp, ne = std::min(4, E - e0);
      uint16_t* dst = half0 + (ovl ? uint64_t(grp % 2) * half_elems : 0);
      const int rows = ne * rpe;
      k_moe_deq_bf16_launch(Dim3(uint32_t(cdiv(uint64_t(rows) * uint64_t(cols) / 32, 256))), Dim3(256), 0, on,
                            w.codes + uint64_t(e0) * uint64_t(rpe) * uint64_t(cols) / 2,
                            w.scales + uint64_t(e0) * uint64_t(rpe) * w.stride, w.codebook, dst, rows, cols,
                            w.stride);
    };
    if (ovl) {
      deq(0, s.side);
      HIP_CHECK(hipEventRecord(s.ready[0], s.side));
    }
    for (int grp = 0; grp < groups; ++grp) {
      if (ovl) {
        if (grp + 1 < groups) {
          if (grp > 0) HIP_CHECK(hipStreamWaitEvent(s.side, s.freed[(grp + 1) % 2]));
          deq(grp + 1, s.side);
          HIP_CHECK(hipEventRecord(s.ready[(grp + 1) % 2], s.side));
        }
        HIP_CHECK(hipStreamWaitEvent(st, s.ready[grp % 2]));
      } else {
        deq(grp, st);
      }
      const uint16_t* half = half0 + (ovl ? uint64_t(grp % 2) * half_elems : 0);
      for (int e = 4 * grp; e < std::min(E, 4 * grp + 4); ++e) {
        const int c = off[size_t(e) + 1] - off[size_t(e)];
        if (c <= 0) continue;
        const uint16_t* W = half + uint64_t(e - 4 * grp) * uint64_t(rpe) * uint64_t(cols);
        const uint16_t* X = up ? b.moexg + uint64_t(off[size_t(e)]) * uint64_t(H)
                               : static_cast<const uint16_t*>(b.hidb) + uint64_t(off[size_t(e)]) * uint64_t(F);
        const uint64_t yrow = uint64_t(rpe);
        float* Y32 = bf16 ? f32_rows : static_cast<float*>(b.guvb) + uint64_t(off[size_t(e)]) * yrow;
        moe_lt(g, s, W, X, Y32, rpe, cols, c);
        if (bf16)
          k_f32_rows_to_bf16_launch(Dim3(uint32_t(cdiv(uint64_t(c) * yrow, 256))), Dim3(256), 0, st, f32_rows,
                                    static_cast<uint16_t*>(b.guvb) + uint64_t(off[size_t(e)]) * yrow,
                                    uint64_t(c) * yrow);
        if (up) {
          const void* gu = bf16 ? static_cast<const void*>(static_cast<uint16_t*>(b.guvb) + uint64_t(off[size_t(e)]) * yrow)
                                : static_cast<const void*>(static_cast<float*>(b.guvb) + uint64_t(off[size_t(e)]) * yrow);
          k_moe_silu_launch(Dim3(uint32_t(cdiv(uint64_t(c) * uint64_t(F), 256))), Dim3(256), 0, st, bf16, gu,
                            static_cast<uint16_t*>(b.hidb) + uint64_t(off[size_t(e)]) * uint64_t(F), F, c);
        }
      }
      if (ovl) HIP_CHECK(hipEventRecord(s.freed[grp % 2], st));
    }
  };

  s.last_cmp.clear();
  const bool cmp = a.sw.lt_cmp && a.layer == 0;
  pass(true);
  // Comparison of the activations against the tile route's default up
  // kernel. Without tile buffers (UNTILED) there is nowhere to build its
  // tiles: the comparison is skipped.
  const bool can_cmp = cmp && b.tiles && b.ntiles && b.hidb2 && b.cmpi;
  if (cmp && !can_cmp) s.last_cmp = "moe_lt cmp: skipped (no tile buffers)\n";
  // Reads the comparison's two maxima (max |d|, max |ref|) and reports them.
  auto report_cmp = [&](const char* what) {
    float v[2];
    HIP_CHECK(hipMemcpyAsync(v, b.cmpi, 8, hipMemcpyDeviceToHost, st));
    HIP_CHECK(hipStreamSynchronize(st));
    char line[160];
    std::snprintf(line, sizeof line, "moe_lt cmp %s: max|d|=%g max|ref|=%g\n", what, double(v[0]), double(v[1]));
    std::fputs(line, stderr);
    s.last_cmp += line;
  };
  int maxt = 0;
  if (can_cmp) {
    k_moe_tiles_launch(Dim3(1), Dim3(512), 0, st, b.eoff, b.tiles, b.ntiles, E, 64);
    maxt = moe_max_tiles(int(n), E, 64);
    k_moe_w4_up_launch(Dim3(uint32_t(cdiv(uint64_t(F), 128)), uint32_t(maxt)), Dim3(256), 0, st,
                       MoeW4UpFlags{true, true, true, true}, gw, nullptr, b.tokidx, b.eoff, nullptr, 2 * F, H, F,
                       b.tiles, b.ntiles, g.d_xbf16, b.hidb2);
    HIP_CHECK(hipMemsetAsync(b.cmpi, 0, 8, st));
    k_cmp_absmax_bf16_launch(Dim3(uint32_t(std::min<uint64_t>(cdiv(n * uint64_t(F), 256), 1024))), Dim3(256), 0, st,
                             static_cast<const uint16_t*>(b.hidb), b.hidb2, n * uint64_t(F), b.cmpi);
    report_cmp("up-hid");
  }
  pass(false);
  if (can_cmp && bf16 && b.pairs2) {
    k_moe_w4_down_launch(Dim3(uint32_t(cdiv(uint64_t(H), 128)), uint32_t(maxt)), Dim3(256), 0, st,
                         MoeW4DownFlags{false, true, true, true, false}, dw, nullptr, b.tokidx, b.pweight, b.eoff,
                         b.pairs2, H, F, b.tiles, b.ntiles, static_cast<const uint16_t*>(b.hidb));
    HIP_CHECK(hipMemsetAsync(b.cmpi, 0, 8, st));
    k_cmp_absmax_pw_launch(Dim3(uint32_t(std::min<uint64_t>(cdiv(n * uint64_t(H), 256), 1024))), Dim3(256), 0, st,
                           b.pairs2, static_cast<const uint16_t*>(b.guvb), b.pweight, n, H, b.cmpi);
    report_cmp("down-pairs");
  }
  // Weighted pair sums.
  if (bf16)
    k_moe_reduce_pw_bf16_10_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256)), uint32_t(P)), Dim3(256), 0, st,
                                   static_cast<const uint16_t*>(b.guvb), b.pairids, b.pweight, sum, P, H);
  else
    k_moe_reduce_pw_launch(Dim3(uint32_t(cdiv(uint64_t(H), 256)), uint32_t(P)), Dim3(256), 0, st, false, b.guvb,
                           b.pairids, b.pweight, nullptr, nullptr, nullptr, nullptr, 0, sum, P, H);
}

}  // namespace tolvex

#include "platform/blas_common.h"

#include "platform/blas_tiles.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#if defined(TOLVEX_HAVE_DNNL)
#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>
#include <cstdio>
#endif

#if __has_include("platform/launch.h")
#include "platform/launch.h"
#include "platform/thread_pool.h"
#define TVX_HAVE_PLATFORM_LAUNCH 1
#endif

namespace tolvex::blas {

namespace {

template <class Fn>
void par(int64_t b, int64_t e, int64_t grain, Fn&& fn) {
#ifdef TVX_HAVE_PLATFORM_LAUNCH
  tolvex::parallel_for(b, e, grain, fn);
#else
  (void)grain;
  fn(b, e);
#endif
}

// GEMM calls run one at a time (the shared buffers below).
std::mutex g_mu;

// Columns of D (the activation rows) per oneDNN call. A library blocks a
// product by its shape, and a column's sums may round differently in calls
// over other column counts (oneDNN's AMX kernels do): a row of a prefill
// would then depend on how many rows its pass has, and on the panel split of
// the variant the engine timed fastest (so on the process and the machine's
// load). Every call is over this fixed count instead, a short last block
// padded with zero columns, so a column's result depends on its own values
// alone. The route choice counts multiply-adds per block of this many columns.
constexpr int64_t kGemmCols = 32;

// IEEE half to f32 (exact, subnormals included).
inline float half_bits_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
  float v;
  if (e == 0) {
    v = float(m) * 0x1p-24f;
  } else if (e == 31) {
    uint32_t bits = 0x7F800000u | (m << 13);
    std::memcpy(&v, &bits, 4);
  } else {
    uint32_t bits = ((e + 112u) << 23) | (m << 13);
    std::memcpy(&v, &bits, 4);
  }
  uint32_t out;
  std::memcpy(&out, &v, 4);
  out |= sign;
  std::memcpy(&v, &out, 4);
  return v;
}

// The same for a stored fp16 matrix.
const float* widen_half(const void* src, int64_t rows, int64_t cols, int64_t ld, std::vector<float>& buf) {
  buf.resize(size_t(rows) * size_t(cols));
  const uint16_t* s = static_cast<const uint16_t*>(src);
  float* d = buf.data();
  par(0, cols, std::max<int64_t>(1, 65536 / std::max<int64_t>(rows, 1)), [=](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      const uint16_t* sc = s + j * ld;
      float* dc = d + j * rows;
      for (int64_t i = 0; i < rows; ++i) dc[i] = half_bits_to_f32(sc[i]);
    }
  });
  return d;
}

std::vector<float> g_ha, g_hb;

// Products of at most this many multiply-adds over a block of kGemmCols
// columns run on the engine's small kernel below (sixteen lane sums an
// element), on every class and beside either large route: a small product
// costs little there, and its rounding is one every class shares.
constexpr double kOwnMaxMacs = 1 << 18;

// op(A) packed row-major, each row padded with zeros to a whole number of
// 16-lane chunks (calls run one at a time, under g_mu).
std::vector<float> g_own_a;

// Element idx of a stored matrix of f32 (esz 4) or bf16 (esz 2) values, as
// f32 (bf16 widening is exact).
float elem_at(const void* base, size_t idx, size_t esz) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + idx * esz;
  float v;
  if (esz == 4) {
    std::memcpy(&v, p, 4);
  } else {
    uint16_t h;
    std::memcpy(&h, p, 2);
    const uint32_t bits = uint32_t(h) << 16;
    std::memcpy(&v, &bits, 4);
  }
  return v;
}

// Sixteen lane sums of a row of A against a column, over the chunks of k in
// order, one rounding per step (a fused multiply-add a lane).
struct LaneSums {
  float v[16] = {};
  void add(const float* a, const float* x) {
    for (int q = 0; q < 16; ++q) v[q] = __builtin_fmaf(a[q], x[q], v[q]);
  }
  // Fixed pairwise reduction of the lanes.
  float total() const {
    float t[8], u[4];
    for (int q = 0; q < 8; ++q) t[q] = v[q] + v[q + 8];
    for (int q = 0; q < 4; ++q) u[q] = t[q] + t[q + 4];
    return (u[0] + u[2]) + (u[1] + u[3]);
  }
};

// D = alpha op(A) op(B) + beta D (C already in D), every element its own sum
// (LaneSums, then the scaling): nothing in it depends on the other columns or
// rows of the product, nor on the instruction set.
void own_small_gemm(const GemmArgs& g, float beta) {
  const int64_t kp = (g.k + 15) / 16 * 16, nch = kp / 16;
  const size_t esz_a = g.a_type == Elem::bf16 ? 2 : 4, esz_b = g.b_type == Elem::bf16 ? 2 : 4;
  g_own_a.assign(size_t(g.m * kp), 0.0f);
  for (int64_t i = 0; i < g.m; ++i)
    for (int64_t l = 0; l < g.k; ++l)
      g_own_a[size_t(i * kp + l)] = elem_at(g.a, size_t(g.trans_a ? l + i * g.lda : i + l * g.lda), esz_a);
  const float* A = g_own_a.data();
  par(0, g.n, std::max<int64_t>(1, 65536 / std::max<int64_t>(g.m * kp, 1)), [&](int64_t b, int64_t e) {
    static thread_local std::vector<float> col;
    col.assign(size_t(kp), 0.0f);
    for (int64_t j = b; j < e; ++j) {
      for (int64_t l = 0; l < g.k; ++l)
        col[size_t(l)] = elem_at(g.b, size_t(g.trans_b ? j + l * g.ldb : l + j * g.ldb), esz_b);
      float* d = g.d + j * g.ldd;
      for (int64_t i0 = 0; i0 < g.m; i0 += 4) {
        const int rows = int(std::min<int64_t>(4, g.m - i0));
        LaneSums acc[4];
        for (int64_t c = 0; c < nch; ++c)
          for (int r = 0; r < rows; ++r) acc[r].add(A + (i0 + r) * kp + 16 * c, col.data() + 16 * c);
        for (int r = 0; r < rows; ++r) {
          const float s = g.alpha * acc[r].total();
          d[i0 + r] = beta == 0.0f ? s : s + beta * d[i0 + r];
        }
      }
    }
  });
}

#if defined(TOLVEX_HAVE_DNNL)
// oneDNN's matmul: bf16 operands with f32 sums (its AMX or AVX-512-BF16
// kernels where the CPU has them, its own fallbacks elsewhere), f32 operands
// with its own f32 kernels. Either way the library picks its kernels from the
// CPU itself.
//
// Column-major D (m x n) = alpha op(A) op(B) + beta D is the row-major
// product D^T (n x m) = op(B)^T (n x k) op(A)^T (k x m), described to the
// library by strides alone. The m rows (the weight's rows on the engine's
// routes) are split into pieces that the engine's own pool runs, one
// single-threaded library call per piece: the library's OpenMP team would
// otherwise stay awake spinning after every product, taking the cores from
// the engine's next kernels. Every piece has its own scratch memory, so the
// same primitive runs on several threads at once. Primitives are made once
// per problem (piece shape, layout, transposes, scale factors) and kept.
struct DnnlKey {
  bool ta, tb, bf16;
  int64_t m, n, k, lda, ldb, ldd;
  float alpha, beta;
  auto tie() const { return std::tie(ta, tb, bf16, m, n, k, lda, ldb, ldd, alpha, beta); }
  bool operator<(const DnnlKey& o) const { return tie() < o.tie(); }
};

struct DnnlPlan {
  dnnl::memory::desc src, wei, dst, scratch;
  dnnl::matmul prim;
};

// The library's instruction sets under TOLVEX_CPU_CAP: set once, before its
// first primitive (it chooses its kernels from the CPU itself).
dnnl::engine make_engine() {
  if (const auto cap = cpu::cap_in_force()) {
    const dnnl::cpu_isa isa = *cap <= cpu::Class::Avx2        ? dnnl::cpu_isa::avx2
                              : *cap == cpu::Class::Avx512     ? dnnl::cpu_isa::avx512_core
                              : *cap == cpu::Class::Avx512Vbmi ? dnnl::cpu_isa::avx512_core_vnni
                                                               : dnnl::cpu_isa::all;
    try {
      dnnl::set_max_cpu_isa(isa);
    } catch (const dnnl::error&) {
      // ONEDNN_MAX_CPU_ISA already chose (the library reads it once).
    }
  }
  return dnnl::engine(dnnl::engine::kind::cpu, 0);
}

dnnl::engine& dnnl_engine() {
  static dnnl::engine e = make_engine();
  return e;
}

std::map<DnnlKey, DnnlPlan>& dnnl_plans() {
  static std::map<DnnlKey, DnnlPlan> m;
  return m;
}

// Products below this many multiply-adds go to the plain library call: the
// oneDNN call costs some microseconds of its own.
constexpr double kDnnlMinMacs = 1 << 18;
// A type the library does not take, or refused to plan once (under g_mu).
bool g_dnnl_refused_bf16 = !blas_libraries(cpu::features(), true).dnnl_bf16;
bool g_dnnl_refused_f32 = !blas_libraries(cpu::features(), true).dnnl_f32;

// The padded last block of B and D (calls run one at a time, under g_mu).
std::vector<uint8_t> g_tail_b;
std::vector<float> g_tail_d;

const DnnlPlan& dnnl_plan(const GemmArgs& g, int64_t mm, int64_t nn, float beta) {
  using dt = dnnl::memory::data_type;
  const bool bf = g.a_type == Elem::bf16;
  const DnnlKey key{g.trans_a, g.trans_b, bf, mm, nn, g.k, g.lda, g.ldb, g.ldd, g.alpha, beta};
  auto& plans = dnnl_plans();
  auto it = plans.find(key);
  if (it != plans.end()) return it->second;
  const dt et = bf ? dt::bf16 : dt::f32;
  DnnlPlan p;
  // src = op(B)^T: element (j, l) = op(B)(l, j).
  p.src = dnnl::memory::desc({nn, g.k}, et, g.trans_b ? dnnl::memory::dims{1, g.ldb} : dnnl::memory::dims{g.ldb, 1});
  // weights = op(A)^T: element (l, i) = op(A)(i, l).
  p.wei = dnnl::memory::desc({g.k, mm}, et, g.trans_a ? dnnl::memory::dims{1, g.lda} : dnnl::memory::dims{g.lda, 1});
  p.dst = dnnl::memory::desc({nn, mm}, dt::f32, dnnl::memory::dims{g.ldd, 1});
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (g.alpha != 1.0f) attr.set_output_scales(0, {g.alpha});
  if (beta != 0.0f) {
    dnnl::post_ops po;
    po.append_sum(beta);
    attr.set_post_ops(po);
  }
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(p.src, p.wei, p.dst), attr, dnnl_engine());
  p.scratch = pd.scratchpad_desc();
  p.prim = dnnl::matmul(pd);
  return plans.emplace(key, std::move(p)).first->second;
}

// Columns [j0, j0 + nn) of D, in blocks of kGemmCols; rows split over the pool.
void dnnl_gemm(const GemmArgs& g, int64_t j0, int64_t nn, float beta) {
  omp_set_num_threads(1);  // primitives are made for the one thread that runs each piece
#ifdef TVX_HAVE_PLATFORM_LAUNCH
  const int64_t T = tolvex::thread_pool().size();
#else
  const int64_t T = 1;
#endif
  // Pieces of whole 64-row blocks, at most one per thread.
  const int64_t blocks = (g.m + 63) / 64;
  const int64_t pieces = std::max<int64_t>(1, std::min<int64_t>(T, blocks));
  const int64_t rows = (blocks + pieces - 1) / pieces * 64;
  const int64_t np = (g.m + rows - 1) / rows;
  const int64_t last = g.m - (np - 1) * rows;
  const size_t esz = g.a_type == Elem::bf16 ? 2 : 4;
  const int64_t full_cols = nn / kGemmCols, rest = nn % kGemmCols;
  const int64_t col_blocks = full_cols + (rest ? 1 : 0);

  // The last block's B columns and D columns, padded, in the layout of the
  // full blocks (a transposed B whose leading dimension cannot hold a whole
  // block gets one that can).
  GemmArgs tg = g;
  const uint8_t* tail_b = nullptr;
  if (rest) {
    const int64_t c0 = j0 + full_cols * kGemmCols;
    const uint8_t* b = static_cast<const uint8_t*>(g.b);
    if (!g.trans_b) {
      g_tail_b.assign(size_t(kGemmCols * g.ldb) * esz, 0);
      for (int64_t j = 0; j < rest; ++j)
        std::memcpy(g_tail_b.data() + size_t(j * g.ldb) * esz, b + size_t((c0 + j) * g.ldb) * esz, size_t(g.k) * esz);
    } else {
      tg.ldb = std::max(g.ldb, kGemmCols);
      g_tail_b.assign(size_t(g.k * tg.ldb) * esz, 0);
      for (int64_t l = 0; l < g.k; ++l)
        std::memcpy(g_tail_b.data() + size_t(l * tg.ldb) * esz, b + size_t(l * g.ldb + c0) * esz, size_t(rest) * esz);
    }
    tail_b = g_tail_b.data();
    g_tail_d.assign(size_t(kGemmCols * g.ldd), 0.0f);
    if (beta != 0.0f)
      for (int64_t j = 0; j < rest; ++j)
        std::memcpy(g_tail_d.data() + j * g.ldd, g.d + (c0 + j) * g.ldd, sizeof(float) * size_t(g.m));
  }
  const DnnlPlan& full = dnnl_plan(g, rows < g.m ? rows : g.m, kGemmCols, beta);
  const DnnlPlan& tail = last == rows || np == 1 ? full : dnnl_plan(g, last, kGemmCols, beta);
  const DnnlPlan& pad_full = dnnl_plan(tg, rows < g.m ? rows : g.m, kGemmCols, beta);
  const DnnlPlan& pad_tail = last == rows || np == 1 ? pad_full : dnnl_plan(tg, last, kGemmCols, beta);

  // Item (row piece i, column block c).
  auto item = [&](int64_t it) {
    omp_set_num_threads(1);  // this thread's library calls run on it alone
    const int64_t i = it % np, c = it / np;
    const bool padded = c == full_cols;
    const DnnlPlan& p = padded ? (i == np - 1 ? pad_tail : pad_full) : (i == np - 1 ? tail : full);
    const int64_t i0 = i * rows, jc = j0 + c * kGemmCols;
    const uint8_t* ap = static_cast<const uint8_t*>(g.a) + size_t(g.trans_a ? i0 * g.lda : i0) * esz;
    const uint8_t* bp = padded ? tail_b
                               : static_cast<const uint8_t*>(g.b) + size_t(g.trans_b ? jc : jc * g.ldb) * esz;
    float* dp = padded ? g_tail_d.data() + i0 : g.d + jc * g.ldd + i0;
    static thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < p.scratch.get_size()) scratch.resize(p.scratch.get_size());
    dnnl::memory src(p.src, dnnl_engine(), const_cast<uint8_t*>(bp));
    dnnl::memory wei(p.wei, dnnl_engine(), const_cast<uint8_t*>(ap));
    dnnl::memory dst(p.dst, dnnl_engine(), dp);
    dnnl::memory scr(p.scratch, dnnl_engine(), scratch.data());
    dnnl::stream s(dnnl_engine());
    const AsyncSignalsHeld held;  // the library's kernel may run on a heap stack
    p.prim.execute(s, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}, {DNNL_ARG_SCRATCHPAD, scr}});
    s.wait();
  };
  par(0, np * col_blocks, 1, [&](int64_t b, int64_t e) {
    for (int64_t it = b; it < e; ++it) item(it);
  });
  if (rest) {
    const int64_t c0 = j0 + full_cols * kGemmCols;
    for (int64_t j = 0; j < rest; ++j)
      std::memcpy(g.d + (c0 + j) * g.ldd, g_tail_d.data() + j * g.ldd, sizeof(float) * size_t(g.m));
  }
}
#endif

}  // namespace

namespace {
void run_gemm_locked(const GemmArgs& g);
}

AsyncSignalsHeld::AsyncSignalsHeld() {
  sigset_t all;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  restore_ = ::pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

AsyncSignalsHeld::~AsyncSignalsHeld() {
  if (restore_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

BlasLibraries blas_libraries(const cpu::Features& f, bool have_dnnl) {
  BlasLibraries l;
  l.dnnl_f32 = l.dnnl_bf16 = have_dnnl && f.avx512_unit();
  return l;
}

void run_gemm(const GemmArgs& g0) {
  if (g0.m <= 0 || g0.n <= 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  // fp16 operands become packed f32 ones (exact); the product is then an f32 one.
  GemmArgs g = g0;
  if (g.a_type == Elem::f16) {
    const int64_t rows = g.trans_a ? g.k : g.m, cols = g.trans_a ? g.m : g.k;
    g.a = widen_half(g.a, rows, cols, g.lda, g_ha);
    g.lda = std::max<int64_t>(rows, 1);
    g.a_type = Elem::f32;
  }
  if (g.b_type == Elem::f16) {
    const int64_t rows = g.trans_b ? g.n : g.k, cols = g.trans_b ? g.k : g.n;
    g.b = widen_half(g.b, rows, cols, g.ldb, g_hb);
    g.ldb = std::max<int64_t>(rows, 1);
    g.b_type = Elem::f32;
  }
  run_gemm_locked(g);
}

namespace {
void run_gemm_locked(const GemmArgs& g) {
#if defined(TOLVEX_HAVE_DNNL)
  // Chosen by the product's shape per block of columns, not by its column
  // count, so a column takes one route whatever the count.
  // Below AVX-512 every product takes the engine's own kernels from the
  // start (blas_libraries): oneDNN has no bf16 matmul there, and its f32 one
  // rounds a column by its place in the block. Should the
  // library still refuse to plan one, that element type takes the own
  // tile route from then on, for every product of that type, so that all of them
  // keep one route. Planning comes before any write to D (every panel uses
  // the same plans), so the refused product is computed whole below.
  bool& refused = g.a_type == Elem::bf16 ? g_dnnl_refused_bf16 : g_dnnl_refused_f32;
  if (!refused && g.k > 0 && double(g.m) * double(kGemmCols) * double(g.k) >= kDnnlMinMacs) {
    try {
      float beta = g.beta;
      if (beta != 0.0f && g.c != g.d)
        for (int64_t j = 0; j < g.n; ++j) std::memcpy(g.d + j * g.ldd, g.c + j * g.ldc, sizeof(float) * g.m);
      const int64_t panel = g.variant > 0 && g.variant < kVariants ? kVariantPanel[g.variant] : g.n;
      for (int64_t j0 = 0; j0 < g.n; j0 += panel) dnnl_gemm(g, j0, std::min(panel, g.n - j0), beta);
      return;
    } catch (const dnnl::error& e) {
      std::fprintf(stderr, "gemm: oneDNN cannot run this product (%s); the own tile kernel takes every %s product\n", e.what(),
                   g.a_type == Elem::bf16 ? "bf16" : "f32");
      refused = true;
    }
  }
#endif
  if (g.k > 0 && double(g.m) * double(kGemmCols) * double(g.k) <= kOwnMaxMacs) {
    float beta = g.beta;
    if (beta != 0.0f && g.c != g.d)
      for (int64_t j = 0; j < g.n; ++j) std::memcpy(g.d + j * g.ldd, g.c + j * g.ldc, sizeof(float) * g.m);
    own_small_gemm(g, beta);
    return;
  }
  float beta = g.beta;
  if (beta != 0.0f && g.c != g.d) {
    // D = alpha AB + beta C with C elsewhere: bring C into D first.
    for (int64_t j = 0; j < g.n; ++j) std::memcpy(g.d + j * g.ldd, g.c + j * g.ldc, sizeof(float) * g.m);
  }
  // beta = 0: D is zeroed instead of scaled, so C (and D) are never read.
  if (g.k == 0) {
    for (int64_t j = 0; j < g.n; ++j)
      for (int64_t i = 0; i < g.m; ++i) g.d[j * g.ldd + i] = beta == 0.0f ? 0.0f : beta * g.d[j * g.ldd + i];
    return;
  }
  // The engine's own blocked kernel on the engine's pool: every element one
  // chain of sums in order, so a column's value depends on its own values
  // alone (whatever the column count, the panel split or where it starts),
  // and no library pool wakes beside the engine's threads.
  tile_gemm(g, beta);
}
}  // namespace

void enqueue_gemm(hipStream_t stream, const GemmArgs& g) {
#ifdef TVX_HAVE_PLATFORM_LAUNCH
  tolvex::platform::launch_kernel(dim3(1), dim3(1), 0, stream, [g] { run_gemm(g); });
#else
  (void)stream;
  run_gemm(g);
#endif
}

}  // namespace tolvex::blas

// Shared arithmetic of the BLAS stand-ins: one column-major GEMM over f32,
// bf16 or fp16 operands (16-bit ones widened exactly to f32), enqueued on a
// stream.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#if __has_include("platform/hip_runtime.h")
#include "platform/hip_runtime.h"
#else
struct tvx_hip_stream;
using hipStream_t = tvx_hip_stream*;
#endif

#include "platform/cpu_features.h"

namespace tolvex::blas {

enum class Elem { f32, bf16, f16 };

struct GemmArgs {
  bool trans_a = false, trans_b = false;
  int64_t m = 0, n = 0, k = 0;
  float alpha = 1.0f, beta = 0.0f;
  const void* a = nullptr;
  Elem a_type = Elem::f32;
  int64_t lda = 0;
  const void* b = nullptr;
  Elem b_type = Elem::f32;
  int64_t ldb = 0;
  const float* c = nullptr;
  int64_t ldc = 0;
  float* d = nullptr;
  int64_t ldd = 0;
  int variant = 0;  // 0: one call; 1 .. 4: the n dimension in panels of kVariantPanel[variant] columns
};

// Number of real variants the stand-ins offer. The matrix library's stand-in
// lists them all as its heuristic's candidates, so a caller that takes the
// fifth of five or more (as the engine's product route does, timing the
// candidates only when there are fewer) runs a new shape once instead of
// timing each candidate: on this machine a timing costs the product itself,
// a dozen times over for every new row count of a prompt piece. Every
// variant gives the same bits (blocks of a fixed column count).
inline constexpr int kVariants = 5;
inline constexpr int64_t kVariantPanel[kVariants] = {0, 256, 1024, 512, 2048};

// Runs D = alpha op(A) op(B) + beta C now (beta = 0: C is never read).
void run_gemm(const GemmArgs& g);

// Which library takes the products of each element type on a CPU with the
// features f (when the build has oneDNN). Below AVX-512 every product takes
// the engine's own kernels from the start (tile_gemm, blas_tiles.h, for the
// large ones: f32 sums of the exactly widened operands): oneDNN's bf16
// kernels need AVX-512 (on a smaller CPU it refuses to plan them), and its
// AVX2 f32 kernel works a block of 32 columns in tiles of six, leaving the
// last two to another kernel that rounds them otherwise, so a column's value
// would depend on where the block starts.
struct BlasLibraries {
  bool dnnl_f32 = false, dnnl_bf16 = false;
};
BlasLibraries blas_libraries(const cpu::Features& f, bool have_dnnl);

// While alive, every signal that can arrive from outside the thread is held
// back on the calling thread (a profiler's SIGPROF and SIGVTALRM ticks, the
// stop signals, the real-time ones); the faults' signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT stay deliverable. The
// thread's own mask comes back when it goes, and a signal held back meanwhile
// is delivered then.
//
// Every oneDNN call runs under one: the library's JIT f32 GEMM kernels (those
// of Debian's oneDNN 2.x among them) point the stack pointer at a workspace
// they allocate on the heap while they run. The kernel writes a signal's frame
// (some 3 KB with the AVX-512 state) below the interrupted stack pointer, so a
// handler's signal arriving then wrote over whatever the heap held below the
// workspace, and the process later died in free().
class AsyncSignalsHeld {
 public:
  AsyncSignalsHeld();
  ~AsyncSignalsHeld();
  AsyncSignalsHeld(const AsyncSignalsHeld&) = delete;
  AsyncSignalsHeld& operator=(const AsyncSignalsHeld&) = delete;

 private:
  sigset_t saved_;
  bool restore_ = false;
};

// Enqueues run_gemm on the stream (a stream operation: captured into graphs).
void enqueue_gemm(hipStream_t stream, const GemmArgs& g);

}  // namespace tolvex::blas

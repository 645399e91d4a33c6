/*
 * Runs the vision tower once over a file of patch rows and reports the time taken. The array's
 * shape, the grid and the value range are checked on the host first, so bad input ends the run
 * before a device is selected. Then the library handles and a workspace are handed to a new tower,
 * which loads its weights and runs the forward pass. A grid mismatch returns 2, an unusable patch
 * value or a negative forward result returns 1, and a badly shaped array throws.
 */
#include "cli/vision_test.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/half_range.h"
#include "platform/hip_check.h"
#include "vision/vision_tower.h"
#include "weights/alloc.h"
#include "weights/npy.h"

namespace tolvex {

int run_vision_test(const CliOptions& o, const ModelHparams& hp, const CliIo& io) {
  NpyArray patches = npy_read_f32(o.patches);
  if (patches.shape.size() != 2 || patches.shape[1] != VitDims::kPatch || patches.shape[0] > INT32_MAX)
    throw std::runtime_error("patches npy must be <f4 (P,1536)");
  const int32_t P = int32_t(patches.shape[0]);
  const MropeGrid g = o.mrope_grids.front();
  // The product is taken in 64 bits: a 65536 x 65536 grid gives 2^32 here, where 32 bits would
  // overflow.
  if (g.t != 1 || int64_t(g.h) * g.w != P) {
    emitf(io.err, "--vision-test: grid %d,%d,%d vs patches P=%d\n", g.t, g.h, g.w, P);
    return 2;
  }
  if (const int64_t i = first_value_beyond_half(patches.data.data(), patches.data.size()); i >= 0) {
    emitf(io.err, "--vision-test: patch value %lld (%g) is not finite or beyond +-%g\n", (long long)i,
          double(patches.data[size_t(i)]), double(kHalfMax));
    return 1;
  }
  HIP_CHECK(hipSetDevice(0));
  // The handles and the workspace stay to the end of the process.
  static hipblasLtHandle_t lt = nullptr;
  static rocblas_handle rb = nullptr;
  static void* ws = nullptr;
  constexpr uint64_t kWs = 67108864;
  if (!lt) {
    if (hipblasLtCreate(&lt) != HIPBLAS_STATUS_SUCCESS) throw std::runtime_error("hipblasLtCreate failed");
    if (rocblas_create_handle(&rb) != rocblas_status_success) throw std::runtime_error("rocblas_create_handle failed");
    HIP_CHECK(dev_malloc(&ws, kWs));
  }
  auto tower = std::make_unique<VisionTower>();
  tower->lt = lt;
  tower->rb = rb;
  tower->lt_ws = ws;
  tower->lt_ws_bytes = kWs;
  tower->dims = vit_dims(hp);
  const auto t0 = std::chrono::steady_clock::now();
  tower->load(o.vision_tower.c_str());
  const int32_t M = vision_forward(*tower, patches.data.data(), P, g.h, g.w, o.vision_test.c_str());
  // The clock is read only after the stream has drained, so the time includes device work still
  // queued when vision_forward returns.
  HIP_CHECK(hipStreamSynchronize(tower->stream));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (M < 0) return 1;
  emitf(io.err, "vision-test: P=%d M=%d total %.0f ms (load+forward, dumps at %s.layers/)\n", P, M, ms,
        o.vision_test.c_str());
  return 0;
}

}  // namespace tolvex

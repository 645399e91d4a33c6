/*
 * Brings small weights to the device as f32, either into a buffer the caller owns or into a cache
 * entry allocated on first request. Both ways check the element count before decoding anything.
 * Uploads choose by dtype between decoding on the host and expanding on the device through a
 * temporary bf16 buffer, while the cache always decodes on the host.
 */
#include "model/small_weights.h"

#include <stdexcept>

#include "matmul/dequant.h"
#include "platform/hip_check.h"
#include "platform/thread_pool.h"
#include "weights/alloc.h"
#include "weights/bind.h"
#include "weights/container.h"
#include "weights/formats.h"
#include "weights/scalar.h"

namespace tolvex {

namespace {

void check_count(const TensorInfo& t, uint64_t count, const char* who) {
  const uint64_t n = tensor_count(t);
  if (n != count)
    throw std::runtime_error(std::string(who) + ": " + t.name + " has " + std::to_string(n) + " elements, " +
                             std::to_string(count) + " expected");
}

}  // namespace

void k_bf16_to_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* in, float* out,
                          uint64_t count) {
  platform::launch_kernel(grid, block, shmem, stream, [=](const platform::LaunchDims& d) {
    // Each of the grid's threads widens one value; threads past count do nothing.
    const uint64_t threads = uint64_t(d.grid.x) * d.block.x;
    // The grid is rounded up to whole blocks, so the smaller of the two numbers keeps the loop
    // inside both buffers.
    const uint64_t n = count < threads ? count : threads;
    parallel_for(0, int64_t(n), 1 << 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) out[i] = bf16_to_f32(in[i]);
    });
  });
}

void upload_f32(SmallUploader& up, const std::string& name, float* dst, uint64_t count, hipStream_t stream) {
  const TensorInfo& t = up.store->tensor(name);
  check_count(t, count, "upload_f32");
  if (t.dtype == kDtypeHt || t.dtype == kDtypeQ6g64) {
    // Only the device decodes these: expand to bf16 there, then widen.
    uint16_t* tmp = nullptr;
    // Two bytes per bf16 value; the buffer is tracked while it lives and gone before this branch
    // returns.
    HIP_CHECK(hipMalloc(reinterpret_cast<void**>(&tmp), count * 2));
    alloc_track_add(device_tracker(), tmp, count * 2);
    WeightView w;
    bind_weight(w, *up.store, t);
    dequant_bf16(w, tmp, stream);
    // Rounds up: 600 values take 3 blocks, 768 threads, of which the last 168 have nothing to do.
    const uint32_t blocks = uint32_t((count + 255) / 256);
    k_bf16_to_f32_launch(dim3(blocks), dim3(256), 0, stream, tmp, dst, count);
    // The widening is queued on the stream and reads tmp, so it must finish before tmp is freed.
    HIP_CHECK(hipStreamSynchronize(stream));
    HIP_CHECK(hipFree(tmp));
    alloc_track_remove(device_tracker(), tmp);
    return;
  }
  // The staging array is shared by successive uploads through the same uploader, so two of them
  // must not run at once.
  up.staging.resize(count);
  dequant_f32(t, up.staging.data());
  HIP_CHECK(hipMemcpy(dst, up.staging.data(), count * 4, hipMemcpyHostToDevice));
}

const float* small_cache_get(SmallWeightCache& cache, const WeightStore& store, const std::string& key,
                             const std::string& tensor, uint64_t count) {
  // A hit is decided by key alone; tensor and count matter only on the first request, so a key
  // must keep standing for the same tensor and size.
  auto it = cache.entries.find(key);
  if (it != cache.entries.end()) return it->second;
  const TensorInfo& t = store.tensor(tensor);
  // The host vector holds exactly `count` values: a longer tensor would be
  // decoded past its end.
  check_count(t, count, "small weight");
  float* d = nullptr;
  HIP_CHECK(hipMalloc(reinterpret_cast<void**>(&d), count * 4));
  alloc_track_add(device_tracker(), d, count * 4);
  std::vector<float> host(count, 0.0f);
  dequant_f32(t, host.data());
  HIP_CHECK(hipMemcpy(d, host.data(), count * 4, hipMemcpyHostToDevice));
  // Entered only after the copy, so a decode that throws leaves no entry under the key.
  cache.entries.emplace(key, d);
  return d;
}

bool has_mtp_fc_hidden(const WeightStore& store, const GpuSwitches& sw) {
  return store.tensors.count("mtp.fc_hidden.weight") && mtp_allowed(sw);
}

// Reads the switches from the environment on each call; a caller that already holds them uses the
// other overload.
bool has_mtp_fc_hidden(const WeightStore& store, const os::EnvSource& env) {
  return has_mtp_fc_hidden(store, read_gpu_switches(env));
}

}  // namespace tolvex

// Small weights as f32 device copies.
//
// `upload_f32` places a named small weight (norms, gates, convolution taps)
// at a device destination as plain f32 whatever its stored format: the host
// formats are decoded on the host and copied; ht and q6g64, which only the
// device decodes, are expanded to bf16 on the device and widened. The
// small-weight cache (`SmallWeightCache`) keeps f32 copies made on first use
// and never moves them, so captured graphs can hold the pointers.
//
// Every path checks the tensor's element count against the count asked for:
// a longer tensor would overrun the destination, a shorter one leave it
// partly undefined.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/switches.h"
#include "platform/env.h"
#include "platform/hip_runtime.h"
#include "platform/launch.h"

namespace tolvex {

class WeightStore;
struct TensorInfo;

// The constructor's upload object: the store and a host staging array that
// grows to the largest weight uploaded.
struct SmallUploader {
  const WeightStore* store = nullptr;
  std::vector<float> staging;
};

// Fills dst (device) with the `count` f32 values of the named tensor. Raises
// "tensor not found: <name>", the host decoder's error for an unknown dtype,
// or "upload_f32: <name> has N elements, M expected". Leaves no device
// allocation behind.
void upload_f32(SmallUploader& up, const std::string& name, float* dst, uint64_t count, hipStream_t stream);

// f32 copies of small weights by name, each a separate tracked device
// allocation that lives until exit.
struct SmallWeightCache {
  std::unordered_map<std::string, float*> entries;
};

// "%s.hc_norm.weight" of a hyper-connection site, `count` (4 x hidden) floats.
const float* small_cache_get(SmallWeightCache& cache, const WeightStore& store, const std::string& key,
                             const std::string& tensor, uint64_t count);

// "mtp.fc_hidden.weight" is present and none of the MoE switches that forbid
// the head (TOLVEX_MOE_ORDERED, _HOST_ROUTE, _UNTILED, _FP32_IO, _ATOMIC) is
// set, whatever its value.
bool has_mtp_fc_hidden(const WeightStore& store, const GpuSwitches& sw);
bool has_mtp_fc_hidden(const WeightStore& store, const os::EnvSource& env = os::process_env());

// Widens count bf16 values to f32 (ceil(count / 256) blocks of 256 threads).
void k_bf16_to_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* in, float* out,
                          uint64_t count);

}  // namespace tolvex

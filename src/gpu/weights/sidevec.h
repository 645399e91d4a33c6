// Side vectors of the v2 formats and the device scratch of their products.
//
// Every ht (16) and i4r (23) weight comes with two f32 vectors applied by its
// products: su along the columns (stored as "<base>.suh", or a shared
// "<prefix>.su") and sv along the rows ("<base>.svh"), where base is the name
// without a final ".weight". The container holds them as f16; they are
// converted on the host by the exact IEEE rule and uploaded once each.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tolvex {

class WeightStore;

// Side-tensor name -> its device f32 copy, for one v2_planes_load call.
using SidecarCache = std::unordered_map<std::string, float*>;

// The device f32 copy of one side vector of n values, uploaded on first use;
// null when the store has no tensor of that name. Raises
// "zrw v2: bad sidecar <name>" for a tensor that is not f16 of exactly n values.
float* sidecar_upload_f32(SidecarCache& cache, const WeightStore& store, const std::string& name, uint64_t n);

// Checks the shape of every ht and i4r weight, uploads their side vectors and
// records them in the store's plane map for bind_weight, and makes the store's
// product scratch: the q6g64 split-K partials always (once), and when the
// store holds any ht, i4r or q6g64 tensor its int4 value table
// (WeightStore::int4_codebook) and the zeroed ht split-K partials and
// counters. Raises "zrw v2: <name> off the 128 grid" and
// "zrw v2: missing .suh/.svh for <name>"; ends the process on device failures.
void v2_planes_load(WeightStore& store);

}  // namespace tolvex

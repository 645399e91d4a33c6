/*
 * Gives the v2 weight products their device-side companions. v2_planes_load walks the store's
 * tensors, gets two side vectors for each ht or i4r weight through sidecar_upload_f32, and records
 * the pointer pair in the plane map. Its cache lives for one call and lets weights that share a
 * vector share one device copy. Scratch buffers and the value table hang off the store and are
 * made only while their pointers are null, so a repeated call keeps them.
 */
#include "weights/sidevec.h"

#include <cstdio>
#include <vector>

#include "platform/hip_check.h"
#include "weights/alloc.h"
#include "weights/container.h"
#include "weights/formats.h"

namespace tolvex {
namespace {

constexpr int kCodebookSize = 16;

// An all-zero byte fill reads as 0.0f and as integer 0, so the same helper serves the float
// partials and, through a cast, the int32 counters.
float* device_zeroed(size_t bytes) {
  void* p = nullptr;
  HIP_CHECK(dev_malloc(&p, bytes));
  HIP_CHECK(hipMemset(p, 0, bytes));
  return static_cast<float*>(p);
}

}  // namespace

float* sidecar_upload_f32(SidecarCache& cache, const WeightStore& store, const std::string& name, uint64_t n) {
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  auto t = store.tensors.find(name);
  // A missing name is not cached and is no error here; the caller may still try another name.
  if (t == store.tensors.end()) return nullptr;
  const std::vector<float> values = sidecar_f32(t->second, n);  // checks dtype, count and bytes
  void* p = nullptr;
  HIP_CHECK(dev_malloc(&p, values.size() * sizeof(float)));
  if (!values.empty()) HIP_CHECK(hipMemcpy(p, values.data(), values.size() * sizeof(float), hipMemcpyHostToDevice));
  float* d = static_cast<float*>(p);
  cache.emplace(name, d);
  return d;
}

void v2_planes_load(WeightStore& store) {
  ProductScratch& sc = store.scratch;
  if (!sc.q6_partials) {
    void* p = nullptr;
    HIP_CHECK(dev_malloc(&p, kQ6Partials * sizeof(float)));
    sc.q6_partials = static_cast<float*>(p);
  }

  SidecarCache cache;
  int ht = 0, i4r = 0, q6 = 0;
  for (const auto& [name, t] : store.tensors) {
    if (t.dtype == kDtypeQ6g64) ++q6;
    if (t.dtype != kDtypeHt && t.dtype != kDtypeI4r) continue;
    v2_grid_check(t);  // at least two dimensions, the last two on the 128 grid
    const uint64_t c = t.dims[t.ndim - 1];
    const uint64_t r = t.dims[t.ndim - 2];
    std::string base = name;
    // For "a.b.weight" the base is "a.b": the lookup tries "a.b.suh" first, then the shared
    // "a.su".
    if (base.size() > 7 && base.compare(base.size() - 7, 7, ".weight") == 0) base.resize(base.size() - 7);
    float* su = sidecar_upload_f32(cache, store, base + ".suh", c);
    if (!su) {
      const size_t dot = base.rfind('.');
      if (dot != std::string::npos) su = sidecar_upload_f32(cache, store, base.substr(0, dot) + ".su", c);
    }
    float* sv = sidecar_upload_f32(cache, store, base + ".svh", r);
    if (!su || !sv) throw std::runtime_error("zrw v2: missing .suh/.svh for " + name);
    store.plane_map[name] = WeightPlanes{su, sv};
    if (t.dtype == kDtypeHt)
      ++ht;
    else
      ++i4r;
  }

  if (ht + i4r + q6 > 0) {
    if (!store.int4_codebook) {
      float values[kCodebookSize];
      // Entry k holds k - 8, so codes 0 to 15 map to -8 to 7.
      for (int k = 0; k < kCodebookSize; ++k) values[k] = static_cast<float>(k - 8);
      void* p = nullptr;
      HIP_CHECK(dev_malloc(&p, sizeof values));
      HIP_CHECK(hipMemcpy(p, values, sizeof values, hipMemcpyHostToDevice));
      store.int4_codebook = static_cast<float*>(p);
    }
    if (!sc.ht_partials) sc.ht_partials = device_zeroed(kHtPartials * sizeof(float));
    if (!sc.ht_counters) sc.ht_counters = reinterpret_cast<int32_t*>(device_zeroed(kHtCounters * sizeof(int32_t)));
    std::fprintf(stderr, "zrw v2: %d ht dense, %d i4r experts, %d q6g64 HC, %zu sidecars (f32)\n", ht, i4r, q6,
                 cache.size());
  }
}

}  // namespace tolvex

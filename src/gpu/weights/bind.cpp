#include "weights/bind.h"

#include <cstdio>
#include <stdexcept>

#include "weights/container.h"
#include "weights/formats.h"
#include "weights/globals.h"

namespace tolvex {

void bind_weight(WeightView& view, const TensorInfo& info) {
  view.su = nullptr;
  view.sv = nullptr;
  view.dtype = static_cast<int32_t>(info.dtype);
  const auto& amap = arena_map();
  auto it = amap.find(info.name);
  if (it == amap.end()) throw std::runtime_error("tensor not in arena: " + info.name);
  view.data = it->second;
  // Every container tensor has 1 to 4 dimensions and a non-zero last one;
  // a host-made tensor that does not is refused rather than divided by zero.
  if (info.ndim < 1 || info.ndim > 4 || info.dims[info.ndim - 1] == 0)
    throw std::runtime_error("tensor has no columns: " + info.name);
  view.cols = info.dims[info.ndim - 1];
  uint64_t n = 1;
  for (uint32_t d = 0; d < info.ndim; ++d) n *= info.dims[d];
  view.rows = n / view.cols;  // a 3-d expert tensor e x r x c binds as e*r rows
  const FormatTraits* f = format_traits(info.dtype);
  view.aux = f && f->aux_stride ? f->aux_stride(view.cols) : 0;
  if (!f || !f->side_vectors) return;
  const auto& pmap = plane_map();
  auto pit = pmap.find(info.name);
  if (pit == pmap.end()) throw std::runtime_error("zrw v2: planes not loaded for " + info.name);
  view.su = pit->second.su;
  view.sv = pit->second.sv;
}

WeightView bound_weight(const WeightStore& store, const std::string& name) {
  WeightView v;
  bind_weight(v, store.tensor(name));
  return v;
}

bool is_direct_read_expert(const std::string& name) {
  static const std::string kMtpExperts = "mtp.layers.0.mlp.experts.";
  if (!gguf_expert_layers().empty() && name.rfind("layers.", 0) == 0 && name.find(".mlp.experts.") != std::string::npos)
    return true;
  if (mtp_gguf_experts().set) return name.size() > 24 && name.rfind(kMtpExperts, 0) == 0;
  return false;
}

}  // namespace tolvex

// The engine with the speculative drivers: the real adapter over the model
// plus greedy (and, where built, sampled) speculative generation. The
// programs install it through the backend's engine factory.
#pragma once

#include <memory>

#include "engine/gpu_backend.h"

namespace tolvex {

class SpecGpuEngine : public GpuEngine {
 public:
  using GpuEngine::GpuEngine;
  SpecStats gen_spec(std::vector<int32_t>& out, int32_t last, int32_t n, int32_t gamma) override;
  std::vector<int32_t> spec_generate(const SpecGenRequest& r) override;
};

// The factory the programs hand to GpuBackend::set_engine_factory.
std::unique_ptr<GpuEngine> make_spec_engine(GpuModel& m);

}  // namespace tolvex

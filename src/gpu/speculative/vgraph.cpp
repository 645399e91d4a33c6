#include "speculative/vgraph.h"

namespace tolvex {

bool vgraph_verify(GpuModel&, const std::vector<int32_t>&, int32_t, int32_t*) { return false; }

}  // namespace tolvex

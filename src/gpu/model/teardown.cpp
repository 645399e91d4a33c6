// GpuModel teardown. The process ends right after it, so device memory is
// left alone except the route-sort scratch: the arena and everything carved
// from it, the f32 small-weight copies, pinned buffers, graphs, streams and
// events all stay. Host members are released by their own destructors in the
// reverse order of declaration.
#include "model/gpu_model.h"

namespace tolvex {

GpuModel::~GpuModel() {
  if (blas) rocblas_destroy_handle(blas);
  blas = nullptr;
  if (lt) hipblasLtDestroy(lt);
  lt = nullptr;
  route_sort_free(route_sort);
}

}  // namespace tolvex

// GpuModel teardown. The route-sort scratch and what the model allocated
// outside the arena (its fallback device pieces and pinned host buffers) are
// freed, so a process that builds one model after another gets the memory
// back; the arena and everything carved from it, the f32 small-weight copies,
// graphs, streams and events stay. Host members are released by their own
// destructors in the reverse order of declaration.
#include "model/gpu_model.h"
#include "weights/alloc.h"

namespace tolvex {

GpuModel::~GpuModel() {
  if (blas) rocblas_destroy_handle(blas);
  blas = nullptr;
  if (lt) hipblasLtDestroy(lt);
  lt = nullptr;
  route_sort_free(route_sort);
  // Queued work may still read the buffers.
  (void)hipDeviceSynchronize();
  for (void* p : own_device) {
    alloc_track_remove(device_tracker(), p);
    (void)hipFree(p);
  }
  // The kept rows of every sequence, the live one and the slots' sleeping ones.
  mtp_kept_free(seq);
  for (SlotState& s : slots) mtp_kept_free(s);
  for (void* p : own_pinned) {
    alloc_track_remove(pinned_tracker(), p);
    (void)hipHostFree(p);
  }
}

}  // namespace tolvex

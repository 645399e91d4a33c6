/*
 * Overwrites the stream rows of a prefill chunk with staged image embeddings.
 * prefill_inject_images cuts the sequence's entry list down to the chunk, copies the surviving
 * pairs to the device and launches one kernel block per pair. The gr_bf16 switch picks the kernel
 * that matches the element type held in d_Rb. Copy and launch go to the same stream, in that
 * order, so the kernel finds its map in place.
 */
#include "model/img_inject.h"

#include <cstring>

#include "model/gpu_model.h"
#include "platform/hip_check.h"
#include "platform/thread_pool.h"
#include "weights/scalar.h"

namespace tolvex {

using platform::LaunchDims;
using platform::launch_kernel;

void k_img_inject_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* embeds,
                             const int32_t* map, float* x, int32_t hidden) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, int64_t(d.grid.x), 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        // The map is flat: entry b has its embedding row at 2b and its chunk position at 2b + 1.
        // Widening before the multiply keeps offsets past 2^31 exact.
        const uint16_t* src = embeds + int64_t(map[2 * b]) * hidden;
        float* row = x + int64_t(map[2 * b + 1]) * 4 * hidden;
        for (int32_t c = 0; c < hidden; ++c) {
          const float v = bf16_to_f32(src[c]);
          row[c] = row[hidden + c] = row[2 * hidden + c] = row[3 * hidden + c] = v;
        }
      }
    });
  });
}

void k_img_inject_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* embeds,
                              const int32_t* map, uint16_t* x, int32_t hidden) {
  launch_kernel(grid, block, shmem, stream, [=](const LaunchDims& d) {
    parallel_for(0, int64_t(d.grid.x), 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const uint16_t* src = embeds + int64_t(map[2 * b]) * hidden;
        uint16_t* row = x + int64_t(map[2 * b + 1]) * 4 * hidden;
        for (int s = 0; s < 4; ++s) std::memcpy(row + s * hidden, src, size_t(hidden) * 2);
      }
    });
  });
}

void img_chunk_entries(const std::vector<ImgEntry>& inj, int32_t base, int32_t P, std::vector<ImgEntry>& out) {
  out.clear();
  // With base 512 and P 256, position 600 becomes 88, and 768 is left for the next chunk. The
  // upper bound is summed in 64 bits so that it cannot overflow.
  for (const ImgEntry& e : inj)
    if (e.second >= base && int64_t(e.second) < int64_t(base) + P) out.push_back({e.first, e.second - base});
}

void prefill_inject_images(GpuModel& m, int32_t base, int32_t P) {
  if (!m.seq.images_staged || !m.seq.mrope.mrope_active || m.seq.img_inj.empty()) return;
  static thread_local std::vector<ImgEntry> chunk;
  img_chunk_entries(m.seq.img_inj, base, P, chunk);
  if (chunk.empty()) return;
  // The kernels read the pairs as consecutive int32 values, so a pair must have no padding.
  static_assert(sizeof(ImgEntry) == 2 * sizeof(int32_t));
  HIP_CHECK(hipMemcpyAsync(m.ws.d_img_inj, chunk.data(), chunk.size() * sizeof(ImgEntry), hipMemcpyHostToDevice,
                           m.stream));
  const dim3 grid(uint32_t(chunk.size())), block(256);
  // d_Rb is declared as float but holds bf16 values under this switch, hence the cast.
  if (m.sw.gr_bf16)
    k_img_inject_bf16_launch(grid, block, 0, m.stream, m.seq.d_img_emb, m.ws.d_img_inj,
                             reinterpret_cast<uint16_t*>(m.ws.d_Rb), m.hp.hidden);
  else
    k_img_inject_f32_launch(grid, block, 0, m.stream, m.seq.d_img_emb, m.ws.d_img_inj, m.ws.d_Rb, m.hp.hidden);
}

}  // namespace tolvex

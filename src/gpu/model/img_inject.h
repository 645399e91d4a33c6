// Image embeddings in place of their placeholder tokens: after a prefill
// chunk's token embeddings are in its stream rows, each staged entry {row,
// position} of the chunk replaces its position's embedding, in all four
// streams, by the staged image embedding row (bf16, `hidden` values).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/launch.h"

namespace tolvex {

struct GpuModel;
using ImgEntry = std::pair<int32_t, int32_t>;  // {embedding row, position}

// One block per entry b of map: chunk row map[b].second takes embedding row
// map[b].first. f32 streams: rows of 4 x hidden f32 (the bf16 values widened
// exactly); bf16 streams: rows of 4 x hidden bf16 (copied unchanged).
void k_img_inject_f32_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* embeds,
                             const int32_t* map, float* x, int32_t hidden);
void k_img_inject_bf16_launch(dim3 grid, dim3 block, size_t shmem, hipStream_t stream, const uint16_t* embeds,
                              const int32_t* map, uint16_t* x, int32_t hidden);

// The entries of `inj` whose position lies in [base, base + P), in list order,
// with positions made relative to base.
void img_chunk_entries(const std::vector<ImgEntry>& inj, int32_t base, int32_t P, std::vector<ImgEntry>& out);

// The chunk's injection on the model's stream (nothing when the sequence has
// no staged images or none of them falls in the chunk).
void prefill_inject_images(GpuModel& m, int32_t base, int32_t P);

}  // namespace tolvex

// Parallel weight upload ("pload"): every device-resident tensor of the store
// is copied into one block of the arena, and its place is recorded in the
// store's arena map for bind_weight. The bytes are read through the files'
// unbuffered handles, not through the mappings: four worker threads, each with its own
// stream and four pinned 16 MiB staging buffers, read sector-aligned pieces
// and copy each piece's useful bytes to the device. Tensors are handed out
// largest first. Any read failure prints a "pload:" line and aborts; no
// partial upload is ever used.
#pragma once

#include <cstdint>

namespace tolvex {

class WeightStore;
struct TensorInfo;

// Whether weights_upload copies the store's tensor (every dtype but f16 side
// vectors, the format-less 4 and the PLE tables 10 and 11, and no expert
// read directly from a GGUF file).
bool is_uploaded(const WeightStore& store, const TensorInfo& t);

// Uploads, records every tensor's place in the store's arena map, and returns
// when every byte is on the device. Raises "TOLVEX_GGUF: not supported on
// Windows yet" when the store's load options name a GGUF first shard (unless
// they turn the GGUF experts off); ends the process on any I/O or device
// failure.
void weights_upload(WeightStore& store);

}  // namespace tolvex

// Weight binding: a store tensor becomes a WeightView carrying its device
// copy, its shape as rows x cols and the per-format stride the products need,
// and for the v2 formats its side vectors. Reads only maps that are complete
// after start-up, so any thread may bind without a lock.
#pragma once

#include <string>

#include "weights/weight_view.h"

namespace tolvex {

struct TensorInfo;

// Fills the view, or raises "tensor not in arena: <name>" (a tensor the upload
// left out) or "zrw v2: planes not loaded for <name>" (an ht or i4r weight
// without side vectors).
void bind_weight(WeightView& view, const TensorInfo& info);

class WeightStore;
// The store's tensor of that name, looked up ("tensor not found: <name>") and
// bound.
WeightView bound_weight(const WeightStore& store, const std::string& name);

// True for an expert tensor that the MoE layer would read straight from a
// GGUF file (never uploaded). The GGUF expert tables are never filled in this
// engine, so this is false for every name.
bool is_direct_read_expert(const std::string& name);

}  // namespace tolvex

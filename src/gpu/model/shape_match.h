// Whether the loaded weights were made for the model shape in use.
//
// Every size of the engine comes from the shape (the compiled-in production
// shape, or the shape file TOLVEX_MODEL_SHAPE names). Weights made for another
// shape fail much later, deep in the construction, with a message about one
// small weight; this check compares the sizes the weights themselves state
// (hidden width, layer count) with the shape before any memory is reserved.
#pragma once

#include <string>

#include "core/hparams.h"

namespace tolvex {

class WeightStore;

// Empty when the weights fit the shape; else a message that says what
// differs and how to select the right shape. `shape_var` is the value of
// TOLVEX_MODEL_SHAPE (null or empty: the production shape is in use).
std::string weights_shape_mismatch(const WeightStore& store, const ModelHparams& hp, const char* shape_var);

// Raises std::runtime_error with that message when the weights do not fit.
void check_weights_match_shape(const WeightStore& store, const ModelHparams& hp, const char* shape_var);

}  // namespace tolvex

/*
 * Compares the sizes the stored tensors imply with the model shape and words the first difference
 * found. The embedding and output matrices are tested for width first; the layer count, taken from
 * tensor names, is looked at only if both pass. One function returns the message, the other throws
 * it.
 */
#include "model/shape_match.h"

#include <algorithm>
#include <stdexcept>

#include "weights/container.h"

namespace tolvex {

namespace {

// The layer index of a "layers.<n>." name, or -1.
long layer_of(const std::string& name) {
  // "layers.12.x" gives 12, while "layers.12" without the closing dot and "layers..x" without
  // digits give -1. The bound on n stops the loop before a long run of digits can overflow.
  static const std::string prefix = "layers.";
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t i = prefix.size();
  long n = 0;
  bool digits = false;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 1000000; ++i) {
    n = n * 10 + (name[i] - '0');
    digits = true;
  }
  return digits && i < name.size() && name[i] == '.' ? n : -1;
}

}  // namespace

std::string weights_shape_mismatch(const WeightStore& store, const ModelHparams& hp, const char* shape_var) {
  std::string what;
  for (const char* name : {"embed_tokens.weight", "lm_head.weight"}) {
    const auto it = store.tensors.find(name);
    // An absent tensor is no mismatch, and once one is described the other is skipped.
    if (it == store.tensors.end() || what.size()) continue;
    const TensorInfo& t = it->second;
    // The last dimension is read only for 1 to 4 dimensions, which keeps the index inside dims;
    // otherwise the message reports 0 columns.
    const uint64_t cols = t.ndim >= 1 && t.ndim <= 4 ? t.dims[t.ndim - 1] : 0;
    if (t.ndim != 2 || cols != uint64_t(hp.hidden))
      what = std::string(name) + " has " + std::to_string(cols) + " columns, the shape's hidden width is " +
             std::to_string(hp.hidden);
  }
  if (what.empty()) {
    long top = -1;
    for (const auto& [name, t] : store.tensors) top = std::max(top, layer_of(name));
    // Indices start at 0, so a top index of 47 means 48 layers. With no layer names top stays -1
    // and the count is not compared.
    if (top >= 0 && top + 1 != hp.n_layers)
      what = "the weights have " + std::to_string(top + 1) + " layers, the shape " + std::to_string(hp.n_layers);
  }
  if (what.empty()) return what;
  const bool file = shape_var && *shape_var;
  return "the weights do not match the model shape: " + what + " (" +
         (file ? "TOLVEX_MODEL_SHAPE=" + std::string(shape_var)
               : std::string("the production shape: TOLVEX_MODEL_SHAPE is not set")) +
         "); for a miniature model set TOLVEX_MODEL_SHAPE to the .shape file tvx-mkmini wrote beside its .zrw";
}

void check_weights_match_shape(const WeightStore& store, const ModelHparams& hp, const char* shape_var) {
  const std::string why = weights_shape_mismatch(store, hp, shape_var);
  if (!why.empty()) throw std::runtime_error(why);
}

}  // namespace tolvex

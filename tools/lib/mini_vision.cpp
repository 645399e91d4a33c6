/*
 * Draws the tower's weights from one seeded generator, in a fixed order: the patch projection
 * first, then the entries of `gguf_map::name_map` in sequence. The container writer and the GGUF
 * writer each regenerate that list from the shape and seed instead of passing it between them, so
 * equal arguments give equal values. The GGUF path also relies on the list's order to pair tensors
 * with map entries.
 */
#include "mini_vision.h"

#include <cmath>

#include "gguf_writer.h"
#include "quantise.h"
#include "vision/mmproj.h"
#include "weights/scalar.h"

namespace tolvex::tools {

namespace {

// Rounding through bf16 at creation means the later bf16 encoding loses nothing, so other
// encodings start from the same numbers.
float bf16_value(float v) { return bf16_to_f32(f32_to_bf16(v)); }

std::vector<float> values(Rng& rng, uint64_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (auto& x : v) x = bf16_value(offset + rng.symmetric(scale));
  return v;
}

}  // namespace

std::vector<TowerTensor> mini_tower_tensors(const ModelHparams& hp, uint64_t seed) {
  const VitDims d = vit_dims(hp);
  Rng rng(seed * 0x9E3779B97F4A7C15ull + 0x5617);
  std::vector<TowerTensor> out;
  auto matrix = [&](const std::string& name, int64_t rows, int64_t cols) {
    // A uniform value in [-a, a) has variance a*a/3, so a = sqrt(3/cols) gives 1/cols; 1,536
    // columns give a of about 0.044.
    const float a = std::sqrt(3.0f / float(cols));
    out.push_back({name, {uint64_t(rows), uint64_t(cols)}, values(rng, uint64_t(rows * cols), a, 0.0f)});
  };
  auto vec = [&](const std::string& name, int64_t n, float scale, float offset) {
    out.push_back({name, {uint64_t(n)}, values(rng, uint64_t(n), scale, offset)});
  };
  auto is_norm_weight = [](const std::string& n) { return n.find("norm") != std::string::npos && n.ends_with(".weight"); };
  matrix("visual.patch_embed.proj.weight", d.hidden, VitDims::kPatch);
  for (const gguf_map::MapEntry& e : gguf_map::name_map(d)) {
    // Tested before the general matrix case, because this table has columns too but needs a fixed
    // scale instead of one derived from them.
    if (e.internal == "visual.pos_embed.weight") {
      out.push_back({e.internal, {uint64_t(e.rows), uint64_t(e.cols)}, values(rng, uint64_t(e.rows * e.cols), 0.5f, 0.0f)});
    } else if (e.cols > 0) {
      matrix(e.internal, e.rows, e.cols);
    } else if (is_norm_weight(e.internal)) {
      vec(e.internal, e.rows, 0.1f, 1.0f);
    } else {
      vec(e.internal, e.rows, 0.05f, 0.0f);
    }
  }
  return out;
}

void add_mini_tower(ZrwWriter& w, const ModelHparams& hp, uint64_t seed) {
  for (const TowerTensor& t : mini_tower_tensors(hp, seed)) w.add_bf16(t.name, t.dims, t.values);
}

void write_mini_tower_gguf(const std::string& path, const ModelHparams& hp, uint64_t seed, uint32_t type) {
  const VitDims d = vit_dims(hp);
  const std::vector<TowerTensor> ts = mini_tower_tensors(hp, seed);
  GgufWriter g;
  g.add_str("general.architecture", "clip");
  g.add_str("clip.projector_type", "qwen3vl_merger");
  g.add_u32("clip.vision.block_count", uint32_t(d.layers));
  g.add_u32("clip.vision.embedding_length", uint32_t(d.hidden));
  g.add_u32("clip.vision.feed_forward_length", uint32_t(d.ffn));
  g.add_u32("clip.vision.projection_dim", uint32_t(d.out));
  auto put = [&](const std::string& name, const std::vector<uint64_t>& ne, const std::vector<float>& v) {
    g.add_tensor(name, type, ne, gguf_encode(type, v.data(), v.size()));
  };
  // The joined patch matrix back into its two frames (16 x 16 x 3 x hidden each).
  const std::vector<float>& pw = ts[0].values;
  const uint64_t H = uint64_t(d.hidden);
  for (int t = 0; t < 2; ++t) {
    std::vector<float> frame(H * 768);
    for (uint64_t o = 0; o < H; ++o)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
          frame[(o * 3 + uint64_t(c)) * 256 + uint64_t(i)] = pw[o * VitDims::kPatch + uint64_t((c * 2 + t) * 256 + i)];
    put(t == 0 ? "v.patch_embd.weight" : "v.patch_embd.weight.1", {16, 16, 3, H}, frame);
  }
  const auto map = gguf_map::name_map(d);
  for (size_t i = 0; i < map.size(); ++i) {
    // Entry 0 is the patch matrix, which the map does not list, so map entry i pairs with tensor i
    // + 1.
    const TowerTensor& t = ts[i + 1];
    // GGUF lists the innermost dimension first, so rows and columns swap in the shape while the
    // data stays as it is.
    if (map[i].cols > 0) put(map[i].gguf, {uint64_t(map[i].cols), uint64_t(map[i].rows)}, t.values);
    else put(map[i].gguf, {uint64_t(map[i].rows)}, t.values);
  }
  g.write(path);
}

std::vector<float> mini_patches(int64_t P, uint64_t seed) {
  Rng rng(seed ^ 0xA5A5F00Dull);
  std::vector<float> v(size_t(P) * VitDims::kPatch);
  for (auto& x : v) x = rng.symmetric(1.0f);
  return v;
}

}  // namespace tolvex::tools

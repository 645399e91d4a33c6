/*
 * Converts the vision tensors of a clip GGUF into bf16 tensors under internal names and adds them
 * to a WeightStore. load_mmproj checks the metadata, joins the two patch-embedding tensors into
 * one, then walks name_map; each entry is shape-checked, widened to f32 by rows_f32, and rounded
 * and stored by put_bf16. upload_names is built from the same map, so the upload order follows the
 * conversion order. Mismatches are thrown as runtime errors, and tensors added before a failure
 * stay in the store.
 */
#include "vision/mmproj.h"

#include <bit>
#include <exception>
#include <stdexcept>
#include <thread>

#include "weights/container.h"
#include "weights/gguf_dequant.h"

namespace tolvex::gguf_map {

namespace {

// Holds suffixes; name_map puts the block's prefix in front of both names.
struct BlockName {
  const char* internal;
  const char* gguf;
  bool matrix;
};

// The block tensors in conversion (and upload) order.
const BlockName kBlock[] = {
    {"attn.qkv.weight", "attn_qkv.weight", true},         {"attn.qkv.bias", "attn_qkv.bias", false},
    {"attn.proj.weight", "attn_out.weight", true},        {"attn.proj.bias", "attn_out.bias", false},
    {"mlp.linear_fc1.weight", "ffn_up.weight", true},     {"mlp.linear_fc1.bias", "ffn_up.bias", false},
    {"mlp.linear_fc2.weight", "ffn_down.weight", true},   {"mlp.linear_fc2.bias", "ffn_down.bias", false},
    {"norm1.weight", "ln1.weight", false},                {"norm1.bias", "ln1.bias", false},
    {"norm2.weight", "ln2.weight", false},                {"norm2.bias", "ln2.bias", false},
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("gguf_map: " + what); }

}  // namespace

// Lists target name, source name and expected shape in load order; cols = 0 marks a vector. The
// patch projection weight is absent because it has two source tensors and load_mmproj builds it
// separately.
std::vector<MapEntry> name_map(const VitDims& d) {
  const int64_t H = d.hidden, F = d.ffn, Q = d.qkv(), M = d.merge_in(), O = d.out;
  std::vector<MapEntry> m;
  m.push_back({"visual.patch_embed.proj.bias", "v.patch_embd.bias", H, 0});
  m.push_back({"visual.pos_embed.weight", "v.position_embd.weight", d.pos_rows(), H});
  for (int32_t i = 0; i < d.layers; ++i) {
    const std::string in = "visual.blocks." + std::to_string(i) + ".";
    const std::string gg = "v.blk." + std::to_string(i) + ".";
    // Row j describes kBlock[j], so the two tables and the loop bound of 12 must change together.
    // For example j = 4, mlp.linear_fc1.weight, is F rows of H.
    const int64_t shape[12][2] = {{Q, H}, {Q, 0}, {H, H}, {H, 0}, {F, H}, {F, 0},
                                  {H, F}, {H, 0}, {H, 0}, {H, 0}, {H, 0}, {H, 0}};
    for (int j = 0; j < 12; ++j) m.push_back({in + kBlock[j].internal, gg + kBlock[j].gguf, shape[j][0], shape[j][1]});
  }
  m.push_back({"visual.merger.norm.weight", "v.post_ln.weight", H, 0});
  m.push_back({"visual.merger.norm.bias", "v.post_ln.bias", H, 0});
  m.push_back({"visual.merger.linear_fc1.weight", "mm.0.weight", M, M});
  m.push_back({"visual.merger.linear_fc1.bias", "mm.0.bias", M, 0});
  m.push_back({"visual.merger.linear_fc2.weight", "mm.2.weight", O, M});
  m.push_back({"visual.merger.linear_fc2.bias", "mm.2.bias", O, 0});
  return m;
}

// Puts the patch projection weight first, as load_mmproj adds it before the mapped entries.
std::vector<std::string> upload_names(const VitDims& d) {
  std::vector<std::string> names{"visual.patch_embed.proj.weight"};
  for (const MapEntry& e : name_map(d)) names.push_back(e.internal);
  return names;
}

// Cuts [0, n) into adjoining ranges, at most 16 of them. Work below two grains, or a single
// processor, stays one range; a processor count of 0 means unknown and is taken as 4. With n =
// 1000, grain 64 and 8 processors, n / grain is 15, the limit 8, and the ranges hold 125 items
// each.
Split parallel_split(int64_t n, int64_t grain, unsigned processors) {
  const int64_t limit = processors == 0 ? 4 : std::min<int64_t>(processors, 16);
  Split s;
  if (n < 2 * grain || limit < 2) {
    s.ranges.push_back({0, n});
    return s;
  }
  const int64_t T = std::min<int64_t>(n / grain, limit);
  s.inline_run = false;
  // Multiplying before dividing spreads the remainder and makes each end equal the next start: n =
  // 10, T = 3 gives 0-3, 3-6, 6-10.
  for (int64_t i = 0; i < T; ++i) s.ranges.push_back({n * i / T, n * (i + 1) / T});
  return s;
}

// Starts fresh threads on each split call and waits for them, so the body may capture the caller's
// locals by reference. It runs concurrently on disjoint ranges and must not write shared state
// without its own locking.
void parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body, int64_t grain) {
  const Split s = parallel_split(n, grain, std::thread::hardware_concurrency());
  if (s.inline_run) {
    body(0, n);
    return;
  }
  // Each worker keeps its own failure; the caller sees the first one once
  // every worker has ended (a throw on a worker must never end the process).
  std::vector<std::exception_ptr> errors(s.ranges.size());
  std::vector<std::thread> threads;
  threads.reserve(s.ranges.size());
  try {
    for (size_t i = 0; i < s.ranges.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          body(s.ranges[i].first, s.ranges[i].second);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
  } catch (...) {
    // Threads already started must be joined before the vector is destroyed, as destroying a
    // joinable std::thread terminates the process.
    for (auto& t : threads) t.join();
    throw;  // the system error of thread creation
  }
  for (auto& t : threads) t.join();
  // First means lowest range, not earliest in time; later failures are dropped.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Widens a tensor to f32, treating the dimensions above ne[0] as one run of rows. Source rows are
// stepped in bytes, since a quantized row has no fixed size per element; output rows are stepped
// in floats.
std::vector<float> rows_f32(const gguf::Tensor& t) {
  const uint64_t cols = t.ne[0], rows = t.ne[1] * t.ne[2] * t.ne[3];
  const uint64_t rb = t.row_bytes();
  std::vector<float> out(size_t(rows * cols));
  parallel_for(
      int64_t(rows),
      [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r)
          dequant_row(t.type, t.data + uint64_t(r) * rb, out.data() + uint64_t(r) * cols, cols);
      },
      64);
  return out;
}

// Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept bit.
// 0x3F808000 is a tie with an even upper half and gives 0x3F80; 0x3F818000 has an odd one and
// gives 0x3F82. The largest finite floats round up to infinity.
uint16_t bf16_round(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // NaNs are handled first because rounding could turn them into something else: 0x7F800001 would
  // come out as 0x7F80, infinity. The sign and payload are not kept.
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

void put_bf16(WeightStore& store, const std::string& name, const std::vector<float>& values,
              const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t s : shape) count *= s;
  // Runs before the dims are filled in, so a shape of more than 4 entries is never written to the
  // info.
  if (shape.empty() || shape.size() > 4 || count != int64_t(values.size())) fail(name + ": bf16 shape mismatch");
  std::vector<uint16_t> words(values.size());
  for (size_t i = 0; i < values.size(); ++i) words[i] = bf16_round(values[i]);
  TensorInfo info;
  info.name = name;
  info.dtype = 0;
  info.ndim = uint32_t(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) info.dims[i] = uint64_t(shape[i]);
  store.add_owned(std::move(info), std::move(words));
}

namespace {

void map_entry(const gguf::File& f, WeightStore& store, const MapEntry& e) {
  const gguf::Tensor& t = f.tensor(e.gguf);
  const uint64_t rest = t.ne[1] * t.ne[2] * t.ne[3];
  // GGUF puts the innermost dimension first, so ne[0] is matched against cols and the product of
  // the others against rows. A vector needs just the right element count.
  const bool ok = e.cols == 0 ? t.ne[0] * rest == uint64_t(e.rows)
                              : t.ne[0] == uint64_t(e.cols) && rest == uint64_t(e.rows);
  if (!ok) fail(e.internal + " <- " + e.gguf + ": shape");
  const std::vector<float> v = rows_f32(t);
  if (e.cols == 0) put_bf16(store, e.internal, v, {e.rows});
  else put_bf16(store, e.internal, v, {e.rows, e.cols});
}

}  // namespace

// Returns the number of tensors added: one patch weight, 8 outside the blocks and 12 per block, so
// 297 for 24 layers.
size_t load_mmproj(const gguf::File& f, WeightStore& store, const VitDims& d) {
  // The empty defaults make a file without these keys fail the same check as one of another kind.
  if (f.get_str("general.architecture", "") != "clip" || f.get_str("clip.projector_type", "") != "qwen3vl_merger")
    fail("mmproj: expected a clip / qwen3vl_merger GGUF");
  if (f.get_num("clip.vision.block_count", 0) != d.layers || f.get_num("clip.vision.embedding_length", 0) != d.hidden ||
      f.get_num("clip.vision.feed_forward_length", 0) != d.ffn ||
      f.get_num("clip.vision.projection_dim", 0) != d.out)
    fail("mmproj: unexpected vision dims");
  size_t added = 0;
  {
    const gguf::Tensor& p0 = f.tensor("v.patch_embd.weight");
    const gguf::Tensor& p1 = f.tensor("v.patch_embd.weight.1");
    const uint64_t H = uint64_t(d.hidden);
    if (p0.ne[0] != 16 || p0.ne[1] != 16 || p0.ne[2] != 3 || p0.ne[3] != H ||
        p1.ne[0] * p1.ne[1] * p1.ne[2] * p1.ne[3] != 16 * 16 * 3 * H)
      fail("v.patch_embd: shape");
    const std::vector<float> a = rows_f32(p0), b = rows_f32(p1);
    // Row o: for each channel c, frame 0's 256 pixels then frame 1's.
    std::vector<float> joined(size_t(H) * VitDims::kPatch);
    for (uint64_t o = 0; o < H; ++o)
      for (int c = 0; c < 3; ++c)
        for (int t = 0; t < 2; ++t) {
          // Both sources hold 256 pixels per channel, three channels per output row. For o = 0, c
          // = 1, t = 1 the run at 256 of the second tensor goes to 768, right behind the same
          // channel of frame 0 at 512.
          const float* src = (t == 0 ? a : b).data() + (o * 3 + uint64_t(c)) * 256;
          float* dst = joined.data() + o * VitDims::kPatch + uint64_t(c * 2 + t) * 256;
          std::copy(src, src + 256, dst);
        }
    put_bf16(store, "visual.patch_embed.proj.weight", joined, {int64_t(H), VitDims::kPatch});
    ++added;
  }
  for (const MapEntry& e : name_map(d)) {
    map_entry(f, store, e);
    ++added;
  }
  return added;
}

}  // namespace tolvex::gguf_map

/*
 * Gives each image a 64-bit identity hashed from its grid and frame, so token sequences whose
 * placeholder ids are equal can still be told apart by their pictures. Counting the placeholder
 * runs in a token prefix tells how many identities belong to it, which bounds both comparing and
 * cutting the lists. The other functions check a request's frame sizes, grids and values.
 */
#include "server/image_identity.h"

#include <algorithm>
#include <cstdio>

#include "core/half_range.h"
#include "model/rope.h"

namespace tolvex {

namespace {

constexpr uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

// FNV-1a: xor, then multiply, wrapping at 64 bits. Passing the previous result as h continues the
// hash as if over one buffer.
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

// Splits the value low byte first whatever the machine's byte order: 258 is hashed as 2, 1, 0, 0.
uint64_t fnv_word(uint64_t h, int32_t v) {
  const uint32_t u = uint32_t(v);
  const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  return fnv(h, b, 4);
}

}  // namespace

uint64_t image_identity(const MropeTriple& grid, const std::vector<float>* frame) {
  uint64_t h = fnv_word(fnv_word(fnv_word(kBasis, grid.t), grid.h), grid.w);
  // Hashes the floats' stored bytes, so 0.0 and -0.0 give different identities.
  if (frame) h = fnv(h, reinterpret_cast<const uint8_t*>(frame->data()), frame->size() * sizeof(float));
  return h;
}

std::vector<uint64_t> image_identities(const std::vector<MropeTriple>& grids,
                                       const std::vector<std::vector<float>>& frames) {
  std::vector<uint64_t> out;
  out.reserve(grids.size());
  // A grid without a frame is identified by its shape alone, so two such images of equal grid
  // match.
  for (size_t k = 0; k < grids.size(); ++k) out.push_back(image_identity(grids[k], k < frames.size() ? &frames[k] : nullptr));
  return out;
}

size_t image_runs(const int32_t* ids, size_t n, int32_t image_token, int32_t video_token) {
  size_t runs = 0;
  int prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const int c = ids[i] == image_token ? 1 : ids[i] == video_token ? 2 : 0;
    // Only a change of kind starts a run: image, image, text, image, video counts 3. Two images
    // with no other token between them count as one, and a run cut short by n still counts.
    if (c != 0 && c != prev) ++runs;
    prev = c;
  }
  return runs;
}

bool images_agree(size_t runs, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // The size checks come first, since std::equal reads `runs` entries from both lists.
  return a.size() >= runs && b.size() >= runs && std::equal(a.begin(), a.begin() + ptrdiff_t(runs), b.begin());
}

std::vector<uint64_t> prefix_identities(const std::vector<int32_t>& ids, const std::vector<uint64_t>& seq_images,
                                        int32_t image_token, int32_t video_token) {
  const size_t runs = image_runs(ids.data(), ids.size(), image_token, video_token);
  // The minimum keeps the end iterator inside seq_images when the ids hold more runs than there
  // are identities.
  return std::vector<uint64_t>(seq_images.begin(), seq_images.begin() + ptrdiff_t(std::min(runs, seq_images.size())));
}

bool frame_fits_grid(int32_t h, int32_t w, uint64_t floats) {
  if (h < 1 || w < 1) return false;
  uint64_t want = 0;
  // Each grid cell takes 1536 floats, so 2 x 3 needs 9216; a product that overflows is refused
  // rather than compared after wrapping.
  return !__builtin_mul_overflow(uint64_t(h), uint64_t(w), &want) && !__builtin_mul_overflow(want, 1536ull, &want) &&
         want == floats;
}

namespace serve {

std::string request_grid_problem(const std::vector<int32_t>& prompt, const std::vector<Grid>& grids,
                                 int32_t image_token, int32_t video_token, int64_t maxctx) {
  std::vector<MropeTriple> g;
  g.reserve(grids.size());
  for (const Grid& x : grids) g.push_back({x.t, x.h, x.w});
  return mrope_grid_problem(prompt, g, image_token, video_token, maxctx);
}

std::string frames_problem(const std::vector<std::vector<float>>& frames) {
  for (size_t k = 0; k < frames.size(); ++k) {
    const int64_t i = first_value_beyond_half(frames[k].data(), frames[k].size());
    // A negative index means no bad value; otherwise the first one found ends the scan and is
    // reported.
    if (i >= 0) {
      char b[160];
      std::snprintf(b, sizeof b, "image frame %zu: value %lld (%g) is not finite or beyond +-%g", k, (long long)i,
                    double(frames[k][size_t(i)]), double(kHalfMax));
      return b;
    }
  }
  return {};
}

}  // namespace serve

}  // namespace tolvex

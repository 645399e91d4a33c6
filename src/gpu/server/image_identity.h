// What the server knows of a request's images before any slot or model work,
// and how a stored or live prefix is told apart by the images in it.
//
// Token ids alone do not name a prefix's state: an image's placeholder ids
// are the same whatever the image, while its embedding rows (and, through
// them, every later KV row and the recurrent state) are not. Each image of a
// prompt therefore has an identity, a hash of its grid and its frame; a
// prefix is the same prefix only when its ids and the identities of the
// image runs that begin inside it agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/seq_state.h"
#include "server/protocol.h"

namespace tolvex {

// FNV-1a 64 over the grid (t, h, w as little-endian 32-bit words), then over
// the frame's bytes; a grid without a frame (positions only) hashes its grid.
uint64_t image_identity(const MropeTriple& grid, const std::vector<float>* frame);
// One identity per grid, frame k going with grid k where there is one.
std::vector<uint64_t> image_identities(const std::vector<MropeTriple>& grids,
                                       const std::vector<std::vector<float>>& frames);

// Image and video runs that begin within ids[0, n).
size_t image_runs(const int32_t* ids, size_t n, int32_t image_token, int32_t video_token);

// Whether two identity lists agree on the first `runs` images (both must
// know that many).
bool images_agree(size_t runs, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The identities a stored prefix of `ids` keeps: the first runs of the
// sequence's list (fewer when the sequence does not know them all, which
// then never matches a request).
std::vector<uint64_t> prefix_identities(const std::vector<int32_t>& ids, const std::vector<uint64_t>& seq_images,
                                        int32_t image_token, int32_t video_token);

// Whether a snapshot can be the prefix `ids` of an M-RoPE prompt: one keyed
// without images (`image_keyed` false) cannot when the ids hold a placeholder
// run (generated ids, stored as token rows at plain positions).
inline bool snapshot_fits_images(bool image_keyed, const std::vector<int32_t>& ids, int32_t image_token,
                                 int32_t video_token) {
  return image_keyed || image_runs(ids.data(), ids.size(), image_token, video_token) == 0;
}

// Whether a frame of `floats` values is the patches of an h x w grid
// (h x w x 1536 floats), computed without overflow.
bool frame_fits_grid(int32_t h, int32_t w, uint64_t floats);

namespace serve {

// Why a request's grids cannot place its prompt's image runs ("" when they
// can): see mrope_grid_problem. Checked before any slot is taken.
std::string request_grid_problem(const std::vector<int32_t>& prompt, const std::vector<Grid>& grids,
                                 int32_t image_token, int32_t video_token, int64_t maxctx);

// Why a request's frames cannot go to the vision tower ("" when they can): a
// value that is not finite or lies beyond the range the tower's half-precision
// split products hold.
std::string frames_problem(const std::vector<std::vector<float>>& frames);

}  // namespace serve

}  // namespace tolvex

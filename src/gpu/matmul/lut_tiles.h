// The LUT expert kernel family: 4-bit q4cp weights decoded through their
// codebook and multiplied with f16 activations over tiles of one expert's rows.
// Built here in its format-100 down form with 64-row tiles, the member that
// `moe_lut_launch` launches and that the dense q4cp product uses (one weight
// as one expert).
#pragma once

#include <cstdint>

#include "platform/hip_runtime.h"

namespace tolvex {

// A 12-byte work tile: rows [first, first + count) of one expert, count <= 64.
struct MoeTile {
  int32_t expert;
  int32_t first;
  int32_t count;
};
static_assert(sizeof(MoeTile) == 12);

}  // namespace tolvex

namespace moelut {

struct LutW {
  const uint8_t* codes0;   // 4-bit codes, two columns a byte (even column in the low nibble)
  const uint8_t* codes1;
  const uint8_t* scales0;  // f16 scale per 32 columns, rows `stride` bytes apart
  const uint8_t* scales1;
  const float* codebook;   // 16 f32 values
  int32_t stride;
  int32_t rows;            // rows per expert
  int64_t second_half;     // row of the second group (0 for a down weight)
};

// The format's preconditions for a weight with K columns.
bool moe_lut_ok(int format, const LutW& w, bool up, int K);

// Launches the 64-row-tile down member: out[r * N + n] for every row r of
// every tile below *ntiles and every n < N. x holds f16 activation rows of K
// values by row; out is f32 (or f16 when out_f16). Returns false, having
// launched nothing, when N is not a multiple of 128 or the format's checks
// fail (the caller must not read `out` then); format 101 launches from the
// expert code.
bool moe_lut_launch(int format, const LutW& w, const uint16_t* x, const tolvex::MoeTile* tiles,
                    const int32_t* ntiles, int maxtiles, void* out, int N, int K,
                    hipStream_t stream, bool out_f16);

}  // namespace moelut

// The ht format (dtype 16): a 4-bit trellis code on 128 x 128 tiles with a
// Walsh-Hadamard transform on both sides and f32 side vectors su (columns)
// and sv (rows): W[128tr+i][128tc+j] = sv[128tr+i] x (H T H)[i][j] / 128 x su[128tc+j].
//
// Tile (tr, tc) is 8,192 bytes at (tr x cols/128 + tc) x 8192. Element (i, j)
// lies in the 128-byte chunk at 1024 (j/16) + 128 (i/16): 32 little-endian
// words; step t = 8l + k belongs to block row l mod 16 and block column
// 8 (l/16) + k; its 16-bit state is ((w[l-1 mod 32] << 32 | w[l]) >> (28-4k)) & 0xFFFF.
#pragma once

#include <cstdint>

namespace tolvex::mm {

// Code value of a state: f16 of ((bytesum(s x 0x83DCD12D) + 1024) x
// 0.00676727294921875 - 10.3828125), the f32 arithmetic being exact.
float ht_code_value(uint32_t state);

// All 65,536 code values, built once.
const float* ht_code_table();

// Decodes tile bytes into T (128 x 128 f32, row-major).
void ht_decode_tile(const uint8_t* tile, float* T);

// Unnormalised Walsh-Hadamard butterflies over 128 values at stride `step`
// between elements, strides 1, 2, ..., 64 in that order, (a, b) -> (a+b, a-b).
void fwht128(float* v, uint64_t step = 1);

// acc[p][i] += sum_j T[i][j] z[p][j] for one tile, j ascending (one fused
// multiply-add per value), P <= 8, by the body ht_body() names.
void ht_tile_accum(const uint8_t* tile, const float* z, float* acc, int P);

// The bodies of that product, the same sums in the same order (the same bits):
// GCC vector types on any CPU, AVX-512 F/BW/VL, and the same with VNNI and
// VBMI2. The widest one cpu::features() allows runs (TOLVEX_CPU_CAP can take
// them away); a build with TOLVEX_NO_WIDE_BODIES runs the portable one.
enum class HtBody { Portable, Avx512, Avx512Vnni };
HtBody ht_body();
// True when the CPU (under the cap) has the body's units.
bool ht_body_runs(HtBody body);
// ht_tile_accum by the given body (one that ht_body_runs).
void ht_tile_accum_with(HtBody body, const uint8_t* tile, const float* z, float* acc, int P);

}  // namespace tolvex::mm

// Quantisers for tests and tools: turn f32 data into the bytes of every
// container element format, and make random but valid payloads of the formats
// whose encoders the engine never needs (ht, i4r). Everything is
// deterministic: the same input (or seed) gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvex::tools {

using Bytes = std::vector<uint8_t>;

// splitmix64: a small, fast, seedable generator.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next();
  float uniform();              // [0, 1)
  float symmetric(float scale); // [-scale, scale)
};

std::vector<float> random_floats(uint64_t n, uint64_t seed, float scale = 1.0f);

// f32 -> f16, round to nearest even (overflow to infinity, NaN kept quiet).
uint16_t f32_to_f16(float f);
// f32 -> E4M3, nearest value (ties to even code), saturating at +-448.
uint8_t f32_to_e4m3(float f);

Bytes encode_bf16(const std::vector<float>& x);
Bytes encode_f32(const std::vector<float>& x);
Bytes encode_f16(const std::vector<float>& x);

// q4cp over rows x cols (cols a multiple of 32): one shared 16-value codebook,
// an f16 scale per 32 columns, scale rows padded to q4cp_scale_stride(cols).
Bytes quant_q4cp(const std::vector<float>& x, uint64_t rows, uint64_t cols);
// q8g64 over rows x cols: unsigned codes with f16 scale and minimum per 64
// columns; tail columns past the last whole group get code 0.
Bytes quant_q8g64(const std::vector<float>& x, uint64_t rows, uint64_t cols);
// q8g32 over n elements (a multiple of 32): signed codes, f16 scale per 32.
Bytes quant_q8g32(const std::vector<float>& x);
// fp8: E4M3 bytes of x / scale, then the f32 scale (max |x| / 448).
Bytes quant_fp8(const std::vector<float>& x);
// iq4nl rows: per 32 elements an f16 scale and 16 bytes of nibbles (low
// nibbles elements 0-15, high nibbles 16-31) into the IQ4_NL value table.
Bytes quant_iq4nl(const std::vector<float>& x, uint64_t rows, uint64_t cols);
// q6g64 over rows x cols (cols a multiple of 64): 6-bit codes with f16 scale
// and offset per 64 columns, rows padded to q6g64_row_stride(cols).
Bytes quant_q6g64(const std::vector<float>& x, uint64_t rows, uint64_t cols);

// Random valid payloads (rows and cols multiples of 128 for ht, of 128 for
// i4r columns). Side vectors are written separately (see ZrwWriter::add_v2).
Bytes random_ht(uint64_t rows, uint64_t cols, uint64_t seed);
Bytes random_i4r(uint64_t rows, uint64_t cols, uint64_t seed);
Bytes random_q6g64(uint64_t rows, uint64_t cols, uint64_t seed);

// The IQ4_NL value table (ggml's published kvalues).
extern const int8_t kIq4nlValues[16];

}  // namespace tolvex::tools

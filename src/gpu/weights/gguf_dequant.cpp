#include "weights/gguf_dequant.h"

#include "weights/gguf.h"
#include "weights/scalar.h"

#if defined(__F16C__) && defined(__AVX2__)
#include <immintrin.h>
#endif

#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvex {

namespace {

using namespace gguf;

// The published 16-entry IQ4_NL value table (also used by IQ4_XS).
constexpr float kIq4nlValues[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                    1,    13,   25,  38,  53,  69,  89,  113};

inline uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float load_half(const uint8_t* p) { return half_to_f32(load_u16(p)); }

// Block layouts (little-endian, no padding):
//   Q5_1   (24 B / 32): f16 d, f16 m, u32 qh (bit j = high bit of element j), 16 B nibbles
//   Q8_0   (34 B / 32): f16 d, 32 signed bytes
//   IQ4_NL (18 B / 32): f16 d, 16 B nibbles
//   Q4_K  (144 B / 256): f16 d, f16 dmin, 12 B packed 6-bit scales/mins, 128 B nibbles
//   Q5_K  (176 B / 256): as Q4_K, then 32 B high bits before the 128 B nibbles
//   IQ4_XS(136 B / 256): f16 d, u16 scales_h, 4 B scales_l, 128 B nibbles
// In every nibble layout byte j of a 32-element group holds element j in its
// low nibble and element j + 16 in its high nibble; Q4_K/Q5_K pair 64-element
// runs instead: byte l of a 32-byte run holds element l (low) and l + 32 (high).

void q5_1_block(const uint8_t* b, float* y) {
  const float d = load_half(b), m = load_half(b + 2);
  const uint32_t qh = load_u32(b + 4);
  const uint8_t* qs = b + 8;
  for (int j = 0; j < 16; ++j) {
    const int x0 = (qs[j] & 0x0F) | (((qh >> j) & 1u) << 4);
    const int x1 = (qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4);
    // q*d, then + m: two roundings.
    const float p0 = float(x0) * d, p1 = float(x1) * d;
    y[j] = p0 + m;
    y[j + 16] = p1 + m;
  }
}

void q8_0_block(const uint8_t* b, float* y) {
  const float d = load_half(b);
  const int8_t* qs = reinterpret_cast<const int8_t*>(b + 2);
  for (int j = 0; j < 32; ++j) y[j] = float(qs[j]) * d;
}

void iq4_nl_block(const uint8_t* b, float* y) {
  const float d = load_half(b);
  const uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    y[j] = kIq4nlValues[qs[j] & 0x0F] * d;
    y[j + 16] = kIq4nlValues[qs[j] >> 4] * d;
  }
}

// The 6-bit scale and minimum of sub-block j (0..7) of a K-quant super-block.
inline void scale_min_k4(int j, const uint8_t* q, int* sc, int* mn) {
  if (j < 4) {
    *sc = q[j] & 63;
    *mn = q[j + 4] & 63;
  } else {
    *sc = (q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4);
    *mn = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}

// Q4_K (qh == null) and Q5_K: q*(d*scale) - (dmin*min), both products first.
void k_block(const uint8_t* b, const uint8_t* qh, const uint8_t* qs, float* y) {
  const float d = load_half(b), dmin = load_half(b + 2);
  const uint8_t* scales = b + 4;
  for (int r = 0; r < 4; ++r) {  // four runs of 64 elements, 32 bytes each
    int sc, mn;
    scale_min_k4(2 * r, scales, &sc, &mn);
    const float d1 = d * float(sc), m1 = dmin * float(mn);
    scale_min_k4(2 * r + 1, scales, &sc, &mn);
    const float d2 = d * float(sc), m2 = dmin * float(mn);
    const uint8_t* q = qs + 32 * r;
    float* o = y + 64 * r;
    for (int l = 0; l < 32; ++l) {
      int lo = q[l] & 0x0F, hi = q[l] >> 4;
      if (qh) {
        lo += ((qh[l] >> (2 * r)) & 1) << 4;
        hi += ((qh[l] >> (2 * r + 1)) & 1) << 4;
      }
      const float p0 = d1 * float(lo), p1 = d2 * float(hi);
      o[l] = p0 - m1;
      o[l + 32] = p1 - m2;
    }
  }
}

void iq4_xs_block(const uint8_t* b, float* y) {
  const float d = load_half(b);
  const uint16_t scales_h = load_u16(b + 2);
  const uint8_t* scales_l = b + 4;
  const uint8_t* qs = b + 8;
  for (int g = 0; g < 8; ++g) {  // eight groups of 32 elements
    const int ls = ((scales_l[g / 2] >> (4 * (g % 2))) & 0x0F) | (((scales_h >> (2 * g)) & 3) << 4);
    const float dl = d * float(ls - 32);  // the bracket first
    const uint8_t* q = qs + 16 * g;
    float* o = y + 32 * g;
    for (int j = 0; j < 16; ++j) {
      o[j] = kIq4nlValues[q[j] & 0x0F] * dl;
      o[j + 16] = kIq4nlValues[q[j] >> 4] * dl;
    }
  }
}

// F16 rows (mmproj tensors are mostly f16). The hardware conversion is exact
// for every finite half, subnormals included, and keeps infinities; only NaNs
// differ from the half rule (it keeps their payload), so they are replaced by
// the canonical quiet NaN with their sign.
void halves_to_f32(const uint8_t* src, float* dst, uint64_t n) {
  uint64_t i = 0;
#if defined(__F16C__) && defined(__AVX2__)
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i inf = _mm256_set1_epi32(0x7F800000);
  const __m256i qnan = _mm256_set1_epi32(0x7FC00000);
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m256i f = _mm256_castps_si256(_mm256_cvtph_ps(h));
    const __m256i mag = _mm256_and_si256(f, abs_mask);
    const __m256i is_nan = _mm256_cmpgt_epi32(mag, inf);
    const __m256i canon = _mm256_or_si256(_mm256_andnot_si256(abs_mask, f), qnan);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_blendv_epi8(f, canon, is_nan));
  }
#endif
  for (; i < n; ++i) dst[i] = half_to_f32(load_u16(src + 2 * i));
}

template <class F>
void blocks(const uint8_t* src, float* dst, uint64_t n, uint64_t block, uint64_t bytes, F f) {
  const uint64_t nb = n / block;  // whole blocks only
  for (uint64_t i = 0; i < nb; ++i) f(src + i * bytes, dst + i * block);
}

}  // namespace

const char* gguf_type_name(uint32_t type) {
  switch (type) {
    case kTypeF32: return "F32";
    case kTypeF16: return "F16";
    case kTypeQ4_0: return "Q4_0";
    case kTypeQ4_1: return "Q4_1";
    case kTypeQ5_0: return "Q5_0";
    case kTypeQ5_1: return "Q5_1";
    case kTypeQ8_0: return "Q8_0";
    case kTypeQ2_K: return "Q2_K";
    case kTypeQ3_K: return "Q3_K";
    case kTypeQ4_K: return "Q4_K";
    case kTypeQ5_K: return "Q5_K";
    case kTypeQ6_K: return "Q6_K";
    case kTypeIQ4_NL: return "IQ4_NL";
    case kTypeIQ4_XS: return "IQ4_XS";
    case kTypeI32: return "I32";
    case kTypeI64: return "I64";
    case kTypeBF16: return "BF16";
    default: return "?";
  }
}

void dequant_row(uint32_t type, const uint8_t* src, float* dst, uint64_t n) {
  switch (type) {
    case kTypeF32:
      if (n) std::memcpy(dst, src, n * 4);
      return;
    case kTypeF16:
      halves_to_f32(src, dst, n);
      return;
    case kTypeBF16:
      for (uint64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(load_u16(src + 2 * i));
      return;
    case kTypeQ5_1: blocks(src, dst, n, 32, 24, q5_1_block); return;
    case kTypeQ8_0: blocks(src, dst, n, 32, 34, q8_0_block); return;
    case kTypeIQ4_NL: blocks(src, dst, n, 32, 18, iq4_nl_block); return;
    case kTypeQ4_K:
      blocks(src, dst, n, 256, 144, [](const uint8_t* b, float* y) { k_block(b, nullptr, b + 16, y); });
      return;
    case kTypeQ5_K:
      blocks(src, dst, n, 256, 176, [](const uint8_t* b, float* y) { k_block(b, b + 16, b + 48, y); });
      return;
    case kTypeIQ4_XS: blocks(src, dst, n, 256, 136, iq4_xs_block); return;
    default:
      throw std::runtime_error(std::string("gguf: dequant_row: unsupported type ") + gguf_type_name(type));
  }
}

}  // namespace tolvex

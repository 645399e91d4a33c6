// The device's expf on sixteen lanes at once: the value the C library's expf
// gives for every float input, for kernels whose elementwise exponentials
// (sigmoid gates over whole batches of rows) would otherwise run one call per
// value. The lanes follow the library's own method step for step (x·32/ln 2
// split into an integer k and a remainder r in double, 2^(k/32) from a
// 32-entry table and the exponent bits, a cubic in r with fused
// multiply-adds, one rounding to float), which is why they agree bit for bit;
// wide_expf_ok() checks that on a sample once, so a library that computes
// expf differently makes the callers keep their one-value calls.
#pragma once
// (Zero-masked intrinsic forms throughout: the plain ones read an undefined
// source GCC warns about.)

#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvex::platform {

// True when the CPU has the units expf16 needs and expf16 gave std::exp's
// value on every input of the sample (checked once per process).
bool wide_expf_ok();

#if defined(__x86_64__) && !defined(TOLVEX_NO_WIDE_BODIES)
#define TVX_EXPF_WIDE_BODY 1
// What a caller of expf16 may use; it runs only after wide_expf_ok() said yes.
#define TVX_EXPF_WIDE __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,fma")))

namespace expf_detail {
// 2^(i/32) as bits, less i << 47 (the exponent the integer part adds back).
alignas(64) inline constexpr uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

// exp of eight floats widened to double, before the rounding to float.
TVX_EXPF_WIDE inline __m512d exp_wide8(__m256 x) {
  const __m512d xd = _mm512_maskz_cvtps_pd(0xFF, x);
  const __m512d inv = _mm512_set1_pd(0x1.71547652b82fep+5), shift = _mm512_set1_pd(0x1.8p+52);
  // k = round(x·32/ln 2) in the low bits of kd; r = x·32/ln 2 − k from the
  // unrounded product.
  __m512d kd = _mm512_fmadd_pd(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
  const __m512i idx = _mm512_and_si512(ki, _mm512_set1_epi64(31));
  const __m512i t0 = _mm512_load_si512(kTable), t1 = _mm512_load_si512(kTable + 8),
                t2 = _mm512_load_si512(kTable + 16), t3 = _mm512_load_si512(kTable + 24);
  const __m512i lo = _mm512_permutex2var_epi64(t0, idx, t1), hi = _mm512_permutex2var_epi64(t2, idx, t3);
  __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(idx, _mm512_set1_epi64(16)), lo, hi);
  t = _mm512_add_epi64(t, _mm512_maskz_slli_epi64(0xFF, ki, 47));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(0x1.c6af84b912394p-20), r, _mm512_set1_pd(0x1.ebfce50fac4f3p-13));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(0x1.62e42ff0c52d6p-6), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_mul_pd(y, s);
}
}  // namespace expf_detail

// expf of sixteen floats.
TVX_EXPF_WIDE inline __m512 expf16(__m512 x) {
  const __m512d a = expf_detail::exp_wide8(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(x), 0)));
  const __m512d b = expf_detail::exp_wide8(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(x), 1)));
  __m512 y = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_maskz_cvtpd_ps(0xFF, a)), _mm512_maskz_cvtpd_ps(0xFF, b), 1);
  // Past the table's range: +inf above log(2^128), 0 below log(2^-150), a NaN
  // as x + x.
  y = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(0x1.62e42ep6f), _CMP_GT_OQ), y,
                           _mm512_set1_ps(__builtin_inff()));
  y = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(-0x1.9fe368p6f), _CMP_LT_OQ), y, _mm512_setzero_ps());
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), y, _mm512_add_ps(x, x));
}

// 1 + exp(−x) on sixteen lanes (the negation is exact): the denominator of
// the one-value sigmoid 1/(1+exp(−x)) and SiLU x/(1+exp(−x)), so a divide by
// it gives their values bit for bit.
TVX_EXPF_WIDE inline __m512 one_plus_exp_neg16(__m512 x) {
  const __m512i sign = _mm512_set1_epi32(int32_t(0x80000000u));
  const __m512 e = expf16(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), sign)));
  return _mm512_add_ps(_mm512_set1_ps(1.0f), e);
}
TVX_EXPF_WIDE inline __m512 sigmoid16(__m512 x) { return _mm512_div_ps(_mm512_set1_ps(1.0f), one_plus_exp_neg16(x)); }
TVX_EXPF_WIDE inline __m512 silu16(__m512 x) { return _mm512_div_ps(x, one_plus_exp_neg16(x)); }
#endif

}  // namespace tolvex::platform

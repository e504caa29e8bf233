// Half and brain-float widening in AVX2 and AVX-512 registers, shared by the
// decoders and by the encoders that read a checkpoint's bytes directly.
// Include only on x86-64; every function carries its own target, so the file
// builds without any instruction-set flags.
#pragma once

#if defined(__x86_64__)

// The AVX-512 intrinsics start some results from a deliberately undefined
// register, which GCC 12 reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#define KELVAMOOR_AVX2 __attribute__((target("avx2,f16c")))
#define KELVAMOOR_AVX512 __attribute__((target("avx2,f16c,avx512f,avx512bw,avx512vl")))

namespace kelvamoor::x86 {

// The hardware widening is exact except that it sets the quiet bit of
// signalling NaNs. Lanes with an all-ones exponent are rebuilt from the
// bits: shifting left by 16 and arithmetically back by 3 puts the sign,
// exponent and payload in place, and the top exponent bits are then set.
KELVAMOOR_AVX2 inline __m256 widen8_f16(__m128i h) {
    const __m256i h32 = _mm256_cvtepu16_epi32(h);
    const __m256i exp = _mm256_and_si256(h32, _mm256_set1_epi32(0x7C00));
    const __m256i special = _mm256_cmpeq_epi32(exp, _mm256_set1_epi32(0x7C00));
    const __m256i rebuilt =
        _mm256_or_si256(_mm256_srai_epi32(_mm256_slli_epi32(h32, 16), 3), _mm256_set1_epi32(0x70000000));
    return _mm256_blendv_ps(_mm256_cvtph_ps(h), _mm256_castsi256_ps(rebuilt), _mm256_castsi256_ps(special));
}

KELVAMOOR_AVX2 inline __m256 load8_f16(const uint8_t* p) {
    return widen8_f16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

KELVAMOOR_AVX2 inline __m256 load8_bf16(const uint8_t* p) {
    const __m256i h32 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(h32, 16));
}

KELVAMOOR_AVX512 inline __m512 load16_f16(const uint8_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m512i h32 = _mm512_cvtepu16_epi32(h);
    const __m512i exp = _mm512_and_si512(h32, _mm512_set1_epi32(0x7C00));
    const __mmask16 special = _mm512_cmpeq_epi32_mask(exp, _mm512_set1_epi32(0x7C00));
    const __m512i rebuilt =
        _mm512_or_si512(_mm512_srai_epi32(_mm512_slli_epi32(h32, 16), 3), _mm512_set1_epi32(0x70000000));
    return _mm512_mask_mov_ps(_mm512_cvtph_ps(h), special, _mm512_castsi512_ps(rebuilt));
}

KELVAMOOR_AVX512 inline __m512 load16_bf16(const uint8_t* p) {
    const __m512i h32 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(h32, 16));
}

}  // namespace kelvamoor::x86

#endif  // __x86_64__

// The AVX2 and AVX-512 levels: the block primitives of simd/block_primitives.h
// and the lane-wise loads, widenings and narrowings they are made of.
//
// Include only on x86-64. Every function carries its own target, so the file
// builds without instruction-set flags and the level is chosen at run time.
#pragma once

#if defined(__x86_64__)

// The AVX-512 intrinsics start some results from a deliberately undefined
// register, which GCC 12 reports as (maybe) uninitialised where they are
// inlined; the warning points into the header, so it is silenced there.
// Clang knows neither the trick's warning nor the option.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <bit>
#include <cstdint>

#include "simd/block_primitives.h"
#include "simd/lane_primitives.h"

#define KELVAMOOR_AVX2 __attribute__((target("avx2,f16c")))
#define KELVAMOOR_AVX512 __attribute__((target("avx2,f16c,avx512f,avx512bw,avx512vl")))

namespace kelvamoor::x86 {

constexpr int kTowardZero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
// Single-precision patterns of magnitude 65536 and above (exponent field
// 143 or more) compare above this one: their half is an infinity.
constexpr int kHalfOverflow = 0x477FFFFF;

// ------------------------------------------------------- eight lanes ----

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

KELVAMOOR_AVX2 inline __m256 load8_f32(const uint8_t* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }

KELVAMOOR_AVX2 inline __m256 load8_f16(const uint8_t* p) {
    return widen8_f16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

KELVAMOOR_AVX2 inline __m256 load8_bf16(const uint8_t* p) {
    const __m256i h32 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(h32, 16));
}

// The hardware narrowing toward zero equals the truncating rule below 65536;
// from 65536 up (and for infinities and NaNs) the rule gives an infinity, so
// those lanes are patched.
KELVAMOOR_AVX2 inline __m128i narrow8_f16(__m256 x) {
    const __m128i hw = _mm256_cvtps_ph(x, kTowardZero);
    const __m256i abs = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i big = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(kHalfOverflow));
    const __m128i big16 = _mm_packs_epi32(_mm256_castsi256_si128(big), _mm256_extracti128_si256(big, 1));
    const __m128i inf = _mm_or_si128(_mm_and_si128(hw, _mm_set1_epi16(static_cast<short>(0x8000))),
                                     _mm_set1_epi16(0x7C00));
    return _mm_blendv_epi8(hw, inf, big16);
}

// (b + 0x7FFF + ((b >> 16) & 1)) >> 16, wrapping, in each 32-bit lane.
KELVAMOOR_AVX2 inline __m256i round8_bf16(__m256 x) {
    const __m256i b = _mm256_castps_si256(x);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7FFF)), odd);
    return _mm256_srli_epi32(sum, 16);
}

KELVAMOOR_AVX2 inline __m256 abs8(__m256 v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

// Reductions of lanes that hold no NaN, so their order does not matter.
KELVAMOOR_AVX2 inline float hmax8(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

KELVAMOOR_AVX2 inline float hmin8(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// Codes toward zero within [-128, top]. max_ps(NaN, -128) is -128, whose
// low five bits are those of 0.
KELVAMOOR_AVX2 inline __m256i small_codes8(__m256 s, int top) {
    s = _mm256_max_ps(s, _mm256_set1_ps(-128.0f));
    s = _mm256_min_ps(s, _mm256_set1_ps(static_cast<float>(top)));
    return _mm256_cvttps_epi32(s);
}

// The code of v = x * id: v + 0.5 when v >= 0, v - 0.5 otherwise (NaN
// included); NaN to 0; toward zero within [-128, 127]. Values below -128
// convert to an integer at most -128 (or the out-of-range pattern INT_MIN),
// which saturating narrowing turns into -128.
KELVAMOOR_AVX2 inline __m256i byte_codes8(__m256 v) {
    const __m256 nonneg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 half = _mm256_blendv_ps(_mm256_set1_ps(-0.5f), _mm256_set1_ps(0.5f), nonneg);
    __m256 s = _mm256_add_ps(v, half);
    s = _mm256_and_ps(s, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
    s = _mm256_min_ps(s, _mm256_set1_ps(127.0f));
    return _mm256_cvttps_epi32(s);
}

// Bit i: bit 4 of byte i (moved to each byte's top bit).
KELVAMOOR_AVX2 inline uint32_t bit4_mask(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 3)));
}

// Byte j: low nibble from byte j of lo, high nibble from byte j of hi.
KELVAMOOR_AVX2 inline __m128i nibbles16(__m128i lo, __m128i hi) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    return _mm_or_si128(_mm_and_si128(lo, mask), _mm_slli_epi16(_mm_and_si128(hi, mask), 4));
}

// ----------------------------------------------------------------- AVX2 ----

struct Avx2 {
    struct Block {
        __m256 v[4];
    };
    // The 32 codes of a block as bytes, in order.
    using Codes = __m256i;

    KELVAMOOR_AVX2 static Block load_f32(const uint8_t* p) {
        return {{load8_f32(p), load8_f32(p + 32), load8_f32(p + 64), load8_f32(p + 96)}};
    }
    KELVAMOOR_AVX2 static Block load_bf16(const uint8_t* p) {
        return {{load8_bf16(p), load8_bf16(p + 16), load8_bf16(p + 32), load8_bf16(p + 48)}};
    }
    KELVAMOOR_AVX2 static Block load_f16(const uint8_t* p) {
        return {{load8_f16(p), load8_f16(p + 16), load8_f16(p + 32), load8_f16(p + 48)}};
    }

    KELVAMOOR_AVX2 static void store_f32(const Block& b, uint8_t* out) {
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(out + 32 * k), b.v[k]);
    }
    KELVAMOOR_AVX2 static void store_f16(const Block& b, uint8_t* out) {
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), narrow8_f16(b.v[k]));
    }
    KELVAMOOR_AVX2 static void store_bf16(const Block& b, uint8_t* out) {
        for (int k = 0; k < 4; k += 2) {
            // The rounded lanes are 16-bit values, so the saturating pack is exact.
            const __m256i packed = _mm256_packus_epi32(round8_bf16(b.v[k]), round8_bf16(b.v[k + 1]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), _mm256_permute4x64_epi64(packed, 0xD8));
        }
    }

    KELVAMOOR_AVX2 static Block sub(const Block& b, float s) {
        const __m256 sv = _mm256_set1_ps(s);
        return {{_mm256_sub_ps(b.v[0], sv), _mm256_sub_ps(b.v[1], sv), _mm256_sub_ps(b.v[2], sv),
                 _mm256_sub_ps(b.v[3], sv)}};
    }
    KELVAMOOR_AVX2 static Block mul(const Block& b, float s) {
        const __m256 sv = _mm256_set1_ps(s);
        return {{_mm256_mul_ps(b.v[0], sv), _mm256_mul_ps(b.v[1], sv), _mm256_mul_ps(b.v[2], sv),
                 _mm256_mul_ps(b.v[3], sv)}};
    }
    KELVAMOOR_AVX2 static Block add(const Block& b, float s) {
        const __m256 sv = _mm256_set1_ps(s);
        return {{_mm256_add_ps(b.v[0], sv), _mm256_add_ps(b.v[1], sv), _mm256_add_ps(b.v[2], sv),
                 _mm256_add_ps(b.v[3], sv)}};
    }

    // max_ps(a, b) returns b when a is NaN, so the running maximum never
    // takes one.
    KELVAMOOR_AVX2 static float abs_max(const Block& b) {
        __m256 acc = _mm256_setzero_ps();
        for (const __m256& v : b.v) acc = _mm256_max_ps(abs8(v), acc);
        return hmax8(acc);
    }
    KELVAMOOR_AVX2 static float first_with_magnitude(const Block& b, float amax) {
        const __m256 target = _mm256_set1_ps(amax);
        uint32_t hits = 0;
        for (int k = 0; k < 4; ++k) {
            const __m256 eq = _mm256_cmp_ps(abs8(b.v[k]), target, _CMP_EQ_OQ);
            hits |= static_cast<uint32_t>(_mm256_movemask_ps(eq)) << (8 * k);
        }
        const int first = std::countr_zero(hits);
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, b.v[first / 8]);
        return lanes[first % 8];
    }
    // min_ps(a, b) is a < b ? a : b, exactly the scalar test, and a NaN in a
    // keeps b.
    KELVAMOOR_AVX2 static void range_with_zero(const Block& b, float& min, float& max) {
        __m256 lo = _mm256_setzero_ps();
        __m256 hi = _mm256_setzero_ps();
        for (const __m256& v : b.v) {
            lo = _mm256_min_ps(v, lo);
            hi = _mm256_max_ps(v, hi);
        }
        min = hmin8(lo);
        max = hmax8(hi);
    }

    // Four registers of eight 32-bit codes in [-128, 127] to 32 bytes in order.
    KELVAMOOR_AVX2 static Codes pack(__m256i q0, __m256i q1, __m256i q2, __m256i q3) {
        const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
        return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    KELVAMOOR_AVX2 static Codes small_codes(const Block& s, int top) {
        return pack(small_codes8(s.v[0], top), small_codes8(s.v[1], top), small_codes8(s.v[2], top),
                    small_codes8(s.v[3], top));
    }
    KELVAMOOR_AVX2 static Codes byte_codes(const Block& v) {
        return pack(byte_codes8(v.v[0]), byte_codes8(v.v[1]), byte_codes8(v.v[2]), byte_codes8(v.v[3]));
    }

    KELVAMOOR_AVX2 static void store_codes(Codes c, uint8_t* out) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), c);
    }
    KELVAMOOR_AVX2 static void store_nibbles(Codes c, uint8_t* out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         nibbles16(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)));
    }
    KELVAMOOR_AVX2 static uint32_t high_bits(Codes c) { return bit4_mask(c); }
};

// -------------------------------------------------------------- AVX-512 ----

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

KELVAMOOR_AVX512 inline __m256i narrow16_f16(__m512 x) {
    const __m256i hw = _mm512_cvtps_ph(x, kTowardZero);
    const __m512i abs = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF));
    const __mmask16 big = _mm512_cmpgt_epi32_mask(abs, _mm512_set1_epi32(kHalfOverflow));
    const __m256i inf = _mm256_or_si256(_mm256_and_si256(hw, _mm256_set1_epi16(static_cast<short>(0x8000))),
                                        _mm256_set1_epi16(0x7C00));
    return _mm256_mask_blend_epi16(big, hw, inf);
}

KELVAMOOR_AVX512 inline __m256i round16_bf16(__m512 x) {
    const __m512i b = _mm512_castps_si512(x);
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(1));
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(b, _mm512_set1_epi32(0x7FFF)), odd);
    return _mm512_cvtepi32_epi16(_mm512_srli_epi32(sum, 16));
}

KELVAMOOR_AVX512 inline __m512 abs16(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

KELVAMOOR_AVX512 inline __m256 high_half(__m512 v) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

KELVAMOOR_AVX512 inline float hmax16(__m512 v) {
    return hmax8(_mm256_max_ps(_mm512_castps512_ps256(v), high_half(v)));
}

KELVAMOOR_AVX512 inline float hmin16(__m512 v) {
    return hmin8(_mm256_min_ps(_mm512_castps512_ps256(v), high_half(v)));
}

// As small_codes8 and byte_codes8, sixteen lanes narrowed to bytes with
// saturation.
KELVAMOOR_AVX512 inline __m128i small_codes16(__m512 s, int top) {
    s = _mm512_max_ps(s, _mm512_set1_ps(-128.0f));
    s = _mm512_min_ps(s, _mm512_set1_ps(static_cast<float>(top)));
    return _mm512_cvtsepi32_epi8(_mm512_cvttps_epi32(s));
}

KELVAMOOR_AVX512 inline __m128i byte_codes16(__m512 v) {
    const __mmask16 nonneg = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GE_OQ);
    const __m512 half = _mm512_mask_blend_ps(nonneg, _mm512_set1_ps(-0.5f), _mm512_set1_ps(0.5f));
    __m512 s = _mm512_add_ps(v, half);
    s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, s, _CMP_ORD_Q), s);
    s = _mm512_min_ps(s, _mm512_set1_ps(127.0f));
    return _mm512_cvtsepi32_epi8(_mm512_cvttps_epi32(s));
}

struct Avx512 {
    struct Block {
        __m512 v[2];
    };
    // Codes 0-15 and 16-31 as bytes.
    struct Codes {
        __m128i lo, hi;
    };

    KELVAMOOR_AVX512 static Block load_f32(const uint8_t* p) { return {{_mm512_loadu_ps(p), _mm512_loadu_ps(p + 64)}}; }
    KELVAMOOR_AVX512 static Block load_bf16(const uint8_t* p) { return {{load16_bf16(p), load16_bf16(p + 32)}}; }
    KELVAMOOR_AVX512 static Block load_f16(const uint8_t* p) { return {{load16_f16(p), load16_f16(p + 32)}}; }

    KELVAMOOR_AVX512 static void store_f32(const Block& b, uint8_t* out) {
        _mm512_storeu_ps(out, b.v[0]);
        _mm512_storeu_ps(out + 64, b.v[1]);
    }
    KELVAMOOR_AVX512 static void store_f16(const Block& b, uint8_t* out) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), narrow16_f16(b.v[0]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), narrow16_f16(b.v[1]));
    }
    KELVAMOOR_AVX512 static void store_bf16(const Block& b, uint8_t* out) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), round16_bf16(b.v[0]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), round16_bf16(b.v[1]));
    }

    KELVAMOOR_AVX512 static Block sub(const Block& b, float s) {
        const __m512 sv = _mm512_set1_ps(s);
        return {{_mm512_sub_ps(b.v[0], sv), _mm512_sub_ps(b.v[1], sv)}};
    }
    KELVAMOOR_AVX512 static Block mul(const Block& b, float s) {
        const __m512 sv = _mm512_set1_ps(s);
        return {{_mm512_mul_ps(b.v[0], sv), _mm512_mul_ps(b.v[1], sv)}};
    }
    KELVAMOOR_AVX512 static Block add(const Block& b, float s) {
        const __m512 sv = _mm512_set1_ps(s);
        return {{_mm512_add_ps(b.v[0], sv), _mm512_add_ps(b.v[1], sv)}};
    }

    KELVAMOOR_AVX512 static float abs_max(const Block& b) {
        return hmax16(_mm512_max_ps(abs16(b.v[1]), _mm512_max_ps(abs16(b.v[0]), _mm512_setzero_ps())));
    }
    KELVAMOOR_AVX512 static float first_with_magnitude(const Block& b, float amax) {
        const __m512 target = _mm512_set1_ps(amax);
        const uint32_t hits = static_cast<uint32_t>(_mm512_cmp_ps_mask(abs16(b.v[0]), target, _CMP_EQ_OQ)) |
                              static_cast<uint32_t>(_mm512_cmp_ps_mask(abs16(b.v[1]), target, _CMP_EQ_OQ)) << 16;
        const int first = std::countr_zero(hits);
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, b.v[first / 16]);
        return lanes[first % 16];
    }
    KELVAMOOR_AVX512 static void range_with_zero(const Block& b, float& min, float& max) {
        const __m512 zero = _mm512_setzero_ps();
        min = hmin16(_mm512_min_ps(b.v[1], _mm512_min_ps(b.v[0], zero)));
        max = hmax16(_mm512_max_ps(b.v[1], _mm512_max_ps(b.v[0], zero)));
    }

    KELVAMOOR_AVX512 static Codes small_codes(const Block& s, int top) {
        return {small_codes16(s.v[0], top), small_codes16(s.v[1], top)};
    }
    KELVAMOOR_AVX512 static Codes byte_codes(const Block& v) { return {byte_codes16(v.v[0]), byte_codes16(v.v[1])}; }

    KELVAMOOR_AVX512 static void store_codes(const Codes& c, uint8_t* out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c.lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), c.hi);
    }
    KELVAMOOR_AVX512 static void store_nibbles(const Codes& c, uint8_t* out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), nibbles16(c.lo, c.hi));
    }
    KELVAMOOR_AVX512 static uint32_t high_bits(const Codes& c) {
        return bit4_mask(_mm256_inserti128_si256(_mm256_castsi128_si256(c.lo), c.hi, 1));
    }
};

// ------------------------------------------------------ lane primitives ----

struct Avx2Lanes {
    static constexpr size_t kWidth = 8;
    using F = __m256;
    using M = __m256;

    KELVAMOOR_AVX2 static F load(const float* p) { return _mm256_loadu_ps(p); }
    KELVAMOOR_AVX2 static void store(float* p, F a) { _mm256_storeu_ps(p, a); }
    KELVAMOOR_AVX2 static F splat(float s) { return _mm256_set1_ps(s); }
    KELVAMOOR_AVX2 static F add(F a, F b) { return _mm256_add_ps(a, b); }
    KELVAMOOR_AVX2 static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    KELVAMOOR_AVX2 static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    KELVAMOOR_AVX2 static F div(F a, F b) { return _mm256_div_ps(a, b); }
    // minps and maxps return their second operand unless the first one is
    // strictly less (greater): the scalar a < b ? a : b.
    KELVAMOOR_AVX2 static F min(F a, F b) { return _mm256_min_ps(a, b); }
    KELVAMOOR_AVX2 static F max(F a, F b) { return _mm256_max_ps(a, b); }
    KELVAMOOR_AVX2 static F abs(F a) { return abs8(a); }
    KELVAMOOR_AVX2 static F round_even(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    KELVAMOOR_AVX2 static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    KELVAMOOR_AVX2 static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    KELVAMOOR_AVX2 static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    KELVAMOOR_AVX2 static M ne(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
    KELVAMOOR_AVX2 static M ordered(F a) { return _mm256_cmp_ps(a, a, _CMP_ORD_Q); }
    KELVAMOOR_AVX2 static M both(M m, M n) { return _mm256_and_ps(m, n); }
    KELVAMOOR_AVX2 static M either(M m, M n) { return _mm256_or_ps(m, n); }
    KELVAMOOR_AVX2 static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    KELVAMOOR_AVX2 static void store_bytes(uint8_t* p, F a) {
        const __m256i i = _mm256_cvttps_epi32(a);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
    }
    // Pairs of rows interleaved, then pairs of pairs within each half, then
    // the halves exchanged.
    KELVAMOOR_AVX2 static void transpose(F* r) {
        F t[8], u[8];
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
            u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
            u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xEE);
            u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
            u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
        }
        for (int a = 0; a < 4; ++a) {
            r[a] = _mm256_permute2f128_ps(u[a], u[a + 4], 0x20);
            r[a + 4] = _mm256_permute2f128_ps(u[a], u[a + 4], 0x31);
        }
    }
};

struct Avx512Lanes {
    static constexpr size_t kWidth = 16;
    using F = __m512;
    using M = __mmask16;

    KELVAMOOR_AVX512 static F load(const float* p) { return _mm512_loadu_ps(p); }
    KELVAMOOR_AVX512 static void store(float* p, F a) { _mm512_storeu_ps(p, a); }
    KELVAMOOR_AVX512 static F splat(float s) { return _mm512_set1_ps(s); }
    KELVAMOOR_AVX512 static F add(F a, F b) { return _mm512_add_ps(a, b); }
    KELVAMOOR_AVX512 static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    KELVAMOOR_AVX512 static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    KELVAMOOR_AVX512 static F div(F a, F b) { return _mm512_div_ps(a, b); }
    // The masked forms with every lane selected: the plain ones start from
    // an undefined register, which GCC 12 reports where they are inlined.
    KELVAMOOR_AVX512 static F min(F a, F b) { return _mm512_mask_min_ps(a, 0xFFFF, a, b); }
    KELVAMOOR_AVX512 static F max(F a, F b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
    KELVAMOOR_AVX512 static F abs(F a) { return abs16(a); }
    KELVAMOOR_AVX512 static F round_even(F a) {
        return _mm512_mask_roundscale_ps(a, 0xFFFF, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    KELVAMOOR_AVX512 static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    KELVAMOOR_AVX512 static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    KELVAMOOR_AVX512 static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    KELVAMOOR_AVX512 static M ne(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
    KELVAMOOR_AVX512 static M ordered(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q); }
    KELVAMOOR_AVX512 static M both(M m, M n) { return static_cast<M>(m & n); }
    KELVAMOOR_AVX512 static M either(M m, M n) { return static_cast<M>(m | n); }
    KELVAMOOR_AVX512 static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
    KELVAMOOR_AVX512 static void store_bytes(uint8_t* p, F a) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(a)));
    }
    // Pairs of rows interleaved, pairs of pairs combined within each
    // 128-bit lane (column 4L + a of rows 4b to 4b + 3 in lane L of u[4b +
    // a]), then the 128-bit lanes gathered in two steps.
    KELVAMOOR_AVX512 static void transpose(F* r) {
        F t[16], u[16];
        for (int k = 0; k < 16; k += 2) {
            t[k] = _mm512_unpacklo_ps(r[k], r[k + 1]);
            t[k + 1] = _mm512_unpackhi_ps(r[k], r[k + 1]);
        }
        for (int k = 0; k < 16; k += 4) {
            const __m512d t0 = _mm512_castps_pd(t[k]), t1 = _mm512_castps_pd(t[k + 1]);
            const __m512d t2 = _mm512_castps_pd(t[k + 2]), t3 = _mm512_castps_pd(t[k + 3]);
            u[k] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
            u[k + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
            u[k + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
            u[k + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
        }
        for (int a = 0; a < 4; ++a) {
            const F p0 = _mm512_shuffle_f32x4(u[a], u[a + 4], 0x44);
            const F q0 = _mm512_shuffle_f32x4(u[a], u[a + 4], 0xEE);
            const F p1 = _mm512_shuffle_f32x4(u[a + 8], u[a + 12], 0x44);
            const F q1 = _mm512_shuffle_f32x4(u[a + 8], u[a + 12], 0xEE);
            r[a] = _mm512_shuffle_f32x4(p0, p1, 0x88);
            r[a + 4] = _mm512_shuffle_f32x4(p0, p1, 0xDD);
            r[a + 8] = _mm512_shuffle_f32x4(q0, q1, 0x88);
            r[a + 12] = _mm512_shuffle_f32x4(q0, q1, 0xDD);
        }
    }
};

static_assert(BlockPrimitives<Avx2>);
static_assert(BlockPrimitives<Avx512>);
static_assert(LanePrimitives<Avx2Lanes>);
static_assert(LanePrimitives<Avx512Lanes>);

}  // namespace kelvamoor::x86

#endif  // __x86_64__

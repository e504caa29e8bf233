// AVX2 and AVX-512 encoders, compiled for any x86-64 processor and chosen at
// run time. They follow the scalar code operation by operation: one
// single-precision rounding per multiply and per add (no fused forms), the
// same comparisons, and the per-block scale arithmetic done in scalar code.
//
// Code computation, per lane: s = x * id + c (or (x - min) * id + 0.5).
// The scalar rule turns s into an integer toward zero, a NaN giving 0,
// limited to -128 ... 127, then to the format's top code. Here s is limited
// with max/min before the conversion, so the conversion never sees a value
// out of range. For the 4- and 5-bit formats only the low five bits of a
// code are stored, and max(NaN, -128) = -128 shares them with 0; Q8_0 stores
// the whole code, so its NaNs are cleared to zero first.
//
// Half narrowing: the hardware conversion with rounding toward zero equals
// the truncating rule below 65536; from 65536 up (and for infinities and
// NaNs) the rule gives an infinity, so those lanes are patched.
//
// Every kernel is a template over its source: single-precision values, or
// the BF16 or F16 bytes of a checkpoint, widened in registers exactly as the
// decoders widen them.
#if defined(__x86_64__)

#include <bit>
#include <cstring>

#include "quantize/quant_blocks.h"
#include "quantize/simd_encode.h"
#include "safetensors/decode_simd_kernels.h"
#include "safetensors/decode_simd_x86.h"

namespace kelvamoor {
namespace {

using namespace x86;

// Sources: the bytes of one value, eight or sixteen values in registers, and
// the scalar decoding of a short tail.
struct FromF32 {
    static constexpr size_t kBytes = 4;
    KELVAMOOR_AVX2 static __m256 load8(const uint8_t* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    KELVAMOOR_AVX512 static __m512 load16(const uint8_t* p) { return _mm512_loadu_ps(p); }
    static void decode(const uint8_t* p, size_t n, float* dst) { std::memcpy(dst, p, n * sizeof(float)); }
};

struct FromBf16 {
    static constexpr size_t kBytes = 2;
    KELVAMOOR_AVX2 static __m256 load8(const uint8_t* p) { return load8_bf16(p); }
    KELVAMOOR_AVX512 static __m512 load16(const uint8_t* p) { return load16_bf16(p); }
    static void decode(const uint8_t* p, size_t n, float* dst) { kDecodeScalar.bf16(p, n, dst); }
};

struct FromF16 {
    static constexpr size_t kBytes = 2;
    KELVAMOOR_AVX2 static __m256 load8(const uint8_t* p) { return load8_f16(p); }
    KELVAMOOR_AVX512 static __m512 load16(const uint8_t* p) { return load16_f16(p); }
    static void decode(const uint8_t* p, size_t n, float* dst) { kDecodeScalar.f16(p, n, dst); }
};

constexpr int kTowardZero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
// Single-precision patterns of magnitude 65536 and above (exponent field
// 143 or more) compare above this one.
constexpr int kHalfOverflow = 0x477FFFFF;

// ---------------------------------------------------------------- AVX2 ----

KELVAMOOR_AVX2 inline __m128i narrow8_f16_avx2(__m256 x) {
    const __m128i hw = _mm256_cvtps_ph(x, kTowardZero);
    const __m256i abs = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i big = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(kHalfOverflow));
    const __m128i big16 = _mm_packs_epi32(_mm256_castsi256_si128(big), _mm256_extracti128_si256(big, 1));
    const __m128i inf = _mm_or_si128(_mm_and_si128(hw, _mm_set1_epi16(static_cast<short>(0x8000))),
                                     _mm_set1_epi16(0x7C00));
    return _mm_blendv_epi8(hw, inf, big16);
}

// (b + 0x7FFF + ((b >> 16) & 1)) >> 16, wrapping, in each 32-bit lane.
KELVAMOOR_AVX2 inline __m256i round8_bf16_avx2(__m256 x) {
    const __m256i b = _mm256_castps_si256(x);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7FFF)), odd);
    return _mm256_srli_epi32(sum, 16);
}

template <typename Src>
KELVAMOOR_AVX2 void f16_avx2(const uint8_t* x, size_t n, uint8_t* out) {
    constexpr size_t w = Src::kBytes;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = narrow8_f16_avx2(Src::load8(x + i * w));
        const __m128i b = narrow8_f16_avx2(Src::load8(x + (i + 8) * w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), b);
    }
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), narrow8_f16_avx2(Src::load8(x + i * w)));
    }
    scalar_tail<Src>(x + i * w, n - i, out + 2 * i, encode_values_f16);
}

template <typename Src>
KELVAMOOR_AVX2 void bf16_avx2(const uint8_t* x, size_t n, uint8_t* out) {
    constexpr size_t w = Src::kBytes;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i packed =
            _mm256_packus_epi32(round8_bf16_avx2(Src::load8(x + i * w)), round8_bf16_avx2(Src::load8(x + (i + 8) * w)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256i r = round8_bf16_avx2(Src::load8(x + i * w));
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
    }
    scalar_tail<Src>(x + i * w, n - i, out + 2 * i, encode_values_bf16);
}

// One block of 32 values in four registers.
struct Block8x4 {
    __m256 v[4];
};

template <typename Src>
KELVAMOOR_AVX2 inline Block8x4 load_block_avx2(const uint8_t* x) {
    constexpr size_t w = Src::kBytes;
    return {{Src::load8(x), Src::load8(x + 8 * w), Src::load8(x + 16 * w), Src::load8(x + 24 * w)}};
}

KELVAMOOR_AVX2 inline __m256 abs_avx2(__m256 v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

// Lane-wise reductions of values that hold no NaN, so their order does not
// matter.
KELVAMOOR_AVX2 inline float hmax_avx2(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

KELVAMOOR_AVX2 inline float hmin_avx2(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// Largest magnitude, NaNs skipped, from 0. max_ps(a, b) returns b when a is
// NaN, so the running maximum never takes one.
KELVAMOOR_AVX2 inline float abs_max_avx2(const Block8x4& b) {
    __m256 acc = _mm256_setzero_ps();
    for (const __m256& v : b.v) acc = _mm256_max_ps(abs_avx2(v), acc);
    return hmax_avx2(acc);
}

// The value of largest magnitude with its sign, the first one on a tie; +0
// when every magnitude is 0 or NaN.
KELVAMOOR_AVX2 inline float signed_max_avx2(const Block8x4& b) {
    const float amax = abs_max_avx2(b);
    if (!(amax > 0.0f)) return 0.0f;
    const __m256 target = _mm256_set1_ps(amax);
    uint32_t hits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m256 eq = _mm256_cmp_ps(abs_avx2(b.v[k]), target, _CMP_EQ_OQ);
        hits |= static_cast<uint32_t>(_mm256_movemask_ps(eq)) << (8 * k);
    }
    const int first = std::countr_zero(hits);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, b.v[first / 8]);
    return lanes[first % 8];
}

// Range widened to include zero: min_ps(a, b) is a < b ? a : b, exactly the
// scalar test, and a NaN in a keeps b.
KELVAMOOR_AVX2 inline void range_with_zero_avx2(const Block8x4& b, float& min, float& max) {
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
    for (const __m256& v : b.v) {
        lo = _mm256_min_ps(v, lo);
        hi = _mm256_max_ps(v, hi);
    }
    min = hmin_avx2(lo);
    max = hmax_avx2(hi);
}

// Codes toward zero within [-128, top]; a NaN gives -128 (see the top).
KELVAMOOR_AVX2 inline __m256i small_codes_avx2(__m256 s, float top) {
    s = _mm256_max_ps(s, _mm256_set1_ps(-128.0f));
    s = _mm256_min_ps(s, _mm256_set1_ps(top));
    return _mm256_cvttps_epi32(s);
}

// 32 codes in [-128, 127], four registers of eight, to 32 bytes in order.
KELVAMOOR_AVX2 inline __m256i pack_codes_avx2(const __m256i q[4]) {
    const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Byte j: low nibble from code j, high nibble from code j + 16.
KELVAMOOR_AVX2 inline __m128i nibbles_avx2(__m256i bytes) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(_mm256_castsi256_si128(bytes), mask);
    const __m128i hi = _mm_and_si128(_mm256_extracti128_si256(bytes, 1), mask);
    return _mm_or_si128(lo, _mm_slli_epi16(hi, 4));
}

// Bit i: bit 4 of code i (moved to each byte's top bit).
KELVAMOOR_AVX2 inline uint32_t high_bits_avx2(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 3)));
}

// Q4_0 and Q5_0: codes of x * id + offset, at most top.
KELVAMOOR_AVX2 inline __m256i symmetric_codes_avx2(const Block8x4& b, float id, float offset, float top) {
    const __m256 idv = _mm256_set1_ps(id);
    const __m256 off = _mm256_set1_ps(offset);
    __m256i q[4];
    for (int k = 0; k < 4; ++k) q[k] = small_codes_avx2(_mm256_add_ps(_mm256_mul_ps(b.v[k], idv), off), top);
    return pack_codes_avx2(q);
}

// Q4_1 and Q5_1: codes of (x - min) * id + 0.5, at most top.
KELVAMOOR_AVX2 inline __m256i offset_codes_avx2(const Block8x4& b, float min, float id, float top) {
    const __m256 minv = _mm256_set1_ps(min);
    const __m256 idv = _mm256_set1_ps(id);
    const __m256 half = _mm256_set1_ps(0.5f);
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
        q[k] = small_codes_avx2(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(b.v[k], minv), idv), half), top);
    }
    return pack_codes_avx2(q);
}

template <typename Src>
KELVAMOOR_AVX2 void q4_0_avx2(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 18) {
        const Block8x4 b = load_block_avx2<Src>(x);
        const float d = signed_max_avx2(b) * (-1.0f / 8.0f);
        const __m256i bytes = symmetric_codes_avx2(b, reciprocal(d), 8.5f, 15.0f);
        put_u16(out, half_toward_zero(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), nibbles_avx2(bytes));
    }
}

template <typename Src>
KELVAMOOR_AVX2 void q5_0_avx2(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 22) {
        const Block8x4 b = load_block_avx2<Src>(x);
        const float d = signed_max_avx2(b) * (-1.0f / 16.0f);
        const __m256i bytes = symmetric_codes_avx2(b, reciprocal(d), 16.5f, 31.0f);
        put_u16(out, half_toward_zero(d));
        put_u32(out + 2, high_bits_avx2(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), nibbles_avx2(bytes));
    }
}

template <typename Src>
KELVAMOOR_AVX2 void q4_1_avx2(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 20) {
        const Block8x4 b = load_block_avx2<Src>(x);
        float min, max;
        range_with_zero_avx2(b, min, max);
        const float d = (max - min) / 15.0f;
        const __m256i bytes = offset_codes_avx2(b, min, reciprocal(d), 15.0f);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), nibbles_avx2(bytes));
    }
}

template <typename Src>
KELVAMOOR_AVX2 void q5_1_avx2(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 24) {
        const Block8x4 b = load_block_avx2<Src>(x);
        float min, max;
        range_with_zero_avx2(b, min, max);
        const float d = (max - min) / 31.0f;
        const __m256i bytes = offset_codes_avx2(b, min, reciprocal(d), 127.0f);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        put_u32(out + 4, high_bits_avx2(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), nibbles_avx2(bytes));
    }
}

// Q8_0 code: v = x * id; v + 0.5 when v >= 0, v - 0.5 otherwise (NaN
// included); NaN to 0; toward zero within [-128, 127]. Values below -128
// convert to an integer at most -128 (or the out-of-range pattern INT_MIN),
// which the saturating packs turn into -128.
KELVAMOOR_AVX2 inline __m256i q8_codes_avx2(__m256 v, __m256 idv) {
    const __m256 p = _mm256_mul_ps(v, idv);
    const __m256 nonneg = _mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 half = _mm256_blendv_ps(_mm256_set1_ps(-0.5f), _mm256_set1_ps(0.5f), nonneg);
    __m256 s = _mm256_add_ps(p, half);
    s = _mm256_and_ps(s, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
    s = _mm256_min_ps(s, _mm256_set1_ps(127.0f));
    return _mm256_cvttps_epi32(s);
}

template <typename Src>
KELVAMOOR_AVX2 void q8_0_avx2(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 34) {
        const Block8x4 b = load_block_avx2<Src>(x);
        const float d = abs_max_avx2(b) / 127.0f;
        const __m256 idv = _mm256_set1_ps(reciprocal(d));
        __m256i q[4];
        for (int k = 0; k < 4; ++k) q[k] = q8_codes_avx2(b.v[k], idv);
        put_u16(out, half_toward_zero(d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2), pack_codes_avx2(q));
    }
}

// -------------------------------------------------------------- AVX-512 ----

KELVAMOOR_AVX512 inline __m256i narrow16_f16_avx512(__m512 x) {
    const __m256i hw = _mm512_cvtps_ph(x, kTowardZero);
    const __m512i abs = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF));
    const __mmask16 big = _mm512_cmpgt_epi32_mask(abs, _mm512_set1_epi32(kHalfOverflow));
    const __m256i inf = _mm256_or_si256(_mm256_and_si256(hw, _mm256_set1_epi16(static_cast<short>(0x8000))),
                                        _mm256_set1_epi16(0x7C00));
    return _mm256_mask_blend_epi16(big, hw, inf);
}

template <typename Src>
KELVAMOOR_AVX512 void f16_avx512(const uint8_t* x, size_t n, uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i h = narrow16_f16_avx512(Src::load16(x + i * Src::kBytes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), h);
    }
    f16_avx2<Src>(x + i * Src::kBytes, n - i, out + 2 * i);
}

template <typename Src>
KELVAMOOR_AVX512 void bf16_avx512(const uint8_t* x, size_t n, uint8_t* out) {
    size_t i = 0;
    const __m512i bias = _mm512_set1_epi32(0x7FFF);
    const __m512i one = _mm512_set1_epi32(1);
    for (; i + 16 <= n; i += 16) {
        const __m512i b = _mm512_castps_si512(Src::load16(x + i * Src::kBytes));
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(b, 16), one);
        const __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(b, bias), odd), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm512_cvtepi32_epi16(r));
    }
    bf16_avx2<Src>(x + i * Src::kBytes, n - i, out + 2 * i);
}

struct Block16x2 {
    __m512 v[2];
};

template <typename Src>
KELVAMOOR_AVX512 inline Block16x2 load_block_avx512(const uint8_t* x) {
    return {{Src::load16(x), Src::load16(x + 16 * Src::kBytes)}};
}

KELVAMOOR_AVX512 inline __m512 abs_avx512(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

KELVAMOOR_AVX512 inline float hmax_avx512(__m512 v) {
    const __m256 m = _mm256_max_ps(_mm512_castps512_ps256(v),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    return hmax_avx2(m);
}

KELVAMOOR_AVX512 inline float hmin_avx512(__m512 v) {
    const __m256 m = _mm256_min_ps(_mm512_castps512_ps256(v),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    return hmin_avx2(m);
}

KELVAMOOR_AVX512 inline float abs_max_avx512(const Block16x2& b) {
    const __m512 acc = _mm512_max_ps(abs_avx512(b.v[1]), _mm512_max_ps(abs_avx512(b.v[0]), _mm512_setzero_ps()));
    return hmax_avx512(acc);
}

KELVAMOOR_AVX512 inline float signed_max_avx512(const Block16x2& b) {
    const float amax = abs_max_avx512(b);
    if (!(amax > 0.0f)) return 0.0f;
    const __m512 target = _mm512_set1_ps(amax);
    const uint32_t hits = static_cast<uint32_t>(_mm512_cmp_ps_mask(abs_avx512(b.v[0]), target, _CMP_EQ_OQ)) |
                          static_cast<uint32_t>(_mm512_cmp_ps_mask(abs_avx512(b.v[1]), target, _CMP_EQ_OQ)) << 16;
    const int first = std::countr_zero(hits);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, b.v[first / 16]);
    return lanes[first % 16];
}

KELVAMOOR_AVX512 inline void range_with_zero_avx512(const Block16x2& b, float& min, float& max) {
    const __m512 zero = _mm512_setzero_ps();
    min = hmin_avx512(_mm512_min_ps(b.v[1], _mm512_min_ps(b.v[0], zero)));
    max = hmax_avx512(_mm512_max_ps(b.v[1], _mm512_max_ps(b.v[0], zero)));
}

KELVAMOOR_AVX512 inline __m512i small_codes_avx512(__m512 s, float top) {
    s = _mm512_max_ps(s, _mm512_set1_ps(-128.0f));
    s = _mm512_min_ps(s, _mm512_set1_ps(top));
    return _mm512_cvttps_epi32(s);
}

// Codes of a block as two registers of 16 bytes (saturated to int8), and
// bit 4 of each code.
struct Codes16x2 {
    __m128i lo, hi;
    uint32_t high_bits;
};

KELVAMOOR_AVX512 inline Codes16x2 to_bytes_avx512(__m512i q0, __m512i q1) {
    const __m512i bit4 = _mm512_set1_epi32(16);
    const uint32_t high = static_cast<uint32_t>(_mm512_test_epi32_mask(q0, bit4)) |
                          static_cast<uint32_t>(_mm512_test_epi32_mask(q1, bit4)) << 16;
    return {_mm512_cvtsepi32_epi8(q0), _mm512_cvtsepi32_epi8(q1), high};
}

KELVAMOOR_AVX512 inline __m128i nibbles_avx512(const Codes16x2& c) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    return _mm_or_si128(_mm_and_si128(c.lo, mask), _mm_slli_epi16(_mm_and_si128(c.hi, mask), 4));
}

KELVAMOOR_AVX512 inline Codes16x2 symmetric_codes_avx512(const Block16x2& b, float id, float offset, float top) {
    const __m512 idv = _mm512_set1_ps(id);
    const __m512 off = _mm512_set1_ps(offset);
    return to_bytes_avx512(small_codes_avx512(_mm512_add_ps(_mm512_mul_ps(b.v[0], idv), off), top),
                           small_codes_avx512(_mm512_add_ps(_mm512_mul_ps(b.v[1], idv), off), top));
}

KELVAMOOR_AVX512 inline Codes16x2 offset_codes_avx512(const Block16x2& b, float min, float id, float top) {
    const __m512 minv = _mm512_set1_ps(min);
    const __m512 idv = _mm512_set1_ps(id);
    const __m512 half = _mm512_set1_ps(0.5f);
    return to_bytes_avx512(
        small_codes_avx512(_mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(b.v[0], minv), idv), half), top),
        small_codes_avx512(_mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(b.v[1], minv), idv), half), top));
}

template <typename Src>
KELVAMOOR_AVX512 void q4_0_avx512(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 18) {
        const Block16x2 b = load_block_avx512<Src>(x);
        const float d = signed_max_avx512(b) * (-1.0f / 8.0f);
        const Codes16x2 c = symmetric_codes_avx512(b, reciprocal(d), 8.5f, 15.0f);
        put_u16(out, half_toward_zero(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), nibbles_avx512(c));
    }
}

template <typename Src>
KELVAMOOR_AVX512 void q5_0_avx512(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 22) {
        const Block16x2 b = load_block_avx512<Src>(x);
        const float d = signed_max_avx512(b) * (-1.0f / 16.0f);
        const Codes16x2 c = symmetric_codes_avx512(b, reciprocal(d), 16.5f, 31.0f);
        put_u16(out, half_toward_zero(d));
        put_u32(out + 2, c.high_bits);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), nibbles_avx512(c));
    }
}

template <typename Src>
KELVAMOOR_AVX512 void q4_1_avx512(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 20) {
        const Block16x2 b = load_block_avx512<Src>(x);
        float min, max;
        range_with_zero_avx512(b, min, max);
        const float d = (max - min) / 15.0f;
        const Codes16x2 c = offset_codes_avx512(b, min, reciprocal(d), 15.0f);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), nibbles_avx512(c));
    }
}

template <typename Src>
KELVAMOOR_AVX512 void q5_1_avx512(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 24) {
        const Block16x2 b = load_block_avx512<Src>(x);
        float min, max;
        range_with_zero_avx512(b, min, max);
        const float d = (max - min) / 31.0f;
        const Codes16x2 c = offset_codes_avx512(b, min, reciprocal(d), 127.0f);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        put_u32(out + 4, c.high_bits);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), nibbles_avx512(c));
    }
}

KELVAMOOR_AVX512 inline __m512i q8_codes_avx512(__m512 v, __m512 idv) {
    const __m512 p = _mm512_mul_ps(v, idv);
    const __mmask16 nonneg = _mm512_cmp_ps_mask(p, _mm512_setzero_ps(), _CMP_GE_OQ);
    const __m512 half = _mm512_mask_blend_ps(nonneg, _mm512_set1_ps(-0.5f), _mm512_set1_ps(0.5f));
    __m512 s = _mm512_add_ps(p, half);
    s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, s, _CMP_ORD_Q), s);
    s = _mm512_min_ps(s, _mm512_set1_ps(127.0f));
    return _mm512_cvttps_epi32(s);
}

template <typename Src>
KELVAMOOR_AVX512 void q8_0_avx512(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 34) {
        const Block16x2 b = load_block_avx512<Src>(x);
        const float d = abs_max_avx512(b) / 127.0f;
        const __m512 idv = _mm512_set1_ps(reciprocal(d));
        put_u16(out, half_toward_zero(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm512_cvtsepi32_epi8(q8_codes_avx512(b.v[0], idv)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 18), _mm512_cvtsepi32_epi8(q8_codes_avx512(b.v[1], idv)));
    }
}

// ---------------------------------------------------------------- tables ----

template <typename Src>
constexpr TranscodeKernels kAvx2From = {f16_avx2<Src>,  bf16_avx2<Src>, q4_0_avx2<Src>, q4_1_avx2<Src>,
                                        q5_0_avx2<Src>, q5_1_avx2<Src>, q8_0_avx2<Src>};
template <typename Src>
constexpr TranscodeKernels kAvx512From = {f16_avx512<Src>,  bf16_avx512<Src>, q4_0_avx512<Src>, q4_1_avx512<Src>,
                                          q5_0_avx512<Src>, q5_1_avx512<Src>, q8_0_avx512<Src>};

}  // namespace

const LevelKernels kLevelAvx2 = {kFloatsFrom<kAvx2From<FromF32>>, &kAvx2From<FromF32>, &kAvx2From<FromBf16>,
                                 &kAvx2From<FromF16>};
const LevelKernels kLevelAvx512 = {kFloatsFrom<kAvx512From<FromF32>>, &kAvx512From<FromF32>,
                                   &kAvx512From<FromBf16>, &kAvx512From<FromF16>};

}  // namespace kelvamoor

#endif  // __x86_64__

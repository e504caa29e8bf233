// NEON encoders (AArch64 base architecture). They follow the scalar code
// operation by operation: one single-precision rounding per multiply and per
// add (no fused forms), the same comparisons (compare-and-select rather than
// the maxNum/minNum instructions, which treat signalling NaNs differently),
// and the per-block scale arithmetic in scalar code. The conversion toward
// zero (FCVTZS) already gives 0 for a NaN and saturates, so the codes are
// limited in integer form afterwards. The half narrowing is built from the
// bits, since the hardware one rounds by the control register.
//
// Every kernel is a template over its source: single-precision values, or
// the BF16 or F16 bytes of a checkpoint, widened in registers exactly as the
// decoders widen them.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "quantize/quant_blocks.h"
#include "quantize/simd_encode.h"
#include "safetensors/decode_simd_kernels.h"
#include "safetensors/decode_simd_neon.h"

namespace kelvamoor {
namespace {

using namespace neon;

// Sources: the bytes of one value, four values in a register, and the
// scalar decoding of a short tail.
struct FromF32 {
    static constexpr size_t kBytes = 4;
    static float32x4_t load4(const uint8_t* p) { return vreinterpretq_f32_u8(vld1q_u8(p)); }
    static void decode(const uint8_t* p, size_t n, float* dst) { std::memcpy(dst, p, n * sizeof(float)); }
};

struct FromBf16 {
    static constexpr size_t kBytes = 2;
    static float32x4_t load4(const uint8_t* p) { return widen4_bf16(vreinterpret_u16_u8(vld1_u8(p))); }
    static void decode(const uint8_t* p, size_t n, float* dst) { kDecodeScalar.bf16(p, n, dst); }
};

struct FromF16 {
    static constexpr size_t kBytes = 2;
    static float32x4_t load4(const uint8_t* p) { return widen4_f16(vreinterpret_u16_u8(vld1_u8(p))); }
    static void decode(const uint8_t* p, size_t n, float* dst) { kDecodeScalar.f16(p, n, dst); }
};

// The truncating rule of f32_to_f16, lane by lane.
inline uint16x4_t narrow4_f16(float32x4_t x) {
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    const uint32x4_t abs = vandq_u32(b, vdupq_n_u32(0x7FFFFFFF));
    const uint32x4_t sign = vandq_u32(vshrq_n_u32(b, 16), vdupq_n_u32(0x8000));
    // Normal half: exponent rebiased by 112, fraction cut to 10 bits.
    const uint32x4_t normal = vsubq_u32(vshrq_n_u32(abs, 13), vdupq_n_u32(112u << 10));
    // Subnormal half: the 24-bit significand shifted down by 126 - e (a
    // negative count shifts right; 32 and more give 0).
    const uint32x4_t significand = vorrq_u32(vandq_u32(b, vdupq_n_u32(0x7FFFFF)), vdupq_n_u32(0x800000));
    const int32x4_t count = vsubq_s32(vreinterpretq_s32_u32(vshrq_n_u32(abs, 23)), vdupq_n_s32(126));
    const uint32x4_t subnormal = vshlq_u32(significand, count);
    uint32x4_t h = vbslq_u32(vcgeq_u32(abs, vdupq_n_u32(113u << 23)), normal, subnormal);
    h = vbslq_u32(vcgeq_u32(abs, vdupq_n_u32(143u << 23)), vdupq_n_u32(0x7C00), h);
    return vmovn_u32(vorrq_u32(h, sign));
}

template <typename Src>
void f16_neon(const uint8_t* x, size_t n, uint8_t* out) {
    constexpr size_t w = Src::kBytes;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vcombine_u16(narrow4_f16(Src::load4(x + i * w)), narrow4_f16(Src::load4(x + (i + 4) * w)));
        vst1q_u8(out + 2 * i, vreinterpretq_u8_u16(h));
    }
    scalar_tail<Src>(x + i * w, n - i, out + 2 * i, encode_values_f16);
}

inline uint16x4_t round4_bf16(float32x4_t x) {
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    const uint32x4_t odd = vandq_u32(vshrq_n_u32(b, 16), vdupq_n_u32(1));
    return vshrn_n_u32(vaddq_u32(vaddq_u32(b, vdupq_n_u32(0x7FFF)), odd), 16);
}

template <typename Src>
void bf16_neon(const uint8_t* x, size_t n, uint8_t* out) {
    constexpr size_t w = Src::kBytes;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vcombine_u16(round4_bf16(Src::load4(x + i * w)), round4_bf16(Src::load4(x + (i + 4) * w)));
        vst1q_u8(out + 2 * i, vreinterpretq_u8_u16(h));
    }
    scalar_tail<Src>(x + i * w, n - i, out + 2 * i, encode_values_bf16);
}

struct Block4x8 {
    float32x4_t v[8];
};

template <typename Src>
inline Block4x8 load_block(const uint8_t* x) {
    Block4x8 b;
    for (int k = 0; k < 8; ++k) b.v[k] = Src::load4(x + 4 * k * Src::kBytes);
    return b;
}

// acc = a > acc ? a : acc, the scalar test (false for NaN).
inline float32x4_t keep_greater(float32x4_t a, float32x4_t acc) { return vbslq_f32(vcgtq_f32(a, acc), a, acc); }
inline float32x4_t keep_less(float32x4_t a, float32x4_t acc) { return vbslq_f32(vcltq_f32(a, acc), a, acc); }

// Largest magnitude, NaNs skipped, from 0; the lanes hold no NaN, so the
// final reduction may use the plain maximum.
inline float abs_max(const Block4x8& b) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (const float32x4_t& v : b.v) acc = keep_greater(vabsq_f32(v), acc);
    return vmaxvq_f32(acc);
}

inline float signed_max(const Block4x8& b) {
    const float amax = abs_max(b);
    if (!(amax > 0.0f)) return 0.0f;
    const float32x4_t target = vdupq_n_f32(amax);
    for (int k = 0; k < 8; ++k) {
        const uint32x4_t eq = vceqq_f32(vabsq_f32(b.v[k]), target);
        if (vmaxvq_u32(eq) != 0) {
            float lanes[4];
            vst1q_f32(lanes, b.v[k]);
            uint32_t hit[4];
            vst1q_u32(hit, eq);
            for (int j = 0; j < 4; ++j) {
                if (hit[j] != 0) return lanes[j];
            }
        }
    }
    return 0.0f;  // not reached: amax is one of the magnitudes
}

// Range widened to include zero, NaNs skipped. The lanes never hold -0
// (it is not below +0), so the final reductions are exact.
inline void range_with_zero(const Block4x8& b, float& min, float& max) {
    float32x4_t lo = vdupq_n_f32(0.0f);
    float32x4_t hi = vdupq_n_f32(0.0f);
    for (const float32x4_t& v : b.v) {
        lo = keep_less(v, lo);
        hi = keep_greater(v, hi);
    }
    min = vminvq_f32(lo);
    max = vmaxvq_f32(hi);
}

// Toward zero (NaN to 0, saturating), then limited to [-128, top].
inline int32x4_t codes(float32x4_t s, int32_t top) {
    const int32x4_t q = vcvtq_s32_f32(s);
    return vmaxq_s32(vminq_s32(q, vdupq_n_s32(top)), vdupq_n_s32(-128));
}

// 32 codes in [-128, 127] to 32 bytes in order.
struct Bytes32 {
    int8x16_t lo, hi;
};

inline Bytes32 pack_codes(const int32x4_t q[8]) {
    int8x8_t part[4];
    for (int k = 0; k < 4; ++k) {
        part[k] = vqmovn_s16(vcombine_s16(vqmovn_s32(q[2 * k]), vqmovn_s32(q[2 * k + 1])));
    }
    return {vcombine_s8(part[0], part[1]), vcombine_s8(part[2], part[3])};
}

inline uint8x16_t nibbles(const Bytes32& c) {
    const uint8x16_t lo = vandq_u8(vreinterpretq_u8_s8(c.lo), vdupq_n_u8(0x0F));
    return vorrq_u8(lo, vshlq_n_u8(vreinterpretq_u8_s8(c.hi), 4));
}

// Bit i: bit 4 of code i. Each byte's bit becomes a distinct bit of its
// group of eight, and pairwise sums gather the groups.
inline uint32_t high_bits(const Bytes32& c) {
    static const uint8_t kShift[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
    const int8x16_t shift = vreinterpretq_s8_u8(vld1q_u8(kShift));
    const uint8x16_t lo = vshlq_u8(vshrq_n_u8(vandq_u8(vreinterpretq_u8_s8(c.lo), vdupq_n_u8(0x10)), 4), shift);
    const uint8x16_t hi = vshlq_u8(vshrq_n_u8(vandq_u8(vreinterpretq_u8_s8(c.hi), vdupq_n_u8(0x10)), 4), shift);
    uint8x16_t sum = vpaddq_u8(lo, hi);
    sum = vpaddq_u8(sum, sum);
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u32(vreinterpretq_u32_u8(sum), 0);
}

inline Bytes32 symmetric_codes(const Block4x8& b, float id, float offset, int32_t top) {
    const float32x4_t idv = vdupq_n_f32(id);
    const float32x4_t off = vdupq_n_f32(offset);
    int32x4_t q[8];
    for (int k = 0; k < 8; ++k) q[k] = codes(vaddq_f32(vmulq_f32(b.v[k], idv), off), top);
    return pack_codes(q);
}

inline Bytes32 offset_codes(const Block4x8& b, float min, float id, int32_t top) {
    const float32x4_t minv = vdupq_n_f32(min);
    const float32x4_t idv = vdupq_n_f32(id);
    const float32x4_t half = vdupq_n_f32(0.5f);
    int32x4_t q[8];
    for (int k = 0; k < 8; ++k) q[k] = codes(vaddq_f32(vmulq_f32(vsubq_f32(b.v[k], minv), idv), half), top);
    return pack_codes(q);
}

template <typename Src>
void q4_0_neon(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 18) {
        const Block4x8 b = load_block<Src>(x);
        const float d = signed_max(b) * (-1.0f / 8.0f);
        const Bytes32 c = symmetric_codes(b, reciprocal(d), 8.5f, 15);
        put_u16(out, half_toward_zero(d));
        vst1q_u8(out + 2, nibbles(c));
    }
}

template <typename Src>
void q5_0_neon(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 22) {
        const Block4x8 b = load_block<Src>(x);
        const float d = signed_max(b) * (-1.0f / 16.0f);
        const Bytes32 c = symmetric_codes(b, reciprocal(d), 16.5f, 31);
        put_u16(out, half_toward_zero(d));
        put_u32(out + 2, high_bits(c));
        vst1q_u8(out + 6, nibbles(c));
    }
}

template <typename Src>
void q4_1_neon(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 20) {
        const Block4x8 b = load_block<Src>(x);
        float min, max;
        range_with_zero(b, min, max);
        const float d = (max - min) / 15.0f;
        const Bytes32 c = offset_codes(b, min, reciprocal(d), 15);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        vst1q_u8(out + 4, nibbles(c));
    }
}

template <typename Src>
void q5_1_neon(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 24) {
        const Block4x8 b = load_block<Src>(x);
        float min, max;
        range_with_zero(b, min, max);
        const float d = (max - min) / 31.0f;
        const Bytes32 c = offset_codes(b, min, reciprocal(d), 127);
        put_u16(out, half_toward_zero(d));
        put_u16(out + 2, half_toward_zero(min));
        put_u32(out + 4, high_bits(c));
        vst1q_u8(out + 8, nibbles(c));
    }
}

template <typename Src>
void q8_0_neon(const uint8_t* x, size_t n_blocks, uint8_t* out) {
    const float32x4_t pos = vdupq_n_f32(0.5f);
    const float32x4_t neg = vdupq_n_f32(-0.5f);
    for (size_t blk = 0; blk < n_blocks; ++blk, x += kBlockValues * Src::kBytes, out += 34) {
        const Block4x8 b = load_block<Src>(x);
        const float d = abs_max(b) / 127.0f;
        const float32x4_t idv = vdupq_n_f32(reciprocal(d));
        int32x4_t q[8];
        for (int k = 0; k < 8; ++k) {
            const float32x4_t v = vmulq_f32(b.v[k], idv);
            // Halves away from zero; a NaN takes the negative side.
            const float32x4_t half = vbslq_f32(vcgeq_f32(v, vdupq_n_f32(0.0f)), pos, neg);
            q[k] = codes(vaddq_f32(v, half), 127);
        }
        const Bytes32 c = pack_codes(q);
        put_u16(out, half_toward_zero(d));
        vst1q_s8(reinterpret_cast<int8_t*>(out + 2), c.lo);
        vst1q_s8(reinterpret_cast<int8_t*>(out + 18), c.hi);
    }
}

template <typename Src>
constexpr TranscodeKernels kNeonFrom = {f16_neon<Src>,  bf16_neon<Src>, q4_0_neon<Src>, q4_1_neon<Src>,
                                        q5_0_neon<Src>, q5_1_neon<Src>, q8_0_neon<Src>};

}  // namespace

const LevelKernels kLevelNeon = {kFloatsFrom<kNeonFrom<FromF32>>, &kNeonFrom<FromF32>, &kNeonFrom<FromBf16>,
                                 &kNeonFrom<FromF16>};

}  // namespace kelvamoor

#endif  // __aarch64__

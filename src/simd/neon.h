// The NEON level (AArch64 base architecture): the block primitives of
// simd/block_primitives.h and the lane-wise widenings and narrowings they
// are made of.
//
// The half conversions are built from the bits alone, so they depend
// neither on the floating-point control register (flush-to-zero, default
// NaN) nor on its rounding mode. Comparisons select with compare-and-select
// rather than the maxNum/minNum instructions, which treat signalling NaNs
// differently from the scalar tests. Include only on AArch64.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/block_primitives.h"
#include "simd/lane_primitives.h"

namespace kelvamoor::neon {

// --------------------------------------------------------- four lanes ----

inline float32x4_t widen4_f16(uint16x4_t h) {
    const uint32x4_t h32 = vmovl_u16(h);
    const uint32x4_t sign = vshlq_n_u32(vandq_u32(h32, vdupq_n_u32(0x8000)), 16);
    const uint32x4_t magnitude = vandq_u32(h32, vdupq_n_u32(0x7FFF));
    const uint32x4_t exp = vandq_u32(h32, vdupq_n_u32(0x7C00));
    const uint32x4_t frac = vandq_u32(h32, vdupq_n_u32(0x03FF));
    // Normal: exponent rebiased by 112, fraction moved up by 13 bits.
    const uint32x4_t normal = vaddq_u32(vshlq_n_u32(magnitude, 13), vdupq_n_u32(112u << 23));
    // Infinity or NaN: all-ones exponent, payload kept as it is.
    const uint32x4_t special = vorrq_u32(vshlq_n_u32(magnitude, 13), vdupq_n_u32(0x70000000));
    // Subnormal (or zero): the fraction times 2^-24, exact in single precision.
    const float32x4_t tiny = vmulq_f32(vcvtq_f32_u32(frac), vdupq_n_f32(0x1p-24f));
    uint32x4_t bits = vbslq_u32(vceqq_u32(exp, vdupq_n_u32(0x7C00)), special, normal);
    bits = vbslq_u32(vceqq_u32(exp, vdupq_n_u32(0)), vreinterpretq_u32_f32(tiny), bits);
    return vreinterpretq_f32_u32(vorrq_u32(bits, sign));
}

inline float32x4_t widen4_bf16(uint16x4_t h) { return vreinterpretq_f32_u32(vshll_n_u16(h, 16)); }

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

// (b + 0x7FFF + ((b >> 16) & 1)) >> 16, wrapping, in each 32-bit lane.
inline uint16x4_t round4_bf16(float32x4_t x) {
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    const uint32x4_t odd = vandq_u32(vshrq_n_u32(b, 16), vdupq_n_u32(1));
    return vshrn_n_u32(vaddq_u32(vaddq_u32(b, vdupq_n_u32(0x7FFF)), odd), 16);
}

// acc = a > acc ? a : acc, the scalar test (false for NaN).
inline float32x4_t keep_greater(float32x4_t a, float32x4_t acc) { return vbslq_f32(vcgtq_f32(a, acc), a, acc); }
inline float32x4_t keep_less(float32x4_t a, float32x4_t acc) { return vbslq_f32(vcltq_f32(a, acc), a, acc); }

// Toward zero (FCVTZS already gives 0 for a NaN and saturates), then
// limited to [-128, top].
inline int32x4_t codes4(float32x4_t s, int32_t top) {
    const int32x4_t q = vcvtq_s32_f32(s);
    return vmaxq_s32(vminq_s32(q, vdupq_n_s32(top)), vdupq_n_s32(-128));
}

// ----------------------------------------------------------------- NEON ----

struct Neon {
    struct Block {
        float32x4_t v[8];
    };
    // Codes 0-15 and 16-31 as bytes.
    struct Codes {
        int8x16_t lo, hi;
    };

    static Block load_f32(const uint8_t* p) {
        Block b;
        for (int k = 0; k < 8; ++k) b.v[k] = vreinterpretq_f32_u8(vld1q_u8(p + 16 * k));
        return b;
    }
    static Block load_bf16(const uint8_t* p) {
        Block b;
        for (int k = 0; k < 8; ++k) b.v[k] = widen4_bf16(vreinterpret_u16_u8(vld1_u8(p + 8 * k)));
        return b;
    }
    static Block load_f16(const uint8_t* p) {
        Block b;
        for (int k = 0; k < 8; ++k) b.v[k] = widen4_f16(vreinterpret_u16_u8(vld1_u8(p + 8 * k)));
        return b;
    }

    static void store_f32(const Block& b, uint8_t* out) {
        for (int k = 0; k < 8; ++k) vst1q_u8(out + 16 * k, vreinterpretq_u8_f32(b.v[k]));
    }
    static void store_f16(const Block& b, uint8_t* out) {
        for (int k = 0; k < 8; k += 2) {
            vst1q_u8(out + 8 * k, vreinterpretq_u8_u16(vcombine_u16(narrow4_f16(b.v[k]), narrow4_f16(b.v[k + 1]))));
        }
    }
    static void store_bf16(const Block& b, uint8_t* out) {
        for (int k = 0; k < 8; k += 2) {
            vst1q_u8(out + 8 * k, vreinterpretq_u8_u16(vcombine_u16(round4_bf16(b.v[k]), round4_bf16(b.v[k + 1]))));
        }
    }

    static Block sub(const Block& b, float s) {
        Block r;
        for (int k = 0; k < 8; ++k) r.v[k] = vsubq_f32(b.v[k], vdupq_n_f32(s));
        return r;
    }
    static Block mul(const Block& b, float s) {
        Block r;
        for (int k = 0; k < 8; ++k) r.v[k] = vmulq_f32(b.v[k], vdupq_n_f32(s));
        return r;
    }
    static Block add(const Block& b, float s) {
        Block r;
        for (int k = 0; k < 8; ++k) r.v[k] = vaddq_f32(b.v[k], vdupq_n_f32(s));
        return r;
    }

    // The lanes hold no NaN, so the final reduction may use the plain maximum.
    static float abs_max(const Block& b) {
        float32x4_t acc = vdupq_n_f32(0.0f);
        for (const float32x4_t& v : b.v) acc = keep_greater(vabsq_f32(v), acc);
        return vmaxvq_f32(acc);
    }
    static float first_with_magnitude(const Block& b, float amax) {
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
    // The lanes never hold -0 (it is not below +0) nor a NaN, so the final
    // reductions are exact.
    static void range_with_zero(const Block& b, float& min, float& max) {
        float32x4_t lo = vdupq_n_f32(0.0f);
        float32x4_t hi = vdupq_n_f32(0.0f);
        for (const float32x4_t& v : b.v) {
            lo = keep_less(v, lo);
            hi = keep_greater(v, hi);
        }
        min = vminvq_f32(lo);
        max = vmaxvq_f32(hi);
    }

    // Eight registers of four 32-bit codes in [-128, 127] to bytes in order.
    static Codes pack(const int32x4_t q[8]) {
        int8x8_t part[4];
        for (int k = 0; k < 4; ++k) {
            part[k] = vqmovn_s16(vcombine_s16(vqmovn_s32(q[2 * k]), vqmovn_s32(q[2 * k + 1])));
        }
        return {vcombine_s8(part[0], part[1]), vcombine_s8(part[2], part[3])};
    }
    static Codes small_codes(const Block& s, int top) {
        int32x4_t q[8];
        for (int k = 0; k < 8; ++k) q[k] = codes4(s.v[k], top);
        return pack(q);
    }
    // Halves away from zero; a NaN takes the negative side and then becomes 0.
    static Codes byte_codes(const Block& v) {
        int32x4_t q[8];
        for (int k = 0; k < 8; ++k) {
            const float32x4_t half = vbslq_f32(vcgeq_f32(v.v[k], vdupq_n_f32(0.0f)), vdupq_n_f32(0.5f),
                                               vdupq_n_f32(-0.5f));
            q[k] = codes4(vaddq_f32(v.v[k], half), 127);
        }
        return pack(q);
    }

    static void store_codes(const Codes& c, uint8_t* out) {
        vst1q_u8(out, vreinterpretq_u8_s8(c.lo));
        vst1q_u8(out + 16, vreinterpretq_u8_s8(c.hi));
    }
    static void store_nibbles(const Codes& c, uint8_t* out) {
        const uint8x16_t lo = vandq_u8(vreinterpretq_u8_s8(c.lo), vdupq_n_u8(0x0F));
        vst1q_u8(out, vorrq_u8(lo, vshlq_n_u8(vreinterpretq_u8_s8(c.hi), 4)));
    }
    // Each byte's bit 4 becomes a distinct bit of its group of eight, and
    // pairwise sums gather the groups.
    static uint32_t high_bits(const Codes& c) {
        static const uint8_t kShift[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
        const int8x16_t shift = vreinterpretq_s8_u8(vld1q_u8(kShift));
        const uint8x16_t lo = vshlq_u8(vshrq_n_u8(vandq_u8(vreinterpretq_u8_s8(c.lo), vdupq_n_u8(0x10)), 4), shift);
        const uint8x16_t hi = vshlq_u8(vshrq_n_u8(vandq_u8(vreinterpretq_u8_s8(c.hi), vdupq_n_u8(0x10)), 4), shift);
        uint8x16_t sum = vpaddq_u8(lo, hi);
        sum = vpaddq_u8(sum, sum);
        sum = vpaddq_u8(sum, sum);
        return vgetq_lane_u32(vreinterpretq_u32_u8(sum), 0);
    }
};

// ------------------------------------------------------ lane primitives ----

struct NeonLanes {
    static constexpr size_t kWidth = 4;
    using F = float32x4_t;
    using M = uint32x4_t;

    static F load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F a) { vst1q_f32(p, a); }
    static F splat(float s) { return vdupq_n_f32(s); }
    static F add(F a, F b) { return vaddq_f32(a, b); }
    static F sub(F a, F b) { return vsubq_f32(a, b); }
    static F mul(F a, F b) { return vmulq_f32(a, b); }
    static F div(F a, F b) { return vdivq_f32(a, b); }
    static F min(F a, F b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
    static F max(F a, F b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
    static F abs(F a) { return vabsq_f32(a); }
    static F round_even(F a) { return vrndnq_f32(a); }
    static M gt(F a, F b) { return vcgtq_f32(a, b); }
    static M lt(F a, F b) { return vcltq_f32(a, b); }
    static M le(F a, F b) { return vcleq_f32(a, b); }
    static M ne(F a, F b) { return vmvnq_u32(vceqq_f32(a, b)); }
    static M ordered(F a) { return vceqq_f32(a, a); }
    static M both(M m, M n) { return vandq_u32(m, n); }
    static M either(M m, M n) { return vorrq_u32(m, n); }
    static F select(M m, F a, F b) { return vbslq_f32(m, a, b); }
    static void store_bytes(uint8_t* p, F a) {
        const uint16x4_t h = vmovn_u32(vcvtq_u32_f32(a));
        uint8_t b[8];
        vst1_u8(b, vmovn_u16(vcombine_u16(h, h)));
        std::memcpy(p, b, 4);
    }
    static void transpose(F* r) {
        const float32x4_t t0 = vtrn1q_f32(r[0], r[1]), t1 = vtrn2q_f32(r[0], r[1]);
        const float32x4_t t2 = vtrn1q_f32(r[2], r[3]), t3 = vtrn2q_f32(r[2], r[3]);
        auto pairs = [](float32x4_t v) { return vreinterpretq_f64_f32(v); };
        r[0] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(t0), pairs(t2)));
        r[1] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(t1), pairs(t3)));
        r[2] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(t0), pairs(t2)));
        r[3] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(t1), pairs(t3)));
    }
};

static_assert(BlockPrimitives<Neon>);
static_assert(LanePrimitives<NeonLanes>);

}  // namespace kelvamoor::neon

#endif  // __aarch64__

// Half widening in NEON registers, shared by the decoders and by the
// encoders that read a checkpoint's bytes directly. Built from the bits
// alone, so it does not depend on the floating-point control register
// (flush-to-zero, default NaN). Include only on AArch64.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

namespace kelvamoor::neon {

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

}  // namespace kelvamoor::neon

#endif  // __aarch64__

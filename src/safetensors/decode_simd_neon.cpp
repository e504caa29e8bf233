// NEON element decoders (AArch64 base architecture).
#if defined(__aarch64__)

#include "safetensors/decode_simd_neon.h"

#include "safetensors/decode_simd_kernels.h"

namespace kelvamoor {
namespace {

using namespace neon;

// Widens 16-bit floats to single precision eight at a time, in two halves of four, and leaves the
// remainder to the scalar decoder. For n = 19 the loop runs at i = 0 and 8, and the scalar kernel
// takes the last 3 elements from byte 32.
void f16_neon(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vreinterpretq_u16_u8(vld1q_u8(src + 2 * i));
        vst1q_f32(dst + i, widen4_f16(vget_low_u16(h)));
        vst1q_f32(dst + i + 4, widen4_f16(vget_high_u16(h)));
    }
    kDecodeScalar.f16(src + 2 * i, n - i, dst + i);
}

void bf16_neon(const uint8_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vreinterpretq_u16_u8(vld1q_u8(src + 2 * i));
        vst1q_f32(dst + i, widen4_bf16(vget_low_u16(h)));
        vst1q_f32(dst + i + 4, widen4_bf16(vget_high_u16(h)));
    }
    kDecodeScalar.bf16(src + 2 * i, n - i, dst + i);
}

}  // namespace

// Both members have the same signature, so swapping these would still compile; the order must
// follow the struct.
const DecodeKernels kDecodeNeon = {f16_neon, bf16_neon};

}  // namespace kelvamoor

#endif  // __aarch64__

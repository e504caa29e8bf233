// The scalar encoders over raw buffers: the five 32-value block quantizers
// and the two half-width element loops. They are the reference that every
// vector form reproduces byte for byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kelvamoor {

inline constexpr size_t kBlockValues = 32;

// The bodies of f32_to_f16 and f32_to_bf16, inline for the loops.
inline uint16_t half_toward_zero(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t f = b & 0x7FFFFFu;
    if (e >= 143) return sign | 0x7C00u;  // 65536 and above, infinities, NaNs
    if (e >= 113) return static_cast<uint16_t>(sign | ((e - 112) << 10) | (f >> 13));
    if (e >= 102) return static_cast<uint16_t>(sign | ((f | 0x800000u) >> (126 - e)));
    return sign;
}

inline uint16_t brain_float_rounded(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// Each reads 32 * n_blocks values from x and writes n_blocks blocks to out.
void quantize_blocks_q4_0(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q4_1(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q5_0(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q5_1(const float* x, size_t n_blocks, uint8_t* out);
void quantize_blocks_q8_0(const float* x, size_t n_blocks, uint8_t* out);

// n values from x to n little-endian 16-bit patterns at out.
void encode_values_f16(const float* x, size_t n, uint8_t* out);
void encode_values_bf16(const float* x, size_t n, uint8_t* out);

}  // namespace kelvamoor

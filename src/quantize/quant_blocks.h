// The scalar encoders over raw buffers: the five 32-value block quantizers
// and the two half-width element loops. They are the reference that every
// vector form reproduces byte for byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/types.h"

namespace kelvamoor {

// Values per block, the same for the five block types.
inline constexpr size_t kBlockValues = ggml_block_values(GgmlType::Q4_0);
static_assert(ggml_block_values(GgmlType::Q4_1) == kBlockValues && ggml_block_values(GgmlType::Q5_0) == kBlockValues &&
              ggml_block_values(GgmlType::Q5_1) == kBlockValues && ggml_block_values(GgmlType::Q8_0) == kBlockValues);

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

// The scale's inverse; a zero scale gives zero codes.
inline float reciprocal(float d) { return d != 0.0f ? 1.0f / d : 0.0f; }

// Little-endian stores at any address.
inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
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

// Single-precision values to the stored tensor types.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace kelvamoor {

// Half narrowing that truncates toward zero (NaN and overflow become
// infinities); brain-float rounding with wrap-around.
uint16_t f32_to_f16(float v);
uint16_t f32_to_bf16(float v);

// Whole-buffer encoders.
std::vector<uint8_t> encode_f32(std::span<const float> values);
std::vector<uint8_t> encode_f16(std::span<const float> values);
std::vector<uint8_t> encode_bf16(std::span<const float> values);
std::vector<uint8_t> quantize_q4_0(std::span<const float> values);
std::vector<uint8_t> quantize_q4_1(std::span<const float> values);
std::vector<uint8_t> quantize_q5_0(std::span<const float> values);
std::vector<uint8_t> quantize_q5_1(std::span<const float> values);
std::vector<uint8_t> quantize_q8_0(std::span<const float> values);

// Values per block (1 or 32) and bytes per block.
uint64_t ggml_block_values(GgmlType t);
uint64_t ggml_block_bytes(GgmlType t);
// Encoded length of n values (block types encode floor(n / 32) blocks).
uint64_t encoded_size(GgmlType t, uint64_t n_values);
// Encodes values into out, which holds encoded_size(t, values.size()) bytes.
// Chunks of a tensor may be encoded separately when every chunk but the last
// holds a multiple of 32 values.
void encode_into(GgmlType t, std::span<const float> values, uint8_t* out);

// "F32", "F16", "Q4_0", ... as in the verbose report.
std::string_view ggml_type_name(GgmlType t);

}  // namespace kelvamoor

// Single-precision values to the stored tensor types.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/types.h"

namespace kelvamoor {

// Half narrowing that truncates toward zero (NaN and overflow become
// infinities); brain-float rounding with wrap-around.
uint16_t f32_to_f16(float v);
uint16_t f32_to_bf16(float v);

// Encodes values into out, which holds encoded_size(t, values.size()) bytes
// (the size and the type table are in common/types.h), with the fastest
// kernels this processor runs (every level writes the same bytes). Chunks of a tensor
// may be encoded separately when every chunk but the last holds a multiple
// of 32 values.
void encode_into(GgmlType t, std::span<const float> values, uint8_t* out);

}  // namespace kelvamoor

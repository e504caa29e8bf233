// Single-precision values to the stored tensor types, whole buffers at a
// time, for tests that build the bytes a file must hold.
#pragma once

#include <cstdint>
#include <span>

#include "common/types.h"

namespace ktest {

// The program's half narrowing, truncating toward zero (NaN and overflow
// become infinities), and its brain-float rounding with wrap-around.
uint16_t f32_to_f16(float v);
uint16_t f32_to_bf16(float v);

// Encodes values into out, which holds encoded_size(t, values.size()) bytes,
// with the fastest kernels this processor runs (every level writes the same
// bytes). Chunks of a tensor may be encoded separately when every chunk but
// the last holds a multiple of 32 values.
void encode_into(kelvamoor::GgmlType t, std::span<const float> values, uint8_t* out);

}  // namespace ktest

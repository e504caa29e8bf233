// Decoding of the checkpoint element types to single precision.
#pragma once

#include <cstdint>
#include <span>

#include "common/types.h"

namespace kelvamoor {

// Exact widening of a half pattern.
float f16_to_f32(uint16_t h);

// Decodes dst.size() elements from src (which holds at least
// dst.size() * dtype_size(t) bytes, at any address). This is the plain
// element-by-element reference; the tensor loop reads F32, BF16 and F16
// with the vector kernels of quantize/transcode.h.
void decode_elements(DType t, const uint8_t* src, std::span<float> dst);

}  // namespace kelvamoor

// Decoding of the checkpoint element types to single precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/run_error.h"

namespace kelvamoor {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

// Exact, case-sensitive dtype names; nothing for unknown ones.
std::optional<DType> parse_dtype(std::string_view name);
size_t dtype_size(DType t);

// Exact widening of a half pattern.
float f16_to_f32(uint16_t h);

// Decodes dst.size() elements from src (which holds at least
// dst.size() * dtype_size(t) bytes).
void decode_elements(DType t, const uint8_t* src, std::span<float> dst);

// Whole-buffer decode: bytes.size() / element size values; unknown dtypes
// fail with "safetensors: неизвестный dtype {}".
Result<std::vector<float>> decode_tensor_data(std::string_view dtype, std::span<const uint8_t> bytes);

}  // namespace kelvamoor

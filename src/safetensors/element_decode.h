// Decoding of the checkpoint element types to single precision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelvamoor {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

// The element types with their header names and sizes, in the order of DType.
struct DTypeInfo {
    std::string_view name;
    DType type;
    size_t size;
};

inline constexpr std::array<DTypeInfo, 10> kDTypes = {{
    {"F64", DType::F64, 8},
    {"F32", DType::F32, 4},
    {"F16", DType::F16, 2},
    {"BF16", DType::BF16, 2},
    {"I64", DType::I64, 8},
    {"I32", DType::I32, 4},
    {"I16", DType::I16, 2},
    {"I8", DType::I8, 1},
    {"U8", DType::U8, 1},
    {"BOOL", DType::BOOL, 1},
}};

constexpr bool dtypes_in_enum_order() {
    for (size_t i = 0; i < kDTypes.size(); ++i) {
        if (kDTypes[i].type != static_cast<DType>(i)) return false;
    }
    return true;
}
static_assert(dtypes_in_enum_order(), "kDTypes is indexed by DType");

// Exact, case-sensitive dtype names; nothing for unknown ones.
constexpr std::optional<DType> parse_dtype(std::string_view name) {
    for (const auto& d : kDTypes) {
        if (d.name == name) return d.type;
    }
    return std::nullopt;
}

constexpr size_t dtype_size(DType t) {
    for (const auto& d : kDTypes) {
        if (d.type == t) return d.size;
    }
    return 1;
}

// Exact widening of a half pattern.
float f16_to_f32(uint16_t h);

// Decodes dst.size() elements from src (which holds at least
// dst.size() * dtype_size(t) bytes, at any address). This is the plain
// element-by-element reference; the tensor loop reads F32, BF16 and F16
// with the vector kernels of quantize/transcode.h.
void decode_elements(DType t, const uint8_t* src, std::span<float> dst);

}  // namespace kelvamoor

// The super-block types Q2_K ... Q6_K as data: 256 values in groups that
// each carry a small integer scale (and, for Q2_K, Q4_K and Q5_K, a small
// integer minimum), under a half-precision super-block scale d (and dmin).
// A value decodes as (d * scale) * code - (dmin * min) in single precision,
// in that order, the halves widened first; the types without a minimum
// decode as (d * scale) * code.
//
// This file holds what the bytes mean: the shape of each type, the packing
// of the fields into a block and the decoder. How the fields are chosen is
// the encoder's business (kquant_blocks.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/types.h"

namespace kelvamoor {

inline constexpr size_t kSuperBlockValues = 256;

struct SuperBlockFormat {
    GgmlType type;
    size_t groups;        // 16 or 8
    size_t group_values;  // 16 or 32 (groups * group_values == 256)
    int code_min;         // values of a code: code_min ... code_max
    int code_max;
    int scale_min;        // values of a group's scale: scale_min ... scale_max
    int scale_max;
    bool has_min;         // a group minimum 0 ... scale_max under dmin
};

inline constexpr std::array<SuperBlockFormat, 5> kSuperBlockFormats = {{
    {GgmlType::Q2_K, 16, 16, 0, 3, 0, 15, true},
    {GgmlType::Q3_K, 16, 16, -4, 3, -32, 31, false},
    {GgmlType::Q4_K, 8, 32, 0, 15, 0, 63, true},
    {GgmlType::Q5_K, 8, 32, 0, 31, 0, 63, true},
    {GgmlType::Q6_K, 16, 16, -32, 31, -128, 127, false},
}};

constexpr bool is_superblock_type(GgmlType t) {
    for (const auto& f : kSuperBlockFormats) {
        if (f.type == t) return true;
    }
    return false;
}

// The format of a super-block type (callers check is_superblock_type).
constexpr const SuperBlockFormat& superblock_format(GgmlType t) {
    for (const auto& f : kSuperBlockFormats) {
        if (f.type == t) return f;
    }
    return kSuperBlockFormats[0];
}

// The fields of one super-block. code[e] is the stored code of value e
// (0 ... code_max - code_min: the code minus code_min); scale[g] and min[g]
// are the group's scale (signed for Q3_K and Q6_K) and minimum (0 for the
// types without one); dmin is 0 for those types.
struct SuperBlockFields {
    uint16_t d = 0;
    uint16_t dmin = 0;
    std::array<int16_t, 16> scale{};
    std::array<int16_t, 16> min{};
    std::array<uint8_t, kSuperBlockValues> code{};
};

// The fields as the type's block bytes (ggml_block_bytes(t) of them).
// Scales, minimums and codes must lie in the format's ranges.
void pack_superblock(GgmlType t, const SuperBlockFields& f, uint8_t* out);

// The 256 single-precision values of one block.
void decode_superblock(GgmlType t, const uint8_t* block, float* out);

}  // namespace kelvamoor

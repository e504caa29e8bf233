// Plain element encoders and the stored-type table.
#include "quantize/encode.h"

#include "quantize/quant_blocks.h"
#include "quantize/simd_encode.h"

namespace kelvamoor {
namespace {

struct TypeInfo {
    GgmlType type;
    std::string_view name;
    uint64_t block_values;
    uint64_t block_bytes;
};

constexpr TypeInfo kTypes[] = {
    {GgmlType::F32, "F32", 1, 4},      {GgmlType::F16, "F16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", 32, 18},  {GgmlType::Q4_1, "Q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", 32, 22},  {GgmlType::Q5_1, "Q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", 32, 34},  {GgmlType::BF16, "BF16", 1, 2},
};

// Values outside the enumeration never reach here; they get a harmless
// entry (one value per block, no bytes) so no caller divides by zero.
constexpr TypeInfo kUnknownType = {GgmlType::F32, "?", 1, 0};

constexpr const TypeInfo& type_info(GgmlType t) {
    for (const TypeInfo& info : kTypes) {
        if (info.type == t) return info;
    }
    return kUnknownType;
}

std::vector<uint8_t> encode_whole(GgmlType t, std::span<const float> values) {
    std::vector<uint8_t> out(encoded_size(t, values.size()));
    encode_into(t, values, out.data());
    return out;
}

}  // namespace

uint16_t f32_to_f16(float v) { return half_toward_zero(v); }

uint16_t f32_to_bf16(float v) { return brain_float_rounded(v); }

std::vector<uint8_t> encode_f32(std::span<const float> values) { return encode_whole(GgmlType::F32, values); }
std::vector<uint8_t> encode_f16(std::span<const float> values) { return encode_whole(GgmlType::F16, values); }
std::vector<uint8_t> encode_bf16(std::span<const float> values) { return encode_whole(GgmlType::BF16, values); }
std::vector<uint8_t> quantize_q4_0(std::span<const float> values) { return encode_whole(GgmlType::Q4_0, values); }
std::vector<uint8_t> quantize_q4_1(std::span<const float> values) { return encode_whole(GgmlType::Q4_1, values); }
std::vector<uint8_t> quantize_q5_0(std::span<const float> values) { return encode_whole(GgmlType::Q5_0, values); }
std::vector<uint8_t> quantize_q5_1(std::span<const float> values) { return encode_whole(GgmlType::Q5_1, values); }
std::vector<uint8_t> quantize_q8_0(std::span<const float> values) { return encode_whole(GgmlType::Q8_0, values); }

uint64_t ggml_block_values(GgmlType t) { return type_info(t).block_values; }
uint64_t ggml_block_bytes(GgmlType t) { return type_info(t).block_bytes; }

uint64_t encoded_size(GgmlType t, uint64_t n_values) {
    const TypeInfo& info = type_info(t);
    return n_values / info.block_values * info.block_bytes;
}

void encode_into(GgmlType t, std::span<const float> values, uint8_t* out) {
    encode_into_at(simd_level(), t, values, out);
}

std::string_view ggml_type_name(GgmlType t) { return type_info(t).name; }

}  // namespace kelvamoor

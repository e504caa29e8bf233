#include "quantize/encode.h"
// Placeholder until the encoders land.
namespace kelvamoor {
uint16_t f32_to_f16(float) { return 0; }
uint16_t f32_to_bf16(float) { return 0; }
std::vector<uint8_t> encode_f32(std::span<const float>) { return {}; }
std::vector<uint8_t> encode_f16(std::span<const float>) { return {}; }
std::vector<uint8_t> encode_bf16(std::span<const float>) { return {}; }
std::vector<uint8_t> quantize_q4_0(std::span<const float>) { return {}; }
std::vector<uint8_t> quantize_q4_1(std::span<const float>) { return {}; }
std::vector<uint8_t> quantize_q5_0(std::span<const float>) { return {}; }
std::vector<uint8_t> quantize_q5_1(std::span<const float>) { return {}; }
std::vector<uint8_t> quantize_q8_0(std::span<const float>) { return {}; }
uint64_t ggml_block_values(GgmlType) { return 1; }
uint64_t ggml_block_bytes(GgmlType) { return 4; }
uint64_t encoded_size(GgmlType, uint64_t n) { return n * 4; }
void encode_into(GgmlType, std::span<const float>, uint8_t*) {}
std::string_view ggml_type_name(GgmlType) { return "F32"; }
GgmlType select_tensor_type(std::string_view, std::span<const uint64_t>, QuantType, const ArchHandler*) { return GgmlType::F32; }
uint32_t file_type_code(QuantType) { return 0; }
}  // namespace kelvamoor

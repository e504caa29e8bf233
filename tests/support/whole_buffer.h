// Whole-buffer forms of the element decoder and the encoders, for tests:
// each returns a new buffer of exactly the decoded or encoded size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ktest {

// bytes.size() / element size values; nothing for an unknown dtype.
std::optional<std::vector<float>> decode_tensor_data(std::string_view dtype, std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_f32(std::span<const float> values);
std::vector<uint8_t> encode_f16(std::span<const float> values);
std::vector<uint8_t> encode_bf16(std::span<const float> values);
std::vector<uint8_t> quantize_q4_0(std::span<const float> values);
std::vector<uint8_t> quantize_q4_1(std::span<const float> values);
std::vector<uint8_t> quantize_q5_0(std::span<const float> values);
std::vector<uint8_t> quantize_q5_1(std::span<const float> values);
std::vector<uint8_t> quantize_q8_0(std::span<const float> values);

}  // namespace ktest

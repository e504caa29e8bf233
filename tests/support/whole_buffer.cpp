/*
 * Turns whole arrays of floats into stored tensor bytes and back in one call, for tests. The named
 * encoders differ only in the type they hand to encode_whole, which sizes the result and lets
 * encode_into fill it. Decoding starts from a dtype string and can refuse it, while the encoders
 * take a fixed type and have no failure result.
 */
#include "support/whole_buffer.h"

#include "common/types.h"
#include "support/encode.h"
#include "quantize/element_decode.h"

namespace ktest {

using kelvamoor::GgmlType;

namespace {

std::vector<uint8_t> encode_whole(GgmlType t, std::span<const float> values) {
    std::vector<uint8_t> out(kelvamoor::encoded_size(t, values.size()));
    ktest::encode_into(t, values, out.data());
    return out;
}

}  // namespace

std::optional<std::vector<float>> decode_tensor_data(std::string_view dtype, std::span<const uint8_t> bytes) {
    const auto t = kelvamoor::parse_dtype(dtype);
    if (!t) return std::nullopt;
    // The element count is a rounded-down division and decode_elements gets its length from out,
    // so 10 bytes of a 4-byte type give 2 values.
    std::vector<float> out(bytes.size() / kelvamoor::dtype_size(*t));
    kelvamoor::decode_elements(*t, bytes.data(), out);
    return out;
}

std::vector<uint8_t> encode_f32(std::span<const float> values) { return encode_whole(GgmlType::F32, values); }
std::vector<uint8_t> encode_f16(std::span<const float> values) { return encode_whole(GgmlType::F16, values); }
std::vector<uint8_t> encode_bf16(std::span<const float> values) { return encode_whole(GgmlType::BF16, values); }
std::vector<uint8_t> quantize_q4_0(std::span<const float> values) { return encode_whole(GgmlType::Q4_0, values); }
std::vector<uint8_t> quantize_q4_1(std::span<const float> values) { return encode_whole(GgmlType::Q4_1, values); }
std::vector<uint8_t> quantize_q5_0(std::span<const float> values) { return encode_whole(GgmlType::Q5_0, values); }
std::vector<uint8_t> quantize_q5_1(std::span<const float> values) { return encode_whole(GgmlType::Q5_1, values); }
std::vector<uint8_t> quantize_q8_0(std::span<const float> values) { return encode_whole(GgmlType::Q8_0, values); }

}  // namespace ktest

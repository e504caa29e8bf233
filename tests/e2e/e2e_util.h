// Fixtures and checks shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/encode.h"
#include "quantize/element_decode.h"
#include "safetensors/safetensors.h"
#include "support/test_util.h"
#include "support/whole_buffer.h"

namespace e2e {

inline std::string example_model() { return std::string(KELVAMOOR_SOURCE_DIR) + "/examples/tiny-qwen3"; }

// Holds no vocabulary size on purpose of the tests that expect it from the embedding's row count.
// The sizes need not agree with the tensors: several fixtures keep hidden_size 64 and store rows
// of 32.
inline std::string qwen3_config(int layers = 1, int hidden = 64, int heads = 4) {
    return "{\"architectures\":[\"Qwen3ForCausalLM\"],\"num_hidden_layers\":" + std::to_string(layers) +
           ",\"hidden_size\":" + std::to_string(hidden) + ",\"num_attention_heads\":" + std::to_string(heads) +
           ",\"num_key_value_heads\":2,\"rms_norm_eps\":1e-06,\"rope_theta\":1000000}";
}

// Repeatable pseudo-random values as raw F32 bytes, 4 * n of them. The top 24 bits of x fit a
// float exactly, so each value lies in [-scale/2, scale/2), which is -0.005 to 0.005 by default.
// Unsigned arithmetic wraps, so every seed is valid, 0 included.
inline std::vector<uint8_t> f32s(size_t n, float scale = 0.01f, uint32_t seed = 1) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& f : v) {
        x = x * 1664525u + 1013904223u;
        f = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * scale;
    }
    return ktest::f32_bytes(v);
}

// The bytes a tensor must have in the file: the source decoded and encoded
// with the library's own (separately tested) encoders.
inline std::vector<uint8_t> expected_tensor_bytes(const kelvamoor::TensorEntry& e, std::span<const uint8_t> raw,
                                                  kelvamoor::GgmlType type) {
    auto values = ktest::decode_tensor_data(e.dtype, raw);
    EXPECT_TRUE(values.has_value());
    // The size comes from the type and the value count together, since block types do not have a
    // fixed number of bytes per value.
    std::vector<uint8_t> out(kelvamoor::encoded_size(type, values->size()));
    ktest::encode_into(type, *values, out.data());
    return out;
}

// The F32 values of tensor i of a file.
inline std::vector<float> f32_values(const ktest::GgufRead& g, size_t i) {
    uint64_t n = 1;
    for (uint64_t d : g.tensors[i].dims) n *= d;
    const std::vector<uint8_t> raw = g.tensor_span(i, n * 4);
    std::vector<float> v(n);
    std::memcpy(v.data(), raw.data(), raw.size());
    return v;
}

// Checks every tensor of a converted file against its source shard(s):
// names in `names` order, the type, the stored dims and the bytes.
struct ExpectedTensor {
    std::string shard;
    std::string source_name;
    std::string gguf_name;
    std::vector<uint64_t> dims;  // outermost first
    kelvamoor::GgmlType type;
};

inline void check_tensors(const ktest::GgufRead& g, const std::vector<ExpectedTensor>& want) {
    ASSERT_EQ(g.tensors.size(), want.size());
    // Where the next tensor must start. Data is expected in list order with no gaps but the
    // padding to 32 bytes: after 100 bytes at offset 0 the next offset is (0 + 100 + 31) / 32 * 32
    // = 128.
    uint64_t offset = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& t = g.tensors[i];
        const auto& w = want[i];
        SCOPED_TRACE(w.gguf_name);
        EXPECT_EQ(t.name, w.gguf_name);
        // GGUF lists the innermost dimension first, so {512, 64} is stored as {64, 512}.
        std::vector<uint64_t> dims(w.dims.rbegin(), w.dims.rend());
        EXPECT_EQ(t.dims, dims);
        EXPECT_EQ(t.type, static_cast<uint32_t>(w.type));
        EXPECT_EQ(t.offset, offset);
        auto shard = kelvamoor::SafetensorsReader::open(w.shard);
        // A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_TRUE(shard.has_value());
        const auto* e = shard->find(w.source_name);
        ASSERT_NE(e, nullptr);
        auto bytes = expected_tensor_bytes(*e, ktest::tensor_bytes(*shard, *e), w.type);
        EXPECT_EQ(g.tensor_span(i, bytes.size()), bytes);
        offset = (offset + bytes.size() + 31) / 32 * 32;
    }
}

// Keys in file order with repeats kept, so a comparison also checks the order.
inline std::vector<std::string> keys(const ktest::GgufRead& g) {
    std::vector<std::string> k;
    for (const auto& kv : g.kvs) k.push_back(kv.key);
    return k;
}

}  // namespace e2e

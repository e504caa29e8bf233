// Metadata records rendered as "key=kind:value" lines, so that a whole
// record list compares in one assertion with a readable diff.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"

namespace kvtext {

// A configuration from its text; a parse failure fails the test.
inline kelvamoor::HfConfig config(const std::string& text) {
    auto cfg = kelvamoor::HfConfig::parse(text);
    EXPECT_TRUE(cfg) << cfg.error().message;
    return cfg ? std::move(*cfg) : kelvamoor::HfConfig{};
}

inline std::string render(const kelvamoor::GgufValue& v) {
    using K = kelvamoor::GgufValue::Kind;
    char buf[64];
    switch (v.kind()) {
        case K::U32: return "u32:" + std::to_string(std::get<0>(v.value));
        case K::F32:
            std::snprintf(buf, sizeof buf, "f32:%.9g", static_cast<double>(std::get<1>(v.value)));
            return buf;
        case K::Bool: return std::get<2>(v.value) ? "bool:true" : "bool:false";
        case K::String: return "str:" + std::get<3>(v.value);
        case K::ArrayU32: {
            std::string out = "u32[";
            for (size_t i = 0; i < std::get<4>(v.value).size(); ++i) {
                if (i) out += ',';
                out += std::to_string(std::get<4>(v.value)[i]);
            }
            return out + "]";
        }
        default: return "other";
    }
}

inline std::vector<std::string> records(const kelvamoor::GgufWriter& w) {
    std::vector<std::string> out;
    for (const auto& kv : w.kvs()) out.push_back(kv.key + "=" + render(kv.value));
    return out;
}

// The single-precision value as render() prints it.
inline std::string f32(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "f32:%.9g", static_cast<double>(static_cast<float>(v)));
    return buf;
}

}  // namespace kvtext

// Metadata records rendered as "key=kind:value" lines, so that a whole
// record list compares in one assertion with a readable diff.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"

namespace kvtext {

// A configuration from its text; a parse failure fails the test.
inline kelvamoor::HfConfig config(const std::string& text) {
    auto cfg = kelvamoor::HfConfig::parse(text);
    EXPECT_TRUE(cfg) << cfg.error().message;
    return cfg ? std::move(*cfg) : kelvamoor::HfConfig{};
}

// Elements as "kind[a,b,c]"; a list longer than eight shows its first four,
// its last and its length: "kind[a,b,c,d,...,z](509)".
template <typename T, typename F>
std::string list(const char* kind, const std::vector<T>& items, F show) {
    std::string out = std::string(kind) + "[";
    auto add = [&](size_t i) {
        if (out.back() != '[') out += ',';
        out += show(items[i]);
    };
    if (items.size() <= 8) {
        for (size_t i = 0; i < items.size(); ++i) add(i);
        return out + "]";
    }
    for (size_t i = 0; i < 4; ++i) add(i);
    out += ",...";
    add(items.size() - 1);
    return out + "](" + std::to_string(items.size()) + ")";
}

inline std::string render(const kelvamoor::GgufValue& v) {
    using K = kelvamoor::GgufValue::Kind;
    char buf[64];
    auto real = [](float f) {
        char b[32];
        std::snprintf(b, sizeof b, "%.9g", static_cast<double>(f));
        return std::string(b);
    };
    auto number = [](auto x) { return std::to_string(x); };
    switch (v.kind()) {
        case K::U32: return "u32:" + std::to_string(std::get<0>(v.value));
        case K::F32:
            std::snprintf(buf, sizeof buf, "f32:%.9g", static_cast<double>(std::get<1>(v.value)));
            return buf;
        case K::Bool: return std::get<2>(v.value) ? "bool:true" : "bool:false";
        case K::String: return "str:" + std::get<3>(v.value);
        case K::ArrayU32: return list("u32", std::get<4>(v.value), number);
        case K::ArrayI32: return list("i32", std::get<5>(v.value), number);
        case K::ArrayF32: return list("f32", std::get<6>(v.value), real);
        case K::ArrayString: return list("str", std::get<7>(v.value), kelvamoor::quote_for_message);
    }
    return "other";
}

inline std::vector<std::string> records(const std::vector<kelvamoor::GgufKv>& kvs) {
    std::vector<std::string> out;
    for (const auto& kv : kvs) out.push_back(kv.key + "=" + render(kv.value));
    return out;
}

// The single-precision value as render() prints it.
inline std::string f32(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "f32:%.9g", static_cast<double>(static_cast<float>(v)));
    return buf;
}

}  // namespace kvtext

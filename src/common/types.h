// Type vocabulary shared across modules: the stored tensor types and the
// output type names of the command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvamoor {

// Stored type of one tensor, with its GGUF type id.
enum class GgmlType : uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    BF16 = 30,
};

// Output types accepted on the command line, in canonical order.
enum class QuantType {
    F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0,
    Q2_K, Q3_K_S, Q3_K_M, Q3_K_L, Q4_K_S, Q4_K_M, Q5_K_S, Q5_K_M, Q6_K,
};

inline constexpr std::array<std::string_view, 17> kQuantTypeNames = {
    "f32",    "f16",    "bf16",   "q4_0",   "q4_1",   "q5_0",   "q5_1",   "q8_0",   "q2_k",
    "q3_k_s", "q3_k_m", "q3_k_l", "q4_k_s", "q4_k_m", "q5_k_s", "q5_k_m", "q6_k",
};

constexpr std::string_view quant_type_name(QuantType q) {
    return kQuantTypeNames[static_cast<size_t>(q)];
}

constexpr std::optional<QuantType> quant_type_from_name(std::string_view name) {
    for (size_t i = 0; i < kQuantTypeNames.size(); ++i) {
        if (kQuantTypeNames[i] == name) return static_cast<QuantType>(i);
    }
    return std::nullopt;
}

}  // namespace kelvamoor

// Type vocabulary shared across modules: the checkpoint element types, the
// stored tensor types and the output type names of the command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvamoor {

// Element type of a checkpoint tensor.
enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL, F8_E4M3, F8_E5M2 };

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

// The 8-bit floats, which only the engine profile reads: E4M3 (bias 7, no
// infinities) and E5M2 (bias 15, the upper byte of a half).
inline constexpr std::array<DTypeInfo, 2> kFloat8DTypes = {{
    {"F8_E4M3", DType::F8_E4M3, 1},
    {"F8_E5M2", DType::F8_E5M2, 1},
}};

// Every element type, in the order of DType.
inline constexpr auto kAllDTypes = [] {
    std::array<DTypeInfo, kDTypes.size() + kFloat8DTypes.size()> all{};
    size_t i = 0;
    for (const auto& d : kDTypes) all[i++] = d;
    for (const auto& d : kFloat8DTypes) all[i++] = d;
    return all;
}();

constexpr bool dtypes_in_enum_order() {
    for (size_t i = 0; i < kAllDTypes.size(); ++i) {
        if (kAllDTypes[i].type != static_cast<DType>(i)) return false;
    }
    return true;
}
static_assert(dtypes_in_enum_order(), "kAllDTypes is indexed by DType");

// Exact, case-sensitive dtype names of kDTypes; nothing for other ones.
constexpr std::optional<DType> parse_dtype(std::string_view name) {
    for (const auto& d : kDTypes) {
        if (d.name == name) return d.type;
    }
    return std::nullopt;
}

constexpr size_t dtype_size(DType t) {
    for (const auto& d : kAllDTypes) {
        if (d.type == t) return d.size;
    }
    return 1;
}

constexpr bool is_float8(DType t) { return t == DType::F8_E4M3 || t == DType::F8_E5M2; }

// Stored type of one tensor, with its GGUF type id.
enum class GgmlType : uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q2_K = 10,
    Q3_K = 11,
    Q4_K = 12,
    Q5_K = 13,
    Q6_K = 14,
    BF16 = 30,
};

// What one stored type is: its name in the verbose report, and the values
// and bytes of one block (a single value for the plain types).
struct GgmlTypeInfo {
    GgmlType type;
    std::string_view name;
    uint64_t block_values;
    uint64_t block_bytes;
};

inline constexpr std::array<GgmlTypeInfo, 13> kGgmlTypes = {{
    {GgmlType::F32, "F32", 1, 4},
    {GgmlType::F16, "F16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", 32, 18},
    {GgmlType::Q4_1, "Q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", 32, 22},
    {GgmlType::Q5_1, "Q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", 32, 34},
    {GgmlType::BF16, "BF16", 1, 2},
    // Super-blocks of 256 values in groups with their own scales.
    {GgmlType::Q2_K, "Q2_K", 256, 84},
    {GgmlType::Q3_K, "Q3_K", 256, 110},
    {GgmlType::Q4_K, "Q4_K", 256, 144},
    {GgmlType::Q5_K, "Q5_K", 256, 176},
    {GgmlType::Q6_K, "Q6_K", 256, 210},
}};

// Position of a type in kGgmlTypes; kGgmlTypes.size() for a value outside
// the enumeration.
constexpr size_t ggml_type_index(GgmlType t) {
    size_t i = 0;
    while (i < kGgmlTypes.size() && kGgmlTypes[i].type != t) ++i;
    return i;
}

// Values outside the enumeration never reach these; they get a harmless
// entry (one value per block, no bytes) so no caller divides by zero.
constexpr GgmlTypeInfo ggml_type_info(GgmlType t) {
    const size_t i = ggml_type_index(t);
    return i < kGgmlTypes.size() ? kGgmlTypes[i] : GgmlTypeInfo{t, "?", 1, 0};
}

// "F32", "F16", "Q4_0", ... as in the verbose report.
constexpr std::string_view ggml_type_name(GgmlType t) { return ggml_type_info(t).name; }
constexpr uint64_t ggml_block_values(GgmlType t) { return ggml_type_info(t).block_values; }
constexpr uint64_t ggml_block_bytes(GgmlType t) { return ggml_type_info(t).block_bytes; }

// Encoded length of n values: whole blocks only, so a block type drops the
// values after the last multiple of its block size.
constexpr uint64_t encoded_size(GgmlType t, uint64_t n_values) {
    const GgmlTypeInfo info = ggml_type_info(t);
    return n_values / info.block_values * info.block_bytes;
}

// What a file is made for: exactly what the checkpoint holds, in the
// layout this converter has always written (the default), or what
// inference engines load and compute right, family by family.
enum class Profile { Exact, Engine };

// The element types a profile reads: the 8-bit floats only under the
// engine profile.
constexpr std::optional<DType> parse_dtype(std::string_view name, Profile profile) {
    if (auto t = parse_dtype(name)) return t;
    if (profile != Profile::Engine) return std::nullopt;
    for (const auto& d : kFloat8DTypes) {
        if (d.name == name) return d.type;
    }
    return std::nullopt;
}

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

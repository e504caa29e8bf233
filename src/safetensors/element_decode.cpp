/*
 * Turns the raw little-endian bytes of a tensor into single-precision values. decode_tensor_data
 * maps the dtype name to a DType, sizes the output from the byte count and hands both to
 * decode_elements, which adds the current SIMD level and calls decode_elements_at. There only F16
 * and BF16 go through a kernel table picked by decode_kernels; F32 is copied, and the other types
 * run through the scalar decode_loop.
 */
#include "safetensors/element_decode.h"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "safetensors/decode_simd_kernels.h"

namespace kelvamoor {

static_assert(std::endian::native == std::endian::little,
              "element decoding reads little-endian values in place");

namespace {

struct DTypeInfo {
    std::string_view name;
    DType type;
    size_t size;
};

constexpr std::array<DTypeInfo, 10> kDTypes = {{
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

template <typename T>
inline T load(const uint8_t* p) {
    // Tensor data may start at any address, so the value is copied out; dereferencing a cast
    // pointer would be undefined for an unaligned one.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts every element of src (read unaligned as T) with f.
template <typename T, typename F>
inline void decode_loop(const uint8_t* src, std::span<float> dst, F f) {
    float* out = dst.data();
    // The destination alone sets the count, so src must hold at least n * sizeof(T) bytes; nothing
    // here checks it.
    const size_t n = dst.size();
    for (size_t i = 0; i < n; ++i) out[i] = f(load<T>(src + i * sizeof(T)));
}

}  // namespace

std::optional<DType> parse_dtype(std::string_view name) {
    for (const auto& d : kDTypes) {
        if (d.name == name) return d.type;
    }
    return std::nullopt;
}

size_t dtype_size(DType t) {
    for (const auto& d : kDTypes) {
        if (d.type == t) return d.size;
    }
    // Reached only by a value outside the table. A non-zero result keeps the division in
    // decode_tensor_data defined.
    return 1;
}

float f16_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    // A half has 1 sign bit, 5 exponent bits and 10 fraction bits; each case below places them in
    // the 1, 8 and 23 bits of a float.
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t frac = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        // Zero keeps its sign, so 0x8000 becomes -0.0.
        if (frac == 0) {
            bits = sign;
        } else {
            // frac * 2^-24 is exact in single precision (a normal number).
            float mag = static_cast<float>(frac) * 0x1p-24f;
            bits = sign | std::bit_cast<uint32_t>(mag);
        }
    } else if (exp == 31) {
        // A zero fraction gives infinity, any other a NaN whose payload, quiet bit included, moves
        // up unchanged.
        bits = sign | 0x7F800000u | (frac << 13);
    } else {
        // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 exp is 15, which
        // becomes 127, and the result is 1.0.
        bits = sign | ((exp + 112) << 23) | (frac << 13);
    }
    return std::bit_cast<float>(bits);
}

namespace {

void decode_f16_scalar(const uint8_t* src, size_t n, float* dst) {
    decode_loop<uint16_t>(src, std::span<float>(dst, n), [](uint16_t v) { return f16_to_f32(v); });
}

void decode_bf16_scalar(const uint8_t* src, size_t n, float* dst) {
    decode_loop<uint16_t>(src, std::span<float>(dst, n), [](uint16_t v) {
        // A brain float is the upper half of a float's bits: 0x3F80 becomes 0x3F800000, which is
        // 1.0.
        return std::bit_cast<float>(static_cast<uint32_t>(v) << 16);
    });
}

}  // namespace

const DecodeKernels kDecodeScalar = {decode_f16_scalar, decode_bf16_scalar};

const DecodeKernels& decode_kernels(SimdLevel level) {
    // A level this processor cannot run falls back to the scalar kernels, so a caller may pass any
    // level without hitting an illegal instruction.
    if (!simd_level_available(level)) return kDecodeScalar;
    switch (level) {
#if defined(__x86_64__)
        case SimdLevel::Avx2: return kDecodeAvx2;
        case SimdLevel::Avx512: return kDecodeAvx512;
#elif defined(__aarch64__)
        case SimdLevel::Neon: return kDecodeNeon;
#endif
        default: return kDecodeScalar;
    }
}

void decode_elements_at(SimdLevel level, DType t, const uint8_t* src, std::span<float> dst) {
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (dst.empty()) return;
    switch (t) {
        case DType::F64:
            decode_loop<double>(src, dst, [](double v) { return static_cast<float>(v); });
            break;
        case DType::F32:
            std::memcpy(dst.data(), src, dst.size() * sizeof(float));
            break;
        case DType::F16:
            decode_kernels(level).f16(src, dst.size(), dst.data());
            break;
        case DType::BF16:
            decode_kernels(level).bf16(src, dst.size(), dst.data());
            break;
        case DType::I64:
            // Integers beyond 2^24 in magnitude may not fit a float's 24-bit significand and are
            // rounded: 16777217 becomes 16777216. The same holds for I32.
            decode_loop<int64_t>(src, dst, [](int64_t v) { return static_cast<float>(v); });
            break;
        case DType::I32:
            decode_loop<int32_t>(src, dst, [](int32_t v) { return static_cast<float>(v); });
            break;
        case DType::I16:
            decode_loop<int16_t>(src, dst, [](int16_t v) { return static_cast<float>(v); });
            break;
        case DType::I8:
            decode_loop<int8_t>(src, dst, [](int8_t v) { return static_cast<float>(v); });
            break;
        case DType::U8:
            decode_loop<uint8_t>(src, dst, [](uint8_t v) { return static_cast<float>(v); });
            break;
        case DType::BOOL:
            // Any non-zero byte counts as true, not just 1.
            decode_loop<uint8_t>(src, dst, [](uint8_t v) { return v != 0 ? 1.0f : 0.0f; });
            break;
    }
}

void decode_elements(DType t, const uint8_t* src, std::span<float> dst) {
    decode_elements_at(simd_level(), t, src, dst);
}

Result<std::vector<float>> decode_tensor_data(std::string_view dtype, std::span<const uint8_t> bytes) {
    auto t = parse_dtype(dtype);
    if (!t) return fail("safetensors: неизвестный dtype " + std::string(dtype));
    // Bytes short of a whole element at the end are left out: 7 bytes of F16 give 3 values.
    const size_t n = bytes.size() / dtype_size(*t);
    std::vector<float> out;
    // The count follows from the input's size, so both ways resize can refuse it, no memory or
    // more than max_size, become an error result instead of an exception.
    try {
        out.resize(n);
    } catch (const std::bad_alloc&) {
        return fail("safetensors: не хватает памяти для " + std::to_string(n) + " значений");
    } catch (const std::length_error&) {
        return fail("safetensors: не хватает памяти для " + std::to_string(n) + " значений");
    }
    decode_elements(*t, bytes.data(), out);
    return out;
}

}  // namespace kelvamoor

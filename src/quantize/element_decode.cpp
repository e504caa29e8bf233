/*
 * Widens or narrows raw tensor elements of each supported type to single precision. The size of
 * `dst` sets how many elements are read, so `src` must hold that many of the given type. Most
 * types go through one loop with a small conversion per element; the two 8-bit floats use a table
 * built at compile time and the half-precision decoder.
 */
#include "quantize/element_decode.h"

#include <array>
#include <bit>
#include <cstring>

namespace kelvamoor {

static_assert(std::endian::native == std::endian::little,
              "element decoding reads little-endian values in place");

namespace {

// Copying the bytes allows any address; reading through a cast pointer would need `p` to be
// aligned for T.
template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts every element of src (read unaligned as T) with f.
template <typename T, typename F>
inline void decode_loop(const uint8_t* src, std::span<float> dst, F f) {
    float* out = dst.data();
    const size_t n = dst.size();
    for (size_t i = 0; i < n; ++i) out[i] = f(load<T>(src + i * sizeof(T)));
}

// Every E4M3 pattern's value: sign, 4 exponent bits with bias 7, 3
// fraction bits; exponent 0 is subnormal (fraction · 2^-9), and the one
// pattern of all ones after the sign is NaN.
constexpr std::array<float, 256> e4m3_table() {
    std::array<float, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t sign = (b & 0x80u) << 24, exp = (b >> 3) & 0xFu, frac = b & 0x7u;
        uint32_t bits;
        // Only fraction 7 is special at exponent 15: 0x7E is still a number, 1.75 · 2^8 = 448, and
        // there are no infinities.
        if (exp == 15 && frac == 7) {
            bits = sign | 0x7FC00000u;
        } else if (exp == 0) {
            // frac · 2^-9 is a normal single: its exponent and fraction by hand.
            if (frac == 0) {
                bits = sign;
            } else {
                // Ends because frac is not zero here.
                uint32_t shift = 0;
                while ((frac << shift & 0x4u) == 0) ++shift;  // leading one to bit 2
                const uint32_t f = (frac << shift) & 0x3u;
                // Each shift lowers the exponent by one. For frac 3 the shift is 1, f is 2 and the
                // exponent field is 119, which gives 1.5 · 2^-8 = 3 · 2^-9.
                bits = sign | ((127 - 7 - shift) << 23) | (f << 21);
            }
        } else {
            // Moves the exponent from bias 7 to bias 127 and the fraction to the top of its 23
            // bits: 0x38 has exponent 7 and becomes 127, so 1.0.
            bits = sign | ((exp + 127 - 7) << 23) | (frac << 20);
        }
        t[b] = std::bit_cast<float>(bits);
    }
    return t;
}
constexpr std::array<float, 256> kE4M3 = e4m3_table();

}  // namespace

float f16_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t frac = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        if (frac == 0) {
            bits = sign;
        } else {
            // frac * 2^-24 is exact in single precision (a normal number).
            float mag = static_cast<float>(frac) * 0x1p-24f;
            // The magnitude is never negative, so its sign bit is free to take the half's sign.
            bits = sign | std::bit_cast<uint32_t>(mag);
        }
    } else if (exp == 31) {
        // A zero fraction gives infinity; any other stays nonzero after the shift and so remains
        // NaN.
        bits = sign | 0x7F800000u | (frac << 13);
    } else {
        // 112 is the difference of the biases, 127 - 15: 0x3C00 has exponent 15, becomes 127 and
        // reads as 1.0.
        bits = sign | ((exp + 112) << 23) | (frac << 13);
    }
    return std::bit_cast<float>(bits);
}

void decode_elements(DType t, const uint8_t* src, std::span<float> dst) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (dst.empty()) return;
    switch (t) {
        case DType::F64:
            decode_loop<double>(src, dst, [](double v) { return static_cast<float>(v); });
            break;
        case DType::F32:
            std::memcpy(dst.data(), src, dst.size() * sizeof(float));
            break;
        case DType::F16:
            decode_loop<uint16_t>(src, dst, [](uint16_t v) { return f16_to_f32(v); });
            break;
        case DType::BF16:
            decode_loop<uint16_t>(src, dst, [](uint16_t v) {
                // A BF16 value is the upper half of a single, so the shift is exact: 0x3F80
                // becomes 0x3F800000, which is 1.0.
                return std::bit_cast<float>(static_cast<uint32_t>(v) << 16);
            });
            break;
        case DType::I64:
            // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216. The same holds for
            // I32.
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
            // Any nonzero byte counts as true, not only 1.
            decode_loop<uint8_t>(src, dst, [](uint8_t v) { return v != 0 ? 1.0f : 0.0f; });
            break;
        case DType::F8_E4M3:
            // A byte cannot index past the table's 256 entries.
            decode_loop<uint8_t>(src, dst, [](uint8_t v) { return kE4M3[v]; });
            break;
        // Sign and exponent sit as in a half and the low fraction bits become zero: 0x3C widens to
        // 0x3C00, which is 1.0.
        case DType::F8_E5M2:
            // The upper byte of a half.
            decode_loop<uint8_t>(src, dst, [](uint8_t v) { return f16_to_f32(static_cast<uint16_t>(v << 8)); });
            break;
    }
}

}  // namespace kelvamoor

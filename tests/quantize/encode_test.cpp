/*
 * Fixes the exact bytes the float encoders produce, from single halves and brain floats up to
 * 32-value blocks with their scales. Scalar narrowing is compared with tables and by sending every
 * 16-bit pattern through widening and back. Block quantizers are compared with byte strings
 * assembled from hex, rep and operator+. The chunk test then ties encode_into to the whole-buffer
 * functions picked by whole_encoder, placing each chunk at the offset encoded_size gives. The last
 * test checks the ids, names and block sizes behind those offsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/encode.h"
#include "support/whole_buffer.h"

using namespace kelvamoor;
using namespace ktest;

namespace {

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Exact value of a half pattern, built arithmetically.
float widen_half(uint16_t h) {
    const bool neg = (h & 0x8000) != 0;
    const int e = (h >> 10) & 0x1F;
    const int f = h & 0x3FF;
    if (e == 31) {
        // Shifting by 13 moves the 10 fraction bits to the top of the 23-bit field, so a NaN keeps
        // its payload and a zero fraction stays infinity.
        return from_bits((neg ? 0x80000000u : 0u) | 0x7F800000u | (static_cast<uint32_t>(f) << 13));
    }
    // The implicit one is added as 1024, an integer, so the exponent drops by a further 10: 15 +
    // 10 = 25. For 0x3C00 this is 1024 * 2^-10 = 1.
    const double mag = e == 0 ? std::ldexp(f, -24) : std::ldexp(1024 + f, e - 25);
    return static_cast<float>(neg ? -mag : mag);
}

// "00 80" -> {0x00, 0x80}; spaces are ignored.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    // Digits are paired after the spaces are gone, so grouping in the text has no effect on the
    // bytes. An odd last digit would be dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The left operand is taken by value and extended, so a header can be joined to a fill without
// changing a named vector.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> rep(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

std::vector<float> block_of(std::vector<float> head, float fill = 0.0f) {
    // Pads a short head to one full block of 32; a longer head would be cut to 32.
    head.resize(32, fill);
    return head;
}

std::vector<float> ramp(float start) {
    std::vector<float> v(32);
    for (size_t i = 0; i < 32; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

using Quantizer = std::vector<uint8_t> (*)(std::span<const float>);

// Each type listed here needs a case in whole_encoder, because the chunk test calls the returned
// pointer without a null check.
constexpr GgmlType kAllTypes[] = {GgmlType::F32,  GgmlType::F16,  GgmlType::BF16, GgmlType::Q4_0,
                                  GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0};

Quantizer whole_encoder(GgmlType t) {
    switch (t) {
        case GgmlType::F32: return encode_f32;
        case GgmlType::F16: return encode_f16;
        case GgmlType::BF16: return encode_bf16;
        case GgmlType::Q4_0: return quantize_q4_0;
        case GgmlType::Q4_1: return quantize_q4_1;
        case GgmlType::Q5_0: return quantize_q5_0;
        case GgmlType::Q5_1: return quantize_q5_1;
        case GgmlType::Q8_0: return quantize_q8_0;
        default: return nullptr;
    }
}

}  // namespace

TEST(HalfNarrowing, TruncatesTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Dropped bits never round up: 65519 and 65535 stay at the largest finite half, 65504, and
    // infinity starts at 65536. A NaN turns into the infinity of its sign. Below 2^-14 the result
    // counts whole steps of 2^-24, so 2^-15 gives 512, or 0x0200, and anything under one step
    // leaves a zero with its sign.
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65535.0f, 0x7BFF},
        {65536.0f, 0x7C00},
        {-65536.0f, 0xFC00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {nan, 0x7C00},
        {-nan, 0xFC00},
        {from_bits(0x7F800001), 0x7C00},      // signalling NaN
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // would round up to nearest
        {std::nextafter(2.0f, 0.0f), 0x3FFF},
        {6.1e-5f, 0x03FF},
        {-1e-8f, 0x8000},
        {std::ldexp(1.0f, -14), 0x0400},                       // smallest normal
        {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x03FF},  // largest subnormal
        {std::ldexp(1.0f, -15), 0x0200},
        {std::ldexp(1.0f, -24), 0x0001},                       // smallest subnormal
        {std::ldexp(1.99f, -24), 0x0001},
        {-std::ldexp(1.0f, -24), 0x8001},
        {std::nextafter(std::ldexp(1.0f, -24), 0.0f), 0x0000},
        {std::ldexp(1.0f, -25), 0x0000},
        {std::ldexp(1.0f, -40), 0x0000},
        {from_bits(0x00000001), 0x0000},
        {-std::ldexp(1.0f, -30), 0x8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_f16(c.in), c.out) << std::hex << std::bit_cast<uint32_t>(c.in);
    }
}

TEST(HalfNarrowing, EveryHalfSurvivesWideningExceptNaN) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const bool is_nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
        // Widening is exact, so narrowing has nothing to cut and must return the same pattern.
        // NaNs are the exception, as their fraction is cleared and only the sign and the full
        // exponent remain.
        const uint16_t expected = is_nan ? static_cast<uint16_t>((h & 0x8000) | 0x7C00) : static_cast<uint16_t>(h);
        ASSERT_EQ(f32_to_f16(widen_half(static_cast<uint16_t>(h))), expected) << std::hex << h;
    }
}

TEST(BrainFloat, RoundsToNearestEvenWithWrapAround) {
    // The lower 16 bits decide the rounding, with 0x8000 as the tie. 0x3F818000 has the odd upper
    // half 0x3F81 and moves to 0x3F82. The carry may run into the exponent, which turns the
    // largest finite single into infinity, or out of the top: 0xFFFF plus 1 keeps 16 bits of
    // 0x10000, which is 0.
    struct Case {
        uint32_t in;
        uint16_t out;
    } cases[] = {
        {0x3F800000, 0x3F80},  // 1.0
        {0x3F808000, 0x3F80},  // tie, even stays
        {0x3F818000, 0x3F82},  // tie, odd rounds up
        {0x3F808001, 0x3F81},
        {0x3F807FFF, 0x3F80},
        {0xBF818000, 0xBF82},
        {0x7F7FFFFF, 0x7F80},  // largest finite single becomes infinity
        {0x7F800000, 0x7F80},
        {0xFF800000, 0xFF80},
        {0x7FC00000, 0x7FC0},  // quiet NaN stays NaN
        {0x7F800001, 0x7F80},  // low-payload NaN becomes infinity
        {0xFFFF8000, 0x0000},  // negative NaN wraps to zero
        {0xFFFFFFFF, 0x0000},
        {0x00000001, 0x0000},
        {0x80000000, 0x8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_bf16(from_bits(c.in)), c.out) << std::hex << c.in;
    }
    // Every brain float is reproduced, NaNs included.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        // The lower half is zero here, so no rounding step can alter the pattern.
        ASSERT_EQ(f32_to_bf16(from_bits(h << 16)), h) << std::hex << h;
    }
}

TEST(Encoding, PlainTypesAreLittleEndian) {
    const std::vector<float> v = {1.0f, -2.0f};
    // 1.0 is 0x3F800000 and is stored lowest byte first, as 00 00 80 3F.
    EXPECT_EQ(encode_f32(v), hex("0000803F 000000C0"));
    EXPECT_EQ(encode_f16(v), hex("003C 00C0"));
    EXPECT_EQ(encode_bf16(v), hex("803F 00C0"));
}

TEST(BlockQuantizers, WorkedExamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> zeros(32, 0.0f);
    // This runs from -16 to 15, so -16 has the largest magnitude. For q4_0 that gives d = -16 / -8
    // = 2, the half 0x4000, stored as 00 40. Then -16 gets code 0 and 0 gets code 8. They are
    // values 0 and 16 and share the first byte, 0x80: value i sits in the low nibble and value i +
    // 16 in the high one.
    const std::vector<float> r = ramp(-16.0f);
    // With d = 1 the five-bit codes run from 0 to 31. Codes i and i + 16 have the same low four
    // bits, so both nibbles of a byte match. The fifth bits are kept apart, and 0000FFFF sets them
    // for values 16 to 31.
    const auto ramp_nibbles = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    // Each expected string starts with the scale as a half, followed by the minimum for the _1
    // types and the fifth bits for the q5 types, then the codes. An all-zero block gives the _0
    // nibble types a scale of 0 divided by a negative number, which is -0.0 and is stored as 00
    // 80.
    struct Case {
        const char* what;
        Quantizer quantize;
        std::vector<float> in;
        std::vector<uint8_t> out;
    } cases[] = {
        {"q4_0 zeros", quantize_q4_0, zeros, hex("0080") + rep(0x88, 16)},
        {"q4_1 zeros", quantize_q4_1, zeros, rep(0, 20)},
        {"q5_0 zeros", quantize_q5_0, zeros, hex("0080 FFFFFFFF") + rep(0, 16)},
        {"q5_1 zeros", quantize_q5_1, zeros, rep(0, 24)},
        {"q8_0 zeros", quantize_q8_0, zeros, rep(0, 34)},

        // The largest magnitude lands on code 0; 15 would need 16 and clamps.
        {"q4_0 ramp", quantize_q4_0, r, hex("0040 80 91 91 A2 A2 B3 B3 C4 C4 D5 D5 E6 E6 F7 F7 F8")},
        {"q4_1 ramp", quantize_q4_1, r, hex("2240 00CC 80 80 91 91 A2 A2 B3 B3 C4 C4 D5 D5 E6 E6 F7 F7")},
        {"q5_0 ramp", quantize_q5_0, r, hex("003C 0000FFFF") + ramp_nibbles},
        {"q5_1 ramp", quantize_q5_1, r, hex("003C 00CC 0000FFFF") + ramp_nibbles},
        // -63.5 and 63.5 are exact halves and round away from zero.
        {"q8_0 ramp", quantize_q8_0, r,
         hex("0830 81 89 91 99 A1 A9 B1 B9 C0 C8 D0 D8 E0 E8 F0 F8"
             "   00 08 10 18 20 28 30 38 40 47 4F 57 5F 67 6F 77")},

        // Equal magnitudes: the first one decides the sign of d.
        {"q4_0 tie +-", quantize_q4_0, block_of({3.0f, -3.0f}), hex("00B6 80 8F") + rep(0x88, 14)},
        {"q4_0 tie -+", quantize_q4_0, block_of({-3.0f, 3.0f}), hex("0036 80 8F") + rep(0x88, 14)},

        // The minimum includes zero: m is 0, not 100.
        {"q4_1 100..131", quantize_q4_1, ramp(100.0f),
         hex("5D48 0000 DB DC EC EC EC EC EC EC EC EC ED FD FD FD FD FD")},

        // NaN never wins and gets code 0; an infinite extreme gives id = 0.
        {"q4_0 +inf", quantize_q4_0, block_of({inf, 1.0f}), hex("00FC 80") + rep(0x88, 15)},
        {"q5_0 -inf", quantize_q5_0, block_of({-inf, 1.0f}), hex("007C FEFFFFFF") + rep(0, 16)},
        {"q8_0 +inf", quantize_q8_0, block_of({1.0f, inf}), hex("007C") + rep(0, 32)},
        {"q5_1 +inf", quantize_q5_1, block_of({inf, 1.0f}), hex("007C 0000") + rep(0, 20)},
        {"q4_1 nan", quantize_q4_1, block_of({nan, 15.0f}), hex("003C 0000 00 0F") + rep(0, 14)},
        {"q8_0 nan", quantize_q8_0, block_of({nan, 127.0f, -1.0f}), hex("003C 00 7F FF") + rep(0, 29)},
        {"q4_0 nan", quantize_q4_0, block_of({nan, -8.0f}), hex("003C 80 80") + rep(0x88, 14)},

        // The stored half truncates; the codes use the unrounded d.
        {"q8_0 d 65535", quantize_q8_0, block_of({127.0f * 65535.0f, -127.0f * 65535.0f}), hex("FF7B 7F 81") + rep(0, 30)},
        {"q8_0 d 65536", quantize_q8_0, block_of({127.0f * 65536.0f, 65536.0f}), hex("007C 7F 01") + rep(0, 30)},
        {"q8_0 d 2^-25", quantize_q8_0, block_of({-127.0f * std::ldexp(1.0f, -25), std::ldexp(1.0f, -25)}),
         hex("0000 81 01") + rep(0, 30)},
        {"q4_0 d -1e-9", quantize_q4_0, block_of({8e-9f, -4e-9f}), hex("0080 80 8C") + rep(0x88, 14)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.quantize(c.in), c.out) << c.what;
    }
}

TEST(BlockQuantizers, OnlyWholeBlocksAreEncoded) {
    std::vector<float> v = ramp(-16.0f);
    const Quantizer all[] = {quantize_q4_0, quantize_q4_1, quantize_q5_0, quantize_q5_1, quantize_q8_0};
    for (Quantizer q : all) {
        const auto one_block = q(v);
        // 31 values do not fill a block, so the result must be empty and not a padded block.
        EXPECT_TRUE(q(std::span<const float>(v).first(31)).empty());
        std::vector<float> longer = v;
        longer.push_back(1000.0f);  // would change every scale if it were read
        EXPECT_EQ(q(longer), one_block);
    }
}

// The tensor loop encodes a tensor chunk by chunk; the bytes must match one
// call over the whole buffer, and nothing may be written past the end.
TEST(Encoding, ChunkedEncodeMatchesWholeBuffer) {
    std::mt19937 rng(12345);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 63);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e-40f, -3e38f, 70000.0f, 0.0f, -0.0f};
    // 37 full blocks and 5 values over, 1189 in total. Block types drop the 5, while the plain
    // types encode them.
    const size_t n = 32 * 37 + 5;
    std::vector<float> values(n);
    for (float& v : values) {
        const int k = pick(rng);
        // Indices 0 to 7 select a special value, about one in eight. The others scale a normal
        // value by 8 to 63, so magnitudes differ widely inside a block.
        v = k < 8 ? specials[k] : normal(rng) * static_cast<float>(k);
    }
    // Multiples of 32 keep each chunk start on a block boundary. A start inside a block would
    // shift the grouping, and the bytes would no longer match the single call.
    const size_t chunk_sizes[] = {32, 96, 64, 160, 224};
    constexpr size_t kGuard = 64;

    for (GgmlType t : kAllTypes) {
        SCOPED_TRACE(std::string(ggml_type_name(t)));
        const std::vector<uint8_t> whole = whole_encoder(t)(values);
        const uint64_t size = encoded_size(t, n);
        ASSERT_EQ(whole.size(), size);

        std::vector<uint8_t> chunked(size + kGuard, 0xA5);
        size_t done = 0;
        for (size_t c = 0; done < n; ++c) {
            const size_t len = std::min(chunk_sizes[c % std::size(chunk_sizes)], n - done);
            // The offset counts the bytes of the values already done: for Q4_0, after 32 + 96 =
            // 128 values, it is 4 * 18 = 72. The final chunk has 5 values, for which the block
            // types have no bytes to write.
            encode_into(t, std::span<const float>(values).subspan(done, len),
                        chunked.data() + encoded_size(t, done));
            done += len;
        }
        EXPECT_EQ(std::vector<uint8_t>(chunked.begin(), chunked.begin() + size), whole);
        // The fill bytes behind the output must be intact, which catches an encoder that writes a
        // block for the leftover values.
        EXPECT_EQ(std::vector<uint8_t>(chunked.begin() + size, chunked.end()), rep(0xA5, kGuard));
    }
}

TEST(TypeVocabulary, NamesBlocksAndSizes) {
    struct Case {
        GgmlType t;
        uint32_t id;
        const char* name;
        uint64_t block_values, block_bytes;
    } cases[] = {
        {GgmlType::F32, 0, "F32", 1, 4},     {GgmlType::F16, 1, "F16", 1, 2},
        {GgmlType::Q4_0, 2, "Q4_0", 32, 18}, {GgmlType::Q4_1, 3, "Q4_1", 32, 20},
        {GgmlType::Q5_0, 6, "Q5_0", 32, 22}, {GgmlType::Q5_1, 7, "Q5_1", 32, 24},
        {GgmlType::Q8_0, 8, "Q8_0", 32, 34}, {GgmlType::BF16, 30, "BF16", 1, 2},
        {GgmlType::Q2_K, 10, "Q2_K", 256, 84}, {GgmlType::Q3_K, 11, "Q3_K", 256, 110},
        {GgmlType::Q4_K, 12, "Q4_K", 256, 144}, {GgmlType::Q5_K, 13, "Q5_K", 256, 176},
        {GgmlType::Q6_K, 14, "Q6_K", 256, 210},
    };
    for (const Case& c : cases) {
        // The ids have gaps, such as 3 to 6 and 14 to 30, so each is compared with an explicit
        // number and not with its position.
        EXPECT_EQ(static_cast<uint32_t>(c.t), c.id);
        EXPECT_EQ(ggml_type_name(c.t), c.name);
        EXPECT_EQ(ggml_block_values(c.t), c.block_values) << c.name;
        EXPECT_EQ(ggml_block_bytes(c.t), c.block_bytes) << c.name;
        // Partial blocks are dropped.
        EXPECT_EQ(encoded_size(c.t, 65), 65 / c.block_values * c.block_bytes) << c.name;
        // 600 values hold 18 blocks of 32 or 2 blocks of 256, so Q4_0 takes 324 bytes and Q2_K
        // takes 168.
        EXPECT_EQ(encoded_size(c.t, 600), 600 / c.block_values * c.block_bytes) << c.name;
    }
    // A matrix of 4096 by 4096 makes 524288 blocks of 18 bytes, 9437184 in total.
    EXPECT_EQ(encoded_size(GgmlType::Q4_0, 4096ull * 4096), 4096ull * 4096 / 32 * 18);
}

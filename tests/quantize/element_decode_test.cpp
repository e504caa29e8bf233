/*
 * Checks how stored tensor elements become single-precision floats, and which dtype names are
 * accepted. Values go through three entry points: f16_to_f32 for one half, decode_elements for a
 * run whose length is set by the destination span, and a test helper that decodes a whole buffer
 * and returns its own vector. Expected results are mostly compared as bit patterns. The 16-bit and
 * 8-bit formats are also run through all their patterns against a formula computed in double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quantize/element_decode.h"
#include "support/whole_buffer.h"

using namespace kelvamoor;

namespace {

// Comparing floats directly would treat a NaN as unequal to itself and -0 as equal to +0;
// comparing bits tells both apart.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Lays the values out in the host's byte order, which agrees with the little-endian bytes spelled
// out by hand in other rows only on a little-endian host.
template <typename T>
std::vector<uint8_t> raw(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

// Appends a few bytes that do not fill an element, to show that an incomplete tail is dropped.
std::vector<uint8_t> cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> tail) {
    a.insert(a.end(), tail);
    return a;
}

}  // namespace

TEST(ElementDecode, HalfPatterns) {
    // Pairs of half pattern and expected single pattern. The fraction moves up 13 bits, so NaN
    // 0x7C01 becomes 0x7F802000. The smallest normal has exponent 1 - 15 = -14, stored as 113 in a
    // single, which gives 0x38800000.
    const std::vector<std::pair<uint16_t, uint32_t>> cases = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000},  // signed zeros
        {0x0001, 0x33800000}, {0x8001, 0xB3800000},  // +-2^-24
        {0x03FF, bits(1023.0f * 0x1p-24f)},          // largest subnormal
        {0x0400, 0x38800000},                        // smallest normal 2^-14
        {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},  // 1.0, -2.0
        {0x7BFF, bits(65504.0f)},
        {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},  // infinities
        {0x7C01, 0x7F802000}, {0xFE00, 0xFFC00000},  // NaN payloads kept, quiet bit not forced
    };
    for (auto [h, want] : cases) {
        EXPECT_EQ(bits(f16_to_f32(h)), want) << std::hex << h;
    }
}

TEST(ElementDecode, HalfWideningMatchesDefinitionForEveryPattern) {
    // The counter is wider than 16 bits, as a 16-bit one would wrap to 0 and never reach the
    // limit.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint32_t e = (h >> 10) & 0x1F, f = h & 0x3FF;
        if (e == 31) continue;  // covered by the pattern table
        // With exponent 0 there is no implied leading one, so the value is f * 2^-24; otherwise it
        // is (1 + f/1024) * 2^(e-15), and 0x3C00 with e = 15 gives 1. Each half fits a single
        // exactly, so the later cast does not round.
        double mag = e == 0 ? std::ldexp(static_cast<double>(f), -24)
                            : std::ldexp(1.0 + f / 1024.0, static_cast<int>(e) - 15);
        // The sign is applied to the finished magnitude, so 0x8000 yields -0 and not +0.
        float want = static_cast<float>((h & 0x8000) ? -mag : mag);
        ASSERT_EQ(bits(f16_to_f32(static_cast<uint16_t>(h))), bits(want)) << std::hex << h;
    }
}

TEST(ElementDecode, EveryDtype) {
    struct Case {
        const char* dtype;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> want;  // bit patterns
    };
    const float inf = INFINITY;
    // Narrowing rounds ties to even: 1 + 2^-24 falls back to 1, 1 + 3 * 2^-24 rises to 1 + 2^-22,
    // and 16777219 becomes 16777220. 1e300 overflows to infinity, and a BOOL byte other than 0
    // counts as 1. Seven bytes hold one F32 but no I64, which gives an empty result and not a
    // failure.
    const std::vector<Case> cases = {
        {"F64", raw<double>({1.5, -0.0, 1e300, 1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24}),
         {bits(1.5f), 0x80000000, bits(inf), bits(1.0f), bits(1.0f + 0x1p-22f)}},
        {"F64", cat(raw<double>({2.0}), {1, 2, 3, 4, 5, 6, 7}), {bits(2.0f)}},
        {"F32", cat(raw<uint32_t>({0x7FC00001, 0x3F800000}), {9, 9, 9}), {0x7FC00001, 0x3F800000}},
        {"F32", {1, 2, 3, 4, 5, 6, 7}, {0x04030201}},
        {"F16", {0x00, 0x3C, 0x01, 0x7C, 0xAA}, {0x3F800000, 0x7F802000}},
        {"BF16", {0x80, 0x3F, 0x80, 0xFF, 0x01}, {0x3F800000, 0xFF800000}},
        {"I64", raw<int64_t>({-1, (1ll << 53) + 1, INT64_MIN}),
         {bits(-1.0f), bits(0x1p53f), bits(-0x1p63f)}},
        {"I64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
        {"I32", raw<int32_t>({16777217, 16777219, -2147483647 - 1}),
         {bits(16777216.0f), bits(16777220.0f), bits(-0x1p31f)}},
        {"I16", raw<int16_t>({-32768, 32767, -1}), {bits(-32768.0f), bits(32767.0f), bits(-1.0f)}},
        {"I8", {0xFF, 0x80, 0x7F}, {bits(-1.0f), bits(-128.0f), bits(127.0f)}},
        {"U8", {0xFF, 0x00, 0x80}, {bits(255.0f), 0, bits(128.0f)}},
        {"BOOL", {0x00, 0x01, 0xFF, 0x80}, {0, bits(1.0f), bits(1.0f), bits(1.0f)}},
        {"F32", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dtype) + " of " + std::to_string(c.bytes.size()) + " bytes");
        // One leading byte puts every element off its natural alignment.
        std::vector<uint8_t> buf(c.bytes.size() + 1, 0xEE);
        std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + 1);
        // Skips the filler byte, so decoding starts at an odd offset in the buffer.
        auto got = ktest::decode_tensor_data(c.dtype, std::span<const uint8_t>(buf).subspan(1));
        ASSERT_TRUE(got);
        std::vector<uint32_t> got_bits;
        for (float v : *got) got_bits.push_back(bits(v));
        EXPECT_EQ(got_bits, c.want);
    }
}

TEST(ElementDecode, DtypeNamesAreExact) {
    // Names are matched whole: other letter case or a trailing space is enough to be refused.
    for (const char* dtype : {"U16", "U32", "F8_E4M3", "f32", "Bf16", "BF16 ", ""}) {
        EXPECT_EQ(parse_dtype(dtype), std::nullopt) << dtype;
    }
    // Each listed name must parse without a profile, so the table cannot also hold the 8-bit
    // floats, which are refused there.
    for (const auto& d : kDTypes) {
        EXPECT_EQ(parse_dtype(d.name), d.type) << d.name;
    }
}

TEST(ElementDecode, EightBitFloatsOnlyUnderTheEngineProfile) {
    for (const char* name : {"F8_E4M3", "F8_E5M2"}) {
        EXPECT_EQ(parse_dtype(name), std::nullopt) << name;
        EXPECT_EQ(parse_dtype(name, Profile::Exact), std::nullopt) << name;
        EXPECT_NE(parse_dtype(name, Profile::Engine), std::nullopt) << name;
    }
    EXPECT_EQ(parse_dtype("F8_E4M3", Profile::Engine), DType::F8_E4M3);
    EXPECT_EQ(parse_dtype("F8_E5M2", Profile::Engine), DType::F8_E5M2);
    for (const char* other : {"f8_e4m3", "F8_E4M3FN", "F8_E8M0"}) EXPECT_EQ(parse_dtype(other, Profile::Engine), std::nullopt);
    // The engine profile only adds names; those of the table keep their types.
    for (const auto& d : kDTypes) EXPECT_EQ(parse_dtype(d.name, Profile::Engine), d.type) << d.name;
}

// Every pattern of both 8-bit formats against the formula: sign, exponent
// and fraction, subnormals below the smallest exponent, and E4M3's one NaN
// (no infinities) against E5M2's infinities and NaNs.
TEST(ElementDecode, EightBitFloatsEveryPattern) {
    struct Format {
        DType type;
        int exp_bits, bias;
    } formats[] = {{DType::F8_E4M3, 4, 7}, {DType::F8_E5M2, 5, 15}};
    for (const auto& f : formats) {
        // Seven bits remain after the sign, leaving 3 for the fraction in E4M3 and 2 in E5M2.
        const int frac_bits = 7 - f.exp_bits;
        std::vector<uint8_t> all(256);
        // Each byte equals its index, so got[b] is the decoded form of pattern b.
        for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
        std::vector<float> got(256);
        decode_elements(f.type, all.data(), got);
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(std::to_string(static_cast<int>(f.type)) + " pattern " + std::to_string(b));
            const bool negative = (b & 0x80) != 0;
            const int e = (b >> frac_bits) & ((1 << f.exp_bits) - 1), m = b & ((1 << frac_bits) - 1);
            const int top = (1 << f.exp_bits) - 1;
            // Tested before the NaN and infinity branches, so the sign must survive there as well.
            EXPECT_EQ(std::signbit(got[b]), negative);
            // Only a fraction of 7 is NaN here; the other patterns with the top exponent are
            // ordinary numbers. 0x7E has e = 15 and m = 6, which gives 1.75 * 2^8 = 448.
            if (f.type == DType::F8_E4M3 && e == top && m == 7) {
                EXPECT_TRUE(std::isnan(got[b]));
                continue;
            }
            if (f.type == DType::F8_E5M2 && e == top) {
                if (m == 0) EXPECT_TRUE(std::isinf(got[b]));
                else EXPECT_TRUE(std::isnan(got[b]));
                continue;
            }
            // Subnormals use the exponent of the smallest normal, 1 - bias, less the fraction
            // bits: pattern 0x01 is 2^(1-7-3) = 2^-9 in E4M3 and 2^(1-15-2) = 2^-16 in E5M2.
            const double mag = e == 0 ? std::ldexp(m, 1 - f.bias - frac_bits)
                                      : std::ldexp(1.0 + std::ldexp(m, -frac_bits), e - f.bias);
            EXPECT_EQ(bits(got[b]), bits(static_cast<float>(negative ? -mag : mag)));
        }
    }
    // The extremes: E4M3 reaches 448 and 2^-9, E5M2 57344 and 2^-16.
    const std::vector<uint8_t> e4m3 = {0x7E, 0x01, 0xFE}, e5m2 = {0x7B, 0x01, 0x7C};
    std::vector<float> a(3), b(3);
    decode_elements(DType::F8_E4M3, e4m3.data(), a);
    decode_elements(DType::F8_E5M2, e5m2.data(), b);
    EXPECT_EQ(a, (std::vector<float>{448.0f, 0x1p-9f, -448.0f}));
    EXPECT_EQ(b, (std::vector<float>{57344.0f, 0x1p-16f, INFINITY}));
}

TEST(ElementDecode, ChunkDecodesOnlyItsOwnElements) {
    const auto src = raw<int16_t>({1, 2, 3, 4, 5});
    // The -7 filler does not occur in the source, so a write outside the chunk would show.
    std::vector<float> dst(4, -7.0f);
    // Two bytes skip one I16, so reading starts at the value 2. The destination span, two floats
    // from index 1, alone sets how many elements are read.
    decode_elements(DType::I16, src.data() + 2, std::span<float>(dst).subspan(1, 2));
    EXPECT_EQ(dst, (std::vector<float>{-7.0f, 2.0f, 3.0f, -7.0f}));
}

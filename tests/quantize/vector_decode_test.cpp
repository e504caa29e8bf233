// The decoders of every level against the scalar element decoder: every
// 16-bit pattern, odd lengths, and sources and destinations at any address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quantize/transcode.h"
#include "support/test_util.h"

using namespace kelvamoor;

namespace {

// Bits of n decoded values, so NaN payloads compare exactly.
std::vector<uint32_t> decode_bits(SimdLevel level, DType t, const uint8_t* src, size_t n) {
    // The vector's length is the element count: the decoder gets no separate n, so src must hold n
    // elements of type t.
    std::vector<float> out(n);
    decode_elements_at(level, t, src, out);
    std::vector<uint32_t> bits(n);
    // With n = 0 both data() pointers may be null, which memcpy does not allow even for zero
    // bytes.
    if (n != 0) std::memcpy(bits.data(), out.data(), 4 * n);
    return bits;
}

}  // namespace

TEST(VectorDecoders, EveryHalfPatternMatchesScalar) {
    // Every pattern, once from an even address and once from an odd one.
    std::vector<uint8_t> raw = ktest::every_16bit_pattern();
    // One spare byte in front puts the same patterns at an odd address, since the allocation
    // itself starts at an aligned one.
    std::vector<uint8_t> shifted(raw.size() + 1);
    std::memcpy(shifted.data() + 1, raw.data(), raw.size());

    for (DType t : {DType::F16, DType::BF16}) {
        const auto want = decode_bits(SimdLevel::Scalar, t, raw.data(), 65536);
        for (SimdLevel level : available_simd_levels()) {
            for (const uint8_t* src : {raw.data(), shifted.data() + 1}) {
                const auto got = decode_bits(level, t, src, 65536);
                for (uint32_t h = 0; h < 65536; ++h) {
                    ASSERT_EQ(got[h], want[h]) << simd_level_name(level) << " dtype " << static_cast<int>(t)
                                               << " pattern " << std::hex << h;
                }
            }
        }
    }
}

TEST(VectorDecoders, OddLengthsAndUnalignedBuffers) {
    // The longest read is 160 bytes for each type (80 two-byte or 40 four-byte elements); starting
    // at offset 3 it ends at byte 163 of 168.
    const std::string bytes = ktest::patterned(2 * 80 + 8, 99);
    const std::vector<uint8_t> src(bytes.begin(), bytes.end());
    constexpr float kGuard = 12345.0f;
    // Where the scalar level is listed, the value check compares it with itself, but the guard
    // checks still test its writes.
    for (SimdLevel level : available_simd_levels()) {
        for (DType t : {DType::F16, DType::BF16, DType::F32}) {
            const size_t esz = dtype_size(t);
            for (size_t n = 0; n <= 80 / (esz / 2); ++n) {
                for (size_t src_off = 0; src_off < 4; ++src_off) {
                    const auto want = decode_bits(SimdLevel::Scalar, t, src.data() + src_off, n);
                    // Moves the destination by 0 to 4 floats as n and src_off change, e.g. n = 7
                    // at src_off 2 gives 4, so source and destination alignments vary together.
                    const size_t dst_off = (n + src_off) % 5;
                    // Nine guard floats follow the output, so a stray 8-float store just past the
                    // end lands in them and shows up below.
                    std::vector<float> dst(dst_off + n + 9, kGuard);
                    decode_elements_at(level, t, src.data() + src_off, std::span<float>(dst).subspan(dst_off, n));
                    std::vector<uint32_t> got(n);
                    if (n != 0) std::memcpy(got.data(), dst.data() + dst_off, 4 * n);
                    ASSERT_EQ(got, want) << simd_level_name(level) << " n " << n << " at " << src_off;
                    ASSERT_TRUE(std::all_of(dst.begin(), dst.begin() + dst_off, [](float f) { return f == kGuard; }));
                    ASSERT_TRUE(std::all_of(dst.begin() + dst_off + n, dst.end(), [](float f) { return f == kGuard; }));
                }
            }
        }
    }
}

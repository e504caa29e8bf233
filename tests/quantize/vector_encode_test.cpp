// The vector encoders and transcoders against their scalar twins: every
// single-precision pattern through the half and brain-float encoders, every
// BF16 and F16 pattern through every output type, randomised and
// adversarial blocks through the quantizers, odd lengths, unaligned buffers,
// and whole conversions with the vector code switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/encode.h"
#include "quantize/transcode.h"
#include "quantize/element_decode.h"
#include "support/test_util.h"
#include "support/whole_buffer.h"

using namespace kelvamoor;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::vector<SimdLevel> vector_levels() {
    std::vector<SimdLevel> out;
    for (SimdLevel l : available_simd_levels()) {
        if (l != SimdLevel::Scalar) out.push_back(l);
    }
    return out;
}

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

constexpr GgmlType kBlockTypes[] = {GgmlType::Q4_0, GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1,
                                    GgmlType::Q8_0};
constexpr GgmlType kSuperTypes[] = {GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K,
                                    GgmlType::Q6_K};
constexpr GgmlType kAllTypes[] = {GgmlType::F32,  GgmlType::F16,  GgmlType::BF16, GgmlType::Q4_0,
                                  GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0,
                                  GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K,
                                  GgmlType::Q6_K};

std::vector<uint8_t> encode_at(SimdLevel level, GgmlType t, std::span<const float> values) {
    std::vector<uint8_t> out(encoded_size(t, values.size()));
    encode_into_at(level, t, values, out.data());
    return out;
}

// The bytes of a checkpoint of type d holding the values (rounded by the
// scalar encoders for the 2-byte types).
std::vector<uint8_t> checkpoint_bytes(DType d, std::span<const float> values) {
    switch (d) {
        case DType::BF16: return encode_at(SimdLevel::Scalar, GgmlType::BF16, values);
        case DType::F16: return encode_at(SimdLevel::Scalar, GgmlType::F16, values);
        default: return encode_at(SimdLevel::Scalar, GgmlType::F32, values);
    }
}

std::vector<uint8_t> transcode_bytes(SimdLevel level, DType d, GgmlType t, const std::vector<uint8_t>& src) {
    const size_t n = src.size() / dtype_size(d);
    std::vector<uint8_t> out(encoded_size(t, n));
    transcode_at(level, d, t, src.data(), n, out.data());
    return out;
}

// Names the first block (or element) where got and want differ, with the
// source bytes it came from.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, GgmlType t,
                             const std::vector<uint8_t>& src, size_t src_bytes_per_value) {
    const size_t unit = ggml_block_bytes(t);
    size_t k = 0;
    while (k * unit < got.size() && std::memcmp(got.data() + k * unit, want.data() + k * unit, unit) == 0) ++k;
    const size_t values = ggml_block_values(t);
    std::string bytes;
    const size_t unit_bytes = values * src_bytes_per_value;
    for (size_t i = k * unit_bytes; i < (k + 1) * unit_bytes && i < src.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", src[i]);
        bytes += b;
        if (i % src_bytes_per_value == src_bytes_per_value - 1) bytes += ' ';
    }
    return "unit " + std::to_string(k) + " differs; source " + bytes;
}

constexpr DType kSources[] = {DType::F32, DType::BF16, DType::F16};

// Every 16-bit pattern shuffled into blocks, so NaNs and infinities meet
// ordinary values.
std::vector<uint8_t> shuffled_16bit_patterns() {
    const std::vector<uint8_t> in_order = ktest::every_16bit_pattern();
    std::vector<uint8_t> out(in_order.size());
    for (uint32_t h = 0; h < 65536; ++h) {
        const uint32_t to = (h * 40503u) & 0xFFFF;
        out[2 * to] = in_order[2 * h];
        out[2 * to + 1] = in_order[2 * h + 1];
    }
    return out;
}

// The blocks of one type at one level, from single-precision values and
// from F32, BF16 and F16 checkpoint bytes, against the scalar code.
void expect_blocks_match(SimdLevel level, GgmlType t, const std::vector<float>& values, const std::string& what) {
    const std::string where = std::string(simd_level_name(level)) + " " + std::string(ggml_type_name(t)) + " " + what;
    const auto want = encode_at(SimdLevel::Scalar, t, values);
    const auto got = encode_at(level, t, values);
    ASSERT_EQ(got.size(), want.size());
    if (got != want) {
        ADD_FAILURE() << where << ": " << first_difference(got, want, t, checkpoint_bytes(DType::F32, values), 4);
    }
    for (DType d : kSources) {
        const auto src = checkpoint_bytes(d, values);
        const auto ref = transcode_bytes(SimdLevel::Scalar, d, t, src);
        const auto fused = transcode_bytes(level, d, t, src);
        if (fused != ref) {
            ADD_FAILURE() << where << " from dtype " << static_cast<int>(d) << ": "
                          << first_difference(fused, ref, t, src, dtype_size(d));
        }
    }
}

struct Distribution {
    const char* name;
    float (*draw)(std::mt19937&);
};

// Values of many kinds, from ordinary weights to every bit pattern.
const Distribution kDistributions[] = {
    {"normal", [](std::mt19937& r) { return std::normal_distribution<float>(0.0f, 1.0f)(r); }},
    {"normal 1e-3", [](std::mt19937& r) { return std::normal_distribution<float>(0.0f, 1e-3f)(r); }},
    {"positive", [](std::mt19937& r) { return std::uniform_real_distribution<float>(100.0f, 131.0f)(r); }},
    {"negative", [](std::mt19937& r) { return std::uniform_real_distribution<float>(-5.0f, -1.0f)(r); }},
    // Multiples of 1/2 with the extremes on code boundaries: exact .5 products.
    {"halves", [](std::mt19937& r) { return std::uniform_int_distribution<int>(-254, 254)(r) * 0.5f; }},
    {"small integers",
     [](std::mt19937& r) { return static_cast<float>(std::uniform_int_distribution<int>(-16, 16)(r)); }},
    {"any pattern", [](std::mt19937& r) { return from_bits(static_cast<uint32_t>(r())); }},
    {"subnormal", [](std::mt19937& r) { return from_bits(static_cast<uint32_t>(r()) & 0x807FFFFFu); }},
    {"tiny normal",
     [](std::mt19937& r) { return from_bits((static_cast<uint32_t>(r()) & 0x81FFFFFFu) | 0x00800000u); }},
    {"huge", [](std::mt19937& r) { return from_bits((static_cast<uint32_t>(r()) & 0x80FFFFFFu) | 0x7E000000u); }},
};

}  // namespace

// All 2^32 single-precision patterns, in slices of 2^20 shared among the
// cores, through the vector and scalar half and brain-float encoders.
TEST(ExhaustiveF32Patterns, HalfAndBrainFloatEncodersMatchScalar) {
    if (kSanitized) GTEST_SKIP() << "too slow under the address sanitizer";
    const auto levels = vector_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this processor";
    constexpr uint32_t kSliceBits = 20;
    constexpr size_t kSlice = size_t{1} << kSliceBits;
    constexpr uint32_t kSlices = uint32_t{1} << (32 - kSliceBits);
    std::atomic<uint32_t> next{0};
    std::mutex mu;
    std::string first_failure;

    auto worker = [&] {
        std::vector<float> in(kSlice);
        std::vector<uint8_t> want(2 * kSlice), got(2 * kSlice);
        for (uint32_t slice; (slice = next.fetch_add(1)) < kSlices;) {
            const uint32_t base = slice << kSliceBits;
            for (size_t i = 0; i < kSlice; ++i) in[i] = from_bits(base + static_cast<uint32_t>(i));
            for (GgmlType t : {GgmlType::F16, GgmlType::BF16}) {
                level_kernels(SimdLevel::Scalar).encoder(t)(in.data(), kSlice, want.data());
                for (SimdLevel level : levels) {
                    level_kernels(level).encoder(t)(in.data(), kSlice, got.data());
                    if (got == want) continue;
                    size_t i = 0;
                    while (std::memcmp(got.data() + 2 * i, want.data() + 2 * i, 2) == 0) ++i;
                    std::lock_guard lock(mu);
                    first_failure = std::string(simd_level_name(level)) + " " + std::string(ggml_type_name(t)) +
                                    " differs at pattern " + hex32(base + static_cast<uint32_t>(i));
                    next = kSlices;
                    return;
                }
            }
        }
    };
    const unsigned n_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n_threads; ++i) threads.emplace_back(worker);
    for (auto& th : threads) th.join();
    EXPECT_EQ(first_failure, "");
}

// Blocks drawn from several distributions, many seeds, every quantizer at
// every level this processor runs.
TEST(VectorQuantizers, RandomBlocksMatchScalar) {
    const auto levels = vector_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this processor";
    constexpr size_t kBlocks = 256;
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              from_bits(0x7F800001), from_bits(0xFFA00000), inf, -inf, 0.0f, -0.0f,
                              from_bits(1), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    std::vector<float> values(32 * kBlocks);
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        for (const Distribution& dist : kDistributions) {
            for (float& v : values) v = dist.draw(rng);
            // Every fourth seed sprinkles special values over the blocks.
            if (seed % 4 == 0) {
                for (size_t i = 0; i < values.size(); i += 1 + rng() % 37) {
                    values[i] = specials[rng() % std::size(specials)];
                }
            }
            for (SimdLevel level : levels) {
                for (GgmlType t : kBlockTypes) {
                    expect_blocks_match(level, t, values, std::string(dist.name) + " seed " + std::to_string(seed));
                }
            }
        }
    }
}

// Hand-made blocks aimed at each rule: ties of magnitude in every pair of
// positions and both sign orders, NaNs and infinities at every position,
// zeros of both signs, blocks whose scale's reciprocal overflows, exact
// halves and values at the clamp limits.
TEST(VectorQuantizers, AdversarialBlocksMatchScalar) {
    const auto levels = vector_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this processor";
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values;
    auto add = [&](std::vector<float> block) {
        block.resize(32, 0.0f);
        values.insert(values.end(), block.begin(), block.end());
    };
    auto ramp = [](float start, float step) {
        std::vector<float> b(32);
        for (size_t i = 0; i < 32; ++i) b[i] = start + step * static_cast<float>(i);
        return b;
    };

    for (size_t i = 0; i < 32; ++i) {
        for (size_t j = i + 1; j < 32; ++j) {
            for (float sign : {1.0f, -1.0f}) {
                std::vector<float> b = ramp(-0.5f, 1.0f / 32.0f);
                b[i] = 3.0f * sign;
                b[j] = -3.0f * sign;
                add(b);
                b[j] = 3.0f * sign;  // equal values, not just equal magnitudes
                add(b);
            }
        }
    }
    const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          from_bits(0x7F800001), from_bits(0xFF800001), from_bits(0x7FBFFFFF), from_bits(0xFFFFFFFF)};
    for (size_t i = 0; i < 32; ++i) {
        for (float special : {nans[0], nans[1], nans[2], nans[3], nans[4], nans[5], inf, -inf}) {
            std::vector<float> b = ramp(-1.0f, 0.0625f);
            b[i] = special;
            add(b);
            add(std::vector<float>(32, special));
            b.assign(32, 0.0f);
            b[i] = special;
            add(b);
        }
    }
    add(std::vector<float>(32, 0.0f));
    add(std::vector<float>(32, -0.0f));
    add({-0.0f, 0.0f, -0.0f, 0.0f});
    // Scales whose reciprocal overflows, or that round as subnormals.
    for (uint32_t m : {1u, 2u, 3u, 5u, 7u, 8u, 12u, 15u, 16u, 31u, 127u, 1000u, 0x7FFFFFu}) {
        add({from_bits(m), -from_bits(m), from_bits(m / 2), from_bits(1)});
        add(ramp(from_bits(m), from_bits(1)));
        add({from_bits(0x80000000u | m), 1e-45f});
    }
    for (float tiny : {1e-38f, 5e-39f, 1e-40f, 3e-36f, std::ldexp(1.0f, -126), std::ldexp(1.0f, -127)}) {
        add(ramp(-tiny, tiny / 16.0f));
        add({tiny, -tiny / 3.0f, tiny / 7.0f});
    }
    // Exact halves: scales of exactly 1 and 2 put codes on .5 boundaries.
    add(ramp(-16.0f, 1.0f));
    add(ramp(-15.5f, 1.0f));
    add(ramp(-127.0f, 8.0f));
    add(ramp(-63.5f, 4.0f));
    add({127.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 126.5f, -126.5f});
    add({-8.0f, 0.5f, -0.5f, 7.5f, -7.5f, 3.5f});
    add({-16.0f, 0.5f, -0.5f, 15.5f, -15.5f});
    add({15.0f, 0.5f, 1.5f, 14.5f});
    add({31.0f, 0.5f, 1.5f, 30.5f});
    // Clamp limits and the largest magnitudes.
    const float big = std::numeric_limits<float>::max();
    add({big, -big});
    add({big, big / 2, -big / 3});
    add({-big, 1.0f});
    add({65504.0f * 127.0f, -65536.0f * 127.0f});
    add({65504.0f * 15.0f, 65520.0f * 15.0f});
    add({-65536.0f * 8.0f, 65535.0f * 8.0f});
    add({std::nextafter(8.0f, 0.0f), 8.0f, -8.0f});
    add(ramp(-big, big / 16.0f));

    for (SimdLevel level : levels) {
        for (GgmlType t : kBlockTypes) expect_blocks_match(level, t, values, "adversarial");
        for (GgmlType t : kSuperTypes) expect_blocks_match(level, t, values, "adversarial");
    }
}

// Super-blocks drawn from the same distributions, and whole super-blocks
// aimed at the encoders' arithmetic: all zero, constant, one outlier,
// magnitudes at both ends of the single range, groups that are flat next to
// groups that are not, exact code boundaries, NaNs and infinities.
TEST(VectorQuantizers, SuperBlocksMatchScalar) {
    const auto levels = vector_levels();
    if (levels.empty()) GTEST_SKIP() << "no vector level on this processor";
    constexpr size_t kSuper = 256;
    std::vector<float> values(kSuper * 6);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        for (const Distribution& dist : kDistributions) {
            for (float& v : values) v = dist.draw(rng);
            if (seed % 3 == 0) {
                const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(), 0.0f, -0.0f};
                for (size_t i = 0; i < values.size(); i += 1 + rng() % 97) values[i] = specials[rng() % 5];
            }
            for (SimdLevel level : levels) {
                for (GgmlType t : kSuperTypes) {
                    expect_blocks_match(level, t, values, std::string(dist.name) + " seed " + std::to_string(seed));
                }
            }
        }
    }

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    std::vector<float> blocks;
    auto add = [&](auto value) {
        for (size_t e = 0; e < kSuper; ++e) blocks.push_back(value(e));
    };
    add([](size_t) { return 0.0f; });
    add([](size_t e) { return e % 2 ? 0.0f : -0.0f; });
    for (float c : {1.0f, -1.0f, 0.75f, -3.0f, 1e-20f, 3e30f, big, -big}) add([c](size_t) { return c; });
    for (size_t at : {size_t{0}, size_t{17}, size_t{128}, size_t{255}}) {
        for (float outlier : {50.0f, -50.0f, 1e20f, big}) {
            add([&](size_t e) { return e == at ? outlier : 0.001f * static_cast<float>(e % 7); });
        }
    }
    // Each group flat, or only some of them.
    add([](size_t e) { return static_cast<float>(e / 16); });
    add([](size_t e) { return static_cast<float>(e / 32) - 4.0f; });
    add([](size_t e) { return (e / 16) % 2 ? 0.0f : static_cast<float>(e % 5); });
    add([](size_t e) { return (e / 32) % 2 ? -2.0f : static_cast<float>(e % 3); });
    // Ramps and halves on code boundaries, mixed signs.
    add([](size_t e) { return static_cast<float>(e) - 128.0f; });
    add([](size_t e) { return static_cast<float>(e % 16) * 0.5f; });
    add([](size_t e) { return static_cast<float>(e % 8) - 4.0f; });
    add([](size_t e) { return static_cast<float>(e % 64) - 32.0f; });
    add([](size_t e) { return (e % 2 ? 1.0f : -1.0f) * static_cast<float>(e % 13); });
    // Magnitudes whose scales are subnormal halves, or overflow them.
    for (float m : {1e-5f, 6e-8f, 1e-38f, 1e-45f, 1e5f, 1e8f, 1e12f}) {
        add([m](size_t e) { return m * (static_cast<float>(e % 11) - 5.0f); });
    }
    add([](size_t e) { return from_bits(static_cast<uint32_t>(e)); });
    // Non-finite values among ordinary ones, and alone.
    for (float special : {nan, -nan, inf, -inf}) {
        add([&](size_t e) { return e % 37 == 3 ? special : static_cast<float>(e % 10) * 0.1f; });
        add([&](size_t) { return special; });
    }
    add([&](size_t e) { return e % 3 == 0 ? nan : e % 3 == 1 ? inf : -inf; });
    for (SimdLevel level : levels) {
        for (GgmlType t : kSuperTypes) expect_blocks_match(level, t, blocks, "adversarial super-blocks");
    }
}

// Every BF16 and F16 pattern, in order and shuffled into blocks (so NaNs and
// infinities meet ordinary values), through every output type.
TEST(VectorTranscoders, EveryHalfPatternMatchesScalar) {
    const std::vector<uint8_t> in_order = ktest::every_16bit_pattern();
    const std::vector<uint8_t> shuffled = shuffled_16bit_patterns();
    for (SimdLevel level : vector_levels()) {
        for (DType d : {DType::BF16, DType::F16}) {
            for (GgmlType t : kAllTypes) {
                for (const auto* src : {&in_order, &shuffled}) {
                    const auto want = transcode_bytes(SimdLevel::Scalar, d, t, *src);
                    const auto got = transcode_bytes(level, d, t, *src);
                    if (got != want) {
                        ADD_FAILURE() << simd_level_name(level) << " dtype " << static_cast<int>(d) << " to "
                                      << ggml_type_name(t) << ": " << first_difference(got, want, t, *src, 2);
                    }
                }
            }
        }
    }
}

TEST(VectorTranscoders, EveryEightBitFloatPatternMatchesScalar) {
    // Every pattern in order, then shuffled, eight times over: super-blocks
    // full of both formats' NaNs, infinities and subnormals.
    std::vector<uint8_t> src;
    for (uint32_t round = 0; round < 8; ++round) {
        for (uint32_t b = 0; b < 256; ++b) src.push_back(static_cast<uint8_t>(round == 0 ? b : (b * 167 + round) & 0xFF));
    }
    for (SimdLevel level : vector_levels()) {
        for (DType d : {DType::F8_E4M3, DType::F8_E5M2}) {
            for (GgmlType t : kAllTypes) {
                const auto want = transcode_bytes(SimdLevel::Scalar, d, t, src);
                const auto got = transcode_bytes(level, d, t, src);
                if (got != want) {
                    ADD_FAILURE() << simd_level_name(level) << " dtype " << static_cast<int>(d) << " to "
                                  << ggml_type_name(t) << ": " << first_difference(got, want, t, src, 1);
                }
            }
        }
    }
}

// Lengths that are not a multiple of any vector width, buffers at every
// alignment, and chunked calls: the bytes equal the scalar code over the
// whole buffer (itself checked against decoding and encoding the whole
// tensor), and nothing is written outside the output.
TEST(VectorEncoders, OddLengthsUnalignedBuffersAndChunks) {
    std::mt19937 rng(7);
    std::vector<float> pool(64 + 256 * 4 + 31);
    for (float& v : pool) v = std::normal_distribution<float>(0.0f, 3.0f)(rng);
    pool[5] = std::numeric_limits<float>::quiet_NaN();
    pool[40] = -std::numeric_limits<float>::infinity();
    pool[77] = 70000.0f;
    constexpr size_t kGuard = 40;
    constexpr uint8_t kFill = 0xA5;
    auto untouched = [](auto first, auto last) {
        return std::all_of(first, last, [](uint8_t b) { return b == kFill; });
    };

    for (DType d : kSources) {
        // The scalar transcoder is the decoder followed by the encoder.
        const auto src = checkpoint_bytes(d, pool);
        auto decoded = ktest::decode_tensor_data(kDTypes[static_cast<size_t>(d)].name, src);
        ASSERT_TRUE(decoded.has_value());
        for (GgmlType t : kAllTypes) {
            EXPECT_EQ(transcode_bytes(SimdLevel::Scalar, d, t, src), encode_at(SimdLevel::Scalar, t, *decoded));
        }
    }

    for (SimdLevel level : available_simd_levels()) {
        for (GgmlType t : kAllTypes) {
            SCOPED_TRACE(std::string(simd_level_name(level)) + " " + std::string(ggml_type_name(t)));
            // Up to 9 blocks of 32 and 4 super-blocks, and the values after.
            const size_t step = ggml_block_values(t) == 1 ? 1 : ggml_block_values(t) == 32 ? 7 : 61;
            const size_t longest = ggml_block_values(t) == 256 ? 256 * 4 + 31 : 32 * 9 + 31;
            for (size_t n = 0; n <= longest; n += step) {
                const size_t out_off = n % 3;
                for (size_t in_off = 0; in_off < 16; in_off += (n % 5 == 0 ? 1 : 5)) {
                    const std::span<const float> values(pool.data() + in_off, n);
                    const auto want = encode_at(SimdLevel::Scalar, t, values);
                    std::vector<uint8_t> buf(out_off + want.size() + kGuard, kFill);
                    encode_into_at(level, t, values, buf.data() + out_off);
                    ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + out_off))
                        << "n " << n << " at " << in_off;
                    ASSERT_TRUE(untouched(buf.begin() + out_off + want.size(), buf.end()));
                    ASSERT_TRUE(untouched(buf.begin(), buf.begin() + out_off));
                }
                // Checkpoint bytes at any byte address.
                for (DType d : kSources) {
                    const auto whole = checkpoint_bytes(d, pool);
                    const size_t esz = dtype_size(d);
                    for (size_t byte_off : {size_t{0}, size_t{1}, size_t{3}, esz * 5}) {
                        std::vector<uint8_t> src(whole.begin() + static_cast<std::ptrdiff_t>(byte_off),
                                                 whole.begin() + static_cast<std::ptrdiff_t>(byte_off + n * esz));
                        const auto want = transcode_bytes(SimdLevel::Scalar, d, t, src);
                        std::vector<uint8_t> buf(out_off + want.size() + kGuard, kFill);
                        transcode_at(level, d, t, whole.data() + byte_off, n, buf.data() + out_off);
                        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + out_off))
                            << "dtype " << static_cast<int>(d) << " n " << n << " at byte " << byte_off;
                        ASSERT_TRUE(untouched(buf.begin() + out_off + want.size(), buf.end()));
                        ASSERT_TRUE(untouched(buf.begin(), buf.begin() + out_off));
                    }
                }
            }
            // Chunks of 1, 3 and 5 blocks (32 values at least), the last
            // one shorter.
            const std::span<const float> all(pool.data() + 3, pool.size() - 3);
            const size_t unit = std::max<size_t>(32, ggml_block_values(t));
            std::vector<uint8_t> chunked(encoded_size(t, all.size()));
            for (size_t done = 0, c = 0; done < all.size(); ++c) {
                const size_t len = std::min<size_t>(unit * (1 + 2 * (c % 3)), all.size() - done);
                encode_into_at(level, t, all.subspan(done, len), chunked.data() + encoded_size(t, done));
                done += len;
            }
            EXPECT_EQ(chunked, encode_at(SimdLevel::Scalar, t, all));
        }
    }
}

// A level that cannot run here falls back to the scalar kernels.
TEST(VectorEncoders, LevelsThatCannotRunHereUseTheScalarKernels) {
    for (SimdLevel l : {SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Neon}) {
        if (!simd_level_available(l)) {
            EXPECT_EQ(&level_kernels(l), &level_kernels(SimdLevel::Scalar)) << simd_level_name(l);
        }
    }
}

// A whole conversion of every element pattern that matters, with the vector
// code and with KELVAMOOR_SIMD=scalar, gives the same file for every type.
TEST(VectorEncoders, ScalarSwitchGivesTheSameFile) {
    ktest::TempDir dir;
    const std::vector<uint8_t> halves = ktest::every_16bit_pattern();
    const std::vector<uint8_t> shuffled = shuffled_16bit_patterns();
    std::mt19937 rng(3);
    std::vector<float> normal(64 * 96);
    for (float& v : normal) v = std::normal_distribution<float>(0.0f, 0.02f)(rng);
    const std::string m = dir / "m";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json",
                      "{\"architectures\":[\"Qwen3ForCausalLM\"],\"num_hidden_layers\":1,\"hidden_size\":64,"
                      "\"num_attention_heads\":4,\"num_key_value_heads\":2}");
    ktest::write_safetensors(m + "/model.safetensors",
                             {{"model.embed_tokens.weight", "BF16", {2048, 32}, halves},
                              {"model.layers.0.mlp.up_proj.weight", "F16", {2048, 32}, halves},
                              {"model.layers.0.mlp.down_proj.weight", "F16", {1024, 64}, shuffled},
                              {"model.layers.0.mlp.gate_proj.weight", "BF16", {512, 128}, shuffled},
                              {"model.layers.0.self_attn.q_proj.weight", "F32", {64, 96}, ktest::f32_bytes(normal)},
                              {"model.layers.0.self_attn.k_proj.weight", "F16", {3, 7},
                               std::vector<uint8_t>(halves.begin(), halves.begin() + 42)}});
    for (const char* type : {"f32", "f16", "bf16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"}) {
        SCOPED_TRACE(type);
        const std::string fast = dir / (std::string(type) + "-vector.gguf");
        const std::string slow = dir / (std::string(type) + "-scalar.gguf");
        auto r = ktest::run_kelvamoor({m, fast, type});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = ktest::run_kelvamoor({m, slow, type}, {"KELVAMOOR_SIMD=scalar"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(ktest::read_file(fast) == ktest::read_file(slow));
    }
}

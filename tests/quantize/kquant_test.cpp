// The super-block types: the decoder against reference vectors, the packers
// against the decoder, and the encoder's round trip on ordinary and
// adversarial blocks (loose bounds that a broken encoder breaks, and never
// worse than the plain reference encoder).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quantize/element_decode.h"
#include "quantize/kquant_format.h"
#include "support/encode.h"
#include "support/plain_kquant.h"

using namespace kelvamoor;

namespace {

constexpr GgmlType kSuperTypes[] = {GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};

// Integer division ignores a partial block at the end, so the decoder is called just for blocks
// whose bytes are all present.
std::vector<float> decode_all(GgmlType t, const std::vector<uint8_t>& bytes) {
    const size_t blocks = bytes.size() / ggml_block_bytes(t);
    std::vector<float> out(blocks * kSuperBlockValues);
    for (size_t b = 0; b < blocks; ++b) {
        decode_superblock(t, bytes.data() + b * ggml_block_bytes(t), out.data() + b * kSuperBlockValues);
    }
    return out;
}

std::vector<uint8_t> encode(GgmlType t, const std::vector<float>& values) {
    // The encoder gets a bare pointer and cannot see the capacity, so the buffer must have its
    // full encoded size before the call. With less than one super-block it is empty.
    std::vector<uint8_t> out(encoded_size(t, values.size()));
    ktest::encode_into(t, values, out.data());
    return out;
}

std::vector<uint8_t> encode_plain(GgmlType t, const std::vector<float>& values) {
    std::vector<uint8_t> out(encoded_size(t, values.size()));
    // The division rounds down, so a partial super-block is left out here just as encoded_size
    // leaves it out of the buffer.
    ktest::plain_superblocks(t, values.data(), values.size() / kSuperBlockValues, out.data());
    return out;
}

// sqrt(sum of squared errors / sum of squares), in double.
double relative_rms(const std::vector<float>& want, const std::vector<float>& got) {
    // A reference of all zeros would divide by zero, so callers must pass at least one nonzero
    // value. The two vectors must also match in length, as the loop runs over want.
    double err = 0, sum = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // Widening before the subtraction keeps small errors from being lost to float rounding.
        const double d = static_cast<double>(got[i]) - want[i];
        err += d * d;
        sum += static_cast<double>(want[i]) * want[i];
    }
    return std::sqrt(err / sum);
}

std::vector<float> normal_values(size_t n, float sigma, unsigned seed) {
    // A fixed seed makes repeated runs see the same weights, so a failed bound can be reproduced.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
}

}  // namespace

// Every block of the reference file decodes to its values bit for bit.
TEST(SuperBlockFormats, DecodeReferenceVectors) {
    std::ifstream in(std::string(KELVAMOOR_SOURCE_DIR) + "/tests/quantize/data/superblock-vectors.json");
    ASSERT_TRUE(in) << "reference vectors missing";
    const auto doc = nlohmann::json::parse(in);
    size_t checked = 0;
    for (GgmlType t : kSuperTypes) {
        const std::string name(ggml_type_name(t));
        SCOPED_TRACE(name);
        const auto& entry = doc.at("types").at(name);
        EXPECT_EQ(entry.at("ggml_type").get<uint32_t>(), static_cast<uint32_t>(t));
        EXPECT_EQ(entry.at("bytes_per_block").get<uint64_t>(), ggml_block_bytes(t));
        for (const auto& block : entry.at("blocks")) {
            const std::string hex = block.at("hex").get<std::string>();
            // The length is settled before decoding because decode_superblock takes only a
            // pointer. Two digits make a byte, so a Q2_K block of 84 bytes needs 168 digits.
            ASSERT_EQ(hex.size(), 2 * ggml_block_bytes(t));
            std::vector<uint8_t> bytes(hex.size() / 2);
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            }
            float got[kSuperBlockValues];
            decode_superblock(t, bytes.data(), got);
            const auto& want = block.at("values");
            ASSERT_EQ(want.size(), kSuperBlockValues);
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                // Comparing bits also tells -0.0 from 0.0, which a float comparison would accept
                // as equal.
                ASSERT_EQ(std::bit_cast<uint32_t>(got[e]), std::bit_cast<uint32_t>(want[e].get<float>()))
                    << "block " << checked << " value " << e;
            }
            ++checked;
        }
    }
    // The counter runs across all five types. Without this total, a file with empty block lists
    // would pass without comparing a value.
    EXPECT_EQ(checked, 20u);
}

// Fields packed into a block decode to (d * scale) * code - dmin * min for
// every value: random fields, and every field at the ends of its range.
TEST(SuperBlockFormats, PackedFieldsDecodeToTheirValues) {
    std::mt19937 rng(11);
    for (GgmlType t : kSuperTypes) {
        const SuperBlockFormat& f = superblock_format(t);
        SCOPED_TRACE(std::string(ggml_type_name(t)));
        for (int round = 0; round < 200; ++round) {
            SuperBlockFields fields;
            // Round 0 puts every picked field at its low end and round 1 at its high end; the
            // other 198 rounds draw at random within the same limits.
            auto pick = [&](int lo, int hi) {
                if (round == 0) return lo;
                if (round == 1) return hi;
                return std::uniform_int_distribution<int>(lo, hi)(rng);
            };
            // The conditional binds more loosely than the bitwise or, so the random sign applies
            // from round 2 on. The first two rounds use exactly 1.0. The limit 0x7BFF is the
            // largest finite half, which keeps infinities and NaNs out of the expected values.
            fields.d = static_cast<uint16_t>(round < 2 ? 0x3C00 : pick(0, 0x7BFF) | (rng() & 0x8000));
            // Unlike d, this scale gets no sign bit. The first two rounds use 0x3800, which is
            // 0.5, and types without a minimum store 0.
            fields.dmin = f.has_min ? static_cast<uint16_t>(round < 2 ? 0x3800 : pick(0, 0x7BFF)) : 0;
            for (size_t g = 0; g < f.groups; ++g) {
                fields.scale[g] = static_cast<int16_t>(pick(f.scale_min, f.scale_max));
                fields.min[g] = static_cast<int16_t>(f.has_min ? pick(0, f.scale_max) : 0);
            }
            // Codes are held as unsigned offsets from code_min, so the range starts at 0 even when
            // the decoded codes can be negative.
            for (auto& c : fields.code) c = static_cast<uint8_t>(pick(0, f.code_max - f.code_min));
            // One byte more than the block needs, so that a write just past the end shows up as a
            // changed 0xA5.
            std::vector<uint8_t> block(ggml_block_bytes(t) + 1, 0xA5);
            pack_superblock(t, fields, block.data());
            ASSERT_EQ(block.back(), 0xA5) << "written past the block";
            float got[kSuperBlockValues];
            decode_superblock(t, block.data(), got);
            const float d = f16_to_f32(fields.d), dmin = f16_to_f32(fields.dmin);
            for (size_t e = 0; e < kSuperBlockValues; ++e) {
                // Values are grouped in order, so value e uses the scale and minimum of group e /
                // group_values.
                const size_t g = e / f.group_values;
                const float code = static_cast<float>(fields.code[e] + f.code_min);
                // The product is formed in the order the format defines, scale first and code
                // second. Float rounding can depend on that order, and the check below allows no
                // difference in the last bit.
                float want = (d * static_cast<float>(fields.scale[g])) * code;
                if (f.has_min) want = want - dmin * static_cast<float>(fields.min[g]);
                ASSERT_EQ(std::bit_cast<uint32_t>(got[e]), std::bit_cast<uint32_t>(want)) << "value " << e;
            }
        }
    }
}

// On normal weights of several magnitudes the error stays within a loose
// bound per type and below the plain encoder's.
TEST(SuperBlockEncoders, RoundTripErrorOnNormalWeights) {
    struct Case {
        GgmlType t;
        double bound;  // about 1.5 times what the encoder reaches
    } cases[] = {{GgmlType::Q2_K, 0.40}, {GgmlType::Q3_K, 0.22}, {GgmlType::Q4_K, 0.11},
                 {GgmlType::Q5_K, 0.055}, {GgmlType::Q6_K, 0.027}};
    for (float sigma : {1.0f, 0.02f, 3e-4f}) {
        // The error is taken over 64 super-blocks together, so one unlucky block does not decide
        // the result.
        const std::vector<float> x = normal_values(64 * kSuperBlockValues, sigma, 5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ggml_type_name(c.t)) + " sigma " + std::to_string(sigma));
            const double mine = relative_rms(x, decode_all(c.t, encode(c.t, x)));
            // Both encodings pass through the same decoder and the same input, so a difference
            // between the two errors comes from the encoders alone.
            const double plain = relative_rms(x, decode_all(c.t, encode_plain(c.t, x)));
            EXPECT_LT(mine, c.bound);
            EXPECT_LT(mine, plain);
        }
    }
}

// Blocks that break careless arithmetic: all zero, constant, one outlier
// among small values, mixed signs, magnitudes near the ends of the single
// range, and NaNs and infinities. The output is always finite; blocks the
// format represents (nearly) exactly come back so, and the others are no
// worse than the plain encoder makes them.
TEST(SuperBlockEncoders, AdversarialBlocks) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    auto block = [](auto value) {
        std::vector<float> b(kSuperBlockValues);
        for (size_t e = 0; e < b.size(); ++e) b[e] = value(e);
        return b;
    };
    // Finite output is required in every case; the first two values add a further check. Inputs
    // with NaN or infinity have no meaningful error to measure, and magnitudes around 1e30 are far
    // beyond what a half scale times small integers can reach, so those cases stop at kFinite.
    enum Check { kClose, kNoWorseThanPlain, kFinite };
    struct Case {
        const char* what;
        std::vector<float> x;
        Check check;
    } cases[] = {
        {"zeros", block([](size_t) { return 0.0f; }), kClose},
        {"negative zeros", block([](size_t) { return -0.0f; }), kClose},
        {"constant", block([](size_t) { return 0.75f; }), kClose},
        {"negative constant", block([](size_t) { return -3.0f; }), kClose},
        {"one outlier", block([](size_t e) { return e == 77 ? 50.0f : 0.001f * static_cast<float>(e % 7); }), kClose},
        {"one negative outlier", block([](size_t e) { return e == 200 ? -50.0f : 0.0f; }), kClose},
        {"tiny", block([](size_t e) { return 1e-30f * static_cast<float>(e % 5); }), kClose},
        {"subnormal", block([](size_t e) { return std::bit_cast<float>(static_cast<uint32_t>(e)); }), kClose},
        {"mixed signs", block([](size_t e) { return (e % 2 ? 1.0f : -1.0f) * static_cast<float>(e % 13); }),
         kNoWorseThanPlain},
        {"ramp", block([](size_t e) { return static_cast<float>(e) - 128.0f; }), kNoWorseThanPlain},
        {"halves", block([](size_t e) { return static_cast<float>(e % 16) * 0.5f; }), kNoWorseThanPlain},
        {"positive", block([](size_t e) { return 100.0f + static_cast<float>(e % 31); }), kNoWorseThanPlain},
        {"huge", block([](size_t e) { return 1e30f * (static_cast<float>(e % 9) - 4.0f); }), kFinite},
        {"largest", block([&](size_t e) { return e % 2 ? big : -big; }), kFinite},
        {"nan and inf", block([&](size_t e) { return e % 3 == 0 ? nan : e % 3 == 1 ? inf : -inf; }), kFinite},
        {"nan among values", block([&](size_t e) { return e == 5 ? nan : static_cast<float>(e % 10) * 0.1f; }),
         kFinite},
    };
    for (GgmlType t : kSuperTypes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ggml_type_name(t)) + " " + c.what);
            const auto y = decode_all(t, encode(t, c.x));
            ASSERT_EQ(y.size(), kSuperBlockValues);
            // This comes before the error checks, so a NaN or infinity is reported by its position
            // and not as a failed bound.
            for (size_t e = 0; e < y.size(); ++e) ASSERT_TRUE(std::isfinite(y[e])) << "value " << e;
            if (c.check == kClose) {
                // Within 1% of the largest magnitude; below the smallest
                // step of a half scale everything decodes to 0.
                float amax = 0.0f;
                // The tolerance follows the largest magnitude in the block. For the outlier of 50
                // it is about 0.5, so the small values around it, at most 0.006, may all decode to
                // 0.
                for (float v : c.x) amax = std::fmax(amax, std::fabs(v));
                for (size_t e = 0; e < y.size(); ++e) {
                    // The fixed 1e-7 leaves room where the relative part vanishes: for zeros amax
                    // is 0, and for the tiny and subnormal blocks it is next to nothing.
                    ASSERT_LE(std::fabs(static_cast<double>(y[e]) - c.x[e]), 0.01 * amax + 1e-7) << "value " << e;
                }
            } else if (c.check == kNoWorseThanPlain) {
                const double plain = relative_rms(c.x, decode_all(t, encode_plain(t, c.x)));
                // The factor allows a slight excess where both encoders do about equally well. If
                // the plain encoder is exact, its error is 0 and the bound is 0 too.
                EXPECT_LE(relative_rms(c.x, y), plain * 1.0001);
            }
        }
    }
}

// Only whole super-blocks are encoded, and a block depends on its own
// values alone.
TEST(SuperBlockEncoders, WholeBlocksOnly) {
    const std::vector<float> x = normal_values(3 * kSuperBlockValues, 1.0f, 9);
    for (GgmlType t : kSuperTypes) {
        SCOPED_TRACE(std::string(ggml_type_name(t)));
        const auto all = encode(t, x);
        ASSERT_EQ(all.size(), 3 * ggml_block_bytes(t));
        // 255 values are one short of a super-block, so nothing may be encoded.
        EXPECT_TRUE(encode(t, std::vector<float>(x.begin(), x.begin() + 255)).empty());
        std::vector<float> longer(x.begin(), x.begin() + 2 * kSuperBlockValues + 100);
        const auto two = encode(t, longer);
        // The 100 extra values must leave no trace: the output has to match the first two blocks
        // of the full encoding.
        EXPECT_TRUE(std::equal(two.begin(), two.end(), all.begin()));
        std::vector<float> second(x.begin() + kSuperBlockValues, x.begin() + 2 * kSuperBlockValues);
        const auto alone = encode(t, second);
        // The second block, encoded alone, must give the bytes it has in the full run, so no state
        // may carry over from the block before it. Its size is that of one block, which makes it
        // the offset of the second block as well.
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), all.begin() + static_cast<std::ptrdiff_t>(alone.size())));
    }
}

/*
 * Checks what the LFM2 handler derives from a configuration: its metadata records, the errors that
 * stop it, the feed-forward width and the reshaping of convolution tensors. Each test walks a
 * table of cases. Configurations go in as JSON text through kvtext::config, and records come back
 * as "key=kind:value" lines, so a missing, extra or reordered record fails the comparison. The
 * width is tested both through the records and directly, where its arithmetic limits are covered.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/kv_text.h"
#include "arch_handlers/lfm2.h"

using namespace kelvamoor;
using kvtext::config;
using kvtext::f32;

namespace {


// The width expected when the multiplied value does not fit in 64 bits: it is clamped here, not
// wrapped.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

TEST(Lfm2, MetadataRecords) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<std::string> records;
    };
    // A "conv" layer gets 0 key-value heads; other entries, even non-strings, get
    // num_key_value_heads or, without it, num_attention_heads. The cache length keeps its low 32
    // bits: 4294967299 is 2^32 + 3, so 3 is written. norm_eps wins over rms_norm_eps unless it is
    // not a number, and a missing epsilon or width leaves its record out.
    const Case cases[] = {
        {"full set",
         R"({"layer_types": ["conv", "conv", "full_attention", "conv"], "num_key_value_heads": 8,
             "num_attention_heads": 32, "conv_L_cache": 3, "norm_eps": 1e-05, "rms_norm_eps": 1e-06,
             "block_ff_dim": 12288, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1.0,
             "block_multiple_of": 256, "intermediate_size": 999})",
         {"lfm2.attention.head_count_kv=u32[0,0,8,0]", "lfm2.shortconv.l_cache=u32:3",
          "lfm2.attention.layer_norm_rms_epsilon=" + f32(1e-05), "lfm2.feed_forward_length=u32:8192"}},
        {"only exact conv is a convolution layer",
         R"({"layer_types": ["Conv", "conv ", 5, null, {}, "conv"], "num_attention_heads": 32,
             "conv_L_cache": 4294967299, "norm_eps": "1e-5", "rms_norm_eps": 1e-06})",
         {"lfm2.attention.head_count_kv=u32[32,32,32,32,32,0]", "lfm2.shortconv.l_cache=u32:3",
          "lfm2.attention.layer_norm_rms_epsilon=" + f32(1e-06)}},
        {"empty layer list, no epsilon, no width",
         R"({"layer_types": [], "num_attention_heads": 4, "conv_L_cache": 0})",
         {"lfm2.attention.head_count_kv=u32[]", "lfm2.shortconv.l_cache=u32:0"}},
    };
    for (const auto& c : cases) {
        auto st = lfm2_handler().records(config(c.json), "lfm2");
        // The message after the assertion is evaluated only on failure, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(kvtext::records(*st), c.records) << c.name;
    }
}

TEST(Lfm2, MetadataStops) {
    const std::string no_types =
        "В config.json LFM2 отсутствует 'layer_types' — без него нельзя определить, какие слои conv, а "
        "какие attention.";
    const std::string no_cache = "В config.json LFM2 отсутствует 'conv_L_cache'";
    struct Case {
        const char* json;
        std::string error;
    };
    // A value of the wrong kind stops the import just as a missing one does: 3.0 and -3 are no
    // cache length. num_attention_heads is required even when the only layer is a convolution. A
    // zero block_multiple_of gets its own error because rounding would divide by it.
    const Case cases[] = {
        {R"({"num_attention_heads": 4, "conv_L_cache": 3})", no_types},
        {R"({"layer_types": "conv", "num_attention_heads": 4, "conv_L_cache": 3})", no_types},
        {R"({"layer_types": ["conv"], "num_attention_heads": 4})", no_cache},
        {R"({"layer_types": ["conv"], "num_attention_heads": 4, "conv_L_cache": 3.0})", no_cache},
        {R"({"layer_types": ["conv"], "num_attention_heads": 4, "conv_L_cache": -3})", no_cache},
        {R"({"layer_types": ["conv"], "conv_L_cache": 3})", "В config.json нет num_attention_heads"},
        {R"({"layer_types": [], "num_attention_heads": 4, "conv_L_cache": 3, "block_ff_dim": 1000,
             "block_auto_adjust_ff_dim": true, "block_multiple_of": 0})",
         "В config.json LFM2 'block_multiple_of' равно 0 — feed_forward_length не округлить"},
    };
    for (const auto& c : cases) {
        auto st = lfm2_handler().records(config(c.json), "lfm2");
        ASSERT_FALSE(st) << c.json;
        EXPECT_EQ(st.error().message, c.error) << c.json;
    }
}

TEST(Lfm2, FeedForwardWidth) {
    struct Case {
        const char* json;
        // Empty when the configuration gives no width at all, which is a different result from a
        // width of 0.
        std::optional<uint64_t> width;
    };
    // With the adjustment on, the width is 2 * b / 3 in integers, then multiplied and cut to an
    // integer, then rounded up to the multiple. For 1000 that gives 666; a multiple of 64 makes it
    // (666 + 63) / 64 = 11 blocks, or 704, and a multiplier of 1.3 makes it 865. In the wrapping
    // cases, 2^63 + 3 doubles to 6 and yields 2, while the clamped maximum plus 255 wraps to 254
    // and rounds to 0.
    const Case cases[] = {
        {R"({"block_ff_dim": 12288, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1.0,
             "block_multiple_of": 256})", 8192},
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_multiple_of": 64})", 704},
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1.3})", 865},
        {R"({"block_ff_dim": 768, "block_auto_adjust_ff_dim": true, "block_multiple_of": 256})", 512},
        {R"({"block_ff_dim": 12288, "block_auto_adjust_ff_dim": false, "block_multiple_of": 256})", 12288},
        {R"({"block_ff_dim": 12288, "block_ffn_dim_multiplier": 1.0, "block_multiple_of": 256})", 12288},
        {R"({"block_ff_dim": 12288, "block_auto_adjust_ff_dim": "true", "block_multiple_of": 256})", 12288},
        {R"({"block_ff_dim": "12288", "intermediate_size": 900, "block_auto_adjust_ff_dim": true})", 600},
        {R"({"block_auto_adjust_ff_dim": true, "block_multiple_of": 256})", std::nullopt},
        // Wrong kinds of the adjustment's inputs are ignored.
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": "2",
             "block_multiple_of": 64.0})", 666},
        // The product as an unsigned width: negative gives 0, beyond 64 bits the largest value.
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": -1.5,
             "block_multiple_of": 64})", 0},
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1e30})", kMax},
        // Otherwise unsigned 64-bit arithmetic, wrapping: 2 * b, and w + r - 1
        // in the rounding.
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1e30,
             "block_multiple_of": 256})", 0},
        {R"({"block_ff_dim": 18446744073709551615, "block_auto_adjust_ff_dim": true})", 6148914691236517204ull},
        {R"({"block_ff_dim": 9223372036854775811, "block_auto_adjust_ff_dim": true})", 2},
        {R"({"block_ff_dim": 1000, "block_auto_adjust_ff_dim": true, "block_multiple_of": 18446744073709551615})",
         0},
    };
    for (const auto& c : cases) {
        auto w = lfm2_feed_forward_length(config(c.json));
        ASSERT_TRUE(w) << c.json << ": " << w.error().message;
        EXPECT_EQ(*w, c.width) << c.json;
    }
}

TEST(Lfm2, ConvolutionShapeFix) {
    struct Case {
        const char* name;
        std::vector<uint64_t> shape;
        std::vector<uint64_t> fixed;
    };
    // Only a middle dimension of 1 in a shape of exactly three is dropped, so a shape already
    // fixed passes through unchanged. The name matters too: in_proj keeps its {2048, 1, 3}.
    const Case cases[] = {
        {"blk.0.shortconv.conv.weight", {2048, 1, 3}, {2048, 3}},
        {"blk.0.shortconv.conv.weight", {2048, 3}, {2048, 3}},
        {"blk.0.shortconv.conv.weight", {2048, 2, 3}, {2048, 2, 3}},
        {"blk.0.shortconv.conv.weight", {2048, 1, 3, 1}, {2048, 1, 3, 1}},
        {"layers.0.conv.conv.bias", {16, 1, 4}, {16, 4}},
        {"blk.0.shortconv.in_proj.weight", {2048, 1, 3}, {2048, 1, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lfm2_handler().fix_tensor(c.name, c.shape), c.fixed) << c.name;
    }
}

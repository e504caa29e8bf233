#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "plan/plan.h"
#include "plan/type_selection.h"
#include "support/quiet.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

std::vector<std::string> names_of(const PlannedShard& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tensors) out.push_back(t.entry.name);
    return out;
}

}  // namespace

TEST(PlanTensors, ShardsInPathOrderWithTheirEntries) {
    TempDir dir;
    ktest::write_file(dir / "config.json", R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1})");
    ktest::make_dirs(dir / "a");
    // Byte order puts "a.safetensors" before "a/x.safetensors"; component order the reverse.
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"1":"b.safetensors","2":"a.safetensors","3":"a/x.safetensors",)"
                      R"("4":"empty.safetensors"}})");
    ktest::write_listing_shard(dir / "b.safetensors", {{"z", {1}}, {"y", {1}}, {"shared", {1}}});
    ktest::write_listing_shard(dir / "a.safetensors", {{"shared", {1}}});
    ktest::write_listing_shard(dir / "a/x.safetensors", {{"m", {2, 2}}});
    ktest::write_safetensors_raw(dir / "empty.safetensors", "{}", {});

    auto model = read_model(LocalFolder(dir.path()), ktest::quiet());
    ASSERT_TRUE(model) << model.error().message;
    GgufWriter writer("qwen3");
    auto got = plan_tensors(*model, QuantType::Q8_0, writer);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->total, 5u);
    ASSERT_EQ(got->shards.size(), 3u);
    EXPECT_EQ(got->shards[0].file.path, dir / "a/x.safetensors");
    EXPECT_EQ(got->shards[1].file.path, dir / "a.safetensors");
    EXPECT_EQ(got->shards[2].file.path, dir / "b.safetensors");
    EXPECT_EQ(names_of(got->shards[0]), (std::vector<std::string>{"m"}));
    EXPECT_EQ(names_of(got->shards[1]), (std::vector<std::string>{"shared"}));
    EXPECT_EQ(names_of(got->shards[2]), (std::vector<std::string>{"z", "y", "shared"}));
    const PlannedTensor& m = got->shards[0].tensors[0];
    EXPECT_EQ(m.entry.dtype, "F32");
    EXPECT_EQ(m.entry.data_offsets, std::make_pair(uint64_t{0}, uint64_t{4}));
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(m.dtype, DType::F32);
    EXPECT_EQ(m.n_values, 1u);

    // The writer has every tensor in the same order, with its encoded size.
    std::vector<std::string> registered;
    for (const auto& t : writer.tensors()) registered.push_back(t.name);
    EXPECT_EQ(registered, (std::vector<std::string>{"m", "shared", "z", "y", "shared"}));
    EXPECT_EQ(writer.tensors()[0].type_id, static_cast<uint32_t>(GgmlType::F16));  // rows of 2 values: no blocks
    EXPECT_EQ(writer.tensors()[0].nbytes, 2u);
}

TEST(TypeSelection, FirstRuleThatApplies) {
    static constexpr std::string_view kLfm2Keep[] = {"shortconv.conv.weight"};
    const ArchHandler lfm2{{}, kLfm2Keep, nullptr, nullptr};
    using Q = QuantType;
    using G = GgmlType;
    struct Case {
        std::string_view name;
        std::vector<uint64_t> shape;
        Q quant;
        const ArchHandler* handler;
        G expected;
    } cases[] = {
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q4_0, nullptr, G::Q4_0},
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q4_1, nullptr, G::Q4_1},
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q5_0, nullptr, G::Q5_0},
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q5_1, nullptr, G::Q5_1},
        {"blk.0.attn_norm.weight", {4096}, Q::Q4_0, nullptr, G::F32},
        // Eligibility: exactly two dimensions, the second a multiple of 32.
        {"blk.0.ffn_up.weight", {64, 48}, Q::Q8_0, nullptr, G::F16},
        {"blk.0.ffn_up.weight", {48, 64}, Q::Q8_0, nullptr, G::Q8_0},
        {"blk.0.ffn_up.weight", {2, 48, 64}, Q::Q8_0, nullptr, G::F16},
        {"blk.0.attn_q.bias", {64}, Q::Q8_0, nullptr, G::F16},
        {"scalar", {}, Q::Q8_0, nullptr, G::F16},
        {"blk.0.ffn_up.weight", {64, 0}, Q::Q5_0, nullptr, G::Q5_0},
        // k-quant names give the f16 file.
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q4_K_M, nullptr, G::F16},
        {"blk.0.attn_q.weight", {4096, 4096}, Q::Q2_K, nullptr, G::F16},
        {"output_norm.weight", {4096}, Q::Q6_K, nullptr, G::F32},
        // Plain types ignore the shape.
        {"blk.0.ffn_up.weight", {2, 3, 5}, Q::F32, nullptr, G::F32},
        {"blk.0.ffn_up.weight", {2, 3, 5}, Q::F16, nullptr, G::F16},
        {"blk.0.ffn_up.weight", {2, 3, 5}, Q::BF16, nullptr, G::BF16},
        // Keep-F32 substrings win over every requested type.
        {"encoder.layer_norm.bias", {64, 64}, Q::Q8_0, nullptr, G::F32},
        {"token_embd_norm.weight", {64}, Q::BF16, nullptr, G::F32},
        {"output_norm.weight", {64}, Q::F16, nullptr, G::F32},
        {"blk.3.attn_q_norm.weight", {128}, Q::Q4_0, nullptr, G::F32},
        {"blk.3.ffn_norm.weight", {64}, Q::Q4_0, nullptr, G::F32},
        {"model.layers.0.input_layernorm.bias", {64}, Q::F16, nullptr, G::F32},
        {"layers.0.post_attention_layernorm.scale", {64}, Q::F16, nullptr, G::F32},
        {"vision.pre_layernorm.scale", {64}, Q::F16, nullptr, G::F32},
        {"vision.post_layernorm.scale", {64}, Q::F16, nullptr, G::F32},
        {"blk.0.attn_norm_2", {64}, Q::F16, nullptr, G::F32},
        {"blk.0.ffn_norm_b", {64}, Q::F16, nullptr, G::F32},
        {"blk.0.normalizer.weight", {64, 64}, Q::Q8_0, nullptr, G::Q8_0},
        // The handler's own patterns, only when a handler is attached.
        {"blk.0.shortconv.conv.weight", {2048, 3}, Q::F16, &lfm2, G::F32},
        {"blk.0.shortconv.conv.weight", {2048, 3}, Q::F16, nullptr, G::F16},
        {"blk.0.shortconv.in_proj.weight", {6144, 2048}, Q::Q8_0, &lfm2, G::Q8_0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(select_tensor_type(c.name, c.shape, c.quant, c.handler), c.expected)
            << c.name << " " << quant_type_name(c.quant);
    }
}

TEST(TypeSelection, FileTypeCodes) {
    const uint32_t expected[] = {0, 1, 32, 2, 3, 8, 9, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static_assert(std::size(expected) == kQuantTypeNames.size());
    for (size_t i = 0; i < kQuantTypeNames.size(); ++i) {
        EXPECT_EQ(file_type_code(static_cast<QuantType>(i)), expected[i]) << kQuantTypeNames[i];
    }
}

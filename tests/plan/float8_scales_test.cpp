/*
 * Checks how weights in 8-bit floats are matched with the scales stored as separate tensors. The
 * block size is read from the configuration and handed to the pairing together with the tensors of
 * all shards. The pairing returns the scale of each such weight under the weight's name, the set
 * of tensors that go beside weights, and the scales left without a weight to apply to. A weight
 * with a missing or unfitting scale gives an error instead.
 */
#include <gtest/gtest.h>

#include <deque>

#include "plan/float8_scales.h"
#include "support/kv_text.h"

using namespace kelvamoor;

namespace {

// Entries of the given names, types and shapes, with data sizes to match,
// all in shard 0 but those whose name starts with "b:" (shard 1).
struct Tensors {
    // The list points into this deque, whose elements stay in place while more are appended.
    std::deque<TensorEntry> entries;
    std::vector<ShardTensor> list;

    Tensors(std::initializer_list<std::tuple<std::string, std::string, std::vector<uint64_t>>> items) {
        // One running offset serves both shards, so the byte ranges of the entries do not overlap
        // even across shards.
        uint64_t at = 0;
        for (const auto& [name, dtype, shape] : items) {
            uint64_t n = 1;
            for (uint64_t d : shape) n *= d;
            const size_t shard = name.starts_with("b:") ? 1 : 0;
            // An empty shape leaves n at 1, so a scalar F32 takes 4 bytes. A type name that does
            // not parse is sized as U8, which lets the fixture be built all the same.
            const uint64_t bytes = n * dtype_size(parse_dtype(dtype, Profile::Engine).value_or(DType::U8));
            entries.push_back({name.substr(shard ? 2 : 0), dtype, shape, {at, at + bytes}});
            at += bytes;
            list.push_back({shard, &entries.back()});
        }
    }
};

const std::pair<uint64_t, uint64_t> k128{128, 128};

}  // namespace

// The size is found at the top level or under text_config, and quant_method is not needed for it.
// A list of one number, a zero or a fraction counts as no size at all, not as an error.
TEST(Float8Scales, BlockSizeFromTheConfiguration) {
    struct Case {
        const char* json;
        std::optional<std::pair<uint64_t, uint64_t>> want;
    } cases[] = {
        {R"({"quantization_config":{"quant_method":"fp8","weight_block_size":[128,64]}})", std::pair<uint64_t, uint64_t>{128, 64}},
        {R"({"text_config":{"quantization_config":{"weight_block_size":[16,16]}}})", std::pair<uint64_t, uint64_t>{16, 16}},
        {R"({"quantization_config":{"weight_block_size":[128]}})", std::nullopt},
        {R"({"quantization_config":{"weight_block_size":[0,128]}})", std::nullopt},
        {R"({"quantization_config":{"weight_block_size":[128.5,128]}})", std::nullopt},
        {R"({"quantization_config":{"quant_method":"compressed-tensors"}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(float8_block_size(kvtext::config(c.json)), c.want) << c.json;
}

// Block scales, per-row and per-tensor scales, with the weight and its
// scale in different shards, partial blocks, and the tensors that are
// read beside their weights or not at all.
TEST(Float8Scales, EachWeightWithItsScale) {
    // Blocks are counted rounding up: 300 rows in blocks of 128 make 3 and 200 columns make 2,
    // hence the scale of [3, 2]. The last blocks cover just 44 rows and 72 columns.
    Tensors t{{"q.weight", "F8_E4M3", {300, 200}},
              {"b:q.weight_scale_inv", "F32", {3, 2}},
              {"r.weight", "F8_E5M2", {64, 32}},
              {"r.weight_scale", "BF16", {64, 1}},
              {"s.weight", "F8_E4M3", {16, 32}},
              {"s.weight_scale", "F32", {}},
              {"s.input_scale", "F32", {1}},
              {"v.weight", "F8_E4M3", {8, 32}},
              {"v.weight_scale", "F16", {8}},
              {"norm.weight", "BF16", {32}}};
    auto got = pair_float8_scales(t.list, k128);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->by_weight.size(), 4u);
    const ScaleSource& q = got->by_weight.at("q.weight");
    EXPECT_EQ(q.shard, 1u);
    EXPECT_EQ(q.entry.name, "q.weight_scale_inv");
    EXPECT_EQ(q.type, DType::F32);
    EXPECT_EQ((std::vector<uint64_t>{q.rows, q.cols, q.block_rows, q.block_cols}),
              (std::vector<uint64_t>{300, 200, 128, 128}));
    EXPECT_EQ(q.blocks_per_row(), 2u);
    const ScaleSource& r = got->by_weight.at("r.weight");
    EXPECT_EQ(r.type, DType::BF16);
    // A scale per row is expressed as blocks of one row by the full width, here 1 by 32; a single
    // value, as for s.weight below, becomes one block of the whole matrix.
    EXPECT_EQ((std::vector<uint64_t>{r.block_rows, r.block_cols}), (std::vector<uint64_t>{1, 32}));
    const ScaleSource& s = got->by_weight.at("s.weight");
    EXPECT_EQ((std::vector<uint64_t>{s.block_rows, s.block_cols}), (std::vector<uint64_t>{16, 32}));
    EXPECT_EQ(got->by_weight.at("v.weight").block_rows, 1u);
    // s.input_scale is listed here though it scales no weight, and it is not an orphan either;
    // norm.weight needs no scale and appears in none of the results.
    EXPECT_EQ(got->beside, (std::set<std::string, std::less<>>{"q.weight_scale_inv", "r.weight_scale", "s.weight_scale",
                                                                "s.input_scale", "v.weight_scale"}));
    EXPECT_TRUE(got->orphans.empty());
}

// A scale is an orphan when its weight is absent, but also when the weight is there in an ordinary
// type, as the BF16 plain.weight. Orphans do not fail the pairing, and they are still listed in
// beside.
TEST(Float8Scales, ScalesWithoutTheirWeightAreLeftOut) {
    Tensors t{{"gone.weight_scale_inv", "F32", {1, 1}}, {"plain.weight", "BF16", {4, 4}}, {"plain.weight_scale", "F32", {}}};
    auto got = pair_float8_scales(t.list, k128);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->by_weight.empty());
    EXPECT_EQ(got->orphans, (std::vector<std::string>{"gone.weight_scale_inv", "plain.weight_scale"}));
    EXPECT_EQ(got->beside.size(), 2u);
}

TEST(Float8Scales, FaultsNameTheWeightAndItsScale) {
    struct Case {
        Tensors tensors;
        // Empty stands for a configuration without a usable block size, which makes even a [3, 2]
        // scale of the right shape an error.
        std::optional<std::pair<uint64_t, uint64_t>> block;
        std::string error;
    };
    // For a weight of [8, 4] a plain scale needs one value or 8, so the 4 values that match the
    // columns are refused. The expected scale name replaces a final .weight; w.bias has none, so
    // the suffix is added to its full name.
    Case cases[] = {
        {{{"w.weight", "F8_E4M3", {4, 4}}}, k128,
         "у тензора w.weight F8_E4M3 нет масштаба: ожидается w.weight_scale_inv или w.weight_scale"},
        {{{"w.weight", "F8_E4M3", {300, 200}}, {"w.weight_scale_inv", "F32", {2, 2}}}, k128,
         "масштаб w.weight_scale_inv F32[2, 2] не подходит к тензору w.weight F8_E4M3[300, 200]: ожидается [3, 2] для "
         "блоков 128×128"},
        {{{"w.weight", "F8_E4M3", {300, 200}}, {"w.weight_scale_inv", "F32", {3, 2}}}, std::nullopt,
         "масштаб w.weight_scale_inv F32[3, 2] не подходит к тензору w.weight F8_E4M3[300, 200]: в config.json нет "
         "quantization_config.weight_block_size"},
        {{{"w.weight", "F8_E4M3", {2, 3, 4}}, {"w.weight_scale_inv", "F32", {1, 1}}}, k128,
         "масштаб w.weight_scale_inv F32[1, 1] не подходит к тензору w.weight F8_E4M3[2, 3, 4]: блочный масштаб бывает "
         "только у матрицы"},
        {{{"w.weight", "F8_E4M3", {8, 4}}, {"w.weight_scale", "F32", {4}}}, k128,
         "масштаб w.weight_scale F32[4] не подходит к тензору w.weight F8_E4M3[8, 4]: ожидается одно значение или по "
         "одному на строку"},
        {{{"w.weight", "F8_E4M3", {8, 4}}, {"w.weight_scale", "I32", {8}}}, k128,
         "масштаб w.weight_scale I32[8] не подходит к тензору w.weight F8_E4M3[8, 4]: масштаб должен быть F32, BF16 или "
         "F16"},
        {{{"w.weight", "F8_E4M3", {8, 4}}, {"w.weight_scale", "F8_E4M3", {8}}}, k128,
         "масштаб w.weight_scale F8_E4M3[8] не подходит к тензору w.weight F8_E4M3[8, 4]: масштаб должен быть F32, "
         "BF16 или F16"},
        {{{"w.bias", "F8_E4M3", {8}}}, k128,
         "у тензора w.bias F8_E4M3 нет масштаба: ожидается w.bias.weight_scale_inv или w.bias.weight_scale"},
    };
    for (const auto& c : cases) {
        auto got = pair_float8_scales(c.tensors.list, c.block);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message, c.error);
    }
}

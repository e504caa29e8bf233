/*
 * Checks how the names of mixture-of-experts tensors are taken apart and how the tensors are
 * gathered into stacks. A name is matched against a family's table of projections and gives the
 * layer, the expert and the row of that table. Stacking takes tensors with their shards, one such
 * table and the expert count, and returns either the stacks or one error, whose whole text is
 * compared.
 */
#include <gtest/gtest.h>

#include <deque>

#include "plan/experts.h"

using namespace kelvamoor;

namespace {

// The row's position is the projection number the tests expect: 0 for gate, 1 for up, 2 for down.
// Reordering the rows changes those numbers.
constexpr ExpertProjection kQwen[] = {
    {"mlp.experts.", ".gate_proj.weight", "ffn_gate_exps.weight"},
    {"mlp.experts.", ".up_proj.weight", "ffn_up_exps.weight"},
    {"mlp.experts.", ".down_proj.weight", "ffn_down_exps.weight"},
};
// The rows run w1, w3, w2 to keep the numbering of kQwen: w3 is the up projection and gets 1.
constexpr ExpertProjection kMixtral[] = {
    {"block_sparse_moe.experts.", ".w1.weight", "ffn_gate_exps.weight"},
    {"block_sparse_moe.experts.", ".w3.weight", "ffn_up_exps.weight"},
    {"block_sparse_moe.experts.", ".w2.weight", "ffn_down_exps.weight"},
};

// Entries of the given names (BF16 [4, 8] unless said), the ones whose
// name starts with "b:" in shard 1.
struct Tensors {
    // A deque leaves its elements in place on push_back, so the pointers in list stay valid; a
    // growing vector would move them.
    std::deque<TensorEntry> entries;
    std::vector<ShardTensor> list;

    Tensors(std::initializer_list<std::tuple<std::string, std::string, std::vector<uint64_t>>> items) {
        for (auto [name, dtype, shape] : items) {
            const size_t shard = name.starts_with("b:") ? 1 : 0;
            if (dtype.empty()) dtype = "BF16";
            if (shape.empty()) shape = {4, 8};
            // The 64 bytes fit BF16 [4, 8], 32 values of 2 bytes, and stay the same for other
            // shapes and types, so the cases differ by name, type, shape and shard alone.
            entries.push_back({name.substr(shard ? 2 : 0), dtype, shape, {0, 64}});
            list.push_back({shard, &entries.back()});
        }
    }
};

std::string e(int layer, int expert, const char* proj) {
    return "model.layers." + std::to_string(layer) + ".mlp.experts." + std::to_string(expert) + "." + proj + "_proj.weight";
}

}  // namespace

// Both numbers must be whole runs of digits and the suffix must end the name, so an empty layer,
// 1x and a trailing .extra do not match. The layer of twenty nines exceeds the largest 64-bit
// value and is refused, not wrapped.
TEST(Experts, NamesOfEachFamilysExperts) {
    struct Case {
        const char* name;
        std::span<const ExpertProjection> projections;
        std::optional<ExpertName> want;
    } cases[] = {
        {"model.layers.3.mlp.experts.17.down_proj.weight", kQwen, ExpertName{3, 17, 2}},
        {"model.layers.0.mlp.experts.0.gate_proj.weight", kQwen, ExpertName{0, 0, 0}},
        {"model.layers.12.block_sparse_moe.experts.7.w3.weight", kMixtral, ExpertName{12, 7, 1}},
        {"model.layers.12.block_sparse_moe.experts.7.w3.weight", kQwen, std::nullopt},
        {"model.layers.0.mlp.experts.gate_proj.weight", kQwen, std::nullopt},
        {"model.layers.0.mlp.experts.1x.gate_proj.weight", kQwen, std::nullopt},
        {"model.layers.0.mlp.experts.1.gate_proj.weight.extra", kQwen, std::nullopt},
        {"model.layers.0.mlp.gate.weight", kQwen, std::nullopt},
        {"model.layers..mlp.experts.1.gate_proj.weight", kQwen, std::nullopt},
        {"model.layers.0.mlp.shared_expert.gate_proj.weight", kQwen, std::nullopt},
        {"model.layers.99999999999999999999.mlp.experts.1.gate_proj.weight", kQwen, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_expert(c.name, c.projections), c.want) << c.name;
}

// Experts in any order and over two shards become one stack per layer and
// projection, expert 0 first, in the order their first expert is met.
TEST(Experts, StackedPerLayerAndProjectionInExpertOrder) {
    // Six of the seven entries are experts; the router mlp.gate is passed over without an error.
    // The down experts may be [8, 4] beside up experts of [4, 8], since shapes must agree only
    // within a stack.
    Tensors t{{e(1, 2, "up"), "", {}},   {e(1, 0, "up"), "", {}},   {"b:" + e(1, 1, "up"), "", {}},
              {"model.layers.1.mlp.gate.weight", "", {}},           {e(0, 1, "down"), "", {8, 4}},
              {e(0, 0, "down"), "", {8, 4}}, {"b:" + e(0, 2, "down"), "", {8, 4}}};
    auto got = stack_experts(t.list, kQwen, 3);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].layer, 1u);
    EXPECT_EQ((*got)[0].projection, 1u);
    std::vector<std::string> names;
    std::vector<size_t> shards;
    for (const auto& s : *got) {
        for (const ShardTensor& x : s.experts) {
            names.push_back(x.entry->name);
            shards.push_back(x.shard);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{e(1, 0, "up"), e(1, 1, "up"), e(1, 2, "up"), e(0, 0, "down"),
                                               e(0, 1, "down"), e(0, 2, "down")}));
    EXPECT_EQ(shards, (std::vector<size_t>{0, 1, 0, 0, 0, 1}));
}

TEST(Experts, FaultsNameTheLayerAndTheExpert) {
    struct Case {
        Tensors tensors;
        uint64_t count;
        std::string error;
    };
    // With experts 0 and 3 of a count of 3, the number out of range is reported, not the missing
    // expert 1. Expert 0 is the reference for type and shape even when listed later, as in the F32
    // case.
    Case cases[] = {
        {{{e(2, 0, "gate"), "", {}}, {e(2, 2, "gate"), "", {}}}, 3,
         "эксперты MoE: слой 2, эксперт 1 (mlp.experts.1.gate_proj.weight) — нет в файлах модели"},
        {{{e(2, 0, "gate"), "", {}}, {e(2, 3, "gate"), "", {}}}, 3,
         "эксперты MoE: слой 2, эксперт 3 (mlp.experts.3.gate_proj.weight) — номер не меньше числа экспертов 3"},
        {{{e(0, 0, "gate"), "", {}}, {"b:" + e(0, 0, "gate"), "", {}}}, 1,
         "эксперты MoE: слой 0, эксперт 0 (mlp.experts.0.gate_proj.weight) — повторяется"},
        {{{e(4, 0, "up"), "", {}}, {e(4, 1, "up"), "", {4, 9}}}, 2,
         "эксперты MoE: слой 4, эксперт 1 (mlp.experts.1.up_proj.weight) — BF16[4, 9], а у эксперта 0 BF16[4, 8]"},
        {{{e(4, 1, "up"), "F32", {}}, {e(4, 0, "up"), "", {}}}, 2,
         "эксперты MoE: слой 4, эксперт 1 (mlp.experts.1.up_proj.weight) — F32[4, 8], а у эксперта 0 BF16[4, 8]"},
        {{{e(0, 0, "gate"), "", {}}}, 0,
         "эксперты MoE: слой 0, эксперт 0 (mlp.experts.0.gate_proj.weight) — номер не меньше числа экспертов 0"},
        // A count far beyond the tensors sizes nothing: the first missing expert is named.
        {{{e(0, 0, "gate"), "", {}}}, uint64_t{1} << 60,
         "эксперты MoE: слой 0, эксперт 1 (mlp.experts.1.gate_proj.weight) — нет в файлах модели"},
    };
    for (const auto& c : cases) {
        auto got = stack_experts(c.tensors.list, kQwen, c.count);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message, c.error);
    }
}

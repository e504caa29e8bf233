#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "plan/golden_plans.h"
#include "plan/kquant_recipes.h"
#include "plan/plan.h"
#include "plan/type_selection.h"
#include "support/plan_text.h"
#include "support/quiet.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

const std::string kQwen3Config = R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1,"hidden_size":64,)"
                                 R"("num_attention_heads":4,"num_key_value_heads":2})";

Result<ConversionPlan> plan_folder(const std::string& dir, QuantType quant, bool llama_rope_pairs = false) {
    auto model = read_model(LocalFolder(dir), ktest::quiet());
    if (!model) return std::unexpected(model.error());
    return plan_conversion(std::move(*model), {.quant = quant, .llama_rope_pairs = llama_rope_pairs});
}

std::vector<std::string> names_in(const ConversionPlan& plan, size_t shard) {
    std::vector<std::string> out;
    for (const auto& t : plan.tensors) {
        if (t.source().shard == shard) out.push_back(t.source().entry.name);
    }
    return out;
}

}  // namespace

TEST(Plan, ShardsInPathOrderWithTheirEntries) {
    TempDir dir;
    ktest::write_file(dir / "config.json", kQwen3Config);
    ktest::make_dirs(dir / "a");
    // Byte order puts "a.safetensors" before "a/x.safetensors"; component order the reverse.
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"1":"b.safetensors","2":"a.safetensors","3":"a/x.safetensors",)"
                      R"("4":"empty.safetensors"}})");
    ktest::write_listing_shard(dir / "b.safetensors", {{"z", {1}}, {"y", {1}}, {"shared", {1}}});
    ktest::write_listing_shard(dir / "a.safetensors", {{"shared", {1}}});
    ktest::write_listing_shard(dir / "a/x.safetensors", {{"m", {2, 2}}});
    ktest::write_safetensors_raw(dir / "empty.safetensors", "{}", {});

    auto got = plan_folder(dir.path(), QuantType::Q8_0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->tensors.size(), 5u);
    ASSERT_EQ(got->shards.size(), 3u);
    EXPECT_EQ(got->shards[0].location.path, dir / "a/x.safetensors");
    EXPECT_EQ(got->shards[1].location.path, dir / "a.safetensors");
    EXPECT_EQ(got->shards[2].location.path, dir / "b.safetensors");
    EXPECT_EQ(names_in(*got, 0), (std::vector<std::string>{"m"}));
    EXPECT_EQ(names_in(*got, 1), (std::vector<std::string>{"shared"}));
    EXPECT_EQ(names_in(*got, 2), (std::vector<std::string>{"z", "y", "shared"}));
    const PlannedTensor& m = got->tensors[0];
    EXPECT_EQ(m.source().entry.dtype, "F32");
    EXPECT_EQ(m.source().entry.data_offsets, std::make_pair(uint64_t{0}, uint64_t{4}));
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(m.source().type, DType::F32);
    EXPECT_EQ(m.source().values, 1u);
    EXPECT_EQ(m.stored_type, GgmlType::F16);  // rows of 2 values: no blocks

    // The file's records are the tensors in the same order, each at its span.
    std::vector<std::string> recorded;
    for (const auto& t : got->file.tensors()) recorded.push_back(t.name);
    EXPECT_EQ(recorded, (std::vector<std::string>{"m", "shared", "z", "y", "shared"}));
    EXPECT_EQ(got->file.tensors()[0].type_id, static_cast<uint32_t>(GgmlType::F16));
    EXPECT_EQ(got->file.tensors()[0].size, 2u);
    for (size_t i = 0; i < got->tensors.size(); ++i) {
        EXPECT_EQ(got->tensors[i].span.begin, got->file.span(i).begin) << i;
        EXPECT_EQ(got->tensors[i].span.size, got->file.tensors()[i].size) << i;
    }
}

// The whole plan of the example model: every record, shard and tensor with
// its source, stored type and place, the notes, and the sizes.
TEST(Plan, GoldenExampleModel) {
    auto got = plan_folder(std::string(KELVAMOOR_SOURCE_DIR) + "/examples/tiny-qwen3", QuantType::Q8_0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(ktest::plan_text(*got), kGoldenExample);
}

// A family whose handler fixes a shape, keeps a tensor in F32 and writes
// records of its own; names without a translation; no tokenizer.
TEST(Plan, GoldenLfm2Model) {
    TempDir dir;
    const std::string m = dir / "lfm2-tiny";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json",
                      R"({"architectures":["Lfm2ForCausalLM"],"num_hidden_layers":2,"hidden_size":64,)"
                      R"("num_attention_heads":4,"num_key_value_heads":2,"layer_types":["conv","full_attention"],)"
                      R"("conv_L_cache":3,"norm_eps":1e-05,"block_ff_dim":192})");
    auto f32 = [](std::vector<uint64_t> shape) {
        uint64_t n = 1;
        for (uint64_t d : shape) n *= d;
        return ktest::StTensor{"", "F32", shape, std::vector<uint8_t>(n * 4)};
    };
    std::vector<ktest::StTensor> tensors = {f32({8, 64}), f32({64, 1, 3}), f32({64, 64}), f32({64}), f32({64})};
    const char* names[] = {"model.embed_tokens.weight", "model.layers.0.conv.conv.weight",
                           "model.layers.1.self_attn.q_proj.weight", "model.layers.1.self_attn.q_proj.bias",
                           "model.embedding_norm.weight"};
    for (size_t i = 0; i < tensors.size(); ++i) tensors[i].name = names[i];
    ktest::write_safetensors(m + "/model.safetensors", tensors);
    auto got = plan_folder(m, QuantType::Q4_0);
    ASSERT_TRUE(got) << got.error().message;
    std::string want = kGoldenLfm2;
    for (size_t at; (at = want.find("{m}")) != std::string::npos;) want.replace(at, 3, m);
    EXPECT_EQ(ktest::plan_text(*got), want);
}

// Failures the plan knows of: a tensor whose element type the converter
// cannot read stops the run at its place; a shard that could not be read
// after the embedding was found is a failing note after the tokenizer's.
TEST(Plan, GoldenFailuresAtTheirPlaces) {
    TempDir dir;
    const std::string m = dir / "broken-model";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json", kQwen3Config);
    ktest::write_file(m + "/model.safetensors.index.json",
                      R"({"weight_map":{"a":"a.safetensors","b":"b.safetensors","c":"c.safetensors"}})");
    ktest::write_safetensors(m + "/a.safetensors", {{"model.embed_tokens.weight", "BF16", {4, 32}, std::vector<uint8_t>(256)},
                                                    {"odd", "U16", {2}, {1, 2, 3, 4}},
                                                    {"model.norm.weight", "F16", {32}, std::vector<uint8_t>(64)}});
    ktest::write_file(m + "/b.safetensors", "broken");
    ktest::write_listing_shard(m + "/c.safetensors", {{"never.read", {1}}});
    auto got = plan_folder(m, QuantType::Q5_1);
    ASSERT_TRUE(got) << got.error().message;
    std::string want = kGoldenFailures;
    for (size_t at; (at = want.find("{m}")) != std::string::npos;) want.replace(at, 3, m);
    EXPECT_EQ(ktest::plan_text(*got), want);
}

// With the switch, the query and key projections of a llama file and their
// biases get their rows paired within their heads (head_count for the
// query, head_count_kv for the key); a shape that does not split that way
// keeps its order with a note. Other families and runs without the switch
// keep every order.
TEST(Plan, RotaryRowOrderOfLlamaProjections) {
    const std::string l = "model.layers.0.self_attn.";
    auto config = [](std::string_view arch, std::string_view heads) {
        return R"({"architectures":[")" + std::string(arch) + R"("],"num_hidden_layers":1,"hidden_size":64,)" +
               std::string(heads) + "}";
    };
    struct Case {
        std::string config;
        bool on;
        std::vector<uint64_t> q_shape, k_shape;
        std::string orders;  // per tensor: q, q bias, k, k bias, v; "-" for the source's order
        std::string notes;
    } cases[] = {
        // Grouped-query attention: 4 query heads, 2 key heads, 16 rows each.
        {config("LlamaForCausalLM", R"("num_attention_heads":4,"num_key_value_heads":2)"), true, {64, 64}, {32, 64},
         "64/16 1/16 64/16 1/16 -", ""},
        {config("MistralForCausalLM", R"("num_attention_heads":4,"num_key_value_heads":4)"), true, {64, 64},
         {64, 64}, "64/16 1/16 64/16 1/16 -", ""},
        // An unknown class is converted as llama.
        {config("NoSuchForCausalLM", R"("n_head":8)"), true, {64, 64}, {64, 64}, "64/8 1/8 64/8 1/8 -", ""},
        {config("LlamaForCausalLM", R"("num_attention_heads":4,"num_key_value_heads":2)"), false, {64, 64},
         {32, 64}, "- - - - -", ""},
        {config("Qwen3ForCausalLM", R"("num_attention_heads":4,"num_key_value_heads":2)"), true, {64, 64}, {32, 64},
         "- - - - -", ""},
        // 64 rows in 3 heads; 30 rows in 2 heads of 15.
        {config("LlamaForCausalLM", R"("num_attention_heads":3,"num_key_value_heads":2,"head_dim":16)"), true,
         {64, 64}, {30, 64}, "- - - - -",
         "q_proj.weight [64,64,] 3; q_proj.bias [64,] 3; k_proj.weight [30,64,] 2; k_proj.bias [30,] 2; "},
        // No query heads; the key's own count still serves.
        {config("LlamaForCausalLM", R"("num_attention_heads":0,"num_key_value_heads":2,"head_dim":16)"), true,
         {64, 64}, {32, 64}, "- - 64/16 1/16 -",
         "q_proj.weight [64,64,] 0; q_proj.bias [64,] 0; "},
        // Three dimensions: rows of 64 × 2 values.
        {config("LlamaForCausalLM", R"("num_attention_heads":4,"num_key_value_heads":2)"), true, {64, 2, 32},
         {32, 64}, "64/16 1/16 64/16 1/16 -", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + (c.on ? " on" : " off"));
        TempDir dir;
        ktest::write_file(dir / "config.json", c.config);
        auto zeros = [](std::string name, std::vector<uint64_t> shape) {
            uint64_t n = 1;
            for (uint64_t d : shape) n *= d;
            return ktest::StTensor{std::move(name), "F32", shape, std::vector<uint8_t>(n * 4)};
        };
        ktest::write_safetensors(dir / "model.safetensors",
                                 {zeros(l + "q_proj.weight", c.q_shape), zeros(l + "q_proj.bias", {c.q_shape[0]}),
                                  zeros(l + "k_proj.weight", c.k_shape), zeros(l + "k_proj.bias", {c.k_shape[0]}),
                                  zeros(l + "v_proj.weight", c.k_shape)});
        auto got = plan_folder(dir.path(), QuantType::Q8_0, c.on);
        ASSERT_TRUE(got) << got.error().message;
        std::string orders;
        for (const PlannedTensor& t : got->tensors) {
            if (!orders.empty()) orders += ' ';
            orders += t.row_order ? std::to_string(t.row_order->row_values) + "/" + std::to_string(t.row_order->head_rows)
                                  : "-";
        }
        EXPECT_EQ(orders, c.orders);
        std::string notes;
        for (const PlanNote& note : got->notes) {
            const auto* kept = std::get_if<RowsNotReordered>(&note);
            if (!kept) continue;
            notes += kept->tensor.substr(l.size()) + " [";
            for (uint64_t d : kept->shape) notes += std::to_string(d) + ",";
            notes += "] " + (kept->heads ? std::to_string(*kept->heads) : "none") + "; ";
        }
        EXPECT_EQ(notes, c.notes);
    }
}

// Which stored row comes from which source row.
TEST(Plan, HeadRowInterleaveSourceRows) {
    const HeadRowInterleave four{1, 4}, eight{1, 8};
    std::vector<uint64_t> got4, got8;
    for (uint64_t r = 0; r < 8; ++r) got4.push_back(four.source_row(r));
    for (uint64_t r = 0; r < 16; ++r) got8.push_back(eight.source_row(r));
    EXPECT_EQ(got4, (std::vector<uint64_t>{0, 2, 1, 3, 4, 6, 5, 7}));
    EXPECT_EQ(got8, (std::vector<uint64_t>{0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}));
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
        EXPECT_EQ(select_tensor_type({.name = c.name, .shape = c.shape}, c.quant, c.handler), c.expected)
            << c.name << " " << quant_type_name(c.quant);
    }
}

// With KELVAMOOR_KQUANTS the nine names follow their recipes: the base type,
// the favoured roles (some only in the outer quarters of the layers: of 8
// layers, 0, 1, 6 and 7), the head in Q6_K, the 32-value fallbacks for rows
// that are a multiple of 32 only, and everything else as without the switch.
TEST(TypeSelection, KQuantRecipes) {
    using Q = QuantType;
    using G = GgmlType;
    struct Tensor {
        std::string_view name, role;
        std::optional<uint64_t> layer;
        std::vector<uint64_t> shape;
    };
    const Tensor q{"blk.3.attn_q.weight", "attn_q.weight", 3, {512, 512}};
    const Tensor v_inner{"blk.3.attn_v.weight", "attn_v.weight", 3, {256, 512}};
    const Tensor v_first{"blk.1.attn_v.weight", "attn_v.weight", 1, {256, 512}};
    const Tensor down_last{"blk.6.ffn_down.weight", "ffn_down.weight", 6, {512, 1024}};
    const Tensor down_inner{"blk.5.ffn_down.weight", "ffn_down.weight", 5, {512, 1024}};
    const Tensor out{"blk.2.attn_output.weight", "attn_output.weight", 2, {512, 512}};
    const Tensor head{"output.weight", "output.weight", std::nullopt, {1000, 512}};
    const Tensor embd{"token_embd.weight", "token_embd.weight", std::nullopt, {1000, 512}};
    const Tensor rows96{"blk.3.ffn_up.weight", "ffn_up.weight", 3, {512, 96}};
    const Tensor down96{"blk.0.ffn_down.weight", "ffn_down.weight", 0, {512, 96}};
    const Tensor head96{"output.weight", "output.weight", std::nullopt, {1000, 96}};
    const Tensor rows40{"blk.3.ffn_up.weight", "ffn_up.weight", 3, {512, 40}};
    const Tensor cube{"blk.3.ffn_up.weight", "ffn_up.weight", 3, {2, 512, 512}};
    const Tensor bias{"blk.3.attn_q.bias", "attn_q.bias", 3, {512}};
    const Tensor norm{"blk.3.attn_norm.weight", "attn_norm.weight", 3, {512}};
    const Tensor empty{"blk.3.ffn_up.weight", "ffn_up.weight", 3, {512, 0}};
    const Tensor passed{"vision.proj.weight", "", std::nullopt, {512, 512}};
    struct Case {
        const Tensor& t;
        Q quant;
        G expected;
    } cases[] = {
        {q, Q::Q2_K, G::Q2_K},         {v_inner, Q::Q2_K, G::Q4_K},    {down_inner, Q::Q2_K, G::Q4_K},
        {out, Q::Q2_K, G::Q2_K},       {q, Q::Q3_K_S, G::Q3_K},        {v_inner, Q::Q3_K_S, G::Q3_K},
        {q, Q::Q3_K_M, G::Q3_K},       {v_inner, Q::Q3_K_M, G::Q4_K},  {out, Q::Q3_K_M, G::Q4_K},
        {down_inner, Q::Q3_K_M, G::Q4_K}, {out, Q::Q3_K_L, G::Q5_K},   {v_first, Q::Q3_K_L, G::Q5_K},
        {q, Q::Q4_K_S, G::Q4_K},       {v_first, Q::Q4_K_S, G::Q4_K},  {q, Q::Q4_K_M, G::Q4_K},
        {v_first, Q::Q4_K_M, G::Q6_K}, {v_inner, Q::Q4_K_M, G::Q4_K},  {down_last, Q::Q4_K_M, G::Q6_K},
        {down_inner, Q::Q4_K_M, G::Q4_K}, {out, Q::Q4_K_M, G::Q4_K},   {q, Q::Q5_K_S, G::Q5_K},
        {v_first, Q::Q5_K_M, G::Q6_K}, {down_inner, Q::Q5_K_M, G::Q5_K}, {q, Q::Q6_K, G::Q6_K},
        {embd, Q::Q4_K_M, G::Q4_K},    {embd, Q::Q2_K, G::Q2_K},
        // The head is Q6_K in every recipe.
        {head, Q::Q2_K, G::Q6_K},      {head, Q::Q4_K_S, G::Q6_K},     {head, Q::Q6_K, G::Q6_K},
        // Rows a multiple of 32 only: the block type with at least as many bits.
        {rows96, Q::Q2_K, G::Q4_0},    {rows96, Q::Q3_K_M, G::Q4_0},   {rows96, Q::Q4_K_M, G::Q5_0},
        {rows96, Q::Q5_K_S, G::Q5_1},  {rows96, Q::Q6_K, G::Q8_0},     {down96, Q::Q4_K_M, G::Q8_0},
        {down96, Q::Q3_K_L, G::Q5_1},  {head96, Q::Q2_K, G::Q8_0},
        // Everything else as without the switch.
        {rows40, Q::Q4_K_M, G::F16},   {cube, Q::Q4_K_M, G::F16},      {bias, Q::Q6_K, G::F16},
        {norm, Q::Q4_K_M, G::F32},     {empty, Q::Q5_K_M, G::Q5_K},    {passed, Q::Q3_K_S, G::Q3_K},
        {q, Q::Q8_0, G::Q8_0},         {rows96, Q::Q4_0, G::Q4_0},     {q, Q::F16, G::F16},
    };
    for (const Case& c : cases) {
        const TensorFacts facts{c.t.name, c.t.role, c.t.layer, c.t.shape};
        EXPECT_EQ(select_tensor_type(facts, TypeRequest{c.quant, true, 8}, nullptr), c.expected)
            << c.t.name << " " << quant_type_name(c.quant);
        // Without the switch the k-quant names give the f16 file.
        const bool kquant = kquant_recipe(c.quant) != nullptr;
        EXPECT_EQ(select_tensor_type(facts, TypeRequest{c.quant, false, 8}, nullptr),
                  kquant ? (c.expected == G::F32 ? G::F32 : G::F16) : c.expected)
            << c.t.name << " " << quant_type_name(c.quant);
    }
    // The outer quarters of n layers: 4i < n or 4i >= 3n.
    for (uint64_t n : {1, 2, 3, 4, 5, 7, 8, 9, 40}) {
        for (uint64_t i = 0; i < n; ++i) {
            const Tensor v{"blk.i.attn_v.weight", "attn_v.weight", i, {256, 256}};
            const bool outer = 4 * i < n || 4 * i >= 3 * n;
            EXPECT_EQ(select_tensor_type({v.name, v.role, v.layer, v.shape}, TypeRequest{Q::Q4_K_M, true, n}, nullptr),
                      outer ? G::Q6_K : G::Q4_K)
                << "layer " << i << " of " << n;
        }
    }
}

TEST(TypeSelection, FileTypeCodes) {
    const uint32_t expected[] = {0, 1, 32, 2, 3, 8, 9, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static_assert(std::size(expected) == kQuantTypeNames.size());
    for (size_t i = 0; i < kQuantTypeNames.size(); ++i) {
        EXPECT_EQ(file_type_code(static_cast<QuantType>(i)), expected[i]) << kQuantTypeNames[i];
    }
    // With KELVAMOOR_KQUANTS, 10 to 18 for the nine k-quant names.
    const uint32_t kquants[] = {0, 1, 32, 2, 3, 8, 9, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    for (size_t i = 0; i < kQuantTypeNames.size(); ++i) {
        EXPECT_EQ(file_type_code(static_cast<QuantType>(i), true), kquants[i]) << kQuantTypeNames[i];
    }
}

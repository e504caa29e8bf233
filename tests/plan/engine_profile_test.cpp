// The engine profile's plans: per family the whole file as a value, and a
// test for each of its facts across the families.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "arch_handlers/arch_registry.h"
#include "model/model.h"
#include "plan/engine_families.h"
#include "plan/engine_golden_plans.h"
#include "plan/plan.h"
#include "plan/type_selection.h"
#include "support/family_checkpoints.h"
#include "support/plan_text.h"
#include "support/quiet.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// The settings of a run: the engine profile implies real k-quants and the
// llama row pairing.
PlanSettings settings(QuantType quant, Profile profile = Profile::Engine) {
    const bool engine = profile == Profile::Engine;
    return {.quant = quant, .kquants = engine, .llama_rope_pairs = engine, .profile = profile};
}

Result<ConversionPlan> plan_folder(const std::string& dir, const PlanSettings& s) {
    auto model = read_model(LocalFolder(dir), ktest::quiet());
    if (!model) return std::unexpected(model.error());
    return plan_conversion(std::move(*model), s);
}

// The plan of a checkpoint written into a fresh folder "{name}-tiny".
struct Planned {
    TempDir dir;
    std::string folder;
    Result<ConversionPlan> plan = std::unexpected(RunError{"not planned"});
};
std::unique_ptr<Planned> plan_checkpoint(const ktest::Checkpoint& c, const std::string& name, const PlanSettings& s) {
    auto p = std::make_unique<Planned>();
    p->folder = p->dir / (name + "-tiny");
    ktest::write_checkpoint(p->folder, c);
    p->plan = plan_folder(p->folder, s);
    EXPECT_TRUE(p->plan) << name << ": " << p->plan.error().message;
    return p;
}

std::string text_of(const Planned& p) {
    std::string text = ktest::plan_text(*p.plan);
    for (size_t at; (at = text.find(p.folder)) != std::string::npos;) text.replace(at, p.folder.size(), "{m}");
    return text;
}

const PlannedTensor* tensor(const ConversionPlan& plan, std::string_view name) {
    for (const auto& t : plan.tensors) {
        if (t.name.name == name) return &t;
    }
    return nullptr;
}

std::vector<EngineNote> engine_notes(const ConversionPlan& plan) {
    std::vector<EngineNote> out;
    for (const auto& n : plan.notes) {
        if (const auto* e = std::get_if<EngineNote>(&n)) out.push_back(*e);
    }
    return out;
}

}  // namespace

// Each family's file whole: records, tensors with their sources, names,
// types, transforms and row orders, notes, sizes.
TEST(EngineProfile, GoldenPlanOfEachFamily) {
    for (const auto& [name, golden] : kEngineGoldens) {
        SCOPED_TRACE(name);
        auto p = plan_checkpoint(ktest::family_checkpoint(name), name, settings(QuantType::Q4_K_M));
        ASSERT_TRUE(p->plan);
        EXPECT_EQ(text_of(*p), golden);
    }
}

// Every tensor of fewer than two dimensions is F32 in every output type;
// the matrices get what they get without the profile.
TEST(EngineProfile, VectorsAreF32InEveryOutputType) {
    for (const std::string& name : ktest::family_checkpoint_names()) {
        for (QuantType q : {QuantType::F32, QuantType::F16, QuantType::Q8_0, QuantType::Q4_K_M}) {
            SCOPED_TRACE(name + " " + std::string(quant_type_name(q)));
            auto p = plan_checkpoint(ktest::family_checkpoint(name), name, settings(q));
            ASSERT_TRUE(p->plan);
            size_t vectors = 0;
            for (const PlannedTensor& t : p->plan->tensors) {
                if (t.parts.size() > 1 || t.name.role.starts_with("ffn_gate_inp")) continue;  // see ExpertTypes
                if (t.shape.size() < 2) {
                    ++vectors;
                    EXPECT_EQ(t.stored_type, GgmlType::F32) << t.name.name;
                    continue;
                }
                const TypeRequest without{q, true, 2};
                EXPECT_EQ(t.stored_type, select_tensor_type({t.name.name, t.name.role, t.name.layer, t.shape}, without,
                                                            nullptr))
                    << t.name.name;
            }
            EXPECT_GT(vectors, 0u);
        }
    }
    // Without the profile a bias is F16.
    auto p = plan_checkpoint(ktest::family_checkpoint("qwen2"), "qwen2", settings(QuantType::Q8_0, Profile::Exact));
    ASSERT_TRUE(p->plan);
    ASSERT_NE(tensor(*p->plan, "layers.0.self_attn.q_proj.bias"), nullptr);
    EXPECT_EQ(tensor(*p->plan, "layers.0.self_attn.q_proj.bias")->stored_type, GgmlType::F16);
}

// Stacked experts get the type their layer's dense projection of the same
// kind would get with one expert's shape (its rows are the expert's rows),
// in every output type and k-quant recipe; the routers are F32 in all.
TEST(EngineProfile, ExpertTypes) {
    const std::map<std::string, std::string> dense = {{"ffn_gate_exps.weight", "ffn_gate.weight"},
                                                      {"ffn_up_exps.weight", "ffn_up.weight"},
                                                      {"ffn_down_exps.weight", "ffn_down.weight"}};
    for (const std::string name : {"mixtral", "qwen3moe", "olmoe", "qwen2moe"}) {
        for (QuantType q : {QuantType::F32, QuantType::F16, QuantType::BF16, QuantType::Q8_0, QuantType::Q4_0,
                            QuantType::Q2_K, QuantType::Q3_K_L, QuantType::Q4_K_M, QuantType::Q6_K}) {
            SCOPED_TRACE(name + " " + std::string(quant_type_name(q)));
            auto p = plan_checkpoint(ktest::family_checkpoint(name), name, settings(q));
            ASSERT_TRUE(p->plan);
            size_t stacks = 0, routers = 0;
            for (const PlannedTensor& t : p->plan->tensors) {
                if (t.name.role.starts_with("ffn_gate_inp")) {
                    EXPECT_EQ(t.stored_type, GgmlType::F32) << t.name.name;
                    ++routers;
                }
                if (!dense.contains(t.name.role)) continue;
                ++stacks;
                ASSERT_EQ(t.parts.size(), 4u) << t.name.name;
                const std::string role = dense.at(t.name.role);
                const std::string gguf = "blk." + std::to_string(*t.name.layer) + "." + role;
                const std::vector<uint64_t>& expert = t.source().entry.shape;
                const GgmlType want =
                    select_tensor_type({gguf, role, t.name.layer, expert}, TypeRequest{q, true, 2, true}, nullptr);
                EXPECT_EQ(t.stored_type, want) << t.name.name;
            }
            EXPECT_EQ(stacks, 6u);
            EXPECT_EQ(routers, name == "qwen2moe" ? 4u : 2u);
        }
    }
    // Rows of 256 in both directions: the recipes' favoured type for the
    // down projection reaches its stacked experts, in the outer layers only.
    const std::vector<uint64_t> shape = {8, 256, 512};
    auto type = [&](std::string_view role, uint64_t layer, QuantType q) {
        const std::string name = "blk." + std::to_string(layer) + "." + std::string(role);
        return select_tensor_type({name, role, layer, shape, true}, TypeRequest{q, true, 8, true}, nullptr);
    };
    EXPECT_EQ(type("ffn_down_exps.weight", 0, QuantType::Q4_K_M), GgmlType::Q6_K);
    EXPECT_EQ(type("ffn_down_exps.weight", 3, QuantType::Q4_K_M), GgmlType::Q4_K);
    EXPECT_EQ(type("ffn_gate_exps.weight", 0, QuantType::Q4_K_M), GgmlType::Q4_K);
    EXPECT_EQ(type("ffn_down_exps.weight", 3, QuantType::Q2_K), GgmlType::Q4_K);
    EXPECT_EQ(type("ffn_down_exps.weight", 3, QuantType::Q3_K_L), GgmlType::Q5_K);
    EXPECT_EQ(type("ffn_up_exps.weight", 3, QuantType::Q3_K_L), GgmlType::Q3_K);
    EXPECT_EQ(type("ffn_up_exps.weight", 3, QuantType::Q8_0), GgmlType::Q8_0);
    // Only a stack has its rows in the last of three dimensions.
    EXPECT_EQ(select_tensor_type({"x", "x", 0, shape, false}, TypeRequest{QuantType::Q8_0, true, 8, true}, nullptr),
              GgmlType::F16);
}

// The query and key rows, and their biases', are paired in the families
// that turn adjacent pairs (Llama, Mistral, Mixtral, Granite, SmolLM3),
// with the key's own head count; never in the others, biases included.
TEST(EngineProfile, RowPairingOnlyWhereTheFamilyTurnsPairs) {
    const std::set<std::string> pairing = {"llama", "mistral", "mixtral", "granite", "smollm3"};
    for (const std::string& name : ktest::family_checkpoint_names()) {
        SCOPED_TRACE(name);
        ktest::Checkpoint c = ktest::family_checkpoint(name);
        if (name == "llama") {
            // Llama with attention biases.
            for (const char* b : {"q", "k"}) {
                const uint64_t rows = *b == 'q' ? 64 : 32;
                c.shards[0].push_back({std::string("model.layers.1.self_attn.") + b + "_proj.bias", "F32", {rows},
                                       std::vector<uint8_t>(rows * 4)});
            }
        }
        auto p = plan_checkpoint(c, name, settings(QuantType::F16));
        ASSERT_TRUE(p->plan);
        size_t paired = 0;
        for (const PlannedTensor& t : p->plan->tensors) {
            const bool q = t.name.role.starts_with("attn_q."), k = t.name.role.starts_with("attn_k.");
            if (pairing.contains(name) && (q || k)) {
                ASSERT_TRUE(t.row_order) << t.name.name;
                EXPECT_EQ(t.row_order->head_rows, 16u) << t.name.name;
                EXPECT_EQ(t.row_order->row_values, t.shape.size() == 1 ? 1u : 64u) << t.name.name;
                ++paired;
            } else {
                EXPECT_FALSE(t.row_order) << t.name.name;
            }
        }
        EXPECT_EQ(paired, pairing.contains(name) ? (name == "llama" ? 6u : 4u) : 0u);
    }
}

// A family the table does not know (here a class the registry does not
// know either) is planned exactly as without the profile, with its
// switches (real k-quants, the llama row pairing), and one note first.
TEST(EngineProfile, UnknownFamilyPlannedAsWithoutTheProfile) {
    ktest::Checkpoint unregistered = ktest::family_checkpoint("mistral");
    unregistered.config.replace(unregistered.config.find("MistralForCausalLM"), 18, "NoSuchForCausalLM");
    auto with = plan_checkpoint(unregistered, "unregistered", settings(QuantType::Q4_K_M));
    PlanSettings switches = settings(QuantType::Q4_K_M);
    switches.profile = Profile::Exact;
    auto without = plan_checkpoint(unregistered, "unregistered", switches);
    ASSERT_TRUE(with->plan && without->plan);
    ASSERT_FALSE(with->plan->notes.empty());
    EXPECT_EQ(std::get<EngineNote>(with->plan->notes.front()),
              (EngineNote{EngineNote::Kind::UnknownFamily, "NoSuchForCausalLM", "LLAMA"}));
    with->plan->notes.erase(with->plan->notes.begin());
    EXPECT_EQ(text_of(*with), text_of(*without));
}

// Experts that do not stack, or whose count the configuration does not
// give, end the run after the notes before them (here the tokenizer's),
// naming the layer and the expert; no tensor is planned. Without the
// profile the same checkpoints convert, each expert a tensor of its own.
TEST(EngineProfile, ExpertsThatDoNotStackEndTheRun) {
    auto without = [](ktest::Checkpoint c, std::string_view name) {
        for (auto& shard : c.shards) {
            std::erase_if(shard, [&](const ktest::StTensor& t) { return t.name == name; });
        }
        return c;
    };
    auto reshaped = [](ktest::Checkpoint c, std::string_view name) {
        for (auto& shard : c.shards) {
            for (ktest::StTensor& t : shard) {
                if (t.name == name) t.shape = {t.shape[1], t.shape[0]};
            }
        }
        return c;
    };
    auto config = [](ktest::Checkpoint c, std::string_view from, std::string_view to) {
        c.config.replace(c.config.find(from), from.size(), to);
        return c;
    };
    const struct {
        std::string name;
        ktest::Checkpoint checkpoint;
        std::string error;
    } cases[] = {
        {"missing", without(ktest::family_checkpoint("qwen2moe"), "model.layers.0.mlp.experts.2.up_proj.weight"),
         "эксперты MoE: слой 0, эксперт 2 (mlp.experts.2.up_proj.weight) — нет в файлах модели"},
        {"mismatched",
         reshaped(ktest::family_checkpoint("mixtral"), "model.layers.1.block_sparse_moe.experts.3.w2.weight"),
         "эксперты MoE: слой 1, эксперт 3 (block_sparse_moe.experts.3.w2.weight) — BF16[128, 64], а у эксперта 0 "
         "BF16[64, 128]"},
        {"fewer in the configuration",
         config(ktest::family_checkpoint("olmoe"), R"("num_experts":4)", R"("num_experts":3)"),
         "эксперты MoE: слой 0, эксперт 3 (mlp.experts.3.gate_proj.weight) — номер не меньше числа экспертов 3"},
        {"no count", config(ktest::family_checkpoint("qwen3moe"), R"("num_experts":4)", R"("num_experts":null)"),
         "В config.json нет num_experts — число экспертов MoE не известно"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = plan_checkpoint(c.checkpoint, "moe", settings(QuantType::Q8_0));
        ASSERT_TRUE(p->plan);
        EXPECT_TRUE(p->plan->tensors.empty());
        ASSERT_EQ(p->plan->notes.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<VocabNote>(p->plan->notes[0]));
        ASSERT_TRUE(std::holds_alternative<RunError>(p->plan->notes[1]));
        EXPECT_EQ(std::get<RunError>(p->plan->notes[1]).message, c.error);
        auto exact = plan_checkpoint(c.checkpoint, "moe", settings(QuantType::Q8_0, Profile::Exact));
        ASSERT_TRUE(exact->plan);
        EXPECT_EQ(exact->plan->notes.size(), 1u);
        EXPECT_TRUE(std::any_of(exact->plan->tensors.begin(), exact->plan->tensors.end(), [](const PlannedTensor& t) {
            return t.parts.size() == 1 && t.name.name.find(".experts.0.") != std::string::npos;
        }));
    }
}

// One note when the model's norm_topk_prob (the class's false when
// config.json leaves it out) differs from what the engines do for the
// architecture: qwen3moe always renormalises, olmoe and qwen2moe never;
// Mixtral has no say.
TEST(EngineProfile, RoutingNoteWhereTheEnginesRouteOtherwise) {
    auto with_key = [](const std::string& name, const char* value) {
        ktest::Checkpoint c = ktest::family_checkpoint(name);
        const size_t at = c.config.find(R"("norm_topk_prob":)");
        const std::string key = R"("norm_topk_prob":)";
        if (at != std::string::npos) {
            const size_t end = c.config.find(',', at);
            c.config.erase(at, end + 1 - at);
        }
        if (value) c.config.insert(1, key + value + ",");
        return c;
    };
    const struct {
        std::string name;
        const char* value;  // nothing: the key left out
        std::optional<std::string> note;
    } cases[] = {
        {"qwen3moe", "true", std::nullopt},   {"qwen3moe", "false", "false"},    {"qwen3moe", nullptr, "false"},
        {"qwen3moe", "null", std::nullopt},   {"olmoe", "false", std::nullopt},  {"olmoe", "true", "true"},
        {"olmoe", nullptr, std::nullopt},     {"qwen2moe", "true", "true"},      {"qwen2moe", "false", std::nullopt},
        {"mixtral", "true", std::nullopt},    {"mixtral", "false", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + (c.value ? c.value : "left out"));
        auto p = plan_checkpoint(with_key(c.name, c.value), c.name, settings(QuantType::F16));
        ASSERT_TRUE(p->plan);
        std::vector<EngineNote> want;
        const std::string arch = c.name == "mixtral" ? "llama" : c.name;
        if (c.note) want.push_back({EngineNote::Kind::RoutingDiffers, arch, *c.note});
        EXPECT_EQ(engine_notes(*p->plan), want);
    }
}

// Experts in 8-bit floats are read with their scales, each expert with its
// own.
TEST(EngineProfile, ExpertsInEightBitFloatsKeepTheirScales) {
    ktest::Checkpoint c = ktest::family_checkpoint("qwen3moe");
    c.config.insert(1, R"("quantization_config":{"quant_method":"fp8","weight_block_size":[128,128]},)");
    std::vector<ktest::StTensor> scales;
    for (ktest::StTensor& t : c.shards[0]) {
        if (t.name.find(".experts.") == std::string::npos) continue;
        const uint64_t n = t.shape[0] * t.shape[1];
        t.dtype = "F8_E4M3";
        t.data.assign(n, 0x38);
        const std::vector<uint64_t> blocks = {(t.shape[0] + 127) / 128, (t.shape[1] + 127) / 128};
        scales.push_back({t.name + "_scale_inv", "F32", blocks, std::vector<uint8_t>(blocks[0] * blocks[1] * 4)});
    }
    c.shards[0].insert(c.shards[0].end(), scales.begin(), scales.end());
    auto p = plan_checkpoint(c, "qwen3moe", settings(QuantType::Q8_0));
    ASSERT_TRUE(p->plan);
    EXPECT_TRUE(engine_notes(*p->plan).empty());
    size_t scaled = 0;
    for (const PlannedTensor& t : p->plan->tensors) {
        for (const TensorSource& part : t.parts) {
            if (part.entry.name.find(".experts.") == std::string::npos) continue;
            ASSERT_TRUE(part.scale) << part.entry.name;
            EXPECT_EQ(part.scale->entry.name, part.entry.name + "_scale_inv");
            EXPECT_EQ(part.scale->rows, part.entry.shape[0]);
            EXPECT_EQ(part.scale->block_rows, 128u);
            ++scaled;
        }
    }
    EXPECT_EQ(scaled, 2u * 3 * 4);
    EXPECT_EQ(p->plan->tensors.size(), 27u);
}

// Qwen3, which engines read right as it is, gets the profile's common
// facts only: here, its rotated head size.
TEST(EngineProfile, Qwen3GetsTheCommonFactsOnly) {
    auto with = plan_checkpoint(ktest::family_checkpoint("qwen3"), "qwen3", settings(QuantType::Q8_0));
    PlanSettings exact = settings(QuantType::Q8_0);
    exact.profile = Profile::Exact;
    auto without = plan_checkpoint(ktest::family_checkpoint("qwen3"), "qwen3", exact);
    ASSERT_TRUE(with->plan && without->plan);
    std::vector<std::string> keys_with, keys_without;
    for (const auto& kv : with->plan->file.metadata()) keys_with.push_back(kv.key);
    for (const auto& kv : without->plan->file.metadata()) keys_without.push_back(kv.key);
    keys_without.insert(std::find(keys_without.begin(), keys_without.end(), "qwen3.rope.freq_base") + 1,
                        "qwen3.rope.dimension_count");
    EXPECT_EQ(keys_with, keys_without);
    ASSERT_EQ(with->plan->tensors.size(), without->plan->tensors.size());
    for (size_t i = 0; i < with->plan->tensors.size(); ++i) {
        const PlannedTensor &a = with->plan->tensors[i], &b = without->plan->tensors[i];
        EXPECT_EQ(a.name.name, b.name.name);
        EXPECT_EQ(a.stored_type, b.stored_type) << a.name.name;
        EXPECT_EQ(a.transform, b.transform) << a.name.name;
        EXPECT_EQ(a.row_order, b.row_order) << a.name.name;
    }
    EXPECT_TRUE(engine_notes(*with->plan).empty());
}

// The release configuration of Gemma 3 with an image side leaves the head
// counts, the head size and more to the class: without the profile the
// run stops there; with it the class's own values are written (the
// golden plan shows them), and the configuration's own still win.
TEST(EngineProfile, Gemma3ReleaseConfigurationTakesTheClassValues) {
    TempDir dir;
    ktest::write_checkpoint(dir / "g", ktest::family_checkpoint("gemma3-vision"));
    auto exact = plan_folder(dir / "g", settings(QuantType::F16, Profile::Exact));
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().message, "В config.json нет num_attention_heads");
    auto engine = plan_folder(dir / "g", settings(QuantType::F16));
    ASSERT_TRUE(engine) << engine.error().message;
    const auto& records = engine->file.metadata();
    auto u32 = [&](std::string_view key) -> std::optional<uint32_t> {
        for (const auto& kv : records) {
            if (kv.key == key) return std::get<uint32_t>(kv.value.value);
        }
        return std::nullopt;
    };
    EXPECT_EQ(u32("gemma3.attention.head_count"), 8u);
    EXPECT_EQ(u32("gemma3.attention.key_length"), 256u);
    EXPECT_EQ(u32("gemma3.attention.sliding_window"), 1024u);
}

// Every class of the table is a class the registry gives the row's
// architecture, and none is in two rows.
TEST(EngineFamilies, ClassesMatchTheRegistry) {
    std::set<std::string_view> seen;
    for (const EngineFamily& f : engine_families()) {
        EXPECT_FALSE(f.classes.empty()) << f.arch;
        for (std::string_view c : f.classes) {
            SCOPED_TRACE(std::string(c));
            const ArchInfo info = detect_architecture_name(c);
            EXPECT_NE(info.status, FamilyStatus::Unknown);
            EXPECT_EQ(arch_file_name(info.name), f.arch);
            EXPECT_TRUE(seen.insert(c).second);
            EXPECT_EQ(engine_family(c), &f);
        }
    }
    EXPECT_EQ(engine_family("llamaForCausalLM"), nullptr);
    EXPECT_EQ(engine_family(""), nullptr);
}

// A family's records come from the merged configuration; one the
// configuration lacks, gives null or of another kind is not written.
TEST(EngineFamilies, RecordsFromTheConfiguration) {
    const EngineFamily* gemma2 = engine_family("Gemma2ForCausalLM");
    const EngineFamily* granite = engine_family("GraniteForCausalLM");
    ASSERT_TRUE(gemma2 && granite);
    struct Case {
        const EngineFamily* family;
        std::string config;
        std::vector<std::string> records;
    } cases[] = {
        {gemma2, R"({"attn_logit_softcapping":50,"final_logit_softcapping":30.5,"sliding_window":4096})",
         {"gemma2.attn_logit_softcapping=50", "gemma2.final_logit_softcapping=30.5",
          "gemma2.attention.sliding_window=4096"}},
        {gemma2, R"({"attn_logit_softcapping":null,"final_logit_softcapping":"30","sliding_window":4096.0})", {}},
        {gemma2, R"({"text_config":{"sliding_window":4294967297}})", {"gemma2.attention.sliding_window=1"}},
        {granite, R"({"logits_scaling":16,"embedding_multiplier":12.0,"residual_multiplier":0.22,)"
                  R"("attention_multiplier":0.0078125})",
         {"granite.logit_scale=16", "granite.embedding_scale=12", "granite.residual_scale=0.219999999",
          "granite.attention.scale=0.0078125"}},
        {granite, R"({"residual_multiplier":0.22})", {"granite.residual_scale=0.219999999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto cfg = HfConfig::parse(c.config);
        ASSERT_TRUE(cfg);
        std::vector<std::string> got;
        for (const GgufKv& kv : family_records(*c.family, *cfg, c.family->arch)) {
            char value[64];
            if (const auto* u = std::get_if<uint32_t>(&kv.value.value)) {
                std::snprintf(value, sizeof value, "%u", *u);
            } else {
                std::snprintf(value, sizeof value, "%.9g", static_cast<double>(std::get<float>(kv.value.value)));
            }
            got.push_back(kv.key + "=" + value);
        }
        EXPECT_EQ(got, c.records);
    }
}

// Whole runs with KELVAMOOR_PROFILE=engine on the tiny checkpoints of the
// families it knows: the values that reach the file, the warnings, and
// the files that must come out the same.
#include <algorithm>
#include <map>
#include <set>

#include "e2e/e2e_util.h"
#include "main/settings.h"
#include "model/model.h"
#include "plan/plan.h"
#include "support/family_checkpoints.h"
#include "support/quiet.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

const std::vector<std::string> kEngine = {"KELVAMOOR_PROFILE=engine"};

struct Converted {
    ktest::RunResult result;
    std::string bytes;
};

Converted convert(const std::string& model, const std::string& out, const std::string& type,
            const std::vector<std::string>& env) {
    Converted r{ktest::run_kelvamoor({model, out, type}, env), ""};
    EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
    r.bytes = ktest::read_file(out);
    return r;
}

// Where the plan of the profile takes each tensor from: its checkpoint
// tensors (one, or a layer's experts in order) by GGUF name.
std::map<std::string, std::vector<std::string>> sources(const std::string& dir) {
    auto model = read_model(LocalFolder(dir), ktest::quiet());
    EXPECT_TRUE(model);
    auto plan = plan_conversion(std::move(*model), {.quant = QuantType::F32, .profile = Profile::Engine});
    EXPECT_TRUE(plan);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : plan->tensors) {
        for (const auto& part : t.parts) out[t.name.name].push_back(part.entry.name);
    }
    return out;
}

// A checkpoint tensor's values, from whichever weight file of the folder
// holds it; nothing when none does.
std::optional<std::vector<float>> checkpoint_values(const std::string& dir, const std::vector<std::string>& files,
                                                    const std::string& name) {
    for (const std::string& f : files) {
        if (!f.ends_with(".safetensors")) continue;
        auto shard = SafetensorsReader::open(dir + "/" + f);
        EXPECT_TRUE(shard);
        if (!shard) continue;
        if (const TensorEntry* e = shard->find(name)) {
            return *ktest::decode_tensor_data(e->dtype, ktest::tensor_bytes(*shard, *e));
        }
    }
    return std::nullopt;
}

// The bytes a checkpoint tensor has encoded in the type, as the library's
// own encoders give them.
std::vector<uint8_t> encoded_values(const std::vector<float>& values, GgmlType type) {
    std::vector<uint8_t> out(encoded_size(type, values.size()));
    ktest::encode_into(type, values, out.data());
    return out;
}

}  // namespace

// In an f32 file every tensor holds its checkpoint tensor's values (a
// stacked one its experts', one after the other), with the query and key
// rows paired within their heads (16 rows) in the families that turn
// pairs, 1 + w for the norms of the Gemma families, and rope_freqs.weight
// the divisors of Llama 3's scaling, first.
TEST(EngineProfile, ValuesInTheFileForEveryFamily) {
    const std::set<std::string> pairing = {"llama", "mistral", "mixtral", "granite", "smollm3"};
    for (const std::string& name : ktest::family_checkpoint_names()) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string m = dir / name;
        const auto files = ktest::write_checkpoint(m, ktest::family_checkpoint(name));
        convert(m, dir / "out.gguf", "f32", kEngine);
        const ktest::GgufRead g = ktest::read_gguf(dir / "out.gguf");
        const auto from = sources(m);
        size_t checked = 0;
        for (size_t i = 0; i < g.tensors.size(); ++i) {
            const std::string& stored = g.tensors[i].name;
            SCOPED_TRACE(stored);
            ASSERT_EQ(g.tensors[i].type, static_cast<uint32_t>(GgmlType::F32));
            const std::vector<float> got = e2e::f32_values(g, i);
            if (stored == "rope_freqs.weight") {
                EXPECT_EQ(i, 0u);
                EXPECT_EQ(got, (std::vector<float>{1, 1, 1, 1, 3.29226208f, 32, 32, 32}));
                ++checked;
                continue;
            }
            std::vector<float> want;
            for (const std::string& part : from.at(stored)) {
                const auto values = checkpoint_values(m, files, part);
                ASSERT_TRUE(values) << part;
                want.insert(want.end(), values->begin(), values->end());
            }
            ASSERT_EQ(got.size(), want.size());
            const bool gemma = name.starts_with("gemma");
            if (gemma && stored.ends_with("norm.weight")) {
                for (float& v : want) v = 1.0f + v;
            }
            const bool qk = stored.find(".attn_q.") != std::string::npos || stored.find(".attn_k.") != std::string::npos;
            if (pairing.contains(name) && qk) {
                const uint64_t row = got.size() / g.tensors[i].dims.back(), d = 16;
                std::vector<float> paired(want.size());
                for (uint64_t r = 0; r < g.tensors[i].dims.back(); ++r) {
                    const uint64_t h = r / d, in = r % d, source = h * d + (in % 2) * (d / 2) + in / 2;
                    std::copy_n(want.begin() + static_cast<std::ptrdiff_t>(source * row), row,
                                paired.begin() + static_cast<std::ptrdiff_t>(r * row));
                }
                want = paired;
            }
            EXPECT_TRUE(got == want);
            ++checked;
        }
        EXPECT_EQ(checked, g.tensors.size());
    }
}

// The mixtures of experts in f16, q8_0 and q4_k_m: a layer's experts of a
// projection are one tensor of GGUF dimensions [H, I, E] (gate, up) or
// [I, H, E] (down), whose bytes are the experts' own encoded bytes laid end
// to end, expert 0 first; the router F32 beside them; the expert records;
// no tensor of one expert, none left out, the experts' place that of
// their expert 0.
TEST(EngineProfile, MixturesOfExperts) {
    const struct {
        std::string name, arch;
        uint64_t hidden, width;  // an expert's input and inner sizes
        std::vector<std::pair<std::string, uint32_t>> records;
        size_t tensors;
    } families[] = {
        {"mixtral", "llama", 64, 128, {{"expert_count", 4}, {"expert_used_count", 2}}, 23},
        {"qwen3moe", "qwen3moe", 256, 32,
         {{"expert_count", 4}, {"expert_used_count", 2}, {"expert_feed_forward_length", 32}}, 27},
        {"olmoe", "olmoe", 64, 32, {{"expert_count", 4}, {"expert_used_count", 2}}, 27},
        {"qwen2moe", "qwen2moe", 64, 32,
         {{"expert_count", 4}, {"expert_used_count", 2}, {"expert_feed_forward_length", 32},
          {"expert_shared_feed_forward_length", 64}},
         37},
    };
    for (const auto& f : families) {
        TempDir dir;
        const std::string m = dir / f.name;
        const auto files = ktest::write_checkpoint(m, ktest::family_checkpoint(f.name));
        const auto from = sources(m);
        for (const std::string type : {"f16", "q8_0", "q4_k_m"}) {
            SCOPED_TRACE(f.name + " " + type);
            const Converted c = convert(m, dir / "out.gguf", type, kEngine);
            EXPECT_EQ(c.result.err.find("нет имени"), std::string::npos) << c.result.err;
            const ktest::GgufRead g = ktest::read_gguf(dir / "out.gguf");
            for (const auto& [suffix, value] : f.records) {
                const ktest::GgufKvRead* kv = g.find(f.arch + "." + suffix);
                ASSERT_NE(kv, nullptr) << suffix;
                EXPECT_EQ(std::get<uint32_t>(kv->value), value) << suffix;
            }
            EXPECT_EQ(g.tensors.size(), f.tensors);
            size_t stacks = 0;
            for (size_t i = 0; i < g.tensors.size(); ++i) {
                const ktest::GgufTensorRead& t = g.tensors[i];
                SCOPED_TRACE(t.name);
                EXPECT_EQ(t.name.find("expert"), std::string::npos);
                if (t.name.ends_with(".ffn_gate_inp.weight")) {
                    EXPECT_EQ(t.type, static_cast<uint32_t>(GgmlType::F32));
                    EXPECT_EQ(t.dims, (std::vector<uint64_t>{f.hidden, 4}));
                    // The router comes before the layer's experts, as in the checkpoint.
                    EXPECT_TRUE(g.tensors[i + 1].name.ends_with("_exps.weight"));
                }
                if (!t.name.ends_with("_exps.weight")) continue;
                ++stacks;
                const bool down = t.name.ends_with(".ffn_down_exps.weight");
                EXPECT_EQ(t.dims, down ? (std::vector<uint64_t>{f.width, f.hidden, 4})
                                       : (std::vector<uint64_t>{f.hidden, f.width, 4}));
                const std::vector<std::string>& experts = from.at(t.name);
                ASSERT_EQ(experts.size(), 4u);
                std::vector<uint8_t> want;
                for (size_t e = 0; e < experts.size(); ++e) {
                    EXPECT_NE(experts[e].find("experts." + std::to_string(e) + "."), std::string::npos) << experts[e];
                    const auto values = checkpoint_values(m, files, experts[e]);
                    ASSERT_TRUE(values) << experts[e];
                    const auto bytes = encoded_values(*values, static_cast<GgmlType>(t.type));
                    want.insert(want.end(), bytes.begin(), bytes.end());
                }
                EXPECT_TRUE(g.tensor_span(i, want.size()) == want);
                // Rows of 32 or more: q8_0 applies (ExpertTypes in the plan's tests
                // has the recipes).
                if (type != "q4_k_m") {
                    EXPECT_EQ(t.type, static_cast<uint32_t>(type == "f16" ? GgmlType::F16 : GgmlType::Q8_0));
                }
            }
            EXPECT_EQ(stacks, 6u);
        }
    }
}

// In verbose mode a stacked tensor has one line: its expert 0's name and
// the stacked shape, in checkpoint order; the count is that of the file's
// tensors.
TEST(EngineProfile, VerboseLineOfStackedExperts) {
    TempDir dir;
    ktest::write_checkpoint(dir / "mixtral", ktest::family_checkpoint("mixtral"));
    auto r = ktest::run_kelvamoor({"-v", dir / "mixtral", dir / "out.gguf", "q8_0"}, kEngine);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[kelvamoor] Конвертация 23 тензоров → q8_0...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\nmodel.layers.1.block_sparse_moe.experts.0.w2.weight → blk.1.ffn_down_exps.weight  "
                         "[4, 64, 128] → Q8_0\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("experts.1."), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 24) << r.err;  // the tokenizer's note and 23
}

// The profile's warnings, on standard error around the tokenizer's: each
// tensor left out, the image side once, a scaling the engines cannot be
// told, routing the engines do otherwise; none for Mixtral, which the
// profile knows. Without the profile none of them.
TEST(EngineProfile, Warnings) {
    const std::string tokenizer = "[kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.\n";
    const std::string kRisky =
        "[kelvamoor] ⚠ Сложная/рискованная архитектура: Qwen3MoeForCausalLM → QWEN3MOE\n"
        "[kelvamoor]   Конвертация экспериментальная. Результат может быть битым.\n";
    ktest::Checkpoint dynamic = ktest::family_checkpoint("qwen2");
    const size_t at = dynamic.config.find(R"("rope_scaling":{)");
    dynamic.config.replace(at, dynamic.config.find('}', at) + 1 - at, R"("rope_scaling":{"type":"dynamic","factor":2.0})");
    ktest::Checkpoint unnormalised = ktest::family_checkpoint("qwen3moe");
    unnormalised.config.replace(unnormalised.config.find(R"("norm_topk_prob":true)"), 21, R"("norm_topk_prob":false)");
    const struct {
        std::string name;
        ktest::Checkpoint checkpoint;
        std::string before, after;  // around the tokenizer's note
    } cases[] = {
        {"llama", ktest::family_checkpoint("llama"), "",
         "[kelvamoor] ВНИМАНИЕ: у тензора model.layers.0.self_attn.rotary_emb.inv_freq нет имени в раскладке llama — "
         "не записан.\n"
         "[kelvamoor] ВНИМАНИЕ: у тензора model.layers.1.self_attn.rotary_emb.inv_freq нет имени в раскладке llama — "
         "не записан.\n"},
        {"gemma3-vision", ktest::family_checkpoint("gemma3-vision"), "",
         "[kelvamoor] ВНИМАНИЕ: из Gemma3ForConditionalGeneration записана только языковая модель — часть для "
         "изображений (тензоров: 7) не записана.\n"},
        {"mixtral", ktest::family_checkpoint("mixtral"), "", ""},
        {"qwen3moe-unnormalised", unnormalised,
         "[kelvamoor] ВНИМАНИЕ: у модели norm_topk_prob = false, а движок для qwen3moe всегда перенормирует веса "
         "выбранных экспертов — модель будет считать не так, как исходная.\n",
         ""},
        {"qwen2-dynamic", dynamic,
         "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа dynamic движку не передать — записано без масштабирования: "
         "дальше max_position_embeddings (32768) позиций модель будет считать не так, как исходная.\n",
         ""},
        {"qwen2", ktest::family_checkpoint("qwen2"), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string m = dir / c.name;
        ktest::write_checkpoint(m, c.checkpoint);
        std::string note = tokenizer;
        note.replace(note.find("{m}"), 3, m);
        // The registry's own warning comes first, with the profile or without.
        const std::string registry = c.name.starts_with("qwen3moe") ? kRisky : "";
        EXPECT_EQ(convert(m, dir / "a.gguf", "q8_0", kEngine).result.err, registry + c.before + note + c.after);
        if (c.name == "gemma3-vision") continue;  // does not convert without the profile
        EXPECT_EQ(convert(m, dir / "b.gguf", "q8_0", {"KELVAMOOR_PROFILE"}).result.err, registry + note);
    }
}

// Gemma 3 with an image side, as the first releases and as newer libraries
// save it: one file.
TEST(EngineProfile, BothLayoutsOfGemma3GiveOneFile) {
    TempDir dir;
    ktest::write_checkpoint(dir / "old/gemma3", ktest::family_checkpoint("gemma3-vision"));
    ktest::write_checkpoint(dir / "new/gemma3", ktest::family_checkpoint("gemma3-vision-new"));
    for (const std::string type : {"f16", "q4_k_m"}) {
        SCOPED_TRACE(type);
        const Converted old_layout = convert(dir / "old/gemma3", dir / "old.gguf", type, kEngine);
        const Converted new_layout = convert(dir / "new/gemma3", dir / "new.gguf", type, kEngine);
        EXPECT_TRUE(old_layout.bytes == new_layout.bytes);
        EXPECT_EQ(ktest::read_gguf(dir / "new.gguf").tensors.size(), 28u);
    }
}

// The default profile's word changes nothing: the files of every
// family are those of a run without the variable, and the profile's are
// other files.
TEST(EngineProfile, WithoutItTheFilesAsBefore) {
    for (const std::string& name : ktest::family_checkpoint_names()) {
        if (name == "gemma3-vision") continue;  // does not convert without the profile
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string m = dir / name;
        ktest::write_checkpoint(m, ktest::family_checkpoint(name));
        const Converted unset = convert(m, dir / "a.gguf", "q4_k_m", {"KELVAMOOR_PROFILE"});
        std::string word(profile_word(Profile::Exact));
        word[0] = static_cast<char>(word[0] - 'a' + 'A');  // any letter case
        const Converted named = convert(m, dir / "b.gguf", "q4_k_m", {"KELVAMOOR_PROFILE=" + word});
        const Converted engine = convert(m, dir / "c.gguf", "q4_k_m", kEngine);
        EXPECT_TRUE(unset.bytes == named.bytes);
        EXPECT_EQ(unset.result.err, named.result.err);
        EXPECT_FALSE(engine.bytes == unset.bytes);
    }
}

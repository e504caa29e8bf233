// Whole runs with KELVAMOOR_PROFILE=engine on the tiny checkpoints of the
// families it knows: the values that reach the file, the warnings, and
// the files that must come out the same.
#include <map>
#include <set>

#include "e2e/e2e_util.h"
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
// name by GGUF name.
std::map<std::string, std::string> sources(const std::string& dir) {
    auto model = read_model(LocalFolder(dir), ktest::quiet());
    EXPECT_TRUE(model);
    auto plan = plan_conversion(std::move(*model), {.quant = QuantType::F32, .profile = Profile::Engine});
    EXPECT_TRUE(plan);
    std::map<std::string, std::string> out;
    for (const auto& t : plan->tensors) {
        if (!t.parts.empty()) out[t.name.name] = t.source().entry.name;
    }
    return out;
}

}  // namespace

// In an f32 file every tensor holds its checkpoint tensor's values, with
// the query and key rows paired within their heads (16 rows) in the
// families that turn pairs, 1 + w for the norms of the Gemma families,
// and rope_freqs.weight the divisors of Llama 3's scaling, first.
TEST(EngineProfile, ValuesInTheFileForEveryFamily) {
    const std::set<std::string> pairing = {"llama", "mistral", "granite", "smollm3"};
    for (const std::string& name : ktest::family_checkpoint_names()) {
        if (name == "mixtral") continue;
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
            for (size_t f = 1; f < files.size() && want.empty(); ++f) {
                if (!files[f].ends_with(".safetensors")) continue;
                auto shard = SafetensorsReader::open(m + "/" + files[f]);
                ASSERT_TRUE(shard);
                if (const TensorEntry* e = shard->find(from.at(stored))) {
                    want = *ktest::decode_tensor_data(e->dtype, ktest::tensor_bytes(*shard, *e));
                }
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

// The profile's warnings, on standard error after the tokenizer's: each
// tensor left out, the image side once, a family the profile does not
// know, a scaling the engines cannot be told. Without the profile none of
// them.
TEST(EngineProfile, Warnings) {
    const std::string tokenizer = "[kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.\n";
    ktest::Checkpoint dynamic = ktest::family_checkpoint("qwen2");
    const size_t at = dynamic.config.find(R"("rope_scaling":{)");
    dynamic.config.replace(at, dynamic.config.find('}', at) + 1 - at, R"("rope_scaling":{"type":"dynamic","factor":2.0})");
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
        {"mixtral", ktest::family_checkpoint("mixtral"),
         "[kelvamoor] ВНИМАНИЕ: профиль engine не знает семейство MixtralForCausalLM (LLAMA) — файл записан как без "
         "профиля и может не загрузиться в движке.\n",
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
        EXPECT_EQ(convert(m, dir / "a.gguf", "q8_0", kEngine).result.err, c.before + note + c.after);
        if (c.name == "gemma3-vision") continue;  // does not convert without the profile
        EXPECT_EQ(convert(m, dir / "b.gguf", "q8_0", {"KELVAMOOR_PROFILE"}).result.err, note);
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

// The default is "spec", which changes nothing: the files of every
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
        const Converted spec = convert(m, dir / "b.gguf", "q4_k_m", {"KELVAMOOR_PROFILE=Spec"});
        const Converted engine = convert(m, dir / "c.gguf", "q4_k_m", kEngine);
        EXPECT_TRUE(unset.bytes == spec.bytes);
        EXPECT_EQ(unset.result.err, spec.result.err);
        EXPECT_FALSE(engine.bytes == unset.bytes);
    }
}

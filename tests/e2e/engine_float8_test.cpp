// Whole runs with KELVAMOOR_PROFILE=engine on checkpoints stored in 8-bit
// floats beside their scales: the values that reach the file, the types
// chosen, the scales left out, and the runs without the profile.
#include <map>

#include "e2e/e2e_util.h"
#include "support/float8_checkpoints.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

const std::vector<std::string> kEngine = {"KELVAMOOR_PROFILE=engine"};

// The GGUF name of a checkpoint tensor of these Qwen3-shaped checkpoints.
std::string gguf_name(const std::string& name) {
    static const std::map<std::string, std::string> kNames = {
        {"input_layernorm.weight", "attn_norm.weight"},    {"post_attention_layernorm.weight", "ffn_norm.weight"},
        {"self_attn.q_norm.weight", "attn_q_norm.weight"}, {"self_attn.k_norm.weight", "attn_k_norm.weight"},
        {"self_attn.q_proj.weight", "attn_q.weight"},      {"self_attn.k_proj.weight", "attn_k.weight"},
        {"self_attn.v_proj.weight", "attn_v.weight"},      {"self_attn.o_proj.weight", "attn_output.weight"},
        {"mlp.gate_proj.weight", "ffn_gate.weight"},       {"mlp.up_proj.weight", "ffn_up.weight"},
        {"mlp.down_proj.weight", "ffn_down.weight"},
    };
    if (name == "model.embed_tokens.weight") return "token_embd.weight";
    if (name == "model.norm.weight") return "output_norm.weight";
    const std::string layer = name.substr(13, name.find('.', 13) - 13);  // after "model.layers."
    return "blk." + layer + "." + kNames.at(name.substr(14 + layer.size()));
}

ktest::RunResult convert(const std::string& model, const std::string& out, const std::string& type,
                         const std::vector<std::string>& env = kEngine) {
    auto r = ktest::run_kelvamoor({model, out, type}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
}

}  // namespace

// In every output type, each tensor of the file holds its checkpoint
// tensor's values, an 8-bit one decoded and multiplied by its scales,
// encoded as the type chosen for a BF16 tensor of the same name and shape;
// the scales are no tensors of the file, and nothing is said of them.
TEST(EngineFloat8, ScaledValuesInEveryOutputType) {
    for (const std::string kind : {"blocks", "rows"}) {
        const ktest::Checkpoint checkpoint = ktest::float8_checkpoint(kind);
        const auto want = ktest::float8_reference_values(checkpoint);
        TempDir dir;
        ktest::write_checkpoint(dir / "fp8", checkpoint);
        ktest::write_checkpoint(dir / "bf16", ktest::float8_twin_in_bf16(kind));
        for (const std::string type : {"f32", "f16", "q8_0", "q4_k_m"}) {
            SCOPED_TRACE(kind + " " + type);
            const auto r = convert(dir / "fp8", dir / "fp8.gguf", type);
            EXPECT_EQ(r.err, "[kelvamoor] Не найден tokenizer.json в " + (dir / "fp8") + " — словарь не записан.\n");
            convert(dir / "bf16", dir / "bf16.gguf", type);
            const ktest::GgufRead got = ktest::read_gguf(dir / "fp8.gguf");
            const ktest::GgufRead twin = ktest::read_gguf(dir / "bf16.gguf");
            ASSERT_EQ(got.tensors.size(), want.size());
            ASSERT_EQ(twin.tensors.size(), want.size());
            std::map<std::string, size_t> at;
            for (size_t i = 0; i < got.tensors.size(); ++i) at[got.tensors[i].name] = i;
            for (size_t i = 0; i < twin.tensors.size(); ++i) {
                EXPECT_EQ(got.tensors[at.at(twin.tensors[i].name)].type, twin.tensors[i].type) << twin.tensors[i].name;
            }
            for (const auto& [name, values] : want) {
                const size_t i = at.at(gguf_name(name));
                const auto stored = static_cast<GgmlType>(got.tensors[i].type);
                std::vector<uint8_t> bytes(encoded_size(stored, values.size()));
                ktest::encode_into(stored, values, bytes.data());
                EXPECT_TRUE(got.tensor_span(i, bytes.size()) == bytes) << name;
            }
        }
    }
}

// The file does not depend on the number of threads.
TEST(EngineFloat8, SameBytesForAnyNumberOfThreads) {
    TempDir dir;
    ktest::write_checkpoint(dir / "fp8", ktest::float8_checkpoint("blocks"));
    convert(dir / "fp8", dir / "one.gguf", "q4_k_m", {kEngine[0], "KELVAMOOR_THREADS=1"});
    convert(dir / "fp8", dir / "many.gguf", "q4_k_m", {kEngine[0], "KELVAMOOR_THREADS=7"});
    EXPECT_TRUE(ktest::read_file(dir / "one.gguf") == ktest::read_file(dir / "many.gguf"));
}

// Without the profile an 8-bit tensor stops the run as any element type
// the converter cannot read, and nothing is written.
TEST(EngineFloat8, WithoutTheProfileTheTypeIsUnknown) {
    TempDir dir;
    ktest::write_checkpoint(dir / "fp8", ktest::float8_checkpoint("rows"));
    {
        const auto r = ktest::run_kelvamoor({dir / "fp8", dir / "out.gguf", "q8_0"}, {"KELVAMOOR_PROFILE"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with("[kelvamoor] Ошибка: safetensors: неизвестный dtype F8_E4M3\n")) << r.err;
        EXPECT_FALSE(ktest::path_exists(dir / "out.gguf"));
    }
}

// A weight without its scale, or with one that does not fit, stops the run
// before anything is written; a scale without its weight is left out with
// a warning.
TEST(EngineFloat8, ScalesThatDoNotFitAndScalesWithoutWeights) {
    const std::string stem = "model.layers.1.mlp.down_proj";
    struct Case {
        const char* what;
        std::function<void(ktest::Checkpoint&)> change;
        int exit_code;
        std::string says;
    } cases[] = {
        {"no scale",
         [&](ktest::Checkpoint& c) {
             for (auto& shard : c.shards) std::erase_if(shard, [&](const auto& t) { return t.name == stem + ".weight_scale_inv"; });
         },
         1,
         "[kelvamoor] Ошибка: у тензора " + stem + ".weight F8_E4M3 нет масштаба: ожидается " + stem +
             ".weight_scale_inv или " + stem + ".weight_scale\n"},
        {"a scale of another shape",
         [&](ktest::Checkpoint& c) {
             for (auto& shard : c.shards) {
                 for (auto& t : shard) {
                     if (t.name == stem + ".weight_scale_inv") t.shape = {3, 2};
                 }
             }
         },
         1,
         "[kelvamoor] Ошибка: масштаб " + stem + ".weight_scale_inv F32[3, 2] не подходит к тензору " + stem +
             ".weight F8_E4M3[256, 320]: ожидается [2, 3] для блоков 128×128\n"},
        {"a scale without its weight",
         [&](ktest::Checkpoint& c) { c.shards[0].push_back({"model.layers.0.mlp.extra.weight_scale_inv", "F32", {1, 1}, ktest::f32_bytes({1.0f})}); },
         0,
         "[kelvamoor] ВНИМАНИЕ: масштаб model.layers.0.mlp.extra.weight_scale_inv без своего тензора в 8-битных "
         "числах — не записан.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ktest::Checkpoint checkpoint = ktest::float8_checkpoint("blocks");
        c.change(checkpoint);
        ktest::write_checkpoint(dir / "fp8", checkpoint);
        const auto r = ktest::run_kelvamoor({dir / "fp8", dir / "out.gguf", "q8_0"}, kEngine);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ktest::path_exists(dir / "out.gguf"), c.exit_code == 0);
    }
}

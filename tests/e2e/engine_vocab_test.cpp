// The tokenizer records of KELVAMOOR_PROFILE=engine through whole runs of
// the binary: the example model with Qwen3's real pre-tokenizer, a
// generation config and a chat template file beside its tokenizer.
#include <nlohmann/json.hpp>

#include "e2e/e2e_util.h"

using ktest::TempDir;

namespace {

const std::string kTemplate = "{%- for message in messages %}<|im_start|>{{ message.role }}\n{% endfor %}";

// The example model under `parent`, with the example's folder name (the
// file's name record); `extras`: Qwen3's pre-tokenizer in its
// tokenizer.json, generation_config.json and chat_template.jinja.
std::string write_model(const TempDir& dir, const std::string& parent, bool extras) {
    const std::string folder = dir / (parent + "/tiny-qwen3");
    ktest::make_dirs(folder);
    const std::string example = e2e::example_model();
    for (const char* file : {"config.json", "model.safetensors", "tokenizer_config.json"}) {
        ktest::write_file(folder + "/" + file, ktest::read_file(example + "/" + file));
    }
    nlohmann::json tokenizer = nlohmann::json::parse(ktest::read_file(example + "/tokenizer.json"));
    if (extras) {
        const auto qwen3 = nlohmann::json::parse(
            ktest::read_file(std::string(KELVAMOOR_SOURCE_DIR) + "/tests/vocab/data/qwen3/tokenizer.json"));
        tokenizer["pre_tokenizer"] = qwen3["pre_tokenizer"];
        ktest::write_file(folder + "/generation_config.json", R"({"eos_token_id": [1, 2]})");
        ktest::write_file(folder + "/chat_template.jinja", kTemplate);
    }
    ktest::write_file(folder + "/tokenizer.json", tokenizer.dump(1));
    return folder;
}

std::vector<std::string> tokenizer_keys(const ktest::GgufRead& g) {
    std::vector<std::string> keys;
    for (const auto& key : e2e::keys(g)) {
        if (key.starts_with("tokenizer.")) keys.push_back(key);
    }
    return keys;
}

}  // namespace

TEST(EngineVocab, ProfileAddsTheTokenizerRecordsAndTheDefaultIgnoresThem) {
    TempDir dir;
    const std::string plain = write_model(dir, "a", false), extras = write_model(dir, "b", true);
    auto convert = [&](const std::string& model, const std::string& out, const std::vector<std::string>& env) {
        auto r = ktest::run_kelvamoor({model, dir / out, "f16"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    };

    // Without the profile the files beside the tokenizer change nothing.
    const std::vector<std::string> exact = {"KELVAMOOR_PROFILE"};
    EXPECT_EQ(convert(plain, "plain.gguf", exact).err, "");
    EXPECT_EQ(convert(extras, "extras.gguf", exact).err, "");
    EXPECT_EQ(ktest::read_file(dir / "plain.gguf"), ktest::read_file(dir / "extras.gguf"));
    EXPECT_EQ(ktest::read_file(dir / "plain.gguf"),
              (convert(e2e::example_model(), "example.gguf", exact), ktest::read_file(dir / "example.gguf")));

    // With it: the rule's name, the end-of-sequence id only the added tokens
    // hold, the template file copied as it is.
    const std::vector<std::string> engine = {"KELVAMOOR_PROFILE=engine"};
    EXPECT_EQ(convert(extras, "engine.gguf", engine).err, "");
    const ktest::GgufRead g = ktest::read_gguf(dir / "engine.gguf");
    EXPECT_EQ(tokenizer_keys(g), (std::vector<std::string>{
                                     "tokenizer.ggml.model", "tokenizer.ggml.pre", "tokenizer.ggml.tokens",
                                     "tokenizer.ggml.token_type", "tokenizer.ggml.merges",
                                     "tokenizer.ggml.eos_token_id", "tokenizer.ggml.padding_token_id",
                                     "tokenizer.ggml.add_bos_token", "tokenizer.chat_template"}));
    EXPECT_EQ(std::get<std::string>(g.find("tokenizer.ggml.pre")->value), "qwen2");
    EXPECT_EQ(std::get<uint32_t>(g.find("tokenizer.ggml.eos_token_id")->value), 508u);
    EXPECT_EQ(std::get<std::string>(g.find("tokenizer.chat_template")->value), kTemplate);

    // The example's own tokenizer has no pre-tokenizer: one warning, no name.
    const auto warned = convert(plain, "warned.gguf", engine);
    EXPECT_EQ(warned.err, "[kelvamoor] ВНИМАНИЕ: правило предразбиения текста в " + plain +
                              "/tokenizer.json профилю engine не известно — tokenizer.ggml.pre не записан, движок "
                              "будет делить текст своим правилом по умолчанию.\n");
    EXPECT_EQ(ktest::read_gguf(dir / "warned.gguf").find("tokenizer.ggml.pre"), nullptr);
}

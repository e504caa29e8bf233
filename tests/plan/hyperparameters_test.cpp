/*
 * Checks how a model's configuration becomes GGUF metadata records: which are written, with what
 * values, in what order, and which missing value stops the run. The tests fill a Model in memory,
 * run hyperparameter_records on it and compare the outcome as "key=type:value" text. Whole-list
 * tests compare vectors, so a moved, extra or missing record fails them just as a wrong value
 * does. Families made by name alone exercise the common rules, while the LFM2 tests look the
 * architecture up to bring its handler into play. The model name rule is also tested directly, on
 * paths alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "arch_handlers/arch_registry.h"
#include "plan/hyperparameters.h"
#include "support/kv_text.h"

using namespace kelvamoor;
using kvtext::config;
using kvtext::f32;

namespace {

// A family without a handler.
ArchInfo family(std::string name) {
    ArchInfo arch;
    // Callers pass the name in capitals, yet the expected keys begin with it in lower case:
    // "LLAMA" gives "llama.block_count".
    arch.name = std::move(name);
    return arch;
}

// The records of a model read from `folder` with that configuration.
Result<std::vector<GgufKv>> records_of(const HfConfig& config, const ArchInfo& arch, uint64_t layers,
                                       std::optional<uint64_t> embedding_rows, std::string folder,
                                       uint32_t file_type) {
    Model model;
    model.config = config;
    model.arch = arch;
    model.layer_count = layers;
    // An empty optional stands for a model whose embedding rows are unknown; the vocabulary size
    // then has to come from the configuration.
    model.embedding_rows = embedding_rows;
    model.folder = std::move(folder);
    return hyperparameter_records(model, file_type);
}

std::string file_type(uint32_t code) { return "general.file_type=u32:" + std::to_string(code); }

}  // namespace

// The configuration has no head_dim, so the key and value lengths are derived: 4096 / 32 heads =
// 128. It gives both epsilons, and the RMS one alone is recorded.
TEST(Hyperparameters, LlamaStyleRecordsInOrder) {
    auto cfg = config(R"({
        "architectures": ["LlamaForCausalLM"],
        "num_hidden_layers": 32, "hidden_size": 4096, "num_attention_heads": 32,
        "num_key_value_heads": 8, "intermediate_size": 14336, "max_position_embeddings": 8192,
        "vocab_size": 128256, "rms_norm_eps": 1e-05, "rope_theta": 500000.0,
        "layer_norm_eps": 1e-06
    })");
    // The trailing slash must not leave the name empty: "models/Llama-3-8B/" still yields
    // "Llama-3-8B".
    auto w = records_of(cfg, family("LLAMA"), 32, std::nullopt, "models/Llama-3-8B/", 7);
    ASSERT_TRUE(w);
    const std::vector<std::string> expected = {
        "general.name=str:Llama-3-8B",
        "llama.block_count=u32:32",
        "llama.embedding_length=u32:4096",
        "llama.attention.head_count=u32:32",
        "llama.attention.head_count_kv=u32:8",
        "llama.feed_forward_length=u32:14336",
        "llama.context_length=u32:8192",
        "llama.vocab_size=u32:128256",
        "llama.attention.layer_norm_rms_epsilon=" + f32(1e-05),
        "llama.rope.freq_base=" + f32(500000.0),
        "llama.attention.key_length=u32:128",
        "llama.attention.value_length=u32:128",
        file_type(7),
    };
    EXPECT_EQ(kvtext::records(*w), expected);
}

// The older key names (n_embd, n_head, n_ctx) must feed the same records. With no separate
// key/value head count, head_count_kv repeats the 12 query heads, and the head size is 768 / 12 =
// 64. Values the configuration lacks, such as the feed-forward length and the rotary base, leave
// no record and raise no error.
TEST(Hyperparameters, Gpt2StyleRecords) {
    auto cfg = config(R"({
        "n_layer": 12, "n_embd": 768, "n_head": 12, "n_ctx": 1024,
        "layer_norm_epsilon": 1e-05, "vocab_size": 50257
    })");
    auto w = records_of(cfg, family("GPT2"), 12, 50257, "/data/gpt2", 1);
    ASSERT_TRUE(w);
    const std::vector<std::string> expected = {
        "general.name=str:gpt2",
        "gpt2.block_count=u32:12",
        "gpt2.embedding_length=u32:768",
        "gpt2.attention.head_count=u32:12",
        "gpt2.attention.head_count_kv=u32:12",
        "gpt2.context_length=u32:1024",
        "gpt2.vocab_size=u32:50257",
        "gpt2.attention.layer_norm_epsilon=" + f32(1e-05),
        "gpt2.attention.key_length=u32:64",
        "gpt2.attention.value_length=u32:64",
        file_type(1),
    };
    EXPECT_EQ(kvtext::records(*w), expected);
}

TEST(Hyperparameters, SingleRecordRules) {
    // These entries are enough for the emission to succeed, so each case's outcome depends on the
    // entries it adds.
    const std::string base = R"("num_hidden_layers": 2, "hidden_size": 2048, "num_attention_heads": 8)";
    struct Case {
        const char* name;
        std::string extra;  // more config entries
        std::optional<uint64_t> embedding_rows;
        std::string record;  // expected record, or "!key" for an absent key
    };
    // Embedding rows outrank the configured vocabulary because padding can make the tensor larger
    // than the tokenizer's count. Integers are taken strictly: 1.5e5 and "8192" count as absent,
    // not converted. Larger integers keep their low 32 bits, so 4294967297 = 2^32 + 1 becomes 1. A
    // null is treated as a missing key, which lets the plain layer norm epsilon take over.
    const Case cases[] = {
        {"padded embedding wins", R"("vocab_size": 151643)", 151936, "q.vocab_size=u32:151936"},
        {"vocab from config", R"("vocab_size": 151643)", std::nullopt, "q.vocab_size=u32:151643"},
        {"no vocab at all", R"("vocab_size": 1.5e5)", std::nullopt, "!q.vocab_size"},
        {"low 32 bits", R"("max_position_embeddings": 4294967297)", std::nullopt, "q.context_length=u32:1"},
        {"null rms falls to layer norm", R"("rms_norm_eps": null, "layer_norm_eps": 1e-05)", std::nullopt,
         "q.attention.layer_norm_epsilon=" + f32(1e-05)},
        {"null rms writes no rms", R"("rms_norm_eps": null, "layer_norm_eps": 1e-05)", std::nullopt,
         "!q.attention.layer_norm_rms_epsilon"},
        {"rms preferred", R"("rms_norm_eps": 1e-06, "layer_norm_eps": 1e-05)", std::nullopt,
         "!q.attention.layer_norm_epsilon"},
        {"head_dim given", R"("head_dim": 256)", std::nullopt, "q.attention.value_length=u32:256"},
        {"string ffn omitted", R"("intermediate_size": "8192")", std::nullopt, "!q.feed_forward_length"},
    };
    for (const auto& c : cases) {
        auto cfg = config("{" + base + (c.extra.empty() ? "" : ", " + c.extra) + "}");
        auto w = records_of(cfg, family("Q"), 2, c.embedding_rows, ".", 1);
        ASSERT_TRUE(w)
            << c.name;
        auto recs = kvtext::records(*w);
        if (c.record.starts_with("!")) {
            // The "=" ends the key, so a longer key that merely starts with the same text is not
            // mistaken for it.
            const std::string key = c.record.substr(1) + "=";
            EXPECT_TRUE(std::none_of(recs.begin(), recs.end(), [&](auto& r) { return r.starts_with(key); }))
                << c.name;
        } else {
            // Exactly one match is required, so a record written twice fails as well.
            EXPECT_EQ(std::count(recs.begin(), recs.end(), c.record), 1) << c.name;
        }
    }
}

TEST(Hyperparameters, StopsAtTheFirstRecordThatNeedsAMissingValue) {
    // Each configuration lacks the value of one record and of every record
    // after it: the first of them is the one reported.
    struct Case {
        const char* json;
        std::string error;
    };
    // The 4096.0 case shows that a float does not serve as hidden_size, even when its value is
    // whole. Zero heads get a message of their own, since without head_dim the head size would
    // need a division by zero.
    const Case cases[] = {
        {R"({})", "В config.json нет hidden_size"},
        {R"({"hidden_size": 4096.0, "num_attention_heads": 32})", "В config.json нет hidden_size"},
        {R"({"hidden_size": 4096})", "В config.json нет num_attention_heads"},
        {R"({"hidden_size": 4096, "num_attention_heads": 0})",
         "В config.json num_attention_heads равно 0 и нет head_dim — размер головы не вычислить"},
    };
    for (const auto& c : cases) {
        auto st = records_of(config(c.json), family("LLAMA"), 1, std::nullopt, "m", 1);
        ASSERT_FALSE(st) << c.json;
        EXPECT_EQ(st.error().message, c.error) << c.json;
    }
}

// Compared with the common list, the key/value head count, feed-forward length and norm epsilon
// move behind the file type, where the handler writes them. The head count becomes one entry per
// layer: "conv" layers get 0 and the attention layer gets the configured 8, hence [0,8,0]. The
// epsilon comes from norm_eps (1e-05), not from the layer_norm_eps that is also present.
TEST(Hyperparameters, Lfm2HandlerTakesOverItsRecords) {
    auto cfg = config(R"({
        "architectures": ["Lfm2ForCausalLM"],
        "num_hidden_layers": 3, "hidden_size": 1024, "num_attention_heads": 16,
        "num_key_value_heads": 8, "intermediate_size": 6656, "max_position_embeddings": 128000,
        "norm_eps": 1e-05, "layer_norm_eps": 1e-06, "rope_theta": 1000000.0,
        "layer_types": ["conv", "full_attention", "conv"], "conv_L_cache": 3
    })");
    auto arch = detect_architecture(cfg);
    ASSERT_TRUE(arch);
    // Without a handler the common rules would run instead, so the test stops here rather than
    // compare the wrong path.
    ASSERT_NE(arch->handler, nullptr);
    auto w = records_of(cfg, *arch, 3, 65536, "LFM2-350M", 0);
    ASSERT_TRUE(w);
    const std::vector<std::string> expected = {
        "general.name=str:LFM2-350M",
        "lfm2.block_count=u32:3",
        "lfm2.embedding_length=u32:1024",
        "lfm2.attention.head_count=u32:16",
        "lfm2.context_length=u32:128000",
        "lfm2.vocab_size=u32:65536",
        "lfm2.rope.freq_base=" + f32(1000000.0),
        "lfm2.attention.key_length=u32:64",
        "lfm2.attention.value_length=u32:64",
        file_type(0),
        "lfm2.attention.head_count_kv=u32[0,8,0]",
        "lfm2.shortconv.l_cache=u32:3",
        "lfm2.attention.layer_norm_rms_epsilon=" + f32(1e-05),
        "lfm2.feed_forward_length=u32:6656",
    };
    EXPECT_EQ(kvtext::records(*w), expected);

    // A failing handler fails the whole emission.
    auto broken = config(R"({"hidden_size": 1024, "num_attention_heads": 16, "layer_types": []})");
    auto st = records_of(broken, *arch, 3, std::nullopt, "m", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "В config.json LFM2 отсутствует 'conv_L_cache'");
}

TEST(Hyperparameters, ModelNameFromPath) {
    struct Case {
        std::string path;
        std::string name;
    };
    // The name is the last path component once empty and "." parts are skipped: "./models/x/."
    // gives "x". A final ".." is not resolved against the part before it, so "a/.." falls back to
    // "model" rather than naming a folder. The bytes ff fe are not valid UTF-8 and also fall back,
    // while valid non-ASCII names and inner spaces are kept.
    const Case cases[] = {
        {"models/Qwen3-0.6B/", "Qwen3-0.6B"},
        {"./models/x/.", "x"},
        {"/data/my-model/", "my-model"},
        {"a//b", "b"},
        {"../x", "x"},
        {"cache/org--model", "org--model"},
        {"модели/Модель .v2", "Модель .v2"},
        {".", "model"},
        {"/", "model"},
        {"", "model"},
        {"./", "model"},
        {"a/..", "model"},
        {"..", "model"},
        {"a/\xff\xfe", "model"},
    };
    for (const auto& c : cases) EXPECT_EQ(model_name_from_path(c.path), c.name) << c.path;
}

// A profile's extra records: the rotary ones right after "rope.freq_base"
// (where it would be when the configuration gives no base), the family's
// last, after the handler's.
TEST(Hyperparameters, ExtraRecordsAtTheirPlaces) {
    // The first list holds the rotary records, the second the family's closing ones.
    const ExtraRecords extra{{{"x.rope.dimension_count", GgufValue::u32(8)}},
                             {{"x.attention.sliding_window", GgufValue::u32(512)}}};
    // One configuration has a rotary base and no epsilon, the other an epsilon and no base. Each
    // thus writes a single record between the shared head and tail, which pins the rotary extra's
    // place in both situations.
    auto with_base = config(R"({"hidden_size":64,"num_attention_heads":4,"rope_theta":10000})");
    auto without_base = config(R"({"hidden_size":64,"num_attention_heads":4,"rms_norm_eps":1e-06})");
    Model model;
    model.arch = family("X");
    model.layer_count = 1;
    model.folder = "m";
    model.config = with_base;
    auto a = hyperparameter_records(model, 1, extra);
    model.config = without_base;
    auto b = hyperparameter_records(model, 1, extra);
    ASSERT_TRUE(a && b);
    const std::vector<std::string> head = {"general.name=str:m", "x.block_count=u32:1", "x.embedding_length=u32:64",
                                           "x.attention.head_count=u32:4", "x.attention.head_count_kv=u32:4"};
    const std::vector<std::string> tail = {"x.rope.dimension_count=u32:8", "x.attention.key_length=u32:16",
                                           "x.attention.value_length=u32:16", file_type(1),
                                           "x.attention.sliding_window=u32:512"};
    // The first list is taken by value, so appending to it leaves `head` intact for the second
    // comparison.
    auto join = [](std::vector<std::string> v, std::string middle, const std::vector<std::string>& rest) {
        v.push_back(std::move(middle));
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    };
    EXPECT_EQ(kvtext::records(*a), join(head, "x.rope.freq_base=" + f32(10000), tail));
    EXPECT_EQ(kvtext::records(*b), join(head, "x.attention.layer_norm_rms_epsilon=" + f32(1e-06), tail));

    // After the handler's records.
    auto lfm2 = detect_architecture_name("Lfm2ForCausalLM");
    model.arch = lfm2;
    // One layer type matches the layer_count of 1 set above. With no norm epsilon or feed-forward
    // size given, the handler's last record is l_cache, which the check on the second-to-last
    // record relies on.
    model.config = config(R"({"hidden_size":64,"num_attention_heads":4,"layer_types":["conv"],"conv_L_cache":3})");
    auto c = hyperparameter_records(model, 1, extra);
    ASSERT_TRUE(c);
    // The extra keys are written as given: "x." stays although the architecture is now lfm2.
    EXPECT_EQ(kvtext::records(*c).back(), "x.attention.sliding_window=u32:512");
    EXPECT_EQ(kvtext::records(*c)[kvtext::records(*c).size() - 2], "lfm2.shortconv.l_cache=u32:3");
}

/*
 * Checks how a model's config.json text becomes typed answers: parsing, laying the nested
 * text_config over the top level, looking fields up through alias keys, and filling gaps with
 * defaults. Most tests pass a JSON literal through parsed(), call getters on the result and
 * compare. Where getters of different return types share a table, show() first turns each result
 * into text, so a value, an absent value and an error message can all be compared as strings. The
 * cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "common/json.h"
#include "hf_config/hf_config.h"
#include "support/test_util.h"

using namespace kelvamoor;

namespace {

// A failed parse is recorded without stopping the test, and the caller gets an empty HfConfig, so
// later checks in that test may fail as a consequence. The streamed message is evaluated only on
// failure, so cfg.error() is not read after a successful parse.
HfConfig parsed(const std::string& text) {
    auto cfg = HfConfig::parse(text);
    EXPECT_TRUE(cfg) << text << ": " << cfg.error().message;
    return cfg ? std::move(*cfg) : HfConfig{};
}

// Getter results rendered as text so one table can hold every getter.
std::string show(const Result<uint64_t>& r) { return r ? std::to_string(*r) : "error: " + r.error().message; }
std::string show(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }
// %g keeps six significant digits, which the expected strings rely on: 500000.5 is shown as
// "500000" and 0.00001 as "1e-05". Differences beyond the sixth digit go unnoticed here.
std::string show(const std::optional<double>& v) {
    if (!v) return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", *v);
    return buf;
}

}  // namespace

TEST(HfConfigParse, BrokenJsonCarriesTheReaderDescription) {
    auto cfg = HfConfig::parse("{\"hidden_size\": 4096");
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message.starts_with("config.json: битый JSON: ")) << cfg.error().message;
    // The prefix check would also pass on the bare prefix; the longer size proves that a
    // description from the JSON reader follows it.
    EXPECT_GT(cfg.error().message.size(), std::string("config.json: битый JSON: ").size());
}

TEST(HfConfigParse, TextConfigMerge) {
    // Both levels hold hidden_size and the nested 2048 must win, while vocab_size, given only at
    // the top, must survive the merge.
    auto cfg = parsed(R"({
        "hidden_size": 4096, "vocab_size": 1000,
        "text_config": {"hidden_size": 2048, "rope_scaling": {"factor": 2}, "architectures": ["X"]}
    })");
    EXPECT_EQ(cfg.hidden_size().value(), 2048u);
    EXPECT_EQ(cfg.vocab_size(), 1000u);
    ASSERT_NE(cfg.get("rope_scaling"), nullptr);  // nested object stored as a value
    EXPECT_EQ((*cfg.get("rope_scaling"))["factor"], 2);
    // The merge goes one level deep: keys inside rope_scaling do not rise into the merged view.
    EXPECT_EQ(cfg.get("factor"), nullptr);
    ASSERT_NE(cfg.get("text_config"), nullptr);  // the entry itself stays
    // The family name is read from the top level only.
    auto arch = cfg.architecture();
    // The nested ["X"] must not count, although other text_config keys override the top level.
    ASSERT_FALSE(arch);
    EXPECT_EQ(arch.error().message, "В config.json отсутствует поле 'architectures'");

    // A text_config of any other kind changes nothing.
    for (const char* tc : {"null", "\"x\"", "[{\"hidden_size\": 1}]", "{}"}) {
        // The array case holds an object with hidden_size 1, so a result of 1 would mean the merge
        // had looked inside the array. The empty object is a valid text_config with nothing to
        // override.
        auto c = parsed(std::string(R"({"hidden_size": 4096, "text_config": )") + tc + "}");
        EXPECT_EQ(c.hidden_size().value(), 4096u) << tc;
    }
}

TEST(HfConfigParse, Architecture) {
    const std::string missing = "В config.json отсутствует поле 'architectures'";
    struct Case {
        const char* json;
        std::string expected;
    };
    // Only an array whose first element is a string gives a name. In [1, "LlamaForCausalLM"] the
    // later string is not searched for, and every other shape gives the same message as a missing
    // field.
    const Case cases[] = {
        {R"({"architectures": ["Qwen2ForCausalLM", "Other"]})", "Qwen2ForCausalLM"},
        {R"({})", missing},
        {R"({"architectures": "LlamaForCausalLM"})", missing},
        {R"({"architectures": []})", missing},
        {R"({"architectures": [1, "LlamaForCausalLM"]})", missing},
        {R"(["LlamaForCausalLM"])", missing},
        {R"("LlamaForCausalLM")", missing},
    };
    for (const auto& c : cases) {
        // parsed() also expects success for the top-level array and the bare string: valid JSON of
        // the wrong shape fails in the getter, not in the parse.
        auto cfg = parsed(c.json);
        auto arch = cfg.architecture();
        EXPECT_EQ(arch ? *arch : arch.error().message, c.expected) << c.json;
    }
    // A document that is not an object has an empty merged view.
    auto list = parsed(R"([{"hidden_size": 1}])");
    EXPECT_EQ(list.get("hidden_size"), nullptr);
}

TEST(HfConfigGetters, AliasesAndWrongKinds) {
    const std::string no_layers = "error: В config.json нет числа слоёв";
    const std::string no_hidden = "error: В config.json нет hidden_size";
    const std::string no_heads = "error: В config.json нет num_attention_heads";
    using Getter = std::function<std::string(const HfConfig&)>;
    // Wrapping each getter in a lambda that returns text gives them one type, and overload
    // resolution picks the show() that fits the result.
    const Getter layers = [](const HfConfig& c) { return show(c.num_layers()); };
    const Getter hidden = [](const HfConfig& c) { return show(c.hidden_size()); };
    const Getter heads = [](const HfConfig& c) { return show(c.num_attention_heads()); };
    const Getter kv = [](const HfConfig& c) { return show(c.num_kv_heads()); };
    const Getter ffn = [](const HfConfig& c) { return show(c.intermediate_size()); };
    const Getter rms = [](const HfConfig& c) { return show(c.rms_norm_eps()); };
    const Getter ln = [](const HfConfig& c) { return show(c.layer_norm_eps()); };
    const Getter ctx = [](const HfConfig& c) { return show(c.context_length()); };
    const Getter theta = [](const HfConfig& c) { return show(c.rope_theta()); };
    const Getter vocab = [](const HfConfig& c) { return show(c.vocab_size()); };
    const Getter head_dim = [](const HfConfig& c) { return show(c.head_dim()); };

    struct Case {
        const char* name;
        Getter getter;
        const char* json;
        std::string expected;
    };
    // The first alias present decides, even when its value is unusable: a null num_hidden_layers
    // hides n_layers 32. For the key/value heads, an unusable value leads on to the attention head
    // count, so null with n_kv_heads 8 and n_head 32 gives 32, not 8. head_dim falls back to
    // integer division, 1000 / 3 = 333, and a float such as 64.0 is passed over for 4096 / 32 =
    // 128.
    const Case cases[] = {
        {"layers last alias", layers, R"({"num_layers": 12})", "12"},
        {"layers first present decides", layers, R"({"num_hidden_layers": null, "n_layers": 32})", no_layers},
        {"layers order", layers, R"({"n_layer": 6, "n_layers": 7})", "7"},
        {"layers absent", layers, R"({"hidden_size": 1})", no_layers},
        {"hidden via dim", hidden, R"({"dim": 4096})", "4096"},
        {"hidden as float", hidden, R"({"hidden_size": 4096.0})", no_hidden},
        {"hidden wrong kind hides alias", hidden, R"({"hidden_size": "4096", "n_embd": 4096})", no_hidden},
        {"heads via n_heads", heads, R"({"n_heads": 8})", "8"},
        {"heads negative", heads, R"({"num_attention_heads": -1})", no_heads},
        {"kv alias", kv, R"({"n_kv_heads": 4, "num_attention_heads": 32})", "4"},
        {"kv null falls back", kv, R"({"num_key_value_heads": null, "n_kv_heads": 8, "n_head": 32})", "32"},
        {"kv fallback stops", kv, R"({})", no_heads},
        {"ffn alias", ffn, R"({"hidden_dim": 11008})", "11008"},
        {"ffn wrong kind", ffn, R"({"intermediate_size": "x", "n_inner": 5})", "none"},
        {"rms alias", rms, R"({"norm_eps": 1e-05})", "1e-05"},
        {"rms negative integer", rms, R"({"rms_norm_eps": -1})", "-1"},
        {"rms null hides alias", rms, R"({"rms_norm_eps": null, "norm_eps": 1e-06})", "none"},
        {"ln last alias", ln, R"({"norm_epsilon": 0.001})", "0.001"},
        {"ln order", ln, R"({"layer_norm_epsilon": 2, "layer_norm_eps": 3})", "3"},
        {"ctx string hides alias", ctx, R"({"max_position_embeddings": "4096", "n_ctx": 4096})", "none"},
        {"ctx last alias", ctx, R"({"model_max_length": 2048})", "2048"},
        {"theta integer accepted", theta, R"({"rope_theta": 10000})", "10000"},
        {"theta alias", theta, R"({"rotary_emb_base": 500000.5})", "500000"},
        {"theta bool", theta, R"({"rope_theta": true})", "none"},
        {"vocab", vocab, R"({"vocab_size": 151936})", "151936"},
        {"head_dim given", head_dim, R"({"head_dim": 256, "hidden_size": 2048, "num_attention_heads": 8})", "256"},
        {"head_dim quotient", head_dim, R"({"hidden_size": 2560, "num_attention_heads": 20})", "128"},
        {"head_dim truncates", head_dim, R"({"hidden_size": 1000, "n_head": 3})", "333"},
        {"head_dim float ignored", head_dim, R"({"head_dim": 64.0, "hidden_size": 4096, "num_attention_heads": 32})",
         "128"},
        {"head_dim no hidden", head_dim, R"({"num_attention_heads": 32})", no_hidden},
        {"head_dim no heads", head_dim, R"({"hidden_size": 4096})", no_heads},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.getter(parsed(c.json)), c.expected) << c.name << ": " << c.json;
    }

    // A zero head count cannot be divided by.
    auto zero = parsed(R"({"hidden_size": 4096, "num_attention_heads": 0})");
    // Zero is a readable count, so this error must differ from the one for a missing field.
    auto hd = zero.head_dim();
    ASSERT_FALSE(hd);
    EXPECT_EQ(hd.error().message,
              "В config.json num_attention_heads равно 0 и нет head_dim — размер головы не вычислить");
}

TEST(HfConfigGetters, NumberClasses) {
    struct Case {
        const char* literal;
        std::string as_integer;  // through vocab_size
        std::string as_float;    // through rope_theta
    };
    // The integer getter goes by how the literal is written: 4096.0 and 4.096e3 are refused though
    // their values are whole. The largest accepted value is 2^64 - 1; one more is readable only as
    // a float. %g would print a negative zero as "-0", so the expected "0" shows that the sign is
    // dropped.
    const Case cases[] = {
        {"4096", "4096", "4096"},
        {"4096.0", "none", "4096"},
        {"4.096e3", "none", "4096"},
        {"-1", "none", "-1"},
        {"-0", "none", "0"},
        {"18446744073709551615", "18446744073709551615", "1.84467e+19"},
        {"18446744073709551616", "none", "1.84467e+19"},
    };
    for (const auto& c : cases) {
        // The same literal goes under both keys, so one parse shows how the two getters treat it.
        auto cfg = parsed(std::string(R"({"vocab_size": )") + c.literal + R"(, "rope_theta": )" + c.literal + "}");
        EXPECT_EQ(show(cfg.vocab_size()), c.as_integer) << c.literal;
        EXPECT_EQ(show(cfg.rope_theta()), c.as_float) << c.literal;
    }
    // A literal beyond the double range is refused by the reader itself.
    auto huge = HfConfig::parse(R"({"rope_theta": 1e400})");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message.starts_with("config.json: битый JSON: ")) << huge.error().message;
}

// Defaults fill only the keys the merged view lacks, whichever level
// holds the others; a key present with null or another kind keeps its
// value; the class name and the original stay as they were.
TEST(HfConfigParse, DefaultsForMissingKeys) {
    const HfConfig cfg = parsed(R"({"architectures":["Gemma3ForConditionalGeneration"],"rope_theta":null,)"
                                R"("text_config":{"hidden_size":2560,"num_attention_heads":"8"}})");
    // Each default's value is JSON text, not a plain string. "{" does not parse, and the key must
    // then stay absent without disturbing the other defaults.
    static constexpr ConfigDefault kDefaults[] = {
        {"num_attention_heads", "4"}, {"num_key_value_heads", "4"}, {"head_dim", "256"},
        {"rope_theta", "1000000.0"},  {"hidden_size", "1"},         {"broken", "{"}};
    const HfConfig d = cfg.with_defaults(kDefaults);
    EXPECT_EQ(show(d.num_kv_heads()), "4");
    EXPECT_EQ(show(d.head_dim()), "256");
    EXPECT_EQ(show(d.hidden_size()), "2560");
    // The string "8" counts as present, so the default 4 is not applied and the getter still
    // reports the field as unusable.
    EXPECT_EQ(show(d.num_attention_heads()), "error: В config.json нет num_attention_heads");
    EXPECT_EQ(show(d.rope_theta()), "none");
    EXPECT_EQ(d.get("broken"), nullptr);
    ASSERT_TRUE(d.architecture());
    EXPECT_EQ(*d.architecture(), "Gemma3ForConditionalGeneration");
    // with_defaults returns a new config; the source must not gain the key.
    EXPECT_EQ(cfg.get("head_dim"), nullptr);
    // Without the default, head_dim has to divide: hidden_size 2560 is found, then the string "8"
    // fails as a head count.
    EXPECT_EQ(show(cfg.head_dim()), "error: В config.json нет num_attention_heads");
    EXPECT_EQ(show(HfConfig{}.with_defaults(kDefaults).head_dim()), "256");
}

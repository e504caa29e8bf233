// The rules read off a tokenizer.json's pre-tokenizer and normalizer: the
// name of a known splitting rule, byte for byte, and the space prefix.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vocab/tokenizer_rules.h"

using namespace kelvamoor;

namespace {

// The "pre_tokenizer" of a real tokenizer's fixture (tests/vocab/data).
Json real_pre_tokenizer(const std::string& family) {
    // Reads the fixture anew at each call, so each case below owns its copy and can change it
    // freely. The expected names are thus tied to the patterns as the real files spell them, not
    // to copies typed into this test.
    std::ifstream in(std::string(KELVAMOOR_SOURCE_DIR) + "/tests/vocab/data/" + family + "/tokenizer.json");
    // Names the family when its fixture cannot be opened; the parse that follows would only throw
    // a general error about its input.
    EXPECT_TRUE(in) << family;
    // If the key were missing, this would give a null value, the same as a tokenizer that states
    // null.
    return Json::parse(in)["pre_tokenizer"];
}

// The real one with a change made to it.
Json changed(const std::string& family, const std::function<void(Json&)>& change) {
    // The change works on a fresh copy, so no case sees what another one did.
    Json j = real_pre_tokenizer(family);
    change(j);
    return j;
}

// Gives a reference into `pre`, so it can be assigned through; it must not be kept across a swap
// or erase of the steps. On a Json that is not const, operator[] adds what is missing, so a wrong
// step number would build a new entry instead of failing.
Json& split_regex(Json& pre, size_t step) { return pre["pretokenizers"][step]["pattern"]["Regex"]; }

}  // namespace

TEST(TokenizerRules, PreTokenizerName) {
    // In Qwen3's sequence step 0 is the split with its expression and step 1 the byte-level step.
    // The cases below rely on these positions.
    const std::string qwen = real_pre_tokenizer("qwen3")["pretokenizers"][0]["pattern"]["Regex"];
    const Json byte_level = real_pre_tokenizer("qwen3")["pretokenizers"][1];
    struct Case {
        const char* name;
        Json pre;
        std::optional<std::string_view> rule;
    };
    // A name is given only if the expressions match byte for byte and the steps around them behave
    // as expected; any deviation gives nullopt and not the nearest name. Three changes to Qwen's
    // are harmless or none: the file as it is, `invert` left out, and the split wrapped in an
    // inner sequence, which reads like the flat list.
    const Case cases[] = {
        // The real tokenizers.
        {"Qwen3", real_pre_tokenizer("qwen3"), "qwen2"},
        {"Llama 3", real_pre_tokenizer("llama3"), "llama-bpe"},
        {"Llama 3.1", real_pre_tokenizer("llama3_1"), "llama-bpe"},
        {"DeepSeek V3", real_pre_tokenizer("deepseek_v3"), "deepseek-v3"},
        {"gpt-oss", real_pre_tokenizer("gptoss"), "gpt-4o"},
        {"Gemma 3 (a split on spaces, no byte-level step)", real_pre_tokenizer("gemma3"), std::nullopt},
        {"Llama 2 (none)", real_pre_tokenizer("llama2"), std::nullopt},

        // A pattern that is not in the table: one byte away from Qwen's.
        {"digits in runs of two", changed("qwen3", [](Json& j) {
             std::string p = split_regex(j, 0);
             // The searched text is 6 characters long, which is the count replaced. If it were not
             // in the expression, replace() would throw, so the case cannot run on an unchanged
             // pattern by accident.
             p.replace(p.find("\\p{N}|"), 6, "\\p{N}{1,2}|");
             split_regex(j, 0) = p;
         }), std::nullopt},
        {"the same expression with a trailing blank", changed("llama3", [](Json& j) {
             // One blank at the end is enough to lose the name: the expression is not trimmed
             // before it is compared.
             split_regex(j, 0) = split_regex(j, 0).get<std::string>() + " ";
         }), std::nullopt},
        // DeepSeek's raw line breaks written as escapes: the same language,
        // other bytes.
        {"escaped instead of raw line breaks", changed("deepseek_v3", [](Json& j) {
             std::string p = split_regex(j, 2);
             // Replaces each raw pair of carriage return and line feed, 2 bytes, with 4 characters
             // of escapes. The loop ends because the new text holds no raw line break that find
             // could meet again.
             for (size_t at; (at = p.find("\r\n")) != std::string::npos;) p.replace(at, 2, "\\r\\n");
             split_regex(j, 2) = p;
         }), std::nullopt},
        {"DeepSeek's splits in another order", changed("deepseek_v3", [](Json& j) {
             // Each split works on the pieces left by the one before, so their order is part of
             // the rule.
             std::swap(j["pretokenizers"][0], j["pretokenizers"][1]);
         }), std::nullopt},
        {"one of DeepSeek's splits left out", changed("deepseek_v3", [](Json& j) {
             j["pretokenizers"].erase(1);
         }), std::nullopt},

        // Steps around the expression.
        {"no byte-level step", changed("qwen3", [](Json& j) { j["pretokenizers"].erase(1); }), std::nullopt},
        {"byte-level step first", changed("qwen3", [](Json& j) {
             // Byte-level text no longer has the characters the expression looks for, so this step
             // has to come after the split.
             std::swap(j["pretokenizers"][0], j["pretokenizers"][1]);
         }), std::nullopt},
        {"byte-level step adding a prefix space", changed("qwen3", [](Json& j) {
             j["pretokenizers"][1]["add_prefix_space"] = true;
         }), std::nullopt},
        {"byte-level step with its own expression", changed("qwen3", [](Json& j) {
             j["pretokenizers"][1]["use_regex"] = true;
         }), std::nullopt},
        {"byte-level step with its settings left out (both on)", changed("qwen3", [](Json& j) {
             // Settings that are left out count as on, so this step would add a space and split by
             // its own expression. Both rule out a name, as the two cases before show.
             j["pretokenizers"][1] = {{"type", "ByteLevel"}};
         }), std::nullopt},
        {"byte-level step alone (GPT-2's own split)", byte_level, std::nullopt},
        {"split removing its matches", changed("qwen3", [](Json& j) {
             j["pretokenizers"][0]["behavior"] = "Removed";
         }), std::nullopt},
        {"split inverted", changed("qwen3", [](Json& j) { j["pretokenizers"][0]["invert"] = true; }), std::nullopt},
        {"split with its inversion left out (off)", changed("qwen3", [](Json& j) {
             // Here the default is harmless: a missing `invert` means false, the same as the
             // fixture states, so the name stays.
             j["pretokenizers"][0].erase("invert");
         }), "qwen2"},
        {"split on a plain string", changed("qwen3", [&qwen](Json& j) {
             // The same characters under "String" are matched literally and not as an expression,
             // so equal text is not enough.
             j["pretokenizers"][0]["pattern"] = Json{{"String", qwen}};
         }), std::nullopt},
        {"a further step", changed("qwen3", [](Json& j) {
             j["pretokenizers"].insert(j["pretokenizers"].begin(), Json{{"type", "Digits"}, {"individual_digits", true}});
         }), std::nullopt},
        {"sequences within the sequence", Json{{"type", "Sequence"}, {"pretokenizers",
             {{{"type", "Sequence"}, {"pretokenizers", {real_pre_tokenizer("qwen3")["pretokenizers"][0]}}}, byte_level}}},
         "qwen2"},
        {"steps not an array", Json{{"type", "Sequence"}, {"pretokenizers", byte_level}}, std::nullopt},
        {"steps that are not objects", Json{{"type", "Sequence"}, {"pretokenizers", {qwen, "ByteLevel"}}}, std::nullopt},
        {"not an object", Json(qwen), std::nullopt},
    };
    for (const Case& c : cases) {
        // For Llama 2 this passes a pointer to a null value, while the call after the loop passes
        // no pointer at all. Both have to give nullopt.
        EXPECT_EQ(pre_tokenizer_name(&c.pre), c.rule) << c.name;
    }
    EXPECT_EQ(pre_tokenizer_name(nullptr), std::nullopt);
    // Each name once.
    for (size_t i = 0; i < pre_tokenizer_rules().size(); ++i) {
        // Compares each pair of names once. Llama 3 and 3.1 share "llama-bpe", so both must be
        // served by one entry.
        for (size_t k = 0; k < i; ++k) EXPECT_NE(pre_tokenizer_rules()[i].name, pre_tokenizer_rules()[k].name);
    }
}

TEST(TokenizerRules, ByteLevelStep) {
    const Json alone = real_pre_tokenizer("qwen3")["pretokenizers"][1];
    // The step counts on its own too, without a sequence around it.
    EXPECT_TRUE(has_byte_level_step(&alone));
    for (const char* family : {"qwen3", "llama3", "deepseek_v3", "gptoss"}) {
        const Json pre = real_pre_tokenizer(family);
        EXPECT_TRUE(has_byte_level_step(&pre)) << family;
    }
    // Gemma has a pre-tokenizer without such a step and Llama 2 has none. Together with byte
    // fallback this is what makes the engine profile treat them as SentencePiece-style.
    for (const char* family : {"gemma3", "llama2"}) {
        const Json pre = real_pre_tokenizer(family);
        EXPECT_FALSE(has_byte_level_step(&pre)) << family;
    }
    const Json metaspace = {{"type", "Metaspace"}, {"replacement", "\u2581"}};
    EXPECT_FALSE(has_byte_level_step(&metaspace));
    EXPECT_FALSE(has_byte_level_step(nullptr));
}

TEST(TokenizerRules, SpacePrefix) {
    const Json prepend = {{"type", "Prepend"}, {"prepend", "\u2581"}};
    const Json replace = {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}};
    // Takes the settings by value and adds the type and the replacement. With {} it starts from a
    // null value, which the first assignment turns into an object; that is the case where nothing
    // is said.
    auto metaspace = [](Json settings) {
        settings["type"] = "Metaspace";
        settings["replacement"] = "\u2581";
        return settings;
    };
    // The steps as an array, whatever a braced list of one value would make.
    auto sequence = [](const char* list, std::initializer_list<Json> steps) {
        Json array = Json::array();
        for (const Json& s : steps) array.push_back(s);
        // `list` is the key that holds the steps: "normalizers" or "pretokenizers", depending on
        // which side the sequence is for.
        return Json{{"type", "Sequence"}, {list, std::move(array)}};
    };
    struct Case {
        const char* name;
        Json normalizer, pre;
        bool prefix;
    };
    // A prefix comes from either side: a Prepend of U+2581 at any depth of the normalizer, or a
    // Metaspace step. For Metaspace, prepend_scheme decides if it is there, with "always" and
    // "first" both giving true; otherwise add_prefix_space decides, and with neither the answer is
    // true. Replacing spaces alone adds nothing in front.
    const Case cases[] = {
        {"Llama 2: prepend, then spaces replaced", sequence("normalizers", {prepend, replace}), nullptr, true},
        {"Gemma 3: spaces replaced only, split on spaces", replace,
         real_pre_tokenizer("gemma3"), false},
        {"a prepend alone", prepend, nullptr, true},
        {"a prepend of another text", Json{{"type", "Prepend"}, {"prepend", " "}}, nullptr, false},
        {"a prepend deeper in sequences", sequence("normalizers", {sequence("normalizers", {replace, prepend})}),
         nullptr, true},
        {"metaspace prepending always", nullptr, metaspace({{"prepend_scheme", "always"}}), true},
        {"metaspace prepending to the first piece", nullptr,
         sequence("pretokenizers", {metaspace({{"prepend_scheme", "first"}, {"split", false}})}), true},
        {"metaspace never prepending", nullptr, metaspace({{"prepend_scheme", "never"}}), false},
        {"older metaspace without prefix", nullptr, metaspace({{"add_prefix_space", false}}), false},
        {"older metaspace with prefix", nullptr, metaspace({{"add_prefix_space", true}}), true},
        {"the scheme decides over the older setting", nullptr,
         metaspace({{"add_prefix_space", true}, {"prepend_scheme", "never"}}), false},
        {"metaspace with nothing said", nullptr, metaspace({}), true},
        {"neither", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        // A null in the table becomes a null pointer, so these cases stand for a tokenizer that
        // lacks the normalizer or the pre-tokenizer.
        EXPECT_EQ(prepends_space(c.normalizer.is_null() ? nullptr : &c.normalizer, c.pre.is_null() ? nullptr : &c.pre),
                  c.prefix)
            << c.name;
    }
}

TEST(TokenizerRules, ByteTokens) {
    // The form is exact: "<0x", two hexadecimal digits with capital letters, and ">".
    for (const char* yes : {"<0x00>", "<0x0A>", "<0xFF>", "<0x9C>"}) EXPECT_TRUE(is_byte_token(yes)) << yes;
    // Each of these breaks one part of the form: small letters, a digit that is not hexadecimal,
    // three digits or one, a capital X, a missing bracket or a surplus one. A loose match would
    // give ordinary tokens the byte type.
    for (const char* no : {"<0xff>", "<0x0G>", "<0x100>", "<0x0>", "0x00", "<0X00>", "<0x00", "<0x00>>", ""}) {
        EXPECT_FALSE(is_byte_token(no)) << no;
    }
}

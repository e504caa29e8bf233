/*
 * Imports tokenizer files from temporary folders and checks the GGUF records that come back, along
 * with the text a run would show. A test describes tokenizer.json, tokenizer_config.json and
 * special_tokens_map.json as JSON text, Folder writes them to disk, and its import() passes the
 * folder to run_import. There the files are read and turned into records plus notes, and the notes
 * are flattened into one string, so wording, order and verbosity can be compared exactly. Most
 * tests loop over a table of cases, each with its own trace label. The expected messages are
 * literal Russian text, so rewording one in the importer means changing it here too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gguf_writer/gguf_writer.h"
#include "main/reporter.h"
#include "model/model.h"
#include "vocab/big_tokenizer.h"
#include "vocab/vocab.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;
using ktest::write_file;

namespace {

using Strings = std::vector<std::string>;
using Types = std::vector<int32_t>;

// Result of one import. It owns its records, so it stays usable after the Folder that produced it
// is gone; references and pointers from its accessors last only as long as this object.
struct Imported {
    std::vector<GgufKv> records;
    // The shown notes joined in the order they were raised, with nothing added between them; the
    // expected strings therefore carry their own newlines.
    std::string err;

    const std::vector<GgufKv>& kvs() const { return records; }
    // Linear search that returns the first record with the key, or null when there is none. Tests
    // use the null result to assert that a record was left out.
    const GgufValue* find(const std::string& key) const {
        for (const auto& kv : kvs()) {
            if (kv.key == key) return &kv.value;
        }
        return nullptr;
    }
    // Keeps record order, so comparing the result checks the order of the records as well as which
    // ones exist.
    Strings keys() const {
        Strings out;
        for (const auto& kv : kvs()) out.push_back(kv.key);
        return out;
    }
    // Needs the record to be present, because the result of find is dereferenced unchecked. Where
    // an import may yield no records, assert on find or on the record count first.
    const Strings& tokens() const { return std::get<Strings>(find("tokenizer.ggml.tokens")->value); }
    const Types& types() const { return std::get<Types>(find("tokenizer.ggml.token_type")->value); }
    // An absent record gives nullopt, while a record holding another type makes std::get throw, so
    // a wrong kind fails the test instead of passing as absent.
    std::optional<uint32_t> u32(const std::string& key) const {
        const GgufValue* v = find(key);
        if (!v) return std::nullopt;
        return std::get<uint32_t>(v->value);
    }
};

// Runs the importer the way the tests need it: rows is the embedding row count to pad to, and
// nullopt means no count is known. That differs from 0, which is a real count and can trigger a
// warning.
std::unique_ptr<Imported> run_import(const std::string& dir, std::optional<uint64_t> rows = std::nullopt,
                                     bool verbose = false) {
    auto out = std::make_unique<Imported>();
    // The folder goes in twice: once wrapped for reading the files, once as plain text, which
    // appears in the "not found" message exactly as given here.
    auto got = tokenizer_records(read_tokenizer_files(LocalFolder(dir)), dir, rows, Profile::Exact);
    out->records = std::move(got.records);
    // What a run with or without -v shows.
    for (const auto& note : got.notes) {
        // A verbose run shows each note with its detail appended. A quiet run drops the
        // verbose-only notes and shows the rest without detail, which is why the reason for a
        // rejected file appears only in verbose expectations.
        if (verbose) out->err += vocab_note_text(note) + vocab_note_detail(note);
        else if (!verbose_only(note)) out->err += vocab_note_text(note);
    }
    return out;
}

// A folder holding the given files; a missing optional writes no file.
struct Folder {
    TempDir dir;
    // Presence decides, not content: an empty string still creates an empty file, which is a
    // different case from nullopt, where the file does not exist.
    explicit Folder(const std::optional<std::string>& tokenizer,
                    const std::optional<std::string>& config = std::nullopt,
                    const std::optional<std::string>& map = std::nullopt) {
        if (tokenizer) write_file(dir / "tokenizer.json", *tokenizer);
        if (config) write_file(dir / "tokenizer_config.json", *config);
        if (map) write_file(dir / "special_tokens_map.json", *map);
    }
    // Each call reads the folder again and returns a fresh result, so one Folder can serve several
    // row counts and both verbosity settings.
    std::unique_ptr<Imported> import(std::optional<uint64_t> rows = std::nullopt, bool verbose = false) const {
        return run_import(dir.path(), rows, verbose);
    }
};

// The arguments are pasted in as raw JSON without quoting or checking, which lets a case pass a
// wrong kind, such as an object for added_tokens or a string for merges.
std::string tokenizer_json(const std::string& vocab, const std::string& added = "[]",
                           const std::string& merges = "[]") {
    return R"({"model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": )" + merges +
           R"(}, "added_tokens": )" + added + "}";
}

}  // namespace

// Every record, kind and byte of a small tokenizer with awkward texts.
TEST(VocabImport, SmallTokenizerRecordsExactly) {
    const std::string tokenizer = R"({
      "version": "1.0",
      "added_tokens": [
        {"id": 6, "content": "<|endoftext|>", "special": true, "lstrip": false},
        {"id": 7, "content": "<|im_start|>", "special": true}
      ],
      "model": {
        "type": "BPE",
        "vocab": {
          "<s>": 0, "</s>": 1, "\u0120the": 2, "say \"hi\"": 3,
          "back\\slash": 4, "\ud83d\ude00\/x": 5
        },
        "merges": ["\u0120 t", ["h", "e"], ["say", " \"hi\""]]
      }
    })";
    // The null unk_token counts as not given, so that name falls through to the map below, where
    // "<s>" resolves to id 0.
    const std::string config = R"({"add_bos_token": false, "bos_token": {"content": "<s>", "lstrip": false},
                                   "eos_token": "</s>", "unk_token": null})";
    const std::string map = R"({"pad_token": "<|endoftext|>", "unk_token": "<s>"})";
    Folder f(tokenizer, config, map);
    // Vocabulary ids 0 to 5 plus added ids 6 and 7 already fill 8 rows, so no padding entry
    // appears in the expected tokens.
    auto got = f.import(8, false);

    // Listed in the order the records must come. The merge pair "say" and " \"hi\"" is joined with
    // one space; the second part starts with its own, hence the two spaces in the expected rule. A
    // false add_bos_token is still recorded, since absent and false are different results.
    const std::vector<GgufKv> expected = {
        {"tokenizer.ggml.model", GgufValue::string("gpt2")},
        {"tokenizer.ggml.tokens",
         GgufValue::array_string({"<s>", "</s>", "\xC4\xA0the", "say \"hi\"", "back\\slash",
                                  "\xF0\x9F\x98\x80/x", "<|endoftext|>", "<|im_start|>"})},
        {"tokenizer.ggml.token_type", GgufValue::array_i32({1, 1, 1, 1, 1, 1, 3, 3})},
        {"tokenizer.ggml.merges", GgufValue::array_string({"\xC4\xA0 t", "h e", "say  \"hi\""})},
        {"tokenizer.ggml.bos_token_id", GgufValue::u32(0)},
        {"tokenizer.ggml.eos_token_id", GgufValue::u32(1)},
        {"tokenizer.ggml.unknown_token_id", GgufValue::u32(0)},
        {"tokenizer.ggml.add_bos_token", GgufValue::boolean(false)},
    };
    // Must stop the test on a mismatch, because the loop below indexes the imported records by the
    // expected count.
    ASSERT_EQ(got->kvs().size(), expected.size()) << testing::PrintToString(got->keys());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got->kvs()[i].key, expected[i].key);
        EXPECT_EQ(got->kvs()[i].value.kind(), expected[i].value.kind()) << expected[i].key;
        EXPECT_TRUE(got->kvs()[i].value.value == expected[i].value.value) << expected[i].key;
    }
    // The pad text exists only among the added tokens, so it stays unresolved.
    EXPECT_EQ(got->find("tokenizer.ggml.padding_token_id"), nullptr);
    EXPECT_EQ(got->err, "");
}

// A tokenizer the size of a current model: 151,643 vocabulary entries, 22
// added tokens past its end, 151,387 merges, padded to 151,936 rows.
TEST(VocabImport, LargeTokenizer) {
    ktest::BigTokenizer big = ktest::make_big_tokenizer(151643, 151387, 22);
    // Each name takes a different route: the null bos falls back to the map and gives 1, eos
    // resolves to nothing, unk comes from the map as 3 after its escaped backslash is decoded, and
    // pad comes from the config object as 8.
    const std::string config = R"({"add_bos_token": false, "bos_token": null, "eos_token": "<|extra_0|>",
                                   "pad_token": {"content": "\u0120w8", "lstrip": false}})";
    const std::string map = R"({"bos_token": {"content": "w1 x"}, "unk_token": "back\\w3"})";
    Folder f(big.json, config, map);
    // 151643 vocabulary entries plus 22 added tokens make 151665, so 151936 rows leave 271 slots
    // to pad.
    auto got = f.import(151936, true);

    EXPECT_EQ(got->err,
              "[kelvamoor] Паддинг словаря: 151665 -> 151936 (+271 служебных [PAD] токенов)\n"
              "[kelvamoor] Словарь: 151665 реальных токенов, 151936 всего (с паддингом), 151387 merges, "
              "bos=Some(1) eos=None unk=Some(3) pad=Some(8)\n");
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. The missing eos key confirms that an unresolved name leaves no record.
    EXPECT_EQ(got->keys(), (Strings{"tokenizer.ggml.model", "tokenizer.ggml.tokens", "tokenizer.ggml.token_type",
                                    "tokenizer.ggml.merges", "tokenizer.ggml.bos_token_id",
                                    "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id",
                                    "tokenizer.ggml.add_bos_token"}));
    // Extends the generated expectation the way the importer should pad: ids 151665 to 151935,
    // each text carrying its own id and each type being 3, the same type special added tokens get.
    for (uint32_t id = 151665; id < 151936; ++id) {
        big.tokens.push_back("[PAD" + std::to_string(id) + "]");
        big.types.push_back(3);
    }
    const Strings& tokens = got->tokens();
    ASSERT_EQ(tokens.size(), big.tokens.size());
    size_t wrong = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The increment runs on each mismatch but only the first five are printed, so a broken
        // table does not flood the log while the total checked below stays complete.
        if (tokens[i] != big.tokens[i] && ++wrong <= 5) ADD_FAILURE() << "token " << i << ": " << tokens[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tokens[5], "");                // a hole
    EXPECT_EQ(tokens[100], "<|endoftext|>");  // replaced by an added token
    EXPECT_EQ(tokens[151935], "[PAD151935]");
    EXPECT_TRUE(got->types() == big.types);
    EXPECT_TRUE(std::get<Strings>(got->find("tokenizer.ggml.merges")->value) == big.merges);
}

// The table is as long as the highest usable id plus one, with at least one slot. Vocabulary
// entries are placed first, then added tokens overwrite or extend them; untouched slots keep an
// empty text and type 1.
TEST(VocabImport, TableFromVocabularyAndAddedTokens) {
    struct Case {
        const char* name;
        std::string vocab;
        std::string added;
        Strings tokens;
        Types types;
    };
    // An id must be written as a non-negative integer: 2.0, 3e0 and "4" are skipped, and so is
    // 18446744073709551616, one more than 64 bits can hold. Only a JSON true for special gives
    // type 3. With ids 0, 1 and 5 the table has 6 slots, and an added token at 10 makes it 11. For
    // repeated fields the last value decides even when unusable, so an id of 1 followed by "1"
    // drops the token.
    const Case cases[] = {
        {"holes stay empty and normal", R"({"a": 0, "b": 1, "c": 5})", "[]",
         {"a", "b", "", "", "", "c"}, {1, 1, 1, 1, 1, 1}},
        {"added token extends the table", R"({"a": 0, "b": 1, "c": 5})",
         R"([{"id": 10, "content": "<x>", "special": true}])",
         {"a", "b", "", "", "", "c", "", "", "", "", "<x>"}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}},
        {"added token replaces, stays normal", R"({"a": 0, "b": 1})",
         R"([{"id": 1, "content": "B", "special": false}])", {"a", "B"}, {1, 1}},
        {"added special token replaces", R"({"a": 0, "b": 1})",
         R"([{"id": 0, "content": "A", "special": true}])", {"A", "b"}, {3, 1}},
        {"special only when boolean true", R"({"a": 0})",
         R"([{"id": 1, "content": "x", "special": "true"}, {"id": 2, "content": "y", "special": 1}])",
         {"a", "x", "y"}, {1, 1, 1}},
        {"content not a string gives an empty text", R"({"a": 0})",
         R"([{"id": 1, "content": 5, "special": true}, {"id": 2}])", {"a", "", ""}, {1, 3, 1}},
        {"added tokens without a usable id are skipped", R"({"a": 0})",
         R"([{"id": -1, "content": "n"}, {"id": 2.0, "content": "f"}, {"id": 3e0, "content": "e"},
             {"id": "4", "content": "s"}, {"content": "none"}, {"id": null}, 7, "x", [1], null])",
         {"a"}, {1}},
        {"vocabulary entries without a usable id are skipped",
         R"({"a": 0, "neg": -2, "frac": 1.5, "exp": 1e1, "str": "3", "big": 18446744073709551616})", "[]",
         {"a"}, {1}},
        {"no usable id at all leaves one empty slot", R"({"a": -1, "b": "x"})", "[]", {""}, {1}},
        // Byte order: "Z" < "a" < "\u00e9" (0xC3 sorts above ASCII).
        {"shared id keeps the text that sorts last", R"({"\u00e9": 0, "a": 0, "Z": 0, "z": 1})", "[]",
         {"\xC3\xA9", "z"}, {1, 1}},
        {"added_tokens not an array is ignored", R"({"a": 0})", R"({"id": 3})", {"a"}, {1}},
        // A key given twice: the last value counts, as in any JSON object.
        {"repeated text keeps its last id", R"({"a": 0, "b": 1, "a": 2})", "[]", {"", "b", "a"}, {1, 1, 1}},
        {"repeated text with an unusable last id", R"({"a": 3, "b": 0, "a": -1})", "[]", {"b"}, {1}},
        {"repeated fields of an added token", R"({"a": 0})",
         R"([{"id": 1, "content": "x", "special": true, "id": 2, "content": 3, "special": false},
             {"id": 1, "id": "1", "content": "y"}])",
         {"a", "", ""}, {1, 1, 1}},
        {"nested values are not entries", R"({"a": {"b": 7, "c": [9]}, "d": 1})",
         R"([{"id": 2, "content": "e", "extra": {"id": 9, "content": "f", "special": true}}, [{"id": 8}]])",
         {"", "d", "e"}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Folder is a temporary that ends with this statement; the result does not depend on
        // it.
        auto got = Folder(tokenizer_json(c.vocab, c.added)).import();
        // Guards the tokens() and types() calls below. A failure here leaves the whole test, so
        // later cases do not run.
        ASSERT_NE(got->find("tokenizer.ggml.tokens"), nullptr) << got->err;
        EXPECT_EQ(got->tokens(), c.tokens);
        EXPECT_EQ(got->types(), c.types);
        // Skipped entries are silent: a quiet run shows no warning for ids of the wrong kind or
        // sign.
        EXPECT_EQ(got->err, "");
    }
}

// Padding only ever grows the table. With fewer rows than tokens the table keeps its 3 entries and
// a warning appears even in a quiet run, while the padding note and the summary need a verbose
// one.
TEST(VocabImport, PaddingToEmbeddingRows) {
    struct Case {
        const char* name;
        // Both nullopt and a count equal to the vocabulary leave the table alone and give the same
        // summary, but 0 is compared like any other count and draws the warning.
        std::optional<uint64_t> rows;
        bool verbose;
        size_t length;
        std::string err;
    };
    const std::string summary3 = "[kelvamoor] Словарь: 3 реальных токенов, 3 всего (с паддингом), 0 merges, "
                                 "bos=None eos=None unk=None pad=None\n";
    const Case cases[] = {
        {"padded, verbose", 6, true, 6,
         "[kelvamoor] Паддинг словаря: 3 -> 6 (+3 служебных [PAD] токенов)\n"
         "[kelvamoor] Словарь: 3 реальных токенов, 6 всего (с паддингом), 0 merges, "
         "bos=None eos=None unk=None pad=None\n"},
        {"padded, quiet", 6, false, 6, ""},
        {"equal rows", 3, true, 3, summary3},
        {"no row count", std::nullopt, true, 3, summary3},
        {"vocabulary larger, quiet", 2, false, 3,
         "[kelvamoor] ВНИМАНИЕ: словарь (3) больше, чем строк в эмбеддинге (2) — нестандартно, оставляю как "
         "есть.\n"},
        {"vocabulary larger, empty embedding", 0, false, 3,
         "[kelvamoor] ВНИМАНИЕ: словарь (3) больше, чем строк в эмбеддинге (0) — нестандартно, оставляю как "
         "есть.\n"},
    };
    // Shared by the cases, since importing does not change the folder; only the row count and
    // verbosity vary.
    Folder f(tokenizer_json(R"({"a": 0, "b": 1, "c": 2})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = f.import(c.rows, c.verbose);
        EXPECT_EQ(got->err, c.err);
        const Strings& tokens = got->tokens();
        const Types& types = got->types();
        ASSERT_EQ(tokens.size(), c.length);
        ASSERT_EQ(types.size(), c.length);
        // Starts at the first id past the three real tokens, so the body does not run for cases
        // whose length stays 3.
        for (size_t id = 3; id < c.length; ++id) {
            EXPECT_EQ(tokens[id], "[PAD" + std::to_string(id) + "]");
            EXPECT_EQ(types[id], 3);
        }
    }
}

// A name is taken from tokenizer_config.json first and from special_tokens_map.json only if the
// first text is missing or does not resolve. The text is looked up in model.vocab alone, so
// "<only_added>" finds no id although it has slot 4.
TEST(VocabImport, SpecialTokenResolution) {
    const std::string vocab = R"({"<s>": 1, "</s>": 2, "<unk>": 0, "<bad>": -4, "x": 3})";
    const std::string added = R"([{"id": 4, "content": "<only_added>", "special": true}])";
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::optional<std::string> map;
        std::optional<uint32_t> bos;
    };
    // The fallback depends on the lookup, not just on the key being there: "<bad>" exists but has
    // id -4, so the map's "x" is tried and gives 3. When both files resolve, the config wins, as
    // with "</s>" giving 2 over the map's "<s>". A config that does not parse counts as absent.
    const Case cases[] = {
        {"config object with content", R"({"bos_token": {"content": "<s>", "lstrip": false}})", std::nullopt, 1},
        {"config plain string", R"({"bos_token": "</s>"})", R"({"bos_token": "<s>"})", 2},
        {"config text missing from vocab falls back", R"({"bos_token": "<nope>"})", R"({"bos_token": "</s>"})", 2},
        {"config null falls back", R"({"bos_token": null})", R"({"bos_token": {"content": "<unk>"}})", 0},
        {"config content not a string falls back", R"({"bos_token": {"content": 1}})", R"({"bos_token": "<s>"})",
         1},
        {"unusable vocab id falls back", R"({"bos_token": "<bad>"})", R"({"bos_token": "x"})", 3},
        {"config without the name", R"({"eos_token": "<s>"})", R"({"bos_token": "<s>"})", 1},
        {"config not an object", R"(["bos_token"])", R"({"bos_token": "<s>"})", 1},
        {"config broken", R"({"bos_token": "</s>")", R"({"bos_token": "<s>"})", 1},
        {"config absent", std::nullopt, R"({"bos_token": "x"})", 3},
        {"only among added tokens", R"({"bos_token": "<only_added>"})", R"({"bos_token": "<only_added>"})",
         std::nullopt},
        {"neither file gives one", R"({"bos_token": "<nope>"})", R"({"bos_token": "<bad>"})", std::nullopt},
        {"both absent", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Folder(tokenizer_json(vocab, added), c.config, c.map).import();
        // Two empty optionals compare equal, so an expected nullopt checks that no bos record was
        // written.
        EXPECT_EQ(got->u32("tokenizer.ggml.bos_token_id"), c.bos);
        EXPECT_EQ(got->err, "");
    }

    // The four names resolve independently, in record order, and show in the
    // verbose summary.
    Folder f(tokenizer_json(vocab, added), R"({"eos_token": "</s>", "pad_token": {"content": "x"}})",
             R"({"bos_token": "<s>", "unk_token": "<unk>", "eos_token": "<s>"})");
    // Here bos and unk come from the map, pad from the config, and eos is in both, with the
    // config's 2 winning over the map's 1. The summary counts 5 tokens because "<bad>" gets no
    // slot, leaving ids 0 to 3 and the added 4.
    auto got = f.import(std::nullopt, true);
    EXPECT_EQ(got->keys(), (Strings{"tokenizer.ggml.model", "tokenizer.ggml.tokens", "tokenizer.ggml.token_type",
                                   "tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id",
                                   "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id"}));
    EXPECT_EQ(got->u32("tokenizer.ggml.bos_token_id"), 1u);
    EXPECT_EQ(got->u32("tokenizer.ggml.eos_token_id"), 2u);
    EXPECT_EQ(got->u32("tokenizer.ggml.unknown_token_id"), 0u);
    EXPECT_EQ(got->u32("tokenizer.ggml.padding_token_id"), 3u);
    EXPECT_EQ(got->err, "[kelvamoor] Словарь: 5 реальных токенов, 5 всего (с паддингом), 0 merges, "
                       "bos=Some(1) eos=Some(2) unk=Some(0) pad=Some(3)\n");
}

// A string is taken as it is, and an array of exactly two strings is joined with one space. Other
// elements are dropped without spoiling the rest, and if nothing remains the record is left out
// instead of being written empty.
TEST(VocabImport, MergesForms) {
    struct Case {
        const char* name;
        std::string merges;
        std::optional<Strings> rules;  // none: no record
    };
    // In the first case 8 elements yield 2 rules: the three-part, one-part and non-string arrays
    // go, as do the number, null and object.
    const Case cases[] = {
        {"strings and pairs", R"(["a b", ["c", "d"], ["e", "f", "g"], ["h"], [1, "x"], 5, null, {"a": "b"}])",
         Strings{"a b", "c d"}},
        {"strings kept unchanged", R"(["a  b", "", "single"])", Strings{"a  b", "", "single"}},
        {"empty array", "[]", std::nullopt},
        {"nothing usable", R"([["a"], 3])", std::nullopt},
        {"not an array", R"("a b")", std::nullopt},
        {"nested arrays in a pair", R"([["a", ["b"]], [["a"], "b"], ["c", "d"]])", Strings{"c d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Folder(tokenizer_json(R"({"a": 0})", "[]", c.merges)).import();
        const GgufValue* merges = got->find("tokenizer.ggml.merges");
        if (!c.rules) {
            EXPECT_EQ(merges, nullptr);
        } else {
            ASSERT_NE(merges, nullptr);
            EXPECT_EQ(std::get<Strings>(merges->value), *c.rules);
        }
    }
    // A repeated key: the last "merges" counts, and a repeated "model"
    // replaces everything of the first.
    auto twice = Folder(R"({"model": {"vocab": {"a": 0}, "merges": ["x y"], "merges": ["p q"]}})").import();
    EXPECT_EQ(std::get<Strings>(twice->find("tokenizer.ggml.merges")->value), Strings{"p q"});
    // The second model has no merges, and the earlier "x y" must not survive into it; the
    // vocabulary likewise holds only "b".
    twice = Folder(R"({"model": {"vocab": {"a": 0}, "merges": ["x y"]}, "model": {"vocab": {"b": 0}}})").import();
    EXPECT_EQ(twice->find("tokenizer.ggml.merges"), nullptr);
    EXPECT_EQ(twice->tokens(), Strings{"b"});

    // No "merges" key at all.
    auto got = Folder(R"({"model": {"vocab": {"a": 0}}})").import();
    EXPECT_EQ(got->find("tokenizer.ggml.merges"), nullptr);
    EXPECT_EQ(got->tokens(), Strings{"a"});
}

// Only a JSON boolean in tokenizer_config.json produces the record. The string "true" and the
// number 1 do not count, and the same key in special_tokens_map.json is ignored.
TEST(VocabImport, AddBosOnlyWhenBoolean) {
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> map;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {R"({"add_bos_token": true})", std::nullopt, true},
        {R"({"add_bos_token": false})", std::nullopt, false},
        {R"({"add_bos_token": "true"})", std::nullopt, std::nullopt},
        {R"({"add_bos_token": 1})", std::nullopt, std::nullopt},
        {std::nullopt, R"({"add_bos_token": true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.value_or("(no config)"));
        auto got = Folder(tokenizer_json(R"({"a": 0})"), c.config, c.map).import();
        const GgufValue* v = got->find("tokenizer.ggml.add_bos_token");
        if (!c.value) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::get<bool>(v->value), *c.value);
            // This record comes after the others, so code that adds a new record must keep it last
            // or update this check.
            EXPECT_EQ(got->kvs().back().key, "tokenizer.ggml.add_bos_token");
        }
    }
}

// Two outcomes are told apart: a file that is absent, unreadable or not valid JSON gets the "not
// found" message, and one that parses but has no non-empty model.vocab object gets the
// no-vocabulary message. Added tokens alone do not make up for an empty vocabulary.
TEST(VocabImport, UnusableTokenizerWritesNothing) {
    const std::string no_vocab = "[kelvamoor] tokenizer.json без model.vocab — словарь не записан.\n";
    struct Case {
        const char* name;
        std::optional<std::string> tokenizer;
        bool missing_message;  // else the no-vocabulary message
        // The default lets cases without a reason leave it out; an empty reason means the verbose
        // run prints nothing beyond the main message.
        std::string reason = "";  // why the file there is not used, in a verbose run
    };
    // Positions count from 1: the broken text is 29 characters long, so its early end is reported
    // at column 30. In the nesting case 36 characters precede the brackets and the outer object is
    // already level 1, so the 512th bracket, at column 548, opens level 513 and passes the limit
    // of 512.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"broken JSON", R"({"model": {"vocab": {"a": 0}})", true,
         "битый JSON: parse error at line 1, column 30: syntax error while parsing object - unexpected end of input; "
         "expected '}'"},
        {"trailing text", R"({"model": {"vocab": {"a": 0}}} x)", true,
         "битый JSON: parse error at line 1, column 32: syntax error while parsing value - invalid literal; last "
         "read: '0}}} x'; expected end of input"},
        {"trailing text after a NUL byte", std::string(R"({"model": {"vocab": {"a": 0}}})") + '\0' + "x", true,
         "битый JSON: parse error at line 1, column 31: unexpected NUL byte"},
        {"invalid UTF-8", "{\"model\": {\"vocab\": {\"\xff\": 0}}}", true, "stream did not contain valid UTF-8"},
        {"empty file", "", true,
         "битый JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"number beyond a double", "{\"model\": {\"vocab\":\n {\"a\": 1e999}}}", true,
         "битый JSON: parse error at line 2, column 12: number overflow parsing '1e999'"},
        {"no model", R"({"added_tokens": []})", false},
        {"model not an object", R"({"model": "BPE"})", false},
        {"vocab an array", R"({"model": {"vocab": [["a", 0]]}})", false},
        {"vocab empty", R"({"model": {"vocab": {}}, "added_tokens": [{"id": 0, "content": "a"}]})", false},
        {"top level an array", R"([{"model": {"vocab": {"a": 0}}}])", false},
        {"model only deeper down", R"({"x": {"model": {"vocab": {"a": 0}}}})", false},
        {"model given twice, last not an object", R"({"model": {"vocab": {"a": 0}}, "model": "BPE"})", false},
        {"vocab given twice, last empty", R"({"model": {"vocab": {"a": 0}, "vocab": {}}})", false},
        {"nesting deeper than any document may", R"({"model": {"vocab": {"a": 0}}, "x": )" +
                                                     std::string(600, '[') + std::string(600, ']') + "}",
         true, "битый JSON: parse error at line 1, column 548: nesting deeper than 512 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Valid companion files must not be read into records on their own.
        Folder f(c.tokenizer, R"({"add_bos_token": true, "bos_token": "a"})");
        // The 100 rows and the verbose flag would bring padding and summary notes if an import
        // went ahead; the exact comparison below shows that neither appears.
        auto got = f.import(100, true);
        EXPECT_TRUE(got->kvs().empty());
        const std::string message =
            c.missing_message ? "[kelvamoor] Не найден tokenizer.json в " + f.dir.path() + " — словарь не записан.\n"
                              : no_vocab;
        // The verbose run says why; a run without -v has the message alone.
        EXPECT_EQ(got->err, message + (c.reason.empty() ? "" : "[kelvamoor] tokenizer.json: " + c.reason + "\n"));
        // Repeats the import quietly on the same folder, where the reason must disappear and the
        // main message must stay.
        EXPECT_EQ(f.import(100, false)->err, message);
    }

    // A folder named tokenizer.json cannot be read either; the message names
    // the folder exactly as passed in.
    TempDir dir;
    ktest::make_dirs(dir / "tokenizer.json");
    // The added slash makes the passed path differ from the folder's own, so the expected message
    // shows that the text is not normalised.
    auto got = run_import(dir.path() + "/", 5, false);
    EXPECT_TRUE(got->kvs().empty());
    EXPECT_EQ(got->err, "[kelvamoor] Не найден tokenizer.json в " + dir.path() + "/ — словарь не записан.\n");
}

// Ids the table cannot sensibly hold are refused with one warning; the rest
// of the vocabulary stays. Special ids are not places in the table: they
// resolve whatever their size, to their low 32 bits.
TEST(VocabImport, AbsurdIdsAreSkipped) {
    // The table accepts ids below 16777216, which is 2 to the power 24. Three entries miss that:
    // "<s>" sits exactly on the bound, while "</s>" and "<big>" lie far above it. The highest id
    // kept is 3, so the table has 4 slots and id 2 is a hole.
    const std::string tokenizer =
        tokenizer_json(R"({"a": 0, "b": 1, "<s>": 16777216, "</s>": 4294967297})",
                       R"([{"id": 4000000000, "content": "<big>", "special": true},
                           {"id": 3, "content": "<e>", "special": true}])");
    Folder f(tokenizer, R"({"bos_token": "<s>", "eos_token": "</s>", "pad_token": "b"})");
    auto got = f.import(6, true);
    // The warning counts refused vocabulary entries and added tokens together. The figure of 4
    // real tokens is the table length before padding, hole included. For eos, 4294967297 is 2 to
    // the power 32 plus 1, so its low 32 bits are 1.
    EXPECT_EQ(got->err,
              "[kelvamoor] ВНИМАНИЕ: id токенов не меньше 16777216 не поддерживаются — пропущено записей: 3.\n"
              "[kelvamoor] Паддинг словаря: 4 -> 6 (+2 служебных [PAD] токенов)\n"
              "[kelvamoor] Словарь: 4 реальных токенов, 6 всего (с паддингом), 0 merges, "
              "bos=Some(16777216) eos=Some(1) unk=None pad=Some(1)\n");
    EXPECT_EQ(got->tokens(), (Strings{"a", "b", "", "<e>", "[PAD4]", "[PAD5]"}));
    EXPECT_EQ(got->types(), (Types{1, 1, 1, 3, 3, 3}));
    // The same id that was refused a slot in the table still resolves here as a special token.
    EXPECT_EQ(got->u32("tokenizer.ggml.bos_token_id"), 16777216u);
    EXPECT_EQ(got->u32("tokenizer.ggml.eos_token_id"), 1u);
    EXPECT_EQ(got->u32("tokenizer.ggml.padding_token_id"), 1u);
}

// The last id below the bound is still accepted: padding stops exactly there.
TEST(VocabImport, AbsurdEmbeddingRowsPadOnlyToTheBound) {
    Folder f(tokenizer_json(R"({"a": 0})"));
    // The row count is 2 to the power 40, far more than could be filled. The run still builds
    // 16777216 strings, so this test costs noticeably more memory and time than the small ones.
    auto got = f.import(uint64_t{1} << 40, true);
    // The limit warning comes before the padding note, and the note already uses the reduced
    // target: 16777216 minus the one real token gives 16777215 added.
    EXPECT_EQ(got->err,
              "[kelvamoor] ВНИМАНИЕ: строк в эмбеддинге (1099511627776) больше предела словаря (16777216) — "
              "паддинг только до 16777216.\n"
              "[kelvamoor] Паддинг словаря: 1 -> 16777216 (+16777215 служебных [PAD] токенов)\n"
              "[kelvamoor] Словарь: 1 реальных токенов, 16777216 всего (с паддингом), 0 merges, "
              "bos=None eos=None unk=None pad=None\n");
    const Strings& tokens = std::get<Strings>(got->find("tokenizer.ggml.tokens")->value);
    ASSERT_EQ(tokens.size(), 16777216u);
    // Ids start at 0, so a table of 16777216 entries ends at 16777215, the largest id the importer
    // accepts.
    EXPECT_EQ(tokens.back(), "[PAD16777215]");
}

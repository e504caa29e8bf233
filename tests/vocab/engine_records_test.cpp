// The tokenizer records of the engine profile: the splitting rule's name,
// special ids among the added tokens and from generation_config.json,
// user-defined added tokens, SentencePiece-style tokenizers with scores and
// their token types, the chat template; and the seven real tokenizers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/reporter.h"
#include "model/model.h"
#include "support/test_util.h"
#include "vocab/vocab.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

using Strings = std::vector<std::string>;
using Types = std::vector<int32_t>;
using Scores = std::vector<float>;

// Holds what one import gave: the records in the order they were written, and the text of the
// notes that are not verbose-only, joined into one string. The tests get it from import_dir for a
// fixture or from Folder::import for files they write themselves, then compare key order, single
// values and err. It owns its records, so it can outlive the folder it was read from.
struct Imported {
    std::vector<GgufKv> records;
    std::string err;  // what a run without -v shows

    // Gives a pointer into records, good only while this object lives and its records stay
    // unchanged. If a key were there twice the first would be returned; a comparison of keys() is
    // what shows a duplicate.
    const GgufValue* find(const std::string& key) const {
        for (const auto& kv : records) {
            if (kv.key == key) return &kv.value;
        }
        return nullptr;
    }
    // Keeps the written order, so comparing it with an expected list checks order, missing records
    // and surplus records at once.
    Strings keys() const {
        Strings out;
        for (const auto& kv : records) out.push_back(kv.key);
        return out;
    }
    // Tells a missing record from one of the wrong kind. Missing gives nullopt quietly, so a test
    // can expect absence; a value of another type gives nullopt too but also fails the test, so it
    // cannot pass for an absent record.
    template <typename T>
    std::optional<T> get(const std::string& key) const {
        const GgufValue* v = find(key);
        if (!v) return std::nullopt;
        const T* x = std::get_if<T>(&v->value);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand
        // in a function that returns one.
        EXPECT_NE(x, nullptr) << key << " of another kind";
        return x ? std::optional<T>(*x) : std::nullopt;
    }
    // The record must be there: the result of find is dereferenced unchecked, and std::get throws
    // if the value is of another kind. The same holds for types(). The reference lasts as long as
    // this object.
    const Strings& tokens() const { return std::get<Strings>(find("tokenizer.ggml.tokens")->value); }
    const Types& types() const { return std::get<Types>(find("tokenizer.ggml.token_type")->value); }
    std::optional<uint32_t> id(const std::string& key) const { return get<uint32_t>(key); }
};

// The files of a model folder, by name.
using Files = std::map<std::string, std::string>;

// A model folder made for one test. Its files are written in the constructor, so the same folder
// can be imported several times, with different profiles or row counts, and only those arguments
// differ between the results.
struct Folder {
    TempDir dir;
    explicit Folder(const Files& files) {
        for (const auto& [name, text] : files) ktest::write_file(dir / name, text);
    }
    // `rows` is the length the token table is to have. With nullopt the table ends at its highest
    // usable id; a larger number adds padding rows, as in the tests that ask for 8, 9 or 18.
    Imported import(Profile profile, std::optional<uint64_t> rows = std::nullopt) const {
        auto got = tokenizer_records(read_tokenizer_files(LocalFolder(dir.path())), dir.path(), rows, profile);
        // Only the records are moved out of the result; its notes are still whole for the loop
        // below.
        Imported out{std::move(got.records), ""};
        for (const auto& note : got.notes) {
            if (!verbose_only(note)) out.err += vocab_note_text(note);
        }
        return out;
    }
};

// The path starts at the source directory given by the build, so the tests do not depend on the
// directory they are run from.
std::string fixture_dir(const std::string& family) {
    return std::string(KELVAMOOR_SOURCE_DIR) + "/tests/vocab/data/" + family;
}

// The same steps as Folder::import for a directory that already exists, with no row count, so the
// table keeps its own length.
Imported import_dir(const std::string& dir, Profile profile) {
    auto got = tokenizer_records(read_tokenizer_files(LocalFolder(dir)), dir, std::nullopt, profile);
    Imported out{std::move(got.records), ""};
    for (const auto& note : got.notes) {
        if (!verbose_only(note)) out.err += vocab_note_text(note);
    }
    return out;
}

// A byte-level BPE tokenizer.json with Qwen3's real pre-tokenizer.
std::string byte_level(const std::string& vocab, const std::string& added = "[]") {
    // Takes the pre-tokenizer from a fixture because its splitting rule has a known name. A
    // made-up one would bring the warning that UnknownSplittingRuleIsSaid expects, and the tests
    // that want an empty err would fail.
    nlohmann::json real = nlohmann::json::parse(ktest::read_file(fixture_dir("qwen3") + "/tokenizer.json"));
    // `vocab` and `added` go in as they are and must be valid JSON, an object and an array. The
    // merge list is empty, hence the "0 merges" in the summary checked below.
    return R"({"added_tokens": )" + added + R"(, "pre_tokenizer": )" + real["pre_tokenizer"].dump() +
           R"(, "model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []}})";
}

// The keys are named here once, so that the expected lists below can show the order of the records
// at a glance.
const std::string kModel = "tokenizer.ggml.model", kPre = "tokenizer.ggml.pre", kTokens = "tokenizer.ggml.tokens",
                  kScores = "tokenizer.ggml.scores", kTypes = "tokenizer.ggml.token_type",
                  kMerges = "tokenizer.ggml.merges", kBos = "tokenizer.ggml.bos_token_id",
                  kEos = "tokenizer.ggml.eos_token_id", kUnk = "tokenizer.ggml.unknown_token_id",
                  kPad = "tokenizer.ggml.padding_token_id", kAddBos = "tokenizer.ggml.add_bos_token",
                  kSpacePrefix = "tokenizer.ggml.add_space_prefix", kTemplate = "tokenizer.chat_template";

}  // namespace

// Each real tokenizer (a fixture cut from its files, with their real ids
// and patterns): the records of the profile in their order, and without
// the profile exactly the records the import has always written.
TEST(EngineRecords, RealTokenizers) {
    // What one fixture must give. The rows below fill the fields by position, so a new field has
    // to go into each row at the same place. A nullopt means that the record must be absent, not
    // that it is left unchecked.
    struct Family {
        const char* dir;
        Strings keys;  // with the profile
        std::string model;
        std::optional<std::string> pre;
        std::optional<uint32_t> bos, eos, unk, pad;
        std::vector<std::pair<uint32_t, int32_t>> types;  // some ids and their types
        std::vector<std::pair<uint32_t, float>> scores;
        std::optional<bool> space_prefix;
        bool config_template;  // the chat template of tokenizer_config.json
        Strings exact_keys;    // without the profile
    };
    // The type codes are 1 normal, 2 unknown, 3 control, 4 user-defined and 6 byte. A score is
    // minus the rank of the first rule that makes the token, or minus the sum of rule count and id
    // if no rule does. Gemma's numbers fit 8 rules: id 167 is made by rule 1 and has -1, id 135 by
    // none and has -(8 + 135) = -143. Qwen3's eos and pad are in the first key list only, as its
    // vocabulary does not hold them; DeepSeek's are in both.
    const Family families[] = {
        {"qwen3", {kModel, kPre, kTokens, kTypes, kMerges, kEos, kPad, kAddBos, kTemplate}, "gpt2", "qwen2",
         std::nullopt, 151645, std::nullopt, 151643,
         {{0, 1}, {10, 1}, {151643, 3}, {151645, 3}, {151657, 4}, {151658, 4}, {151668, 4}}, {}, std::nullopt, true,
         {kModel, kTokens, kTypes, kMerges, kAddBos}},
        {"llama3", {kModel, kPre, kTokens, kTypes, kMerges, kBos, kEos, kTemplate}, "gpt2", "llama-bpe", 128000,
         128001, std::nullopt, std::nullopt, {{259, 1}, {128000, 3}, {128001, 3}, {128255, 3}}, {}, std::nullopt, true,
         {kModel, kTokens, kTypes, kMerges}},
        {"llama3_1", {kModel, kPre, kTokens, kTypes, kMerges, kBos, kEos, kTemplate}, "gpt2", "llama-bpe", 128000,
         128009, std::nullopt, std::nullopt, {{128000, 3}, {128009, 3}}, {}, std::nullopt, true,
         {kModel, kTokens, kTypes, kMerges}},
        {"deepseek_v3", {kModel, kPre, kTokens, kTypes, kMerges, kBos, kEos, kPad, kAddBos, kTemplate}, "gpt2",
         "deepseek-v3", 0, 1, std::nullopt, 1, {{0, 3}, {1, 3}, {2, 1}, {128800, 4}, {128801, 4}, {128814, 4}}, {},
         std::nullopt, true, {kModel, kTokens, kTypes, kMerges, kBos, kEos, kPad, kAddBos}},
        {"gptoss", {kModel, kPre, kTokens, kTypes, kMerges, kBos, kEos, kPad}, "gpt2", "gpt-4o", 199998, 200002,
         std::nullopt, 199999, {{199998, 3}, {200002, 3}, {200018, 3}}, {}, std::nullopt, false,
         {kModel, kTokens, kTypes, kMerges}},
        // Merge 0 and merge 3 both make the run of 31 line feeds (id 137):
        // the first one ranks it.
        {"gemma3",
         {kModel, kTokens, kScores, kTypes, kMerges, kBos, kEos, kUnk, kPad, kAddBos, kSpacePrefix, kTemplate},
         "llama", std::nullopt, 2, 106, 3, 0,
         {{0, 3}, {1, 3}, {2, 3}, {3, 2}, {4, 4}, {5, 4}, {106, 3}, {107, 1}, {238, 6}, {248, 6}, {493, 6},
          {236743, 1}, {262144, 3}},
         {{137, -0.0f}, {167, -1.0f}, {255998, -2.0f}, {136, -6.0f}, {166, -7.0f}, {3, -11.0f}, {135, -143.0f},
          {262144, -262152.0f}},
         false, true, {kModel, kTokens, kTypes, kMerges, kBos, kEos, kUnk, kPad, kAddBos}},
        {"llama2", {kModel, kTokens, kScores, kTypes, kMerges, kBos, kEos, kUnk, kAddBos, kSpacePrefix}, "llama",
         std::nullopt, 1, 2, 0, std::nullopt,
         {{0, 2}, {1, 3}, {2, 3}, {3, 6}, {9, 6}, {13, 6}, {258, 6}, {261, 1}, {28705, 1}},
         {{261, -0.0f}, {262, -1.0f}, {268, -7.0f}, {0, -8.0f}, {258, -266.0f}, {28705, -28713.0f}}, true, false,
         {kModel, kTokens, kTypes, kMerges, kBos, kEos, kUnk, kAddBos}},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.dir);
        const std::string dir = fixture_dir(f.dir);
        const Imported got = import_dir(dir, Profile::Engine);
        // No shown note for any family: the four byte-level rules are known by name, and Gemma and
        // Llama 2, which get no tokenizer.ggml.pre, must not be warned about for that.
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.keys(), f.keys);
        EXPECT_EQ(got.get<std::string>(kModel), f.model);
        EXPECT_EQ(got.get<std::string>(kPre), f.pre);
        EXPECT_EQ(got.id(kBos), f.bos);
        EXPECT_EQ(got.id(kEos), f.eos);
        EXPECT_EQ(got.id(kUnk), f.unk);
        EXPECT_EQ(got.id(kPad), f.pad);
        const Types& types = got.types();
        for (const auto& [id, type] : f.types) {
            // Stops before the index below could run past the table, which would be undefined
            // behaviour. Being an ASSERT, it ends the whole test, so the families after this one
            // are not tried.
            ASSERT_LT(id, types.size());
            EXPECT_EQ(types[id], type) << "id " << id << " " << got.tokens()[id];
        }
        // The byte-level families have no scores and skip this block. That the record is present
        // exactly where it should be is already settled by the key list above.
        if (auto scores = got.get<Scores>(kScores)) {
            ASSERT_EQ(scores->size(), types.size());
            // Exact comparison is fine here, since whole numbers of this size fit a float without
            // rounding. -0.0f equals 0.0f, so the sign of a zero score is not checked.
            for (const auto& [id, score] : f.scores) EXPECT_EQ((*scores)[id], score) << "id " << id;
        }
        // Three outcomes are kept apart: true for Llama 2, false for Gemma, and no record at all
        // for the byte-level families.
        EXPECT_EQ(got.get<bool>(kSpacePrefix), f.space_prefix);
        const nlohmann::json config = nlohmann::json::parse(ktest::read_file(dir + "/tokenizer_config.json"));
        // The expected text is read from the fixture itself instead of being repeated in the
        // table. Where the flag is false, the key list without kTemplate is the check.
        if (f.config_template) {
            EXPECT_EQ(got.get<std::string>(kTemplate), config["chat_template"].get<std::string>());
        }

        // Without the profile: no record of its own, types 1 and 3, and
        // only the ids the vocabulary itself holds.
        const Imported exact = import_dir(dir, Profile::Exact);
        EXPECT_EQ(exact.err, "");
        EXPECT_EQ(exact.keys(), f.exact_keys);
        // "gpt2" for each family, also for Gemma and Llama 2, which the engine profile calls
        // "llama".
        EXPECT_EQ(exact.get<std::string>(kModel), "gpt2");
        EXPECT_EQ(exact.tokens(), got.tokens());
        // ASSERT, so that a wrong type is reported once and not for each entry of a large table.
        for (int32_t t : exact.types()) ASSERT_TRUE(t == 1 || t == 3) << t;
        // The profile adds scores but leaves the merge rules themselves, their order included, as
        // they are.
        EXPECT_EQ(exact.find(kMerges)->value, got.find(kMerges)->value);
    }
}

// Special ids whose text only the added tokens hold, looked up file by
// file: tokenizer_config.json, then special_tokens_map.json.
TEST(EngineRecords, SpecialIdsAmongAddedTokens) {
    // The table gets 10 rows, ids 0 to 9: the highest usable id is 9, and <huge> does not stretch
    // it. Ids 3 and 4 have no text. <dup> is both vocabulary id 2 and added id 9, and <late> comes
    // three times, first with an id that cannot be used.
    const std::string tokenizer = byte_level(R"({"a": 0, "<s>": 1, "<dup>": 2})",
                                             R"([{"id": 5, "content": "<eos>", "special": true},
                                                 {"id": -1, "content": "<late>", "special": true},
                                                 {"id": 7, "content": "<late>", "special": true},
                                                 {"id": 8, "content": "<late>", "special": true},
                                                 {"id": 9, "content": "<dup>", "special": true},
                                                 {"id": 16777216, "content": "<huge>", "special": true},
                                                 {"id": 6, "content": "<pad>", "special": false}])");
    struct Case {
        const char* name;
        std::string config, map;
        std::optional<uint32_t> exact, engine;  // the eos id without and with the profile
    };
    // For each file in turn the engine profile looks in the vocabulary, then among the added
    // tokens, and only then goes on to the next file. With <eos> in the config and <s> in the map
    // it stops at the config with 5. Without the profile the added tokens do not count, so the
    // config gives nothing and the map's <s> gives 1.
    const Case cases[] = {
        {"config names an added token", R"({"eos_token": "<eos>"})", "{}", std::nullopt, 5},
        {"as an object's content", R"({"eos_token": {"content": "<eos>", "lstrip": false}})", "{}", std::nullopt, 5},
        {"the map names it", "{}", R"({"eos_token": "<eos>"})", std::nullopt, 5},
        {"a token not marked special counts too", R"({"eos_token": "<pad>"})", "{}", std::nullopt, 6},
        {"the config's added token before the map's vocabulary entry", R"({"eos_token": "<eos>"})",
         R"({"eos_token": "<s>"})", 1, 5},
        {"the vocabulary before the added tokens", R"({"eos_token": "<dup>"})", "{}", 2, 2},
        {"the first added token with a usable id", R"({"eos_token": "<late>"})", "{}", std::nullopt, 7},
        {"neither has it: the map", R"({"eos_token": "<nope>"})", R"({"eos_token": "<eos>"})", std::nullopt, 5},
        {"nowhere", R"({"eos_token": "<nope>"})", R"({"eos_token": "<none>"})", std::nullopt, std::nullopt},
        {"an added token the table cannot hold", R"({"eos_token": "<huge>"})", "{}", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f({{"tokenizer.json", tokenizer}, {"tokenizer_config.json", c.config}, {"special_tokens_map.json", c.map}});
        // Both profiles read the same folder, so a difference between the two ids can come only
        // from the profile.
        EXPECT_EQ(f.import(Profile::Exact).id(kEos), c.exact);
        EXPECT_EQ(f.import(Profile::Engine).id(kEos), c.engine);
    }

    // All four names, and the verbose summary shows them.
    Folder f({{"tokenizer.json", tokenizer},
              {"tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "<eos>", "pad_token": "<pad>",
                                           "unk_token": "<late>"})"}});
    // Calls the import directly, because Folder::import drops the verbose-only notes and the
    // summary is one of them.
    auto got = tokenizer_records(read_tokenizer_files(LocalFolder(f.dir.path())), f.dir.path(), std::nullopt,
                                 Profile::Engine);
    // Calling back() on an empty vector is undefined, so the test has to stop here if there are no
    // notes.
    ASSERT_FALSE(got.notes.empty());
    // The summary must be the last note. Its 10 counts ids 3 and 4 too, though no file gives them
    // a text. <late> shows as 7, its first usable id, and <pad> as 6 although it is not marked
    // special.
    EXPECT_EQ(vocab_note_text(got.notes.back()),
              "[kelvamoor] Словарь: 10 реальных токенов, 10 всего (с паддингом), 0 merges, "
              "bos=Some(1) eos=Some(5) unk=Some(7) pad=Some(6)\n");
}

// The end-of-sequence id of generation_config.json, when the tokenizer
// files give none: an id of the table only.
TEST(EngineRecords, EndOfSequenceFromGenerationConfig) {
    // The table has 5 rows, as the highest id is 4. Ids 2 and 3 have no text but are rows all the
    // same, and the cases below accept them: an id is measured against the length of the table,
    // not against the tokens that are named.
    const std::string tokenizer = byte_level(R"({"a": 0, "</s>": 1})", R"([{"id": 4, "content": "<end>", "special": true}])");
    // `generation` is the whole text of the file, written unchanged so that broken JSON can be
    // tried as well; nullopt means that the file is not there.
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> generation;
        std::optional<uint32_t> eos;
    };
    // With 5 rows, 4 is the last id taken and 5 the first refused. 4294967297 is 2^32 + 1: cut to
    // 32 bits it would become 1, a valid id, so the range has to be checked before the value is
    // narrowed. In a list only the first element counts: [-1, 2] gives nothing and does not go on
    // to 2. 2.0 is refused because JSON reads it as a floating-point number.
    const Case cases[] = {
        {"one id", "{}", R"({"bos_token_id": 0, "eos_token_id": 3})", 3},
        {"a list: its first", "{}", R"({"eos_token_id": [4, 1, 2]})", 4},
        {"the config names none (null)", R"({"eos_token": null})", R"({"eos_token_id": 2})", 2},
        {"the config's text is nowhere", R"({"eos_token": "<gone>"})", R"({"eos_token_id": 2})", 2},
        {"the config's token first", R"({"eos_token": "</s>"})", R"({"eos_token_id": 2})", 1},
        {"the config's added token first", R"({"eos_token": "<end>"})", R"({"eos_token_id": 2})", 4},
        {"the table's last id", "{}", R"({"eos_token_id": 4})", 4},
        {"an id past the table", "{}", R"({"eos_token_id": 5})", std::nullopt},
        {"an id past 32 bits", "{}", R"({"eos_token_id": 4294967297})", std::nullopt},
        {"an empty list", "{}", R"({"eos_token_id": []})", std::nullopt},
        {"a list whose first is no id", "{}", R"({"eos_token_id": [-1, 2]})", std::nullopt},
        {"a negative id", "{}", R"({"eos_token_id": -2})", std::nullopt},
        {"a text", "{}", R"({"eos_token_id": "2"})", std::nullopt},
        {"a fraction", "{}", R"({"eos_token_id": 2.0})", std::nullopt},
        {"no such key", "{}", R"({"pad_token_id": 2})", std::nullopt},
        {"not an object", "{}", R"([2])", std::nullopt},
        {"broken", "{}", R"({"eos_token_id": 2)", std::nullopt},
        {"no file", "{}", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files = {{"tokenizer.json", tokenizer}, {"tokenizer_config.json", c.config}};
        if (c.generation) files["generation_config.json"] = *c.generation;
        Folder f(files);
        const Imported got = f.import(Profile::Engine);
        EXPECT_EQ(got.id(kEos), c.eos);
        // A broken file or an unusable id costs the record but brings no shown note.
        EXPECT_EQ(got.err, "");
        // Without the profile the file is never read.
        if (!c.config.contains("</s>")) {
            // The cases whose config names </s> are left out, because that text is in the
            // vocabulary and gives id 1 without the profile too.
            EXPECT_EQ(f.import(Profile::Exact).id(kEos), std::nullopt);
        }
    }
    // The table as written, padding included.
    Folder padded({{"tokenizer.json", tokenizer}, {"generation_config.json", R"({"eos_token_id": 7})"}});
    // The file's own table ends at id 4. Eight rows make 7 the last padding row and thus a valid
    // id; seven rows end at 6, and the same id is refused.
    EXPECT_EQ(padded.import(Profile::Engine, 8).id(kEos), 7u);
    EXPECT_EQ(padded.import(Profile::Engine, 7).id(kEos), std::nullopt);
}

// Added tokens not marked special are user-defined with the profile, normal
// without; special ones stay control tokens either way.
TEST(EngineRecords, AddedTokensNotSpecialAreUserDefined) {
    // Id 1 is in the vocabulary as "b" and again among the added tokens, which decide its type. Id
    // 5 comes twice, first special and then not, and stays control. Id 6 has the text "false"
    // where a boolean belongs, which does not count as special.
    const std::string tokenizer = byte_level(R"({"a": 0, "b": 1, "c": 2})",
                                             R"([{"id": 1, "content": "B", "special": false},
                                                 {"id": 3, "content": "<think>", "special": false},
                                                 {"id": 4, "content": "<|im_end|>", "special": true},
                                                 {"id": 5, "content": "<both>", "special": true},
                                                 {"id": 5, "content": "<both>", "special": false},
                                                 {"id": 6, "content": "<x>", "special": "false"}])");
    Folder f({{"tokenizer.json", tokenizer}});
    // Nine rows for ids 0 to 8: 7 and 8 are padding and have type 3 with either profile. The two
    // lists differ at ids 1, 3 and 6, the added tokens not marked special, which are 4 here and 1
    // without the profile.
    EXPECT_EQ(f.import(Profile::Engine, 9).types(), (Types{1, 4, 1, 4, 3, 3, 4, 3, 3}));
    EXPECT_EQ(f.import(Profile::Exact, 9).types(), (Types{1, 1, 1, 1, 3, 3, 1, 3, 3}));
}

// A SentencePiece-style tokenizer (BPE with byte fallback, no byte-level
// step): scores from the merge ranks, and the byte, unknown, control and
// user-defined types, padding included.
TEST(EngineRecords, SentencePieceScoresAndTypes) {
    // Seven rules (n = 7). Rule 2 and rule 3 both make "▁ab": rule 2 ranks
    // it. The pair "x y" + "z" makes "x yz" (its own space kept), rule 5
    // has no space and makes nothing, rule 6 makes a text that is no token.
    const std::string tokenizer = R"({
      "added_tokens": [
        {"id": 0, "content": "<unk>", "special": true},
        {"id": 1, "content": "<s>", "special": true},
        {"id": 2, "content": "</s>", "special": true},
        {"id": 4, "content": "<0x41>", "special": true},
        {"id": 13, "content": "<user>", "special": false}
      ],
      "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
      "pre_tokenizer": null,
      "model": {
        "type": "BPE", "unk_token": "<unk>", "byte_fallback": true, "fuse_unk": true,
        "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "<0x00>": 3, "<0x41>": 4, "\u2581": 5, "a": 6, "b": 7,
                  "\u2581a": 8, "ab": 9, "\u2581ab": 10, "x y": 11, "z": 12, "x yz": 14, "<0x4g>": 15},
        "merges": ["\u2581 a", ["a", "b"], "\u2581a b", ["\u2581", "ab"], ["x y", "z"], "ab", "z z"]
      }
    })";
    // There is no pad_token, so no padding id may appear among the records. add_bos_token is what
    // brings the kAddBos record.
    const std::string config = R"({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "add_bos_token": true})";
    Folder f({{"tokenizer.json", tokenizer}, {"tokenizer_config.json", config}});
    // Ids 0 to 15 come from the file, 16 and 17 are padding and get type 3. The narrower type wins
    // over the special mark: <unk> is 2 and <0x41> is 6 although both are marked special. <0x4g>
    // is no byte token, because g is not a hexadecimal digit, and stays 1.
    const Imported got = f.import(Profile::Engine, 18);

    EXPECT_EQ(got.keys(), (Strings{kModel, kTokens, kScores, kTypes, kMerges, kBos, kEos, kUnk, kAddBos, kSpacePrefix}));
    EXPECT_EQ(got.get<std::string>(kModel), "llama");
    // A token made by a rule has minus that rule's index: id 8 has -0, id 9 has -1, id 10 has -2
    // and id 14 has -4. The others have -(7 + id), so id 0 has -7, id 11 has -18 and the last
    // padding row has -24. All seven rules count towards n, also those that make nothing, which
    // puts each token without a rule below each token with one.
    EXPECT_EQ(got.get<Scores>(kScores),
              (Scores{-7, -8, -9, -10, -11, -12, -13, -14, -0.0f, -1, -2, -18, -19, -20, -4, -22, -23, -24}));
    //                                  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 PAD PAD
    EXPECT_EQ(got.types(), (Types{2, 3, 3, 6, 6, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 3, 3}));
    EXPECT_EQ(got.get<bool>(kSpacePrefix), true);
    EXPECT_EQ(got.id(kUnk), 0u);
    // The pair form is joined with one blank, so ["x y", "z"] becomes "x y z" and no longer shows
    // where it was split. The score of "x yz" therefore has to come from the pair and not from
    // this text. Rules that make no token are kept too, as dropping one would shift the ranks
    // after it.
    EXPECT_EQ(got.get<Strings>(kMerges),
              (Strings{"\u2581 a", "a b", "\u2581a b", "\u2581 ab", "x y z", "ab", "z z"}));
    EXPECT_EQ(got.err, "");

    // What makes a tokenizer SentencePiece-style, and its space prefix.
    using Changes = std::vector<std::pair<std::string, std::string>>;  // texts replaced in the tokenizer above
    // `changes` are applied in order, each to the text the one before it left.
    struct Case {
        const char* name;
        Changes changes;
        std::string model;
        std::optional<bool> prefix;
    };
    // "llama" needs three things at once: a BPE model, byte_fallback as the boolean true, and no
    // byte-level step. Each "gpt2" case takes away one of them, and with it go the scores and the
    // space prefix. Renaming the "normalizer" key hides the whole normalizer; the closing quote in
    // the searched text keeps it from matching "normalizers".
    const Case cases[] = {
        {"as it is", {}, "llama", true},
        {"no byte fallback", {{R"("byte_fallback": true)", R"("byte_fallback": false)"}}, "gpt2", std::nullopt},
        {"byte fallback not the boolean", {{R"("byte_fallback": true)", R"("byte_fallback": 1)"}}, "gpt2",
         std::nullopt},
        {"another model", {{R"("type": "BPE")", R"("type": "WordPiece")"}}, "gpt2", std::nullopt},
        {"a byte-level step",
         {{R"("pre_tokenizer": null)", R"("pre_tokenizer": {"type": "ByteLevel", "use_regex": false})"}}, "gpt2",
         std::nullopt},
        {"no normalizer, a metaspace step that prepends",
         {{R"("normalizer")", R"("unused")"},
          {R"("pre_tokenizer": null)", R"("pre_tokenizer": {"type": "Metaspace", "prepend_scheme": "first"})"}},
         "llama", true},
        {"spaces replaced, nothing prepended", {{R"({"type": "Prepend", "prepend": "\u2581"},)", ""}}, "llama",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string changed = tokenizer;
        for (const auto& [from, to] : c.changes) {
            const size_t at = changed.find(from);
            // A text that is no longer found would leave the tokenizer unchanged and the case
            // would test something else, so it fails here. Only the first match is replaced.
            ASSERT_NE(at, std::string::npos) << from;
            changed.replace(at, from.size(), to);
        }
        // The folder holds tokenizer.json alone, so the model kind and the space prefix must
        // follow from that file without a tokenizer_config.json.
        const Imported one = Folder({{"tokenizer.json", changed}}).import(Profile::Engine);
        EXPECT_EQ(one.get<std::string>(kModel), c.model);
        EXPECT_EQ(one.get<bool>(kSpacePrefix), c.prefix);
        // Scores have to be there exactly when the model is "llama".
        EXPECT_EQ(one.find(kScores) != nullptr, c.model == "llama");
    }
}

// The chat template from each of its places, copied as it is; never
// without the profile.
TEST(EngineRecords, ChatTemplateFromItsThreePlaces) {
    // Line feeds, quotes, a backslash and a character outside ASCII all have to survive the JSON
    // escaping and come back unchanged.
    const std::string text = "{%- for m in messages %}<|{{ m.role }}|>\n{{ m.content }}\u2581\"\\{% endfor %}";
    // A carriage return, a tab and no line feed at the end: reading the file must neither convert
    // line ends nor trim the text.
    const std::string file_text = "{{ bos_token }}\r\n{# from the file #}\t\u00e9";
    // dump() adds the quotes and escapes, so the result can be put into the JSON below as a value.
    const std::string quoted = nlohmann::json(text).dump();
    struct Case {
        const char* name;
        std::optional<std::string> config;  // the "chat_template" value
        std::optional<std::string> file;    // chat_template.jinja
        std::optional<std::string> chosen;
    };
    // The config comes first, either as a non-empty text or as the list entry named "default"
    // whose template is a text. Anything else there falls through to chat_template.jinja, and an
    // empty file gives no record. The last list also has an element that is no object, which must
    // simply be passed over.
    const Case cases[] = {
        {"a text in tokenizer_config.json", quoted, std::nullopt, text},
        {"the one named default of a list", R"([{"name": "tool_use", "template": "T"}, {"name": "default", "template": )" +
                                                quoted + R"(}, {"name": "rag", "template": "R"}])",
         file_text, text},
        {"the file beside it", std::nullopt, file_text, file_text},
        {"the config's before the file", quoted, file_text, text},
        {"an empty text: the file", R"("")", file_text, file_text},
        {"a list without a default: the file", R"([{"name": "tool_use", "template": "T"}])", file_text, file_text},
        {"a default that is no text: the file", R"([{"name": "default", "template": 3}])", file_text, file_text},
        {"neither a text nor a list: the file", R"({"default": "D"})", file_text, file_text},
        {"an empty file", std::nullopt, "", std::nullopt},
        {"nowhere", std::nullopt, std::nullopt, std::nullopt},
        {"a list without a default, no file", R"([{"name": "other", "template": "T"}, "x"])", std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files = {{"tokenizer.json", byte_level(R"({"a": 0})")}};
        // Without a value the file is still written, as an empty object, so these cases are about
        // a missing key and not a missing file.
        files["tokenizer_config.json"] = c.config ? R"({"chat_template": )" + *c.config + "}" : "{}";
        if (c.file) files["chat_template.jinja"] = *c.file;
        Folder f(files);
        const Imported got = f.import(Profile::Engine);
        EXPECT_EQ(got.get<std::string>(kTemplate), c.chosen);
        if (c.chosen) {
            // The template is the last record, after the ids and flags.
            EXPECT_EQ(got.keys().back(), kTemplate);
        }
        EXPECT_EQ(f.import(Profile::Exact).find(kTemplate), nullptr);
    }
}

// A byte-level tokenizer whose rule is not known: no name and one warning,
// shown without -v too; the rest of the records as with a known rule.
TEST(EngineRecords, UnknownSplittingRuleIsSaid) {
    // The byte-level step is what makes a rule name necessary. The expression before it is valid
    // but not in the table of known ones.
    const std::string unknown = R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\p{N}"}, "behavior": "Isolated", "invert": false},
        {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]},
      "added_tokens": [{"id": 2, "content": "<eos>", "special": true}],
      "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})";
    Folder f({{"tokenizer.json", unknown}, {"tokenizer_config.json", R"({"eos_token": "<eos>"})"}});
    const Imported got = f.import(Profile::Engine);
    // The same records in the same order as with a known rule, only without kPre. <eos> is still
    // found among the added tokens.
    EXPECT_EQ(got.keys(), (Strings{kModel, kTokens, kTypes, kMerges, kEos}));
    // Compares the whole of err, so a second warning or any other shown note would fail here as
    // well.
    EXPECT_EQ(got.err, "[kelvamoor] ВНИМАНИЕ: правило предразбиения текста в " + (f.dir / "tokenizer.json") +
                           " профилю engine не известно — tokenizer.ggml.pre не записан, движок будет делить текст "
                           "своим правилом по умолчанию.\n");
    // Without the profile no rule name is written, so there is nothing to warn about.
    EXPECT_EQ(f.import(Profile::Exact).err, "");

    // No pre-tokenizer at all, and one that is not a container.
    for (const char* pre : {"", R"("pre_tokenizer": "ByteLevel", )"}) {
        // `pre` is either empty or a complete member with its comma, so both texts are valid JSON.
        // They have no merges and no added tokens, which the import has to accept.
        const std::string tokenizer = std::string("{") + pre + R"("model": {"type": "BPE", "vocab": {"a": 0}}})";
        Folder g({{"tokenizer.json", tokenizer}});
        EXPECT_EQ(g.import(Profile::Engine).find(kPre), nullptr);
        // Only the beginning is compared, as the rest of the message holds the folder's path.
        EXPECT_TRUE(g.import(Profile::Engine).err.starts_with("[kelvamoor] ВНИМАНИЕ: правило предразбиения")) << pre;
    }
}

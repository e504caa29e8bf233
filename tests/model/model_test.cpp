/*
 * Checks how a model folder is turned into a description: which safetensors files belong to it and
 * in what order, how many rows its embedding has, and what its config and tokenizer files hold.
 * Each test builds a temporary folder, reads it as a LocalFolder and compares the result or the
 * error message. The shard list has an order of choice: an index file, then a single
 * model.safetensors, then a scan of the folder. The read_model tests build on it, because it
 * decides which shard is opened first and where reading stops.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/quiet.h"
#include "support/test_util.h"
#include "model/model.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

void write_config(const TempDir& dir) {
    ktest::write_file(dir / "config.json", R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1})");
}

// An empty header with no data. It is used where the test asks only whether the file is there, not
// what it holds.
void write_empty_shard(const std::string& path) { ktest::write_safetensors_raw(path, "{}", {}); }

std::vector<std::string> joined(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(dir + "/" + n);
    return out;
}

// The shard list as paths.
Result<std::vector<std::string>> shard_paths(const std::string& dir) {
    auto shards = list_shards(LocalFolder(dir));
    if (!shards) return std::unexpected(shards.error());
    std::vector<std::string> out;
    for (const auto& s : *shards) {
        // The path must be the folder as given, one slash and the name, with no second slash if
        // the folder already ends in one. EXPECT is used because ASSERT needs a function that
        // returns void.
        EXPECT_EQ(s.path, dir + (dir.ends_with("/") ? "" : "/") + s.name);
        out.push_back(s.path);
    }
    return out;
}

}  // namespace

TEST(ShardPaths, IndexFileWinsAndListsEachFileOnceInByteOrder) {
    TempDir dir;
    std::string map;
    // Even tensors go to the first file and odd ones to the second, so each name comes up 150
    // times and must be listed once.
    for (int i = 0; i < 300; ++i) {
        map += "\"t" + std::to_string(i) + "\":\"model-0000" + (i % 2 ? "2" : "1") + "-of-00002.safetensors\",";
    }
    // Entries whose value is not a string are passed over without an error, the array holding a
    // file name included.
    map += R"("n":7,"o":null,"z":["x.safetensors"])";
    ktest::write_file(dir / "model.safetensors.index.json", R"({"metadata":{},"weight_map":{)" + map + "}}");
    write_empty_shard(dir / "model.safetensors");

    // Neither indexed file exists in the folder: the list is made from the names alone, and a
    // shard that is missing shows up only when read_model opens it.
    auto got = shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, joined(dir.path(), {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
}

// An index that parses but names no file still decides: the list is empty and is a success, and
// the model.safetensors beside it is not taken instead.
TEST(ShardPaths, IndexWithoutFileNamesGivesNoShards) {
    for (const char* text : {R"([])", R"({})", R"({"weight_map":[]})", R"({"weight_map":{"a":1,"b":null}})"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        ktest::write_file(dir / "model.safetensors.index.json", text);
        write_empty_shard(dir / "model.safetensors");
        auto got = shard_paths(dir.path());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(got->empty());
    }
}

TEST(ShardPaths, IndexFailures) {
    struct Case {
        std::string index;
        std::string error_prefix;
    };
    // A name is refused when it is absolute, has ".." as a path component or contains a NUL
    // character. It does not matter where the path ends up: "sub/.." is only the folder itself and
    // is refused as well. One such name fails the whole list, as the row with ok.safetensors next
    // to ../up.safetensors shows.
    const std::vector<Case> cases = {
        {R"({"weight_map":)", "битый index.json: "},
        {R"({} trailing)", "битый index.json: "},
        {"{\"weight_map\":{\"a\":\"\xff.safetensors\"}}", "stream did not contain valid UTF-8"},
        {R"({"weight_map":{"a":"ok.safetensors","b":"../up.safetensors"}})",
         "index.json ссылается на файл вне папки модели: ../up.safetensors"},
        {R"({"weight_map":{"a":"/etc/passwd"}})", "index.json ссылается на файл вне папки модели: /etc/passwd"},
        {R"({"weight_map":{"a":"sub/../../x.safetensors"}})",
         "index.json ссылается на файл вне папки модели: sub/../../x.safetensors"},
        {R"({"weight_map":{"a":"sub/.."}})", "index.json ссылается на файл вне папки модели: sub/.."},
        // The name comes from the file: its control characters are printed escaped.
        {R"({"weight_map":{"a":"../x\u0000y\u001b[2J\n.safetensors"}})",
         R"(index.json ссылается на файл вне папки модели: ../x\0y\u{1b}[2J\n.safetensors)"},
        {R"({"weight_map":{"a":"ok\u0000.safetensors"}})",
         R"(index.json ссылается на файл вне папки модели: ok\0.safetensors)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        TempDir dir;
        ktest::write_file(dir / "model.safetensors.index.json", c.index);
        auto got = shard_paths(dir.path());
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
    }
}

// Two dots inside a longer name are not a step up; only a component that is exactly ".." is. The
// result is in byte order, where '.' comes before 's' and 's' before 'x'.
TEST(ShardPaths, IndexNamesInsideTheFolderAreKept) {
    TempDir dir;
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"a":"sub/x.safetensors","b":"..x.safetensors","c":"x..safetensors"}})");
    auto got = shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, joined(dir.path(), {"..x.safetensors", "sub/x.safetensors", "x..safetensors"}));
}

TEST(ShardPaths, SingleFileBeatsFolderScan) {
    TempDir dir;
    write_empty_shard(dir / "a.safetensors");
    write_empty_shard(dir / "model.safetensors");
    // An index that is not a regular file does not count.
    ktest::make_dirs(dir / "model.safetensors.index.json");
    auto got = shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, joined(dir.path(), {"model.safetensors"}));
}

TEST(ShardPaths, FolderScanTakesTheExtensionOnlyInByteOrder) {
    TempDir dir;
    // The extension must be exactly ".safetensors" in lower case with something before it, so
    // ".safetensors" itself is out and ".hidden.safetensors" is in.
    for (const char* name : {"b.safetensors", "a.safetensors", "c.SAFETENSORS", ".safetensors", "d.safetensors.bak",
                             "model-2.safetensors", "model-10.safetensors", "e.safetensors.", "safetensors",
                             "B.safetensors", ".hidden.safetensors"}) {
        ktest::write_file(dir / name, "");
    }
    ktest::make_dirs(dir / "sub.safetensors");  // entries are not checked to be files
    auto got = shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    // Names are compared byte by byte: capital B before small a, and model-10 before model-2
    // because '1' is less than '2'.
    EXPECT_EQ(*got, joined(dir.path(), {".hidden.safetensors", "B.safetensors", "a.safetensors", "b.safetensors",
                                        "model-10.safetensors", "model-2.safetensors", "sub.safetensors"}));
}

TEST(ShardPaths, FolderScanFailures) {
    TempDir dir;
    ktest::write_file(dir / "config.json", "{}");
    ktest::write_file(dir / "x.SAFETENSORS", "");
    auto none = shard_paths(dir.path() + "/");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Не найдено ни одного .safetensors файла в " + dir.path() + "/");

    // A folder that is not there gives the system's error, not the message for a folder without
    // shards.
    auto missing = shard_paths(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error(ENOENT).message);
}

// The row count is the first number of the shape: {50257, 768} gives 50257. The search follows the
// shard list and goes on past a matching name with an empty shape, so the fourth case takes 7 from
// the second shard. With no match the field stays empty and read_model still succeeds.
TEST(EmbeddingRows, FirstMatchingTensorWithAShapeDecides) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<uint64_t>>> first, second;
        std::optional<uint64_t> want;
    };
    const std::vector<Case> cases = {
        {"wte", {{"transformer.h.0.attn.weight", {768, 768}}, {"transformer.wte.weight", {50257, 768}}}, {}, 50257},
        {"no match", {{"model.embed_tokens.bias", {10}}, {"lm_head.weight", {10, 4}}}, {}, std::nullopt},
        {"second shard", {{"a.weight", {1}}}, {{"model.embed_tokens.weight", {151936, 1024}}}, 151936},
        {"empty shape skipped", {{"x.tok_embeddings.weight", {}}}, {{"word_embeddings.weight", {7, 2}}}, 7},
        {"listing order", {{"a.word_embeddings.weight", {5, 2}}, {"b.embed_tokens.weight", {9, 2}}}, {}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_config(dir);
        ktest::write_listing_shard(dir / "a.safetensors", c.first);
        ktest::write_listing_shard(dir / "b.safetensors", c.second);
        auto got = read_model(LocalFolder(dir.path()), ktest::quiet());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->embedding_rows, c.want);
    }
}

// A shard that cannot be read is fatal only while no embedding has been found. After that,
// read_model succeeds, keeps the error as the last entry and does not go on to c.safetensors.
TEST(ReadModel, AShardFaultAfterTheEmbeddingIsTheLastShardEntry) {
    TempDir dir;
    write_config(dir);
    ktest::write_listing_shard(dir / "a.safetensors", {{"model.embed_tokens.weight", {32, 4}}});
    ktest::write_file(dir / "b.safetensors", "broken");
    ktest::write_listing_shard(dir / "c.safetensors", {{"c", {1}}});
    // "broken" is 6 bytes long, less than the 8 that the header's length field takes up, which
    // gives this wording.
    const std::string broken_message =
        "safetensors: повреждённый файл " + (dir / "b.safetensors") + ": файл короче 8 байт";
    auto found = read_model(LocalFolder(dir.path()), ktest::quiet());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->embedding_rows, 32u);
    ASSERT_EQ(found->shards.size(), 2u);  // nothing after the broken one, which is there with its error
    ASSERT_TRUE(found->shards[0]);
    ASSERT_FALSE(found->shards[1]);
    EXPECT_EQ(found->shards[1].error().message, broken_message);

    // Without a.safetensors the broken file comes first, so the same error now fails the whole
    // call.
    std::filesystem::remove(dir / "a.safetensors");
    auto broken = read_model(LocalFolder(dir.path()), ktest::quiet());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, broken_message);
}

TEST(ReadModel, DescriptionAndTokenizerFiles) {
    TempDir dir;
    ktest::write_file(dir / "config.json", R"({"architectures":["Lfm2ForCausalLM"],"num_hidden_layers":3})");
    ktest::write_file(dir / "tokenizer.json", "{}");
    ktest::write_file(dir / "special_tokens_map.json", "caf\xe9");  // not UTF-8: unreadable
    ktest::write_listing_shard(dir / "model.safetensors", {{"x", {1}}});
    auto m = read_model(LocalFolder(dir.path() + "/"), ktest::quiet());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->folder, dir.path() + "/");
    EXPECT_EQ(m->arch.name, "LFM2");
    EXPECT_NE(m->arch.handler, nullptr);
    EXPECT_EQ(m->layer_count, 3u);
    ASSERT_EQ(m->shards.size(), 1u);
    ASSERT_TRUE(m->shards[0]);
    EXPECT_EQ(m->shards[0]->location.path, dir / "model.safetensors");
    EXPECT_EQ(m->shards[0]->header.entries().size(), 1u);
    EXPECT_EQ(m->tokenizer.tokenizer, "{}");
    EXPECT_FALSE(m->tokenizer.tokenizer_config);
    // The unreadable map is left empty just like the absent files, and does not fail the read.
    EXPECT_FALSE(m->tokenizer.special_tokens_map);
    EXPECT_FALSE(m->tokenizer.generation_config);
    EXPECT_FALSE(m->tokenizer.chat_template);

    // The two files the engine profile reads besides.
    ktest::write_file(dir / "generation_config.json", R"({"eos_token_id": 2})");
    ktest::write_file(dir / "chat_template.jinja", "{{ bos_token }}\n");
    const TokenizerFiles files = read_tokenizer_files(LocalFolder(dir.path()));
    EXPECT_EQ(files.generation_config, R"({"eos_token_id": 2})");
    EXPECT_EQ(files.chat_template, "{{ bos_token }}\n");

    // A shard missing before any embedding: the system's error.
    ktest::write_file(dir / "model.safetensors.index.json", R"({"weight_map":{"a":"gone.safetensors"}})");
    // The index now takes the place of model.safetensors, which is still in the folder, and names
    // a file that is not.
    auto missing = read_model(LocalFolder(dir.path()), ktest::quiet());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error(ENOENT).message);
}

TEST(LoadConfig, FailuresAndSymlink) {
    ktest::TempDir dir;
    const std::string missing = dir / "missing";
    ktest::make_dirs(missing);
    const std::string folder_named = dir / "folder";
    ktest::make_dirs(folder_named + "/config.json");
    const std::string dangling = dir / "dangling";
    ktest::make_dirs(dangling);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dangling + "/config.json").c_str()), 0);
    const std::string broken = dir / "broken";
    ktest::make_dirs(broken);
    ktest::write_file(broken + "/config.json", "{\"a\": 1,}");
    const std::string latin1 = dir / "latin1";
    ktest::make_dirs(latin1);
    ktest::write_file(latin1 + "/config.json", "{\"name\": \"caf\xe9\"}");

    struct Case {
        std::string folder;  // passed exactly like this
        std::string error;
        bool exact;  // otherwise a prefix (the reader's own wording follows)
    };
    // No file, a directory and a link to nowhere all give the same message, with the folder
    // spelled as it was passed. Broken JSON and bytes that are not UTF-8 have errors of their own.
    const Case cases[] = {
        {missing + "/", "Не найден config.json в " + missing + "/", true},
        {folder_named, "Не найден config.json в " + folder_named, true},
        {dangling, "Не найден config.json в " + dangling, true},
        {broken, "config.json: битый JSON: ", false},
        {latin1, "stream did not contain valid UTF-8", true},
    };
    for (const auto& c : cases) {
        auto cfg = load_config(LocalFolder(c.folder));
        ASSERT_FALSE(cfg) << c.folder;
        if (c.exact) {
            EXPECT_EQ(cfg.error().message, c.error);
        } else {
            EXPECT_TRUE(cfg.error().message.starts_with(c.error)) << cfg.error().message;
        }
    }

    // A config.json that is a symbolic link to a regular file is read.
    const std::string linked = dir / "linked";
    ktest::make_dirs(linked);
    ktest::write_file(dir / "real.json", R"({"architectures": ["Qwen3ForCausalLM"], "hidden_size": 64})");
    ASSERT_EQ(symlink((dir / "real.json").c_str(), (linked + "/config.json").c_str()), 0);
    auto cfg = load_config(LocalFolder(linked));
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->architecture().value(), "Qwen3ForCausalLM");
    EXPECT_EQ(cfg->hidden_size().value(), 64u);
}


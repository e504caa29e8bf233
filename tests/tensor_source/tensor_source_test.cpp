/*
 * Exercises TensorSource on temporary model folders, from choosing the shards to reading their
 * headers. The shard_paths tests fix the order of choice: an index file first, then
 * model.safetensors, then a scan of the folder. embedding_rows and tensor_groups are tested on
 * shards found that way, with helpers that write tiny shards whose headers matter and whose data
 * does not. Error texts are compared literally, in full or by prefix, so rewording a message
 * breaks a test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "tensor_source/tensor_source.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// A shard holding 4-byte F32 tensors with the given names and shapes, laid
// out in the given order.
void write_shard(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint64_t>>>& tensors) {
    std::vector<ktest::StTensor> ts;
    // Each tensor gets the same four bytes whatever its shape, so a {50257, 768} table costs
    // nothing to write. Shape and data size need not agree, so tests built on these shards can
    // only look at header fields.
    for (const auto& [name, shape] : tensors) ts.push_back({name, "F32", shape, {0, 0, 128, 63}});
    ktest::write_safetensors(path, ts);
}

void write_empty_shard(const std::string& path) { ktest::write_safetensors_raw(path, "{}", {}); }

std::vector<std::string> joined(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(dir + "/" + n);
    return out;
}

std::vector<std::string> names_of(const TensorGroup& g) {
    std::vector<std::string> out;
    for (const auto& e : g.tensors) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(ShardPaths, IndexFileWinsAndListsEachFileOnceInByteOrder) {
    TempDir dir;
    std::string map;
    for (int i = 0; i < 300; ++i) {
        map += "\"t" + std::to_string(i) + "\":\"model-0000" + (i % 2 ? "2" : "1") + "-of-00002.safetensors\",";
    }
    // Closes the list that the loop left with a trailing comma. None of the three values is a
    // string, so none adds a shard, not even the array that holds a file name.
    map += R"("n":7,"o":null,"z":["x.safetensors"])";
    ktest::write_file(dir / "model.safetensors.index.json", R"({"metadata":{},"weight_map":{)" + map + "}}");
    write_empty_shard(dir / "model.safetensors");

    // Neither indexed shard exists on disk, so the paths come from the index text alone, and 300
    // entries shrink to two.
    auto got = TensorSource::shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, joined(dir.path(), {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
}

TEST(ShardPaths, IndexWithoutFileNamesGivesNoShards) {
    for (const char* text : {R"([])", R"({})", R"({"weight_map":[]})", R"({"weight_map":{"a":1,"b":null}})"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        ktest::write_file(dir / "model.safetensors.index.json", text);
        // A single-file shard is present, yet the result is empty: once the index parses, nothing
        // falls back to other shards.
        write_empty_shard(dir / "model.safetensors");
        auto got = TensorSource::shard_paths(dir.path());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(got->empty());
    }
}

TEST(ShardPaths, IndexFailures) {
    struct Case {
        std::string index;
        std::string error_prefix;
    };
    // One bad name rejects the whole index even after a good one, as the "ok.safetensors" row
    // shows. "sub/.." is refused too, although it resolves to the folder itself. The invalid UTF-8
    // row is an ordinary literal, since a raw one would keep \xff as four characters.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        TempDir dir;
        ktest::write_file(dir / "model.safetensors.index.json", c.index);
        auto got = TensorSource::shard_paths(dir.path());
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
    }
}

TEST(ShardPaths, IndexNamesInsideTheFolderAreKept) {
    TempDir dir;
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"a":"sub/x.safetensors","b":"..x.safetensors","c":"x..safetensors"}})");
    auto got = TensorSource::shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    // Two dots count as a way out only as a whole path component, so "..x.safetensors" and
    // "x..safetensors" are plain names.
    EXPECT_EQ(*got, joined(dir.path(), {"..x.safetensors", "sub/x.safetensors", "x..safetensors"}));
}

TEST(ShardPaths, SingleFileBeatsFolderScan) {
    TempDir dir;
    write_empty_shard(dir / "a.safetensors");
    write_empty_shard(dir / "model.safetensors");
    // An index that is not a regular file does not count.
    ktest::make_dirs(dir / "model.safetensors.index.json");
    auto got = TensorSource::shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, joined(dir.path(), {"model.safetensors"}));
}

TEST(ShardPaths, FolderScanTakesTheExtensionOnlyInByteOrder) {
    TempDir dir;
    for (const char* name : {"b.safetensors", "a.safetensors", "c.SAFETENSORS", ".safetensors", "d.safetensors.bak",
                             "model-2.safetensors", "model-10.safetensors", "e.safetensors.", "safetensors",
                             "B.safetensors", ".hidden.safetensors"}) {
        ktest::write_file(dir / name, "");
    }
    ktest::make_dirs(dir / "sub.safetensors");  // entries are not checked to be files
    auto got = TensorSource::shard_paths(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    // A name needs something before the extension, so ".safetensors" is left out but
    // ".hidden.safetensors" stays. Byte order puts "." before capitals and capitals before small
    // letters, and compares digits as characters, so "model-10" comes before "model-2".
    EXPECT_EQ(*got, joined(dir.path(), {".hidden.safetensors", "B.safetensors", "a.safetensors", "b.safetensors",
                                        "model-10.safetensors", "model-2.safetensors", "sub.safetensors"}));
}

TEST(ShardPaths, FolderScanFailures) {
    TempDir dir;
    ktest::write_file(dir / "config.json", "{}");
    ktest::write_file(dir / "x.SAFETENSORS", "");
    // The trailing slash must reappear in the message, which quotes the folder as the caller
    // spelled it.
    auto none = TensorSource::shard_paths(dir.path() + "/");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Не найдено ни одного .safetensors файла в " + dir.path() + "/");

    auto missing = TensorSource::shard_paths(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error(ENOENT).message);
}

TEST(EmbeddingRows, FirstMatchingTensorWithAShapeDecides) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<uint64_t>>> first, second;
        // The first dimension of the chosen tensor; nothing, without an error, when no tensor
        // qualifies.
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
        // With no index and no model.safetensors the folder scan applies, so a.safetensors is
        // looked at before b.safetensors.
        write_shard(dir / "a.safetensors", c.first);
        write_shard(dir / "b.safetensors", c.second);
        auto got = TensorSource::embedding_rows(dir.path());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(EmbeddingRows, StopsAtTheShardThatHasIt) {
    TempDir dir;
    write_shard(dir / "a.safetensors", {{"model.embed_tokens.weight", {32, 4}}});
    ktest::write_file(dir / "b.safetensors", "broken");
    auto found = TensorSource::embedding_rows(dir.path());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, 32u);

    // Removing the first shard shows that the second really is unreadable: "broken" has 6 bytes,
    // fewer than the 8-byte length that opens a safetensors file. The success above thus means the
    // search ended before parsing it.
    std::filesystem::remove(dir / "a.safetensors");
    auto broken = TensorSource::embedding_rows(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "safetensors: повреждённый файл " + (dir / "b.safetensors") +
                                          ": файл короче 8 байт");
}

TEST(TensorGroups, OrderedByPathComponentsWithEntries) {
    TempDir dir;
    ktest::make_dirs(dir / "a");
    // Byte order puts "a.safetensors" before "a/x.safetensors"; component order the reverse.
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"1":"b.safetensors","2":"a.safetensors","3":"a/x.safetensors",)"
                      R"("4":"empty.safetensors"}})");
    write_shard(dir / "b.safetensors", {{"z", {1}}, {"y", {1}}, {"shared", {1}}});
    write_shard(dir / "a.safetensors", {{"shared", {1}}});
    write_shard(dir / "a/x.safetensors", {{"m", {2, 2}}});
    write_empty_shard(dir / "empty.safetensors");

    auto got = TensorSource::tensor_groups(dir.path());
    ASSERT_TRUE(got) << got.error().message;
    // 1 + 1 + 3 tensors: "shared" counts in both shards that hold it, and the empty shard adds
    // neither tensors nor a group. The index keys "1" to "4" appear nowhere in the groups, since
    // names come from the shard headers.
    EXPECT_EQ(got->total, 5u);
    ASSERT_EQ(got->groups.size(), 3u);
    EXPECT_EQ(got->groups[0].shard_path, dir / "a/x.safetensors");
    EXPECT_EQ(got->groups[1].shard_path, dir / "a.safetensors");
    EXPECT_EQ(got->groups[2].shard_path, dir / "b.safetensors");
    EXPECT_EQ(names_of(got->groups[0]), (std::vector<std::string>{"m"}));
    EXPECT_EQ(names_of(got->groups[1]), (std::vector<std::string>{"shared"}));
    // Tensors keep the order of the shard; sorting would give "shared", "y", "z".
    EXPECT_EQ(names_of(got->groups[2]), (std::vector<std::string>{"z", "y", "shared"}));
    const TensorEntry& m = got->groups[0].tensors[0];
    EXPECT_EQ(m.dtype, "F32");
    EXPECT_EQ(m.shape, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(m.data_offsets, std::make_pair(uint64_t{0}, uint64_t{4}));
}

TEST(TensorGroups, MissingShardFailsWithTheSystemError) {
    TempDir dir;
    ktest::write_file(dir / "model.safetensors.index.json", R"({"weight_map":{"a":"gone.safetensors"}})");
    auto got = TensorSource::tensor_groups(dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, os_error(ENOENT).message);
}

// The pure rules of the Hub download: file selection, listing documents,
// sizes and the cache layout.
#include <gtest/gtest.h>

#include "hf_downloader/download.h"
#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/listing.h"
#include "hf_downloader/remote_file.h"
#include "support/test_server.h"
#include "main/reporter.h"

using namespace kelvamoor;

TEST(HubRules, WantedFiles) {
    struct Case {
        std::string name;
        bool wanted;
    } cases[] = {
        {"config.json", true},
        {"Tokenizer.JSON", true},
        {"LICENSE", true},
        {"vocab.txt", true},
        {"merges_extra.bin", true},
        {"tokenizer", true},
        {"spiece.model", true},
        {"model-00001-of-00002.safetensors", true},
        {"onnx/config.json", true},              // sub-folders count by suffix
        {"sub/tokenizer.bin", false},            // ... but a prefix test sees the folder
        {"MODEL.SafeTensors", true},
        {"README.md", false},
        {".gitattributes", false},
        {"pytorch_model.bin", false},
        {"", false},
        {"/etc/config.json", false},
        {"../config.json", false},
        {"a/../../config.json", false},
        {"sub/..", false},
        {"..json", true},                        // not a ".." component
        {"sub/..hidden.json", true},
        {std::string("config.json\0.txt", 16), false},  // a NUL would cut the path short
    };
    for (const auto& c : cases) EXPECT_EQ(is_wanted_file(c.name), c.wanted) << c.name;
}

// The engine profile fetches the chat template newer repositories keep in
// a file of its own; nothing else changes.
TEST(HubRules, ChatTemplateFileWithTheEngineProfile) {
    struct Case {
        const char* name;
        bool exact, engine;
    } cases[] = {
        {"chat_template.jinja", false, true},
        {"Chat_Template.jinja", false, false},  // the tokenizer reads this one name
        {"sub/chat_template.jinja", false, false},
        {"additional_chat_templates/tool_use.jinja", false, false},
        {"../chat_template.jinja", false, false},
        {"generation_config.json", true, true},
        {"tokenizer.model", true, true},
        {"README.md", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_wanted_file(c.name), c.exact) << c.name;
        EXPECT_EQ(is_wanted_file(c.name, Profile::Exact), c.exact) << c.name;
        EXPECT_EQ(is_wanted_file(c.name, Profile::Engine), c.engine) << c.name;
    }
    const std::string body = R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"chat_template.jinja"},
                                             {"rfilename":"tokenizer.json"}]})";
    EXPECT_EQ(select_listed_files(body, "org/model").value(), (std::vector<std::string>{"config.json", "tokenizer.json"}));
    EXPECT_EQ(select_listed_files(body, "org/model", Profile::Engine).value(),
              (std::vector<std::string>{"config.json", "chat_template.jinja", "tokenizer.json"}));
}

TEST(HubRules, ListingDocuments) {
    const std::string none = "Не нашёл нужных файлов в репозитории org/model";
    struct Case {
        const char* body;
        std::vector<std::string> names;  // empty: the error below
        std::string error;
    } cases[] = {
        {R"({"siblings":[{"rfilename":"README.md"},{"rfilename":"config.json"},{"rfilename":5},{},"x",
            {"rfilename":"sub/Model.safetensors","size":3},{"rfilename":"../x.json"}], "id":"org/model"} )",
         {"config.json", "sub/Model.safetensors"}, ""},
        {R"({"siblings":[]})", {}, none},
        {R"({"siblings":[{"rfilename":"README.md"}]})", {}, none},
        {R"({"siblings":{"rfilename":"config.json"}})", {}, none},
        {R"({"modelId":"org/model"})", {}, none},
        {R"([{"rfilename":"config.json"}])", {}, none},
        {R"({"siblings":[{"rfilename":"config.json"}]} x)", {}, "Failed to read JSON: "},
        {"<html>", {}, "Failed to read JSON: "},
    };
    for (const auto& c : cases) {
        auto r = select_listed_files(c.body, "org/model");
        if (!c.names.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << error_text(r.error());
            EXPECT_EQ(*r, c.names);
        } else {
            ASSERT_FALSE(r) << c.body;
            if (c.error == none) EXPECT_EQ(error_text(r.error()), none);
            else EXPECT_TRUE(error_text(r.error()).starts_with(c.error)) << error_text(r.error());
        }
    }
}

TEST(HubRules, AnnouncedSize) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<uint64_t> size;
    } cases[] = {
        {"3145728", 3145728}, {"+12", 12}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt},
        {"18446744073709551616", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_announced_size(c.header), c.size) << c.header.value_or("(none)");
}

TEST(HubRules, CacheLayout) {
    EXPECT_EQ(cache_root(std::nullopt, "/home/u"), "/home/u/.cache/kelvamoor/hf");
    EXPECT_EQ(cache_root(std::nullopt, "/home/u/"), "/home/u/.cache/kelvamoor/hf");
    EXPECT_EQ(cache_root(std::nullopt, nullptr), "./.cache/kelvamoor/hf");
    EXPECT_EQ(cache_root(std::string("/tmp/c"), "/home/u"), "/tmp/c");
    EXPECT_EQ(cache_root(std::string(""), "/home/u"), "");

    EXPECT_EQ(repo_folder_name("org/model").value(), "org--model");
    EXPECT_EQ(repo_folder_name("a/b/c").value(), "a--b--c");
    EXPECT_EQ(repo_folder_name("/").value(), "--");
    EXPECT_EQ(repo_folder_name("...").value(), "...");
    for (const char* bad : {"", ".", ".."}) {
        auto r = repo_folder_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(error_text(r.error()), "Недопустимый id репозитория: \"" + std::string(bad) + "\"");
    }
    EXPECT_EQ(file_url("http://h", "org/m", "sub/x.json"), "http://h/org/m/resolve/main/sub/x.json");
}

// Whole runs of the program with --hf against a Hub served from 127.0.0.1.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "hf_downloader/test_server.h"
#include "support/test_util.h"

namespace {

using ktest::HttpReply;
using ktest::HttpRequest;

// Routes fixed before the server starts; unknown targets get 404.
std::unique_ptr<ktest::TestServer> serve(std::map<std::string, HttpReply> routes) {
    return std::make_unique<ktest::TestServer>([routes = std::move(routes)](const HttpRequest& r) {
        auto it = routes.find(r.target);
        return it == routes.end() ? HttpReply{.status = 404, .body = "Entry not found"} : it->second;
    });
}

std::vector<std::string> environment(const ktest::TestServer& server) {
    return {"HF_ENDPOINT=" + server.url(), "HF_TOKEN", "SSL_CERT_FILE", "CURL_CA_BUNDLE"};
}

TEST(HubRun, DownloadsIntoDefaultCacheConvertsAndReusesTheCache) {
    ktest::TempDir tmp;
    std::string weights;
    {
        ktest::write_safetensors(tmp / "w.safetensors",
                                 {{"model.embed_tokens.weight", "F32", {8, 32}, ktest::f32_bytes(std::vector<float>(256, 0.5f))},
                                  {"model.norm.weight", "F32", {32}, ktest::f32_bytes(std::vector<float>(32, 1.0f))}});
        weights = ktest::read_file(tmp / "w.safetensors");
    }
    nlohmann::json config = {{"architectures", {"Qwen3ForCausalLM"}},
                             {"num_hidden_layers", 1},
                             {"hidden_size", 32},
                             {"num_attention_heads", 2},
                             {"vocab_size", 8}};
    nlohmann::json listing = {{"siblings", {{{"rfilename", "config.json"}}, {{"rfilename", "README.md"}},
                                            {{"rfilename", "model.safetensors"}}}}};
    auto server = serve({{"/api/models/org/tiny", {.body = listing.dump()}},
                         {"/org/tiny/resolve/main/config.json", {.body = config.dump()}},
                         {"/org/tiny/resolve/main/model.safetensors", {.body = weights}}});
    auto env = environment(*server);
    env.push_back("HOME");  // no home: the cache goes below the working folder

    auto first = ktest::run_kelvamoor({"--hf", "org/tiny", "out.gguf"}, env, tmp.path());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("[kelvamoor] Скачивание org/tiny с Hugging Face...\n"
                                      "[kelvamoor] Скачивание config.json...\n"))
        << first.out;
    const std::string repo = tmp / ".cache/kelvamoor/hf/org--tiny";
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), weights);
    EXPECT_TRUE(ktest::path_exists(tmp / "out.gguf"));

    auto second = ktest::run_kelvamoor({"--hf", "org/tiny", "again.gguf"}, env, tmp.path());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(second.out.starts_with("[kelvamoor] Скачивание org/tiny с Hugging Face...\n"
                                       "[kelvamoor] Уже скачано: config.json\n"
                                       "[kelvamoor] Уже скачано: model.safetensors\n"))
        << second.out;
    EXPECT_TRUE(ktest::path_exists(tmp / "again.gguf"));
    EXPECT_EQ(server->targets(),
              (std::vector<std::string>{"/api/models/org/tiny", "/org/tiny/resolve/main/config.json",
                                        "/org/tiny/resolve/main/model.safetensors", "/api/models/org/tiny"}));
}

TEST(HubRun, FailuresEndTheRunWithTheirMessage) {
    auto server = serve({});
    struct Case {
        std::string id;
        std::string error;
        bool asks_hub;
    } cases[] = {
        {"org/missing", server->url() + "/api/models/org/missing: status code 404", true},
        {"..", "Недопустимый id репозитория: \"..\"", false},
        {"", "Недопустимый id репозитория: \"\"", false},
    };
    for (const auto& c : cases) {
        ktest::TempDir tmp;
        size_t before = server->requests().size();
        auto r = ktest::run_kelvamoor({"--hf", c.id, "out.gguf", "--cache-dir", tmp / "c"}, environment(*server),
                                      tmp.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "[kelvamoor] Скачивание " + c.id + " с Hugging Face...\n");
        EXPECT_EQ(r.err, "[kelvamoor] Ошибка: " + c.error + "\n");
        EXPECT_EQ(server->requests().size(), before + (c.asks_hub ? 1 : 0)) << c.id;
        EXPECT_FALSE(ktest::path_exists(tmp / "c"));
        EXPECT_FALSE(ktest::path_exists(tmp / "out.gguf"));
    }
}

}  // namespace

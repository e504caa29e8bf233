// Whole runs of the program with --hf against a Hub served from 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_server.h"
#include "support/test_util.h"

#include <fcntl.h>
#include <memory>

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
    // The files' first requests go out at once, in no order.
    auto targets = server->targets();
    ASSERT_EQ(targets.size(), 4u);
    std::sort(targets.begin() + 1, targets.begin() + 3);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/models/org/tiny", "/org/tiny/resolve/main/config.json",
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

// Starts the program with the given extra environment, its output to
// /dev/null; the caller waits for it.
pid_t spawn_kelvamoor(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                      const std::string& cwd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extra_env) env.push_back(kv);
    std::vector<std::string> argv{KELVAMOOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(HubRun, KilledMidFileContinuesWhereItStopped) {
    // A file above the size that is fetched over several connections,
    // paced so that the kill comes about half way.
    constexpr uint64_t kSize = (uint64_t{72} << 20) + 4321;
    auto data = std::make_shared<std::string>(kSize, '\0');
    for (size_t i = 0; i < data->size(); i += 4096) (*data)[i] = static_cast<char>(i >> 12);
    const std::string path = "/org/big/resolve/main/model.safetensors";
    std::atomic<bool> paced{true};
    ktest::TestServer server([&](const HttpRequest& r) {
        if (r.target == "/api/models/org/big") {
            return HttpReply{.body = R"({"siblings":[{"rfilename":"model.safetensors"}]})"};
        }
        if (r.target != path) return HttpReply{.status = 404};
        return HttpReply{.shared_body = data, .rate = paced ? uint64_t{3} << 20 : 0};
    });
    ktest::TempDir tmp;
    const std::vector<std::string> args{"--hf", "org/big", "out.gguf", "--cache-dir", tmp / "c"};
    const std::vector<std::string> env{"HF_ENDPOINT=" + server.url(), "KELVAMOOR_HF_CONNECTIONS=8"};
    const pid_t pid = spawn_kelvamoor(args, env, tmp.path());
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.served(path) < kSize / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    server.wait_idle();
    const uint64_t first = server.served(path);
    ASSERT_LT(first, kSize) << "the program finished before it was killed";

    paced = false;
    auto second = ktest::run_kelvamoor(args, env, tmp.path());
    const std::string resumed = "[kelvamoor] Продолжаю model.safetensors с ";
    ASSERT_NE(second.out.find(resumed), std::string::npos) << second.out << second.err;
    const uint64_t kept_mb = std::stoull(second.out.substr(second.out.find(resumed) + resumed.size()));
    EXPECT_GE(kept_mb, 8u) << second.out;
    const std::string repo = tmp / "c/org--big";
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), *data);
    EXPECT_FALSE(ktest::path_exists(repo + "/.model.safetensors.kelvamoor-partial"));
    // Only what came after the last record of the killed run is fetched twice.
    server.wait_idle();
    EXPECT_LT(server.served(path), kSize + (uint64_t{24} << 20)) << "first run " << first;
}

}  // namespace

// download_repo against a Hub served from 127.0.0.1 by the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/test_server.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::HttpReply;
using ktest::HttpRequest;

namespace {

constexpr uint64_t kMiB = 1 << 20;
const std::string kFiles = "/org/model/resolve/main/";

std::string listing_json(const std::vector<std::string>& names) {
    nlohmann::json doc = {{"id", "org/model"}, {"siblings", nlohmann::json::array()}};
    for (const auto& n : names) doc["siblings"].push_back({{"rfilename", n}});
    return doc.dump();
}

// Every file below `dir`, relative to it, in sorted order.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class HubDownload : public ::testing::Test {
protected:
    void SetUp() override {
        set_env("HF_TOKEN", std::nullopt);
        set_env("SSL_CERT_FILE", std::nullopt);
        set_env("CURL_CA_BUNDLE", std::nullopt);
        set_env("HOME", tmp / "home");
        // Retries wait milliseconds here, not seconds.
        set_env("KELVAMOOR_HF_BACKOFF_MS", "5");
        for (const char* knob : {"KELVAMOOR_HF_CONNECTIONS", "KELVAMOOR_HF_STALL_S", "KELVAMOOR_HF_PARALLEL_MIN",
                                 "HF_HUB_OFFLINE"}) {
            set_env(knob, std::nullopt);
        }
        cache = tmp / "cache";
        repo = cache + "/org--model";
    }
    void TearDown() override {
        server.reset();
        while (!env.empty()) env.pop_back();  // restore in reverse
    }

    void set_env(const std::string& name, const std::optional<std::string>& value) {
        env.push_back(std::make_unique<ktest::ScopedEnv>(name, value));
    }
    void start(std::optional<ktest::TestServer::Tls> tls = std::nullopt) {
        server = std::make_unique<ktest::TestServer>(
            [this](const HttpRequest& r) {
                if (handler) {
                    if (auto reply = handler(r)) return *reply;
                }
                auto it = routes.find(r.target);
                if (it == routes.end()) it = routes.find(r.target.substr(0, r.target.find('?')));
                return it == routes.end() ? HttpReply{.status = 404, .body = "Entry not found"} : it->second;
            },
            tls);
        set_env("HF_ENDPOINT", server->url());
    }
    void serve_listing(const std::vector<std::string>& names) {
        routes["/api/models/org/model"] = HttpReply{.headers = {{"Content-Type", "application/json"}}, .body = listing_json(names)};
    }
    void serve_file(const std::string& name, const std::string& body) { routes[kFiles + name] = HttpReply{.body = body}; }

    struct Outcome {
        Result<std::string> result;
        std::string out;
    };
    Outcome download(const std::optional<std::string>& cache_dir) {
        testing::internal::CaptureStdout();
        auto r = download_repo("org/model", cache_dir);
        return {r, testing::internal::GetCapturedStdout()};
    }

    ktest::TempDir tmp;
    std::string cache, repo;
    std::map<std::string, HttpReply> routes;  // by target, else by path
    // Asked first, from the server's connection threads; nothing: the routes.
    std::function<std::optional<HttpReply>(const HttpRequest&)> handler;
    std::unique_ptr<ktest::TestServer> server;
    std::vector<std::unique_ptr<ktest::ScopedEnv>> env;
};

TEST_F(HubDownload, FetchesWantedFilesInListingOrderUnderHome) {
    start();
    serve_listing({"config.json", "README.md", "sub/model.safetensors", "Tokenizer.JSON", ".gitattributes"});
    serve_file("config.json", R"({"a":1})");
    serve_file("sub/model.safetensors", "weights");
    serve_file("Tokenizer.JSON", "tok");

    auto o = download(std::nullopt);
    const std::string home_repo = tmp / "home/.cache/kelvamoor/hf/org--model";
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(*o.result, home_repo);
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/models/org/model", kFiles + "config.json",
                                                           kFiles + "sub/model.safetensors", kFiles + "Tokenizer.JSON"}));
    for (const auto& r : server->requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "kelvamoor/0.3") << r.target;
        EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;
    }
    EXPECT_EQ(o.out,
              "[kelvamoor] Скачивание config.json...\n"
              "\r[kelvamoor]   config.json: 100% (0MB/0MB)\n"
              "[kelvamoor] Скачивание sub/model.safetensors...\n"
              "\r[kelvamoor]   sub/model.safetensors: 100% (0MB/0MB)\n"
              "[kelvamoor] Скачивание Tokenizer.JSON...\n"
              "\r[kelvamoor]   Tokenizer.JSON: 100% (0MB/0MB)\n");
    EXPECT_EQ(tree(home_repo), (std::vector<std::string>{"Tokenizer.JSON", "config.json", "sub/model.safetensors"}));
    EXPECT_EQ(ktest::read_file(home_repo + "/sub/model.safetensors"), "weights");
    EXPECT_EQ(ktest::read_file(home_repo + "/config.json"), R"({"a":1})");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat((home_repo + "/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(HubDownload, TokenGoesToEveryRequestAsBearer) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", "Bearer "},
        {"hf_s3cret", "Bearer hf_s3cret"},
        {"\xff", std::nullopt},  // not UTF-8: no token
    };
    start();
    serve_listing({"config.json"});
    serve_file("config.json", "{}");
    for (const auto& c : cases) {
        ktest::ScopedEnv token("HF_TOKEN", c.token);
        ktest::TempDir dir;
        size_t before = server->requests().size();
        auto o = download(dir.path());
        ASSERT_TRUE(o.result) << o.result.error().message;
        auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), before + 2);
        for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("Authorization"), c.header);
    }
}

TEST_F(HubDownload, SkipsNonEmptyFilesAndRefetchesEmptyOnes) {
    start();
    serve_listing({"config.json", "model.safetensors"});
    serve_file("config.json", "new config");
    serve_file("model.safetensors", "new weights");
    ktest::make_dirs(repo);
    ktest::write_file(repo + "/config.json", "old");
    ktest::write_file(repo + "/model.safetensors", "");

    auto o = download(cache);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(*o.result, repo);
    EXPECT_EQ(o.out,
              "[kelvamoor] Уже скачано: config.json\n"
              "[kelvamoor] Скачивание model.safetensors...\n"
              "\r[kelvamoor]   model.safetensors: 100% (0MB/0MB)\n");
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/models/org/model", kFiles + "model.safetensors"}));
    EXPECT_EQ(ktest::read_file(repo + "/config.json"), "old");
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), "new weights");
}

TEST_F(HubDownload, ProgressFollowsAnnouncedLength) {
    std::string big(3 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    start();
    serve_listing({"big.safetensors", "nolen.json", "empty.json"});
    routes[kFiles + "big.safetensors"] = HttpReply{.body = big, .piece = kMiB / 2, .pause_ms = 20};
    routes[kFiles + "nolen.json"] = HttpReply{.body = "no length", .send_length = false};
    serve_file("empty.json", "");

    auto o = download(cache);
    ASSERT_TRUE(o.result) << o.result.error().message;
    const std::string head = "[kelvamoor] Скачивание big.safetensors...\n";
    const std::string tail = "\n[kelvamoor] Скачивание nolen.json...\n[kelvamoor] Скачивание empty.json...\n\n";
    ASSERT_TRUE(o.out.starts_with(head)) << o.out;
    ASSERT_TRUE(o.out.ends_with(tail)) << o.out;

    // Every line must be the state after some byte count r: whole MiB of r
    // and floor(r * 100 / size) agree, and r never goes back.
    const std::string lines = o.out.substr(head.size(), o.out.size() - head.size() - tail.size());
    ASSERT_TRUE(lines.starts_with("\r")) << lines;
    const std::string prefix = "[kelvamoor]   big.safetensors: ";
    const uint64_t size = big.size();
    uint64_t low_before = 0, count = 0;
    std::string last;
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t end = lines.find('\r', pos + 1);
        const std::string line = lines.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? lines.size() : end;
        unsigned long long pct = 0, mb = 0;
        int used = 0;
        ASSERT_TRUE(line.starts_with("\r" + prefix)) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + 1 + prefix.size(), "%llu%% (%lluMB/3MB)%n", &pct, &mb, &used), 2) << line;
        ASSERT_EQ(static_cast<size_t>(used), line.size() - 1 - prefix.size()) << line;
        uint64_t low = std::max<uint64_t>(mb * kMiB, (pct * size + 99) / 100);
        uint64_t high = std::min<uint64_t>((mb + 1) * kMiB, ((pct + 1) * size + 99) / 100);  // exclusive
        EXPECT_LT(low, high) << line;
        EXPECT_GE(high, low_before + 1) << "progress went back at " << line;
        low_before = std::max(low_before, low);
        last = line;
        ++count;
    }
    EXPECT_GT(count, 1u);
    EXPECT_EQ(last, "\r[kelvamoor]   big.safetensors: 100% (3MB/3MB)");

    EXPECT_EQ(ktest::read_file(repo + "/big.safetensors"), big);
    EXPECT_EQ(ktest::read_file(repo + "/nolen.json"), "no length");
    EXPECT_TRUE(ktest::path_exists(repo + "/empty.json"));
    EXPECT_EQ(ktest::read_file(repo + "/empty.json"), "");
}

TEST_F(HubDownload, ErrorStatusesFailWithoutLeavingFiles) {
    set_env("HF_TOKEN", "hf_s3cret");
    start();
    struct Case {
        bool listing_fails;
        int status;
    } cases[] = {{true, 401}, {true, 404}, {false, 401}, {false, 404}};
    for (const auto& c : cases) {
        ktest::TempDir dir;
        routes.clear();
        std::string url;
        if (c.listing_fails) {
            routes["/api/models/org/model"] = HttpReply{.status = c.status, .body = R"({"error":"Repository not found"})"};
            url = server->url() + "/api/models/org/model";
        } else {
            serve_listing({"config.json"});
            routes[kFiles + "config.json"] = HttpReply{.status = c.status, .body = "Access denied"};
            url = server->url() + kFiles + "config.json";
        }
        auto o = download(dir / "c");
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.result.error().message, url + ": status code " + std::to_string(c.status));
        if (c.listing_fails) {
            EXPECT_FALSE(ktest::path_exists(dir / "c"));  // nothing is created before the listing
        } else {
            EXPECT_EQ(tree(dir / "c"), std::vector<std::string>{});
            EXPECT_EQ(o.out, "[kelvamoor] Скачивание config.json...\n");
        }
    }
}

TEST_F(HubDownload, RedirectsAreFollowedWithoutTheToken) {
    set_env("HF_TOKEN", "hf_s3cret");
    start();
    serve_listing({"config.json"});
    // Hop k points to /r/{k}: a bare path, then a full URL, by turns; the
    // last hop is relative to the folder of its URL.
    auto chain = [&](int hops, HttpReply end) {
        routes.erase(kFiles + "config.json");
        for (int k = 0; k < hops; ++k) {
            std::string from = k == 0 ? kFiles + "config.json" : "/r/" + std::to_string(k);
            std::string to = k + 1 == hops ? "../blob"
                           : (k % 2 ? server->url() : "") + "/r/" + std::to_string(k + 1);
            routes[from] = HttpReply{.status = k % 2 ? 307 : 302, .headers = {{"Location", to}}, .body = "moved"};
        }
        routes["/blob"] = std::move(end);
    };
    const std::string first = server->url() + kFiles + "config.json";

    struct Case {
        int hops;
        int end_status;
        std::string error;  // empty: success
    } cases[] = {
        {2, 200, ""},
        {5, 200, ""},
        {6, 200, first + ": слишком много перенаправлений (больше 5)"},
        {2, 404, server->url() + "/blob: status code 404 (redirected from " + first + ")"},
    };
    for (const auto& c : cases) {
        ktest::TempDir dir;
        chain(c.hops, HttpReply{.status = c.end_status, .body = "blob body"});
        size_t before = server->requests().size();
        auto o = download(dir.path());
        auto reqs = server->requests();
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_EQ(ktest::read_file(dir / "org--model/config.json"), "blob body");
            ASSERT_EQ(reqs.size(), before + 2 + c.hops);
            EXPECT_EQ(reqs.back().target, "/blob");
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message, c.error);
            EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
        }
        // listing and the first file request carry the token; no hop after them does
        EXPECT_EQ(reqs[before].header("Authorization"), "Bearer hf_s3cret");
        EXPECT_EQ(reqs[before + 1].header("Authorization"), "Bearer hf_s3cret");
        for (size_t i = before + 2; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].header("Authorization"), std::nullopt) << reqs[i].target;
            EXPECT_EQ(reqs[i].header("User-Agent"), "kelvamoor/0.3");
        }
    }

    // A redirect may not lead outside HTTP(S), for instance to a local file.
    ktest::TempDir dir;
    routes[kFiles + "config.json"] = HttpReply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}};
    auto o = download(dir.path());
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("file"), std::string::npos) << o.result.error().message;
    EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
}

TEST_F(HubDownload, BodyCutShortIsRetriedThenKeptForTheNextRun) {
    std::string weights(kMiB, '\0');
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 13 + i / 1000);
    start();
    server->set_ranges(false);  // every retry starts over and ends at the same place
    serve_listing({"config.json", "model.safetensors"});
    serve_file("config.json", "{}");
    routes[kFiles + "model.safetensors"] = HttpReply{.body = weights, .drop_after = 100 * 1024};

    testing::internal::CaptureStderr();
    auto o = download(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("transfer closed"), std::string::npos) << o.result.error().message;
    // six attempts, five warnings
    const auto targets = server->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), kFiles + "model.safetensors"), 6);
    size_t warnings = 0;
    for (size_t at = 0; (at = err.find("[kelvamoor] Предупреждение: model.safetensors: ", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 5u) << err;
    // No file under the name, its bytes kept aside; the progress line stays open.
    EXPECT_EQ(tree(repo), (std::vector<std::string>{".model.safetensors.kelvamoor-partial",
                                                    ".model.safetensors.kelvamoor-partial.ranges", "config.json"}));
    EXPECT_TRUE(o.out.ends_with("(0MB/1MB)")) << o.out;

    // The next run asks only for the rest.
    server->set_ranges(true);
    routes[kFiles + "model.safetensors"] = HttpReply{.body = weights};
    const uint64_t before = server->served(kFiles + "model.safetensors");
    auto again = download(cache);
    ASSERT_TRUE(again.result) << again.result.error().message;
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), weights);
    EXPECT_EQ(server->served(kFiles + "model.safetensors") - before, weights.size() - 100 * 1024);
    EXPECT_EQ(server->requests().back().header("Range"), "bytes=102400-");
    EXPECT_TRUE(again.out.starts_with("[kelvamoor] Уже скачано: config.json\n"
                                      "[kelvamoor] Скачивание model.safetensors...\n"
                                      "[kelvamoor] Продолжаю model.safetensors с 0 MB\n"
                                      "\r[kelvamoor]   model.safetensors: "))
        << again.out;
    EXPECT_TRUE(again.out.ends_with("100% (1MB/1MB)\n")) << again.out;
    EXPECT_EQ(tree(repo), (std::vector<std::string>{"config.json", "model.safetensors"}));
}

TEST_F(HubDownload, GzipRepliesAreDecoded) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"token\": " + std::to_string(i % 97) + "}\n";
    start();
    serve_listing({"tokenizer.json"});
    routes[kFiles + "tokenizer.json"] =
        HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = ktest::gzip_bytes(text, tmp.path())};

    auto o = download(cache);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ktest::read_file(repo + "/tokenizer.json"), text);
    EXPECT_NE(server->requests().back().header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("100% (0MB/0MB)\n")) << o.out;
}

TEST_F(HubDownload, HttpsTrustsOnlyTheConfiguredAuthority) {
    ktest::TempDir pki_dir;
    auto pki = ktest::make_test_pki(pki_dir.path());
    start(ktest::TestServer::Tls{pki.cert_file, pki.key_file});
    ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:"));
    serve_listing({"config.json"});
    serve_file("config.json", "{}");

    struct Case {
        const char* variable;  // nullptr: the default trust store
        bool ok;
    } cases[] = {{"SSL_CERT_FILE", true}, {"CURL_CA_BUNDLE", true}, {nullptr, false}};
    for (const auto& c : cases) {
        ktest::TempDir dir;
        std::optional<ktest::ScopedEnv> ca;
        if (c.variable) ca.emplace(c.variable, pki.ca_file);
        auto o = download(dir / "c");
        if (c.ok) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_EQ(ktest::read_file(dir / "c/org--model/config.json"), "{}");
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_NE(o.result.error().message.find("certificate"), std::string::npos) << o.result.error().message;
            EXPECT_FALSE(ktest::path_exists(dir / "c"));
        }
    }
}

}  // namespace
